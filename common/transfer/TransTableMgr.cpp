/*
 * Opens the task databases under one folder, owns the resulting tables and hands them out by type
 * or group id. The root, data and complete tables are opened once, while the manager is
 * constructed; a group's detail database is opened on demand, after its root row has been found in
 * the backup root table or, failing that, in the normal one. One mutex guards the table pointers
 * and the detail cache, and a background thread takes the same mutex to write the caches back. A
 * table that could not be opened stays null, so callers must check what the getters return.
 */
#include "common/transfer/TransTableMgr.h"

#include <list>
#include <map>
#include <mutex>

#include "common/transfer/TransCompleteTable.h"
#include "common/transfer/TransDataTable.h"
#include "common/transfer/TransDetailTable.h"
#include "common/transfer/TransRootTable.h"
#include "common/transfer/TransTableSql.h"
#include "foundation/DatabaseRecovery.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/Utility.h"
#include "foundation/WorkerThread.h"
#include "platform/FileSystem.h"

namespace {

const char kLogCategory[] = "TransTableMgr";

const wchar_t kRootTableFile[] = L"root_table.db";
const wchar_t kBackupRootTableFile[] = L"backup_root_table.db";
const wchar_t kDataTableFile[] = L"data_table.db";
const wchar_t kCompleteTableFile[] = L"complete_table.db";
const wchar_t kDetailsFolder[] = L"details";
const wchar_t kDetailTableExtension[] = L".db";

// Pause of the flush thread between two passes.
const uint32_t kFlushIntervalMs = 60000;

std::string narrow(const std::wstring& text) { return Utility::wideToAnsi(text); }

// The group a file of the details folder belongs to: its name without its
// last extension ("a.b.db", "a.b.db-journal" and "a.b.db-wal" belong to
// "a.b").
std::wstring groupOfDetailFile(const std::wstring& name) {
  const size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? name : name.substr(0, dot);
}

}  // namespace

// The engine's threads (scanner, scheduler, transfers) and the RPC services
// ask for tables; the flush thread writes the caches.
class TransTableMgr::Impl {
 public:
  Impl(UserContext* context, const std::wstring& folder);
  ~Impl();

  int init();
  int initResult() const { return initResult_; }
  TransRootTable* getRootTable(int type);
  TransRootTable* getRootTableOfGroup(const std::wstring& groupId);
  std::shared_ptr<TransDetailTable> getDetailTable(const std::wstring& groupId, bool cache);
  TransDetailTable* createDetailTable(const std::wstring& groupId);
  int removeDetailTable(const std::wstring& groupId);
  int removeDetailTables(int type);
  TransDataTable* getDataTable();
  TransCompleteTable* getCompleteTable();
  int removeOrphanDetailTables();

 private:
  // Expects mutex_ to be held already, so that removeDetailTables can call it for many groups
  // under one lock.
  int removeDetailTableNoLock(const std::wstring& groupId) REQUIRES(mutex_);
  std::wstring detailsFolder() const { return folder_ + L"\\" + kDetailsFolder; }
  // Group "a.b" in folder "D:\x" gives "D:\x\details\a.b.db". The id goes into the path unchanged,
  // so callers check it with isValidGroupId first.
  std::wstring detailTablePath(const std::wstring& groupId) const {
    return detailsFolder() + L"\\" + groupId + kDetailTableExtension;
  }
  void flushLoop();

  UserContext* context_;
  std::wstring folder_;
  locking::Mutex mutex_;
  std::unique_ptr<TransRootTable> rootTable_ GUARDED_BY(mutex_);
  std::unique_ptr<TransRootTable> backupRootTable_ GUARDED_BY(mutex_);
  // Filled only by getDetailTable with `cache` set. An entry keeps its table open until the
  // group's detail table is removed or the manager ends; nothing else evicts it.
  std::map<std::wstring, std::shared_ptr<TransDetailTable>> detailCache_ GUARDED_BY(mutex_);
  std::unique_ptr<TransDataTable> dataTable_ GUARDED_BY(mutex_);
  std::unique_ptr<TransCompleteTable> completeTable_ GUARDED_BY(mutex_);
  // Written only during construction, which is why it is read without the lock.
  int initResult_;
  // Flushes the caches every kFlushIntervalMs; the manager's end stops its
  // wait at once.
  foundation::WorkerThread flushThread_;
};

