// The five values of the edit window's command line.
#pragma once

#include <cstdint>
#include <string>

struct EditTaskParams {
  int64_t fileId = 0;
  int64_t ownerId = 0;
  int64_t parentId = 0;
  std::wstring fileName;
  int32_t userType = 0;
};
