#pragma once
// A REST client borrowed from a context's network manager for one call and
// given back when the holder goes out of scope (through ConnectionGuarder).
#include "common/context/NetworkMgr.h"
#include "common/context/UserContext.h"

namespace userinfo {

class BorrowedClient {
 public:
  explicit BorrowedClient(UserContext* context) : client_(lend(context)), guard_(context, client_) {}
  BorrowedClient(const BorrowedClient&) = delete;
  BorrowedClient& operator=(const BorrowedClient&) = delete;

  explicit operator bool() const { return client_ != nullptr; }
  RestClient* operator->() const { return client_; }

 private:
  static RestClient* lend(UserContext* context) {
    NetworkMgr* networkMgr = context != nullptr ? context->getNetworkMgr() : nullptr;
    if (networkMgr == nullptr) return nullptr;
    int kind = RestClient_Other;
    return networkMgr->getRestClient(kind);
  }

  RestClient* client_;
  ConnectionGuarder guard_;
};

}  // namespace userinfo
