#pragma once
// The explorer hot keys: the keyboard hook signals a key, and the manager's
// worker thread posts the explorer notifications of that key to the default
// context's notification manager, but only while the foreground window is
// one that a shell-integration client registered.
#include <cstdint>
#include <list>
#include <map>
#include <mutex>

#include "common/VDCommonExport.h"
#include "common/context/UserContextObserver.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/WorkerThread.h"

class NotifyMgr;
struct NOTIFY_PARAM;

// A window handle.
typedef int64_t HWND;

// The hot keys. A key signalled again before the worker handled it is
// handled once; pending keys are handled lowest value first, and
// HOTKEY_QUIT ends the worker.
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
  // Deletes the singleton, if any, once its worker handled the keys already
  // signalled; the worker is joined. Called on the worker itself, it stops
  // the worker and leaves the deletion to the next call from another thread.
  static void Uninstance();
  // The refresh window of the singleton when there is one; 0 when there is
  // none (none is made, nor its worker).
  static HWND RefreshHwndIfAny();

  // Signals `message` to the worker (an unknown value does nothing).
  void SendHotMessage(HOTKEY_MESSAGE message) EXCLUDES(pendingLock_);
  // Registers the parent of `window` with the current window last seen, and
  // makes the parent the current window; a window without a parent is
  // ignored.
  void SetCurHwnd(HWND window) EXCLUDES(mutex_);
  // The window handed out as the text of refresh notifications.
  void SetRefreshHwnd(HWND window) EXCLUDES(mutex_);
  HWND GetRefreshHwnd() EXCLUDES(mutex_);

  HotKeyMgr(const HotKeyMgr&) = delete;
  HotKeyMgr& operator=(const HotKeyMgr&) = delete;

 private:
  HotKeyMgr();
  virtual ~HotKeyMgr();

  // Under the singleton lock: the retired instance, unless called on its
  // worker.
  static HotKeyMgr* TakeRetired();
  // Handles the lowest pending key; posted once per key that became pending.
  void HandleNext() EXCLUDES(pendingLock_);
  // Whether the foreground window is registered; posts a refresh first when
  // the current window differs from the one it was registered with.
  bool IsCurrentTopWindows() EXCLUDES(mutex_);
  void NotifyMsg(NOTIFY_PARAM& param);

  // The hub's contexts in the hub's order, each with the notification
  // manager it holds, kept from the hub's notices: the first is the default
  // context, the one the keys are posted to. A context is taken out, and a
  // manager replaced, only once no post to it is under way.
  class Contexts : public UserContextObserver {
   public:
    void contextAdded(UserContext* context) override EXCLUDES(lock_);
    void contextRemoved(UserContext* context) override EXCLUDES(lock_);
    void notifyMgrInstalled(UserContext* context, NotifyMgr* manager) override EXCLUDES(lock_);
    // Posts `param` to the default context's notification manager; nothing
    // when the hub lists no context or that context holds no manager yet.
    void postToDefault(const NOTIFY_PARAM& param) EXCLUDES(lock_);

   private:
    struct Listed {
      UserContext* context;
      NotifyMgr* notifyMgr;  // null until the context holds one
    };
    locking::Mutex lock_;
    std::list<Listed> list_ GUARDED_BY(lock_);
  };

  static HotKeyMgr* mgr_;
  // An instance uninstanced on its own worker, deleted by the next call.
  static HotKeyMgr* retired_;

  locking::Mutex pendingLock_;
  unsigned pending_ GUARDED_BY(pendingLock_) = 0;  // bit k: key k signalled, not handled yet
  locking::Mutex mutex_;
  // Registered top window -> current window when it was registered.
  std::map<HWND, HWND> registered_ GUARDED_BY(mutex_);
  HWND current_ GUARDED_BY(mutex_) = 0;
  HWND refresh_ GUARDED_BY(mutex_) = 0;
  // Registered with the hub's observers for the manager's life.
  Contexts contexts_;
  // Declared last: it stops before the state its tasks use goes away.
  foundation::WorkerThread worker_;
};
