// File-lock and edit-lock operations of RestClient: the locks of files in
// shared spaces (lock, ask to unlock, unlock, state by id and by name) and
// the edit lock that guards a file while a user edits it.
#include <cinttypes>
#include <map>
#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/records/JsonGeneration.h"
#include "net/records/JsonParser.h"
#include "net/rest/RestClient.h"
#include "net/rest/internal/RestFileSupport.h"
#include "net/rest/TraceObject.h"
#include "platform/Text.h"

using restops::Exchange;
using restops::kLogCategory;

namespace {

const char kLockBodyFailure[] = "failed to build json of name.";
const char kEditLockBodyFailure[] = "failed to build json of share link node.";
// Between "ownerid" and the owner id stands the full-width semicolon U+FF1B.
#define VD_OWNER_SEPARATOR "ownerid\xEF\xBC\x9B"

std::string toUtf8(const std::wstring& text) { return platform::wideToUtf8(text.data(), text.size()); }

// Returns whether the reply text is a JSON object whose "code" is an integer
// within the int range.
bool hasIntegerCode(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return false;
  return root.isObject() && root["code"].isInt();
}

// Returns "/<owner>/<parent>/<file>".
std::string threeIds(int64_t ownerId, int64_t parentId, int64_t fileId) {
  return "/" + std::to_string(ownerId) + "/" + std::to_string(parentId) + "/" + std::to_string(fileId);
}

// Sends one file-lock request on ufm and works out its answer: the lock
// answer of the reply; when the exchange failed and the reply carries no
// integer "code", the exchange's code. -1002 when the body cannot be built.
int lockAnswer(RestClient& client, HttpRequest& http, const char* function, _HttpMethod method, const std::string& path,
               const Json::Value* body) {
  Exchange exchange(method);
  if (body != nullptr && exchange.useJsonBody(*body, function, __LINE__, kLockBodyFailure) != 0)
    return RC_BUILD_BODY_FAILED;
  int rc = client.request(std::map<std::string, std::string>(), path, SERVICE_UFM, http, exchange.param, false);
  int answer = JsonParser::parseLockFileInfo(exchange.reply);
  if (rc != 0 && !hasIntegerCode(exchange.replyText())) return rc;
  return answer;
}

// Logs a refused lock operation of `function` at `line`:
// "<what>, owerId id <owner>, parenId id <parent>, parenId id <file>.".
void logLockFailure(const char* function, int line, int result, const char* what, int64_t ownerId, int64_t parentId,
                    int64_t fileId) {
  CLogAssist::WriteLog(function, line, kLogCategory, LEVEL_ERROR, result,
                       "%s, owerId id %" PRId64 ", parenId id %" PRId64 ", parenId id %" PRId64 ".", what, ownerId,
                       parentId, fileId);
}

// Body of the operations that name the ids "owerId" and "parenId".
Json::Value askBody(int64_t ownerId, int64_t parentId, int64_t fileId) {
  Json::Value body(Json::objectValue);
  body["owerId"] = Json::Int64(ownerId);
  body["parenId"] = Json::Int64(parentId);
  body["fileId"] = Json::Int64(fileId);
  return body;
}

// Builds the lock-state body of an edit-lock request of the operation
// RestClient::<name> and makes it the body of `exchange`. Returns 0, or -1002
// when the body cannot be built.
int editLockBody(const char* name, int64_t fileId, int64_t ownerId, Exchange& exchange) {
  const std::string function = std::string("RestClient::") + name;
  int rc = JsonGeneration::genLockFileStatus(exchange.body, 1);
  VD_LOG_AS(function, LEVEL_TRACE, rc, "%s fileid:%" PRId64 ", " VD_OWNER_SEPARATOR "%" PRId64, name, fileId, ownerId);
  return exchange.useBuiltBody(rc, function.c_str(), __LINE__, kEditLockBodyFailure);
}

// Sends one edit-lock request: POST "/files/<owner>/<file>/<action>" on ufm.
// The reply stays in `exchange`. Returns the request's code.
int sendEditLock(RestClient& client, HttpRequest& http, int64_t fileId, int64_t ownerId, const char* action,
                 Exchange& exchange) {
  std::string path = "/files/" + std::to_string(ownerId) + "/" + std::to_string(fileId) + "/" + action;
  return client.request(std::map<std::string, std::string>(), path, SERVICE_UFM, http, exchange.param, false);
}

// Returns the lock state of an edit-lock reply; `holderName` receives the
// name of the user who holds the lock.
int editLockStatus(Exchange& exchange, std::string& holderName) {
  int status = 0;
  std::string message;
  JsonParser::parseEditFileLockStatus(exchange.reply, status, holderName, message);
  return status;
}

// Sets or releases the edit lock for the operation RestClient::<name> (see
// sendEditLock) and logs the reply as "<verb> Edit lock status:<reply>".
// Returns the lock state of the reply, -1002, or the request's code.
int changeEditLock(RestClient& client, HttpRequest& http, const char* name, int64_t fileId, int64_t ownerId,
                   const char* action, const char* verb) {
  Exchange exchange(HTTP_METHOD_POST);
  if (editLockBody(name, fileId, ownerId, exchange) != 0) return RC_BUILD_BODY_FAILED;
  int rc = sendEditLock(client, http, fileId, ownerId, action, exchange);
  VD_LOG_AS(std::string("RestClient::") + name, LEVEL_TRACE, rc, "%s Edit lock status:%s", verb,
            exchange.replyText().c_str());
  if (rc != 0) return rc;
  std::string holderName;
  return editLockStatus(exchange, holderName);
}

}  // namespace

