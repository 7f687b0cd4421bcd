// The transfer-task manager of the own space: turns requests into root and
// detail rows of the task tables, starts and stops the scanner and the
// scheduler with the work mode, and answers the list queries. It transfers
// nothing itself. The RPC services' threads make requests and queries; the
// work-mode manager's job thread starts and stops the workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/context/WorkModeMgr.h"
#include "common/VDCommonExport.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/OutlookTransmitNotify.h"
#include "common/transfer/TransRootTable.h"
#include "foundation/ThreadAnnotations.h"

class ConfigureMgr;
class OwnerContexts;
class WorkModeListeners;
class OutlookTable;
class TransDetailTable;
class TransTableMgr;
class TransTaskScanner;
class TransTaskScheduler;

class VDCOMMON_API AsyncTaskMgrImpl : public AsyncTaskMgr, public IWorkModeChangeNotify {
 public:
  // Longest group id accepted (a UUID with braces has 38 characters).
  static constexpr size_t kMaxGroupIdLength = 128;

  // The context whose tables it keeps, that context's configuration (the
  // data folder), its share-link request (the mail attachments' links), the
  // contexts of the owners whose tasks it runs, and the listener list of
  // the context's work-mode manager, which it joins at init and leaves when
  // it goes (null: it follows no work mode).
  AsyncTaskMgrImpl(UserContext* context, ConfigureMgr* configure, ShareLinkFetch shareLink,
                   std::shared_ptr<OwnerContexts> owners, WorkModeListeners* workModes);
  ~AsyncTaskMgrImpl() override;

  int init() override;
  int uninit() override;
  int addNotify(int type, std::shared_ptr<ITransmitNotify> notify) override;
  std::shared_ptr<ITransmitNotify> getNotify(int type) override;

  int upload(const std::wstring& group, const FileObjectId& local, const FileObjectId& remoteParent,
             int type) override;
  int download(const std::wstring& group, const FileObjectId& remote, const FileObjectId& localParent, int64_t size,
               int type) override;
  int uploads(const std::list<std::shared_ptr<st_AsyncUploadTaskParamEx>>& params, int type,
              int64_t userId) override;
  int downloads(const std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>>& params, int type,
                int64_t userId) override;
  int beginAddAsyncTasks(const std::wstring& group, int64_t userId, int type) override;
  int addAsyncUploadTasks(const std::wstring& group,
                          const std::list<std::shared_ptr<st_AsyncUploadTaskParam>>& params) override;
  int addAsyncDownloadTasks(const std::wstring& group,
                            const std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>>& params) override;
  int endAddAsyncTasks(const std::wstring& group, int type) override;

  int pauseTask(int type) override;
  int pauseTask(const std::wstring& group) override;
  int resumeTask(int type) override;
  int resumeTask(const std::wstring& group) override;
  int deleteTask(int type) override;
  int deleteTask(const std::wstring& group) override;

  int getTask(const std::wstring& group, std::shared_ptr<st_AsyncTransRootNode>& task) override;
  int getTasks(int type, std::list<std::shared_ptr<st_AsyncTransRootNode>>& tasks, TaskPage* page) override;
  int getDetailTasksCount(const std::wstring& group, int statusMask) override;
  int getTasksCount(int type) override;
  int getErrorTasks(const std::wstring& group, std::list<std::shared_ptr<st_AsyncTransDetailNode>>& tasks,
                    TaskPage* page) override;
  int getErrorTasksCount(const std::wstring& group) override;
  int deleteErrorTask(const std::wstring& group, std::wstring source) override;
  int deleteHistoricalTask() override;
  int deleteHistoricalTask(const std::wstring& group) override;
  int getHistoricalTask(const std::wstring& group, std::shared_ptr<st_AsyncTransCompleteNode>& task) override;
  int getHistoricalTasks(std::list<std::shared_ptr<st_AsyncTransCompleteNode>>& tasks, TaskPage* page) override;
  int addHistoricalTask(const std::shared_ptr<st_AsyncTransCompleteNode>& task) override;
  int deleteTasks(const std::wstring& group, const std::list<std::wstring>& sources) override;
  int getTaskStatus(int type, int* status) override;

