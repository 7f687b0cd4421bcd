// Opening an address with the desktop's preferred program, in the manner of
// ShellExecuteW with "open": "xdg-open" started directly (posix_spawnp), the
// address one argument of its own, never through a shell.
#pragma once

#include <string>

#include "platform/WinTypes.h"

namespace platform {

// Starts the opener with `target` as its one argument and waits for it to
// end (xdg-open hands the address to the browser and returns). The
// environment variable VENDREL_OPEN_PROGRAM names another program to start
// in its place (tests record the argument with it). Returns 0 when the
// program ran and exited with 0; the Windows error code of a failed start
// (ERROR_FILE_NOT_FOUND when there is no such program); ERROR_GEN_FAILURE
// when it exited with another status.
DWORD shellOpen(const std::string& target);

}  // namespace platform
