#include "common/resources/LocalEditMgr.h"

#include <cstdlib>

#include "common/context/ConfigureMgr.h"
#include "common/context/FileObjectId.h"
#include "common/resources/LocalEditRelay.h"
#include "common/context/NotifyMgr.h"
#include "common/context/PathMgr.h"
#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "common/resources/LocalEditDbMgr.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/SyncFileSystemMgr.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/rest/Configure.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/OpenFiles.h"

using platform::DWORD;
using platform::ERROR_FILE_NOT_FOUND;
using platform::ERROR_PATH_NOT_FOUND;
using platform::ERROR_SUCCESS;
using platform::FILE_ATTRIBUTE_DIRECTORY;
using platform::FILE_ATTRIBUTE_REPARSE_POINT;

namespace {

const char kLogCategory[] = "LocalEditMgr";
const char kMonitor[] = "LocalEditMgr::MonitorLocalFile";

const wchar_t kCacheFolder[] = L".VendrelLocalEditCache";
const wchar_t kLongPathPrefix[] = L"\\\\?\\";

constexpr uint32_t kEmptyListPauseMs = 1500;
constexpr uint32_t kPassPauseMs = 500;
constexpr int kUploadPermission = 8;
constexpr int kUploadTaskType = 1;
constexpr int kDownloadTaskType = 2;
// Added to RetryTaskInterval before the manager queues a failed upload
// again: the engine retries a failed group on its own after that interval,
// and goes first.
constexpr uint32_t kEngineRetryGraceMs = 1000;

// Guards the singleton pointer (LocalEditMgr::m_mgr, which the header
// declares before this lock exists); held while the notification thread
// calls into the manager, so UnInstance never deletes it under a running
// call.
locking::Mutex g_instanceLock;

std::wstring withPrefix(const std::wstring& path) {
  if (path.size() > 1 && path[1] == L'\\') return path;
  return kLongPathPrefix + path;
}

bool isTextName(const std::wstring& name) {
  const std::wstring lower = Utility::toLowerW(name);
  return lower.find(L".txt") != std::wstring::npos || lower.find(L".log") != std::wstring::npos;
}

bool isEditableName(const std::wstring& name) {
  static const char* const kKinds[] = {".doc", ".docx", ".txt", ".log", ".xls", ".xlsx", ".ppt", ".pptx"};
  const std::string lower = Utility::toLower(Utility::wideToAnsi(name));
  for (const char* kind : kKinds) {
    if (lower.find(kind) != std::string::npos) return true;
  }
  return false;
}

// The last-write time of a file; false when it cannot be read.
bool lastWriteTime(const std::wstring& path, int64_t& out) {
  platform::FileAttributeData data;
  if (!platform::GetFileAttributesExW(withPrefix(path), &data)) return false;
  out = data.lastWriteTime;
  return true;
}

// Whether a row's upload was queued (the database keeps status 4 until the
// edit ends) or failed.
bool uploadPending(const LocalEditInfo& row) {
  return row.status == LOCALEDIT_COMPLETE || row.status == LOCALEDIT_ERROR;
}

// Whether the copy of a database row, last written at `lastWrite`, may hold
// changes the server does not have.
bool holdsUnsentChanges(const LocalEditInfo& row, int64_t lastWrite) {
  return uploadPending(row) || lastWrite > row.modifyTime;
}

// Whether another process has the file open (an editor still holds it), as
// the exclusive open of the Windows program would find. A missing file is
// held by nobody.
bool heldByOther(const std::wstring& path) {
  const DWORD access = platform::checkExclusiveAccess(withPrefix(path));
  return access != ERROR_SUCCESS && access != ERROR_FILE_NOT_FOUND && access != ERROR_PATH_NOT_FOUND;
}

// Whether the file exists (as a file or folder).
bool copyExists(const std::wstring& path) {
  platform::FileAttributeData data;
  return platform::GetFileAttributesExW(withPrefix(path), &data);
}

std::wstring newGroupId() {
  char* guid = Utility::createGuidString();
  if (guid == nullptr) return std::wstring();
  std::wstring group = Utility::utf8ToWide(guid);
  std::free(guid);
  return group;
}

// Calls `call` on the manager when one exists.
template <class Call>
void onInstance(Call call) {
  locking::MutexLock guard(g_instanceLock);
  if (LocalEditMgr::m_mgr != nullptr) call(*LocalEditMgr::m_mgr);
}

}  // namespace

