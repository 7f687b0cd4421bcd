// Favourite, trash and virus-file operations of RestClient: the user's
// favourites, the trash of a user or teamspace (list, delete, restore, and the
// whole-trash server tasks) and the application to recover infected files.
#include <cinttypes>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/JsonGeneration.h"
#include "net/records/JsonParser.h"
#include "net/rest/internal/RestExchange.h"
#include "net/rest/RestClient.h"
#include "net/rest/TraceObject.h"

using restops::Exchange;

namespace {

// Turns favourite, trash and virus-recovery calls into single HTTP exchanges over the client's one
// httpRequest. A sending method builds its path, has JsonGeneration or a Json::Value supply the
// body where one is needed, sends it, and on success hands the reply to JsonParser if the caller
// expects data. A body that useBuiltBody or useJsonBody rejects ends the call with
// RC_BUILD_BODY_FAILED before anything is sent. Failed request codes come back unchanged after an
// error line from logFailure, except for the 404 that restoreTrashFileBatch treats apart. The
// plain deletes share deleteUnread, and the whole-trash operations share trashTask.
const char kLogCategory[] = "RestClient";
const std::map<std::string, std::string> kNoHeaders;

// Stem of the trash paths: trashPath(8) gives "/trash/8". Callers append "/" and a node id,
// "/batch" or "/batch/delete", so a trailing slash here would double theirs.
std::string trashPath(int64_t ownerId) { return "/trash/" + std::to_string(ownerId); }

// Joins ids as decimal text separated by "," (no blanks).
std::string joinIds(const std::vector<int64_t>& ids) {
  std::string text;
  for (size_t i = 0; i < ids.size(); ++i) {
    // The comma goes before each id but the first: {7, 9} gives "7,9", {7} gives "7", and an empty
    // list gives empty text.
    if (i != 0) text += ",";
    text += std::to_string(ids[i]);
  }
  return text;
}

// Logs a failure line of `function` with `code`.
template <class... Args>
void logFailure(const char* function, int line, int code, const char* format, Args... args) {
  // `line` comes in as a parameter because __LINE__ written here would name this same line for
  // every failure. The arguments must fit the printf conversions of `format`: PRId64 for an
  // int64_t, c_str() for a string.
  CLogAssist::WriteLog(function, line, kLogCategory, LEVEL_ERROR, code, format, args...);
}

// Sends DELETE `path` on ufm with no receive buffer: the exchange keeps the
// reply for its failure line. Returns the request's code.
int deleteUnread(RestClient& client, HttpRequest& http, const std::string& path) {
  ResponseHeaderText headerText;
  RequestParam param;
  // param holds only a pointer to headerText, so both have to live in this function until request
  // returns.
  param.headerText = &headerText;
  param.method = HTTP_METHOD_DELETE;
  return client.request(kNoHeaders, path, SERVICE_UFM, http, param, false);
}

}  // namespace

// Uses POST although no body or paging values are set here. The list and total reach the parser
// only after the request answered 0, so a failed request leaves them as the caller passed them.
int RestClient::listFavorFile(int64_t id, std::list<FavorNodeInfo>& favorites, int64_t& total) {
  Exchange exchange(HTTP_METHOD_POST);
  int rc = request(kNoHeaders, "/favorites/" + std::to_string(id) + "/items", SERVICE_UFM, httpRequest, exchange.param,
                   false);
  if (rc != 0) {
    logFailure("RestClient::listFavorFile", __LINE__, rc, "failed to listFavorFile of id %" PRId64, id);
    return rc;
  }
  return JsonParser::parseFavorNodeList(exchange.reply, favorites, total);
}

// Same path as getFavorFileInfo; the HTTP method alone separates reading a favourite from removing
// it.
int RestClient::deleteFavorFile(int64_t id) {
  int rc = deleteUnread(*this, httpRequest, "/favorites/" + std::to_string(id));
  if (rc != 0) logFailure("RestClient::deleteFavorFile", __LINE__, rc, "failed to deleteFavorFile of id %" PRId64, id);
  return rc;
}

int RestClient::getFavorFileInfo(int64_t id, FavorNodeInfo& favorite) {
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, "/favorites/" + std::to_string(id), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    logFailure("RestClient::getFavorFileInfo", __LINE__, rc, "failed to getFavorFileInfo of id %" PRId64, id);
    return rc;
  }
  // The parser's code is the result and gets no log line here, unlike a request failure.
  return JsonParser::parseFavorNode(exchange.reply, favorite);
}

