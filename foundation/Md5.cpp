#include "foundation/Md5.h"

#include <cstring>
#include <fstream>

namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// A little-endian word of the block (one load on little-endian machines).
inline uint32_t word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The four round functions, written so that the newest word (b) meets as few
// operations as possible before the sum: the rounds run one after the other,
// so that chain is what a block costs.
//   F = (b & c) | (~b & d), as d ^ (b & (c ^ d));
//   G = (b & d) | (c & ~d): the two terms never share a bit, so they are
//       added one by one, and c & ~d does not wait for b;
//   H = b ^ c ^ d, with c ^ d first;
//   I = c ^ (b | ~d).
#define VD_MD5_F(a, b, c, d, x, s, t) \
  a += (x) + (t) + ((d) ^ ((b) & ((c) ^ (d))));  \
  a = rotl(a, s) + (b);
#define VD_MD5_G(a, b, c, d, x, s, t) \
  a += (x) + (t) + ((c) & ~(d));                 \
  a += (b) & (d);                                \
  a = rotl(a, s) + (b);
#define VD_MD5_H(a, b, c, d, x, s, t) \
  a += (x) + (t) + (((c) ^ (d)) ^ (b));          \
  a = rotl(a, s) + (b);
#define VD_MD5_I(a, b, c, d, x, s, t) \
  a += (x) + (t) + ((c) ^ ((b) | ~(d)));         \
  a = rotl(a, s) + (b);

