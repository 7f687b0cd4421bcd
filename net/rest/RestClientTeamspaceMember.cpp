// Teamspace membership, enterprise member directory and shared-member
// operations of RestClient.
#include <cinttypes>
#include <map>
#include <string>

#include <json/value.h>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/Conversions.h"
#include "net/records/JsonGeneration.h"
#include "net/records/JsonParser.h"
#include "net/rest/internal/RestExchange.h"
#include "net/rest/RestClient.h"
#include "net/rest/RestText.h"

using restops::Exchange;

namespace {

const char kLogCategory[] = "RestClient";
const std::map<std::string, std::string> kNoHeaders;
const char kMemberDeleteFailure[] =
    "failed to delete teamspcae member, teamspace id %" PRId64 ", membership id %" PRId64 ".";

// Returns "/teamspaces/<id>/memberships".
std::string membershipsPath(int64_t teamspaceId) {
  return "/teamspaces/" + std::to_string(teamspaceId) + "/memberships";
}

// Returns "/teamspaces/<id>/memberships/<membership>".
std::string membershipPath(int64_t teamspaceId, int64_t membershipId) {
  return membershipsPath(teamspaceId) + "/" + std::to_string(membershipId);
}

}  // namespace

// Adds users to a teamspace with a role; HTTP 201 counts as 0. Returns 0,
// -1000 for a negative id, -1002 or the request's code.
int RestClient::addTeamspaceMembers(int64_t teamspaceId, std::vector<int64_t> userIds, std::string role) {
  if (teamspaceId < 0) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_POST);
  if (JsonGeneration::genAddTeamspaceMembers(role, userIds, exchange.body) != 0) return RC_BUILD_BODY_FAILED;
  exchange.useBody();
  int rc =
      request(kNoHeaders, membershipsPath(teamspaceId) + "/batch", SERVICE_UFM, httpRequest, exchange.param, false);
  return rc == RC_HTTP_CREATED ? 0 : rc;
}

// Adds one user or group; an HTTP 201 or 200 reply is read into
// `membership`. Returns the reader's result, -1000 for a negative id, -1002
// or the request's code (logged).
int RestClient::addTeamspaceMember(TeamspaceMembership& membership, int64_t teamspaceId, TeamspaceRoleType teamRole,
                                   const std::string& role, int64_t memberId, TeamspaceMemberType memberType) {
  if (teamspaceId < 0) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_POST);
  if (JsonGeneration::genAddTeamspaceMemberParam(teamRole, role, memberId, memberType, exchange.body) != 0)
    return RC_BUILD_BODY_FAILED;
  exchange.useBody();
  int rc = request(kNoHeaders, membershipsPath(teamspaceId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0 && rc != RC_HTTP_CREATED) {
    VD_LOG_AS("RestClient::addTeamspaceMember", LEVEL_ERROR, rc,
              "failed to add teamspace member, teamspace id %" PRId64 ", member id %" PRId64 ", member type %s.",
              teamspaceId, memberId, teamspaceMemberTypeToString(memberType).c_str());
    return rc;
  }
  return JsonParser::parseTeamspaceMembership(exchange.reply, membership);
}

// Reads a membership. Returns 0, -1000 for a negative id, the request's
// code (logged) or the reader's code.
int RestClient::getTeamspaceMembership(TeamspaceMembership& membership, int64_t teamspaceId, int64_t membershipId) {
  if (teamspaceId < 0 || membershipId < 0) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_GET);
  int rc =
      request(kNoHeaders, membershipPath(teamspaceId, membershipId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::getTeamspaceMembership", LEVEL_ERROR, rc,
              "failed to get teamspace membership, teamspace id %" PRId64 ", membership id %" PRId64 ".", teamspaceId,
              membershipId);
    return rc;
  }
  return JsonParser::parseTeamspaceMembership(exchange.reply, membership);
}

// Changes the role of a membership. Returns 0, -1000 for a negative id,
// -1002, the request's code (logged) or the reader's code.
int RestClient::updateTeamspaceMembership(TeamspaceMembership& membership, int64_t teamspaceId, int64_t membershipId,
                                          TeamspaceRoleType teamRole, const std::string& role) {
  if (teamspaceId < 0 || membershipId < 0) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_PUT);
  if (JsonGeneration::genUpdateTeamspaceMemberParam(teamRole, role, exchange.body) != 0) return RC_BUILD_BODY_FAILED;
  exchange.useBody();
  int rc =
      request(kNoHeaders, membershipPath(teamspaceId, membershipId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::updateTeamspaceMembership", LEVEL_ERROR, rc,
              "failed to update teamspace membership, teamspace id %" PRId64 ", membership id %" PRId64
              ", team role type %s, role %s.",
              teamspaceId, membershipId, teamspaceRoleToString(teamRole).c_str(), role.c_str());
    return rc;
  }
  return JsonParser::parseTeamspaceMembership(exchange.reply, membership);
}

