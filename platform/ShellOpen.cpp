// The desktop opener started without a shell.
#include "platform/ShellOpen.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/LastError.h"

// Runs the opener as a child process and turns its end into a Windows error code, blocking the
// calling thread until then.
extern char** environ;

namespace platform {

DWORD shellOpen(const std::string& target) {
  const char* override = std::getenv("VENDREL_OPEN_PROGRAM");
  const std::string program = override != nullptr && *override != '\0' ? override : "xdg-open";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(const_cast<char*>(target.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (spawned != 0) return setLastErrorFromErrno(spawned);

  int status = 0;
  pid_t waited;
  do {
    // A signal can interrupt the wait; trying again keeps the child from being left unreaped.
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return setLastErrorFromErrno(errno);
  // A child killed by a signal fails the first test and counts as a failure too.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ERROR_SUCCESS;
  SetLastError(ERROR_GEN_FAILURE);
  return ERROR_GEN_FAILURE;
}

}  // namespace platform
