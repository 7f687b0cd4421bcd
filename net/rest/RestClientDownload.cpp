// Download operations of RestClient: download addresses (also of a PDF
// rendering), byte ranges into memory or handed to the caller chunk by
// chunk, and the size of a PDF rendering.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/records/DataBuffer.h"
#include "net/records/JsonParser.h"
#include "net/rest/RestClient.h"
#include "net/rest/internal/RestFileSupport.h"
#include "net/rest/RestText.h"
#include "net/rest/TraceObject.h"
#include "platform/Text.h"

using restops::Exchange;
using restops::kLogCategory;

namespace {

const std::map<std::string, std::string> kNoHeaders;

// Returns the "Range" value of `count` bytes from `offset`: "bytes=<first>-<last>".
std::string rangeText(int64_t offset, int64_t count) {
  return "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + count - 1);
}

std::string urlPath(int64_t ownerId, int64_t fileId) {
  return "/files/" + std::to_string(ownerId) + "/" + std::to_string(fileId) + "/url";
}

// Returns whether the reply whose header lines are `text` carries the bytes
// from `offset`: a 206 whose Content-Range starts there, or a 200 (the whole
// body) when the range starts at 0. Only the last reply's lines count (after
// redirects the text holds every reply's header block).
bool replyStartsAt(const std::string& text, int64_t offset) {
  long status = -1;
  bool rangeSeen = false;
  int64_t rangeStart = -1;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0) {
      size_t space = line.find(' ');
      status = space == std::string::npos ? -1 : std::strtol(line.c_str() + space + 1, nullptr, 10);
      rangeSeen = false;
      rangeStart = -1;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name != "content-range") continue;
    rangeSeen = true;
    // "bytes <first>-<last>/<total>"
    const char* value = line.c_str() + colon + 1;
    while (*value == ' ' || *value == '\t') ++value;
    if (std::strncmp(value, "bytes ", 6) != 0) continue;
    value += 6;
    if (*value < '0' || *value > '9') continue;
    char* after = nullptr;
    long long first = std::strtoll(value, &after, 10);
    if (after != nullptr && *after == '-') rangeStart = first;
  }
  if (status == 206) return rangeSeen && rangeStart == offset;
  if (status == 200) return offset == 0;
  // Error replies are judged by their status elsewhere.
  return true;
}

// Sits between the HTTP layer and the caller's write function: the first
// chunk is held back until the reply is known to start at the asked offset.
// It is the request's write record, so it is a (empty) buffer record itself:
// the REST layer reads an error reply's text from that record.
struct RangeCheckedWrite : DATA_BUFFER_STRU {
  RequestWriteFunction write = nullptr;
  void* writeData = nullptr;
  const ResponseHeaderText* headers = nullptr;
  int64_t offset = 0;
  bool checked = false;
  bool refused = false;
};

int rangeCheckedWrite(const void* bytes, unsigned count, void* data) {
  auto* guard = static_cast<RangeCheckedWrite*>(data);
  if (!guard->checked) {
    guard->checked = true;
    guard->refused = !replyStartsAt(guard->headers->text, guard->offset);
  }
  if (guard->refused) return 0;
  return guard->write(bytes, count, guard->writeData);
}

}  // namespace

