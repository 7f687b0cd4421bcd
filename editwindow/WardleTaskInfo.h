// What the edit window learns of one transfer task group from the proxy.
#pragma once

#include <cstdint>
#include <string>

struct WardleTaskInfo {
  std::string group;
  std::string name;
  int64_t size = 0;         // bytes
  int64_t transedSize = 0;  // bytes transferred so far
  int32_t status = 0;
  int32_t errorCode = 0;
};