namespace localedit {

void relayUpdateTime(const std::wstring& path) {
  onInstance([&](LocalEditMgr& mgr) { mgr.updateTime(path); });
}

void relayUpdateComplete(const std::wstring& path, const std::wstring& group) {
  onInstance([&](LocalEditMgr& mgr) { mgr.updateComplete(path, group); });
}

void relayUpdateStatus(const std::wstring& path, int status, const std::wstring& group) {
  onInstance([&](LocalEditMgr& mgr) { mgr.updateStatus(path, static_cast<LOCALlEDITSTATUS>(status), group); });
}

}  // namespace localedit

LocalEditMgr* LocalEditMgr::m_mgr = nullptr;

LocalEditMgr* LocalEditMgr::GetInstance(UserContext* context) {
  locking::MutexLock guard(g_instanceLock);
  if (m_mgr == nullptr) {
    m_mgr = new LocalEditMgr(context);
  }
  return m_mgr;
}

void LocalEditMgr::UnInstance() {
  locking::MutexLock guard(g_instanceLock);
  delete m_mgr;
  m_mgr = nullptr;
}

LocalEditMgr::LocalEditMgr(UserContext* context)
    : context_(context),
      configure_(context != nullptr ? context->getConfigureMgr() : nullptr),
      paths_(context != nullptr ? context->getPathMgr() : nullptr),
      userInfo_(context != nullptr ? context->getUserInfoMgr() : nullptr),
      sync_(context != nullptr ? context->getSyncFileSystemMgr() : nullptr),
      engine_(context != nullptr ? context->getAsyncTaskMgr() : nullptr),
      notify_(context != nullptr ? context->getNotifyMgr() : nullptr) {}

LocalEditMgr::~LocalEditMgr() { stop(); }

int LocalEditMgr::start() {
  std::wstring folder;
  if (configure_ != nullptr) folder = configure_->getConfigureCopy().userPath;
  bool opened = false;
  {
    locking::MutexLock guard(mutex_);
    if (!db_) {
      db_.reset(new LocalEditDbMgr());
      db_->createTable(folder);
      opened = true;
    }
  }
  if (opened) restoreKeptEdits();
  locking::MutexLock guard(monitorLock_);
  if (!monitorRunning_) {
    monitorRunning_ = true;
    monitor_.start([this] { MonitorLocalFile(); });
  }
  return RC_OK;
}

int LocalEditMgr::stop() {
  {
    locking::MutexLock guard(monitorLock_);
    // On the monitor itself this only asks it to end; it stays counted as
    // running until a stop from another thread joins it.
    monitor_.stop();
    if (!monitor_.onWorker()) monitorRunning_ = false;
  }
  locking::MutexLock guard(mutex_);
  list_.clear();
  db_.reset();
  return RC_OK;
}

int LocalEditMgr::addLocalEdit(const LocalEditInfo& info) {
  {
    locking::MutexLock guard(mutex_);
    if (findLocalFile(info.id, info.localPath) >= 0) return RC_OK;
    Listed entry;
    entry.info = LocalEditInfo(info);  // a copy starts with the full grace
    list_.push_back(std::move(entry));
    if (db_) db_->addLocalEdit(info);
    added_.fetch_add(1);
  }
  monitor_.wake();  // a monitor waiting on an empty list checks it at once
  return RC_OK;
}

int LocalEditMgr::updateComplete(const std::wstring& localPath) {
  // The /proc scan runs before the mutex: it may take a while.
  const bool held = heldByOther(localPath);
  locking::MutexLock lock(mutex_);
  return endEdit(findLocalFile(localPath), held);
}

int LocalEditMgr::updateComplete(int64_t id, const std::wstring& localPath) {
  const bool held = heldByOther(localPath);
  locking::MutexLock lock(mutex_);
  return endEdit(findLocalFile(id, localPath), held);
}

int LocalEditMgr::updateComplete(const std::wstring& localPath, const std::wstring& group) {
  const bool held = heldByOther(localPath);
  locking::MutexLock lock(mutex_);
  const int index = findLocalFile(localPath);
  if (index < 0) return RC_OK;
  Listed& listed = list_[index];
  if (!isCurrentGroup(listed, group)) {
    VD_LOG(LEVEL_TRACE, RC_OK, "completion of %ls ignored: group %ls is not its last upload.", localPath.c_str(),
           group.c_str());
    return RC_OK;
  }
  int64_t lastWrite = 0;
  if (!listed.group.empty() && lastWriteTime(listed.info.localPath, lastWrite) &&
      lastWrite > listed.info.modifyTime) {
    // Saved again after this group was queued: the server has an older
    // version, so the edit goes on and the monitor uploads the copy again.
    VD_LOG(LEVEL_EVENT, RC_OK, "%ls changed after its upload was queued; watching it again.", localPath.c_str());
    listed.info.status = LOCALEDIT_EDITING;
    listed.info.retry = 0;
    return RC_OK;
  }
  return endEdit(index, held);
}

