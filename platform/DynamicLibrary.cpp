// Outside libraries: dlopen, dlsym and dlclose behind the Windows-style calls.
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include "platform/LastError.h"
#include "platform/Path.h"

namespace platform {

namespace {

bool endsWith(const std::wstring& text, const std::wstring& suffix) {
  if (text.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    wchar_t c = text[text.size() - suffix.size() + i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::string sharedObjectPath(const std::wstring& libraryPath) {
  const size_t slash = libraryPath.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? std::wstring(L".") : libraryPath.substr(0, slash);
  std::wstring name = slash == std::wstring::npos ? libraryPath : libraryPath.substr(slash + 1);
  if (endsWith(name, L".dll")) name.resize(name.size() - 4);
  if (name.compare(0, 3, L"lib") != 0) name = L"lib" + name;
  if (!endsWith(name, L".so")) name += L".so";

  std::string nativeFolder;
  if (!toNativePath(folder, nativeFolder)) return std::string();
  std::string nativeName;
  for (wchar_t c : name) {
    // Library names are plain ASCII; anything else cannot name ours.
    if (c <= 0 || c >= 0x80) return std::string();
    nativeName.push_back(static_cast<char>(c));
  }
  if (!nativeFolder.empty() && nativeFolder.back() != '/') nativeFolder.push_back('/');
  return nativeFolder + nativeName;
}

HMODULE LoadLibraryW(const std::wstring& libraryPath) {
  const std::string path = sharedObjectPath(libraryPath);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  return handle;
}

void* GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  dlerror();
  void* address = dlsym(module, name);
  if (address == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return address;
}

bool FreeLibrary(HMODULE module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return dlclose(module) == 0;
}

}  // namespace platform
