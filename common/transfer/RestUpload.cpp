// The upload of one local file: pre-upload, whole or part uploads, commit.
#include <cinttypes>
#include <functional>
#include <new>
#include <system_error>

#include "common/context/NetworkMgr.h"
#include "common/context/NotifyMgr.h"
#include "common/transfer/Fingerprint.h"
#include "common/transfer/ITransmitNotify.h"
#include "common/transfer/RestFile.h"
#include "common/transfer/TransDataTable.h"
#include "common/transfer/internal/RestUploadImpl.h"
#include "common/transfer/internal/TransferOpSupport.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/records/JsonParser.h"

using namespace transferops;

namespace {

const char kLogCategory[] = "RestUpload";

// An unset or negative count falls back to 10000 parts.
int64_t maxPartCountOf(const Configure& c) { return c.maxPartCount > 0 ? c.maxPartCount : 10000; }

// The body of a whole-file upload. The server keeps the file once the body's
// last byte arrives, so the last bytes of the window are handed over only
// when the file is still as the upload found it: a file written while it was
// read ends the request short instead of leaving the server a copy that mixes
// two contents. Every read of the file comes before that look, so a write
// that overlaps any of them is seen.
class WholeFileBody : public TransferStream {
 public:
  // Neither pointer is owned. The window must be the same block the wrapped stream advances,
  // because read() finds the end of the file by its position.
  WholeFileBody(TransferStream* bytes, const st_AsyncTransBlock* window, std::function<bool()> changed)
      : bytes_(bytes), window_(window), changed_(std::move(changed)) {}
  int read(unsigned length, char* target) override {
    const int count = bytes_->read(length, target);
    // Errors, an abort, an empty read and reads short of the window's end pass straight through.
    // With a window of 100 bytes read in steps of 40, the reads ending at 40 and 80 return here,
    // and the one ending at 100 goes on to the change test.
    if (count <= 0 || count == kReadAbortValue || window_->position < window_->start + window_->length) return count;
    if (!changed_()) return count;
    // The flag tells sendWhole why the request broke off, since the sender itself sees just an
    // aborted read.
    changedWhileRead_ = true;
    return kReadAbortValue;
  }
  int write(const char* source, unsigned length) override { return bytes_->write(source, length); }
  bool changedWhileRead() const { return changedWhileRead_; }

 private:
  TransferStream* bytes_;
  const st_AsyncTransBlock* window_;
  std::function<bool()> changed_;
  bool changedWhileRead_ = false;
};

}  // namespace

// The stream factory gets the address of partMutex, so its streams and the part bookkeeping here
// share one lock.
RestUpload::Impl::Impl(UserContext* context_, TransTask* task_, const TaskManagers& managers_)
    : ITransmit(task_),
      taskRef(task_),
      context(context_),
      managers(managers_),
      memoryFileFactory(new LocalMemoryFileFactory(this, task_, &partMutex)),
      partCount(0),
      maxFileSize(0) {
  configure = configureOf(managers.configure);
  // The largest file that still fits in the allowed number of parts when each has the smallest
  // size. With no count configured and a smallest part of 5000000 bytes that is 50000000000 bytes;
  // prepareUpload refuses anything larger.
  maxFileSize = maxPartCountOf(configure) * minPartSizeOf(configure);
}

// The part threads capture this object, so they must have ended before its members go away.
RestUpload::Impl::~Impl() { joinPartThreads(); }

void RestUpload::Impl::joinPartThreads() { joinThreads(partThreads); }

// Null while there is no remote file or when it is of another type, so callers test the result
// before using it.
RestFile* RestUpload::Impl::restFile() { return dynamic_cast<RestFile*>(remoteFile.get()); }

// Looked up afresh on each call, because prepareUpload can put a new node into the detail when an
// upload has to start over.
std::shared_ptr<st_AsyncTransDataNode> RestUpload::Impl::dataNode() {
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  return detail ? detail->dataNode : nullptr;
}

std::string RestUpload::Impl::pathText() {
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  return detail ? narrow(detail->source) : std::string();
}

// Removes the saved row by group and source path. The node in memory stays attached to the detail,
// so callers can still take its progress back afterwards.
void RestUpload::Impl::deleteDataNode() {
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  if (serializer == nullptr || !detail || !detail->rootNode) return;
  serializer->deleteNode(detail->rootNode->groupId, detail->source);
}

// Sets the error code together with the retry message. Places in prepareUpload set the message
// alone, since their code is returned and transmit records it.
void RestUpload::Impl::failForRetry(int code) {
  if (taskRef != nullptr) taskRef->SetErrorAndMessage(code, kRetryTask);
}

