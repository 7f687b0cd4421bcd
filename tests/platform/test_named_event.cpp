// Named events across accounts: an event belongs to the uid that made it,
// and a listener of another uid on the same name is never taken for it.
#include <gtest/gtest.h>

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/LastError.h"
#include "platform/NamedEvent.h"
#include "tests/support/TestSupport.h"

using platform::NamedEvent;
using vendrel::test::ScopedEnv;

namespace {

constexpr uid_t kOtherUid = 65534;

// A child process that runs `body` as kOtherUid, reports the byte it
// returns, and keeps what it holds until the parent lets it go.
class OtherUidChild {
 public:
  explicit OtherUidChild(const std::function<char()>& body) {
    int report[2];
    int release[2];
    if (::pipe(report) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      char status = ::setuid(kOtherUid) == 0 ? body() : 'U';
      ssize_t ignored = ::write(report[1], &status, 1);
      (void)ignored;
      char byte;
      ignored = ::read(release[0], &byte, 1);  // ends when the parent closes its end
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    releaseFd_ = release[1];
    if (pid_ > 0 && ::read(report[0], &status_, 1) != 1) status_ = 'E';
    ::close(report[0]);
  }
  ~OtherUidChild() { end(); }

  // The byte the child reported ('E' when it reported none).
  char status() const { return status_; }

  // Lets the child end and waits for it.
  void end() {
    if (releaseFd_ >= 0) ::close(releaseFd_);
    releaseFd_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
  char status_ = 'E';
};

// The abstract socket address of `socketName`, and its length.
socklen_t abstractAddress(const std::string& socketName, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, socketName.data(), socketName.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size());
}

class NamedEventAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another uid";
  }
  ScopedEnv prefix_{"VENDREL_EVENT_PREFIX", "accounts" + std::to_string(::getpid()) + "-"};
};

TEST_F(NamedEventAccounts, ListenerOfAnotherUidOnOurNameIsNoRunningEvent) {
  // Another account squats on the very name our event would use.
  sockaddr_un addr;
  const socklen_t len = abstractAddress(platform::namedEventSocketName(L"held"), addr);
  OtherUidChild squatter([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    bool listening = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 4) == 0;
    return listening ? 'L' : 'X';
  });
  ASSERT_EQ(squatter.status(), 'L');

  EXPECT_FALSE(NamedEvent::open(L"held")) << "the squatter was taken for our running instance";
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(NamedEvent::create(L"held"));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);

  squatter.end();
  std::unique_ptr<NamedEvent> own = NamedEvent::create(L"held");
  ASSERT_TRUE(own);
  EXPECT_TRUE(NamedEvent::open(L"held"));
}

TEST_F(NamedEventAccounts, EachAccountHasAnEventOfItsOwnUnderOneName) {
  std::unique_ptr<NamedEvent> ours = NamedEvent::create(L"shared");
  ASSERT_TRUE(ours);
  // The other account creates, finds and sets its own event of that name.
  OtherUidChild other([] {
    std::unique_ptr<NamedEvent> theirs = NamedEvent::create(L"shared");
    if (!theirs) return 'C';
    std::unique_ptr<NamedEvent> opened = NamedEvent::open(L"shared");
    if (!opened) return 'O';
    return theirs->set() && theirs->isSignalled() ? 'S' : 'X';
  });
  EXPECT_EQ(other.status(), 'S');
  EXPECT_TRUE(NamedEvent::open(L"shared"));
  EXPECT_FALSE(ours->isSignalled());
}

}  // namespace
