// The keyboard hook of the explorer hot keys, on a private Xvfb display with
// the keys pressed through XTest, and without a display.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ManualClock.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XvfbServer.h"
#include "transboost/KeyboardHook.h"

namespace {

// The hot-key messages the hook sent, in order.
std::mutex g_lock;
std::condition_variable g_changed;
std::vector<int> g_messages;

void recordMessage(int message) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_messages.push_back(message);
  g_changed.notify_all();
}

std::vector<int> takeMessages() {
  std::lock_guard<std::mutex> guard(g_lock);
  std::vector<int> out;
  out.swap(g_messages);
  return out;
}

class KeyboardHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    takeMessages();
    setHotKeySender(&recordMessage);
  }
  void TearDown() override {
    stopKeyboardHook();
    resetKeyboardHookForTest();
    setHotKeySender(nullptr);
    if (keys_ != nullptr) XCloseDisplay(keys_);
  }

  // Starts Xvfb and the hook, and waits until the hook sees keys.
  void startOnDisplay() {
    if (!vendrel::test::xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(xvfb_.start());
    display_.reset(new vendrel::test::ScopedEnv("DISPLAY", xvfb_.display()));
    // Two threads of this process use Xlib: it must know before its first use.
    XInitThreads();
    keys_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(nullptr, keys_);
    startKeyboardHook();
    // The hook is in place once a key press comes through.
    bool seen = false;
    for (int i = 0; i < 300 && !seen; ++i) {
      tap({XK_Delete});
      std::unique_lock<std::mutex> lock(g_lock);
      seen = g_changed.wait_for(lock, std::chrono::milliseconds(100), [] { return !g_messages.empty(); });
    }
    ASSERT_TRUE(seen) << "the hook saw no key";
    // Let the probe's later presses arrive, then forget them.
    sentinel();
  }

  // Presses the keys in order and releases them in reverse order.
  void tap(const std::vector<KeySym>& keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(keys_, XKeysymToKeycode(keys_, k), True, 0);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
      XTestFakeKeyEvent(keys_, XKeysymToKeycode(keys_, *it), False, 0);
    XSync(keys_, False);
  }

  // Presses left Ctrl+V and then left Ctrl+X as a marker and waits for
  // their messages, paste then cut: every key pressed before them has been
  // seen by then (no single case ends in those two). Returns the messages
  // before the marker.
  std::vector<int> sentinel() {
    tap({XK_Control_L, XK_v});
    tap({XK_Control_L, XK_x});
    auto marked = [] {
      size_t n = g_messages.size();
      return n >= 2 && g_messages[n - 2] == 3 && g_messages[n - 1] == 2;
    };
    std::unique_lock<std::mutex> lock(g_lock);
    bool got = g_changed.wait_for(lock, std::chrono::seconds(30), marked);
    EXPECT_TRUE(got) << "the marker keys did not come through";
    std::vector<int> before(g_messages.begin(), got ? g_messages.end() - 2 : g_messages.end());
    g_messages.clear();
    return before;
  }

  vendrel::test::XvfbServer xvfb_;
  std::unique_ptr<vendrel::test::ScopedEnv> display_;
  Display* keys_ = nullptr;
};

TEST_F(KeyboardHookTest, HotKeysGiveTheirMessagesAndOtherKeysNone) {
  startOnDisplay();
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    const char* name;
    std::vector<KeySym> keys;
    std::vector<int> messages;
  } cases[] = {
      {"Delete", {XK_Delete}, {0}},
      {"left Ctrl+Delete", {XK_Control_L, XK_Delete}, {0}},
      {"left Ctrl+C", {XK_Control_L, XK_c}, {1}},
      {"left Ctrl+X", {XK_Control_L, XK_x}, {2}},
      {"left Ctrl+V", {XK_Control_L, XK_v}, {3}},
      {"right Ctrl+C", {XK_Control_R, XK_c}, {}},
      {"right Ctrl+V", {XK_Control_R, XK_v}, {}},
      {"Alt+C", {XK_Alt_L, XK_c}, {}},
      {"Alt+Delete", {XK_Alt_L, XK_Delete}, {}},
      {"C alone", {XK_c}, {}},
      {"Ctrl released before C", {XK_Control_L}, {}},
  };
  for (const Case& c : cases) {
    tap(c.keys);
    if (std::string(c.name) == "Ctrl released before C") tap({XK_c});
    EXPECT_EQ(c.messages, sentinel()) << c.name;
  }
}

TEST_F(KeyboardHookTest, StopEndsTheHookThreadAndNoKeyIsSeenAfterwards) {
  startOnDisplay();
  if (IsSkipped() || HasFatalFailure()) return;
  stopKeyboardHook();
  // The thread ended within the stop's wait: it was not left running.
  EXPECT_TRUE(resetKeyboardHookForTest());
  tap({XK_Delete});
  tap({XK_Control_L, XK_c});
  std::unique_lock<std::mutex> lock(g_lock);
  EXPECT_FALSE(g_changed.wait_for(lock, std::chrono::milliseconds(300), [] { return !g_messages.empty(); }));
}

// A display that takes the connection and never answers holds the hook
// thread in the X server: the stop still returns after its wait, and the
// thread stays with its owner, which joins it once the display lets it go.
TEST_F(KeyboardHookTest, AStopOutwaitedByAHungDisplayLeavesTheThreadToItsOwner) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  int number = 0;
  for (int candidate = 40; candidate < 100 && number == 0; ++candidate) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(6000 + candidate));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) number = candidate;
  }
  ASSERT_NE(0, number) << "no free display number";
  ASSERT_EQ(0, ::listen(listener, 4));
  vendrel::test::ScopedEnv hung("DISPLAY", "127.0.0.1:" + std::to_string(number));
  platform::ManualClock frozen;
  vendrel::test::ScopedClock useFrozen(frozen);

  startKeyboardHook();
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&waiting, 1, 30000)) << "the hook thread did not connect";
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);

  std::thread stopper([] { stopKeyboardHook(); });
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return frozen.sleepers() == 1; }));
  frozen.advance(2000);
  stopper.join();
  // Still in the X server: not ended, and kept rather than let go.
  EXPECT_FALSE(resetKeyboardHookForTest());

  ::close(peer);
  ::close(listener);
  // The display is gone: the thread ends, and the reset joins it; it was
  // not seen to end by the stop, so the reset still says so.
  ASSERT_TRUE(vendrel::test::waitUntil([] { return keyboardHookThreadEnded(); }));
  EXPECT_FALSE(resetKeyboardHookForTest());
  EXPECT_FALSE(keyboardHookThreadEnded());
}

TEST_F(KeyboardHookTest, WithoutADisplayTheHookFailsAndTheProgramRunsOn) {
  vendrel::test::ScopedEnv noDisplay("DISPLAY");
  startKeyboardHook();
  stopKeyboardHook();
  EXPECT_TRUE(resetKeyboardHookForTest());
  EXPECT_EQ(nullptr, platform::SetWindowsHookExW(platform::WH_KEYBOARD_LL, &KeyboardHookProc, nullptr, 0));
  EXPECT_TRUE(takeMessages().empty());
}

TEST(KeyboardHookProcTest, EveryEventIsPassedOn) {
  platform::KBDLLHOOKSTRUCT key;
  key.vkCode = 0x41;
  for (platform::WPARAM message : {platform::WM_KEYDOWN, platform::WM_KEYUP, platform::WM_SYSKEYDOWN}) {
    EXPECT_EQ(0, KeyboardHookProc(platform::HC_ACTION, message, reinterpret_cast<platform::LPARAM>(&key)));
  }
}

}  // namespace
