#include "extensions/backup/BackupTransNotify.h"

#include <algorithm>
#include <iterator>
#include <list>
#include <set>
#include <sstream>
#include <utility>

#include "common/context/ConfigureMgr.h"
#include "common/context/PathMgr.h"
#include "common/context/UserContext.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/FileObject.h"
#include "common/transfer/SyncFileSystemMgr.h"
#include "common/transfer/ITransmit.h"
#include "common/transfer/RetryCodes.h"
#include "common/transfer/TransTask.h"
#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupAllLocalDb.h"
#include "extensions/backup/BackupAllMgr.h"
#include "extensions/backup/BackupAllTransTask.h"
#include "extensions/backup/BackupRetryPace.h"
#include "foundation/LogAssist.h"
#include "foundation/PrintObj.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "platform/Clock.h"
#include "platform/FileInfo.h"

namespace {

const char kLogCategory[] = "BackupAllTransTask";

// The longest single wait of an idle writer; it waits again after it.
constexpr uint32_t kWriterIdleMs = 60 * 60 * 1000;
// The most results the writer takes from the queue at a time. Results may
// come faster than they are written; taking all of them at once let each
// turn grow with the one before, and a stop, which waits for the turn in
// hand, waited for as long as results kept coming. The rest wait in the
// queue, which a stop hands over.
constexpr size_t kWriteTurnMost = 256;

std::string narrow(const std::wstring& text) { return Utility::wideToUtf8(text); }

Configure configureOf(UserContext* context) {
  ConfigureMgr* manager = context != nullptr ? context->getConfigureMgr() : nullptr;
  return manager != nullptr ? manager->getConfigureCopy() : Configure();
}

// The detail row of a transfer whose task belongs to the backup; null for
// any other transfer.
std::shared_ptr<st_AsyncTransDetailNode> backupDetail(ITransmit* transmit) {
  if (transmit == nullptr) return nullptr;
  TransTask* task = transmit->getTransTask();
  if (task == nullptr) return nullptr;
  std::shared_ptr<st_AsyncTransDetailNode> detail = task->getDetailNode();
  if (!detail || !detail->rootNode || detail->rootNode->type != kBackupTaskType) return nullptr;
  return detail;
}

// The text before the last backslash (the whole text when there is none).
std::wstring parentOf(const std::wstring& path) {
  size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? path : path.substr(0, slash);
}

int64_t parseInt64(const std::wstring& text) {
  std::wistringstream in(text);
  int64_t value = 0;
  if (!(in >> value)) return 0;
  return value;
}

bool isMailStore(const std::wstring& name) {
  size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos) return false;
  std::wstring extension = name.substr(dot + 1);
  return extension == L"pst" || extension == L"ost" || extension == L"nsf";
}

// False when the file now at `path` is another file than `fileId`: what an
// upload read there was not the row's content. A path that cannot be read
// tells nothing; the change that took the file away is in the journal.
bool holdsFile(const std::wstring& path, int64_t fileId) {
  platform::FileInformation info;
  if (!platform::getFileInformationByPath(L"\\\\?\\" + path, &info)) return true;
  return static_cast<int64_t>(info.fileId) == fileId;
}

// True when the file at `path` is not the one of the row `fileId` but the
// file of another row of `db` (two folders swapped here, and the rows do not
// have their new paths yet).
bool holdsFileOfAnotherRow(BackupAllLocalDb* db, const std::wstring& path, int64_t fileId) {
  platform::FileInformation info;
  if (db == nullptr || !platform::getFileInformationByPath(L"\\\\?\\" + path, &info)) return false;
  const int64_t atPath = static_cast<int64_t>(info.fileId);
  BATaskNode other;
  return atPath != fileId && db->getNodeById(atPath, other) == 0;
}

// True when a file (or folder) is at `path` here; `fileId` gets its id.
bool fileAt(const std::wstring& path, int64_t& fileId) {
  platform::FileInformation info;
  if (!platform::getFileInformationByPath(L"\\\\?\\" + path, &info)) return false;
  fileId = static_cast<int64_t>(info.fileId);
  return true;
}

// A file changed while it was uploaded is sent again once its size and
// change time held still this long; looked at every kSettleLookMs (and at
// each batch of results the writer takes), and sent after kSettleMostMs
// whatever it does.
constexpr uint32_t kSettleStillMs = 1000;
constexpr uint32_t kSettleLookMs = 100;
constexpr uint32_t kSettleMostMs = 30000;

