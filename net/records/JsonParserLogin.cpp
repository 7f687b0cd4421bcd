// Readers of the replies to logins, token refreshes and account queries.

#include "net/records/JsonParser.h"

#include <cstdlib>

#include "foundation/Utility.h"
#include "net/records/internal/JsonParserRead.h"

using namespace vdparse;

namespace {

// Fills the terminal block from "lastAccessTerminal" when it is an object;
// leaves it untouched otherwise. loginStatus is read only when asked.
void readTerminal(const Json::Value& root, LastAccessTerminal& terminal, bool withLoginStatus) {
  const Json::Value& t = member(root, "lastAccessTerminal");
  if (!t.isObject()) return;
  terminal.deviceType = readString(member(t, "deviceType"));
  terminal.deviceName = readString(member(t, "deviceName"));
  terminal.deviceOS = readString(member(t, "deviceOS"));
  terminal.deviceAgent = readString(member(t, "deviceAgent"));
  terminal.lastAccessIP = readString(member(t, "lastAccessIP"));
  terminal.lastAccessAt = readInt64(member(t, "lastAccessAt"));
  if (withLoginStatus) terminal.loginStatus = readString(member(t, "loginStatus"));
}

// The low 8 bits of an int, as the 8-bit fields of StorageUserInfo hold them.
int8_t low8(int value) { return static_cast<int8_t>(static_cast<uint8_t>(value & 0xFF)); }

}  // namespace

// Reads the reply of a login, token refresh or last-terminal query; every
// key stores its zero value when missing. Returns 0.
int JsonParser::parseLoginRespInfo(DATA_BUFFER_STRU& in, LoginRespInfo& info) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    info.userId = readUInt64(member(root, "userId"));
    info.enterpriseId = readUInt64(member(root, "enterpriseId"));
    info.accountId = readUInt64(member(root, "accountId"));
    info.loginName = readString(member(root, "loginName"));
    info.cloudUserId = readInt64(member(root, "cloudUserId"));
    info.token = readString(member(root, "token"));
    info.refreshToken = readString(member(root, "refreshToken"));
    info.timeout = readInt(member(root, "timeout"));
    info.uploadQos = readUInt64(member(root, "uploadQos"));
    info.downloadQos = readUInt64(member(root, "downloadQos"));
    info.needChangePassword = readBool(member(root, "needChangePassword"));
    info.declarationInfo.needDeclaration = readBool(member(root, "needDeclaration"));
    info.role = readString(member(root, "role"));
    readTerminal(root, info.lastAccessTerminal, true);
    return 0;
  });
}

// Reads the reply of a domain login: "cloudUserId" goes to userId and
// "userId" to cloudUserId. Returns 0.
int JsonParser::parseLoginRespInfoEx(DATA_BUFFER_STRU& in, LoginRespInfo& info) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    info.userId = readUInt64(member(root, "cloudUserId"));
    info.loginName = readString(member(root, "username"));
    info.cloudUserId = readInt64(member(root, "userId"));
    info.token = readString(member(root, "token"));
    info.refreshToken = readString(member(root, "refreshToken"));
    info.timeout = readInt(member(root, "toExpiredAt"));
    info.uploadQos = readUInt64(member(root, "uploadQos"));
    info.downloadQos = readUInt64(member(root, "downloadQos"));
    info.needChangePassword = readBool(member(root, "needChangePassword"));
    info.declarationInfo.needDeclaration = readBool(member(root, "needsigndeclare"));
    readTerminal(root, info.lastAccessTerminal, false);
    return 0;
  });
}

// Reads a login reply handed over as wide text (converted to the ANSI code
// page first). Returns 0.
int JsonParser::parseLoginRespInfoEx(const std::wstring& text, LoginRespInfo& info) {
  return guard(0, [&] {
    Json::Value root;
    parseText(Utility::wideToAnsi(text), root);
    info.userId = readInt64(member(root, "userId"));
    info.loginName = readString(member(root, "username"));
    info.cloudUserId = readUInt64(member(root, "cloudUserId"));
    info.token = readString(member(root, "token"));
    info.refreshToken = readString(member(root, "refreshToken"));
    info.timeout = readInt(member(root, "timeout"));
    info.uploadQos = readInt64(member(root, "uploadQos"));
    info.downloadQos = readInt64(member(root, "downloadQos"));
    info.needChangePassword = readBool(member(root, "needChangePassword"));
    info.declarationInfo.needDeclaration = readBool(member(root, "needsigndeclare"));
    info.isInArea = !readString(member(root, "isInArea")).empty();
    info.usevirtualdisk = readString(member(root, "usevirtualdisk")) == "true";
    readTerminal(root, info.lastAccessTerminal, false);
    return 0;
  });
}

