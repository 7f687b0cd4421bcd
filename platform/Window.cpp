// The window facility: X11 through libX11 loaded at run time, or none.
#include "platform/Window.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

#include "platform/ThreadAnnotations.h"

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
typedef int (*XQueryTreeFn)(void*, unsigned long, unsigned long*, unsigned long*, unsigned long**, unsigned int*);
typedef int (*XFreeFn)(void*);
typedef unsigned long (*XDefaultRootWindowFn)(void*);
typedef unsigned long (*XInternAtomFn)(void*, const char*, int);
typedef int (*XGetWindowPropertyFn)(void*, unsigned long, unsigned long, long, long, int, unsigned long, unsigned long*,
                                    int*, unsigned long*, unsigned long*, unsigned char**);
typedef int (*XGetInputFocusFn)(void*, unsigned long*, int*);

// The predefined X atoms of window properties (XA_WINDOW, XA_WM_NAME).
constexpr unsigned long kXaWindow = 33;
constexpr unsigned long kXaWmName = 39;

// Windows deeper than this below the root are not visited for titles.
constexpr int kMaxTitleDepth = 16;

// The X window a handle names, 0 for none. X ids have 29 bits: a larger
// handle names no window (the protocol would keep only its low 32 bits and
// reach another window).
unsigned long xWindowOf(int64_t handle) {
  constexpr int64_t kMaxXid = 0x1FFFFFFF;
  return handle > 0 && handle <= kMaxXid ? static_cast<unsigned long>(handle) : 0;
}

// Ignores X protocol errors: asking about a window that is gone answers
// BadWindow, which must not end the process (libX11's default handler does).
int ignoreXError(void*, void*) { return 0; }

