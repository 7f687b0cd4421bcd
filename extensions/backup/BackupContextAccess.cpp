#include "extensions/backup/BackupContextAccess.h"

#if __has_include("common/context/UserContext.h")
#include "common/context/ConfigureMgr.h"
#include "common/context/SysConfigureMgr.h"
#include "common/context/UserContext.h"
#define VD_BACKUP_HAS_USER_CONTEXT 1
#endif

namespace backupctx {

#ifdef VD_BACKUP_HAS_USER_CONTEXT

std::wstring dataFolder(UserContext* context) {
  if (context == nullptr || context->getConfigureMgr() == nullptr) return std::wstring();
  Configure* configure = context->getConfigureMgr()->getConfigure();
  return configure ? configure->userPath : std::wstring();
}

int uploadFilterPeriod(UserContext* context) {
  if (context == nullptr || context->getConfigureMgr() == nullptr) return kDefaultUploadFilterPeriod;
  Configure* configure = context->getConfigureMgr()->getConfigure();
  return configure ? configure->uploadFilterPeriod : kDefaultUploadFilterPeriod;
}

bool isBackupDisableAttr(UserContext* context, uint32_t attributes) {
  if (context == nullptr || context->getSysConfigureMgr() == nullptr) return false;
  return context->getSysConfigureMgr()->isBackupDisableAttr(static_cast<int>(attributes));
}

#else

// The user context is not part of this build yet: no context can be given.
std::wstring dataFolder(UserContext*) { return std::wstring(); }

int uploadFilterPeriod(UserContext*) { return kDefaultUploadFilterPeriod; }

bool isBackupDisableAttr(UserContext*, uint32_t) { return false; }

#endif

}  // namespace backupctx
