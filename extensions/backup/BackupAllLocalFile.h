// Node execution of the whole-disk backup: what a node of a volume database
// asks for reaches the server here. Remote folders are created (the backup
// root, a drive's folder and every other folder), remote objects renamed,
// moved or checked, and the pending files of a folder are queued as one batch
// into the backup's transfer group. It also builds the chain of remote
// folders from a drive's root down to a selected folder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "extensions/VDExtensionsExport.h"
#include "foundation/ThreadAnnotations.h"
#include "extensions/backup/BackupAllNodes.h"
#include "extensions/backup/BackupRetryPace.h"

class UserContext;
class BackupAllDbMgr;
class PathMgr;
class SyncFileSystemMgr;
class BackupAllLocalDb;
class BackupAllTransTask;
class FilterMgr;
class SysConfigureMgr;

// Uploads that may be in flight per volume before the uploader waits.
constexpr int kBackupMaxUploading = 100;

// Extra types of a created remote folder.
enum BackupFolderExtraType {
  BA_FOLDER_PLAIN = 0,
  BA_FOLDER_COMPUTER = 1,  // the backup's root folder
  BA_FOLDER_DISK = 2,      // a drive's folder below the root
};

// The slot order is fixed: never insert an operation in between.
class VDEXTENSIONS_API BackupAllLocalFile {
 public:
  virtual ~BackupAllLocalFile();

  // 1: creates the node's remote folder under `remoteParentId` (0: the
  // user's root) and stores the new id and the result in the node; the
  // result (-9403 for a filtered name, -9021 when the server does not know
  // the parent, -1000 for a drive folder whose path has no ":").
  virtual int createRemoteFolder(const int64_t& remoteParentId, BATaskNode& node) = 0;
  // 2: runs the node's pending operations and writes its new state to `db`,
  // the node's volume database.
  virtual void backup(BackupAllLocalDb* db, BATaskNode& node) = 0;
  // 3: makes sure the root of the path's drive and every folder between it
  // and `path` exist as nodes and remotely; `localParent` gets the file id
  // of the path's parent folder. 0, or -1 on failure.
  virtual int buildPathFromRoot(const std::wstring& path, int64_t& localParent) = 0;
  // 4: files whose upload the server refused because an object holds their
  // name are pending again when the name is free now (its holder moved or
  // was renamed by its own row since), or once the holder, a kept copy of
  // something deleted here or a node leaving the name, went to a free name.
  // A file whose name another node keeps fails for the run. A file is tried
  // at most kClashTries times in a run (see beginRun), after which its
  // failure stands: every file is owed one settled outcome in its run, and
  // a clash that keeps coming back must not keep the run going. A try the
  // server did not answer counts, and the next waits for its delay (see
  // BackupRetryPace.h); so does the settling of a server object whose
  // look-up the server did not answer. First, the
  // server objects set aside to a free name are settled (taken back by
  // their rows at their names, or removed; see settleSetAside).
  virtual void settleNameClashes(BackupAllLocalDb* db) = 0;
  // The tries of a name clash that a file gets in a run.
  static constexpr int kClashTries = 3;
  // A run begins: every file's name clash may be tried again. Callable
  // from any thread.
  virtual void beginRun() = 0;
  // True when settleNameClashes would still try the file's clash in this
  // run (the run's end waits for it). Callable from any thread.
  virtual bool clashOpen(int64_t localId) = 0;
  // The server files of the uploads taken back from their rows, once no
  // late result can come for them (the engine holds no transfer of the
  // backup; the caller knows): an upload whose result was lost (the service
  // was killed before it was stored) made a file under the name it was
  // queued with, which nothing else would take. A file of that name that
  // may be that upload's (the row's size, a single version, no row's) is
  // taken by a row that has no server file (renamed and moved to its place
  // by the next pass, and uploaded into) and removed when the row went up
  // anew meanwhile into a file of the same content. Every note is forgotten
  // once settled; one the server did not answer about is looked at again
  // once its delay passed (see BackupRetryPace.h), not at every pass. True
  // when a row took work.
  virtual bool settleTakenBack(BackupAllLocalDb* db) = 0;

  // A new object for the context, owned by the caller.
  static BackupAllLocalFile* create(UserContext* context);
};

class VDEXTENSIONS_API BackupAllLocalFileImpl : public BackupAllLocalFile {
 public:
  // The databases are those of `dbs`. Uploads go through `uploads` (the
  // backup's transfer task, kept by the caller); without one the object
  // makes its own on the first upload.
  BackupAllLocalFileImpl(UserContext* context, BackupAllDbMgr& dbs, BackupAllTransTask* uploads = nullptr);
  ~BackupAllLocalFileImpl() override;
  BackupAllLocalFileImpl(const BackupAllLocalFileImpl&) = delete;
  BackupAllLocalFileImpl& operator=(const BackupAllLocalFileImpl&) = delete;

