// The scheduler thread of the backup manager: it waits for the due run,
// runs the incremental check, drives the scan and the uploader through the
// run (offline and online), keeps the run time and the live counters, and
// at the end of a run stores the result, the next start time and the log.
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "common/context/PathMgr.h"
#include "common/context/UserContext.h"
#include "common/context/WorkModeListeners.h"
#include "common/context/WorkModeMgr.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/SyncFileSystemMgr.h"
#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupAllLocalDb.h"
#include "extensions/backup/BackupAllLocalFile.h"
#include "extensions/backup/BackupAllMgrImpl.h"
#include "extensions/backup/BackupAllProcess.h"
#include "extensions/backup/BackupAllScan.h"
#include "extensions/backup/BackupAllTaskDb.h"
#include "extensions/backup/BackupAllTransTask.h"
#include "extensions/backup/BackupAllUtility.h"
#include "extensions/backup/BackupLogDb.h"
#include "foundation/ExceptionText.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/rest/TraceObject.h"
#include "platform/Clock.h"

namespace {

const char kLogCategory[] = "BackupAllMgr";

constexpr int kWorkModeOnline = 0;
constexpr int kWorkModeOffline = 1;
// Status mask of waiting and running transfers.
constexpr int kTransferWaitingOrRunning = 3;
// The live counters are refreshed, and the left time sampled, every 3 s.
constexpr uint32_t kOnlinePassMs = 3000;
// The journal reads a run makes at its end while they keep finding work.
constexpr int kEndJournalReads = 3;
// The longest single wait for a due run, a scan's end or a change of the
// work mode; the loops that call it wait again after it, so it only bounds
// one call into the clock.
constexpr int64_t kLongestWaitMs = 60 * 60 * 1000;
constexpr int64_t kRunTimeFlushSeconds = 60;

int64_t nowSeconds() { return platform::fileTimeToUnixSeconds(platform::currentClock().nowFileTime()); }

// Milliseconds to wait for `dueSeconds`, at least 1 and at most kLongestWaitMs.
uint32_t msUntil(int64_t dueSeconds) {
  const int64_t left = dueSeconds - nowSeconds();
  if (left <= 0) return 1;
  return static_cast<uint32_t>(left >= kLongestWaitMs / 1000 ? kLongestWaitMs : left * 1000);
}

// The name of the remote root folder `remoteId` as the server reports it.
std::wstring remoteRootName(SyncFileSystemMgr* fileSystem, PathMgr* paths, int64_t remoteId) {
  if (paths == nullptr || fileSystem == nullptr) return std::wstring();
  FileObjectId root = paths->getRootPath();
  root.id = remoteId;
  FILE_DIR_INFO entry;
  if (fileSystem->getProperty(root, entry, 3) != RC_OK) return std::wstring();
  return entry.name;
}

// The backup manager's listener of the work mode: each change the work-mode
// manager is about to make wakes the scheduler, which then reads the mode
// again (getWorkMode waits for the change job, which holds the manager's
// lock from this call until the mode is stored). It never refuses a change.
//
// Threads: changeWorkMode runs on the work-mode manager's job thread with
// that manager's lock held; the scheduler thread adds the listener, and the
// backup manager's destructor takes it out once that thread has ended. Lock
// order: the work-mode manager's lock, then the scheduler thread's own lock
// (its wake).
class WorkModeWake : public IWorkModeChangeNotify {
 public:
  explicit WorkModeWake(std::function<void()> wake) : wake_(std::move(wake)) {}

  int changeWorkMode(const int&) override {
    wake_();
    return 0;
  }

 private:
  const std::function<void()> wake_;
};

}  // namespace

void BackupAllMgrImpl::followWorkMode() {
  workModeWake_ = std::make_shared<WorkModeWake>([this] { wakeScheduler(); });
}

