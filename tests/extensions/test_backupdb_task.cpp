// The backup task database and the log of finished runs on real SQLite files.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "extensions/backup/BackupAllMgr.h"
#include "extensions/backup/BackupAllTaskDb.h"
#include "extensions/backup/BackupLogDb.h"
#include "foundation/ResultCodes.h"
#include "test_backupdb_support.h"

using backuptest::RawDb;

namespace {

// getInstance keeps one object for the whole process, so it is released on both sides of each
// test; otherwise a test would go on with the database of an earlier test's temporary drive.
// TearDown runs before the members are destroyed, so the database is released while its drive
// still exists. raw_ is declared after drives_ and therefore goes before it.
class BackupTaskDb : public ::testing::Test {
 protected:
  void SetUp() override { BackupAllTaskDb::releaseInstance(); }
  void TearDown() override { BackupAllTaskDb::releaseInstance(); }

  BackupAllTaskDb& db() { return *BackupAllTaskDb::getInstance(L"C:\\user\\data"); }
  // Opened on first use, after the test has called db() and so has the database file in place.
  RawDb& raw() {
    if (!raw_) raw_.reset(new RawDb(drives_.root('C') + "/user/data/backupAllTaskInfo.db"));
    return *raw_;
  }

  vendrel::test::TestDrives drives_{"C"};
  std::unique_ptr<RawDb> raw_;
};

}  // namespace

TEST_F(BackupTaskDb, NewFolderGetsFourTablesAndNoIndexAndOneObject) {
  BackupAllTaskDb* first = &db();
  // The folder counts only when the object is created: a later call with another folder gets the
  // existing object.
  EXPECT_EQ(first, BackupAllTaskDb::getInstance(L"C:\\elsewhere"));
  EXPECT_EQ(4, raw().scalar("SELECT COUNT(1) FROM sqlite_master WHERE type='table'"));
  // The name filter leaves out the indexes SQLite makes by itself for key and unique constraints.
  EXPECT_EQ(0, raw().scalar("SELECT COUNT(1) FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%'"));
}

// Each output starts with a value no empty table could supply, so an output reset to zero would
// show. The results differ: getNode, getTaskInfo, getNextSelectPath and getSelectPathById report
// the missing row, while getBackupType and selectNextStartTime return 0, and a caller sees the
// missing row only by its unchanged output.
TEST_F(BackupTaskDb, EmptyTablesAnswerNoRowAndLeaveOutputsAlone) {
  BackupAllTaskNode node;
  node.remoteId = 42;
  EXPECT_EQ(RC_TASK_NOT_FOUND, db().getNode(node));
  EXPECT_EQ(42, node.remoteId);
  BackupAllTaskInfo info;
  info.totalCnt = 9;
  EXPECT_EQ(RC_TASK_NOT_FOUND, db().getTaskInfo(info));
  EXPECT_EQ(9, info.totalCnt);
  int type = 7;
  EXPECT_EQ(0, db().getBackupType(type));
  EXPECT_EQ(7, type);
  int64_t next = 5;
  EXPECT_EQ(0, db().selectNextStartTime(1, next));
  EXPECT_EQ(5, next);
  BATaskNode path;
  EXPECT_EQ(RC_TASK_NOT_FOUND, db().getNextSelectPath({}, path));
  std::wstring selected = L"x";
  EXPECT_EQ(RC_TASK_NOT_FOUND, db().getSelectPathById(3, selected));
  EXPECT_EQ(L"x", selected);
}

