#include "common/resources/BorrowedClient.h"

#include "common/context/UserContext.h"

// Lends a client of kind "other" from the context's network manager (created
// on first use); null without a context or manager.
RestClient* BorrowedClient::lend(UserContext* context) {
  NetworkMgr* network = context == nullptr ? nullptr : context->getNetworkMgr();
  if (network == nullptr) return nullptr;
  int kind = RestClient_Other;
  return network->getRestClient(kind);
}
