// MD5 digest (RFC 1321) as lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

// One MD5 computation: feed bytes with update, read the digest with hexDigest.
class Md5 {
 public:
  Md5();
  virtual ~Md5();

  // Adds `count` bytes at `input` to the digest; ignored once finalised.
  void update(const void* input, size_t count);

  // Adds the rest of an open file stream, read in blocks of 1024 bytes, and
  // closes the stream; a stream that is not readable adds nothing.
  void update(std::ifstream& in);

  // Pads the message, appends the bit count and computes the digest; later
  // calls do nothing.
  void finalize();

  // Returns the digest as 32 lower-case hexadecimal digits, finalising first
  // when needed; later calls return the same digest.
  std::string hexDigest();

 private:
  uint32_t m_state[4];
  uint64_t m_bitCount;
  uint8_t m_buffer[64];
  uint8_t m_digest[16];
  bool m_finished;
};

namespace Utility {

// Returns the MD5 of the bytes of the NUL-terminated text `text` as 32
// lower-case hexadecimal digits (wide text); a null text hashes as empty.
std::wstring md5String(const char* text);

}  // namespace Utility