bool LocalEditMgr::isCurrentGroup(const Listed& listed, const std::wstring& group) {
  return listed.group.empty() || listed.group == group;
}

// Called with the mutex held, which it gives back for the lock release on
// the server. `held`: another process had the copy open just before.
int LocalEditMgr::endEdit(int index, bool held) {
  if (index < 0) return RC_OK;
  Listed& listed = list_[index];
  LocalEditInfo& record = listed.info;
  int64_t lastWrite = 0;
  // A copy whose download never finished holds nothing of the user's; any
  // other copy written after its baseline (the download, or the queueing of
  // its last upload) holds changes the server does not have.
  if (record.status != LOCALEDIT_ADDED && record.id != -1 && lastWriteTime(record.localPath, lastWrite) &&
      lastWrite > record.modifyTime) {
    // The edit goes on and the monitor uploads the copy.
    VD_LOG(LEVEL_EVENT, RC_OK, "%ls holds changes the server does not have; watching it again.",
           record.localPath.c_str());
    record.status = LOCALEDIT_EDITING;
    record.retry = 0;
    return RC_OK;
  }
  if (held && copyExists(record.localPath)) {
    // An editor still has the copy: deleting it would take the file from
    // under the editor, whose next save would then go nowhere. The edit goes
    // on (watched, lock kept) and ends once the editor lets go. The row is
    // written again as an edit in progress, with the copy's current
    // baseline, so that a restart watches it too. A copy whose download
    // never finished stays a download (the monitor leaves it alone): its
    // content is not the user's to upload.
    VD_LOG(LEVEL_EVENT, RC_OK, "%ls is still open in another program: kept and watched, its edit lock kept.",
           record.localPath.c_str());
    if (record.status != LOCALEDIT_ADDED) record.status = LOCALEDIT_EDITING;
    record.retry = 0;
    listed.watched = true;
    if (db_) {
      db_->deleteNode(record);
      db_->addLocalEdit(record);
    }
    return RC_OK;
  }
  if (db_) db_->deleteNode(record);
  platform::DeleteFileW(withPrefix(record.localPath));
  const LocalEditInfo ended = record;
  list_.erase(list_.begin() + index);
  locking::MutexUnlock unlocked(mutex_);
  const int released = releaseLock(ended);
  VD_LOG(released == RC_OK ? LEVEL_EVENT : LEVEL_ERROR, released,
         "the edit of %ls ended: copy and row removed, release of the edit lock of %ls: %d.",
         ended.localPath.c_str(), ended.name.c_str(), released);
  return released;
}

int LocalEditMgr::updateStatus(const std::wstring& localPath, LOCALlEDITSTATUS status) {
  return updateStatus(localPath, status, std::wstring());
}

int LocalEditMgr::updateStatus(const std::wstring& localPath, LOCALlEDITSTATUS status, const std::wstring& group) {
  // Read before the mutex: the configuration has its own lock.
  const uint32_t delay = status == LOCALEDIT_ERROR ? retryDelayMs() : 0;
  const int times = status == LOCALEDIT_ERROR ? retryTaskTimes() : 0;
  locking::MutexLock guard(mutex_);
  const int index = findLocalFile(localPath);
  if (index >= 0 && !group.empty() && !isCurrentGroup(list_[index], group)) {
    VD_LOG(LEVEL_TRACE, RC_OK, "status %d of %ls ignored: group %ls is not its last upload.", static_cast<int>(status),
           localPath.c_str(), group.c_str());
    return RC_OK;
  }
  if (index < 0) return RC_OK;
  Listed& listed = list_[index];
  listed.info.status = status;
  if (status == LOCALEDIT_ERROR) {
    if (listed.group.empty()) listed.group = group;  // a group queued before this run
    ++listed.failures;
    listed.retryAt = platform::currentClock().tickMs() + delay;
    VD_LOG(LEVEL_WARNING, RC_TRANSFER_STOPPED,
           "upload %ls of %ls failed (failure %d, RetryTaskTimes %d); next attempt in %u ms at the earliest.",
           listed.group.c_str(), localPath.c_str(), listed.failures, times, delay);
  }
  if (db_) db_->updateLocalEdit(listed.info);
  return RC_OK;
}

