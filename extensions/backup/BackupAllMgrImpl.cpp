/*
 * Keeps a user's whole-disk backup task: it stores the selection and the period, starts, pauses
 * and closes runs, and answers questions about status, failures and logs. A changed selection is
 * compared with the stored one, written to the task database, turned into scan work on the volume
 * databases, and then announced to the scheduler thread. Callers reach that thread through flags
 * that are set before it is woken, so the order of those two steps matters. The live record info_
 * is shared with the transfer observer, and most operations change it together with the stored
 * status. Stopping takes the scheduler first and the scan and uploader after it, because the
 * scheduler can set them going again.
 */
#include "extensions/backup/BackupAllMgrImpl.h"

#include <memory>

#include "common/context/ConfigureMgr.h"
#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "common/context/WorkModeListeners.h"
#include "common/context/WorkModeMgr.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupAllFilterMgr.h"
#include "extensions/backup/BackupAllLocalDb.h"
#include "extensions/backup/BackupAllLocalFile.h"
#include "extensions/backup/BackupAllLog.h"
#include "extensions/backup/BackupAllProcess.h"
#include "extensions/backup/BackupAllScan.h"
#include "extensions/backup/BackupAllTaskDb.h"
#include "extensions/backup/BackupAllTransTask.h"
#include "extensions/backup/BackupAllUtility.h"
#include "extensions/backup/BackupLogDb.h"
#include "foundation/InIHelper.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/rest/Configure.h"
#include "net/rest/TraceObject.h"
#include "platform/Clock.h"

