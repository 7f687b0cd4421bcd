// The user-information manager's account queries against the fake server:
// QR-code login, online-edit types, the backup root, the feature flags, the
// personal-space switch, service addresses, the browser login, and accessors
// that never wait for a request in flight.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "common/context/ConfigureMgr.h"
#include "common/context/CredentialMgr.h"
#include "common/context/UserInfoMgr.h"
#include "net/records/JsonParser.h"
#include "net/rest/RestClient.h"
#include "tests/common/CommonTestSupport.h"
#include "tools/devserver/Accounts.h"
#include "tools/devserver/FileStore.h"
#include "tools/devserver/MiscState.h"

namespace contexttest {
namespace {

// Unlike the login tests, these have the device library installed from the start, so a test can go
// straight to a login or a query.
class UserQueryTest : public ContextFixture {
 protected:
  void SetUp() override {
    ContextFixture::SetUp();
    startServer();
    installDeviceLibrary();
  }

  UserContext* context() { return hub->getDefaultUserContext(); }
  UserInfoMgr* user() { return context()->getUserInfoMgr(); }

  // Uses EXPECT because a GoogleTest ASSERT returns without a value and does not compile in a
  // function that returns one. A failed login is therefore reported, but the calling test runs on.
  devserver::Account loggedIn(const std::string& name) {
    const devserver::Account account = addServerUser(name, "pw");
    EXPECT_EQ(0, user()->authen(wide(name), L"pw", false));
    return account;
  }