int LocalEditMgr::updateTime(const std::wstring& localPath) {
  locking::MutexLock guard(mutex_);
  const int index = findLocalFile(localPath);
  if (index >= 0 && lastWriteTime(list_[index].info.localPath, list_[index].info.modifyTime) && db_) {
    db_->updateModifyTime(list_[index].info);
  }
  return RC_OK;
}

int LocalEditMgr::findLocalFile(int64_t id, const std::wstring& localPath) const {
  for (size_t i = 0; i < list_.size(); ++i) {
    if (list_[i].info.id == id && list_[i].info.localPath == localPath) return static_cast<int>(i);
  }
  return -1;
}

int LocalEditMgr::findLocalFile(const std::wstring& localPath) const { return findLocalFileByPath(localPath); }

int LocalEditMgr::findLocalFileByPath(const std::wstring& localPath) const {
  for (size_t i = 0; i < list_.size(); ++i) {
    if (list_[i].info.localPath == localPath) return static_cast<int>(i);
  }
  return -1;
}

void LocalEditMgr::removeLocalFile(const std::wstring& localPath) {
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->info.localPath == localPath && it->info.status == LOCALEDIT_COMPLETE) {
      list_.erase(it);
      return;
    }
  }
}

// ---- the monitor thread -----------------------------------------------------

bool LocalEditMgr::interrupted() { return monitor_.stopping(); }

bool LocalEditMgr::pause(uint32_t ms, uint64_t addedSeen) {
  try {
    monitor_.sleep(ms, [this, addedSeen] { return added_.load() != addedSeen; });
  } catch (const foundation::WorkerInterrupted&) {
    return true;
  }
  return false;
}

bool LocalEditMgr::pause(uint32_t ms) {
  try {
    monitor_.sleep(ms);
  } catch (const foundation::WorkerInterrupted&) {
    return true;
  }
  return false;
}

void LocalEditMgr::MonitorLocalFile() {
  clearCacheDir();
  size_t index = 0;
  while (!interrupted()) {
    const uint64_t addedSeen = added_.load();
    const Step step = monitorStep(index);
    if (step == Step::Empty && pause(kEmptyListPauseMs, addedSeen)) break;
    if (step == Step::PassDone && pause(kPassPauseMs)) break;
  }
  VD_LOG_AS(kMonitor, LEVEL_EVENT, RC_STOPPED_BY_TASK, "edit process thread interrupted.");
}

LocalEditMgr::Step LocalEditMgr::monitorStep(size_t& index) {
  Listed entry;
  {
    locking::MutexLock guard(mutex_);
    if (list_.empty()) return Step::Empty;
    if (index >= list_.size()) index = 0;
    entry = list_[index];
  }
  checkRecord(entry);
  locking::MutexLock guard(mutex_);
  // The next record is the one after the checked record's current place; a
  // checked record that is gone left its place to the next one.
  const int now = findLocalFile(entry.info.id, entry.info.localPath);
  if (now >= 0) index = static_cast<size_t>(now) + 1;
  if (index >= list_.size()) {
    index = 0;
    return Step::PassDone;
  }
  return Step::Next;
}

template <class Change>
bool LocalEditMgr::withRecord(const Listed& entry, Change change) {
  locking::MutexLock guard(mutex_);
  const int index = findLocalFile(entry.info.id, entry.info.localPath);
  if (index < 0) return false;
  change(list_[index]);
  return true;
}

void LocalEditMgr::checkRecord(const Listed& entry) {
  if (!entry.watched) return;
  if (entry.info.status == LOCALEDIT_EDITING) {
    checkEditing(entry);
  } else if (entry.info.status == LOCALEDIT_ERROR) {
    retryFailedUpload(entry);
  }
}

