// The user-context manager's list of contexts.
#include "common/context/internal/UserContextMgrImpl.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <vector>

#include "common/context/ContextAssembly.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/RecordsTeam.h"

namespace {

const char* const kLogCategory = "UserContextMgr";

// One registered observer and the calls into it under way; its fields are
// read and written under observers().lock.
struct Registration {
  UserContextObserver* observer = nullptr;
  bool removed = false;
  int calls = 0;
};

// The registered observers, made on first use and kept for the process:
// they outlive every hub. The lock guards the list and the registrations;
// it is never held while an observer is called. Any thread registers,
// unregisters and tells the observers.
struct Observers {
  locking::Mutex lock;
  std::condition_variable idle;
  std::vector<std::shared_ptr<Registration>> list GUARDED_BY(lock);
};

Observers& observers() {
  static Observers instance;
  return instance;
}

// Calls `tell` with every registered observer, in the order of their
// registration, with no lock held. An observer unregistered meanwhile is
// skipped; its unregistration waits for a call that already began.
void tellObservers(const std::function<void(UserContextObserver*)>& tell) {
  Observers& o = observers();
  std::vector<std::shared_ptr<Registration>> registered;
  {
    locking::MutexLock guard(o.lock);
    registered = o.list;
  }
  for (const std::shared_ptr<Registration>& r : registered) {
    {
      locking::MutexLock guard(o.lock);
      if (r->removed) continue;
      ++r->calls;
    }
    tell(r->observer);
    locking::MutexLock guard(o.lock);
    if (--r->calls == 0) o.idle.notify_all();
  }
}

// Tells `observer` of a context now listed, and of its notification manager
// when it has one already.
void tellListed(UserContextObserver* observer, UserContext* context) {
  observer->contextAdded(context);
  if (NotifyMgr* notifyMgr = UserContextMgrImpl::installedNotifyMgr(*context)) {
    observer->notifyMgrInstalled(context, notifyMgr);
  }
}

}  // namespace

UserContextObserver::~UserContextObserver() = default;

void UserContextObserver::notifyMgrInstalled(UserContext*, NotifyMgr*) {}

namespace usercontexts {

namespace {

void registerObserver(UserContextObserver* observer) {
  Observers& o = observers();
  auto registration = std::make_shared<Registration>();
  registration->observer = observer;
  locking::MutexLock guard(o.lock);
  o.list.push_back(registration);
}

}  // namespace

void addObserver(UserContextObserver* observer) {
  if (observer == nullptr) return;
  auto* hub = dynamic_cast<UserContextMgrImpl*>(publishedUserContextMgr());
  if (hub == nullptr) {
    registerObserver(observer);
    return;
  }
  // With the hub's lock held no context is listed or taken out meanwhile,
  // so the observer hears of every listed context exactly once.
  locking::MutexLock hubGuard(hub->mutex_);
  registerObserver(observer);
  for (UserContext* context : hub->contexts_) tellListed(observer, context);
}

void removeObserver(UserContextObserver* observer) {
  Observers& o = observers();
  locking::MutexLock guard(o.lock);
  for (auto it = o.list.begin(); it != o.list.end();) {
    if ((*it)->observer != observer) {
      ++it;
      continue;
    }
    std::shared_ptr<Registration> registration = *it;
    it = o.list.erase(it);
    registration->removed = true;
    o.idle.wait(guard.unique(), [&] { return registration->calls == 0; });
  }
}

}  // namespace usercontexts

void UserContextMgrImpl::notifyAdded(UserContext* context) {
  tellObservers([context](UserContextObserver* observer) { tellListed(observer, context); });
}

void UserContextMgrImpl::notifyInstalled(UserContext* context, NotifyMgr* manager) {
  tellObservers([context, manager](UserContextObserver* observer) { observer->notifyMgrInstalled(context, manager); });
}

NotifyMgr* UserContextMgrImpl::installedNotifyMgr(UserContext& context) {
  return context.notifyMgr_.ptr.load(std::memory_order_acquire);
}

void UserContextMgrImpl::notifyRemoved(UserContext* context) {
  tellObservers([context](UserContextObserver* observer) { observer->contextRemoved(context); });
}

UserContextMgrImpl::UserContextMgrImpl() = default;

UserContextMgrImpl::~UserContextMgrImpl() {
  locking::MutexLock removing(removal_);
  std::list<UserContext*> contexts;
  {
    locking::MutexLock guard(mutex_);
    contexts.swap(contexts_);
  }
  // Outside the lock: a manager that asks the hub while it ends finds an
  // empty list instead of a lock it would wait on for ever.
  while (!contexts.empty()) {
    UserContext* newest = contexts.back();
    contexts.pop_back();
    notifyRemoved(newest);
    delete newest;
  }
}

