// The library's assembly of a context: which managers each manager of a
// context takes, in the order of the context's slots. Each function builds
// one manager with its constructor; the managers it takes come from the
// context's accessors, which build them here first on their own first use
// (or hand out what a clone shares with the context it was cloned from).
#include "common/context/ContextAssembly.h"

#include <string>
#include <utility>

#include "common/context/UserContext.h"
#include "common/context/internal/ConfigureMgrImpl.h"
#include "common/context/internal/CredentialMgrImpl.h"
#include "common/context/internal/FilterMgrImpl.h"
#include "common/context/internal/NetworkMgrImpl.h"
#include "common/context/internal/NotifyMgrImpl.h"
#include "common/context/internal/SysConfigureMgrImpl.h"
#include "common/context/internal/UserInfoMgrImpl.h"
#include "common/context/internal/WorkModeMgrImpl.h"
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

class LibraryAssembly : public ContextAssembly {
 public:
  BuiltManager<NotifyMgr> makeNotifyMgr(UserContext& context) const override {
    return built<NotifyMgr>(new NotifyMgrImpl(&context, context.getCreationId()));
  }

  // The program-wide settings only, until setUser gives it a file of the context.
  BuiltManager<ConfigureMgr> makeConfigureMgr(UserContext& context) const override {
    return built<ConfigureMgr>(new ConfigureMgrImpl(&context, std::wstring()));
  }

  BuiltManager<CredentialMgr> makeCredentialMgr(UserContext& context) const override {
    return built<CredentialMgr>(new CredentialMgrImpl(&context, context.getConfigureMgr(), context.getNotifyMgr()));
  }

  BuiltManager<NetworkMgr> makeNetworkMgr(UserContext& context) const override {
    return built<NetworkMgr>(new NetworkMgrImpl(&context, context.getConfigureMgr(), context.getCredentialMgr(),
                                                context.getNotifyMgr()));
  }

  BuiltManager<SysConfigureMgr> makeSysConfigureMgr(UserContext& context) const override {
    return built<SysConfigureMgr>(
        new SysConfigureMgrImpl(&context, context.getConfigureMgr(), context.getNetworkMgr()));
  }

  BuiltManager<UserInfoMgr> makeUserInfoMgr(UserContext& context) const override {
    return built<UserInfoMgr>(new UserInfoMgrImpl(&context, context.getConfigureMgr(), context.getCredentialMgr(),
                                                  context.getNetworkMgr()));
  }

  BuiltManager<FilterMgr> makeFilterMgr(UserContext& context) const override {
    return built<FilterMgr>(new FilterMgrImpl(&context, context.getUserInfoMgr()));
  }

  BuiltManager<RestTaskMgr> makeRestTaskMgr(UserContext& context) const override {
    return built<RestTaskMgr>(RestTaskMgr::create(&context));
  }

  BuiltManager<PathMgr> makePathMgr(UserContext& context) const override {
    return built<PathMgr>(new PathMgrImpl(&context));
  }

  BuiltManager<SyncFileSystemMgr> makeSyncFileSystemMgr(UserContext& context) const override {
    return built<SyncFileSystemMgr>(
        new SyncFileSystemMgrImpl(&context, context.getFilterMgr(), context.getSysConfigureMgr()));
  }

  BuiltManager<ShareResMgr> makeShareResMgr(UserContext& context) const override {
    return built<ShareResMgr>(new ShareResMgrImpl(&context, context.getConfigureMgr(), context.getUserInfoMgr(),
                                                  context.getNetworkMgr()));
  }

  BuiltManager<TeamspaceResMgr> makeTeamspaceResMgr(UserContext& context) const override {
    return built<TeamspaceResMgr>(new TeamspaceMgrImpl(&context, context.getNetworkMgr()));
  }

  BuiltManager<TrashResMgr> makeTrashResMgr(UserContext& context) const override {
    return built<TrashResMgr>(new TrashResMgrImpl(&context, context.getNotifyMgr(), context.getNetworkMgr()));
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
    return built<AsyncTaskMgr>(
        new AsyncTaskMgrImpl(&context, context.getConfigureMgr(), std::move(shareLink), hubOf(context)));
  }

  BuiltManager<WorkModeMgr> makeWorkModeMgr(UserContext& context) const override {
    return built<WorkModeMgr>(new WorkModeMgrImpl(&context, context.getNotifyMgr(), context.getCredentialMgr(),
                                                  context.getNetworkMgr()));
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

const ContextAssembly& contextAssembly() {
  static const LibraryAssembly assembly;
  return assembly;
}