// Appends a page of a teamspace's memberships. Returns 0, -1002, the
// request's code (logged) or the reader's code.
int RestClient::listTeamspaceMembers(std::list<TeamspaceMembership>& memberships, int64_t& total, int64_t teamspaceId,
                                     const std::string& keyword, TeamspaceRoleType teamRole, int64_t offset, int limit,
                                     const std::string& orderField, const std::string& orderDirection) {
  Exchange exchange(HTTP_METHOD_POST);
  if (JsonGeneration::genListTeamspacesMembersParam(keyword, teamRole, limit, offset, orderField, orderDirection,
                                                    exchange.body) != 0)
    return RC_BUILD_BODY_FAILED;
  exchange.useBody();
  int rc =
      request(kNoHeaders, membershipsPath(teamspaceId) + "/items", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::listTeamspaceMembers", LEVEL_ERROR, rc,
              "failed to list teamspcae members, teamspace id %" PRId64 ".", teamspaceId);
    return rc;
  }
  return JsonParser::parseTeamspaceMemberships(exchange.reply, memberships, total);
}

// Gives members a new role; HTTP 201 counts as 0. Returns 0, -1000 for a
// negative id, -1002 or the request's code.
int RestClient::changeTeamspaceMembersRole(int64_t teamspaceId, std::vector<int64_t> memberIds, std::string role) {
  if (teamspaceId < 0) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_PUT);
  if (JsonGeneration::genChangeTeamspaceMembersRole(role, memberIds, exchange.body) != 0) return RC_BUILD_BODY_FAILED;
  VD_LOG_AS("RestClient::changeTeamspaceMembersRole", LEVEL_TRACE, 0, "changeTeamspaceMembersRole, jsonStr:%s",
            exchange.body.data);
  exchange.useBody();
  int rc =
      request(kNoHeaders, membershipsPath(teamspaceId) + "/batch", SERVICE_UFM, httpRequest, exchange.param, false);
  return rc == RC_HTTP_CREATED ? 0 : rc;
}

// Removes members of a teamspace. Returns 0, -1002 or the request's code
// (logged).
int RestClient::deleteTeamspaceMembers(int64_t teamspaceId, std::vector<int64_t> memberIds) {
  Exchange exchange(HTTP_METHOD_DELETE);
  if (JsonGeneration::genDeleteTeamspaceMembers(memberIds, exchange.body) != 0) return RC_BUILD_BODY_FAILED;
  VD_LOG_AS("RestClient::deleteTeamspaceMembers", LEVEL_TRACE, 0, "deleteTeamspaceMembers, jsonStr:%s",
            exchange.body.data);
  exchange.useBody();
  int rc =
      request(kNoHeaders, membershipsPath(teamspaceId) + "/batch", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::deleteTeamspaceMembers", LEVEL_ERROR, rc,
              "failed to deleteTeamspaceMembers, teamspace id %" PRId64, teamspaceId);
  }
  return rc;
}

// Removes one membership. Returns 0 or the request's code (logged).
int RestClient::deleteTeamspaceMember(int64_t teamspaceId, int64_t membershipId) {
  Exchange exchange(HTTP_METHOD_DELETE);
  int rc =
      request(kNoHeaders, membershipPath(teamspaceId, membershipId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::deleteTeamspaceMember", LEVEL_ERROR, rc, kMemberDeleteFailure, teamspaceId, membershipId);
  }
  return rc;
}

// Leaves a teamspace. Returns 0 or the request's code (logged).
int RestClient::exitTeamspace(int64_t teamspaceId, int64_t membershipId) {
  Exchange exchange(HTTP_METHOD_DELETE);
  int rc = request(kNoHeaders, membershipPath(teamspaceId, membershipId) + "/exit", SERVICE_UFM, httpRequest,
                   exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::exitTeamspace", LEVEL_ERROR, rc, kMemberDeleteFailure, teamspaceId, membershipId);
  }
  return rc;
}

// Appends the users and departments below a department. Returns 0, -1002,
// the request's code (logged) or the reader's code.
int RestClient::listTeamMembers(std::list<std::shared_ptr<TeamMemberlist>>& users,
                                std::list<std::shared_ptr<TeamMemberlist>>& departments, int64_t departmentId,
                                bool onlyUsers, bool onlyDept, bool recursion) {
  Exchange exchange(HTTP_METHOD_POST);
  Json::Value body(Json::objectValue);
  body["id"] = Json::Int64(departmentId);
  body["onlyUsers"] = onlyUsers;
  body["onlyDept"] = onlyDept;
  body["recursion"] = recursion;
  if (exchange.useJsonBody(body, "RestClient::listTeamMembers", __LINE__, "failed to build json of name.") != 0)
    return RC_BUILD_BODY_FAILED;
  int rc = request(kNoHeaders, "/memberManager/queryDepartmentUsers", SERVICE_UAM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::listTeamMembers", LEVEL_ERROR, rc, "failed to listTeamMembers, teamspace id %" PRId64 ".",
              departmentId);
    return rc;
  }
  return JsonParser::parseMemberList(exchange.reply, users, departments);
}

