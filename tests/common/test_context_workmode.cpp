// The work-mode manager: the change jobs, the listeners, notification 213
// and the network detection under a hand-moved clock.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "common/context/CredentialMgr.h"
#include "common/context/NetworkMgr.h"
#include "common/context/UserContext.h"
#include "common/context/internal/WorkModeMgrImpl.h"
#include "tests/common/CommonTestSupport.h"

using namespace contexttest;

namespace {

class Listener : public IWorkModeChangeNotify {
 public:
  int changeWorkMode(const int& mode) override {
    std::lock_guard<std::mutex> g(lock);
    asked.push_back(mode);
    return mode == refuse ? -1 : 0;
  }
  std::vector<int> calls() {
    std::lock_guard<std::mutex> g(lock);
    return asked;
  }
  int refuse = -1;

 private:
  std::mutex lock;
  std::vector<int> asked;
};

// Counts the credential checks of the detection.
class CountingCredentialMgr : public CredentialMgr {
 public:
  TOKEN getToken() override { return TOKEN(); }
  TOKEN getRefreshToken() override { return TOKEN(); }
  int setToken(const TOKEN&) override { return 0; }
  int setRefreshToken(const TOKEN&) override { return 0; }
  int updateCredentialInfo() override {
    ++checks;
    return 0;
  }
  std::atomic<int> checks{0};
};

// Answers scripted network statuses (0 once the script is used up).
class ScriptedNetworkMgr : public NetworkMgr {
 public:
  RestClient* getRestClient(int&) override { return nullptr; }
  void releaseRestClient(RestClient*) override {}
  int64_t getUploadSpeed() override { return 0; }
  int64_t getDownloadSpeed() override { return 0; }
  int getNetworkStatus() override {
    std::lock_guard<std::mutex> g(lock);
    if (statuses.empty()) return 0;
    int s = statuses.front();
    statuses.pop_front();
    return s;
  }
  void setUploadSpeedLimit(int64_t) override {}
  void setDownloadSpeedLimit(int64_t) override {}
  std::mutex lock;
  std::deque<int> statuses;
};

class WorkModeTest : public ContextFixture {
 protected:
  void SetUp() override {
    ContextFixture::SetUp();
    notes = new RecordingNotifyMgr();
    UserContextTestAccess::setNotifyMgr(*ownSpace(5), notes);
  }
  WorkModeMgr* modes() { return ownSpace(5)->getWorkmodeMgr(); }
  VD_INSPECTOR bool detecting() { return static_cast<WorkModeMgrImpl*>(modes())->detecting(); }
  // Asks for `mode` and waits for the job's notification 213; returns its text.
  std::wstring change(int mode) {
    const size_t before = notes->textsOf(213).size();
    EXPECT_EQ(0, modes()->setWorkMode(mode));
    EXPECT_TRUE(vendrel::test::waitUntil([&] { return notes->textsOf(213).size() > before; }));
    return notes->textsOf(213).back();
  }

  RecordingNotifyMgr* notes = nullptr;
};

}  // namespace

TEST_F(WorkModeTest, OutOfRangeModesAreRefusedAtOnce) {
  for (int mode : {-1, 4, 5}) EXPECT_EQ(-1000, modes()->setWorkMode(mode));
  EXPECT_TRUE(notes->posted().empty());
  EXPECT_EQ(4, modes()->getWorkMode());
}

TEST_F(WorkModeTest, TransitionTable) {
  manualClock();  // keeps the detection thread asleep
  Listener listener;
  modes()->addNotify(&listener);
  modes()->addNotify(nullptr);
  struct Step {
    int ask;
    int expected;
    bool listenerAsked;
  } steps[] = {
      {1, 4, false},                                // offline only from online or pause
      {3, 4, false},                                // pause only from online
      {0, 0, true},  {0, 0, false}, {2, 0, false},  // error only from the initial mode
      {3, 3, true},  {0, 0, true},  {1, 1, true},  {3, 1, false}, {0, 0, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.ask);
    const size_t before = listener.calls().size();
    EXPECT_EQ(std::to_wstring(step.expected), change(step.ask));
    EXPECT_EQ(step.expected, modes()->getWorkMode());
    EXPECT_EQ(step.listenerAsked ? before + 1 : before, listener.calls().size());
  }
  EXPECT_TRUE(detecting());
}

