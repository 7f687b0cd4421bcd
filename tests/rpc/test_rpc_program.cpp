// The program as a process: start, a second start, stop with and without a
// running instance, SIGTERM, a probe that must not stop it, a taken port or
// event name that ends the start with a failure, and real calls over its
// port.
#include <gtest/gtest.h>

#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "idl/VDThriftService.h"
#include "platform/NamedEvent.h"
#include "platform/PeerCredentials.h"
#include "tests/rpc/RpcTestSupport.h"

using rpctest::Connected;
using rpctest::ProgramProcess;
using vendrel::test::ScopedEnv;
using vendrel::test::TestDrives;

namespace {

const wchar_t* const kEventName = L"494C114F-8A6A-490B-817D-55323068974F";

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest()
      : port_(rpctest::freePort()),
        uiPort_("VENDREL_UI_PORT", std::to_string(port_)),
        proxyPort_("VENDREL_PROXY_PORT", std::to_string(rpctest::freePort())),
        eventPrefix_("VENDREL_EVENT_PREFIX", rpctest::uniqueEventPrefix()) {
    rpctest::copyProgramFiles(drives_.programDir());
  }

  // Starts the service and waits until it serves (on another port when
  // another program took port_ first).
  void startService(ProgramProcess& program) {
    ASSERT_TRUE(rpctest::startOnUiPort(program, {"start"}, logFile(), port_));
    ASSERT_TRUE(program.waitForOutput("create event"));
  }
  std::string logFile() const { return drives_.root('C') + "/.config/Vendrel/Log/VendrelTransBoost.log"; }

  TestDrives drives_;
  int port_;
  ScopedEnv uiPort_;
  ScopedEnv proxyPort_;
  ScopedEnv eventPrefix_;
};

TEST_F(ProgramTest, StartServesSecondStartRefusedStopEndsIt) {
  ProgramProcess program;
  startService(program);
  EXPECT_NE(program.output().find("create event"), std::string::npos);
  EXPECT_NE(program.output().find(" error:0\r\n"), std::string::npos);

  {
    Connected<VDThriftServiceClient> client(port_);
    std::string list;
    client->GetTransferringList(list);
    EXPECT_EQ(list, "{\"tasklist\":[]}");
    // Nobody is logged in: the answers of a logged-out service.
    EXPECT_EQ(client->Upload("{\"uploadlist\":[]}"), -1);
    EXPECT_EQ(client->LoginEx("someone", "", 0, false), 1);
    EXPECT_EQ(client->Logout(), 0);
  }

  std::string out;
  EXPECT_EQ(rpctest::runProgram({"start"}, out), 0);
  EXPECT_EQ(out.rfind("boost has start! event ", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 3), ".\r\n");
  EXPECT_TRUE(rpctest::listensOn(program.pid(), port_)) << "the running instance is untouched";

  EXPECT_EQ(rpctest::runProgram({"stop"}, out), 0);
  EXPECT_EQ(out, "stop boost!\r\n");
  EXPECT_EQ(program.waitExit(), 0);
  EXPECT_NE(program.output().find("exit boost!\r\n"), std::string::npos);
  EXPECT_FALSE(rpctest::ownProgramListensOn(port_));

  // Nothing stale: the next start runs.
  ProgramProcess again;
  startService(again);
  again.signal(SIGTERM);
  EXPECT_EQ(again.waitExit(), 0);
}

TEST_F(ProgramTest, CommandLineWithoutInstance) {
  std::string out;
  EXPECT_EQ(rpctest::runProgram({"stop"}, out), 0);
  EXPECT_EQ(out, "");
  // No command, or one it does not take: the usage line, exit code 2.
  const std::string usage = "invalid param! please input eg. VendrelTransBoost start or VendrelTransBoost stop.\r\n";
  EXPECT_EQ(rpctest::runProgram({}, out), 2);
  EXPECT_EQ(out, usage);
  for (const char* other : {"Start", "STOP", "restart", "--help", "-h", "--version", "", "start "}) {
    EXPECT_EQ(rpctest::runProgram({other}, out), 2) << other;
    EXPECT_EQ(out, usage) << other;
  }
  EXPECT_FALSE(rpctest::ownProgramListensOn(port_)) << "nothing was started";
}

