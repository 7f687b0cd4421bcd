// The exported interface of the whole-disk backup: one process-wide manager
// that the service program and the shell proxy drive, and its live status
// record.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "extensions/VDExtensionsExport.h"
#include "extensions/backup/BackupAllNodes.h"
#include "extensions/backup/BackupLogDb.h"
#include "foundation/ThreadAnnotations.h"

class UserContext;

// Backup status: the live record's status and the task row's status column.
enum BackupAllStatus {
  BA_STATUS_CLOSED = 0,
  BA_STATUS_RUNNING = 1,
  BA_STATUS_PAUSED = 2,
  BA_STATUS_FINISHED = 3,
  BA_STATUS_FINISHED_WITH_FAILURES = 4,
  BA_STATUS_OFFLINE = 5,  // the work mode turned offline during a run
};

// Period types of a backup task.
enum BackupAllPeriodType {
  BA_PERIOD_INTERVAL = 0,  // a run every backup interval
  BA_PERIOD_DAILY = 1,
  BA_PERIOD_WEEKLY = 2,
  BA_PERIOD_MONTHLY = 3,
};

// The live status of the backup. The scheduler, the scan, the uploader and
// the transfer observer write it while RPC threads read it: the numbers are
// atomic, and the two texts are kept under the record's own lock (set them
// through their setters, read them through their getters or a snapshot).
struct VDEXTENSIONS_API BackupAllTaskInfo {
  std::atomic<int> status{0};
  std::atomic<int64_t> remoteId{-1};  // server id of the remote root folder
  std::atomic<int> totalCnt{0};
  std::atomic<int> curCnt{0};
  std::atomic<int> leftCnt{0};
  std::atomic<int> failedCnt{0};
  std::atomic<int64_t> totalSize{0};
  std::atomic<int64_t> curSize{0};
  std::atomic<int64_t> leftSize{0};   // less the bytes in flight
  std::atomic<int64_t> transSize{0};  // bytes of the uploads in flight
  std::atomic<int64_t> curRunTime{0};
  std::atomic<int64_t> leftTime{0};  // -1 while no estimate exists
  std::atomic<int64_t> curStartTime{0};
  std::atomic<int> totalDay{0};

  BackupAllTaskInfo() = default;
  // Copies take the source's texts under its lock: a consistent snapshot of
  // each text, and of each number on its own.
  BackupAllTaskInfo(const BackupAllTaskInfo& other);
  BackupAllTaskInfo& operator=(const BackupAllTaskInfo& other);

  // The remote root folder's name as the server reports it.
  std::wstring getRemotePath() const EXCLUDES(textLock_);
  void setRemotePath(const std::wstring& path) EXCLUDES(textLock_);
  // Local path of the file being uploaded.
  std::wstring getCurUpload() const EXCLUDES(textLock_);
  void setCurUpload(const std::wstring& path) EXCLUDES(textLock_);
  // Clears the file being uploaded when no bytes are in flight; true when it
  // was cleared.
  bool clearCurUploadIfIdle() EXCLUDES(textLock_);

 private:
  mutable locking::Mutex textLock_;
  std::wstring remotePath_ GUARDED_BY(textLock_);
  std::wstring curUpload_ GUARDED_BY(textLock_);
};

// The whole-disk backup manager. The order of the virtual operations is part
// of the interface other modules call: never insert one in between.
class VDEXTENSIONS_API BackupAllMgr {
 public:
  BackupAllMgr();
  BackupAllMgr(const BackupAllMgr&);
  virtual ~BackupAllMgr();

  virtual int stopBackupTask(bool noWait) = 0;  // 1
  virtual int setBackupTask(const std::list<std::wstring>& include, const std::list<std::wstring>& exclude,
                            int periodType, const std::wstring& period, const std::wstring& rootName) = 0;  // 2
  virtual int closeBackupTask() = 0;                                                                        // 3
  virtual int checkBackupTask() = 0;                                                                        // 4
  virtual int pauseBackupTask() = 0;                                                                        // 5
  virtual int resumeBackupTask() = 0;                                                                       // 6
  virtual int restartBackupTask() = 0;                                                                      // 7
  virtual int getFailedList(std::list<BATaskNode>& out, int offset, int limit) = 0;                         // 8
  virtual int ignoreFailedNode(const BATaskNode& node) = 0;                                                 // 9
  virtual BackupAllTaskInfo* getTaskInfo() = 0;                                                             // 10
  virtual int updateNextStartTime(std::wstring period, int64_t nextStartTime) = 0;                          // 11
  virtual int selectNextStartTime(int64_t& nextStartTime) = 0;                                              // 12
  virtual void markTaskChanged() = 0;                                                                       // 13
  virtual void markBackupTypeChanged(bool interval) = 0;                                                    // 14
  virtual int getPathInfo(std::set<std::wstring>& selected, std::set<std::wstring>& excluded) = 0;          // 15
  virtual void setRootName(const std::wstring& rootName) = 0;                                               // 16
  virtual bool isFirstTimeStarted() = 0;                                                                    // 17
  virtual std::wstring getProgress(const std::wstring& path) = 0;                                           // 18
  virtual int getBackupType() = 0;                                                                          // 19
  virtual std::vector<BackupLogInfo> getLogs() = 0;                                                         // 20

  // The process-wide manager, created for `ctx` when there is none (a later
  // context is ignored); two first calls at once create one object.
  static BackupAllMgr* getInstance(UserContext* ctx);

  // Deletes the manager (stopping every thread of the backup) and the
  // backup's process-wide database objects, and forgets them.
  static void releaseInstance();

  // The manager, null until the first getInstance and after releaseInstance.
  static BackupAllMgr* instance_;

  // Guards instance_ against its release: whoever replaces or clears it
  // from outside holds it, and releaseInstance holds it while it deletes the
  // manager. (The transfer observer reaches the status record through its
  // own reference, which the manager clears before it goes.) It is not the
  // creation lock of getInstance, so a backup thread that calls getInstance
  // while the manager stops it cannot block its own release.
  static locking::Mutex& instanceLock();

  // Guards the manager against its release and replacement by the services
  // of the other modules (the UI service and the shell proxy): a service
  // holds it shared from getInstance until it is done with the manager, and
  // exclusively while it releases the manager (logout) or replaces it and
  // deletes its databases (a cleared backup setting). The backup's own
  // threads never take it, so a release under it can stop them.
  static locking::SharedMutex& usersLock();

  // A copy of the live status record taken under its lock, for readers on
  // other threads (the RPC services); a closed record when there is none.
  BackupAllTaskInfo getTaskInfoSnapshot();
};
