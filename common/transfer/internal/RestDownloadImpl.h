// The implementation of the download operation (RestDownload::Impl).
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/transfer/FileObject.h"
#include "common/transfer/LocalMemoryFile.h"
#include "common/transfer/RestDownload.h"
#include "common/transfer/TaskManagers.h"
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
  int getNextBlock();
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
  int blockCount;
  std::list<int> pendingParts;
  std::mutex blockMutex;

  std::mutex progressMutex;    // block positions against the progress sums
  Configure configure;         // read at each transmit
  std::wstring temporaryPath;  // where the bytes are written
};
