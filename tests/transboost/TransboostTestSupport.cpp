/*
 * Runs a child process under a time limit. runChild() merges the environment, passes pointers into
 * its own copies of the strings to posix_spawn() and polls for the end through waitFor(). A child
 * that overruns is killed and then reaped, so it does not remain as a zombie.
 */
#include "tests/transboost/TransboostTestSupport.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

extern char** environ;

namespace tbtest {

namespace {

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  // Goes in after the inherited entries and so wins: "HOME=/a" from the process and "HOME=/b" from
  // `extra` leave only "HOME=/b".
  for (const std::string& entry : extra) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> out;
  for (const auto& v : vars) out.push_back(v.second);
  return out;
}

// The pointers lead into `texts`, which must outlive them unchanged. The closing null marks the
// end for posix_spawn().
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(&t[0]);
  out.push_back(nullptr);
  return out;
}

// Waits for `pid` at most `timeoutMs`; returns the wait status or -1.
int waitFor(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutSeconds) {
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = mergedEnvironment(env);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(vars);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argp[0], nullptr, nullptr, argp.data(), envp.data()) != 0) return -1;
  int status = waitFor(pid, timeoutSeconds * 1000);
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137, which an ordinary exit with code 137 would give too.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace tbtest
