#include "foundation/Md5.h"

#include <cstring>
#include <fstream>

namespace {

// Per-round shift amounts.
const uint32_t kShift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                             14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                             4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

// Additive constants: floor(abs(sin(i + 1)) * 2^32).
const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

inline uint32_t rotl(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// Starts a digest with the initial state words of the standard.
Md5::Md5() : m_bitCount(0), m_finished(false) {
  m_state[0] = 0x67452301;
  m_state[1] = 0xefcdab89;
  m_state[2] = 0x98badcfe;
  m_state[3] = 0x10325476;
  std::memset(m_buffer, 0, sizeof(m_buffer));
  std::memset(m_digest, 0, sizeof(m_digest));
}

Md5::~Md5() {}

// Runs the four rounds over one 64-byte block (little-endian words).
void Md5::transform(const uint8_t block[64]) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) {
    w[i] = static_cast<uint32_t>(block[i * 4]) | (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
           (static_cast<uint32_t>(block[i * 4 + 2]) << 16) | (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
  }
  uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f, g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t next = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kSine[i] + w[g], kShift[i]);
    a = next;
  }
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
}

// Adds bytes: fills the block buffer and transforms every full block.
void Md5::update(const void* input, size_t count) {
  if (m_finished || input == nullptr || count == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(input);
  size_t used = static_cast<size_t>((m_bitCount >> 3) & 63);
  m_bitCount += static_cast<uint64_t>(count) << 3;
  if (used > 0) {
    size_t take = 64 - used;
    if (count < take) {
      std::memcpy(m_buffer + used, p, count);
      return;
    }
    std::memcpy(m_buffer + used, p, take);
    transform(m_buffer);
    p += take;
    count -= take;
  }
  while (count >= 64) {
    transform(p);
    p += 64;
    count -= 64;
  }
  if (count > 0) std::memcpy(m_buffer, p, count);
}

// Adds the stream's remaining bytes in blocks of 1024 and closes it.
void Md5::update(std::ifstream& in) {
  if (!in) return;
  char block[1024];
  while (in) {
    in.read(block, sizeof(block));
    std::streamsize got = in.gcount();
    if (got > 0) update(block, static_cast<size_t>(got));
  }
  in.close();
}

// Appends the padding and the 64-bit little-endian bit count.
void Md5::finalize() {
  if (m_finished) return;
  uint64_t bits = m_bitCount;
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
  static const uint8_t kPad[64] = {0x80};
  size_t used = static_cast<size_t>((bits >> 3) & 63);
  size_t padLen = used < 56 ? 56 - used : 120 - used;
  update(kPad, padLen);
  update(length, 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) m_digest[i * 4 + j] = static_cast<uint8_t>(m_state[i] >> (8 * j));
  }
  m_finished = true;
}

// Returns the 32 lower-case hexadecimal digits of the digest.
std::string Md5::hexDigest() {
  finalize();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t byte : m_digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

namespace Utility {

// Hashes the text's bytes up to its NUL; the digits are ASCII, so widening
// them one by one gives the same text as a code-page conversion.
std::wstring md5String(const char* text) {
  Md5 md5;
  if (text != nullptr) md5.update(text, std::strlen(text));
  std::string hex = md5.hexDigest();
  return std::wstring(hex.begin(), hex.end());
}

}  // namespace Utility
