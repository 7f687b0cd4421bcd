#include "extensions/backup/BackupAllProcess.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "common/context/ConfigureMgr.h"
#include "common/context/UserContext.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/RetryCodes.h"
#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupAllLocalDb.h"
#include "extensions/backup/BackupAllLocalFile.h"
#include "extensions/backup/BackupAllMgr.h"
#include "extensions/backup/BackupAllTaskDb.h"
#include "extensions/backup/BackupAllTransTask.h"
#include "extensions/backup/BackupTransNotify.h"
#include "foundation/ExceptionText.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/rest/TraceObject.h"
#include "platform/Clock.h"

namespace {

const char kLogCategory[] = "BackupAllProcess";

// Status mask of failed transfers.
constexpr int kTransferFailed = 16;
// The longest single wait for a changed selection to be applied; the loop
// looks again after it.
constexpr uint32_t kFilterWaitMs = 60 * 1000;
// The longest wait between two passes over the volumes while the run goes
// on. The scan (new nodes), the result writer (stored results), the manager
// (a run that ends) wake the uploader; what no one reports, such as a
// failure ignored through the interface, is taken up after it.
constexpr uint32_t kPassWaitMs = 60 * 1000;
// Passes in which a node makes no progress before it fails for the run.
constexpr int kStuckPasses = 3;
// The most folders looked at up from a node (a chain of rows that goes round
// ends there).
constexpr size_t kMostFolderDepth = 4096;
// Status mask of the transfers the engine holds for a result: waiting,
// running, or paused (a paused group is resumed, its transfers with it).
constexpr int kTransferHeld = 1 | 2 | 8;
// While rows marked uploading wait for a transfer that the engine does not
// hold: the wait between passes, and the least time from the first look
// that finds them so to the one that queues them again.
constexpr uint32_t kLostUploadLookMs = 3000;

// The sources (local paths) of the backup group's failed transfers.
std::set<std::wstring> failedTransfers(AsyncTaskMgr* tasks) {
  std::set<std::wstring> sources;
  if (tasks->getDetailTasksCount(kBackupGroup, kTransferFailed) <= 0) return sources;
  std::list<std::shared_ptr<st_AsyncTransDetailNode>> failed;
  if (tasks->getErrorTasks(kBackupGroup, failed, nullptr) != RC_OK) return sources;
  for (const auto& task : failed)
    if (task) sources.insert(task->source);
  return sources;
}

bool sameState(const BATaskNode& a, const BATaskNode& b) {
  return a.localId == b.localId && a.localParent == b.localParent && a.opType == b.opType &&
         a.errorCode == b.errorCode && a.remoteId == b.remoteId && a.path == b.path;
}

// A node handed back exactly as it was handed over cannot make progress in
// this run (its server folder cannot be made, or its own failure repeats):
// it fails where the user sees it, with the failure of its folder when that
// is what holds it, and the pass goes on with the other nodes. Failed as it
// was read: a row a walk, the journal or a result changed since keeps what
// they wrote and is handed out again.
void failStuckNode(BackupAllLocalDb* db, const BATaskNode& node) {
  int code = isBackupFailureCode(node.errorCode) ? node.errorCode : RC_FAILED;
  BATaskNode parent;
  if (!isBackupFailureCode(node.errorCode) && node.localParent != -1 && db->getNodeById(node.localParent, parent) == 0 &&
      isBackupFailureCode(parent.errorCode))
    code = parent.errorCode;
  if (db->failNode(node, code) == kBackupRowChanged)
    VD_LOG_AS("BackupAllProcessImpl::processDiff", LEVEL_EVENT, RC_OK,
              "node changed since it was read, not failed, next pass. path:%s", Utility::wideToUtf8(node.path).c_str());
}

}  // namespace

BackupAllProcess::~BackupAllProcess() = default;

BackupAllProcess* BackupAllProcess::create(UserContext* context) {
  return new BackupAllProcessImpl(context, *BackupAllDbMgr::getInstance(context), nullptr, nullptr);
}

