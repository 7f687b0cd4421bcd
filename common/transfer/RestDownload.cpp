// The download of one remote file in blocks into a temporary sibling of the
// target, moved onto the target's name once complete.
#include <cinttypes>
#include <new>
#include <system_error>

#include "common/context/FilterMgr.h"
#include "common/context/NetworkMgr.h"
#include "common/transfer/Fingerprint.h"
#include "common/transfer/LocalFile.h"
#include "common/transfer/LocalMappingFile.h"
#include "common/transfer/RestFile.h"
#include "common/transfer/TransDataTable.h"
#include "common/transfer/internal/RestDownloadImpl.h"
#include "common/transfer/internal/TransferOpSupport.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "platform/WinTypes.h"

using namespace transferops;

namespace {

const char kLogCategory[] = "RestDownload";

// The longest stretch the first block of initBlocks may cover; a configured value of 0 or less
// falls back to 104857600 bytes, which is 100 MiB.
int64_t bigFileSizeOf(const Configure& c) { return c.bigFileSize > 0 ? c.bigFileSize : 104857600; }

// The results that say the disk has no room: ERROR_DISK_FULL and
// ERROR_HANDLE_DISK_FULL.
bool isDiskFull(int rc) { return rc == static_cast<int>(platform::ERROR_DISK_FULL) || rc == 39; }

}  // namespace

RestDownload::Impl::Impl(UserContext* context_, TransTask* task_, const TaskManagers& managers_)
    : ITransmit(task_),
      taskRef(task_),
      context(context_),
      managers(managers_),
      memoryFileFactory(new LocalMemoryFileFactory(this, task_, &progressMutex)),
      blockCount(0) {}

// The block threads run lambdas that hold a bare this, so they must have ended before any member
// goes away; destroying a joinable std::thread would also end the process.
RestDownload::Impl::~Impl() { joinPartThreads(); }

// The name is derived from the group and the source alone, so a later attempt at the same download
// can find the bytes already written.
std::wstring RestDownload::Impl::temporaryName(const std::wstring& groupId, const std::wstring& source) {
  return L"~vd" + Utility::utf8ToWide(TransDataTable::uniqueId(groupId, source)) + L".download";
}

std::wstring RestDownload::Impl::legacyTemporaryName(const std::wstring& groupId, const std::wstring& source) {
  return L"~vd" + Utility::utf8ToWide(TransDataTable::legacyUniqueId(groupId, source)) + L".download";
}

void RestDownload::Impl::joinPartThreads() { joinThreads(partThreads); }

RestFile* RestDownload::Impl::restFile() { return dynamic_cast<RestFile*>(remoteFile.get()); }

std::shared_ptr<st_AsyncTransDataNode> RestDownload::Impl::dataNode() {
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  return detail ? detail->dataNode : nullptr;
}

std::wstring RestDownload::Impl::targetPath() {
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  return detail ? detail->parent + L"\\" + detail->name : std::wstring();
}

// A failure of preparation or of starting the blocks comes back as rc and is put on the task. A
// block that fails inside a thread does not show there: startBlockDownload still returns 0, so the
// result is read from the task's error code.
int RestDownload::Impl::transmit() {
  setStatus(TRANSMIT_PREPARING);
  int rc = prepareDownload();
  setStatus(TRANSMIT_PREPARED);
  if (rc == 0) {
    setStatus(TRANSMIT_TRANSFERRING);
    rc = startBlockDownload();
    if (rc == 0) {
      localFile->close();
      return taskRef != nullptr ? taskRef->GetErrorCode() : 0;
    }
  }
  setFirstError(taskRef, rc);
  return rc;
}

// Judges the final target, not the temporary name. It uses the detail without a test, so it may be
// called only after prepareDownload has checked it.
int RestDownload::Impl::checkLocalPath() {
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  FilterMgr* filter = managers.filter;
  if (filter != nullptr && filter->isFiltered(detail->name)) return RC_NAME_FILTERED;
  const std::wstring target = targetPath();
  if (isUncPath(target) || Utility::isNetworkPath(target)) return RC_NETWORK_PATH;
  return 0;
}

