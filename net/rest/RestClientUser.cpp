// User, region, version, message and online-edit operations of RestClient:
// the storage record of a user, the storage regions, a file's versions, the
// user's messages and the announcements, the address of the message channel,
// the download of one address into a file, thumbnails and online editing.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/JsonGeneration.h"
#include "net/records/JsonParser.h"
#include "net/rest/internal/RestExchange.h"
#include "net/rest/RestClient.h"
#include "net/rest/TraceObject.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"

using restops::Exchange;

namespace {

// Each operation here is one HTTP exchange: it builds a path and, for some calls, a JSON body,
// passes the exchange's param to request together with the target service, and reads
// exchange.reply once that has returned 0. Most replies go through JsonParser; thumbnails and
// online editing use the jsoncpp helpers below, and a download goes straight to a file. A body has
// to be built and accepted by useBuiltBody before request runs. Failures come back as result
// codes, with 0 for success.
const char kLogCategory[] = "RestClient";
const std::map<std::string, std::string> kNoHeaders;

// Parses a whole reply text; a text that does not parse gives a null value.
Json::Value parseReply(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // A failed parse can leave value partly filled, so a fresh null is returned instead and the
  // lookups below then find no members.
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
  return value;
}

// Returns the member `key` of an object reply, or a null value (also when
// the reply is not an object).
const Json::Value& member(const Json::Value& reply, const char* key) {
  // The static null outlives the call, so the returned reference always has a target. A found
  // member lives inside reply, which therefore has to outlive the reference.
  static const Json::Value null;
  // jsoncpp rejects a keyed lookup on an array, a number or a string, so such replies are answered
  // before the lookup.
  if (!reply.isObject()) return null;
  return reply[key];
}

// Returns a member as text: strings as they are, numbers and booleans in
// their decimal or word form, anything else as an empty text.
std::string memberText(const Json::Value& reply, const char* key) {
  const Json::Value& value = member(reply, key);
  // asString throws for arrays and objects, hence the type test. The number 50 and the string "50"
  // give the same text, so callers accept either form.
  if (value.isString() || value.isNumeric() || value.isBool()) return value.asString();
  return std::string();
}

// Converts a size in megabytes to bytes, bounded to the int range.
int megabytesToBytes(long long megabytes) {
  // Comparing in megabytes first keeps the product below from overflowing 64 bits. INT_MAX >> 20
  // is 2047: 2047 MB gives 2146435072 bytes, while 2048 MB would be 2147483648, one past INT_MAX,
  // and is bounded here.
  if (megabytes > (static_cast<long long>(INT_MAX) >> 20)) return INT_MAX;
  if (megabytes < (static_cast<long long>(INT_MIN) >> 20)) return INT_MIN;
  long long bytes = megabytes * 1048576LL;
  if (bytes > INT_MAX) return INT_MAX;
  if (bytes < INT_MIN) return INT_MIN;
  return static_cast<int>(bytes);
}

}  // namespace

// Asks SERVICE_UAM for the record, whereas getUserInfo sends the same path to SERVICE_UFM. Both
// read the reply with parseCurUserInfo, so a change to that parser affects both.
int RestClient::GetCurUserInfo(int64_t userId, StorageUserInfo& info) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::getCurUserInfo userId=%" PRId64, userId));
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, "/users/" + std::to_string(userId), SERVICE_UAM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::GetCurUserInfo", LEVEL_ERROR, rc, "RestClient::getCurUserInfo error.");
    return rc;
  }
  rc = JsonParser::parseCurUserInfo(exchange.reply, info);
  // The record holds the user's e-mail address and mobile number: the log
  // gets its size only.
  VD_LOG_AS("RestClient::GetCurUserInfo", rc == 0 ? LEVEL_TRACE : LEVEL_ERROR, rc,
            "RapidjsonParser::getCurUserInfo, %zu bytes", exchange.replyText().size());
  return rc;
}

int RestClient::getUserInfo(int64_t userId, StorageUserInfo& info) {
  TraceObject trace(kLogCategory, "RestClient::getUserInfo");
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, "/users/" + std::to_string(userId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseCurUserInfo(exchange.reply, info);
}

int RestClient::listRegionIdInfo(std::vector<RegionIdInfo>& regions) {
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, "/regions", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc == 0) rc = JsonParser::parseRegionInfo(exchange.reply, regions);
  VD_LOG_AS("RestClient::listRegionIdInfo", LEVEL_ERROR, rc, "RestClient::listRegionIdInfo ret:%d", rc);
  return rc;
}

