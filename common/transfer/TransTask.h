// One task of the transfer engine's thread pools: runs one ITransmit for one
// detail record. Observers reach the record through getDetailNode().
#pragma once

#include <list>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "common/VDCommonExport.h"
#include "common/transfer/TransTaskRecords.h"
#include "foundation/ZOLTThreadPool.h"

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
};