TEST_F(BackupTaskDb, TaskRowAndRunCountersRoundTrip) {
  BackupAllTaskNode node;
  node.remoteId = 100;
  node.type = 2;
  node.userDefine = L"3_09:00";
  node.nextStartTime = 4102444800LL;  // past 2038
  node.status = 1;
  node.isFilterChange = true;  // never stored by addNode
  ASSERT_EQ(0, db().addNode(node));
  BackupAllTaskNode out;
  ASSERT_EQ(0, db().getNode(out));
  EXPECT_EQ(100, out.remoteId);
  EXPECT_EQ(L"3_09:00", out.userDefine);
  EXPECT_EQ(4102444800LL, out.nextStartTime);
  EXPECT_FALSE(out.isFilterChange);
  ASSERT_EQ(0, db().updateFilterChange(true));
  // The quote would end an SQL text literal early if the value went into the statement unescaped.
  ASSERT_EQ(0, db().updateNextStartTime(100, L"it's", 7));
  ASSERT_EQ(0, db().getNode(out));
  EXPECT_TRUE(out.isFilterChange);
  EXPECT_EQ(L"it's", out.userDefine);
  int64_t next = 0;
  db().selectNextStartTime(100, next);
  EXPECT_EQ(7, next);

  BackupAllTaskInfo info;
  info.totalCnt = 3;
  // More than 32 bits hold, so a size narrowed to int on the way in or out would fail below.
  info.totalSize = 5000000000LL;
  info.leftTime = -1;
  // One call does two things: it adds the seconds to the task row's curRunTime and replaces the
  // single row of counters. The two calls give 30 + 12 = 42 seconds and still one counter row.
  ASSERT_EQ(0, db().addRunTime(30, info));
  ASSERT_EQ(0, db().addRunTime(12, info));
  EXPECT_EQ(1, raw().scalar("SELECT COUNT(1) FROM tb_backupAllCurInfo"));
  BackupAllTaskInfo back;
  ASSERT_EQ(0, db().getTaskInfo(back));
  EXPECT_EQ(3, back.totalCnt);
  EXPECT_EQ(5000000000LL, back.totalSize);
  EXPECT_EQ(-1, back.leftTime);
  ASSERT_EQ(0, db().getNode(out));
  EXPECT_EQ(42, out.curRunTime);
}

// The run's thread stores its counters (a deletion and an insertion) while
// another thread reads them: the reader never finds them missing.
TEST_F(BackupTaskDb, RunCountersReadWhileTheyAreStoredAreNeverMissing) {
  BackupAllTaskInfo info;
  info.totalCnt = 3;
  // Stored once before the thread starts, so that a row exists from the reader's first look on.
  ASSERT_EQ(0, db().addRunTime(0, info));
  std::atomic<bool> stored{false};
  std::thread run([&] {
    for (int i = 0; i < 200; ++i) db().addRunTime(1, info);
    stored = true;
  });
  int reads = 0;
  int missing = 0;
  while (!stored) {
    BackupAllTaskInfo back;
    ++reads;
    // Misses are counted, not asserted: an ASSERT would leave the test body with the thread still
    // joinable, and its destructor would end the whole process.
    if (db().getTaskInfo(back) != 0 || back.totalCnt != 3) ++missing;
  }
  run.join();
  EXPECT_EQ(0, missing) << "of " << reads << " reads";
}

TEST_F(BackupTaskDb, VolumesFollowTheirLifeCycle) {
  // The first list becomes volumes at position 0; E: comes back only under BA_VOLUME_REMOVED, not
  // in the default listing.
  ASSERT_EQ(0, db().updateVolumeInfo({L"C:", L"D:"}, {{L"E:", 5}}));
  std::map<std::wstring, int64_t> volumes;
  db().getVolumeInfo(volumes);
  EXPECT_EQ((std::map<std::wstring, int64_t>{{L"C:", 0}, {L"D:", 0}}), volumes);
  // Only a negated position becomes a scanned volume.
  ASSERT_EQ(0, db().updateVolumeUsn(L"C:"));
  db().getVolumeInfo(volumes, BA_VOLUME_SCANNED);
  // The map still held C: and D: from the call before, so this also shows that getVolumeInfo
  // replaces the map's contents.
  EXPECT_TRUE(volumes.empty());
  // The negative position is the intermediate state: the call without a position then turns -1234
  // into 1234, and C: counts as scanned.
  ASSERT_EQ(0, db().updateVolumeUsn(L"C:", -1234));
  ASSERT_EQ(0, db().updateVolumeUsn(L"C:"));
  db().getVolumeInfo(volumes, BA_VOLUME_SCANNED);
  EXPECT_EQ((std::map<std::wstring, int64_t>{{L"C:", 1234}}), volumes);
  db().getVolumeInfo(volumes, BA_VOLUME_REMOVED);
  EXPECT_EQ(1u, volumes.count(L"E:"));
  ASSERT_EQ(0, db().deleteVolumeInfo());
  db().getVolumeInfo(volumes, BA_VOLUME_REMOVED);
  EXPECT_TRUE(volumes.empty());
}

