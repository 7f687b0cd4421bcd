// The observer of transfer operations: results, batch pre-upload replies and
// progress. Implementations are shared between tasks and are called from
// several transfer threads at once; they must accept concurrent calls.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "common/VDCommonExport.h"
#include "common/transfer/TransTaskRecords.h"
#include "net/records/Records.h"

class ITransmit;

class VDCOMMON_API ITransmitNotify {
 public:
  ITransmitNotify();
  ITransmitNotify(const ITransmitNotify&);
  ITransmitNotify& operator=(const ITransmitNotify&);
  // Slot 0.
  virtual ~ITransmitNotify();

  // Slot 1: called once by ITransmit::complete with the local and the remote
  // entry of the object (ids -1 where an object has none). A non-zero result
  // becomes the task's error unless it has one already. Base: 0.
  virtual int notify(ITransmit* transmit, const FILE_DIR_INFO& local, const FILE_DIR_INFO& remote);

  // Slot 2: called after a batch pre-upload with the virtual-parent row, the
  // upload addresses the server gave, the entries it holds already and the
  // refused ones. Base: 0.
  virtual int batchPreuploadNotify(const std::shared_ptr<st_AsyncTransDetailNode>& parent,
                                   const std::list<UploadUrl>& urls, const std::vector<FileItem>& uploaded,
                                   const std::list<FailedInfo>& failed);

  // Slot 3: progress of a transfer: bytes of the file done so far, bytes
  // since the previous call and the growth of the task's size. Base: nothing.
  virtual void notifyProgress(ITransmit* transmit, int64_t transferred, int64_t increment, int64_t sizeIncrement);

  // Slot 4: asked by an upload before the server may keep what it read (its
  // pre-upload, which ends as a flash upload when the server holds that
  // content, and its last bytes): false when the observer knows the file
  // now at `localPath` is not the one the upload of `name` into the server
  // folder `remoteParentId` is for (the file's folder traded names with
  // another, or the file was replaced). The upload then fails as changed.
  // Called from several transfer threads at once. Base: true.
  virtual bool ownsFileAt(const std::wstring& localPath, int64_t remoteParentId, const std::wstring& name);
  // Slot 5: a row of this observer's type was replaced before its run
  // ended, by a row queued at its source for another server folder or
  // name: the row ends here, without a run's result (the new row's run
  // gives its own). Called once per such row, from the thread that queued
  // the new one, once the replaced row is gone. Base: nothing.
  virtual void notifyReplaced(const std::shared_ptr<st_AsyncTransDetailNode>& row);
};
