#pragma once
// The explorer hot keys: the keyboard hook signals one event per key, and a
// worker thread posts the explorer notifications of that key to the default
// context's notification manager, but only while the foreground window is
// one that a shell-integration client registered.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/VDCommonExport.h"

namespace platform {
class AutoResetEventSet;
}
struct NOTIFY_PARAM;

// A window handle.
typedef int64_t HWND;

// The hot keys, and the index of the event that carries each.
enum HOTKEY_MESSAGE : int {
  HOTKEY_DELETE = 0,
  HOTKEY_COPY = 1,
  HOTKEY_CUT = 2,
  HOTKEY_PASTE = 3,
  HOTKEY_QUIT = 4,
};

// Explorer notification codes posted for the hot keys.
enum HotKeyNotifyCode : int {
  HOTKEY_NOTIFY_DELETE = 9216,
  HOTKEY_NOTIFY_COPY = 9472,
  HOTKEY_NOTIFY_PASTE = 9473,
  HOTKEY_NOTIFY_CUT = 9474,
  HOTKEY_NOTIFY_REFRESH = 8704,
};

class VDCOMMON_API HotKeyMgr {
 public:
  // The singleton, created (with its worker) on the first call.
  static HotKeyMgr* GetInstance();
  // Deletes the singleton, if any: the worker ends at once.
  static void Uninstance();

  // Signals the event of `message` (an unknown value does nothing).
  void SendHotMessage(HOTKEY_MESSAGE message);
  // Registers the parent of `window` with the current window last seen, and
  // makes the parent the current window; a window without a parent is
  // ignored.
  void SetCurHwnd(HWND window);
  // The window handed out as the text of refresh notifications.
  void SetRefreshHwnd(HWND window);
  HWND GetRefreshHwnd();

  HotKeyMgr(const HotKeyMgr&) = delete;
  HotKeyMgr& operator=(const HotKeyMgr&) = delete;

 private:
  HotKeyMgr();
  virtual ~HotKeyMgr();

  void Init();
  void Uninit();
  void workthread();
  // Whether the foreground window is registered; posts a refresh first when
  // the current window differs from the one it was registered with.
  bool IsCurrentTopWindows();
  void NotifyMsg(NOTIFY_PARAM& param);

  static HotKeyMgr* mgr_;

  std::unique_ptr<platform::AutoResetEventSet> events_;
  std::thread worker_;
  std::mutex mutex_;                 // registered windows, current window, refresh window
  std::map<HWND, HWND> registered_;  // registered top window -> current window when registered
  HWND current_ = 0;
  HWND refresh_ = 0;
};
