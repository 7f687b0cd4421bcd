// The hot-key manager: registered parent windows, the foreground window of
// the fake window system, the notifications of each key and of a changed
// current window, and the worker's end.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/context/HotKeyMgr.h"
#include "common/context/NotifyMgr.h"
#include "common/context/NotifyRelay.h"
#include "common/context/UserContext.h"
#include "platform/Window.h"
#include "tests/common/CommonTestSupport.h"

using namespace contexttest;

namespace {

// A top window 100 with a child 101, and a top window 200 with a child 201.
constexpr HWND kTop = 100;
constexpr HWND kChild = 101;
constexpr HWND kOtherTop = 200;
constexpr HWND kOtherChild = 201;

// One posted notification: its code and first text.
struct Posted {
  int code;
  std::wstring text;
  bool operator==(const Posted& o) const { return code == o.code && text == o.text; }
};

std::ostream& operator<<(std::ostream& out, const Posted& p) {
  return out << "{" << p.code << ", \"" << narrow(p.text) << "\"}";
}

// The fake window system, counting how often the foreground window is asked
// for (once per key the worker handles).
class CountingWindowSystem : public platform::FakeWindowSystem {
 public:
  int64_t getForegroundWindow() override {
    ++queries;
    if (onQuery) onQuery();
    return FakeWindowSystem::getForegroundWindow();
  }
  std::atomic<int> queries{0};
  std::function<void()> onQuery;  // runs on the worker, set before a key is sent
};

class HotKeyTest : public ContextFixture {
 protected:
  void SetUp() override {
    ContextFixture::SetUp();
    platform::setWindowSystem(&windows);
    windows.create(kTop);
    windows.create(kChild, kTop);
    windows.create(kOtherTop);
    windows.create(kOtherChild, kOtherTop);
    recorder = new RecordingNotifyMgr();
    UserContextTestAccess::setNotifyMgr(*ownSpace(5), recorder);
    keys = HotKeyMgr::GetInstance();
  }
  void TearDown() override {
    HotKeyMgr::Uninstance();
    ContextFixture::TearDown();
    platform::setWindowSystem(nullptr);
  }

  std::vector<Posted> posted() {
    std::vector<Posted> out;
    for (const NOTIFY_PARAM& p : recorder->posted()) out.push_back({p.code, p.param1});
    return out;
  }
  // Sends a key and waits until `count` notifications are posted in all.
  void press(HOTKEY_MESSAGE key, size_t count) {
    keys->SendHotMessage(key);
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return recorder->posted().size() >= count; }))
        << "key " << key << " posted " << recorder->posted().size();
  }

  CountingWindowSystem windows;
  RecordingNotifyMgr* recorder = nullptr;
  HotKeyMgr* keys = nullptr;
};

}  // namespace

TEST_F(HotKeyTest, KeysInARegisteredForegroundWindowPostTheirCodes) {
  // Registering the same parent twice leaves it with the current window of
  // the second registration, the parent itself: no refresh is due.
  keys->SetCurHwnd(kChild);
  keys->SetCurHwnd(kChild);
  windows.setForeground(kTop);
  press(HOTKEY_DELETE, 1);
  press(HOTKEY_COPY, 2);
  press(HOTKEY_PASTE, 3);
  press(HOTKEY_CUT, 4);  // the hook never sends it, the manager handles it all the same
  EXPECT_EQ((std::vector<Posted>{{9216, L""}, {9472, L""}, {9473, L""}, {9474, L""}}), posted());
}

TEST_F(HotKeyTest, AChangedCurrentWindowPostsARefreshFirst) {
  keys->SetCurHwnd(kOtherChild);  // 200 registered with no current window
  keys->SetCurHwnd(kChild);       // 100 registered with 200, the current window before
  windows.setForeground(kTop);
  press(HOTKEY_COPY, 2);
  EXPECT_EQ((std::vector<Posted>{{8704, L"100"}, {9472, L""}}), posted());

  // The foreground window moves to 200, registered with no current window.
  windows.setForeground(kOtherTop);
  press(HOTKEY_DELETE, 4);
  EXPECT_EQ((std::vector<Posted>{{8704, L"100"}, {9472, L""}, {8704, L"200"}, {9216, L""}}), posted());
}

TEST_F(HotKeyTest, UnregisteredOrTopLevelWindowsPostNothing) {
  keys->SetCurHwnd(kTop);  // no parent: nothing registered
  windows.setForeground(kTop);
  keys->SendHotMessage(HOTKEY_DELETE);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return windows.queries.load() == 1; }));
  windows.setForeground(kChild);  // a child window is not registered either
  keys->SendHotMessage(HOTKEY_COPY);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return windows.queries.load() == 2; }));
  EXPECT_TRUE(posted().empty());
  // A registered window afterwards still works.
  keys->SetCurHwnd(kOtherChild);
  keys->SetCurHwnd(kOtherChild);
  windows.setForeground(kOtherTop);
  press(HOTKEY_PASTE, 1);
  EXPECT_EQ((std::vector<Posted>{{9473, L""}}), posted());
}

TEST_F(HotKeyTest, WithoutAContextKeysAreDropped) {
  keys->SetCurHwnd(kChild);
  keys->SetCurHwnd(kChild);
  windows.setForeground(kTop);
  UserContextMgr::releaseInstance();  // no default context any more
  hub = UserContextMgr::getInstance();
  keys->SendHotMessage(HOTKEY_COPY);
  HotKeyMgr::Uninstance();  // waits for the worker, which dropped the key
  EXPECT_EQ(nullptr, hub->getDefaultUserContext());
}

