// Process-wide facts: the program folder, special folders in Windows form
// and the calling thread's id.
#pragma once

#include <cstdint>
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

// Shell special-folder numbers (CSIDL values) that SHGetSpecialFolderPathW knows.
constexpr int CSIDL_DESKTOP = 0x0000;
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_MYMUSIC = 0x000d;
constexpr int CSIDL_MYVIDEO = 0x000e;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_APPDATA = 0x001a;
constexpr int CSIDL_LOCAL_APPDATA = 0x001c;
constexpr int CSIDL_INTERNET_CACHE = 0x0020;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_WINDOWS = 0x0024;
constexpr int CSIDL_SYSTEM = 0x0025;
constexpr int CSIDL_PROGRAM_FILES = 0x0026;
constexpr int CSIDL_MYPICTURES = 0x0027;
constexpr int CSIDL_PROFILE = 0x0028;
constexpr int CSIDL_SYSTEMX86 = 0x0029;
constexpr int CSIDL_PROGRAM_FILESX86 = 0x002a;

// SHGetSpecialFolderPathW stand-in: the Windows form (no trailing "", a
// drive root keeps it) of the special folder `csidl`. The user's folders lie
// on drive C: as above (desktop "C:\Desktop", documents "C:\Documents",
// music, videos, pictures "C:\Music", "C:\Videos", "C:\Pictures", internet
// cache "C:\.cache"); the Windows folder is the environment variable
// "windir" when set, else the Windows form of /usr; the program-files folder
// is "ProgramFiles" when set, else the Windows form of /opt; the 32-bit
// program-files folder is "ProgramFiles(x86)" when set, and none otherwise
// (programs here have one folder). Variables may hold a Windows-form or a
// native path. Returns false, and leaves `path` alone, for an unknown number
// or a folder without a Windows form. The folder is not created.
bool SHGetSpecialFolderPathW(std::wstring& path, int csidl);

// The folder for temporary files (TMPDIR, else /tmp), Windows form, with
// a trailing "\" as GetTempPathW gives it.
std::wstring tempFolder();

// Raises the soft limit of open descriptors towards the hard limit, up to
// 65536 (service managers start programs with a soft limit of 1024, too few
// for a service that holds a connection for each of many clients). Returns
// the soft limit in force afterwards.
uint64_t raiseOpenFileLimit();

// The soft limit of open descriptors (0 when it cannot be read, UINT64_MAX
// when there is none).
uint64_t openFileLimit();

// How many descriptors the process holds, at least: exact when `exactFrom`
// or more are open (the process's descriptor table is read), otherwise
// possibly fewer (those below the lowest free one: one open and close).
// UINT64_MAX when no descriptor is free at all, 0 when it cannot be told.
uint64_t openDescriptorCount(uint64_t exactFrom);

}  // namespace platform