void BackupAllMgrImpl::listenToWorkMode() {
  // On the scheduler thread, which holds no lock here: the work-mode
  // manager's lock, which addListener takes, is held by change jobs that stop
  // the transfer engine's threads.
  if (workModes_ != nullptr && !listening_.exchange(true)) workModes_->addListener(workModeWake_.get());
}

// After the scheduler thread has ended, so that no add follows: a change
// asking the listener meanwhile is waited for, and none asks it afterwards.
void BackupAllMgrImpl::unfollowWorkMode() {
  if (workModes_ != nullptr && listening_.load()) workModes_->removeListener(workModeWake_.get());
}

void BackupAllMgrImpl::startScheduler() {
  locking::MutexLock guard(threadLock_);
  // One scheduler per manager: a thread that still runs sees the new status
  // itself; one that has ended is joined before the next starts. A thread
  // that is about to end (it found nothing to do just before the status
  // changed) would miss the request: it counts, and the thread looks again
  // before it ends.
  {
    locking::MutexLock state(startLock_);
    ++startRequests_;
    if (schedulerRunning_.load()) {
      backupthread::endWait(scheduler_);
      return;
    }
    schedulerRunning_ = true;
  }
  scheduler_.join();
  scheduler_.start([this] {
    schedulerId_ = std::this_thread::get_id();
    listenToWorkMode();
    for (;;) {
      uint64_t seen = 0;
      {
        locking::MutexLock state(startLock_);
        seen = startRequests_;
      }
      backupProcess();  // logs whatever ended it
      bool interrupted = false;
      try {
        backupthread::interruptionPoint();
      } catch (const foundation::WorkerInterrupted&) {
        interrupted = true;
      }
      locking::MutexLock state(startLock_);
      if (interrupted || startRequests_ == seen) {
        schedulerId_ = std::thread::id();
        schedulerRunning_ = false;
        return;
      }
    }
  });
}

bool BackupAllMgrImpl::schedulerEventPending() const {
  return info_.status == BA_STATUS_RUNNING || newRunAsked_ || pathChanged_ || typeChangedInterval_ ||
         typeChangedScheduled_ || taskChanged_;
}

void BackupAllMgrImpl::wakeScheduler() { backupthread::endWait(scheduler_); }

void BackupAllMgrImpl::computeNextRun(BackupAllTaskNode& row) {
  BackupAll::pasreNextRunTime(row.type, row.userDefine, row.nextStartTime, backupInterval_);
}

bool BackupAllMgrImpl::rereadTask(BackupAllTaskNode& row) {
  BackupAllTaskDb* tasks = taskDb();
  if (tasks == nullptr || tasks->getNode(row) != RC_OK) return false;
  computeNextRun(row);
  return true;
}

void BackupAllMgrImpl::setVolumesScanStatus(int status) {
  BackupAllTaskDb* tasks = taskDb();
  if (tasks == nullptr) return;
  std::map<std::wstring, int64_t> volumes;
  tasks->getVolumeInfo(volumes);
  for (const auto& volume : volumes)
    if (BackupAllLocalDb* db = localDb(volume.first)) db->updateScanStatus(status);
}

