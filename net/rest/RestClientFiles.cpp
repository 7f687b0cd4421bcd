// File and folder operations of RestClient: delete, rename, move, copy,
// existence, folder creation, node records, paths and permissions, lookup
// by parent and name, zip listings and extraction, download counters,
// listing pages and search.
#include <cinttypes>
#include <map>
#include <string>

#include <json/value.h>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/records/JsonGeneration.h"
#include "net/records/JsonParser.h"
#include "net/rest/RestClient.h"
#include "net/rest/internal/RestFileSupport.h"
#include "net/rest/TraceObject.h"

using restops::Exchange;
using restops::kLogCategory;
using restops::nodePath;

namespace {

// Shared by every request in this file, helpers included: none of them sends extra headers.
const std::map<std::string, std::string> kNoHeaders;
const char kNameBodyFailure[] = "failed to build json of name.";

// Reads a node reply: a folder object for FILE_TYPE 0, else a file object.
int readNode(Exchange& exchange, FILE_TYPE type, FileItem& item) {
  // Anything but FILE_TYPE_DIR goes to the file reader, so unsupported kinds must be turned away
  // earlier; the callers do that through the empty path from nodePath.
  return type == FILE_TYPE_DIR ? JsonParser::parseFolderObj(exchange.reply, item)
                               : JsonParser::parseFileObj(exchange.reply, item);
}

// Reads the node reply of an operation that keeps the node `nodeId` into
// `item`. Returns the reader's result, or -1000 after a log line for
// `function` at `line` when the reply names another node.
int readSameNode(Exchange& exchange, FILE_TYPE type, int64_t nodeId, FileItem& item, const char* function, int line) {
  // `item` is written before the id is compared, so after a mismatch it holds the other node's
  // data and must not be used.
  int rc = readNode(exchange, type, item);
  // The id is checked before the reader's result. A failed read that leaves a different id in
  // `item` therefore also returns RC_INVALID_PARAM, and the reader's own code appears only in the
  // log. Renaming node 12 and getting node 15 back logs old id 12, new id 15.
  if (item.id != nodeId) {
    CLogAssist::WriteLog(function, line, kLogCategory, LEVEL_ERROR, rc,
                         "%s error, old id:%" PRId64 ", new id:%" PRId64 ", ret:%d", function, nodeId, item.id, rc);
    return RC_INVALID_PARAM;
  }
  return rc;
}

// Sends a move or copy: PUT `uri` on ufm with the body naming the folder
// `destParent` of `destOwnerId`. The reply stays in `exchange`. Returns 0,
// -1002 after a log line for `function` at `line` when the body cannot be
// built, or the request's code.
int sendToFolder(RestClient& client, HttpRequest& http, Exchange& exchange, const std::string& uri, int64_t destParent,
                 int64_t destOwnerId, bool autoRename, const char* function, int line) {
  // The exchange belongs to the caller, which sets its method and reads the reply from it
  // afterwards. `function` and `line` are the caller's too, so a body that cannot be built is
  // logged under moveFile or copyFile.
  int rc = JsonGeneration::genDestFolder(destParent, destOwnerId, autoRename, exchange.body);
  if (exchange.useBuiltBody(rc, function, line, "failed to build json of dest folder.") != 0)
    return RC_BUILD_BODY_FAILED;
  return client.request(kNoHeaders, uri, SERVICE_UFM, http, exchange.param, false);
}

// GETs the node of kind `type` and reads the reply into `item`. Returns
// -1000 for another kind, the request's code, or the reader's result.
int fetchNode(RestClient& client, HttpRequest& http, int64_t ownerId, int64_t nodeId, FILE_TYPE type, FileItem& item) {
  // nodePath gives an empty path for a kind it does not know, so such a call ends before any
  // request is made.
  std::string path = nodePath(type, ownerId, nodeId);
  if (path.empty()) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_GET);
  int rc = client.request(kNoHeaders, path, SERVICE_UFM, http, exchange.param, false);
  if (rc != 0) return rc;
  return readNode(exchange, type, item);
}

// Shared by the two lookups by name, which must ask the same question. Owner 7 and parent 12 give
// "/folders/7/12/children".
std::string childrenPath(int64_t ownerId, int64_t parentId) {
  return "/folders/" + std::to_string(ownerId) + "/" + std::to_string(parentId) + "/children";
}

}  // namespace

