// Shared set-up of the backup manager tests: the node-execution fixture (the
// fake cloud server, drive C:, the backup databases in C:\user) with a task
// manager double that plays the transfer engine for the backup group: it
// records pauses and resumes, and completes the queued uploads on request.
#pragma once

#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "extensions/backup/BackupAllMgr.h"
#include "net/records/Records.h"
#include "tests/extensions/test_backupnode_exec_support.h"

namespace backupmgrtest {

using namespace backupexectest;

class EngineDouble : public RecordingTaskMgr {
 public:
  int pauseTask(const std::wstring& group) override {
    std::lock_guard<std::mutex> guard(lock);
    paused.push_back(group);
    return 0;
  }
  int resumeTask(const std::wstring& group) override {
    std::lock_guard<std::mutex> guard(lock);
    resumed.push_back(group);
    return 0;
  }

  // Queued uploads wait in the engine until completeUploads() ends them.
  int getDetailTasksCount(const std::wstring& group, int statusMask) override {
    if ((statusMask & 16) != 0) return RecordingTaskMgr::getDetailTasksCount(group, statusMask);
    std::lock_guard<std::mutex> guard(lock);
    int waiting = 0;
    for (const auto& batch : uploadBatches) waiting += static_cast<int>(batch.size());
    return waiting;
  }

  // Completes every queued upload as one the server already holds (the
  // engine's batch pre-upload answer); returns the paths completed.
  std::vector<std::wstring> completeUploads() {
    std::vector<std::list<std::shared_ptr<st_AsyncUploadTaskParam>>> batches;
    std::shared_ptr<ITransmitNotify> notify;
    {
      std::lock_guard<std::mutex> guard(lock);
      batches.swap(uploadBatches);
      notify = registered;
    }
    std::vector<std::wstring> done;
    for (const auto& batch : batches) {
      if (batch.empty() || !notify) continue;
      auto detail = std::make_shared<st_AsyncTransDetailNode>();
      detail->source = batch.front()->localPath;
      detail->parent = std::to_wstring(batch.front()->remoteParentId);
      std::vector<FileItem> items;
      for (const auto& param : batch) {
        FileItem item;
        const size_t slash = param->localPath.rfind(L'\\');
        item.name = Utility::wideToUtf8(param->localPath.substr(slash + 1));
        item.size = param->size;
        item.parent = param->remoteParentId;
        item.id = ++nextId;
        items.push_back(item);
        done.push_back(param->localPath);
      }
      notify->batchPreuploadNotify(detail, {}, items, {});
    }
    std::lock_guard<std::mutex> guard(lock);
    completed.insert(completed.end(), done.begin(), done.end());
    return done;
  }

  std::vector<std::wstring> paused;
  std::vector<std::wstring> completed;
  std::atomic<int64_t> nextId{900000};
};

class ManagerFixture : public ExecFixture {
 protected:
  ManagerFixture() {
    // The engine double replaces the fixture's recorder in the context.
    delete tasks;
    engine = new EngineDouble();
    tasks = engine;
    UserContextTestAccess::setAsyncTaskMgr(*context, engine);
  }
  ~ManagerFixture() override { BackupAllMgr::releaseInstance(); }

  BackupAllMgr* manager() { return BackupAllMgr::getInstance(context); }
  BackupAllTaskInfo* info() { return manager()->getTaskInfo(); }

  // Runs the engine double until the live status is `status`.
  bool runUntilStatus(int status, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return vendrel::test::waitUntil(
        [&] {
          engine->completeUploads();
          return info()->status == status;
        },
        timeout);
  }

  int storedStatus() {
    BackupAllTaskNode row;
    EXPECT_EQ(0, taskDb().getNode(row));
    return row.status;
  }

  static void writeAt(const std::string& native, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(native).parent_path());
    vendrel::test::writeFile(native, content);
  }

  EngineDouble* engine = nullptr;  // owned by the context
};

}  // namespace backupmgrtest