namespace {

const char kLogCategory[] = "BackupAllMgr";

std::string narrow(const std::wstring& text) { return Utility::wideToUtf8(text); }

int64_t nowSeconds() { return platform::fileTimeToUnixSeconds(platform::currentClock().nowFileTime()); }

// The parent folder of a path: the text before its last "\".
std::wstring parentOf(const std::wstring& path) {
  // "D:\Photos" gives "D:" with no trailing backslash, and a text without a backslash gives an
  // empty string.
  size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Compares character by character, so case matters. The callers here pass a two-character drive
// such as "D:" as the prefix.
bool startsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// SETTINGS BackupRoot of the user's per-user Config.ini.
void storeBackupRoot(UserInfoMgr* userInfo, int64_t remoteId) {
  // With no user manager, no cloud user id or no application data folder there is nowhere to
  // write, and the call ends without an error.
  if (userInfo == nullptr) return;
  const int64_t cloudUserId = userInfo->getCloudUserId();
  if (cloudUserId == 0) return;
  const std::wstring appData = Utility::getAppDataDirectory();
  if (appData.empty()) return;
  const std::wstring id = std::to_wstring(cloudUserId);
  // The id is used for two nested folders: user 42 has its file under UserData\42\42.
  CInIHelper ini(appData + L"\\Vendrel\\UserData\\" + id + L"\\" + id + L"\\Config.ini");
  ini.WriteString(L"SETTINGS", L"BackupRoot", std::to_wstring(remoteId));
}

}  // namespace

// A null context leaves the manager pointers null, so later code tests them before use. The parts
// are built in the order of their dependencies: the uploader takes the transfer task's pointer,
// and the scan's callbacks use the uploader.
BackupAllMgrImpl::BackupAllMgrImpl(UserContext* context)
    : context_(context),
      transfers_(context != nullptr ? context->getAsyncTaskMgr() : nullptr),
      fileSystem_(context != nullptr ? context->getSyncFileSystemMgr() : nullptr),
      paths_(context != nullptr ? context->getPathMgr() : nullptr),
      workMode_(context != nullptr ? context->getWorkmodeMgr() : nullptr),
      workModes_(dynamic_cast<WorkModeListeners*>(workMode_)),
      userInfo_(context != nullptr ? context->getUserInfoMgr() : nullptr),
      dbs_(BackupAllDbMgr::adopt(context)) {
  vdextensions::startBackupLog();
  transTask_.reset(new BackupAllTransTaskImpl(context, *dbs_));
  transTask_->registerNotify();
  // The observer gets the address of a member of this object, so the destructor has to take it
  // back before info_ goes away.
  transTask_->setStatusRecord(&info_);
  process_.reset(new BackupAllProcessImpl(context, *dbs_, transTask_.get(), this));
  // Stored upload results lower the count of uploads in flight the
  // uploader may be waiting on.
  transTask_->setWrittenHook([this] { process_->wake(); });
  process_->setStalePathHook([this] {
    // The flag is set before the wake, so that the woken scheduler finds it.
    journalWanted_ = true;
    wakeScheduler();
  });
  // An applied selection change lets the uploader go on; the scan's end
  // ends the scheduler's wait for it, and is the read of the journal that
  // the uploader's asks made so far waited for.
  process_->setJournalAsk([this] { wakeScheduler(); });
  scan_.reset(new BackupAllScanImpl(
      context, *dbs_,
      [this] {
        process_->wake();
        // The asks count as answered only if no scan is running at this point. journalScanFor_
        // holds how many asks had been made when the last scan for them started, so asks made
        // later are not reported as read.
        if (!scan_->isRunning()) process_->journalRead(journalScanFor_.load());
        wakeScheduler();
      },
      [this] { process_->scanStored(); },  // stored nodes are the uploader's work
      this));
  if (context != nullptr && context->getConfigureMgr() != nullptr) {
    // Without a configuration the interval stays 0.
    if (Configure* configure = context->getConfigureMgr()->getConfigure()) backupInterval_ = configure->backupInterval;
  }
  int type = 0;
  // If the task row cannot be read, the period type keeps its initial 0.
  if (BackupAllTaskDb* tasks = taskDb()) {
    if (tasks->getBackupType(type) == RC_OK) backupType_ = type;
  }
  // The log of finished runs is checked (and mended) at the start like the
  // other databases, not only when a run ends.
  logDb();
  // The listener is made before the scheduler starts, because the scheduler thread is the one that
  // adds it to the work-mode manager. The thread comes last as it uses the parts built above.
  followWorkMode();
  startScheduler();
}

BackupAllMgrImpl::~BackupAllMgrImpl() {
  if (info_.status == BA_STATUS_RUNNING) updateRunTime(true);
  // The threads joined below may be in the middle of long work on a volume
  // database (its check or mend at open, its totals): it ends at once.
  dbs_->stopDatabaseWork();
  {
    // The interrupt must come before the join, or the join could wait out a long sleep of the
    // thread. Once the scheduler has ended it can start no further scan while the workers are
    // being stopped.
    locking::MutexLock guard(threadLock_);
    scheduler_.interrupt();
    scheduler_.join();
  }
  unfollowWorkMode();
  // False means wait here: both workers use the databases and the objects that are destroyed after
  // this body.
  scan_->stop(false);
  process_->stop(false);
  // The observer stays registered with the transfer engine after this:
  // it stops writing before the caller may close and delete the databases.
  transTask_->setWrittenHook(nullptr);
  // From here the observer no longer holds the address of info_.
  transTask_->setStatusRecord(nullptr);
  transTask_->stopNotifyWriter();
  vdextensions::stopBackupLog();
  // getInstance makes a new manager from here on; this one goes with the
  // object, after every part that uses it.
  BackupAllDbMgr::forget(dbs_.get());
}

BackupAllTaskDb* BackupAllMgrImpl::taskDb() { return dbs_->getTaskDb(); }

BackupLogDb* BackupAllMgrImpl::logDb() { return dbs_->getLogDb(); }

// Takes a bare drive such as "D:" as well as the full path of a node. The result can be null,
// which callers have to check.
BackupAllLocalDb* BackupAllMgrImpl::localDb(const std::wstring& path) {
  return !path.empty() ? dbs_->getLocalDb(path) : nullptr;
}

// Tells stopping code whether it runs on the scheduler itself, which must not join its own thread.
bool BackupAllMgrImpl::onSchedulerThread() const { return schedulerId_.load() == std::this_thread::get_id(); }

void BackupAllMgrImpl::stopWorkersNoWait() {
  scan_->stop(true);
  process_->stop(true);
}

// noWait applies to the scan and the uploader. The scheduler is joined in either case, unless the
// caller is the scheduler thread, so this call can block even with noWait set.
int BackupAllMgrImpl::stopBackupTask(bool noWait) {
  if (info_.status == BA_STATUS_RUNNING) updateRunTime(true);
  if (!onSchedulerThread()) {
    // The lock is held during the join. That works because the scheduler thread does not take
    // threadLock_; if it did, both would wait for each other.
    locking::MutexLock guard(threadLock_);
    scheduler_.interrupt();
    scheduler_.join();
  }
  scan_->stop(noWait);
  process_->stop(noWait);
  return RC_OK;
}

// Creates the task on first use, reopens a closed one, or changes the one in place. The row must
// exist before the period is stored, and the selection is stored after both. An early return
// leaves the steps already done as they are.
int BackupAllMgrImpl::setBackupTask(const std::list<std::wstring>& include, const std::list<std::wstring>& exclude,
                                    int periodType, const std::wstring& period, const std::wstring& rootName) {
  TraceObject trace(kLogCategory, "setBackupTask");
  std::list<std::wstring> selected;
  for (const std::wstring& path : include) {
    // Texts shorter than four characters, such as "D:" or "D:\", are drives and skip the folder
    // check. "D:\a" is the shortest path that is tested.
    if (path.size() >= 4 && !Utility::isDirectory(path)) {
      VD_LOG(LEVEL_ERROR, RC_FAILED, "%s is redundance.", narrow(path).c_str());
      continue;
    }
    selected.push_back(path);
  }
  // Also reached when the caller passed paths but none of them was a folder: the task is then
  // closed.
  if (selected.empty()) {
    closeBackupTask();
    return RC_OK;
  }
  BackupAllTaskDb* tasks = taskDb();
  if (tasks == nullptr) return RC_NO_MEMORY;

  BackupAllTaskNode row;
  int rc = tasks->getNode(row);
  if (rc == RC_TASK_NOT_FOUND) {
    if (rootName.empty()) {
      VD_LOG(LEVEL_ERROR, RC_OK, "rootName is empty.");
      return RC_FAILED;
    }
    // The first setup needs the remote folder before the row, because the row carries the folder's
    // id. The -1 stands until createRemoteFolder has filled in the real one.
    BATaskNode root;
    root.path = rootName;
    root.remoteId = -1;
    root.errorCode = 0;
    std::unique_ptr<BackupAllLocalFile> local(new BackupAllLocalFileImpl(context_, *dbs_));
    rc = local->createRemoteFolder(0, root);
    if (rc != RC_OK) return rc;
    row = BackupAllTaskNode();
    row.remoteId = root.remoteId;
    storeBackupRoot(userInfo_, root.remoteId);
    rc = tasks->addNode(row);
    if (rc != RC_OK) {
      VD_LOG(LEVEL_ERROR, rc, "add task info failed.");
      return rc;
    }
  }

  // Remembers that a closed task was reopened. Closing ended its scheduler thread, so a new one is
  // needed, but it is started only after the selection has been stored. A task that was not closed
  // keeps its start times and is told of the change by the wakes.
  bool started = false;
  if (row.status == BA_STATUS_CLOSED) {
    const int64_t now = nowSeconds();
    row.status = BA_STATUS_RUNNING;
    row.firstStartTime = now;
    row.curStartTime = now;
    row.curRunTime = 0;
    rc = tasks->setStartInfo(row);
    info_.status = BA_STATUS_RUNNING;
    if (rc != RC_OK) {
      VD_LOG(LEVEL_ERROR, rc, "setStartInfo failed.");
      return rc;
    }
    started = true;
  }

  backupType_ = periodType;
  row.type = periodType;
  row.userDefine = period;
  // The next start is worked out before setPeriodInfo so that the row stored there already holds
  // it.
  BackupAll::pasreNextRunTime(periodType, period, row.nextStartTime, backupInterval_);
  rc = tasks->setPeriodInfo(row);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "setPeriodInfo failed.");
    return rc;
  }

  rc = flushPathInfo(selected, exclude);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "flushPathInfo failed.");
    return rc;
  }
  if (started) startScheduler();
  markBackupTypeChanged(periodType == BA_PERIOD_INTERVAL);
  return RC_OK;
}

