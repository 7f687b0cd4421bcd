#pragma once
// The user-context manager: the contexts in the order of their creation (the
// first is the default context) under one mutex. Any thread looks contexts
// up, creates and removes them; the process's stop deletes the manager.
#include <list>
#include <vector>

#include "common/context/UserContext.h"
#include "common/context/UserContextObserver.h"
#include "foundation/ThreadAnnotations.h"

class UserContextMgrImpl : public UserContextMgr {
 public:
  UserContextMgrImpl();
  // Deletes every context, newest first: a child goes before the context it
  // was cloned from, whose managers it shares.
  ~UserContextMgrImpl() override;

  UserContext* getUserContext(int64_t id) override EXCLUDES(mutex_);
  UserContext* getUserContext(const UserContextId& key) override EXCLUDES(mutex_);
  UserContext* createUserContext(UserContext* parent, int64_t id, UserContextType type,
                                 const std::wstring& name) override EXCLUDES(mutex_);
  UserContext* createUserContext(int64_t creationId) override EXCLUDES(mutex_);
  int removeUserContext(const UserContextId& key) override EXCLUDES(mutex_, removal_);
  UserContext* getDefaultUserContext() override EXCLUDES(mutex_);

 private:
  UserContext* findLocked(int64_t id) REQUIRES(mutex_);
  UserContext* createChildLocked(UserContext* parent, int64_t id, UserContextType type, const std::wstring& name)
      REQUIRES(mutex_);
  UserContext* findTeamspaceLocked(const UserContextId& key) REQUIRES(mutex_);
  // Takes `context` and, first, every context cloned from it (newest first)
  // out of the list and appends them to `unlinked` in that order, the order
  // in which they are to be deleted.
  void unlinkWithClonesLocked(UserContext* context, std::vector<UserContext*>& unlinked) REQUIRES(mutex_);

  // Tells the observers of a context now listed / about to be deleted.
  static void notifyAdded(UserContext* context);
  static void notifyRemoved(UserContext* context);
  friend void usercontexts::addObserver(UserContextObserver* observer);

 public:
  // Tells the observers that `context` now holds `manager` as its
  // notification manager (built by its accessor, or put in its slot).
  static void notifyInstalled(UserContext* context, NotifyMgr* manager);
  // The notification manager `context` holds, without building one.
  static NotifyMgr* installedNotifyMgr(UserContext& context);

 private:

  locking::Mutex mutex_;
  std::list<UserContext*> contexts_ GUARDED_BY(mutex_);
  // Held by a removal from the unlinking to the last deletion (and by the
  // destructor), without mutex_: removals follow one another. It guards no
  // member.
  locking::Mutex removal_;
};

// The manager getInstance hands out, or null; never creates one.
UserContextMgr* publishedUserContextMgr();
