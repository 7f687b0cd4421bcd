// The buffered transfer stream, its factory and the speed meters.
#include "common/transfer/LocalMemoryFile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "common/transfer/FileObject.h"
#include "common/transfer/ITransmit.h"
#include "common/transfer/ITransmitNotify.h"
#include "common/transfer/TransTask.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "platform/Clock.h"

namespace {

const char kLogCategory[] = "LocalMemoryFile";

std::string pathOf(IFile* file) { return file != nullptr ? Utility::wideToUtf8(file->localPath) : std::string(); }

// The buffer size of a window: 10 MiB for a download, 1 MiB for an upload,
// or the window's length when smaller.
int bufferSizeOf(int64_t length, bool readMode) {
  if (length <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(length, readMode ? kMemoryFileReadSize : kMemoryFileBufferSize));
}

}  // namespace

// The buffer of an upload's part (1 MiB) or a download's block (10 MiB),
// allocated anew, would be a mapping of its own, given back when freed (the
// program maps every block of a MiB and more): each part would fault in
// fresh pages and unmap them again. An operation's parts and blocks take
// the buffers of the ones that ended instead, as many as run at once.
class LocalMemoryFileBuffers {
 public:
  // Room for every buffer kept: giving one back never allocates.
  LocalMemoryFileBuffers() { kept_.reserve(kMostKept); }
  LocalMemoryFileBuffers(const LocalMemoryFileBuffers&) = delete;
  LocalMemoryFileBuffers& operator=(const LocalMemoryFileBuffers&) = delete;
  ~LocalMemoryFileBuffers() {
    for (const Kept& kept : kept_) delete[] kept.data;
  }

  // A kept buffer of `size` bytes, or a new one (null when there is no
  // memory).
  char* take(int size) EXCLUDES(mutex_) {
    {
      locking::MutexLock guard(mutex_);
      for (size_t i = 0; i < kept_.size(); ++i) {
        if (kept_[i].size != size) continue;
        char* data = kept_[i].data;
        kept_[i] = kept_.back();
        kept_.pop_back();
        return data;
      }
    }
    return new (std::nothrow) char[size];
  }

  void giveBack(char* data, int size) EXCLUDES(mutex_) {
    if (data == nullptr) return;
    {
      locking::MutexLock guard(mutex_);
      if (kept_.size() < kMostKept) {
        kept_.push_back(Kept{data, size});
        return;
      }
    }
    delete[] data;
  }

 private:
  // The most streams an operation runs at once (its part or block threads).
  static constexpr size_t kMostKept = 4;
  struct Kept {
    char* data;
    int size;
  };
  locking::Mutex mutex_;
  std::vector<Kept> kept_ GUARDED_BY(mutex_);
};

uint32_t transferTickCount() { return static_cast<uint32_t>(platform::currentClock().tickMs()); }

// ---------------------------------------------------------------------------
// LocalMemoryFile

LocalMemoryFile::LocalMemoryFile(st_AsyncTransBlock* window_, IFile* file_, ITransmit* owner_, TransTask* task_,
                                 char* buffer, int bufferSize_, int bufferLength_, bool readMode_,
                                 locking::Mutex* progressLock_, std::shared_ptr<LocalMemoryFileBuffers> buffers_)
    : window(window_),
      file(file_),
      owner(owner_),
      task(task_),
      bufferData(buffer),
      bufferSize(bufferSize_),
      bufferLength(bufferLength_),
      bufferOffset(window_->position),
      cursor(0),
      readMode(readMode_),
      progressLock(progressLock_),
      buffers(std::move(buffers_)) {}

LocalMemoryFile::~LocalMemoryFile() { buffers->giveBack(bufferData, bufferSize); }

bool LocalMemoryFile::refill() {
  bufferOffset += bufferLength;
  cursor = 0;
  bufferLength = static_cast<int>(std::min<int64_t>(kMemoryFileReadSize, windowEnd() - bufferOffset));
  if (bufferLength <= 0) {
    bufferLength = 0;
    return true;
  }
  int got = file->read(bufferOffset, bufferLength, bufferData);
  if (got != bufferLength) {
    VD_LOG_AS("LocalMemoryFile::read", LEVEL_ERROR, file->lastError, "failed to read local file %s.",
              pathOf(file).c_str());
    setFirstError(task, RC_LOCAL_READ_FAILED);
    return false;
  }
  return true;
}

