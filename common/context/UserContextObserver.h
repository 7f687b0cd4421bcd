#pragma once
// Who keeps its own list of the hub's contexts: the hub tells every
// registered observer of each context it lists and of each context it takes
// out, before that context is deleted. The calls come with the hub's lock
// held (and the lock of the registered list): an observer only updates its
// list under its own lock and never calls the hub from them.
#include "common/VDCommonExport.h"

class UserContext;

class VDCOMMON_API UserContextObserver {
 public:
  virtual ~UserContextObserver();

  virtual void contextAdded(UserContext* context) = 0;
  // `context` is still alive and is deleted once every observer returned.
  virtual void contextRemoved(UserContext* context) = 0;
};

namespace usercontexts {

// Registers `observer` and tells it at once of every context the current
// hub lists, in their order. A hub made later tells it of its own contexts
// as it makes them. Not to be called while holding the hub's lock.
VDCOMMON_API void addObserver(UserContextObserver* observer);
// Unregisters `observer`; no call reaches it after this returns.
VDCOMMON_API void removeObserver(UserContextObserver* observer);

}  // namespace usercontexts
