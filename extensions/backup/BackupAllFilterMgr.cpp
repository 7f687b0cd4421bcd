/*
 * Answers whether a local path belongs to the backup by looking it up, or its nearest listed
 * parent, in an in-memory map of selected and excluded paths. A refresh first reconciles the task
 * database with the disk by file id, then merges the stored paths into that map; the map and its
 * length bound are shared between threads under one mutex. Applying a changed selection works on
 * the databases instead: node states of a volume are updated first, and then the uploads that fell
 * out are cancelled.
 */
#include "extensions/backup/BackupAllFilterMgr.h"

#include <memory>

#include "common/context/UserContext.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupAllLocalDb.h"
#include "extensions/backup/BackupAllLocalFile.h"
#include "extensions/backup/BackupAllMgr.h"
#include "extensions/backup/BackupAllTaskDb.h"
#include "extensions/backup/BackupAllTransTask.h"
#include "extensions/backup/BackupAllUtility.h"
#include "extensions/backup/BackupContextAccess.h"
#include "foundation/LogAssist.h"
#include "foundation/Utility.h"
#include "platform/FileInfo.h"
#include "platform/LastError.h"

namespace {

const char kLogCategory[] = "BackupAllFilterMgr";

constexpr int64_t kVolumeRootId = static_cast<int64_t>(platform::kVolumeRootFileId);

std::string narrow(const std::wstring& text) { return Utility::wideToUtf8(text); }

// Null for an empty volume name too, so callers have a single check for a volume to skip.
BackupAllLocalDb* localDbOf(BackupAllDbMgr& dbs, const std::wstring& volume) {
  return !volume.empty() ? dbs.getLocalDb(volume) : nullptr;
}

// Builds the remote folders down to `path`; true on success.
bool buildRemotePath(UserContext* context, BackupAllDbMgr& dbs, const std::wstring& path) {
  // The local parent id is an output this caller has no use for; just the result code counts.
  std::unique_ptr<BackupAllLocalFile> local(new BackupAllLocalFileImpl(context, dbs));
  int64_t localParent = -1;
  return local->buildPathFromRoot(path, localParent) == 0;
}

}  // namespace

BackupAllFilterMgr::~BackupAllFilterMgr() = default;

BackupAllFilterMgr* BackupAllFilterMgr::create(UserContext* context) {
  return BackupAllFilterMgrImpl::create(context, *BackupAllDbMgr::getInstance(context), nullptr);
}

BackupAllFilterMgr* BackupAllFilterMgr::create(UserContext* context, const std::list<std::wstring>& include,
                                               const std::list<std::wstring>& exclude) {
  return BackupAllFilterMgrImpl::create(context, *BackupAllDbMgr::getInstance(context), include, exclude);
}

BackupAllFilterMgrImpl* BackupAllFilterMgrImpl::create(UserContext* context, BackupAllDbMgr& dbs,
                                                       BackupAllMgr* owner) {
  std::map<std::wstring, int> paths;
  unsigned maxLength = 0;
  // Without a task database the map stays empty, and isFiltered then answers true for every path.
  if (BackupAllTaskDb* taskDb = dbs.getTaskDb()) taskDb->getPathInfo(paths, maxLength);
  return new BackupAllFilterMgrImpl(context, dbs, paths, maxLength, owner);
}

BackupAllFilterMgrImpl* BackupAllFilterMgrImpl::create(UserContext* context, BackupAllDbMgr& dbs,
                                                       const std::list<std::wstring>& include,
                                                       const std::list<std::wstring>& exclude) {
  std::map<std::wstring, int> paths;
  unsigned maxLength = 0;
  for (const std::wstring& path : include) {
    paths[path] = BA_PATH_INCLUDE;
    if (path.size() > maxLength) maxLength = static_cast<unsigned>(path.size());
  }
  // Excludes are written after includes, so a path given in both lists ends up excluded.
  for (const std::wstring& path : exclude) {
    paths[path] = BA_PATH_EXCLUDE;
    if (path.size() > maxLength) maxLength = static_cast<unsigned>(path.size());
  }
  return new BackupAllFilterMgrImpl(context, dbs, paths, maxLength, nullptr);
}

BackupAllFilterMgrImpl::BackupAllFilterMgrImpl(UserContext* context, BackupAllDbMgr& dbs,
                                               const std::map<std::wstring, int>& paths, unsigned maxLength,
                                               BackupAllMgr* owner)
    : context_(context),
      dbs_(dbs),
      transfers_(context != nullptr ? context->getAsyncTaskMgr() : nullptr),
      sys_(context != nullptr ? context->getSysConfigureMgr() : nullptr),
      owner_(owner),
      paths_(paths),
      maxLength_(maxLength) {}

BackupAllFilterMgrImpl::~BackupAllFilterMgrImpl() = default;