void BackupAllMgrImpl::backupProcess() {
  TraceObject trace(kLogCategory, "backupProcess");
  BackupAllTaskNode row;
  try {
    loadTaskInfo();
    BackupAllTaskDb* tasks = taskDb();
    if (tasks == nullptr || tasks->getNode(row) != RC_OK || row.status == BA_STATUS_CLOSED) return;
    if (row.remoteId == -1 && startFirstTime(row) != RC_OK) return;

    for (;;) {
      // A run found running goes on with its start time (the service
      // stopped during it, or a pause ended); a run asked for by a restart
      // is a new one, also when the restart came while the scheduler looked
      // for changes or ended the run before.
      if (info_.status != BA_STATUS_RUNNING || newRunAsked_.load()) {
        // Wait for the due run, acting on the flags of the RPC threads.
        while (info_.status != BA_STATUS_RUNNING && !newRunAsked_.load()) {
          if (pathChanged_ || nowSeconds() >= row.nextStartTime) break;
          if (typeChangedInterval_.exchange(false)) {
            tasks->updateBackupType(BA_PERIOD_INTERVAL);
            if (!rereadTask(row)) return;
          }
          if (typeChangedScheduled_.exchange(false)) {
            // setBackupTask stored the new period type and text already.
            if (!rereadTask(row)) return;
          }
          if (taskChanged_.exchange(false)) {
            if (!rereadTask(row)) return;
          }
          // Until the due time, or until an operation wakes the thread.
          backupthread::sleepMs(msUntil(row.nextStartTime), [this] { return schedulerEventPending(); });
        }
        // A finished task whose due scan finds nothing new records no run.
        if (info_.status != BA_STATUS_RUNNING && !newRunAsked_ && !pathChanged_ && row.status == BA_STATUS_FINISHED &&
            nowSeconds() >= row.nextStartTime) {
          scan_->start();
          // The scan wakes the thread when it ends.
          while (scan_->isRunning() && info_.status != BA_STATUS_RUNNING && !pathChanged_) {
            backupthread::sleepMs(static_cast<uint32_t>(kLongestWaitMs), [this] {
              return !scan_->isRunning() || info_.status == BA_STATUS_RUNNING || pathChanged_;
            });
          }
          loadTaskInfo();
          if (!scan_->isRunning() && info_.leftCnt == 0 && !newRunAsked_) {
            computeNextRun(row);
            tasks->setPeriodInfo(row);
            setVolumesScanStatus(0);
            continue;
          }
        }
        const int64_t now = nowSeconds();
        newRunAsked_ = false;
        row.status = BA_STATUS_RUNNING;
        row.curStartTime = now;
        row.curRunTime = 0;
        tasks->setStartInfo(row);
        info_.curStartTime = now;
        info_.status = BA_STATUS_RUNNING;
      }

      // The run.
      info_.curRunTime = row.curRunTime;
      {
        locking::MutexLock guard(runTimeLock_);
        runStart_ = nowSeconds();
        addedSeconds_ = 0;
      }
      process_->beginRun();
      process_->start(info_.failedCnt > 0);
      scan_->start();
      pathChanged_ = false;
      journalWanted_ = false;  // the scan just started reads it

      bool offline = false;
      int64_t offlineSince = 0;
      // What changed while the run went on is in the journal: before the run
      // ends it reads the journal once more, and goes on when that read left
      // work. A selection that never stops changing ends its run after a few
      // such reads; the rest waits for the next run.
      int endReads = 0;
      bool readAtEnd = false;  // the last scan was such a read, and no work showed since
      std::map<int64_t, int> clashesSeen;
      uint64_t clashPass = 0;
      for (;;) {
        if (!(scan_->isRunning() || info_.leftCnt > 0 || info_.status == BA_STATUS_OFFLINE || journalWanted_ ||
              clashesToSettle(clashesSeen, clashPass) || process_->retriesWaiting() > 0 || workLeft())) {
          if (readAtEnd || endReads >= kEndJournalReads || scan_->start() != RC_OK) {
            if (endBetweenPasses()) break;
            // A pass gave a row its work back after the last look: the
            // run goes on with it.
            readAtEnd = false;
            continue;
          }
          ++endReads;
          readAtEnd = true;
        }
        if (info_.leftCnt > 0) readAtEnd = false;
        const int mode = workMode_ != nullptr ? workMode_->getWorkMode() : kWorkModeOnline;
        if (mode == kWorkModeOffline) {
          if (!offline) {
            offline = true;
            info_.status = BA_STATUS_OFFLINE;
            process_->stop(true);
            VD_LOG_AS("BackupAllMgrImpl::backupProcess", LEVEL_EVENT, RC_STOPPED_BY_TASK, "goto offline.");
            offlineSince = nowSeconds();
          }
          // Until the work mode changes: its listener wakes the thread.
          backupthread::sleepMs(static_cast<uint32_t>(kLongestWaitMs));
          continue;
        }
        if (mode == kWorkModeOnline && offline) {
          offline = false;
          info_.status = BA_STATUS_RUNNING;
          process_->requestGroupStart();
          process_->start(false);
          VD_LOG_AS("BackupAllMgrImpl::backupProcess", LEVEL_EVENT, RC_STOPPED_BY_TASK, "goto online.");
          // Time spent offline is not run time.
          locking::MutexLock guard(runTimeLock_);
          if (runStart_ != -1) runStart_ += nowSeconds() - offlineSince;
        }
        // Work is left that only the uploader takes: when its thread has
        // ended (a failed read of the task row ends it), the run would wait
        // for ever. It is started again.
        if (info_.leftCnt > 0 && !process_->isRunning()) process_->start(false);
        // One pass of the refresh; a changed selection restarts the scan and
        // the uploader at once.
        const uint64_t passEnd = platform::currentClock().tickMs() + kOnlinePassMs;
        for (uint64_t now = platform::currentClock().tickMs(); now < passEnd; now = platform::currentClock().tickMs()) {
          backupthread::sleepMs(static_cast<uint32_t>(passEnd - now), [this, &readAtEnd] {
            return pathChanged_.load() ||
                   ((journalWanted_.load() || process_->journalAsks() != journalScanFor_.load() || readAtEnd) &&
                    !scan_->isRunning());
          });
          if (pathChanged_.exchange(false)) {
            scan_->start();
            process_->start(false);
          }
          // Paths moved here since the scan read the journal: it reads it
          // again (the scan's end wakes this thread when one still runs).
          readJournalIfAsked();
          // The read at the end is over: the run may end now.
          if (readAtEnd && !scan_->isRunning()) break;
        }
        flushTaskInfo();
      }

      // The end of the run (decided in endBetweenPasses): the counts that
      // decide the status are read afresh.
      flushTaskInfo();
      updateRunTime(true);
      {
        locking::MutexLock guard(runTimeLock_);
        runStart_ = -1;
      }
      computeNextRun(row);
      tasks->setPeriodInfo(row);
      setVolumesScanStatus(0);
      if (info_.totalCnt == 0) {
        VD_LOG_AS("BackupAllMgrImpl::backupProcess", LEVEL_ERROR, RC_FAILED, "totalCnt is error.");
        checkBackupTask();
        // Closed from this thread: nothing to store, the thread ends here.
        if (info_.status == BA_STATUS_CLOSED) return;
      }
      row.status = info_.failedCnt > 0 ? BA_STATUS_FINISHED_WITH_FAILURES : BA_STATUS_FINISHED;
      tasks->updateStatus(row.status);
      loadTaskInfo();

      if (backupType_ > BA_PERIOD_INTERVAL) {
        BackupLogInfo log;
        log.status = info_.failedCnt > 0 ? 1 : 0;
        log.backupType = backupType_;
        log.endTime = nowSeconds();
        log.backupSize = info_.curSize;
        log.backupTime = static_cast<int>(info_.curRunTime);
        log.backupFileCnt = info_.curCnt;
        log.remotePath = info_.getRemotePath();
        std::set<std::wstring> selected;
        std::set<std::wstring> excluded;
        tasks->getPathInfo(selected, excluded);
        for (const std::wstring& path : selected) {
          if (!log.localPath.empty()) log.localPath += L";";
          log.localPath += path;
        }
        if (BackupLogDb* db = logDb()) db->addLog(log);
      }
    }
  } catch (const foundation::WorkerInterrupted&) {
    endedRun(row);
    VD_LOG_AS("BackupAllMgrImpl::backupProcess", LEVEL_EVENT, RC_STOPPED_BY_TASK,
              "backup all process thread interrupted.");
  } catch (...) {
    // The thread's boundary: whatever else ended the run is logged as what
    // it is.
    endedRun(row);
    VD_LOG_AS("BackupAllMgrImpl::backupProcess", LEVEL_ERROR, RC_FAILED, "backup all process thread failed: %s",
              foundation::currentExceptionText().c_str());
  }
}

