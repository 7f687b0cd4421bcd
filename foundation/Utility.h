// File, folder, path, text, GUID, shared-memory and time utilities compiled
// into every module. All functions are free functions without state; none
// throws or logs. Paths are Windows-form wide strings (drive letter, "\").
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

namespace Utility {

// ---- Files, folders and paths -------------------------------------------
// Result codes: 0 for success, else the Windows error code of the failing
// call; 3 for an empty path and 5 for a deletion asked on a path of 3
// characters or fewer (a drive root is never deleted).

// Deletes one file or one empty folder. Returns the result code.
int deleteFileOrEmptyDir(const std::wstring& path);

// Deletes one file, or a folder with everything in it. Returns the result code.
int deletePath(const std::wstring& path);

// Deletes the content of `path` recursively, then the folder itself; the path
// is used unchanged. Symbolic links are removed, never followed. Returns 0 or
// the last error of removing the folder.
int deleteDirectoryTree(const std::wstring& path);

// Moves a file or folder; fails when the target exists. Returns the result code.
int moveFile(const std::wstring& source, const std::wstring& target);

// Copies a file, never overwriting an existing target (ERROR_FILE_EXISTS, 80).
// Returns the result code.
int copyFile(const std::wstring& source, const std::wstring& target);

// Creates one folder level (a drive root gives 0 when the drive exists, else
// 3). Returns the result code (ERROR_ALREADY_EXISTS when it exists).
int createDirectory(const std::wstring& path);

// Creates the folder and every missing parent; an existing path gives 0, also
// when another thread or process creates a level meanwhile. Returns the code.
int createDirectories(const std::wstring& path);

// Returns true when a file, folder or drive exists at `path`.
bool pathExists(const std::wstring& path);

// Returns true when `path` exists and is a folder.
bool isDirectory(const std::wstring& path);

// Returns true for "X:" optionally followed by one "/" or "\" (X an ASCII letter).
bool isDriveRoot(const std::wstring& path);

// Returns true for a UNC path (or any path without a known drive) and for a
// path on a network drive.
bool isNetworkPath(const std::wstring& path);

// Returns the size of a file in bytes; -1 for an empty path or on failure.
int64_t getFileSize(const std::wstring& path);

// Returns the text after the last "\"; empty when there is no "\".
std::wstring getFileName(const std::wstring& path);

// Returns the text after the last "." anywhere in the path; empty without ".".
std::wstring getFileExtension(const std::wstring& path);

// Returns the text before the last "\"; empty when there is no "\".
std::wstring getParentPath(const std::wstring& path);

// Returns the system folder with a trailing "\".
std::wstring getSystemDirectory();

// Returns the roaming application-data folder (no trailing "\"); empty on failure.
std::wstring getAppDataDirectory();

// Returns the folder of the running executable, up to and including its last "\".
std::wstring getModuleDirectory();

// Returns the root ("X:\") of the drive with the most free bytes; the first
// drive on a tie or when none reports free space; empty without drives.
std::wstring getMaxFreeSpaceDrive();

// Returns a copy of `path` with every "/" replaced by "\".
std::wstring normalizeSeparators(const std::wstring& path);

// ---- Code pages ----------------------------------------------------------
// Each converts its input up to the first NUL; malformed input is replaced,
// not rejected; an empty input gives an empty output. ANSI is UTF-8 here.

std::wstring ansiToWide(const std::string& text);
std::string wideToAnsi(const std::wstring& text);
std::wstring utf8ToWide(const std::string& text);
std::string wideToUtf8(const std::wstring& text);

// ---- Formatting, splitting, replacing, case --------------------------------

// Formats like vsnprintf into a growing buffer (1024, 2048, ... bytes).
// Returns the text; empty when a buffer cannot be allocated.
std::string vformatString(const char* format, va_list args);

// Wide twin of vformatString (vswprintf; 1024, 2048, ... wide characters).
std::wstring vformatWString(const wchar_t* format, va_list args);

// printf-style formatting through vformatString / vformatWString.
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::wstring formatWString(const wchar_t* format, ...);

// Appends the pieces of `text` between occurrences of `separator` to `out`,
// keeping empty pieces (an empty text gives one empty piece). An empty
// separator appends the whole text as one piece.
void split(const std::string& text, std::vector<std::string>& out, const std::string& separator);
void splitW(const std::wstring& text, std::vector<std::wstring>& out, const std::wstring& separator);

// Returns a copy of `text` with every non-overlapping occurrence of `from`
// (found from the left) replaced by `to`; an empty `from` changes nothing.
std::string replaceAll(const std::string& text, const std::string& from, const std::string& to);
std::wstring replaceAllW(const std::wstring& text, const std::wstring& from, const std::wstring& to);

// Return a copy with ASCII letters lowered / raised; other characters stay.
// The copy ends at the first NUL of the input.
std::string toLower(const std::string& text);
std::wstring toLowerW(const std::wstring& text);
std::string toUpper(const std::string& text);
std::wstring toUpperW(const std::wstring& text);

// Returns `text` without `suffix` when it ends with it, else `text` unchanged.
std::wstring removeSuffix(const std::wstring& text, const std::wstring& suffix);

// ---- GUID, shared login record, time ----------------------------------------

// Returns a new GUID as "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (upper-case
// hexadecimal) in a 64-byte buffer from malloc that the caller releases with
// free; null when the buffer cannot be allocated or no GUID can be made.
char* createGuidString();

// Size of the login record kept in the shared block, and of the block's view.
constexpr size_t kShareMemRecordSize = 560;
constexpr size_t kShareMemViewSize = 1024;

// Name of the shared block that holds the login record.
extern const wchar_t* const kShareMemName;

// Copies the 560-byte record into the shared block "Global\VendrelShareMem"
// when that block exists. Always returns true.
bool writeShareMemory(const void* record);

// Copies 560 bytes from the shared block into the record when the block
// exists; otherwise the record is left untouched. Always returns true.
bool readShareMemory(void* record);

// Returns the current UTC time as FILETIME.
int64_t getCurrentFileTime();

// Returns the local date-time text ("2024-05-01 08:00:00") of a FILETIME value.
std::wstring fileTimeToString(int64_t fileTime);

}  // namespace Utility
