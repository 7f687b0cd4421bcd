// Sync status, sync metadata and e-mail operations of RestClient. The
// metadata downloads stream the reply into "SyncData\syncdata.db" below the
// configuration folder, which one download at a time holds exclusively.

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>

#include <json/value.h>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/JsonGeneration.h"
#include "net/rest/RestClient.h"
#include "net/rest/internal/RestFileSupport.h"
#include "net/rest/TraceObject.h"
#include "platform/File.h"

using restops::Exchange;
using restops::kLogCategory;

namespace {

const std::map<std::string, std::string> kNoHeaders;

// Opens the metadata file for writing, exclusively: the file is locked
// before it is truncated, so a download that another writer holds is never
// cut short. Returns the stream, or null when the file cannot be opened or
// another download holds it.
FILE* openMetadataFile(const std::wstring& configFolder) {
  platform::File file;
  if (!file.open(configFolder + L"\\SyncData\\syncdata.db", platform::kFileWrite | platform::kFileCreate, 0600) ||
      !file.lock(platform::FileLockKind::kExclusive, false) || !file.truncate(0)) {
    return nullptr;
  }
  // The stream takes the descriptor, and with it the lock, over.
  FILE* stream = ::fdopen(file.fd(), "wb");
  if (stream != nullptr) file.release();
  return stream;
}

// Copies a reply header's value into `out` when the reply carried it.
void copyHeader(HttpRequest& http, const char* name, std::string& out) {
  const std::map<std::string, std::string>& headers = http.getResponseHeaders();
  auto found = headers.find(name);
  if (found != headers.end()) out = found->second;
}

}  // namespace

int RestClient::setSyncStatus(const int64_t& ownerId, const int64_t& nodeId, FILE_TYPE type, bool synced) {
  TraceObject trace(kLogCategory,
                    "RestClient::setSyncStatus id:" + std::to_string(nodeId) + (synced ? " true" : " false"));
  Exchange exchange(HTTP_METHOD_PUT);
  Json::Value body(Json::objectValue);
  body["syncStatus"] = synced;
  if (exchange.useJsonBody(body, "RestClient::setSyncStatus", __LINE__, "failed to build json of syncStatus.") != 0)
    return RC_BUILD_BODY_FAILED;
  std::string path = std::string(type == FILE_TYPE_DIR ? "/folders/" : "/files/") + std::to_string(ownerId) + "/" +
                     std::to_string(nodeId);
  return request(kNoHeaders, path, SERVICE_UFM, httpRequest, exchange.param, false);
}

// Streams one metadata download into the metadata file; `function` and
// `failureLine` name the operation in its failure line. Returns the
// request's code, or -9000 when the file cannot be opened.
static int downloadMetadata(RestClient& client, HttpRequest& http, const Configure& configure, const std::string& path,
                            const char* function, std::string& nodeLimit, std::string& nodeCurrent,
                            const std::string& failureLine) {
  if (!Utility::pathExists(configure.userPath)) Utility::createDirectories(configure.userPath);
  FILE* file = openMetadataFile(configure.userPath);
  if (file == nullptr) return RC_FILE_NOT_OPEN;
  DATA_BUFFER_STRU record;
  record.file = file;
  ResponseHeaderText headerText;
  RequestParam param;
  param.writeData = &record;
  param.writeFunction = writeToFile;
  param.headerText = &headerText;
  param.method = HTTP_METHOD_GET;
  int rc = client.request(kNoHeaders, path, SERVICE_UFM, http, param, false);
  if (rc != 0) {
    copyHeader(http, "x-user-node-limit", nodeLimit);
    copyHeader(http, "x-user-node-current", nodeCurrent);
    VD_LOG_AS(function, LEVEL_ERROR, rc, "%s, ret:%d", failureLine.c_str(), rc);
  }
  record.file = nullptr;
  std::fclose(file);
  return rc;
}

int RestClient::getSyncMetadata(const int64_t& ownerId, int64_t syncVersion, std::string& nodeLimit,
                                std::string& nodeCurrent) {
  TraceObject trace(kLogCategory, "RestClient::getSyncMetadata syncVersion:" + std::to_string(syncVersion));
  std::string path =
      "/metadata/" + std::to_string(ownerId) + "?syncVersion=" + std::to_string(syncVersion) + "&zip=false";
  return downloadMetadata(*this, httpRequest, currentConfigure(), path, "RestClient::getSyncMetadata", nodeLimit, nodeCurrent,
                          "RestClient::getSyncMetadata syncVersion:" + std::to_string(syncVersion));
}

int RestClient::getAllMetadata(const int64_t& ownerId, const int64_t& folderId, std::string& nodeLimit,
                               std::string& nodeCurrent) {
  TraceObject trace(kLogCategory, "RestClient::getAllMetadata folder_id:" + std::to_string(folderId));
  std::string path = "/metadata/" + std::to_string(ownerId) + "/" + std::to_string(folderId) + "?zip=false";
  return downloadMetadata(*this, httpRequest, currentConfigure(), path, "RestClient::getAllMetadata", nodeLimit, nodeCurrent,
                          "RestClient::getAllMetadata folder_id:" + std::to_string(folderId));
}

int RestClient::sendEmail(const EmailNode& mail) {
  TraceObject trace(kLogCategory, "RestClient::sendEmail ");
  Exchange exchange(HTTP_METHOD_POST);
  int rc = JsonGeneration::genEmailNode(mail, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::sendEmail", __LINE__, "failed to build json of email node.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, "/mails", SERVICE_UAM, httpRequest, exchange.param, false);
  if (rc != 0) VD_LOG_AS("RestClient::sendEmail", LEVEL_ERROR, rc, "RestClient::sendEmail");
  return rc;
}
