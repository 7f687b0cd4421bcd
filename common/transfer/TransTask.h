// One task of the transfer engine's thread pools: runs one ITransmit for one
// detail record. Observers reach the record through getDetailNode().
//
// TransTaskImpl chooses the operation from the root's type and the row's file
// type (an upload or a remote folder for types 1, 16, 32 and 64, a download or
// a local folder for type 2), hands it the observers and the data table, runs
// it, and logs the result when the pool completes the task.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/VDCommonExport.h"
#include "common/transfer/TaskManagers.h"
#include "common/transfer/TransTaskRecords.h"
#include "foundation/ZOLTThreadPool.h"

class ITransmit;
class ITransmitNotify;
class TransDataTable;
class UserContext;

class VDCOMMON_API TransTask : public CZOLTTask {
 public:
  TransTask();
  // Slot 0; slots 1 to 4 are the pool task's run and its three hooks.
  ~TransTask() override;

  // The transfer operations record a failure with its message ("retry task"
  // puts the task on the scheduler's retry list).
  using CZOLTTask::SetErrorAndMessage;
  using CZOLTTask::SetErrorMessage;

  // Slot 5: the detail record the task transfers.
  virtual std::shared_ptr<st_AsyncTransDetailNode>& getDetailNode() = 0;

  // Slot 6: the observers handed to the task's operation, in order.
  virtual std::list<std::shared_ptr<ITransmitNotify>>& getNotifies() = 0;

  // Builds the task of one detail row with its observers, its data table and
  // the pool's observer; the caller owns it. Implemented with the task body.
  static TransTask* create(UserContext* context, std::shared_ptr<st_AsyncTransDetailNode>& node,
                           TransDataTable* dataTable, std::list<std::shared_ptr<ITransmitNotify>>& notifies,
                           boost::shared_ptr<CZOLTNotify> poolNotify);

  // A step that takes the task's row (or rows it settled) out of the task
  // tables. The completion bookkeeping, the first observer, holds such
  // steps back until every observer of the task has the result: the row
  // goes only once its result is delivered (see TransTaskScheduler.h). Both run
  // on the task's own thread, in the operation's complete().
  void afterObserversKnow(std::function<void()> step);
  // Runs the held steps in the order held, once.
  void runHeldSteps();

 private:
  std::vector<std::function<void()>> heldSteps_;  // the task's thread only
};

class VDCOMMON_API TransTaskImpl : public TransTask {
 public:
  // Copies the node pointer and the observer list, keeps the context and the
  // data table (neither owned) with the managers of the context that its
  // operation will use, and installs `poolNotify` as the task's observer.
  TransTaskImpl(UserContext* context, std::shared_ptr<st_AsyncTransDetailNode>& node, TransDataTable* dataTable,
                std::list<std::shared_ptr<ITransmitNotify>>& notifies, boost::shared_ptr<CZOLTNotify> poolNotify);
  ~TransTaskImpl() override;
  TransTaskImpl(const TransTaskImpl&) = delete;
  TransTaskImpl& operator=(const TransTaskImpl&) = delete;

  // Builds the row's operation and runs transmit, then complete. A root type
  // the engine does not know fails the task with -1000.
  void run() override;

  std::shared_ptr<st_AsyncTransDetailNode>& getDetailNode() override;
  std::list<std::shared_ptr<ITransmitNotify>>& getNotifies() override;

  // The context the task transfers in. Used only while run() runs: the
  // operation ends with run(), so a completed task, or a cancelled one that
  // never ran, holds nothing of the context.
  UserContext* getUserContext() const { return context_; }

 protected:
  // Logs the outcome: success at trace level, error or cancel with the
  // task's code and message.
  void doEnterComplete() override;

 private:
  UserContext* context_;
  // The managers of context_ that the operation uses, taken when the task
  // is made.
  const TaskManagers managers_;
  TransDataTable* dataTable_;
  std::list<std::shared_ptr<ITransmitNotify>> notifies_;
  std::shared_ptr<st_AsyncTransDetailNode> node_;
  std::unique_ptr<ITransmit> transmit_;
};
