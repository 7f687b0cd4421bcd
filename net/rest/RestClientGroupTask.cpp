// Mail-template, group-list, server-task, role and declaration operations
// of RestClient.
#include <cinttypes>
#include <map>
#include <string>

#include <json/value.h>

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

// Returns "/mailmsgs/<owner>/<node>".
std::string mailPath(int64_t ownerId, int64_t nodeId) {
  return "/mailmsgs/" + std::to_string(ownerId) + "/" + std::to_string(nodeId);
}

// Returns the path of a server task.
std::string taskPath(const std::string& taskId) { return "/tasks/nodes/" + encodeUrlComponent(taskId); }

}  // namespace

// Reads the mail template of a node for a source. Returns 0, the request's
// or the reader's code.
int RestClient::getMailInfo(int64_t ownerId, int64_t nodeId, std::string source, EmailInfoNode& info) {
  TraceObject trace(kLogCategory, "RestClient::getMailInfo");
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, mailPath(ownerId, nodeId) + "?source=" + encodeUrlComponent(source), SERVICE_UFM,
                   httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseEmailInfoNode(exchange.reply, info);
}

// Stores the mail template of a node and reads the stored template back
// into `info`. Returns 0, -1002, the request's or the reader's code.
int RestClient::setMailInfo(int64_t ownerId, int64_t nodeId, EmailInfoNode& info) {
  TraceObject trace(kLogCategory, "RestClient::setMailInfo");
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = JsonGeneration::genSetEmailInfo(info, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::setMailInfo", __LINE__,
                            "failed to build json of set email information.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, mailPath(ownerId, nodeId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseEmailInfoNode(exchange.reply, info);
}

// Appends a page of user groups; `total` receives their count. Returns 0,
// -1002, the request's or the reader's code.
int RestClient::listGroups(const std::string& keyword, const std::string& type, const PageParam& page, int64_t& total,
                           std::vector<GroupNode>& groups) {
  TraceObject trace(kLogCategory, "RestClient::listGroups");
  Exchange exchange(HTTP_METHOD_POST);
  int rc = JsonGeneration::genListGroups(keyword, type, page, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::listGroups", __LINE__, "failed to build json of list groups.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, "/groups/all", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseGroupNode(exchange.reply, groups, total);
}

// Starts a server-side task on nodes; reads the task id only from an HTTP
// 201 reply. Returns the reader's result on 201, else -1002 or the
// request's code (0 included) with `taskId` untouched.
int RestClient::addRestTask(int64_t srcOwnerId, const std::list<int64_t>& srcNodeIds, int64_t destOwnerId,
                            int64_t destFolderId, const std::string& type, bool autoRename, std::string& taskId) {
  TraceObject trace(kLogCategory, "RestClient::addRestTask " + type);
  Exchange exchange(HTTP_METHOD_PUT);
  int rc =
      JsonGeneration::genTaskInfo(srcOwnerId, srcNodeIds, destOwnerId, destFolderId, type, autoRename, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::addRestTask", __LINE__, "failed to build json of task info.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, "/tasks/nodes", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != RC_HTTP_CREATED) return rc;
  return JsonParser::parseTaskInfo(exchange.reply, taskId);
}

// Reads the state of a server task. Returns 0, the request's or the
// reader's code.
int RestClient::queryTaskStatus(const std::string& taskId, std::string& status) {
  TraceObject trace(kLogCategory, "RestClient::queryTaskStatus taskId:" + taskId);
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, taskPath(taskId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseTaskStatus(exchange.reply, status);
}

// Reads the state of a server task and the ids of its conflicting nodes.
// Returns 0, the request's or the reader's code.
int RestClient::queryTrashTaskStatus(const std::string& taskId, std::string& status, std::string& conflictIds) {
  TraceObject trace(kLogCategory, "RestClient::queryTrashTaskStatus taskId:" + taskId);
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, taskPath(taskId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseTrashTaskStatus(exchange.reply, status, conflictIds);
}

// Appends the system roles. Returns 0, the request's or the reader's code.
int RestClient::listSystemRole(std::vector<SysRoleInfoEx>& roles) {
  TraceObject trace(kLogCategory, "RestClient::listSystemRole");
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, "/roles", SERVICE_UAM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseSysRoleInfo(exchange.reply, roles);
}

// Reads the usage declaration of a client type. Returns 0, -1000 for an
// empty type, the request's or the reader's code.
int RestClient::getDeclaration(const std::string& clientType, DeclarationInfo& info) {
  TraceObject trace(kLogCategory, "RestClient::getDeclaration: clientType " + clientType);
  if (clientType.empty()) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, "/declaration/" + encodeUrlComponent(clientType), SERVICE_UAM, httpRequest,
                   exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::getDeclaration", LEVEL_ERROR, rc, "RestClient::getDeclaration");
    return rc;
  }
  return JsonParser::parseDeclarationInfo(exchange.reply, info);
}

// Signs a declaration; `isSigned` receives the server's answer. Returns 0,
// -1000 for an empty id, -1002, the request's or the reader's code.
int RestClient::signDeclaration(const std::string& declarationId, bool& isSigned) {
  TraceObject trace(kLogCategory, "RestClient::signDeclaration");
  if (declarationId.empty()) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_PUT);
  Json::Value body(Json::objectValue);
  body["id"] = declarationId;
  if (exchange.useJsonBody(body, "RestClient::signDeclaration", __LINE__, "failed to build json of id.") != 0)
    return RC_BUILD_BODY_FAILED;
  int rc = request(kNoHeaders, "/declaration/sign", SERVICE_UAM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::signDeclaration", LEVEL_ERROR, rc, "RestClient::signDeclaration");
    return rc;
  }
  return JsonParser::parseSignDeclaration(exchange.reply, isSigned);
}
