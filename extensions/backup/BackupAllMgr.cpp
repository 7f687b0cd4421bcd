#include "extensions/backup/BackupAllMgr.h"

#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupAllMgrImpl.h"
#include "extensions/backup/BackupAllTaskDb.h"

BackupAllMgr* BackupAllMgr::instance_ = nullptr;

BackupAllMgr::BackupAllMgr() = default;

BackupAllMgr::BackupAllMgr(const BackupAllMgr&) = default;

BackupAllMgr::~BackupAllMgr() = default;

BackupAllTaskInfo::BackupAllTaskInfo(const BackupAllTaskInfo& other) { *this = other; }

BackupAllTaskInfo& BackupAllTaskInfo::operator=(const BackupAllTaskInfo& other) {
  if (this == &other) return *this;
  status = other.status.load();
  remoteId = other.remoteId.load();
  totalCnt = other.totalCnt.load();
  curCnt = other.curCnt.load();
  leftCnt = other.leftCnt.load();
  failedCnt = other.failedCnt.load();
  totalSize = other.totalSize.load();
  curSize = other.curSize.load();
  leftSize = other.leftSize.load();
  transSize = other.transSize.load();
  curRunTime = other.curRunTime.load();
  leftTime = other.leftTime.load();
  curStartTime = other.curStartTime.load();
  totalDay = other.totalDay.load();
  std::wstring remotePath;
  std::wstring curUpload;
  {
    locking::MutexLock guard(other.textLock_);
    remotePath = other.remotePath_;
    curUpload = other.curUpload_;
  }
  locking::MutexLock guard(textLock_);
  remotePath_.swap(remotePath);
  curUpload_.swap(curUpload);
  return *this;
}

std::wstring BackupAllTaskInfo::getRemotePath() const {
  locking::MutexLock guard(textLock_);
  return remotePath_;
}

void BackupAllTaskInfo::setRemotePath(const std::wstring& path) {
  locking::MutexLock guard(textLock_);
  remotePath_ = path;
}

std::wstring BackupAllTaskInfo::getCurUpload() const {
  locking::MutexLock guard(textLock_);
  return curUpload_;
}

void BackupAllTaskInfo::setCurUpload(const std::wstring& path) {
  locking::MutexLock guard(textLock_);
  curUpload_ = path;
}

bool BackupAllTaskInfo::clearCurUploadIfIdle() {
  locking::MutexLock guard(textLock_);
  if (curUpload_.empty() || transSize.load() != 0) return false;
  curUpload_.clear();
  return true;
}

BackupAllTaskInfo BackupAllMgr::getTaskInfoSnapshot() {
  BackupAllTaskInfo* info = getTaskInfo();
  return info != nullptr ? BackupAllTaskInfo(*info) : BackupAllTaskInfo();
}

locking::Mutex& BackupAllMgr::instanceLock() {
  static locking::Mutex lock;
  return lock;
}

locking::SharedMutex& BackupAllMgr::usersLock() {
  static locking::SharedMutex lock;
  return lock;
}

namespace {

// Serialises the creation of the manager; never held while it is deleted.
locking::Mutex& creationLock() {
  static locking::Mutex lock;
  return lock;
}

BackupAllMgr* loadInstance() { return __atomic_load_n(&BackupAllMgr::instance_, __ATOMIC_ACQUIRE); }

}  // namespace

BackupAllMgr* BackupAllMgr::getInstance(UserContext* ctx) {
  // The backup's own threads ask for the manager while it exists, also while
  // releaseInstance is stopping them: they get it without a lock.
  if (BackupAllMgr* current = loadInstance()) return current;
  locking::MutexLock creating(creationLock());
  if (BackupAllMgr* current = loadInstance()) return current;
  BackupAllMgr* made = new BackupAllMgrImpl(ctx);
  locking::MutexLock guard(instanceLock());
  __atomic_store_n(&instance_, made, __ATOMIC_RELEASE);
  return made;
}

void BackupAllMgr::releaseInstance() {
  {
    // No observer touches the status record while the manager goes.
    locking::MutexLock guard(instanceLock());
    // Stops every thread of the backup; the transfer observer, which
    // outlives the manager, writes no result of this task while the
    // databases are closed and their files deleted.
    delete instance_;
    __atomic_store_n(&instance_, nullptr, __ATOMIC_RELEASE);
  }
  // Every connection of the database manager is closed before the caller
  // may delete the files.
  delete BackupAllDbMgr::releaseInstance();
  BackupAllTaskDb::releaseInstance();
}