// Finds the differences by erasing: each path that stays is taken out of the old sets, so what
// remains in them was dropped by the user. With C:\A and C:\B stored and C:\B and C:\C given,
// added holds C:\C and oldSelected is left with C:\A.
int BackupAllMgrImpl::flushPathInfo(const std::list<std::wstring>& include, const std::list<std::wstring>& exclude) {
  BackupAllTaskDb* tasks = taskDb();
  if (tasks == nullptr) return RC_NO_MEMORY;
  std::set<std::wstring> oldSelected;
  std::set<std::wstring> oldExcluded;
  tasks->getPathInfo(oldSelected, oldExcluded);

  // Built from the new lists, since the redundancy tests below ask about the selection being set
  // and not the stored one.
  std::unique_ptr<BackupAllFilterMgr> filter(BackupAllFilterMgrImpl::create(context_, *dbs_, include, exclude));
  std::set<std::wstring> drives;
  std::list<std::wstring> added;
  for (const std::wstring& path : include) {
    // A folder whose parent is already backed up adds nothing: with C:\A and C:\A\B both given,
    // the second is skipped. If it was stored before, it stays in oldSelected and is thereby
    // removed.
    if (path.size() >= 4 && !filter->isFiltered(parentOf(path))) {
      VD_LOG(LEVEL_ERROR, RC_FAILED, "%s is redundance.", narrow(path).c_str());
      continue;
    }
    // Must come before the test for unchanged paths: a volume whose selection stays the same would
    // otherwise be missing from drives and be handed to updateVolumeInfo as a leftover.
    drives.insert(path.substr(0, 2));
    if (oldSelected.erase(path) > 0) continue;
    added.push_back(path);
  }
  std::list<std::wstring> addedExcluded;
  for (const std::wstring& path : exclude) {
    // The reverse of the test above: an exclusion below a folder that is already left out has no
    // effect.
    if (path.size() >= 4 && filter->isFiltered(parentOf(path))) {
      VD_LOG(LEVEL_ERROR, RC_FAILED, "%s is redundance.", narrow(path).c_str());
      continue;
    }
    if (oldExcluded.erase(path) > 0) continue;
    addedExcluded.push_back(path);
  }
  if (added.empty() && addedExcluded.empty() && oldSelected.empty() && oldExcluded.empty()) {
    VD_LOG(LEVEL_TRACE, RC_OK, "select path no change.");
    return RC_OK;
  }

  const int status = info_.status;
  // Taken from the status before this change sets it to running. Volumes of a finished run, with
  // or without failures, get 1; any other status gives 3.
  const int scanState = (status == BA_STATUS_FINISHED || status == BA_STATUS_FINISHED_WITH_FAILURES) ? 1 : 3;
  // The selection must be stored before anything is marked for it.
  int rc = tasks->updatePathInfo(added, addedExcluded, oldSelected, oldExcluded);
  if (rc != RC_OK) return rc;
  std::map<std::wstring, int64_t> volumes;
  tasks->getVolumeInfo(volumes);

  for (const std::wstring& drive : drives) {
    // What is left in the map after the loop are the stored volumes that no longer have a selected
    // path.
    volumes.erase(drive);
    BackupAllLocalDb* db = localDb(drive);
    if (db == nullptr) continue;
    db->updateScanStatus(scanState);
    db->deleteCheckPath();
    std::list<std::wstring> check;
    // The paths to check are those that may now hold files not yet covered: newly selected ones
    // and ones whose exclusion was lifted. Dropped selections and new exclusions add none. The
    // list replaces the one of an earlier change.
    for (const std::wstring& path : added)
      if (startsWith(path, drive)) check.push_back(path);
    for (const std::wstring& path : oldExcluded)
      if (startsWith(path, drive)) check.push_back(path);
    db->addCheckPath(check);
  }
  rc = tasks->updateVolumeInfo(drives, volumes);
  if (rc != RC_OK) return rc;
  // A failure here is returned, but only after the workers have been stopped and the scheduler
  // woken, because the new selection is already stored.
  rc = tasks->updateFilterChange(true);
  stopWorkersNoWait();
  pathChanged_ = true;
  // A paused task stays paused and takes up the new selection when it is resumed.
  if (info_.status != BA_STATUS_PAUSED) info_.status = BA_STATUS_RUNNING;
  wakeScheduler();
  return rc;
}