TEST_F(BackupTaskDb, PathsBelowAFolderStopAtItsNameAndTakeWildcardsLiterally) {
  // C:\Database shares the prefix C:\Data without lying below it, and C:\axbyz would match C:\a_b%
  // if _ and % worked as LIKE wildcards.
  ASSERT_EQ(0, db().updatePathInfo({L"C:\\Data", L"C:\\Data\\Sub", L"C:\\Database", L"C:\\a_b%", L"C:\\axbyz"},
                                   {L"C:\\it's"}, {}, {}));
  std::map<std::wstring, int> below;
  ASSERT_EQ(0, db().getPathInfo(L"C:\\Data", below));
  EXPECT_EQ((std::map<std::wstring, int>{{L"C:\\Data", 0}, {L"C:\\Data\\Sub", 0}}), below);
  below.clear();
  db().getPathInfo(L"C:\\a_b%", below);
  EXPECT_EQ((std::map<std::wstring, int>{{L"C:\\a_b%", 0}}), below);
  below.clear();
  db().getPathInfo(L"C:\\it's", below);
  // The value tells the kind of path: 0 for a selected one, 1 for an excluded one.
  EXPECT_EQ((std::map<std::wstring, int>{{L"C:\\it's", 1}}), below);
  unsigned maxLength = 99;
  std::map<std::wstring, int> all;
  db().getPathInfo(all, maxLength);
  EXPECT_EQ(6u, all.size());
  // The longest paths are C:\Data\Sub and C:\Database with 11 characters each; the 99 passed in is
  // overwritten, not used as a starting maximum.
  EXPECT_EQ(11u, maxLength);

  ASSERT_EQ(0, db().updateIdByPath(L"C:\\Data\\Sub", 77));
  ASSERT_EQ(0, db().updateIdByPath(L"C:\\Data", 66));
  BATaskNode next;
  // The ids are the candidates to choose from: the answer is one of their paths, although other
  // selected paths without an id are stored too.
  ASSERT_EQ(0, db().getNextSelectPath({77, 66}, next));
  EXPECT_EQ(L"C:\\Data", next.path);
  EXPECT_EQ(66, next.localId);
  ASSERT_EQ(0, db().updatePathById(66, L"C:\\Renamed"));
  std::wstring path;
  ASSERT_EQ(0, db().getSelectPathById(66, path));
  EXPECT_EQ(L"C:\\Renamed", path);
  // Id -1 takes the path out instead of storing -1.
  ASSERT_EQ(0, db().updateIdByPath(L"C:\\it's", -1));
  std::set<std::wstring> selected, excluded;
  db().getPathInfo(selected, excluded);
  EXPECT_TRUE(excluded.empty());
  // Five of the six paths remain: the rename changed a row in place, and only the excluded path
  // was removed.
  EXPECT_EQ(5u, selected.size());
}

TEST_F(BackupTaskDb, FailedPathUpdateLeavesThePathsAsBefore) {
  ASSERT_EQ(0, db().updatePathInfo({L"C:\\One"}, {L"C:\\Two"}, {}, {}));
  // The second insert of C:\Three breaks the key: nothing of the call stays.
  EXPECT_EQ(RC_SQLITE_ERROR, db().updatePathInfo({L"C:\\Three", L"C:\\Three"}, {}, {L"C:\\One"}, {L"C:\\Two"}));
  std::map<std::wstring, int64_t> selected, excluded;
  ASSERT_EQ(0, db().getPathInfo(selected, excluded));
  // A path that has not been given an id yet reads back with -1.
  EXPECT_EQ((std::map<std::wstring, int64_t>{{L"C:\\One", -1}}), selected);
  EXPECT_EQ((std::map<std::wstring, int64_t>{{L"C:\\Two", -1}}), excluded);
  // The connection works on after the rollback.
  EXPECT_EQ(0, db().deletePath(L"C:\\One"));
  ASSERT_EQ(0, db().getPathInfo(selected, excluded));
  EXPECT_TRUE(selected.empty());
}