// The kind decides the path, so it has to match the node. The reply is not read: 0 from the
// request means success, and an HTTP error code comes back as it is, without the lookup of server
// error names that renameFile does.
int RestClient::removeFile(const int64_t& ownerId, const int64_t& nodeId, FILE_TYPE type) {
  TraceObject trace(kLogCategory, "RestClient::removeFile id:" + std::to_string(nodeId));
  std::string path = nodePath(type, ownerId, nodeId);
  if (path.empty()) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_DELETE);
  int rc = request(kNoHeaders, path, SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::removeFile", LEVEL_ERROR, rc, "RestClient::removeFile id:%" PRId64 ", ret:%d", nodeId, rc);
  }
  return rc;
}

// Sends the new name to the node's own path and checks that the reply describes the same node.
// `item` is written only after the request succeeded.
int RestClient::renameFile(const int64_t& ownerId, const int64_t& nodeId, const std::string& newName, FILE_TYPE type,
                           FileItem& item) {
  TraceObject trace(kLogCategory, "RestClient::renameFile new_name:" + newName);
  std::string path = nodePath(type, ownerId, nodeId);
  if (path.empty() || newName.empty()) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = JsonGeneration::genNewName(newName, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::renameFile", __LINE__, "failed to build json of new name.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, path, SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc == 0) return readSameNode(exchange, type, nodeId, item, "RestClient::renameFile", __LINE__);
  // Only these two statuses have name tables. A 404 whose reply names "NoSuchFolder" becomes
  // -9513; when the name is unknown, errorCodeDispatch fails and the plain HTTP code is returned.
  if (rc == RC_HTTP_BAD_REQUEST || rc == RC_HTTP_NOT_FOUND) {
    int code = rc;
    if (errorCodeDispatch(code, rc, exchange.reply) == 0) rc = code;
  }
  return rc;
}

// The owner of the node is also passed as the owner of the destination, so a move stays within one
// owner; copyFile takes a separate destination owner. Codes from sendToFolder are returned as they
// are.
int RestClient::moveFile(const int64_t& ownerId, const int64_t& nodeId, const int64_t& destParent, bool autoRename,
                         FILE_TYPE type, FileItem& item) {
  TraceObject trace(kLogCategory, "RestClient::moveFile id:" + std::to_string(nodeId));
  std::string path = nodePath(type, ownerId, nodeId);
  if (path.empty()) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = sendToFolder(*this, httpRequest, exchange, path + "/move", destParent, ownerId, autoRename,
                        "RestClient::moveFile", __LINE__);
  if (rc != 0) return rc;
  // A move keeps the node's id, so a reply with another id counts as an error.
  return readSameNode(exchange, type, nodeId, item, "RestClient::moveFile", __LINE__);
}

int RestClient::copyFile(const int64_t& ownerId, const int64_t& nodeId, const int64_t& destOwnerId,
                         const int64_t& destParent, bool autoRename, FILE_TYPE type, FileItem& item) {
  TraceObject trace(kLogCategory, "RestClient::copyFile id:" + std::to_string(nodeId));
  std::string path = nodePath(type, ownerId, nodeId);
  if (path.empty()) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = sendToFolder(*this, httpRequest, exchange, path + "/copy", destParent, destOwnerId, autoRename,
                        "RestClient::copyFile", __LINE__);
  if (rc != 0) return rc;
  // A copy is a new node with its own id, so the reply must not go through readSameNode, which
  // would reject it.
  return readNode(exchange, type, item);
}

// Existence is tested by fetching the whole node and dropping the result. 0 means it exists; a
// non-zero code can mean a missing node, but also a failed request or an unreadable reply, so
// callers should look at the code before they conclude that the node is gone.
int RestClient::checkFileExist(const int64_t& ownerId, const int64_t& nodeId, FILE_TYPE type) {
  TraceObject trace(kLogCategory, "RestClient::checkFileExist id:" + std::to_string(nodeId));
  FileItem scratch;
  return fetchNode(*this, httpRequest, ownerId, nodeId, type, scratch);
}

