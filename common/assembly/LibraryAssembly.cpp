// The library's assembly of a context: which managers each manager of a
// context takes, in the order of the context's slots. Each function builds
// one manager with its constructor; the managers it takes come from the
// context's accessors, which build them here first on their own first use
// (or hand out what a clone shares with the context it was cloned from).
#include "common/context/ContextAssembly.h"

#include <memory>
#include <string>
#include <utility>

#include "common/context/HotKeyMgr.h"
#include "common/context/NotifyRelay.h"
#include "common/context/OwnerContexts.h"
#include "common/context/UserContext.h"
#include "common/context/WorkModeListeners.h"
#include "common/context/internal/ConfigureMgrImpl.h"
#include "common/context/internal/CredentialMgrImpl.h"
#include "common/context/internal/FilterMgrImpl.h"
#include "common/context/internal/NetworkMgrImpl.h"
#include "common/context/internal/NotifyMgrImpl.h"
#include "common/context/internal/SysConfigureMgrImpl.h"
#include "common/context/internal/UserInfoMgrImpl.h"
#include "common/context/internal/WorkModeMgrImpl.h"
#include "common/resources/LocalEditRelay.h"
#include "common/resources/ShareResMgrImpl.h"
#include "common/resources/TeamspaceMgrImpl.h"
#include "common/resources/TrashResMgrImpl.h"
#include "common/transfer/AsyncTaskMgrImpl.h"
#include "common/transfer/RestTaskMgr.h"
#include "common/transfer/SyncFileSystemMgrImpl.h"
#include "foundation/ResultCodes.h"
#include "net/records/RecordsTeam.h"

namespace {

// The manager and its deleter through the interface type (whose destructor
// is virtual).
template <class T>
BuiltManager<T> built(T* manager) {
  return BuiltManager<T>{manager, [](void* object) { delete static_cast<T*>(object); }};
}

// Local editing and the hot-key manager sit above or beside the notification
// manager; it reaches them through this.
class LibraryNotifyRelay : public NotifyRelay {
 public:
  void localEditUpdateTime(const std::wstring& path) override { localedit::relayUpdateTime(path); }
  void localEditUpdateComplete(const std::wstring& path, const std::wstring& group) override {
    localedit::relayUpdateComplete(path, group);
  }
  void localEditUpdateStatus(const std::wstring& path, int status, const std::wstring& group) override {
    localedit::relayUpdateStatus(path, status, group);
  }
  // 0 while there is no hot-key manager: a refresh notification makes none.
  int64_t refreshWindow() override { return HotKeyMgr::RefreshHwndIfAny(); }
};

// The owners' contexts as the hub of a context lists and makes them.
class HubOwners : public OwnerContexts {
 public:
  explicit HubOwners(UserContextMgr* hub) : hub_(hub) {}
  UserContext* listed(int64_t contextId) override {
    return hub_ != nullptr ? hub_->getUserContext(contextId) : nullptr;
  }
  UserContext* obtain(const UserContextId& key) override {
    return hub_ != nullptr ? hub_->getUserContext(key) : nullptr;
  }

 private:
  UserContextMgr* const hub_;  // outlives every context it made
};

class LibraryAssembly : public ContextAssembly {
 public:
  BuiltManager<NotifyMgr> makeNotifyMgr(UserContext& context) const override {
    return built<NotifyMgr>(new NotifyMgrImpl(&libraryNotifyRelay(), context.getCreationId()));
  }

  // The program-wide settings only, until setUser gives it a file of the context.
  BuiltManager<ConfigureMgr> makeConfigureMgr(UserContext&) const override {
    return built<ConfigureMgr>(new ConfigureMgrImpl(std::wstring()));
  }

  // The user-information manager uses the credential manager, so it comes
  // later in the slots: the credential manager is handed the one call it
  // needs of it, the repeated login, which builds it on its first use (the
  // context outlives both).
  BuiltManager<CredentialMgr> makeCredentialMgr(UserContext& context) const override {
    UserContext* owner = &context;
    CredentialMgrImpl::Relogin relogin = [owner](int& result) {
      UserInfoMgr* userInfo = owner->getUserInfoMgr();
      if (userInfo == nullptr) return false;
      result = userInfo->relogin();
      return true;
    };
    return built<CredentialMgr>(
        new CredentialMgrImpl(context.getConfigureMgr(), context.getNotifyMgr(), std::move(relogin)));
  }

  BuiltManager<NetworkMgr> makeNetworkMgr(UserContext& context) const override {
    return built<NetworkMgr>(
        new NetworkMgrImpl(context.getConfigureMgr(), context.getCredentialMgr(), context.getNotifyMgr()));
  }

