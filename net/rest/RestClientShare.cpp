// Shareship and directory-user operations of RestClient: sharing a node with
// a user, taking users off a share, leaving shares and groups, listing the
// users of a share and the shares received or given, and searching and
// creating directory users.
#include <cinttypes>
#include <map>
#include <string>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/JsonGeneration.h"
#include "net/records/JsonParser.h"
#include "net/rest/internal/RestExchange.h"
#include "net/rest/RestClient.h"
#include "net/rest/RestText.h"
#include "net/rest/TraceObject.h"

using restops::Exchange;

namespace {

const char kLogCategory[] = "RestClient";
const std::map<std::string, std::string> kNoHeaders;

// Returns "<prefix><owner>/<node>" with both ids in decimal.
std::string ownerNodePath(const char* prefix, int64_t ownerId, int64_t nodeId) {
  return prefix + std::to_string(ownerId) + "/" + std::to_string(nodeId);
}

}  // namespace

// Creates the cloud account of a directory user; reads the new id only from
// an HTTP 201 reply. Returns the reader's result on 201, else the request's
// code (0 included), -1002 when the body cannot be built.
int RestClient::createLdapUser(const std::string& loginName, int64_t& cloudUserId) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::createLdapUser loginName:%s", loginName.c_str()));
  Exchange exchange(HTTP_METHOD_POST);
  int rc = JsonGeneration::genLoginName(loginName, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::createLdapUser", __LINE__, "failed to build json of login information.") !=
      0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, "/users/ldapuser", SERVICE_UAM, httpRequest, exchange.param, false);
  if (rc != RC_HTTP_CREATED) return rc;
  return JsonParser::parseShareUserId(exchange.reply, cloudUserId);
}

// Shares a node with a user or group. Returns 0, -1002 or the request's code.
int RestClient::setShareRes(const int64_t& ownerId, const int64_t& nodeId, const ShareNodeEx& user) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::setShareRes file_id:%" PRId64, nodeId));
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = JsonGeneration::genInviteShares(user, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::setShareRes", __LINE__, "failed to build json of invite shares.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, ownerNodePath("/shareships/", ownerId, nodeId), SERVICE_UFM, httpRequest, exchange.param,
               false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::setShareRes", LEVEL_ERROR, rc, "RestClient::setShareRes id:%" PRId64, nodeId);
  }
  return rc;
}

// Shares a node with a user or group under the record's role name. Returns
// 0, -1002 or the request's code.
int RestClient::setShareResV2(const int64_t& ownerId, const int64_t& nodeId, const ShareNodeEx& user) {
  TraceObject trace(kLogCategory, "RestClient::setShareResV2");
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = JsonGeneration::genInviteSharesV2(user, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::setShareResV2", __LINE__, "failed to build json of invite sharesV2.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, ownerNodePath("/shareships/", ownerId, nodeId), SERVICE_UFM, httpRequest, exchange.param,
               false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::setShareResV2", LEVEL_ERROR, rc, "RestClient::setShareResV2");
  }
  return rc;
}

// Takes the record's user off a node's share; with the id -1 the bare path
// takes every user off. Returns 0 or the request's code.
int RestClient::delShareResOwner(const int64_t& ownerId, const int64_t& nodeId, const ShareNodeEx& user) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::delShareResOwner id:%" PRId64, nodeId));
  std::string path = ownerNodePath("/shareships/", ownerId, nodeId);
  if (user.id != -1) {
    path += "?userId=" + std::to_string(user.id) + "&type=" + encodeUrlComponent(user.type);
  }
  Exchange exchange(HTTP_METHOD_DELETE);
  int rc = request(kNoHeaders, path, SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::delShareResOwner", LEVEL_ERROR, rc, "RestClient::delShareResOwner id:%" PRId64, nodeId);
  }
  return rc;
}

// Takes a user out of a group. Returns 0 or the request's code.
int RestClient::exitGroup(const int64_t& groupId, const int64_t& userId) {
  const std::string text =
      Utility::formatString("RestClient::exitGroup groupid:%" PRId64 "; userid:%" PRId64, groupId, userId);
  TraceObject trace(kLogCategory, text);
  Exchange exchange(HTTP_METHOD_DELETE);
  std::string path = "/groups/" + std::to_string(groupId) + "/memberships/" + std::to_string(userId);
  int rc = request(kNoHeaders, path, SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) VD_LOG_AS("RestClient::exitGroup", LEVEL_ERROR, rc, "%s", text.c_str());
  return rc;
}

// Leaves a node that its owner shared with the caller. Returns 0 or the
// request's code.
int RestClient::quitShared(const int64_t& nodeId, const int64_t& ownerId) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::quitShared file_id:%" PRId64, nodeId));
  Exchange exchange(HTTP_METHOD_DELETE);
  return request(kNoHeaders, ownerNodePath("/share/reject/", ownerId, nodeId), SERVICE_UFM, httpRequest, exchange.param,
                 false);
}