// Runs the four rounds over `count` consecutive 64-byte blocks.
void transformBlocks(uint32_t state[4], const uint8_t* p, size_t count) {
  uint32_t a0 = state[0], b0 = state[1], c0 = state[2], d0 = state[3];
  for (; count > 0; --count, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = word(p + 4 * i);
    uint32_t a = a0, b = b0, c = c0, d = d0;
    VD_MD5_F(a, b, c, d, x[0], 7, 0xd76aa478)
    VD_MD5_F(d, a, b, c, x[1], 12, 0xe8c7b756)
    VD_MD5_F(c, d, a, b, x[2], 17, 0x242070db)
    VD_MD5_F(b, c, d, a, x[3], 22, 0xc1bdceee)
    VD_MD5_F(a, b, c, d, x[4], 7, 0xf57c0faf)
    VD_MD5_F(d, a, b, c, x[5], 12, 0x4787c62a)
    VD_MD5_F(c, d, a, b, x[6], 17, 0xa8304613)
    VD_MD5_F(b, c, d, a, x[7], 22, 0xfd469501)
    VD_MD5_F(a, b, c, d, x[8], 7, 0x698098d8)
    VD_MD5_F(d, a, b, c, x[9], 12, 0x8b44f7af)
    VD_MD5_F(c, d, a, b, x[10], 17, 0xffff5bb1)
    VD_MD5_F(b, c, d, a, x[11], 22, 0x895cd7be)
    VD_MD5_F(a, b, c, d, x[12], 7, 0x6b901122)
    VD_MD5_F(d, a, b, c, x[13], 12, 0xfd987193)
    VD_MD5_F(c, d, a, b, x[14], 17, 0xa679438e)
    VD_MD5_F(b, c, d, a, x[15], 22, 0x49b40821)
    VD_MD5_G(a, b, c, d, x[1], 5, 0xf61e2562)
    VD_MD5_G(d, a, b, c, x[6], 9, 0xc040b340)
    VD_MD5_G(c, d, a, b, x[11], 14, 0x265e5a51)
    VD_MD5_G(b, c, d, a, x[0], 20, 0xe9b6c7aa)
    VD_MD5_G(a, b, c, d, x[5], 5, 0xd62f105d)
    VD_MD5_G(d, a, b, c, x[10], 9, 0x02441453)
    VD_MD5_G(c, d, a, b, x[15], 14, 0xd8a1e681)
    VD_MD5_G(b, c, d, a, x[4], 20, 0xe7d3fbc8)
    VD_MD5_G(a, b, c, d, x[9], 5, 0x21e1cde6)
    VD_MD5_G(d, a, b, c, x[14], 9, 0xc33707d6)
    VD_MD5_G(c, d, a, b, x[3], 14, 0xf4d50d87)
    VD_MD5_G(b, c, d, a, x[8], 20, 0x455a14ed)
    VD_MD5_G(a, b, c, d, x[13], 5, 0xa9e3e905)
    VD_MD5_G(d, a, b, c, x[2], 9, 0xfcefa3f8)
    VD_MD5_G(c, d, a, b, x[7], 14, 0x676f02d9)
    VD_MD5_G(b, c, d, a, x[12], 20, 0x8d2a4c8a)
    VD_MD5_H(a, b, c, d, x[5], 4, 0xfffa3942)
    VD_MD5_H(d, a, b, c, x[8], 11, 0x8771f681)
    VD_MD5_H(c, d, a, b, x[11], 16, 0x6d9d6122)
    VD_MD5_H(b, c, d, a, x[14], 23, 0xfde5380c)
    VD_MD5_H(a, b, c, d, x[1], 4, 0xa4beea44)
    VD_MD5_H(d, a, b, c, x[4], 11, 0x4bdecfa9)
    VD_MD5_H(c, d, a, b, x[7], 16, 0xf6bb4b60)
    VD_MD5_H(b, c, d, a, x[10], 23, 0xbebfbc70)
    VD_MD5_H(a, b, c, d, x[13], 4, 0x289b7ec6)
    VD_MD5_H(d, a, b, c, x[0], 11, 0xeaa127fa)
    VD_MD5_H(c, d, a, b, x[3], 16, 0xd4ef3085)
    VD_MD5_H(b, c, d, a, x[6], 23, 0x04881d05)
    VD_MD5_H(a, b, c, d, x[9], 4, 0xd9d4d039)
    VD_MD5_H(d, a, b, c, x[12], 11, 0xe6db99e5)
    VD_MD5_H(c, d, a, b, x[15], 16, 0x1fa27cf8)
    VD_MD5_H(b, c, d, a, x[2], 23, 0xc4ac5665)
    VD_MD5_I(a, b, c, d, x[0], 6, 0xf4292244)
    VD_MD5_I(d, a, b, c, x[7], 10, 0x432aff97)
    VD_MD5_I(c, d, a, b, x[14], 15, 0xab9423a7)
    VD_MD5_I(b, c, d, a, x[5], 21, 0xfc93a039)
    VD_MD5_I(a, b, c, d, x[12], 6, 0x655b59c3)
    VD_MD5_I(d, a, b, c, x[3], 10, 0x8f0ccc92)
    VD_MD5_I(c, d, a, b, x[10], 15, 0xffeff47d)
    VD_MD5_I(b, c, d, a, x[1], 21, 0x85845dd1)
    VD_MD5_I(a, b, c, d, x[8], 6, 0x6fa87e4f)
    VD_MD5_I(d, a, b, c, x[15], 10, 0xfe2ce6e0)
    VD_MD5_I(c, d, a, b, x[6], 15, 0xa3014314)
    VD_MD5_I(b, c, d, a, x[13], 21, 0x4e0811a1)
    VD_MD5_I(a, b, c, d, x[4], 6, 0xf7537e82)
    VD_MD5_I(d, a, b, c, x[11], 10, 0xbd3af235)
    VD_MD5_I(c, d, a, b, x[2], 15, 0x2ad7d2bb)
    VD_MD5_I(b, c, d, a, x[9], 21, 0xeb86d391)
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  state[0] = a0;
  state[1] = b0;
  state[2] = c0;
  state[3] = d0;
}

#undef VD_MD5_F
#undef VD_MD5_G
#undef VD_MD5_H
#undef VD_MD5_I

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
    transformBlocks(m_state, m_buffer, 1);
    p += take;
    count -= take;
  }
  transformBlocks(m_state, p, count / 64);
  p += count & ~static_cast<size_t>(63);
  count &= 63;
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
