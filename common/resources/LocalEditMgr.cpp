#include "common/resources/LocalEditMgr.h"

#include <cstdlib>

#include "common/context/ConfigureMgr.h"
#include "common/context/FileObjectId.h"
#include "common/context/NotifyHooks.h"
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

// Guards the singleton pointer; held while the notification thread calls
// into the manager, so UnInstance never deletes it under a running call.
std::mutex g_instanceLock;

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
  std::lock_guard<std::mutex> guard(g_instanceLock);
  if (LocalEditMgr::m_mgr != nullptr) call(*LocalEditMgr::m_mgr);
}

// Lets the notification thread hand the results of transfers in the edit
// cache to the manager. A result that arrives while no manager exists (after
// the logout) is dropped: creating one then would tie it to a context that
// is about to be deleted.
void registerNotifyHooks() {
  NotifyHooks hooks = notifyHooks();
  hooks.localEditUpdateTime = [](UserContext*, const std::wstring& path) {
    onInstance([&](LocalEditMgr& mgr) { mgr.updateTime(path); });
  };
  hooks.localEditUpdateComplete = [](UserContext*, const std::wstring& path, const std::wstring& group) {
    onInstance([&](LocalEditMgr& mgr) { mgr.updateComplete(path, group); });
  };
  hooks.localEditUpdateStatus = [](UserContext*, const std::wstring& path, int status, const std::wstring& group) {
    onInstance([&](LocalEditMgr& mgr) { mgr.updateStatus(path, static_cast<LOCALlEDITSTATUS>(status), group); });
  };
  setNotifyHooks(hooks);
}

}  // namespace

LocalEditMgr* LocalEditMgr::m_mgr = nullptr;

LocalEditMgr* LocalEditMgr::GetInstance(UserContext* context) {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  if (m_mgr == nullptr) {
    m_mgr = new LocalEditMgr(context);
    registerNotifyHooks();
  }
  return m_mgr;
}

void LocalEditMgr::UnInstance() {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  delete m_mgr;
  m_mgr = nullptr;
}

LocalEditMgr::LocalEditMgr(UserContext* context) : context_(context) {}

LocalEditMgr::~LocalEditMgr() { stop(); }

int LocalEditMgr::start() {
  std::wstring folder;
  if (ConfigureMgr* configureMgr = context_ != nullptr ? context_->getConfigureMgr() : nullptr) {
    folder = configureMgr->getConfigureCopy().userPath;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!db_) {
      db_.reset(new LocalEditDbMgr());
      db_->createTable(folder);
    }
  }
  if (!monitor_.joinable()) {
    {
      std::lock_guard<std::mutex> guard(stopLock_);
      stopRequested_ = false;
    }
    monitor_ = std::thread(&LocalEditMgr::MonitorLocalFile, this);
  }
  return RC_OK;
}

int LocalEditMgr::stop() {
  {
    std::lock_guard<std::mutex> guard(stopLock_);
    stopRequested_ = true;
  }
  stopChanged_.notify_all();
  if (monitor_.joinable() && monitor_.get_id() != std::this_thread::get_id()) monitor_.join();
  std::lock_guard<std::mutex> guard(mutex_);
  list_.clear();
  db_.reset();
  return RC_OK;
}

int LocalEditMgr::addLocalEdit(const LocalEditInfo& info) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (findLocalFile(info.id, info.localPath) < 0) {
    Listed entry;
    entry.info = LocalEditInfo(info);  // a copy starts with the full grace
    list_.push_back(std::move(entry));
    if (db_) db_->addLocalEdit(info);
  }
  return RC_OK;
}

int LocalEditMgr::updateComplete(const std::wstring& localPath) {
  std::unique_lock<std::mutex> lock(mutex_);
  return endEdit(lock, findLocalFile(localPath));
}

