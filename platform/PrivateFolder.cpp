// Owner-only folders over mkdir(2) and lstat(2).
#include "platform/PrivateFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/LastError.h"
#include "platform/Path.h"

namespace platform {

bool createPrivateFolderW(const std::wstring& path) {
  std::string native;
  if (!toNativePath(path, native)) return false;
  // EEXIST is let through because the checks below decide whether the existing entry is
  // acceptable.
  if (::mkdir(native.c_str(), 0700) != 0 && errno != EEXIST) {
    setLastErrorFromErrno(errno);
    return false;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link fails the S_ISDIR test.
  if (::lstat(native.c_str(), &st) != 0) {
    setLastErrorFromErrno(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // The mask 07777 also catches set-id and sticky bits, such as 02700 inherited from a
  // set-group-id parent.
  if ((st.st_mode & 07777) != 0700 && ::chmod(native.c_str(), 0700) != 0) {
    setLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

}  // namespace platform