// Ids come from the task database, not from paths_, so no lock is taken.
int BackupAllFilterMgrImpl::getSelectedIds(const std::wstring& volume, std::set<int64_t>& ids) {
  BackupAllTaskDb* taskDb = dbs_.getTaskDb();
  if (taskDb == nullptr || volume.empty()) return 0;
  std::map<std::wstring, int64_t> selected, excluded;
  taskDb->getPathInfo(selected, excluded);
  for (const auto& entry : selected) {
    // No file id has been stored for this path yet, so there is nothing to hand to the walk.
    if (entry.second == -1) continue;
    // The parent of `C:\a` is the drive's root, under 4 characters, so it is skipped; the parent
    // of `C:\a\b` is `C:\a`, exactly 4, so its id is kept.
    if (Utility::getParentPath(entry.first).size() < 4) continue;
    if (entry.first.empty() || entry.first[0] != volume[0]) continue;
    ids.insert(entry.second);
  }
  return 0;
}

// The lock is held for the whole refresh, flushPath and its call to the owner included. Nothing
// called from here may come back to isExcluded, isFiltered or refreshPaths on this object, and
// lookups from other threads wait until the refresh ends.
int BackupAllFilterMgrImpl::refreshPaths() {
  locking::MutexLock guard(mutex_);
  BackupAllTaskDb* taskDb = dbs_.getTaskDb();
  if (taskDb == nullptr) return 0;
  std::map<std::wstring, int64_t> selected, excluded;
  taskDb->getPathInfo(selected, excluded);
  for (auto& entry : selected) flushPath(entry.first, entry.second, true);
  for (auto& entry : excluded) flushPath(entry.first, entry.second, false);
  std::map<std::wstring, int> stored;
  unsigned maxLength = 0;
  // Read again rather than reusing the maps above, because flushPath may have stored new paths for
  // moved folders or deleted some.
  taskDb->getPathInfo(stored, maxLength);
  paths_.insert(stored.begin(), stored.end());
  if (maxLength > maxLength_) maxLength_ = maxLength;
  return 0;
}

// Both callers run this after updateStatus, since the list is taken from the volume database whose
// nodes that call has just changed.
void BackupAllFilterMgrImpl::removeFilteredUploads(const std::wstring& volume) {
  BackupAllLocalDb* db = localDbOf(dbs_, volume);
  if (db == nullptr) return;
  std::list<std::wstring> uploading;
  db->getFilterUploading(uploading);
  if (uploading.empty()) return;
  AsyncTaskMgr* tasks = transfers_;
  if (tasks != nullptr) tasks->deleteTasks(kBackupGroup, uploading);
}

int BackupAllFilterMgrImpl::removeDeselectedVolumes() {
  BackupAllTaskDb* taskDb = dbs_.getTaskDb();
  if (taskDb == nullptr) return 0;
  std::map<std::wstring, int64_t> volumes;
  taskDb->getVolumeInfo(volumes, BA_VOLUME_REMOVED);
  for (const auto& volume : volumes) {
    BackupAllLocalDb* db = localDbOf(dbs_, volume.first);
    if (db == nullptr) continue;
    // The volume itself, passed as the one excluded path, stands for everything on it.
    db->updateStatus({{volume.first, BA_PATH_EXCLUDE}});
    removeFilteredUploads(volume.first);
  }
  taskDb->deleteVolumeInfo();
  return 0;
}

// Works from the selection stored in the task database and not from paths_, so it needs no lock.
// Each volume database receives just the paths of its own volume.
int BackupAllFilterMgrImpl::applyFilterChange() {
  BackupAllTaskDb* taskDb = dbs_.getTaskDb();
  if (taskDb == nullptr) return 0;
  std::map<std::wstring, int64_t> volumes;
  taskDb->getVolumeInfo(volumes);
  for (const auto& volume : volumes) {
    BackupAllLocalDb* db = localDbOf(dbs_, volume.first);
    if (db == nullptr) continue;
    markCheckPaths(volume.first);
    std::map<std::wstring, int> paths;
    taskDb->getPathInfo(volume.first, paths);
    db->updateStatus(paths);
    removeFilteredUploads(volume.first);
  }
  return 0;
}

// Looks at the exact path and never climbs to its parents. The full scan passes the parent's
// exclusion as `defaultValue`, so an unlisted child inherits it without the climb that isFiltered
// makes.
bool BackupAllFilterMgrImpl::isExcluded(const std::wstring& path, bool defaultValue) {
  locking::MutexLock guard(mutex_);
  auto found = paths_.find(path);
  if (found == paths_.end()) return defaultValue;
  return found->second == BA_PATH_EXCLUDE;
}

