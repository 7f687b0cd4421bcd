// File and folder calls with Windows semantics over POSIX calls.
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/FileInfo.h"
#include "platform/LastError.h"
#include "platform/NativePathParts.h"
#include "platform/Path.h"
#include "platform/Text.h"

namespace platform {

namespace {

int64_t toFileTime(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * FILETIME_TICKS_PER_SECOND + ts.tv_nsec / 100 + FILETIME_UNIX_EPOCH;
}

bool isFolder(const std::string& native) {
  struct stat st;
  return stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sets the last error for a failed call on `native`: a missing entry whose
// folder is missing too gives ERROR_PATH_NOT_FOUND, as Windows reports it.
DWORD failOn(const std::string& native, int err) {
  if (err == ENOENT && !isFolder(nativeParentOf(native))) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return ERROR_PATH_NOT_FOUND;
  }
  return setLastErrorFromErrno(err);
}

// Derives Windows attributes from an lstat result of an entry named `name`
// found at `native`.
DWORD attributesOf(const std::string& native, const std::string& name, const struct stat& st) {
  return attributesFromMode(st.st_mode, name, S_ISLNK(st.st_mode) && isFolder(native));
}

void fillData(const std::string& native, const std::string& name, const struct stat& st, FileAttributeData* data) {
  data->attributes = attributesOf(native, name, st);
  data->creationTime = toFileTime(st.st_ctim);
  data->lastAccessTime = toFileTime(st.st_atim);
  data->lastWriteTime = toFileTime(st.st_mtim);
  data->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

// True when `native` is the folder of a drive.
bool isDriveRootFolder(const std::string& native) {
  for (const DriveMapping& d : driveTable()) {
    if (d.root == native) return true;
  }
  return false;
}

// Examines `native`: a drive root is followed when it is a link, any other
// path is examined with lstat. Sets the last error on failure.
bool examine(const std::string& native, struct stat& st) {
  int rc = isDriveRootFolder(native) ? stat(native.c_str(), &st) : lstat(native.c_str(), &st);
  if (rc != 0) {
    failOn(native, errno);
    return false;
  }
  return true;
}

// Copies the data of open file `in` into open file `out`. Returns 0 or errno.
int copyData(int in, int out) {
  for (;;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM ||
        errno == EBADF) {
      break;  // fall back to read/write from the current offsets
    }
    return errno;
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

// Copies the regular file `src` to `dst`. With `exclusive` the target must
// not exist (EEXIST otherwise); else it is replaced through a temporary file.
// Returns 0 or errno; a partly written target is removed.
int copyNative(const std::string& src, const std::string& dst, bool exclusive) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  if (fstat(in, &st) != 0) {
    int e = errno;
    close(in);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    close(in);
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  std::string target = dst;
  if (!exclusive) {
    // Write beside the target, then rename over it.
    static std::atomic<unsigned> counter{0};
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".~cp%ld.%u", static_cast<long>(getpid()), counter.fetch_add(1));
    target = dst + suffix;
  }
  int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    close(in);
    return e;
  }
  int e = copyData(in, out);
  if (e == 0) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
  }
  if (close(out) != 0 && e == 0) e = errno;
  close(in);
  if (e == 0 && !exclusive && rename(target.c_str(), dst.c_str()) != 0) e = errno;
  if (e != 0) unlink(target.c_str());
  return e;
}

// Matches `name` against a pattern of "*" and "?" (ASCII case ignored).
bool wildMatch(const wchar_t* p, const wchar_t* n) {
  const wchar_t* star = nullptr;
  const wchar_t* resume = nullptr;
  while (*n) {
    if (*p == L'*') {
      star = p++;
      resume = n;
    } else if (*p == L'?' || (*p && toLowerChar(*p) == toLowerChar(*n))) {
      ++p;
      ++n;
    } else if (star) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == L'*') ++p;
  return *p == 0;
}

}  // namespace

