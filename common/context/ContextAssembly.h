#pragma once
// How a context's managers are built: one function per manager, each calling
// the manager's constructor with the references it takes. The context's
// accessors call these on first use and keep the result in their slots; the
// factories create(UserContext*) of the managers call them too, so a manager
// is wired in one place whichever way it is made.
//
// The implementation, LibraryAssembly in common/assembly/LibraryAssembly.cpp,
// lives at the top of this library, in the one folder that sees the context,
// the transfer engine and the shared resources together; a context reaches it
// only through this interface.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

class AsyncTaskMgr;
class ConfigureMgr;
class CredentialMgr;
class FilterMgr;
class NetworkMgr;
class NotifyMgr;
class OwnerContexts;
class PathMgr;
class RestTaskMgr;
class ShareResMgr;
class SyncFileSystemMgr;
class SysConfigureMgr;
class TeamspaceResMgr;
class TrashResMgr;
class UserContext;
class UserContextMgr;
class UserInfoMgr;
class WorkModeMgr;
struct TeamspaceMembership;

// A manager the assembly built, with the function that deletes it (through
// its own type, which the context does not see).
template <class T>
struct BuiltManager {
  T* manager = nullptr;
  void (*destroy)(void*) = nullptr;
};

class ContextAssembly {
 public:
  virtual ~ContextAssembly() = default;

  // In the order the context's slots hold them: each one takes only managers
  // listed before it, which it obtains through the context's accessors.
  virtual BuiltManager<NotifyMgr> makeNotifyMgr(UserContext& context) const = 0;
  virtual BuiltManager<ConfigureMgr> makeConfigureMgr(UserContext& context) const = 0;
  virtual BuiltManager<CredentialMgr> makeCredentialMgr(UserContext& context) const = 0;
  virtual BuiltManager<NetworkMgr> makeNetworkMgr(UserContext& context) const = 0;
  virtual BuiltManager<SysConfigureMgr> makeSysConfigureMgr(UserContext& context) const = 0;
  virtual BuiltManager<UserInfoMgr> makeUserInfoMgr(UserContext& context) const = 0;
  virtual BuiltManager<FilterMgr> makeFilterMgr(UserContext& context) const = 0;
  virtual BuiltManager<RestTaskMgr> makeRestTaskMgr(UserContext& context) const = 0;
  virtual BuiltManager<PathMgr> makePathMgr(UserContext& context) const = 0;
  virtual BuiltManager<SyncFileSystemMgr> makeSyncFileSystemMgr(UserContext& context) const = 0;
  virtual BuiltManager<ShareResMgr> makeShareResMgr(UserContext& context) const = 0;
  virtual BuiltManager<TeamspaceResMgr> makeTeamspaceResMgr(UserContext& context) const = 0;
  virtual BuiltManager<TrashResMgr> makeTrashResMgr(UserContext& context) const = 0;
  virtual BuiltManager<WorkModeMgr> makeWorkModeMgr(UserContext& context) const = 0;
  virtual BuiltManager<AsyncTaskMgr> makeAsyncTaskMgr(UserContext& context) const = 0;

  // The contexts of the owners whose tasks `context`'s transfer engine
  // runs, answered by the hub that made `context`.
  virtual std::shared_ptr<OwnerContexts> ownersOf(UserContext& context) const = 0;

  // The memberships of `userId` through `context`'s teamspace manager (the
  // hub's look-up of a teamspace context); RC_FAILED without that manager.
  virtual int listTeamspacesByUser(UserContext& context, std::list<TeamspaceMembership>& memberships, int64_t& total,
                                   int64_t userId, int64_t offset, int limit, const std::string& order,
                                   const std::string& direction) const = 0;

 protected:
  // The hub that made `context`: it outlives the context and its managers.
  static UserContextMgr* hubOf(const UserContext& context);
};

// The library's assembly, defined with its implementation in
// common/assembly/. Handed to each context where the hub makes it.
const ContextAssembly& contextAssembly();
