#pragma once
// A REST client borrowed from a context's network manager for one call and
// given back to it when the holder goes out of scope. The managers of this
// folder that hold the network manager make their requests through one.
#include "common/context/NetworkMgr.h"

namespace userinfo {

class BorrowedClient {
 public:
  explicit BorrowedClient(NetworkMgr* network) : network_(network), client_(lend(network)) {}
  ~BorrowedClient() {
    if (network_ != nullptr && client_ != nullptr) network_->releaseRestClient(client_);
  }
  BorrowedClient(const BorrowedClient&) = delete;
  BorrowedClient& operator=(const BorrowedClient&) = delete;

  explicit operator bool() const { return client_ != nullptr; }
  RestClient* operator->() const { return client_; }

 private:
  static RestClient* lend(NetworkMgr* network) {
    if (network == nullptr) return nullptr;
    int kind = RestClient_Other;
    return network->getRestClient(kind);
  }

  NetworkMgr* const network_;
  RestClient* const client_;
};

}  // namespace userinfo
