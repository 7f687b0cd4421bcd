// Windows in the manner of the Windows window functions the system calls
// (IsWindow, GetParent, GetForegroundWindow). A window handle is a signed
// 64-bit number, as the system stores it; 0 names no window.
//
// The facility in use is chosen once: the X11 display named by DISPLAY when
// that variable is set (libX11 is loaded at run time), otherwise "no
// windows", where no handle names a window. Tests install a FakeWindowSystem.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ThreadAnnotations.h"

namespace platform {

// The replaceable source of window facts.
class WindowSystem {
 public:
  virtual ~WindowSystem();

  // True when `handle` names a window that exists now.
  virtual bool isWindow(int64_t handle) = 0;

  // The parent of window `handle`; 0 for a top-level window or no window.
  // A facility that knows no parents answers 0.
  virtual int64_t getParent(int64_t handle);

  // The window the user works in now; 0 when there is none. A facility that
  // knows no foreground window answers 0.
  virtual int64_t getForegroundWindow();

  // The titles (UTF-8) of the top-level windows and of the windows below
  // them, hidden ones included, in no fixed order; a window without a title
  // gives none. A facility that knows no titles answers none.
  virtual std::vector<std::string> windowTitles();
};

// The facility in use: the one a test installed, else the process's own
// (X11 when DISPLAY is set, else none).
WindowSystem& currentWindowSystem();

// Installs `system` (null restores the process's own). The caller keeps
// ownership and uninstalls it before destroying it.
void setWindowSystem(WindowSystem* system);

// The X11 facility on `display` (null: the display named by DISPLAY); null
// when libX11 cannot be loaded or the display cannot be opened. The process's
// own facility is made by it; tests use it for a display of their own.
std::unique_ptr<WindowSystem> makeX11WindowSystem(const char* display);

// IsWindow stand-in: true when `handle` names an existing window.
bool IsWindow(int64_t handle);

// GetParent stand-in: the parent window of `handle`, 0 when it has none.
int64_t GetParent(int64_t handle);

// GetForegroundWindow stand-in: the foreground window, 0 when there is none.
int64_t GetForegroundWindow();

// EnumWindows with GetWindowText in one: the titles of the windows.
std::vector<std::string> windowTitles();

// A window system for tests: windows exist from create() until destroy();
// a test sets their parents, titles and the foreground window. The test's
// thread sets; any thread of the code under test asks.
class FakeWindowSystem : public WindowSystem {
 public:
  FakeWindowSystem();
  ~FakeWindowSystem() override;

  bool isWindow(int64_t handle) override EXCLUDES(mutex_);
  int64_t getParent(int64_t handle) override EXCLUDES(mutex_);
  int64_t getForegroundWindow() override EXCLUDES(mutex_);
  std::vector<std::string> windowTitles() override EXCLUDES(mutex_);

  // Makes `handle` an existing window, a child of `parent` (0: top-level).
  void create(int64_t handle, int64_t parent = 0) EXCLUDES(mutex_);
  // Makes `handle` name no window any more (nor the foreground window).
  void destroy(int64_t handle) EXCLUDES(mutex_);
  // Makes `handle` the foreground window (0: none).
  void setForeground(int64_t handle) EXCLUDES(mutex_);
  // Gives the existing window `handle` the title `title` (empty: none).
  void setTitle(int64_t handle, const std::string& title) EXCLUDES(mutex_);

 private:
  locking::Mutex mutex_;
  std::map<int64_t, int64_t> windows_ GUARDED_BY(mutex_);  // window -> parent
  std::map<int64_t, std::string> titles_ GUARDED_BY(mutex_);
  int64_t foreground_ GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