// The start says which server the logins will use, or that none is set and
// in which file (a misspelt section or key is not set either), on the
// console and in the log; a login without a server logs why it fails.
TEST_F(ProgramTest, StartSaysWhichServerTheLoginsUse) {
  const std::string config = drives_.programDir() + "/Config.ini";
  const std::string shipped = vendrel::test::readFile(config);
  const std::string log = drives_.root('C') + "/.config/Vendrel/Log/VendrelTransBoost.log";
  const std::string notSet =
      "no server: [NETWORK] StorageServerURL is not set in " + config + "; every login fails until it is";
  struct Case {
    const char* settings;  // appended to the shipped file; null: no file at all
    std::string line;
  };
  const Case cases[] = {
      {"", notSet},
      {"\n[NETWROK]\nStorageServerURL=https://cloud.example/api\n", notSet},
      {"\n[NETWORK]\nStorageServerURI=https://cloud.example/api\n", notSet},
      {"\n[NETWORK]\nStorageServerURL=\n", notSet},
      {"\n[network]\nStorageServerURL=https://cloud.example/api\n",
       "server: https://cloud.example/api ([NETWORK] StorageServerURL in " + config + ")"},
      {nullptr, "no server: " + config + " does not exist; it must set [NETWORK] StorageServerURL"},
  };
  for (const Case& c : cases) {
    if (c.settings != nullptr) {
      vendrel::test::writeFile(config, shipped + c.settings);
    } else {
      std::filesystem::remove(config);
    }
    std::filesystem::remove(log);
    ProgramProcess program;
    startService(program);
    EXPECT_TRUE(program.waitForOutput(c.line + "\r\n")) << program.output();
    EXPECT_TRUE(vendrel::test::waitUntil([&] {
      return vendrel::test::readFile(log).find(c.line) != std::string::npos;
    })) << vendrel::test::readFile(log);
    if (c.settings != nullptr && *c.settings == 0) {
      // The login fails as it always did, and the log says why.
      Connected<VDThriftServiceClient> client(port_);
      EXPECT_EQ(client->LoginEx("someone", "secret", 0, false), 1);
      EXPECT_NE(vendrel::test::readFile(log).find("no server to log in to: [NETWORK] StorageServerURL is not set in " +
                                                  config),
                std::string::npos)
          << vendrel::test::readFile(log);
    }
    std::string out;
    EXPECT_EQ(rpctest::runProgram({"stop"}, out), 0);
    EXPECT_EQ(program.waitExit(), 0);
  }
}

// A CAPath that names no file is said at start, in the log; the system's
// certificate store then checks the server.
TEST_F(ProgramTest, StartLogsACaPathThatNamesNoFile) {
  const std::string config = drives_.programDir() + "/Config.ini";
  const std::string missing = drives_.root('C') + "/no-such-ca.pem";
  vendrel::test::writeFile(config, vendrel::test::readFile(config) +
                                       "\n[NETWORK]\nStorageServerURL=https://cloud.example/cloudapp/api/v1\nCAPath=" +
                                       missing + "\n");
  const std::string log = drives_.root('C') + "/.config/Vendrel/Log/VendrelTransBoost.log";
  ProgramProcess program;
  startService(program);
  const std::string line = "[NETWORK] CAPath in " + config + " names " + missing +
                           ", which is no file; the system's certificate store checks the server instead";
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return vendrel::test::readFile(log).find(line) != std::string::npos; }))
      << vendrel::test::readFile(log);
  program.signal(SIGTERM);
  EXPECT_EQ(program.waitExit(), 0);
}

