/*
 * Decides whether an accepted connection may be served by comparing the uid of its peer with the
 * uid of this process. The configuration chooses the resolver that is handed to the constructor:
 * with the check off it is null, and admits() then lets everyone in. A refusal is only logged and
 * reported, with the peer's address read from the socket, so the descriptor must still be open
 * during the call.
 */
#include "rpchelpers/PeerCheckedServerSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "foundation/InIHelper.h"
#include "foundation/LogAssist.h"
#include "foundation/ProgramSettings.h"

PeerCheckedServerSocket::PeerCheckedServerSocket(const std::string& host, int port,
                                                 std::shared_ptr<platform::PeerUidResolver> resolver,
                                                 std::string logCategory)
    : TServerSocket(host, port), resolver_(std::move(resolver)), kLogCategory(std::move(logCategory)) {}

std::string peerAddressText(int fd, const std::string& unknown) {
  sockaddr_storage peer;
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return unknown;
  // A peer of another address family keeps the empty text and port 0 and reads as ":0".
  char address[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (peer.ss_family == AF_INET) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&peer);
    ::inet_ntop(AF_INET, &in->sin_addr, address, sizeof address);
    port = ntohs(in->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, address, sizeof address);
    port = ntohs(in6->sin6_port);
  }
  return std::string(address) + ":" + std::to_string(port);
}

bool PeerCheckedServerSocket::admits(int fd) {
  if (!resolver_) return true;
  uint32_t peer = 0;
  const uint32_t own = platform::currentUid();
  // Cleared so that EMFILE or ENFILE below comes from this lookup and not from an earlier call.
  errno = 0;
  const bool resolved = resolver_->peerUid(fd, peer);
  // peer starts as 0, which is root's uid, so it counts only after a successful lookup; a failed
  // one refuses the connection.
  if (resolved && peer == own) return true;
  if (!resolved && (errno == EMFILE || errno == ENFILE)) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    VD_LOG_AS("PeerCheckedServerSocket::admits", LEVEL_WARNING, -1,
              "refused the connection from %s: no descriptor left to check its peer (limit %llu descriptors)",
              peerAddressText(fd, "unknown").c_str(), static_cast<unsigned long long>(limit.rlim_cur));
    return false;
  }
  VD_LOG_AS("PeerCheckedServerSocket::admits", LEVEL_WARNING, -1,
            "refused the connection from %s: peer uid %s, service uid %u", peerAddressText(fd, "unknown").c_str(),
            resolved ? std::to_string(peer).c_str() : "unknown", own);
  return false;
}

bool rpcPeerCheckEnabled() {
  CInIHelper ini(Utility::programConfigPath());
  return ini.GetInt(L"RPC", L"CheckPeerUser", 1) != 0;
}

std::shared_ptr<platform::PeerUidResolver> rpcPeerResolver() {
  return rpcPeerCheckEnabled() ? platform::systemPeerUidResolver() : nullptr;
}
