// ZIP archives written through libzip.
#pragma once

#include <string>

#include "platform/WinTypes.h"

namespace platform {

// Writes a new ZIP archive at `archive` (replacing a file of that name) that
// holds everything inside `folder`, subfolders included, under the entry
// prefix `root` ("logs" gives "logs/a.log", "logs/UserData/..."; empty: no
// prefix). Folders become folder entries; symbolic links and special files
// are left out. Both paths are in Windows form. Returns ERROR_SUCCESS or the
// Windows error code of the failure (the archive is then not left behind).
DWORD zipFolderW(const std::wstring& folder, const std::wstring& archive, const std::string& root);

}  // namespace platform
