// A stand-in for the device-information library whose answers the tests
// choose through DEZU_DOUBLE_MODE: "empty-name" (the host name is empty),
// "fail-os" (the OS version cannot be read); anything else answers fixed
// values. Each call is counted in DEZU_DOUBLE_COUNT_FILE when that is set.
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int dezu_device_get_info(const char* property, char* buffer, int size,
                                                                           int* length) {
  if (const char* countFile = std::getenv("DEZU_DOUBLE_COUNT_FILE")) {
    if (FILE* f = std::fopen(countFile, "a")) {
      std::fprintf(f, "%s\n", property);
      std::fclose(f);
    }
  }
  const char* mode = std::getenv("DEZU_DOUBLE_MODE");
  const bool emptyName = mode != nullptr && std::strcmp(mode, "empty-name") == 0;
  const bool failOs = mode != nullptr && std::strcmp(mode, "fail-os") == 0;
  const char* value = nullptr;
  if (std::strcmp(property, "dezu_device_id") == 0) {
    value = "DOUBLE-DEVICE-0001";
  } else if (std::strcmp(property, "dezu_device_name") == 0) {
    value = emptyName ? "" : "double-host";
  } else if (std::strcmp(property, "dezu_device_os_version") == 0) {
    if (failOs) return 0x100;  // only the low byte tells success: this is a failure
    value = "Double OS 1.0";
  } else {
    return 0;
  }
  std::snprintf(buffer, static_cast<size_t>(size), "%s", value);
  if (length != nullptr) *length = static_cast<int>(std::strlen(value));
  return 1;
}