void LocalEditMgr::checkEditing(const Listed& entry) {
  const LocalEditInfo& info = entry.info;
  const DWORD access = platform::checkExclusiveAccess(withPrefix(info.localPath));
  if (access == ERROR_FILE_NOT_FOUND || access == ERROR_PATH_NOT_FOUND) {
    endVanished(entry);
    return;
  }
  if (access != ERROR_SUCCESS) {
    // An editor holds the copy: once it lets go, the next check decides.
    withRecord(entry, [](Listed& listed) { listed.info.retry = 0; });
    return;
  }
  int64_t lastWrite = info.modifyTime;
  lastWriteTime(info.localPath, lastWrite);
  const bool unchanged = info.id == -1 || lastWrite <= info.modifyTime;
  if (!unchanged) {
    queueUpload(entry, lastWrite, true);
    return;
  }
  if (info.retry > 0 && !isTextName(info.name)) {
    withRecord(entry, [](Listed& listed) { listed.info.retry -= 1; });
    return;
  }
  if (isEditableName(info.name)) {
    updateComplete(info.id, info.localPath);
    return;
  }
  withRecord(entry, [this](Listed& listed) {
    mutex_.assertHeld();  // withRecord runs it under the mutex
    listed.info.status = LOCALEDIT_COMPLETE;
    removeLocalFile(listed.info.localPath);
  });
}

// A failed upload keeps copy and row. While the engine runs the group again
// (its own retry, or the user resumed it) the manager waits for its result;
// otherwise the copy is queued again once RetryTaskInterval has passed since
// the failure and no editor holds it. After more than RetryTaskTimes
// failures the copy is left in place, its failed upload in the transfer
// lists, until the next start.
void LocalEditMgr::retryFailedUpload(const Listed& entry) {
  const LocalEditInfo& info = entry.info;
  int64_t lastWrite = 0;
  if (!lastWriteTime(info.localPath, lastWrite)) {
    // The copy is gone: nothing is left to upload.
    endVanished(entry);
    return;
  }
  int code = RC_TRANSFER_STOPPED;
  const GroupState group = uploadGroupState(entry, code);
  if (group == GroupState::Active) return;
  if (platform::currentClock().tickMs() < entry.retryAt) return;
  // An editor has the copy again: the attempt waits until it lets go.
  if (platform::checkExclusiveAccess(withPrefix(info.localPath)) != ERROR_SUCCESS) return;
  if (entry.failures > retryTaskTimes()) {
    leaveInPlace(entry, code,
                 "its upload failed; the failed upload stays in the transfer list and is tried again at the next "
                 "start");
    return;
  }
  if (group == GroupState::Failed && !removeUploadGroup(entry)) return;
  queueUpload(entry, lastWrite, false);
}

LocalEditMgr::GroupState LocalEditMgr::uploadGroupState(const Listed& entry, int& code) {
  if (entry.group.empty()) return GroupState::Gone;
  if (engine_ == nullptr) return GroupState::Gone;
  std::shared_ptr<st_AsyncTransRootNode> root;
  const int found = engine_->getTask(entry.group, root);
  if (found == RC_TASK_NOT_FOUND || (found == RC_OK && !root)) return GroupState::Gone;
  if (found != RC_OK) {
    // Waiting on an engine that cannot answer would stall the record for good.
    VD_LOG(LEVEL_WARNING, found, "state of upload group %ls of %ls unknown; taking it as over.", entry.group.c_str(),
           entry.info.localPath.c_str());
    return GroupState::Gone;
  }
  if ((root->status & ATS_Failed) == 0) return GroupState::Active;
  if (root->errorCode != 0) code = root->errorCode;
  return GroupState::Failed;
}

bool LocalEditMgr::removeUploadGroup(const Listed& entry) {
  if (engine_ == nullptr) return true;
  const int removed = engine_->deleteTask(entry.group);
  if (removed != RC_OK && removed != RC_TASK_NOT_FOUND) {
    VD_LOG(LEVEL_WARNING, removed, "failed upload group %ls of %ls not removed; trying again on the next pass.",
           entry.group.c_str(), entry.info.localPath.c_str());
    return false;
  }
  return true;
}

// The user deleted the copy (or its folder): the edit cannot go on, and its
// server lock would otherwise be held for good.
void LocalEditMgr::endVanished(const Listed& entry) {
  VD_LOG_AS(kMonitor, LEVEL_EVENT, RC_STOPPED_BY_TASK, "not found file or file path error and delete file.");
  const int released = updateComplete(entry.info.id, entry.info.localPath);
  VD_LOG(released == RC_OK ? LEVEL_EVENT : LEVEL_ERROR, released,
         "%ls was deleted outside the service: its edit ended, release of the edit lock of %ls: %d.",
         entry.info.localPath.c_str(), entry.info.name.c_str(), released);
}

uint32_t LocalEditMgr::retryDelayMs() {
  const int interval = configure_ != nullptr ? configure_->getConfigureCopy().retryTaskInterval : 0;
  return static_cast<uint32_t>(interval > 0 ? interval : 0) + kEngineRetryGraceMs;
}