bool BackupAllMgrImpl::endBetweenPasses() {
  // Between two passes of the uploader: a pass that settles a name clash
  // gives the file its upload back, and one that did so after the last look
  // would see its row failed here with no attempt made in the run. What is
  // left now is still to do in this run; only with nothing left does the
  // run end, and what is still to do then (none, unless the count could not
  // be read) failed in it.
  return process_->betweenPasses([this] {
    BackupAllTaskDb* tasks = taskDb();
    if (tasks == nullptr) return true;
    // A node waiting for another attempt at its work is still to do.
    if (process_->retriesWaiting() > 0) return false;
    // A row that takes the server file of an upload taken back from it has
    // that file to rename and upload into.
    if (process_->settleTakenBack()) return false;
    std::map<std::wstring, int64_t> volumes;
    tasks->getVolumeInfo(volumes);
    BackupAllTaskInfo sums;
    if (sumVolumes(volumes, true, sums) && sums.leftCnt > 0) return false;
    for (const auto& volume : volumes) {
      if (BackupAllLocalDb* db = localDb(volume.first)) db->failUnfinished();
    }
    return true;
  });
}

bool BackupAllMgrImpl::workLeft() {
  // The live counts are kept by each write and may say 0 while a node is
  // still to do (a file handed back because its folder was renamed here,
  // waiting for the journal): the run ends only on a fresh count.
  BackupAllTaskDb* tasks = taskDb();
  if (tasks == nullptr) return false;
  std::map<std::wstring, int64_t> volumes;
  tasks->getVolumeInfo(volumes);
  BackupAllTaskInfo sums;
  if (!sumVolumes(volumes, true, sums) || sums.leftCnt <= 0) return false;
  info_.leftCnt = sums.leftCnt.load();
  info_.failedCnt = sums.failedCnt.load();
  VD_LOG_AS("BackupAllMgrImpl::backupProcess", LEVEL_EVENT, RC_OK, "%d nodes still to do at the run's end.",
            static_cast<int>(sums.leftCnt.load()));
  // The uploader takes them up at once (started again if it ended).
  process_->start(false);
  process_->wake();
  readJournalIfAsked();
  return true;
}

