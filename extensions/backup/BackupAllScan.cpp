#include "extensions/backup/BackupAllScan.h"

#include <memory>
#include <utility>

#include "common/context/UserContext.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupAllFilterMgr.h"
#include "extensions/backup/BackupAllFullScan.h"
#include "extensions/backup/BackupAllIncScan.h"
#include "extensions/backup/BackupAllLocalDb.h"
#include "extensions/backup/BackupAllTaskDb.h"
#include "extensions/backup/BackupAllTransTask.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/rest/TraceObject.h"
#include "platform/Path.h"

namespace {

const char kLogCategory[] = "BackupAllScan";

// Per-volume scan states of the volume database.
constexpr int kScanNone = 0;
constexpr int kScanJournal = 1;
constexpr int kScanDone = 2;
constexpr int kScanFull = 3;

BackupAllLocalDb* localDbOf(BackupAllDbMgr& dbs, const std::wstring& volume) {
  return !volume.empty() ? dbs.getLocalDb(volume) : nullptr;
}

}  // namespace

BackupAllScan::~BackupAllScan() = default;

BackupAllScan* BackupAllScan::create(UserContext* context) {
  return new BackupAllScanImpl(context, *BackupAllDbMgr::getInstance(context), nullptr, nullptr, nullptr);
}

BackupAllScanImpl::BackupAllScanImpl(UserContext* context, BackupAllDbMgr& dbs, std::function<void()> onChange,
                                     std::function<void()> onStored, BackupAllMgr* owner)
    : context_(context),
      dbs_(dbs),
      transfers_(context != nullptr ? context->getAsyncTaskMgr() : nullptr),
      taskDb_(dbs.getTaskDb()),
      filter_(BackupAllFilterMgrImpl::create(context, dbs, owner)),
      onChange_(std::move(onChange)),
      onStored_(std::move(onStored)) {}

BackupAllScanImpl::~BackupAllScanImpl() {
  thread_.interrupt();
  thread_.join();
  delete filter_;
}

int BackupAllScanImpl::start() {
  TraceObject trace(kLogCategory, "start");
  locking::MutexLock guard(control_);
  if (stopPending_) {
    thread_.join();
    running_ = false;
    stopPending_ = false;
  }
  BackupAllTaskNode task;
  int rc = taskDb_ != nullptr ? taskDb_->getNode(task) : RC_FAILED;
  if (rc != 0) return rc;
  if (task.remoteId == -1) return RC_FAILED;
  if (running_) return 0;
  thread_.join();  // a thread that ended by itself
  running_ = true;
  const int64_t remoteRootId = task.remoteId;
  const bool filterChanged = task.isFilterChange;
  thread_.start([this, remoteRootId, filterChanged] { startAsync(remoteRootId, filterChanged); });
  return 0;
}

int BackupAllScanImpl::stop(bool noWait) {
  TraceObject trace(kLogCategory, "stop");
  if (running_ && !stopPending_) {
    thread_.interrupt();
    if (noWait) {
      stopPending_ = true;
      return 0;
    }
  }
  // Joined even when the scan has already said it is no longer running: its
  // thread still tells the owner of the change after that, and the owner
  // may be about to go.
  if (!noWait) {
    thread_.join();
    stopPending_ = false;
  }
  return 0;
}

bool BackupAllScanImpl::isRunning() { return running_.load(); }

int BackupAllScanImpl::refreshFilter() { return filter_->refreshPaths(); }

void BackupAllScanImpl::takeVolumesOfType(VolumeMap& from, VolumeMap& to, unsigned driveType) {
  for (auto it = from.begin(); it != from.end();) {
    if (platform::GetDriveTypeW(it->first) == driveType) {
      to.insert(*it);
      it = from.erase(it);
    } else {
      ++it;
    }
  }
}

void BackupAllScanImpl::startAsync(int64_t remoteRootId, bool filterChanged) {
  try {
    filter_->refreshPaths();
    if (filterChanged && taskDb_ != nullptr) {
      AsyncTaskMgr* tasks = transfers_;
      if (tasks != nullptr) tasks->pauseTask(kBackupGroup);
      filter_->removeDeselectedVolumes();
      filter_->applyFilterChange();
      if (tasks != nullptr) resumeBackupGroup(tasks, context_ != nullptr ? context_->getContextId() : -1);
      taskDb_->updateFilterChange(false);
      if (onChange_) onChange_();
    }
    VolumeMap waiting;
    if (taskDb_ != nullptr) taskDb_->getVolumeInfo(waiting, BA_VOLUME_WAITING);
    VolumeMap fixed;
    VolumeMap network;
    takeVolumesOfType(waiting, fixed, platform::DRIVE_FIXED);
    takeVolumesOfType(waiting, network, platform::DRIVE_REMOTE);
    // Volumes of other types (removable, optical, RAM disks) are not scanned.
    fullScanVolumes(fixed, remoteRootId);
    // New fixed volumes come first: the journals wait for the next run.
    if (fixed.empty()) incScanVolumes(remoteRootId);
    fullScanVolumes(network, remoteRootId);
  } catch (const foundation::WorkerInterrupted&) {
    VD_LOG(LEVEL_EVENT, RC_STOPPED_BY_TASK, "backup all scan async thread interrupted.");
  }
  running_ = false;
  if (onChange_) onChange_();
}

