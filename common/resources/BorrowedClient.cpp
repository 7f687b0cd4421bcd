#include "common/resources/BorrowedClient.h"

// Lends a client of kind "other" from the network manager; null without one.
RestClient* BorrowedClient::lend(NetworkMgr* network) {
  if (network == nullptr) return nullptr;
  int kind = RestClient_Other;
  return network->getRestClient(kind);
}

BorrowedClient::~BorrowedClient() {
  if (network_ != nullptr && client_ != nullptr) network_->releaseRestClient(client_);
}