bool BackupAllMgrImpl::clashesToSettle(std::map<int64_t, int>& waited, uint64_t& passWanted) {
  // The wait is bounded: a pass that does not end in time (the uploader
  // waits for room in the engine) leaves the clashes to stand.
  static constexpr uint64_t kClashWaitMs = 30000;
  if (passWanted != 0) {
    if (process_->passesEnded() >= passWanted || !process_->isRunning() ||
        platform::currentClock().tickMs() - clashWaitFrom_ > kClashWaitMs) {
      passWanted = 0;
      return false;
    }
    return true;
  }
  BackupAllTaskDb* tasks = taskDb();
  if (tasks == nullptr) return false;
  std::map<std::wstring, int64_t> volumes;
  tasks->getVolumeInfo(volumes);
  bool fresh = false;
  for (const auto& volume : volumes) {
    BackupAllLocalDb* db = localDb(volume.first);
    std::list<BATaskNode> clashes;
    if (db == nullptr || db->getNameClashFiles(clashes, static_cast<int>(waited.size()) + 16) != 0) continue;
    // A clash the uploader would still try gets a pass for each of its
    // tries (and one more for a clash met after the pass had settled them).
    for (const BATaskNode& node : clashes)
      if (process_->clashOpen(node.localId) && waited[node.localId]++ <= BackupAllLocalFile::kClashTries)
        fresh = true;
  }
  if (!fresh) return false;
  VD_LOG_AS("BackupAllMgrImpl::backupProcess", LEVEL_EVENT, RC_OK, "name clashes to settle at the run's end.");
  passWanted = process_->passesBegun() + 1;
  clashWaitFrom_ = platform::currentClock().tickMs();
  process_->start(false);
  process_->wake();
  return true;
}

