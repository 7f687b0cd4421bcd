// The observer that turns the results and the progress of the transfer
// operations into rows of the task tables and into notifications: finished
// files and folders leave the tables (a finished single-file group is
// recorded as completed), the children of a created folder get their final
// parent, failed rows are marked with the task's code, progress is added to
// the group's transferred size (with a notification at most once a second),
// and the small files waiting for a batch are pre-uploaded 50 at a time when
// their virtual parent has been uploaded.
//
// One instance per task; the scheduler adds it before the observer
// registered for the task's type.
#pragma once

#include <memory>

#include "common/transfer/ITransmitNotify.h"

struct TaskManagers;
class TransTableMgr;
class UserContext;

class VDCOMMON_API CommonTransmitNotify : public ITransmitNotify {
 public:
  class Impl;

  // With the managers of `context`, taken here.
  CommonTransmitNotify(UserContext* context, TransTableMgr* tables);
  // With the engine context's managers, which the scheduler takes when it
  // queues the task (not owned; they outlive the observer; a null one: nothing
  // is posted, filtered or sent).
  CommonTransmitNotify(TransTableMgr* tables, const TaskManagers& managers);
  // Slot 0.
  ~CommonTransmitNotify() override;

  // Slot 1: the bookkeeping of a completed operation; -9201 without an
  // implementation.
  int notify(ITransmit* transmit, const FILE_DIR_INFO& local, const FILE_DIR_INFO& remote) override;
  // Slot 3: progress bookkeeping.
  void notifyProgress(ITransmit* transmit, int64_t transferred, int64_t increment, int64_t sizeIncrement) override;

 private:
  std::shared_ptr<Impl> impl_;
};