// The keys go to the hub's first context; once that one is removed, to the
// context listed after it.
TEST_F(HotKeyTest, KeysFollowTheDefaultContextOfTheHub) {
  auto* second = new RecordingNotifyMgr();
  UserContextTestAccess::setNotifyMgr(*hub->createUserContext(7), second);
  keys->SetCurHwnd(kChild);
  keys->SetCurHwnd(kChild);
  windows.setForeground(kTop);
  press(HOTKEY_DELETE, 1);
  EXPECT_TRUE(second->posted().empty());

  UserContextId first;
  first.id = ownSpace(5)->getContextId();
  ASSERT_EQ(0, hub->removeUserContext(first));
  recorder = nullptr;  // went with its context
  keys->SendHotMessage(HOTKEY_COPY);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return second->posted().size() == 1; }));
  EXPECT_EQ(9472, second->posted().front().code);
}

// A default context listed before it held a notification manager gets the
// keys once its accessor built one.
TEST_F(HotKeyTest, KeysReachAManagerBuiltAfterTheContextWasListed) {
  UserContextMgr::releaseInstance();
  hub = UserContextMgr::getInstance();
  recorder = nullptr;  // went with its context
  NotifyMgr* built = hub->createUserContext(9)->getNotifyMgr();
  ASSERT_NE(nullptr, built);
  keys->SetCurHwnd(kChild);
  keys->SetCurHwnd(kChild);
  windows.setForeground(kTop);
  keys->SendHotMessage(HOTKEY_CUT);
  std::vector<int> codes;
  ASSERT_TRUE(vendrel::test::waitUntil([&] {
    for (ExplorerMsgItem* item : built->getExplorerMsg()) {
      codes.push_back(item->code);
      delete item;
    }
    return !codes.empty();
  }));
  EXPECT_EQ(std::vector<int>{9474}, codes);
}

TEST_F(HotKeyTest, UninstanceEndsTheWorkerAtOnce) {
  windows.setForeground(kOtherTop);  // not registered
  keys->SendHotMessage(HOTKEY_DELETE);
  HotKeyMgr::Uninstance();
  EXPECT_TRUE(posted().empty());
  // A new instance starts afresh, without registrations.
  keys = HotKeyMgr::GetInstance();
  EXPECT_EQ(0, keys->GetRefreshHwnd());
  keys->SetRefreshHwnd(0x1A2B);
  EXPECT_EQ(0x1A2B, HotKeyMgr::GetInstance()->GetRefreshHwnd());
}

// A key signalled before the manager is deleted is still handled.
TEST_F(HotKeyTest, SignalledKeysAreHandledBeforeTheWorkerEnds) {
  keys->SetCurHwnd(kChild);
  keys->SetCurHwnd(kChild);
  windows.setForeground(kTop);
  keys->SendHotMessage(HOTKEY_COPY);
  HotKeyMgr::Uninstance();
  EXPECT_EQ((std::vector<Posted>{{9472, L""}}), posted());
}

// Deleting the manager from its own worker (here while it asks for the
// foreground window) stops the worker after that key; the instance stays
// alive for the rest of the key and is joined and deleted by the next call
// from another thread.
TEST_F(HotKeyTest, UninstanceOnTheWorkerDefersTheDeletion) {
  keys->SetCurHwnd(kChild);
  keys->SetCurHwnd(kChild);
  windows.setForeground(kTop);
  windows.onQuery = [] { HotKeyMgr::Uninstance(); };
  press(HOTKEY_DELETE, 1);
  windows.onQuery = nullptr;
  HotKeyMgr* fresh = HotKeyMgr::GetInstance();
  EXPECT_EQ(0, fresh->GetRefreshHwnd());
  fresh->SendHotMessage(HOTKEY_COPY);  // not registered in the new instance
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return windows.queries.load() == 2; }));
  EXPECT_EQ((std::vector<Posted>{{9216, L""}}), posted());
}

// The notification thread hands the refresh window out with refreshes after uploads.
TEST_F(HotKeyTest, RefreshAfterAnUploadCarriesTheRefreshWindow) {
  keys->SetRefreshHwnd(0x1A2B);
  UserContext* other = hub->createUserContext(7);
  NotifyMgr* notifyMgr = other->getNotifyMgr();
  notifyMgr->notify(NOTIFY_PARAM(205, L"g", L"1", L"C:\\docs\\a.txt", L"", L"", L"", L""));
  std::vector<ExplorerMsgItem*> items;
  ASSERT_TRUE(vendrel::test::waitUntil([&] {
    for (ExplorerMsgItem* item : notifyMgr->getExplorerMsg()) items.push_back(item);
    return !items.empty();
  }));
  EXPECT_EQ(8704, items[0]->code);
  EXPECT_EQ(L"00001A2B", items[0]->param);
  for (ExplorerMsgItem* item : items) delete item;
}

// A refresh while no hot-key manager exists carries no window, and makes no
// manager (nor its worker thread) for it.
TEST_F(HotKeyTest, WithoutAManagerARefreshCarriesNoWindowAndMakesNone) {
  keys->SetRefreshHwnd(0x1A2B);
  EXPECT_EQ(0x1A2B, libraryNotifyRelay().refreshWindow());
  HotKeyMgr::Uninstance();
  auto threads = [] {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      (void)entry;
      ++count;
    }
    return count;
  };
  const size_t before = threads();
  EXPECT_EQ(0, libraryNotifyRelay().refreshWindow());
  EXPECT_EQ(before, threads());
}