// The parent is not in the path, which names only the owner, but in the body, together with the
// times, the kind and the merge flag. An empty name is refused before anything is built.
int RestClient::createFolder(const int64_t& ownerId, const int64_t& parentId, const std::string& name,
                             const int64_t& contentCreatedAt, const int64_t& contentModifiedAt, const int& kind,
                             bool autoMerge, FileItem& item) {
  TraceObject trace(kLogCategory, "RestClient::createFolder name:" + name);
  if (name.empty()) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_POST);
  int rc =
      JsonGeneration::genNewFolder(name, parentId, contentCreatedAt, contentModifiedAt, kind, autoMerge, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::createFolder", __LINE__, "failed to build json of new folder.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc =
      request(kNoHeaders, "/folders/" + std::to_string(ownerId) + "/", SERVICE_UFM, httpRequest, exchange.param, false);
  // This request reports success as RC_HTTP_CREATED, not 0, and that code must not reach the
  // caller: it is replaced by the reader's result. `item` is filled on this branch only.
  if (rc == RC_HTTP_CREATED) return JsonParser::parseFolderObj(exchange.reply, item);
  // Same translation as in renameFile: a 400 naming "InvalidParameter" becomes -9501, and an
  // unknown name keeps the HTTP code.
  if (rc == RC_HTTP_BAD_REQUEST || rc == RC_HTTP_NOT_FOUND) {
    int code = rc;
    if (errorCodeDispatch(code, rc, exchange.reply) == 0) rc = code;
  }
  return rc;
}

// This and getFileInfoEx make the same fetchNode call and differ only in their trace text, so a
// change of behaviour in one usually belongs in the other.
int RestClient::getFileInfo(const int64_t& ownerId, const int64_t& nodeId, FILE_TYPE type, FileItem& item) {
  TraceObject trace(kLogCategory,
                    "RestClient::getFileInfo id:" + std::to_string(nodeId) + ",owner_id:" + std::to_string(ownerId));
  return fetchNode(*this, httpRequest, ownerId, nodeId, type, item);
}

int RestClient::getFileInfoEx(const int64_t& ownerId, const int64_t& nodeId, FILE_TYPE type, FileItem& item) {
  TraceObject trace(kLogCategory,
                    "RestClient::getFileInfoEx id:" + std::to_string(nodeId) + ",owner_id:" + std::to_string(ownerId));
  return fetchNode(*this, httpRequest, ownerId, nodeId, type, item);
}

int RestClient::getFilePath(const int64_t& ownerId, const int64_t& nodeId, std::vector<int64_t>& ids,
                            std::vector<std::string>& names) {
  // Node 0 has no path to ask for: the call succeeds without a request and leaves both lists as
  // they were.
  if (nodeId == 0) return 0;
  TraceObject trace(kLogCategory, "RestClient::getFilePath id:" + std::to_string(nodeId));
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, "/nodes/" + std::to_string(ownerId) + "/" + std::to_string(nodeId) + "/path",
                   SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  // The reply is an array of {"id","name"} from the top down to the node; the
  // reader closes its lists with one empty pair, which is not a node.
  std::vector<int64_t> readIds;
  // The reply is read into local lists because the closing pair has to come off before anything
  // reaches the caller, whose lists may already hold entries.
  std::vector<std::string> readNames;
  rc = JsonParser::parseFilePath(exchange.reply, readIds, readNames);
  // The sizes must match, or removing the last element of each would break the pairing of ids and
  // names. For a path of nodes 5 and 12 the reader yields three pairs; the last is dropped and 5
  // and 12 remain.
  if (!readIds.empty() && readIds.size() == readNames.size()) {
    readIds.pop_back();
    readNames.pop_back();
  }
  // The entries are appended, not assigned, so a caller that wants this path alone must pass empty
  // lists. This happens even when the reader returned an error, so check the result before using
  // them.
  ids.insert(ids.end(), readIds.begin(), readIds.end());
  names.insert(names.end(), readNames.begin(), readNames.end());
  return rc;
}