// Block 0 serves as the counter of the whole file: its position is the sum over all parts, not an
// offset within one. At position 300 an increment of 50 gives observers a total of 350. Without a
// block the increment itself is passed as the total. Observers run with partMutex held, so reports
// from several part threads reach them one at a time, and a callback must not need that mutex from
// another thread.
void RestUpload::Impl::reportProgress(int64_t increment, int64_t sizeIncrement) {
  locking::MutexLock guard(partMutex);
  std::shared_ptr<st_AsyncTransDataNode> data = dataNode();
  int64_t transferred = increment;
  if (data && data->blockNum > 0 && data->blocks) {
    locking::MutexLock fields(data->mutex);
    data->blocks[0].position += increment;
    transferred = data->blocks[0].position;
  }
  for (const std::shared_ptr<ITransmitNotify>& observer : notifies) {
    if (observer) observer->notifyProgress(this, transferred, increment, sizeIncrement);
  }
}

// Brings the counter back to zero by reporting its negative: at position 300 the increment is -300
// and the new total 0. `sizeIncrement` passes on a change of the file's size.
void RestUpload::Impl::takeBackProgress(int64_t sizeIncrement) {
  std::shared_ptr<st_AsyncTransDataNode> data = dataNode();
  int64_t position = 0;
  {
    // Held in a scope of its own, because reportProgress takes the same mutex.
    locking::MutexLock guard(partMutex);
    if (data && data->blockNum > 0 && data->blocks) position = data->blocks[0].position;
  }
  reportProgress(-position, sizeIncrement);
}

// ---------------------------------------------------------------------------

int RestUpload::Impl::transmit() {
  // Prepares, then sends the file whole or in parts. The order matters: prepareUpload creates
  // localFile and remoteFile and leaves the address and the block plan that the later steps read.
  setStatus(TRANSMIT_PREPARING);
  int rc = prepareUpload();
  setStatus(TRANSMIT_PREPARED);
  // The server already has the content, so there is nothing to send and the upload counts as done.
  if (rc == RC_HTTP_CREATED) return 0;
  if (rc != 0) {
    setFirstError(taskRef, rc);
    return rc;
  }
  setStatus(TRANSMIT_TRANSFERRING);
  const int64_t size = localFile->getInfo(FileInfoMaskAll).size;
  // A file of exactly the smallest part size goes whole. initTransBlocks draws the line at the
  // same place, so the plan matches the way of sending.
  if (size <= minPartSizeOf(configure)) {
    rc = totalUpload();
    setFirstError(taskRef, rc);
  } else {
    rc = startPartialUpload();
    if (rc == 0) rc = completePartialUpload();
    setFirstError(taskRef, rc);
  }
  // The task's code is returned rather than rc, because part threads record their failures in the
  // task while startPartialUpload still returns 0.
  return taskRef != nullptr ? taskRef->GetErrorCode() : rc;
}

// Files on network paths are refused before the filters are asked.
int RestUpload::Impl::checkLocalFile() {
  const std::wstring path = localFile->localPath;
  if (isUncPath(path) || Utility::isNetworkPath(path)) return RC_NETWORK_PATH;
  return checkLocalFilters(managers.filter, path);
}

