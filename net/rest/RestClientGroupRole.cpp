// Group and role operations of RestClient: the user's group memberships,
// groups and their members, and the server's system roles.
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/records/JsonGeneration.h"
#include "net/records/JsonParser.h"
#include "net/rest/internal/RestExchange.h"
#include "net/rest/RestClient.h"
#include "net/rest/TraceObject.h"

using restops::Exchange;

namespace {

// The unnamed namespace gives these constants and helpers internal linkage, so
// RestClientGroupTask.cpp can define the same names without a clash at link time.
const char kLogCategory[] = "RestClient";
const std::map<std::string, std::string> kNoHeaders;

// Yields "/groups/7" for id 7. The id is a number, so the path needs no URL encoding, unlike the
// text task ids in RestClientGroupTask.cpp.
std::string groupPath(int64_t groupId) { return "/groups/" + std::to_string(groupId); }

// Extends the group path: group 7 and member 42 give "/groups/7/memberships/42".
std::string memberPath(int64_t groupId, int64_t memberId) {
  return groupPath(groupId) + "/memberships/" + std::to_string(memberId);
}

// Logs a failed request of a group operation with the group id.
void logGroupFailure(const char* function, int line, int code, int64_t groupId) {
  // Function and line come from the caller, so the entry points at the operation that failed; a
  // `__LINE__` written here would be the same for every caller.
  CLogAssist::WriteLog(function, line, kLogCategory, LEVEL_ERROR, code, "%s failed, group id:%" PRId64 ", ret:%d",
                       function, groupId, code);
}

}  // namespace

// Posts the page and filters as a JSON body and hands the reply to the list parser. `ownerId` goes
// only into the trace name and the failure log; neither the path nor the body carries it. When the
// body or the request fails, `memberships` and `totalCount` stay untouched.
int RestClient::getGroupListUser(const int64_t& ownerId, const PageParam& page, const std::string& keyword,
                                 const std::string& type, const std::string& listRole, int64_t& totalCount,
                                 std::vector<UserGroupNodeInfo>& memberships) {
  // The fixed text takes 38 characters and an int64_t at most 20, so with the terminator 59 of the
  // 96 bytes are enough. Recheck this sum when the text grows; snprintf would cut a longer name.
  char name[96];
  std::snprintf(name, sizeof(name), "RestClient::getGroupListUser owner_id:%" PRId64, ownerId);
  TraceObject trace(kLogCategory, name);
  Exchange exchange(HTTP_METHOD_POST);
  int rc = JsonGeneration::genGroupParam(page, exchange.body, keyword, type, listRole);
  // The build result is checked before the request, so a body that could not be built ends the
  // call and nothing is sent. The other operations with a body keep the same order.
  if (exchange.useBuiltBody(rc, "RestClient::getGroupListUser", __LINE__, "failed to build json of group param.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, "/groups/items", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::getGroupListUser", LEVEL_ERROR, rc,
              "RestClient::getGroupListUser failed, owner id:%" PRId64 ", ret:%d", ownerId, rc);
    return rc;
  }
  return JsonParser::parseGroupUserInfoList(exchange.reply, memberships, totalCount);
}

// Success is RC_HTTP_CREATED here, not 0. Any other code, 0 included, is logged and returned with
// `group` untouched, so a return of 0 alone does not prove that `group` was filled.
int RestClient::createGroup(const std::string& name, const std::string& description, const std::string& type,
                            const std::string& status, GroupNode& group) {
  Exchange exchange(HTTP_METHOD_POST);
  // The generator takes status before type, the reverse of this method's parameters. All four are
  // strings, so the compiler would not notice a swap.
  int rc = JsonGeneration::genGroupInfo(name, description, status, type, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::createGroup", __LINE__, "failed to build json of group information.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, "/groups", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc == RC_HTTP_CREATED) return JsonParser::parseGroupNode(exchange.reply, group);
  VD_LOG_AS("RestClient::createGroup", LEVEL_ERROR, rc, "RestClient::createGroup ret:%d", rc);
  return rc;
}