int BackupAllMgrImpl::closeBackupTask() {
  TraceObject trace(kLogCategory, "closeBackupTask");
  // On the scheduler thread itself (an empty run) the thread cannot wait for
  // itself: it stops the workers and ends by returning once the task is
  // closed.
  if (onSchedulerThread()) {
    stopWorkersNoWait();
  } else {
    stopBackupTask(true);
  }
  // Set after the stop, because stopBackupTask accounts the run time only while the status is
  // still running.
  info_.status = BA_STATUS_CLOSED;
  if (transfers_ != nullptr) transfers_->pauseTask(kBackupGroup);
  if (BackupAllTaskDb* tasks = taskDb()) {
    // The paths go, but the row is kept and marked closed, so setBackupTask can reopen it with the
    // same remote folder.
    tasks->deleteAllPathInfo();
    tasks->updateStatus(BA_STATUS_CLOSED);
  }
  return RC_OK;
}

int BackupAllMgrImpl::checkBackupTask() {
  TraceObject trace(kLogCategory, "checkBackupTask");
  std::set<std::wstring> selected;
  std::set<std::wstring> excluded;
  BackupAllTaskDb* tasks = taskDb();
  if (tasks == nullptr) return RC_OK;
  // A failed read is not taken for an empty selection, which would close a task that still has
  // paths.
  if (tasks->getPathInfo(selected, excluded) == RC_OK && selected.empty()) closeBackupTask();
  return RC_OK;
}

