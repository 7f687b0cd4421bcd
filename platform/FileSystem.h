// File and folder calls with Windows semantics on Windows-form wide paths.
// Each call maps its paths through the drive table (platform/Path.h), sets
// the thread's last error (platform/LastError.h) on failure and never
// follows a symbolic link that it would remove or enumerate into.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/WinTypes.h"

namespace platform {

// What GetFileAttributesExW and the directory enumeration report of a file.
struct FileAttributeData {
  DWORD attributes = 0;
  int64_t creationTime = 0;    // FILETIME (the inode change time on this platform)
  int64_t lastAccessTime = 0;  // FILETIME
  int64_t lastWriteTime = 0;   // FILETIME
  uint64_t size = 0;           // 0 for folders
};

// One entry of a directory enumeration.
struct FindData : FileAttributeData {
  std::wstring name;  // the entry's name, without its folder
};

// Returns the attributes of `path`, derived from the file's properties
// (READONLY when the owner may not write a file, HIDDEN for names starting
// with ".", DIRECTORY, SYSTEM for devices, sockets and pipes, REPARSE_POINT
// for symbolic links, with DIRECTORY too when the link points at a folder;
// NORMAL alone when nothing else applies). A symbolic link is not followed.
// INVALID_FILE_ATTRIBUTES and the last error on failure.
DWORD GetFileAttributesW(const std::wstring& path);

// Fills `data` with attributes, times and size of `path` (link not followed).
bool GetFileAttributesExW(const std::wstring& path, FileAttributeData* data);

// Deletes a file (or a symbolic link). A folder gives ERROR_ACCESS_DENIED.
bool DeleteFileW(const std::wstring& path);

// Removes an empty folder (ERROR_DIR_NOT_EMPTY otherwise), or a symbolic
// link to a folder (the link only).
bool RemoveDirectoryW(const std::wstring& path);

// Creates one folder level (mode 0777 before umask). An existing path gives
// ERROR_ALREADY_EXISTS; a missing parent ERROR_PATH_NOT_FOUND.
bool CreateDirectoryW(const std::wstring& path);

// Moves or renames a file or folder; never replaces an existing target
// (ERROR_ALREADY_EXISTS). A file moved to another volume is copied and then
// deleted; a folder across volumes gives ERROR_NOT_SAME_DEVICE.
bool MoveFileW(const std::wstring& source, const std::wstring& target);

// Copies a file's content and permission bits. With `failIfExists` an
// existing target gives ERROR_FILE_EXISTS and is left untouched; otherwise
// the target is replaced (atomically, through a temporary file beside it).
bool CopyFileW(const std::wstring& source, const std::wstring& target, bool failIfExists);

// Opens a file like fopen; `mode` is an fopen mode ("rb", "wb", "ab", ...).
// Returns null and sets the last error on failure.
FILE* openFileW(const std::wstring& path, const char* mode);

// True when the native path names a regular file (a symbolic link is
// followed to what it names).
bool isRegularFile(const std::string& native);

// Directory enumeration in the manner of FindFirstFileW / FindNextFileW.
// The pattern is a folder followed by "\" and a last component that may hold
// "*" and "?" (matched without regard to ASCII case); "*" and "*.*" match
// every entry. "." and ".." are reported first, as Windows does for folders
// other than a drive root. Entries are examined with lstat: a symbolic link
// is reported as a link and never entered.
class FileFinder {
 public:
  FileFinder();
  ~FileFinder();
  FileFinder(const FileFinder&) = delete;
  FileFinder& operator=(const FileFinder&) = delete;

  // Starts an enumeration and reports its first entry. False and the last
  // error (ERROR_FILE_NOT_FOUND when nothing matches, ERROR_PATH_NOT_FOUND
  // for a missing folder) when there is none.
  bool findFirst(const std::wstring& pattern, FindData& out);

  // Reports the next entry; false with ERROR_NO_MORE_FILES at the end.
  bool findNext(FindData& out);

  // Ends the enumeration (also done by the destructor).
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
