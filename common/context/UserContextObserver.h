#pragma once
// Who keeps its own list of the hub's contexts: the hub tells every
// registered observer of each context it lists and of each context it takes
// out, before that context is deleted, in the order of registration.
// - contextAdded comes with the hub's lock held: the observer only updates
//   its list under its own lock and never calls the hub from it.
// - contextRemoved comes with no lock of the hub held, once the context has
//   left the hub's list: the observer may wait there until its own users of
//   the context have let go of it (they may call the hub meanwhile, but not
//   remove a context, since removals follow one another).
// - notifyMgrInstalled tells which notification manager a listed context
//   holds: right after contextAdded when the context has one already, and
//   whenever one is built or put into its slot later. It may come with the
//   hub's lock held, under the same rule as contextAdded. The manager lives
//   until contextRemoved, or until a later notifyMgrInstalled of the context
//   returned.
#include "common/VDCommonExport.h"

class NotifyMgr;
class UserContext;

class VDCOMMON_API UserContextObserver {
 public:
  virtual ~UserContextObserver();

  virtual void contextAdded(UserContext* context) = 0;
  // `context` is still alive and is deleted once every observer returned.
  virtual void contextRemoved(UserContext* context) = 0;
  // Does nothing unless overridden.
  virtual void notifyMgrInstalled(UserContext* context, NotifyMgr* manager);
};

namespace usercontexts {

// Registers `observer` and tells it at once of every context the current
// hub lists, in their order. A hub made later tells it of its own contexts
// as it makes them. Not to be called while holding the hub's lock.
VDCOMMON_API void addObserver(UserContextObserver* observer);
// Unregisters `observer`; no call reaches it after this returns (a call
// under way is waited for, so not to be called from the observer's calls).
VDCOMMON_API void removeObserver(UserContextObserver* observer);

}  // namespace usercontexts
