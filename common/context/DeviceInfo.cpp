// The device description of the user-information manager, read from the
// device library of the program folder, which is loaded and unloaded within
// each call.
#include <vector>

#include "common/context/internal/UserInfoMgrImpl.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "platform/DynamicLibrary.h"
#include "platform/LastError.h"

namespace {

const char* const kLogCategory = "DEZU_DEVICEINFO";
const char* const kFunction = "UserInfoMgrImpl::getDeviceInfo";
constexpr size_t kBufferSize = 1024;

// "dezu_device_get_info"(property, buffer, buffer size, length out): the low
// byte of the result is non-zero on success.
typedef int (*DeviceGetInfo)(const char*, char*, int, int*);

// The system error code of a failed call; a library that set none still failed.
int failureCode() {
  const int code = static_cast<int>(platform::GetLastError());
  return code != 0 ? code : static_cast<int>(platform::ERROR_GEN_FAILURE);
}

// Unloads the library when the call ends, whatever the way out.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(platform::HMODULE module) : module_(module) {}
  ~LoadedLibrary() {
    if (module_ != nullptr) platform::FreeLibrary(module_);
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

 private:
  platform::HMODULE module_;
};

}  // namespace

int UserInfoMgrImpl::getDeviceInfo() {
  std::wstring folder = configure().appPath;
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  platform::HMODULE module = platform::LoadLibraryW(folder + L"\\DezuMiniLib.dll");
  if (module == nullptr) {
    VD_LOG_AS(kFunction, LEVEL_ERROR, static_cast<int>(platform::GetLastError()), "load dll  function failed.");
    return RC_DEVICE_LIBRARY_MISSING;
  }
  LoadedLibrary loaded(module);
  auto getInfo = reinterpret_cast<DeviceGetInfo>(platform::GetProcAddress(module, "dezu_device_get_info"));
  if (getInfo == nullptr) {
    const int code = failureCode();
    VD_LOG_AS(kFunction, LEVEL_ERROR, code, "load dll  function failed.");
    return code;
  }

  struct Property {
    const char* name;
    const char* readFailure;
    const char* emptyValue;
    std::wstring UserInfoMgrImpl::*field;
  };
  static const Property kProperties[] = {
      {"dezu_device_id", "get DEZU_DEVICE_PROP_DEVICE_ID failed.", "device id is empty.", &UserInfoMgrImpl::deviceSn_},
      {"dezu_device_name", "get DEZU_DEVICE_PROP_HOST_NAME failed.", "host name is empty.",
       &UserInfoMgrImpl::hostName_},
      {"dezu_device_os_version", "get DEZU_DEVICE_PROP_OS_VERSION failed.", "os version is empty.",
       &UserInfoMgrImpl::osVersion_},
  };
  std::vector<char> buffer(kBufferSize);
  for (const Property& property : kProperties) {
    std::fill(buffer.begin(), buffer.end(), '\0');
    int length = 0;
    platform::SetLastError(0);
    const int ok = getInfo(property.name, buffer.data(), static_cast<int>(kBufferSize), &length);
    if ((ok & 0xFF) == 0) {
      const int code = failureCode();
      VD_LOG_AS(kFunction, LEVEL_ERROR, code, "%s", property.readFailure);
      return code;
    }
    buffer[kBufferSize - 1] = '\0';
    const std::wstring value = Utility::utf8ToWide(std::string(buffer.data()));
    {
      locking::MutexLock guard(mutex_);
      this->*property.field = value;
    }
    if (value.empty()) {
      VD_LOG_AS(kFunction, LEVEL_ERROR, RC_INVALID_PARAM, "%s", property.emptyValue);
      return RC_INVALID_PARAM;
    }
  }
  return 0;
}
