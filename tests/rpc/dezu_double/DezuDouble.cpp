// A device-information library that knows the host name and the OS but no
// device id, as on a machine without a machine id. Copied into a test's
// program folder as "libDezuMiniLib.so".
#include <cstring>

extern "C" __attribute__((visibility("default"))) int dezu_device_get_info(const char* property, char* buffer, int size,
                                                                           int* length) {
  if (property == nullptr || buffer == nullptr || size <= 0) return 0;
  const char* value = nullptr;
  if (std::strcmp(property, "dezu_device_id") == 0) {
    value = "";
  } else if (std::strcmp(property, "dezu_device_name") == 0) {
    value = "double-host";
  } else if (std::strcmp(property, "dezu_device_os_version") == 0) {
    value = "Double OS 1";
  } else {
    return 0;
  }
  std::strcpy(buffer, value);
  if (length != nullptr) *length = static_cast<int>(std::strlen(value));
  return 1;
}