// With paging on, nextOffset is input as well as output: the limit is added to the value the
// caller passes in. The query itself uses page.offset, so the caller has to keep the two equal.
int RestClient::listFileVersion(int64_t ownerId, int64_t fileId, const PageParam& page, int64_t& nextOffset,
                                std::vector<FileVersionItem>& versions) {
  std::ostringstream path;
  path << "/files/" << ownerId << "/" << fileId << "/versions?offset=" << page.offset << "&limit=" << page.limit;
  Exchange exchange(HTTP_METHOD_GET);
  int64_t total = 0;
  int rc = request(kNoHeaders, path.str(), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc == 0) rc = JsonParser::parseFileVersionInfo(exchange.reply, versions, total);
  if (page.paging) {
    nextOffset += static_cast<int64_t>(page.limit);
    // With limit 100 and total 250, an incoming 0 becomes 100, 100 becomes 200, and 200 becomes
    // 300, which is not below 250 and turns into 0 to mark the last page. After a failed request
    // total is still 0, so nextOffset normally ends at 0 too; check the result code before reading
    // it as the end of the list.
    if (!(nextOffset < total)) nextOffset = 0;
  } else {
    nextOffset = 0;
  }
  VD_LOG_AS("RestClient::listFileVersion", LEVEL_ERROR, rc, "RestClient::listFileVersion ret:%d", rc);
  return rc;
}

int RestClient::getMsg(int64_t startId, std::list<MsgNode>& messages, MsgStatus status) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::getMsg startId:%" PRId64, startId));
  Exchange exchange(HTTP_METHOD_POST);
  int rc = JsonGeneration::genMsgStartId(startId, status, exchange.body);
  // When the body cannot be built, nothing is sent, and the caller gets RC_BUILD_BODY_FAILED
  // rather than the generator's own code.
  if (exchange.useBuiltBody(rc, "RestClient::getMsg", __LINE__, "failed to build json of message start id.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, "/message/items", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::getMsg", LEVEL_ERROR, rc, "failed to get messages from start id %" PRId64, startId);
    return rc;
  }
  // The parser needs a place for the total, but this overload has no output for it and drops the
  // value.
  int64_t total = 0;
  return JsonParser::parseMsgInfo(exchange.reply, messages, total);
}

// Unlike the overload above, this one pages by offset, hands the total to the caller and lets
// onUam choose the service.
int RestClient::getMsg(int64_t offset, std::list<MsgNode>& messages, int64_t& totalCount, bool onUam,
                       MsgStatus status) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::getMsg offset:%" PRId64, offset));
  Exchange exchange(HTTP_METHOD_POST);
  int rc = JsonGeneration::genMsgOffset(offset, status, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::getMsg", __LINE__, "failed to build json of message offset.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, "/messages/items", onUam ? SERVICE_UAM : SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc == 0) rc = JsonParser::parseMsgInfo(exchange.reply, messages, totalCount);
  // Only these two codes are looked up further, using the content of the reply. The lookup works
  // on the copy in code, and rc takes that value only if errorCodeDispatch returns 0.
  if (rc == RC_HTTP_NOT_FOUND || rc == RC_HTTP_BAD_REQUEST) {
    int code = rc;
    if (errorCodeDispatch(code, rc, exchange.reply) == 0) rc = code;
  }
  if (rc != 0) {
    VD_LOG_AS("RestClient::getMsg", LEVEL_ERROR, rc, "failed to get messages from offset %" PRId64, offset);
  }
  return rc;
}

// Announcements have their own body generator and parser, though they arrive as MsgNode entries
// like messages do. There is no status to filter by and no choice of service.
int RestClient::getSysMsg(int64_t offset, std::list<MsgNode>& announcements, int64_t& totalCount) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::getSysMsg offset:%" PRId64, offset));
  Exchange exchange(HTTP_METHOD_POST);
  int rc = JsonGeneration::genSysMsgOffset(offset, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::getSysMsg", __LINE__, "failed to build json of sys message offset.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, "/announcements/items", SERVICE_UAM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::getSysMsg", LEVEL_ERROR, rc, "failed to get announcements from offset %" PRId64, offset);
    return rc;
  }
  return JsonParser::parseSysMsgInfo(exchange.reply, announcements, totalCount);
}

// The path names the message and the body carries only the new status. onUam selects the service
// in the same way as in the offset form of getMsg.
int RestClient::updateMsg(int64_t msgId, bool onUam, MsgStatus status) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::updateMsg msgId:%" PRId64 ", status:%d", msgId,
                                                        static_cast<int>(status)));
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = JsonGeneration::genMsgStatus(status, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::updateMsg", __LINE__, "failed to build json of message status.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, "/messages/" + std::to_string(msgId), onUam ? SERVICE_UAM : SERVICE_UFM, httpRequest,
               exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::updateMsg", LEVEL_ERROR, rc, "RestClient::updateMsg id:%" PRId64, msgId);
  }
  return rc;
}

// Unlike updateMsg, this has no choice of service: the request goes to SERVICE_UFM.
int RestClient::deleteMsg(int64_t msgId) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::deleteMsg msgId:%" PRId64, msgId));
  Exchange exchange(HTTP_METHOD_DELETE);
  int rc = request(kNoHeaders, "/messages/" + std::to_string(msgId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::deleteMsg", LEVEL_ERROR, rc, "RestClient::deleteMsg id:%" PRId64, msgId);
  }
  return rc;
}

// WebsocketClient calls this before it opens a connection. It also tests url for being empty after
// a 0 result, and other callers should do the same.
int RestClient::getMsgListener(std::string& url) {
  TraceObject trace(kLogCategory, "RestClient::getMsgListener");
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, "/messages/listener", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseListenerUrl(exchange.reply, url);
}

