// The download of one remote file into a local folder, in blocks fetched on
// one or four block threads into a preallocated temporary sibling of the
// target, which takes the target's name only once every byte arrived; an
// interrupted download resumes with the blocks not done yet.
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

class VDCOMMON_API RestDownload : public ITransmit {
 public:
  class Impl;

  RestDownload(UserContext* context, TransTask* task);
  // With the managers of `context` that the task took when it was made.
  RestDownload(UserContext* context, TransTask* task, const TaskManagers& managers);
  // Slot 0: releases the implementation.
  ~RestDownload() override;
  RestDownload(const RestDownload&) = delete;
  RestDownload& operator=(const RestDownload&) = delete;

  // Slots 1 to 5, forwarded to the implementation.
  int transmit() override;
  int complete() override;
  void addNotify(std::shared_ptr<ITransmitNotify> notify) override;
  std::list<std::shared_ptr<ITransmitNotify>>& getNotifies() override;
  void setSerializer(TransDataTable* serializer) override;

 private:
  std::shared_ptr<Impl> impl_;
};
