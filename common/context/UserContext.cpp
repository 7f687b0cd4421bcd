// The user context and the user-context manager.
#include "common/context/UserContext.h"

#include <list>
#include <mutex>

#include "common/context/ConfigureMgr.h"
#include "common/context/ContextAssembly.h"
#include "common/context/NotifyMgr.h"
#include "common/context/UserInfoMgr.h"
#include "common/context/internal/CommonLog.h"
#include "common/context/internal/UserContextMgrImpl.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/rest/RestClient.h"

namespace {

const char* const kLogCategory = "UserContext";

}  // namespace

UserContextId::UserContextId() : id(0), parentId(0), type(UserContext_Default) {}

UserContext::UserContext(int64_t creationId, UserContextMgr* hub, const ContextAssembly& assembly)
    : hub_(hub), assembly_(&assembly), creationId_(creationId) {}

UserContextMgr* ContextAssembly::hubOf(const UserContext& context) { return context.hub_; }

UserContext& UserContext::operator=(const UserContext& other) {
  if (this == &other) return *this;
  setContextId(other.getContextId());
  setParentId(other.getParentId());
  setType(other.getType());
  setName(other.getName());
  return *this;
}

std::wstring UserContext::getName() const {
  locking::MutexLock guard(nameLock_);
  return name_;
}

void UserContext::setName(const std::wstring& name) {
  locking::MutexLock guard(nameLock_);
  name_ = name;
}

// Returns the slot's manager, built by `make` on the first call (under the
// slot's creation lock); the context then owns it and deletes it with the
// deleter the assembly gave with it. A context being destroyed creates nothing.
template <class T, class Make>
T* UserContext::lazy(Slot<T>& slot, Make make) {
  T* current = slot.ptr.load(std::memory_order_acquire);
  if (current != nullptr || destroying_.load()) return current;
  locking::MutexLock guard(slot.lock);
  current = slot.ptr.load(std::memory_order_acquire);
  if (current == nullptr) {
    const BuiltManager<T> built = make();
    current = built.manager;
    if (current != nullptr) {
      slot.owned = true;
      slot.destroy = built.destroy;
      slot.ptr.store(current, std::memory_order_release);
    }
  }
  return current;
}

template <class T>
void UserContext::share(Slot<T>& to, Slot<T>& from) {
  locking::MutexLock guard(to.lock);
  to.ptr.store(from.ptr.load());
  to.owned = false;
  to.destroy = nullptr;
}

template <class T>
T* UserContext::sharedFromOrigin(Slot<T>& slot, T* (UserContext::*accessor)(),
                                 BuiltManager<T> (ContextAssembly::*make)(UserContext&) const) {
  T* current = slot.ptr.load(std::memory_order_acquire);
  if (current != nullptr || destroying_.load()) return current;
  if (clonedFrom_ == nullptr) return lazy(slot, [this, make] { return (assembly_->*make)(*this); });
  T* shared = (clonedFrom_->*accessor)();
  locking::MutexLock guard(slot.lock);
  if (slot.ptr.load() == nullptr && shared != nullptr) {
    slot.owned = false;
    slot.destroy = nullptr;
    slot.ptr.store(shared, std::memory_order_release);
  }
  return slot.ptr.load();
}

// Each accessor has the assembly build its manager, the one place that hands
// it the managers of this context that it uses, through their accessors (so
// a clone hands over the references it shares). Those come before it in the
// slot order, so they are built first and outlive it.
// The hub's observers hear of the manager once it is built: the hot-key
// manager posts to the default context's through them.
NotifyMgr* UserContext::getNotifyMgr() {
  bool built = false;
  NotifyMgr* notifyMgr = lazy(notifyMgr_, [this, &built] {
    built = true;
    return assembly_->makeNotifyMgr(*this);
  });
  if (built && notifyMgr != nullptr) tellNotifyMgrInstalled();
  return notifyMgr;
}