// The ids stand in the path in the order owner, node, user, without labels: 7, 12 and 3 give
// "/permissions/7/12/3". Swapping two of them would still form a valid path, but ask about
// something else.
int RestClient::getFilePermissions(const int64_t& ownerId, const int64_t& nodeId, const int64_t& userId,
                                   File_Permissions& permissions) {
  TraceObject trace(kLogCategory, "RestClient::getFilePermissions id:" + std::to_string(nodeId));
  Exchange exchange(HTTP_METHOD_GET);
  int rc =
      request(kNoHeaders,
              "/permissions/" + std::to_string(ownerId) + "/" + std::to_string(nodeId) + "/" + std::to_string(userId),
              SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  rc = JsonParser::parseFilePermissions(exchange.reply, permissions);
  // The reply text is logged in both cases, and only the level depends on the reader's result. A
  // failed request has already returned above and does not get here.
  VD_LOG_AS("RestClient::getFilePermissions", rc == 0 ? LEVEL_TRACE : LEVEL_ERROR, rc,
            "RapidjsonParser::parseFilePermissions, jsonStr:%s",
            exchange.replyText().c_str());
  return rc;
}

// Sends the name in a JSON body to the parent's children path, so it needs no URL encoding.
// `items` receives raw pointers that nothing here deletes, neither on success nor on failure.
int RestClient::getFileInfoByParentAndName(const int64_t& ownerId, const int64_t& parentId, const std::string& name,
                                           std::list<FileItem*>& items) {
  TraceObject trace(kLogCategory,
                    "RestClient::getFileInfoByParentAndName parent:" + std::to_string(parentId) + ", name:" + name);
  Exchange exchange(HTTP_METHOD_POST);
  Json::Value body(Json::objectValue);
  body["name"] = name;
  if (exchange.useJsonBody(body, "RestClient::getFileInfoByParentAndName", __LINE__, kNameBodyFailure) != 0)
    return RC_BUILD_BODY_FAILED;
  int rc = request(kNoHeaders, childrenPath(ownerId, parentId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseFileFolders(exchange.reply, items);
}

// Asks the same question as getFileInfoByParentAndName, but judges the answer by its length
// instead of building items. Returns 0 when a child was found, RC_HTTP_NOT_FOUND when none was, or
// the request's own code.
int RestClient::checkExistByParentAndName(const int64_t& ownerId, const int64_t& parentId, const std::string& name) {
  TraceObject trace(kLogCategory,
                    "RestClient::checkExistByParentAndName parent:" + std::to_string(parentId) + ", name:" + name);
  Exchange exchange(HTTP_METHOD_POST);
  Json::Value body(Json::objectValue);
  body["name"] = name;
  if (exchange.useJsonBody(body, "RestClient::checkExistByParentAndName", __LINE__, kNameBodyFailure) != 0)
    return RC_BUILD_BODY_FAILED;
  int rc = request(kNoHeaders, childrenPath(ownerId, parentId), SERVICE_UFM, httpRequest, exchange.param, false);
  // A missing child and a 404 from the request give the caller the same code, so the two cannot be
  // told apart.
  if (rc != 0) return rc;
  // An answer without children ({"files":[],"folders":[]}) is 25 bytes long.
  return exchange.replyText().size() <= 25 ? RC_HTTP_NOT_FOUND : 0;
}

int RestClient::getZipFileInnerInfo(int64_t fileId, int64_t ownerId, std::string parentId, int pageSize, int offset,
                                    std::list<FILE_DIR_INFO>& entries) {
  TraceObject trace(kLogCategory, "RestClient::getZipFileInnerInfo");
  Exchange exchange(HTTP_METHOD_POST);
  Json::Value body(Json::objectValue);
  // The cast names the 64-bit type of jsoncpp, so the id selects that constructor of Json::Value;
  // a plain int64_t can be ambiguous between the numeric overloads on some platforms. `parentId`
  // is a string here, while unZipFile sends its parent as a number.
  body["fileId"] = Json::Int64(fileId);
  body["ownerId"] = Json::Int64(ownerId);
  body["parentId"] = parentId;
  body["pageSize"] = pageSize;
  body["offset"] = offset;
  if (exchange.useJsonBody(body, "RestClient::getZipFileInnerInfo", __LINE__, kNameBodyFailure) != 0)
    return RC_BUILD_BODY_FAILED;
  int rc = request(kNoHeaders, "/unzip/innerList", SERVICE_UFM, httpRequest, exchange.param, false);
  // The reader runs only after a successful request, so the line below logs the failure of either
  // step with its code, and `entries` is left alone when the request failed.
  if (rc == 0) rc = JsonParser::parseZipInnerInfo(exchange.reply, entries);
  VD_LOG_AS("RestClient::getZipFileInnerInfo", rc == 0 ? LEVEL_TRACE : LEVEL_ERROR, rc,
            "parseZipInnerInfo, jsonStr:%s",
            exchange.replyText().c_str());
  return rc;
}

// The result tells only whether the request was accepted with 0; the reply is not read. The trace
// text is the method name alone, and the password should stay out of it.
int RestClient::unZipFile(int64_t fileId, int64_t ownerId, int64_t parentId, std::string password, std::string ids) {
  TraceObject trace(kLogCategory, "RestClient::unZipFile");
  Exchange exchange(HTTP_METHOD_POST);
  Json::Value body(Json::objectValue);
  body["fileId"] = Json::Int64(fileId);
  body["ownerId"] = Json::Int64(ownerId);
  body["parent"] = Json::Int64(parentId);
  body["password"] = password;
  // An empty `ids` is left out of the body altogether, whereas the password is sent even when it
  // is empty.
  if (!ids.empty()) body["ids"] = ids;
  if (exchange.useJsonBody(body, "RestClient::unZipFile", __LINE__, kNameBodyFailure) != 0) return RC_BUILD_BODY_FAILED;
  return request(kNoHeaders, "/unzip/dumped", SERVICE_UFM, httpRequest, exchange.param, false);
}

// Both ids go into the path as well as the body, so the two places have to stay in step. This is
// the one request in this file that goes to SERVICE_UAM instead of SERVICE_UFM.
int RestClient::getDownloadNumber(int64_t accountId, int64_t userId, DownloadTimesInfo& info) {
  TraceObject trace(kLogCategory, "RestClient::getDownloadNumber");
  Exchange exchange(HTTP_METHOD_POST);
  Json::Value body(Json::objectValue);
  body["accountId"] = Json::Int64(accountId);
  body["userId"] = Json::Int64(userId);
  if (exchange.useJsonBody(body, "RestClient::getDownloadNumber", __LINE__, kNameBodyFailure) != 0)
    return RC_BUILD_BODY_FAILED;
  int rc = request(kNoHeaders, "/users/getDownloadNumber/" + std::to_string(accountId) + "/" + std::to_string(userId),
                   SERVICE_UAM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseDownloadTimesInfo(exchange.reply, info);
}

// Fetches the children of one folder, with the page settings in the body. `total` and `items` are
// left to the reader and stay unchanged when the request fails.
int RestClient::listPage(const int64_t& ownerId, const int64_t& folderId, const PageParam& page, int64_t& total,
                         std::list<FileItem*>& items) {
  TraceObject trace(kLogCategory, "RestClient::listPage folder_id:" + std::to_string(folderId));
  Exchange exchange(HTTP_METHOD_POST);
  // useBody comes after the generator has succeeded. Without paging it is not called at all, so
  // the POST goes out without a body record, unlike in search.
  if (page.paging) {
    if (JsonGeneration::genListFolder(page, exchange.body) != 0) return RC_BUILD_BODY_FAILED;
    exchange.useBody();
  }
  int rc = request(kNoHeaders, "/folders/" + std::to_string(ownerId) + "/" + std::to_string(folderId) + "/items",
                   SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseListFolderResult(exchange.reply, items, total);
}

// `withPath` acts twice: it is written into the request body, and it decides whether the reply is
// read a second time for `paths`. When it is false, `paths` is not touched.
int RestClient::search(const int64_t& ownerId, const std::string& name, const PageParam& page, int64_t& total,
                       std::list<FileItem*>& items, bool withPath, std::map<int64_t, std::wstring>& paths) {
  TraceObject trace(kLogCategory, "RestClient::search name:" + name);
  Exchange exchange(HTTP_METHOD_POST);
  if (page.paging) {
    int rc = JsonGeneration::genSearch(page, name, withPath, exchange.body);
    if (rc != 0) {
      VD_LOG_AS("RestClient::search", LEVEL_ERROR, rc, "failed to build json of search information.");
      return RC_BUILD_BODY_FAILED;
    }
  }
  // Without paging the request still carries a body record, an empty one.
  exchange.useBody();
  int rc = request(kNoHeaders, "/nodes/" + std::to_string(ownerId) + "/search", SERVICE_UFM, httpRequest,
                   exchange.param, false);
  if (rc != 0) return rc;
  rc = JsonParser::parseListFolderResult(exchange.reply, items, total);
  // The same reply is read again, this time for the paths. The result of this reading is dropped,
  // so the returned code speaks for the list only, and `paths` can be incomplete although the call
  // returns 0.
  if (withPath) JsonParser::parsePathInfo(exchange.reply, paths);
  return rc;
}
