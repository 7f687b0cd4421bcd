#pragma once
// Local editing of cloud files: the process-wide manager that keeps one
// record per file a shell-integration client opened for editing, mirrors the
// records into the local-edit database and runs one monitor thread. The
// monitor notices when no editor holds a copy any more: a changed copy is
// uploaded through the transfer engine, an unchanged one ends its edit
// (copy deleted, server edit lock released). A copy is deleted only once the
// server answered the commit of its content and no process holds it open;
// one that an editor still holds stays watched with its lock, also across a
// restart. A copy whose last change did not reach the server is never
// deleted: a failed upload is tried again
// after the engine's retry interval ([TRANSTASK] RetryTaskInterval), up to
// RetryTaskTimes failures, and after that stays in the transfer lists as a
// failed upload; the start after a restart watches every copy with changes
// the server may not hold again.
//
// Callers: the service host (GetInstance and start after a login,
// UnInstance at logout), the shell-integration proxy (addLocalEdit,
// updateStatus) and the notification thread (updateTime, updateComplete,
// updateStatus with the results of transfers in the edit cache).
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/VDCommonExport.h"
#include "common/resources/LocalEditInfo.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/WorkerThread.h"

class AsyncTaskMgr;
class ConfigureMgr;
class LocalEditDbMgr;
class LocalEditMgrTestAccess;
class NotifyMgr;
class PathMgr;
class SyncFileSystemMgr;
class UserContext;
class UserInfoMgr;

// Notification of local editing (posted to the context's NotifyMgr).
enum LocalEditNotifyCode : int {
  // A copy stays in the edit cache with changes the server does not hold,
  // and is no longer watched until the next start: its upload failed more
  // often than RetryTaskTimes (the failed upload stays in the transfer
  // lists), or the user may not upload into its folder.
  // param1: the copy's local path; param2: the last result code in decimal;
  // param3: the file name.
  LOCALEDIT_NOTIFY_COPY_KEPT = 420,
};

class VDCOMMON_API LocalEditMgr {
 public:
  // The singleton; the first call creates it with `context`, later calls
  // ignore their argument.
  static LocalEditMgr* GetInstance(UserContext* context);
  // Deletes the singleton (which stops it), if any.
  static void UnInstance();

  virtual ~LocalEditMgr();  // slot 0; runs stop()
  LocalEditMgr(const LocalEditMgr&) = delete;
  LocalEditMgr& operator=(const LocalEditMgr&) = delete;

  // Opens the context's local-edit database (once per manager), lists again
  // the edits of an earlier run whose copies hold changes the server may not
  // have (see restoreKeptEdits) and starts the monitor thread. Returns 0.
  int start() EXCLUDES(monitorLock_, mutex_);
  // Stops the monitor thread and waits for it, empties the list and closes
  // the database. Listed edits keep their rows, copies and server locks.
  // Returns 0.
  int stop() EXCLUDES(monitorLock_, mutex_);

  // Lists a copy of `info` (full grace) unless a record with its id and
  // local path is listed, and inserts `info` into the database. Returns 0.
  int addLocalEdit(const LocalEditInfo& info) EXCLUDES(mutex_);
  // Ends the edit of the first record with that local path (or that id and
  // local path): row and copy deleted, record erased, the server's edit lock
  // released. Returns the result of the lock release; 0 when no record
  // matches. A copy changed after its upload was queued, or one that another
  // process holds open, is kept and watched again instead, with its row and
  // its lock.
  int updateComplete(const std::wstring& localPath);
  int updateComplete(int64_t id, const std::wstring& localPath);
  // The completion of the upload group `group`: ends the edit only when
  // `group` is the last group queued for the record and the copy did not
  // change since it was queued. The completion of an older group is ignored.
  int updateComplete(const std::wstring& localPath, const std::wstring& group);
  // Sets the status of the first record with that local path and writes it
  // to the database (a complete row stays as it is). Returns 0.
  int updateStatus(const std::wstring& localPath, LOCALlEDITSTATUS status);
  // The same for a notification about the transfer group `group`: a failure
  // of another group than the one last queued for the record is ignored. A
  // failure (status 5) counts towards RetryTaskTimes and puts the next
  // attempt RetryTaskInterval away.
  int updateStatus(const std::wstring& localPath, LOCALlEDITSTATUS status, const std::wstring& group);
  // Takes the copy's last-write time as the record's baseline (after its
  // download) and writes it to the database, where a restart finds it.
  // Returns 0.
  int updateTime(const std::wstring& localPath) EXCLUDES(mutex_);
  // Cleans the edit cache: deletes every copy and folder there except the
  // copies that hold changes the server may not have (a database row whose
  // upload was queued, or a last-write time later than the row's baseline),
  // files another process holds open and the folders of listed records.
  // What stays is logged.
  void clearCacheDir() EXCLUDES(mutex_);

  static LocalEditMgr* m_mgr;

 private:
  friend class LocalEditMgrTestAccess;

  // One listed edit and what the monitor keeps about it.
  struct Listed {
    LocalEditInfo info;
    int failures = 0;      // failed upload attempts of the copy's last save
    uint64_t retryAt = 0;  // clock tick before which a failed upload is not queued again
    bool watched = true;   // false: left in place, skipped by the monitor
    std::wstring group;    // the upload group queued last; empty: none
  };
  // What one monitor step found.
  enum class Step { Empty, Next, PassDone };
  // Where the engine is with a record's upload group.
  enum class GroupState {
    Active,  // waiting, running or paused: its result will come
    Failed,  // failed and not running
    Gone,    // not in the engine (or no group)
  };