DWORD GetFileAttributesW(const std::wstring& path) {
  FileAttributeData data;
  if (!GetFileAttributesExW(path, &data)) return INVALID_FILE_ATTRIBUTES;
  return data.attributes;
}

bool GetFileAttributesExW(const std::wstring& path, FileAttributeData* data) {
  std::string native;
  if (!toNativePath(path, native)) return false;
  struct stat st;
  if (!examine(native, st)) return false;
  FileAttributeData tmp;
  fillData(native, isDriveRootFolder(native) ? std::string() : nativeBaseName(native), st, data ? data : &tmp);
  return true;
}

namespace {

// Maps `path` to `native` and reads the entry itself there (a link is not
// followed) into `st`. Returns false with the last error set when either fails.
bool examineEntry(const std::wstring& path, std::string& native, struct stat& st) {
  if (!toNativePath(path, native)) return false;
  if (lstat(native.c_str(), &st) != 0) {
    failOn(native, errno);
    return false;
  }
  return true;
}

// Removes the name `native`. Returns false with the last error set on failure.
bool unlinkEntry(const std::string& native) {
  if (unlink(native.c_str()) != 0) {
    failOn(native, errno);
    return false;
  }
  return true;
}

}  // namespace

bool DeleteFileW(const std::wstring& path) {
  std::string native;
  struct stat st;
  if (!examineEntry(path, native, st)) return false;
  if (S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return unlinkEntry(native);
}

bool RemoveDirectoryW(const std::wstring& path) {
  std::string native;
  struct stat st;
  if (!examineEntry(path, native, st)) return false;
  if (S_ISLNK(st.st_mode)) {
    if (!isFolder(native)) {
      SetLastError(ERROR_DIRECTORY);
      return false;
    }
    return unlinkEntry(native);
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  if (rmdir(native.c_str()) != 0) {
    int e = errno;
    SetLastError(e == EEXIST || e == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY : errnoToWin32(e));
    return false;
  }
  return true;
}

bool CreateDirectoryW(const std::wstring& path) {
  std::string native;
  if (!toNativePath(path, native)) return false;
  if (mkdir(native.c_str(), 0777) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
      SetLastError(ERROR_PATH_NOT_FOUND);
    } else {
      setLastErrorFromErrno(e);
    }
    return false;
  }
  return true;
}

bool MoveFileW(const std::wstring& source, const std::wstring& target) {
  std::string src, dst;
  if (!toNativePath(source, src) || !toNativePath(target, dst)) return false;
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) {
    failOn(src, errno);
    return false;
  }
  int rc = renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    // File systems without RENAME_NOREPLACE: check, then rename.
    struct stat tst;
    if (lstat(dst.c_str(), &tst) == 0) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return false;
    }
    rc = rename(src.c_str(), dst.c_str());
  }
  if (rc == 0) return true;
  int e = errno;
  if (e == EXDEV && S_ISREG(st.st_mode)) {
    // Another volume: a file is copied, then the source removed.
    int ce = copyNative(src, dst, true);
    if (ce != 0) {
      failOn(dst, ce);
      return false;
    }
    if (unlink(src.c_str()) != 0) {
      int ue = errno;
      unlink(dst.c_str());
      failOn(src, ue);
      return false;
    }
    return true;
  }
  if (e == ENOENT) {
    SetLastError(ERROR_PATH_NOT_FOUND);  // the source exists: the target's folder is missing
    return false;
  }
  failOn(dst, e);
  return false;
}

bool CopyFileW(const std::wstring& source, const std::wstring& target, bool failIfExists) {
  std::string src, dst;
  if (!toNativePath(source, src) || !toNativePath(target, dst)) return false;
  int e = copyNative(src, dst, failIfExists);
  if (e == 0) return true;
  if (e == EEXIST) {
    SetLastError(ERROR_FILE_EXISTS);
  } else if (e == EISDIR) {
    SetLastError(ERROR_ACCESS_DENIED);
  } else if (e == ENOENT) {
    struct stat st;
    if (lstat(src.c_str(), &st) != 0) {
      failOn(src, e);
    } else {
      SetLastError(ERROR_PATH_NOT_FOUND);  // the target's folder is missing
    }
  } else {
    setLastErrorFromErrno(e);
  }
  return false;
}

