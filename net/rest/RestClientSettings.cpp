// Server setting, client and picture download operations of RestClient: the
// server's system configuration, the client update and its installer, the
// enterprise logo, user head portraits, feature codes and the phone switch.
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <json/value.h>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/records/JsonParser.h"
#include "net/rest/internal/RestExchange.h"
#include "net/rest/RestClient.h"
#include "net/rest/RestText.h"
#include "net/rest/TraceObject.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"

using restops::Exchange;

namespace {

const char kLogCategory[] = "RestClient";
// The client type of the update information and the installer download.
const char kClientType[] = "Reroridizez";

// Returns the option text of an option value, or null for one that names none.
const char* optionText(int option) {
  switch (option) {
    case OPTION_LINK_ACCESS_KEY_RULE:
      return "linkAccessKeyRule";
    case OPTION_SYSTEM_MAX_VERSIONS:
      return "systemMaxVersions";
    case OPTION_BACKUP_ALLOWED_RULE:
      return "backupAllowedRule";
    case OPTION_BACKUP_FORBIDDEN_RULE:
      return "backupForbiddenRule";
    case OPTION_ALL:
      return "all";
    default:
      return nullptr;
  }
}

// Opens a download target named by a path in the system's form (UTF-8).
FILE* openTarget(const std::string& path, const char* mode) {
  return platform::openFileW(platform::utf8ToWide(path.data(), path.size()), mode);
}

// Writes exactly the received bytes of `reply` into `file` from its current
// position and closes it. Returns true when everything was written and closed.
bool writeAndClose(FILE* file, const DATA_BUFFER_STRU& reply) {
  size_t count = reply.data != nullptr && reply.length > 0 ? static_cast<size_t>(reply.length) : 0;
  bool ok = count == 0 || std::fwrite(reply.data, 1, count, file) == count;
  if (std::fclose(file) != 0) ok = false;
  return ok;
}

// Writes a downloaded file: creates or truncates `path` and writes the
// received bytes. Returns true on success.
bool writeWholeFile(const std::string& path, const DATA_BUFFER_STRU& reply) {
  FILE* file = openTarget(path, "wb");
  if (file == nullptr) return false;
  return writeAndClose(file, reply);
}

// Returns the first byte position of a "Content-Range" reply header
// ("bytes <first>-<last>/<total>"), or -1 when the reply carried none.
int64_t contentRangeStart(HttpRequest& http) {
  for (const auto& field : http.getResponseHeaders()) {
    if (strcasecmp(field.first.c_str(), "Content-Range") != 0) continue;
    const std::string& value = field.second;
    size_t pos = value.find("bytes");
    if (pos == std::string::npos) return -1;
    pos += 5;
    while (pos < value.size() && value[pos] == ' ') ++pos;
    if (pos >= value.size() || value[pos] < '0' || value[pos] > '9') return -1;
    return std::strtoll(value.c_str() + pos, nullptr, 10);
  }
  return -1;
}

// Writes a resumed download: the first `offset` bytes of the existing file are
// kept and the received bytes follow them, replacing whatever came after.
// Returns true on success; false (file untouched) when the file holds fewer
// than `offset` bytes.
bool writeResumedFile(const std::string& path, int64_t offset, const DATA_BUFFER_STRU& reply) {
  platform::File file;
  uint64_t size = 0;
  if (offset < 0 ||
      !file.open(platform::utf8ToWide(path.data(), path.size()), platform::kFileRead | platform::kFileWrite) ||
      !file.size(&size) || size < static_cast<uint64_t>(offset) || !file.truncate(static_cast<uint64_t>(offset))) {
    return false;
  }
  size_t count = reply.data != nullptr && reply.length > 0 ? static_cast<size_t>(reply.length) : 0;
  return (count == 0 || file.writeAt(reply.data, count, static_cast<uint64_t>(offset))) && file.close();
}

// Writes a downloaded image reply whole to `path`; an empty reply writes
// nothing. Returns 0, or -9003 after the log line "download <what> failed,
// can not write file to location" for `function` at `line`.
int saveImage(const Exchange& exchange, const std::string& path, const char* function, int line, const char* what) {
  if (exchange.reply.length <= 0) return 0;
  if (!writeWholeFile(path, exchange.reply)) {
    CLogAssist::WriteLog(function, line, kLogCategory, LEVEL_ERROR, -1,
                         "download %s failed, can not write file to location", what);
    return RC_LOCAL_WRITE_FAILED;
  }
  return 0;
}

}  // namespace

