// Folders that only their owner may enter (mode 0700): where the service
// keeps files it will hand to the user to run.
#pragma once

#include <string>

namespace platform {

// Makes `path` (one level, Windows form) a folder of the calling user's own
// with mode 0700: created with that mode when missing; an existing one must
// be a real folder (not a symbolic link) owned by the effective user, and is
// restricted to 0700. Returns false and sets the last error otherwise
// (ERROR_ACCESS_DENIED for a folder of another user or a link).
bool createPrivateFolderW(const std::wstring& path);

}  // namespace platform
