#include "rpchelpers/PeerCheckedServerSocket.h"

#include <thrift/transport/TSocket.h>

#include "foundation/InIHelper.h"
#include "foundation/LogAssist.h"
#include "foundation/ProgramSettings.h"

using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;

PeerCheckedServerSocket::PeerCheckedServerSocket(const std::string& host, int port,
                                                 std::shared_ptr<platform::PeerUidResolver> resolver,
                                                 std::string logCategory)
    : TServerSocket(host, port), resolver_(std::move(resolver)), kLogCategory(std::move(logCategory)) {}

void PeerCheckedServerSocket::listen() {
  TServerSocket::listen();
  std::lock_guard<std::mutex> guard(stateLock_);
  listening_ = true;
  if (childrenInterruptPending_) TServerSocket::interruptChildren();
  if (interruptPending_) TServerSocket::interrupt();
}

void PeerCheckedServerSocket::interrupt() {
  std::lock_guard<std::mutex> guard(stateLock_);
  if (listening_) {
    TServerSocket::interrupt();
  } else {
    interruptPending_ = true;
  }
}

void PeerCheckedServerSocket::interruptChildren() {
  std::lock_guard<std::mutex> guard(stateLock_);
  if (listening_) {
    TServerSocket::interruptChildren();
  } else {
    childrenInterruptPending_ = true;
  }
}

std::shared_ptr<TTransport> PeerCheckedServerSocket::acceptImpl() {
  for (;;) {
    std::shared_ptr<TTransport> client = TServerSocket::acceptImpl();
    if (!resolver_) return client;
    std::shared_ptr<TSocket> socket = std::dynamic_pointer_cast<TSocket>(client);
    uint32_t peer = 0;
    const uint32_t own = platform::currentUid();
    const bool resolved = socket && resolver_->peerUid(socket->getSocketFD(), peer);
    if (resolved && peer == own) return client;
    if (socket) {
      VD_LOG_AS("PeerCheckedServerSocket::acceptImpl", LEVEL_WARNING, -1,
                "refused the connection from %s:%d: peer uid %s, service uid %u", socket->getPeerAddress().c_str(),
                socket->getPeerPort(), resolved ? std::to_string(peer).c_str() : "unknown", own);
    }
    client->close();
  }
}

bool rpcPeerCheckEnabled() {
  CInIHelper ini(Utility::programConfigPath());
  return ini.GetInt(L"RPC", L"CheckPeerUser", 1) != 0;
}

std::shared_ptr<platform::PeerUidResolver> rpcPeerResolver() {
  return rpcPeerCheckEnabled() ? platform::systemPeerUidResolver() : nullptr;
}
