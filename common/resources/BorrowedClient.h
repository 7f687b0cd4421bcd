#pragma once
// A REST client of kind "other" borrowed from a context's network manager for
// the life of the object, given back to it when it goes out of scope (on
// every path). The managers of this folder make each exchange through one.
#include "common/context/NetworkMgr.h"

class RestClient;

class BorrowedClient {
 public:
  explicit BorrowedClient(NetworkMgr* network) : network_(network), client_(lend(network)) {}
  ~BorrowedClient();
  BorrowedClient(const BorrowedClient&) = delete;
  BorrowedClient& operator=(const BorrowedClient&) = delete;

  // The client; null when there is no network manager.
  RestClient* get() const { return client_; }
  RestClient* operator->() const { return client_; }

 private:
  static RestClient* lend(NetworkMgr* network);

  NetworkMgr* const network_;
  RestClient* const client_;
};
