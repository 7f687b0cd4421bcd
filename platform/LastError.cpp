// Per-thread last error and the errno -> Windows error-code table.
#include "platform/LastError.h"

#include <cerrno>
#include <iterator>
#include <set>

#include "platform/ChangeJournal.h"
#include "platform/FileMapping.h"
#include "platform/KeyboardHook.h"

namespace platform {

namespace {
thread_local DWORD tLastError = ERROR_SUCCESS;

// The codes the layer's calls set themselves, besides those of the errno
// table below (a test holds this list to the codes the layer's sources use).
constexpr DWORD kOwnCodes[] = {
    ERROR_INVALID_FUNCTION,  ERROR_NO_MORE_FILES,       ERROR_BAD_NETPATH,           ERROR_FILE_EXISTS,
    ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_NAME,      ERROR_MOD_NOT_FOUND,         ERROR_PROC_NOT_FOUND,
    ERROR_MORE_DATA,         ERROR_DIRECTORY,           ERROR_FILE_INVALID,          ERROR_MAPPED_ALIGNMENT,
    ERROR_JOURNAL_DELETE_IN_PROGRESS, ERROR_JOURNAL_NOT_ACTIVE, ERROR_JOURNAL_ENTRY_DELETED, ERROR_INVALID_THREAD_ID,
};

// Past the largest errno value of Linux.
constexpr int kErrnoLimit = 256;
}  // namespace

DWORD GetLastError() { return tLastError; }

void SetLastError(DWORD code) { tLastError = code; }

DWORD errnoToWin32(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
    case ENOSYS:
      return ERROR_CALL_NOT_IMPLEMENTED;
    case EIO:
      return ERROR_IO_DEVICE;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      return ERROR_NOT_READY;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case ESPIPE:
      return ERROR_SEEK;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case ERANGE:
    case EOVERFLOW:
      return ERROR_BUFFER_OVERFLOW;
    case EAGAIN:
      return ERROR_LOCK_VIOLATION;
    default:
      return ERROR_GEN_FAILURE;
  }
}

std::vector<DWORD> win32ErrorCodes() {
  std::set<DWORD> codes(std::begin(kOwnCodes), std::end(kOwnCodes));
  for (int err = 1; err < kErrnoLimit; ++err) codes.insert(errnoToWin32(err));
  codes.erase(ERROR_SUCCESS);
  return std::vector<DWORD>(codes.begin(), codes.end());
}

DWORD setLastErrorFromErrno(int err) {
  DWORD code = errnoToWin32(err);
  SetLastError(code);
  return code;
}

}  // namespace platform
