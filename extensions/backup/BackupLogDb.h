// The log of finished backup runs: "backuplog.db" in the user's data folder.
// The backup's thread adds runs; RPC threads read and delete them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "extensions/VDExtensionsExport.h"
#include "foundation/CppSQLite3.h"
#include "foundation/SqlBind.h"
#include "foundation/ThreadAnnotations.h"

// One finished run.
struct VDEXTENSIONS_API BackupLogInfo {
  int status = 0;          // 1 when the run ended with failed items
  int backupType = 0;      // period type of the task
  int64_t endTime = 0;     // Unix seconds
  int64_t backupSize = 0;  // bytes backed up
  int backupTime = 0;      // run time in seconds
  int backupFileCnt = 0;   // items backed up
  std::wstring remotePath;
  std::wstring localPath;  // the selected folders joined with ";"
};

class VDEXTENSIONS_API BackupLogDb {
 public:
  BackupLogDb();
  virtual ~BackupLogDb();
  BackupLogDb(const BackupLogDb&) = delete;
  BackupLogDb& operator=(const BackupLogDb&) = delete;

  // 1: records one run; 0, or -1 when it cannot be stored (also for a second
  // run with the same end time).
  virtual int addLog(const BackupLogInfo& info) EXCLUDES(mutex_);
  // 2: does nothing.
  virtual int placeholder(int unused);
  // 3: deletes every run; 0, or -1 on failure.
  virtual int delAllLog() EXCLUDES(mutex_);
  // 4: appends the latest ten runs, newest first; 0, or -1 on failure.
  virtual int getLogs(std::vector<BackupLogInfo>& logs) EXCLUDES(mutex_);

  // Creates `folder` when missing and opens (creating when needed) its
  // "backuplog.db". A failure is logged; later operations then fail.
  void createTable(const std::wstring& folder) EXCLUDES(mutex_);

 private:
  // The boundary of every operation, the one place of the lock and of the
  // handler: takes the lock, runs `body` and returns what it returns; the
  // wrapper's exception is logged under the calling operation's name and
  // line and gives -1. Other exceptions are faults and pass on.
  int run(const std::function<int()>& body, const char* operation = __builtin_FUNCTION(), int line = __builtin_LINE())
      EXCLUDES(mutex_);
  // Runs one changing statement through the boundary; 0, or -1.
  int write(const char* sql, const sqlbind::SqlArgs& args, const char* operation = __builtin_FUNCTION(),
            int line = __builtin_LINE()) EXCLUDES(mutex_);
  // Appends a run for each row of the query through the boundary; 0, or -1.
  int readInto(const char* sql, std::vector<BackupLogInfo>& logs, const char* operation = __builtin_FUNCTION(),
               int line = __builtin_LINE()) EXCLUDES(mutex_);

  locking::Mutex mutex_;
  CppSQLite3DB db_ GUARDED_BY(mutex_);
};
