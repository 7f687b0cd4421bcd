// The user context and the user-context manager.
#include "common/context/UserContext.h"

#include <list>
#include <mutex>

#include "common/context/internal/CommonLog.h"
#include "common/context/ConfigureMgr.h"
#include "common/context/PathMgr.h"
#include "common/context/CredentialMgr.h"
#include "common/context/FilterMgr.h"
#include "common/context/NetworkMgr.h"
#include "common/context/internal/NotifyMgrImpl.h"
#include "common/context/SysConfigureMgr.h"
#include "common/context/internal/UserContextMgrImpl.h"
#include "common/context/UserInfoMgr.h"
#include "common/context/WorkModeMgr.h"
#include "common/context/UserContextSlots.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/rest/RestClient.h"

namespace {

const char* const kLogCategory = "UserContext";

}  // namespace

UserContextId::UserContextId() : id(0), parentId(0), type(UserContext_Default) {}

UserContext::UserContext(int64_t creationId) : creationId_(creationId) {}

UserContext& UserContext::operator=(const UserContext& other) {
  if (this == &other) return *this;
  setContextId(other.getContextId());
  setParentId(other.getParentId());
  setType(other.getType());
  setName(other.getName());
  return *this;
}

std::wstring UserContext::getName() const {
  std::lock_guard<std::mutex> guard(nameLock_);
  return name_;
}

void UserContext::setName(const std::wstring& name) {
  std::lock_guard<std::mutex> guard(nameLock_);
  name_ = name;
}

template <class T>
void UserContext::share(Slot<T>& to, Slot<T>& from) {
  std::lock_guard<std::mutex> guard(to.lock);
  to.ptr.store(from.ptr.load());
  to.owned = false;
  to.destroy = nullptr;
}

// Each accessor builds its manager through the manager's create, the one
// place that hands it this context's managers that it uses, through their
// accessors (so a clone hands over the references it shares). Those come
// before it in the slot order, so they are built first and outlive it.
//
// The managers of the transfer engine and the shared resources are defined
// with their implementations, above this layer.
UserInfoMgr* UserContext::getUserInfoMgr() {
  return lazy(userInfoMgr_, [this] { return UserInfoMgr::create(this); });
}

CredentialMgr* UserContext::getCredentialMgr() {
  return lazy(credentialMgr_, [this] { return CredentialMgr::create(this); });
}

ConfigureMgr* UserContext::getConfigureMgr() {
  return lazy(configureMgr_, [this] { return ConfigureMgr::create(this, std::wstring()); });
}

SysConfigureMgr* UserContext::getSysConfigureMgr() {
  return lazy(sysConfigureMgr_, [this] { return SysConfigureMgr::create(this); });
}

NetworkMgr* UserContext::getNetworkMgr() {
  return lazy(networkMgr_, [this] { return NetworkMgr::create(this); });
}

PathMgr* UserContext::getPathMgr() {
  return lazy(pathMgr_, [this] { return PathMgr::create(this); });
}

NotifyMgr* UserContext::getNotifyMgr() {
  return lazy(notifyMgr_, [this]() -> NotifyMgr* { return new NotifyMgrImpl(this, creationId_); });
}

FilterMgr* UserContext::getFilterMgr() {
  return lazy(filterMgr_, [this] { return FilterMgr::create(this); });
}

WorkModeMgr* UserContext::getWorkmodeMgr() {
  return lazy(workModeMgr_, [this] { return WorkModeMgr::create(this); });
}

UserContext* UserContext::clone() {
  UserContext* child = new UserContext(creationId_);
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

std::recursive_mutex& singletonLock() {
  static std::recursive_mutex lock;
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
  std::lock_guard<std::recursive_mutex> guard(singletonLock());
  if (instance_ == nullptr) {
    instance_ = new UserContextMgrImpl();
    g_published.store(instance_, std::memory_order_release);
  }
  return instance_;
}

UserContextMgr* publishedUserContextMgr() { return g_published.load(std::memory_order_acquire); }

void UserContextMgr::releaseInstance() {
  std::lock_guard<std::recursive_mutex> guard(singletonLock());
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

UserContext* UserContextMgr::createUserContext(int64_t creationId) { return new UserContext(creationId); }

int UserContextMgr::removeUserContext(const UserContextId&) { return -4; }

UserContext* UserContextMgr::getDefaultUserContext() { return nullptr; }
