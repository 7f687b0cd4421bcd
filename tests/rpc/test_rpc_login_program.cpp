// The login life cycle of the program as a process, driven by real Thrift
// clients against the fake cloud server: password and token logins, the
// proxy that serves while a user is logged in, logout, refused logins, the
// auto-login at the next start (from the account file, and from the token
// files after a crash), and list calls racing logins and logouts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "idl/ThriftService.h"
#include "idl/VDThriftService.h"
#include "platform/SharedMemory.h"
#include "tests/rpc/LoginTestSupport.h"
#include "transboost/LoginFiles.h"

using rpctest::Connected;
using rpctest::occurrences;
using rpctest::ProgramProcess;
using vendrel::test::nativeExists;
using vendrel::test::readFile;
using vendrel::test::waitUntil;

namespace {

class LoginProgramTest : public rpctest::LoginServerFixture {
 protected:
  void start(ProgramProcess& program) {
    ASSERT_TRUE(startServing(program));
    ASSERT_TRUE(program.waitForOutput("auto login start!"));
  }
  void stop(ProgramProcess& program) {
    std::string out;
    EXPECT_EQ(rpctest::runProgram({"stop"}, out), 0);
    EXPECT_EQ(program.waitExit(), 0);
  }
  // The cloud user id the proxy reports, -2 when it does not answer.
  int64_t proxyUserId() {
    try {
      Connected<SevrinThriftService::ThriftServiceClient> proxy(proxyPort);
      return proxy->getCurrentUserId();
    } catch (const std::exception&) {
      return -2;
    }
  }
};

// The UI port the test chose is taken before the program binds it: the
// program is started again on another port, and the client reaches it, not
// the process that holds the first port.
TEST_F(LoginProgramTest, APortTakenAfterItWasChosenMovesTheProgramToAnother) {
  addUser("alice", "s3cret-pass");
  const int blocker = rpctest::listenOnLoopback(0);
  ASSERT_GE(blocker, 0);
  const int taken = rpctest::localPort(blocker);
  uiPort = taken;
  ::setenv("VENDREL_UI_PORT", std::to_string(uiPort).c_str(), 1);
  ProgramProcess program;
  start(program);
  EXPECT_NE(taken, uiPort);
  EXPECT_TRUE(rpctest::listensOn(program.pid(), uiPort));
  EXPECT_FALSE(rpctest::listensOn(program.pid(), taken));
  {
    Connected<VDThriftServiceClient> ui(uiPort);
    EXPECT_EQ(ui->LoginEx("alice", "s3cret-pass", 0, false), 0);
  }
  ::close(blocker);
  stop(program);
}

// The same for the proxy's port, taken before the login binds it: the
// program is started again with another one, and the login repeated.
TEST_F(LoginProgramTest, AProxyPortTakenAfterItWasChosenMovesTheProxyToAnother) {
  const devserver::Account alice = addUser("alice", "s3cret-pass");
  const int blocker = rpctest::listenOnLoopback(0);
  ASSERT_GE(blocker, 0);
  const int taken = rpctest::localPort(blocker);
  proxyPort = taken;
  ::setenv("VENDREL_PROXY_PORT", std::to_string(proxyPort).c_str(), 1);
  ProgramProcess program;
  start(program);
  const std::unique_ptr<Connected<VDThriftServiceClient>> ui = loginWithProxy(program, "alice", "s3cret-pass");
  ASSERT_TRUE(ui);
  EXPECT_NE(taken, proxyPort);
  EXPECT_TRUE(rpctest::listensOn(program.pid(), proxyPort));
  EXPECT_EQ(proxyUserId(), alice.cloudUserId);
  EXPECT_EQ(loginRequests(), 1u);
  ::close(blocker);
  stop(program);
}

// The ports the fixture hands to the program stay the test's own: another
// program can neither bind them nor take one for a connection, while the
// program, which binds with SO_REUSEADDR, serves on them.
TEST_F(LoginProgramTest, TheChosenPortsCannotBeTakenByAnotherProgram) {
  const devserver::Account alice = addUser("alice", "s3cret-pass");
  for (const int port : {uiPort, proxyPort}) {
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
    EXPECT_EQ(errno, EADDRINUSE) << port;
    ::close(other);
  }
  ProgramProcess program;
  start(program);
  const std::unique_ptr<Connected<VDThriftServiceClient>> ui = loginWithProxy(program, "alice", "s3cret-pass");
  ASSERT_TRUE(ui);
  EXPECT_EQ(proxyUserId(), alice.cloudUserId);
  stop(program);
}

TEST_F(LoginProgramTest, PasswordLoginServesTheProxyUntilLogout) {
  const devserver::Account alice = addUser("alice", "s3cret-pass");
  ProgramProcess program;
  start(program);
  const std::unique_ptr<Connected<VDThriftServiceClient>> client = loginWithProxy(program, "alice", "s3cret-pass");
  ASSERT_TRUE(client);
  Connected<VDThriftServiceClient>& ui = *client;
  EXPECT_EQ(loginRequests(), 1u);

  // The account file: owner-only, sealed, under a key of its own.
  EXPECT_TRUE(ownerOnly(programFile("login.dat")));
  EXPECT_EQ(readFile(programFile("login.dat")).find("s3cret"), std::string::npos);
  EXPECT_TRUE(ownerOnly(accountKeyFile()));

  // The proxy serves the user's own space.
  EXPECT_TRUE(waitUntil([&] { return proxyUserId() == alice.cloudUserId; })) << proxyUserId();

  // The same account again: nothing new happens.
  EXPECT_EQ(ui->LoginEx("alice", "s3cret-pass", 0, false), 0);
  EXPECT_EQ(loginRequests(), 1u);
  ASSERT_TRUE(program.waitForOutput("LoginEx Begin!username:alice mode:0 \r\n"));

  // Token files written by an earlier token login go with the logout.
  vendrel::test::writeFile(programFile("lginfo.dat"), "x");
  vendrel::test::writeFile(programFile("tkinfo.dat"), "x");
  EXPECT_EQ(ui->Logout(), 0);
  EXPECT_FALSE(rpctest::listensOn(program.pid(), proxyPort));
  EXPECT_FALSE(nativeExists(programFile("lginfo.dat")));
  EXPECT_FALSE(nativeExists(programFile("tkinfo.dat")));
  EXPECT_TRUE(nativeExists(programFile("login.dat")));
  EXPECT_EQ(ui->Logout(), 0) << "nobody logged in";

  stop(program);
  const std::string out = program.output();
  EXPECT_NE(out.find("autologinthread interrupt!\r\n "), std::string::npos) << out;
  EXPECT_EQ(occurrences(out, "LoginEx End! ret 0!username:alice\r\n"), 1u) << out;
  EXPECT_EQ(occurrences(out, "Logout!username:alice\r\n"), 1u) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

TEST_F(LoginProgramTest, RefusedLoginsLeaveNobodyLoggedIn) {
  addUser("bob", "right");
  ProgramProcess program;
  start(program);
  Connected<VDThriftServiceClient> ui(uiPort);
  EXPECT_EQ(ui->LoginEx("bob", "", 0, false), 1);
  EXPECT_EQ(ui->LoginEx("", "", 0, false), 1);
  EXPECT_EQ(ui->LoginEx("bob", "wrong", 0, false), 1);
  EXPECT_EQ(ui->LoginEx("nobody", "x", 0, false), 1);
  EXPECT_EQ(ui->Login(""), -1000);
  EXPECT_NE(ui->Login("not a login reply"), 0);
  // A non-zero mode asks for the verification-code login.
  EXPECT_EQ(ui->LoginEx("13800000009", "123456", 1, false), 1);
  bool codeChecked = false;
  for (const devserver::RecordedRequest& r : server->requests()) {
    if (r.path.find("/verifyCodeLogin/verifyCodeCheck") != std::string::npos) codeChecked = true;
  }
  EXPECT_TRUE(codeChecked);
  EXPECT_FALSE(rpctest::listensOn(program.pid(), proxyPort));
  EXPECT_FALSE(nativeExists(programFile("login.dat")));
  EXPECT_FALSE(nativeExists(programFile("lginfo.dat")));

  // A refused login after a good one logs the first user out.
  ASSERT_EQ(ui->LoginEx("bob", "right", 0, false), 0);
  EXPECT_EQ(ui->LoginEx("bob2", "x", 0, false), 1);
  EXPECT_FALSE(rpctest::listensOn(program.pid(), proxyPort));
  stop(program);
  const std::string out = program.output();
  EXPECT_EQ(occurrences(out, "Logout!username:bob\r\n"), 1u) << out;
  EXPECT_EQ(occurrences(out, "LoginEx End! ret 1!"), 6u) << out;
}

TEST_F(LoginProgramTest, TokenLoginWritesTheTokenFilesAndLogoutDeletesThem) {
  const devserver::Account carol = addUser("carol", "pw");
  std::string token;
  const std::string info = loginResponseText("carol", "pw", token);
  ASSERT_FALSE(info.empty());

  ProgramProcess program;
  start(program);
  Connected<VDThriftServiceClient> ui(uiPort);
  const size_t logins = loginRequests();
  ASSERT_EQ(ui->Login(info), 0);
  EXPECT_EQ(loginRequests(), logins) << "no request for the login itself";
  EXPECT_TRUE(waitUntil([&] { return proxyUserId() == carol.cloudUserId; }));
  EXPECT_TRUE(ownerOnly(programFile("lginfo.dat")));
  EXPECT_TRUE(ownerOnly(programFile("tkinfo.dat")));
  EXPECT_FALSE(nativeExists(programFile("login.dat")));
  std::string saved;
  uint32_t tick = 0;
  ASSERT_EQ(LoginFiles::readTokenFile(saved, tick), 0);
  EXPECT_EQ(saved, token);
  std::string savedInfo;
  ASSERT_EQ(LoginFiles::readLoginInfoFile(savedInfo), 0);
  EXPECT_EQ(savedInfo, info);

  EXPECT_EQ(ui->Logout(), 0);
  EXPECT_FALSE(nativeExists(programFile("lginfo.dat")));
  EXPECT_FALSE(nativeExists(programFile("tkinfo.dat")));
  stop(program);
  const std::string out = program.output();
  EXPECT_NE(out.find("Login Begin! " + std::to_string(info.size()) + "!\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Login End! ret 0!\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(token), std::string::npos) << "the console never shows the token";
}

TEST_F(LoginProgramTest, NextStartLogsTheSavedAccountIn) {
  const devserver::Account dana = addUser("dana", "pw-dana");
  {
    ProgramProcess program;
    start(program);
    Connected<VDThriftServiceClient> ui(uiPort);
    ASSERT_EQ(ui->LoginEx("dana", "pw-dana", 0, false), 0);
    stop(program);
  }
  EXPECT_TRUE(nativeExists(programFile("login.dat"))) << "the logout at the end keeps it";
  ProgramProcess program;
  start(program);
  ASSERT_TRUE(program.waitForOutput("auto login OK!\r\n")) << program.output();
  EXPECT_TRUE(waitUntil([&] { return proxyUserId() == dana.cloudUserId; }));
  EXPECT_NE(program.output().find("auto login error=0!\r\n"), std::string::npos);
  stop(program);
  EXPECT_NE(program.output().find("auto login exit!\r\n"), std::string::npos);
}

TEST_F(LoginProgramTest, NextStartAfterACrashLogsInFromTheTokenFiles) {
  const devserver::Account erin = addUser("erin", "pw");
  std::string token;
  const std::string info = loginResponseText("erin", "pw", token);
  ASSERT_FALSE(info.empty());
  {
    ProgramProcess program;
    start(program);
    Connected<VDThriftServiceClient> ui(uiPort);
    ASSERT_EQ(ui->Login(info), 0);
    program.signal(SIGKILL);
    program.waitExit();
  }
  ASSERT_TRUE(nativeExists(programFile("tkinfo.dat")));
  ProgramProcess program;
  start(program);
  ASSERT_TRUE(program.waitForOutput("auto loginex OK!\r\n")) << program.output();
  EXPECT_TRUE(waitUntil([&] { return proxyUserId() == erin.cloudUserId; }));
  EXPECT_EQ(program.output().find(token), std::string::npos);
  stop(program);
}

// The shared login record outlives a crash; the next instance that logs in
// takes the record over and removes it at its orderly stop.
TEST_F(LoginProgramTest, SharedLoginRecordLeftByACrashGoesWithTheNextOrderlyStop) {
  addUser("hana", "pw");
  const std::string segment = "/dev/shm" + platform::sharedMemoryName(L"Global\\VendrelShareMem");
  {
    ProgramProcess program;
    start(program);
    Connected<VDThriftServiceClient> ui(uiPort);
    ASSERT_EQ(ui->LoginEx("hana", "pw", 0, false), 0);
    EXPECT_TRUE(nativeExists(segment));
    program.signal(SIGKILL);
    program.waitExit();
  }
  ASSERT_TRUE(nativeExists(segment)) << "a crash leaves it";
  ProgramProcess program;
  start(program);
  ASSERT_TRUE(program.waitForOutput("auto login OK!\r\n")) << program.output();
  stop(program);
  EXPECT_FALSE(nativeExists(segment));
}

// Ctrl+C in the console stops the program as "stop" does: the user is
// logged out, and no crash dump is left.
TEST_F(LoginProgramTest, CtrlCStopsInOrderAndLogsOut) {
  addUser("hana", "pw");
  ProgramProcess program;
  start(program);
  Connected<VDThriftServiceClient> ui(uiPort);
  ASSERT_EQ(ui->LoginEx("hana", "pw", 0, false), 0);
  program.signal(SIGINT);
  EXPECT_EQ(program.waitExit(), 0);
  const std::string out = program.output();
  EXPECT_NE(out.find("exit boost!\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Logout!username:hana\r\n"), std::string::npos) << out;
  std::vector<std::string> dumps;
  for (const auto& entry : std::filesystem::directory_iterator(programFile(""))) {
    if (entry.path().extension() == ".dmp") dumps.push_back(entry.path().filename().string());
  }
  EXPECT_TRUE(dumps.empty()) << dumps.front();
}

// The integration port taken at a login: the login stands, and the log and
// standard error (what a service manager shows) say which port failed.
TEST_F(LoginProgramTest, TakenIntegrationPortIsLoggedAndShown) {
  addUser("hana", "pw");
  int blocker = rpctest::listenOnLoopback(0);
  ASSERT_GE(blocker, 0);
  proxyPort = rpctest::localPort(blocker);
  ::setenv("VENDREL_PROXY_PORT", std::to_string(proxyPort).c_str(), 1);
  vendrel::test::TempDir folder;
  const std::string errorsFile = folder.file("stderr.txt");
  ProgramProcess program;
  ASSERT_TRUE(startServing(program, {"start"}, errorsFile));
  ASSERT_TRUE(program.waitForOutput("auto login start!"));
  Connected<VDThriftServiceClient> ui(uiPort);
  ASSERT_EQ(ui->LoginEx("hana", "pw", 0, false), 0);
  const std::string where = "the integration service cannot listen on 127.0.0.1:" + std::to_string(proxyPort);
  EXPECT_TRUE(waitUntil([&] { return readFile(errorsFile).find(where) != std::string::npos; }))
      << readFile(errorsFile);
  EXPECT_EQ(occurrences(readFile(errorsFile), where), 1u) << readFile(errorsFile);
  const std::string log = drives.root('C') + "/.config/Vendrel/Log/VendrelMessageProxy.log";
  EXPECT_NE(readFile(log).find("[  ERROR]"), std::string::npos) << readFile(log);
  EXPECT_NE(readFile(log).find(where + " (attempt 5 of 5): Could not bind"), std::string::npos) << readFile(log);
  stop(program);
  ::close(blocker);
}

// The stop sequence of the shipped systemd unit, as systemd runs it: its
// ExecStop (if it has one) to the end, then at once its KillSignal (SIGTERM
// by default) to the program. The logged-in user is logged out, the shared
// login record goes, and the program exits 0.
TEST_F(LoginProgramTest, TheUnitsStopSequenceStopsInOrder) {
  std::string execStop;
  int killSignal = SIGTERM;
  {
    std::istringstream unit(readFile(std::string(VENDREL_TEST_PROGRAM_DIR) + "/vendrel-transboost.service"));
    std::string line;
    while (std::getline(unit, line)) {
      if (line.rfind("ExecStop=", 0) == 0) execStop = line.substr(9);
      if (line.rfind("KillSignal=", 0) == 0) {
        const std::string name = line.substr(11);
        killSignal = name == "SIGINT" ? SIGINT : name == "SIGHUP" ? SIGHUP : name == "SIGKILL" ? SIGKILL : SIGTERM;
      }
    }
  }
  addUser("hana", "pw");
  const std::string segment = "/dev/shm" + platform::sharedMemoryName(L"Global\\VendrelShareMem");
  for (int round = 0; round < 3; ++round) {
    ProgramProcess program;
    start(program);
    {
      Connected<VDThriftServiceClient> ui(uiPort);
      ASSERT_EQ(ui->LoginEx("hana", "pw", 0, false), 0);
    }
    ASSERT_TRUE(nativeExists(segment));
    if (!execStop.empty()) {
      EXPECT_EQ(std::system(execStop.c_str()), 0) << execStop;
    }
    program.signal(killSignal);
    EXPECT_EQ(program.waitExit(), 0) << "round " << round;
    const std::string out = program.output();
    EXPECT_NE(out.find("Logout!username:hana\r\n"), std::string::npos) << out;
    EXPECT_FALSE(nativeExists(segment)) << "round " << round;
  }
}

TEST_F(LoginProgramTest, CallsRaceLoginsAndLogoutsWithoutHarm) {
  addUser("frank", "pw");
  addUser("gwen", "pw");
  ProgramProcess program;
  start(program);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<long> calls{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] {
      try {
        Connected<VDThriftServiceClient> ui(uiPort);
        while (!done) {
          std::string text;
          ui->GetTransferringList(text);
          ui->GetTransSpeed(text);
          // -1 while nobody is logged in, 0 (nothing queued) while a user is.
          const int32_t queued = ui->Upload("{\"uploadlist\":[]}");
          if (queued != -1 && queued != 0) ++failures;
          if (i % 2 == 0) proxyUserId();
          ++calls;
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  {
    Connected<VDThriftServiceClient> ui(uiPort);
    for (int round = 0; round < 6; ++round) {
      EXPECT_EQ(ui->LoginEx(round % 2 == 0 ? "frank" : "gwen", "pw", 0, false), 0);
      if (round % 3 == 2) {
        EXPECT_EQ(ui->Logout(), 0);
      }
    }
    EXPECT_EQ(ui->Logout(), 0);
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(calls.load(), 0);
  stop(program);
}

}  // namespace