  // Matches the end of the path, so the caller can leave out the service prefix. The length test
  // guards the unsigned subtraction behind it.
  size_t requestCount(const std::string& method, const std::string& suffix) {
    size_t count = 0;
    for (const auto& r : server->requests()) {
      if (r.method == method && r.path.size() >= suffix.size() &&
          r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        ++count;
      }
    }
    return count;
  }
};

// Walks the steps in order: fetch the address, poll, scan, confirm, fetch the user. Both polling
// calls answer 1 while the confirmation is pending and 0 after it, so 1 means "ask again" and not
// a failure.
TEST_F(UserQueryTest, QrCodeLoginSteps) {
  const devserver::Account mia = addServerUser("mia", "pw");
  std::string url;
  ASSERT_EQ(0, user()->getQrLoginUrl("uuid-1", url));
  EXPECT_NE(std::string::npos, url.find("qrlogin?uuid=uuid-1"));
  EXPECT_EQ(1, user()->getQrScanConfirm("uuid-1"));

  // Not confirmed yet: 1, and nothing changes.
  EXPECT_EQ(1, user()->getQrLoginuserInfo("uuid-1"));
  EXPECT_EQ(UserContext_Default, context()->getType());
  EXPECT_TRUE(context()->getCredentialMgr()->getToken().token.empty());

  seed().scanQrLogin("uuid-1");
  seed().confirmQrLogin("uuid-1", mia.cloudUserId);
  EXPECT_EQ(0, user()->getQrScanConfirm("uuid-1"));
  ASSERT_EQ(0, user()->getQrLoginuserInfo("uuid-1"));
  EXPECT_EQ(mia.cloudUserId, context()->getContextId());
  EXPECT_EQ(UserContext_OwnSpace, context()->getType());
  // Login type 2 marks the QR login; a password login stores 0.
  EXPECT_EQ(2, context()->getConfigureMgr()->getConfigureCopy().loginType);
  std::string sn, type, os, host, version, a, b, c, d, loginName, domain, status;
  user()->getTerminalInfo(sn, type, os, host, version, a, b, c, d, loginName, domain, status);
  EXPECT_EQ("mia", loginName);
}

// With `true` as last argument the second one is the code from the message, not a password. The
// wrong code is tried first, which also shows that a failed try does not use up the right one.
TEST_F(UserQueryTest, SmsCodeLogin) {
  const devserver::Account vera = addServerUser("vera", "pw", [](devserver::Account& a) { a.mobile = "13800000001"; });
  ASSERT_EQ(0, user()->getPhoneMsgInfo(L"13800000001"));
  const std::string code = seed().verificationCodeSentTo("13800000001");
  ASSERT_FALSE(code.empty());
  EXPECT_NE(0, user()->authen(L"13800000001", L"000000x", true));
  ASSERT_EQ(0, user()->authen(L"13800000001", wide(code), true));
  EXPECT_EQ(vera.cloudUserId, context()->getContextId());
}

// A return of 0 means sharing is allowed. The setting changes between the two calls and the second
// answer differs, so an earlier answer is not reused.
TEST_F(UserQueryTest, SharePermissionOfTheAccount) {
  const devserver::Account walt = loggedIn("walt");
  seed().setEnterpriseDict("all", walt.accountId, "0");
  EXPECT_EQ(0, user()->allowShare());
  seed().setEnterpriseDict("all", walt.accountId, "1");
  EXPECT_NE(0, user()->allowShare());
}

TEST_F(UserQueryTest, OnlineEditTypesMatchWholeCaseSensitivePieces) {
  loggedIn("nina");
  seed().changeMisc([](devserver::MiscState& m) {
    // The lists are chosen so that near misses exist: "do" is part of "doc", and "doc" is part of
    // "docx". A plain substring search would wrongly accept both.
    m.previewTypes = "doc;xls";
    m.preeditTypes = "docx";
  });
  // Before the query (and so while editing is off) nothing matches.
  EXPECT_FALSE(user()->isPreviewFileType(L"doc"));
  ASSERT_EQ(0, user()->getOnlineEditFileType());
  EXPECT_TRUE(user()->isPreviewFileType(L"doc"));
  EXPECT_TRUE(user()->isPreviewFileType(L"xls"));
  EXPECT_FALSE(user()->isPreviewFileType(L"DOC"));
  EXPECT_FALSE(user()->isPreviewFileType(L"do"));
  EXPECT_TRUE(user()->isPreeditFileType(L"docx"));
  EXPECT_FALSE(user()->isPreeditFileType(L"doc"));
  EXPECT_EQ(L"doc;xls", user()->getPreviewFileTypes());

  // The server turns editing off: every answer is false, lists or not.
  seed().changeMisc([](devserver::MiscState& m) { m.onlineEdit = false; });
  // The new setting takes effect with this query; the checks below use the answer it stored.
  ASSERT_EQ(0, user()->getOnlineEditFileType());
  EXPECT_FALSE(user()->isPreviewFileType(L"doc"));
  EXPECT_FALSE(user()->isPreeditFileType(L"docx"));
}

TEST_F(UserQueryTest, BackupRoot) {
  const devserver::Account olga = loggedIn("olga");
  const int64_t folder = seed().addFolder(olga.cloudUserId, 0, "Backup");
  server->clearRequests();
  // Id 0 is turned down locally with -1, without a request. Of the other two answers, 0 goes with
  // an id the server does not have and -1 with a folder that exists, so 0 must not be read as
  // "found".
  EXPECT_EQ(-1, user()->getBackuproot(0));
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(0, user()->getBackuproot(987654));
  EXPECT_EQ(-1, user()->getBackuproot(folder));
}

TEST_F(UserQueryTest, FeatureFlagsFollowTheLastAnswer) {
  loggedIn("paul");
  ASSERT_TRUE(seed().changeUser(seed().userIdByName("paul"), [](devserver::Account& paul) {
    paul.psdCad = true;
    paul.fullSearchable = true;
  }));
  ASSERT_EQ(0, user()->getVipInfo());
  // Each variable starts with the opposite of the expected value, so a flag that is not written
  // shows up.
  bool compression = true, psdCad = false, fullSearch = false;
  user()->getVipFlags(compression, psdCad, fullSearch);
  EXPECT_FALSE(compression);
  EXPECT_TRUE(psdCad);
  EXPECT_TRUE(fullSearch);

  // A failed request clears them.
  server->script({"POST", "/uam/api/v1/increamentService/check"}, devserver::ScriptedReply::error(500, "Error"), 1);
  // The two flags were true just before, so the false answers below prove a reset and not a
  // leftover default.
  EXPECT_NE(0, user()->getVipInfo());
  user()->getVipFlags(compression, psdCad, fullSearch);
  EXPECT_FALSE(psdCad);
  EXPECT_FALSE(fullSearch);
}

TEST_F(UserQueryTest, PersonalSpaceSwitchAsksEveryTime) {
  loggedIn("quinn");
  server->clearRequests();
  // Two calls in a row must give two requests, which rules out a cached answer.
  const int64_t first = user()->getPersonOnoff();
  user()->getPersonOnoff();
  EXPECT_EQ(2u, requestCount("GET", "/users/" + std::to_string(user()->getUserId())));
  EXPECT_GE(first, 0);
  // Unreachable server: 1.
  server->stop();
  // A failed request gives 1 and no error code, so the caller cannot tell it from a real 1.
  EXPECT_EQ(1, user()->getPersonOnoff());
}

TEST_F(UserQueryTest, ServiceAddresses) {
  loggedIn("rita");
  EXPECT_EQ(wide(server->baseUrl(devserver::Service::Uam)), user()->getServerUrl(SERVICE_UAM));
  EXPECT_EQ(wide(server->baseUrl(devserver::Service::Cloudapp)), user()->getServerUrl(SERVICE_CLOUDAPP));
  // A value with no service behind it gives an empty address.
  EXPECT_EQ(L"", user()->getServerUrl(static_cast<_SERVICE_TYPE>(7)));
}

// The browser login: the cookie and the caller's redirect travel as encoded
// query values in one argument to the opener, with no shell in between.
TEST_F(UserQueryTest, RemoteLoginOpensTheEncodedAddressWithoutAShell) {
  loggedIn("sam");
  const std::string recorded = drives->base().file("opened.txt");
  const std::string recorder = drives->base().file("record-open.sh");
  // Stands in for the browser. It writes its first argument to one file and the number of
  // arguments to another, which is how the test sees exactly what was handed over.
  vendrel::test::writeFile(recorder, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + recorded + "\"\nprintf '%s' \"$#\" >> \"" +
                                         recorded + ".count\"\n");
  ASSERT_EQ(0, ::chmod(recorder.c_str(), 0700));
  vendrel::test::ScopedEnv opener("VENDREL_OPEN_PROGRAM", recorder);

  // The redirect holds a space, an ampersand, a command substitution and backquotes. A shell would
  // split or run them; here they must arrive as plain data.
  user()->remoteLogin(L"https://web/x?a=1&b=2 $(touch pwned); `id`");
  const std::string address = vendrel::test::readFile(recorded);
  EXPECT_EQ("1", vendrel::test::readFile(recorded + ".count"));
  const std::string origin = server->origin() + "/cloudapp/";
  ASSERT_EQ(0u, address.find(origin + "remotelogin?name=SSOSESSION&value=")) << address;
  EXPECT_NE(std::string::npos, address.find("&path=%2F&domain=127.0.0.1&secure=true&redirect="));
  // The ampersand has to become %26. Left as it is, it would end the redirect, and b=2 would turn
  // into a parameter of the outer address.
  EXPECT_NE(std::string::npos,
            address.find("redirect=https%3A%2F%2Fweb%2Fx%3Fa%3D1%26b%3D2%20%24%28touch%20pwned%29%3B%20%60id%60"));
  EXPECT_EQ(std::string::npos, address.find(' '));

  // A redirect with a quote or a control character opens nothing.
  std::remove(recorded.c_str());
  // The earlier recording was removed first, so a file found afterwards could only come from these
  // two calls.
  user()->remoteLogin(L"https://web/\"x");
  user()->remoteLogin(L"https://web/\nx");
  EXPECT_FALSE(vendrel::test::nativeExists(recorded));
}

// Accessors that the RPC services call on every request answer while a slow
// request of the same manager is in flight.
TEST_F(UserQueryTest, AccessorsDoNotWaitForRequestsInFlight) {
  const devserver::Account tom = loggedIn("tom");
  // The 404 is held back for four seconds, which gives the accessors a wide window to answer in.
  devserver::ScriptedReply slow = devserver::ScriptedReply::error(404, "NoSuchItem");
  slow.delay = std::chrono::milliseconds(4000);
  server->script({"GET", "/ufm/api/v1/*", devserver::MatchKind::Glob}, slow, 1);
  server->clearRequests();

  std::atomic<bool> done{false};
  std::thread slowCall([&] {
    user()->getBackuproot(4242);
    done = true;
  });
  // Waits until the server has received the slow request. Without this the accessors might run
  // before it was sent, and the test would prove nothing.
  ASSERT_TRUE(server->waitForRequests(1));
  EXPECT_EQ(tom.userId, user()->getUserId());
  EXPECT_EQ(tom.cloudUserId, user()->getCloudUserId());
  EXPECT_EQ(L"tom", user()->getUserName());
  EXPECT_FALSE(user()->getDeviceName().empty());
  // Still false here, which means the accessors returned before the slow call did.
  EXPECT_FALSE(done.load());
  slowCall.join();
  EXPECT_TRUE(done.load());
}

TEST_F(UserQueryTest, AdministratorAnswerFollowsThePlatform) {
  // Root always administers; any other user only through an admin group.
  if (geteuid() == 0) {
    EXPECT_TRUE(user()->isAdministratorUser());
  }
}

// A child context's manager sends no sign-out when it is deleted.
TEST_F(UserQueryTest, ChildContextSendsNoLogout) {
  loggedIn("uma");
  UserContext* child = hub->createUserContext(context(), 555, UserContext_Space4, L"space");
  ASSERT_NE(nullptr, child);
  // The child reports its own id, 555, as the cloud user, but shares the user id of the account
  // that is logged in.
  EXPECT_EQ(555, child->getUserInfoMgr()->getCloudUserId());
  EXPECT_EQ(user()->getUserId(), child->getUserInfoMgr()->getUserId());
  // Cleared after the login and the creation of the child, so the count below covers the removal
  // alone. The key needs both id and type to name the context.
  server->clearRequests();
  UserContextId key;
  key.id = 555;
  key.type = UserContext_Space4;
  EXPECT_EQ(0, hub->removeUserContext(key));
  EXPECT_EQ(0u, requestCount("DELETE", "/token"));
}

}  // namespace
}  // namespace contexttest
