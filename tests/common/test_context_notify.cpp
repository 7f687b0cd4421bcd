// The notification manager: the rules of the notification thread, the
// explorer queue, the part-upload list and the listener windows.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "common/context/NotifyRelay.h"
#include "common/context/internal/NotifyMgrImpl.h"
#include "common/context/UserContext.h"
#include "platform/Window.h"
#include "tests/common/CommonTestSupport.h"

using namespace contexttest;

namespace {

// Drives the notification manager from the test thread while the manager handles the posts on a
// thread of its own. A post may become an explorer message, a call to the relay, an entry in the
// part-upload list, or a reason to prune listener windows. The fixture therefore compares results
// only after the handled counter has reached the expected value. What the relay functions record
// is shared between both threads and needs a lock, and the relay and the window system must
// outlive the manager that uses them.
struct Explorer {
  int code;
  std::wstring text;
  bool operator==(const Explorer& o) const { return code == o.code && text == o.text; }
};

// gtest finds this operator through the argument's namespace, so a failed comparison prints code
// and text instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Explorer& e) {
  return out << "{" << e.code << ", \"" << narrow(e.text) << "\"}";
}

// A relay whose calls a test chooses: each unset call does nothing, and the
// refresh window is 0.
struct TestRelay : NotifyRelay {
  // These run on the notification thread, so a test sets them before it posts.
  std::function<void(const std::wstring&)> updateTime;
  std::function<void(const std::wstring&, const std::wstring&)> updateComplete;
  std::function<void(const std::wstring&, int, const std::wstring&)> updateStatus;
  // Appears in message 8704 as eight hexadecimal digits, so 0 becomes 00000000.
  int64_t window = 0;

  void localEditUpdateTime(const std::wstring& path) override {
    if (updateTime) updateTime(path);
  }
  void localEditUpdateComplete(const std::wstring& path, const std::wstring& group) override {
    if (updateComplete) updateComplete(path, group);
  }
  void localEditUpdateStatus(const std::wstring& path, int status, const std::wstring& group) override {
    if (updateStatus) updateStatus(path, status, group);
  }
  int64_t refreshWindow() override { return window; }
};

class NotifyTest : public ContextFixture {
 protected:
  void TearDown() override {
    // The base class goes first: it ends the contexts and their notification threads before the
    // window system is taken away.
    ContextFixture::TearDown();
    platform::setWindowSystem(nullptr);
  }
  NotifyMgr* notifyMgr() { return ownSpace(5)->getNotifyMgr(); }
  // Handed to a manager a test puts into the context: it outlives that
  // manager, which the context deletes in TearDown.
  TestRelay relay;
  VD_INSPECTOR uint64_t handled() { return static_cast<NotifyMgrImpl*>(notifyMgr())->handledCount(); }
  VD_INSPECTOR std::vector<int64_t> listeners() { return static_cast<NotifyMgrImpl*>(notifyMgr())->listeners(); }

  // Posts the notifications and waits until the thread has handled them all.
  void post(const std::vector<NOTIFY_PARAM>& params) {
    // Read before posting, because the thread may handle the first items while later ones are
    // still being posted. Notifications posted by a handler count too, so such a test needs a
    // further wait.
    const uint64_t target = handled() + params.size();
    for (const NOTIFY_PARAM& p : params) notifyMgr()->notify(p);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return handled() >= target; }));
  }
  std::vector<Explorer> fetch() {
    std::vector<Explorer> out;
    // Fetching empties the queue and passes ownership of the items to the caller, hence the
    // delete.
    for (ExplorerMsgItem* item : notifyMgr()->getExplorerMsg()) {
      out.push_back({item->code, item->param});
      delete item;
    }
    return out;
  }
};

NOTIFY_PARAM note(int code, const std::wstring& p1 = L"", const std::wstring& p2 = L"", const std::wstring& p3 = L"",
                  const std::wstring& p6 = L"") {
  return NOTIFY_PARAM(code, p1, p2, p3, L"", L"", p6, L"");
}