int LocalEditMgr::updateComplete(int64_t id, const std::wstring& localPath) {
  std::unique_lock<std::mutex> lock(mutex_);
  return endEdit(lock, findLocalFile(id, localPath));
}

int LocalEditMgr::updateComplete(const std::wstring& localPath, const std::wstring& group) {
  std::unique_lock<std::mutex> lock(mutex_);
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
  return endEdit(lock, index);
}

bool LocalEditMgr::isCurrentGroup(const Listed& listed, const std::wstring& group) {
  return listed.group.empty() || listed.group == group;
}

// Called with the mutex held through `lock`, which it releases before the
// lock release on the server.
int LocalEditMgr::endEdit(std::unique_lock<std::mutex>& lock, int index) {
  if (index < 0) return RC_OK;
  LocalEditInfo& record = list_[index].info;
  int64_t lastWrite = 0;
  if (record.status == LOCALEDIT_COMPLETE && lastWriteTime(record.localPath, lastWrite) &&
      lastWrite > record.modifyTime) {
    // Saved again after the upload was queued: the server has an older
    // version, so the edit goes on and the monitor uploads the copy again.
    VD_LOG(LEVEL_EVENT, RC_OK, "%ls changed after its upload was queued; watching it again.",
           record.localPath.c_str());
    record.status = LOCALEDIT_EDITING;
    record.retry = 0;
    return RC_OK;
  }
  if (db_) db_->deleteNode(record);
  platform::DeleteFileW(withPrefix(record.localPath));
  const LocalEditInfo ended = record;
  list_.erase(list_.begin() + index);
  lock.unlock();
  FileObjectId file;
  file.id = ended.id;
  file.parentId = ended.parentId;
  file.name = ended.name;
  file.ownerId = ended.ownerId;
  SyncFileSystemMgr* sync = context_ != nullptr ? context_->getSyncFileSystemMgr() : nullptr;
  return sync != nullptr ? sync->ReleaseEditFileLock(file) : RC_NO_MEMORY;
}

int LocalEditMgr::updateStatus(const std::wstring& localPath, LOCALlEDITSTATUS status) {
  return updateStatus(localPath, status, std::wstring());
}

int LocalEditMgr::updateStatus(const std::wstring& localPath, LOCALlEDITSTATUS status, const std::wstring& group) {
  std::lock_guard<std::mutex> guard(mutex_);
  const int index = findLocalFile(localPath);
  if (index >= 0 && !group.empty() && !isCurrentGroup(list_[index], group)) {
    VD_LOG(LEVEL_TRACE, RC_OK, "status %d of %ls ignored: group %ls is not its last upload.", static_cast<int>(status),
           localPath.c_str(), group.c_str());
    return RC_OK;
  }
  if (index >= 0) {
    list_[index].info.status = status;
    if (db_) db_->updateLocalEdit(list_[index].info);
  }
  return RC_OK;
}

int LocalEditMgr::updateTime(const std::wstring& localPath) {
  std::lock_guard<std::mutex> guard(mutex_);
  const int index = findLocalFile(localPath);
  if (index >= 0) lastWriteTime(list_[index].info.localPath, list_[index].info.modifyTime);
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

bool LocalEditMgr::interrupted() {
  std::lock_guard<std::mutex> guard(stopLock_);
  return stopRequested_;
}

bool LocalEditMgr::pause(uint32_t ms) {
  std::unique_lock<std::mutex> lock(stopLock_);
  return platform::currentClock().waitFor(stopChanged_, lock, ms, [this] { return stopRequested_; });
}

void LocalEditMgr::MonitorLocalFile() {
  clearCacheDir();
  size_t index = 0;
  while (!interrupted()) {
    const Step step = monitorStep(index);
    if (step == Step::Empty && pause(kEmptyListPauseMs)) break;
    if (step == Step::PassDone && pause(kPassPauseMs)) break;
  }
  VD_LOG_AS(kMonitor, LEVEL_EVENT, RC_STOPPED_BY_TASK, "edit process thread interrupted.");
}

LocalEditMgr::Step LocalEditMgr::monitorStep(size_t& index) {
  Listed entry;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (list_.empty()) return Step::Empty;
    if (index >= list_.size()) index = 0;
    entry = list_[index];
  }
  checkRecord(entry);
  std::lock_guard<std::mutex> guard(mutex_);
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
  std::lock_guard<std::mutex> guard(mutex_);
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
    VD_LOG_AS(kMonitor, LEVEL_EVENT, RC_STOPPED_BY_TASK, "not found file or file path error and delete file.");
    updateComplete(info.id, info.localPath);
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
    queueUpload(entry, lastWrite);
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
    listed.info.status = LOCALEDIT_COMPLETE;
    removeLocalFile(listed.info.localPath);
  });
}