bool readState(const std::wstring& path, platform::FileInformation& state) {
  return platform::getFileInformationByPath(L"\\\\?\\" + path, &state);
}

// Takes the engine's failed transfer of `path` out of the backup group, and
// only a failed one: the path may have been queued anew since the failure
// was reported (the same file queued again, or a file of another folder
// that took the path in a swap of two folders). Deleting that transfer left
// its row uploading with no result ever to come, and the run never ended.
void deleteFailedTransfer(AsyncTaskMgr* tasks, const std::wstring& path) {
  if (tasks == nullptr) return;
  std::list<std::shared_ptr<st_AsyncTransDetailNode>> failed;
  if (tasks->getErrorTasks(kBackupGroup, failed, nullptr) != RC_OK) return;
  for (const auto& task : failed) {
    if (task && task->source == path && (task->status & ATS_Failed) != 0) {
      tasks->deleteErrorTask(kBackupGroup, path);
      return;
    }
  }
}

// Removes the server file `remoteId` when it holds nothing but what one
// upload sent (a single version): an object that upload made. False when it
// holds more (a kept item, or the row's own earlier content, got a version)
// or the server could not say.
bool removeUploadsOwnObject(UserContext* context, int64_t remoteId) {
  SyncFileSystemMgr* fs = context != nullptr ? context->getSyncFileSystemMgr() : nullptr;
  PathMgr* paths = context != nullptr ? context->getPathMgr() : nullptr;
  if (fs == nullptr || paths == nullptr || remoteId == -1) return false;
  FileObjectId object = paths->getRootPath();
  object.id = remoteId;
  FILE_DIR_INFO info;
  if (fs->getProperty(object, info, FileObjectKindRestFile) != 0 || info.id != remoteId || info.versions != 1)
    return false;
  return fs->remove(object, FileObjectKindRestFile) == 0;
}

// The server file named `name` in the server folder `remoteParentId` when
// it may be what a failed upload of that name sent: the size it was sent
// with (`size`, or `rowSize`, the size of its row: a transfer taken up
// again that found another file at its path announces that file's size), a
// single version (an object one upload made), and no row of `db` has it.
// -1 for none, or when the server could not say.
int64_t committedUploadAt(UserContext* context, BackupAllLocalDb* db, int64_t remoteParentId, const std::wstring& name,
                          int64_t size, int64_t rowSize = -1) {
  SyncFileSystemMgr* fs = context != nullptr ? context->getSyncFileSystemMgr() : nullptr;
  PathMgr* paths = context != nullptr ? context->getPathMgr() : nullptr;
  if (fs == nullptr || paths == nullptr || db == nullptr || remoteParentId <= 0 || name.empty()) return -1;
  FileObjectId byName = paths->getRootPath();
  byName.id = -1;
  byName.parentId = remoteParentId;
  byName.name = name;
  byName.fileType = 1;
  FILE_DIR_INFO found;
  if (fs->getRemoteInfoByName(byName, found) != 0 || found.id <= 0 || (found.size != size && found.size != rowSize) ||
      found.versions != 1)
    return -1;
  BATaskNode owner;
  return db->getNodeByRemoteId(found.id, owner) == RC_TASK_NOT_FOUND ? found.id : -1;
}

// The size of the row an upload queued as `name` into the server folder
// `remoteParentId` was taken back from (see keepLateUpload); -1 when none
// was.
int64_t takenBackRowSize(BackupAllLocalDb* db, int64_t remoteParentId, const std::wstring& name) {
  std::list<BackupTakenBack> notes;
  if (db == nullptr || db->getTakenBack(notes) != RC_OK) return -1;
  for (const BackupTakenBack& note : notes) {
    BATaskNode row;
    if (note.folderRemoteId == remoteParentId && note.name == name && db->getNodeById(note.localId, row) == 0)
      return row.size;
  }
  return -1;
}

}  // namespace

BackupTransNotify::BackupTransNotify(UserContext* context, BackupAllDbMgr& dbs)
    : context_(context),
      dbs_(dbs),
      transfers_(context != nullptr ? context->getAsyncTaskMgr() : nullptr),
      retryCodes_(transferops::parseRetryCodes(configureOf(context).retryTaskErrorCodes)),
      // At least one: a file that changed before anything of it was sent
      // fails its attempt only so that it starts again from its new state.
      retryTimes_(std::max(configureOf(context).retryTaskTimes, 1)),
      retryIntervalMs_(static_cast<uint32_t>(std::max(configureOf(context).retryTaskInterval, 0))) {
  writer_.start([this] { writeDbAsync(); });
}