TransTableMgr::Impl::Impl(UserContext* context, const std::wstring& folder)
    : context_(context), folder_(folder), initResult_(RC_OK) {
  // Paths are built by appending a backslash, so trailing separators are dropped: "D:\x\/" becomes
  // "D:\x". A folder made of separators alone ends up empty, and init rejects it.
  while (!folder_.empty() && (folder_.back() == L'\\' || folder_.back() == L'/')) {
    folder_.pop_back();
  }
  initResult_ = init();
  // Started after init, so the first pass finds the table pointers already settled. It also runs
  // when init failed; flushLoop skips null tables.
  flushThread_.start([this] { flushLoop(); });
}

TransTableMgr::Impl::~Impl() {
  // Stopped before the lock is taken: a flush pass needs mutex_ to finish, and waiting for the
  // thread with the mutex held could block forever.
  flushThread_.stop();
  locking::MutexLock lock(mutex_);
  completeTable_.reset();
  dataTable_.reset();
  detailCache_.clear();
  backupRootTable_.reset();
  rootTable_.reset();
}

// Each table is opened independently: one that fails is logged and reset to null while the others
// go on. The result is therefore RC_OK even when tables are missing; only an empty folder yields
// RC_INVALID_PARAM, and then no table is opened at all.
int TransTableMgr::Impl::init() {
  locking::MutexLock lock(mutex_);
  if (folder_.empty()) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "invalid param, path is empty.");
    return RC_INVALID_PARAM;
  }
  if (!Utility::isDirectory(folder_)) {
    const int rc = Utility::createDirectories(folder_);
    if (rc != 0) {
      // Not fatal here: the table opens below still run and report their own failures.
      VD_LOG(LEVEL_ERROR, RC_FOLDER_CREATE_FAILED, "create folder %s failed, error %d.", narrow(folder_).c_str(), rc);
    }
  }

  rootTable_.reset(new TransRootTable(context_, folder_ + L"\\" + kRootTableFile));
  int rc = rootTable_->create(ROOT_CACHE_PARTIAL);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "create root table failed.");
    rootTable_.reset();
  }
  backupRootTable_.reset(new TransRootTable(context_, folder_ + L"\\" + kBackupRootTableFile));
  rc = backupRootTable_->create(ROOT_CACHE_FULL);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "create backup root table failed.");
    backupRootTable_.reset();
  }
  dataTable_.reset(new TransDataTable(context_, folder_ + L"\\" + kDataTableFile));
  rc = dataTable_->create(2);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "create data table failed.");
    dataTable_.reset();
  }
  completeTable_.reset(new TransCompleteTable(context_, folder_ + L"\\" + kCompleteTableFile));
  rc = completeTable_->create();
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "create complete table failed.");
    completeTable_.reset();
  }
  return RC_OK;
}

// Only the exact value ATT_BackupAll selects the backup table; any other type, combined masks
// included, gets the normal one. The pointer stays owned by the manager and must not be deleted or
// used after the manager's end. Null when that table failed to open.
TransRootTable* TransTableMgr::Impl::getRootTable(int type) {
  locking::MutexLock lock(mutex_);
  return type == ATT_BackupAll ? backupRootTable_.get() : rootTable_.get();
}

TransRootTable* TransTableMgr::Impl::getRootTableOfGroup(const std::wstring& groupId) {
  if (groupId.empty()) {
    return nullptr;
  }
  locking::MutexLock lock(mutex_);
  if (!backupRootTable_) {
    return nullptr;
  }
  std::shared_ptr<st_AsyncTransRootNode> node;
  // Looked up without adding to the cache, as only the existence of the row matters here.
  const int rc = backupRootTable_->getNode(groupId, node, false);
  if (rc == RC_OK) {
    return backupRootTable_.get();
  }
  // Not found in the backup table means the normal table is returned without checking that it has
  // the group. Any other error gives null, since the owner is then unknown.
  return rc == RC_TASK_NOT_FOUND ? rootTable_.get() : nullptr;
}

std::shared_ptr<TransDetailTable> TransTableMgr::Impl::getDetailTable(const std::wstring& groupId, bool cache) {
  if (groupId.empty()) {
    return nullptr;
  }
  if (!TransTableMgr::isValidGroupId(groupId)) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "invalid group id %s.", narrow(groupId).c_str());
    return nullptr;
  }
  locking::MutexLock lock(mutex_);
  // A cached table is returned whatever `cache` says, and without looking at the root row again.
  auto cached = detailCache_.find(groupId);
  if (cached != detailCache_.end()) {
    return cached->second;
  }

  std::shared_ptr<st_AsyncTransRootNode> root;
  // Starting with "not found" lets the lookup fall through to the normal table when there is no
  // backup table. A real database error in the backup table ends the search instead, so that it is
  // not mistaken for a missing group.
  int rc = RC_TASK_NOT_FOUND;
  if (backupRootTable_) {
    rc = backupRootTable_->getNode(groupId, root, cache);
    if (rc != RC_OK && rc != RC_TASK_NOT_FOUND) {
      return nullptr;
    }
  }
  if (rc == RC_TASK_NOT_FOUND) {
    rc = rootTable_ ? rootTable_->getNode(groupId, root, cache) : RC_NO_MEMORY;
  }
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "get root node of %s failed.", narrow(groupId).c_str());
    return nullptr;
  }

  auto table = std::make_shared<TransDetailTable>(context_, detailTablePath(groupId));
  rc = table->create(root);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "create detail table of %s failed.", narrow(groupId).c_str());
    return nullptr;
  }
  // Without `cache` the caller holds the sole reference, and the next call for the group opens
  // another table object on the same file.
  if (cache) {
    detailCache_[groupId] = table;
  }
  return table;
}

