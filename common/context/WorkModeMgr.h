#pragma once
// The work mode of the own space (shared by its clones) and its listeners.
#include "common/VDCommonExport.h"

class UserContext;

// Work modes.
enum WorkMode : int {
  WorkMode_Online = 0,
  WorkMode_Offline = 1,
  WorkMode_Error = 2,
  WorkMode_Pause = 3,
  WorkMode_Initial = 4,
};

// A party asked before the work mode changes.
class VDCOMMON_API IWorkModeChangeNotify {
 public:
  // 0 accepts the new mode; any other value refuses it.
  virtual int changeWorkMode(const int& mode);
  virtual ~IWorkModeChangeNotify();
};

class VDCOMMON_API WorkModeMgr {
 public:
  WorkModeMgr();
  WorkModeMgr(const WorkModeMgr&);
  WorkModeMgr& operator=(const WorkModeMgr&);
  virtual ~WorkModeMgr();

  // 1: starts the change job for a mode 0 to 3 and returns 0 at once;
  // -1000 for any other value.
  virtual int setWorkMode(const int& mode) = 0;
  // 2: the current mode.
  virtual int getWorkMode() = 0;
  // 3: adds a listener (null is ignored); listeners are not owned.
  virtual void addNotify(IWorkModeChangeNotify* listener) = 0;

  static WorkModeMgr* create(UserContext* context);
};