BackupTransNotify::~BackupTransNotify() {
  writer_.interrupt();
  writer_.join();
}

void BackupTransNotify::stopWriting() {
  {
    locking::MutexLock guard(dbUseLock_);
    dbsGone_ = true;
  }
  {
    locking::MutexLock guard(queueLock_);
    closed_ = true;
    // Not this observer's to store any more: held for the one that takes over.
    stored_ += queue_.size();
    held_.splice(held_.end(), queue_);
  }
  writer_.interrupt();
  writer_.join();
  // The writer is gone: the files still waiting to hold still keep their
  // rows uploading and their failed transfers, which the next run resumes.
  stored_ += parked_.size();
  parked_.clear();
  parkedCount_ = 0;
}

bool BackupTransNotify::ownsFileAt(const std::wstring& localPath, int64_t remoteParentId, const std::wstring& name) {
  platform::FileInformation info;
  // A path that holds no file has nothing to send: the read fails on its own.
  if (localPath.empty() || !platform::getFileInformationByPath(L"\\\\?\\" + localPath, &info)) return true;
  {
    locking::MutexLock guard(dbUseLock_);
    if (!dbsGone_) {
      BackupAllLocalDb* db = dbs_.getLocalDb(localPath);
      return db == nullptr || db->isUploadOf(static_cast<int64_t>(info.fileId), remoteParentId, name);
    }
  }
  std::shared_ptr<BackupTransNotify> successor;
  {
    locking::MutexLock guard(queueLock_);
    successor = successor_;
  }
  return !successor || successor->ownsFileAt(localPath, remoteParentId, name);
}

size_t BackupTransNotify::queued() {
  locking::MutexLock guard(queueLock_);
  return queue_.size();
}

bool BackupTransNotify::allStored() const { return stored_.load() == delivered_.load(); }

size_t BackupTransNotify::waitingStill() const { return parkedCount_.load(); }

void BackupTransNotify::handOver(const std::shared_ptr<BackupTransNotify>& successor) {
  if (!successor || successor.get() == this) return;
  std::list<BackupUploadResult> held;
  {
    locking::MutexLock guard(queueLock_);
    successor_ = successor;
    held.swap(held_);
  }
  if (!held.empty())
    VD_LOG_AS("BackupTransNotify::handOver", LEVEL_EVENT, RC_OK, "%d results delivered while stopped, to store.",
              static_cast<int>(held.size()));
  for (BackupUploadResult& result : held) successor->enqueue(std::move(result));
}

void BackupTransNotify::enqueue(BackupUploadResult result) {
  std::shared_ptr<BackupTransNotify> successor;
  {
    locking::MutexLock guard(queueLock_);
    if (closed_) {
      successor = successor_;
      if (!successor) {
        held_.push_back(std::move(result));
        return;
      }
    } else {
      queue_.push_back(std::move(result));
      ++delivered_;
    }
  }
  if (successor) {
    successor->enqueue(std::move(result));
    return;
  }
  // Written at once: a result
  // still queued when the process dies makes the file go up again.
  backupthread::endWait(writer_);
}

int BackupTransNotify::notify(ITransmit* transmit, const FILE_DIR_INFO& /*local*/, const FILE_DIR_INFO& remote) {
  if (transmit == nullptr || transmit->getStatus() != TRANSMIT_COMPLETED) return 0;
  std::shared_ptr<st_AsyncTransDetailNode> detail = backupDetail(transmit);
  if (!detail) return 0;
  TransTask* task = transmit->getTransTask();
  if (task->IsCancel()) return 0;
  BackupUploadResult result;
  result.path = detail->source;
  result.name = detail->name;
  result.size = detail->size;
  result.success = !task->IsError();
  result.errorCode = task->GetErrorCode();
  result.retry = !result.success && transferops::isRetryFailure(retryCodes_, result.errorCode, task->GetErrorMessage());
  result.remoteParentId = remote.parent;
  result.remoteId = remote.id;
  enqueue(result);
  if (result.success) {
    VD_LOG_AS("BackupTransNotify::notify", LEVEL_EVENT, RC_OK, "upload path: %s.", narrow(result.path).c_str());
  } else {
    VD_LOG_AS("BackupTransNotify::notify", LEVEL_ERROR, result.errorCode, "failed upload path: %s.",
              narrow(result.path).c_str());
  }
  locking::MutexLock status(statusLock_);
  BackupAllTaskInfo* info = status_;
  if (info == nullptr) return 0;
  locking::MutexLock guard(mapLock_);
  auto found = inFlight_.find(result.path);
  if (found != inFlight_.end()) {
    info->transSize -= found->second;
    inFlight_.erase(found);
  }
  return 0;
}