// Unlike getDetailTable it needs no root row, so it works before the group has been added. The
// caller owns the returned object and must delete it, also when it is a copy of a cached table; a
// newly made one is not put into the cache.
TransDetailTable* TransTableMgr::Impl::createDetailTable(const std::wstring& groupId) {
  if (!TransTableMgr::isValidGroupId(groupId)) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "invalid group id %s.", narrow(groupId).c_str());
    return nullptr;
  }
  locking::MutexLock lock(mutex_);
  auto cached = detailCache_.find(groupId);
  if (cached != detailCache_.end()) {
    return new TransDetailTable(*cached->second);
  }
  std::unique_ptr<TransDetailTable> table(new TransDetailTable(context_, detailTablePath(groupId)));
  const int rc = table->create(nullptr);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "create detail table of %s failed.", narrow(groupId).c_str());
    return nullptr;
  }
  return table.release();
}

int TransTableMgr::Impl::removeDetailTable(const std::wstring& groupId) {
  if (groupId.empty()) {
    return RC_INVALID_PARAM;
  }
  locking::MutexLock lock(mutex_);
  return removeDetailTableNoLock(groupId);
}

int TransTableMgr::Impl::removeDetailTableNoLock(const std::wstring& groupId) {
  if (groupId.empty()) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "invalid param, failed to remove detail table.");
    return RC_INVALID_PARAM;
  }
  if (!TransTableMgr::isValidGroupId(groupId)) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "invalid group id %s, failed to remove detail table.",
           narrow(groupId).c_str());
    return RC_INVALID_PARAM;
  }
  auto cached = detailCache_.find(groupId);
  if (cached != detailCache_.end()) {
    // A task of the group may still hold the table (its completion runs on a
    // pool thread): the files go when the last holder lets it go, which is
    // at once when nobody else has it.
    cached->second->removeWhenReleased();
    detailCache_.erase(cached);
    return RC_OK;
  }
  // A failed deletion is logged but does not change the result. Files left behind become
  // candidates for removeOrphanDetailTables once the group has no root row.
  const int rc = transtables::deleteTaskDatabase(detailTablePath(groupId));
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "failed to remove detail table of %s.", narrow(groupId).c_str());
  }
  return RC_OK;
}

// The groups are taken from the root rows, so this must run before those rows are deleted;
// afterwards it finds nothing and returns RC_OK. The rows themselves are left alone.
int TransTableMgr::Impl::removeDetailTables(int type) {
  locking::MutexLock lock(mutex_);
  TransRootTable* table = type == ATT_BackupAll ? backupRootTable_.get() : rootTable_.get();
  if (table == nullptr) {
    return RC_NO_MEMORY;
  }
  std::list<std::shared_ptr<st_AsyncTransRootNode>> roots;
  const int rc = table->getNodes(type, roots, nullptr);
  if (rc == RC_TASK_NOT_FOUND) {
    return RC_OK;
  }
  if (rc != RC_OK) {
    return rc;
  }
  int result = RC_OK;
  for (const auto& root : roots) {
    if (!TransTableMgr::isValidGroupId(root->groupId)) {
      // No detail database can exist for such an id.
      VD_LOG(LEVEL_WARNING, RC_INVALID_PARAM, "skip invalid group id %s.", narrow(root->groupId).c_str());
      continue;
    }
    const int removed = removeDetailTableNoLock(root->groupId);
    // Keeps the first error while the remaining groups are still processed.
    if (result == RC_OK) {
      result = removed;
    }
  }
  return result;
}

TransDataTable* TransTableMgr::Impl::getDataTable() {
  locking::MutexLock lock(mutex_);
  return dataTable_.get();
}

TransCompleteTable* TransTableMgr::Impl::getCompleteTable() {
  locking::MutexLock lock(mutex_);
  return completeTable_.get();
}