int RestDownload::Impl::prepareDownload() {
  configure = configureOf(managers.configure);
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  if (!detail || !detail->rootNode) return RC_INVALID_PARAM;
  const std::shared_ptr<st_AsyncTransRootNode>& root = detail->rootNode;
  // The name comes from the server: it must name an entry of the folder and
  // nothing else, before anything is created.
  if (!isPlainEntryName(detail->name) || !staysUnder(detail->parent, detail->name)) {
    VD_LOG_AS("RestDownload::Impl::prepareDownload", LEVEL_ERROR, RC_NAME_FILTERED,
              "refused the download name %s in %s.", narrow(detail->name).c_str(), narrow(detail->parent).c_str());
    return RC_NAME_FILTERED;
  }
  int rc = Utility::createDirectories(detail->parent);
  if (rc != 0) {
    VD_LOG_AS("RestDownload::Impl::prepareDownload", LEVEL_ERROR, rc, "failed to create directories: %s.",
              narrow(detail->parent).c_str());
    return rc;
  }
  temporaryPath = detail->parent + L"\\" + temporaryName(root->groupId, detail->source);
  FileObjectId localId = rootIdOf(managers.paths);
  localId.setLocalPath(temporaryPath);
  localFile = std::make_shared<LocalMappingFile>(localId, context);

  FileObjectId remoteId = rootIdOf(managers.paths);
  remoteId.id = parseId(detail->source);
  remoteId.ownerId = root->userId;
  remoteId.setName(root->userName);
  remoteFile = std::make_shared<RestFile>(remoteId, context);
  if (restFile() == nullptr) return RC_INVALID_PARAM;
  FILE_DIR_INFO idInfo;
  idInfo.id = remoteId.id;
  // RestFile::download picks the kind of download address by this name, so it carries the root's
  // userName and not the name of the file.
  idInfo.name = root->userName;
  remoteFile->setInfo(idInfo, FileInfoMaskId | FileInfoMaskName);

  rc = checkLocalPath();
  if (rc != 0) return rc;

  if (serializer == nullptr) return RC_NO_MEMORY;
  rc = serializer->getNode(root->groupId, detail->source, detail->dataNode);
  if (rc != 0) {
    VD_LOG_AS("RestDownload::Impl::prepareDownload", LEVEL_ERROR, rc,
              "failed to get data node from database, group is %s, source is %s.", narrow(root->groupId).c_str(),
              narrow(detail->source).c_str());
    return rc;
  }
  std::shared_ptr<st_AsyncTransDataNode> data = detail->dataNode;

  // A plan without a file under the current name may be one that an earlier
  // build stored: its bytes are in the file named from the legacy key.
  if (data->blockNum > 0 && !localFile->isExist()) {
    const std::wstring legacyPath = detail->parent + L"\\" + legacyTemporaryName(root->groupId, detail->source);
    FILE_DIR_INFO legacy;
    if (LocalFile::getPropertyByPath(legacyPath, legacy) == 0) {
      // temporaryPath has to follow as well, because the size check below and the final move in
      // finishDownload both work on it.
      temporaryPath = legacyPath;
      localId.setLocalPath(temporaryPath);
      localFile = std::make_shared<LocalMappingFile>(localId, context);
    }
  }

  FILE_DIR_INFO sizeInfo;
  sizeInfo.size = detail->size;
  remoteFile->setInfo(sizeInfo, FileInfoMaskSize);
  localFile->setInfo(sizeInfo, FileInfoMaskSize);

  // A stored plan holds only for the very file it was written into: a file
  // created now, or of another size, starts from byte 0.
  bool reusable = data->blockNum > 0 && localFile->isExist();
  if (reusable) {
    FILE_DIR_INFO present;
    // The temporary file has its full size from the start, so an equal size shows that it fits
    // this plan, not how much has arrived; that is known from the blocks alone.
    reusable = LocalFile::getPropertyByPath(temporaryPath, present) == 0 && present.size == detail->size;
  }
  if (!reusable) {
    {
      // progressMutex is taken before the node's own mutex here and in initBlocks; taking them the
      // other way round could deadlock.
      locking::MutexLock guard(progressMutex);
      locking::MutexLock fields(data->mutex);
      data->allocBlocks(0);
    }
    rc = LocalFile::create(temporaryPath, localFile->getInfo(FileInfoMaskAll).size);
    if (rc != 0) {
      VD_LOG_AS("RestDownload::Impl::prepareDownload", LEVEL_ERROR, rc, "create the empty file %s failed.",
                narrow(temporaryPath).c_str());
      // Without room for its bytes the placeholder holds nothing to resume
      // (the plan was dropped above): it goes, and the next attempt starts
      // afresh.
      if (isDiskFull(rc)) Utility::deleteFileOrEmptyDir(temporaryPath);
      return rc;
    }
  }
  return 0;
}

