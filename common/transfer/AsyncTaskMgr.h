// The transfer-task manager of a user context: the entry point of the
// transfer engine for everything outside it. Obtained from the context and
// never deleted by its users. Other modules call it through its virtual
// slots, so their order never changes: new operations go at the end.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/VDCommonExport.h"
#include "common/transfer/TransTaskRecords.h"

class ITransmitNotify;
class UserContext;
struct FileObjectId;

class VDCOMMON_API AsyncTaskMgr {
 public:
  AsyncTaskMgr();
  AsyncTaskMgr(const AsyncTaskMgr&);
  AsyncTaskMgr& operator=(const AsyncTaskMgr&);
  virtual ~AsyncTaskMgr();  // slot 0

  // Slots 1 to 4: life cycle and the observer of each task type.
  virtual int init() = 0;
  virtual int uninit() = 0;
  virtual int addNotify(int type, std::shared_ptr<ITransmitNotify> notify) = 0;
  virtual std::shared_ptr<ITransmitNotify> getNotify(int type) = 0;

  // Slots 5 to 12: queueing transfers.
  virtual int upload(const std::wstring& group, const FileObjectId& local, const FileObjectId& remoteParent,
                     int type) = 0;
  virtual int download(const std::wstring& group, const FileObjectId& remote, const FileObjectId& localParent,
                       int64_t size, int type) = 0;
  virtual int uploads(const std::list<std::shared_ptr<st_AsyncUploadTaskParamEx>>& params, int type,
                      int64_t userId) = 0;
  virtual int downloads(const std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>>& params, int type,
                        int64_t userId) = 0;
  virtual int beginAddAsyncTasks(const std::wstring& group, int64_t userId, int type) = 0;
  virtual int addAsyncUploadTasks(const std::wstring& group,
                                  const std::list<std::shared_ptr<st_AsyncUploadTaskParam>>& params) = 0;
  virtual int addAsyncDownloadTasks(const std::wstring& group,
                                    const std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>>& params) = 0;
  virtual int endAddAsyncTasks(const std::wstring& group, int type) = 0;

  // Slots 13 to 18: pause, resume and delete by type or by group.
  virtual int pauseTask(int type) = 0;
  virtual int pauseTask(const std::wstring& group) = 0;
  virtual int resumeTask(int type) = 0;
  virtual int resumeTask(const std::wstring& group) = 0;
  virtual int deleteTask(int type) = 0;
  virtual int deleteTask(const std::wstring& group) = 0;

  // Slots 19 to 32: queries, error lists and the historical list.
  virtual int getTask(const std::wstring& group, std::shared_ptr<st_AsyncTransRootNode>& task) = 0;
  virtual int getTasks(int type, std::list<std::shared_ptr<st_AsyncTransRootNode>>& tasks, TaskPage* page) = 0;
  virtual int getDetailTasksCount(const std::wstring& group, int statusMask) = 0;
  virtual int getTasksCount(int type) = 0;
  virtual int getErrorTasks(const std::wstring& group, std::list<std::shared_ptr<st_AsyncTransDetailNode>>& tasks,
                            TaskPage* page) = 0;
  virtual int getErrorTasksCount(const std::wstring& group) = 0;
  virtual int deleteErrorTask(const std::wstring& group, std::wstring source) = 0;
  virtual int deleteHistoricalTask() = 0;
  virtual int deleteHistoricalTask(const std::wstring& group) = 0;
  virtual int getHistoricalTask(const std::wstring& group, std::shared_ptr<st_AsyncTransCompleteNode>& task) = 0;
  virtual int getHistoricalTasks(std::list<std::shared_ptr<st_AsyncTransCompleteNode>>& tasks, TaskPage* page) = 0;
  virtual int addHistoricalTask(const std::shared_ptr<st_AsyncTransCompleteNode>& task) = 0;
  virtual int deleteTasks(const std::wstring& group, const std::list<std::wstring>& sources) = 0;
  virtual int getTaskStatus(int type, int* status) = 0;

  // Builds the manager of a context; nothing is opened until init().
  // Implemented with the manager.
  static AsyncTaskMgr* create(UserContext* context);
};
