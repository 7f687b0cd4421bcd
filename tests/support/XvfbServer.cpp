/*
 * Runs an Xvfb process and learns its display number through a pipe. start() gives the child the
 * write end as -displayfd and reads until a newline arrives, for at most 30 seconds. The
 * destructor sends SIGTERM, polls through ended() for up to ten seconds and then resorts to
 * SIGKILL. pid_ stays set when start() fails after the spawn, so that child is ended and reaped
 * too.
 */
#include "tests/support/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

extern char** environ;

namespace vendrel {
namespace test {

namespace {

// Waits for `pid` at most `timeoutMs`; true when it ended.
bool ended(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    // An error from waitpid() ends the wait at once and counts as not ended.
    if (got == pid || got < 0) return got == pid;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

bool xvfbInstalled() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }

bool XvfbServer::start() {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  std::vector<std::string> args = {
      "/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "640x480x24"};
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(&a[0]);
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // Xvfb's own messages stay out of the test output.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = ::posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(fds[0]);
    return false;
  }
  // Xvfb writes the display number once it accepts clients.
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Short slices let the loop look at the deadline even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[32];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    // The parent has closed its own write end, so a server that dies early shows up here as end of
    // file, well before the deadline.
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) return false;
  // "99\n" gives ":99".
  display_ = ":" + number.substr(0, number.find('\n'));
  return true;
}

XvfbServer::~XvfbServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!ended(pid_, 10000)) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace test
}  // namespace vendrel
