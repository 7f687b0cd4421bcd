// Login and account operations of RestClient against the fake cloud server:
// every login road with its body, device headers and network type, the
// refused logins, tokens, and the account queries.
#include <gtest/gtest.h>

#include <json/json.h>

#include "tests/net/test_login_support.h"

using logintest::AccountFixture;

namespace {

// Runs the login calls of RestClient and checks three things for them: the code returned, the
// record filled in, and the request that the server recorded. Accounts are seeded first, then a
// client logs in, and the token from the reply, or one issued directly by the server, goes into a
// new client for the account queries. Refusals come back as negative codes, either -(1000 + HTTP
// status) or a refined code such as -1024. Several tests depend on the order of their steps,
// because codes, tokens and QR logins are used up or ended along the way.
const char kLoginPath[] = "/cloudapp/api/v1/login";

// Parses a JSON text (a recorded body or a saved reply).
Json::Value parse(const std::string& text) {
  Json::Value value;
  // The result of the parse is not checked here, so a caller that doubts the text has to test the
  // value itself, as the isObject() check below does.
  Json::Reader().parse(text, value);
  return value;
}

// Adds one shortcut for password logins, so that the tests differ only in name, password and
// domain.
class LoginTest : public AccountFixture {
 protected:
  // Logs in by password with a fixed device description.
  int passwordLogin(RestClient& rc, const std::string& name, const std::string& password, LoginRespInfo& info,
                    const std::string& domain = std::string()) {
    // The `false` selects the password road; with `true` the same argument would be taken as a
    // verification code. The device values are the ones that the header checks below expect.
    return rc.login(domain, name, password, info, false, "SN-0001", "Linux 6.1", "my pc", "2.0.0.1", "pc");
  }
};

TEST_F(LoginTest, PasswordLoginSendsBodyAndDeviceHeadersAndReadsTheReply) {
  devserver::Account alice = addUser("alice", "s3cret", [](devserver::Account& a) {
    a.networkType = 2;
    a.role = "admin";
  });
  LoginRespInfo info;
  // Old text is put in on purpose: if the reply were appended instead of replacing it, the saved
  // text would no longer parse as one object.
  info.credentialInfo = "text of an earlier login";
  auto rc = client();
  ASSERT_EQ(0, passwordLogin(*rc, "alice", "s3cret", info));

  EXPECT_EQ(alice.cloudUserId, info.cloudUserId);
  EXPECT_EQ(alice.userId, info.userId);
  EXPECT_EQ("alice", info.loginName);
  EXPECT_EQ("admin", info.role);
  EXPECT_FALSE(info.token.empty());
  EXPECT_FALSE(info.refreshToken.empty());
  EXPECT_EQ(3600, info.timeout);
  EXPECT_EQ(2, info.networkType);
  // The saved reply is the reply alone, readable again as one login reply.
  Json::Value saved = parse(info.credentialInfo);
  ASSERT_TRUE(saved.isObject()) << info.credentialInfo;
  EXPECT_EQ(info.token, saved["token"].asString());

  devserver::RecordedRequest sent = lastRequestTo(kLoginPath);
  EXPECT_EQ("POST", sent.method);
  // The styled JSON text is compared whole, with its three-space indent and final newline. It also
  // shows that an empty domain is left out rather than sent as an empty value.
  EXPECT_EQ("{\n   \"loginName\" : \"alice\",\n   \"password\" : \"s3cret\"\n}\n", bodyText(sent));
  // The body travels with a terminating zero. The raw body is checked for it here because bodyText
  // strips it.
  EXPECT_EQ('\0', sent.body.back());
  EXPECT_EQ("SN-0001", sent.header("x-device-sn"));
  // Spaces in header values are percent-encoded, so "Linux 6.1" arrives as "Linux%206.1".
  EXPECT_EQ("Linux%206.1", sent.header("x-device-os"));
  EXPECT_EQ("my%20pc", sent.header("x-device-name"));
  EXPECT_EQ("pc", sent.header("x-device-type"));
  EXPECT_EQ("2.0.0.1", sent.header("x-client-version"));
  EXPECT_EQ("application/json", sent.header("Content-Type"));
}

TEST_F(LoginTest, PasswordLoginWithDomainSendsTheDomainFirst) {
  addUser("bob", "pw", [](devserver::Account& a) { a.domain = "CORP"; });
  LoginRespInfo info;
  auto rc = client();
  ASSERT_EQ(0, passwordLogin(*rc, "bob", "pw", info, "CORP"));
  // JsonCpp writes object keys in sorted order, so the domain comes first whatever the order in
  // which the fields were set.
  EXPECT_EQ("{\n   \"domain\" : \"CORP\",\n   \"loginName\" : \"bob\",\n   \"password\" : \"pw\"\n}\n",
            bodyText(lastRequestTo(kLoginPath)));
}

TEST_F(LoginTest, NetworkTypeStaysUnsetWithoutTheReplyHeader) {
  devserver::ScriptedReply reply;
  reply.headers.push_back({"Content-Type", "application/json"});
  reply.body = R"({"userId":5,"cloudUserId":6,"loginName":"x","token":"t","refreshToken":"r","timeout":60})";
  // The scripted reply carries a content type and no other header, which leaves the client nothing
  // to read a network type from.
  server->script({"POST", kLoginPath}, reply, 1);
  LoginRespInfo info;
  auto rc = client();
  ASSERT_EQ(0, passwordLogin(*rc, "x", "y", info));
  EXPECT_EQ(-1, info.networkType);
  EXPECT_EQ(6, info.cloudUserId);
  // Compared byte for byte: the reply is saved as received, not parsed and written out again.
  EXPECT_EQ(reply.body, info.credentialInfo);
}

TEST_F(LoginTest, EmptyNameOrPasswordIsRefusedWithoutRequest) {
  LoginRespInfo info;
  LoginSSORespInfo cookie;
  auto rc = client();
  EXPECT_EQ(-1000, passwordLogin(*rc, "alice", "", info));
  EXPECT_EQ(-1000, passwordLogin(*rc, "", "pw", info));
  EXPECT_EQ(-1000, rc->ssoLogin("", "alice", "", cookie, "sn", "os", "name", "1", "pc"));
  // An empty request list proves that -1000 comes from the client's own check and not from the
  // server.
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(LoginTest, RefusedLoginsGiveTheirRefinedCodes) {
  addUser("carol", "right");
  addUser("dave", "pw", [](devserver::Account& a) {
    a.emailLoginOnly = true;
    a.email = "dave@example.com";
  });
  auto rc = client();
  LoginRespInfo info;
  EXPECT_EQ(-1024, passwordLogin(*rc, "carol", "wrong", info));  // 403 PasswordError
  // An unknown name gets the same code as a wrong password, so a caller cannot tell the two apart.
  EXPECT_EQ(-1024, passwordLogin(*rc, "nobody", "pw", info));
  EXPECT_EQ(-1025, passwordLogin(*rc, "dave", "pw", info));  // 401 UseEmailLogin
  // The account that was just refused by name gets in with its e-mail address, so -1025 concerns
  // the kind of name used, not the password.
  EXPECT_EQ(0, passwordLogin(*rc, "dave@example.com", "pw", info));
  // With `true`, "123456" is checked as a verification code. None was sent to this number, hence
  // -1023.
  EXPECT_EQ(-1023, rc->login("", "13900000000", "123456", info, true, "sn", "os", "n", "1", "pc"));
}

TEST_F(LoginTest, VerificationCodeLogin) {
  devserver::Account erin = addUser("erin", "pw", [](devserver::Account& a) { a.mobile = "13800000001"; });
  auto rc = client();
  // The device type "android" is passed only to show that it has no effect: the header checked
  // below still says "pc".
  ASSERT_EQ(0, rc->getPhoneMsgInfo(L"13800000001", "SN-2", "os", "laptop", "2.0", "android"));
  devserver::RecordedRequest asked = lastRequestTo("/cloudapp/api/v1/verifyCodeLogin/sendVerifyCode");
  EXPECT_EQ("{\n   \"mobile\" : \"13800000001\"\n}\n", bodyText(asked));
  EXPECT_EQ("pc", asked.header("x-device-type"));
  EXPECT_EQ("SN-2", asked.header("x-device-sn"));

  // Takes the code from the server's own records, in place of the text message a user would
  // receive.
  std::string code = seed().verificationCodeSentTo("13800000001");
  ASSERT_EQ(6u, code.size());
  LoginRespInfo info;
  ASSERT_EQ(0, rc->login("", "13800000001", code, info, true, "SN-2", "os", "laptop", "2.0", "pc"));
  EXPECT_EQ(erin.cloudUserId, info.cloudUserId);
  // No network type was set for this account, so 1 is the server's default. It also shows that
  // this road reads the type too, since an unread one would stay -1.
  EXPECT_EQ(1, info.networkType);

  devserver::RecordedRequest checked = lastRequestTo("/cloudapp/api/v1/verifyCodeLogin/verifyCodeCheck");
  Json::Value body = parse(bodyText(checked));
  EXPECT_EQ("13800000001", body["mobile"].asString());
  EXPECT_EQ(code, body["verifyCode"].asString());
  EXPECT_EQ("pc", body["platformType"].asString());
  // A code is good for one login.
  EXPECT_EQ(-1023, rc->login("", "13800000001", code, info, true, "SN-2", "os", "laptop", "2.0", "pc"));
  // An unknown phone number.
  EXPECT_EQ(-1404, rc->getPhoneMsgInfo(L"10000000000", "sn", "os", "n", "1", ""));
}

// Both logins succeed with 0; the conditions are reported as flags in the record. Each account has
// just one of them, so a mix-up of the two flags would show.
TEST_F(LoginTest, MustChangePasswordAndUnsignedDeclarationAreReported) {
  addUser("frank", "pw", [](devserver::Account& a) { a.needChangePassword = true; });
  addUser("gina", "pw", [](devserver::Account& a) { a.declarationSigned = false; });
  auto rc = client();

  LoginRespInfo frank;
  ASSERT_EQ(0, passwordLogin(*rc, "frank", "pw", frank));
  EXPECT_TRUE(frank.needChangePassword);
  EXPECT_FALSE(frank.declarationInfo.needDeclaration);

  LoginRespInfo gina;
  ASSERT_EQ(0, passwordLogin(*rc, "gina", "pw", gina));
  EXPECT_TRUE(gina.declarationInfo.needDeclaration);
  EXPECT_FALSE(gina.needChangePassword);
  // Until the declaration is signed, the token reaches nothing else.
  auto user = client(gina.token);
  VipRespInfo vip;
  // The login gave a token, yet the call is refused with the refined -1020 instead of a plain
  // -1401, and getErrorCode keeps that code.
  EXPECT_EQ(-1020, user->getVipInfo(vip));
  EXPECT_EQ(-1020, user->getErrorCode());
}

TEST_F(LoginTest, DomainLoginUsesTheApplicationCredential) {
  devserver::Account henry = addUser("henry", "unused", [](devserver::Account& a) {
    a.domain = "CORP";
    a.networkType = 3;
  });
  LoginRespInfo info;
  info.credentialInfo = "earlier";
  // The client holds a token of its own, so the Authorization check below can tell whether the
  // application credential really took its place.
  auto rc = client("a-token-that-must-not-be-sent");
  ASSERT_EQ(0, rc->loginDomain("CORP", "henry", info, "SN-3", "os", "desk", "2.0", "pc"));
  EXPECT_EQ(henry.cloudUserId, info.cloudUserId);
  EXPECT_EQ(3, info.networkType);
  EXPECT_EQ(info.token, parse(info.credentialInfo)["token"].asString());

  devserver::RecordedRequest sent = lastRequestTo("/cloudapp/api/v1/login/pcAutoLogin");
  EXPECT_EQ(RestClient::applicationCredential(), sent.header("Authorization"));
  // No password is sent; the application credential vouches for the request instead.
  EXPECT_EQ("{\n   \"domain\" : \"CORP\",\n   \"loginName\" : \"henry\"\n}\n", bodyText(sent));
  EXPECT_EQ("desk", sent.header("x-device-name"));
}

TEST_F(LoginTest, RefusedDomainLoginLeavesTheLastErrorAlone) {
  addUser("ivan", "pw", [](devserver::Account& a) { a.domain = "CORP"; });
  auto rc = client("unknown-token");
  AppUserInfo appUser;
  // Sets the last error to a known -1401 through a call that does record its failure.
  ASSERT_EQ(-1401, rc->GetAppUserInfo(1, appUser));
  seed().setAppCredential("another credential");
  LoginRespInfo info;
  EXPECT_EQ(-1401, rc->loginDomain("CORP", "ivan", info, "sn", "os", "n", "1", "pc"));
  // Puts the matching credential back, so that the next refusal is about the unknown domain and
  // gives -1404.
  seed().setAppCredential(RestClient::applicationCredential());
  EXPECT_EQ(-1404, rc->loginDomain("OTHER", "ivan", info, "sn", "os", "n", "1", "pc"));
  // The -1404 just returned differs from the recorded -1401, so an unchanged value proves that
  // loginDomain does not record its failures. The first refusal alone could not show this, as its
  // code is the same.
  EXPECT_EQ(-1401, rc->getErrorCode());
}

TEST_F(LoginTest, SingleSignOnReturnsTheCookie) {
  addUser("judy", "pw");
  auto rc = client();
  LoginSSORespInfo cookie;
  ASSERT_EQ(0, rc->ssoLogin("", "judy", "pw", cookie, "sn", "os", "n", "1", "pc"));
  EXPECT_EQ(L"SSOSESSION", cookie.name);
  EXPECT_EQ(32u, cookie.value.size());
  EXPECT_EQ(L"/", cookie.path);
  EXPECT_TRUE(cookie.secure);
  EXPECT_EQ("/cloudapp/api/v1/ssologin", server->requests().back().path);
  LoginSSORespInfo refused;
  EXPECT_EQ(-1024, rc->ssoLogin("", "judy", "bad", refused, "sn", "os", "n", "1", "pc"));
  // A refused login leaves the cookie record empty, so no half-filled cookie can be taken for a
  // session.
  EXPECT_TRUE(refused.name.empty());
}

// The steps must run in this order: asking for the address makes the uuid known, then come the
// scan, the confirmation and the fetching of the login, after which the uuid is used up.
TEST_F(LoginTest, QrCodeLoginSteps) {
  devserver::Account kim = addUser("kim", "pw", [](devserver::Account& a) { a.networkType = 2; });
  auto rc = client();
  std::string url;
  ASSERT_EQ(0, rc->getQrLoginUrl("uuid-1", url));
  EXPECT_EQ(server->origin() + "/qrlogin?uuid=uuid-1", url);
  devserver::RecordedRequest started = lastRequestTo("/cloudapp/api/v1/loginQRCode/getQRCodeLoginURL");
  EXPECT_EQ("{\n   \"platformType\" : \"pc\",\n   \"uuid\" : \"uuid-1\"\n}\n", bodyText(started));
  EXPECT_FALSE(started.hasHeader("x-device-type"));

  // Here 1 means "not scanned yet" and 0 "scanned", so a waiting client goes on asking while it
  // gets 1. The last argument does not reach the header, which says "pc".
  EXPECT_EQ(1, rc->getQrScanConfirm("uuid-1", "sn", "os", "n", "1", "ignored"));
  EXPECT_EQ("pc", lastRequestTo("/cloudapp/api/v1/loginQRCode/scanConfirm").header("x-device-type"));
  seed().scanQrLogin("uuid-1");
  EXPECT_EQ(0, rc->getQrScanConfirm("uuid-1", "sn", "os", "n", "1", ""));

  LoginRespInfo info;
  // The scan alone is not enough: until the user confirms, fetching the login fails with -1400.
  EXPECT_EQ(-1400, rc->getQrLoginuserInfo("uuid-1", info, "sn", "os", "n", "1", ""));  // not confirmed yet
  seed().confirmQrLogin("uuid-1", kim.cloudUserId);
  ASSERT_EQ(0, rc->getQrLoginuserInfo("uuid-1", info, "sn", "os", "n", "1", ""));
  EXPECT_EQ(kim.cloudUserId, info.cloudUserId);
  EXPECT_EQ(2, info.networkType);
  EXPECT_FALSE(info.token.empty());
  EXPECT_EQ("{\n   \"uuid\" : \"uuid-1\"\n}\n",
            bodyText(lastRequestTo("/cloudapp/api/v1/loginQRCode/confirmLoginForPC")));
  EXPECT_EQ(-1404, rc->getQrScanConfirm("uuid-1", "sn", "os", "n", "1", ""));  // the login is over
}

TEST_F(LoginTest, LoginExReadsASavedReplyWithoutRequest) {
  LoginRespInfo info;
  auto rc = client();
  // The input has the form of a saved reply, but as wide text and with `username` as the key,
  // which must end up in loginName. The negative id checks that the sign survives.
  std::wstring saved =
      L"{\"userId\":-4,\"username\":\"l\u00e9a\",\"token\":\"t1\",\"refreshToken\":\"r1\",\"timeout\":60}";
  EXPECT_EQ(0, rc->loginEx(saved, info));
  EXPECT_EQ(-4, info.userId);
  EXPECT_EQ("t1", info.token);
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // escape \xa9.
  EXPECT_EQ(
      "l\xc3\xa9"
      "a",
      info.loginName);
  // The saved text is the wide input turned into UTF-8, with its content otherwise unchanged.
  EXPECT_EQ(std::string("{\"userId\":-4,\"username\":\"l\xc3\xa9"
                        "a\",\"token\":\"t1\",\"refreshToken\":\"r1\",\"timeout\":60}"),
            info.credentialInfo);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(LoginTest, AccountQueriesWithTheToken) {
  devserver::Account lara = addUser("lara", "pw", [](devserver::Account& a) {
    a.fullSearchable = true;
    a.psdCad = true;
    a.accountId = 77;
  });
  auto login = client();
  LoginRespInfo info;
  // The device values given here are what getAccessTerminal reports further down, so this login
  // has to come first.
  ASSERT_EQ(0, login->login("", "lara", "pw", info, false, "SN-9", "Debian 12", "box", "2.1", "pc"));
  auto rc = client(info.token);

  VipRespInfo vip;
  ASSERT_EQ(0, rc->getVipInfo(vip));
  EXPECT_TRUE(vip.fullSearchable);
  EXPECT_TRUE(vip.PSD_CAD);
  // This option was not switched on for the account, so the check shows that flags are read one by
  // one.
  EXPECT_FALSE(vip.packageOnlineCompressionable);
  EXPECT_EQ(info.token, lastRequestTo("/uam/api/v1/increamentService/check").header("Authorization"));

  LoginRespInfo terminal;
  ASSERT_EQ(0, rc->getAccessTerminal(terminal));
  EXPECT_EQ("box", terminal.lastAccessTerminal.deviceName);
  EXPECT_EQ("Debian 12", terminal.lastAccessTerminal.deviceOS);
  EXPECT_EQ("pc", terminal.lastAccessTerminal.deviceType);
  EXPECT_GT(terminal.lastAccessTerminal.lastAccessAt, 0);

  AppUserInfo appUser;
  appUser.name = "kept";
  EXPECT_EQ(0, rc->GetAppUserInfo(lara.userId, appUser));
  // A successful call leaves the record as it was: the name set beforehand stays and the id is
  // still 0. Only the returned code tells whether the user exists.
  EXPECT_EQ("kept", appUser.name);
  EXPECT_EQ(0, appUser.id);
  EXPECT_EQ(-1404, rc->GetAppUserInfo(987654, appUser));

  seed().setSyncVersion(42);
  int version = -1;
  // The 7 is the version the client already has and goes out in the query; the server's 42 comes
  // back through the reference.
  ASSERT_EQ(0, rc->listen(7, version));
  EXPECT_EQ(42, version);
  EXPECT_EQ("syncVersion=7", lastRequestTo("/ufm/api/v1/event/listen").query);
}

TEST_F(LoginTest, AllowShareAsksTheEnterpriseDictionary) {
  devserver::Account mia = addUser("mia", "pw", [](devserver::Account& a) { a.accountId = 9; });
  // The dictionary value "1" forbids sharing and gives -1, while "0" allows it. A key without an
  // entry, such as "unknown" below, counts as allowed.
  seed().setEnterpriseDict("a&b c", 9, "1");
  seed().setEnterpriseDict("share", 9, "0");
  auto rc = client(tokensOf(mia.cloudUserId).token);
  EXPECT_EQ(0, rc->AllowShare("", "share", 9, "", "", "", "", ""));
  EXPECT_EQ(-1, rc->AllowShare("", "a&b c", 9, "", "", "", "", ""));
  devserver::RecordedRequest sent = server->requests().back();
  // The key is escaped in the path, "&" as %26 and the space as %20, but stands unescaped in the
  // JSON body.
  EXPECT_EQ("/ufm/api/v1/accounts/getEnterpriseDict/9/a%26b%20c", sent.path);
  EXPECT_EQ("{\n   \"accountId\" : 9,\n   \"key\" : \"a&b c\"\n}\n", bodyText(sent));
  EXPECT_EQ(0, rc->AllowShare("", "unknown", 9, "", "", "", "", ""));
  EXPECT_EQ(-1403, rc->AllowShare("", "share", 10, "", "", "", "", ""));  // another account
}

TEST_F(LoginTest, RefreshTakesTheRefreshTokenOnly) {
  devserver::Account nina = addUser("nina", "pw");
  devserver::TokenPair pair = tokensOf(nina.cloudUserId);
  LoginRespInfo info;
  // An access token is no substitute for the refresh token. The refused attempt does no harm to
  // the pair, which the next line still uses.
  EXPECT_EQ(-1401, client(pair.token)->refreshToken(info));
  ASSERT_EQ(0, client(pair.refreshToken)->refreshToken(info));
  EXPECT_FALSE(info.token.empty());
  EXPECT_NE(pair.token, info.token);
  EXPECT_NE(pair.refreshToken, info.refreshToken);
  EXPECT_EQ(nina.cloudUserId, info.cloudUserId);
  EXPECT_EQ("PUT", lastRequestTo("/uam/api/v1/token").method);
  // The old pair has ended; an expired refresh token buys nothing.
  VipRespInfo vip;
  EXPECT_EQ(-1401, client(pair.token)->getVipInfo(vip));
  EXPECT_EQ(0, client(info.token)->getVipInfo(vip));
  // Moves the server's clock two days on, far beyond the 3600 that logins report as timeout, so
  // both new tokens expire without any waiting.
  seed().moveClock(std::chrono::hours(48));
  LoginRespInfo late;
  EXPECT_EQ(-1401, client(info.refreshToken)->refreshToken(late));
  EXPECT_EQ(-1401, client(info.token)->getVipInfo(vip));
}

TEST_F(LoginTest, HealthCheckOnTheAddressWithoutApiPath) {
  auto rc = client();
  ASSERT_EQ(0, rc->checkHealthy());
  devserver::RecordedRequest sent = server->requests().back();
  // The health check lies directly below /cloudapp, so the client cuts the "/api/v1" part off its
  // base address for it.
  EXPECT_EQ("/cloudapp/checkRealServerHealth." + RestClient::healthCheckToken(), sent.path);
  EXPECT_EQ("GET", sent.method);
  EXPECT_EQ(RestClient::applicationCredential(), sent.header("Authorization"));
  // A second check cuts nothing more; later cloudapp calls of this client
  // go to the shortened address too.
  ASSERT_EQ(0, rc->checkHealthy());
  EXPECT_EQ(sent.path, server->requests().back().path);
  // The server has nothing at the shortened address, so the call ends in -1404; the path on the
  // next line shows where it went.
  EXPECT_EQ(-1404, rc->getPhoneOnOff());
  EXPECT_EQ("/cloudapp/systemConfig", server->requests().back().path);
}

TEST_F(LoginTest, LogoutEndsTheToken) {
  devserver::Account olga = addUser("olga", "pw");
  devserver::TokenPair pair = tokensOf(olga.cloudUserId);
  auto rc = client(pair.token);
  ASSERT_EQ(0, rc->logout());
  EXPECT_EQ("DELETE", lastRequestTo("/uam/api/v1/token").method);
  EXPECT_EQ(-1401, rc->logout());
  LoginRespInfo info;
  // Logging out with the access token ends the refresh token of the same pair too, so the session
  // cannot be revived.
  EXPECT_EQ(-1401, client(pair.refreshToken)->refreshToken(info));
}

}  // namespace

namespace {

TEST_F(LoginTest, SecretsStayOutOfTheLog) {
  addUser("quinn", "Pa55-word", [](devserver::Account& a) { a.domain = "CORP"; });
  // Giving the server other values makes the two calls below fail, and failures are what gets
  // written to the log.
  seed().setAppCredential("what the server expects");
  seed().setHealthCheckToken("another token");
  auto rc = client();
  LoginRespInfo info;
  EXPECT_EQ(-1401, client()->checkHealthy());
  EXPECT_EQ(-1401, rc->loginDomain("CORP", "quinn", info, "sn", "os", "n", "1", "pc"));
  // The wrong password begins with the right one, so the single search at the end would find
  // either of them in the log.
  EXPECT_NE(0, passwordLogin(*rc, "quinn", "Pa55-word-wrong", info));

  std::string log = vendrel::test::readFile(drives->root('C') + "/.config/Vendrel/Log/VendrelSDK.log");
  // Without this check the searches below would also succeed on a log in which nothing had been
  // written.
  ASSERT_NE(std::string::npos, log.find("checkRealServerHealth")) << "the failures are logged";
  EXPECT_EQ(std::string::npos, log.find(RestClient::healthCheckToken()));
  EXPECT_EQ(std::string::npos, log.find(RestClient::applicationCredential()));
  EXPECT_EQ(std::string::npos, log.find("Pa55-word"));
}

}  // namespace
