// Code pages, formatting, splitting, replacing, case, GUID text, the shared
// login record and the current time.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "foundation/Utility.h"
#include "platform/Clock.h"
#include "platform/ManualClock.h"
#include "platform/SharedMemory.h"
#include "tests/support/TestSupport.h"

using vendrel::test::ScopedEnv;
using vendrel::test::TestDrives;

// Checks Utility's text conversion, formatting, splitting, replacing and case functions, then GUID
// text, the shared record and the current time. Narrow text is treated as UTF-8 throughout. The
// shared-memory cases create TestDrives first to get private block names, and one passes a record
// from a forked child to its parent. The time case swaps the process-wide clock and has to put it
// back.
TEST(UtilityCodePages, ConversionsEndAtNulAndReplaceMalformedInput) {
  EXPECT_EQ(Utility::utf8ToWide(""), L"");
  EXPECT_EQ(Utility::wideToUtf8(L""), "");
  // The explicit length of 5 keeps the NUL and the text after it in the input; without it the
  // string would end at "ab" and prove nothing.
  EXPECT_EQ(Utility::utf8ToWide(std::string("ab\0cd", 5)), L"ab");
  EXPECT_EQ(Utility::wideToUtf8(std::wstring(L"ab\0cd", 5)), "ab");
  EXPECT_EQ(Utility::utf8ToWide("\xE4\xB8\xAD\xE6\x96\x87"), L"\x4E2D\x6587");
  EXPECT_EQ(Utility::wideToUtf8(L"\x4E2D\x6587"), "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(Utility::utf8ToWide("a\xFF"), L"a\xFFFD");
  // The ANSI code page is UTF-8 here.
  EXPECT_EQ(Utility::ansiToWide("\xC3\xA9"), L"\x00E9");
  EXPECT_EQ(Utility::wideToAnsi(L"\x00E9"), "\xC3\xA9");
}

TEST(UtilityFormat, LongResultsKeepEveryArgument) {
  // Several growths of the buffer; each attempt must see the arguments anew.
  std::string big(5000, 'x');
  std::string out =
      Utility::formatString("%s|%d|%s|%" PRId64, big.c_str(), 42, "tail", static_cast<int64_t>(-9000000000LL));
  EXPECT_EQ(out, big + "|42|tail|-9000000000");

  std::wstring wbig(7000, L'\x4E2D');
  std::wstring wout = Utility::formatWString(L"%ls/%d/%ls", wbig.c_str(), 7, L"end");
  EXPECT_EQ(wout, wbig + L"/7/end");

  EXPECT_EQ(Utility::formatString("%d-%s", 1, "a"), "1-a");
  EXPECT_EQ(Utility::formatString("%s", ""), "");
  // With the terminator, 1023 characters fill exactly 1024 bytes and 1024 need one more, so the
  // pair catches an off-by-one at that size.
  EXPECT_EQ(Utility::formatString("%s", std::string(1023, 'y').c_str()).size(), 1023u);
  EXPECT_EQ(Utility::formatString("%s", std::string(1024, 'y').c_str()).size(), 1024u);
}

TEST(UtilityFormat, WideAndNarrowTextMixAsUtf8) {
  EXPECT_EQ(Utility::formatString("%ls", L"\x4E2D\x00E9"), "\xE4\xB8\xAD\xC3\xA9");
  EXPECT_EQ(Utility::formatWString(L"%s", "\xE4\xB8\xAD"), L"\x4E2D");
  // A narrow argument that is no UTF-8 fails the formatter; the result is
  // empty instead of a buffer that grows without end.
  EXPECT_EQ(Utility::formatWString(L"%s", "\xFF\xFE"), L"");
}

TEST(UtilitySplit, KeepsEmptyPieces) {
  struct Case {
    std::string text, sep;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,,b,", ",", {"a", "", "b", ""}},
      {"", ",", {""}},
      {"a||b", "||", {"a", "b"}},
      {",x", ",", {"", "x"}},
      {"abc", ",", {"abc"}},
      {"a,b", "", {"a,b"}},
  };
  // There is one piece more than there are separators, so empty text still gives one empty piece.
  // An empty separator returns the text whole.
  for (const Case& c : cases) {
    std::vector<std::string> out;
    Utility::split(c.text, out, c.sep);
    EXPECT_EQ(out, c.pieces) << c.text;
  }
  // splitW appends to the vector and keeps what is there, so a caller that reuses one must clear
  // it.
  std::vector<std::wstring> wout = {L"kept"};
  Utility::splitW(L"\x4E2D;;b", wout, L";");
  EXPECT_EQ(wout, (std::vector<std::wstring>{L"kept", L"\x4E2D", L"", L"b"}));
}

TEST(UtilityReplace, NonOverlappingFromTheLeft) {
  // The scan takes the first two letters, writes b and goes on after them, which leaves a single
  // a.
  EXPECT_EQ(Utility::replaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(Utility::replaceAll("a.b.c", ".", "::"), "a::b::c");
  // An empty search text matches nothing and leaves the input as it is.
  EXPECT_EQ(Utility::replaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(Utility::replaceAll("", "a", "x"), "");
  EXPECT_EQ(Utility::replaceAll("xax", "x", ""), "a");
  EXPECT_EQ(Utility::replaceAllW(L"C:/a/b", L"/", L"\\"), L"C:\\a\\b");
}

TEST(UtilityCase, AsciiOnly) {
  EXPECT_EQ(Utility::toUpperW(L"abc\x00E9\x4E2Dz"), L"ABC\x00E9\x4E2DZ");
  EXPECT_EQ(Utility::toLowerW(L"ABC\x00C9Z"), L"abc\x00C9z");
  // Bytes above 0x7F pass through unchanged, so multi-byte characters stay whole.
  EXPECT_EQ(Utility::toUpper("ab\xC3\xA9"), "AB\xC3\xA9");
  EXPECT_EQ(Utility::toLower("AB\xC3\x89"), "ab\xC3\x89");
  EXPECT_EQ(Utility::toUpper(std::string("ab\0cd", 5)), "AB");
  EXPECT_EQ(Utility::toLowerW(std::wstring(L"AB\0CD", 5)), L"ab");
}

TEST(UtilitySuffix, RemovedOnlyAtTheEnd) {
  struct Case {
    const wchar_t *text, *suffix, *result;
  } cases[] = {
      {L"name.tmp.tmp", L".tmp", L"name.tmp"},
      {L"tmp", L"name.tmp", L"tmp"},
      {L"a.tmp.b", L".tmp", L"a.tmp.b"},
      {L".tmp", L".tmp", L""},
      {L"", L".tmp", L""},
      {L"abc", L"", L"abc"},
  };
  // One call removes one suffix at most: name.tmp.tmp becomes name.tmp. A suffix longer than the
  // text leaves it alone.
  for (const Case& c : cases) EXPECT_EQ(Utility::removeSuffix(c.text, c.suffix), c.result) << c.text;
}

TEST(UtilityGuid, UpperCaseTextForm) {
  std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  char* a = Utility::createGuidString();
  char* b = Utility::createGuidString();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // 32 hex digits and 4 hyphens make 36 characters.
  EXPECT_EQ(std::strlen(a), 36u);
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_STRNE(a, b);
  // The caller owns the returned text and releases it with free, not delete.
  std::free(a);
  std::free(b);
}

TEST(UtilityShareMemory, MissingBlockLeavesRecordUntouched) {
  TestDrives drives;  // private shared-memory names
  unsigned char record[Utility::kShareMemRecordSize];
  std::memset(record, 0x5A, sizeof record);
  // The result is true even without a block, so it cannot tell the caller whether data arrived;
  // the record has to be filled with known values beforehand.
  EXPECT_TRUE(Utility::readShareMemory(record));
  for (unsigned char byte : record) ASSERT_EQ(byte, 0x5A);
  EXPECT_TRUE(Utility::writeShareMemory(record));  // nothing to write into
}

TEST(UtilityShareMemory, RecordWrittenByOneProcessIsReadByAnother) {
  TestDrives drives;
  // The block must exist before the child writes and stay open until the parent has read it.
  std::unique_ptr<platform::SharedMemory> block =
      platform::SharedMemory::create(Utility::kShareMemName, Utility::kShareMemViewSize);
  ASSERT_NE(block, nullptr);
  std::memset(block->data(), 0, Utility::kShareMemViewSize);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsigned char record[Utility::kShareMemRecordSize];
    for (size_t i = 0; i < sizeof record; ++i) record[i] = static_cast<unsigned char>(i * 7);
    Utility::writeShareMemory(record);
    // _exit ends the child without running the destructors or test code inherited from the parent.
    _exit(0);
  }
  int status = 0;
  // Waiting for the child ensures that the record is complete before it is read.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  unsigned char record[Utility::kShareMemRecordSize] = {};
  EXPECT_TRUE(Utility::readShareMemory(record));
  for (size_t i = 0; i < sizeof record; ++i) {
    ASSERT_EQ(record[i], static_cast<unsigned char>(i * 7)) << i;
  }
  // Only the record's 560 bytes are copied.
  const unsigned char* view = static_cast<const unsigned char*>(block->data());
  // The view was zeroed at the start, so a nonzero byte just past the record would reveal an
  // oversized copy.
  EXPECT_EQ(view[Utility::kShareMemRecordSize], 0);
}

TEST(UtilityTime, CurrentFileTimeAndText) {
  platform::ManualClock manual(platform::FILETIME_UNIX_EPOCH + 12345678, 0);
  platform::setClock(&manual);
  // Time is cut to whole milliseconds, which are 10000 ticks each: 12345678 becomes 12340000.
  EXPECT_EQ(Utility::getCurrentFileTime(), platform::FILETIME_UNIX_EPOCH + 12340000);
  // Passing nullptr brings back the regular clock; the manual one is a local object and must not
  // stay installed after this test.
  platform::setClock(nullptr);
  int64_t now = Utility::getCurrentFileTime();
  EXPECT_GT(now, platform::FILETIME_UNIX_EPOCH + 1600000000LL * 10000000);
  EXPECT_EQ(now % 10000, 0);

  ScopedEnv tz("TZ", "UTC-8");
  EXPECT_EQ(Utility::fileTimeToString(platform::FILETIME_UNIX_EPOCH), L"1970-01-01 08:00:00");
  // A negative file time is shown as 0, the start of 1601, here eight hours ahead of UTC.
  EXPECT_EQ(Utility::fileTimeToString(-5), L"1601-01-01 08:00:00");
}
