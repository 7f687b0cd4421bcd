// One transfer operation run by one task: create a local folder, create a
// remote folder, upload a file or download a file.
//
// Calling order, as the task drives it: the operation is built with its task
// (status 4), every observer of the task is added in the task's order, the
// data table is handed over, transmit() runs, then complete() runs even when
// the transfer failed or was cancelled; the observers decide from the task's
// state what to record.
#pragma once

#include <list>
#include <memory>

#include "common/VDCommonExport.h"

class CZOLTTask;
class ITransmitNotify;
class TransDataTable;
class TransTask;

// Progress of an ITransmit.
enum TRANSMIT_STATUS : int {
  TRANSMIT_PREPARING = 0,  // started, gathering what it needs
  TRANSMIT_PREPARED = 1,
  TRANSMIT_TRANSFERRING = 2,
  TRANSMIT_COMPLETED = 3,    // complete() has run; observers act only on this
  TRANSMIT_CONSTRUCTED = 4,  // not started
};

class VDCOMMON_API ITransmit {
 public:
  explicit ITransmit(TransTask* task);
  ITransmit(const ITransmit& other);
  ITransmit& operator=(const ITransmit& other);
  // Slot 0: releases the observer list.
  virtual ~ITransmit();

  // Slot 1: performs the operation; failures go to the task's error code
  // through setFirstError.
  virtual int transmit() = 0;

  // Slot 2: sets status 3, collects the local and the remote entry of the
  // object and calls notify of every observer in list order.
  virtual int complete() = 0;

  // Slot 3: appends the observer (no check for duplicates).
  virtual void addNotify(std::shared_ptr<ITransmitNotify> notify);

  // Slot 4: the observers, in the order added.
  virtual std::list<std::shared_ptr<ITransmitNotify>>& getNotifies();

  // Slot 5: the data table that keeps the file's resumable state (not owned).
  virtual void setSerializer(TransDataTable* serializer);

  void setStatus(TRANSMIT_STATUS status);
  TRANSMIT_STATUS getStatus();
  TransTask* getTransTask();

 protected:
  TransTask* task;  // not owned
  std::list<std::shared_ptr<ITransmitNotify>> notifies;
  TransDataTable* serializer;  // not owned
  TRANSMIT_STATUS status;
};

// Records `code` as the task's failure only when the task has none yet, so
// the first failure of a run is the one the task reports. Concurrent callers
// on the same task are serialised: exactly one of them wins.
VDCOMMON_API void setFirstError(CZOLTTask* task, int code);
