// The log of libVDExtensions.so ("BackupAll.log"), started by the backup
// manager when it is created and stopped when it is released.
#pragma once

#include "extensions/VDExtensionsExport.h"

namespace vdextensions {

// Sets the module's log up; 0 on success, -1 on failure.
VDEXTENSIONS_API int startBackupLog();

// Writes the shutdown banner and closes the module's log.
VDEXTENSIONS_API void stopBackupLog();

}  // namespace vdextensions
