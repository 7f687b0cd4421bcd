// Files that only their owner may read and write (mode 0600): the token file
// and the per-account configuration, which hold a token or an enciphered
// password.
#pragma once

#include <cstdio>
#include <string>

namespace platform {

// Opens a file like fopen with `mode` ("wb", "wb+", "ab", ...), creating it
// with mode 0600 when it is missing; an existing file is first restricted to
// 0600. Returns null and sets the last error on failure.
FILE* openOwnerOnlyFileW(const std::wstring& path, const char* mode);

// Creates an empty file with mode 0600 when `path` does not exist yet (an
// existing file is left as it is). Returns false and sets the last error on
// failure.
bool createOwnerOnlyFileW(const std::wstring& path);

// Takes the group's and others' permissions away from an existing file (its
// mode becomes at most 0600; a symbolic link is not followed). Returns false
// and sets the last error on failure (ERROR_FILE_NOT_FOUND when missing).
bool restrictFileToOwnerW(const std::wstring& path);

// The same for a native path; a missing file is created empty with mode 0600
// when `create` is set.
bool restrictNativeFileToOwner(const std::string& native, bool create);

}  // namespace platform
