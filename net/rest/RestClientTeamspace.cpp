// Teamspace operations of RestClient: list, create, change, read and delete
// teamspaces and set and read their named extended attributes.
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

using restops::Exchange;

namespace {

const char kLogCategory[] = "RestClient";
const std::map<std::string, std::string> kNoHeaders;
const char kTeamspaceFailure[] = "failed to list teamspcaes.";

// Returns "/teamspaces/<id>".
std::string teamspacePath(int64_t teamspaceId) { return "/teamspaces/" + std::to_string(teamspaceId); }

}  // namespace

// Appends a page of all teamspaces. Returns 0, -1002, the request's code
// (logged) or the reader's code.
int RestClient::listAllTeamspaces(std::list<TeamspaceNode>& teamspaces, int64_t& total, const std::string& keyword,
                                  int64_t offset, int limit, const std::string& orderField,
                                  const std::string& orderDirection) {
  Exchange exchange(HTTP_METHOD_POST);
  if (JsonGeneration::genListTeamspacesParam(keyword, limit, offset, orderField, orderDirection, exchange.body) != 0)
    return RC_BUILD_BODY_FAILED;
  exchange.useBody();
  int rc = request(kNoHeaders, "/teamspaces/all", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::listAllTeamspaces", LEVEL_ERROR, rc, "failed to list all teamspcaes.");
    return rc;
  }
  return JsonParser::parseTeamspaces(exchange.reply, teamspaces, total);
}

// Appends a page of a user's memberships. Returns 0, -1000 for a negative
// user id, -1002, the request's code (logged) or the reader's code.
int RestClient::listTeamspacesByUser(std::list<TeamspaceMembership>& memberships, int64_t& total, int64_t userId,
                                     int64_t offset, int limit, const std::string& orderField,
                                     const std::string& orderDirection) {
  if (userId < 0) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_POST);
  if (JsonGeneration::genListTeamspaceByUserParam(userId, limit, offset, orderField, orderDirection, exchange.body) !=
      0)
    return RC_BUILD_BODY_FAILED;
  exchange.useBody();
  int rc = request(kNoHeaders, "/teamspaces/items", SERVICE_UFM, httpRequest, exchange.param, false);
  VD_LOG_AS("RestClient::listTeamspacesByUser", LEVEL_EVENT, rc, "get team list info: %s",
            exchange.replyText().c_str());
  if (rc != 0) {
    VD_LOG_AS("RestClient::listTeamspacesByUser", LEVEL_ERROR, rc,
              "failed to list teamspcaes by user id, user id %" PRId64 ".", userId);
    return rc;
  }
  return JsonParser::parseTeamspaceMemberships(exchange.reply, memberships, total);
}

// Creates a teamspace; an HTTP 201 or 200 reply is read into `teamspace`.
// Returns the reader's result, -1000 for an empty name, -1002 or the
// request's code (logged).
int RestClient::createTeamspace(TeamspaceNode& teamspace, const std::string& name, const std::string& description,
                                int64_t spaceQuota, TeamspaceStatus status, int maxVersions, int maxMembers,
                                int regionId) {
  if (name.empty()) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_POST);
  if (JsonGeneration::genCreateOrUpdateTeamspaceParam(name, description, spaceQuota, status, maxVersions, maxMembers,
                                                      regionId, exchange.body) != 0)
    return RC_BUILD_BODY_FAILED;
  exchange.useBody();
  int rc = request(kNoHeaders, "/teamspaces", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0 && rc != RC_HTTP_CREATED) {
    VD_LOG_AS("RestClient::createTeamspace", LEVEL_ERROR, rc, "failed to create teamspcae, name %s.", name.c_str());
    return rc;
  }
  return JsonParser::parseTeamspace(exchange.reply, teamspace);
}

// Changes a teamspace; `teamspace` receives it. Returns 0, -1000 for an
// empty name or a negative id, -1002, the request's code (logged) or the
// reader's code.
int RestClient::updateTeamspace(TeamspaceNode& teamspace, int64_t teamspaceId, const std::string& name,
                                const std::string& description, int64_t spaceQuota, TeamspaceStatus status,
                                int maxVersions, int maxMembers, int regionId) {
  if (name.empty() || teamspaceId < 0) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_PUT);
  if (JsonGeneration::genCreateOrUpdateTeamspaceParam(name, description, spaceQuota, status, maxVersions, maxMembers,
                                                      regionId, exchange.body) != 0)
    return RC_BUILD_BODY_FAILED;
  exchange.useBody();
  int rc = request(kNoHeaders, teamspacePath(teamspaceId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::updateTeamspace", LEVEL_ERROR, rc, "failed to update teamspcae, id: %" PRId64 ", name: %s.",
              teamspaceId, name.c_str());
    return rc;
  }
  return JsonParser::parseTeamspace(exchange.reply, teamspace);
}

// Sets a named extended attribute. Returns 0, -1002 or the request's code
// (logged).
int RestClient::setTeamspaceExtAttribute(int64_t teamspaceId, const std::string& name, const std::string& value) {
  Exchange exchange(HTTP_METHOD_PUT);
  if (JsonGeneration::genSetTeamspaceExtAttributeParam(name, value, exchange.body) != 0) return RC_BUILD_BODY_FAILED;
  exchange.useBody();
  int rc =
      request(kNoHeaders, teamspacePath(teamspaceId) + "/attributes", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::setTeamspaceExtAttribute", LEVEL_ERROR, rc, kTeamspaceFailure);
  }
  return rc;
}

// Reads a named extended attribute into `value`. Returns 0, the request's
// code (logged) or the reader's code.
int RestClient::getTeamspaceExtAttribute(std::string& value, int64_t teamspaceId, const std::string& name) {
  Exchange exchange(HTTP_METHOD_GET);
  std::string path = teamspacePath(teamspaceId) + "/attributes?name=" + encodeUrlComponent(name);
  int rc = request(kNoHeaders, path, SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::getTeamspaceExtAttribute", LEVEL_ERROR, rc, kTeamspaceFailure);
    return rc;
  }
  return JsonParser::parseAttribute(exchange.reply, value);
}

// Reads a teamspace. Returns 0, the request's code (logged, -1005 included)
// or the reader's code.
int RestClient::getTeamspace(TeamspaceNode& teamspace, int64_t teamspaceId) {
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, teamspacePath(teamspaceId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::getTeamspace", LEVEL_ERROR, rc, kTeamspaceFailure);
    return rc;
  }
  return JsonParser::parseTeamspace(exchange.reply, teamspace);
}

// Deletes a teamspace. Returns 0 or the request's code (logged).
int RestClient::deleteTeamspace(int64_t teamspaceId) {
  Exchange exchange(HTTP_METHOD_DELETE);
  int rc = request(kNoHeaders, teamspacePath(teamspaceId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::deleteTeamspace", LEVEL_ERROR, rc, "failed to delete teamspcae, id %" PRId64 ".",
              teamspaceId);
  }
  return rc;
}
