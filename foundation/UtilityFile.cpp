// File, folder and path utilities on Windows-form paths.
#include "foundation/Utility.h"

#include <cstring>
#include <cwchar>

#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/Process.h"

namespace Utility {

namespace {

using platform::DWORD;

constexpr int kPathNotFound = 3;    // ERROR_PATH_NOT_FOUND
constexpr int kAccessDenied = 5;    // ERROR_ACCESS_DENIED
constexpr int kDeleteAttempts = 5;  // immediate retries of a deletion

// Returns the path with the long-path prefix "\\?\" unless its second
// character is "\" (a UNC path or a path that carries the prefix already).
std::wstring prefixed(const std::wstring& path) {
  if (path.size() >= 2 && path[1] == L'\\') return path;
  return L"\\\\?\\" + path;
}

int lastError() { return static_cast<int>(platform::GetLastError()); }

// Returns true when the drive of a short path (at most 3 characters) exists.
bool driveExists(const std::wstring& path) {
  platform::UINT type = platform::GetDriveTypeW(path + L"\\");
  return type != platform::DRIVE_UNKNOWN && type != platform::DRIVE_NO_ROOT_DIR;
}

// Removes the entry `path` itself, as a folder when `attributes` say it is
// one (a link is not followed). Returns 0 or the error code.
int removeEntry(const std::wstring& path, DWORD attributes) {
  bool ok = (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) ? platform::RemoveDirectoryW(path)
                                                              : platform::DeleteFileW(path);
  return ok ? 0 : lastError();
}

// Removes a symbolic link (to a folder or to anything else) without
// following it. Returns 0 or the error code of the last attempt.
int removeLink(const std::wstring& path, DWORD attributes) {
  int code = 0;
  for (int i = 0; i < kDeleteAttempts; ++i) {
    code = removeEntry(path, attributes);
    if (code == 0) return 0;
  }
  return code;
}

// Checks a path handed to a deletion and reads its attributes: `prefixedPath`
// receives it with the long-path prefix. Returns 0, or the error code for an
// empty path, a drive root or shorter, or an entry that cannot be read.
int deletionTarget(const std::wstring& path, std::wstring& prefixedPath, DWORD& attributes) {
  if (path.empty()) return kPathNotFound;
  if (path.size() <= 3) return kAccessDenied;
  prefixedPath = prefixed(path);
  attributes = platform::GetFileAttributesW(prefixedPath);
  if (attributes == platform::INVALID_FILE_ATTRIBUTES) return lastError();
  return 0;
}

}  // namespace

int deleteFileOrEmptyDir(const std::wstring& path) {
  std::wstring p;
  DWORD attributes = 0;
  int code = deletionTarget(path, p, attributes);
  if (code != 0) return code;
  return removeEntry(p, attributes);
}

int deletePath(const std::wstring& path) {
  std::wstring p;
  DWORD attributes = 0;
  int code = deletionTarget(path, p, attributes);
  if (code != 0) return code;
  // A link is removed itself; what it points at stays.
  if (attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) return removeEntry(p, attributes);
  if (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) return deleteDirectoryTree(p);
  return platform::DeleteFileW(p) ? 0 : lastError();
}

int deleteDirectoryTree(const std::wstring& path) {
  // A link handed in as the folder is removed, never entered.
  DWORD self = platform::GetFileAttributesW(path);
  if (self != platform::INVALID_FILE_ATTRIBUTES && (self & platform::FILE_ATTRIBUTE_REPARSE_POINT)) {
    return removeLink(path, self);
  }
  platform::FileFinder finder;
  platform::FindData entry;
  if (!finder.findFirst(path + L"\\*", entry)) return lastError();
  do {
    if (entry.name == L"." || entry.name == L"..") continue;
    std::wstring child = path + L"\\" + entry.name;
    if (entry.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) {
      removeLink(child, entry.attributes);
    } else if (entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
      deleteDirectoryTree(child);  // a failure shows up as this folder's error
    } else {
      for (int i = 0; i < kDeleteAttempts; ++i) {
        if (platform::DeleteFileW(child)) break;
      }
    }
  } while (finder.findNext(entry));
  finder.close();
  int code = 0;
  for (int i = 0; i < kDeleteAttempts; ++i) {
    if (platform::RemoveDirectoryW(path)) return 0;
    code = lastError();
  }
  return code;
}

int moveFile(const std::wstring& source, const std::wstring& target) {
  if (source.empty() || target.empty()) return kPathNotFound;
  return platform::MoveFileW(prefixed(source), prefixed(target)) ? 0 : lastError();
}

int copyFile(const std::wstring& source, const std::wstring& target) {
  if (source.empty() || target.empty()) return kPathNotFound;
  return platform::CopyFileW(prefixed(source), prefixed(target), true) ? 0 : lastError();
}

int createDirectory(const std::wstring& path) {
  if (path.empty()) return kPathNotFound;
  if (path.size() <= 3) return driveExists(path) ? 0 : kPathNotFound;
  return platform::CreateDirectoryW(prefixed(path)) ? 0 : lastError();
}

int createDirectories(const std::wstring& path) {
  if (path.empty()) return kPathNotFound;
  if (path.size() <= 3) return driveExists(path) ? 0 : kPathNotFound;
  std::wstring p = prefixed(path);
  if (platform::GetFileAttributesW(p) != platform::INVALID_FILE_ATTRIBUTES) return 0;
  int code = lastError();
  if (code != static_cast<int>(platform::ERROR_FILE_NOT_FOUND) &&
      code != static_cast<int>(platform::ERROR_PATH_NOT_FOUND)) {
    return code;
  }
  std::wstring parent = getParentPath(path);
  if (parent.empty()) return kPathNotFound;
  code = createDirectories(parent);
  if (code != 0) return code;
  if (platform::CreateDirectoryW(p)) return 0;
  code = lastError();
  if (code == static_cast<int>(platform::ERROR_ALREADY_EXISTS)) return 0;  // made meanwhile
  return code;
}

bool pathExists(const std::wstring& path) {
  if (path.empty()) return false;
  if (path.size() <= 3) return driveExists(path);
  return platform::GetFileAttributesW(prefixed(path)) != platform::INVALID_FILE_ATTRIBUTES;
}

bool isDirectory(const std::wstring& path) {
  if (path.empty()) return false;
  DWORD attributes = platform::GetFileAttributesW(prefixed(path));
  return attributes != platform::INVALID_FILE_ATTRIBUTES && (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isDriveRoot(const std::wstring& path) {
  if (path.size() != 2 && path.size() != 3) return false;
  wchar_t c = path[0];
  bool letter = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
  if (!letter || path[1] != L':') return false;
  return path.size() == 2 || path[2] == L'/' || path[2] == L'\\';
}

bool isNetworkPath(const std::wstring& path) {
  std::wstring head = path.substr(0, 2);
  if (platform::GetDriveTypeW(head) == platform::DRIVE_NO_ROOT_DIR) return true;
  wchar_t buffer[150] = {0};
  DWORD n = platform::GetLogicalDriveStringsW(150, buffer);
  if (n == 0 || n > 150) return false;
  std::wstring upperHead = toUpperW(head);
  for (const wchar_t* drive = buffer; *drive != 0; drive += std::wcslen(drive) + 1) {
    if (platform::GetDriveTypeW(drive) != platform::DRIVE_REMOTE) continue;
    if (toUpperW(std::wstring(drive).substr(0, 2)) == upperHead) return true;
  }
  return false;
}

int64_t getFileSize(const std::wstring& path) {
  if (path.empty()) return -1;
  platform::FileAttributeData data;
  if (!platform::GetFileAttributesExW(prefixed(path), &data)) return -1;
  return static_cast<int64_t>(data.size);
}

std::wstring getFileName(const std::wstring& path) {
  size_t pos = path.rfind(L'\\');
  return pos == std::wstring::npos ? std::wstring() : path.substr(pos + 1);
}

std::wstring getFileExtension(const std::wstring& path) {
  size_t pos = path.rfind(L'.');
  return pos == std::wstring::npos ? std::wstring() : path.substr(pos + 1);
}

std::wstring getParentPath(const std::wstring& path) {
  size_t pos = path.rfind(L'\\');
  return pos == std::wstring::npos ? std::wstring() : path.substr(0, pos);
}

std::wstring getSystemDirectory() { return platform::systemFolder() + L"\\"; }

std::wstring getAppDataDirectory() { return platform::roamingAppDataFolder(); }

std::wstring getModuleDirectory() {
  std::wstring module = platform::moduleFileName();
  size_t pos = module.rfind(L'\\');
  return pos == std::wstring::npos ? std::wstring() : module.substr(0, pos + 1);
}

std::wstring getMaxFreeSpaceDrive() {
  char buffer[2048] = {0};
  DWORD n = platform::GetLogicalDriveStringsA(sizeof buffer, buffer);
  if (n == 0 || n > sizeof buffer) return std::wstring();
  std::string best = buffer;
  uint64_t bestFree = 0;
  for (const char* drive = buffer; *drive != 0; drive += std::strlen(drive) + 1) {
    uint64_t freeBytes = 0;
    std::wstring root = ansiToWide(drive);
    if (!platform::getDiskFreeSpace(root, &freeBytes, nullptr)) continue;  // skipped
    if (freeBytes > bestFree) {
      bestFree = freeBytes;
      best = drive;
    }
  }
  return ansiToWide(best);
}

std::wstring normalizeSeparators(const std::wstring& path) {
  std::wstring out = path;
  for (wchar_t& c : out) {
    if (c == L'/') c = L'\\';
  }
  return out;
}

}  // namespace Utility