int LocalMemoryFile::read(unsigned length, char* target) {
  if (length == 0 || window->position >= windowEnd()) return 0;
  if (target == nullptr) {
    VD_LOG_AS("LocalMemoryFile::read", LEVEL_ERROR, RC_INVALID_PARAM, "buffer is null.");
    return kReadAbortValue;
  }
  const int64_t count = std::min<int64_t>(length, windowEnd() - window->position);
  // A request may span several fills of the buffer.
  int64_t copied = 0;
  while (copied < count) {
    if (cursor >= bufferLength && !refill()) return kReadAbortValue;
    const int64_t part = std::min<int64_t>(count - copied, bufferLength - cursor);
    if (part <= 0) {
      VD_LOG_AS("LocalMemoryFile::read", LEVEL_ERROR, RC_LOCAL_READ_FAILED, "no bytes left for the window of %s.",
                pathOf(file).c_str());
      setFirstError(task, RC_LOCAL_READ_FAILED);
      return kReadAbortValue;
    }
    std::memcpy(target + copied, bufferData + cursor, static_cast<size_t>(part));
    cursor += static_cast<int>(part);
    copied += part;
  }
  window->position += count;
  advance(static_cast<unsigned>(count), true);
  return static_cast<int>(count);
}

bool LocalMemoryFile::writeOut(int count) {
  if (count <= 0) return true;
  int written = file->write(bufferData, count, bufferOffset);
  if (written >= 0 && written < count) {
    const int64_t next = bufferOffset + written;
    int more = file->write(bufferData + written, count - written, next);
    written = more >= 0 ? written + more : more;
  }
  if (written != count) {
    VD_LOG_AS("LocalMemoryFile::write", LEVEL_ERROR, file->lastError, "failed to write local file %s.",
              pathOf(file).c_str());
    setFirstError(task, RC_LOCAL_WRITE_FAILED);
    return false;
  }
  return true;
}

void LocalMemoryFile::moveWindow(int64_t count, bool uploadMode) {
  std::unique_lock<std::mutex> guard;
  if (progressLock != nullptr) guard = std::unique_lock<std::mutex>(progressLock->native());
  // The window may be a block of the data node the data table saves.
  std::shared_ptr<st_AsyncTransDataNode> data = dataNode();
  std::unique_lock<std::mutex> fields;
  if (data) fields = std::unique_lock<std::mutex>(data->mutex.native());
  window->position += count;
  (void)uploadMode;
}

std::shared_ptr<st_AsyncTransDataNode> LocalMemoryFile::dataNode() const {
  TransTask* ownerTask = owner != nullptr ? owner->getTransTask() : nullptr;
  if (ownerTask == nullptr) return nullptr;
  std::shared_ptr<st_AsyncTransDetailNode>& detail = ownerTask->getDetailNode();
  return detail ? detail->dataNode : nullptr;
}

int LocalMemoryFile::write(const char* source, unsigned length) {
  if (length == 0 || window->position >= windowEnd()) return 0;
  if (source == nullptr) {
    VD_LOG_AS("LocalMemoryFile::write", LEVEL_ERROR, RC_INVALID_PARAM, "buffer is null.");
    return 0;
  }
  if (static_cast<int64_t>(cursor) + length < bufferLength) {
    std::memcpy(bufferData + cursor, source, length);
    cursor += static_cast<int>(length);
    if (bufferOffset + cursor == windowEnd()) {
      if (!writeOut(cursor)) return 0;
      moveWindow(cursor, false);
    }
    advance(length, false);
    return static_cast<int>(length);
  }
  // Fill the buffer's room and write the whole buffer out.
  const int room = bufferLength - cursor;
  std::memcpy(bufferData + cursor, source, static_cast<size_t>(room));
  if (!writeOut(bufferLength)) return 0;
  moveWindow(bufferLength, false);
  bufferOffset += bufferLength;
  cursor = 0;
  bufferLength = static_cast<int>(std::min<int64_t>(kMemoryFileBufferSize, windowEnd() - bufferOffset));
  if (bufferLength <= 0) {
    // Bytes past the window's end are not this window's: they are dropped
    // and not counted, and the next call ends the transfer.
    bufferLength = 0;
    advance(static_cast<unsigned>(room), false);
    return static_cast<int>(length);
  }
  // The rest goes to the buffer's start (never more than one buffer).
  const int64_t rest = std::min<int64_t>(static_cast<int64_t>(length) - room, bufferLength);
  std::memcpy(bufferData, source + room, static_cast<size_t>(rest));
  cursor = static_cast<int>(rest);
  if (bufferOffset + cursor == windowEnd()) {
    if (!writeOut(cursor)) return 0;
    moveWindow(cursor, false);
  }
  advance(static_cast<unsigned>(room + rest), false);
  return static_cast<int>(length);
}

