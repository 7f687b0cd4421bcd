// Doubles of the transfer engine and the backup manager for the backup
// transfer tests: a task manager that records what it is given, a transfer
// operation and task of one detail row, and a manager with a status record.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/ITransmit.h"
#include "common/transfer/ITransmitNotify.h"
#include "common/transfer/TransTask.h"
#include "extensions/backup/BackupAllMgr.h"
#include "tests/support/AsyncTaskMgrDouble.h"

namespace backupnodetest {

// Stands in for the transfer engine and the backup manager, so that backup code can run without
// moving a file. The task manager stores the listener, upload batches and error deletions it is
// handed, and answers from fields the test sets beforehand. A test can take the registered
// listener back out and drive it with a task built around one detail row, plus a transfer
// operation that only changes status. The recording methods share one non-recursive mutex, which
// derived doubles lock too, so none of them may call another while holding it.
class FakeAsyncTaskMgr : public testsupport::AsyncTaskMgrDouble {
 public:
  FakeAsyncTaskMgr() : AsyncTaskMgrDouble(0) {}
  int addNotify(int type, std::shared_ptr<ITransmitNotify> notify) override {
    std::lock_guard<std::mutex> guard(lock);
    notifyType = type;
    registered = notify;
    return 0;
  }
  // Ignores the type asked for and returns the listener of the latest addNotify, or null before
  // the first.
  std::shared_ptr<ITransmitNotify> getNotify(int) override { return registered; }
  int addAsyncUploadTasks(const std::wstring& group,
                          const std::list<std::shared_ptr<st_AsyncUploadTaskParam>>& params) override {
    {
      // The inner scope frees the mutex before onUpload runs; a callback that reaches
      // deleteErrorTask or getErrorTasks would otherwise lock it twice on one thread.
      std::lock_guard<std::mutex> guard(lock);
      uploadGroup = group;
      uploadBatches.push_back(params);
    }
    if (onUpload) onUpload();  // e.g. an upload that ends before the call returns
    // Read after the callback, so onUpload can still change the result. The batch stays recorded
    // even when this is an error code.
    return uploadResult;
  }
  int deleteErrorTask(const std::wstring& group, std::wstring source) override {
    std::lock_guard<std::mutex> guard(lock);
    // Recorded even if no such row is kept: group "g" and source "C:\a.txt" give "g|C:\a.txt",
    // while erasing an absent source does nothing.
    deletedErrors.push_back(group + L"|" + source);
    failedRows.erase(source);
    return 0;
  }
  // The failed transfers the engine keeps (failedRows), with status 16.
  int getErrorTasks(const std::wstring&, std::list<std::shared_ptr<st_AsyncTransDetailNode>>& out,
                    TaskPage*) override {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& source : failedRows) {
      auto node = std::make_shared<st_AsyncTransDetailNode>();
      node->source = source;
      node->status = 16;
      // Appends without clearing, so rows already in the caller's list remain.
      out.push_back(node);
    }
    return failedRows.empty() ? RC_TASK_NOT_FOUND : 0;
  }

  std::function<void()> onUpload;
  std::mutex lock;
  int notifyType = 0;
  std::shared_ptr<ITransmitNotify> registered;
  std::wstring uploadGroup;
  // One entry per call, in call order, whereas uploadGroup keeps just the last group.
  std::vector<std::list<std::shared_ptr<st_AsyncUploadTaskParam>>> uploadBatches;
  int uploadResult = 0;
  std::vector<std::wstring> deletedErrors;
  // Being a set, it holds a source once and lists rows in sorted order.
  std::set<std::wstring> failedRows;  // sources of the failed transfers kept
};

// The task of one detail row.
class FakeTransTask : public TransTask {
 public:
  FakeTransTask(const std::wstring& source, int64_t size, int type = 64) {
    detail = std::make_shared<st_AsyncTransDetailNode>();
    detail->source = source;
    size_t slash = source.rfind(L'\\');
    detail->name = slash == std::wstring::npos ? source : source.substr(slash + 1);
    detail->size = size;
    // The type is stored on the root node, so one must exist before the next line.
    detail->rootNode = std::make_shared<st_AsyncTransRootNode>();
    detail->rootNode->type = type;
  }
  void run() override {}
  std::shared_ptr<st_AsyncTransDetailNode>& getDetailNode() override { return detail; }
  std::list<std::shared_ptr<ITransmitNotify>>& getNotifies() override { return notifies; }

  std::shared_ptr<st_AsyncTransDetailNode> detail;
  std::list<std::shared_ptr<ITransmitNotify>> notifies;
};

class FakeTransmit : public ITransmit {
 public:
  explicit FakeTransmit(TransTask* task) : ITransmit(task) {}
  int transmit() override { return 0; }
  int complete() override {
    // Completion is purely this status change, as transmit() moves no data.
    setStatus(TRANSMIT_COMPLETED);
    return 0;
  }
};

// A manager with a status record and nothing else.
class FakeBackupMgr : public BackupAllMgr {
 public:
  int stopBackupTask(bool) override { return 0; }
  int setBackupTask(const std::list<std::wstring>&, const std::list<std::wstring>&, int, const std::wstring&,
                    const std::wstring&) override {
    return 0;
  }
  int closeBackupTask() override { return 0; }
  int checkBackupTask() override {
    ++checks;
    return 0;
  }
  int pauseBackupTask() override { return 0; }
  int resumeBackupTask() override { return 0; }
  int restartBackupTask() override { return 0; }
  int getFailedList(std::list<BATaskNode>&, int, int) override { return 0; }
  int ignoreFailedNode(const BATaskNode&) override { return 0; }
  // Points into this object: the caller must not delete it or use it after the manager is gone,
  // and changes made through it show in info.
  BackupAllTaskInfo* getTaskInfo() override { return &info; }
  int updateNextStartTime(std::wstring, int64_t) override { return 0; }
  int selectNextStartTime(int64_t&) override { return 0; }
  void markTaskChanged() override {}
  void markBackupTypeChanged(bool) override {}
  int getPathInfo(std::set<std::wstring>&, std::set<std::wstring>&) override { return 0; }
  void setRootName(const std::wstring&) override {}
  bool isFirstTimeStarted() override { return false; }
  std::wstring getProgress(const std::wstring&) override { return std::wstring(); }
  int getBackupType() override { return 0; }
  std::vector<BackupLogInfo> getLogs() override { return {}; }

  BackupAllTaskInfo info;
  int checks = 0;
};

}  // namespace backupnodetest
