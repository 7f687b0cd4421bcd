/*
 * Wraps the log helpers that open and close the module's file log.
 */
#include "extensions/backup/BackupAllLog.h"

#include "foundation/LogAssist.h"

namespace vdextensions {

// Every nonzero result becomes -1, so callers can't see InitModuleLog's own code.
int startBackupLog() { return InitModuleLog(L"BackupAll.log") == 0 ? 0 : -1; }

void stopBackupLog() { CLogAssist::UnInitFileLog(); }

}  // namespace vdextensions