namespace {

// The constructor body runs after drives_ is set up, so createTable finds the drive; it has to
// create both folder levels itself. The log's fields are derived from the end time, which lets a
// test recognise a row by it.
class BackupLogDbTest : public ::testing::Test {
 protected:
  BackupLogDbTest() { log_.createTable(L"C:\\logs\\deep"); }
  BackupLogInfo run(int64_t end) {
    BackupLogInfo info;
    info.endTime = end;
    info.backupType = 2;
    info.backupSize = end * 10;
    info.remotePath = L"Backup of it's";
    info.localPath = L"C:\\Data;D:\\";
    return info;
  }

  vendrel::test::TestDrives drives_{"C"};
  BackupLogDb log_;
};

}  // namespace

TEST_F(BackupLogDbTest, NewFileCarriesTheTabSeparatedSchemaAndTheIndex) {
  RawDb raw(drives_.root('C') + "/logs/deep/backuplog.db");
  std::string sql = raw.text("SELECT sql FROM sqlite_master WHERE name='tb_backuplog'");
  // SQLite keeps the text of CREATE TABLE as it was written, so the tabs are part of what is
  // compared. remotepath is declared INTEGER although it holds text, which matters for names made
  // of digits.
  EXPECT_NE(std::string::npos, sql.find("NOT NULL,\t\t\t\t\t\t\tremotepath INTEGER,\t\t\t\t\t\t\tlocalpath"));
  EXPECT_EQ(1, raw.scalar("SELECT COUNT(1) FROM sqlite_master WHERE type='index' AND name='tb_local_idx1'"));
}

TEST_F(BackupLogDbTest, NewestTenComeBackNewestFirst) {
  for (int64_t end = 1; end <= 11; ++end) ASSERT_EQ(0, log_.addLog(run(end)));
  std::vector<BackupLogInfo> logs(1);
  ASSERT_EQ(0, log_.getLogs(logs));
  // One element was there and ten are added: of the eleven runs, 11 to 2 come back and run 1 is
  // left out.
  ASSERT_EQ(11u, logs.size());  // appended after what was there
  EXPECT_EQ(11, logs[1].endTime);
  EXPECT_EQ(2, logs[10].endTime);
  EXPECT_EQ(L"Backup of it's", logs[1].remotePath);
  EXPECT_EQ(L"C:\\Data;D:\\", logs[1].localPath);
  EXPECT_EQ(2, logs[1].backupType);
  ASSERT_EQ(0, log_.delAllLog());
  logs.clear();
  log_.getLogs(logs);
  EXPECT_TRUE(logs.empty());
}

TEST_F(BackupLogDbTest, EqualEndTimeIsRefusedAndTimesPast2038ReadBack) {
  const int64_t end = 4102444800LL;  // 2100-01-01
  BackupLogInfo first = run(end);
  first.remotePath = L"12345";  // digits only: stored as a number, read as text
  ASSERT_EQ(0, log_.addLog(first));
  // The end time acts as a key. The refused row does not replace the first one, whose remote path
  // is checked below.
  EXPECT_EQ(-1, log_.addLog(run(end)));
  std::vector<BackupLogInfo> logs;
  ASSERT_EQ(0, log_.getLogs(logs));
  ASSERT_EQ(1u, logs.size());
  EXPECT_EQ(end, logs[0].endTime);
  EXPECT_EQ(end * 10, logs[0].backupSize);
  EXPECT_EQ(L"12345", logs[0].remotePath);
}

// Without the fixture, whose constructor would set up a working log. A file stands where the
// folder's parent should be; createTable's failure shows in the -1 of the calls after it.
TEST(BackupLogDbFailure, AFolderThatCannotBeCreatedFailsEveryLaterCall) {
  vendrel::test::TestDrives drives("C");
  vendrel::test::writeFile(drives.root('C') + "/blocker", "a file, not a folder");
  BackupLogDb log;
  log.createTable(L"C:\\blocker\\logs");
  BackupLogInfo info;
  EXPECT_EQ(-1, log.addLog(info));
  std::vector<BackupLogInfo> logs;
  EXPECT_EQ(-1, log.getLogs(logs));
}
