/*
 * Reads single settings from a user context for the backup, replacing a null context or manager
 * with a fixed fallback so that callers need no checks of their own.
 */
#include "extensions/backup/BackupContextAccess.h"

#include "common/context/ConfigureMgr.h"
#include "common/context/SysConfigureMgr.h"
#include "common/context/UserContext.h"

namespace backupctx {

std::wstring dataFolder(UserContext* context) {
  if (context == nullptr || context->getConfigureMgr() == nullptr) return std::wstring();
  Configure* configure = context->getConfigureMgr()->getConfigure();
  return configure ? configure->userPath : std::wstring();
}

int uploadFilterPeriod(UserContext* context) {
  if (context == nullptr || context->getConfigureMgr() == nullptr) return kDefaultUploadFilterPeriod;
  Configure* configure = context->getConfigureMgr()->getConfigure();
  // Without a Configure the fallback is 10080 minutes, which is seven days.
  return configure ? configure->uploadFilterPeriod : kDefaultUploadFilterPeriod;
}

bool isBackupDisableAttr(UserContext* context, uint32_t attributes) {
  // Forwards to the overload below, so both share one rule and a null context gives false.
  return isBackupDisableAttr(context != nullptr ? context->getSysConfigureMgr() : nullptr, attributes);
}

bool isBackupDisableAttr(SysConfigureMgr* sys, uint32_t attributes) {
  return sys != nullptr && sys->isBackupDisableAttr(static_cast<int>(attributes));
}

}  // namespace backupctx
