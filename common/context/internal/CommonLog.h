// The log of libVDCommon.so ("VendrelCommon.log"), started by the
// user-context manager and stopped when it is released.
#pragma once

namespace vdcommon {

// Sets the module's log up; 0 on success, -1 on failure.
int startCommonLog();

// Writes the shutdown banner and closes the module's log.
void stopCommonLog();

}  // namespace vdcommon
