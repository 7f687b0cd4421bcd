// A transfer-task manager that does nothing, for test doubles to derive
// from: life cycle and observers succeed, counts are 0, and every other
// operation answers the value given at construction. A double overrides
// only the operations its test records or scripts.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/ITransmitNotify.h"

namespace testsupport {

// Gives each operation a fixed result without looking at its arguments, so a call leaves no trace
// for a later one to see. The only state is the answer set at construction, which the task
// operations share; life cycle, observer and count methods bypass it. Output parameters are never
// written, so a caller finds in them whatever it put there.
class AsyncTaskMgrDouble : public AsyncTaskMgr {
 public:
  // With no argument the task operations return -1; AsyncTaskMgrDouble(0) makes them return 0,
  // while the counts stay 0 either way.
  explicit AsyncTaskMgrDouble(int answer = -1) : answer_(answer) {}

  int init() override { return 0; }
  int uninit() override { return 0; }
  // The observer is not kept: the by-value pointer is dropped on return, so getNotify gives null
  // even after a successful add.
  int addNotify(int, std::shared_ptr<ITransmitNotify>) override { return 0; }
  std::shared_ptr<ITransmitNotify> getNotify(int) override { return nullptr; }
  int upload(const std::wstring&, const FileObjectId&, const FileObjectId&, int) override { return answer_; }
  int download(const std::wstring&, const FileObjectId&, const FileObjectId&, int64_t, int) override {
    return answer_;
  }
  int uploads(const std::list<std::shared_ptr<st_AsyncUploadTaskParamEx>>&, int, int64_t) override { return answer_; }
  int downloads(const std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>>&, int, int64_t) override {
    return answer_;
  }
  int beginAddAsyncTasks(const std::wstring&, int64_t, int) override { return answer_; }
  int addAsyncUploadTasks(const std::wstring&, const std::list<std::shared_ptr<st_AsyncUploadTaskParam>>&) override {
    return answer_;
  }
  int addAsyncDownloadTasks(const std::wstring&,
                            const std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>>&) override {
    return answer_;
  }
  int endAddAsyncTasks(const std::wstring&, int) override { return answer_; }
  // A derived class that overrides just one pauseTask overload hides the other for calls made
  // through its own type; a using declaration brings it back. The same goes for the other
  // overloaded names.
  int pauseTask(int) override { return answer_; }
  int pauseTask(const std::wstring&) override { return answer_; }
  int resumeTask(int) override { return answer_; }
  int resumeTask(const std::wstring&) override { return answer_; }
  int deleteTask(int) override { return answer_; }
  int deleteTask(const std::wstring&) override { return answer_; }
  // Even when the answer is 0 the node pointer stays as passed, so a test that needs a task must
  // override this.
  int getTask(const std::wstring&, std::shared_ptr<st_AsyncTransRootNode>&) override { return answer_; }
  int getTasks(int, std::list<std::shared_ptr<st_AsyncTransRootNode>>&, TaskPage*) override { return answer_; }
  int getDetailTasksCount(const std::wstring&, int) override { return 0; }
  int getTasksCount(int) override { return 0; }
  int getErrorTasks(const std::wstring&, std::list<std::shared_ptr<st_AsyncTransDetailNode>>&, TaskPage*) override {
    return answer_;
  }
  int getErrorTasksCount(const std::wstring&) override { return 0; }
  int deleteErrorTask(const std::wstring&, std::wstring) override { return answer_; }
  int deleteHistoricalTask() override { return answer_; }
  int deleteHistoricalTask(const std::wstring&) override { return answer_; }
  int getHistoricalTask(const std::wstring&, std::shared_ptr<st_AsyncTransCompleteNode>&) override { return answer_; }
  int getHistoricalTasks(std::list<std::shared_ptr<st_AsyncTransCompleteNode>>&, TaskPage*) override {
    return answer_;
  }
  int addHistoricalTask(const std::shared_ptr<st_AsyncTransCompleteNode>&) override { return answer_; }
  int deleteTasks(const std::wstring&, const std::list<std::wstring>&) override { return answer_; }
  // The status behind the pointer is left unset; a caller should initialise it before reading.
  int getTaskStatus(int, int*) override { return answer_; }

 protected:
  // Protected so that overrides can fall back on the same answer; const, so it holds for the
  // object's whole life.
  const int answer_;
};

}  // namespace testsupport