TEST_F(WorkModeTest, ErrorFromInitialAsksNoListenerAndStartsNoDetection) {
  Listener listener;
  modes()->addNotify(&listener);
  EXPECT_EQ(L"2", change(2));
  EXPECT_TRUE(listener.calls().empty());
  EXPECT_FALSE(detecting());
  EXPECT_EQ(L"0", change(0));
  EXPECT_FALSE(detecting());  // only the switch from the initial mode starts it
}

TEST_F(WorkModeTest, ARefusingListenerKeepsTheModeAnd213StillReportsIt) {
  manualClock();
  Listener first;
  Listener second;
  first.refuse = 1;
  modes()->addNotify(&first);
  modes()->addNotify(&second);
  EXPECT_EQ(L"0", change(0));
  EXPECT_EQ(L"0", change(1));
  EXPECT_EQ(0, modes()->getWorkMode());
  EXPECT_EQ((std::vector<int>{0}), second.calls());  // the asking stops at the refusal
}

TEST_F(WorkModeTest, DetectionGoesOfflineAfterThreeFailingReadingsAndBackOnline) {
  platform::ManualClock& clock = manualClock();
  auto* credentials = new CountingCredentialMgr();
  auto* network = new ScriptedNetworkMgr();
  UserContextTestAccess::setCredentialMgr(*ownSpace(5), credentials);
  UserContextTestAccess::setNetworkMgr(*ownSpace(5), network);
  Listener listener;
  modes()->addNotify(&listener);
  EXPECT_EQ(L"0", change(0));
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return clock.sleepers() == 1; }));

  // Good on the second reading: one pause of a second, two checks, still online.
  network->statuses = {2, 0};
  clock.advance(WorkModeMgrImpl::kDetectIntervalMs);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return credentials->checks == 1 && clock.sleepers() == 1; }));
  clock.advance(WorkModeMgrImpl::kReadingIntervalMs);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return credentials->checks == 2 && clock.sleepers() == 1; }));
  EXPECT_EQ(0, modes()->getWorkMode());

  // Failing on all three readings: offline.
  network->statuses = {2, 2, 2};
  clock.advance(WorkModeMgrImpl::kDetectIntervalMs);
  for (int reading = 3; reading <= 5; ++reading) {
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return credentials->checks == reading && clock.sleepers() == 1; }));
    clock.advance(WorkModeMgrImpl::kReadingIntervalMs);
  }
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return modes()->getWorkMode() == 1; }));
  EXPECT_EQ(1, listener.calls().back());

  // Offline, the next round reads nothing and tries online again.
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return clock.sleepers() == 1; }));
  clock.advance(WorkModeMgrImpl::kDetectIntervalMs);
  ASSERT_TRUE(vendrel::test::waitUntil([&] {
    if (clock.sleepers() == 1) clock.advance(WorkModeMgrImpl::kReadingIntervalMs);
    return modes()->getWorkMode() == 0;
  }));
  EXPECT_EQ(5, credentials->checks.load());
}

TEST_F(WorkModeTest, EndingTheManagerEndsTheDetectionAtOnce) {
  platform::ManualClock& clock = manualClock();
  Listener listener;
  modes()->addNotify(&listener);
  EXPECT_EQ(L"0", change(0));
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return clock.sleepers() == 1; }));
  // The clock never moves: only the stop can end the 60-second sleep.
  UserContextMgr::releaseInstance();
  hub = UserContextMgr::getInstance();
  EXPECT_EQ(0, clock.sleepers());
}
