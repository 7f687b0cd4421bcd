#pragma once
// The user-context hub: UserContextMgr, the process-wide owner of every
// UserContext, and UserContext, which stands for the logged-in account's own
// space or a space derived from it and hands out the managers of that space
// through one lazy accessor per manager. The managers are built by the
// library's assembly (ContextAssembly.h), which a context is given when made.
// Threads: any thread asks a context for its managers (the first ask builds
// one under its slot's lock) and reads or sets its identity.
#include <atomic>
#include <cstdint>
#include <string>

#include "common/VDCommonExport.h"
#include "foundation/ThreadAnnotations.h"

class UserInfoMgr;
class CredentialMgr;
class ConfigureMgr;
class SysConfigureMgr;
class NetworkMgr;
class PathMgr;
class SyncFileSystemMgr;
class ShareResMgr;
class NotifyMgr;
class TeamspaceResMgr;
class FilterMgr;
class AsyncTaskMgr;
class WorkModeMgr;
class RestTaskMgr;
class TrashResMgr;

class ContextAssembly;
class UserContextMgr;
template <class T>
struct BuiltManager;
class UserContextMgrImpl;
class UserContextTestAccess;

// The kind of a context.
enum UserContextType : int32_t {
  UserContext_Default = 0,    // a fresh context; the default context until the login
  UserContext_OwnSpace = 1,   // the logged-in user's context, owner of the shareable managers
  UserContext_Teamspace = 2,  // a child context for one teamspace of the user
  UserContext_Space4 = 4,     // a further child space
  UserContext_Space16 = 16,   // a further child space
};

// The key of a context request.
struct VDCOMMON_API UserContextId {
  UserContextId();

  int64_t id;        // the context id sought (the teamspace id for type 2)
  int64_t parentId;  // carried, not used by the lookup
  UserContextType type;
  std::wstring name;  // the name of a child context created for the request
};

class VDCOMMON_API UserContext {
 public:
  virtual ~UserContext();

  // Copies the identity (context id, parent id, type, name) of `other`;
  // the managers stay those of this context.
  UserContext& operator=(const UserContext& other);

  // Lazy accessors: each returns the context's manager and has the assembly
  // build it on the first call. The context owns what it created; callers
  // never delete it.
  UserInfoMgr* getUserInfoMgr();
  CredentialMgr* getCredentialMgr();
  ConfigureMgr* getConfigureMgr();
  SysConfigureMgr* getSysConfigureMgr();
  NetworkMgr* getNetworkMgr();
  PathMgr* getPathMgr();
  SyncFileSystemMgr* getSyncFileSystemMgr();
  ShareResMgr* getShareResMgr();
  NotifyMgr* getNotifyMgr();
  TeamspaceResMgr* getTeamspaceResMgr();
  FilterMgr* getFilterMgr();
  AsyncTaskMgr* getAsyncTaskMgr();
  WorkModeMgr* getWorkmodeMgr();
  RestTaskMgr* getRestTaskMgr();
  TrashResMgr* getTrashResMgr();

  // Identity of the context.
  int64_t getCreationId() const { return creationId_; }
  int64_t getContextId() const { return contextId_.load(); }
  void setContextId(int64_t id) { contextId_.store(id); }
  int64_t getParentId() const { return parentId_.load(); }
  void setParentId(int64_t id) { parentId_.store(id); }
  UserContextType getType() const { return type_.load(); }
  void setType(UserContextType type) { type_.store(type); }
  std::wstring getName() const EXCLUDES(nameLock_);
  void setName(const std::wstring& name) EXCLUDES(nameLock_);

 private:
  friend class ContextAssembly;
  friend class UserContextMgr;
  friend class UserContextMgrImpl;
  friend class UserContextTestAccess;

  // A context of `hub` (which outlives it) whose managers `assembly` builds.
  UserContext(int64_t creationId, UserContextMgr* hub, const ContextAssembly& assembly);
  UserContext(const UserContext&) = delete;

  // A new context sharing this one's seven shareable managers, with its own
  // configuration loaded; null on failure.
  UserContext* clone();

  // Tells the hub's observers which notification manager this context now
  // holds; called once a manager is built or put into its slot.
  void tellNotifyMgrInstalled();