int LocalEditMgr::retryTaskTimes() { return configure_ != nullptr ? configure_->getConfigureCopy().retryTaskTimes : 0; }

bool LocalEditMgr::queueUpload(const Listed& entry, int64_t lastWrite, bool newSave) {
  const LocalEditInfo& info = entry.info;
  const FileObjectId root = paths_ != nullptr ? paths_->getRootPath() : FileObjectId();
  FileObjectId local = root;
  local.localPath = info.localPath;
  local.fileType = Utility::isDirectory(info.localPath) ? 0 : 1;
  FileObjectId parent = root;
  parent.id = info.parentId;
  parent.ownerId = info.ownerId;

  // The permission that counts is the logged-in user's on the target folder.
  if (userInfo_ != nullptr && sync_ != nullptr) {
    int permissions = 0;
    if (sync_->getFilePermissions(parent, userInfo_->getCloudUserId(), permissions) == 0 &&
        (permissions & kUploadPermission) == 0) {
      VD_LOG_AS(kMonitor, LEVEL_EVENT, RC_STOPPED_BY_TASK, "no permission upload!!");
      leaveInPlace(entry, RC_SECURITY_MATRIX_FORBIDDEN, "the user may not upload into its folder");
      return false;
    }
  }

  const std::wstring group = newGroupId();
  if (engine_ == nullptr || group.empty()) {
    VD_LOG(LEVEL_WARNING, RC_NO_MEMORY, "upload of %ls not queued; trying again on the next pass.",
           info.localPath.c_str());
    return false;
  }
  // The record names its group before the engine has it: the group's
  // notifications may come at once, and a record that still named the older
  // group would ignore them.
  const std::wstring opTime = Utility::fileTimeToString(Utility::getCurrentFileTime());
  Listed before;
  const bool listedNow = withRecord(entry, [&](Listed& listed) {
    before = listed;
    listed.info.status = LOCALEDIT_COMPLETE;
    listed.info.opTime = opTime;
    listed.info.modifyTime = lastWrite;
    listed.group = group;
    if (newSave) {
      listed.failures = 0;
      listed.retryAt = 0;
    }
  });
  if (!listedNow) return false;
  const int result = engine_->upload(group, local, parent, kUploadTaskType);
  if (result != 0) {
    withRecord(entry, [&](Listed& listed) {
      if (listed.group != group) return;
      listed.info.status = before.info.status;
      listed.info.opTime = before.info.opTime;
      listed.info.modifyTime = before.info.modifyTime;
      listed.group = before.group;
      listed.failures = before.failures;
      listed.retryAt = before.retryAt;
    });
    VD_LOG(LEVEL_WARNING, result, "upload of %ls not queued; trying again on the next pass.", info.localPath.c_str());
    return false;
  }
  withRecord(entry, [&](Listed& listed) {
    mutex_.assertHeld();  // withRecord runs it under the mutex
    if (!db_) return;
    db_->updateLocalEdit(listed.info);
    db_->updateModifyTime(listed.info);
  });
  return true;
}

void LocalEditMgr::leaveInPlace(const Listed& entry, int code, const char* why) {
  if (!withRecord(entry, [](Listed& listed) { listed.watched = false; })) return;
  VD_LOG(LEVEL_ERROR, code, "%ls is kept in the edit cache and no longer watched: %s.", entry.info.localPath.c_str(),
         why);
  if (notify_ != nullptr) {
    notify_->notify(NOTIFY_PARAM(LOCALEDIT_NOTIFY_COPY_KEPT, entry.info.localPath, std::to_wstring(code),
                                 entry.info.name, L"", L"", L"", L""));
  }
}

// ---- the start after a restart -------------------------------------------------

