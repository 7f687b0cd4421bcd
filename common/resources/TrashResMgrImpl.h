#pragma once
// The trash manager's implementation. The operations run on the caller's
// thread, one REST exchange each. Background workers, each on a thread of its
// own: a path worker per listing, which announces the former path of every
// listed item, and one poller that follows the running delete-all or
// restore-all task until it ends. The id of that task is the manager's only
// shared state, under its own lock; the worker handles have another.
//
// The manager keeps every worker it started and, when it ends, interrupts
// them all and waits for each, so no worker outlives it.
#include <list>
#include <memory>
#include <string>

#include "common/context/Inspect.h"
#include "common/resources/TrashResMgr.h"
#include "common/resources/TrashWorker.h"
#include "foundation/ThreadAnnotations.h"

class NetworkMgr;
class NotifyMgr;

class TrashResMgrImpl : public TrashResMgr {
 public:
  // `notify` and `network` are the notification and the network manager of
  // its context (not owned; they outlive this manager; either may be null:
  // nothing is posted, or every request fails with RC_NO_MEMORY).
  TrashResMgrImpl(NotifyMgr* notify, NetworkMgr* network);
  // Interrupts the path workers, then the delete-all and the restore-all
  // poller, and waits for each.
  ~TrashResMgrImpl() override;

  int listTrashFile(int64_t ownerId, std::list<FileNodeInfo>& files, std::list<FolderNodeInfo>& folders, int64_t& total,
                    ListParam param) override EXCLUDES(workersLock_);
  int getFilePathNode(int64_t& ownerId, int64_t& nodeId, std::list<std::wstring>& names) override;
  int getFilePath(int64_t& ownerId, int64_t& nodeId, std::wstring& path) override;
  int deleteTrashFile(int64_t& ownerId, int64_t& nodeId) override;
  int deleteTrashFileAll(int64_t& ownerId, std::string& taskId) override;
  int deleteTrashFileBatch(int64_t& ownerId, std::vector<int64_t> nodeIds) override;
  int restoreTrashFile(int64_t& ownerId, int64_t& nodeId) override;
  int restoreTrashFileAll(int64_t& ownerId, std::string& taskId) override;
  int restoreTrashFileBatch(int64_t& ownerId, std::vector<int64_t> nodeIds, std::string& failedIds) override;
  int restoreTrashFileBatchToDestFolder(int64_t ownerId, int64_t destFolderId, const std::string& nodeIds) override;
  int recoverVirusFile(int64_t& ownerId, std::vector<int64_t> nodeIds, std::wstring& fileName, std::wstring& loginName,
                       int64_t userId) override;

  // Status queries of a delete-all or restore-all task that fail this many
  // times in a row end it as failed (415 or 412 with the last code as text
  // 1): about five minutes at the polling pace. A query answered 404 (the
  // server does not know the task) ends it so at once.
  static constexpr int kMaxFailedStatusQueries = 60;

  // State readers for the tests.
  VD_INSPECTOR std::string currentTaskId() EXCLUDES(taskLock_) {
    locking::MutexLock guard(taskLock_);
    return taskId_;
  }
  // Path workers still held (finished ones leave at the next listing).
  VD_INSPECTOR size_t pathWorkerCount() EXCLUDES(workersLock_) {
    locking::MutexLock guard(workersLock_);
    return pathWorkers_.size();
  }

 private:
  enum class AllTask { Delete, Restore };

  // The path worker: announces (410) the former path of each folder, then
  // of each file, stopping at an interruption.
  void queryTrashFilePath(TrashWorker& worker, int64_t ownerId, const std::list<FolderNodeInfo>& folders,
                          const std::list<FileNodeInfo>& files);
  // The pollers of the running delete-all and restore-all task.
  void queryDelTaskStatus(TrashWorker& worker);
  void queryResTaskStatus(TrashWorker& worker);
  // Follows the current task until the server no longer reports it as
  // running; false when interrupted first. `status` and `conflicts` receive
  // the last answer. `failure` is 0, or the code of the status query that
  // ended the task as failed (a 404, or the last of kMaxFailedStatusQueries
  // failures in a row).
  bool pollTask(TrashWorker& worker, const char* function, std::string& status, std::string& conflicts,
                int& failure);
  // Starts a delete-all or restore-all task and its poller.
  int startAllTask(AllTask kind, int64_t ownerId, std::string& taskId) EXCLUDES(taskLock_, workersLock_);
  // Posts a notification to the context's notification manager.
  void post(int code, const std::wstring& text1 = std::wstring(), const std::wstring& text2 = std::wstring());

  NotifyMgr* const notify_;
  NetworkMgr* const network_;

  locking::Mutex workersLock_;
  std::list<std::unique_ptr<TrashWorker>> pathWorkers_ GUARDED_BY(workersLock_);
  std::unique_ptr<TrashWorker> delPoller_ GUARDED_BY(workersLock_);
  std::unique_ptr<TrashWorker> resPoller_ GUARDED_BY(workersLock_);

  // The id of the server task being followed; empty when none.
  locking::Mutex taskLock_;
  std::string taskId_ GUARDED_BY(taskLock_);
};
