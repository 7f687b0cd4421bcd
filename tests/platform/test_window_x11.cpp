// The window facility on X11, with real windows on a private Xvfb display:
// which handles name windows, the parents up to the top-level window (also
// inside a window manager's frame), and the foreground window.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <memory>

#include "platform/Window.h"
#include "tests/support/XvfbServer.h"

namespace {

class X11WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vendrel::test::xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(xvfb_.start());
    // The facility's connection and the test's are used by two threads.
    XInitThreads();
    x_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(x_, nullptr);
    root_ = DefaultRootWindow(x_);
    windows_ = platform::makeX11WindowSystem(xvfb_.display().c_str());
    ASSERT_NE(windows_, nullptr);
    platform::setWindowSystem(windows_.get());
  }

  void TearDown() override {
    platform::setWindowSystem(nullptr);
    windows_.reset();
    if (x_ != nullptr) XCloseDisplay(x_);
  }

  // A mapped window below `parent`, known to the server on return.
  Window create(Window parent) {
    Window window = XCreateSimpleWindow(x_, parent, 0, 0, 40, 30, 0, 0, 0);
    XMapWindow(x_, window);
    XSync(x_, False);
    return window;
  }

  void destroy(Window window) {
    XDestroyWindow(x_, window);
    XSync(x_, False);
  }

  static int64_t handle(Window window) { return static_cast<int64_t>(window); }

  vendrel::test::XvfbServer xvfb_;
  Display* x_ = nullptr;
  Window root_ = 0;
  std::unique_ptr<platform::WindowSystem> windows_;
};

TEST_F(X11WindowTest, HandlesNameWindowsFromCreationToDestruction) {
  const Window top = create(root_);
  const Window child = create(top);
  EXPECT_TRUE(platform::IsWindow(handle(top)));
  EXPECT_TRUE(platform::IsWindow(handle(child)));

  destroy(child);
  EXPECT_FALSE(platform::IsWindow(handle(child)));
  // Handles that name nothing, one whose low 32 bits name a window among
  // them; asking about them leaves the connection usable.
  for (int64_t none : {int64_t{0}, int64_t{-1}, int64_t{0x7ffffff0}, (int64_t{1} << 32) + handle(top)}) {
    EXPECT_FALSE(platform::IsWindow(none)) << none;
  }
  EXPECT_TRUE(platform::IsWindow(handle(top)));
}

TEST_F(X11WindowTest, ParentsEndAtTheTopLevelWindow) {
  const Window top = create(root_);
  const Window child = create(top);
  const Window grandchild = create(child);
  EXPECT_EQ(platform::GetParent(handle(grandchild)), handle(child));
  EXPECT_EQ(platform::GetParent(handle(child)), handle(top));
  EXPECT_EQ(platform::GetParent(handle(top)), 0) << "the root is no parent";

  // A window manager puts its client into a frame and marks it with
  // WM_STATE: the client is the top-level window, the frame no parent.
  const Window frame = create(root_);
  const Window client = create(root_);
  XReparentWindow(x_, client, frame, 0, 0);
  XSync(x_, False);
  EXPECT_EQ(platform::GetParent(handle(client)), handle(frame)) << "not managed yet";
  const Atom wmState = XInternAtom(x_, "WM_STATE", False);
  const long normalState[2] = {1, 0};
  XChangeProperty(x_, client, wmState, wmState, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(normalState), 2);
  XSync(x_, False);
  EXPECT_EQ(platform::GetParent(handle(client)), 0);
  const Window inClient = create(client);
  EXPECT_EQ(platform::GetParent(handle(inClient)), handle(client));

  destroy(grandchild);
  for (int64_t none : {handle(grandchild), int64_t{0}, (int64_t{1} << 32) + handle(child)}) {
    EXPECT_EQ(platform::GetParent(none), 0) << none;
  }
}

TEST_F(X11WindowTest, ForegroundIsTheActiveWindowElseTheFocusedOne) {
  EXPECT_EQ(platform::GetForegroundWindow(), 0) << "the focus follows the pointer at the start";
  const Window focused = create(root_);
  const Window active = create(root_);
  XSetInputFocus(x_, focused, RevertToParent, CurrentTime);
  XSync(x_, False);
  EXPECT_EQ(platform::GetForegroundWindow(), handle(focused));

  // A window manager's active window comes first.
  const Atom activeAtom = XInternAtom(x_, "_NET_ACTIVE_WINDOW", False);
  auto announce = [&](Window window) {
    XChangeProperty(x_, root_, activeAtom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&window), 1);
    XSync(x_, False);
  };
  announce(active);
  EXPECT_EQ(platform::GetForegroundWindow(), handle(active));
  announce(None);
  EXPECT_EQ(platform::GetForegroundWindow(), handle(focused)) << "no active window announced";

  XDeleteProperty(x_, root_, activeAtom);
  XSetInputFocus(x_, None, RevertToNone, CurrentTime);
  XSync(x_, False);
  EXPECT_EQ(platform::GetForegroundWindow(), 0);
  XSetInputFocus(x_, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(x_, False);
  EXPECT_EQ(platform::GetForegroundWindow(), 0);
}

}  // namespace