// A positive speed limit under the multi-thread threshold forces one thread. Otherwise a size
// above kMultiThreadFileSize gets four; a size equal to it still gets one.
int RestDownload::Impl::getThreadCount() {
  const int64_t limit = effectiveSpeedLimit(configure).maxDownloadSpeed;
  if (limit > 0 && limit < multiThreadLimitOf(configure)) return 1;
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  return detail && detail->size > kMultiThreadFileSize ? 4 : 1;
}

// Lays out the blocks and waits until the workers have ended. Failures of single blocks are left
// on the task, so 0 does not mean that all bytes arrived. An empty file needs no request, since
// prepareDownload has already made it at size 0.
int RestDownload::Impl::startBlockDownload() {
  joinPartThreads();
  const int count = getThreadCount();
  if (localFile->getInfo(FileInfoMaskAll).size == 0) return 0;
  if (localFile->open(1) != 0) return localFile->lastError != 0 ? localFile->lastError : RC_FILE_NOT_OPEN;
  partThreads.reset(new (std::nothrow) std::vector<std::thread>());
  if (!partThreads) return RC_NO_MEMORY;
  std::shared_ptr<st_AsyncTransDataNode> data = dataNode();
  if (serializer != nullptr && data) serializer->replaceNode(data);
  initBlocks();
  try {
    for (int i = 0; i < count; ++i) partThreads->emplace_back([this] { blockWorker(true); });
  } catch (const std::system_error&) {
    setFirstError(taskRef, RC_NO_MEMORY);
  }
  joinPartThreads();
  return 0;
}

// Fills the workers' queue in one of two ways. A stored plan of two or more blocks is kept, and
// only blocks not yet done are queued. Otherwise a first block is downloaded right here, before
// any worker exists, and what remains is cut into blocks sized by the measured speed.
bool RestDownload::Impl::initBlocks() {
  blockCount = 0;
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  std::shared_ptr<st_AsyncTransDataNode> data = dataNode();
  if (!detail || !data) return false;
  const int64_t fileSize = detail->size;
  if (data->blockNum >= 2 && data->blocks) {
    locking::MutexLock guard(blockMutex);
    pendingParts.clear();
    for (int i = 0; i < data->blockNum; ++i) {
      if (data->blocks[i].done == 0) pendingParts.push_back(i);
    }
    return true;
  }
  // In a plan with a single block all bytes before its position have arrived, so that position is
  // enough to resume; a value outside the file falls back to 0.
  int64_t resume = data->blockNum > 0 && data->blocks ? data->blocks[0].position : 0;
  if (resume < 0 || resume > fileSize) resume = 0;
  try {
    locking::MutexLock guard(progressMutex);
    locking::MutexLock fields(data->mutex);
    data->allocBlocks(1);
    data->blocks[0].start = resume;
    data->blocks[0].position = resume;
    // With the default of 100 MiB a new file of 60 MiB is covered whole by this block, and one of
    // 250 MiB leaves 150 MiB for the blocks below.
    data->blocks[0].length = std::min<int64_t>(fileSize - resume, bigFileSizeOf(configure));
  } catch (const std::bad_alloc&) {
    {
      // The guards of the try block were released while the exception unwound, so the mutex can be
      // taken again. A count of 0 keeps others from indexing blocks that were not allocated.
      locking::MutexLock fields(data->mutex);
      data->blockNum = 0;
    }
    setFirstError(taskRef, RC_NO_MEMORY);
    return false;
  }
  if (!threadDownloadBlock(0)) return false;

  const int64_t first = data->blocks[0].position;
  const int64_t rest = fileSize - first;
  if (rest <= 0) return true;
  // The maximum is applied last and so wins over the minimum. With 150 MiB left and blocks of 40
  // MiB the division gives 3 with a remainder, so 4 blocks: three of 40 MiB and a last one of 150
  // - 3 * 40 = 30 MiB, starting at 100, 140, 180 and 220 MiB of a 250 MiB file.
  int64_t blockSize = downloadSpeedMeter().speed() * 10;
  if (blockSize < minPartSizeOf(configure)) blockSize = minPartSizeOf(configure);
  if (blockSize > maxPartSizeOf(configure)) blockSize = maxPartSizeOf(configure);
  blockCount = static_cast<int>(rest / blockSize + (rest % blockSize != 0 ? 1 : 0));
  try {
    locking::MutexLock guard(progressMutex);
    locking::MutexLock fields(data->mutex);
    data->allocBlocks(blockCount);
    for (int j = 0; j < blockCount; ++j) {
      data->blocks[j].start = first + j * blockSize;
      data->blocks[j].position = data->blocks[j].start;
      data->blocks[j].length = j + 1 < blockCount ? blockSize : rest - (blockCount - 1) * blockSize;
    }
  } catch (const std::bad_alloc&) {
    {
      locking::MutexLock fields(data->mutex);
      data->blockNum = 0;
    }
    blockCount = 0;
    setFirstError(taskRef, RC_NO_MEMORY);
    return false;
  }
  locking::MutexLock guard(blockMutex);
  pendingParts.clear();
  for (int j = 0; j < blockCount; ++j) pendingParts.push_back(j);
  return true;
}

