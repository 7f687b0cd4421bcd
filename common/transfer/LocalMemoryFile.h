// The buffered stream between one window of a local file and the body of an
// HTTP request, the factory that makes the streams of one operation, and the
// two process-wide speed meters from which the upload's part size and the
// download's block size are computed.
//
// An upload reads its window through a stream in read mode: the stream
// fills its buffer from the file (1 MiB at a time) and hands the bytes to
// the request. A download hands the received bytes to a stream in
// write mode, which writes them to the file whenever its buffer is full or
// the window ends; the window's position moves only when bytes reach the
// file. Every chunk is reported as progress to the operation's observers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/VDCommonExport.h"
#include "common/transfer/TransTaskRecords.h"
#include "common/transfer/TransferBody.h"
#include "foundation/ThreadAnnotations.h"

class IFile;
class ITransmit;
class TransTask;
// The buffers of an operation's ended streams, kept for its next ones.
class LocalMemoryFileBuffers;

// The buffer of a stream in write mode: 10 MiB, or the window's length when
// smaller.
constexpr int kMemoryFileBufferSize = 10485760;
// The buffer of a stream in read mode: 1 MiB, or the window's length when
// smaller. The bytes a fill brings are handed to the request while they are
// still in the processor's cache, and the request starts after one MiB is
// read rather than the whole part.
constexpr int kMemoryFileReadSize = 1048576;
// What a failed read gives the request (libcurl's read-abort value).
constexpr int kReadAbortValue = 268435456;

class VDCOMMON_API LocalMemoryFile : public TransferStream {
 public:
  ~LocalMemoryFile() override;
  LocalMemoryFile(const LocalMemoryFile&) = delete;
  LocalMemoryFile& operator=(const LocalMemoryFile&) = delete;

  // Read mode: places up to `length` bytes of the window in `target`,
  // refilling the buffer as often as that takes; 0 when the window is
  // complete, kReadAbortValue on a failure (no target, or the file gave
  // fewer bytes than the window holds: -9002 on the task).
  int read(unsigned length, char* target) override;
  // Write mode: takes `length` bytes; `length` when taken, 0 on a failure
  // (-9003 on the task) or when the window is already complete.
  int write(const char* source, unsigned length) override;
  // Write mode: writes what the buffer holds and moves the window's position
  // by it. 0, or -9003 (recorded on the task) when the file refused bytes.
  int flush();

  // Moves the progress by `bytes` and tells every observer of the owner.
  void advance(unsigned bytes, bool uploadMode);

 private:
  friend class LocalMemoryFileFactory;
  LocalMemoryFile(st_AsyncTransBlock* window, IFile* file, ITransmit* owner, TransTask* task, char* buffer,
                  int bufferSize, int bufferLength, bool readMode, locking::Mutex* progressLock,
                  std::shared_ptr<LocalMemoryFileBuffers> buffers);

  int64_t windowEnd() const { return window->start + window->length; }
  // Writes `count` buffered bytes at bufferOffset; false (with -9003 on the
  // task) when they did not all reach the file.
  bool writeOut(int count);
  // Refills the buffer at bufferOffset + bufferLength; false (with -9002 on
  // the task) when the file gave fewer bytes.
  bool refill();
  // Adds `count` to the window's position and reports it, as one step for
  // the other threads of the operation.
  void moveWindow(int64_t count, bool uploadMode);
  // The data node of the owner's row (null without one).
  std::shared_ptr<st_AsyncTransDataNode> dataNode() const;

  st_AsyncTransBlock* window;  // not owned
  IFile* file;                 // not owned
  ITransmit* owner;            // not owned
  TransTask* task;             // not owned
  char* bufferData;            // owned; given back to `buffers` at the end
  int bufferSize;              // bytes allocated
  int bufferLength;            // read: valid bytes; write: capacity
  int64_t bufferOffset;        // file offset of the buffer's first byte
  int cursor;                  // read: bytes handed out; write: bytes filled
  bool readMode;
  locking::Mutex* progressLock;  // the operation's progress lock (may be null)
  std::shared_ptr<LocalMemoryFileBuffers> buffers;
};

// Makes the streams of one upload or download operation, one at a time;
// the operation's part or block threads call it.
class VDCOMMON_API LocalMemoryFileFactory {
 public:
  // `progressLock` (may be null) is taken by the streams around every move
  // of a window's position and every progress report, so that the part or
  // block threads of the operation never lose or tear one.
  LocalMemoryFileFactory(ITransmit* owner, TransTask* task, locking::Mutex* progressLock = nullptr);
  LocalMemoryFileFactory(const LocalMemoryFileFactory&) = delete;
  LocalMemoryFileFactory& operator=(const LocalMemoryFileFactory&) = delete;

  // A new stream over `window` of `file` (opened by the caller), owned by the
  // caller; in read mode its buffer is filled first. Null on a failure, which
  // is recorded on the task (-9002 for the file, -9201 for memory).
  LocalMemoryFile* createLocalMemoryFile(st_AsyncTransBlock* window, IFile* file, bool readMode) EXCLUDES(mutex);

 private:
  ITransmit* owner;
  TransTask* task;
  // Orders the calls of createLocalMemoryFile, one at a time (the part or
  // block threads of the operation share the factory); it guards no member.
  locking::Mutex mutex;
  locking::Mutex* progressLock;
  // Shared with the streams, which may end after the factory.
  std::shared_ptr<LocalMemoryFileBuffers> buffers;
};

// Filled around one transfer by its caller: the start tick before, the
// elapsed milliseconds and the bytes after (measure fills those two).
struct SpeedSample {
  uint32_t elapsed = 0;
  uint32_t startTick = 0;
  int64_t bytes = 0;
};

// The last measured speed of every upload or every download of the process;
// every transfer thread measures and reads it.
class VDCOMMON_API SpeedMeter {
 public:
  // When the clock has moved past the sample's start tick: stores the elapsed
  // milliseconds and `bytes` in the sample, and the speed bytes * 1000 /
  // elapsed as the last speed. Nothing changes otherwise.
  void measure(SpeedSample& sample, int64_t bytes) EXCLUDES(mutex_);
  // The last speed in bytes per second; 0 before the first measurement.
  int64_t speed() EXCLUDES(mutex_);

 private:
  locking::Mutex mutex_;
  int64_t lastSpeed_ GUARDED_BY(mutex_) = 0;
};

VDCOMMON_API SpeedMeter& uploadSpeedMeter();
VDCOMMON_API SpeedMeter& downloadSpeedMeter();

// GetTickCount of the replaceable clock.
VDCOMMON_API uint32_t transferTickCount();
