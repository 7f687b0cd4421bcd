// Run-time loading of shared objects with dlopen.
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/Text.h"

namespace platform {

// Maps Windows-style library calls onto dlopen, dlsym and dlclose, reporting load and lookup
// failures through the last error. LoadLibraryW first has the path rewritten here, where an empty
// result means that the folder has no native form.
std::string nativeLibraryPath(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  const std::wstring dll = L".dll";
  // The strict comparison leaves a name that is just ".dll" whole; "Foo.DLL" becomes "Foo".
  if (name.size() > dll.size() &&
      compareNoCase(name.c_str() + name.size() - dll.size(), dll.c_str()) == 0) {
    name.resize(name.size() - dll.size());
  }
  std::string nativeFolder;
  if (folder.empty()) {
    // Gives "./libFoo.so"; without a slash dlopen would search the system's library directories
    // instead.
    nativeFolder = ".";
  } else if (!toNativePath(folder, nativeFolder)) {
    return std::string();
  }
  while (nativeFolder.size() > 1 && nativeFolder.back() == '/') nativeFolder.pop_back();
  // Avoids a doubled slash for a library in the root.
  if (nativeFolder == "/") nativeFolder.clear();
  return nativeFolder + "/lib" + wideToUtf8(name.data(), name.size()) + ".so";
}

HMODULE LoadLibraryW(const std::wstring& path) {
  std::string native = nativeLibraryPath(path);
  if (native.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  // RTLD_NOW makes unresolved functions fail here, not at their first call.
  void* handle = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  return handle;
}

void* GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* address = dlsym(module, name);
  if (address == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return address;
}

bool FreeLibrary(HMODULE module) {
  if (module == nullptr) return false;
  return dlclose(module) == 0;
}

}  // namespace platform
