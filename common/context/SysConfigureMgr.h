#pragma once
// The server's system configuration of a context: what the administrator
// excludes from backup.
#include <list>
#include <string>

#include "common/VDCommonExport.h"

class UserContext;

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

  // Each query fetches the server's rule on its first call (once for the
  // manager's life) and answers from memory afterwards.

  // 1: replaces `folders` with the excluded folders; 0.
  virtual int getBackupDisableList(std::list<std::wstring>& folders) = 0;
  // 2: true when `path` equals an excluded folder, whatever the case of its
  // letters (its sub-folders do not match).
  virtual bool isBackupDisable(const std::wstring& path) = 0;
  // 3: true when the file attributes share a bit with the excluded ones.
  virtual bool isBackupDisableAttr(int attributes) = 0;
  // 4: a copy of the server's name filter.
  virtual SysFilter getSysFilter() = 0;

  // A new manager for `context`, not initialised yet.
  static SysConfigureMgr* create(UserContext* context);
};