bool isRegularFile(const std::string& native) {
  struct stat info;
  return ::stat(native.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

FILE* openFileW(const std::wstring& path, const char* mode) {
  std::string native;
  if (!toNativePath(path, native)) return nullptr;
  std::string m = mode ? mode : "rb";
  if (m.find('e') == std::string::npos) m.push_back('e');  // close on exec
  FILE* f = std::fopen(native.c_str(), m.c_str());
  if (f == nullptr) failOn(native, errno);
  return f;
}

// The matching names, sorted, are read at the start; each entry's
// attributes only when it is reported, so that a folder of many entries
// costs its names and not a full record of each at once.
struct FileFinder::State {
  std::string folder;  // native
  std::vector<std::string> names;
  size_t next = 0;
};

FileFinder::FileFinder() = default;

FileFinder::~FileFinder() = default;

void FileFinder::close() { state_.reset(); }

bool FileFinder::findFirst(const std::wstring& input, FindData& out) {
  close();
  std::wstring pattern = input.substr(0, input.find(L'\0'));
  size_t sep = pattern.find_last_of(L"\\/");
  std::wstring folder, mask;
  if (sep == std::wstring::npos) {
    if (pattern.size() >= 2 && pattern[1] == L':') {
      folder = pattern.substr(0, 2) + L"\\";
      mask = pattern.substr(2);
    } else {
      folder = L".";
      mask = pattern;
    }
  } else {
    folder = pattern.substr(0, sep + 1);
    mask = pattern.substr(sep + 1);
  }
  if (mask.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (mask == L"*.*") mask = L"*";
  std::string native;
  if (!toNativePath(folder, native)) return false;
  DIR* dir = opendir(native.c_str());
  if (dir == nullptr) {
    int e = errno;
    SetLastError(e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : errnoToWin32(e));
    return false;
  }
  auto state = std::make_unique<State>();
  state->folder = native;
  std::vector<std::string>& names = state->names;
  size_t dots = 0;
  if (!isDriveRootFolder(native)) {
    for (const char* dot : {".", ".."}) {
      if (wildMatch(mask.c_str(), utf8ToWide(dot, std::strlen(dot)).c_str())) names.push_back(dot);
    }
    dots = names.size();
  }
  while (struct dirent* de = readdir(dir)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    const size_t length = std::strlen(de->d_name);
    if (!wildMatch(mask.c_str(), utf8ToWide(de->d_name, length).c_str())) continue;
    names.emplace_back(de->d_name, length);
  }
  closedir(dir);
  std::sort(names.begin() + static_cast<std::ptrdiff_t>(dots), names.end());
  names.shrink_to_fit();
  state_ = std::move(state);
  if (findNext(out)) return true;
  close();
  SetLastError(ERROR_FILE_NOT_FOUND);
  return false;
}

bool FileFinder::findNext(FindData& out) {
  if (!state_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  const std::string& native = state_->folder;
  while (state_->next < state_->names.size()) {
    const std::string& name = state_->names[state_->next++];
    std::string full = native == "/" ? "/" + name : native + "/" + name;
    struct stat st;
    int rc;
    if (name == ".") {
      rc = stat(native.c_str(), &st);
    } else if (name == "..") {
      rc = stat(nativeParentOf(native).c_str(), &st);
    } else {
      rc = lstat(full.c_str(), &st);
    }
    if (rc != 0) continue;  // vanished meanwhile
    FindData data;
    fillData(full, name, st, &data);
    data.name = utf8ToWide(name.data(), name.size());
    out = std::move(data);
    return true;
  }
  SetLastError(ERROR_NO_MORE_FILES);
  return false;
}

}  // namespace platform