int RestClient::addFavorFile(FavorNodeInfoEx favorite) {
  (void)favorite;
  return 0;
}

int RestClient::listTrashFile(int64_t ownerId, std::list<FileNodeInfo>& files, std::list<FolderNodeInfo>& folders,
                              int64_t& total, ListParam param) {
  Exchange exchange(HTTP_METHOD_POST);
  JsonGeneration::genListTrashFileParam(param.limit, param.offset, param.field, param.direction, exchange.body);
  exchange.useBody();
  int rc = request(kNoHeaders, trashPath(ownerId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    logFailure("RestClient::listTrashFile", __LINE__, rc, "failed to listTrashFile of id %" PRId64, ownerId);
    return rc;
  }
  // One reply holds both kinds of node, so it is parsed twice, files first. If the folder pass
  // then fails, its code is returned although the file pass has succeeded, so an error does not
  // mean that `files` is untouched.
  rc = JsonParser::parseTrashNodeFileList(exchange.reply, files, total);
  if (rc != 0) {
    logFailure("RestClient::listTrashFile", __LINE__, rc, "failed to parseTrashNodeFileList.");
    return rc;
  }
  // total is handed to both passes, so the caller ends up with whatever value stands after this
  // second one.
  rc = JsonParser::parseTrashNodeFolderList(exchange.reply, folders, total);
  if (rc != 0) {
    logFailure("RestClient::listTrashFile", __LINE__, rc, "failed to parseTrashNodeFolderList.");
    return rc;
  }
  return 0;
}

// Owner 8 and node 15 give DELETE "/trash/8/15". restoreTrashFile sends PUT to that same path, so
// the method alone decides between removing the node and getting it back.
int RestClient::deleteTrashFile(int64_t ownerId, int64_t nodeId) {
  int rc = deleteUnread(*this, httpRequest, trashPath(ownerId) + "/" + std::to_string(nodeId));
  if (rc != 0) {
    logFailure("RestClient::deleteTrashFile", __LINE__, rc,
               "failed to deleteTrashFile of ownerId %" PRId64 ", nodeId %" PRId64, ownerId, nodeId);
  }
  return rc;
}

namespace {

// The whole-trash operations: PUT "/tasks/nodes" with the task body; HTTP
// 201 (the task was created) reads the task id, 200 leaves it unchanged.
int trashTask(RestClient& client, HttpRequest& http, int64_t ownerId, const char* type, std::string& taskId,
              const char* function, const char* failure) {
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = JsonGeneration::genTrashFileTask(std::to_string(ownerId), type, exchange.body);
  // The builder's own code is not passed on: when useBuiltBody reports a failure, callers see
  // RC_BUILD_BODY_FAILED and no task is requested.
  if (exchange.useBuiltBody(rc, function, __LINE__, "failed to build json of trash task.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = client.request(kNoHeaders, "/tasks/nodes", SERVICE_UFM, http, exchange.param, false);
  // Has to come before the general check below, or a created task would be logged as a failure and
  // its id lost. The parser's code becomes the result here.
  if (rc == RC_HTTP_CREATED) return JsonParser::parseTaskInfo(exchange.reply, taskId);
  // ownerId is the sole argument, so `failure` must contain exactly one PRId64 conversion.
  if (rc != 0) logFailure(function, __LINE__, rc, failure, ownerId);
  return rc;
}

}  // namespace

// The work is done by a server task, so 0 does not mean that the trash is already empty. Pass an
// empty taskId: an HTTP 200 leaves it as it was, and an old id could be taken for a new one.
int RestClient::deleteTrashFileAll(int64_t ownerId, std::string& taskId) {
  return trashTask(*this, httpRequest, ownerId, "cleanTrash", taskId, "RestClient::deleteTrashFileAll",
                   "failed to deleteTrashFileAll of ownerId %" PRId64);
}

// Differs from deleteTrashFileAll in the request only by the type text in the body, so a mix-up of
// the two strings would clean the trash instead of restoring it.
int RestClient::restoreTrashFileAll(int64_t ownerId, std::string& taskId) {
  return trashTask(*this, httpRequest, ownerId, "restoreTrash", taskId, "RestClient::restoreTrashFileAll",
                   "failed to restoreTrashFileAll of ownerId %" PRId64);
}

int RestClient::deleteTrashFileBatch(int64_t ownerId, std::vector<int64_t> nodeIds) {
  Exchange exchange(HTTP_METHOD_POST);
  // The last argument is false for deleting and true in restoreTrashFileBatch. It belongs with the
  // method and path: POST on "/batch/delete" here, PUT on "/batch" there.
  int rc = JsonGeneration::genTrashFileBatch(nodeIds, exchange.body, false);
  if (exchange.useBuiltBody(rc, "RestClient::deleteTrashFileBatch", __LINE__, "failed to build json of node ids.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, trashPath(ownerId) + "/batch/delete", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    logFailure("RestClient::deleteTrashFileBatch", __LINE__, rc, "failed to deleteTrashFileBatch of ownerId %" PRId64,
               ownerId);
  }
  return rc;
}

int RestClient::restoreTrashFile(int64_t ownerId, int64_t nodeId) {
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = request(kNoHeaders, trashPath(ownerId) + "/" + std::to_string(nodeId), SERVICE_UFM, httpRequest,
                   exchange.param, false);
  if (rc != 0) {
    logFailure("RestClient::restoreTrashFile", __LINE__, rc,
               "failed to restoreTrashFile of ownerId %" PRId64 ", nodeId %" PRId64, ownerId, nodeId);
  }
  return rc;
}

int RestClient::restoreTrashFileBatch(int64_t ownerId, std::vector<int64_t> nodeIds, std::string& failedIds) {
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = JsonGeneration::genTrashFileBatch(nodeIds, exchange.body, true);
  if (exchange.useBuiltBody(rc, "RestClient::restoreTrashFileBatch", __LINE__, "failed to build json of node ids.") !=
      0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, trashPath(ownerId) + "/batch", SERVICE_UFM, httpRequest, exchange.param, false);
  // The reply to a 404 is read for the ids that could not be restored. The code is still returned
  // as RC_HTTP_NOT_FOUND, without an error line, and with other results failedIds stays untouched,
  // so callers should look at it only for this code.
  if (rc == RC_HTTP_NOT_FOUND) {
    JsonParser::parseTrashNodeRestoreFailedNodeIdsStr(exchange.reply, failedIds);
    return rc;
  }
  if (rc != 0) {
    logFailure("RestClient::restoreTrashFileBatch", __LINE__, rc, "failed to restoreTrashFileBatch of ownerId %" PRId64,
               ownerId);
  }
  return rc;
}

// Method and path are those of restoreTrashFileBatch; only the body, which also gets destFolderId,
// differs. The ids arrive as one text instead of a vector and go to the builder as given. A 404 is
// logged and returned like other failures, with no list of failed ids.
int RestClient::restoreTrashFileBatchToDestFolder(int64_t ownerId, int64_t destFolderId, const std::string& nodeIds) {
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = JsonGeneration::genTrashFileBatchToDestFolder(nodeIds, destFolderId, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::restoreTrashFileBatchToDestFolder", __LINE__,
                            "failed to build json of node ids.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, trashPath(ownerId) + "/batch", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    logFailure("RestClient::restoreTrashFileBatchToDestFolder", __LINE__, rc,
               "failed to restoreTrashFileBatchToDestFolder of ownerId %" PRId64, ownerId);
  }
  return rc;
}

int RestClient::recoverVirusFile(int64_t ownerId, std::vector<int64_t> nodeIds, std::wstring& fileName,
                                 std::wstring& loginName, int64_t userId) {
  Json::Value body(Json::objectValue);
  body["ownerId"] = static_cast<Json::Int64>(ownerId);
  // The ids travel as one string, not as a JSON array: {7, 9} is sent as "7,9".
  body["nodeId"] = joinIds(nodeIds);
  // JSON text is UTF-8, so the wide names are converted first. Both are only read here, although
  // they are taken by non-const reference.
  body["fileName"] = Utility::wideToUtf8(fileName);
  body["loginName"] = Utility::wideToUtf8(loginName);
  body["userId"] = static_cast<Json::Int64>(userId);
  Exchange exchange(HTTP_METHOD_POST);
  if (exchange.useJsonBody(body, "RestClient::recoverVirusFile", __LINE__, "failed to build json of name.") != 0)
    return RC_BUILD_BODY_FAILED;
  // Goes to SERVICE_UAM, whereas the favourite and trash requests use SERVICE_UFM.
  int rc = request(kNoHeaders, "/mails/virusApply", SERVICE_UAM, httpRequest, exchange.param, false);
  if (rc != 0) {
    // The temporary string from joinIds lives until the end of this statement, so its c_str()
    // stays valid during the call.
    logFailure("RestClient::recoverVirusFile", __LINE__, rc,
               "failed to recoverVirusFile of ownerId %" PRId64 ", nodeId %s", ownerId, joinIds(nodeIds).c_str());
  }
  return rc;
}
