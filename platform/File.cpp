// Owned descriptors and file calls over POSIX.
#include "platform/File.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/Text.h"

namespace platform {

// What File::open fails with instead of opening, while not 0 (tests only);
// one per process, like the window system.
struct __attribute__((visibility("default"))) FileOpenRefusal {
  static inline std::atomic<int> pointer{0};
};

namespace {

// Sets the last error for errno value `err` and leaves errno at `err`.
bool fail(int err) {
  setLastErrorFromErrno(err);
  errno = err;
  return false;
}

// A read or write the descriptor was not opened for: access denied, as
// Windows reports it for a handle without that access.
bool failTransfer(int err) {
  if (err == EBADF) {
    SetLastError(ERROR_ACCESS_DENIED);
    errno = err;
    return false;
  }
  return fail(err);
}

bool failBadHandle() {
  SetLastError(ERROR_INVALID_HANDLE);
  errno = EBADF;
  return false;
}

// Sets the last error for a failed open of `native`: a missing entry whose
// folder is missing too gives ERROR_PATH_NOT_FOUND, as Windows reports it,
// and an existing file refused by an exclusive create ERROR_FILE_EXISTS.
bool failOpen(const std::string& native, int err) {
  if (err == EEXIST) {
    SetLastError(ERROR_FILE_EXISTS);
    errno = err;
    return false;
  }
  if (err == ENOENT) {
    size_t slash = native.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash);
    struct stat st;
    if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      errno = err;
      return false;
    }
  }
  return fail(err);
}

// Reads up to `length` bytes into `out` by calls of `chunk(at, want, done)`
// (one read of `want` bytes into `at`, `done` bytes in), again after an
// interrupt, until the end of the file. `got` (when given) receives the bytes
// read, also on a failure.
template <class Chunk>
bool readFully(char* out, size_t length, size_t* got, Chunk chunk) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = chunk(out + done, length - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (got) *got = done;
      return failTransfer(errno);
    }
    if (n == 0) break;  // end of the file
    done += static_cast<size_t>(n);
  }
  if (got) *got = done;
  return true;
}