// Builds both file objects, checks the local file, loads its saved node and then either resumes at
// the saved address or announces the file with a pre-upload. Returns RC_HTTP_CREATED when the
// server needs no data. totalUpload calls it a second time to start over, so it sets up its state
// from scratch.
int RestUpload::Impl::prepareUpload() {
  configure = configureOf(managers.configure);
  resumedAddress = false;
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  if (!detail || !detail->rootNode) return RC_INVALID_PARAM;
  const std::shared_ptr<st_AsyncTransRootNode>& root = detail->rootNode;

  FileObjectId localId = rootIdOf(managers.paths);
  localId.setLocalPath(detail->source);
  localFile = std::make_shared<LocalFile>(localId, context);

  FileObjectId remoteId = rootIdOf(managers.paths);
  remoteId.parentId = parseId(detail->parent);
  remoteId.ownerId = root->userId;
  remoteId.setName(detail->name);
  remoteFile = std::make_shared<RestFile>(remoteId, context);
  RestFile* rest = restFile();
  if (rest == nullptr) return RC_INVALID_PARAM;
  // The cache of a new remote object carries the parent the pre-upload uses.
  FILE_DIR_INFO parentInfo;
  parentInfo.parent = remoteId.parentId;
  parentInfo.name = detail->name;
  remoteFile->setInfo(parentInfo, FileInfoMaskParent | FileInfoMaskName);

  int rc = checkLocalFile();
  if (rc != 0) return rc;

  if (serializer == nullptr) return RC_NO_MEMORY;
  // Fills detail->dataNode, which the change test below needs for the modification time recorded
  // by an earlier attempt.
  rc = serializer->getNode(root->groupId, detail->source, detail->dataNode);
  if (rc != 0) {
    VD_LOG_AS("RestUpload::Impl::prepareUpload", LEVEL_ERROR, rc,
              "failed to get data node from database, group is %s, source is %s.", narrow(root->groupId).c_str(),
              narrow(detail->source).c_str());
    return rc;
  }
  std::shared_ptr<st_AsyncTransDataNode> data = detail->dataNode;

  if (isFileChanged()) {
    VD_LOG_AS("RestUpload::Impl::prepareUpload", LEVEL_EVENT, 0, "the modify time of local file %s has changed.",
              pathText().c_str());
    // Just the message is set here; transmit or totalUpload records the returned code in the task.
    if (taskRef != nullptr) taskRef->SetErrorMessage(kRetryTask);
    return RC_FILE_CHANGED;
  }

  FILE_DIR_INFO entry;
  rc = localFile->getProperty(entry, FileInfoMaskAll);
  if (rc != 0) {
    VD_LOG_AS("RestUpload::Impl::prepareUpload", LEVEL_ERROR, rc, "get property of local file %s failed.",
              pathText().c_str());
    return rc;
  }
  if (entry.size > maxFileSize) return RC_FILE_TOO_LARGE;

  // Computed on a copy: the data table may save the node meanwhile.
  FingerprintInfo fingerprint;
  {
    locking::MutexLock fields(data->mutex);
    fingerprint = data->fingerprint;
  }
  // A saved fingerprint with algorithm 0 or 1 and a hash is reused, which spares a resumed upload
  // from reading the file again for it. Anything else is computed anew with the configured
  // algorithm.
  if ((fingerprint.algorithm != 0 && fingerprint.algorithm != 1) || fingerprint.hash.empty()) {
    fingerprint = FingerprintInfo();
    fingerprint.algorithm = configure.algorithm;
    rc = computeFingerprint(fingerprint, detail->source, taskRef, lowMD5SizeOf(configure),
                            middleMD5SizeOf(configure));
    if (rc != 0) {
      VD_LOG_AS("RestUpload::Impl::prepareUpload", LEVEL_ERROR, rc, "get fingerprint of local file %s failed.",
                pathText().c_str());
      return rc;
    }
    locking::MutexLock fields(data->mutex);
    data->fingerprint = fingerprint;
  }
  entry.fingerprint = fingerprint;
  remoteFile->setInfo(entry, FileInfoMaskFingerprint);
  remoteFile->setInfo(entry, FileInfoMaskSize);
  rest->contentCreatedAt = entry.createdAt;
  rest->contentModifiedAt = entry.modifiedAt;

  if (!data->userDefine.empty()) {
    // userDefine holds the upload address, a slash and the remote file id. The split is at the
    // last slash, since the address may contain others: "a/b/77" gives address "a/b" and id 77.
    // Without a slash the address is empty and the id -1.
    const size_t slash = data->userDefine.rfind(L'/');
    const std::wstring address = slash == std::wstring::npos ? std::wstring() : data->userDefine.substr(0, slash);
    FILE_DIR_INFO idInfo;
    idInfo.id = slash == std::wstring::npos ? -1 : parseId(data->userDefine.substr(slash + 1));
    rest->setUploadUrl(address);
    remoteFile->setInfo(idInfo, FileInfoMaskId);
    // There are no parts to ask the server about when the file goes whole or no block plan was
    // saved. The saved address is tried as it is, and the flag lets totalUpload announce the file
    // again should the server no longer know it.
    if (entry.size <= minPartSizeOf(configure) || data->blockNum == 0) {
      resumedAddress = true;
      return initTransBlocks({});
    }
    std::vector<PartInfo> held;
    rc = rest->getUploadParts(held);
    // The saved plan is continued with what the server holds; an empty list leads to a new plan at
    // the same address.
    if (rc == 0) return initTransBlocks(held);
    // The server no longer accepts this upload, so the counted progress and the saved row are
    // dropped. After a 412 the task ends with the retry message; after a 404 the file is announced
    // again right here.
    if (rc == RC_HTTP_NOT_FOUND || rc == RC_HTTP_PRECONDITION_FAILED) {
      VD_LOG_AS("RestUpload::Impl::prepareUpload", LEVEL_TRACE, rc, "re-upload file %s.", pathText().c_str());
      takeBackProgress();
      deleteDataNode();
      if (rc == RC_HTTP_PRECONDITION_FAILED) {
        if (taskRef != nullptr) taskRef->SetErrorMessage(kRetryTask);
        return rc;
      }
      // Carried over to the new node: the fingerprint need not be computed again, and the recorded
      // time keeps the change test working.
      const FingerprintInfo keptFingerprint = data->fingerprint;
      const int64_t keptMtime = data->mtime;
      rc = serializer->getNode(root->groupId, detail->source, detail->dataNode);
      if (rc != 0) {
        VD_LOG_AS("RestUpload::Impl::prepareUpload", LEVEL_ERROR, rc,
                  "failed to get data node from database, group is %s, source is %s.", narrow(root->groupId).c_str(),
                  narrow(detail->source).c_str());
        return rc;
      }
      data = detail->dataNode;
      {
        locking::MutexLock fields(data->mutex);
        data->fingerprint = keptFingerprint;
        data->mtime = keptMtime;
      }
      rest->setUploadUrl(std::wstring());
    }
  }

  // The server may keep what was read at the pre-upload already (a flash
  // upload): the file read must still be the one of this upload.
  if (isFileReplaced()) {
    if (taskRef != nullptr) taskRef->SetErrorMessage(kRetryTask);
    return RC_FILE_CHANGED;
  }
  rc = rest->preUpload();
  if (rc != 0) return rc;
  // preUpload itself returned 0; the 201 that marks a flash upload is found in lastError. The full
  // size is then reported at once, as no stream will report it.
  if (rest->lastError == RC_HTTP_CREATED) {
    reportProgress(detail->size, 0);
    return RC_HTTP_CREATED;
  }
  {
    // The same form that the resume branch above takes apart: address, slash, file id.
    const std::wstring address = rest->getUploadUrl() + L"/" + std::to_wstring(remoteFile->getInfo(FileInfoMaskId).id);
    const int64_t modified = localFile->getInfo(FileInfoMaskAll).modifiedAt;
    locking::MutexLock fields(data->mutex);
    data->userDefine = address;
    // From here isFileChanged can compare modification times; it skips that comparison while mtime
    // is 0.
    data->mtime = modified;
  }
  return initTransBlocks({});
}

