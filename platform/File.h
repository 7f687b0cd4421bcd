// Owned file descriptors and the file calls built on them: opening with
// create and truncate flags, positional reads and writes that finish the
// whole length, size, truncate, sync, an advisory whole-file lock, and an
// atomic replace of a file's content. Paths are native; nativePathOf turns a
// Windows-form (or already native) path into one.
//
// Every call that fails returns false, sets the thread's last error
// (platform/LastError.h) and leaves errno as the failing system call set it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/WinTypes.h"

namespace platform {

// Turns `path` into a native path: a text that starts with a single "/" is
// taken as native already (UTF-8), anything else is a Windows-form path
// mapped through the drive table (platform/Path.h). Returns false and sets
// the last error when the path has no native form.
bool nativePathOf(const std::wstring& path, std::string& native);

// Open flags of File::open; combine with "|".
enum FileOpenFlags : unsigned {
  kFileRead = 0x1,       // open for reading
  kFileWrite = 0x2,      // open for writing
  kFileCreate = 0x4,     // create the file when it is missing
  kFileExclusive = 0x8,  // with kFileCreate: fail (ERROR_FILE_EXISTS) when it exists
  kFileTruncate = 0x10,  // cut an existing file to length 0
  kFileAppend = 0x20,    // sequential writes go to the end
};

// Kinds of the advisory whole-file lock.
enum class FileLockKind { kShared, kExclusive };

// For tests: every File::open fails with errno `err` (as the system would
// report it) until this is called with 0.
void refuseFileOpensForTests(int err);

// An open file. Owns its descriptor and closes it on destruction; movable,
// not copyable. A default-constructed File holds no descriptor.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens the native path `native` with `flags` (FileOpenFlags); a created
  // file gets `mode` less the umask. Any descriptor held before is closed.
  // A missing file gives ERROR_FILE_NOT_FOUND, a missing folder
  // ERROR_PATH_NOT_FOUND, an existing file with kFileExclusive
  // ERROR_FILE_EXISTS.
  bool open(const std::string& native, unsigned flags, unsigned mode = 0666);

  // Same for a Windows-form or native path (see nativePathOf).
  bool open(const std::wstring& path, unsigned flags, unsigned mode = 0666);

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Gives up ownership: returns the descriptor (-1 when none) and holds none.
  int release();

  // Closes the descriptor (releasing any lock it holds). False when the
  // system reports a failure; the descriptor is gone either way.
  bool close();

  // Reads up to `length` bytes at `offset` into `buffer`, repeating short
  // reads until `length` bytes or the end of the file. `*got` (optional)
  // receives the bytes read, fewer than `length` only at the end.
  bool readAt(void* buffer, size_t length, uint64_t offset, size_t* got = nullptr) const;

  // Reads up to `length` bytes at the current position, repeating short
  // reads like readAt; works on pipes too.
  bool read(void* buffer, size_t length, size_t* got = nullptr);

  // Writes all `length` bytes of `data` at `offset`, repeating short writes.
  bool writeAt(const void* data, size_t length, uint64_t offset);

  // Writes all `length` bytes at the current position (the end with
  // kFileAppend), repeating short writes.
  bool write(const void* data, size_t length);

  // The file's size in bytes.
  bool size(uint64_t* out) const;

  // Sets the file's size: cuts it or extends it with zeros.
  bool truncate(uint64_t size);

  // Flushes the file's data and metadata to the disk.
  bool sync();

  // Takes the advisory lock on the whole file. With `wait` the call blocks
  // until the lock is granted; otherwise a lock held elsewhere gives
  // ERROR_LOCK_VIOLATION at once. Locks belong to this open file: another
  // open of the same file, in this process or another, contends with it.
  bool lock(FileLockKind kind, bool wait);

  // Releases the lock taken with lock().
  bool unlock();

  // Tells the system the file will be read from start to end (read-ahead).
  void adviseSequential();

 private:
  int fd_ = -1;
};

// Mode value of replaceFileAtomically that keeps an existing file's
// permissions (a new file gets 0666 less the umask).
constexpr int kKeepFileMode = -1;

// Replaces the content of the native file `native` with `size` bytes of
// `data` so that readers see either the old or the new content, never a
// part: the data goes to a temporary file beside it, is synced, and the
// temporary file is renamed over the target. `mode` gives the permission
// bits of the result, or kKeepFileMode. Nothing is left behind on failure.
bool replaceFileAtomically(const std::string& native, const void* data, size_t size, int mode = kKeepFileMode);

}  // namespace platform
