// The share-link operations of the share manager: read, read-or-create,
// create, list, existence tests, change and delete, and the address under
// which a link is shown to the user.
//
// The address is set only after a successful exchange: a failed call leaves
// the caller's record as the REST layer left it, so no dead address (the
// base and "/p/" without a code) is ever handed on and stored.
#include <cinttypes>

#include "common/context/ConfigureMgr.h"
#include "common/context/UserContext.h"
#include "common/resources/BorrowedClient.h"
#include "common/resources/ShareResMgrImpl.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/rest/RestClient.h"

namespace {

// Carries the share-link calls of ShareResMgrImpl to the server through a REST client borrowed for
// the length of one call. The methods that return a code turn away node id -1 before they borrow,
// then send the node id together with owner(). The answer lands in the caller's record, and
// linkAddress joins the id in that record with the configured server URL to make the address the
// user sees. The two existence tests have only a bool to return, so they work on throwaway records
// and log nothing.
const char* const kLogCategory = "ShareResMgr";

}  // namespace

// Cuts the server URL at the first "/api" and puts the link path in its place: for "server/api/v2"
// and code "abc", find gives 6, the base is "server" and the result "server/p/abc". A URL without
// "/api" is kept whole.
std::string ShareResMgrImpl::linkAddressOf(const std::string& serverUrl, const std::string& linkCode) {
  const size_t api = serverUrl.find("/api");
  const std::string base = api == std::string::npos ? serverUrl : serverUrl.substr(0, api);
  return base + "/p/" + linkCode;
}

// Reads the configuration anew on each call and caches nothing. Without a configuration manager
// the URL stays empty, and the result is just "/p/" and the code.
std::string ShareResMgrImpl::linkAddress(const std::string& linkCode) {
  std::wstring serverUrl;
  if (configure_ != nullptr) serverUrl = configure_->getConfigureCopy().serverUrl;
  return linkAddressOf(Utility::wideToUtf8(serverUrl), linkCode);
}

int ShareResMgrImpl::getShareLink(int64_t nodeId, const std::string& linkCode, ShareLinkNode& link) {
  if (nodeId == -1) return RC_INVALID_PARAM;
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->getShareLink(nodeId, owner(), linkCode, link);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "getShareLink of %" PRId64 " failed.", nodeId);
    return rc;
  }
  // Must follow the exchange, because link.id is read as the REST call left it, not taken from the
  // linkCode passed in.
  link.url = linkAddress(link.id);
  VD_LOG(LEVEL_TRACE, RC_OK, "getShareLink time %" PRId64 "-%" PRId64, link.effectiveAt, link.expireAt);
  return rc;
}

int ShareResMgrImpl::getShareLink(int64_t nodeId, ShareLinkNode& link) {
  if (nodeId == -1) return RC_INVALID_PARAM;
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->getShareLink(nodeId, owner(), link);
  // A node without a link gets one, with what the caller left in `link`.
  if (rc == RC_HTTP_NOT_FOUND) rc = client->addShareLink(nodeId, owner(), link);
  // After a fallback to addShareLink, rc is the code of that second call, so the not-found code
  // itself is neither logged nor returned once the creation has run.
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "getShareLink of %" PRId64 " failed.", nodeId);
    return rc;
  }
  link.url = linkAddress(link.id);
  return rc;
}

// Creates without looking for an existing link first; getShareLink without a code is the
// read-or-create form.
int ShareResMgrImpl::addShareLink(int64_t nodeId, const std::string& accessCodeMode, ShareLinkNode& link) {
  if (nodeId == -1) return RC_INVALID_PARAM;
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->addShareLink(nodeId, owner(), accessCodeMode, link);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "addShareLink of %" PRId64 " failed.", nodeId);
    return rc;
  }
  link.url = linkAddress(link.id);
  return rc;
}

// Leaves the url of the listed records alone; a caller that shows them has to build each address
// from the record's id.
int ShareResMgrImpl::listShareLinkByFile(int64_t nodeId, int64_t& total, std::vector<ShareLinkNode>& links) {
  if (nodeId == -1) return RC_INVALID_PARAM;
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->listShareLinkByFile(nodeId, owner(), total, links);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "listShareLinkByFile of %" PRId64 " failed.", nodeId);
  return rc;
}

bool ShareResMgrImpl::existShareLink(int64_t nodeId) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return false;
  ShareLinkNode scratch;
  // Compares with RC_OK only, so a failed request gives false just as a missing link does. Unlike
  // getShareLink, it never creates one.
  return client->getShareLink(nodeId, owner(), scratch) == RC_OK;
}

bool ShareResMgrImpl::existShareLinkByFile(int64_t nodeId) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return false;
  // Starts at 0 so that a request that does not write the count reads as "no link".
  int64_t count = 0;
  std::vector<ShareLinkNode> scratch;
  client->listShareLinkByFile(nodeId, owner(), count, scratch);
  return count != 0;
}

int ShareResMgrImpl::modifyShareLink(int64_t nodeId, const std::string& linkCode, const ShareLinkNodeEx& change,
                                     ShareLinkNode& link) {
  if (nodeId == -1) return RC_INVALID_PARAM;
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->modifyShareLink(nodeId, owner(), linkCode, change, link);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "modifyShareLink of %" PRId64 " failed.", nodeId);
    return rc;
  }
  // Built again after the change, from the id the record now holds.
  link.url = linkAddress(link.id);
  return rc;
}

int ShareResMgrImpl::modifyShareLink(int64_t nodeId, const ShareLinkNodeEx& change, ShareLinkNode& link) {
  if (nodeId == -1) return RC_INVALID_PARAM;
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->modifyShareLink(nodeId, owner(), change, link);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "modifyShareLink of %" PRId64 " failed.", nodeId);
    return rc;
  }
  link.url = linkAddress(link.id);
  return rc;
}

// Deletes the link named by code and type; the overload below sends the node and owner alone.
int ShareResMgrImpl::delShareLink(int64_t nodeId, const std::string& linkCode, const std::string& type) {
  if (nodeId == -1) return RC_INVALID_PARAM;
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->delShareLink(nodeId, owner(), linkCode, type);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "delShareLink of %" PRId64 " failed.", nodeId);
  return rc;
}

int ShareResMgrImpl::delShareLink(int64_t nodeId) {
  if (nodeId == -1) return RC_INVALID_PARAM;
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->delShareLink(nodeId, owner());
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "delShareLink of %" PRId64 " failed.", nodeId);
  return rc;
}