int RestClient::fileLockedStatus(int64_t ownerId, int64_t parentId, int64_t fileId) {
  int result = lockAnswer(*this, httpRequest, "RestClient::fileLockedStatus", HTTP_METHOD_GET,
                          "/fileLocked/checkStatus" + threeIds(ownerId, parentId, fileId), nullptr);
  if (result == 0) {
    logLockFailure("RestClient::fileLockedStatus", __LINE__, result, "failed fileLockedStatus", ownerId, parentId,
                   fileId);
  }
  return result;
}

int RestClient::askLockedfile(int64_t ownerId, int64_t parentId, int64_t fileId) {
  Json::Value body = askBody(ownerId, parentId, fileId);
  int result = lockAnswer(*this, httpRequest, "RestClient::askLockedfile", HTTP_METHOD_PUT,
                          "/fileLocked/applyUnlock" + threeIds(ownerId, parentId, fileId), &body);
  if (result != 0) {
    logLockFailure("RestClient::askLockedfile", __LINE__, result, "failed to askLockedStatus", ownerId, parentId,
                   fileId);
  }
  return result;
}

int RestClient::Lockedfile(int64_t ownerId, int64_t parentId, int64_t fileId, const std::wstring& fileName,
                           int64_t expireType) {
  Json::Value body(Json::objectValue);
  body["ownerId"] = Json::Int64(ownerId);
  body["parentId"] = Json::Int64(parentId);
  body["fileId"] = Json::Int64(fileId);
  body["fileName"] = toUtf8(fileName);
  body["expireType"] = Json::Int64(expireType);
  int result = lockAnswer(*this, httpRequest, "RestClient::Lockedfile", HTTP_METHOD_POST, "/fileLocked/", &body);
  if (result != 0) {
    logLockFailure("RestClient::Lockedfile", __LINE__, result, "failed to Lockedfile", ownerId, parentId, fileId);
  }
  return result;
}

int RestClient::CheckFileStatus(int64_t ownerId, int64_t parentId, const std::wstring& fileName) {
  Json::Value body(Json::objectValue);
  body["ownerId"] = Json::Int64(ownerId);
  body["parentId"] = Json::Int64(parentId);
  body["fileName"] = toUtf8(fileName);
  int result = lockAnswer(*this, httpRequest, "RestClient::CheckFileStatus", HTTP_METHOD_POST,
                          "/fileLocked/checkStatus/name", &body);
  if (result == 0) {
    VD_LOG_AS("RestClient::CheckFileStatus", LEVEL_ERROR, result,
              "failed to CheckFileStatus, owerId id %" PRId64 ", parenId id %" PRId64 ", name %s.", ownerId, parentId,
              toUtf8(fileName).c_str());
  }
  return result;
}

int RestClient::unLockedfile(int64_t ownerId, int64_t parentId, int64_t fileId) {
  Json::Value body = askBody(ownerId, parentId, fileId);
  int result = lockAnswer(*this, httpRequest, "RestClient::unLockedfile", HTTP_METHOD_DELETE,
                          "/fileLocked/unlock" + threeIds(ownerId, parentId, fileId), &body);
  if (result == 0) {
    logLockFailure("RestClient::unLockedfile", __LINE__, result, "failed to unLockedfile", ownerId, parentId, fileId);
  }
  return result;
}

int RestClient::GetEditFileLock(int64_t fileId, int64_t ownerId, std::wstring& holder) {
  TraceObject trace(kLogCategory, "RestClient::GetEditFileLock");
  Exchange exchange(HTTP_METHOD_POST);
  if (editLockBody("GetEditFileLock", fileId, ownerId, exchange) != 0) return RC_BUILD_BODY_FAILED;
  int rc = sendEditLock(*this, httpRequest, fileId, ownerId, "queryFileLockStatus", exchange);
  if (rc != 0) return rc;
  std::string holderName;
  int status = editLockStatus(exchange, holderName);
  holder = platform::utf8ToWide(holderName.data(), holderName.size());
  VD_LOG_AS("RestClient::GetEditFileLock", LEVEL_TRACE, 0, "Edit lock status!!!!:%d", status);
  return status;
}

int RestClient::SetEditFileLock(int64_t fileId, int64_t ownerId) {
  TraceObject trace(kLogCategory, "RestClient::SetEditFileLock");
  return changeEditLock(*this, httpRequest, "SetEditFileLock", fileId, ownerId, "lockFile", "Set");
}

int RestClient::ReleaseEditFileLock(int64_t fileId, int64_t ownerId) {
  TraceObject trace(kLogCategory, "RestClient::ReleaseEditFileLock");
  return changeEditLock(*this, httpRequest, "ReleaseEditFileLock", fileId, ownerId, "release", "Release");
}
