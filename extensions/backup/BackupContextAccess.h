// What the backup reads of a user context: its data folder, the re-upload
// period of mail-store files and the server's attribute exclusions.
#pragma once

#include <cstdint>
#include <string>

class SysConfigureMgr;
class UserContext;

namespace backupctx {

// Default of CONFIGURE UploadFilterPeriod, in minutes.
constexpr int kDefaultUploadFilterPeriod = 10080;

// The context's data folder, without a trailing "\"; empty without a context.
std::wstring dataFolder(UserContext* context);

// CONFIGURE UploadFilterPeriod of the context, in minutes.
int uploadFilterPeriod(UserContext* context);

// True when the server's settings of the context keep files with these
// attributes out of backups; false without a context.
bool isBackupDisableAttr(UserContext* context, uint32_t attributes);
// The same with the context's settings manager, taken when the caller was
// made; false without one.
bool isBackupDisableAttr(SysConfigureMgr* sys, uint32_t attributes);

}  // namespace backupctx
