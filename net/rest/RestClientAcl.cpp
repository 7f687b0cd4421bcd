// Access-control operations of RestClient: the entries that give users and
// groups roles on a file or folder, and the permissions of one user on one
// node.
#include <cinttypes>
#include <map>
#include <string>
#include <vector>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/records/JsonGeneration.h"
#include "net/records/JsonParser.h"
#include "net/rest/internal/RestExchange.h"
#include "net/rest/RestClient.h"

using restops::Exchange;

namespace {

const char kLogCategory[] = "RestClient";
// Every request in this file passes this map, as none of the operations adds headers of its own.
const std::map<std::string, std::string> kNoHeaders;

// Update and delete share this path, so both address an entry in the same way. Owner 7 and entry
// 31 give "/ownerId/7/aclId/31".
std::string entryPath(int64_t ownerId, int64_t aclId) {
  return "/ownerId/" + std::to_string(ownerId) + "/aclId/" + std::to_string(aclId);
}

// Logs a failed request with the id it concerns.
void logFailure(const char* function, int line, int code, const char* label, int64_t id) {
  // `function` and `line` come from the caller, so the log points at the failing operation and not
  // at this helper. The arguments must keep the order of the format: owner id 7 with code 404 ends
  // in "failed, owner id:7, ret:404".
  CLogAssist::WriteLog(function, line, kLogCategory, LEVEL_ERROR, code, "%s failed, %s:%" PRId64 ", ret:%d", function,
                       label, id, code);
}

}  // namespace

// The path is the bare "/acl", so owner, user, node and role all travel in the body. `entry` is
// filled from the reply, and stays untouched when the body or the request fails.
int RestClient::addNodeAccesControl(const int64_t& ownerId, const int64_t& userId, const int64_t& nodeId,
                                    const std::string& userType, const std::string& role, AccesNode& entry) {
  Exchange exchange(HTTP_METHOD_POST);
  int rc = JsonGeneration::genAddAccessNode(ownerId, userId, nodeId, userType, role, exchange.body);
  // A non-zero result ends the call before anything is sent. The caller then sees
  // RC_BUILD_BODY_FAILED, whatever code the generator gave.
  if (exchange.useBuiltBody(rc, "RestClient::addNodeAccesControl", __LINE__,
                            "failed to build json of add access node.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, "/acl", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    logFailure("RestClient::addNodeAccesControl", __LINE__, rc, "owner id", ownerId);
    return rc;
  }
  return JsonParser::parseAccessNode(exchange.reply, entry);
}

// The path picks the entry and the body carries the role alone; the user and node of an entry are
// not parameters here.
int RestClient::updateNodeAccesControl(const int64_t& ownerId, const int64_t& aclId, const std::string& role,
                                       AccesNode& entry) {
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = JsonGeneration::genUpdateAccessNode(role, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::updateNodeAccesControl", __LINE__,
                            "failed to build json of update access node.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, entryPath(ownerId, aclId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    logFailure("RestClient::updateNodeAccesControl", __LINE__, rc, "owner id", ownerId);
    return rc;
  }
  return JsonParser::parseAccessNode(exchange.reply, entry);
}

// No body is built and no reply is read: the request's code is the whole result. The log line
// carries the entry's id, where the other operations log the owner's.
int RestClient::deleteNodeAccesControl(const int64_t& ownerId, const int64_t& aclId) {
  Exchange exchange(HTTP_METHOD_DELETE);
  int rc = request(kNoHeaders, entryPath(ownerId, aclId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) logFailure("RestClient::deleteNodeAccesControl", __LINE__, rc, "acl id", aclId);
  return rc;
}

// The node and the page bounds go into the body, which is why this read is a POST; only the owner
// is in the path. `totalCount` and `entries` are handed to the reader only after a successful
// request.
int RestClient::listNodeAccesControl(const int64_t& ownerId, const int64_t& nodeId, const int& offset, const int& limit,
                                     int64_t& totalCount, std::vector<AccesNode>& entries) {
  Exchange exchange(HTTP_METHOD_POST);
  int rc = JsonGeneration::genListAccessNode(nodeId, offset, limit, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::listNodeAccesControl", __LINE__,
                            "failed to build json of list access node.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, "/acl/ownerId/" + std::to_string(ownerId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    logFailure("RestClient::listNodeAccesControl", __LINE__, rc, "owner id", ownerId);
    return rc;
  }
  return JsonParser::parseAccessNodeList(exchange.reply, totalCount, entries);
}

// All three ids fit in the path, so there is no body: owner 7, node 12 and user 3 give
// "/permissions/ownerId/7/nodeId/12/userId/3". The reply goes to parseGetAccessNode, not to the
// reader that add and update use, though both fill an AccesNode.
int RestClient::getNodeAccesControl(const int64_t& ownerId, const int64_t& nodeId, const int64_t& userId,
                                    AccesNode& permissions) {
  Exchange exchange(HTTP_METHOD_GET);
  std::string path = "/permissions/ownerId/" + std::to_string(ownerId) + "/nodeId/" + std::to_string(nodeId) +
                     "/userId/" + std::to_string(userId);
  int rc = request(kNoHeaders, path, SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    logFailure("RestClient::getNodeAccesControl", __LINE__, rc, "owner id", ownerId);
    return rc;
  }
  return JsonParser::parseGetAccessNode(exchange.reply, permissions);
}
