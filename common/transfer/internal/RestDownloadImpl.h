// The implementation of the download operation (RestDownload::Impl).
// The transfer's thread runs transmit and complete; the block threads it
// starts take the blocks and move their positions.
#pragma once

#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "common/transfer/FileObject.h"
#include "common/transfer/LocalMemoryFile.h"
#include "common/transfer/RestDownload.h"
#include "common/transfer/TaskManagers.h"
#include "foundation/ThreadAnnotations.h"
#include "net/rest/Configure.h"

class RestFile;

class RestDownload::Impl : public ITransmit {
 public:
  Impl(UserContext* context, TransTask* task, const TaskManagers& managers);
  ~Impl() override;

  int transmit() override;
  int complete() override;

  // The temporary sibling the download writes: "~vd" and the key of the
  // file's data node, with ".download", in the target's folder.
  static std::wstring temporaryName(const std::wstring& groupId, const std::wstring& source);
  // The same name from the data node's legacy key: what a download that an
  // earlier build interrupted left behind.
  static std::wstring legacyTemporaryName(const std::wstring& groupId, const std::wstring& source);

 private:
  int prepareDownload();
  int startBlockDownload();
  bool initBlocks();
  int getNextBlock() EXCLUDES(blockMutex);
  void blockWorker(bool loop);
  bool threadDownloadBlock(int index);
  int finishDownload();
  int getThreadCount();
  int checkLocalPath();

  RestFile* restFile();
  std::shared_ptr<st_AsyncTransDataNode> dataNode();
  std::wstring targetPath();
  void joinPartThreads();

  TransTask* taskRef;
  UserContext* context;
  const TaskManagers managers;  // the context's, taken when the task was made
  std::shared_ptr<IFile> remoteFile;
  std::shared_ptr<IFile> localFile;
  std::unique_ptr<std::vector<std::thread>> partThreads;
  std::unique_ptr<LocalMemoryFileFactory> memoryFileFactory;
  int blockCount;  // set before the block threads start
  locking::Mutex blockMutex;
  std::list<int> pendingParts GUARDED_BY(blockMutex);

  // Orders the moves of the block positions against the progress sums (the
  // factory's progress lock); it guards no member of this class.
  locking::Mutex progressMutex;
  Configure configure;         // read at each transmit
  std::wstring temporaryPath;  // where the bytes are written
};