int BackupAllMgrImpl::pauseBackupTask() {
  TraceObject trace(kLogCategory, "pauseBackupTask");
  // Stopping comes before the status change so that the time of the current run is still counted.
  // It also ends the scheduler thread, which is why resuming has to start one.
  stopBackupTask(true);
  info_.status = BA_STATUS_PAUSED;
  if (transfers_ != nullptr) transfers_->pauseTask(kBackupGroup);
  if (BackupAllTaskDb* tasks = taskDb()) tasks->updateStatus(BA_STATUS_PAUSED);
  return RC_OK;
}

int BackupAllMgrImpl::resumeBackupTask() {
  TraceObject trace(kLogCategory, "resumeBackupTask");
  // The status is set before the thread starts, so that a new scheduler finds the task running.
  info_.status = BA_STATUS_RUNNING;
  if (BackupAllTaskDb* tasks = taskDb()) tasks->updateStatus(BA_STATUS_RUNNING);
  startScheduler();
  if (transfers_ != nullptr) resumeBackupGroup(transfers_, context_ != nullptr ? context_->getContextId() : -1);
  return RC_OK;
}

int BackupAllMgrImpl::restartBackupTask() {
  TraceObject trace(kLogCategory, "restartBackupTask");
  // Raised before the status: a scheduler already at work that sees the running status must also
  // find the request for a new run.
  newRunAsked_ = true;
  info_.status = BA_STATUS_RUNNING;
  info_.curCnt = 0;
  info_.curSize = 0;
  if (BackupAllTaskDb* tasks = taskDb()) tasks->updateStatus(BA_STATUS_RUNNING);
  // After a pause no scheduler thread runs to see the new status.
  startScheduler();
  return RC_OK;
}