// Reads the account's three feature flags. Returns 0.
int JsonParser::parseVipRespInfo(DATA_BUFFER_STRU& in, VipRespInfo& info) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    info.packageOnlineCompressionable = readBool(member(root, "packageOnlineCompressionable"));
    info.PSD_CAD = readBool(member(root, "PSD_CAD"));
    info.fullSearchable = readBool(member(root, "fullSearchable"));
    return 0;
  });
}

// Stores "downloadNumber", then "remainingTimes", each only when it is an
// integer, so the second wins. Returns 0.
int JsonParser::parseDownloadTimesInfo(DATA_BUFFER_STRU& in, DownloadTimesInfo& info) {
  return guard(0, [&] {
    const Json::Value root = parseReply(in);
    const Json::Value& number = member(root, "downloadNumber");
    if (number.isInt64()) info.downloadNumber = number.asInt64();
    const Json::Value& remaining = member(root, "remainingTimes");
    if (remaining.isInt64()) info.downloadNumber = remaining.asInt64();
    return 0;
  });
}

// Stores the QR-code login's "msg" ("" when missing). Returns 0.
int JsonParser::parseQrLoginInfo(DATA_BUFFER_STRU& in, std::string& message) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    message = readString(member(root, "msg"));
    return 0;
  });
}

// Reads the single-sign-on cookie when "clientCookie" is an object; the
// record is left untouched otherwise. Returns 0.
int JsonParser::parseLoginSSORespInfo(DATA_BUFFER_STRU& in, LoginSSORespInfo& info) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    const Json::Value& cookie = member(root, "clientCookie");
    if (!cookie.isObject()) return 0;
    info.name = Utility::utf8ToWide(readString(member(cookie, "name")));
    info.value = Utility::utf8ToWide(readString(member(cookie, "value")));
    info.domain = Utility::utf8ToWide(readString(member(cookie, "domain")));
    info.version = Utility::utf8ToWide(readString(member(cookie, "version")));
    info.path = Utility::utf8ToWide(readString(member(cookie, "path")));
    info.secure = readBool(member(root, "secure"));
    info.persistent = readBool(member(root, "persistent"));
    return 0;
  });
}

// Reads the current user's storage record. Returns 0.
int JsonParser::parseCurUserInfo(DATA_BUFFER_STRU& in, StorageUserInfo& info) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    info.description = readString(member(root, "description"));
    info.email = readString(member(root, "email"));
    info.emailState = low8(readInt(member(root, "emailState")));
    info.mobile = readString(member(root, "mobile"));
    info.cloudUserId = readUInt64(member(root, "cloudUserId"));
    info.loginName = readString(member(root, "loginName"));
    info.name = readString(member(root, "name"));
    info.regionId = readInt(member(root, "regionId"));
    info.spaceQuota = readUInt64(member(root, "spaceQuota"));
    info.maxVersions = readInt(member(root, "maxVersions"));
    info.spaceUsed = readUInt64(member(root, "spaceUsed"));
    info.fileCount = readUInt64(member(root, "fileCount"));
    info.status = low8(readInt(member(root, "status")));
    info.perSpaceSwitch = readUInt64(member(root, "perSpaceSwitch"));
    return 0;
  });
}

// Returns the phone-login switch: the last element of the reply's array
// decides; when its "option" is "isMobileOpen" its "value" is read as a
// decimal number (0 when it starts with none), otherwise the switch is 0.
int JsonParser::parsePhoneOnOff(DATA_BUFFER_STRU& in) {
  return guard(0, [&] {
    const Json::Value root = parseReply(in);
    std::string option;
    std::string value;
    for (Json::ArrayIndex i = 0; i < count(root); ++i) {
      const Json::Value& entry = element(root, i);
      option = readRawText(member(entry, "option"));
      value = readRawText(member(entry, "value"));
    }
    if (option != "isMobileOpen") return 0;
    // Like atoi, without its undefined behaviour on overflow.
    return static_cast<int>(std::strtoll(value.c_str(), nullptr, 10));
  });
}