void BackupAllScanImpl::fullScanVolumes(const VolumeMap& volumes, int64_t remoteRootId) {
  for (const auto& volume : volumes) {
    backupthread::interruptionPoint();
    BackupAllLocalDb* db = localDbOf(dbs_, volume.first);
    if (db == nullptr) continue;
    int state = db->getScanStatus();
    if (state == kScanDone) continue;
    if (state == kScanNone) db->updateScanStatus(kScanFull);
    db->resetTotalInfo();  // a full walk covers every node
    int64_t usn = volume.second;
    int64_t rootId = remoteRootId;
    bool walked = false;
    {
      std::unique_ptr<BackupAllFullScan> scan(new BackupAllFullScanImpl(context_, dbs_, onStored_));
      walked = scan->backupDisk(volume.first, &usn, &rootId);
    }
    walked = takeInUnlisted(volume.first, db, walked, remoteRootId);
    db->reUploadErrorPath();
    // A walk whose end is not recorded is walked again (resumed) next time.
    if (walked) db->updateScanStatus(kScanDone);
    if (onStored_) onStored_();
  }
}

bool BackupAllScanImpl::journalOrWalk(const std::wstring& volume, int64_t usn, bool walkAgain,
                                      int64_t remoteRootId) {
  int rc = RC_FAILED;
  if (usn >= 0 && !walkAgain) {
    std::unique_ptr<BackupAllIncScan> inc(new BackupAllIncScanImpl(context_, dbs_, onStored_));
    rc = inc->incBackup(volume, &usn);
  }
  if (rc == 0) return true;
  // A negative position is a fall-back walk that was interrupted: it
  // resumes from its broken point. Otherwise the walk starts afresh.
  int64_t from = usn < 0 ? usn : 0;
  int64_t rootId = remoteRootId;
  std::unique_ptr<BackupAllFullScan> scan(new BackupAllFullScanImpl(context_, dbs_, onStored_));
  return scan->backupDisk(volume, &from, &rootId);
}

bool BackupAllScanImpl::takeInUnlisted(const std::wstring& volume, BackupAllLocalDb* db, bool brought,
                                       int64_t remoteRootId) {
  // The journal since the walk began deletes the rows of folders deleted
  // meanwhile and brings the others to their new place; a walk then lists
  // them there. A folder renamed again while each walk ran is left to the
  // next run, whose journal read walks again.
  constexpr int kWalksAfterAWalk = 2;
  for (int walks = 0; brought && walks < kWalksAfterAWalk && db->hasUnlistedFolders(); ++walks) {
    backupthread::interruptionPoint();
    VolumeMap volumes;
    if (taskDb_ == nullptr || taskDb_->getVolumeInfo(volumes) != RC_OK) break;
    const auto stored = volumes.find(volume);
    const bool known = stored != volumes.end() && stored->second > 0;
    brought = journalOrWalk(volume, known ? stored->second : 0, !known, remoteRootId);
  }
  return brought;
}

void BackupAllScanImpl::incScanVolumes(int64_t remoteRootId) {
  VolumeMap volumes;
  if (taskDb_ != nullptr) taskDb_->getVolumeInfo(volumes, BA_VOLUME_SCANNED);
  for (const auto& volume : volumes) {
    backupthread::interruptionPoint();
    BackupAllLocalDb* db = localDbOf(dbs_, volume.first);
    if (db == nullptr) continue;
    // A volume already brought up to date in this run is read again: the
    // journal holds what changed since, and a run resumed after the program
    // was down must catch up on the time nobody recorded before it may end.
    // Reading a journal with nothing new costs one query.
    int state = db->getScanStatus();
    if (state == kScanNone || state == kScanDone) db->updateScanStatus(kScanJournal);
    // A database that lost records cannot be brought up to date from the
    // journal: the files it forgot changed nothing there.
    const bool walkAgain = state == kBackupScanWalkAgain;
    bool brought = journalOrWalk(volume.first, walkAgain ? 0 : volume.second, walkAgain, remoteRootId);
    brought = takeInUnlisted(volume.first, db, brought, remoteRootId);
    db->reUploadErrorPath();
    if (brought) db->updateScanStatus(kScanDone);
    if (onStored_) onStored_();
  }
}
