// Random (version 4) GUIDs from the kernel's random source.
#include "platform/Guid.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/LastError.h"

namespace platform {

// On failure `out` keeps its old value, since it is written only after all 16 bytes have arrived.
bool createGuid(Guid& out) {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      setLastErrorFromErrno(errno);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  // Keeps the low four random bits: 0xA7 becomes 0x47.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Shifts put the first byte highest whatever the host's byte order, so the version digit set in
  // b[6] leads Data3.
  out.Data1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  out.Data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  out.Data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) out.Data4[i] = b[8 + i];
  return true;
}

}  // namespace platform