// Deletes a file only when both root tables positively answer that the group does not exist. A
// missing table or a failed query counts as "unknown" and keeps the file. A database made by
// createDetailTable whose root row has not been added yet counts as an orphan too.
int TransTableMgr::Impl::removeOrphanDetailTables() {
  locking::MutexLock lock(mutex_);
  const std::wstring folder = detailsFolder();
  // Names are collected first and the search closed, so nothing is deleted while the folder is
  // being enumerated.
  std::list<std::wstring> names;
  platform::FileFinder finder;
  platform::FindData entry;
  for (bool more = finder.findFirst(folder + L"\\*", entry); more; more = finder.findNext(entry)) {
    // A damaged database moved aside is kept for a look by hand.
    if ((entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0 && !dbrecovery::isSetAsideName(entry.name)) {
      names.push_back(entry.name);
    }
  }
  finder.close();

  for (const std::wstring& name : names) {
    const std::wstring groupId = groupOfDetailFile(name);
    std::shared_ptr<st_AsyncTransRootNode> root;
    const int normal = rootTable_ ? rootTable_->getNode(groupId, root, false) : RC_NO_MEMORY;
    if (normal != RC_TASK_NOT_FOUND) {
      continue;
    }
    const int backup = backupRootTable_ ? backupRootTable_->getNode(groupId, root, false) : RC_NO_MEMORY;
    if (backup != RC_TASK_NOT_FOUND) {
      continue;
    }
    const int rc = Utility::deleteFileOrEmptyDir(folder + L"\\" + name);
    if (rc != 0) {
      VD_LOG(LEVEL_ERROR, rc, "failed to remove orphan detail table file %s.", narrow(name).c_str());
    } else {
      VD_LOG(LEVEL_EVENT, RC_OK, "remove orphan detail table file %s.", narrow(name).c_str());
    }
  }
  return RC_OK;
}

void TransTableMgr::Impl::flushLoop() {
  try {
    for (;;) {
      // Sleeps before taking the lock, which is released at the end of each pass; other threads
      // can thus use the tables between passes. Stopping the thread ends the sleep with
      // WorkerInterrupted, which is logged and passed on to the thread's owner.
      flushThread_.sleep(kFlushIntervalMs);
      locking::MutexLock lock(mutex_);
      if (rootTable_) {
        rootTable_->flushCache();
      }
      if (backupRootTable_) {
        backupRootTable_->flushCache();
      }
      if (dataTable_) {
        dataTable_->flushCache();
      }
    }
  } catch (const foundation::WorkerInterrupted&) {
    VD_LOG(LEVEL_EVENT, RC_OK, "flush cache thread interrupted.");
    throw;
  }
}

// ---------------------------------------------------------------------------
// The manager.

TransTableMgr::TransTableMgr(UserContext* context, const std::wstring& folder)
    : impl_(std::make_shared<Impl>(context, folder)) {}

TransTableMgr::~TransTableMgr() = default;

// Opens nothing: it reports the result stored by the constructor, so repeated calls are harmless.
int TransTableMgr::init() { return impl_->initResult(); }

TransRootTable* TransTableMgr::getRootTable(int type) { return impl_->getRootTable(type); }

TransRootTable* TransTableMgr::getRootTableOfGroup(const std::wstring& groupId) {
  return impl_->getRootTableOfGroup(groupId);
}

std::shared_ptr<TransDetailTable> TransTableMgr::getDetailTable(const std::wstring& groupId, bool cache) {
  return impl_->getDetailTable(groupId, cache);
}

TransDetailTable* TransTableMgr::createDetailTable(const std::wstring& groupId) {
  return impl_->createDetailTable(groupId);
}

int TransTableMgr::removeDetailTable(const std::wstring& groupId) { return impl_->removeDetailTable(groupId); }

int TransTableMgr::removeDetailTables(int type) { return impl_->removeDetailTables(type); }

TransDataTable* TransTableMgr::getDataTable() { return impl_->getDataTable(); }

TransCompleteTable* TransTableMgr::getCompleteTable() { return impl_->getCompleteTable(); }

int TransTableMgr::removeOrphanDetailTables() { return impl_->removeOrphanDetailTables(); }

// A group id becomes a file name, so it must not be able to leave the details folder: separators
// and ".." are refused, the latter anywhere, so "a.b" passes but "a..b" does not. The explicit
// length 3 puts the null character into the search set; without it the string would end before
// that character.
bool TransTableMgr::isValidGroupId(const std::wstring& groupId) {
  return !groupId.empty() && groupId.find_first_of(std::wstring(L"\\/\0", 3)) == std::wstring::npos &&
         groupId.find(L"..") == std::wstring::npos;
}