  // Takes the managers of `context` that local editing uses (created when
  // missing); they outlive this manager, which ends at logout before them.
  explicit LocalEditMgr(UserContext* context);

  void MonitorLocalFile();
  // Examines the record at `index` (moving it back to 0 past the end) and
  // moves the index on.
  Step monitorStep(size_t& index) EXCLUDES(mutex_);
  void checkRecord(const Listed& entry);
  void checkEditing(const Listed& entry);
  void retryFailedUpload(const Listed& entry);
  // Asks for the upload permission and queues the upload of the copy whose
  // last-write time is `lastWrite`; returns whether it was queued. A new
  // save (not a retry) starts with no failures.
  bool queueUpload(const Listed& entry, int64_t lastWrite, bool newSave);
  // Stops watching the record and keeps its copy and row; posts
  // LOCALEDIT_NOTIFY_COPY_KEPT.
  void leaveInPlace(const Listed& entry, int code, const char* why);
  // Where the engine is with the record's upload group; `code` gets the
  // error code of a failed one.
  GroupState uploadGroupState(const Listed& entry, int& code);
  // Removes the record's failed upload group from the engine, so that a
  // retry of the engine does not run it next to the group queued after it.
  // Returns whether it is gone.
  bool removeUploadGroup(const Listed& entry);
  // Milliseconds between a failed upload and the next attempt: the engine's
  // RetryTaskInterval and a little more, so that the engine's own retry of
  // the group comes first.
  uint32_t retryDelayMs();
  int retryTaskTimes();
  // At start: goes through the edits of the database, with a log line for
  // each. A copy whose upload was queued waits for that upload (found in the
  // engine by its path); one whose upload failed or is no longer known is
  // uploaded again; a copy changed after its download, or one that another
  // program still holds open, is watched as being edited; a copy whose
  // download the engine still runs is listed as it is. An unchanged copy
  // that nobody holds is deleted and a missing one forgotten, each with its
  // lock released (the row stays when the release fails).
  void restoreKeptEdits() EXCLUDES(mutex_);
  // The local paths of the downloads the engine lists, when a row waits for
  // its download.
  std::set<std::wstring> downloadsInEngine(const std::vector<LocalEditInfo>& rows);
  // Releases the server's edit lock of the file of `info`; the result.
  int releaseLock(const LocalEditInfo& info);
  void forgetRow(const LocalEditInfo& row, int released) EXCLUDES(mutex_);
  // Whether a notification about `group` concerns the record's last upload.
  static bool isCurrentGroup(const Listed& listed, const std::wstring& group);
  // Runs `change` on the listed record with the id and path of `entry`,
  // under the mutex; false when it is gone.
  template <class Change>
  bool withRecord(const Listed& entry, Change change) EXCLUDES(mutex_);
  // Waits `ms` of the clock on the monitor (the first form ends sooner once
  // an edit was added after `addedSeen` additions); true when the monitor is
  // being stopped.
  bool pause(uint32_t ms, uint64_t addedSeen);
  bool pause(uint32_t ms);
  bool interrupted();

  int findLocalFile(int64_t id, const std::wstring& localPath) const REQUIRES(mutex_);
  int findLocalFile(const std::wstring& localPath) const REQUIRES(mutex_);
  int findLocalFileByPath(const std::wstring& localPath) const REQUIRES(mutex_);
  void removeLocalFile(const std::wstring& localPath) REQUIRES(mutex_);
  // Ends the edit of the record at `index` (none when negative) unless the
  // copy changed since its upload was queued or `held` (another process has
  // it open): then the record stays, watched, with copy, row and lock.
  // Called with the mutex held; gives it back for the release on the server
  // and takes it again before it returns.
  int endEdit(int index, bool held) REQUIRES(mutex_);
  // Ends the edit of a watched record whose copy is gone and logs the
  // release of its lock.
  void endVanished(const Listed& entry);

  std::wstring cacheDir();
  bool pruneFolder(const std::wstring& folder, const std::set<std::wstring>& keepFiles,
                   const std::set<std::wstring>& keepFolders);

  UserContext* context_;
  // The context's managers, constant after construction (any may be null
  // without a context).
  ConfigureMgr* const configure_;
  PathMgr* const paths_;
  UserInfoMgr* const userInfo_;
  SyncFileSystemMgr* const sync_;
  AsyncTaskMgr* const engine_;
  NotifyMgr* const notify_;
  locking::Mutex mutex_;  // the list and every database call
  std::vector<Listed> list_ GUARDED_BY(mutex_);
  std::unique_ptr<LocalEditDbMgr> db_ GUARDED_BY(mutex_);
  std::atomic<uint64_t> added_{0};  // edits added so far: ends the monitor's idle wait
  locking::Mutex monitorLock_;  // serialises start and stop
  bool monitorRunning_ GUARDED_BY(monitorLock_) = false;  // started, not joined yet
  // Declared last: it ends before the state the monitor uses goes away.
  foundation::WorkerThread monitor_;
};
