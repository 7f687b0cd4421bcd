// The user-context manager's list of contexts.
#include "common/context/internal/UserContextMgrImpl.h"

#include <algorithm>
#include <vector>

#include "common/context/ResourceHooks.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/RecordsTeam.h"

namespace {

const char* const kLogCategory = "UserContextMgr";

// The registered observers, made on first use and kept for the process:
// they outlive every hub.
struct Observers {
  std::mutex lock;
  std::vector<UserContextObserver*> list;
};

Observers& observers() {
  static Observers instance;
  return instance;
}

}  // namespace

UserContextObserver::~UserContextObserver() = default;

namespace usercontexts {

void addObserver(UserContextObserver* observer) {
  if (observer == nullptr) return;
  auto* hub = dynamic_cast<UserContextMgrImpl*>(publishedUserContextMgr());
  std::unique_lock<std::mutex> hubGuard;
  if (hub != nullptr) hubGuard = std::unique_lock<std::mutex>(hub->mutex_);
  Observers& o = observers();
  std::lock_guard<std::mutex> guard(o.lock);
  o.list.push_back(observer);
  if (hub == nullptr) return;
  for (UserContext* context : hub->contexts_) observer->contextAdded(context);
}

void removeObserver(UserContextObserver* observer) {
  Observers& o = observers();
  std::lock_guard<std::mutex> guard(o.lock);
  o.list.erase(std::remove(o.list.begin(), o.list.end(), observer), o.list.end());
}

}  // namespace usercontexts

void UserContextMgrImpl::notifyAdded(UserContext* context) {
  Observers& o = observers();
  std::lock_guard<std::mutex> guard(o.lock);
  for (UserContextObserver* observer : o.list) observer->contextAdded(context);
}

void UserContextMgrImpl::notifyRemoved(UserContext* context) {
  Observers& o = observers();
  std::lock_guard<std::mutex> guard(o.lock);
  for (UserContextObserver* observer : o.list) observer->contextRemoved(context);
}

UserContextMgrImpl::UserContextMgrImpl() = default;

UserContextMgrImpl::~UserContextMgrImpl() {
  std::list<UserContext*> contexts;
  {
    std::lock_guard<std::mutex> guard(mutex_);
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
  std::lock_guard<std::mutex> guard(mutex_);
  return findLocked(id);
}

UserContext* UserContextMgrImpl::getUserContext(const UserContextId& key) {
  std::lock_guard<std::mutex> guard(mutex_);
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
  TeamspaceResMgr* teamspaces = parent->getTeamspaceResMgr();
  if (teamspaces == nullptr) return nullptr;
  std::list<TeamspaceMembership> memberships;
  int64_t total = 0;
  if (resourcehooks::listTeamspacesByUser(teamspaces, memberships, total, parent->getContextId(), 0, 100, "teamRole",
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
  std::lock_guard<std::mutex> guard(mutex_);
  if (UserContext* found = findLocked(id)) return found;
  return createChildLocked(parent, id, type, name);
}

UserContext* UserContextMgrImpl::createUserContext(int64_t creationId) {
  std::lock_guard<std::mutex> guard(mutex_);
  UserContext* context = UserContextMgr::createUserContext(creationId);
  contexts_.push_back(context);
  notifyAdded(context);
  return context;
}

void UserContextMgrImpl::removeWithClonesLocked(UserContext* context) {
  for (;;) {
    auto clone = std::find_if(contexts_.rbegin(), contexts_.rend(),
                              [context](UserContext* c) { return c->clonedFrom_ == context; });
    if (clone == contexts_.rend()) break;
    removeWithClonesLocked(*clone);
  }
  contexts_.remove(context);
  notifyRemoved(context);
  delete context;
}

int UserContextMgrImpl::removeUserContext(const UserContextId& key) {
  std::lock_guard<std::mutex> guard(mutex_);
  UserContext* found = findLocked(key.id);
  if (found == nullptr) return -1;
  removeWithClonesLocked(found);
  VD_LOG_AS("UserContextMgrImpl::removeUserContext", LEVEL_EVENT, RC_OK, "context %lld removed.",
            static_cast<long long>(key.id));
  return 0;
}

UserContext* UserContextMgrImpl::getDefaultUserContext() {
  std::lock_guard<std::mutex> guard(mutex_);
  return contexts_.empty() ? nullptr : contexts_.front();
}
