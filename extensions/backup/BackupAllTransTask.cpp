#include "extensions/backup/BackupAllTransTask.h"

#include <atomic>
#include <list>
#include <mutex>
#include <utility>

#include "common/context/UserContext.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/TransTaskRecords.h"
#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupTransNotify.h"
#include "foundation/ResultCodes.h"

namespace {

std::atomic<bool> uploadQueueHookSet{false};

std::mutex& uploadQueueHookLock() {
  static std::mutex lock;
  return lock;
}

BackupUploadQueueHook& uploadQueueHook() {
  static BackupUploadQueueHook hook;
  return hook;
}

// Calls the hook a test set, outside the lock: it may block.
void callUploadQueueHook(const std::wstring& path) {
  if (!uploadQueueHookSet.load(std::memory_order_acquire)) return;
  BackupUploadQueueHook hook;
  {
    std::lock_guard<std::mutex> guard(uploadQueueHookLock());
    hook = uploadQueueHook();
  }
  if (hook) hook(path);
}

}  // namespace

void setBackupUploadQueueHookForTests(BackupUploadQueueHook hook) {
  std::lock_guard<std::mutex> guard(uploadQueueHookLock());
  uploadQueueHookSet.store(static_cast<bool>(hook), std::memory_order_release);
  uploadQueueHook() = std::move(hook);
}

BackupAllTransTask::~BackupAllTransTask() = default;

BackupAllTransTask* BackupAllTransTask::create(UserContext* context) {
  return new BackupAllTransTaskImpl(context, BackupAllDbMgr::lookup(context));
}

BackupAllTransTaskImpl::BackupAllTransTaskImpl(UserContext* context, BackupAllDbMgr& dbs)
    : context_(context), dbs_(dbs) {}

BackupAllTransTaskImpl::~BackupAllTransTaskImpl() = default;

int BackupAllTransTaskImpl::registerNotify() {
  AsyncTaskMgr* tasks = context_ ? context_->getAsyncTaskMgr() : nullptr;
  if (tasks == nullptr) return RC_NO_MEMORY;
  std::shared_ptr<BackupTransNotify> notify = std::make_shared<BackupTransNotify>(context_, dbs_);
  notify_ = notify;
  return tasks->addNotify(kBackupTaskType, notify);
}

int BackupAllTransTaskImpl::uploadFile(const std::wstring& localPath, const int64_t& remoteParentId,
                                       const int64_t& size) {
  AsyncTaskMgr* tasks = context_ ? context_->getAsyncTaskMgr() : nullptr;
  if (tasks == nullptr) return RC_NO_MEMORY;
  callUploadQueueHook(localPath);
  auto param = std::make_shared<st_AsyncUploadTaskParam>();
  param->localPath = localPath;
  param->fileType = 1;
  param->size = size;
  param->remoteParentId = remoteParentId;
  return tasks->addAsyncUploadTasks(kBackupGroup, {param});
}

int BackupAllTransTaskImpl::uploadFiles(const BATaskNode& folder, const std::map<std::wstring, int64_t>& files) {
  AsyncTaskMgr* tasks = context_ ? context_->getAsyncTaskMgr() : nullptr;
  if (tasks == nullptr) return RC_NO_MEMORY;
  callUploadQueueHook(folder.path);
  std::list<std::shared_ptr<st_AsyncUploadTaskParam>> params;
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
  if (std::shared_ptr<BackupTransNotify> notify = notify_.lock()) notify->stopWriting();
}

void BackupAllTransTaskImpl::setStatusRecord(BackupAllTaskInfo* info) {
  if (std::shared_ptr<BackupTransNotify> notify = notify_.lock()) notify->setStatusRecord(info);
}

void BackupAllTransTaskImpl::setWrittenHook(std::function<void()> hook) {
  if (std::shared_ptr<BackupTransNotify> notify = notify_.lock()) notify->setWrittenHook(std::move(hook));
}