namespace {

// The common course of both directory-user searches: `read` fills the list
// from the reply. Returns 0, -1000 for an empty keyword, -1002, the
// request's code or the reader's.
template <class Read>
int searchDomainUsers(RestClient& client, HttpRequest& http, const std::string& keyword, int limit, Read read) {
  TraceObject trace(kLogCategory, "RestClient::listDomainUsers " + keyword);
  if (keyword.empty()) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_POST);
  int rc = JsonGeneration::genListDomainUserParam(keyword, limit, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::listDomainUsers", __LINE__,
                            "failed to build json of domain user param.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = client.request(kNoHeaders, "/users/search", SERVICE_UAM, http, exchange.param, false);
  if (rc != 0) return rc;
  return read(exchange.reply);
}

// POSTs the keyword and page of a share list to `path` on ufm; the reply
// stays in `exchange`. Returns 0, -1002 after a log line for `function` at
// `line` when the body cannot be built, or the request's code.
int postShareList(RestClient& client, HttpRequest& http, Exchange& exchange, const char* path,
                  const std::string& keyword, const PageParam& page, const char* function, int line) {
  int rc = JsonGeneration::genListShareParam(keyword, page, exchange.body);
  if (exchange.useBuiltBody(rc, function, line, "failed to build json of list share link param.") != 0)
    return RC_BUILD_BODY_FAILED;
  return client.request(kNoHeaders, path, SERVICE_UFM, http, exchange.param, false);
}

}  // namespace

// Searches directory users; appends them as ShareUserInfo records.
int RestClient::listDomainUsers(const std::string& keyword, std::vector<ShareUserInfo>& users, int limit) {
  return searchDomainUsers(*this, httpRequest, keyword, limit,
                           [&](DATA_BUFFER_STRU& reply) { return JsonParser::parseShareUserInfoList(reply, users); });
}

// Searches directory users; appends them as SystemUserInfo records.
int RestClient::listDomainUsers(const std::string& keyword, std::vector<SystemUserInfo>& users, int limit) {
  return searchDomainUsers(*this, httpRequest, keyword, limit,
                           [&](DATA_BUFFER_STRU& reply) { return JsonParser::parseSystemUserInfoList(reply, users); });
}

// Appends one page of a node's shares and moves `nextOffset` on by `limit`
// (back to 0 once it reaches the share count, or after a failure). Returns
// 0, -1000 for a negative offset or limit, the request's or the reader's code.
int RestClient::listShareRes(const int64_t& ownerId, const int64_t& nodeId, std::vector<ShareNode>& shares,
                             int64_t& nextOffset, int64_t offset, int limit) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::listShareRes file_id:%" PRId64, nodeId));
  if (offset < 0 || limit < 0) return RC_INVALID_PARAM;
  std::string path = ownerNodePath("/shareships/", ownerId, nodeId) + "?offset=" + std::to_string(offset) +
                     "&limit=" + std::to_string(limit) + "&method=dept";
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, path, SERVICE_UFM, httpRequest, exchange.param, false);
  int64_t total = 0;
  if (rc == 0) rc = JsonParser::parseShareNodeList(exchange.reply, shares, total);
  VD_LOG_AS("RestClient::listShareRes", rc == 0 ? LEVEL_TRACE : LEVEL_ERROR, rc,
            "RapidjsonParser::listShareRes, jsonStr:%s", exchange.replyText().c_str());
  nextOffset += limit;
  if (nextOffset >= total) nextOffset = 0;
  return rc;
}

// Appends a page of the shares the caller received. Returns 0, -1002, the
// request's or the reader's code.
int RestClient::listReceiveShareRes(const std::string& keyword, const PageParam& page, int64_t& total,
                                    std::vector<ShareNode>& shares) {
  TraceObject trace(kLogCategory, "RestClient::listReceiveShareRes keyword:" + keyword);
  Exchange exchange(HTTP_METHOD_POST);
  int rc = postShareList(*this, httpRequest, exchange, "/shares/received", keyword, page,
                         "RestClient::listReceiveShareRes", __LINE__);
  if (rc != 0) return rc;
  return JsonParser::parseShareNodeList(exchange.reply, shares, total);
}

// Appends a page of the nodes the caller shares. Returns 0, -1002, the
// request's or the reader's code.
int RestClient::listDistributeShareRes(const std::string& keyword, const PageParam& page, int64_t& total,
                                       std::list<MyShareNode>& nodes) {
  TraceObject trace(kLogCategory, "RestClient::listDistributeShareRes");
  Exchange exchange(HTTP_METHOD_POST);
  int rc = postShareList(*this, httpRequest, exchange, "/shares/distributed", keyword, page,
                         "RestClient::listDistributeShareRes", __LINE__);
  if (rc != 0) return rc;
  return JsonParser::parseMyShareNodeList(exchange.reply, nodes, total);
}