  // Same as downloads, without the download-kind markers.
  virtual int downloadsback(const std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>>& params, int type,
                            int64_t userId);

  // The work-mode reaction: 1 stops the threads, 0 restores interrupted rows
  // and starts them; -1000 for any other mode.
  int changeWorkMode(const int& mode) override;

  // True when `group` can name a task group: 1 to kMaxGroupIdLength letters,
  // digits, '-', '_', '{', '}' or '.' (it becomes part of a file name).
  static bool isValidGroupId(const std::wstring& group);

  // The task-table folder of the manager (empty before init).
  std::wstring tablesFolder() const EXCLUDES(folderLock_);

  // The groups of the types of `typeMasks` (no backup bit) as the common
  // root table keeps them listed in memory (TransRootTable::readListing):
  // the same groups, values and order as getTasks of each mask gives.
  // -1 before init or when the table is missing, -1000 for a backup mask.
  int readTaskListing(TransRootTable::ListHeadWriter writer, const std::vector<int>& typeMasks,
                      const std::function<void(size_t, size_t)>& begin,
                      const std::function<void(const TransRootTable::ListedTask&)>& visit);

 private:
  int downloadsImpl(const std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>>& params, int type, int64_t userId,
                    bool markKinds);
  // Sets the running rows of a root table back to waiting (the detail rows
  // of its folder groups first).
  int restoreTable(TransRootTable* table);
  // Deletes the temporary files that the group's unfinished downloads left
  // beside their targets; call before the rows go.
  void removeDownloadLeftovers(const std::shared_ptr<st_AsyncTransRootNode>& root);
  // Deletes the resumable states (block plans, upload addresses) of a
  // deleted group, unless a root row of that id is still in a root table.
  // Call after its root row went; a failure is logged only.
  void removeGroupData(const std::wstring& group);
  TransTableMgr* tables() const { return tables_.load(); }
  // The group's detail table when its database exists; never creates one.
  std::shared_ptr<TransDetailTable> existingDetailTable(const std::wstring& group) EXCLUDES(folderLock_);
  // The scheduler, kept alive for the caller while uninit may drop it.
  std::shared_ptr<TransTaskScheduler> scheduler() const { return std::atomic_load(&scheduler_); }
  // Ends the idle pauses of the scan and schedule threads: rows were added
  // or set waiting.
  void wakeWorkers();
  // The context of the user a request names, as the hub lists it; null
  // when there is none. The task's rows are written for that context when
  // the task is queued.
  UserContext* contextOf(int64_t userId);
  // Wakes the workers when the call that made it returns, whatever it
  // returns (a wake with nothing new costs one pass).
  struct WakeWorkersOnReturn {
    AsyncTaskMgrImpl* engine;
    ~WakeWorkersOnReturn() { engine->wakeWorkers(); }
  };

  locking::Mutex lock_;
  UserContext* context_;
  ConfigureMgr* configure_;
  ShareLinkFetch shareLink_;
  const std::shared_ptr<OwnerContexts> owners_;
  WorkModeListeners* const workModes_;
  bool initialised_ GUARDED_BY(lock_) = false;
  bool listening_ GUARDED_BY(lock_) = false;  // registered with the work-mode manager
  locking::Mutex notifyLock_;
  std::map<int, std::shared_ptr<ITransmitNotify>> notifies_ GUARDED_BY(notifyLock_);
  std::atomic<TransTableMgr*> tables_{nullptr};
  // Read without lock_ by wakeWorkers, so replaced only atomically.
  std::shared_ptr<TransTaskScanner> scanner_;
  std::shared_ptr<TransTaskScheduler> scheduler_;
  std::unique_ptr<OutlookTable> outlook_ GUARDED_BY(lock_);
  // A leaf lock: init sets the folder under lock_ too, and the queries read
  // it with or without lock_ held.
  mutable locking::Mutex folderLock_ ACQUIRED_AFTER(lock_);
  std::wstring folder_ GUARDED_BY(folderLock_);
};
