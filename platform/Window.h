// Top-level windows in the manner of the Windows window functions the system
// calls (IsWindow; GetParent and GetForegroundWindow join later). A window
// handle is a signed 64-bit number, as the system stores it.
//
// The facility in use is chosen once: the X11 display named by DISPLAY when
// that variable is set (libX11 is loaded at run time), otherwise "no
// windows", where no handle names a window. Tests install a FakeWindowSystem.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace platform {

// The replaceable source of window facts.
class WindowSystem {
 public:
  virtual ~WindowSystem();

  // True when `handle` names a window that exists now.
  virtual bool isWindow(int64_t handle) = 0;
};

// The facility in use: the one a test installed, else the process's own
// (X11 when DISPLAY is set, else none).
WindowSystem& currentWindowSystem();

// Installs `system` (null restores the process's own). The caller keeps
// ownership and uninstalls it before destroying it.
void setWindowSystem(WindowSystem* system);

// IsWindow stand-in: true when `handle` names an existing window.
bool IsWindow(int64_t handle);

// A window system for tests: windows exist from create() until destroy().
class FakeWindowSystem : public WindowSystem {
 public:
  FakeWindowSystem();
  ~FakeWindowSystem() override;

  bool isWindow(int64_t handle) override;

  // Makes `handle` an existing window.
  void create(int64_t handle);
  // Makes `handle` name no window any more.
  void destroy(int64_t handle);

 private:
  std::mutex mutex_;
  std::set<int64_t> windows_;
};

}  // namespace platform
