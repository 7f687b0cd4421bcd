#pragma once
// A work-mode manager's listener list, for a party that the context lets go
// before the manager (the transfer engine): it is asked before each change
// from the time it adds itself, and takes itself out when it goes. The
// assembly hands this to such a party when it builds it.
class IWorkModeChangeNotify;

class WorkModeListeners {
 public:
  // Adds `listener` (null is ignored) after those already listed.
  virtual void addListener(IWorkModeChangeNotify* listener) = 0;
  // Takes `listener` out; no change asks it after this returns (a change
  // asking it meanwhile is waited for, so not to be called from its answer).
  virtual void removeListener(IWorkModeChangeNotify* listener) = 0;

 protected:
  ~WorkModeListeners() = default;
};