void LocalEditMgr::restoreKeptEdits() {
  std::vector<LocalEditInfo> rows;
  {
    locking::MutexLock guard(mutex_);
    if (db_) db_->getAllLocalEditInfo(rows);
  }
  const std::set<std::wstring> downloading = downloadsInEngine(rows);
  std::vector<Listed> kept;
  for (const LocalEditInfo& row : rows) {
    Listed entry;
    entry.info = LocalEditInfo(row);
    if (row.status == LOCALEDIT_ADDED && downloading.count(row.localPath) != 0) {
      // The engine still has its download: the copy is not complete yet (or
      // not there at all).
      VD_LOG(LEVEL_EVENT, RC_OK, "%ls waits for its download.", row.localPath.c_str());
      kept.push_back(std::move(entry));
      continue;
    }
    int64_t lastWrite = 0;
    if (!lastWriteTime(row.localPath, lastWrite)) {
      // Deleted outside the service (or never downloaded): nothing is left
      // to upload, and the lock would otherwise be held for good.
      const int released = releaseLock(row);
      VD_LOG(released == RC_OK ? LEVEL_EVENT : LEVEL_ERROR, released,
             "the copy %ls is gone: its edit ended, release of the edit lock of %ls: %d.", row.localPath.c_str(),
             row.name.c_str(), released);
      forgetRow(row, released);
      continue;
    }
    if (uploadPending(row)) {
      VD_LOG(LEVEL_EVENT, RC_OK, "watching %ls again: it holds changes that were not uploaded.",
             row.localPath.c_str());
      entry.info.status = LOCALEDIT_COMPLETE;
      kept.push_back(std::move(entry));
      continue;
    }
    // Opened for editing (a copy whose download is over counts too: the
    // client may not have said so before the service ended).
    entry.info.status = LOCALEDIT_EDITING;
    if (lastWrite > row.modifyTime) {
      // Saved after its download: uploaded once nobody holds it.
      VD_LOG(LEVEL_EVENT, RC_OK, "watching %ls again: it holds changes that were not uploaded.",
             row.localPath.c_str());
      kept.push_back(std::move(entry));
    } else if (heldByOther(row.localPath)) {
      // An editor still has it: a save may come at any time.
      VD_LOG(LEVEL_EVENT, RC_OK, "watching %ls again: it is still open in another program.", row.localPath.c_str());
      entry.info.retry = 0;
      kept.push_back(std::move(entry));
    } else {
      // Unchanged since its download and held by nobody: the server holds
      // its content and the edit is over.
      platform::DeleteFileW(withPrefix(row.localPath));
      const int released = releaseLock(row);
      VD_LOG(released == RC_OK ? LEVEL_EVENT : LEVEL_ERROR, released,
             "%ls is unchanged and no program holds it: copy removed, release of the edit lock of %ls: %d.",
             row.localPath.c_str(), row.name.c_str(), released);
      forgetRow(row, released);
    }
  }
  if (kept.empty()) return;
  // Listed first, found in the engine afterwards: a result of its upload
  // that comes in between finds the record (with no group, any group counts).
  {
    locking::MutexLock guard(mutex_);
    for (const Listed& entry : kept) {
      if (findLocalFile(entry.info.id, entry.info.localPath) >= 0) continue;
      list_.push_back(entry);
      // A copy taken up again as an edit is an edit in progress on disk too.
      if (db_ && entry.info.status == LOCALEDIT_EDITING) db_->updateLocalEdit(entry.info);
    }
  }
  std::list<std::shared_ptr<st_AsyncTransRootNode>> roots;
  const int read = engine_ != nullptr ? engine_->getTasks(kUploadTaskType, roots, nullptr) : RC_NO_MEMORY;
  if (read != RC_OK && read != RC_TASK_NOT_FOUND) {
    VD_LOG(LEVEL_WARNING, read, "uploads of the transfer engine not read; kept copies are uploaded again.");
  }
  locking::MutexLock guard(mutex_);
  for (const Listed& entry : kept) {
    if (entry.info.status != LOCALEDIT_COMPLETE) continue;
    const int index = findLocalFile(entry.info.id, entry.info.localPath);
    if (index < 0) continue;
    Listed& listed = list_[index];
    if (listed.info.status != LOCALEDIT_COMPLETE || !listed.group.empty()) continue;  // a result came meanwhile
    // The upload of the copy: one that can still finish, else the last one
    // that failed.
    std::shared_ptr<st_AsyncTransRootNode> upload;
    for (const auto& root : roots) {
      if (!root || root->source != listed.info.localPath) continue;
      if (!upload || (upload->status & ATS_Failed) != 0) upload = root;
    }
    if (upload && (upload->status & ATS_Failed) == 0) {
      listed.group = upload->groupId;
      VD_LOG(LEVEL_EVENT, RC_OK, "%ls waits for its upload %ls.", listed.info.localPath.c_str(),
             upload->groupId.c_str());
      continue;
    }
    // Failed, or unknown to the engine: uploaded again at once.
    listed.info.status = LOCALEDIT_ERROR;
    listed.group = upload ? upload->groupId : std::wstring();
    listed.failures = 0;
    listed.retryAt = 0;
    VD_LOG(LEVEL_EVENT, RC_OK, "%ls is uploaded again: its upload %ls.", listed.info.localPath.c_str(),
           upload ? L"failed" : L"is not in the transfer engine");
  }
}