BackupAllProcessImpl::BackupAllProcessImpl(UserContext* context, BackupAllDbMgr& dbs, BackupAllTransTask* uploads,
                                           BackupAllMgr* owner)
    : context_(context),
      dbs_(dbs),
      transfers_(context != nullptr ? context->getAsyncTaskMgr() : nullptr),
      owner_(owner),
      localFile_(new BackupAllLocalFileImpl(context, dbs, uploads)),
      taskDb_(dbs.getTaskDb()) {}

BackupAllProcessImpl::~BackupAllProcessImpl() {
  stop(false);
  thread_.join();
  delete localFile_;
}

int BackupAllProcessImpl::stop(bool noWait) {
  TraceObject trace(kLogCategory, "stop");
  if (running_.load() && !stopping_.load()) {
    thread_.interrupt();
    if (!noWait) thread_.join();
    stopping_ = true;
  }
  return 0;
}

int BackupAllProcessImpl::start(bool retryFailed) {
  if (stopping_.load()) {
    thread_.join();
    running_ = false;
    stopping_ = false;
  }
  locking::MutexLock guard(startLock_);
  if (!running_.load()) {
    // A thread that ended by itself is joined before the next one starts.
    thread_.join();
    running_ = true;
    retryAsked_ = false;
    startAsked_ = false;
    thread_.start([this, retryFailed] { processDiff(retryFailed); });
  } else {
    // The thread of the run before may still be in its wait between passes
    // (or about to end): a new run's retry of the failed nodes is its next
    // pass's, and a thread about to end makes that pass first.
    if (retryFailed) retryAsked_ = true;
    startAsked_ = true;
    wake();
  }
  return 0;
}

void BackupAllProcessImpl::requestGroupStart() { groupStart_ = true; }

size_t BackupAllProcessImpl::retriesWaiting() const {
  return running_.load() ? retriesWaiting_.load() + localFile_->clashesWaiting() : 0;
}

void BackupAllProcessImpl::beginRun() { localFile_->beginRun(); }

bool BackupAllProcessImpl::clashOpen(int64_t localId) { return localFile_->clashOpen(localId); }

void BackupAllProcessImpl::setStalePathHook(std::function<void()> hook) { localFile_->setStalePathHook(std::move(hook)); }

bool BackupAllProcessImpl::folderAwaitsRetry(const std::wstring& volume, BackupAllLocalDb* db,
                                             const BATaskNode& node) {
  if (retriesWaiting_.load() == 0) return false;
  // Up the folders of the node: a folder of a folder that waits has no
  // server object either. A chain that goes round ends at its length.
  int64_t folder = node.localParent;
  for (size_t depth = 0; folder != -1 && depth < kMostFolderDepth; ++depth) {
    const auto found = retries_.find(std::make_pair(volume, folder));
    if (found != retries_.end() && found->second.waiting()) return true;
    BATaskNode parent;
    if (db->getNodeById(folder, parent) != 0 || parent.errorCode == 0) return false;
    folder = parent.localParent;
  }
  return false;
}

bool BackupAllProcessImpl::waitsForJournal(BackupAllLocalDb* db, BATaskNode& node) {
  // The file's folder was not found at the path of its row: renamed or moved
  // here since the upload was queued. Tried again at once it fails the same
  // way (and fast, again and again); the journal, read after the node came
  // back, gives the folder its new path. A node whose folder the journal
  // does not find fails after kStuckPasses tries, each after a read.
  uint64_t& wait = journalWait_[node.localId];
  if (wait == 0) {
    wait = ++journalAsks_;
    if (askJournal_) askJournal_();
    return true;
  }
  if (journalRead_.load() < wait) return true;
  // Read: the node is tried again, and the try counts, once RetryTaskInterval
  // passed since the last counted one; until then it waits, with no new
  // read asked for.
  Tries& tries = folderMissingTries_[node.localId];
  if (!countTry(tries)) return true;
  journalWait_.erase(node.localId);
  if (tries.failures() <= kStuckPasses) return false;
  VD_LOG_AS("BackupAllProcessImpl::processDiff", LEVEL_WARNING, node.errorCode,
            "folder missing after the journal was read, failed for this run. path:%s",
            Utility::wideToUtf8(node.path).c_str());
  folderMissingTries_.erase(node.localId);
  failStuckNode(db, node);
  return true;
}