// X11: one connection to the display, used under a lock. Any thread asks;
// the connection and the library's entry points are fixed at construction.
class X11WindowSystem : public WindowSystem {
 public:
  explicit X11WindowSystem(const char* display) {
    lib_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) return;
    auto initThreads = reinterpret_cast<XInitThreadsFn>(dlsym(lib_, "XInitThreads"));
    auto open = reinterpret_cast<XOpenDisplayFn>(dlsym(lib_, "XOpenDisplay"));
    close_ = reinterpret_cast<XCloseDisplayFn>(dlsym(lib_, "XCloseDisplay"));
    getAttributes_ = reinterpret_cast<XGetWindowAttributesFn>(dlsym(lib_, "XGetWindowAttributes"));
    auto setHandler = reinterpret_cast<XSetErrorHandlerFn>(dlsym(lib_, "XSetErrorHandler"));
    queryTree_ = reinterpret_cast<XQueryTreeFn>(dlsym(lib_, "XQueryTree"));
    free_ = reinterpret_cast<XFreeFn>(dlsym(lib_, "XFree"));
    defaultRoot_ = reinterpret_cast<XDefaultRootWindowFn>(dlsym(lib_, "XDefaultRootWindow"));
    internAtom_ = reinterpret_cast<XInternAtomFn>(dlsym(lib_, "XInternAtom"));
    getProperty_ = reinterpret_cast<XGetWindowPropertyFn>(dlsym(lib_, "XGetWindowProperty"));
    getInputFocus_ = reinterpret_cast<XGetInputFocusFn>(dlsym(lib_, "XGetInputFocus"));
    if (open == nullptr || close_ == nullptr || getAttributes_ == nullptr || setHandler == nullptr) return;
    if (initThreads != nullptr) initThreads();
    setHandler(&ignoreXError);
    display_ = open(display);
  }

  bool connected() const { return display_ != nullptr; }

  ~X11WindowSystem() override {
    if (display_ != nullptr) close_(display_);
    // The library stays loaded: libX11 keeps process-wide state.
  }

  bool isWindow(int64_t handle) override EXCLUDES(mutex_) {
    const unsigned long window = xWindowOf(handle);
    if (display_ == nullptr || window == 0) return false;
    locking::MutexLock lock(mutex_);
    // XWindowAttributes is well below 256 bytes on every ABI.
    alignas(16) unsigned char attributes[256];
    int ok = getAttributes_(display_, window, attributes);
    return ok != 0;
  }

  // The X parent; 0 for a window directly below the root and for a client
  // window the window manager manages (a top-level window, whatever frame
  // the manager put around it).
  int64_t getParent(int64_t handle) override EXCLUDES(mutex_) {
    const unsigned long window = xWindowOf(handle);
    if (display_ == nullptr || window == 0 || queryTree_ == nullptr || free_ == nullptr) return 0;
    locking::MutexLock lock(mutex_);
    if (hasWmStateLocked(window)) return 0;
    unsigned long root = 0, parent = 0;
    unsigned long* children = nullptr;
    unsigned int count = 0;
    if (queryTree_(display_, window, &root, &parent, &children, &count) == 0) return 0;
    if (children != nullptr) free_(children);
    return parent == 0 || parent == root ? 0 : static_cast<int64_t>(parent);
  }

  // The window manager's active window (_NET_ACTIVE_WINDOW of the root),
  // else the window with the input focus.
  int64_t getForegroundWindow() override EXCLUDES(mutex_) {
    if (display_ == nullptr) return 0;
    locking::MutexLock lock(mutex_);
    unsigned long root = rootLocked();
    if (root != 0 && internAtom_ != nullptr && getProperty_ != nullptr && free_ != nullptr) {
      unsigned long atom = internAtom_(display_, "_NET_ACTIVE_WINDOW", 1);
      unsigned long type = 0, items = 0, after = 0;
      int format = 0;
      unsigned char* data = nullptr;
      if (atom != 0 &&
          getProperty_(display_, root, atom, 0, 1, 0, kXaWindow, &type, &format, &items, &after, &data) == 0) {
        unsigned long active = 0;
        if (data != nullptr && type == kXaWindow && format == 32 && items == 1)
          active = *reinterpret_cast<unsigned long*>(data);
        if (data != nullptr) free_(data);
        if (active != 0) return static_cast<int64_t>(active);
      }
    }
    if (getInputFocus_ == nullptr) return 0;
    unsigned long focus = 0;
    int revert = 0;
    getInputFocus_(display_, &focus, &revert);
    // 0 is None, 1 PointerRoot: no window of its own.
    return focus > 1 && focus != root ? static_cast<int64_t>(focus) : 0;
  }

  // Every window below the root, depth first: _NET_WM_NAME, else WM_NAME.
  std::vector<std::string> windowTitles() override EXCLUDES(mutex_) {
    std::vector<std::string> titles;
    if (display_ == nullptr || queryTree_ == nullptr || free_ == nullptr || getProperty_ == nullptr ||
        internAtom_ == nullptr)
      return titles;
    locking::MutexLock lock(mutex_);
    unsigned long root = rootLocked();
    if (root == 0) return titles;
    const unsigned long netWmName = internAtom_(display_, "_NET_WM_NAME", 0);
    collectTitlesLocked(root, 0, netWmName, titles);
    return titles;
  }

 private:
  void collectTitlesLocked(unsigned long window, int depth, unsigned long netWmName, std::vector<std::string>& titles)
      REQUIRES(mutex_) {
    if (depth > 0) {
      std::string title;
      if ((netWmName != 0 && readTextPropertyLocked(window, netWmName, title) && !title.empty()) ||
          (readTextPropertyLocked(window, kXaWmName, title) && !title.empty()))
        titles.push_back(title);
    }
    if (depth >= kMaxTitleDepth) return;
    unsigned long root = 0, parent = 0;
    unsigned long* children = nullptr;
    unsigned int count = 0;
    if (queryTree_(display_, window, &root, &parent, &children, &count) == 0) return;
    std::vector<unsigned long> below(children, children + (children != nullptr ? count : 0));
    if (children != nullptr) free_(children);
    for (unsigned long child : below) collectTitlesLocked(child, depth + 1, netWmName, titles);
  }

  // The bytes of a text property of any type (a window gone meanwhile, or
  // without the property, gives false).
  bool readTextPropertyLocked(unsigned long window, unsigned long property, std::string& text) REQUIRES(mutex_) {
    unsigned long type = 0, items = 0, after = 0;
    int format = 0;
    unsigned char* data = nullptr;
    const unsigned long anyType = 0;
    if (getProperty_(display_, window, property, 0, 1024, 0, anyType, &type, &format, &items, &after, &data) != 0)
      return false;
    bool ok = data != nullptr && type != 0 && format == 8;
    if (ok) text.assign(reinterpret_cast<const char*>(data), items);
    if (data != nullptr) free_(data);
    return ok;
  }

  unsigned long rootLocked() REQUIRES(mutex_) { return defaultRoot_ != nullptr ? defaultRoot_(display_) : 0; }

  // True when the window carries WM_STATE, which window managers set on the
  // top-level client windows they manage.
  bool hasWmStateLocked(unsigned long window) REQUIRES(mutex_) {
    if (internAtom_ == nullptr || getProperty_ == nullptr) return false;
    unsigned long wmState = internAtom_(display_, "WM_STATE", 1);
    if (wmState == 0) return false;
    unsigned long type = 0, items = 0, after = 0;
    int format = 0;
    unsigned char* data = nullptr;
    const unsigned long anyType = 0;
    if (getProperty_(display_, window, wmState, 0, 0, 0, anyType, &type, &format, &items, &after, &data) != 0)
      return false;
    if (data != nullptr) free_(data);
    return type != 0;
  }

  void* lib_ = nullptr;
  void* display_ = nullptr;
  XCloseDisplayFn close_ = nullptr;
  XGetWindowAttributesFn getAttributes_ = nullptr;
  XQueryTreeFn queryTree_ = nullptr;
  XFreeFn free_ = nullptr;
  XDefaultRootWindowFn defaultRoot_ = nullptr;
  XInternAtomFn internAtom_ = nullptr;
  XGetWindowPropertyFn getProperty_ = nullptr;
  XGetInputFocusFn getInputFocus_ = nullptr;
  // Held by every call on display_ (one request stream); the *Locked helpers
  // run with it held.
  locking::Mutex mutex_;
};

