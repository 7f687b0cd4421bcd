#pragma once
// The configuration manager of a user context: the context's Configure
// record, filled from the program-wide Config.ini and the context's own
// Config.ini under the user-data folder.
#include <cstdint>
#include <functional>
#include <string>

#include "common/VDCommonExport.h"
#include "net/rest/Configure.h"

class UserContext;

class VDCOMMON_API ConfigureMgr {
 public:
  ConfigureMgr();
  ConfigureMgr(const ConfigureMgr&);
  ConfigureMgr& operator=(const ConfigureMgr&);
  virtual ~ConfigureMgr();

  // 1: writes the five saved keys to the context's Config.ini. 0; -1000 when
  // the context has no file yet; -9019 when its folder cannot be created.
  virtual int save() = 0;
  // 2: reads the context's Config.ini into the record. 0; -1000 when the
  // context has no file yet; -9009 when the file does not exist.
  virtual int load() = 0;
  // 3: the record itself, read and changed in place.
  virtual Configure* getConfigure() = 0;
  // 4: gives the context its own Config.ini (user-data root\parentId\id) and
  // loads it, or creates it when missing. -1000 when `id` is not positive.
  virtual int setUser(int64_t id, int64_t parentId) = 0;
  // 5: a copy of the record, taken while no load or update changes it.
  virtual Configure getConfigureCopy() = 0;
  // 6: runs `change` on the record while no reader copies it.
  virtual void updateConfigure(const std::function<void(Configure&)>& change) = 0;

  // A new manager for `context`; with a non-empty `path` ("/" read as "\")
  // that file is the context's Config.ini and is loaded at once when the
  // program-wide file exists.
  static ConfigureMgr* create(UserContext* context, const std::wstring& path);
};