UserContext* UserContextMgrImpl::findLocked(int64_t id) {
  for (UserContext* context : contexts_) {
    if (context->getContextId() == id) return context;
  }
  return nullptr;
}

UserContext* UserContextMgrImpl::getUserContext(int64_t id) {
  locking::MutexLock guard(mutex_);
  return findLocked(id);
}

UserContext* UserContextMgrImpl::getUserContext(const UserContextId& key) {
  locking::MutexLock guard(mutex_);
  if (contexts_.empty()) return nullptr;
  if (UserContext* found = findLocked(key.id)) return found;
  if (key.type == UserContext_OwnSpace) return nullptr;
  UserContext* parent = contexts_.front();
  switch (key.type) {
    case UserContext_Teamspace:
      return findTeamspaceLocked(key);
    case UserContext_Space4:
    case UserContext_Space16:
      return createChildLocked(parent, key.id, key.type, key.name);
    default:
      return nullptr;
  }
}

UserContext* UserContextMgrImpl::findTeamspaceLocked(const UserContextId& key) {
  // A teamspace context is made only for a teamspace that the server lists
  // among the first 100 memberships of the default context's user.
  UserContext* parent = contexts_.front();
  std::list<TeamspaceMembership> memberships;
  int64_t total = 0;
  if (parent->assembly_->listTeamspacesByUser(*parent, memberships, total, parent->getContextId(), 0, 100, "teamRole",
                                             "ASC") != 0) {
    return nullptr;
  }
  for (const TeamspaceMembership& membership : memberships) {
    if (membership.teamspace.id != key.id) continue;
    UserContext* child = createChildLocked(parent, key.id, key.type, key.name);
    if (child == nullptr) return nullptr;
    child->setContextId(membership.teamspace.id);
    child->setParentId(parent->getContextId());
    child->setType(UserContext_Teamspace);
    child->setName(Utility::utf8ToWide(membership.teamspace.name));
    return child;
  }
  return nullptr;
}

UserContext* UserContextMgrImpl::createChildLocked(UserContext* parent, int64_t id, UserContextType type,
                                                   const std::wstring& name) {
  UserContext* child = UserContextMgr::createUserContext(parent, id, type, name);
  if (child != nullptr) {
    contexts_.push_back(child);
    notifyAdded(child);
  }
  return child;
}

UserContext* UserContextMgrImpl::createUserContext(UserContext* parent, int64_t id, UserContextType type,
                                                   const std::wstring& name) {
  locking::MutexLock guard(mutex_);
  if (UserContext* found = findLocked(id)) return found;
  return createChildLocked(parent, id, type, name);
}

UserContext* UserContextMgrImpl::createUserContext(int64_t creationId) {
  locking::MutexLock guard(mutex_);
  UserContext* context = UserContextMgr::createUserContext(creationId);
  contexts_.push_back(context);
  notifyAdded(context);
  return context;
}

void UserContextMgrImpl::unlinkWithClonesLocked(UserContext* context, std::vector<UserContext*>& unlinked) {
  for (;;) {
    auto clone = std::find_if(contexts_.rbegin(), contexts_.rend(),
                              [context](UserContext* c) { return c->clonedFrom_ == context; });
    if (clone == contexts_.rend()) break;
    unlinkWithClonesLocked(*clone, unlinked);
  }
  contexts_.remove(context);
  unlinked.push_back(context);
}

int UserContextMgrImpl::removeUserContext(const UserContextId& key) {
  // One removal at a time: a context is never deleted while a context
  // cloned from it is still being taken apart by another removal.
  locking::MutexLock removing(removal_);
  std::vector<UserContext*> unlinked;
  {
    locking::MutexLock guard(mutex_);
    UserContext* found = findLocked(key.id);
    if (found == nullptr) return -1;
    unlinkWithClonesLocked(found, unlinked);
  }
  // Outside the list's lock: an observer may wait for the users of a context
  // (the engine's tasks) to let go of it, and those, like the engine's
  // schedule thread, may ask the hub meanwhile.
  for (UserContext* context : unlinked) {
    notifyRemoved(context);
    delete context;
  }
  VD_LOG_AS("UserContextMgrImpl::removeUserContext", LEVEL_EVENT, RC_OK, "context %lld removed.",
            static_cast<long long>(key.id));
  return 0;
}

UserContext* UserContextMgrImpl::getDefaultUserContext() {
  locking::MutexLock guard(mutex_);
  return contexts_.empty() ? nullptr : contexts_.front();
}
