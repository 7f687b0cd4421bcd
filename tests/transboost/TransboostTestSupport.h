// Helpers of the program's own tests: a child process run to its end with a
// changed environment, and a private X server (Xvfb) for the keyboard hook.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tbtest {

// Runs `argv` (argv[0] a path) with the environment of this process plus
// `env` ("NAME=value" entries replace variables of that name). Returns the
// exit code; 128 + the signal when it was ended by one; -1 when it could not
// be started or did not end within `timeoutSeconds` (it is then killed).
int runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutSeconds = 60);

// True when Xvfb is installed.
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

}  // namespace tbtest