int LocalMemoryFile::flush() {
  if (readMode || cursor <= 0) return 0;
  // A buffer that ends at the window's end was written when it filled.
  if (window->position >= bufferOffset + cursor) return 0;
  if (!writeOut(cursor)) return RC_LOCAL_WRITE_FAILED;
  moveWindow(cursor, false);
  bufferOffset += cursor;
  bufferLength = static_cast<int>(std::min<int64_t>(bufferLength - cursor, windowEnd() - bufferOffset));
  if (bufferLength < 0) bufferLength = 0;
  // The remaining room of the buffer now starts at its beginning.
  cursor = 0;
  return 0;
}

void LocalMemoryFile::advance(unsigned bytes, bool uploadMode) {
  if (owner == nullptr) return;
  TransTask* ownerTask = owner->getTransTask();
  if (ownerTask == nullptr) return;
  std::unique_lock<std::mutex> guard;
  if (progressLock != nullptr) guard = std::unique_lock<std::mutex>(progressLock->native());
  std::shared_ptr<st_AsyncTransDetailNode>& detail = ownerTask->getDetailNode();
  std::shared_ptr<st_AsyncTransDataNode> data = detail ? detail->dataNode : nullptr;
  int64_t transferred = 0;
  if (data && data->blockNum > 0 && data->blocks) {
    if (uploadMode) {
      locking::MutexLock fields(data->mutex);
      data->blocks[0].position += bytes;
      transferred = data->blocks[0].position;
    } else {
      for (int i = 0; i < data->blockNum; ++i) transferred += data->blocks[i].position - data->blocks[i].start;
    }
  }
  for (const std::shared_ptr<ITransmitNotify>& observer : owner->getNotifies()) {
    if (observer) observer->notifyProgress(owner, transferred, bytes, 0);
  }
}

// ---------------------------------------------------------------------------
// LocalMemoryFileFactory

LocalMemoryFileFactory::LocalMemoryFileFactory(ITransmit* owner_, TransTask* task_, locking::Mutex* progressLock_)
    : owner(owner_), task(task_), progressLock(progressLock_), buffers(std::make_shared<LocalMemoryFileBuffers>()) {}

LocalMemoryFile* LocalMemoryFileFactory::createLocalMemoryFile(st_AsyncTransBlock* window, IFile* file, bool readMode) {
  locking::MutexLock guard(mutex);
  if (window == nullptr || file == nullptr) {
    setFirstError(task, RC_NO_MEMORY);
    return nullptr;
  }
  const int size = bufferSizeOf(window->length, readMode);
  const int allocated = size > 0 ? size : 1;
  char* buffer = buffers->take(allocated);
  if (buffer == nullptr) {
    setFirstError(task, RC_NO_MEMORY);
    return nullptr;
  }
  int length = size;
  if (readMode) {
    const int wanted = static_cast<int>(
        std::min<int64_t>(size, std::max<int64_t>(0, window->start + window->length - window->position)));
    int got = wanted > 0 ? file->read(window->position, wanted, buffer) : 0;
    if (got < 0) {
      VD_LOG_AS("LocalMemoryFileFactory::createLocalMemoryFile", LEVEL_ERROR, file->lastError,
                "failed to read file %s.", pathOf(file).c_str());
      setFirstError(task, RC_LOCAL_READ_FAILED);
      buffers->giveBack(buffer, allocated);
      return nullptr;
    }
    length = got;
  } else {
    length = static_cast<int>(
        std::min<int64_t>(size, std::max<int64_t>(0, window->start + window->length - window->position)));
  }
  LocalMemoryFile* stream = new (std::nothrow)
      LocalMemoryFile(window, file, owner, task, buffer, allocated, length, readMode, progressLock, buffers);
  if (stream == nullptr) {
    buffers->giveBack(buffer, allocated);
    setFirstError(task, RC_NO_MEMORY);
  }
  return stream;
}

// ---------------------------------------------------------------------------
// SpeedMeter

void SpeedMeter::measure(SpeedSample& sample, int64_t bytes) {
  locking::MutexLock guard(mutex_);
  const uint32_t now = transferTickCount();
  if (now == sample.startTick) return;
  const uint32_t elapsed = now - sample.startTick;
  // A start tick in the future (a wrap of the tick counter aside) says
  // nothing about the speed.
  if (elapsed > 0x80000000u) return;
  sample.elapsed = elapsed;
  sample.bytes = bytes;
  lastSpeed_ = bytes * 1000 / elapsed;
}

int64_t SpeedMeter::speed() {
  locking::MutexLock guard(mutex_);
  return lastSpeed_;
}

SpeedMeter& uploadSpeedMeter() {
  static SpeedMeter meter;
  return meter;
}

SpeedMeter& downloadSpeedMeter() {
  static SpeedMeter meter;
  return meter;
}