// A failed upload keeps copy and row: the copy is queued again on later
// passes, RetryTaskTimes times at most, and then left where it is.
void LocalEditMgr::retryFailedUpload(const Listed& entry) {
  const LocalEditInfo& info = entry.info;
  int64_t lastWrite = 0;
  if (!lastWriteTime(info.localPath, lastWrite)) {
    // The copy is gone: nothing is left to upload.
    VD_LOG_AS(kMonitor, LEVEL_EVENT, RC_STOPPED_BY_TASK, "not found file or file path error and delete file.");
    updateComplete(info.id, info.localPath);
    return;
  }
  // The engine may still run the failed group again: its failure counts
  // once the group is over.
  if (!endFailedGroup(entry)) return;
  int retryTimes = 0;
  if (ConfigureMgr* configureMgr = context_ != nullptr ? context_->getConfigureMgr() : nullptr) {
    retryTimes = configureMgr->getConfigureCopy().retryTaskTimes;
  }
  if (entry.uploadRetries >= retryTimes) {
    leaveInPlace(entry, RC_TRANSFER_STOPPED, "its upload failed");
    return;
  }
  if (!withRecord(entry, [](Listed& listed) { ++listed.uploadRetries; })) return;
  queueUpload(entry, lastWrite);
}

bool LocalEditMgr::endFailedGroup(const Listed& entry) {
  if (entry.group.empty()) return true;
  AsyncTaskMgr* engine = context_ != nullptr ? context_->getAsyncTaskMgr() : nullptr;
  if (engine == nullptr) return true;
  std::shared_ptr<st_AsyncTransRootNode> root;
  const int found = engine->getTask(entry.group, root);
  if (found == RC_TASK_NOT_FOUND || (found == RC_OK && !root)) return true;
  if (found != RC_OK) {
    // Waiting on an engine that cannot answer would stall the record for good.
    VD_LOG(LEVEL_WARNING, found, "state of upload group %ls of %ls unknown; taking it as over.", entry.group.c_str(),
           entry.info.localPath.c_str());
    return true;
  }
  if ((root->status & ATS_Failed) == 0) return false;  // waiting or running again
  // Over for the manager: removed, so that a retry of the engine does not
  // run it next to the group queued after it.
  const int removed = engine->deleteTask(entry.group);
  if (removed != RC_OK && removed != RC_TASK_NOT_FOUND) {
    VD_LOG(LEVEL_WARNING, removed, "failed upload group %ls of %ls not removed; trying again on the next pass.",
           entry.group.c_str(), entry.info.localPath.c_str());
    return false;
  }
  return true;
}