  // One lazily created manager: the reference, whether this context created
  // it (and so deletes it, with the deleter of its creator, when the slot
  // goes), and its creation lock.
  template <class T>
  struct Slot {
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      locking::MutexLock guard(lock);
      T* current = ptr.exchange(nullptr);
      if (current != nullptr && owned && destroy != nullptr) destroy(current);
    }

    std::atomic<T*> ptr{nullptr};
    locking::Mutex lock;
    bool owned GUARDED_BY(lock) = false;
    void (*destroy)(void*) GUARDED_BY(lock) = nullptr;
  };

  template <class T, class Make>
  T* lazy(Slot<T>& slot, Make make);
  // Takes another context's manager as a shared, not owned, reference.
  template <class T>
  static void share(Slot<T>& to, Slot<T>& from);

  // A clone's share of the manager of the context it was cloned from, made
  // there when that context has none yet (the clone never deletes it); a
  // context cloned from none builds its own.
  template <class T>
  T* sharedFromOrigin(Slot<T>& slot, T* (UserContext::*accessor)(),
                      BuiltManager<T> (ContextAssembly::*make)(UserContext&) const);

  // Identity and state, declared before the managers: they outlive them.
  UserContextMgr* hub_;
  const ContextAssembly* assembly_;
  int64_t creationId_;
  std::atomic<int64_t> contextId_{0};
  std::atomic<int64_t> parentId_{0};
  std::atomic<UserContextType> type_{UserContext_Default};
  mutable locking::Mutex nameLock_;
  std::wstring name_ GUARDED_BY(nameLock_);
  // The context whose shareable managers this one received (not owned).
  UserContext* clonedFrom_ = nullptr;
  // Set when the destructor starts: accessors then create nothing new.
  std::atomic<bool> destroying_{false};

  // The managers, each after those it uses: the assembly builds a manager
  // with references to the managers it uses (created first, by their own
  // accessors), and they go in the reverse order when the context is
  // deleted, so every manager outlives the ones that hold it.
  Slot<NotifyMgr> notifyMgr_;
  Slot<ConfigureMgr> configureMgr_;
  Slot<CredentialMgr> credentialMgr_;
  Slot<NetworkMgr> networkMgr_;
  Slot<SysConfigureMgr> sysConfigureMgr_;
  Slot<UserInfoMgr> userInfoMgr_;
  Slot<FilterMgr> filterMgr_;
  Slot<RestTaskMgr> restTaskMgr_;
  Slot<PathMgr> pathMgr_;
  Slot<SyncFileSystemMgr> syncFileSystemMgr_;
  Slot<ShareResMgr> shareResMgr_;
  Slot<TeamspaceResMgr> teamspaceResMgr_;
  Slot<TrashResMgr> trashResMgr_;
  Slot<WorkModeMgr> workModeMgr_;
  Slot<AsyncTaskMgr> asyncTaskMgr_;
};

class VDCOMMON_API UserContextMgr {
 public:
  // The singleton, created on the first call: it starts VDCommon's log and
  // the REST layer.
  static UserContextMgr* getInstance();
  // Deletes the singleton (every context, children first) and clears it.
  static void releaseInstance();

  UserContextMgr();
  UserContextMgr(const UserContextMgr&);
  UserContextMgr& operator=(const UserContextMgr&);
  virtual ~UserContextMgr();

  // 1: the first context whose context id is `id`; null if none.
  virtual UserContext* getUserContext(int64_t id);
  // 2: the context of the key, derived from the default context when missing.
  virtual UserContext* getUserContext(const UserContextId& key);
  // 3: the context with context id `id`, else a new child of `parent`.
  virtual UserContext* createUserContext(UserContext* parent, int64_t id, UserContextType type,
                                         const std::wstring& name);
  // 4: a new context with that creation id (context id 0, type 0).
  virtual UserContext* createUserContext(int64_t creationId);
  // 5: deletes the context with the key's id: 0; -1 when none matches.
  virtual int removeUserContext(const UserContextId& key);
  // 6: the first context; null when there is none.
  virtual UserContext* getDefaultUserContext();

 protected:
  static UserContextMgr* instance_;
};
