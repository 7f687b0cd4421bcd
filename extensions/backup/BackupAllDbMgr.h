// The backup's database manager, through which every backup component
// reaches the per-volume databases, the task database and the log of
// finished runs, each created on first use and then kept. The backup manager
// owns it and hands it to its parts; getInstance returns it while that owner
// lives, so callers outside the backup reach the same databases, and the
// static create of a part made on its own hands it the one kept when it is
// made. The backup's threads (run, scans, uploads) and RPC threads ask it
// for databases at once.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "extensions/VDExtensionsExport.h"
#include "foundation/CppSQLite3.h"
#include "foundation/ThreadAnnotations.h"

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
  // Makes the long work on the volume databases (the check and mend at
  // open, counts over every row) end at once, for a stop that must not wait
  // on it; their later statements fail. Any thread.
  virtual void stopDatabaseWork() {}

  // The kept manager (the live backup manager's), created for `context`
  // when there is none (a later context is ignored).
  static BackupAllDbMgr* getInstance(UserContext* context);

  // Forgets the kept manager, which the caller keeps and frees; the next
  // getInstance creates a new one. Returns the manager forgotten (null while
  // none is kept, and after the owner of the kept one went).
  static BackupAllDbMgr* releaseInstance();

  // For the backup manager's constructor: the manager it owns from now on,
  // the kept one when a caller made it first, else a new one for `context`.
  // It stays the kept one, which getInstance returns, until forget.
  static std::unique_ptr<BackupAllDbMgr> adopt(UserContext* context);
  // Stops keeping `dbs` when it is the kept manager (its owner frees it).
  static void forget(BackupAllDbMgr* dbs);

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

  BackupAllLocalDb* getLocalDb(const std::wstring& path) override EXCLUDES(mutex_);
  BackupAllTaskDb* getTaskDb() override EXCLUDES(mutex_);
  BackupLogDb* getLogDb() override EXCLUDES(mutex_);
  void stopDatabaseWork() override { stop_.raise(); }

 private:
  UserContext* context_;
  // The databases made so far; each is made under the lock, then used
  // without it (each has a lock of its own).
  std::map<std::wstring, BackupAllLocalDb*> localDbs_ GUARDED_BY(mutex_);
  BackupAllTaskDb* taskDb_ GUARDED_BY(mutex_) = nullptr;
  BackupLogDb* logDb_ GUARDED_BY(mutex_) = nullptr;
  std::wstring folder_;  // with a trailing "\"; constant
  int uploadFilterPeriod_;
  locking::Mutex mutex_;
  // Given to each volume database; outlives them.
  SqlStop stop_;
};