bool BackupAllProcessImpl::engineIdle() {
  AsyncTaskMgr* tasks = transfers_;
  if (tasks == nullptr) return false;
  std::shared_ptr<BackupTransNotify> results =
      std::dynamic_pointer_cast<BackupTransNotify>(tasks->getNotify(kBackupTaskType));
  return tasks->getDetailTasksCount(kBackupGroup, kTransferHeld) < 1 && (results == nullptr || results->allStored());
}

bool BackupAllProcessImpl::settleTakenBack() {
  if (taskDb_ == nullptr || !engineIdle()) return false;
  std::map<std::wstring, int64_t> volumes;
  taskDb_->getVolumeInfo(volumes);
  bool work = false;
  for (const auto& volume : volumes) {
    if (BackupAllLocalDb* db = dbs_.getLocalDb(volume.first)) work = localFile_->settleTakenBack(db) || work;
  }
  return work;
}

bool BackupAllProcessImpl::pendEarlierUploads() {
  // The uploads queued before the service stopped: a result the engine
  // delivered while the backup was stopped is handed to this start's writer
  // (BackupTransNotify::handOver), but one lost with a process that died is
  // not, and a transfer the engine could not take up again after a restart
  // ends with none. Their rows are this start's to settle, not a lost result of
  // the engine's: once the engine holds none of the group's transfers (and
  // the results it delivered since are stored), those still marked
  // uploading are pending again.
  if (earlierUploads_.empty() || !engineIdle()) return false;
  int changed = 0;
  for (const auto& volume : earlierUploads_) {
    BackupAllLocalDb* db = dbs_.getLocalDb(volume.first);
    if (db == nullptr) continue;
    const int pended = db->pendUploadingRows(volume.second);
    if (pended > 0) changed += pended;
  }
  earlierUploads_.clear();
  VD_LOG_AS("BackupAllProcessImpl::processDiff", LEVEL_EVENT, RC_OK,
            "%d uploads queued before the start have no transfer in the engine, pending again.", changed);
  return changed > 0;
}

bool BackupAllProcessImpl::requeueLostUploads(const std::map<std::wstring, int64_t>& volumes, int handed) {
  // A row marked uploading waits for the result of its transfer, and nothing
  // else takes it. The engine delivers every transfer's result to the
  // backup's observer before it lets go of the transfer's row, and the
  // observer's writer stores it: a row still uploading while the engine
  // holds no transfer of the group (none waiting, running or paused) and
  // the writer holds no result, at every look over kLostUploadLookMs with
  // no node handed out in between, lost its result. That breaks the
  // engine's promise: it is logged as an error, and the rows are pending
  // again so that the run still ends; a row lost again and again fails for
  // the run instead.
  if (transfers_ == nullptr) return false;
  const bool idle = engineIdle();
  const uint64_t nowMs = platform::currentClock().tickMs();
  bool requeued = false;
  for (const auto& volume : volumes) {
    std::set<int64_t>& before = idleUploading_[volume.first];
    BackupAllLocalDb* db = dbs_.getLocalDb(volume.first);
    std::set<int64_t> now;
    if (db == nullptr || !idle || handed > 0 || db->getUploadingRows(now) != RC_OK) {
      before.clear();
      continue;
    }
    // The rows uploading at every look since the first.
    std::set<int64_t> still;
    for (const int64_t id : now)
      if (before.count(id) != 0) still.insert(id);
    if (still.empty()) {
      before.swap(now);
      idleSince_[volume.first] = nowMs;
      continue;
    }
    before.swap(still);
    if (nowMs - idleSince_[volume.first] < kLostUploadLookMs) continue;
    std::set<int64_t> lost;
    lost.swap(before);
    const int changed = db->pendUploadingRows(lost);
    VD_LOG_AS("BackupAllProcessImpl::processDiff", LEVEL_ERROR, RC_FAILED,
              "%d uploading nodes whose transfer ended without a result, pending again.", changed);
    if (changed > 0) requeued = true;
    for (const int64_t id : lost) {
      if (++lostUploads_[id] <= kStuckPasses) continue;
      lostUploads_.erase(id);
      BATaskNode node;
      if (db->getNodeById(id, node) != 0) continue;
      node.localId = id;
      VD_LOG_AS("BackupAllProcessImpl::processDiff", LEVEL_WARNING, node.errorCode,
                "upload lost by the engine again, failed for this run. path:%s",
                Utility::wideToUtf8(node.path).c_str());
      failStuckNode(db, node);
    }
  }
  return requeued;
}

