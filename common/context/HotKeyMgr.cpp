// The hot-key manager.
#include "common/context/HotKeyMgr.h"

#include <cinttypes>
#include <cstdio>

#include "common/context/NotifyMgr.h"
#include "common/context/UserContext.h"
#include "platform/EventSet.h"
#include "platform/Window.h"

namespace {

constexpr int kEventCount = HOTKEY_QUIT + 1;

std::mutex& singletonLock() {
  static std::mutex lock;
  return lock;
}

// The console traces of the manager.
void trace(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

HotKeyMgr* HotKeyMgr::mgr_ = nullptr;

HotKeyMgr* HotKeyMgr::GetInstance() {
  std::lock_guard<std::mutex> guard(singletonLock());
  if (mgr_ == nullptr) mgr_ = new HotKeyMgr();
  return mgr_;
}

void HotKeyMgr::Uninstance() {
  std::lock_guard<std::mutex> guard(singletonLock());
  delete mgr_;
  mgr_ = nullptr;
}

HotKeyMgr::HotKeyMgr() { Init(); }

HotKeyMgr::~HotKeyMgr() {
  Uninit();
  std::lock_guard<std::mutex> guard(mutex_);
  registered_.clear();
}

void HotKeyMgr::Init() {
  if (!events_) events_.reset(new platform::AutoResetEventSet(kEventCount));
  // A failure to start the thread throws std::system_error out of GetInstance.
  worker_ = std::thread(&HotKeyMgr::workthread, this);
}

void HotKeyMgr::Uninit() {
  if (!events_) return;
  events_->set(HOTKEY_QUIT);
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  events_.reset();
}

void HotKeyMgr::SendHotMessage(HOTKEY_MESSAGE message) {
  if (events_) events_->set(static_cast<int>(message));
}

void HotKeyMgr::SetCurHwnd(HWND window) {
  const HWND parent = platform::GetParent(window);
  if (parent == 0) return;
  std::lock_guard<std::mutex> guard(mutex_);
  registered_[parent] = current_;
  std::printf("set cur hwnd:%" PRId64 "\r\n", parent);
  std::fflush(stdout);
  current_ = parent;
}

void HotKeyMgr::SetRefreshHwnd(HWND window) {
  std::lock_guard<std::mutex> guard(mutex_);
  refresh_ = window;
}

HWND HotKeyMgr::GetRefreshHwnd() {
  std::lock_guard<std::mutex> guard(mutex_);
  return refresh_;
}

bool HotKeyMgr::IsCurrentTopWindows() {
  const HWND foreground = platform::GetForegroundWindow();
  bool refresh = false;
  bool registered = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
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

void HotKeyMgr::NotifyMsg(NOTIFY_PARAM& param) {
  UserContext* context = UserContextMgr::getInstance()->getDefaultUserContext();
  if (context == nullptr) return;
  if (NotifyMgr* notifyMgr = context->getNotifyMgr()) notifyMgr->notify(param);
}

void HotKeyMgr::workthread() {
  for (;;) {
    const int message = events_->waitAny();
    if (message == HOTKEY_QUIT) return;
    if (!IsCurrentTopWindows()) {
      trace("no top windows!\r\n");
      continue;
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
        continue;
    }
    NotifyMsg(param);
    trace(text);
  }
}