// Unlike createGroup, this expects 0 from the request and treats any other code, RC_HTTP_CREATED
// included, as a failure. After a 0 the result is the parser's code, so a nonzero return can also
// follow a request that succeeded.
int RestClient::updateGroup(const int64_t& groupId, const std::string& name, const std::string& description,
                            const std::string& type, const std::string& status, GroupNode& group) {
  Exchange exchange(HTTP_METHOD_PUT);
  // Status goes before type here too, as in createGroup.
  int rc = JsonGeneration::genGroupInfo(name, description, status, type, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::updateGroup", __LINE__, "failed to build json of group information.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, groupPath(groupId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    logGroupFailure("RestClient::updateGroup", __LINE__, rc, groupId);
    return rc;
  }
  return JsonParser::parseGroupNode(exchange.reply, group);
}

// No reply is parsed, so the request's code is the whole result and a failure only adds a log
// entry.
int RestClient::deleteGroup(const int64_t& groupId) {
  Exchange exchange(HTTP_METHOD_DELETE);
  int rc = request(kNoHeaders, groupPath(groupId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) logGroupFailure("RestClient::deleteGroup", __LINE__, rc, groupId);
  return rc;
}

int RestClient::getGroup(const int64_t& groupId, GroupNode& group) {
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, groupPath(groupId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    logGroupFailure("RestClient::getGroup", __LINE__, rc, groupId);
    return rc;
  }
  return JsonParser::parseGroupNode(exchange.reply, group);
}

// The group id goes into the path, the user's type, id and role into the body. As in createGroup,
// only RC_HTTP_CREATED leads to the parser; every other code is logged and returned with
// `membership` untouched.
int RestClient::addGroupMember(const int64_t& groupId, const std::string& userType, const int64_t& userId,
                               const std::string& groupRole, UserGroupNodeInfo& membership) {
  Exchange exchange(HTTP_METHOD_POST);
  int rc = JsonGeneration::genGroupMember(userType, userId, groupRole, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::addGroupMember", __LINE__,
                            "failed to build json of group member information.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, groupPath(groupId) + "/memberships", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc == RC_HTTP_CREATED) return JsonParser::parseGroupMemberInfo(exchange.reply, membership);
  logGroupFailure("RestClient::addGroupMember", __LINE__, rc, groupId);
  return rc;
}

int RestClient::deleteGroupMember(const int64_t& groupId, const int64_t& memberId) {
  Exchange exchange(HTTP_METHOD_DELETE);
  int rc = request(kNoHeaders, memberPath(groupId, memberId), SERVICE_UFM, httpRequest, exchange.param, false);
  // The entry names the group only; the member id is not logged.
  if (rc != 0) logGroupFailure("RestClient::deleteGroupMember", __LINE__, rc, groupId);
  return rc;
}

// The body carries only the new role, while group and member are picked by the path. Success is 0,
// not the RC_HTTP_CREATED that addGroupMember waits for.
int RestClient::updateGroupUserInfo(const int64_t& groupId, const int64_t& memberId, const std::string& groupRole,
                                    UserGroupNodeInfo& membership) {
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = JsonGeneration::genGroupMemberInfo(groupRole, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::updateGroupUserInfo", __LINE__,
                            "failed to build json of group member information.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, memberPath(groupId, memberId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    logGroupFailure("RestClient::updateGroupUserInfo", __LINE__, rc, groupId);
    return rc;
  }
  return JsonParser::parseGroupMemberInfo(exchange.reply, membership);
}

int RestClient::getGroupListMemberInfo(const int64_t& groupId, const std::string& keyword, const std::string& groupRole,
                                       const PageParam& page, int64_t& totalCount,
                                       std::vector<UserGroupNodeInfo>& memberships) {
  Exchange exchange(HTTP_METHOD_POST);
  int rc = JsonGeneration::genGroupListMemberInfoParam(page, exchange.body, keyword, groupRole);
  if (exchange.useBuiltBody(rc, "RestClient::getGroupListMemberInfo", __LINE__,
                            "failed to build json of list group member information param.") != 0)
    return RC_BUILD_BODY_FAILED;
  // The "/items" suffix sets this listing apart from addGroupMember, which posts to the same path
  // without it.
  rc = request(kNoHeaders, groupPath(groupId) + "/memberships/items", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    logGroupFailure("RestClient::getGroupListMemberInfo", __LINE__, rc, groupId);
    return rc;
  }
  // Shares its parser with getGroupListUser, so a change to that parser affects both listings.
  return JsonParser::parseGroupUserInfoList(exchange.reply, memberships, totalCount);
}

// listSystemRole in RestClientGroupTask.cpp asks for the same "/roles" path, but through
// SERVICE_UAM and with another parser and record type, so the two are not interchangeable.
int RestClient::getSystemRoleList(std::vector<PermissionRole>& roles) {
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, "/roles", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::getSystemRoleList", LEVEL_ERROR, rc, "RestClient::getSystemRoleList");
    return rc;
  }
  return JsonParser::parseSystemRoleList(exchange.reply, roles);
}
