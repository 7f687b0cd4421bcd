// How the backup hands files to the transfer engine: uploads queued into the
// task group "backup_all_group" (type 64), and the registration of the
// observer that brings their results back (BackupTransNotify).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "extensions/VDExtensionsExport.h"
#include "extensions/backup/BackupAllNodes.h"

class UserContext;
class BackupTransNotify;
class AsyncTaskMgr;
class BackupAllDbMgr;
struct BackupAllTaskInfo;

// The transfer group and the task type of the backup's uploads.
constexpr wchar_t kBackupGroup[] = L"backup_all_group";
constexpr int kBackupTaskType = 64;

// Resumes the transfer group (AsyncTaskMgr::resumeTask). The engine's resume
// restores the group's files first and fails for a group that has none yet
// (no file table), leaving the group paused: a run paused after it opened
// the group and before it handed over its first file would then add files
// that are never sent. Such a group is opened again instead
// (AsyncTaskMgr::beginAddAsyncTasks with `contextId`), which sets it back to
// waiting. Returns the resume's result, or the reopening's when it was
// reopened.
VDEXTENSIONS_API int resumeBackupGroup(AsyncTaskMgr* tasks, int64_t contextId);

// Called with the folder's path (uploadFiles) or the file's (uploadFile) on
// the queueing thread before uploads are queued, until reset with an empty
// one: a test holds the uploads there. No call is made while none is set.
using BackupUploadQueueHook = std::function<void(const std::wstring& path)>;
VDEXTENSIONS_API void setBackupUploadQueueHookForTests(BackupUploadQueueHook hook);

// The slot order is fixed: never insert an operation in between.
class VDEXTENSIONS_API BackupAllTransTask {
 public:
  virtual ~BackupAllTransTask();

  // 1: creates the observer of the backup's transfers (starting its writer)
  // and registers it for task type 64; the result of the registration.
  virtual int registerNotify() = 0;
  // 2: queues one upload into the backup group; the engine's result.
  virtual int uploadFile(const std::wstring& localPath, const int64_t& remoteParentId, const int64_t& size) = 0;
  // 3: queues one upload per entry (name to size) of the folder, in map
  // order, into the folder's remote folder, in one call; 0 when queued.
  virtual int uploadFiles(const BATaskNode& folder, const std::map<std::wstring, int64_t>& files) = 0;

  // A new object for the context, owned by the caller (the backup manager
  // keeps the one whose observer it registers).
  static BackupAllTransTask* create(UserContext* context);
};

class VDEXTENSIONS_API BackupAllTransTaskImpl : public BackupAllTransTask {
 public:
  // The observers it registers store the results in the databases of `dbs`.
  BackupAllTransTaskImpl(UserContext* context, BackupAllDbMgr& dbs);
  ~BackupAllTransTaskImpl() override;

  int registerNotify() override;
  int uploadFile(const std::wstring& localPath, const int64_t& remoteParentId, const int64_t& size) override;
  int uploadFiles(const BATaskNode& folder, const std::map<std::wstring, int64_t>& files) override;

  // Stops the writer of the observer registered last, dropping what it has
  // not written, so that the backup's databases can be closed and deleted.
  void stopNotifyWriter();

  // Sets (null: clears) the status record of the observer registered last.
  void setStatusRecord(BackupAllTaskInfo* info);

  // Sets (null: clears) the hook the observer registered last calls after
  // it stored a batch of results.
  void setWrittenHook(std::function<void()> hook);

 private:
  UserContext* context_;
  BackupAllDbMgr& dbs_;
  AsyncTaskMgr* const transfers_;  // the context's, which outlives this object
  std::weak_ptr<BackupTransNotify> notify_;
};
