// Creation of globally unique identifiers (random, version 4).
#pragma once

#include <cstdint>

namespace platform {

// The layout of a GUID: Data1, Data2, Data3 and eight bytes of Data4.
struct Guid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

// Fills `out` with a new random GUID. Returns false (and sets the last
// error) only when the system's random source fails.
bool createGuid(Guid& out);

}  // namespace platform