// A start without a usable saved login says in the log why nobody is
// logged in, naming the files it looked for.
TEST_F(ProgramTest, StartWithoutASavedLoginSaysWhy) {
  const std::string log = drives_.root('C') + "/.config/Vendrel/Log/VendrelTransBoost.log";
  ProgramProcess program;
  startService(program);
  EXPECT_TRUE(vendrel::test::waitUntil([&] {
    const std::string text = vendrel::test::readFile(log);
    return text.find("no auto-login: no usable saved account (") != std::string::npos &&
           text.find("login.dat") != std::string::npos && text.find("tkinfo.dat") != std::string::npos;
  })) << vendrel::test::readFile(log);
  program.signal(SIGTERM);
  EXPECT_EQ(program.waitExit(), 0);
}

TEST_F(ProgramTest, SigtermAndSighupStopInOrder) {
  for (int sig : {SIGTERM, SIGHUP}) {
    ProgramProcess program;
    startService(program);
    program.signal(sig);
    EXPECT_EQ(program.waitExit(), 0) << sig;
    EXPECT_NE(program.output().find("exit boost!\r\n"), std::string::npos) << sig;
  }
}

// A child process that takes something (a socket, say) with `take`, run as
// `uid` (switched to first when it is not ours), and holds it until the
// holder goes. took() says whether `take` succeeded.
class ChildHolder {
 public:
  ChildHolder(uint32_t uid, const std::function<bool()>& take) {
    int report[2], release[2];
    if (::pipe(report) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(release[1]);
      char status = (uid == ::geteuid() || ::setuid(uid) == 0) && take() ? 'L' : 'X';
      ssize_t ignored = ::write(report[1], &status, 1);
      ignored = ::read(release[0], &status, 1);
      (void)ignored;
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    release_ = release[1];
    char status = 0;
    took_ = ::read(report[0], &status, 1) == 1 && status == 'L';
    ::close(report[0]);
  }
  ~ChildHolder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;
  bool took() const { return took_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool took_ = false;
};

// Another account listening on the name of our event is no running
// instance: "start" says that it cannot create the event (access denied)
// instead of reporting a running one, names the holder on standard error
// and fails; "stop" does not talk to it.
TEST_F(ProgramTest, EventNameHeldByAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another uid";
  const std::string name = platform::namedEventSocketName(kEventName);
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ChildHolder squatter(65534, [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 4) == 0;
  });
  EXPECT_TRUE(squatter.took());

  std::string out, errors;
  EXPECT_EQ(rpctest::runProgram({"start"}, out, errors), 1);
  EXPECT_EQ(out, "create event 0 error:5\r\n");
  EXPECT_EQ(rpctest::occurrences(errors, "\n"), 1u) << errors;
  EXPECT_EQ(errors.rfind("VendrelTransBoost start: the single-instance event \"" + name + "\" is held by process " +
                             std::to_string(squatter.pid()) + " of account " + platform::accountName(65534) +
                             " (uid 65534); end that process, then start again\n",
                         0),
            0u)
      << errors;
  EXPECT_FALSE(rpctest::ownProgramListensOn(port_));
  EXPECT_EQ(rpctest::runProgram({"stop"}, out), 0);
  EXPECT_EQ(out, "");
}

TEST_F(ProgramTest, ProbeOfTheEventDoesNotStopIt) {
  ProgramProcess program;
  startService(program);
  // Connect to the event and close, and send something that is not "set".
  for (const char* junk : {"", "sex\n", "SET\n"}) {
    std::unique_ptr<platform::NamedEvent> probe = platform::NamedEvent::open(kEventName);
    ASSERT_TRUE(probe);
    if (*junk) {
      ASSERT_EQ(::send(probe->handleValue(), junk, std::strlen(junk), MSG_NOSIGNAL), (ssize_t)std::strlen(junk));
    }
  }
  // A call still works, so the service has not stopped.
  Connected<VDThriftServiceClient> client(port_);
  EXPECT_EQ(client->Setting("{}"), 0);
  EXPECT_FALSE(program.waitForOutput("exit boost!", 1));

  std::string out;
  EXPECT_EQ(rpctest::runProgram({"stop"}, out), 0);
  EXPECT_EQ(program.waitExit(), 0);
}

// A taken UI port ends the start at once: one line on standard error names
// the port, its holder and what to do, the log has the reason, and the exit
// status says that it failed. The port held by this account and by another.
TEST_F(ProgramTest, TakenPortEndsTheStartAtOnce) {
  struct Case {
    uint32_t holder;
    std::string advice;
  };
  const Case cases[] = {
      {::geteuid(), "; end that program, then start again\n"},
      {65534, ", such as that account's Vendrel service; end that program, then start again\n"},
  };
  for (const Case& c : cases) {
    if (c.holder != ::geteuid() && ::geteuid() != 0) continue;  // another uid needs root
    // Another program may hold the chosen port already: the holder takes
    // another one then.
    std::unique_ptr<ChildHolder> holder;
    for (int attempt = 0; attempt < 5 && !(holder && holder->took()); ++attempt) {
      if (holder) {
        holder.reset();
        port_ = rpctest::freePort();
        ::setenv("VENDREL_UI_PORT", std::to_string(port_).c_str(), 1);
      }
      holder.reset(new ChildHolder(c.holder, [this] { return rpctest::listenOnLoopback(port_) >= 0; }));
    }
    ASSERT_TRUE(holder->took());
    const std::string where = "cannot serve the UI on 127.0.0.1:" + std::to_string(port_) + " (Could not bind";

    std::string out, errors;
    EXPECT_EQ(rpctest::runProgram({"start"}, out, errors), 1) << out;
    EXPECT_NE(out.find("create event"), std::string::npos) << out;
    EXPECT_EQ(rpctest::occurrences(errors, "\n"), 1u) << errors;
    EXPECT_EQ(errors.rfind("VendrelTransBoost start: " + where, 0), 0u) << errors;
    const std::string holderText =
        "held by a program of account " + platform::accountName(c.holder) + " (uid " + std::to_string(c.holder) + ")";
    EXPECT_NE(errors.find(holderText + c.advice), std::string::npos) << errors;
    const std::string logText = vendrel::test::readFile(logFile());
    EXPECT_NE(logText.find("the UI service cannot listen on 127.0.0.1:" + std::to_string(port_)), std::string::npos)
        << logText;
    // Nothing is left running: the next "stop" finds no instance.
    EXPECT_EQ(rpctest::runProgram({"stop"}, out), 0);
    EXPECT_EQ(out, "");
  }
}

TEST_F(ProgramTest, StopRightAfterStartDoesNotHang) {
  for (int i = 0; i < 5; ++i) {
    ProgramProcess program;
    ASSERT_TRUE(program.start({"start"}));
    ASSERT_TRUE(program.waitForOutput("create event"));
    std::string out;
    EXPECT_EQ(rpctest::runProgram({"stop"}, out), 0);
    EXPECT_EQ(program.waitExit(), 0) << "round " << i;
  }
}

// Runs one call from a child process under another uid: 0 when it was
// answered, 1 when the connection was refused or closed.
int callAsOtherUser(int port) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(3);
    try {
      Connected<VDThriftServiceClient> client(port);
      ::_exit(client->Setting("{}") == 0 ? 0 : 2);
    } catch (...) {
      ::_exit(1);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ProgramTest, PeerOfAnotherUidIsRefusedUnlessSwitchedOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "a peer under another uid needs root";
  {
    ProgramProcess program;
    startService(program);
    EXPECT_EQ(callAsOtherUser(port_), 1);
    Connected<VDThriftServiceClient> own(port_);
    EXPECT_EQ(own->Setting("{}"), 0);
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0);
  }
  const std::string config = drives_.programDir() + "/Config.ini";
  std::string text = vendrel::test::readFile(config);
  const size_t at = text.find("CheckPeerUser=1");
  ASSERT_NE(at, std::string::npos);
  vendrel::test::writeFile(config, text.replace(at, 15, "CheckPeerUser=0"));
  ProgramProcess program;
  startService(program);
  EXPECT_EQ(callAsOtherUser(port_), 0);
  program.signal(SIGTERM);
  EXPECT_EQ(program.waitExit(), 0);
}

}  // namespace