// Fills one page of failed nodes across the volumes. A limit of -1 means no limit, and a negative
// offset counts as 0. As a side effect it can correct the status and the failure count.
int BackupAllMgrImpl::getFailedList(std::list<BATaskNode>& out, int offset, int limit) {
  TraceObject trace(kLogCategory, "getFailedList offset:" + std::to_string(offset) + ", limit:" + std::to_string(limit));
  std::map<std::wstring, int64_t> volumes;
  if (BackupAllTaskDb* tasks = taskDb()) tasks->getVolumeInfo(volumes);
  // The offset counts over the volumes in order: the nodes that a volume
  // holds before the page start are consumed from it before the next one.
  int64_t skip = offset > 0 ? offset : 0;
  // Only a walk that read every volume and met no failed node at all (not
  // merely none on this page) may clear the "finished with failures" status.
  int64_t seen = 0;
  bool readAll = true;
  for (const auto& volume : volumes) {
    // The page is full with volumes still unread, so nothing may be concluded about the total.
    if (limit != -1 && static_cast<int64_t>(out.size()) >= limit) {
      readAll = false;
      break;
    }
    BackupAllLocalDb* db = localDb(volume.first);
    if (db == nullptr) {
      readAll = false;
      continue;
    }
    std::list<BATaskNode> nodes;
    int want = -1;
    if (limit != -1) {
      // Asks for enough nodes to cover the rest of the offset and of the page. With offset 5 and
      // limit 10, a first volume holding 3 nodes is asked for 15 and uses up 3 of the offset; the
      // next is asked for 12, drops 2 and supplies 10.
      const int64_t wanted = skip + (limit - static_cast<int64_t>(out.size()));
      // The sum of offset and limit can exceed an int, so it is formed in 64 bits and capped.
      want = static_cast<int>(std::min<int64_t>(wanted, INT32_MAX));
    }
    if (db->getFailedNodes(nodes, 0, want) != RC_OK) {
      readAll = false;
      continue;
    }
    seen += static_cast<int64_t>(nodes.size());
    const int64_t dropped = std::min<int64_t>(skip, static_cast<int64_t>(nodes.size()));
    auto first = nodes.begin();
    std::advance(first, dropped);
    skip -= dropped;
    for (auto it = first; it != nodes.end(); ++it) {
      if (limit != -1 && static_cast<int64_t>(out.size()) >= limit) break;
      out.push_back(*it);
    }
  }
  if (readAll && seen == 0 && info_.status == BA_STATUS_FINISHED_WITH_FAILURES) {
    info_.status = BA_STATUS_FINISHED;
    info_.failedCnt = 0;
    if (BackupAllTaskDb* tasks = taskDb()) tasks->updateStatus(BA_STATUS_FINISHED);
  }
  // With a limit, seen counts only the nodes fetched for the page, so the stored count is replaced
  // only by an unlimited and complete walk.
  if (limit == -1 && readAll) info_.failedCnt = static_cast<int>(seen);
  return RC_OK;
}

int BackupAllMgrImpl::ignoreFailedNode(const BATaskNode& node) {
  TraceObject trace(kLogCategory, "ignoreFailedNode path:" + narrow(node.path));
  VD_LOG(LEVEL_TRACE, RC_OK, "ignoreFailedNode path:%s", narrow(node.path).c_str());
  if (BackupAllLocalDb* db = localDb(node.path)) db->ignoreError(node.localId);
  if (transfers_ != nullptr) transfers_->deleteErrorTask(kBackupGroup, node.path);
  // Lowers the count by one and leaves 0 alone, so it does not turn negative here. When the last
  // failure is ignored, 1 becomes 0 and a run finished with failures becomes plainly finished, in
  // the live record and in the database.
  const int failed = info_.failedCnt;
  if (failed > 1) {
    info_.failedCnt = failed - 1;
  } else if (failed == 1) {
    info_.failedCnt = 0;
    if (info_.status == BA_STATUS_FINISHED_WITH_FAILURES) {
      info_.status = BA_STATUS_FINISHED;
      if (BackupAllTaskDb* tasks = taskDb()) tasks->updateStatus(BA_STATUS_FINISHED);
    }
  }
  return RC_OK;
}

