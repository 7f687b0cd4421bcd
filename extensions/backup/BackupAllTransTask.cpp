/*
 * Passes files to the context's transfer engine as upload tasks and connects the observer that
 * receives their results. registerNotify must come before the writer, status record and hook
 * calls, because those reach the observer through a weak reference and do nothing when it is unset
 * or expired. The upload calls only build parameters and queue them in the backup group, so a
 * result of RC_OK means queued and not uploaded. Resuming that group is a free function working on
 * the engine alone.
 */
#include "extensions/backup/BackupAllTransTask.h"

#include <atomic>
#include <list>
#include <mutex>
#include <utility>

#include "common/context/UserContext.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/TransTaskRecords.h"
#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupThread.h"
#include "extensions/backup/BackupTransNotify.h"
#include "foundation/ResultCodes.h"

namespace {

// A function-local static, built on the first call, so the hook exists whichever caller reaches it
// first.
backupthread::PathHook& uploadQueueHook() {
  static backupthread::PathHook hook;
  return hook;
}

}  // namespace

void setBackupUploadQueueHookForTests(BackupUploadQueueHook hook) { uploadQueueHook().set(std::move(hook)); }

BackupAllTransTask::~BackupAllTransTask() = default;

BackupAllTransTask* BackupAllTransTask::create(UserContext* context) {
  return new BackupAllTransTaskImpl(context, *BackupAllDbMgr::getInstance(context));
}

// A null context leaves the engine pointer null; registerNotify, uploadFile and uploadFiles test
// for that and return RC_NO_MEMORY.
BackupAllTransTaskImpl::BackupAllTransTaskImpl(UserContext* context, BackupAllDbMgr& dbs)
    : context_(context), dbs_(dbs), transfers_(context != nullptr ? context->getAsyncTaskMgr() : nullptr) {}

BackupAllTransTaskImpl::~BackupAllTransTaskImpl() = default;

int BackupAllTransTaskImpl::registerNotify() {
  AsyncTaskMgr* tasks = transfers_;
  if (tasks == nullptr) return RC_NO_MEMORY;
  std::shared_ptr<BackupTransNotify> notify = std::make_shared<BackupTransNotify>(context_, dbs_);
  // Kept as a weak reference, so this object does not keep the observer alive. It is set before
  // the registration, whose result does not change it.
  notify_ = notify;
  // The observer of the backup's previous start (stopped) holds the results
  // the engine delivered since: they are this one's to store, and so are
  // those it still receives until the engine has this one.
  std::shared_ptr<BackupTransNotify> earlier =
      std::dynamic_pointer_cast<BackupTransNotify>(tasks->getNotify(kBackupTaskType));
  if (earlier) earlier->handOver(notify);
  return tasks->addNotify(kBackupTaskType, notify);
}

int resumeBackupGroup(AsyncTaskMgr* tasks, int64_t contextId) {
  if (tasks == nullptr) return RC_NO_MEMORY;
  const int rc = tasks->resumeTask(kBackupGroup);
  if (rc == RC_OK) return rc;
  std::shared_ptr<st_AsyncTransRootNode> group;
  // Reopening suits a paused group only. When the lookup fails or the group has another status,
  // the caller gets the error of the resume, not that of the lookup.
  if (tasks->getTask(kBackupGroup, group) != RC_OK || !group || group->status != ATS_Paused) return rc;
  // A group with a file table failed to resume for another reason.
  if (tasks->getDetailTasksCount(kBackupGroup, ATS_Paused | ATS_Failed) != RC_TASK_NOT_FOUND) return rc;
  return tasks->beginAddAsyncTasks(kBackupGroup, contextId, kBackupTaskType);
}

int BackupAllTransTaskImpl::uploadFile(const std::wstring& localPath, const int64_t& remoteParentId,
                                       const int64_t& size) {
  AsyncTaskMgr* tasks = transfers_;
  if (tasks == nullptr) return RC_NO_MEMORY;
  uploadQueueHook().call(localPath);
  auto param = std::make_shared<st_AsyncUploadTaskParam>();
  param->localPath = localPath;
  param->fileType = 1;
  param->size = size;
  param->remoteParentId = remoteParentId;
  return tasks->addAsyncUploadTasks(kBackupGroup, {param});
}

int BackupAllTransTaskImpl::uploadFiles(const BATaskNode& folder, const std::map<std::wstring, int64_t>& files) {
  AsyncTaskMgr* tasks = transfers_;
  if (tasks == nullptr) return RC_NO_MEMORY;
  uploadQueueHook().call(folder.path);
  std::list<std::shared_ptr<st_AsyncUploadTaskParam>> params;
  // The map holds bare names, so each is joined to the folder: "a.txt" in "C:\docs" is queued as
  // "C:\docs\a.txt". An empty map still reaches the engine, with an empty list.
  for (const auto& file : files) {
    auto param = std::make_shared<st_AsyncUploadTaskParam>();
    param->localPath = folder.path + L"\\" + file.first;
    param->fileType = 1;
    param->size = file.second;
    param->remoteParentId = folder.remoteId;
    params.push_back(param);
  }
  return tasks->addAsyncUploadTasks(kBackupGroup, params);
}

void BackupAllTransTaskImpl::stopNotifyWriter() {
  // The lock holds the observer for the length of the call, even if its other owners let go
  // meanwhile.
  if (std::shared_ptr<BackupTransNotify> notify = notify_.lock()) notify->stopWriting();
}

void BackupAllTransTaskImpl::setStatusRecord(BackupAllTaskInfo* info) {
  if (std::shared_ptr<BackupTransNotify> notify = notify_.lock()) notify->setStatusRecord(info);
}

void BackupAllTransTaskImpl::setWrittenHook(std::function<void()> hook) {
  if (std::shared_ptr<BackupTransNotify> notify = notify_.lock()) notify->setWrittenHook(std::move(hook));
}
