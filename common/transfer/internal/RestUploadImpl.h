// The implementation of the upload operation (RestUpload::Impl).
// The transfer's thread runs transmit and complete; the part threads it
// starts take the parts and report the progress.
#pragma once

#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "common/transfer/LocalFile.h"
#include "common/transfer/LocalMemoryFile.h"
#include "common/transfer/RestUpload.h"
#include "common/transfer/TaskManagers.h"
#include "foundation/ThreadAnnotations.h"
#include "net/rest/Configure.h"

class RestFile;
struct PartInfo;

class RestUpload::Impl : public ITransmit {
 public:
  Impl(UserContext* context, TransTask* task, const TaskManagers& managers);
  ~Impl() override;

  int transmit() override;
  int complete() override;

 private:
  int prepareUpload();
  int totalUpload();
  int startPartialUpload();
  void partUpload(bool loop);
  int completePartialUpload();
  int initTransBlocks(const std::vector<PartInfo>& held);
  bool isFileChanged() EXCLUDES(changeMutex);
  // Whether an observer knows the file at the path for another one than the
  // one this upload is for (ITransmitNotify::ownsFileAt).
  bool isFileReplaced();
  int checkLocalFile();
  int getThreadCount();
  int getNextPart(st_AsyncTransBlock& window) EXCLUDES(partMutex);
  void reportProgress(int64_t increment, int64_t sizeIncrement) EXCLUDES(partMutex);

  // Takes back every byte counted so far (the data node block's position).
  void takeBackProgress(int64_t sizeIncrement = 0) EXCLUDES(partMutex);
  // Deletes the file's data node from the data table (when there is one).
  void deleteDataNode();
  // Records a failure with the message that asks for a retry.
  void failForRetry(int code);
  RestFile* restFile();
  std::shared_ptr<st_AsyncTransDataNode> dataNode();
  std::string pathText();
  void joinPartThreads();

  TransTask* taskRef;
  UserContext* context;
  const TaskManagers managers;  // the context's, taken when the task was made
  std::shared_ptr<IFile> remoteFile;
  std::shared_ptr<LocalFile> localFile;
  std::unique_ptr<std::vector<std::thread>> partThreads;
  // The parts still to send, and the order of the progress reports and of
  // the streams' moves of their windows (the factory's progress lock).
  locking::Mutex partMutex;
  std::unique_ptr<LocalMemoryFileFactory> memoryFileFactory;
  int partCount;  // set before the part threads start
  std::list<int> pendingParts GUARDED_BY(partMutex);
  int64_t maxFileSize;
  // The upload address of this attempt came from the data node (an earlier
  // attempt's pre-upload) rather than from a pre-upload of this attempt.
  bool resumedAddress = false;

  Configure configure;     // read at each transmit
  locking::Mutex changeMutex;  // orders the change checks, one at a time; guards no member
};
