// The backup utilities: next run times against a fixed clock and time zone,
// file ids of paths and paths of file ids on a private drive, and the text
// helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "platform/FileIdentity.h"
#include "extensions/backup/BackupAllUtility.h"
#include "platform/Clock.h"
#include "platform/FileIdIndex.h"
#include "platform/LastError.h"
#include "platform/ManualClock.h"
#include "tests/support/TestSupport.h"

namespace {

// UTC seconds of a calendar time.
int64_t utc(int year, int month, int day, int hour, int minute) {
  // Zeroed first, so the seconds are 0. The fields count years from 1900 and months from 0: March
  // 2026 is 126 and 2. timegm reads them as UTC whatever TZ says.
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return static_cast<int64_t>(timegm(&t));
}

// Type 0 is an interval in seconds, 1 daily "HH:MM", 2 weekly "weekday_HH:MM" with 1 for Monday, 3
// monthly "day_HH:MM". The name becomes the suffix of the test's name.
struct RunTimeCase {
  const char* name;
  int type;
  std::wstring period;
  int64_t interval;
  int64_t now;
  int64_t expected;
};

class NextRunTime : public ::testing::TestWithParam<RunTimeCase> {
 protected:
  // tz_ has set TZ by the time the body runs, so tzset picks up UTC and local times agree with
  // those of utc().
  NextRunTime() : tz_("TZ", "UTC") { platform::tzsetLocked(); }
  ~NextRunTime() override { platform::tzsetLocked(); }
  vendrel::test::ScopedEnv tz_;
};

}  // namespace

// A time equal to now still counts as due. Monthly days are cut to the month's length: day 31
// asked on January 31 at 13:00, after 12:00, gives February 28, not a day in March. An interval of
// 0 or less becomes 600 seconds, and type 0 ignores the period text.
TEST_P(NextRunTime, FollowsThePeriodRules) {
  const RunTimeCase& c = GetParam();
  platform::ManualClock clock(platform::unixSecondsToFileTime(c.now));
  platform::setClock(&clock);
  int64_t next = -7;
  BackupAll::pasreNextRunTime(c.type, c.period, next, c.interval);
  // The clock is a local object, so it must be taken out before the test returns or later time
  // queries would use a dangling pointer.
  platform::setClock(nullptr);
  EXPECT_EQ(c.expected, next) << "got " << next - c.expected << " s off";
}

// 2026-03-04 is a Wednesday; 2026 is not a leap year.
INSTANTIATE_TEST_SUITE_P(
    Cases, NextRunTime,
    ::testing::Values(
        RunTimeCase{"DailyLaterToday", 1, L"02:30", 0, utc(2026, 3, 4, 1, 0), utc(2026, 3, 4, 2, 30)},
        RunTimeCase{"DailyTomorrow", 1, L"02:30", 0, utc(2026, 3, 4, 3, 0), utc(2026, 3, 5, 2, 30)},
        RunTimeCase{"DailyEqualToNowStays", 1, L"02:30", 0, utc(2026, 3, 4, 2, 30), utc(2026, 3, 4, 2, 30)},
        RunTimeCase{"WeeklySameDay", 2, L"3_09:00", 0, utc(2026, 3, 4, 8, 0), utc(2026, 3, 4, 9, 0)},
        RunTimeCase{"WeeklyNextWeek", 2, L"3_09:00", 0, utc(2026, 3, 4, 10, 0), utc(2026, 3, 11, 9, 0)},
        RunTimeCase{"WeeklyEarlierWeekday", 2, L"1_09:00", 0, utc(2026, 3, 4, 8, 0), utc(2026, 3, 9, 9, 0)},
        RunTimeCase{"MonthlyPastTheLastDay", 3, L"31_12:00", 0, utc(2026, 2, 10, 8, 0), utc(2026, 2, 28, 12, 0)},
        RunTimeCase{"MonthlyFromJanuary31", 3, L"31_12:00", 0, utc(2026, 1, 31, 13, 0), utc(2026, 2, 28, 12, 0)},
        RunTimeCase{"MonthlyFromApril30", 3, L"31_12:00", 0, utc(2026, 4, 30, 13, 0), utc(2026, 5, 31, 12, 0)},
        RunTimeCase{"MonthlyLeapFebruary", 3, L"31_12:00", 0, utc(2028, 1, 31, 13, 0), utc(2028, 2, 29, 12, 0)},
        RunTimeCase{"MonthlyWithoutDay", 3, L"12:00", 0, utc(2026, 1, 31, 13, 0), utc(2026, 2, 28, 12, 0)},
        RunTimeCase{"IntervalDefault", 0, L"", 0, utc(2026, 3, 4, 1, 0), utc(2026, 3, 4, 1, 10)},
        RunTimeCase{"IntervalNegative", 0, L"", -5, utc(2026, 3, 4, 1, 0), utc(2026, 3, 4, 1, 10)},
        RunTimeCase{"IntervalHour", 0, L"02:30", 3600, utc(2026, 3, 4, 1, 0), utc(2026, 3, 4, 2, 0)}),
    [](const ::testing::TestParamInfo<RunTimeCase>& info) { return std::string(info.param.name); });

