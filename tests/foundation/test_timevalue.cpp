// TimeValue forms and texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "foundation/TimeValue.h"
#include "tests/support/TestSupport.h"

using vendrel::test::ScopedEnv;

// Builds TimeValue objects from a number and a kind, and checks that file time, Unix milliseconds
// and Unix seconds agree on the instant. Kind 0 takes Unix seconds, 1 file time and 2 Unix
// milliseconds. The text cases set TZ first, since toString gives local time.
TEST(TimeValueForms, EachKindFillsAllThree) {
  struct Case {
    int64_t value;
    int kind;
    // File time counts 100 ns ticks, so 12345678 ticks past 1970 are 1234.5678 ms, cut to 1234 ms
    // and 1 s.
    int64_t fileTime, millis, seconds;
  } cases[] = {
      {0, 0, 116444736000000000LL, 0, 0},
      {1700000000, 0, 133444736000000000LL, 1700000000000LL, 1700000000},
      {116444736000000000LL, 1, 116444736000000000LL, 0, 0},
      {116444736000000000LL + 12345678, 1, 116444736000000000LL + 12345678, 1234, 1},
      {116444736000000000LL - 12345678, 1, 116444736000000000LL - 12345678, -1234, -1},  // truncation
      {1500, 2, 116444736015000000LL, 1500, 1},
      {-1, 2, 116444735999990000LL, -1, 0},
      {5, 7, 0, 0, 0},  // unknown kind
  };
  for (const Case& c : cases) {
    TimeValue t(c.value, c.kind);
    EXPECT_EQ(t.fileTime(), c.fileTime) << c.value << "/" << c.kind;
    EXPECT_EQ(t.unixMilliseconds(), c.millis) << c.value << "/" << c.kind;
    EXPECT_EQ(t.unixSeconds(), c.seconds) << c.value << "/" << c.kind;
    EXPECT_EQ(t.lcid(), 2052);
  }
}

TEST(TimeValueForms, NegativeFileTimeReadsAsZero) {
  TimeValue early(-11644473601LL, 0);  // one second before 1601
  // The tick count would be -10000000; fileTime clamps it to 0 while unixSeconds keeps the sign.
  EXPECT_EQ(early.fileTime(), 0);
  EXPECT_EQ(early.unixSeconds(), -11644473601LL);
  // Values far out of range wrap instead of failing.
  TimeValue huge(std::numeric_limits<int64_t>::max(), 2);
  (void)huge.fileTime();
  (void)huge.toString();
}

TEST(TimeValueText, LocalTimeInBothForms) {
  // POSIX reverses the sign: UTC-8 is eight hours ahead of UTC.
  ScopedEnv tz("TZ", "UTC-8");
  TimeValue epoch(0, 0);
  EXPECT_EQ(epoch.toString(), L"1970-01-01 08:00:00");
  epoch.setLcid(1033);
  EXPECT_EQ(epoch.toString(), L"01/01/1970 08:00:00");
  EXPECT_EQ(TimeValue(-1, 1).toString(), L"1601-01-01 08:00:00");
  EXPECT_EQ(TimeValue(1700000000, 0).toString(), L"2023-11-15 06:13:20");

  ScopedEnv utc("TZ", "UTC0");
  EXPECT_EQ(TimeValue(1700000000123LL, 2).toString(), L"2023-11-14 22:13:20");
}