void UserContext::tellNotifyMgrInstalled() {
  UserContextMgrImpl::notifyInstalled(this, notifyMgr_.ptr.load(std::memory_order_acquire));
}

ConfigureMgr* UserContext::getConfigureMgr() {
  return lazy(configureMgr_, [this] { return assembly_->makeConfigureMgr(*this); });
}

CredentialMgr* UserContext::getCredentialMgr() {
  return lazy(credentialMgr_, [this] { return assembly_->makeCredentialMgr(*this); });
}

NetworkMgr* UserContext::getNetworkMgr() {
  return lazy(networkMgr_, [this] { return assembly_->makeNetworkMgr(*this); });
}

SysConfigureMgr* UserContext::getSysConfigureMgr() {
  return lazy(sysConfigureMgr_, [this] { return assembly_->makeSysConfigureMgr(*this); });
}

UserInfoMgr* UserContext::getUserInfoMgr() {
  return lazy(userInfoMgr_, [this] { return assembly_->makeUserInfoMgr(*this); });
}

FilterMgr* UserContext::getFilterMgr() {
  return lazy(filterMgr_, [this] { return assembly_->makeFilterMgr(*this); });
}

// The server-task manager of the own space serves every context cloned from it.
RestTaskMgr* UserContext::getRestTaskMgr() {
  return sharedFromOrigin(restTaskMgr_, &UserContext::getRestTaskMgr, &ContextAssembly::makeRestTaskMgr);
}

PathMgr* UserContext::getPathMgr() {
  return lazy(pathMgr_, [this] { return assembly_->makePathMgr(*this); });
}

SyncFileSystemMgr* UserContext::getSyncFileSystemMgr() {
  return lazy(syncFileSystemMgr_, [this] { return assembly_->makeSyncFileSystemMgr(*this); });
}

// The share, teamspace and trash managers: one of each per context, never
// shared with a clone.
ShareResMgr* UserContext::getShareResMgr() {
  return lazy(shareResMgr_, [this] { return assembly_->makeShareResMgr(*this); });
}

TeamspaceResMgr* UserContext::getTeamspaceResMgr() {
  return lazy(teamspaceResMgr_, [this] { return assembly_->makeTeamspaceResMgr(*this); });
}

TrashResMgr* UserContext::getTrashResMgr() {
  return lazy(trashResMgr_, [this] { return assembly_->makeTrashResMgr(*this); });
}

// The transfer engine of the own space serves every context cloned from it.
AsyncTaskMgr* UserContext::getAsyncTaskMgr() {
  return sharedFromOrigin(asyncTaskMgr_, &UserContext::getAsyncTaskMgr, &ContextAssembly::makeAsyncTaskMgr);
}

WorkModeMgr* UserContext::getWorkmodeMgr() {
  return lazy(workModeMgr_, [this] { return assembly_->makeWorkModeMgr(*this); });
}

UserContext* UserContext::clone() {
  UserContext* child = new UserContext(creationId_, hub_, *assembly_);
  share(child->notifyMgr_, notifyMgr_);
  share(child->credentialMgr_, credentialMgr_);
  share(child->networkMgr_, networkMgr_);
  share(child->filterMgr_, filterMgr_);
  share(child->asyncTaskMgr_, asyncTaskMgr_);
  share(child->workModeMgr_, workModeMgr_);
  share(child->restTaskMgr_, restTaskMgr_);
  child->clonedFrom_ = this;
  ConfigureMgr* configureMgr = child->getConfigureMgr();
  if (configureMgr == nullptr) {
    delete child;
    return nullptr;
  }
  configureMgr->load();
  return child;
}

// Each context stops and deletes the managers it created itself, whatever
// its type, as its members go in the reverse of their order; references it
// received from the context it was cloned from are only let go.
UserContext::~UserContext() {
  destroying_.store(true);
  if (notifyMgr_.owned) {
    if (NotifyMgr* notifyMgr = notifyMgr_.ptr.load()) notifyMgr->stop();
  }
}

