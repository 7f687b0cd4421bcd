#include "transboost/KeyboardHook.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

#include "common/context/HotKeyMgr.h"
#include "foundation/ThreadAnnotations.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "transboost/ConsolePrintf.h"

using platform::LPARAM;
using platform::LRESULT;
using platform::WPARAM;

namespace {

constexpr uint32_t kStopWaitMs = 2000;

// The hook's state, touched only by the functions of this file. The
// service's thread starts and stops the hook; the hook thread runs
// msgThread and the hook procedure.
std::atomic<platform::HHOOK> g_hook{nullptr};
std::atomic<int> g_stop{0};
std::atomic<platform::DWORD> g_threadId{0};
bool g_leftCtrl = false;  // used on the hook thread only

// Whether the hook thread has ended, for the bounded wait of the stop.
locking::Mutex g_endLock;
std::condition_variable g_endChanged;
bool g_ended GUARDED_BY(g_endLock) = false;
bool g_abandoned = false;  // the stop returned without seeing the thread end (stopping thread only)

std::atomic<HotKeySender> g_sender{nullptr};

// The owner of the hook thread. The stop joins a thread that ended within
// its wait; one still in the X server by then stays here and is joined at
// the process's end, after the service has stopped, so that no thread
// outlives the program's static state. Defined after the state the thread
// uses, so that it is destroyed (and the thread joined) before that state.
// The thread object is kept after the stop: the hook starts once.
struct HookThreadOwner {
  std::unique_ptr<std::thread> thread;
  ~HookThreadOwner() {
    if (thread && thread->joinable()) thread->join();
  }
};
HookThreadOwner g_owner;
std::unique_ptr<std::thread>& g_thread = g_owner.thread;

void sendHotKey(HOTKEY_MESSAGE message) {
  if (HotKeySender sender = g_sender.load()) {
    sender(message);
    return;
  }
  HotKeyMgr::GetInstance()->SendHotMessage(message);
}

void runHookThread() {
  msgThread();
  locking::MutexLock guard(g_endLock);
  g_ended = true;
  g_endChanged.notify_all();
}

}  // namespace

void startKeyboardHook() {
  if (g_thread) return;
  g_stop.store(0);
  {
    locking::MutexLock guard(g_endLock);
    g_ended = false;
  }
  g_thread.reset(new std::thread(&runHookThread));
}

void stopKeyboardHook() {
  if (platform::HHOOK hook = g_hook.exchange(nullptr)) platform::UnhookWindowsHookEx(hook);
  g_stop.store(1);
  platform::PostThreadMessageW(g_threadId.load(), platform::WM_QUIT, 0, 0);
  if (g_thread && g_thread->joinable()) {
    bool ended = false;
    {
      locking::MutexLock lock(g_endLock);
      ended = platform::currentClock().waitFor(g_endChanged, lock.unique(), kStopWaitMs, [] {
        g_endLock.assertHeld();
        return g_ended;
      });
    }
    if (ended) {
      g_thread->join();
    } else {
      // Left to its owner, which joins it at the process's end.
      g_abandoned = true;
    }
  }
  g_hook.store(nullptr);
}

int msgThread() {
  g_threadId.store(platform::GetCurrentThreadId());
  if (g_hook.load() != nullptr) {
    ConsolePrintf("msgThread exit!\r\n");
    return 0;
  }
  platform::HHOOK hook = platform::SetWindowsHookExW(platform::WH_KEYBOARD_LL, &KeyboardHookProc, nullptr, 0);
  if (hook == nullptr) {
    ConsolePrintf("set hook failed!%d;%d\r\n", 0, 0);
    return -1;
  }
  g_hook.store(hook);
  ConsolePrintf("msgThread begin!\r\n");
  platform::MSG msg;
  while (g_stop.load() == 0) {
    const int got = platform::GetMessageW(&msg, nullptr, 0, 0);
    if (got < 0) break;
    if (got > 0) {
      platform::TranslateMessage(&msg);
      platform::DispatchMessageW(&msg);
    }
  }
  // A stop that came while the hook was being installed found no hook to
  // remove: it goes with the thread.
  if (platform::HHOOK left = g_hook.exchange(nullptr)) platform::UnhookWindowsHookEx(left);
  ConsolePrintf("msgThread exit!\r\n");
  return 0;
}

LRESULT KeyboardHookProc(int nCode, WPARAM wParam, LPARAM lParam) {
  if (nCode == platform::HC_ACTION && wParam == platform::WM_KEYDOWN) {
    const platform::KBDLLHOOKSTRUCT* key = reinterpret_cast<const platform::KBDLLHOOKSTRUCT*>(lParam);
    g_leftCtrl = (platform::GetAsyncKeyState(platform::VK_LCONTROL) & 0x8000) != 0;
    switch (key->vkCode) {
      case platform::VK_DELETE:
        sendHotKey(HOTKEY_DELETE);
        ConsolePrintf("delete!\r\n");
        break;
      case 0x58:  // X
        if (g_leftCtrl) {
          sendHotKey(HOTKEY_CUT);
          ConsolePrintf("ctrl X!\r\n");
        }
        break;
      case 0x43:  // C
        if (g_leftCtrl) {
          sendHotKey(HOTKEY_COPY);
          ConsolePrintf("ctrl C!\r\n");
        }
        break;
      case 0x56:  // V
        if (g_leftCtrl) {
          sendHotKey(HOTKEY_PASTE);
          ConsolePrintf("ctrl V!\r\n");
        }
        break;
      default:
        break;
    }
  }
  return platform::CallNextHookEx(g_hook.load(), nCode, wParam, lParam);
}

void setHotKeySender(HotKeySender sender) { g_sender.store(sender); }

bool resetKeyboardHookForTest() {
  if (g_thread && g_thread->joinable()) {
    locking::MutexLock lock(g_endLock);
    if (!g_ended) return false;
    lock.unlock();
    g_thread->join();
  }
  const bool ended = !g_abandoned;
  g_thread.reset();
  g_abandoned = false;
  g_hook.store(nullptr);
  g_threadId.store(0);
  g_stop.store(0);
  return ended;
}

bool keyboardHookThreadEnded() {
  if (!g_thread || !g_thread->joinable()) return false;
  locking::MutexLock lock(g_endLock);
  return g_ended;
}
