// The listening socket of the two RPC servers. Every accepted connection is
// checked before the server sees it: its peer must run under this process's
// uid, otherwise the connection is closed (and logged) and the socket goes
// on accepting. The check can be switched off by the program-wide
// Config.ini, section "RPC", key "CheckPeerUser" = 0; it is on by default.
//
// A stop (interrupt) that arrives before the socket listens is kept and
// delivered as soon as it listens, so a server stopped while it is still
// being set up ends at once instead of serving for ever.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <thrift/transport/TServerSocket.h>

#include "platform/PeerCredentials.h"

class PeerCheckedServerSocket : public apache::thrift::transport::TServerSocket {
 public:
  // A socket for `host`:`port`. A null resolver accepts every peer.
  // Records of refused peers go to the module's log under `logCategory`.
  PeerCheckedServerSocket(const std::string& host, int port, std::shared_ptr<platform::PeerUidResolver> resolver,
                          std::string logCategory);

  void listen() override;
  void interrupt() override;
  void interruptChildren() override;

 protected:
  std::shared_ptr<apache::thrift::transport::TTransport> acceptImpl() override;

 private:
  std::mutex stateLock_;
  bool listening_ = false;
  bool interruptPending_ = false;
  bool childrenInterruptPending_ = false;
  std::shared_ptr<platform::PeerUidResolver> resolver_;
  std::string kLogCategory;
};

// True unless the program-wide Config.ini switches the peer check off.
bool rpcPeerCheckEnabled();

// The resolver the servers use: the system's, or null when the check is off.
std::shared_ptr<platform::PeerUidResolver> rpcPeerResolver();
