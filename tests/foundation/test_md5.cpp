// Tests of the MD5 digest: the RFC 1321 test suite, split input, a long
// input, repeated reads of the digest and hashing a whole file stream.

#include "foundation/Md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

struct Rfc1321Case {
  const char* input;
  const wchar_t* digest;
};

const Rfc1321Case kSuite[] = {
    {"", L"d41d8cd98f00b204e9800998ecf8427e"},
    {"a", L"0cc175b9c0f1b6a831c399e269772661"},
    {"abc", L"900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", L"f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", L"c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", L"d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     L"57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Test, Rfc1321SuiteThroughMd5String) {
  for (const Rfc1321Case& c : kSuite) {
    EXPECT_EQ(std::wstring(c.digest), Utility::md5String(c.input)) << "input: " << c.input;
  }
}

TEST(Md5Test, SplitUpdatesMatchOneUpdateAcrossBlockBoundaries) {
  std::string text;
  for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>('a' + i % 26));
  Md5 whole;
  whole.update(text.data(), text.size());
  const std::string expected = whole.hexDigest();
  // Piece sizes that straddle the 64-byte block and the 56-byte padding edge.
  for (size_t piece : {1u, 7u, 55u, 56u, 63u, 64u, 65u, 127u}) {
    Md5 md5;
    for (size_t pos = 0; pos < text.size(); pos += piece)
      md5.update(text.data() + pos, std::min(piece, text.size() - pos));
    EXPECT_EQ(expected, md5.hexDigest()) << "piece " << piece;
  }
}

// A megabyte and a tail of pseudo-random bytes: many consecutive blocks in
// one update, against the digest of an independent implementation (Python's
// hashlib), whole and in pieces that start mid-block.
TEST(Md5Test, LongInputMatchesAnIndependentDigestWholeAndInPieces) {
  std::string data((1u << 20) + 13, '\0');
  uint32_t x = 1;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>((x >> 16) & 0xff);
  }
  const std::string expected = "754d6d9d5fa756d4f7c2b50dc226454e";
  Md5 whole;
  whole.update(data.data(), data.size());
  EXPECT_EQ(expected, whole.hexDigest());
  for (size_t piece : {3u, 100u, 4099u, 65536u + 5u}) {
    Md5 md5;
    for (size_t pos = 0; pos < data.size(); pos += piece)
      md5.update(data.data() + pos, std::min(piece, data.size() - pos));
    EXPECT_EQ(expected, md5.hexDigest()) << "piece " << piece;
  }
}

TEST(Md5Test, HexDigestTwiceGivesSameDigitsAndLaterUpdatesAreIgnored) {
  Md5 md5;
  md5.update("abc", 3);
  const std::string first = md5.hexDigest();
  md5.update("more", 4);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", first);
  EXPECT_EQ(first, md5.hexDigest());
}

TEST(Md5Test, FileStreamIsHashedInBlocksAndClosed) {
  vendrel::test::TempDir dir;
  const std::string path = dir.file("data.bin");
  std::string content;
  for (int i = 0; i < 2500; ++i) content.push_back(static_cast<char>(i * 7));  // 2 full blocks + tail
  {
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  Md5 expected;
  expected.update(content.data(), content.size());

  std::ifstream in(path, std::ios::binary);
  Md5 fromFile;
  fromFile.update(in);
  EXPECT_FALSE(in.is_open());
  EXPECT_EQ(expected.hexDigest(), fromFile.hexDigest());

  std::ifstream missing(dir.file("missing.bin"), std::ios::binary);
  Md5 nothing;
  nothing.update(missing);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", nothing.hexDigest());
}

}  // namespace