// The folder in the path picks the rule: with 205 and state 2, the edit cache gives 8448, its
// openas folder 8449 and the plain cache 9984, while a path outside them gives nothing.
const std::wstring kEditFile = L"D:\\.VendrelLocalEditCache\\123\\report.docx";


const std::wstring kOpenAsFile = L"D:\\.VendrelLocalEditCache\\openas\\123\\report.docx";
const std::wstring kViewFile = L"D:\\.VendrelLocalCache\\123\\photo.png";

}  // namespace

TEST_F(NotifyTest, RulesTurnNotificationsIntoExplorerMessages) {
  struct Case {
    NOTIFY_PARAM param;
    std::vector<Explorer> expected;
  } cases[] = {
      {note(205, L"g", L"2", kEditFile), {{8448, kEditFile}}},
      {note(205, L"g", L"2", kOpenAsFile), {{8449, kOpenAsFile}}},
      {note(205, L"g", L"2", kViewFile), {{9984, L""}}},
      {note(205, L"g", L"1", L"C:\\docs\\a.txt"), {{8704, L"00000000"}}},
      {note(205, L"g", L"2", L"C:\\docs\\a.txt"), {}},
      {note(204, L"g", L"2", kEditFile), {}},
      {note(231, L"", L"", L"", L"1"), {{8704, L""}}},
      {note(231, L"", L"", L"", L"0"), {}},
      {note(9300, L"x"), {{9300, L"x"}}},
      {note(8192, L"x"), {}},
      {note(8193, L"y"), {{8193, L"y"}}},
      {note(213, L"0"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param.code);
    // Each case is posted alone and the queue emptied after it, so no message can slip into the
    // next comparison.
    post({c.param});
    EXPECT_EQ(c.expected, fetch());
  }
}

TEST_F(NotifyTest, LocalEditingAndTheRefreshWindowAreReachedThroughTheRelay) {
  std::vector<std::wstring> calls;
  std::mutex lock;
  relay.updateTime = [&](const std::wstring& p) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(L"time " + p);
  };
  relay.updateComplete = [&](const std::wstring& p, const std::wstring& group) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(L"complete " + group + L" " + p);
  };
  relay.updateStatus = [&](const std::wstring& p, int status, const std::wstring& group) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(L"status " + std::to_wstring(status) + L" " + group + L" " + p);
  };
  relay.window = 0x1A2B;
  // Installed only after the relay functions and the window are set, so the new thread never sees
  // them change.
  UserContextTestAccess::setNotifyMgr(*ownSpace(5), new NotifyMgrImpl(&relay, 5));
  // The state decides the call: 205 with 2 updates the time, 205 with 1 and 204 with 2 complete
  // the edit, and 204 with 1 reports status 5.
  post({note(205, L"g1", L"2", kEditFile), note(205, L"g2", L"1", kEditFile), note(204, L"g3", L"2", kEditFile),
        note(204, L"g4", L"1", kEditFile)});
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ((std::vector<std::wstring>{L"time " + kEditFile, L"complete g2 " + kEditFile, L"complete g3 " + kEditFile,
                                       L"status 5 g4 " + kEditFile}),
            calls);
  // Only the two 205 notifications reach the explorer queue; 0x1A2B is padded to 00001A2B.
  EXPECT_EQ((std::vector<Explorer>{{8448, kEditFile}, {8704, L"00001A2B"}}), fetch());
}