// Removing the index under blockMutex gives each queued block to one thread only; -1 tells the
// worker that the queue is empty.
int RestDownload::Impl::getNextBlock() {
  locking::MutexLock guard(blockMutex);
  if (pendingParts.empty()) return -1;
  const int index = pendingParts.front();
  pendingParts.pop_front();
  return index;
}

// Cancel and error are looked at between blocks, so an error on the task stops the other workers
// after their current block. With loop false at most one block is fetched.
void RestDownload::Impl::blockWorker(bool loop) {
  if (restFile() == nullptr) {
    setFirstError(taskRef, RC_INVALID_PARAM);
    return;
  }
  while (taskRef != nullptr && !taskRef->IsCancel() && !taskRef->IsError()) {
    const int index = getNextBlock();
    if (index < 0) break;
    threadDownloadBlock(index);
    if (!loop) break;
  }
}

// Fetches what is missing of one block. It resumes at position, not start: a block with start 100,
// length 50 and position 120 requests 30 bytes from 120. True means that the whole block arrived
// and is marked done.
bool RestDownload::Impl::threadDownloadBlock(int index) {
  RestFile* rest = restFile();
  if (rest == nullptr) {
    setFirstError(taskRef, RC_INVALID_PARAM);
    return false;
  }
  std::shared_ptr<st_AsyncTransDataNode> data = dataNode();
  if (!data || index < 0 || index >= data->blockNum) return false;
  // The raw pointer stays valid because data holds the node and this class reallocates the plan
  // only while no worker runs.
  st_AsyncTransBlock* block = &data->blocks[index];
  const int64_t end = block->start + block->length;
  if (block->position >= end) return false;
  std::unique_ptr<LocalMemoryFile> stream(memoryFileFactory->createLocalMemoryFile(block, localFile.get(), false));
  if (!stream) {
    setFirstError(taskRef, RC_FAILED);
    return false;
  }
  SpeedSample sample;
  sample.startTick = transferTickCount();
  const int64_t from = block->position;
  // Each call's own result decides: the remote object's last error is
  // shared with the other block threads.
  int rc = rest->download(stream.get(), from, end - from, taskRef);
  // What arrived is kept, also from a broken or short reply.
  const int flushed = stream->flush();
  stream.reset();
  downloadSpeedMeter().measure(sample, block->position - block->start);
  if (rc != 0) {
    VD_LOG_AS("RestDownload::Impl::threadDownloadBlock", LEVEL_ERROR, rc, "read remote file of %s failed.",
              narrow(targetPath()).c_str());
    setFirstError(taskRef, rc);
    return false;
  }
  if (flushed != 0) return false;
  // A reply can end without an error code and still be short, so the block counts as done only
  // when its position has reached the end; otherwise it stays open and a resume fetches the rest.
  if (block->position != end) {
    VD_LOG_AS("RestDownload::Impl::threadDownloadBlock", LEVEL_ERROR, RC_BODY_INCOMPLETE,
              "short reply for %s: block at %" PRId64 " ends at %" PRId64 " of %" PRId64 ".",
              narrow(targetPath()).c_str(), block->start, block->position, end);
    if (taskRef != nullptr) taskRef->SetErrorAndMessage(RC_BODY_INCOMPLETE, kRetryTask);
    return false;
  }
  {
    locking::MutexLock fields(data->mutex);
    block->done = 1;
  }
  return true;
}