void BackupTransNotify::notifyReplaced(const std::shared_ptr<st_AsyncTransDetailNode>& row) {
  if (!row) return;
  BackupUploadResult result;
  result.path = row->source;
  result.name = row->name;
  result.size = row->size;
  result.remoteParentId = parseInt64(row->parent);
  result.replaced = true;
  VD_LOG_AS("BackupTransNotify::notifyReplaced", LEVEL_EVENT, RC_OK, "upload replaced by another row's: %s.",
            narrow(result.path).c_str());
  enqueue(std::move(result));
}

void BackupTransNotify::notifyProgress(ITransmit* transmit, int64_t transferred, int64_t increment,
                                       int64_t /*sizeIncrement*/) {
  std::shared_ptr<st_AsyncTransDetailNode> detail = backupDetail(transmit);
  if (!detail) return;
  locking::MutexLock status(statusLock_);
  BackupAllTaskInfo* info = status_;
  if (info == nullptr) return;
  locking::MutexLock guard(mapLock_);
  if (info->transSize == 0) inFlight_.clear();
  auto found = inFlight_.find(detail->source);
  if (found == inFlight_.end()) {
    inFlight_[detail->source] = transferred;
    info->transSize += transferred;
    info->setCurUpload(detail->source);
  } else {
    found->second += increment;
    info->transSize += increment;
    if (detail->source == inFlight_.rbegin()->first) info->setCurUpload(detail->source);
  }
}

int BackupTransNotify::batchPreuploadNotify(const std::shared_ptr<st_AsyncTransDetailNode>& parent,
                                            const std::list<UploadUrl>& urls, const std::vector<FileItem>& uploaded,
                                            const std::list<FailedInfo>& failed) {
  VD_LOG_AS("BackupTransNotify::batchPreuploadNotify", LEVEL_EVENT, RC_OK,
            "Backup batch prepare upload notify. Upload size: %d, Flash upload size: %d, failed size: %d ",
            static_cast<int>(urls.size()), static_cast<int>(uploaded.size()), static_cast<int>(failed.size()));
  if (!parent) return 0;
  const std::wstring folder = parentOf(parent->source);
  PrintObj flashPaths;
  std::wstring lastFlash;
  for (const FileItem& item : uploaded) {
    BackupUploadResult result;
    result.name = Utility::utf8ToWide(item.name);
    result.path = folder + L"\\" + result.name;
    result.size = item.size;
    result.success = true;
    result.errorCode = 0;
    result.remoteParentId = item.parent;
    result.remoteId = item.id;
    flashPaths.addValue(narrow(result.path));
    lastFlash = result.path;
    enqueue(result);
  }
  if (!uploaded.empty()) {
    VD_LOG_AS("BackupTransNotify::batchPreuploadNotify", LEVEL_TRACE, RC_OK, "flash upload path: [%s]",
              flashPaths.str().c_str());
    locking::MutexLock status(statusLock_);
    if (BackupAllTaskInfo* info = status_) {
      locking::MutexLock guard(mapLock_);
      info->setCurUpload(lastFlash);
    }
  }
  PrintObj failedPaths;
  for (const FailedInfo& entry : failed) {
    BackupUploadResult result;
    result.path = entry.path;
    result.name = Utility::utf8ToWide(entry.name);
    result.size = entry.size;
    result.success = false;
    result.errorCode = entry.errorCode;
    result.retry = transferops::isRetryCode(retryCodes_, entry.errorCode);
    result.remoteParentId = parseInt64(parent->parent);
    failedPaths.addValue(narrow(result.path));
    enqueue(result);
  }
  if (!failed.empty()) {
    VD_LOG_AS("BackupTransNotify::batchPreuploadNotify", LEVEL_TRACE, RC_OK, "failed upload path: [%s]",
              failedPaths.str().c_str());
  }
  return 0;
}

