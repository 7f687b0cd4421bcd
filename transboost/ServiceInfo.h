// Small helpers of the program's information queries (device, language and
// registry reads) that other parts of the program and the tests share.
#pragma once

#include <string>

#include "platform/Registry.h"

namespace transboost {

// Key of the product's settings in the registry and the value that holds the
// product's main version.
extern const wchar_t* const kMainVersionKey;
extern const wchar_t* const kMainVersionValue;

// Reads the string value `valueName` of `keyPath` below `root`: first into a
// 260-byte buffer, again into one of the reported size when the value is
// larger. On success appends the text (up to its first NUL) to `out` and
// returns 0; otherwise returns the Win32 error code and leaves `out` as it is.
int readRegistryString(platform::HKEY root, const std::wstring& keyPath, const std::wstring& valueName,
                       std::wstring& out);

// The device file of the program folder: "<program folder>Device.ini".
std::wstring getDeviceIniPath();

}  // namespace transboost