// Writes all `length` bytes of `in` by calls of `chunk(at, want, done)`, again
// after an interrupt; a call that writes nothing fails with EIO.
template <class Chunk>
bool writeFully(const char* in, size_t length, Chunk chunk) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = chunk(in + done, length - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failTransfer(errno);
    }
    if (n == 0) return fail(EIO);
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool nativePathOf(const std::wstring& path, std::string& native) {
  if (path.size() >= 1 && path[0] == L'/' && (path.size() == 1 || path[1] != L'/')) {
    native = wideToUtf8(path.data(), path.size());
    return true;
  }
  return toNativePath(path, native);
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

bool File::open(const std::string& native, unsigned flags, unsigned mode) {
  close();
  int oflags = O_CLOEXEC;
  bool reading = (flags & kFileRead) != 0;
  bool writing = (flags & (kFileWrite | kFileAppend | kFileTruncate)) != 0;
  if (reading && writing) {
    oflags |= O_RDWR;
  } else if (writing) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  if (flags & kFileCreate) oflags |= O_CREAT;
  if ((flags & kFileCreate) && (flags & kFileExclusive)) oflags |= O_EXCL;
  if (flags & kFileTruncate) oflags |= O_TRUNC;
  if (flags & kFileAppend) oflags |= O_APPEND;
  if (const int refusal = FileOpenRefusal::pointer.load(std::memory_order_relaxed)) return failOpen(native, refusal);
  int fd;
  do {
    fd = ::open(native.c_str(), oflags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failOpen(native, errno);
  fd_ = fd;
  return true;
}

void refuseFileOpensForTests(int err) { FileOpenRefusal::pointer.store(err, std::memory_order_relaxed); }

bool File::open(const std::wstring& path, unsigned flags, unsigned mode) {
  close();
  std::string native;
  if (!nativePathOf(path, native)) return false;
  return open(native, flags, mode);
}

int File::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool File::close() {
  if (fd_ < 0) return true;
  int fd = release();
  // The descriptor is released even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return fail(errno);
  return true;
}

bool File::readAt(void* buffer, size_t length, uint64_t offset, size_t* got) const {
  if (got) *got = 0;
  if (fd_ < 0) return failBadHandle();
  return readFully(static_cast<char*>(buffer), length, got, [&](char* at, size_t want, size_t done) {
    return ::pread(fd_, at, want, static_cast<off_t>(offset + done));
  });
}

bool File::read(void* buffer, size_t length, size_t* got) {
  if (got) *got = 0;
  if (fd_ < 0) return failBadHandle();
  return readFully(static_cast<char*>(buffer), length, got,
                   [&](char* at, size_t want, size_t) { return ::read(fd_, at, want); });
}

bool File::writeAt(const void* data, size_t length, uint64_t offset) {
  if (fd_ < 0) return failBadHandle();
  return writeFully(static_cast<const char*>(data), length, [&](const char* at, size_t want, size_t done) {
    return ::pwrite(fd_, at, want, static_cast<off_t>(offset + done));
  });
}

bool File::write(const void* data, size_t length) {
  if (fd_ < 0) return failBadHandle();
  return writeFully(static_cast<const char*>(data), length,
                    [&](const char* at, size_t want, size_t) { return ::write(fd_, at, want); });
}

bool File::size(uint64_t* out) const {
  if (fd_ < 0) return failBadHandle();
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(errno);
  if (out) *out = static_cast<uint64_t>(st.st_size);
  return true;
}

bool File::truncate(uint64_t size) {
  if (fd_ < 0) return failBadHandle();
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(errno);
  return true;
}

bool File::sync() {
  if (fd_ < 0) return failBadHandle();
  if (::fsync(fd_) != 0) return fail(errno);
  return true;
}

bool File::lock(FileLockKind kind, bool wait) {
  if (fd_ < 0) return failBadHandle();
  int op = (kind == FileLockKind::kShared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  int rc;
  do {
    rc = ::flock(fd_, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      SetLastError(ERROR_LOCK_VIOLATION);
      return false;
    }
    return fail(errno);
  }
  return true;
}

bool File::unlock() {
  if (fd_ < 0) return failBadHandle();
  if (::flock(fd_, LOCK_UN) != 0) return fail(errno);
  return true;
}

void File::adviseSequential() {
  if (fd_ >= 0) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool replaceFileAtomically(const std::string& native, const void* data, size_t size, int mode) {
  struct stat old;
  bool existed = ::stat(native.c_str(), &old) == 0;
  // The temporary file is created with 0666 so that the umask applies to a
  // new file exactly as it would to the target.
  static std::atomic<unsigned> counter{0};
  std::string temp;
  File file;
  for (int attempt = 0;; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".~tmp%ld.%u", static_cast<long>(::getpid()), counter.fetch_add(1));
    temp = native + suffix;
    if (file.open(temp, kFileWrite | kFileCreate | kFileExclusive, 0666)) break;
    if (errno != EEXIST || attempt >= 100) return false;
  }
  bool ok = true;
  if (mode != kKeepFileMode) {
    ok = ::fchmod(file.fd(), static_cast<mode_t>(mode) & 07777) == 0 || fail(errno);
  } else if (existed) {
    ok = ::fchmod(file.fd(), old.st_mode & 07777) == 0 || fail(errno);
  }
  ok = ok && file.write(data, size) && file.sync() && file.close();
  if (ok && ::rename(temp.c_str(), native.c_str()) != 0) ok = fail(errno);
  if (!ok) {
    int err = errno;
    DWORD code = GetLastError();
    file.close();
    ::unlink(temp.c_str());
    SetLastError(code);
    errno = err;
  }
  return ok;
}

}  // namespace platform
