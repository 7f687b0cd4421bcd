// Utilities of the program alone: UUID texts and the MD5 of a file.
#pragma once

#include <string>

namespace Utility {

// A random version-4 UUID as 36 lower-case hex characters with hyphens.
std::string createUuid();
std::wstring createUuidW();

// The MD5 of the file's bytes as 32 lower-case hex digits; empty when the
// file cannot be opened.
std::wstring md5FileW(const std::wstring& path);

}  // namespace Utility
