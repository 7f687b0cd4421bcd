// Starting a program without waiting for it, in the manner of CreateProcessW
// without handle inheritance: the program is found on PATH (posix_spawnp),
// every argument is passed as one argument of its own, never through a shell.
#pragma once

#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace platform {

// Starts `program` with `arguments` and returns at once: 0 when it started,
// else the Windows error code of the failed start (ERROR_FILE_NOT_FOUND when
// there is no such program; ERROR_INVALID_PARAMETER for an empty name), also
// set as the last error. The child is left to run on its own; it is reaped
// when this process ends.
DWORD startProgram(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace platform
