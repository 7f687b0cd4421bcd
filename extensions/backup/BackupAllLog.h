// The log of libVDExtensions.so ("BackupAll.log"), started by the backup
// manager when it is created and stopped when it is released.
#pragma once

namespace vdextensions {

// Sets the module's log up; 0 on success, -1 on failure.
int startBackupLog();

// Writes the shutdown banner and closes the module's log.
void stopBackupLog();

}  // namespace vdextensions