void BackupTransNotify::writeDbAsync() {
  for (;;) {
    std::list<BackupUploadResult> taken;
    {
      locking::MutexLock guard(queueLock_);
      if (queue_.size() <= kWriteTurnMost) {
        taken.swap(queue_);
      } else {
        auto end = queue_.begin();
        std::advance(end, static_cast<std::ptrdiff_t>(kWriteTurnMost));
        taken.splice(taken.end(), queue_, queue_.begin(), end);
      }
    }
    // A newer result of a parked file (its failed transfer resumed by the
    // engine) replaces the parked one.
    for (const BackupUploadResult& result : taken) dropParked(result.path);
    std::list<Entry> batch;
    releaseParked(batch);
    for (BackupUploadResult& result : taken) {
      batch.emplace_back();
      batch.back().result = std::move(result);
    }
    if (batch.empty()) {
      // enqueue() wakes the writer; a wake that came before the wait ends
      // it at once. Files waiting to hold still are looked at again soon.
      backupthread::sleepMs(parked_.empty() ? kWriterIdleMs : kSettleLookMs);
      continue;
    }
    const size_t parkedNow = writeResults(batch);
    stored_ += batch.size() - parkedNow;
    locking::MutexLock guard(hookLock_);
    if (writtenHook_) writtenHook_();
  }
}

bool BackupTransNotify::park(Entry& entry) {
  platform::FileInformation state;
  if (!readState(entry.result.path, state)) return false;
  entry.size = state.size;
  entry.changeTime = state.changeTime;
  entry.lastWriteTime = state.lastWriteTime;
  entry.since = entry.stillSince = platform::currentClock().tickMs();  // read after the state
  VD_LOG_AS("BackupTransNotify::writeDbAsync", LEVEL_EVENT, RC_OK,
            "changed while sent, waits until it holds still: %s.", narrow(entry.result.path).c_str());
  parked_.push_back(entry);
  parkedCount_ = parked_.size();
  return true;
}

void BackupTransNotify::releaseParked(std::list<Entry>& released) {
  // The clock is read before the states, the time a state is first seen
  // after it: a state found again held still at least from one to the other.
  // One reading for the whole look: files that held still alike go together.
  const uint64_t now = platform::currentClock().tickMs();
  for (auto it = parked_.begin(); it != parked_.end();) {
    Entry& entry = *it;
    platform::FileInformation state;
    bool over = false;
    if (entry.retryAt != 0) {
      over = now >= entry.retryAt;
    } else if (!readState(entry.result.path, state)) {
      entry.readable = false;  // nothing to wait for
      over = true;
    } else {
      entry.readable = true;
      if (state.size != entry.size || state.changeTime != entry.changeTime ||
          state.lastWriteTime != entry.lastWriteTime) {
        entry.size = state.size;
        entry.changeTime = state.changeTime;
        entry.lastWriteTime = state.lastWriteTime;
        entry.stillSince = platform::currentClock().tickMs();
      } else if (now - entry.stillSince >= kSettleStillMs) {
        over = true;
      }
      if (now - entry.since >= kSettleMostMs) over = true;
    }
    if (!over) {
      ++it;
      continue;
    }
    entry.released = true;
    released.splice(released.end(), parked_, it++);
  }
  parkedCount_ = parked_.size();
}

void BackupTransNotify::dropParked(const std::wstring& path) {
  for (auto it = parked_.begin(); it != parked_.end();) {
    if (it->result.path != path) {
      ++it;
      continue;
    }
    it = parked_.erase(it);
    ++stored_;
  }
  parkedCount_ = parked_.size();
}

bool BackupTransNotify::parkForRetry(Entry& entry) {
  const auto attempts = retries_.find(entry.result.path);
  const int failures = attempts != retries_.end() ? attempts->second.count : 0;
  if (failures >= retryTimes_) return false;
  // The delay of the retries (BackupRetryPace.h): it grows with the file's
  // failures in a row.
  const uint64_t delay = BackupRetryPace::delayMs(retryIntervalMs_, failures + 1);
  entry.retryAt = platform::currentClock().tickMs() + delay;
  VD_LOG_AS("BackupTransNotify::writeDbAsync", LEVEL_EVENT, entry.result.errorCode,
            "upload failed, next attempt in %u ms: %s.", static_cast<unsigned>(delay),
            narrow(entry.result.path).c_str());
  parked_.push_back(entry);
  parkedCount_ = parked_.size();
  return true;
}