// The pointer leads to the live record, not to a copy. It belongs to the manager and is valid as
// long as the manager lives.
BackupAllTaskInfo* BackupAllMgrImpl::getTaskInfo() { return &info_; }

int BackupAllMgrImpl::updateNextStartTime(std::wstring period, int64_t nextStartTime) {
  const int64_t remoteId = info_.remoteId;
  // The remote id selects the row to update; while it is -1 there is no task to address.
  if (remoteId == -1) return RC_FAILED;
  BackupAllTaskDb* tasks = taskDb();
  return tasks != nullptr ? tasks->updateNextStartTime(remoteId, period, nextStartTime) : RC_NO_MEMORY;
}

int BackupAllMgrImpl::selectNextStartTime(int64_t& nextStartTime) {
  const int64_t remoteId = info_.remoteId;
  if (remoteId == -1) return RC_FAILED;
  BackupAllTaskDb* tasks = taskDb();
  return tasks != nullptr ? tasks->selectNextStartTime(remoteId, nextStartTime) : RC_NO_MEMORY;
}

void BackupAllMgrImpl::markTaskChanged() {
  taskChanged_ = true;
  wakeScheduler();
}

void BackupAllMgrImpl::markBackupTypeChanged(bool interval) {
  // The two kinds have separate flags, so a change of one does not overwrite a change of the other
  // that the scheduler has yet to see.
  if (interval) {
    typeChangedInterval_ = true;
  } else {
    typeChangedScheduled_ = true;
  }
  wakeScheduler();
}

int BackupAllMgrImpl::getPathInfo(std::set<std::wstring>& selected, std::set<std::wstring>& excluded) {
  TraceObject trace(kLogCategory, "getPathInfo");
  scan_->refreshFilter();
  BackupAllTaskDb* tasks = taskDb();
  return tasks != nullptr ? tasks->getPathInfo(selected, excluded) : RC_NO_MEMORY;
}

void BackupAllMgrImpl::setRootName(const std::wstring& rootName) {
  // The name is a string that other threads may read, so unlike the atomic flags it needs a lock.
  locking::MutexLock guard(rootNameLock_);
  rootName_ = rootName;
}

bool BackupAllMgrImpl::isFirstTimeStarted() { return firstTimeStarted_; }

std::wstring BackupAllMgrImpl::getProgress(const std::wstring& path) {
  std::unique_ptr<BackupAllFilterMgr> filter(BackupAllFilterMgrImpl::create(context_, *dbs_, this));
  // Paths outside the backup return before the trace and the log line. Their empty text is the
  // same as the one for a volume without a database, so callers cannot tell the two apart.
  if (filter == nullptr || filter->isFiltered(path)) return std::wstring();
  TraceObject trace(kLogCategory, "getProgress path:" + narrow(path));
  VD_LOG(LEVEL_TRACE, RC_OK, "getProgress path:%s", narrow(path).c_str());
  BackupAllLocalDb* db = localDb(path);
  return db != nullptr ? db->getProgress(path) : std::wstring();
}

int BackupAllMgrImpl::getBackupType() { return backupType_; }

std::vector<BackupLogInfo> BackupAllMgrImpl::getLogs() {
  std::vector<BackupLogInfo> logs;
  // Without a log database the list is empty rather than an error.
  if (BackupLogDb* db = logDb()) db->getLogs(logs);
  return logs;
}