int RestClient::getServerSysConfig(ServerSysConfig& config, const _OPTION_TYPE& option) {
  TraceObject trace(kLogCategory, "RestClient::getServerSysConfig");
  const char* text = optionText(static_cast<int>(option));
  if (text == nullptr) return RC_INVALID_PARAM;

  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(std::map<std::string, std::string>(), std::string("/config?option=") + text, SERVICE_UAM,
                   httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseServerSysConfig(exchange.reply, config);
}

int RestClient::getUpdateInfo(UpdateInfoNew& info) {
  TraceObject trace(kLogCategory, "RestClient::getUpdateInfo");
  Exchange exchange(HTTP_METHOD_POST);
  Json::Value body(Json::objectValue);
  body["type"] = kClientType;
  if (exchange.useJsonBody(body, "RestClient::getUpdateInfo", __LINE__, "failed to build json of client type.") != 0)
    return RC_BUILD_BODY_FAILED;

  std::string server;
  getServerUrl(SERVICE_CLOUDAPP, server);
  int rc = request(std::map<std::string, std::string>(), server + "/" + "client/info", SERVICE_CLOUDAPP, httpRequest,
                   exchange.param, false);
  if (rc == 0) rc = JsonParser::parseUpdateInfo(exchange.reply, info);
  if (rc == RC_HTTP_NOT_FOUND || rc == RC_HTTP_BAD_REQUEST) {
    int code = 0;
    if (errorCodeDispatch(code, rc, exchange.reply) == 0) rc = code;
  }
  return rc;
}

int RestClient::downloadClient(std::string path, int64_t startOffset, int64_t /*endOffset*/) {
  TraceObject trace(kLogCategory, "RestClient::downloadClient");
  std::string server;
  getServerUrl(SERVICE_CLOUDAPP, server);
  std::ostringstream range;
  range << "bytes=" << startOffset << "-";
  std::map<std::string, std::string> headers;
  headers["Range"] = range.str();

  Exchange exchange(HTTP_METHOD_GET);
  exchange.param.writeFunction = appendToBufferAndRecordSize;
  int rc = request(headers, server + "/client/download?type=" + kClientType, SERVICE_CLOUDAPP, httpRequest,
                   exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::downloadClient", LEVEL_ERROR, rc, "RestClient::downloadClient fail");
    return rc;
  }

  // A reply that answers the asked range continues the file's first bytes; a
  // whole-file reply replaces the file.
  int64_t first = startOffset > 0 ? contentRangeStart(httpRequest) : -1;
  bool written = first > 0 ? writeResumedFile(path, first, exchange.reply) : writeWholeFile(path, exchange.reply);
  if (!written) {
    VD_LOG_AS("RestClient::downloadClient", LEVEL_ERROR, -1, "download client failed, can not write file to location");
    return RC_LOCAL_WRITE_FAILED;
  }
  return 0;
}

int RestClient::downloadLogo(std::string path) {
  TraceObject trace(kLogCategory, "RestClient::downloadLogo");
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(std::map<std::string, std::string>(), "/accounts/logo?type=pc", SERVICE_UAM, httpRequest,
                   exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::downloadLogo", LEVEL_ERROR, rc, "RestClient::downloadLogo");
    return rc;
  }
  return saveImage(exchange, path, "RestClient::downloadLogo", __LINE__, "Logo");
}

int RestClient::downloadUserHeadPortrail(const int64_t& userId, std::string path) {
  TraceObject trace(kLogCategory, "RestClient::downloadUserHeadPortrail");
  Exchange exchange(HTTP_METHOD_GET);
  std::ostringstream uri;
  uri << "/users/image?id=" << userId;
  int rc = request(std::map<std::string, std::string>(), uri.str(), SERVICE_UAM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::downloadUserHeadPortrail", LEVEL_ERROR, rc, "RestClient::downloadUserHeadPortrail");
    return rc;
  }
  return saveImage(exchange, path, "RestClient::downloadUserHeadPortrail", __LINE__, "UserHeadPortrail");
}

int RestClient::getFeatureCode(const std::string& first, const std::string& second, std::string& featureCode) {
  TraceObject trace(kLogCategory, "RestClient::getFeatureCode");
  Exchange exchange(HTTP_METHOD_GET);
  std::string uri = "/client/featurecode/" + encodeUrlComponent(first) + "/" + encodeUrlComponent(second);
  int rc = request(std::map<std::string, std::string>(), uri, SERVICE_CLOUDAPP, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::getFeatureCode", LEVEL_ERROR, rc, "RestClient::getFeatureCode");
    return rc;
  }
  return JsonParser::parseFeatureCode(exchange.reply, featureCode);
}

int RestClient::getPhoneOnOff() {
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(std::map<std::string, std::string>(), "/systemConfig", SERVICE_CLOUDAPP, httpRequest, exchange.param,
                   false);
  if (rc != 0) return rc;
  return JsonParser::parsePhoneOnOff(exchange.reply);
}
