#include "extensions/backup/BackupAllMgr.h"

#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupAllTaskDb.h"
#include "extensions/backup/BackupAllTransTask.h"

BackupAllMgr* BackupAllMgr::instance_ = nullptr;

BackupAllMgr::BackupAllMgr() = default;

BackupAllMgr::BackupAllMgr(const BackupAllMgr&) = default;

BackupAllMgr::~BackupAllMgr() = default;

std::mutex& BackupAllMgr::instanceLock() {
  static std::mutex lock;
  return lock;
}

void BackupAllMgr::releaseInstance() {
  {
    // No observer touches the status record while the manager goes.
    std::lock_guard<std::mutex> guard(instanceLock());
    delete instance_;  // stops every thread of the backup
    instance_ = nullptr;
  }
  if (BackupAllTransTask* transTask = BackupAllTransTask::instance) {
    // The observer outlives the manager: its writer must not write results
    // of this task while the databases are closed and their files deleted.
    static_cast<BackupAllTransTaskImpl*>(transTask)->stopNotifyWriter();
    BackupAllTransTask::instance = nullptr;
    delete transTask;
  }
  // Every connection of the database manager is closed before the caller
  // may delete the files.
  delete BackupAllDbMgr::releaseInstance();
  BackupAllTaskDb::releaseInstance();
}
