// Our INI engine with the semantics of the Windows private-profile calls:
// section and key names compare without regard to case, the first of
// duplicate sections or keys wins, values are trimmed of surrounding blanks
// and of one pair of enclosing quotes, lines starting with ";" are comments.
// Files are UTF-8 (an initial byte-order mark is skipped and kept); paths are
// in Windows form and mapped through the drive table.
//
// Reads take no lock: every write replaces the whole file at once (a
// temporary file in the same folder, then a rename), serialised per file by
// a lock table of this module keyed by the native path plus an flock on the
// companion file "<file>.lock", so writers in other modules and processes
// never lose each other's keys.
#pragma once

#include <string>

#include "platform/WinTypes.h"

namespace IniFile {

// GetPrivateProfileStringW stand-in. Copies the value of `key` in `section`
// (or `defaultValue` when the file, section or key is missing; a null default
// counts as empty) into `buffer` of `size` characters, cut to size - 1
// characters and NUL-terminated. A null `key` lists the section's keys, a
// null `section` lists the sections, each NUL-terminated with one more NUL
// at the end (cut to fit). Returns the characters copied without the final
// NUL (size - 2 for a list that was cut, size - 1 for a value that was cut).
platform::DWORD GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue,
                                         wchar_t* buffer, platform::DWORD size, const wchar_t* fileName);

// GetPrivateProfileIntW stand-in. Returns `defaultValue` when the key is
// missing or its value is empty; otherwise the decimal number at the start
// of the value (leading blanks and one sign allowed, 32-bit wrap-around),
// 0 when the value does not begin with a number.
platform::UINT GetPrivateProfileIntW(const wchar_t* section, const wchar_t* key, int defaultValue,
                                     const wchar_t* fileName);

// WritePrivateProfileStringW stand-in. Sets `key` in `section` to `value`,
// creating the file and the section when missing; a null `value` deletes
// the key and a null `key` deletes the whole section. A value is stored up
// to its first line break (the rest would become lines of their own).
// Returns true on success; false with the last error set otherwise (a null
// section or a name holding a line break gives ERROR_INVALID_PARAMETER).
bool WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                const wchar_t* fileName);

// Looks `key` up in `section` of the file: returns true and sets `value` to
// its whole (trimmed, unquoted) text when present; false when the file,
// section or key is missing.
bool readKey(const std::wstring& fileName, const std::wstring& section, const std::wstring& key, std::wstring& value);

}  // namespace IniFile