// Shortening the path first saves lookups in deep trees. With `C:\a` as the longest listed path
// (4), `C:\a\b\c.txt` is cut to `C:\a\`, whose parent `C:\a` is the first one looked up. The extra
// character keeps that separator; a cut at 4 would start the climb above `C:\a`. The cut text
// itself is not looked up, as it may end inside a name.
bool BackupAllFilterMgrImpl::isFiltered(const std::wstring& path) {
  locking::MutexLock guard(mutex_);
  auto found = paths_.find(path);
  if (found != paths_.end()) return found->second == BA_PATH_EXCLUDE;
  // No listed path is longer than maxLength_: the nearest listed folder lies
  // within the first maxLength_ + 1 characters.
  std::wstring text = Utility::getParentPath(path.substr(0, maxLength_ + 1));
  // Climbs from the deepest folder, so the nearest entry decides: with `C:\a` excluded and
  // `C:\a\b` selected, `C:\a\b\f.txt` is covered.
  while (!text.empty()) {
    found = paths_.find(text);
    if (found != paths_.end()) return found->second == BA_PATH_EXCLUDE;
    text = Utility::getParentPath(text);
  }
  return true;
}

// Called by refreshPaths with mutex_ held. The file id is the folder's identity: the path it has
// now is compared with the stored one to tell an unchanged, moved or vanished folder.
void BackupAllFilterMgrImpl::flushPath(const std::wstring& path, int64_t& id, bool include) {
  // A drive's root cannot be moved or renamed, so its stored path needs no check.
  if (id == kVolumeRootId) return;
  BackupAllTaskDb* taskDb = dbs_.getTaskDb();
  if (taskDb == nullptr) return;
  if (id == -1) {
    // A selected folder needs its server folders before its id is stored. On failure the id stays
    // -1, so the next refresh tries again; an excluded folder needs none.
    if (include && !buildRemotePath(context_, dbs_, path)) return;
    id = BackupAll::getIdByPathWith(sys_, path);
    taskDb->updateIdByPath(path, id);
    return;
  }
  const std::wstring current = BackupAll::getFullPathByFileId(id, path);
  if (current.empty()) {
    // The folder is gone; a new one at the stored path takes its place.
    if (Utility::isDirectory(path)) {
      id = BackupAll::getIdByPathWith(sys_, path);
      taskDb->updateIdByPath(path, id);
    }
    return;
  }
  if (current == path) return;
  // Moved under a folder that is kept out of backups: the entry leaves the stored selection
  // instead of following the folder.
  if (isBackupHide(current)) {
    VD_LOG(LEVEL_ERROR, -1, "invalid path:%s, curPath:%s", narrow(path).c_str(), narrow(current).c_str());
    taskDb->deletePath(path);
    // Closes the task when nothing selected is left.
    if (owner_ != nullptr) owner_->checkBackupTask();
    return;
  }
  // The server folders of the new place come first. If they cannot be built, the old path stays
  // stored, and the next refresh sees the same difference and retries.
  if (include && !buildRemotePath(context_, dbs_, current)) return;
  taskDb->updatePathById(id, current);
}

// Goes down from the drive one folder at a time and stops at the first one with a disabling
// attribute. The drive itself is not examined, so a bare `C:` gives false.
bool BackupAllFilterMgrImpl::isBackupHide(const std::wstring& path) {
  std::wstring current = path.substr(0, 2);
  while (current != path) {
    // The search starts past the separator that follows `current`. For `C:\a\b` it goes from `C:`
    // to `C:\a`, then finds no further separator and takes the full path, which ends the loop.
    size_t slash = path.find(L'\\', current.size() + 1);
    current = slash == std::wstring::npos ? path : path.substr(0, slash);
    platform::FileInformation info;
    // The `\\?\` prefix lifts the usual path length limit, which deep folders can exceed.
    if (!platform::getFileInformationByPath(L"\\\\?\\" + current, &info)) {
      VD_LOG(LEVEL_ERROR, static_cast<int>(platform::GetLastError()), "get id failed, open handle failed. path:%s",
             narrow(current).c_str());
      return false;
    }
    if (backupctx::isBackupDisableAttr(sys_, info.attributes)) {
      VD_LOG(LEVEL_ERROR, -1, "isBackupDisableAttr. path:%s", narrow(current).c_str());
      return true;
    }
  }
  return false;
}

void BackupAllFilterMgrImpl::markCheckPaths(const std::wstring& volume) {
  BackupAllLocalDb* db = localDbOf(dbs_, volume);
  if (db == nullptr) return;
  std::list<std::wstring> paths;
  db->getCheckPath(paths);
  // This loop only looks for a root; the nodes are marked once, after it.
  for (const std::wstring& path : paths) {
    // Shorter than 4 characters means a drive's root such as `C:\`. It covers all other paths in
    // the list, so marking the whole volume replaces marking them one by one.
    if (path.size() < 4) {
      db->setAllCheck();
      return;
    }
  }
  db->setCheckNodes(paths);
}
