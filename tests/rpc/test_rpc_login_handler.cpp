// The login handler inside this process, with a hand-moved clock: the
// auto-login's attempts and their end, a UI login that interrupts it, the
// token restored from the token files, a proxy that does not start; and the
// proxy handler's three ways of finding a user context.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "common/context/CredentialMgr.h"
#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "common/resources/LocalEditMgr.h"
#include "foundation/Aes.h"
#include "foundation/LogAssist.h"
#include "messageproxy/ThriftServiceImpl.h"
#include "platform/ManualClock.h"
#include "tests/rpc/LoginTestSupport.h"
#include "transboost/LoginFiles.h"
#include "transboost/VendrelTransThriftService.h"

using rpctest::occurrences;
using vendrel::test::nativeExists;
using vendrel::test::readFile;
using vendrel::test::waitUntil;

namespace {

// Sends this process's standard output into a file that the test can read
// while the handler's threads write their console lines.
class ConsoleToFile {
 public:
  explicit ConsoleToFile(std::string path) : path_(std::move(path)) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~ConsoleToFile() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  std::string text() const { return readFile(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

// A handler whose proxy start answers a chosen result, counting the stops.
class ProxyDoubleHandler : public VendrelTransThriftService {
 public:
  int startResult = 0;
  int stops = 0;

 protected:
  int startProxy() override { return startResult; }
  int stopProxy() override {
    ++stops;
    return 0;
  }
};

class LoginHandlerTest : public rpctest::LoginServerFixture {
 protected:
  LoginHandlerTest() : clock_(platform::FILETIME_UNIX_EPOCH, 1000000), scopedClock_(clock_) {}

  std::string log() const { return readFile(drives.root('C') + "/.config/Vendrel/Log/VendrelTransBoost.log"); }

  // Waits until the console shows `count` lines `line` and the auto-login
  // thread waits on the clock.
  bool waitForAttempt(const ConsoleToFile& console, const std::string& line, size_t count) {
    return waitUntil([&] { return occurrences(console.text(), line) >= count && clock_.sleepers() >= 1; });
  }

  platform::ManualClock clock_;
  vendrel::test::ScopedClock scopedClock_;
};

TEST_F(LoginHandlerTest, AutoLoginMakesAtMostFiveAttemptsAMinuteApart) {
  addUser("hana", "right");
  LoginFiles::writeAccountFile("hana", "wrong");
  ConsoleToFile console(drives.base().file("console.txt"));
  {
    VendrelTransThriftService handler;
    for (size_t attempt = 1; attempt < 5; ++attempt) {
      ASSERT_TRUE(waitForAttempt(console, "auto login error=1!\r\n", attempt)) << console.text();
      EXPECT_EQ(loginRequests(), attempt);
      clock_.advance(VendrelTransThriftService::kAutoLoginWaitMs);
    }
    ASSERT_TRUE(waitUntil([&] { return console.text().find("auto login exit!\r\n") != std::string::npos; }))
        << console.text();
    clock_.advance(10 * VendrelTransThriftService::kAutoLoginWaitMs);
  }
  const std::string out = console.text();
  EXPECT_EQ(occurrences(out, "auto login error=1!\r\n"), 5u) << out;
  EXPECT_EQ(loginRequests(), 5u);
  EXPECT_EQ(out.find("autologinthread interrupt!"), std::string::npos) << "it ended by itself";
  EXPECT_EQ(occurrences(out, "auto login start!\r\n"), 1u);
}

TEST_F(LoginHandlerTest, UiLoginInterruptsAndJoinsTheAutoLogin) {
  const devserver::Account hana = addUser("hana", "right");
  LoginFiles::writeAccountFile("hana", "wrong");
  ConsoleToFile console(drives.base().file("console.txt"));
  VendrelTransThriftService handler;
  ASSERT_TRUE(waitForAttempt(console, "auto login error=1!\r\n", 1)) << console.text();
  ASSERT_EQ(handler.LoginEx("hana", "right", 0, false), 0);
  // The thread has ended before the UI's login ran.
  const std::string out = console.text();
  EXPECT_NE(out.find("autologinthread interrupt!\r\n auto login exit!\r\nLoginEx Begin!username:hana"),
            std::string::npos)
      << out;
  EXPECT_EQ(loginRequests(), 2u);
  {
    boost::shared_lock<boost::shared_mutex> guard(handler.session()->lock);
    ASSERT_NE(handler.session()->context, nullptr);
    EXPECT_EQ(handler.session()->context->getContextId(), hana.cloudUserId);
  }
  // The login saved the account: the next start would log hana in.
  std::string account;
  std::string password;
  ASSERT_TRUE(LoginFiles::readAccountFile(account, password));
  EXPECT_EQ(password, "right");
  EXPECT_NE(LocalEditMgr::m_mgr, nullptr) << "local editing runs while logged in";
  EXPECT_EQ(handler.Logout(), 0);
  EXPECT_EQ(LocalEditMgr::m_mgr, nullptr);
}

TEST_F(LoginHandlerTest, AutoLoginRestoresTheTokenOfTheTokenFile) {
  addUser("iris", "pw");
  std::string loginToken;
  const std::string info = loginResponseText("iris", "pw", loginToken);
  ASSERT_FALSE(info.empty());
  // Saved tokens whose ciphertext holds a zero byte or CR LF, and an empty
  // one (the login's own token stays).
  CAes aes("Fpulvau@78084969");
  std::string withZero;
  std::string withCrLf;
  for (int n = 0; n < 100000 && (withZero.empty() || withCrLf.empty()); ++n) {
    const std::string token = "saved-token-" + std::to_string(n);
    const std::string cipher = aes.EncryptString(token);
    if (withZero.empty() && cipher.find('\0') != std::string::npos) withZero = token;
    if (withCrLf.empty() && cipher.find("\r\n") != std::string::npos) withCrLf = token;
  }
  ASSERT_FALSE(withZero.empty() || withCrLf.empty());
  struct Case {
    std::string saved;
    std::string expected;
  } cases[] = {{withZero, withZero}, {withCrLf, withCrLf}, {"", loginToken}};
  for (const Case& c : cases) {
    LoginFiles::writeLoginInfoFile(info);
    LoginFiles::writeTokenFile(c.saved, 12345);
    ConsoleToFile console(drives.base().file("console.txt"));
    VendrelTransThriftService handler;
    ASSERT_TRUE(waitUntil([&] { return console.text().find("auto login exit!\r\n") != std::string::npos; }))
        << console.text();
    EXPECT_NE(console.text().find("auto loginex OK!\r\n"), std::string::npos) << console.text();
    boost::shared_lock<boost::shared_mutex> guard(handler.session()->lock);
    ASSERT_NE(handler.session()->context, nullptr);
    EXPECT_EQ(handler.session()->context->getCredentialMgr()->getToken().token, c.expected) << c.saved;
    guard.unlock();
    // The logout signs out; the saved reply must stay usable.
    server->script({"DELETE", "/uam/api/v1/token"}, devserver::ScriptedReply(), 1);
  }
}

TEST_F(LoginHandlerTest, ProxyThatDoesNotStartReleasesTheLoginWithoutAStop) {
  addUser("jack", "pw");
  std::string token;
  const std::string info = loginResponseText("jack", "pw", token);
  ProxyDoubleHandler handler;
  handler.startResult = -7;
  EXPECT_EQ(handler.LoginEx("jack", "pw", 0, false), -7);
  EXPECT_EQ(handler.Login(info), -7);
  EXPECT_EQ(handler.stops, 0);
  EXPECT_EQ(handler.session()->context, nullptr);
  EXPECT_EQ(UserContextMgr::getInstance()->getDefaultUserContext(), nullptr) << "the contexts were released";
  // Files saved before the failed step stay.
  EXPECT_TRUE(nativeExists(programFile("login.dat")));
  EXPECT_TRUE(nativeExists(programFile("tkinfo.dat")));
  EXPECT_NE(log().find("startService fail"), std::string::npos);

  // A refused login releases too, and a logout with nobody logged in does
  // nothing.
  handler.startResult = 0;
  EXPECT_EQ(handler.LoginEx("jack", "wrong", 0, false), 1);
  EXPECT_EQ(handler.session()->context, nullptr);
  EXPECT_EQ(UserContextMgr::getInstance()->getDefaultUserContext(), nullptr);
  EXPECT_EQ(handler.Logout(), 0);
  EXPECT_EQ(handler.stops, 0);

  // A good login, then its logout stops the proxy once.
  ASSERT_EQ(handler.LoginEx("jack", "pw", 0, false), 0);
  EXPECT_EQ(handler.Logout(), 0);
  EXPECT_EQ(handler.stops, 1);
  EXPECT_FALSE(nativeExists(programFile("tkinfo.dat")));
}

class ContextLookupTest : public rpctest::LoginServerFixture {
 protected:
  ContextLookupTest() { InitModuleLog(L"VendrelMessageProxy.log"); }
  ~ContextLookupTest() override { CLogAssist::UnInitFileLog(); }
  std::string log() const { return readFile(drives.root('C') + "/.config/Vendrel/Log/VendrelMessageProxy.log"); }
};

TEST_F(ContextLookupTest, DefaultUserIdAndOwnerIdLookups) {
  const devserver::Account kim = addUser("kim", "pw");
  ThriftServiceImpl impl;
  EXPECT_EQ(impl.getCurrentUserId(), -1);
  EXPECT_NE(log().find("ThriftServiceImpl::getCurrentUserId,"), std::string::npos);
  EXPECT_NE(log().find("can not find default usercontext."), std::string::npos);
  EXPECT_EQ(impl.GetUserContext(kim.cloudUserId), nullptr);

  UserContext* own = UserContextMgr::getInstance()->createUserContext(-1000);
  ASSERT_EQ(own->getUserInfoMgr()->authen(L"kim", L"pw", false), 0);
  EXPECT_EQ(impl.getCurrentUserId(), kim.cloudUserId);

  // Owner ids: -1 quietly none; the cloud user id the own space (whether or
  // not it equals the login user id); an unknown id none, logged.
  const std::string before = log();
  EXPECT_EQ(impl.GetUserContext(-1), nullptr);
  EXPECT_EQ(log(), before) << "no record for -1";
  EXPECT_EQ(impl.GetUserContext(kim.cloudUserId), own);
  EXPECT_EQ(impl.GetUserContext(987654321, "Remove"), nullptr);
  EXPECT_NE(log().find("ThriftServiceImpl::Remove,"), std::string::npos);
  EXPECT_NE(log().find("can not find usercontext of 987654321."), std::string::npos);

  // User id and user type as the client sends them: found by id whatever
  // the type; a child space (type 4) is made below the default context.
  EXPECT_EQ(impl.getUserContextOf(kim.cloudUserId, 2, "listRemoteDir"), own);
  UserContext* space = impl.getUserContextOf(4242, 4, "upload");
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(space->getType(), UserContext_Space4);
  EXPECT_EQ(space->getParentId(), kim.cloudUserId);
  EXPECT_EQ(impl.GetUserContext(4242), space) << "an existing context is found by its id";
  EXPECT_EQ(impl.getUserContextOf(555, 1, "listRemoteDir"), nullptr);
  EXPECT_NE(log().find("ThriftServiceImpl::listRemoteDir,"), std::string::npos);
  EXPECT_NE(log().find("can not find usercontext of 555."), std::string::npos);
}

TEST_F(ContextLookupTest, OwnerIdOfATeamspaceGivesItsChildContext) {
  const devserver::Account kim = addUser("kim", "pw");
  devserver::Seeding seed(*server);
  const int64_t team = seed.addTeamspace("Design", kim.cloudUserId);
  seed.addMembership(team, kim.cloudUserId, "admin");
  const int64_t foreign = seed.addTeamspace("Elsewhere", seed.addUser("lee", "pw").cloudUserId);
  ThriftServiceImpl impl;
  UserContext* own = UserContextMgr::getInstance()->createUserContext(-1000);
  ASSERT_EQ(own->getUserInfoMgr()->authen(L"kim", L"pw", false), 0);
  UserContext* teamContext = impl.GetUserContext(team);
  ASSERT_NE(teamContext, nullptr);
  EXPECT_EQ(teamContext->getType(), UserContext_Teamspace);
  EXPECT_EQ(teamContext->getContextId(), team);
  EXPECT_EQ(teamContext->getParentId(), kim.cloudUserId);
  EXPECT_EQ(teamContext->getName(), L"Design");
  EXPECT_EQ(impl.GetUserContext(team), teamContext) << "made once";
  EXPECT_EQ(impl.GetUserContext(foreign), nullptr) << "not a teamspace of the user";
  EXPECT_EQ(impl.getUserContextOf(team, 2, "listRemoteDir"), teamContext);
}

}  // namespace
