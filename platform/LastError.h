// The per-thread "last error" of the Windows-style calls and the one table
// that turns errno values into Windows error codes.
#pragma once

#include <vector>

#include "platform/WinTypes.h"

namespace platform {

// Returns the calling thread's last error code (0 when none was set). One
// per thread for the whole process (VD_PROCESS_WIDE): a code set inside one
// module is read by its caller in another.
VD_PROCESS_WIDE DWORD GetLastError();

// Sets the calling thread's last error code.
VD_PROCESS_WIDE void SetLastError(DWORD code);

// Returns the Windows error code that stands for the errno value `err`
// (0 for 0; ERROR_GEN_FAILURE for values without an entry).
DWORD errnoToWin32(int err);

// Sets the last error from errno and returns the code that was set.
DWORD setLastErrorFromErrno(int err);

// Every error code this layer can hand out, ascending and without
// ERROR_SUCCESS: the codes of the errno table and the ones its calls set
// themselves. The language files explain each of them.
std::vector<DWORD> win32ErrorCodes();

}  // namespace platform
