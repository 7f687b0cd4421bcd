// The backup setting that the UI sends to SetBackupSetting, as the service
// reads it before handing it to the backup manager.
#pragma once

#include <list>
#include <string>

namespace transboost {

struct BackupSettingParam {
  std::list<std::wstring> rootPathList;  // folders to back up
  int periodType = 0;                    // 0 interval, 1 daily, 2 weekly, 3 monthly
  bool isClear = false;                  // clear the backup databases first
  std::wstring time;                     // start time of a scheduled backup
  std::list<std::wstring> filter;        // folders kept out of the backup
  std::wstring remoteRoot;               // name of the remote root folder
};

// Reads the UI's JSON setting. A key of another JSON type counts as missing.
// Returns 0, or -1 when the text is not JSON or its root is not an object.
int parseBackupSetting(const std::string& json, BackupSettingParam& param);

// The period text handed to the manager: empty for the interval type,
// otherwise the setting's time when it holds a ":", else "12:00".
std::wstring backupPeriodText(const BackupSettingParam& param);

}  // namespace transboost
