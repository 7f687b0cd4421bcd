// Outside libraries loaded at run time, in the manner of LoadLibraryW and
// GetProcAddress: a Windows-form path naming "<Name>.dll" loads the shared
// object "lib<Name>.so" of the same folder.
#pragma once

#include <string>

#include "platform/WinTypes.h"

namespace platform {

typedef void* HMODULE;

// Returns the native path of the shared object that stands for a library
// path: "C:\app\DezuMiniLib.dll" -> "<native C:\app>/libDezuMiniLib.so". A
// name without ".dll" keeps its name ("lib" is added unless it starts with
// it, ".so" unless it ends with it). Empty when the folder has no native form.
std::string sharedObjectPath(const std::wstring& libraryPath);

// Loads the library (dlopen, symbols bound at once and kept local). Returns
// its handle, or null with the last error ERROR_MOD_NOT_FOUND.
HMODULE LoadLibraryW(const std::wstring& libraryPath);

// Returns the address of an exported function, or null with the last error
// ERROR_PROC_NOT_FOUND.
void* GetProcAddress(HMODULE module, const char* name);

// Unloads a library loaded by LoadLibraryW. Returns true on success.
bool FreeLibrary(HMODULE module);

}  // namespace platform