void BackupAllProcessImpl::noteOutcome(const std::wstring& volume, BackupAllLocalDb* db, const BATaskNode& node) {
  const auto key = std::make_pair(volume, node.localId);
  auto found = retries_.find(key);
  // Handed out again before its attempt was due (a walk, the journal or a
  // retry of the failed nodes made it pending): that was the attempt.
  if (found != retries_.end() && found->second.waiting()) {
    found->second.attempted();
    --retriesWaiting_;
  }
  if (node.errorCode == 0) {
    if (found != retries_.end()) retries_.erase(found);
    return;
  }
  if (!transferops::isRetryCode(retryCodes_, node.errorCode)) return;
  // Only a failure stored in the row waits: one the node execution handed
  // back without storing is the pass's to take up.
  BATaskNode stored;
  if (db->getNodeById(node.localId, stored) != 0 || stored.errorCode != node.errorCode) return;
  BackupRetryPace& retry = retries_[key];
  if (retry.failures() >= retryTimes_) {
    VD_LOG_AS("BackupAllProcessImpl::processDiff", LEVEL_WARNING, node.errorCode,
              "failed again after %d attempts, failed for this run. path:%s", retry.failures(),
              Utility::wideToUtf8(node.path).c_str());
    retries_.erase(key);
    return;
  }
  // Tried again at once, it meets what failed it (a server that is busy or
  // restarting, a connection that drops) within a moment, and every attempt
  // is gone before that is over.
  const uint64_t delay = retry.failed(retryIntervalMs_);
  ++retriesWaiting_;
  VD_LOG_AS("BackupAllProcessImpl::processDiff", LEVEL_EVENT, node.errorCode,
            "failed, attempt %d of %d in %u ms. path:%s", retry.failures(), retryTimes_,
            static_cast<unsigned>(delay), Utility::wideToUtf8(node.path).c_str());
}

void BackupAllProcessImpl::pendDueRetries(const std::wstring& volume, BackupAllLocalDb* db) {
  for (auto it = retries_.lower_bound(std::make_pair(volume, std::numeric_limits<int64_t>::min()));
       it != retries_.end() && it->first.first == volume; ++it) {
    BackupRetryPace& retry = it->second;
    if (!retry.waiting() || !retry.due()) continue;
    retry.attempted();
    --retriesWaiting_;
    // A row changed meanwhile (made pending by a walk, the journal or a
    // retry of the failed nodes) has its work already.
    db->retryFailedNode(it->first.second);
  }
}

bool BackupAllProcessImpl::countTry(Tries& tries) const {
  if (!tries.due()) return false;
  tries.failed(retryIntervalMs_);
  return true;
}

uint32_t BackupAllProcessImpl::untilNextRetry(uint32_t longest) const {
  const uint64_t now = platform::currentClock().tickMs();
  uint64_t wait = longest;
  const auto atMost = [&](uint64_t due) { wait = std::min<uint64_t>(wait, due > now ? due - now : 0); };
  for (const auto& entry : retries_)
    if (entry.second.waiting()) atMost(entry.second.dueMs());
  // The next counted try of a node that made no progress (one already due
  // is counted by the next pass that meets the node, if it still makes
  // none), and the next try of what the passes settle on the server.
  for (const auto* tries : {&stuckPasses_, &folderMissingTries_}) {
    for (const auto& entry : *tries) {
      if (entry.second.dueMs() > now) atMost(entry.second.dueMs());
    }
  }
  if (const uint64_t due = localFile_->nextDueMs()) atMost(due);
  return static_cast<uint32_t>(wait);
}

