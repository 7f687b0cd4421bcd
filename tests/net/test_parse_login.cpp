// Readers of logins and accounts.

#include <gtest/gtest.h>

#include "test_parse_reply.h"

using namespace parsetest;

namespace {

// A login record whose every field holds a non-zero value, to show what a
// reader overwrites and what it leaves.
LoginRespInfo filledLogin() {
  LoginRespInfo info;
  info.userId = 11;
  info.loginName = "old";
  info.cloudUserId = 12;
  info.enterpriseId = 13;
  info.accountId = 14;
  info.token = "t";
  info.refreshToken = "r";
  info.timeout = 15;
  info.uploadQos = 16;
  info.downloadQos = 17;
  info.needChangePassword = true;
  info.declarationInfo.needDeclaration = true;
  info.lastAccessTerminal.deviceName = "dev";
  info.lastAccessTerminal.lastAccessAt = 18;
  info.lastAccessTerminal.loginStatus = "ls";
  // networkType and credentialInfo are preset so that a test can show that parseLoginRespInfo
  // leaves them alone.
  info.networkType = 3;
  info.role = "role";
  info.credentialInfo = "cred";
  return info;
}

// Each value differs from its neighbours where possible, so swapped fields would show. cloudUserId
// keeps its sign, and needDeclaration ends up in the nested declarationInfo.
TEST(ParseLoginRespInfo, ReadsEveryKey) {
  LoginRespInfo info;
  Reply reply(R"({"userId":1,"enterpriseId":2,"accountId":3,"loginName":"u","cloudUserId":-4,
        "token":"tok","refreshToken":"ref","timeout":3600,"uploadQos":5,"downloadQos":6,
        "needChangePassword":true,"needDeclaration":true,"role":"admin",
        "lastAccessTerminal":{"deviceType":"pc","deviceName":"n","deviceOS":"os","deviceAgent":"a",
            "lastAccessIP":"ip","lastAccessAt":1700000000000,"loginStatus":"on"}})");
  ASSERT_EQ(0, JsonParser::parseLoginRespInfo(reply, info));
  EXPECT_EQ(1, info.userId);
  EXPECT_EQ(2, info.enterpriseId);
  EXPECT_EQ(3, info.accountId);
  EXPECT_EQ("u", info.loginName);
  EXPECT_EQ(-4, info.cloudUserId);
  EXPECT_EQ("tok", info.token);
  EXPECT_EQ("ref", info.refreshToken);
  EXPECT_EQ(3600, info.timeout);
  EXPECT_EQ(5, info.uploadQos);
  EXPECT_EQ(6, info.downloadQos);
  EXPECT_TRUE(info.needChangePassword);
  EXPECT_TRUE(info.declarationInfo.needDeclaration);
  EXPECT_EQ("admin", info.role);
  EXPECT_EQ("pc", info.lastAccessTerminal.deviceType);
  EXPECT_EQ("ip", info.lastAccessTerminal.lastAccessIP);
  EXPECT_EQ(1700000000000, info.lastAccessTerminal.lastAccessAt);  // raw milliseconds
  EXPECT_EQ("on", info.lastAccessTerminal.loginStatus);
}

// A missing key overwrites the old value with zero, an empty text or false, so a reused record
// does not keep the previous token. The terminal is the exception: without lastAccessTerminal it
// stays whole, while an empty object clears its fields.
TEST(ParseLoginRespInfo, MissingKeysStoreZeroValuesButTerminalStays) {
  LoginRespInfo info = filledLogin();
  Reply reply(R"({"userId":-1,"timeout":"3600"})");
  ASSERT_EQ(0, JsonParser::parseLoginRespInfo(reply, info));
  EXPECT_EQ(0, info.userId);   // unsigned rule
  EXPECT_EQ(0, info.timeout);  // a number sent as text
  EXPECT_EQ("", info.token);
  EXPECT_EQ(0, info.enterpriseId);
  EXPECT_FALSE(info.declarationInfo.needDeclaration);
  EXPECT_EQ("", info.role);
  EXPECT_EQ("dev", info.lastAccessTerminal.deviceName);
  EXPECT_EQ(18, info.lastAccessTerminal.lastAccessAt);
  EXPECT_EQ(3, info.networkType);
  EXPECT_EQ("cred", info.credentialInfo);

  Reply empty(R"({"lastAccessTerminal":{}})");
  ASSERT_EQ(0, JsonParser::parseLoginRespInfo(empty, info));
  EXPECT_EQ("", info.lastAccessTerminal.deviceName);
  EXPECT_EQ(0, info.lastAccessTerminal.lastAccessAt);
  EXPECT_EQ("", info.lastAccessTerminal.loginStatus);
}