// Gives the complete temporary file its final name. The server is asked for the current properties
// first, because its fingerprint decides what happens when the target exists already.
int RestDownload::Impl::finishDownload() {
  std::shared_ptr<st_AsyncTransDataNode> data = dataNode();
  if (taskRef == nullptr || taskRef->IsCancel() || taskRef->IsError()) {
    // Stores the node with its present block positions, so that a later attempt can resume from
    // them.
    if (data && serializer != nullptr) serializer->replaceNode(data);
    return taskRef != nullptr ? taskRef->GetErrorCode() : RC_FAILED;
  }
  RestFile* rest = restFile();
  if (rest == nullptr) return RC_INVALID_PARAM;
  FILE_DIR_INFO remote;
  int rc = rest->getContentProperty(remote, FileInfoMaskAll);
  if (rc != 0) {
    VD_LOG_AS("RestDownload::Impl::finishDownload", LEVEL_ERROR, rc,
              "redirect download file %s failed, failed to get content property.", narrow(targetPath()).c_str());
    return rc;
  }
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  if (!isPlainEntryName(detail->name) || !staysUnder(detail->parent, detail->name)) return RC_NAME_FILTERED;
  const std::wstring target = targetPath();
  rc = temporaryPath == target ? 0 : Utility::moveFile(temporaryPath, target);
  if (rc == 0) return 0;
  if (rc == static_cast<int>(platform::ERROR_ALREADY_EXISTS)) {
    VD_LOG_AS("RestDownload::Impl::finishDownload", LEVEL_EVENT, rc,
              "redirect dowload file %s failed, the same file has already exist.", narrow(target).c_str());
    FingerprintInfo existing;
    existing.algorithm = remote.fingerprint.algorithm;
    int frc = computeFingerprint(existing, target, taskRef, lowMD5SizeOf(configure), middleMD5SizeOf(configure));
    if (frc != 0) {
      VD_LOG_AS("RestDownload::Impl::finishDownload", LEVEL_ERROR, frc,
                "failed to get the fingerprint of the exist file of %s.", narrow(target).c_str());
      return frc;
    }
    // The same content is already in place, so the download counts as successful and the temporary
    // copy goes. With different content neither file is touched and the move's error is returned.
    if (existing.algorithm == remote.fingerprint.algorithm && existing.hash == remote.fingerprint.hash) {
      Utility::deleteFileOrEmptyDir(temporaryPath);
      return 0;
    }
    return rc;
  }
  VD_LOG_AS("RestDownload::Impl::finishDownload", LEVEL_ERROR, rc, "redirect download file %s failed.",
            narrow(target).c_str());
  return rc;
}

// To be called after a failed transmit too, since progress is stored and observers are told here.
// Returns 0 whatever happened; the outcome is on the task.
int RestDownload::Impl::complete() {
  setStatus(TRANSMIT_COMPLETED);
  joinPartThreads();
  FILE_DIR_INFO local;
  FILE_DIR_INFO remote;
  if (localFile) {
    local = localFile->getInfo(FileInfoMaskAll);
    // Closed before finishDownload, which has to rename the file.
    localFile->close();
  }
  if (remoteFile) {
    remote = remoteFile->getInfo(FileInfoMaskAll);
    remoteFile->close();
  }
  setFirstError(taskRef, finishDownload());
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  const bool failed = taskRef == nullptr || taskRef->IsCancel() || taskRef->IsError();
  // The row goes only after success; after a failure or a cancel it stays as the basis for
  // resuming.
  if (!failed && serializer != nullptr && detail && detail->rootNode) {
    serializer->deleteNode(detail->rootNode->groupId, detail->source);
  }
  notifyAll(this, taskRef, local, remote);
  return 0;
}
