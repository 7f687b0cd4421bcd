// Process-wide facts: the program folder, special folders in Windows form
// and the calling thread's id.
#pragma once

#include <string>

#include "platform/WinTypes.h"

namespace platform {

// GetCurrentThreadId stand-in: the kernel's id of the calling thread.
DWORD GetCurrentThreadId();

// GetCurrentProcessId stand-in.
DWORD GetCurrentProcessId();

// Native folder of the running executable, without trailing "/";
// VENDREL_PROGRAM_DIR overrides it.
std::string programFolderNative();

// GetModuleFileNameW stand-in: the executable's full path in Windows form.
// With VENDREL_PROGRAM_DIR set, that folder followed by the executable's name.
std::wstring moduleFileName();

// The program folder in Windows form, without trailing "\".
std::wstring programFolder();

// Special folders in Windows form, without trailing "\" (a drive root keeps
// its "\"). They lie on drive C:, the user's home: the home folder "C:\",
// the roaming application data "C:\.config", the local and common
// application data "C:\.local\share", the "programdata" folder (the
// environment variable "programdata" when set, in Windows or native form,
// else the common application data) and the system folder (the Windows form
// of /usr/lib). Without a drive C: the native home folder is mapped back
// through the drive table instead.
std::wstring homeFolder();
std::wstring roamingAppDataFolder();
std::wstring localAppDataFolder();
std::wstring commonAppDataFolder();
std::wstring programDataFolder();
std::wstring systemFolder();

// The folder for temporary files (TMPDIR, else /tmp), Windows form, with
// a trailing "\" as GetTempPathW gives it.
std::wstring tempFolder();

}  // namespace platform
