// Registry reads in the manner of the Windows registry functions the system
// calls. The values live in the read-only file "registry.ini" in the
// configuration folder (see platform/Path.h): a section is a full key path
// ("[HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Product]"), a key is a value name and
// its text is a string value (REG_SZ). Key paths and value names compare
// without regard to case, as the registry's do; "/" in a section name reads
// as "\". Nothing is ever written.
#pragma once

#include <cstdint>
#include <string>

#include "platform/WinTypes.h"

namespace platform {

typedef int32_t LONG;
typedef unsigned char BYTE;

// An open key: a snapshot of the values of one section.
struct RegistryKey;
typedef RegistryKey* HKEY;

// The predefined roots.
extern HKEY const HKEY_LOCAL_MACHINE;
extern HKEY const HKEY_CURRENT_USER;

// Access rights and value types the callers name.
constexpr DWORD KEY_QUERY_VALUE = 0x0001;
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WOW64_64KEY = 0x0100;
constexpr DWORD REG_SZ = 1;

// Opens `subKey` below `root` for reading. Returns ERROR_SUCCESS and the key
// in *result, ERROR_FILE_NOT_FOUND when registry.ini holds no such section
// (or cannot be read), ERROR_INVALID_HANDLE for a root that is not one of
// the predefined ones, ERROR_ACCESS_DENIED when write access is asked.
LONG RegOpenKeyExW(HKEY root, const std::wstring& subKey, DWORD options, DWORD samDesired, HKEY* result);

// Reads the string value `valueName` of an open key. With `data` null, sets
// *cbData to the bytes needed (the text and its NUL, in wchar_t units) and
// succeeds; when *cbData is smaller than that, sets it and returns
// ERROR_MORE_DATA; otherwise copies the text with its NUL. Returns
// ERROR_FILE_NOT_FOUND for a missing value, ERROR_INVALID_PARAMETER when
// `cbData` is null and `data` is not. *type, when given, is set to REG_SZ.
LONG RegQueryValueExW(HKEY key, const wchar_t* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* cbData);

// Closes a key opened by RegOpenKeyExW (the predefined roots and null are ignored).
LONG RegCloseKey(HKEY key);

// Reads a string value in one call: true and the text in `value` when the
// key and value exist.
bool readRegistryString(HKEY root, const std::wstring& subKey, const std::wstring& valueName, std::wstring& value);

}  // namespace platform
