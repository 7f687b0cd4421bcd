// The shell clients' entry into the whole-disk backup: whether a local path
// may be offered for backup, and adding it to the backup task's selected
// paths with the schedule of the user's settings.
#include <list>
#include <set>
#include <shared_mutex>
#include <string>

#include "common/context/SysConfigureMgr.h"
#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "extensions/backup/BackupAllMgr.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "messageproxy/ThriftServiceImpl.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/WinTypes.h"
#include "rpchelpers/LanguageConf.h"
#include "rpchelpers/UserConfigReader.h"

namespace {

const char* const kLogCategory = "MessageProxy";

const wchar_t* const kLongPathPrefix = L"\\\\?\\";
const int kChineseLanguage = 2052;

}  // namespace

// True when no prefix of the path (the drive, then each folder level down to
// the whole path) is excluded from backups by its place or its attributes;
// false for a prefix that does not exist and while nobody is logged in.
bool ThriftServiceImpl::needAddFullBackup(const std::string& strPath) {
  UserContext* context = UserContextMgr::getInstance()->getDefaultUserContext();
  SysConfigureMgr* sysConfig = context != nullptr ? context->getSysConfigureMgr() : nullptr;
  if (sysConfig == nullptr) return false;
  const std::wstring path = Utility::utf8ToWide(strPath);
  std::wstring prefix = path.substr(0, 2);
  while (prefix != path) {
    const size_t slash = path.find(L'\\', prefix.size() + 1);
    prefix = slash == std::wstring::npos ? path : path.substr(0, slash);
    if (sysConfig->isBackupDisable(prefix)) {
      VD_LOG_AS("ThriftServiceImpl::needAddFullBackup", LEVEL_ERROR, RC_FAILED, "isBackupDisable path:%s",
                Utility::wideToAnsi(prefix).c_str());
      return false;
    }
    const std::wstring longForm = prefix.size() > 1 && prefix[1] == L'\\' ? prefix : kLongPathPrefix + prefix;
    const platform::DWORD attributes = platform::GetFileAttributesW(longForm);
    if (attributes == platform::INVALID_FILE_ATTRIBUTES) {
      VD_LOG_AS("ThriftServiceImpl::needAddFullBackup", LEVEL_ERROR, static_cast<int>(platform::GetLastError()),
                "failed to get attributes of %s.", Utility::wideToAnsi(prefix).c_str());
      return false;
    }
    if (sysConfig->isBackupDisableAttr(static_cast<int>(attributes))) {
      VD_LOG_AS("ThriftServiceImpl::needAddFullBackup", LEVEL_ERROR, RC_FAILED, "isBackupDisableAttr. path:%s",
                Utility::wideToAnsi(prefix).c_str());
      return false;
    }
  }
  return true;
}

// Adds the path to the backup task's selected paths (and takes it out of
// the excluded ones), with the daily schedule of the user's settings when
// automatic backup is on, else the interval schedule. 0 when added or
// selected already, the backup manager's code otherwise, -1 while nobody is
// logged in.
int32_t ThriftServiceImpl::addFullBackup(const std::string& strPath) {
  UserContext* context = UserContextMgr::getInstance()->getDefaultUserContext();
  if (context == nullptr) return RC_FAILED;
  // The UI service may release the manager or replace it (deleting its
  // databases) meanwhile: it waits until this call is done with it.
  locking::ReaderLock usingBackup(BackupAllMgr::usersLock());
  BackupAllMgr* backup = BackupAllMgr::getInstance(context);
  if (backup == nullptr) return RC_FAILED;
  const std::wstring path = Utility::utf8ToWide(strPath);
  std::set<std::wstring> selected;
  std::set<std::wstring> excluded;
  backup->getPathInfo(selected, excluded);
  if (selected.count(path) != 0) return 0;

  std::list<std::wstring> include(selected.begin(), selected.end());
  include.push_back(path);
  std::list<std::wstring> exclude;
  for (const std::wstring& excludedPath : excluded) {
    if (excludedPath != path) exclude.push_back(excludedPath);
  }

  BackupAllTaskInfo* live = backup->getTaskInfo();
  std::wstring rootName = live != nullptr ? live->getRemotePath() : std::wstring();
  if (rootName.empty()) {
    UserInfoMgr* userInfo = context->getUserInfoMgr();
    const std::wstring device = userInfo != nullptr ? userInfo->getDeviceName() : std::wstring();
    const std::wstring label = getLocalString(L"myspace_backup_folder_name");
    rootName = currentLanguage() == kChineseLanguage ? device + label : label + L" " + device;
  }

  int periodType = BA_PERIOD_INTERVAL;
  std::wstring period;
  if (UserConfigReader::readBool(L"SETTINGS", L"AutoBackup", false)) {
    const int hour = UserConfigReader::readInt(L"SETTINGS", L"ModifiedBackupTimeHour", 0);
    const int minute = UserConfigReader::readInt(L"SETTINGS", L"ModifiedBackupTimeMinute", 0);
    periodType = BA_PERIOD_DAILY;
    period = L"_" + std::to_wstring(hour) + L":" + std::to_wstring(minute);
  }
  return backup->setBackupTask(include, exclude, periodType, period, rootName);
}
