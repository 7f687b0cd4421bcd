// The creation of one local folder of a download; an existing folder counts
// as created.
//
// The task builds it with its context, adds its observers, hands it the data
// table and calls transmit, then complete. Observers receive the
// implementation object as their ITransmit; its getTransTask gives the same
// task as this wrapper's.
#pragma once

#include <list>
#include <memory>

#include "common/transfer/ITransmit.h"

struct TaskManagers;
class UserContext;

class VDCOMMON_API LocalCreateFolder : public ITransmit {
 public:
  class Impl;

  LocalCreateFolder(UserContext* context, TransTask* task);
  // With the managers of `context` that the task took when it was made.
  LocalCreateFolder(UserContext* context, TransTask* task, const TaskManagers& managers);
  // Slot 0: releases the implementation.
  ~LocalCreateFolder() override;
  LocalCreateFolder(const LocalCreateFolder&) = delete;
  LocalCreateFolder& operator=(const LocalCreateFolder&) = delete;

  // Slots 1 to 5, forwarded to the implementation.
  int transmit() override;
  int complete() override;
  void addNotify(std::shared_ptr<ITransmitNotify> notify) override;
  std::list<std::shared_ptr<ITransmitNotify>>& getNotifies() override;
  void setSerializer(TransDataTable* serializer) override;

 private:
  std::shared_ptr<Impl> impl_;
};
