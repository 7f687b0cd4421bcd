// The window facility: X11 through libX11 loaded at run time, or none.
#include "platform/Window.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

namespace platform {

namespace {

// No display: no handle names a window.
class NoWindowSystem : public WindowSystem {
 public:
  bool isWindow(int64_t) override { return false; }
};

// The few libX11 entry points the facility calls, with their C types kept
// opaque (Display*, Window = unsigned long, XWindowAttributes as raw bytes).
typedef void* (*XOpenDisplayFn)(const char*);
typedef int (*XCloseDisplayFn)(void*);
typedef int (*XGetWindowAttributesFn)(void*, unsigned long, void*);
typedef int (*XErrorHandlerFn)(void*, void*);
typedef XErrorHandlerFn (*XSetErrorHandlerFn)(XErrorHandlerFn);
typedef int (*XInitThreadsFn)();

// Ignores X protocol errors: asking about a window that is gone answers
// BadWindow, which must not end the process (libX11's default handler does).
int ignoreXError(void*, void*) { return 0; }

// X11: one connection to the display, used under a lock.
class X11WindowSystem : public WindowSystem {
 public:
  X11WindowSystem() {
    lib_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) return;
    auto initThreads = reinterpret_cast<XInitThreadsFn>(dlsym(lib_, "XInitThreads"));
    auto open = reinterpret_cast<XOpenDisplayFn>(dlsym(lib_, "XOpenDisplay"));
    close_ = reinterpret_cast<XCloseDisplayFn>(dlsym(lib_, "XCloseDisplay"));
    getAttributes_ = reinterpret_cast<XGetWindowAttributesFn>(dlsym(lib_, "XGetWindowAttributes"));
    auto setHandler = reinterpret_cast<XSetErrorHandlerFn>(dlsym(lib_, "XSetErrorHandler"));
    if (open == nullptr || close_ == nullptr || getAttributes_ == nullptr || setHandler == nullptr)
      return;
    if (initThreads != nullptr) initThreads();
    setHandler(&ignoreXError);
    display_ = open(nullptr);
  }

  ~X11WindowSystem() override {
    if (display_ != nullptr) close_(display_);
    // The library stays loaded: libX11 keeps process-wide state.
  }

  bool isWindow(int64_t handle) override {
    if (display_ == nullptr || handle <= 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // XWindowAttributes is well below 256 bytes on every ABI.
    alignas(16) unsigned char attributes[256];
    int ok = getAttributes_(display_, static_cast<unsigned long>(handle), attributes);
    return ok != 0;
  }

 private:
  void* lib_ = nullptr;
  void* display_ = nullptr;
  XCloseDisplayFn close_ = nullptr;
  XGetWindowAttributesFn getAttributes_ = nullptr;
  std::mutex mutex_;
};


WindowSystem& ownWindowSystem() {
  static WindowSystem* own = [] () -> WindowSystem* {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') return new X11WindowSystem();
    return new NoWindowSystem();
  }();
  return *own;
}

}  // namespace

// One installed window system per process, like the clock: a unique symbol
// that the dynamic linker binds to one object across the modules.
struct __attribute__((visibility("default"))) InstalledWindowSystem {
  static inline std::atomic<WindowSystem*> pointer{nullptr};
};

WindowSystem::~WindowSystem() = default;

WindowSystem& currentWindowSystem() {
  WindowSystem* installed = InstalledWindowSystem::pointer.load();
  return installed != nullptr ? *installed : ownWindowSystem();
}

void setWindowSystem(WindowSystem* system) { InstalledWindowSystem::pointer.store(system); }

bool IsWindow(int64_t handle) { return currentWindowSystem().isWindow(handle); }

FakeWindowSystem::FakeWindowSystem() = default;

FakeWindowSystem::~FakeWindowSystem() = default;

bool FakeWindowSystem::isWindow(int64_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  return windows_.count(handle) != 0;
}

void FakeWindowSystem::create(int64_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  windows_.insert(handle);
}

void FakeWindowSystem::destroy(int64_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  windows_.erase(handle);
}

}  // namespace platform
