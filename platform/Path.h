// Windows-form paths (drive letters, "\" separators, the "\\?\" long-path
// prefix, UNC names) mapped to native paths through the drive table, and back.
//
// The drive table comes from the environment variable VENDREL_DRIVES
// ("C=<folder>;D=<folder>"), else from "drives.ini" in the configuration
// folder (lines "C=<folder>"), else the defaults: C: = the home folder and
// Z: = "/". An unmapped letter is a missing drive. UNC paths are network
// paths and have no native form here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace platform {

// One entry of the drive table.
struct DriveMapping {
  wchar_t letter;    // upper-case A..Z
  std::string root;  // native folder, absolute, without trailing "/" ("/" for the root)
};

// Returns the drive table, sorted by letter. Read on first use; see reloadDriveTable.
std::vector<DriveMapping> driveTable();

// Reads the drive table again (after the environment changed, e.g. in tests).
void reloadDriveTable();

// Returns the native configuration folder ($XDG_CONFIG_HOME/Vendrel, else
// $HOME/.config/Vendrel) where drives.ini and registry.ini live.
std::string configFolderNative();

// Returns the native home folder ($HOME, else the password database).
std::string homeFolderNative();

// Maps a Windows-form path to a native path. Accepts "C:\x", "C:/x", "C:",
// "\\?\C:\x", "\\.\C:", a path starting with "\" (on drive C:) and relative
// paths (relative to the current folder). Returns false and sets the last
// error (ERROR_PATH_NOT_FOUND for an unmapped drive, ERROR_BAD_NETPATH for
// UNC paths, ERROR_PATH_NOT_FOUND for an empty path, ERROR_INVALID_NAME for
// "\\?\" followed by no drive) when there is none.
bool toNativePath(const std::wstring& path, std::string& native);

// Returns the native form of `path`, or an empty text when it has none.
std::string toNativePath(const std::wstring& path);

// Maps a native absolute path back to Windows form ("C:\x\y"); the longest
// matching drive root wins. A drive root itself gives "C:\". Returns an empty
// text when no drive covers the path.
std::wstring fromNativePath(const std::string& native);

// Drive letter of a Windows-form path ("C:..." or "\\?\C:..."), upper case;
// 0 when the path names no drive.
wchar_t driveLetterOf(const std::wstring& path);

// Writes the logical drive strings ("C:\", NUL, "D:\", NUL, ..., NUL) into
// `buffer` of `size` characters. Returns the characters written without the
// final NUL, or the size needed (with the final NUL) when `size` is too small.
DWORD GetLogicalDriveStringsW(DWORD size, wchar_t* buffer);

// Narrow twin of GetLogicalDriveStringsW (ASCII drive roots).
DWORD GetLogicalDriveStringsA(DWORD size, char* buffer);

// Returns the logical drive roots ("C:\", ...), in letter order.
std::vector<std::wstring> logicalDriveRoots();

// Returns the type of the drive that `root` names: DRIVE_NO_ROOT_DIR for an
// empty text, a UNC path, a text without a drive letter, an unmapped letter
// or a mapped folder that does not exist; DRIVE_REMOTE for a folder on a
// network file system; DRIVE_FIXED otherwise. The environment variable
// VENDREL_DRIVE_TYPES ("N=4;R=2") overrides the type of the mapped drives it
// names (for tests).
UINT GetDriveTypeW(const std::wstring& root);

// Free and total space of the drive that `root` names (statvfs of its
// folder). The environment variable VENDREL_DRIVE_FREE ("C=<bytes>;D=<bytes>")
// overrides the free bytes of the drives it names (for tests). Returns false
// and sets the last error when the drive is missing or cannot be queried.
bool getDiskFreeSpace(const std::wstring& root, uint64_t* freeBytesAvailable, uint64_t* totalBytes);

}  // namespace platform