// The reply's cloudUserId is stored as userId and its userId as cloudUserId. The name comes from
// username, not loginName, and the timeout from toExpiredAt, so the 99 under timeout is ignored.
TEST(ParseLoginRespInfoEx, BufferFormCrossesTheIds) {
  LoginRespInfo info = filledLogin();
  Reply reply(R"({"cloudUserId":100,"userId":-200,"username":"dom\\u","toExpiredAt":60,
        "timeout":99,"needsigndeclare":true,"loginName":"ignored",
        "lastAccessTerminal":{"deviceName":"d2","loginStatus":"x"}})");
  ASSERT_EQ(0, JsonParser::parseLoginRespInfoEx(reply, info));
  EXPECT_EQ(100, info.userId);
  EXPECT_EQ(-200, info.cloudUserId);
  // The raw literal holds two backslashes, which JSON decodes to one. The expected C++ literal
  // also stands for one.
  EXPECT_EQ("dom\\u", info.loginName);
  EXPECT_EQ(60, info.timeout);
  EXPECT_TRUE(info.declarationInfo.needDeclaration);
  EXPECT_EQ("d2", info.lastAccessTerminal.deviceName);
  EXPECT_EQ("ls", info.lastAccessTerminal.loginStatus);  // not read here
  // Left as they were.
  EXPECT_EQ(13, info.enterpriseId);
  EXPECT_EQ(14, info.accountId);
  EXPECT_EQ("role", info.role);
  EXPECT_FALSE(info.isInArea);

  // The number that ends up in userId may not be negative and becomes 0, while the one stored as
  // cloudUserId kept its -200 above.
  Reply negative(R"({"cloudUserId":-5})");
  ASSERT_EQ(0, JsonParser::parseLoginRespInfoEx(negative, info));
  EXPECT_EQ(0, info.userId);
}

// The wide form does not cross the ids: userId goes to userId and keeps its sign. isInArea is true
// for a text that is not empty, even "false", and false for the boolean true. usevirtualdisk needs
// exactly "true", so "True" and "true " fail. Empty text still returns 0 and resets userId from 11
// to 0.
TEST(ParseLoginRespInfoEx, WideForm) {
  struct Case {
    const wchar_t* text;
    int64_t userId;
    bool isInArea;
    bool usevirtualdisk;
  } cases[] = {
      {LR"({"userId":-7,"isInArea":"false","usevirtualdisk":"true"})", -7, true, true},
      {LR"({"userId":7,"isInArea":"","usevirtualdisk":"True"})", 7, false, false},
      {LR"({"isInArea":true,"usevirtualdisk":"true "})", 0, false, false},
      {L"", 0, false, false},
  };
  for (const Case& c : cases) {
    LoginRespInfo info = filledLogin();
    ASSERT_EQ(0, JsonParser::parseLoginRespInfoEx(std::wstring(c.text), info));
    EXPECT_EQ(c.userId, info.userId);
    EXPECT_EQ(c.isInArea, info.isInArea);
    EXPECT_EQ(c.usevirtualdisk, info.usevirtualdisk);
    EXPECT_EQ(13, info.enterpriseId);
    EXPECT_EQ("dev", info.lastAccessTerminal.deviceName);
  }

  LoginRespInfo info;
  ASSERT_EQ(0, JsonParser::parseLoginRespInfoEx(
                   std::wstring(LR"({"username":"Zoë","cloudUserId":-3,"uploadQos":-9,"timeout":5})"), info));
  // The wide text is stored as UTF-8, where ë takes the two bytes C3 AB.
  EXPECT_EQ("Zo\xC3\xAB", info.loginName);
  // cloudUserId -3 becomes 0 while uploadQos keeps its -9. The timeout comes from the key timeout
  // here, not toExpiredAt as in the buffer form.
  EXPECT_EQ(0, info.cloudUserId);
  EXPECT_EQ(-9, info.uploadQos);
  EXPECT_EQ(5, info.timeout);
}

