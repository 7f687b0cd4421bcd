// The folders the service keeps its own files in.
#pragma once

#include <string>

namespace Utility {

// Creates a folder of the service's own (logs, databases, per-user data) with
// its missing parents. The levels from the product's data folder (roaming
// application data + "\\Vendrel") down to `path`, or only `path` itself when
// it lies elsewhere, are made the owner's alone (mode 0700): created so, and
// restricted when they exist (a level that cannot be restricted, such as a
// symbolic link, is used as it is). Returns 0 or the Windows code of the
// failure.
int createServiceDirectories(const std::wstring& path);

}  // namespace Utility
