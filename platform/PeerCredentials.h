// Who is at the other end of a local TCP connection: the uid of the process
// that owns the peer's socket, found through the kernel's socket diagnostics
// (sock_diag), else through /proc/net/tcp. The RPC servers accept only peers
// of their own uid.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class PeerUidResolver {
 public:
  virtual ~PeerUidResolver();

  // Finds the uid of the owner of the socket at the other end of the
  // connected TCP socket `fd` (both ends on this machine). Returns false
  // when it cannot be found.
  virtual bool peerUid(int fd, uint32_t& uid) = 0;
};

// The resolver of the running system (socket diagnostics, then /proc).
std::shared_ptr<PeerUidResolver> systemPeerUidResolver();

// True when the process at the other end of the connected local TCP socket
// `fd` has closed its socket (none of its descriptors holds it any more),
// false while it holds it, for instance after it only shut down its sending
// side, and also when that cannot be found out.
bool peerSocketClosed(int fd);

// The effective uid of this process.
uint32_t currentUid();

// Finds the owner of a TCP socket listening on local port `port` (IPv4 or
// IPv6, any local address) through /proc/net/tcp and /proc/net/tcp6.
// Returns false when no such socket is listed.
bool listeningPortOwner(int port, uint32_t& uid);

// The login name of `uid`, or "uid <n>" when the system has no such user.
std::string accountName(uint32_t uid);

}  // namespace platform
