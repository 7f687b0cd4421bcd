// The whole-disk backup manager: the backup task of the logged-in user, its
// live status record, and the three workers of a run (the scheduler thread,
// the scan and the uploader). Everything that lasts is in the backup
// databases; only the live record and a few flags are kept here.
//
// Threads: the RPC services (through the interface) and the transfer
// observer call the operations; the scheduler thread runs backupProcess()
// and what it calls; the scan and the uploader have threads of their own.
// The locks below guard what they share; the flags are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "extensions/backup/BackupAllMgr.h"
#include "extensions/backup/BackupAllSchedule.h"
#include "extensions/backup/BackupThread.h"
#include "foundation/ThreadAnnotations.h"

class UserContext;
class AsyncTaskMgr;
class PathMgr;
class SyncFileSystemMgr;
class UserInfoMgr;
class WorkModeMgr;
class WorkModeListeners;
class IWorkModeChangeNotify;
class BackupAllDbMgr;
class BackupAllScanImpl;
class BackupAllProcessImpl;
class BackupAllTransTaskImpl;
class BackupAllTaskDb;
class BackupLogDb;
class BackupAllLocalDb;
struct BackupAllTaskNode;

class BackupAllMgrImpl : public BackupAllMgr {
 public:
  // Starts the module's log, creates the transfer task and registers its
  // observer, creates the uploader and the scan and starts the scheduler
  // thread.
  explicit BackupAllMgrImpl(UserContext* context);
  // Stops every thread of the backup (the scheduler, the scan, the uploader
  // and the writer of the transfer observer) and waits for them.
  ~BackupAllMgrImpl() override;
  BackupAllMgrImpl(const BackupAllMgrImpl&) = delete;
  BackupAllMgrImpl& operator=(const BackupAllMgrImpl&) = delete;

  int stopBackupTask(bool noWait) EXCLUDES(threadLock_) override;
  int setBackupTask(const std::list<std::wstring>& include, const std::list<std::wstring>& exclude, int periodType,
                    const std::wstring& period, const std::wstring& rootName) override;
  int closeBackupTask() override;
  int checkBackupTask() override;
  int pauseBackupTask() override;
  int resumeBackupTask() override;
  int restartBackupTask() override;
  int getFailedList(std::list<BATaskNode>& out, int offset, int limit) override;
  int ignoreFailedNode(const BATaskNode& node) override;
  BackupAllTaskInfo* getTaskInfo() override;
  int updateNextStartTime(std::wstring period, int64_t nextStartTime) override;
  int selectNextStartTime(int64_t& nextStartTime) override;
  void markTaskChanged() override;
  void markBackupTypeChanged(bool interval) override;
  int getPathInfo(std::set<std::wstring>& selected, std::set<std::wstring>& excluded) override;
  void setRootName(const std::wstring& rootName) EXCLUDES(rootNameLock_) override;
  bool isFirstTimeStarted() override;
  std::wstring getProgress(const std::wstring& path) override;
  int getBackupType() override;
  std::vector<BackupLogInfo> getLogs() override;

  // Stores the new selection against the stored one; 0, or the database's
  // failure.
  int flushPathInfo(const std::list<std::wstring>& include, const std::list<std::wstring>& exclude);

 private:
  // Starts the scheduler thread unless one runs (which then looks again
  // before it ends).
  void startScheduler() EXCLUDES(threadLock_, startLock_);
  // Scheduler thread.
  void backupProcess();
  // After a run that an exception ended: a run in progress stops counting as
  // running (not stored) and the uploader looks again.
  void endedRun(const BackupAllTaskNode& row);
  // True when a fresh count of the volumes finds nodes still to do (the
  // uploader is woken for them); the run goes on until it finds none.
  bool workLeft();
  // Decides the end of a run between two passes of the uploader: false when
  // work is left to do in it, else fails what is still to do and returns
  // true.
  bool endBetweenPasses();
  // True while a file refused for a name held on the server (-9008, or -1
  // from a refused batch) waits for the uploader's pass that settles it: a
  // clash the uploader would still try in this run wakes the uploader, and
  // the run waits for a pass begun after that (then the settled files are
  // work left, and the others stand failed). `waited` counts the passes
  // waited for each clash, at most one for each of its tries.
  bool clashesToSettle(std::map<int64_t, int>& waited, uint64_t& passWanted);
  uint64_t clashWaitFrom_ = 0;  // of the scheduler thread: the clock's tick the wait began
  // Starts a scan (a read of the journal) when the uploader asked for one
  // since the last that started (or journalWanted_), and none runs.
  void readJournalIfAsked();
  int startFirstTime(BackupAllTaskNode& row);
  void loadTaskInfo();
  void flushTaskInfo();
  void updateRunTime(bool force) EXCLUDES(runTimeLock_);
  void estimateLeftTime(const std::map<std::wstring, int64_t>& volumes, std::string& log);
  // Sums the counters of the stored volumes into `sums`; false when a
  // volume fails to count.
  bool sumVolumes(const std::map<std::wstring, int64_t>& volumes, bool recount, BackupAllTaskInfo& sums);
  void setVolumesScanStatus(int status);
  // Re-reads the task row and recomputes its next start time; false when
  // the row cannot be read.
  bool rereadTask(BackupAllTaskNode& row);
  void computeNextRun(BackupAllTaskNode& row);
  bool onSchedulerThread() const;
  // True when the waiting scheduler has something to act on: a run asked
  // for, a changed selection, or a changed task or period type.
  bool schedulerEventPending() const;
  // Ends the scheduler's current wait so that it looks at the state again;
  // callable from any thread (the thread's wake needs no lock, and the
  // thread object lives as long as the manager).
  void wakeScheduler() NO_THREAD_SAFETY_ANALYSIS;
  // Makes the work mode's changes wake the scheduler (the listener is made
  // here and added by the scheduler thread), and stops that once the
  // scheduler thread has ended (see BackupAllSchedule.cpp).
  void followWorkMode();
  void unfollowWorkMode();
  // Adds the listener to the work-mode manager, once (scheduler thread).
  void listenToWorkMode();
  // Stops the scan and the uploader without waiting for them.
  void stopWorkersNoWait();

