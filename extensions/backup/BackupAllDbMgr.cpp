/*
 * Keeps one database manager behind a static pointer and lets it open its databases on first
 * request. One lock orders access to that pointer, while each manager has its own for the
 * databases it has made, so a slow open does not hold up getInstance. The volume databases share
 * the manager's stop flag, which is lowered again before they are closed.
 */
#include "extensions/backup/BackupAllDbMgr.h"

#include "extensions/backup/BackupAllLocalDbImpl.h"
#include "extensions/backup/BackupAllTaskDb.h"
#include "extensions/backup/BackupContextAccess.h"
#include "extensions/backup/BackupLogDb.h"
#include "foundation/ThreadAnnotations.h"

namespace {

// Orders the static functions' reads and writes of the kept manager.
// `instance` names no guard: it is public, and tests set it directly before
// any other thread runs.
locking::Mutex g_instanceLock;

}  // namespace

BackupAllDbMgr* BackupAllDbMgr::instance = nullptr;

BackupAllDbMgr::~BackupAllDbMgr() = default;

BackupAllDbMgr* BackupAllDbMgr::getInstance(UserContext* context) {
  locking::MutexLock guard(g_instanceLock);
  if (instance == nullptr) instance = new BackupAllDbMgrImpl(context);
  return instance;
}

BackupAllDbMgr* BackupAllDbMgr::releaseInstance() {
  locking::MutexLock guard(g_instanceLock);
  BackupAllDbMgr* old = instance;
  instance = nullptr;
  return old;
}

std::unique_ptr<BackupAllDbMgr> BackupAllDbMgr::adopt(UserContext* context) {
  locking::MutexLock guard(g_instanceLock);
  if (instance == nullptr) instance = new BackupAllDbMgrImpl(context);
  // The static pointer and the returned owner now name the same object, so the owner must call
  // forget before freeing it, or getInstance would hand out a dangling pointer.
  return std::unique_ptr<BackupAllDbMgr>(instance);
}

void BackupAllDbMgr::forget(BackupAllDbMgr* dbs) {
  locking::MutexLock guard(g_instanceLock);
  // The comparison keeps an owner that leaves late from dropping a newer manager kept in the
  // meantime.
  if (instance == dbs) instance = nullptr;
}

BackupAllDbMgrImpl::BackupAllDbMgrImpl(UserContext* context, const std::wstring& folder, int uploadFilterPeriod)
    : context_(context), folder_(folder + L"\\"), uploadFilterPeriod_(uploadFilterPeriod) {}

BackupAllDbMgrImpl::BackupAllDbMgrImpl(UserContext* context)
    : BackupAllDbMgrImpl(context, backupctx::dataFolder(context), backupctx::uploadFilterPeriod(context)) {}

BackupAllDbMgrImpl::~BackupAllDbMgrImpl() {
  // Every thread that used the databases is gone: they store their counters
  // as they close.
  stop_.lower();
  // These go in the destructor body because they hold a pointer to stop_, a member that lives
  // until the body ends.
  for (auto& entry : localDbs_) delete entry.second;
  localDbs_.clear();
  delete logDb_;
  logDb_ = nullptr;
  context_ = nullptr;
  folder_.clear();
}

BackupAllLocalDb* BackupAllDbMgrImpl::getLocalDb(const std::wstring& path) {
  // For example, "D:\a" gives key "D" and the file local_D.db, while "d:\a" gets a separate entry.
  const std::wstring key = path.substr(0, 1);
  locking::MutexLock guard(mutex_);
  auto found = localDbs_.find(key);
  if (found != localDbs_.end()) return found->second;
  // Creating under the lock keeps two threads from opening the same file twice.
  BackupAllLocalDb* db = new BackupAllLocalDbImpl(folder_ + L"local_" + key + L".db", uploadFilterPeriod_, &stop_);
  localDbs_[key] = db;
  return db;
}

BackupAllTaskDb* BackupAllDbMgrImpl::getTaskDb() {
  locking::MutexLock guard(mutex_);
  if (taskDb_ == nullptr) {
    // Drops the "\" that the constructor appended: "E:\b\" becomes "E:\b".
    std::wstring folder = folder_.empty() ? folder_ : folder_.substr(0, folder_.size() - 1);
    taskDb_ = BackupAllTaskDb::getInstance(folder);
  }
  return taskDb_;
}

BackupLogDb* BackupAllDbMgrImpl::getLogDb() {
  locking::MutexLock guard(mutex_);
  if (logDb_ == nullptr) {
    BackupLogDb* db = new BackupLogDb();
    std::wstring folder = folder_.empty() ? folder_ : folder_.substr(0, folder_.size() - 1);
    db->createTable(folder);
    // Stored only after createTable has run, so later callers get a log already set up.
    logDb_ = db;
  }
  return logDb_;
}