TEST(BackupUtilityText, JoinIdsAndToInt) {
  // A set comes out in ascending order, a list in the order it was filled.
  EXPECT_EQ("1,2,3", BackupAll::joinIds(std::set<int64_t>{3, 1, 2}));
  EXPECT_EQ("3,1,-2,9000000000", BackupAll::joinIds(std::list<int64_t>{3, 1, -2, 9000000000LL}));
  EXPECT_EQ("", BackupAll::joinIds(std::set<int64_t>{}));
  EXPECT_EQ("", BackupAll::joinIds(std::list<int64_t>{}));
  EXPECT_EQ(12, BackupAll::toInt(L"  12abc"));
  EXPECT_EQ(-3, BackupAll::toInt(L"-3"));
  // Text that does not start with a number gives 0, the same as a real zero, so callers cannot
  // tell them apart.
  EXPECT_EQ(0, BackupAll::toInt(L"x12"));
  EXPECT_EQ(0, BackupAll::toInt(L""));
  wchar_t buffer[BackupAll::kPathBufferSize];
  EXPECT_EQ(6, BackupAll::formatPathBuffer(buffer, L"\\\\.\\%lc:", static_cast<wint_t>(L'C')));
  EXPECT_EQ(std::wstring(L"\\\\.\\C:"), buffer);
  std::wstring tooLong(300, L'x');
  // Text that does not fit gives -1, not the length it would have needed, as snprintf would
  // return.
  EXPECT_EQ(-1, BackupAll::formatPathBuffer(buffer, L"%ls", tooLong.c_str()));
}

TEST(BackupUtilityIds, IdsOfPathsAndPathsOfIds) {
  vendrel::test::TestDrives drives("C");
  const std::string root = drives.root('C');
  std::filesystem::create_directories(root + "/Data/Sub");
  vendrel::test::writeFile(root + "/Data/Sub/file.txt", "x");
  struct stat st;
  ASSERT_EQ(0, stat((root + "/Data/Sub/file.txt").c_str(), &st));

  EXPECT_EQ(1407374883553285LL, BackupAll::getIdByPath(nullptr, L"C:"));
  EXPECT_EQ(-1, BackupAll::getIdByPath(nullptr, L"C:\\missing"));
  int64_t id = BackupAll::getIdByPath(nullptr, L"C:\\Data\\Sub\\file.txt");
  EXPECT_EQ(static_cast<int64_t>(platform::fileIdOfStat(AT_FDCWD, (root + "/Data/Sub/file.txt").c_str(), st, true)), id);
  // Only the drive of the second argument is used; the rest of it is ignored, and its letter case
  // is kept in the answer, as the next check shows.
  EXPECT_EQ(L"C:\\Data\\Sub\\file.txt", BackupAll::getFullPathByFileId(id, L"C:\\anything"));
  EXPECT_EQ(L"c:\\Data\\Sub\\file.txt", BackupAll::getFullPathByFileId(id, L"c:"));
  // The root's id maps back to a path with its closing backslash, though it was asked for without
  // one.
  EXPECT_EQ(L"C:\\", BackupAll::getFullPathByFileId(1407374883553285LL, L"C:"));
  EXPECT_EQ(L"", BackupAll::getFullPathByFileId(id, L"Q:"));  // no such drive

  // Moved away: the remembered path no longer has the id until a walk meets it.
  ASSERT_EQ(0, rename((root + "/Data/Sub").c_str(), (root + "/Data/Moved").c_str()));
  // The id stays with the file when its folder is renamed, so the old path must be checked before
  // it is answered: no path is better than a stale one.
  EXPECT_EQ(L"", BackupAll::getFullPathByFileId(id, L"C:"));
  ASSERT_TRUE(platform::recordFileIdsBelow(L"C:\\Data"));
  EXPECT_EQ(L"C:\\Data\\Moved\\file.txt", BackupAll::getFullPathByFileId(id, L"C:"));
  std::wstring onVolume;
  EXPECT_FALSE(platform::pathOfFileId(L'C', 987654321, onVolume));
  EXPECT_EQ(platform::ERROR_FILE_NOT_FOUND, platform::GetLastError());

  // A path on the volume longer than 262 characters is not answered.
  std::string deep = root;
  std::wstring deepWin = L"C:";
  // Six parts of 51 characters with their separators, plus "C:" and "\f", make 310 characters,
  // while each name stays short enough for the file system.
  for (int i = 0; i < 6; ++i) {
    std::string part(50, static_cast<char>('a' + i));
    deep += "/" + part;
    deepWin += L"\\" + std::wstring(part.begin(), part.end());
  }
  std::filesystem::create_directories(deep);
  vendrel::test::writeFile(deep + "/f", "x");
  int64_t deepId = BackupAll::getIdByPath(nullptr, deepWin + L"\\f");
  // Only the way back is limited: the long path still gets an id.
  ASSERT_GT(deepId, 0);
  EXPECT_EQ(L"", BackupAll::getFullPathByFileId(deepId, L"C:"));
  // Drops what was recorded for C:, so that a later test with its own drive C: does not meet ids
  // of this one.
  platform::forgetFileIds(L'C');
}
