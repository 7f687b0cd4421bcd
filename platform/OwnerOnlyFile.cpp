// Owner-only files over open(2) with mode 0600.
#include "platform/OwnerOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/LastError.h"
#include "platform/Path.h"

namespace platform {

FILE* openOwnerOnlyFileW(const std::wstring& path, const char* mode) {
  std::string native;
  if (!toNativePath(path, native)) return nullptr;
  const std::string m = mode != nullptr ? mode : "rb";
  // With O_NOFOLLOW a symbolic link as the last component makes the open fail instead of reaching
  // the link's target.
  int flags = O_CLOEXEC | O_NOFOLLOW;
  const bool plus = m.find('+') != std::string::npos;
  switch (m.empty() ? 'r' : m[0]) {
    case 'w':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      flags |= plus ? O_RDWR : O_RDONLY;
      break;
  }
  int fd = ::open(native.c_str(), flags, 0600);
  if (fd < 0) {
    setLastErrorFromErrno(errno);
    return nullptr;
  }
  // The mode given to open counts only when the file is created and is reduced by the umask, so
  // this sets exactly 0600 on new and existing files alike.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    setLastErrorFromErrno(err);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, m.c_str());
  // On failure the descriptor is still ours to close; on success the stream owns it and fclose
  // closes it.
  if (f == nullptr) {
    int err = errno;
    ::close(fd);
    setLastErrorFromErrno(err);
  }
  return f;
}

bool createOwnerOnlyFileW(const std::wstring& path) {
  std::string native;
  if (!toNativePath(path, native)) return false;
  int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // O_EXCL makes check and creation one step, so a file that another process created first ends
    // here as success.
    if (errno == EEXIST) return true;
    setLastErrorFromErrno(errno);
    return false;
  }
  ::close(fd);
  return true;
}

bool restrictFileToOwnerW(const std::wstring& path) {
  std::string native;
  if (!toNativePath(path, native)) return false;
  return restrictNativeFileToOwner(native, false);
}

bool restrictNativeFileToOwner(const std::string& native, bool create) {
  int fd = ::open(native.c_str(), (create ? O_WRONLY | O_CREAT | O_APPEND : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    setLastErrorFromErrno(errno);
    return false;
  }
  struct stat st;
  // A mode of 0644 has 044 in the 077 bits and becomes 0600; 0400 has none and is left as it is.
  bool ok = ::fstat(fd, &st) == 0 && ((st.st_mode & 077) == 0 || ::fchmod(fd, st.st_mode & 0700) == 0);
  int err = errno;
  ::close(fd);
  if (!ok) setLastErrorFromErrno(err);
  return ok;
}

}  // namespace platform
