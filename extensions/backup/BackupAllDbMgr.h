// The backup's database manager: one process-wide object through which every
// backup component reaches the per-volume databases, the task database and
// the log of finished runs, each created on first use and then kept.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "extensions/VDExtensionsExport.h"

class UserContext;
class BackupAllLocalDb;
class BackupAllTaskDb;
class BackupLogDb;

class VDEXTENSIONS_API BackupAllDbMgr {
 public:
  virtual ~BackupAllDbMgr();

  // 1: the database of the drive that `path` lies on (its first character,
  // case kept).
  virtual BackupAllLocalDb* getLocalDb(const std::wstring& path) = 0;
  // 2: the process-wide task database.
  virtual BackupAllTaskDb* getTaskDb() = 0;
  // 3: the log of finished runs.
  virtual BackupLogDb* getLogDb() = 0;

  // The process-wide manager, created for `context` when there is none (a
  // later context is ignored).
  static BackupAllDbMgr* getInstance(UserContext* context);

  // Forgets the process-wide manager, which the caller keeps and frees; the
  // next getInstance creates a new one. Returns the manager forgotten.
  static BackupAllDbMgr* releaseInstance();

  // The kept manager, null when there is none.
  static BackupAllDbMgr* instance;
};

class VDEXTENSIONS_API BackupAllDbMgrImpl : public BackupAllDbMgr {
 public:
  // A manager whose databases lie in `folder` (no trailing "\"), with the
  // re-upload period of mail-store files in minutes.
  BackupAllDbMgrImpl(UserContext* context, const std::wstring& folder, int uploadFilterPeriod);
  explicit BackupAllDbMgrImpl(UserContext* context);
  // Closes every per-volume database and the log; the task database is left
  // to its own release.
  ~BackupAllDbMgrImpl() override;
  BackupAllDbMgrImpl(const BackupAllDbMgrImpl&) = delete;
  BackupAllDbMgrImpl& operator=(const BackupAllDbMgrImpl&) = delete;

  BackupAllLocalDb* getLocalDb(const std::wstring& path) override;
  BackupAllTaskDb* getTaskDb() override;
  BackupLogDb* getLogDb() override;

 private:
  UserContext* context_;
  std::map<std::wstring, BackupAllLocalDb*> localDbs_;
  BackupAllTaskDb* taskDb_ = nullptr;
  BackupLogDb* logDb_ = nullptr;
  std::wstring folder_;  // with a trailing "\"
  int uploadFilterPeriod_;
  std::mutex mutex_;
};