std::set<std::wstring> LocalEditMgr::downloadsInEngine(const std::vector<LocalEditInfo>& rows) {
  std::set<std::wstring> paths;
  bool any = false;
  for (const LocalEditInfo& row : rows) any = any || row.status == LOCALEDIT_ADDED;
  if (!any || engine_ == nullptr) return paths;
  std::list<std::shared_ptr<st_AsyncTransRootNode>> roots;
  const int read = engine_->getTasks(kDownloadTaskType, roots, nullptr);
  if (read != RC_OK && read != RC_TASK_NOT_FOUND) {
    VD_LOG(LEVEL_WARNING, read, "downloads of the transfer engine not read.");
  }
  for (const auto& root : roots) {
    if (!root || root->type != kDownloadTaskType) continue;
    std::wstring folder = root->parent;
    while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    paths.insert(folder + L"\\" + root->name);
  }
  return paths;
}

int LocalEditMgr::releaseLock(const LocalEditInfo& info) {
  FileObjectId file;
  file.id = info.id;
  file.parentId = info.parentId;
  file.name = info.name;
  file.ownerId = info.ownerId;
  return sync_ != nullptr ? sync_->ReleaseEditFileLock(file) : RC_NO_MEMORY;
}

// Deletes the row of an edit that ended at start once its lock is released;
// with a failed release the row stays, so that the next start tries again.
void LocalEditMgr::forgetRow(const LocalEditInfo& row, int released) {
  if (released != RC_OK) return;
  locking::MutexLock guard(mutex_);
  if (db_) db_->deleteNode(row);
}

// ---- the edit cache ----------------------------------------------------------

std::wstring LocalEditMgr::cacheDir() {
  if (configure_ == nullptr) return std::wstring();
  const std::wstring root = configure_->getConfigureCopy().maxFreeSpaceDrive;
  if (root.empty()) return std::wstring();
  return root + kCacheFolder;
}

void LocalEditMgr::clearCacheDir() {
  const std::wstring cache = cacheDir();
  if (cache.empty() || !Utility::isDirectory(cache)) return;
  std::vector<LocalEditInfo> rows;
  std::set<std::wstring> keepFolders;
  {
    locking::MutexLock guard(mutex_);
    if (db_) db_->getAllLocalEditInfo(rows);
    // A listed record's download may be running in its folder.
    for (const Listed& listed : list_) keepFolders.insert(Utility::getParentPath(listed.info.localPath));
  }
  std::set<std::wstring> keepFiles;
  for (const LocalEditInfo& row : rows) {
    int64_t lastWrite = 0;
    if (lastWriteTime(row.localPath, lastWrite) && holdsUnsentChanges(row, lastWrite)) keepFiles.insert(row.localPath);
  }
  pruneFolder(cache, keepFiles, keepFolders);
}

// Deletes what `folder` holds but the kept files and folders; returns true
// when nothing is left in it.
bool LocalEditMgr::pruneFolder(const std::wstring& folder, const std::set<std::wstring>& keepFiles,
                               const std::set<std::wstring>& keepFolders) {
  std::vector<platform::FindData> entries;
  platform::FileFinder finder;
  platform::FindData found;
  for (bool more = finder.findFirst(folder + L"\\*", found); more; more = finder.findNext(found)) {
    if (found.name != L"." && found.name != L"..") entries.push_back(found);
  }
  finder.close();
  bool empty = true;
  for (const platform::FindData& entry : entries) {
    const std::wstring path = folder + L"\\" + entry.name;
    const bool link = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link) {
      if (keepFolders.count(path) != 0) {
        empty = false;
      } else if (pruneFolder(path, keepFiles, keepFolders)) {
        platform::RemoveDirectoryW(path);
      } else {
        empty = false;
      }
    } else if (keepFiles.count(path) != 0) {
      VD_LOG(LEVEL_EVENT, RC_OK, "kept %ls: it holds changes that were not uploaded.", path.c_str());
      empty = false;
    } else if (heldByOther(path)) {
      VD_LOG(LEVEL_EVENT, RC_OK, "kept %ls: another program has it open.", path.c_str());
      empty = false;
    } else if (Utility::deletePath(path) != 0) {
      empty = false;
    }
  }
  return empty;
}