// Plans the sending and saves the node. The plan is a single block whose length is the part size
// (or the file size when it goes whole) and whose position counts the whole file, plus the queue
// of zero-based part indexes still to send. `held` lists the parts the server has from an earlier
// attempt.
int RestUpload::Impl::initTransBlocks(const std::vector<PartInfo>& held) {
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  std::shared_ptr<st_AsyncTransDataNode> data = dataNode();
  if (!detail || !data) return RC_NO_MEMORY;
  const int64_t fileSize = detail->size;
  const int64_t minPart = minPartSizeOf(configure);

  // A new single block, after taking back what the old plan counted.
  auto freshBlock = [&](int64_t length) -> bool {
    // Must come before the locks below, because takeBackProgress takes partMutex itself.
    if (data->blockNum > 0 && data->blocks) takeBackProgress();
    try {
      // partMutex before the node's mutex, the same order as in reportProgress; the reverse could
      // deadlock.
      locking::MutexLock guard(partMutex);
      locking::MutexLock fields(data->mutex);
      data->allocBlocks(1);
      data->blocks[0].length = length;
    } catch (const std::bad_alloc&) {
      locking::MutexLock fields(data->mutex);
      // Readers test blockNum before touching the blocks, so a failed allocation must leave it at
      // 0.
      data->blockNum = 0;
      return false;
    }
    return true;
  };

  if (fileSize > minPart) {
    if (held.empty()) {
      // The part size is 60 times the measured speed, kept within the configured limits. With a
      // speed of 200000 and limits of 5000000 and 100000000 it is 12000000; a file of 30000000
      // bytes then has three parts, the last of 6000000.
      int64_t partSize = uploadSpeedMeter().speed() * 60;
      if (partSize < minPart) partSize = minPart;
      if (partSize > maxPartSizeOf(configure)) partSize = maxPartSizeOf(configure);
      if (!freshBlock(partSize)) return RC_NO_MEMORY;
      partCount = static_cast<int>(fileSize / partSize + (fileSize % partSize != 0 ? 1 : 0));
      locking::MutexLock guard(partMutex);
      pendingParts.clear();
      for (int i = 0; i < partCount; ++i) pendingParts.push_back(i);
    } else {
      // Part numbers mean nothing without the part size they were cut with, so a resume without it
      // fails.
      if (data->blockNum == 0 || !data->blocks || data->blocks[0].length <= 0) {
        VD_LOG_AS("RestUpload::Impl::initTransBlocks", LEVEL_ERROR, RC_FAILED, "transmit blocks information lost.");
        return RC_FAILED;
      }
      // The old part size is kept even if the speed is different now; another size would make the
      // server's part numbers stand for other byte ranges.
      const int64_t partSize = data->blocks[0].length;
      partCount = static_cast<int>(fileSize / partSize + (fileSize % partSize != 0 ? 1 : 0));
      std::vector<bool> done(static_cast<size_t>(partCount), false);
      int64_t sum = 0;
      for (const PartInfo& part : held) {
        sum += part.size;
        const bool inPlan = part.partId >= 1 && part.partId <= partCount;
        if (part.size == partSize) {
          // The server's part ids start at 1 and the plan's indexes at 0, so part 3 marks entry 2.
          // Ids outside the plan mark nothing.
          if (inPlan) done[static_cast<size_t>(part.partId - 1)] = true;
        } else {
          VD_LOG_AS("RestUpload::Impl::initTransBlocks", LEVEL_EVENT, 0,
                    "bad partial, part id: %d, part size: %" PRId64 ".", part.partId, part.size);
        }
      }
      int64_t position = 0;
      {
        locking::MutexLock guard(partMutex);
        pendingParts.clear();
        for (int i = 0; i < partCount; ++i) {
          if (!done[static_cast<size_t>(i)]) pendingParts.push_back(i);
        }
        position = data->blocks[0].position;
      }
      // Brings the counter in line with the server: if 300 bytes were counted and the server lists
      // 250, the increment is -50. partMutex has been released by now, as reportProgress needs it.
      if (sum != position) reportProgress(sum - position, 0);
    }
  } else {
    if (!freshBlock(fileSize)) return RC_NO_MEMORY;
  }

  if (serializer == nullptr) return RC_NO_MEMORY;
  // Saved once address, time and plan are all in the node, so that a later attempt can resume from
  // them.
  int rc = serializer->replaceNode(data);
  if (rc != 0) {
    VD_LOG_AS("RestUpload::Impl::initTransBlocks", LEVEL_ERROR, rc, "init trans blocks information failed.");
  }
  return rc;
}

