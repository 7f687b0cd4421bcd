// UTF-8 <-> wide conversion and the comparisons.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/Text.h"

using namespace platform;

TEST(TextConversion, Utf8ToWide) {
  // A code point takes one wchar_t, also above U+FFFF, so U+1F600 is a single character here. For
  // bad input, a cut-off but so far valid start such as E4 B8 gives one U+FFFD, while bytes that
  // can start nothing valid give one each: ED A0 80 gives three.
  struct Case {
    std::string in;
    std::wstring out;
  } cases[] = {
      {"", L""},
      {"abc", L"abc"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", L"\x00E9\x4E2D\x1F600"},
      {std::string("ab\0cd", 5), L"ab"},                  // stops at NUL
      {"a\xFFz", L"a\xFFFDz"},                            // invalid byte
      {"a\xE4\xB8z", L"a\xFFFDz"},                        // truncated sequence: one U+FFFD
      {"\xC0\xAF", L"\xFFFD\xFFFD"},                      // overlong
      {"\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},  // above U+10FFFF
      {"end\xE4", L"end\xFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8ToWide(c.in.data(), c.in.size()), c.out) << c.in;
  }
}

TEST(TextConversion, WideToUtf8) {
  EXPECT_EQ(wideToUtf8(L"\x00E9\x4E2D\x1F600", 3), "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  // A lone surrogate and a value above U+10FFFF each become one U+FFFD, which is EF BF BD in
  // UTF-8.
  const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), 0};
  EXPECT_EQ(wideToUtf8(bad, 3), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(wideToUtf8(L"ab\0cd", 5), "ab");
  EXPECT_EQ(wideToUtf8(nullptr, 3), "");
}

TEST(Compare, LogicalOrderSortsNumbersByValue) {
  std::vector<std::wstring> names = {L"file10.txt", L"File2.txt", L"file1.txt", L"a100", L"a20", L"a3b", L"a3a", L"z"};
  std::sort(names.begin(), names.end(),
            [](const std::wstring& a, const std::wstring& b) { return compareLogical(a.c_str(), b.c_str()) < 0; });
  EXPECT_EQ(names, (std::vector<std::wstring>{L"a3a", L"a3b", L"a20", L"a100", L"file1.txt", L"File2.txt",
                                              L"file10.txt", L"z"}));
  EXPECT_EQ(compareLogical(L"ABC", L"abc"), 0);
  // Leading zeros do not count, so different strings can compare as equal.
  EXPECT_EQ(compareLogical(L"x007", L"x7"), 0);
  EXPECT_LT(compareLogical(L"x", L"x1"), 0);
  // Both numbers exceed 64 bits, so an implementation that converts digit runs to integers would
  // fail here.
  EXPECT_GT(compareLogical(L"99999999999999999999999", L"99999999999999999999998"), 0);
  EXPECT_LT(compareLogical(nullptr, L""), 0);
  // Folded, the first is a prefix of the second and sorts first. By raw code, E9 would come after
  // C9.
  EXPECT_LT(compareLogical(L"\x00E9", L"\x00C9z"), 0);  // non-ASCII case folded too
}

TEST(Compare, NoCase) {
  EXPECT_EQ(compareNoCase(L"Hello", L"hELLO"), 0);
  EXPECT_EQ(compareNoCase(L"\x00C9T\x00C9", L"\x00E9t\x00E9"), 0);
  // Without folding, "a" (97) would sort after "A" (65) and turn the result round.
  EXPECT_LT(compareNoCase(L"abc", L"ABD"), 0);
  EXPECT_GT(compareNoCase(L"abcd", L"ABC"), 0);
  EXPECT_EQ(toUpperChar(L'\x00E9'), L'\x00C9');
  EXPECT_EQ(toLowerChar(L'Q'), L'q');
}