// A handler that posts runs without the queue's lock: it neither waits for
// itself nor blocks posters.
TEST_F(NotifyTest, AHandlerThatPostsDoesNotDeadlock) {
  // Kept in a variable because the handler below has to capture the manager it posts to.
  NotifyMgr* mgr = new NotifyMgrImpl(&relay, 5);
  relay.updateComplete = [mgr](const std::wstring&, const std::wstring&) {
    mgr->notify(NOTIFY_PARAM(9300, L"from handler", L"", L"", L"", L"", L"", L""));
  };
  UserContextTestAccess::setNotifyMgr(*ownSpace(5), mgr);
  post({note(205, L"g", L"1", kEditFile)});
  // The wait in post covers only the first notification; the second is the one the handler posted.
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return handled() >= 2; }));
  std::vector<Explorer> seen = fetch();
  // Searched for rather than compared as a whole, since the 205 itself also leaves an 8704 in the
  // queue.
  EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), Explorer{9300, L"from handler"}));
}

TEST_F(NotifyTest, ExplorerQueueKeepsTheNewest10000) {
  std::vector<NOTIFY_PARAM> params;
  // Counting from 0 to 10000 gives 10001 messages, one too many, so the oldest, "0", is dropped
  // and "1" becomes the front.
  for (int i = 0; i <= 10000; ++i) params.push_back(note(9300, std::to_wstring(i)));
  post(params);
  std::vector<Explorer> seen = fetch();
  ASSERT_EQ(10000u, seen.size());
  EXPECT_EQ(L"1", seen.front().text);
  EXPECT_EQ(L"10000", seen.back().text);
  EXPECT_TRUE(fetch().empty());
}

TEST_F(NotifyTest, PartUploadsAreListedOncePerGroup) {
  post({note(1005, L"g1", L"11", L"https://up/1"), note(1005, L"g1", L"11", L"https://up/1b"),
        note(1005, L"g2", L"12", L""), note(1005, L"g2", L"12", L"https://up/2"),
        note(1005, L"g3", L"13", L"https://up/3")});
  std::vector<PartUploadItem> items;
  EXPECT_EQ(0, notifyMgr()->getPartUploads(items));
  ASSERT_EQ(3u, items.size());
  EXPECT_EQ(L"g1", items[0].groupId);
  EXPECT_EQ(L"https://up/1", items[0].uploadAddress);
  EXPECT_EQ(L"g2", items[1].groupId);
  EXPECT_EQ(L"https://up/2", items[1].uploadAddress);
  notifyMgr()->removePartUpload(L"https://up/2", false);
  // The address is compared with case, so this call matches nothing and g3 stays.
  notifyMgr()->removePartUpload(L"https://UP/3", false);
  // The vector still holds three items; a size of 2 afterwards shows that the call replaces the
  // contents and does not append.
  notifyMgr()->getPartUploads(items);
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(L"g3", items[1].groupId);
  // With true the rest of the list goes, g1 and g3 alike.
  notifyMgr()->removePartUpload(L"", true);
  notifyMgr()->getPartUploads(items);
  EXPECT_TRUE(items.empty());
}

TEST_F(NotifyTest, ListenerWindowsThatAreGoneArePruned) {
  platform::FakeWindowSystem windows;
  platform::setWindowSystem(&windows);
  windows.create(42);
  windows.create(43);
  NotifyMgr* mgr = notifyMgr();
  EXPECT_EQ((std::vector<int64_t>{-1000}), listeners());
  mgr->addNotify(42);
  mgr->addNotify(43);
  // A window added twice is listed twice; duplicates are not merged.
  mgr->addNotify(42);
  // Handling a notification prunes the list: -1000 is no window of the fake system, so it is gone
  // afterwards.
  post({note(206)});
  EXPECT_EQ((std::vector<int64_t>{42, 43, 42}), listeners());
  windows.destroy(43);
  post({note(206)});
  EXPECT_EQ((std::vector<int64_t>{42, 42}), listeners());
  // One call removes both entries of 42.
  mgr->removeNotify(42);
  EXPECT_TRUE(listeners().empty());
  // The fake window system is a local that dies before TearDown runs, so the manager and its
  // thread have to end here.
  UserContextMgr::releaseInstance();
  // The fixture's pointer is renewed because the old hub is gone and TearDown still follows.
  hub = UserContextMgr::getInstance();
}