bool BackupAllProcessImpl::betweenPasses(const std::function<bool()>& decide) {
  locking::MutexLock guard(passLock_);
  return decide();
}

void BackupAllProcessImpl::processDiff(bool retryFailed) {
  TraceObject trace(kLogCategory, "processDiff " + std::to_string(retryFailed ? 1 : 0));
  stuckPasses_.clear();
  journalWait_.clear();
  folderMissingTries_.clear();
  idleUploading_.clear();
  idleSince_.clear();
  lostUploads_.clear();
  retries_.clear();
  retriesWaiting_ = 0;
  {
    ConfigureMgr* settings = context_ != nullptr ? context_->getConfigureMgr() : nullptr;
    const Configure configure = settings != nullptr ? settings->getConfigureCopy() : Configure();
    retryCodes_ = transferops::parseRetryCodes(configure.retryTaskErrorCodes);
    retryTimes_ = std::max(configure.retryTaskTimes, 0);
    retryIntervalMs_ = static_cast<uint32_t>(std::max(configure.retryTaskInterval, 0));
  }
  try {
    // Wait while the scan applies a changed selection; the scan wakes the
    // thread when it is applied.
    BackupAllTaskNode task;
    for (;;) {
      if (taskDb_ == nullptr || taskDb_->getNode(task) != 0) {
        running_ = false;
        return;
      }
      if (!task.isFilterChange) break;
      backupthread::sleepMs(kFilterWaitMs);
    }

    AsyncTaskMgr* tasks = transfers_;
    // The request is consumed only here: a pass stopped before it began the
    // group leaves it to the next pass, or the uploads it adds would have no
    // group to run in.
    if (groupStart_.exchange(false)) {
      if (tasks != nullptr) tasks->beginAddAsyncTasks(kBackupGroup, context_->getContextId(), kBackupTaskType);
      retryFailed = true;
    }

    if (!earlierRead_) {
      // Before this uploader queues anything: what is uploading now was
      // queued by the service before it stopped.
      earlierRead_ = true;
      std::map<std::wstring, int64_t> volumes;
      taskDb_->getVolumeInfo(volumes);
      for (const auto& volume : volumes) {
        BackupAllLocalDb* db = dbs_.getLocalDb(volume.first);
        std::set<int64_t> ids;
        if (db != nullptr && db->getUploadingRows(ids) == RC_OK && !ids.empty()) earlierUploads_[volume.first] = ids;
      }
    }

    uint64_t storedAt = stored_.load();
    while (true) {
      const uint64_t seen = changes_.load();
      if (retryAsked_.exchange(false)) retryFailed = true;
      std::map<std::wstring, int64_t> volumes;
      taskDb_->getVolumeInfo(volumes);
      if (retryFailed) {
        // The failed transfers the engine holds are resumed by it (their
        // rows are uploads in flight before it may report on them); the
        // other failed nodes (their transfer is gone) are queued again.
        const std::set<std::wstring> failedUploads =
            tasks != nullptr ? failedTransfers(tasks) : std::set<std::wstring>();
        for (const auto& volume : volumes)
          if (BackupAllLocalDb* db = dbs_.getLocalDb(volume.first)) db->resumeFailed(failedUploads);
        if (tasks != nullptr) resumeBackupGroup(tasks, context_->getContextId());
      }
      // Nodes stored by a walk or the journal since the last pass may have
      // new paths or folders (a folder moved while its files were queued at
      // the old path): no node has failed to progress since.
      const uint64_t stored = stored_.load();
      if (stored != storedAt) {
        stuckPasses_.clear();
        storedAt = stored;
      }
      int handed = 0;
      // A volume no longer selected (or whose database is gone) has no
      // attempt to wait for.
      for (auto it = retries_.begin(); it != retries_.end();) {
        if (volumes.count(it->first.first) != 0 && dbs_.getLocalDb(it->first.first) != nullptr) {
          ++it;
          continue;
        }
        if (it->second.waiting()) --retriesWaiting_;
        it = retries_.erase(it);
      }
      locking::MutexLock passGuard(passLock_);
      const uint64_t pass = ++passesBegun_;
      settleTakenBack();
      for (const auto& volume : volumes) {
        BackupAllLocalDb* db = dbs_.getLocalDb(volume.first);
        if (db == nullptr) continue;
        pendDueRetries(volume.first, db);
        localFile_->settleNameClashes(db);
        // Nodes handed back exactly as they were handed over made no
        // progress: the pass leaves them and goes on with the others. One
        // that makes none in kStuckPasses passes fails for this run, where
        // the user sees it, so that the run can end and say so.
        BATaskNode last;
        bool haveLast = false;
        std::set<int64_t> skipped;
        while (true) {
          backupthread::interruptionPoint();
          BATaskNode node;
          if (db->getNextNodeExcept(node, skipped) != 0) break;
          // A node whose folder could not be made on the server, and waits
          // for another attempt at it, waits with it: nothing of it can go
          // up before, and its tries would be gone long before the folder's.
          if (node.errorCode == RC_PARENT_MISSING &&
              (folderAwaitsRetry(volume.first, db, node) || waitsForJournal(db, node))) {
            skipped.insert(node.localId);
            continue;
          }
          if (haveLast && sameState(node, last)) {
            haveLast = false;
            skipped.insert(node.localId);
            Tries& tries = stuckPasses_[node.localId];
            const bool counted = countTry(tries);
            if (tries.failures() < kStuckPasses) {
              if (counted)
                VD_LOG_AS("BackupAllProcessImpl::processDiff", LEVEL_WARNING, node.errorCode,
                          "node unchanged, next pass. path:%s", Utility::wideToUtf8(node.path).c_str());
              continue;
            }
            VD_LOG_AS("BackupAllProcessImpl::processDiff", LEVEL_WARNING, node.errorCode,
                      "node unchanged, failed for this run. path:%s", Utility::wideToUtf8(node.path).c_str());
            stuckPasses_.erase(node.localId);
            failStuckNode(db, node);
            continue;
          }
          last = node;
          haveLast = true;
          ++handed;
          localFile_->backup(db, node);
          noteOutcome(volume.first, db, node);
        }
      }
      passesEnded_ = pass;
      passGuard.unlock();
      retryFailed = false;
      BackupAllTaskInfo* info = owner_ != nullptr ? owner_->getTaskInfo() : nullptr;
      if (info == nullptr || info->status != BA_STATUS_RUNNING) {
        // A start that came while this thread ran (it saw it running, and
        // started none) gets its pass before the thread ends.
        locking::MutexLock guard(startLock_);
        if (!startAsked_) {
          running_ = false;
          return;
        }
        startAsked_ = false;
        continue;
      }
      if (pendEarlierUploads() || requeueLostUploads(volumes, handed)) continue;  // taken at once
      bool lookAgain = false;
      for (const auto& volume : idleUploading_) lookAgain = lookAgain || !volume.second.empty();
      // A change reported during the pass ends the wait at once.
      backupthread::sleepMs(untilNextRetry(lookAgain ? kLostUploadLookMs : kPassWaitMs),
                            [this, seen] { return changes_.load() != seen; });
    }
  } catch (const foundation::WorkerInterrupted&) {
    VD_LOG_AS("BackupAllProcessImpl::processDiff", LEVEL_EVENT, RC_STOPPED_BY_TASK,
              "backup all proccess diff thread interrupted.");
  } catch (...) {
    // The thread's boundary: any other failure is logged as what it is.
    VD_LOG_AS("BackupAllProcessImpl::processDiff", LEVEL_ERROR, RC_FAILED, "backup all proccess diff thread failed: %s",
              foundation::currentExceptionText().c_str());
  }
  running_ = false;
}
