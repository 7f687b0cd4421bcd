/*
 * Holds the state that transfer operations share: the task, the observers, the data table and the
 * status. Its setters and getters take no lock. setFirstError stands apart as a free function
 * through which an operation reports a failure on its task.
 */
#include "common/transfer/ITransmit.h"


#include "common/transfer/ITransmitNotify.h"
#include "foundation/ZOLTThreadPool.h"
#include "foundation/ThreadAnnotations.h"

ITransmit::ITransmit(TransTask* task_) : task(task_), serializer(nullptr), status(TRANSMIT_CONSTRUCTED) {}

// The copy shares the observer objects but has its own list, so a later addNotify on one does not
// reach the other.
ITransmit::ITransmit(const ITransmit& other)
    : task(other.task), notifies(other.notifies), serializer(other.serializer), status(other.status) {}

ITransmit& ITransmit::operator=(const ITransmit& other) {
  if (this != &other) {
    task = other.task;
    notifies = other.notifies;
    serializer = other.serializer;
    status = other.status;
  }
  return *this;
}

ITransmit::~ITransmit() = default;

void ITransmit::addNotify(std::shared_ptr<ITransmitNotify> notify) { notifies.push_back(std::move(notify)); }

std::list<std::shared_ptr<ITransmitNotify>>& ITransmit::getNotifies() { return notifies; }

void ITransmit::setSerializer(TransDataTable* serializer_) { serializer = serializer_; }

void ITransmit::setStatus(TRANSMIT_STATUS status_) { status = status_; }

TRANSMIT_STATUS ITransmit::getStatus() { return status; }

TransTask* ITransmit::getTransTask() { return task; }

void setFirstError(CZOLTTask* task, int code) {
  // The task only offers a separate read and write; one lock for every
  // caller makes the test and the write one step.
  static locking::Mutex firstErrorLock;
  // For a task without an error, the codes 0, -9403 and -8023 in turn leave -9403.
  if (task == nullptr || code == 0) {
    return;
  }
  locking::MutexLock lock(firstErrorLock);
  if (task->GetErrorCode() == 0) {
    task->SetErrorCode(code);
  }
}