// Sends the file in one request. A 403 renews the address and tries once more; a 404 or 412 at an
// address from an earlier attempt drops the saved state, and after the 404 the file is announced
// again. Other failures drop the row and the progress, so the next attempt starts anew.
int RestUpload::Impl::totalUpload() {
  RestFile* rest = restFile();
  if (rest == nullptr) return RC_INVALID_PARAM;
  int rc = localFile->open(0);
  if (rc != 0) {
    VD_LOG_AS("RestUpload::Impl::totalUpload", LEVEL_ERROR, rc, "open local file of %s failed.", pathText().c_str());
    setFirstError(taskRef, rc);
    return rc;
  }
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  std::shared_ptr<st_AsyncTransDataNode> data = dataNode();
  // A private copy for the stream to advance. The node's own block keeps counting through
  // reportProgress.
  st_AsyncTransBlock window;
  {
    locking::MutexLock guard(partMutex);
    if (data && data->blockNum > 0 && data->blocks) window = data->blocks[0];
  }
  std::unique_ptr<LocalMemoryFile> stream(memoryFileFactory->createLocalMemoryFile(&window, localFile.get(), true));
  if (!stream) return taskRef != nullptr ? taskRef->GetErrorCode() : RC_NO_MEMORY;
  auto sendWhole = [&]() {
    WholeFileBody body(stream.get(), &window, [this]() { return isFileChanged(); });
    const int sent = rest->totalUpload(&body, detail->size, taskRef);
    // A change found while reading overrides the sender's result, which merely reflects the
    // aborted request. Each call has its own body, so a second try starts with a clear flag.
    return body.changedWhileRead() ? RC_FILE_CHANGED : sent;
  };
  rc = sendWhole();
  if (rc == RC_HTTP_FORBIDDEN) {
    int renewed = rest->refreshUploadURL();
    if (renewed != 0) {
      VD_LOG_AS("RestUpload::Impl::totalUpload", LEVEL_ERROR, renewed, "refresh uploadURL of file %s failed.",
                pathText().c_str());
      failForRetry(renewed);
      deleteDataNode();
      takeBackProgress();
      return renewed;
    }
    // Takes back what the refused request had counted, before the window is rewound: after 40 of
    // 100 bytes the increment is -40.
    reportProgress(-(window.position - window.start), 0);
    window.position = 0;
    stream.reset(memoryFileFactory->createLocalMemoryFile(&window, localFile.get(), true));
    if (!stream) return taskRef != nullptr ? taskRef->GetErrorCode() : RC_NO_MEMORY;
    rc = sendWhole();
  }
  if (rc == RC_FILE_CHANGED) {
    // isFileChanged took back the progress and the resumable state.
    VD_LOG_AS("RestUpload::Impl::totalUpload", LEVEL_EVENT, 0,
              "local file %s changed while it was read; its last bytes were held back.", pathText().c_str());
    failForRetry(RC_FILE_CHANGED);
    return RC_FILE_CHANGED;
  }
  if ((rc == RC_HTTP_NOT_FOUND || rc == RC_HTTP_PRECONDITION_FAILED) && resumedAddress) {
    // The address came from an earlier attempt and the server no longer
    // knows the upload: it finished it before that attempt could record the
    // end (the process was stopped), or dropped it. Announce the file again,
    // as a resumed part upload does: content the server already holds then
    // ends as a flash upload, anything else gets a new address.
    VD_LOG_AS("RestUpload::Impl::totalUpload", LEVEL_TRACE, rc, "re-upload file %s.", pathText().c_str());
    // The stream reads from localFile, so it goes first. prepareUpload then creates a new
    // LocalFile, which the repeated call opens again.
    stream.reset();
    localFile->close();
    takeBackProgress();
    deleteDataNode();
    if (rc == RC_HTTP_PRECONDITION_FAILED) {
      failForRetry(rc);
      return rc;
    }
    rc = prepareUpload();
    if (rc == RC_HTTP_CREATED) return 0;
    if (rc != 0) {
      setFirstError(taskRef, rc);
      return rc;
    }
    return totalUpload();  // the address is new now: no second re-upload
  }
  if (rc != 0) {
    VD_LOG_AS("RestUpload::Impl::totalUpload", LEVEL_ERROR, rc, "total upload local file of %s failed.",
              pathText().c_str());
    setFirstError(taskRef, rc);
    deleteDataNode();
    takeBackProgress();
    return rc;
  }
  // Catches a change made after the last bytes were handed over, and one to an empty file, whose
  // reads return before the test in WholeFileBody.
  if (isFileChanged()) {
    VD_LOG_AS("RestUpload::Impl::totalUpload", LEVEL_EVENT, 0, "the modify time of local file %s has changed.",
              pathText().c_str());
    failForRetry(RC_FILE_CHANGED);
    return RC_FILE_CHANGED;
  }
  return 0;
}

