// A REST client borrowed from a context's network manager for one call and
// given back when the loan goes out of scope (through a ConnectionGuarder).
// Private to the file objects and managers of this library.
#pragma once

#include <memory>

#include "common/context/NetworkMgr.h"
#include "common/context/UserContext.h"

class RestClient;

class RestClientLoan {
 public:
  RestClientLoan(UserContext* context, int kind) {
    NetworkMgr* network = context != nullptr ? context->getNetworkMgr() : nullptr;
    if (network == nullptr) return;
    client_ = network->getRestClient(kind);
    if (client_ != nullptr) guard_.reset(new ConnectionGuarder(network, client_));
  }
  RestClientLoan(const RestClientLoan&) = delete;
  RestClientLoan& operator=(const RestClientLoan&) = delete;

  // The client; null when the context lent none.
  RestClient* get() const { return client_; }
  RestClient* operator->() const { return client_; }
  explicit operator bool() const { return client_ != nullptr; }

 private:
  RestClient* client_ = nullptr;
  std::unique_ptr<ConnectionGuarder> guard_;
};