  int createRemoteFolder(const int64_t& remoteParentId, BATaskNode& node) override;
  void backup(BackupAllLocalDb* db, BATaskNode& node) override;
  int buildPathFromRoot(const std::wstring& path, int64_t& localParent) override;
  void settleNameClashes(BackupAllLocalDb* db) override;
  void beginRun() override EXCLUDES(clashLock_);
  bool clashOpen(int64_t localId) override EXCLUDES(clashLock_);
  bool settleTakenBack(BackupAllLocalDb* db) override;
  // The name clashes whose next try waits for its delay, with tries left in
  // the run: work the run's end waits for. Callable from any thread.
  size_t clashesWaiting() EXCLUDES(clashLock_);
  // The clock's tick of the earliest attempt that waits for its time and is
  // still to come (a clash's try, the settling of a server object); 0 when
  // none does. Callable from any thread.
  uint64_t nextDueMs() EXCLUDES(clashLock_, paceLock_);
  // Called (on the uploader's thread) when a node's folder is not here at
  // the path its row gives (renamed or moved since the walk or the journal
  // read last): the journal is to be read again for the new paths.
  void setStalePathHook(std::function<void()> hook) { stalePathHook_ = std::move(hook); }

 private:
  // True when the folder row's path holds no folder of its id here.
  static bool folderGoneHere(const BATaskNode& folder);
  // True when the row `other` no longer names its object here: the object at
  // the row's path is another one, or none (it was moved or renamed away and
  // no walk or journal has said so yet).
  static bool leftItsNameHere(BackupAllLocalDb* db, const BATaskNode& other);
  // Renames the node's server object, where it is, to a name that is free in
  // the server folder `serverParent`, noted as set aside for the node's row
  // (see settleSetAside); false when it could not.
  bool takeFreeNameAt(BackupAllLocalDb* db, const BATaskNode& node, int64_t serverParent);
  // The folders whose move waits, in this thread, for the move of the folder
  // they go into (each waits for at most kMovesFirstDepth of them).
  static constexpr int kMovesFirstDepth = 32;
  int movesFirst_ = 0;
  // The nearest folder above `node`'s new place (its new folder included)
  // that has a move of its own to make on the server; false when none has.
  static bool nearestMovingFolder(BackupAllLocalDb* db, const BATaskNode& node, BATaskNode& mover);
  // A new object (a folder made, a file sent) goes into its folder where that
  // folder is to be: the folders above `node` that still have a rename or
  // move of their own to make (the pass takes those after the other work)
  // make it first, the highest first. Made at the folder's old place, the
  // object would stay there for good if the folder went here before its own
  // change was made, at a path the tree never had. True when one was made
  // (the node's folder row is to be read again).
  bool placeFoldersAbove(BackupAllLocalDb* db, const BATaskNode& node);
  // Runs the node's pending bits; true when the node must be written back.
  bool execute(BackupAllLocalDb* db, BATaskNode& node);
  // True when the remote object exists or there is nothing to check.
  bool checkRemote(BATaskNode& node);
  int renameRemote(BATaskNode& node);
  int moveRemote(int64_t parentRemoteId, BATaskNode& node);
  // The name the node takes on the server.
  std::wstring remoteName(const BATaskNode& node) const;
  // Who holds a server name. A server object that a row has is that row's:
  // a live node. One that no row has (or only the row of what an item of
  // the other kind replaced here under the same number) is a kept item, a
  // copy of something deleted here. A live node whose row still names its
  // object here keeps its name. One that left it (its object is gone from
  // its path here) yields it: its object goes whole to a free name, and its
  // row, told to rename it again, takes its own name back later. A kept
  // item yields it too, with its content, to a free name; a kept folder
  // that holds nothing kept (only folders no row has) is removed instead,
  // and one set aside that a later pass finds with no row and nothing kept
  // (its rows' objects moved out of it, or its row went) is removed then.
  //
  // When the node's server name is held in the server folder `serverParent`
  // (its present server folder when -1) by another node of the volume that
  // has a rename or move of its own to another name or folder still to do,
  // or whose object left the name here, that object is renamed to a free
  // name, and its row is to rename it again: swaps and cycles of names pass
  // through a free name. An object no row has (the kept copy of something
  // deleted here) is renamed to a free name too. A node that wants the name
  // too and whose object left it here yields it only to a node whose own
  // object is at its path here. True when the name was freed.
  bool setAsideHolder(BackupAllLocalDb* db, const BATaskNode& node, int64_t serverParent);
  // What setAsideHolder found of the node's name.
  enum class NameHolder {
    kFree,      // no object of another id holds it: nothing to set aside
    kSetAside,  // its holder went to a free name
    kKept,      // another node of the volume keeps it
    kUnknown,   // the server could not say, or refused the rename
  };
  NameHolder freeNameFor(BackupAllLocalDb* db, const BATaskNode& node, int64_t serverParent);
  // True when the row `other` names its object `name` in the server folder
  // `serverParent`: it has no rename or move to do, or one to that name and
  // folder.
  bool wantsName(BackupAllLocalDb* db, const BATaskNode& other, int64_t serverParent, const std::wstring& name) const;
  // What is below a server folder.
  enum class Below {
    kNothingKept,  // only folders no row has (or nothing at all)
    kKeptFile,     // a file no row has: a kept copy of something deleted here
    kRowsObject,   // an object a row of the volume has (none of the above)
    kUnknown,      // the server could not say, or more than kEmptyTreeFolders
  };
  Below whatIsBelow(BackupAllLocalDb* db, int64_t folder);
  static constexpr size_t kEmptyTreeFolders = 64;
  // Every server object set aside to a free name (a holder moved out of a
  // name's way, a node's own object passing through a free name) is listed
  // in the volume database whose rows it was met for (kept across a stop),
  // with the row it was set aside for, until a pass settles it: it ends
  // taken back by a row, at that row's name, or removed, or kept as a copy
  // of something deleted here. An object a row has is settled once the row
  // gave it its name; a row with no rename or move left to do whose object
  // still has another name (the row was written anew meanwhile) is told to
  // rename it again. A file no row has any more goes when the row it was set
  // aside for is still here (that row went up anew: this is a leftover of
  // it), and stays, a kept copy, when that row went. A folder no row has
  // any more that holds nothing kept (its rows' objects were moved out of
  // it, or its row went) is removed; one that keeps a file stays.
  void settleSetAside(BackupAllLocalDb* db);
  // True when the folder has no server folder, or the server no longer has it.
  bool serverFolderGone(const BATaskNode& folder);
  // True when the server object of `node` (a file or folder) no longer exists.
  bool serverObjectGone(const BATaskNode& node);
  // Stores what execute() did to `node`, taken as `handed` (server id,
  // error, the work bits it cleared or set), with a rename or move still to
  // do when the row took another name or folder meanwhile.
  void writeBack(BackupAllLocalDb* db, BATaskNode& node, const BATaskNode& handed);
  // True when the node's server object is held by another row of the volume.
  bool heldByOtherRow(BackupAllLocalDb* db, const BATaskNode& node);
  // Queues the pending files of `parent` as one batch.
  void uploadSubFiles(BackupAllLocalDb* db, const BATaskNode& parent);
  // The name clashes of this run (see settleNameClashes), by file id: the
  // tries made, the files whose failure stands for the run, and the pace of
  // the tries the server did not answer.
  locking::Mutex clashLock_;
  std::map<int64_t, int> clashTries_ GUARDED_BY(clashLock_);
  std::set<int64_t> clashesClosed_ GUARDED_BY(clashLock_);
  std::map<int64_t, BackupRetryPace> clashPace_ GUARDED_BY(clashLock_);
  // True when the file's clash is not waiting for the delay of its last try.
  bool clashDue(int64_t localId) EXCLUDES(clashLock_);
  // clashOpen, under the lock.
  bool clashOpenNoLock(int64_t localId) REQUIRES(clashLock_);
  // The pace of the settling of the server objects set aside (by server
  // id) and of the uploads taken back (by server folder, name and file id)
  // whose look-up the server did not answer. Kept across runs: a note stays
  // until settled, and a run's start does not make the server answer.
  template <class Key>
  using Paces = std::map<Key, BackupRetryPace>;
  locking::Mutex paceLock_;
  Paces<int64_t> setAsidePace_ GUARDED_BY(paceLock_);
  using TakenBackKey = std::tuple<int64_t, std::wstring, int64_t>;
  Paces<TakenBackKey> takenBackPace_ GUARDED_BY(paceLock_);
  // True when the step under `key` of the member `paces` (one of the two
  // above, read under their lock) is not waiting for its delay.
  template <class Key>
  bool paceDue(Paces<Key> BackupAllLocalFileImpl::*paces, const Key& key) EXCLUDES(paceLock_);
  // Counts a failure of the step (`noAnswer`) or forgets it (settled, or
  // waiting for something else than the server).
  template <class Key>
  void paceOutcome(Paces<Key> BackupAllLocalFileImpl::*paces, const Key& key, bool noAnswer) EXCLUDES(paceLock_);
  // RetryTaskInterval, the first delay of the policy.
  uint32_t retryIntervalMs() const;
  // The name filter: the server's system filter, created on first use.
  FilterMgr* getFilterMgr();

  // The transfer task the uploads go through.
  BackupAllTransTask* uploads();

  UserContext* context_;
  BackupAllDbMgr& dbs_;
  // The context's remote file system, path manager and server settings,
  // which outlive this object.
  SyncFileSystemMgr* const fileSystem_;
  PathMgr* const paths_;
  SysConfigureMgr* const sys_;
  FilterMgr* filter_ = nullptr;
  BackupAllTransTask* uploads_;
  std::unique_ptr<BackupAllTransTask> ownUploads_;  // made when no task was given
  std::function<void()> stalePathHook_;
  // The folders (id and path) whose absence here asked for a journal read.
  std::set<std::pair<int64_t, std::wstring>> stalePathsAsked_;
};