bool BackupTransNotify::parkRepeat(Entry& entry) {
  if (entry.retryAt != 0 || !entry.readable) return false;
  const auto attempts = retries_.find(entry.result.path);
  if (attempts == retries_.end()) return false;
  const Attempts& last = attempts->second;
  if (last.count == 0 || last.count >= retryTimes_ || last.size != entry.size || last.changeTime != entry.changeTime)
    return false;
  // The same state failed again (the file is busy: another program holds
  // it, or its reads fail): held still is not enough, the delay of its
  // failures in a row (BackupRetryPace.h) is measured from this failure.
  const uint64_t due = entry.since + BackupRetryPace::delayMs(retryIntervalMs_, last.count);
  if (platform::currentClock().tickMs() >= due) return false;
  entry.retryAt = due;
  entry.released = false;
  VD_LOG_AS("BackupTransNotify::writeDbAsync", LEVEL_EVENT, entry.result.errorCode,
            "failed again unchanged, next attempt in %u ms: %s.",
            static_cast<unsigned>(due - platform::currentClock().tickMs()), narrow(entry.result.path).c_str());
  parked_.push_back(entry);
  parkedCount_ = parked_.size();
  return true;
}

bool BackupTransNotify::takeAgain(const std::wstring& path, const Entry* settled) {
  Attempts& attempts = retries_[path];
  // Sent again at once, a file still being written fails the same way
  // within a moment, and every attempt is gone before the writer is done:
  // it came here once it held still. A settled state that differs from the
  // one the last attempt read is a new change, with a count of its own.
  if (settled != nullptr && settled->readable &&
      (settled->size != attempts.size || settled->changeTime != attempts.changeTime)) {
    attempts.count = 0;
    attempts.size = settled->size;
    attempts.changeTime = settled->changeTime;
  }
  if (attempts.count >= retryTimes_) {
    retries_.erase(path);  // the next run starts with a full count
    return false;
  }
  ++attempts.count;
  VD_LOG_AS("BackupTransNotify::writeDbAsync", LEVEL_EVENT, RC_OK, "upload failed, queued again (%d of %d): %s.",
            attempts.count, retryTimes_, narrow(path).c_str());
  return true;
}

void BackupTransNotify::setStatusRecord(BackupAllTaskInfo* info) {
  locking::MutexLock guard(statusLock_);
  status_ = info;
}

void BackupTransNotify::setWrittenHook(std::function<void()> hook) {
  locking::MutexLock guard(hookLock_);
  writtenHook_ = std::move(hook);
}