int RestClient::getDownloadUrl(const int64_t& ownerId, const int64_t& fileId, std::string& url) {
  TraceObject trace(kLogCategory, "RestClient::getDownloadUrl id:" + std::to_string(fileId));
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, urlPath(ownerId, fileId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseDownloadInfo(exchange.reply, url);
}

int RestClient::getNewDownloadUrl(const int64_t& ownerId, const int64_t& fileId, DownloadFile& file, bool convertPdf) {
  TraceObject trace(kLogCategory, "RestClient::getNewDownloadUrl owner_id:" + std::to_string(ownerId) +
                                      ",file_id:" + std::to_string(fileId));
  Exchange exchange(HTTP_METHOD_GET);
  std::string path = urlPath(ownerId, fileId) + (convertPdf ? "?convertPdf=true" : "?convertPdf=false");
  int rc = request(kNoHeaders, path, SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  rc = JsonParser::parseNewDownloadInfo(exchange.reply, file);
  VD_LOG_AS("RestClient::getNewDownloadUrl", rc == 0 ? LEVEL_TRACE : LEVEL_ERROR, rc,
            "RapidjsonParser::getNewDownloadUrl, jsonStr:%s",
            exchange.replyText().c_str());
  return rc;
}

int RestClient::downloadFile(const std::string& url, unsigned char* data, int64_t& count, int64_t offset) {
  std::string range = rangeText(offset, count);
  TraceObject trace(kLogCategory, "RestClient::downloadFile, range:" + range);
  // The receive buffer holds exactly the range asked for and the zero kept
  // after the data, so a reply that honours the range never grows it; a
  // longer reply does.
  int capacity = count > 0 && count < INT32_MAX - 1 ? static_cast<int>(count) + 1 : restops::kReplyBufferSize;
  Exchange exchange(HTTP_METHOD_GET, capacity);
  const Malloc_Buffer& reply = exchange.reply;
  std::map<std::string, std::string> headers;
  headers["Range"] = range;
  int rc = request(headers, url, SERVICE_CLOUDAPP, httpRequest, exchange.param, false);
  int64_t received = reply.data != nullptr ? reply.length : 0;
  // The content is the user's: only its size goes to the log.
  VD_LOG_AS("RestClient::downloadFile", LEVEL_EVENT, rc, "RestClient::downloadFile received %" PRId64 " bytes.",
            received);
  if (rc != 0) return rc;
  // Bytes from another offset would land in the wrong place of the target.
  if (!replyStartsAt(exchange.headerText.text, offset)) {
    VD_LOG_AS("RestClient::downloadFile", LEVEL_ERROR, RC_RANGE_NOT_HONOURED,
              "RestClient::downloadFile reply does not start at offset %" PRId64 ".", offset);
    return RC_RANGE_NOT_HONOURED;
  }
  // Never more than the target holds: a whole-file reply to a range from 0
  // is cut to the count asked for.
  if (count >= 0 && received > count) received = count;
  if (received > 0 && data != nullptr) std::memcpy(data, reply.data, static_cast<size_t>(received));
  count = received;
  return 0;
}

int RestClient::downloadFile(const std::string& url, int64_t offset, int64_t count, RequestWriteFunction write,
                             void* writeContext, RequestProgressFunction progress, void* progressData) {
  // Without a write function the exchange would keep the bytes to itself and
  // report a download that delivered nothing as a success.
  if (url.empty() || count == 0 || write == nullptr || writeContext == nullptr) return RC_INVALID_PARAM;
  std::string range = rangeText(offset, count);
  TraceObject trace(kLogCategory, "RestClient::downloadFile, range:" + range);
  DATA_BUFFER_STRU record;
  record.data = static_cast<char*>(writeContext);
  ResponseHeaderText headerText;
  RangeCheckedWrite guard;
  guard.write = write;
  guard.writeData = &record;
  guard.headers = &headerText;
  guard.offset = offset;
  RequestParam param;
  param.writeData = &guard;
  param.writeFunction = rangeCheckedWrite;
  param.progressData = progressData;
  param.progressFunction = progress;
  param.headerText = &headerText;
  param.method = HTTP_METHOD_GET;
  std::map<std::string, std::string> headers;
  headers["Range"] = range;
  int rc = request(headers, url, SERVICE_CLOUDAPP, httpRequest, param, false);
  record.data = nullptr;
  // A reply from the wrong offset is refused before its first byte reaches
  // the caller (the HTTP layer then reports a write failure); an empty one
  // is judged here.
  if (guard.refused || (rc == 0 && !guard.checked && !replyStartsAt(headerText.text, offset))) {
    rc = RC_RANGE_NOT_HONOURED;
  }
  if (rc != 0) {
    VD_LOG_AS("RestClient::downloadFile", LEVEL_ERROR, rc, "RestClient::downloadFile download_url:%s, ret:%d",
              url.c_str(), rc);
  }
  return rc;
}

int RestClient::GetDownloadPdfSize(int64_t groupId, const std::wstring& objectId, DownloadFile& file) {
  std::string object = platform::wideToUtf8(objectId.data(), objectId.size());
  TraceObject trace(kLogCategory,
                    "RestClient::GetDownloadPdfSize groupid=" + std::to_string(groupId) + ",objectid=" + object);
  Exchange exchange(HTTP_METHOD_GET);
  // The object id is the caller's text: it is encoded so it stays one path segment.
  std::string path = "/file/download/" + std::to_string(groupId) + "/" + encodeUrlComponent(object) + "/size";
  int rc = request(kNoHeaders, path, SERVICE_CLOUDAPP, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::GetDownloadPdfSize", LEVEL_ERROR, rc, "RestClient::GetDownloadPdfSize error.");
    return rc;
  }
  return JsonParser::parseDownloadPdfSize(exchange.reply, file);
}
