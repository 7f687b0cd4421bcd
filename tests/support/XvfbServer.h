// A private X server (Xvfb) for the tests of the X11 facilities (windows,
// the keyboard hook): each test starts its own on a free display number, so
// the tests need no DISPLAY of their own and run side by side.
#pragma once

#include <sys/types.h>

#include <string>

namespace vendrel {
namespace test {

// True when Xvfb is installed (scripts/install-deps.sh installs it).
bool xvfbInstalled();

// An Xvfb server on a free display number, ended with the object.
class XvfbServer {
 public:
  XvfbServer() = default;
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Starts the server and waits until it accepts clients. False on failure.
  bool start();
  // The display name (":<n>").
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace test
}  // namespace vendrel
