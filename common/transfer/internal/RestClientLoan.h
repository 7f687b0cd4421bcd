// A REST client borrowed from a network manager for one call and given back
// when the loan goes out of scope (through a ConnectionGuarder).
// Private to the file objects and managers of this library.
#pragma once

#include <memory>

#include "common/context/NetworkMgr.h"

class RestClient;

class RestClientLoan {
 public:
  // From `network` (null: no client).
  RestClientLoan(NetworkMgr* network, int kind) {
    if (network == nullptr) return;
    client_ = network->getRestClient(kind);
    if (client_ != nullptr) guard_.reset(new ConnectionGuarder(network, client_));
  }
  RestClientLoan(const RestClientLoan&) = delete;
  RestClientLoan& operator=(const RestClientLoan&) = delete;

  // The client; null when none was lent.
  RestClient* get() const { return client_; }
  RestClient* operator->() const { return client_; }
  explicit operator bool() const { return client_ != nullptr; }

 private:
  RestClient* client_ = nullptr;
  std::unique_ptr<ConnectionGuarder> guard_;
};