  BackupAllTaskDb* taskDb();
  BackupLogDb* logDb();
  BackupAllLocalDb* localDb(const std::wstring& path);

  // Constant after construction (backupInterval_ is read from the
  // configuration in the constructor).
  UserContext* const context_;
  // The context's managers the backup uses, taken once: the context
  // outlives this object.
  AsyncTaskMgr* const transfers_;
  SyncFileSystemMgr* const fileSystem_;
  PathMgr* const paths_;
  WorkModeMgr* const workMode_;
  // Its listener list, which a listener can leave (null: a work-mode manager
  // without one is not listened to).
  WorkModeListeners* const workModes_;
  UserInfoMgr* const userInfo_;  // the user whose Config.ini keeps the backup root
  // The parts of the backup, each declared after what it uses: the
  // databases (the kept manager of BackupAllDbMgr::getInstance while this
  // object lives), the transfer task with the observer of the uploads, the
  // uploader, the scan (which wakes the uploader and the scheduler) and the
  // scheduler thread. Each part is handed the database manager when it is
  // made. The pointers are set in the constructor and kept; the destructor
  // stops every thread before the parts go.
  const std::unique_ptr<BackupAllDbMgr> dbs_;
  std::unique_ptr<BackupAllTransTaskImpl> transTask_;
  std::unique_ptr<BackupAllProcessImpl> process_;
  std::unique_ptr<BackupAllScanImpl> scan_;
  // The uploader's asks for a read of the journal when the last scan the
  // scheduler started for them started.
  std::atomic<uint64_t> journalScanFor_{0};

  // The scheduler thread; threadLock_ serialises starting, interrupting and
  // joining it (the thread itself never takes it).
  foundation::WorkerThread scheduler_ GUARDED_BY(threadLock_);
  locking::Mutex threadLock_;
  // Guards the hand-over between a start and a scheduler thread that ends:
  // the starts asked for, and whether a thread runs. The thread takes it,
  // briefly, never while holding anything else.
  locking::Mutex startLock_;
  uint64_t startRequests_ GUARDED_BY(startLock_) = 0;
  std::atomic<bool> schedulerRunning_{false};  // written under startLock_
  std::atomic<std::thread::id> schedulerId_{};
  std::atomic<bool> listening_{false};  // the work mode's listener was added
  std::shared_ptr<IWorkModeChangeNotify> workModeWake_;  // made by the constructor

  // Run-time accounting of the current run.
  locking::Mutex runTimeLock_;
  int64_t runStart_ GUARDED_BY(runTimeLock_) = -1;  // -1 while no run is being timed
  int64_t addedSeconds_ GUARDED_BY(runTimeLock_) = 0;

  BackupLeftTimeEstimator estimator_;  // scheduler thread only
  std::atomic<bool> stalled_{false};
  std::atomic<bool> pathChanged_{false};
  // The uploader found a node's folder moved or renamed here since the scan
  // read the journal: the running run reads it again once no scan runs.
  std::atomic<bool> journalWanted_{false};
  // A restart asked for a new run: the scheduler starts one with its own
  // start time, whatever it was doing when the status became 1 (waiting for
  // the due time, checking for changes, or ending the run before).
  std::atomic<bool> newRunAsked_{false};

  locking::Mutex rootNameLock_;
  std::wstring rootName_ GUARDED_BY(rootNameLock_);
  std::atomic<bool> firstTimeStarted_{false};
  std::atomic<bool> taskChanged_{false};
  std::atomic<bool> typeChangedInterval_{false};
  std::atomic<bool> typeChangedScheduled_{false};

  int64_t backupInterval_ = 0;  // constant after construction
  std::atomic<int> backupType_{0};
  // Its numbers are atomic, its texts under its own lock.
  BackupAllTaskInfo info_;
};
