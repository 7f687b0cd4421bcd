#pragma once
// A REST client of kind "other" borrowed from a context's network manager for
// the life of the object, given back when it goes out of scope (on every
// path). The managers of this folder make each exchange through one.
#include "common/context/NetworkMgr.h"

class RestClient;
class UserContext;

class BorrowedClient {
 public:
  explicit BorrowedClient(UserContext* context) : client_(lend(context)), guard_(context, client_) {}
  BorrowedClient(const BorrowedClient&) = delete;
  BorrowedClient& operator=(const BorrowedClient&) = delete;

  // The client; null when the context has no network manager.
  RestClient* get() const { return client_; }
  RestClient* operator->() const { return client_; }

 private:
  static RestClient* lend(UserContext* context);

  RestClient* client_;
  ConnectionGuarder guard_;
};
