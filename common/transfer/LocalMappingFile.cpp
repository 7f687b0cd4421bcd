// A local file read and written through views of a mapping.
#include "common/transfer/LocalMappingFile.h"

#include <atomic>
#include <cstring>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "platform/Clock.h"
#include "platform/LastError.h"

namespace {

// Copies blocks between a caller's buffer and a file through a temporary mapped view per call. An
// open must succeed first: it stores the file and its mapping, and reads the granularity that the
// copies align to. Reads and writes then meet in copyThroughView, which clips the range to the
// cached size and, for a write, flushes it before returning. Open and close hold mapMutex_
// exclusively, so neither can replace or close the mapping during a copy.
const char kLogCategory[] = "LocalMappingFile";

constexpr int kFlushAttempts = 5;
// The pause follows every failed flush, the last included, so a write that fails all five attempts
// sleeps 500 ms in total.
constexpr uint32_t kFlushPauseMs = 100;

// The allocation granularity of every mapped file, read again by each open.
std::atomic<uint32_t> gGranularity{0};

std::string utf8(const std::wstring& text) { return Utility::wideToUtf8(text); }

int lastPlatformError() { return static_cast<int>(platform::GetLastError()); }

}  // namespace

LocalMappingFile::LocalMappingFile(const FileObjectId& id, UserContext* context) : LocalFile(id, context) {}

// Takes no lock, so all copies must have ended before destruction.
LocalMappingFile::~LocalMappingFile() {
  mapping_.close();
  mapFile_.close();
}

int LocalMappingFile::open(int writable) {
  locking::WriterLock guard(mapMutex_);
  // A negative size would turn into a huge unsigned length in the mapping call below.
  if (localPath.empty() || info.size < 0) return failWith(RC_INVALID_PARAM);
  gGranularity = platform::allocationGranularity();
  // The new file and mapping are built in locals and moved into the members only once both
  // succeed, so a failed open leaves the earlier pair in place.
  platform::File file;
  unsigned flags = platform::kFileRead | (writable != 0 ? platform::kFileWrite : 0u);
  if (!file.open(longPathOf(localPath), flags)) {
    int rc = lastPlatformError();
    VD_LOG(LEVEL_ERROR, rc, "open local mapping file of %s failed.", utf8(localPath).c_str());
    return failWith(rc);
  }
  platform::FileMapping mapping;
  if (!mapping.create(file, static_cast<uint64_t>(info.size), writable != 0)) {
    int rc = lastPlatformError();
    VD_LOG(LEVEL_ERROR, rc, "create local mapping file of %s failed.", utf8(localPath).c_str());
    return failWith(rc);
  }
  mapFile_ = std::move(file);
  mapping_ = std::move(mapping);
  return 0;
}

int LocalMappingFile::close() {
  locking::WriterLock guard(mapMutex_);
  mapping_.close();
  mapFile_.close();
  return 0;
}

int LocalMappingFile::read(const int64_t& offset, int size, void* buffer) {
  locking::ReaderLock guard(mapMutex_);
  return copyThroughView(offset, size, buffer, false);
}

int LocalMappingFile::write(const void* data, int size, const int64_t& offset) {
  locking::ReaderLock guard(mapMutex_);
  // The cast only fits the shared signature; with writing set, the buffer is used solely as the
  // source of the copy.
  return copyThroughView(offset, size, const_cast<void*>(data), true);
}

int LocalMappingFile::copyFailed(int code) {
  // Copies hold mapMutex_ only as readers, so several may fail at once; this lock keeps their
  // stores to lastError apart.
  locking::MutexLock guard(errorMutex_);
  return failWith(code);
}

int LocalMappingFile::copyThroughView(int64_t offset, int size, void* buffer, bool writing) {
  const uint32_t granularity = gGranularity;
  // Granularity is zero until some open has run, and it is the divisor below.
  if (!mapping_.isOpen() || granularity == 0) return copyFailed(RC_FILE_NOT_OPEN);
  if (buffer == nullptr || size < 0) return copyFailed(RC_INVALID_PARAM);
  const int64_t end = info.size;
  // Nothing lies at or after the cached size (nor before the start).
  if (offset < 0 || offset >= end) return 0;
  int64_t count = size;
  // With a cached size of 1000, a request for 300 bytes at offset 900 is cut to 100.
  if (end - offset < count) count = end - offset;
  if (count == 0) return 0;
  // A view must start on a multiple of the granularity. With 65536, offset 100000 gives viewStart
  // 65536 and delta 34464, so copying 1000 bytes maps 35464.
  const int64_t viewStart = offset - offset % granularity;
  const int64_t delta = offset - viewStart;
  platform::MappedView view;
  if (!view.map(mapping_, static_cast<uint64_t>(viewStart), static_cast<size_t>(count + delta), writing)) {
    if (writing) {
      int rc = lastPlatformError();
      VD_LOG(LEVEL_ERROR, rc, "mapping local file of %s failed.", utf8(localPath).c_str());
      return copyFailed(rc);
    }
    VD_LOG(LEVEL_ERROR, RC_NO_MEMORY, "memcpy_s failed, mapping local file of %s.", utf8(localPath).c_str());
    return copyFailed(RC_NO_MEMORY);
  }
  if (!writing) {
    std::memcpy(buffer, view.data() + delta, static_cast<size_t>(count));
    return static_cast<int>(count);
  }
  view.prefault();
  std::memcpy(view.data() + delta, buffer, static_cast<size_t>(count));
  // The view goes before its range is flushed: the writeback then finds no
  // mapped page to write-protect again (no fault per page, no TLB shootdown
  // on the CPUs of the other block threads).
  view.unmap();
  for (int attempt = 1;; ++attempt) {
    if (mapping_.flushRange(static_cast<uint64_t>(viewStart), static_cast<uint64_t>(count + delta))) break;
    // Saved before the sleep, which could change the last error.
    int rc = lastPlatformError();
    platform::currentClock().sleepMs(kFlushPauseMs);
    if (attempt == kFlushAttempts) {
      VD_LOG(LEVEL_ERROR, rc, "flush local mapping file of %s failed.", utf8(localPath).c_str());
      // The bytes were already copied into the mapping, so this failure means they were not
      // confirmed as flushed, not that the file is unchanged.
      return copyFailed(rc);
    }
  }
  return static_cast<int>(count);
}
