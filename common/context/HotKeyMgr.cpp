// The hot-key manager.
#include "common/context/HotKeyMgr.h"

#include <cinttypes>
#include <cstdio>
#include <future>
#include <utility>

#include "common/context/NotifyMgr.h"
#include "foundation/ThreadAnnotations.h"
#include "platform/Window.h"

namespace {

constexpr int kKeyCount = HOTKEY_QUIT + 1;

locking::Mutex& singletonLock() {
  static locking::Mutex lock;
  return lock;
}

// The console traces of the manager.
void trace(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

HotKeyMgr* HotKeyMgr::mgr_ = nullptr;
HotKeyMgr* HotKeyMgr::retired_ = nullptr;

HotKeyMgr* HotKeyMgr::TakeRetired() {
  if (retired_ == nullptr || retired_->worker_.onWorker()) return nullptr;
  return std::exchange(retired_, nullptr);
}

HotKeyMgr* HotKeyMgr::GetInstance() {
  HotKeyMgr* retired = nullptr;
  HotKeyMgr* instance = nullptr;
  {
    locking::MutexLock guard(singletonLock());
    retired = TakeRetired();
    if (mgr_ == nullptr) mgr_ = new HotKeyMgr();
    instance = mgr_;
  }
  delete retired;
  return instance;
}

void HotKeyMgr::Uninstance() {
  HotKeyMgr* retired = nullptr;
  HotKeyMgr* gone = nullptr;
  {
    locking::MutexLock guard(singletonLock());
    retired = TakeRetired();
    if (mgr_ != nullptr && mgr_->worker_.onWorker()) {
      // A worker cannot join itself: it stops after the key it handles,
      // and the next call from another thread deletes the instance. (Any
      // retired instance was taken above: its worker is another thread.)
      mgr_->worker_.stop();
      retired_ = std::exchange(mgr_, nullptr);
    } else {
      gone = std::exchange(mgr_, nullptr);
    }
  }
  delete retired;
  delete gone;
}

HWND HotKeyMgr::RefreshHwndIfAny() {
  // Under the singleton lock: the instance is not deleted meanwhile.
  locking::MutexLock guard(singletonLock());
  return mgr_ != nullptr ? mgr_->GetRefreshHwnd() : 0;
}

void HotKeyMgr::Contexts::contextAdded(UserContext* context) {
  locking::MutexLock guard(lock_);
  list_.push_back({context, nullptr});
}

void HotKeyMgr::Contexts::contextRemoved(UserContext* context) {
  locking::MutexLock guard(lock_);
  list_.remove_if([context](const Listed& listed) { return listed.context == context; });
}

void HotKeyMgr::Contexts::notifyMgrInstalled(UserContext* context, NotifyMgr* manager) {
  locking::MutexLock guard(lock_);
  for (Listed& listed : list_) {
    if (listed.context == context) listed.notifyMgr = manager;
  }
}

void HotKeyMgr::Contexts::postToDefault(const NOTIFY_PARAM& param) {
  // Under the lock: the hub waits here before it deletes the context.
  locking::MutexLock guard(lock_);
  if (list_.empty()) return;
  if (NotifyMgr* notifyMgr = list_.front().notifyMgr) notifyMgr->notify(param);
}

HotKeyMgr::HotKeyMgr() {
  // A failure to start the thread throws std::system_error out of GetInstance.
  worker_.start();
  usercontexts::addObserver(&contexts_);
}

HotKeyMgr::~HotKeyMgr() {
  // The keys signalled before run first (unless a HOTKEY_QUIT among them
  // ended the worker); then the worker is joined.
  if (!worker_.onWorker()) {
    std::promise<void> handled;
    if (worker_.post([&handled] { handled.set_value(); })) handled.get_future().wait();
  }
  worker_.stop();
  usercontexts::removeObserver(&contexts_);
  locking::MutexLock guard(mutex_);
  registered_.clear();
}

void HotKeyMgr::SendHotMessage(HOTKEY_MESSAGE message) {
  const int key = static_cast<int>(message);
  if (key < 0 || key >= kKeyCount) return;
  {
    locking::MutexLock guard(pendingLock_);
    const unsigned bit = 1u << key;
    if ((pending_ & bit) != 0) return;  // its handling is already on the way
    pending_ |= bit;
  }
  worker_.post([this] { HandleNext(); });
}

void HotKeyMgr::SetCurHwnd(HWND window) {
  const HWND parent = platform::GetParent(window);
  if (parent == 0) return;
  locking::MutexLock guard(mutex_);
  registered_[parent] = current_;
  std::printf("set cur hwnd:%" PRId64 "\r\n", parent);
  std::fflush(stdout);
  current_ = parent;
}

void HotKeyMgr::SetRefreshHwnd(HWND window) {
  locking::MutexLock guard(mutex_);
  refresh_ = window;
}

HWND HotKeyMgr::GetRefreshHwnd() {
  locking::MutexLock guard(mutex_);
  return refresh_;
}

bool HotKeyMgr::IsCurrentTopWindows() {
  const HWND foreground = platform::GetForegroundWindow();
  bool refresh = false;
  bool registered = false;
  {
    locking::MutexLock guard(mutex_);
    auto found = registered_.find(foreground);
    registered = found != registered_.end();
    if (registered) {
      std::printf("cur hwnd:%" PRId64 " sel:%" PRId64 "\r\n", current_, found->second);
      std::fflush(stdout);
      refresh = current_ != found->second;
    }
    current_ = foreground;
  }
  if (refresh) {
    NOTIFY_PARAM param;
    param.code = HOTKEY_NOTIFY_REFRESH;
    param.param1 = std::to_wstring(foreground);
    NotifyMsg(param);
    trace("reresh explorer!\r\n");
  }
  return registered;
}

void HotKeyMgr::NotifyMsg(NOTIFY_PARAM& param) { contexts_.postToDefault(param); }

void HotKeyMgr::HandleNext() {
  int message = 0;
  {
    locking::MutexLock guard(pendingLock_);
    if (pending_ == 0) return;
    while ((pending_ & (1u << message)) == 0) ++message;
    pending_ &= ~(1u << message);
  }
  if (message == HOTKEY_QUIT) {
    worker_.stop();  // on the worker: the keys queued behind are dropped
    return;
  }
  if (!IsCurrentTopWindows()) {
    trace("no top windows!\r\n");
    return;
  }
  NOTIFY_PARAM param;
  const char* text = "";
  switch (message) {
    case HOTKEY_DELETE:
      param.code = HOTKEY_NOTIFY_DELETE;
      text = "delete!\r\n";
      break;
    case HOTKEY_COPY:
      param.code = HOTKEY_NOTIFY_COPY;
      text = "copy!\r\n";
      break;
    case HOTKEY_CUT:
      param.code = HOTKEY_NOTIFY_CUT;
      text = "cut!\r\n";
      break;
    case HOTKEY_PASTE:
      param.code = HOTKEY_NOTIFY_PASTE;
      text = "paste!\r\n";
      break;
    default:
      return;
  }
  NotifyMsg(param);
  trace(text);
}