// ---------------------------------------------------------------------------
// UserContextMgr

UserContextMgr* UserContextMgr::instance_ = nullptr;

namespace {

// Guards UserContextMgr::instance_ (declared in the header, before this
// lock exists, so without an attribute): one making or deletion of the
// manager at a time. Neither re-enters it: the manager's constructor starts
// the logs only, and while it is deleted getInstance answers from
// g_published without the lock.
locking::Mutex& singletonLock() {
  static locking::Mutex lock;
  return lock;
}

// How many managers started the REST layer (each stops it once).
std::atomic<int> g_restStarts{0};

// The manager getInstance hands out, from its creation until its release.
std::atomic<UserContextMgr*> g_published{nullptr};

}  // namespace

UserContextMgr* UserContextMgr::getInstance() {
  // Once made, the manager is handed out without the lock: releaseInstance
  // holds it while the contexts stop and join their threads, and those
  // threads look contexts up here (they find none while the manager ends).
  if (UserContextMgr* current = g_published.load(std::memory_order_acquire)) return current;
  locking::MutexLock guard(singletonLock());
  if (instance_ == nullptr) {
    instance_ = new UserContextMgrImpl();
    g_published.store(instance_, std::memory_order_release);
  }
  return instance_;
}

UserContextMgr* publishedUserContextMgr() { return g_published.load(std::memory_order_acquire); }

void UserContextMgr::releaseInstance() {
  locking::MutexLock guard(singletonLock());
  UserContextMgr* current = instance_;
  if (current == nullptr) return;
  delete current;
  instance_ = nullptr;
  g_published.store(nullptr, std::memory_order_release);
}

UserContextMgr::UserContextMgr() {
  vdcommon::startCommonLog();
  if (RestClient::initialize() == 0) g_restStarts.fetch_add(1);
}

UserContextMgr::UserContextMgr(const UserContextMgr&) : UserContextMgr() {}

UserContextMgr& UserContextMgr::operator=(const UserContextMgr&) { return *this; }

UserContextMgr::~UserContextMgr() {
  int started = g_restStarts.load();
  while (started > 0 && !g_restStarts.compare_exchange_weak(started, started - 1)) {
  }
  if (started > 0) RestClient::deinitialize();
  vdcommon::stopCommonLog();
}

UserContext* UserContextMgr::getUserContext(int64_t) { return nullptr; }

UserContext* UserContextMgr::getUserContext(const UserContextId&) { return nullptr; }

UserContext* UserContextMgr::createUserContext(UserContext* parent, int64_t id, UserContextType type,
                                               const std::wstring& name) {
  if (parent == nullptr) return nullptr;
  UserContext* child = parent->clone();
  if (child == nullptr) return nullptr;
  child->setContextId(id);
  child->setName(name);
  child->setType(type);
  child->setParentId(parent->getContextId());
  if (ConfigureMgr* configureMgr = child->getConfigureMgr()) {
    configureMgr->setUser(child->getContextId(), child->getParentId());
    configureMgr->load();
  }
  if (UserInfoMgr* userInfo = child->getUserInfoMgr()) {
    userInfo->setCloudUserId(id);
    userInfo->setName(name);
    if (UserInfoMgr* parentInfo = parent->getUserInfoMgr()) {
      userInfo->setUserId(parentInfo->getUserId());
      userInfo->setEnterpriseId(parentInfo->getEnterpriseId());
      userInfo->setAccountId(parentInfo->getAccountId());
    }
  }
  VD_LOG_AS("UserContextMgr::createUserContext", LEVEL_EVENT, RC_OK, "child context %lld of type %d created.",
            static_cast<long long>(id), static_cast<int>(type));
  return child;
}

UserContext* UserContextMgr::createUserContext(int64_t creationId) {
  return new UserContext(creationId, this, contextAssembly());
}

int UserContextMgr::removeUserContext(const UserContextId&) { return -4; }

UserContext* UserContextMgr::getDefaultUserContext() { return nullptr; }