// One thread under a speed limit below the configured threshold or for a file not above
// kMultiThreadFileSize, otherwise four.
int RestUpload::Impl::getThreadCount() {
  const int64_t limit = effectiveSpeedLimit(configure).maxUploadSpeed;
  if (limit > 0 && limit < multiThreadLimitOf(configure)) return 1;
  return localFile && localFile->getInfo(FileInfoMaskAll).size > kMultiThreadFileSize ? 4 : 1;
}

int RestUpload::Impl::startPartialUpload() {
  int rc = localFile->open(0);
  if (rc != 0) {
    VD_LOG_AS("RestUpload::Impl::startPartialUpload", LEVEL_ERROR, rc, "open local file of %s failed.",
              pathText().c_str());
    return rc;
  }
  // The first part is sent alone on the calling thread. If it fails, no further thread is started.
  partUpload(false);
  if (taskRef != nullptr && taskRef->GetErrorCode() != 0) return taskRef->GetErrorCode();
  joinPartThreads();
  partThreads.reset(new (std::nothrow) std::vector<std::thread>());
  if (!partThreads) return RC_NO_MEMORY;
  const int count = getThreadCount();
  try {
    for (int i = 0; i < count; ++i) partThreads->emplace_back([this] { partUpload(true); });
  } catch (const std::system_error&) {
    // Threads already started see the error before they take another part and end; they are still
    // joined below.
    setFirstError(taskRef, RC_NO_MEMORY);
  }
  joinPartThreads();
  // Failed parts do not show in this result. They are in the task, where completePartialUpload and
  // transmit look.
  return 0;
}