// Reads the enterprise's name. Returns 0, the request's code (logged) or
// the reader's code.
int RestClient::getEnterpriseName(TeamMemberlist& enterprise) {
  Exchange exchange(HTTP_METHOD_POST);
  int rc = request(kNoHeaders, "/memberManager/queryEnterpriseName", SERVICE_UAM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::getEnterpriseName", LEVEL_ERROR, rc, "failed to getEnterpriseName.");
    return rc;
  }
  return JsonParser::parseEnterpriseName(exchange.reply, enterprise);
}

// Appends the enterprise members whose name matches. Returns 0, -1002, the
// request's code (logged) or the reader's code.
int RestClient::searchUsers(std::string name, std::vector<TeamMemberlist>& members) {
  Exchange exchange(HTTP_METHOD_POST);
  Json::Value body(Json::objectValue);
  body["searchName"] = name;
  if (exchange.useJsonBody(body, "RestClient::searchUsers", __LINE__, "failed to build json of name.") != 0)
    return RC_BUILD_BODY_FAILED;
  int rc = request(kNoHeaders, "/memberManager/queryUsers", SERVICE_UAM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::searchUsers", LEVEL_ERROR, rc, "failed to searchUsers.");
    return rc;
  }
  return JsonParser::parseSearchMemberList(exchange.reply, members);
}

// Takes users off a node's share; an empty list sends the bare path.
// Returns 0 or the request's code (logged).
int RestClient::deleteSharedUser(int64_t ownerId, int64_t nodeId, std::vector<int64_t> userIds, std::string type) {
  std::string path = "/deleteSharedUsers/" + std::to_string(ownerId) + "/" + std::to_string(nodeId);
  if (!userIds.empty()) {
    std::string ids;
    for (int64_t id : userIds) {
      if (!ids.empty()) ids += ",";
      ids += std::to_string(id);
    }
    path += "?userId=" + ids + "&type=" + encodeUrlComponent(type);
  }
  Exchange exchange(HTTP_METHOD_DELETE);
  int rc = request(kNoHeaders, path, SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::deleteSharedUser", LEVEL_ERROR, rc,
              "failed to delete shared users, owerId id %" PRId64 ", nodeId id %" PRId64 ".", ownerId, nodeId);
  }
  return rc;
}

// Takes every user off a node's share through the share API's own path,
// which is joined to the base address without a "/". Returns 0 or the
// request's code (logged).
int RestClient::deleteSharedMembers(int64_t ownerId, int64_t nodeId) {
  Exchange exchange(HTTP_METHOD_DELETE);
  std::string path = "share/ShareAPI/deleteSharedUsers/" + std::to_string(ownerId) + "/" + std::to_string(nodeId);
  int rc = request(kNoHeaders, path, SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::deleteSharedMembers", LEVEL_ERROR, rc, kMemberDeleteFailure, ownerId, nodeId);
  }
  return rc;
}

// Shares a node with users under a role name. Returns 0, -1002 or the
// request's code (logged).
int RestClient::addSharedMembers(int64_t ownerId, int64_t nodeId, std::vector<int64_t> userIds, std::string roleName) {
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = JsonGeneration::genAddUsers(userIds, exchange.body, roleName);
  if (exchange.useBuiltBody(rc, "RestClient::addSharedMembers", __LINE__, "failed to build json of invite shares.") !=
      0)
    return RC_BUILD_BODY_FAILED;
  std::string path = "/addShares/" + std::to_string(ownerId) + "/" + std::to_string(nodeId);
  rc = request(kNoHeaders, path, SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::addSharedMembers", LEVEL_ERROR, rc, "failed to deleteTrashFileBatch of ownerId %" PRId64,
              ownerId);
  }
  return rc;
}