TEST(ParseSmallAccountReplies, VipQrAndCurrentUser) {
  VipRespInfo vip;
  vip.fullSearchable = true;
  Reply vipReply(R"({"packageOnlineCompressionable":true,"PSD_CAD":1})");
  EXPECT_EQ(0, JsonParser::parseVipRespInfo(vipReply, vip));
  EXPECT_TRUE(vip.packageOnlineCompressionable);
  // A flag has to be a JSON boolean, so the number 1 reads as false. The missing fullSearchable
  // overwrites the true set before the call.
  EXPECT_FALSE(vip.PSD_CAD);
  EXPECT_FALSE(vip.fullSearchable);

  std::string msg = "old";
  Reply qr(R"({"msg":"scanned"})");
  EXPECT_EQ(0, JsonParser::parseQrLoginInfo(qr, msg));
  EXPECT_EQ("scanned", msg);
  // Without msg the old text is cleared and the result is still 0, so a caller must look at the
  // text and not at the result.
  Reply noMsg("{}");
  EXPECT_EQ(0, JsonParser::parseQrLoginInfo(noMsg, msg));
  EXPECT_EQ("", msg);

  StorageUserInfo user;
  Reply cur(R"({"description":"d","email":"e","emailState":258,"mobile":"m","cloudUserId":-1,
        "loginName":"l","name":"n","regionId":3,"spaceQuota":100,"maxVersions":7,"spaceUsed":50,
        "fileCount":9,"status":511,"perSpaceSwitch":1})");
  EXPECT_EQ(0, JsonParser::parseCurUserInfo(cur, user));
  // 258 is 256 + 2, so 2 is left.
  EXPECT_EQ(2, user.emailState);  // low 8 bits
  EXPECT_EQ(-1, user.status);     // 511 & 0xFF as a signed byte
  EXPECT_EQ(0, user.cloudUserId);
  EXPECT_EQ(100, user.spaceQuota);
  EXPECT_EQ(50, user.spaceUsed);
  EXPECT_EQ(9, user.fileCount);
  EXPECT_EQ(7, user.maxVersions);
  EXPECT_EQ(3, user.regionId);
  EXPECT_EQ(1, user.perSpaceSwitch);
  EXPECT_EQ("l", user.loginName);
}

// remainingTimes is used when it is a number and downloadNumber otherwise. If neither can be read
// the field keeps its old value, here 42, so the caller's starting value acts as the default.
TEST(ParseDownloadTimesInfo, RemainingTimesWins) {
  struct Case {
    const char* reply;
    int64_t count;
  } cases[] = {
      {R"({"downloadNumber":3,"remainingTimes":7})", 7},
      {R"({"downloadNumber":3})", 3},
      {R"({"remainingTimes":"7"})", 42},
      {"{}", 42},
      {"", 42},
  };
  for (const Case& c : cases) {
    DownloadTimesInfo info;
    info.downloadNumber = 42;
    Reply reply(c.reply);
    EXPECT_EQ(0, JsonParser::parseDownloadTimesInfo(reply, info));
    EXPECT_EQ(c.count, info.downloadNumber) << c.reply;
  }
}

// name, value and path come from clientCookie, but secure is read from the root. A path that is no
// string becomes empty, and the missing persistent is set to false.
TEST(ParseLoginSSORespInfo, OnlyWithACookieObject) {
  LoginSSORespInfo info;
  info.persistent = true;
  info.path = L"/old";
  Reply reply(R"({"secure":true,"clientCookie":{"name":"a","value":"v\u00e9","path":5}})");
  EXPECT_EQ(0, JsonParser::parseLoginSSORespInfo(reply, info));
  EXPECT_EQ(L"a", info.name);
  EXPECT_EQ(L"v\u00e9", info.value);
  EXPECT_EQ(L"", info.path);
  EXPECT_TRUE(info.secure);
  EXPECT_FALSE(info.persistent);

  LoginSSORespInfo kept;
  kept.name = L"k";
  kept.secure = true;
  // clientCookie is a text here, so nothing is written at all: even the root's secure, sent as
  // false, leaves the preset true in place.
  Reply noCookie(R"({"secure":false,"clientCookie":"a"})");
  EXPECT_EQ(0, JsonParser::parseLoginSSORespInfo(noCookie, kept));
  EXPECT_EQ(L"k", kept.name);
  EXPECT_TRUE(kept.secure);
}

// The result is the value of the last element if its option is isMobileOpen, and 0 otherwise, so a
// matching element followed by another option or by a bare 5 is lost. Text is read up to the first
// character that is no digit ("12abc" gives 12), a number is taken as it is, and true gives 0. A
// root that is no array also gives 0.
TEST(ParsePhoneOnOff, LastElementDecides) {
  struct Case {
    const char* reply;
    int result;
  } cases[] = {
      {R"([{"option":"isMobileOpen","value":"1"}])", 1},
      {R"([{"option":"isMobileOpen","value":"1"},{"option":"other","value":"0"}])", 0},
      {R"([{"option":"other","value":"5"},{"option":"isMobileOpen","value":3}])", 3},
      {R"([{"option":"isMobileOpen","value":"12abc"}])", 12},
      {R"([{"option":"isMobileOpen","value":"abc"}])", 0},
      {R"([{"option":"isMobileOpen","value":true}])", 0},
      {R"([{"option":"isMobileOpen","value":"1"},5])", 0},
      {"[]", 0},
      {R"({"option":"isMobileOpen","value":"1"})", 0},
      {"x", 0},
  };
  for (const Case& c : cases) {
    Reply reply(c.reply);
    EXPECT_EQ(c.result, JsonParser::parsePhoneOnOff(reply)) << c.reply;
  }
}

}  // namespace
