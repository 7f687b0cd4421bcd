// Readers of the small replies on the road of a transfer: upload ids and
// addresses, uploaded parts, download addresses and sizes, the message
// listener, edit-lock answers and the error code of a failed request.

#include "net/records/JsonParser.h"

#include "net/records/internal/JsonParserRead.h"

using namespace vdparse;

// Reads the pre-upload's "fileId" (non-negative integer, else 0) and
// "uploadUrl" (string, else ""). Returns 0.
int JsonParser::parseUploadInfo(DATA_BUFFER_STRU& in, UploadInfo& info) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    info.fileId = readUInt64(member(root, "fileId"));
    info.uploadUrl = readString(member(root, "uploadUrl"));
    return 0;
  });
}

// Sets `url` to the reply's "uploadUrl" when it is a string; otherwise `url`
// keeps what it held.
void JsonParser::parseUploadUrl(const DATA_BUFFER_STRU& in, std::string& url) {
  guardVoid([&] {
    const Json::Value root = parseReply(in);
    const Json::Value& v = member(root, "uploadUrl");
    if (v.isString()) url = v.asString();
  });
}

// Appends one PartInfo per element of "parts": "partId" and "size" each as a
// 32-bit int, else 0. Returns 0.
int JsonParser::parsePartInfo(DATA_BUFFER_STRU& in, std::vector<PartInfo>& out) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    const Json::Value& parts = member(root, "parts");
    for (Json::ArrayIndex i = 0; i < count(parts); ++i) {
      const Json::Value& part = element(parts, i);
      PartInfo info;
      info.partId = readInt(member(part, "partId"));
      info.size = readInt(member(part, "size"));
      out.push_back(info);
    }
    return 0;
  });
}

// Sets `url` to "downloadUrl" when it is a string. Returns 0.
int JsonParser::parseDownloadInfo(const DATA_BUFFER_STRU& in, std::string& url) {
  return guard(0, [&] {
    const Json::Value root = parseReply(in);
    const Json::Value& v = member(root, "downloadUrl");
    if (v.isString()) url = v.asString();
    return 0;
  });
}

// Sets downloadUrl from "downloadUrl" (a string) and fileTotalSize from
// "fileTotalSize" (an integer), each only when present with that type.
// Returns 0.
int JsonParser::parseNewDownloadInfo(const DATA_BUFFER_STRU& in, DownloadFile& file) {
  return guard(0, [&] {
    const Json::Value root = parseReply(in);
    const Json::Value& url = member(root, "downloadUrl");
    if (url.isString()) file.downloadUrl = url.asString();
    const Json::Value& size = member(root, "fileTotalSize");
    if (size.isInt64()) file.fileTotalSize = size.asInt64();
    return 0;
  });
}

// Sets fileTotalSize from "size" when it is an integer; downloadUrl is never
// touched. Returns 0.
int JsonParser::parseDownloadPdfSize(const DATA_BUFFER_STRU& in, DownloadFile& file) {
  return guard(0, [&] {
    const Json::Value root = parseReply(in);
    const Json::Value& size = member(root, "size");
    if (size.isInt64()) file.fileTotalSize = size.asInt64();
    return 0;
  });
}

// Sets `url` to the listener's "url" when it is a string. Returns 0.
int JsonParser::parseListenerUrl(const DATA_BUFFER_STRU& in, std::string& url) {
  return guard(0, [&] {
    const Json::Value root = parseReply(in);
    const Json::Value& v = member(root, "url");
    if (v.isString()) url = v.asString();
    return 0;
  });
}

// Returns the lock answer: "code" when it is an int (else 0); a code of 1 is
// refined by a boolean "data" to 1 (true) or 2 (false).
int JsonParser::parseLockFileInfo(DATA_BUFFER_STRU& in) {
  return guard(0, [&] {
    const Json::Value root = parseReply(in);
    int result = 0;
    const Json::Value& code = member(root, "code");
    if (code.isInt()) result = code.asInt();
    const Json::Value& data = member(root, "data");
    if (result == 1 && data.isBool()) result = data.asBool() ? 1 : 2;
    return result;
  });
}

// Sets `code` to the reply's "code" text (a server error name) when it is a
// string; otherwise `code` keeps what it held.
void JsonParser::getErrorMessageFromJson(const DATA_BUFFER_STRU& in, std::string& code) {
  guardVoid([&] {
    const Json::Value root = parseReply(in);
    const Json::Value& v = member(root, "code");
    if (v.isString()) code = v.asString();
  });
}