WindowSystem& ownWindowSystem() {
  static WindowSystem* own = []() -> WindowSystem* {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') {
      if (std::unique_ptr<WindowSystem> x11 = makeX11WindowSystem(nullptr)) return x11.release();
    }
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

std::unique_ptr<WindowSystem> makeX11WindowSystem(const char* display) {
  std::unique_ptr<X11WindowSystem> x11(new X11WindowSystem(display));
  if (!x11->connected()) return nullptr;
  return x11;
}

int64_t WindowSystem::getParent(int64_t) { return 0; }

int64_t WindowSystem::getForegroundWindow() { return 0; }

std::vector<std::string> WindowSystem::windowTitles() { return {}; }

WindowSystem& currentWindowSystem() {
  WindowSystem* installed = InstalledWindowSystem::pointer.load();
  return installed != nullptr ? *installed : ownWindowSystem();
}

void setWindowSystem(WindowSystem* system) { InstalledWindowSystem::pointer.store(system); }

bool IsWindow(int64_t handle) { return currentWindowSystem().isWindow(handle); }

int64_t GetParent(int64_t handle) { return currentWindowSystem().getParent(handle); }

int64_t GetForegroundWindow() { return currentWindowSystem().getForegroundWindow(); }

std::vector<std::string> windowTitles() { return currentWindowSystem().windowTitles(); }

FakeWindowSystem::FakeWindowSystem() = default;

FakeWindowSystem::~FakeWindowSystem() = default;

bool FakeWindowSystem::isWindow(int64_t handle) {
  locking::MutexLock lock(mutex_);
  return windows_.count(handle) != 0;
}

int64_t FakeWindowSystem::getParent(int64_t handle) {
  locking::MutexLock lock(mutex_);
  auto found = windows_.find(handle);
  return found == windows_.end() ? 0 : found->second;
}

int64_t FakeWindowSystem::getForegroundWindow() {
  locking::MutexLock lock(mutex_);
  return foreground_;
}

void FakeWindowSystem::create(int64_t handle, int64_t parent) {
  locking::MutexLock lock(mutex_);
  windows_[handle] = parent;
}

void FakeWindowSystem::destroy(int64_t handle) {
  locking::MutexLock lock(mutex_);
  windows_.erase(handle);
  titles_.erase(handle);
  if (foreground_ == handle) foreground_ = 0;
}

void FakeWindowSystem::setForeground(int64_t handle) {
  locking::MutexLock lock(mutex_);
  foreground_ = handle;
}

std::vector<std::string> FakeWindowSystem::windowTitles() {
  locking::MutexLock lock(mutex_);
  std::vector<std::string> titles;
  for (const auto& entry : titles_) {
    if (windows_.count(entry.first) != 0 && !entry.second.empty()) titles.push_back(entry.second);
  }
  return titles;
}

void FakeWindowSystem::setTitle(int64_t handle, const std::string& title) {
  locking::MutexLock lock(mutex_);
  if (windows_.count(handle) != 0) titles_[handle] = title;
}

}  // namespace platform
