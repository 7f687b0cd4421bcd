// The listening socket of the two RPC servers. The server accepts on it
// itself and asks admits() about every accepted connection before it reads
// a byte: its peer must run under this process's uid, otherwise the
// connection is refused (and logged). The check can be switched off by the
// program-wide Config.ini, section "RPC", key "CheckPeerUser" = 0; it is on
// by default.
#pragma once

#include <memory>
#include <string>

#include <thrift/transport/TServerSocket.h>

#include "platform/PeerCredentials.h"

class PeerCheckedServerSocket : public apache::thrift::transport::TServerSocket {
 public:
  // A socket for `host`:`port`. A null resolver admits every peer.
  // Records of refused peers go to the module's log under `logCategory`.
  PeerCheckedServerSocket(const std::string& host, int port, std::shared_ptr<platform::PeerUidResolver> resolver,
                          std::string logCategory);

  // True when the connection accepted as `fd` may be served; a refusal is
  // logged, and the caller closes the descriptor.
  bool admits(int fd);

 private:
  std::shared_ptr<platform::PeerUidResolver> resolver_;
  std::string kLogCategory;
};

// True unless the program-wide Config.ini switches the peer check off.
bool rpcPeerCheckEnabled();

// The resolver the servers use: the system's, or null when the check is off.
std::shared_ptr<platform::PeerUidResolver> rpcPeerResolver();

// "address:port" of the peer of the connected socket `fd`, for the log;
// `unknown` when the socket has no peer (any more).
std::string peerAddressText(int fd, const std::string& unknown);
