#pragma once
// The server's system configuration of a context: what the administrator
// excludes from backup.
#include <list>
#include <string>

#include "common/VDCommonExport.h"

// The server's name filter: three ";"-separated lists as the server sends them.
struct VDCOMMON_API SysFilter {
  std::wstring nameFilter;
  std::wstring nameStartWith;
  std::wstring nameEndWith;
};

class VDCOMMON_API SysConfigureMgr {
 public:
  SysConfigureMgr();
  SysConfigureMgr(const SysConfigureMgr&);
  SysConfigureMgr& operator=(const SysConfigureMgr&);
  virtual ~SysConfigureMgr();

  virtual int getBackupDisableList(std::list<std::wstring>& folders) = 0;  // 1
  virtual bool isBackupDisable(const std::wstring& path) = 0;              // 2
  virtual bool isBackupDisableAttr(int attributes) = 0;                    // 3
  virtual SysFilter getSysFilter() = 0;                                    // 4
};