// Takes the next part off the queue under the lock, so no two threads get the same one, and sets
// the window to its byte range. Returns -1 when nothing is left.
int RestUpload::Impl::getNextPart(st_AsyncTransBlock& window) {
  locking::MutexLock guard(partMutex);
  if (pendingParts.empty()) return -1;
  const int index = pendingParts.front();
  pendingParts.pop_front();
  std::shared_ptr<st_AsyncTransDataNode> data = dataNode();
  const int64_t partSize = data && data->blockNum > 0 && data->blocks ? data->blocks[0].length : 0;
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  const int64_t fileSize = detail ? detail->size : 0;
  window.start = index * partSize;
  window.position = window.start;
  window.length = partSize;
  // The last part is cut to what remains: with 30000000 bytes in parts of 12000000, index 2 starts
  // at 24000000 and gets 6000000. When the size is an exact multiple, the last part keeps the full
  // length.
  if (index + 1 == partCount && static_cast<int64_t>(partCount) * partSize > fileSize) {
    window.length = fileSize - index * partSize;
  }
  return index;
}

// Sends parts until the queue is empty, or a single one when `loop` is false. It returns nothing:
// results go into the task, which all part threads share.
void RestUpload::Impl::partUpload(bool loop) {
  RestFile* rest = restFile();
  if (rest == nullptr) {
    setFirstError(taskRef, RC_INVALID_PARAM);
    return;
  }
  // Tested before each part, so an error or a cancel seen by one thread stops the others after the
  // part they are sending.
  while (taskRef != nullptr && !taskRef->IsCancel() && !taskRef->IsError()) {
    st_AsyncTransBlock window;
    const int index = getNextPart(window);
    if (index < 0) break;
    std::unique_ptr<LocalMemoryFile> stream(memoryFileFactory->createLocalMemoryFile(&window, localFile.get(), true));
    if (!stream) {
      setFirstError(taskRef, RC_NO_MEMORY);
      return;
    }
    SpeedSample sample;
    sample.startTick = transferTickCount();
    int rc = rest->uploadPart(stream.get(), index, window.length, taskRef);
    // Feeds the speed from which initTransBlocks derives the part size of later uploads.
    uploadSpeedMeter().measure(sample, window.position - window.start);
    if (rc == RC_HTTP_FORBIDDEN) {
      int renewed = rest->refreshUploadURL();
      if (renewed != 0) {
        VD_LOG_AS("RestUpload::Impl::partUpload", LEVEL_ERROR, renewed, "refresh uploadURL of file %s failed.",
                  pathText().c_str());
        deleteDataNode();
        takeBackProgress();
        failForRetry(renewed);
        return;
      }
      // The part is sent again from its start, so the bytes counted for the refused try are taken
      // back first. The retry happens once; a second 403 is handled as any other failure.
      reportProgress(-(window.position - window.start), 0);
      window.position = window.start;
      stream.reset(memoryFileFactory->createLocalMemoryFile(&window, localFile.get(), true));
      if (!stream) return;
      rc = rest->uploadPart(stream.get(), index, window.length, taskRef);
    }
    if (rc != 0) {
      VD_LOG_AS("RestUpload::Impl::partUpload", LEVEL_ERROR, rc, "part upload local file of %s failed.",
                pathText().c_str());
      VD_LOG_AS("RestUpload::Impl::partUpload", LEVEL_EVENT, rc,
                "part id : %d, block offset: %" PRId64 ", block size: %" PRId64 ", offset: %" PRId64 ".", index + 1,
                window.start, window.length, window.position);
      setFirstError(taskRef, rc);
      return;
    }
    // Tested after each part, so parts read from two states of the file are not committed together
    // once a change is seen.
    if (isFileChanged()) {
      VD_LOG_AS("RestUpload::Impl::partUpload", LEVEL_EVENT, 0, "the modify time of local file %s has changed.",
                pathText().c_str());
      failForRetry(RC_FILE_CHANGED);
      return;
    }
    stream.reset();
    if (!loop) return;
  }
}

