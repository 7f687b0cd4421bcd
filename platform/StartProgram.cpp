// Programs started without a shell and without waiting.
#include "platform/StartProgram.h"

#include <spawn.h>

#include "platform/LastError.h"

// Launches a program with the caller's arguments and environment and reports only whether the
// start worked, not how the program ends.
extern char** environ;

namespace platform {

DWORD startProgram(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  // The pointers borrow the caller's strings, which outlive the spawn call; the array needs the
  // closing null.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) return setLastErrorFromErrno(spawned);
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

}  // namespace platform