bool LocalEditMgr::queueUpload(const Listed& entry, int64_t lastWrite) {
  const LocalEditInfo& info = entry.info;
  PathMgr* pathMgr = context_ != nullptr ? context_->getPathMgr() : nullptr;
  const FileObjectId root = pathMgr != nullptr ? pathMgr->getRootPath() : FileObjectId();
  FileObjectId local = root;
  local.localPath = info.localPath;
  local.fileType = Utility::isDirectory(info.localPath) ? 0 : 1;
  FileObjectId parent = root;
  parent.id = info.parentId;
  parent.ownerId = info.ownerId;

  // The permission that counts is the logged-in user's on the target folder.
  UserInfoMgr* userInfoMgr = context_ != nullptr ? context_->getUserInfoMgr() : nullptr;
  SyncFileSystemMgr* sync = context_ != nullptr ? context_->getSyncFileSystemMgr() : nullptr;
  if (userInfoMgr != nullptr && sync != nullptr) {
    int permissions = 0;
    if (sync->getFilePermissions(parent, userInfoMgr->getCloudUserId(), permissions) == 0 &&
        (permissions & kUploadPermission) == 0) {
      VD_LOG_AS(kMonitor, LEVEL_EVENT, RC_STOPPED_BY_TASK, "no permission upload!!");
      leaveInPlace(entry, RC_SECURITY_MATRIX_FORBIDDEN, "the user may not upload into its folder");
      return false;
    }
  }

  AsyncTaskMgr* engine = context_ != nullptr ? context_->getAsyncTaskMgr() : nullptr;
  const std::wstring group = newGroupId();
  if (engine == nullptr || group.empty()) {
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
  });
  if (!listedNow) return false;
  const int result = engine->upload(group, local, parent, kUploadTaskType);
  if (result != 0) {
    withRecord(entry, [&](Listed& listed) {
      if (listed.group != group) return;
      listed.info.status = before.info.status;
      listed.info.opTime = before.info.opTime;
      listed.info.modifyTime = before.info.modifyTime;
      listed.group = before.group;
    });
    VD_LOG(LEVEL_WARNING, result, "upload of %ls not queued; trying again on the next pass.", info.localPath.c_str());
    return false;
  }
  withRecord(entry, [&](Listed& listed) {
    if (db_) db_->updateLocalEdit(listed.info);
  });
  return true;
}

void LocalEditMgr::leaveInPlace(const Listed& entry, int code, const char* why) {
  if (!withRecord(entry, [](Listed& listed) { listed.watched = false; })) return;
  VD_LOG(LEVEL_ERROR, code, "%ls is kept in the edit cache and no longer watched: %s.", entry.info.localPath.c_str(),
         why);
  if (NotifyMgr* notifyMgr = context_ != nullptr ? context_->getNotifyMgr() : nullptr) {
    notifyMgr->notify(NOTIFY_PARAM(LOCALEDIT_NOTIFY_COPY_KEPT, entry.info.localPath, std::to_wstring(code),
                                   entry.info.name, L"", L"", L"", L""));
  }
}

// ---- the edit cache ----------------------------------------------------------

std::wstring LocalEditMgr::cacheDir() {
  ConfigureMgr* configureMgr = context_ != nullptr ? context_->getConfigureMgr() : nullptr;
  if (configureMgr == nullptr) return std::wstring();
  const std::wstring root = configureMgr->getConfigureCopy().maxFreeSpaceDrive;
  if (root.empty()) return std::wstring();
  return root + kCacheFolder;
}

void LocalEditMgr::clearCacheDir() {
  const std::wstring cache = cacheDir();
  if (cache.empty() || !Utility::isDirectory(cache)) return;
  std::vector<LocalEditInfo> rows;
  std::set<std::wstring> keepFolders;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (db_) db_->getAllLocalEditInfo(rows);
    // A listed record's download may be running in its folder.
    for (const Listed& listed : list_) keepFolders.insert(Utility::getParentPath(listed.info.localPath));
  }
  std::set<std::wstring> keepFiles;
  for (const LocalEditInfo& row : rows) {
    int64_t lastWrite = 0;
    if (lastWriteTime(row.localPath, lastWrite) && lastWrite > row.modifyTime) keepFiles.insert(row.localPath);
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
    } else if (Utility::deletePath(path) != 0) {
      empty = false;
    }
  }
  return empty;
}
