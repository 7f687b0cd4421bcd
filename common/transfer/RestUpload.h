// The upload of one local file to the cloud server: a pre-upload, then the
// whole file in one request or numbered parts on one or four part threads
// and a commit; an interrupted upload resumes with the parts the server
// does not hold yet.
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

class VDCOMMON_API RestUpload : public ITransmit {
 public:
  class Impl;

  RestUpload(UserContext* context, TransTask* task);
  // With the managers of `context` that the task took when it was made.
  RestUpload(UserContext* context, TransTask* task, const TaskManagers& managers);
  // Slot 0: releases the implementation.
  ~RestUpload() override;
  RestUpload(const RestUpload&) = delete;
  RestUpload& operator=(const RestUpload&) = delete;

  // Slots 1 to 5, forwarded to the implementation.
  int transmit() override;
  int complete() override;
  void addNotify(std::shared_ptr<ITransmitNotify> notify) override;
  std::list<std::shared_ptr<ITransmitNotify>>& getNotifies() override;
  void setSerializer(TransDataTable* serializer) override;

 private:
  std::shared_ptr<Impl> impl_;
};
