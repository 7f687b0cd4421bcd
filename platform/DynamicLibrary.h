// Libraries loaded at run time, in the manner of LoadLibraryW,
// GetProcAddress and FreeLibrary. A Windows-form path "<folder>\<Name>.dll"
// names the shared object "lib<Name>.so" in the native form of <folder>.
#pragma once

#include <string>

#include "platform/WinTypes.h"

namespace platform {

typedef void* HMODULE;

// The native file that the Windows-form library path `path` stands for
// ("C:\prog\CheckTool.dll" -> "<native C:>/prog/libCheckTool.so"); empty when
// the folder has no native form. A name without ".dll" keeps its name and
// gets the "lib" prefix and ".so" suffix all the same.
std::string nativeLibraryPath(const std::wstring& path);

// Loads the library that `path` names (its symbols kept local). Returns its
// handle, or null with the last error set: ERROR_MOD_NOT_FOUND when the file
// is missing or cannot be loaded, ERROR_PATH_NOT_FOUND when the folder has
// no native form.
HMODULE LoadLibraryW(const std::wstring& path);

// Returns the address of the exported function `name`, or null with the last
// error ERROR_PROC_NOT_FOUND (ERROR_INVALID_HANDLE for a null module).
void* GetProcAddress(HMODULE module, const char* name);

// Unloads a library loaded by LoadLibraryW. Returns false for a null module.
bool FreeLibrary(HMODULE module);

}  // namespace platform