  BuiltManager<SysConfigureMgr> makeSysConfigureMgr(UserContext& context) const override {
    return built<SysConfigureMgr>(new SysConfigureMgrImpl(context.getConfigureMgr(), context.getNetworkMgr()));
  }

  BuiltManager<UserInfoMgr> makeUserInfoMgr(UserContext& context) const override {
    return built<UserInfoMgr>(
        new UserInfoMgrImpl(&context, context.getConfigureMgr(), context.getCredentialMgr(), context.getNetworkMgr()));
  }

  BuiltManager<FilterMgr> makeFilterMgr(UserContext& context) const override {
    return built<FilterMgr>(new FilterMgrImpl(context.getConfigureMgr(), context.getUserInfoMgr()));
  }

  BuiltManager<RestTaskMgr> makeRestTaskMgr(UserContext& context) const override {
    return built<RestTaskMgr>(RestTaskMgr::create(context.getNotifyMgr(), context.getNetworkMgr()));
  }

  BuiltManager<PathMgr> makePathMgr(UserContext& context) const override {
    return built<PathMgr>(new PathMgrImpl(&context));
  }

  BuiltManager<SyncFileSystemMgr> makeSyncFileSystemMgr(UserContext& context) const override {
    return built<SyncFileSystemMgr>(
        new SyncFileSystemMgrImpl(&context, context.getFilterMgr(), context.getSysConfigureMgr()));
  }

  BuiltManager<ShareResMgr> makeShareResMgr(UserContext& context) const override {
    return built<ShareResMgr>(
        new ShareResMgrImpl(&context, context.getConfigureMgr(), context.getUserInfoMgr(), context.getNetworkMgr()));
  }

  BuiltManager<TeamspaceResMgr> makeTeamspaceResMgr(UserContext& context) const override {
    return built<TeamspaceResMgr>(new TeamspaceMgrImpl(context.getNetworkMgr()));
  }

  BuiltManager<TrashResMgr> makeTrashResMgr(UserContext& context) const override {
    return built<TrashResMgr>(new TrashResMgrImpl(context.getNotifyMgr(), context.getNetworkMgr()));
  }

  BuiltManager<WorkModeMgr> makeWorkModeMgr(UserContext& context) const override {
    return built<WorkModeMgr>(
        new WorkModeMgrImpl(context.getNotifyMgr(), context.getCredentialMgr(), context.getNetworkMgr()));
  }

  // The engine's mail attachments ask the share manager of the context that
  // owns the engine for their links. That manager (before the engine in the
  // slots, so it outlives it) is built at the first link, not with the
  // engine, which needs no account until then.
  BuiltManager<AsyncTaskMgr> makeAsyncTaskMgr(UserContext& context) const override {
    UserContext* owner = &context;
    ShareLinkFetch shareLink = [owner](int64_t nodeId, ShareLinkNode& link) {
      ShareResMgr* shares = owner->getShareResMgr();
      return shares != nullptr ? shares->getShareLink(nodeId, link) : static_cast<int>(RC_NO_MEMORY);
    };
    // The engine listens to the work mode from its init; the work-mode
    // manager, before it in the slots, outlives it, and the engine leaves
    // its listener list when it goes. A replaced manager without that list
    // has no engine listening.
    WorkModeListeners* workModes = dynamic_cast<WorkModeListeners*>(context.getWorkmodeMgr());
    return built<AsyncTaskMgr>(
        new AsyncTaskMgrImpl(&context, context.getConfigureMgr(), std::move(shareLink), ownersOf(context), workModes));
  }

  std::shared_ptr<OwnerContexts> ownersOf(UserContext& context) const override {
    return std::make_shared<HubOwners>(hubOf(context));
  }

  int listTeamspacesByUser(UserContext& context, std::list<TeamspaceMembership>& memberships, int64_t& total,
                           int64_t userId, int64_t offset, int limit, const std::string& order,
                           const std::string& direction) const override {
    TeamspaceResMgr* teamspaces = context.getTeamspaceResMgr();
    if (teamspaces == nullptr) return RC_FAILED;
    return teamspaces->listTeamspacesByUser(memberships, total, userId, offset, limit, order, direction);
  }
};

}  // namespace

// Kept for the process: a notification manager may hand on after the
// statics of the library went.
NotifyRelay& libraryNotifyRelay() {
  static LibraryNotifyRelay* const relay = new LibraryNotifyRelay();
  return *relay;
}

const ContextAssembly& contextAssembly() {
  static const LibraryAssembly assembly;
  return assembly;
}