size_t BackupTransNotify::writeResults(std::list<Entry>& entries) {
  AsyncTaskMgr* tasks = transfers_;
  std::map<int64_t, int64_t> successes;
  std::map<int64_t, int> failures;
  std::map<int64_t, BATaskBaseNode> settled;
  std::set<int64_t> replaced;  // file ids
  int64_t successBytes = 0;
  int64_t failedBytes = 0;
  // The successes stored on the rows read for them, with their file ids,
  // looked at once stored (see flush).
  std::list<std::pair<BackupUploadResult, int64_t>> placed;
  BackupAllLocalDb* current = nullptr;
  wchar_t drive = 0;
  auto flush = [&]() {
    if (current == nullptr) return;
    current->updateUploadInfo(successes, successBytes);
    // A walk or the journal may have given the file another name or folder
    // between the read of its row and the store, and taken its upload back
    // (noted under the name the upload was queued with): the row a walk wrote
    // anew lost the success, and a row the journal renamed got the server
    // object without the rename that puts it at its name. Either way the row
    // went up anew under its new name and left the object the upload made
    // under the old one. A row that does not hold the object at the name of
    // the upload takes it as after any late result of an upload taken back.
    for (const auto& entry : placed) {
      const BackupUploadResult& result = entry.first;
      BATaskNode row;
      BATaskNode folder;
      if (current->getNodeById(entry.second, row) != 0) continue;  // deleted meanwhile
      if (row.remoteId == result.remoteId && row.path == result.name &&
          current->getNodeById(row.localParent, folder) == 0 && folder.remoteId == result.remoteParentId)
        continue;
      if (current->keepLateUpload(result.remoteParentId, result.name, result.remoteId, 0, true))
        VD_LOG_AS("BackupTransNotify::writeDbAsync", LEVEL_EVENT, RC_OK,
                  "stored after its file took another name, kept by its row: %s.", narrow(result.path).c_str());
    }
    placed.clear();
    // The settled state first: the row is handed out again once pending.
    current->recordSettledFiles(settled);
    current->updateUploadFailed(failures, failedBytes);
    // Last: a row that had a result of its own meanwhile is not uploading.
    current->pendUploadingRows(replaced);
    successes.clear();
    failures.clear();
    settled.clear();
    replaced.clear();
    successBytes = 0;
    failedBytes = 0;
  };
  size_t parked = 0;
  for (Entry& entry : entries) {
    const BackupUploadResult& result = entry.result;
    if (result.path.empty()) continue;
    if (current == nullptr || result.path[0] != drive) {
      flush();
      drive = result.path[0];
      current = dbs_.getLocalDb(result.path);
    }
    std::wstring parentPath;
    int64_t fileId = -1;
    if (result.replaced) {
      // No result comes for it; the path is another row's transfer now,
      // not to be touched.
      if (current->getRowId(result.remoteParentId, result.name, parentPath, true, fileId) != -1)
        replaced.insert(fileId);
      continue;
    }
    int64_t row = current->getRowId(result.remoteParentId, result.name, parentPath, result.success, fileId);
    if (row == -1) {
      if (result.success && current->keepLateUpload(result.remoteParentId, result.name, result.remoteId, 0, true)) {
        // The journal gave the file another name or folder while it was
        // sent: its row takes the server object the upload made, instead of
        // leaving it beside the copy it would upload under its new name.
        VD_LOG_AS("BackupTransNotify::writeDbAsync", LEVEL_EVENT, RC_OK,
                  "ended after its file took another name, kept by its row: %s.", narrow(result.path).c_str());
        continue;
      }
      if (!result.success) {
        // The transfer failed, yet its request may have reached the server
        // before the failure (a stop or a kill cut the answer off): the
        // server then holds the file under the name the upload was queued
        // with, and the row the journal gave another name since uploads it
        // anew under that name, leaving the first beside it for good. That
        // row takes the server file instead, as it takes a late success.
        const int64_t committed = committedUploadAt(context_, current, result.remoteParentId, result.name, result.size,
                                                    takenBackRowSize(current, result.remoteParentId, result.name));
        if (committed != -1 && current->keepLateUpload(result.remoteParentId, result.name, committed, 0, true)) {
          deleteFailedTransfer(tasks, result.path);
          VD_LOG_AS("BackupTransNotify::writeDbAsync", LEVEL_EVENT, RC_OK,
                    "failed after the server took it, its file took another name, kept by its row: %s.",
                    narrow(result.path).c_str());
          continue;
        }
      }
      deleteFailedTransfer(tasks, result.path);
      VD_LOG_AS("BackupTransNotify::writeDbAsync", LEVEL_EVENT, RC_OK, "delete path: %s.", narrow(result.path).c_str());
      continue;
    }
    if (result.success && (parentOf(result.path) != parentPath || !holdsFile(result.path, fileId))) {
      // An upload queued before its folder was renamed (or swapped with
      // another) sent what its old path holds now: the file goes up again
      // from where it is. The row's path may still be the old one when the
      // walk or the journal has not reached the rename yet (an upload resumed
      // at a start after a swap made while down), so the file found at the
      // path must also be the row's own. The server object the upload made
      // is the row's (at the name and in the server folder the row has):
      // the row keeps it and the file goes up into it again, where a new
      // upload under a name the journal gives the row later would leave it
      // beside a second copy. Unless the upload read another file (the
      // path holds another file now) into an object of its own, made for a
      // row that had none: that object holds another file's content, which
      // a row deleted before it went up again would leave on the server as
      // a kept copy. It goes, and the row goes up anew.
      // A path that holds the file of another row (its folder swapped here,
      // the row's folder not yet at its new path) would be read again by an
      // upload queued at once: the row waits for the journal to give its
      // folder the new path, as after a failure that read that file.
      const int waits = holdsFileOfAnotherRow(current, result.path, fileId) ? RC_PARENT_MISSING : 0;
      BATaskNode stored;
      if (!holdsFile(result.path, fileId) && current->getNodeById(fileId, stored) == 0 && stored.remoteId == -1 &&
          removeUploadsOwnObject(context_, result.remoteId)) {
        VD_LOG_AS("BackupTransNotify::writeDbAsync", LEVEL_EVENT, RC_OK,
                  "read another file, its server object removed, reupload: %s.", narrow(result.path).c_str());
        failures[row] = waits;
        continue;
      }
      if (current->keepLateUpload(result.remoteParentId, result.name, result.remoteId, waits, false)) {
        VD_LOG_AS("BackupTransNotify::writeDbAsync", LEVEL_EVENT, RC_OK, "path change, kept by its row, reupload: %s.",
                  narrow(result.path).c_str());
        continue;
      }
      VD_LOG_AS("BackupTransNotify::writeDbAsync", LEVEL_EVENT, RC_OK, "path change, reupload: %s.",
                narrow(result.path).c_str());
      failures[row] = waits;
      continue;
    }
    int64_t atPath = -1;
    const bool there = !result.success && fileAt(result.path, atPath);
    const bool another = there && atPath != fileId;
    if (!result.success && (!there || another)) {
      // The file left the path (renamed, moved or deleted here, or swapped
      // with another file, which is there now) before the transfer was taken
      // up again, and the row has not met that yet. Its first upload may have
      // reached the server before the failure (a stop or a kill cut the
      // answer off): that server file is the row's, as after a late
      // success. Failed, the row would go up anew once it has its new name,
      // and leave the first beside it for good; it takes the server file,
      // and a rename recorded later renames it. With another file at the
      // path, the row waits for its new path, as below.
      BATaskNode stored;
      if (current->getNodeById(fileId, stored) == 0 && stored.remoteId == -1) {
        const int64_t committed =
            committedUploadAt(context_, current, result.remoteParentId, result.name, result.size, stored.size);
        if (committed != -1 && current->keepLateUpload(result.remoteParentId, result.name, committed,
                                                       another ? RC_PARENT_MISSING : 0, false)) {
          deleteFailedTransfer(tasks, result.path);
          VD_LOG_AS("BackupTransNotify::writeDbAsync", LEVEL_EVENT, RC_OK,
                    "failed after the server took it, its file left the path, kept by its row: %s.",
                    narrow(result.path).c_str());
          continue;
        }
      }
    }
    if (result.success) {
      retries_.erase(result.path);
      if (isMailStore(result.name)) current->updatePstTime(fileId);
      successes[row] = result.remoteId;
      if (result.remoteId > 0) placed.emplace_back(result, fileId);
      successBytes += result.size;
      continue;
    }
    if (parentOf(result.path) != parentPath) {
      VD_LOG_AS("BackupTransNotify::writeDbAsync", LEVEL_EVENT, RC_OK, "path change, reupload.");
      deleteFailedTransfer(tasks, result.path);
      failures[row] = 0;
      continue;
    }
    if (!holdsFile(result.path, fileId)) {
      // The path holds another file than the row's: the file of another row
      // (its folder was swapped or renamed here, and the row's path is not
      // yet the new one), or one that took the place of the row's file. The
      // failure (most often "changed while sent": the upload found that file
      // at the path) says nothing of the row's file, and queued again at
      // that path it would read the other file again and spend its
      // attempts. The row waits for the journal to give it its new path, or
      // to record the replacement, with no attempt counted.
      VD_LOG_AS("BackupTransNotify::writeDbAsync", LEVEL_EVENT, result.errorCode,
                "another file at the path, waits for its new path: %s.", narrow(result.path).c_str());
      deleteFailedTransfer(tasks, result.path);
      failures[row] = RC_PARENT_MISSING;
      continue;
    }
    const bool changed = result.errorCode == RC_FILE_CHANGED || result.errorCode == RC_LOCAL_READ_FAILED;
    if (changed && !entry.released) {
      // Its row stays uploading until the file held still; a file that
      // cannot be read has nothing to wait for.
      if (park(entry)) {
        ++parked;
        continue;
      }
      entry.released = true;
    }
    if (changed && parkRepeat(entry)) {
      ++parked;
      continue;
    }
    if (result.retry && !changed && !entry.released) {
      // Sent again at once, it meets what failed it (a server that is busy
      // or restarting, a connection that drops) within a moment, and every
      // attempt is gone before that is over: its row stays uploading until
      // the attempt is due, which keeps the run going.
      if (parkForRetry(entry)) {
        ++parked;
        continue;
      }
      entry.released = true;
    }
    if ((result.retry || changed) && takeAgain(result.path, changed ? &entry : nullptr)) {
      // The engine leaves a backup's failed transfer to the backup: the file
      // is queued again, read as it is now (a resume point of content it no
      // longer has is gone with the failure that noticed the change), and
      // announced with the size it settled in.
      deleteFailedTransfer(tasks, result.path);
      if (changed && entry.readable) {
        BATaskBaseNode& state = settled[row];
        state.size = static_cast<int64_t>(entry.size);
        state.mtime = entry.lastWriteTime;
        state.ctime = entry.changeTime;
      }
      failures[row] = 0;
      continue;
    }
    if (result.errorCode == -1012 || result.errorCode == -1019) current->updateAllFailed(result.errorCode);
    failures[row] = result.errorCode;
    failedBytes += result.size;
  }
  flush();
  return parked;
}