// The url is handed to request in the place where the other operations pass a path. The body is
// complete in exchange.reply before the file is opened, so a failed request leaves an existing
// file at localPath untouched.
int RestClient::downloadByUrl(const std::string& url, std::string localPath) {
  TraceObject trace(kLogCategory, "RestClient::downloadByUrl");
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, url, SERVICE_CLOUDAPP, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::downloadByUrl", LEVEL_ERROR, rc, "RestClient::downloadByUrl");
    return rc;
  }
  // localPath is taken as UTF-8. The mode "wb" empties an existing file, so this must stay after
  // the check of the request.
  FILE* file = platform::openFileW(platform::utf8ToWide(localPath.data(), localPath.size()), "wb");
  bool written = file != nullptr;
  if (file != nullptr) {
    // A reply without data counts as zero bytes and produces an empty file with result 0. The test
    // for a positive length keeps a negative one from becoming a huge size_t.
    size_t count =
        exchange.reply.data != nullptr && exchange.reply.length > 0 ? static_cast<size_t>(exchange.reply.length) : 0;
    if (count > 0 && std::fwrite(exchange.reply.data, 1, count, file) != count) written = false;
    // Buffered bytes may reach the disk only at fclose, so a full disk can first show up here. The
    // close also runs after a short write, which releases the handle.
    if (std::fclose(file) != 0) written = false;
  }
  if (!written) {
    VD_LOG_AS("RestClient::downloadByUrl", LEVEL_ERROR, -1, "download by url failed, can not write file to location");
    return RC_LOCAL_WRITE_FAILED;
  }
  return 0;
}

// A reply without a string in thumbnailUrl still returns 0 and leaves url as it was, so pass in an
// empty url and test it afterwards.
int RestClient::getThumbUrl(int64_t ownerId, int64_t fileId, int height, int width, std::string& url) {
  TraceObject trace(kLogCategory, "RestClient::getThumbUrl");
  std::ostringstream path;
  path << "/files/" << ownerId << "/" << fileId << "/thumbUrl?height=" << height << "&width=" << width;
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, path.str(), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  const Json::Value reply = parseReply(exchange.replyText());
  const Json::Value& value = member(reply, "thumbnailUrl");
  if (value.isString()) url = value.asString();
  return 0;
}

// Mode 0 asks for the preview address and any other mode for the editing one. The path puts the
// file id before the owner id, the reverse of the "/files/" paths.
int RestClient::getOnLineEditUri(int mode, int64_t fileId, int64_t ownerId, std::wstring& uri) {
  TraceObject trace(kLogCategory, "RestClient::getOnLineEditUri");
  std::ostringstream path;
  path << "/fileOnline/" << (mode != 0 ? "preedit" : "preview") << "/" << fileId << "/" << ownerId;
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, path.str(), SERVICE_UFM, httpRequest, exchange.param, false);
  const std::string text = exchange.replyText();
  VD_LOG_AS("RestClient::getOnLineEditUri", LEVEL_EVENT, rc, "%s", text.c_str());
  if (rc != 0) return rc;
  // A missing preUrl gives an empty uri with result 0. memberText returns a copy, so the temporary
  // reply may end with this statement.
  uri = Utility::ansiToWide(memberText(parseReply(text), "preUrl"));
  return 0;
}

// A failed request leaves all four outputs unchanged. If editing is off, only canEdit is written,
// so the type lists and maxSize mean something only when canEdit is true.
int RestClient::getOnlineEditEnable(std::wstring& previewTypes, std::wstring& preeditTypes, int& maxSize,
                                    bool& canEdit) {
  TraceObject trace(kLogCategory, "RestClient::getOnlineEditEnable");
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, "/fileOnline/filetype", SERVICE_UFM, httpRequest, exchange.param, false);
  const std::string text = exchange.replyText();
  VD_LOG_AS("RestClient::getOnlineEditEnable", LEVEL_EVENT, rc, "%s", text.c_str());
  if (rc != 0) return rc;
  const Json::Value reply = parseReply(text);
  const Json::Value& edit = member(reply, "canEdit");
  // Accepts a boolean or a whole number: true and 1 enable editing, 0 disables it. Any other type,
  // including the string "true", or a missing member counts as false.
  canEdit = edit.isBool() ? edit.asBool() : (edit.isIntegral() ? edit.asInt64() != 0 : false);
  if (!canEdit) return 0;
  previewTypes = Utility::ansiToWide(memberText(reply, "preview"));
  preeditTypes = Utility::ansiToWide(memberText(reply, "preedit"));
  const std::string sizeText = memberText(reply, "sizemax");
  // The value -1 says that the server named no limit. Otherwise strtoll reads the leading whole
  // number: "50" gives 52428800 bytes, "1.5" counts as 1 MB, and text without a number gives 0.
  if (sizeText.empty()) {
    maxSize = -1;
  } else {
    // The server gives megabytes; the product is computed in 64 bits and
    // bounded to the int range.
    maxSize = megabytesToBytes(std::strtoll(sizeText.c_str(), nullptr, 10));
  }
  return 0;
}