void BackupAllMgrImpl::readJournalIfAsked() {
  const uint64_t asks = process_->journalAsks();
  if ((!journalWanted_.load() && asks == journalScanFor_.load()) || scan_->isRunning()) return;
  journalWanted_ = false;
  journalScanFor_ = asks;
  // No scan to wait for: the nodes are tried again at once.
  if (scan_->start() != RC_OK) process_->journalRead(asks);
}

void BackupAllMgrImpl::endedRun(const BackupAllTaskNode& row) {
  if (row.status == BA_STATUS_RUNNING) {
    info_.status = BA_STATUS_FINISHED;
    process_->wake();
  }
}

int BackupAllMgrImpl::startFirstTime(BackupAllTaskNode& row) {
  TraceObject trace(kLogCategory, "startFirstTime");
  firstTimeStarted_ = true;
  std::wstring name;
  {
    locking::MutexLock guard(rootNameLock_);
    name = rootName_;
  }
  if (name.empty()) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "rootName is empty.");
    return RC_FAILED;
  }
  BATaskNode root;
  root.path = name;
  root.remoteId = -1;
  root.errorCode = 0;
  std::unique_ptr<BackupAllLocalFile> local(new BackupAllLocalFileImpl(context_, *dbs_));
  int rc = local->createRemoteFolder(0, root);
  if (rc != RC_OK) return rc;
  BackupAllTaskDb* tasks = taskDb();
  if (tasks == nullptr) return RC_NO_MEMORY;
  row.remoteId = root.remoteId;
  rc = tasks->updateRemoteId(root.remoteId);
  if (rc != RC_OK) return rc;
  const int64_t now = nowSeconds();
  row.status = BA_STATUS_RUNNING;
  row.firstStartTime = now;
  row.curStartTime = now;
  row.curRunTime = 0;
  rc = tasks->setStartInfo(row);
  if (rc != RC_OK) return rc;
  loadTaskInfo();
  return RC_OK;
}

bool BackupAllMgrImpl::sumVolumes(const std::map<std::wstring, int64_t>& volumes, bool recount,
                                  BackupAllTaskInfo& sums) {
  for (const auto& volume : volumes) {
    BackupAllLocalDb* db = localDb(volume.first);
    if (db == nullptr) return false;
    BackupAllTaskInfo one;
    if (db->getTotalInfo(one, recount) != RC_OK) return false;
    sums.totalCnt += one.totalCnt;
    sums.curCnt += one.curCnt;
    sums.leftCnt += one.leftCnt;
    sums.failedCnt += one.failedCnt;
    sums.totalSize += one.totalSize;
    sums.curSize += one.curSize;
    sums.leftSize += one.leftSize;
  }
  return true;
}

void BackupAllMgrImpl::loadTaskInfo() {
  if (fileSystem_ == nullptr) return;
  BackupAllTaskDb* tasks = taskDb();
  if (tasks == nullptr) return;
  BackupAllTaskNode row;
  if (tasks->getNode(row) != RC_OK) return;
  info_.status = row.status;
  // An uploader between two passes ends once the run no longer runs.
  process_->wake();
  info_.remoteId = row.remoteId;
  info_.setRemotePath(remoteRootName(fileSystem_, paths_, row.remoteId));
  info_.curRunTime = row.curRunTime;
  info_.curStartTime = row.curStartTime;
  info_.totalDay = static_cast<int>((nowSeconds() - row.firstStartTime) / 86400 + 1);
  if (row.status == BA_STATUS_RUNNING) tasks->getTaskInfo(info_);

  std::map<std::wstring, int64_t> volumes;
  tasks->getVolumeInfo(volumes);
  BackupAllTaskInfo sums;
  if (!sumVolumes(volumes, true, sums)) return;
  info_.totalCnt = sums.totalCnt.load();
  info_.curCnt = sums.curCnt.load();
  info_.leftCnt = sums.leftCnt.load();
  info_.failedCnt = sums.failedCnt.load();
  info_.totalSize = sums.totalSize.load();
  info_.curSize = sums.curSize.load();
  info_.leftSize = sums.leftSize.load();
  if (row.status != BA_STATUS_RUNNING) info_.leftTime = -1;
  info_.transSize = 0;
  info_.setCurUpload(std::wstring());
  estimator_.clear();
}