int RestUpload::Impl::completePartialUpload() {
  // A cancelled or failed task is not committed. The result is 0 because the task already holds
  // the outcome.
  if (taskRef == nullptr || taskRef->IsCancel() || taskRef->IsError()) return 0;
  RestFile* rest = restFile();
  if (rest == nullptr) return RC_INVALID_PARAM;
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  if (!detail || detail->size < minPartSizeOf(configure)) return RC_INVALID_PARAM;
  std::list<int> parts;
  // The commit names the parts from 1 to partCount, while the queue counts from 0.
  for (int i = 1; i <= partCount; ++i) parts.push_back(i);
  int rc = rest->completeUploadPart(parts);
  if (rc != 0) {
    VD_LOG_AS("RestUpload::Impl::completePartialUpload", LEVEL_ERROR, rc, "complete upload local file of %s failed.",
              pathText().c_str());
    // After a refused commit the saved row and the counted progress are dropped, so a retry plans
    // the upload anew.
    failForRetry(rc);
    deleteDataNode();
    takeBackProgress();
    return rc;
  }
  return 0;
}

// Asks the observers whether the file at the source path is still the one meant for this parent
// and name. Unlike isFileChanged it alters no state, and without a detail it answers false.
bool RestUpload::Impl::isFileReplaced() {
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  if (!detail || observersOwnFileAt(getNotifies(), detail->source, parseId(detail->parent), detail->name)) {
    return false;
  }
  VD_LOG_AS("RestUpload::Impl::isFileReplaced", LEVEL_EVENT, 0, "the file at %s is not the one its upload is for.",
            pathText().c_str());
  return true;
}

// Tests for a change and, when there is one, also resets the upload: the saved row is deleted, the
// progress taken back and the new size stored. Callers therefore just set the error. It takes
// partMutex through takeBackProgress, so it must not be called with that mutex held.
bool RestUpload::Impl::isFileChanged() {
  // Asked before the lock: the observers may read their records.
  const bool replaced = isFileReplaced();
  // Part threads may ask at the same time; under this lock one of them finishes the reset before
  // the next compares sizes.
  locking::MutexLock guard(changeMutex);
  if (!localFile) return false;
  FILE_DIR_INFO entry;
  int rc = localFile->getProperty(entry, FileInfoMaskAll);
  if (rc != 0) {
    VD_LOG_AS("RestUpload::Impl::isFileChanged", LEVEL_ERROR, rc, "get property of local file %s failed.",
              pathText().c_str());
    return false;
  }
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  if (!detail) return false;
  std::shared_ptr<st_AsyncTransDataNode> data = detail->dataNode;
  // A recorded time of 0 means none was stored yet and is not compared; the size is compared in
  // either case.
  bool changed = replaced || (data && data->mtime != 0 && data->mtime != entry.modifiedAt);
  if (!changed) changed = entry.size != detail->size;
  if (!changed) return false;
  deleteDataNode();
  // Must run before detail->size is overwritten. If a file of 100 bytes with 40 counted has grown
  // to 130, the increment is -40 and the size increment 30.
  takeBackProgress(entry.size - detail->size);
  detail->size = entry.size;
  return true;
}

// Ends the upload whatever its outcome: closes the files, clears or refreshes the resumable state
// and tells the observers last, when all of that is settled.
int RestUpload::Impl::complete() {
  setStatus(TRANSMIT_COMPLETED);
  // No part thread may still be reading when the files are closed below.
  joinPartThreads();
  FILE_DIR_INFO local;
  FILE_DIR_INFO remote;
  if (localFile) {
    local = localFile->getInfo(FileInfoMaskAll);
    localFile->close();
  }
  if (remoteFile) {
    remote = remoteFile->getInfo(FileInfoMaskAll);
    remoteFile->close();
  }
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  std::shared_ptr<st_AsyncTransDataNode> data = dataNode();
  const bool failed = taskRef == nullptr || taskRef->IsCancel() || taskRef->IsError();
  if (!failed) {
    // A finished upload has nothing to resume, so its saved row goes.
    deleteDataNode();
  } else if (restFile() != nullptr && data && !data->userDefine.empty() && remote.id != -1) {
    const std::wstring address = restFile()->getUploadUrl();
    {
      locking::MutexLock fields(data->mutex);
      // The address may have been renewed since it was stored, so the node gets the current one in
      // the form prepareUpload splits.
      data->userDefine = address + L"/" + std::to_wstring(remote.id);
    }
    NotifyMgr* notifier = managers.notify;
    // The notification carries the group, the remote id and the address of the unfinished upload.
    if (notifier != nullptr && detail && detail->rootNode) {
      notifier->notify(
          NOTIFY_PARAM(NOTIFY_PART_UPLOAD, data->groupId, std::to_wstring(remote.id), address, L"", L"", L"", L""));
    }
  }
  notifyAll(this, taskRef, local, remote);
  return 0;
}