void BackupAllMgrImpl::flushTaskInfo() {
  if (fileSystem_ == nullptr) return;
  BackupAllTaskDb* tasks = taskDb();
  if (tasks == nullptr) return;
  updateRunTime(false);
  if (info_.getRemotePath().empty()) {
    BackupAllTaskNode row;
    if (tasks->getNode(row) == RC_OK) {
      info_.remoteId = row.remoteId;
      info_.setRemotePath(remoteRootName(fileSystem_, paths_, row.remoteId));
    }
  }
  if (!stalled_ && info_.leftSize == 0 && !scan_->isRunning()) stalled_ = true;

  std::map<std::wstring, int64_t> volumes;
  tasks->getVolumeInfo(volumes);
  BackupAllTaskInfo sums;
  if (!sumVolumes(volumes, stalled_, sums)) return;
  info_.totalCnt = sums.totalCnt.load();
  info_.curCnt = sums.curCnt.load();
  info_.leftCnt = sums.leftCnt.load();
  info_.failedCnt = sums.failedCnt.load();
  info_.totalSize = sums.totalSize.load();
  info_.curSize = sums.curSize.load();
  const int64_t left = sums.leftSize - info_.transSize;
  info_.leftSize = left > 0 ? left : 0;

  std::string log;
  estimateLeftTime(volumes, log);
  VD_LOG_AS("BackupAllMgrImpl::flushTaskInfo", LEVEL_TRACE, RC_OK, "%sleftTime:%lld", log.c_str(),
            static_cast<long long>(info_.leftTime.load()));
}

void BackupAllMgrImpl::updateRunTime(bool force) {
  int64_t elapsed = 0;
  {
    locking::MutexLock guard(runTimeLock_);
    if (runStart_ == -1) return;
    elapsed = nowSeconds() - runStart_;
    info_.curRunTime += elapsed - addedSeconds_;
    addedSeconds_ = elapsed;
    if (elapsed <= kRunTimeFlushSeconds && !force) return;
    runStart_ = nowSeconds();
    addedSeconds_ = 0;
  }
  if (BackupAllTaskDb* tasks = taskDb()) tasks->addRunTime(elapsed, info_);
}

void BackupAllMgrImpl::estimateLeftTime(const std::map<std::wstring, int64_t>& volumes, std::string& log) {
  BackupLeftTimeEstimator::Input in;
  in.totalCnt = info_.totalCnt;
  in.leftCnt = info_.leftCnt;
  in.totalSize = info_.totalSize;
  in.leftSize = info_.leftSize;
  in.curRunTime = info_.curRunTime;
  in.leftTime = info_.leftTime;
  AsyncTaskMgr* transfers = transfers_;
  BackupLeftTimeEstimator::Result result = estimator_.update(in, [transfers] {
    return transfers == nullptr || transfers->getDetailTasksCount(kBackupGroup, kTransferWaitingOrRunning) < 1;
  });
  if (result.stallTime > 3) info_.clearCurUploadIfIdle();
  stalled_ = result.stalled;
  if (result.rearm) {
    // Uploads that never reported back: make their nodes pending again,
    // for the uploader to take now (it may wait a long while for a wake).
    for (const auto& volume : volumes) {
      if (BackupAllLocalDb* db = localDb(volume.first)) {
        db->resumeUpload();
        db->initUploadingCnt();
      }
    }
    process_->wake();
  }
  info_.leftTime = result.leftTime;
  log = result.log;
}
