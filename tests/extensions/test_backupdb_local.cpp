// The per-volume backup database on real SQLite files: its schema, the
// writing of scanned nodes, the tree selections, the next node to back up,
// the counters, failures and progress.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "extensions/backup/BackupAllMgr.h"
#include "extensions/backup/BackupAllUtility.h"
#include "foundation/ResultCodes.h"
#include "platform/FileIdentity.h"
#include "platform/FileInfo.h"
#include "platform/ManualClock.h"
#include "platform/Text.h"
#include "test_backupdb_support.h"

using backuptest::LocalDbTest;
using backuptest::node;

namespace {

class BackupLocalDb : public ::testing::Test, public LocalDbTest {};

long long countTables(backuptest::RawDb& raw, const char* type) {
  return raw.scalar(std::string("SELECT COUNT(1) FROM sqlite_master WHERE type='") + type + "'");
}

}  // namespace

// The five tables of the records, the walks' starts (which rows vouch for
// their files' ids in a walk), the uploads the journal took back and the
// folders the last walk could not list.
TEST_F(BackupLocalDb, NewFileGetsNineTablesFiveIndexesAndTheScanRow) {
  db();
  EXPECT_EQ(9, countTables(raw(), "table"));
  EXPECT_EQ(1, raw().scalar("SELECT COUNT(1) FROM tb_WalkInfo WHERE walk_start=0 AND ended_start=0"));
  EXPECT_EQ(5, countTables(raw(), "index"));
  EXPECT_EQ(1, raw().scalar("SELECT COUNT(1) FROM tb_IncInfo WHERE cnt=0 AND size=0 AND status=0"));
  EXPECT_EQ(1, raw().scalar("SELECT COUNT(1) FROM tb_IncInfo"));
  EXPECT_EQ(0, db().getScanStatus());
  auto c = db().counters();
  EXPECT_EQ(0, c.curCnt);
  EXPECT_EQ(0, c.curSize);
  EXPECT_EQ("BackupAllLocalDb_C", db().logCategory());
  // The connection is shared by threads, each use under the database's own
  // lock and without SQLite's connection mutex: the library must still be
  // built for threads (its other mutexes).
  EXPECT_NE(0, sqlite3_threadsafe());
}

TEST_F(BackupLocalDb, MissingTableAloneIsCreatedAndExistingFileIsUntouched) {
  db().updateScanStatus(2);
  db().addNode(node(7, 1, 1, L"a.txt"));
  reopen();
  raw().exec("DROP TABLE tb_CheckExistInfo");
  raw().exec("DROP TABLE tb_SetAsideInfo");  // a file older than the list of folders set aside
  raw().exec("DROP TABLE tb_UnlistedInfo");  // older than the list of folders a walk could not list
  raw().exec("UPDATE tb_IncInfo SET cnt=5, size=50");
  EXPECT_EQ(6, countTables(raw(), "table"));
  db();
  EXPECT_EQ(9, countTables(raw(), "table"));
  EXPECT_EQ(1, raw().scalar("SELECT COUNT(1) FROM tb_IncInfo"));
  EXPECT_EQ(1, raw().scalar("SELECT COUNT(1) FROM tb_LocalInfo"));
  EXPECT_EQ(2, db().getScanStatus());
  EXPECT_EQ(5, db().counters().curCnt);
  EXPECT_EQ(50, db().counters().curSize);
}

// A file written when only folders were set aside lists them without their
// rows: they stay listed, as folders no row was noted for, and the list
// takes files with their rows from then on.
TEST_F(BackupLocalDb, AListOfFoldersSetAsideFromAnOlderFileKeepsItsEntries) {
  db();
  reopen();
  raw().exec("DROP TABLE tb_SetAsideInfo");
  raw().exec("CREATE TABLE tb_SetAsideInfo (remote_id INTEGER PRIMARY KEY)");
  raw().exec("INSERT INTO tb_SetAsideInfo(remote_id) VALUES(41)");
  BackupSetAside file;
  file.remoteId = 42;
  file.localId = 7;
  file.type = BA_NODE_FILE;
  EXPECT_EQ(0, db().noteSetAside(file));
  std::list<BackupSetAside> entries;
  ASSERT_EQ(0, db().getSetAside(entries));
  ASSERT_EQ(2u, entries.size());
  entries.sort([](const BackupSetAside& a, const BackupSetAside& b) { return a.remoteId < b.remoteId; });
  EXPECT_EQ(41, entries.front().remoteId);
  EXPECT_EQ(-1, entries.front().localId);
  EXPECT_EQ(BA_NODE_FOLDER, entries.front().type);
  EXPECT_EQ(42, entries.back().remoteId);
  EXPECT_EQ(7, entries.back().localId);
  EXPECT_EQ(BA_NODE_FILE, entries.back().type);
}

// A stop between the two columns' additions left the first one: the next
// open adds the other.
TEST_F(BackupLocalDb, AListSetAsideWithOnlyItsFirstNewColumnGetsTheOther) {
  db();
  reopen();
  raw().exec("DROP TABLE tb_SetAsideInfo");
  raw().exec("CREATE TABLE tb_SetAsideInfo (remote_id INTEGER PRIMARY KEY, local_id INTEGER NOT NULL DEFAULT -1)");
  raw().exec("INSERT INTO tb_SetAsideInfo(remote_id) VALUES(41)");
  std::list<BackupSetAside> entries;
  ASSERT_EQ(0, db().getSetAside(entries));
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(41, entries.front().remoteId);
  EXPECT_EQ(BA_NODE_FOLDER, entries.front().type);
}

TEST_F(BackupLocalDb, AddRootNodeWritesTheResumePointOnlyForAKnownId) {
  EXPECT_EQ(0, db().addRootNode(node(-1, 0, 0, L"C:")));
  EXPECT_EQ(0, raw().scalar("SELECT COUNT(1) FROM tb_ScanningInfo"));
  EXPECT_EQ(0, db().addRootNode(node(5, 0, 0, L"C:\\Data")));
  std::set<int64_t> listing, sub;
  EXPECT_EQ(0, db().getBrokenPoint(listing, sub));
  EXPECT_EQ(std::set<int64_t>{5}, listing);
}

// How a re-scanned node is written for each difference from its stored row.
struct RescanCase {
  const char* name;
  int type;
  std::string storedPath;
  int storedOp;
  int64_t storedRemote;
  int storedError;
  int64_t scannedParent;
  std::wstring scannedPath;
  int64_t scannedMtime;
  bool pstUploadedRecently;
  // Expected: the single row of id 10 afterwards.
  int op;
  int64_t mtime;
  int64_t remote;
  int error;
  std::string path;
};

class BackupLocalDbRescan : public ::testing::TestWithParam<RescanCase>, public LocalDbTest {};

TEST_P(BackupLocalDbRescan, WritesTheRowTheDifferenceCallsFor) {
  const RescanCase& c = GetParam();
  insertRow(5, 1, 0, "C:\\Data", 100, 0, 55);
  insertRow(6, 1, 0, "C:\\Other", 100, 0, 66);
  insertRow(10, 5, c.type, c.storedPath, 100, c.storedOp, c.storedRemote, c.storedError);
  if (c.pstUploadedRecently) db().updatePstTime(10);
  ASSERT_EQ(0, db().markExist(true));
  std::list<BATaskNode> nodes{node(10, c.scannedParent, c.type, c.scannedPath, c.scannedMtime)};
  ASSERT_EQ(0, db().addNodes(nodes, {}));
  ASSERT_EQ(1, count("local_id=10"));
  EXPECT_EQ(c.op, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=10"));
  EXPECT_EQ(c.mtime, raw().scalar("SELECT mtime FROM tb_LocalInfo WHERE local_id=10"));
  EXPECT_EQ(c.remote, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=10"));
  EXPECT_EQ(c.error, raw().scalar("SELECT error_code FROM tb_LocalInfo WHERE local_id=10"));
  EXPECT_EQ(c.path, raw().text("SELECT path FROM tb_LocalInfo WHERE local_id=10"));
  EXPECT_EQ(c.op, nodes.front().opType);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupLocalDbRescan,
    ::testing::Values(
        // Unchanged: only the unseen mark goes; pending bits, error and remote id stay.
        RescanCase{"Unchanged", 1, "a.txt", 8, 99, 7, 5, L"a.txt", 100, false, 8, 100, 99, 7, "a.txt"},
        RescanCase{"Moved", 1, "a.txt", 0, 99, 7, 6, L"a.txt", 100, false, 0x40, 100, 99, 0, "a.txt"},
        RescanCase{"Renamed", 1, "a.txt", 0, 99, 0, 5, L"b.txt", 100, false, 0x20, 100, 99, 0, "b.txt"},
        // A new time: the remote id is kept, the error cleared, the upload pending.
        RescanCase{"NewTime", 1, "a.txt", 0x80, 99, 5, 5, L"a.txt", 200, false, 0x88, 200, 99, 0, "a.txt"},
        RescanCase{"NeverUploaded", 1, "a.txt", 0x20, -1, 0, 6, L"a.txt", 200, false, 8, 200, -1, 0, "a.txt"},
        RescanCase{"MailStoreSkipped", 1, "m.pst", 0, 99, 0, 5, L"m.pst", 200, true, 0, 100, 99, 0, "m.pst"},
        RescanCase{"MailStoreSkippedMoved", 1, "m.ost", 0, 99, 0, 6, L"m.ost", 200, true, 0x40, 100, 99, 0, "m.ost"},
        RescanCase{"MailStoreNotUploadedYet", 1, "m.nsf", 0, 99, 0, 5, L"m.nsf", 200, false, 8, 200, 99, 0, "m.nsf"},
        RescanCase{"CapitalPstIsAnyFile", 1, "m.PST", 0, 99, 0, 5, L"m.PST", 200, true, 8, 200, 99, 0, "m.PST"},
        // A folder below a renamed folder: its own name is the same, so no rename bit.
        RescanCase{"FolderUnderRenamedParent", 0, "C:\\Old\\Sub", 0x10, 99, 0, 5, L"C:\\Data\\Sub", 100, false, 0x10,
                   100, 99, 0, "C:\\Data\\Sub"},
        RescanCase{"FolderRenamed", 0, "C:\\Data\\Sub", 0, 99, 0, 5, L"C:\\Data\\Sub2", 100, false, 0x20, 100, 99, 0,
                   "C:\\Data\\Sub2"}),
    [](const ::testing::TestParamInfo<RescanCase>& info) { return std::string(info.param.name); });

// A row the walk met already (not marked unseen) is not met again: a file
// met a second time (moved ahead of the walk) keeps the row of its first
// meeting, unchanged, and is not stored twice (a second row would go up as
// a new file).
TEST_F(BackupLocalDb, AddNodesMatchesOnlyUnseenRowsAndReplacesTheResumePoint) {
  insertRow(10, 5, 1, "a.txt", 100, 0, 99);  // not marked unseen
  raw().exec("INSERT INTO tb_ScanningInfo(local_id) VALUES(77)");
  std::list<BATaskNode> nodes{node(10, 6, 1, L"a2.txt", 100, 4), node(11, 5, 0, L"C:\\Data\\New")};
  ASSERT_EQ(0, db().addNodes(nodes, {5, 3}));
  EXPECT_EQ(1, count("local_id=10"));
  EXPECT_EQ(1, count("local_id=10 AND local_parent=5 AND path='a.txt' AND op_type=0 AND remote_id=99"));
  EXPECT_EQ(16, nodes.back().opType);
  std::set<int64_t> listing, sub;
  db().getBrokenPoint(listing, sub);
  EXPECT_EQ((std::set<int64_t>{3, 5}), listing);
  // A new folder whose parent is being listed but which is not itself listed
  // is a sub-folder to resume.
  EXPECT_EQ(std::set<int64_t>{11}, sub);
}

TEST_F(BackupLocalDb, FailedBatchLeavesRowsAndResumePointAsBefore) {
  db();
  raw().exec("INSERT INTO tb_ScanningInfo(local_id) VALUES(77)");
  // A trigger makes the second insert of the batch fail.
  raw().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON tb_LocalInfo WHEN NEW.local_id=12 BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END");
  std::list<BATaskNode> nodes{node(11, 5, 1, L"a.txt", 100, 7), node(12, 5, 1, L"b.txt", 100, 9)};
  const auto before = db().counters();
  EXPECT_EQ(RC_SQLITE_ERROR, db().addNodes(nodes, {5}));
  EXPECT_EQ(0, count("1=1"));
  EXPECT_EQ(77, raw().scalar("SELECT local_id FROM tb_ScanningInfo"));
  // Nor do the counters count the row that was rolled back.
  EXPECT_EQ(before.totalCnt, db().counters().totalCnt);
  EXPECT_EQ(before.totalSize, db().counters().totalSize);
  // The next batch of the same object is written in full.
  raw().exec("DROP TRIGGER refuse");
  EXPECT_EQ(0, db().addNodes(nodes, {5}));
  EXPECT_EQ(2, count("local_parent=5"));
  EXPECT_EQ(5, raw().scalar("SELECT local_id FROM tb_ScanningInfo"));
}

// Names that are not ASCII are stored as UTF-8, and a later walk meets them
// as the names it stored (no rename of a row that is on the server).
TEST_F(BackupLocalDb, ALaterWalkMeetsNamesThatAreNotAsciiAsTheyWereStored) {
  db();
  const std::vector<std::wstring> names{L"plain.txt", L"caf\u00e9.txt", L"\u4e2d\u6587.txt", L"\U0001F600.txt"};
  auto walk = [&] {
    std::list<BATaskNode> nodes;
    int64_t id = 10;
    for (const std::wstring& name : names) nodes.push_back(node(id++, 5, 1, name));
    return nodes;
  };
  std::list<BATaskNode> first = walk();
  ASSERT_EQ(0, db().addNodes(first, {}));
  EXPECT_EQ(1, count("path='caf\xc3\xa9.txt'"));
  EXPECT_EQ(1, count("path='\xf0\x9f\x98\x80.txt'"));
  raw().exec("UPDATE tb_LocalInfo SET remote_id=local_id+1000, op_type=0");
  ASSERT_EQ(0, db().markExist(true));
  std::list<BATaskNode> again = walk();
  ASSERT_EQ(0, db().addNodes(again, {}));
  for (const BATaskNode& met : again) EXPECT_EQ(0, met.opType) << platform::wideToUtf8(met.path.data(), met.path.size());
  ASSERT_EQ(0, db().markExist(false));
  EXPECT_EQ(4, count("op_type=0 AND remote_id=local_id+1000"));
}

TEST_F(BackupLocalDb, TreeSelectionsTakePercentAndUnderscoreLiterallyAndStopAtTheName) {
  insertRow(1, 0, 0, "C:", 0, 0);
  insertRow(2, 1, 0, "C:\\Data", 0, 0);
  insertRow(3, 2, 0, "C:\\Data\\Sub", 0, 0);
  insertRow(4, 1, 0, "C:\\Database", 0, 0);
  insertRow(5, 1, 0, "C:\\a_b%", 0, 0);
  insertRow(6, 1, 0, "C:\\axbyz", 0, 0);
  insertRow(7, 1, 0, "C:\\it's", 0, 0);
  ASSERT_EQ(0, db().setCheckNodes({L"C:\\Data", L"C:\\a_b%", L"C:\\it's"}));
  EXPECT_EQ(128, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=2"));
  EXPECT_EQ(128, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=3"));
  EXPECT_EQ(0, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=4"));
  EXPECT_EQ(128, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=5"));
  EXPECT_EQ(0, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=6"));
  EXPECT_EQ(128, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=7"));

  std::map<std::wstring, int> selection{{L"C:\\Data", 1}};
  ASSERT_EQ(0, db().updateStatus(selection));
  EXPECT_EQ(129, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=3"));
  EXPECT_EQ(0, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=4"));

  ASSERT_EQ(0, db().updatePath(L"C:\\a_b%", L"C:\\new"));
  EXPECT_EQ("C:\\new", raw().text("SELECT path FROM tb_LocalInfo WHERE local_id=5"));
  EXPECT_EQ("C:\\axbyz", raw().text("SELECT path FROM tb_LocalInfo WHERE local_id=6"));
}

TEST_F(BackupLocalDb, UpdateStatusExcludesFilesOutsideTheIncludedFolders) {
  insertRow(2, 1, 0, "C:\\Data", 0, 0);
  insertRow(3, 2, 0, "C:\\Data\\Skip", 0, 0);
  insertRow(10, 2, 1, "a.txt", 0, 8);
  insertRow(11, 3, 1, "b.txt", 0, 8);
  ASSERT_EQ(0, db().updateStatus({{L"C:\\Data", 0}, {L"C:\\Data\\Skip", 1}}));
  EXPECT_EQ(8, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=10"));
  EXPECT_EQ(9, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=11"));
  EXPECT_TRUE(db().isFilter(11));
  EXPECT_FALSE(db().isFilter(10));
  EXPECT_TRUE(db().isFilter(12345));  // no row: outside the selection
}

TEST_F(BackupLocalDb, DeleteNodesRemovesTheTreeAndReportsItsUploadingFiles) {
  insertRow(1, 0, 0, "C:", 0, 0);
  insertRow(2, 1, 0, "C:\\Data", 0, 0);
  insertRow(3, 2, 0, "C:\\Data\\Sub", 0, 0);
  insertRow(4, 3, 0, "C:\\Data\\Sub\\Deep", 0, 0);
  insertRow(10, 2, 1, "a.txt", 0, 4);
  insertRow(11, 4, 1, "b.txt", 0, 4);
  insertRow(12, 4, 1, "c.txt", 0, 8);
  insertRow(13, 1, 1, "keep.txt", 0, 4);
  insertRow(14, 14, 0, "C:\\Self", 0, 0);  // names itself as parent
  insertRow(15, 14, 1, "s.txt", 0, 0);
  std::list<int64_t> ids{2, 14};
  std::list<std::wstring> uploading;
  ASSERT_EQ(0, db().deleteNodes(ids, uploading));
  EXPECT_TRUE(ids.empty());
  uploading.sort();
  EXPECT_EQ((std::list<std::wstring>{L"a.txt", L"b.txt"}), uploading);
  EXPECT_EQ(2, count("1=1"));
  EXPECT_EQ(2, count("local_id IN(1,13)"));
  EXPECT_EQ(kBackupCountUnknown, db().counters().totalCnt);
}

TEST_F(BackupLocalDb, NextNodeSkipsRowsOnlyMarkedUnseen) {
  insertRow(1, 0, 0, "C:", 0, 0, 11);
  insertRow(10, 1, 1, "seen.txt", 0, 2, 99);
  BATaskNode out;
  // A row marked unseen and nothing else has no work: it is never handed out.
  EXPECT_EQ(RC_TASK_NOT_FOUND, db().getNextNode(out));
  insertRow(11, 1, 1, "pending.txt", 0, 2 | 8, 99);
  ASSERT_EQ(0, db().getNextNode(out));
  EXPECT_EQ(11, out.localId);
  EXPECT_EQ(10, out.opType);
}

TEST_F(BackupLocalDb, NextNodeFollowsTheErrorClassesAndTheBits) {
  insertRow(1, 0, 0, "C:", 0, 0, 11);
  BATaskNode out;
  insertRow(10, 1, 1, "failed.txt", 0, 8, -1, 5);
  insertRow(11, 1, 1, "excluded.txt", 0, 9);
  insertRow(12, 1, 1, "uploading.txt", 0, 4 | 8);
  EXPECT_EQ(RC_TASK_NOT_FOUND, db().getNextNode(out));
  // A moved row is found by the second query only.
  insertRow(13, 1, 0, "C:\\Moved", 0, 0x40, 9);
  ASSERT_EQ(0, db().getNextNode(out));
  EXPECT_EQ(13, out.localId);
  // A missing remote parent keeps a node selectable, before moved rows.
  insertRow(14, 1, 1, "orphan.txt", 0, 8, -1, RC_NO_SUCH_PARENT);
  ASSERT_EQ(0, db().getNextNode(out));
  EXPECT_EQ(14, out.localId);
  EXPECT_EQ(RC_NO_SUCH_PARENT, out.errorCode);
  EXPECT_EQ(1, out.localParent);
  EXPECT_EQ(L"orphan.txt", out.path);
}

TEST_F(BackupLocalDb, CountersTrustTheCacheOnlyWhileConsistent) {
  BackupAllTaskInfo info;
  // Empty table: counted on every call.
  ASSERT_EQ(0, db().getTotalInfo(info, false));
  EXPECT_EQ(0, info.totalCnt);
  EXPECT_EQ(0, info.totalSize);
  db().addNode(node(10, 1, 1, L"a.txt", 100, 30, 8));
  db().addNode(node(11, 1, 1, L"b.txt", 100, 20, 8));
  // A row written behind the object's back is not seen while the cache holds.
  insertRow(12, 1, 1, "c.txt", 0, 8, -1, 0, 50);
  ASSERT_EQ(0, db().getTotalInfo(info, false));
  EXPECT_EQ(2, info.totalCnt);
  EXPECT_EQ(50, info.totalSize);
  EXPECT_EQ(2, info.leftCnt);
  // A bulk change marks the cache unknown: the next call counts again.
  db().setCheckNodes({});
  ASSERT_EQ(0, db().getTotalInfo(info, false));
  EXPECT_EQ(3, info.totalCnt);
  EXPECT_EQ(100, info.totalSize);
  EXPECT_EQ(100, info.leftSize);
  // An inconsistent cache (more failed nodes than nodes) is counted again too.
  BATaskNode failed = node(12, 1, 1, L"c.txt", 0, 0, 8);
  failed.errorCode = 5;
  for (int i = 0; i < 4; ++i) db().updateExInfo(failed);
  EXPECT_EQ(4, db().counters().failedCnt);
  ASSERT_EQ(0, db().getTotalInfo(info, false));
  EXPECT_EQ(1, info.failedCnt);
  EXPECT_EQ(2, info.leftCnt);
  EXPECT_EQ(3, info.totalCnt);
}

TEST_F(BackupLocalDb, RunCountersNeverFallBelowWhatIsLeft) {
  db().addNode(node(10, 1, 1, L"a.txt", 100, 30, 8));
  db().initIncInfo();  // a new run: nothing handled yet
  BackupAllTaskInfo info;
  ASSERT_EQ(0, db().getTotalInfo(info, true));
  EXPECT_EQ(1, info.curCnt);
  EXPECT_EQ(30, info.curSize);
  // updateScanStatus(0) writes no run counters, 2 does.
  db().updateScanStatus(0);
  EXPECT_EQ(0, raw().scalar("SELECT cnt FROM tb_IncInfo"));
  db().updateScanStatus(2);
  EXPECT_EQ(1, raw().scalar("SELECT cnt FROM tb_IncInfo"));
  EXPECT_EQ(30, raw().scalar("SELECT size FROM tb_IncInfo"));
  EXPECT_EQ(2, raw().scalar("SELECT status FROM tb_IncInfo"));
}

TEST_F(BackupLocalDb, ProgressCountsDoneFailedAndAllBelowTheFolder) {
  insertRow(2, 1, 0, "C:\\Data", 0, 0);
  insertRow(3, 2, 0, "C:\\Data\\Sub", 0, 0);
  insertRow(4, 1, 0, "C:\\Database", 0, 0);
  int id = 100;
  for (int i = 0; i < 12; ++i) insertRow(id++, i % 2 ? 2 : 3, 1, "done" + std::to_string(i), 0, 0);
  for (int i = 0; i < 3; ++i) insertRow(id++, 2, 1, "pending" + std::to_string(i), 0, 8);
  insertRow(id++, 3, 1, "failed", 0, 8, -1, 5);
  insertRow(id++, 4, 1, "elsewhere", 0, 0);
  // The sub-folder itself is a node below the folder too.
  EXPECT_EQ(L"13/1/17", db().getProgress(L"C:\\Data"));
  EXPECT_EQ(L"1/0/1", db().getProgress(L"C:\\Database"));
  EXPECT_EQ(L"0/0/0", db().getProgress(L"C:\\Nothing"));
}

TEST_F(BackupLocalDb, FailedListPagesJoinFolderPathsAndLeaveOutTheSetAsideErrors) {
  insertRow(2, 1, 0, "C:\\Data", 0, 0);
  insertRow(10, 2, 1, "a.txt", 0, 8, -1, 5);
  insertRow(11, 99, 1, "lost.txt", 0, 8, -1, 6);                   // folder row gone
  insertRow(12, 2, 1, "orphan.txt", 0, 8, -1, RC_NO_SUCH_PARENT);  // a later pass makes its folder
  insertRow(13, 2, 1, "vanished.txt", 0, 8, -1, 2);
  insertRow(14, 2, 1, "parent.txt", 0, 8, -1, RC_PARENT_MISSING);
  insertRow(15, 2, 1, "ignored.txt", 0, 9, -1, 5);
  std::list<BATaskNode> failed;
  ASSERT_EQ(0, db().getFailedNodes(failed, 0, -1));
  std::set<std::wstring> paths;
  for (const auto& n : failed) paths.insert(n.path);
  EXPECT_EQ((std::set<std::wstring>{L"C:\\Data\\a.txt", L"lost.txt", L"C:\\Data\\vanished.txt"}), paths);
  std::list<BATaskNode> page;
  ASSERT_EQ(0, db().getFailedNodes(page, 2, 10));
  EXPECT_EQ(1u, page.size());
  BackupAllTaskInfo info;
  db().getTotalInfo(info, true);
  EXPECT_EQ(3, info.failedCnt);  // the rows listed
  ASSERT_EQ(0, db().ignoreError(10));
  EXPECT_EQ(9, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=10"));
  EXPECT_EQ(2, db().counters().failedCnt);
}

// The failed count, the failed list and the progress of a folder name the
// same rows, whatever error and marks a row carries: a run that reports
// failures lists them, and a list that is empty never hides a counted one
// (an empty list sets a run "finished with failures" to "finished").
TEST_F(BackupLocalDb, TheFailedCountTheFailedListAndTheProgressNameTheSameRows) {
  struct Row {
    int error;
    int opType;
    bool failed;
  };
  const Row rows[] = {
      {0, 8, false},                      // pending
      {0, 0, false},                      // done
      {5, 8, true},                       // a platform error of its upload
      {-1, 16, true},                     // failed at the end of a run
      {-9008, 16, true},                  // a name the server holds
      {RC_FILE_CHANGED, 8, true},         // the file changed or went while it was read
      {2, 8, true},                       // not found here: its work is not done
      {3, 8, true},                       // its folder not found here
      {RC_NAME_FILTERED, 8, true},        // a name the server refuses
      {RC_BACKUP_SET_ASIDE, 8, false},    // set aside
      {RC_NO_SUCH_PARENT, 8, false},      // its server folder is made by a later pass
      {RC_PARENT_MISSING, 8, false},      // likewise
      {RC_PARENT_MISSING, 4, false},      // uploading
      {5, 9, false},                      // excluded
      {2, 9, false},                      // excluded
      {5, 10, false},                     // waiting for the running walk
      {RC_FILE_CHANGED, 0x20, true},      // a rename that failed
  };
  insertRow(2, 1, 0, "C:\\Data", 0, 0, 500);
  std::set<int64_t> expected;
  int64_t id = 100;
  for (const Row& r : rows) {
    insertRow(id, 2, 1, "f" + std::to_string(id) + ".txt", 0, r.opType, -1, r.error, 10);
    if (r.failed) expected.insert(id);
    ++id;
  }
  std::list<BATaskNode> failed;
  ASSERT_EQ(0, db().getFailedNodes(failed, 0, -1));
  std::set<int64_t> listed;
  for (const BATaskNode& n : failed) listed.insert(n.localId);
  EXPECT_EQ(expected, listed);
  BackupAllTaskInfo info;
  ASSERT_EQ(0, db().getTotalInfo(info, true));
  EXPECT_EQ(static_cast<int>(expected.size()), info.failedCnt);
  const std::wstring progress = db().getProgress(L"C:\\Data");
  EXPECT_EQ(std::to_wstring(expected.size()), progress.substr(progress.find(L'/') + 1, progress.rfind(L'/') - progress.find(L'/') - 1))
      << progress;

  // Failures stored one by one keep the cached count equal to the list: each
  // code as an upload result and as the uploader's result of a node.
  for (const Row& r : rows) {
    if ((r.opType & 3) != 0 || r.error == 0) continue;
    raw().exec("DELETE FROM tb_LocalInfo WHERE local_id>=100");
    insertRow(100, 2, 1, "a.txt", 0, 4, -1, 0, 10);
    insertRow(101, 2, 0, "C:\\Data\\sub", 0, 16, -1, 0, 0);
    ASSERT_EQ(0, db().getTotalInfo(info, true));
    ASSERT_EQ(0, info.failedCnt);
    const int64_t rowA = raw().scalar("SELECT rowid FROM tb_LocalInfo WHERE local_id=100");
    ASSERT_EQ(0, db().updateUploadFailed({{rowA, r.error}}, 10));
    BATaskNode folder = node(101, 2, 0, L"C:\\Data\\sub", 0, 0, 16);
    folder.errorCode = r.error;
    ASSERT_EQ(0, db().updateExInfo(folder));
    failed.clear();
    ASSERT_EQ(0, db().getFailedNodes(failed, 0, -1));
    EXPECT_EQ(static_cast<int>(failed.size()), db().counters().failedCnt) << r.error;
    EXPECT_EQ(r.failed ? 2u : 0u, failed.size()) << r.error;
  }
}

// An upload that did not find its file (renamed before the journal told)
// leaves the row failed with 2; the journal's record of the rename makes it
// pending again at once, not at the next run, and it is no failure any more.
TEST_F(BackupLocalDb, ANodeNotFoundByItsUploadIsPendingAgainWhenTheJournalMeetsIt) {
  insertRow(2, 1, 0, "C:\\Data", 0, 0, 500);
  insertRow(10, 2, 1, "old.txt", 100, 4, -1, 0, 10);
  insertRow(11, 2, 1, "other.txt", 100, 4, -1, 0, 10);
  BackupAllTaskInfo info;
  ASSERT_EQ(0, db().getTotalInfo(info, true));
  const int64_t row10 = raw().scalar("SELECT rowid FROM tb_LocalInfo WHERE local_id=10");
  const int64_t row11 = raw().scalar("SELECT rowid FROM tb_LocalInfo WHERE local_id=11");
  ASSERT_EQ(0, db().updateUploadFailed({{row10, 2}, {row11, 5}}, 20));
  BATaskNode next;
  ASSERT_NE(0, db().getNextNode(next));
  ASSERT_EQ(0, db().getTotalInfo(info, true));
  EXPECT_EQ(2, info.failedCnt);
  BATaskNode renamed = node(10, 2, 1, L"new.txt", 100, 10, 8);
  ASSERT_EQ(0, journal(renamed, 0));
  BATaskNode rewritten = node(11, 2, 1, L"other.txt", 200, 10, 8);
  ASSERT_EQ(0, journal(rewritten, 0));
  EXPECT_EQ(0, raw().scalar("SELECT error_code FROM tb_LocalInfo WHERE local_id=10"));
  EXPECT_EQ(5, raw().scalar("SELECT error_code FROM tb_LocalInfo WHERE local_id=11"));  // a failure of its own
  ASSERT_EQ(0, db().getNextNode(next));
  EXPECT_EQ(10, next.localId);
  EXPECT_EQ(L"new.txt", next.path);
  ASSERT_EQ(0, db().getTotalInfo(info, true));
  EXPECT_EQ(1, info.failedCnt);
}

// The journal adds only the work it saw change. A file rewritten during its
// upload, whose result came while the journal was read (it read the row
// uploading), is pending with its new content, not uploading again with no
// transfer to end it; an upload queued under a name the file no longer has
// is taken back; a rename the uploader did meanwhile is not recorded again.
TEST_F(BackupLocalDb, TheJournalAddsTheWorkItSawAndLeavesTheUploadersWork) {
  insertRow(2, 1, 0, "C:\\Data", 0, 0, 500);
  insertRow(10, 2, 1, "f.txt", 100, 0, 70, 0, 10);
  insertRow(11, 2, 1, "g.txt", 100, BA_OP_UPLOADING, 71, 0, 10);
  insertRow(12, 2, 1, "h.txt", 100, BA_OP_CHECK, 72, 0, 10);
  auto opType = [&](int id) { return raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=" + std::to_string(id)); };
  ASSERT_EQ(0, journal(node(10, 2, 1, L"f.txt", 200, 10, BA_OP_UPLOAD), 0));
  EXPECT_EQ(BA_OP_UPLOAD, opType(10));
  ASSERT_EQ(0, journal(node(11, 2, 1, L"g2.txt", 100, 10, BA_OP_UPLOAD | BA_OP_RENAME), BA_OP_UPLOADING));
  EXPECT_EQ(BA_OP_UPLOAD | BA_OP_RENAME, opType(11));
  EXPECT_EQ("g2.txt", raw().text("SELECT path FROM tb_LocalInfo WHERE local_id=11"));
  ASSERT_EQ(0, journal(node(12, 2, 1, L"h.txt", 300, 10, BA_OP_UPLOAD), 0));
  EXPECT_EQ(BA_OP_UPLOAD | BA_OP_CHECK, opType(12));
}

// A folder the journal gives another path (moved, renamed, swapped with
// another) takes back the uploads queued for the files below it, at any
// depth: they read and end under the old path, which may now be another
// folder's, whose files are queued under the same paths. Each is pending
// again, and its late result still finds it. Files elsewhere, and files
// below with no upload in the engine, keep their work.
TEST_F(BackupLocalDb, AFolderGivenAnotherPathTakesBackTheUploadsBelowIt) {
  insertRow(2, 1, 0, "C:\\Data", 0, 0, 500);
  insertRow(20, 2, 0, "C:\\Data\\a", 0, 0, 520);
  insertRow(21, 20, 0, "C:\\Data\\a\\deep", 0, 0, 521);
  insertRow(22, 2, 0, "C:\\Data\\b", 0, 0, 522);
  insertRow(30, 20, 1, "f.txt", 100, BA_OP_UPLOADING, -1, 0, 10);
  insertRow(31, 20, 1, "g.txt", 100, BA_OP_UPLOAD, -1, 0, 10);
  insertRow(32, 21, 1, "h.txt", 100, BA_OP_UPLOADING | BA_OP_CHECK, 73, 0, 10);
  insertRow(33, 22, 1, "f.txt", 100, BA_OP_UPLOADING, -1, 0, 10);
  insertRow(34, 20, 1, "k.txt", 100, 0, 74, 0, 10);
  auto opType = [&](int id) { return raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=" + std::to_string(id)); };
  ASSERT_EQ(0, journal(node(20, 2, 0, L"C:\\Data\\b2", 0, 0, 0), 0));
  EXPECT_EQ(BA_OP_UPLOAD, opType(30));
  EXPECT_EQ(BA_OP_UPLOAD, opType(31));
  EXPECT_EQ(BA_OP_UPLOAD | BA_OP_CHECK, opType(32));
  EXPECT_EQ(BA_OP_UPLOADING, opType(33));
  EXPECT_EQ(0, opType(34));
  EXPECT_EQ("C:\\Data\\b2\\deep", raw().text("SELECT path FROM tb_LocalInfo WHERE local_id=21"));
  EXPECT_TRUE(db().keepLateUpload(520, L"f.txt", 901, 0, true));
  EXPECT_EQ(901, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=30"));
  // A change that leaves the folder's path as it was takes nothing back.
  raw().exec("UPDATE tb_LocalInfo SET op_type=4, remote_id=-1 WHERE local_id=30");
  ASSERT_EQ(0, journal(node(20, 2, 0, L"C:\\Data\\b2", 0, 0, 0), 0));
  EXPECT_EQ(BA_OP_UPLOADING, opType(30));
}

// The walk alike: a folder it meets under another path takes back the
// uploads queued below it, and a file it meets under another name or folder
// its own (with a server object or none); its late result still finds it.
// A file met where it was keeps its upload.
TEST_F(BackupLocalDb, AWalkThatMeetsAnotherPathTakesBackTheUploadsQueuedUnderTheOldOne) {
  insertRow(1, 0, 0, "C:", 0, 0, 11);
  insertRow(2, 1, 0, "C:\\Data", 0, 0, 500);
  insertRow(20, 2, 0, "C:\\Data\\a", 0, 0, 520);
  insertRow(21, 20, 0, "C:\\Data\\a\\deep", 0, 0, 521);
  insertRow(22, 2, 0, "C:\\Data\\b", 0, 0, 522);
  insertRow(30, 20, 1, "f.txt", 100, BA_OP_UPLOADING, -1, 0, 10);
  insertRow(31, 21, 1, "h.txt", 100, BA_OP_UPLOADING, 73, 0, 10);
  insertRow(32, 22, 1, "m.txt", 100, BA_OP_UPLOADING, -1, 0, 10);
  insertRow(33, 22, 1, "n.txt", 100, BA_OP_UPLOADING, 74, 0, 10);
  insertRow(34, 22, 1, "k.txt", 100, BA_OP_UPLOADING, -1, 0, 10);
  auto work = [&](int id) {
    return raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=" + std::to_string(id)) & ~BA_OP_UNSEEN;
  };
  ASSERT_EQ(0, db().markExist(true));
  std::list<BATaskNode> nodes{node(2, 1, 0, L"C:\\Data", 0),         node(20, 2, 0, L"C:\\Data\\a2", 0),
                              node(22, 2, 0, L"C:\\Data\\b", 0),       node(32, 22, 1, L"m2.txt", 100, 10),
                              node(33, 22, 1, L"n2.txt", 100, 10), node(34, 22, 1, L"k.txt", 100, 10)};
  ASSERT_EQ(0, db().addNodes(nodes, {}));
  EXPECT_EQ(BA_OP_UPLOAD, work(30));
  EXPECT_EQ(BA_OP_UPLOAD, work(31));
  EXPECT_EQ(BA_OP_UPLOAD, work(32));
  EXPECT_EQ(BA_OP_UPLOAD | BA_OP_RENAME, work(33));
  EXPECT_EQ(BA_OP_UPLOADING, work(34));
  EXPECT_TRUE(db().keepLateUpload(520, L"f.txt", 901, 0, true));
  EXPECT_EQ(901, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=30"));
  EXPECT_TRUE(db().keepLateUpload(522, L"m.txt", 902, 0, true));
  EXPECT_EQ(902, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=32"));
}

// The journal reads a row, then writes what it saw: a server object the
// uploader's result gave the row in between (an upload that ended meanwhile)
// still takes the row's new name and folder, judged against the row as it is
// written. A row with no server object has nothing to rename or move.
TEST_F(BackupLocalDb, TheJournalsNewNameAndFolderReachAServerObjectGivenAfterItsRead) {
  insertRow(2, 1, 0, "C:\\Data", 0, 0, 500);
  insertRow(3, 1, 0, "C:\\Other", 0, 0, 501);
  insertRow(10, 2, 1, "f.txt", 100, BA_OP_UPLOAD, 70, 0, 10);  // its object came after the journal's read
  insertRow(11, 2, 1, "g.txt", 100, BA_OP_UPLOAD, -1, 0, 10);
  insertRow(12, 2, 1, "h.txt", 100, BA_OP_UPLOAD, 72, 0, 10);
  auto opType = [&](int id) { return raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=" + std::to_string(id)); };
  // Work read from a row without a server object: none to rename or move.
  ASSERT_EQ(0, journal(node(10, 3, 1, L"f2.txt", 100, 10, 0), 0));
  EXPECT_EQ(BA_OP_UPLOAD | BA_OP_RENAME | BA_OP_MOVE, opType(10));
  ASSERT_EQ(0, journal(node(11, 3, 1, L"g2.txt", 100, 10, 0), 0));
  EXPECT_EQ(BA_OP_UPLOAD, opType(11));
  ASSERT_EQ(0, journal(node(12, 2, 1, L"h2.txt", 100, 10, 0), 0));
  EXPECT_EQ(BA_OP_UPLOAD | BA_OP_RENAME, opType(12));
  // Folders alike, by their own name: one moved and renamed, one moved
  // under its name, one renamed in case only.
  insertRow(20, 2, 0, "C:\\Data\\x", 0, 0, 80);
  insertRow(21, 2, 0, "C:\\Data\\y", 0, 0, 81);
  insertRow(22, 2, 0, "C:\\Data\\z", 0, 0, 82);
  ASSERT_EQ(0, journal(node(20, 3, 0, L"C:\\Other\\x2", 0, 0, 0), 0));
  EXPECT_EQ(BA_OP_RENAME | BA_OP_MOVE, opType(20));
  ASSERT_EQ(0, journal(node(21, 3, 0, L"C:\\Other\\y", 0, 0, 0), 0));
  EXPECT_EQ(BA_OP_MOVE, opType(21));
  ASSERT_EQ(0, journal(node(22, 2, 0, L"C:\\Data\\Z", 0, 0, 0), 0));
  EXPECT_EQ(BA_OP_RENAME, opType(22));
}

// The uploader's result is written against the row as it is then: a new
// name or folder the journal wrote while the server was being asked (a
// folder made under its old name and place, whose row had no server object
// when the journal read it) is still to be done on the server object the
// result gives the row; an object that kept its name and place has nothing.
TEST_F(BackupLocalDb, TheUploadersResultFollowsTheNameAndFolderTheRowHasThen) {
  insertRow(2, 1, 0, "C:\\Data", 0, 0, 500);
  insertRow(3, 1, 0, "C:\\Other", 0, 0, 501);
  auto opType = [&](int id) { return raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=" + std::to_string(id)); };
  struct Case {
    int id;
    int type;
    std::string rowParentPath;  // the row as the journal left it: "<parent>:<path>"
    std::wstring handedPath;    // the place the uploader acted on (folder 2)
    int expected;
  };
  const Case cases[] = {
      {20, 0, "3:C:\\Other\\x2", L"C:\\Data\\x", BA_OP_RENAME | BA_OP_MOVE},
      {21, 0, "3:C:\\Other\\y", L"C:\\Data\\y", BA_OP_MOVE},
      {22, 0, "2:C:\\Data\\Z", L"C:\\Data\\z", BA_OP_RENAME},
      {23, 0, "2:C:\\Data\\w", L"C:\\Data\\w", 0},
      {30, 1, "3:f2.txt", L"f.txt", BA_OP_RENAME | BA_OP_MOVE},
      {31, 1, "2:g.txt", L"g.txt", 0},
  };
  for (const Case& c : cases) {
    const size_t colon = c.rowParentPath.find(':');
    const int64_t parent = std::stoll(c.rowParentPath.substr(0, colon));
    const int made = c.type == 0 ? BA_OP_FOLDER : BA_OP_UPLOAD;
    insertRow(c.id, parent, c.type, c.rowParentPath.substr(colon + 1), 0, made, -1);
    BATaskNode done = node(c.id, 2, c.type, c.handedPath, 0, 0, 0);
    done.remoteId = 900 + c.id;
    ASSERT_EQ(0, db().writeBack(done, made));
    EXPECT_EQ(c.expected, opType(c.id)) << c.id;
    EXPECT_EQ(900 + c.id, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=" + std::to_string(c.id)));
  }
}

// An upload queued under a name its file no longer has ends after the
// journal took it back: its result still finds the file's row through what
// the journal noted, also when the program was restarted in between, and only
// once.
TEST_F(BackupLocalDb, ALateUploadFindsTheRowTheJournalTookItBackFromAlsoAfterARestart) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted" : "running");
    db();
    raw().exec("DELETE FROM tb_LocalInfo");
    insertRow(2, 1, 0, "C:\\Data", 0, 0, 500);
    insertRow(11, 2, 1, "g.txt", 100, BA_OP_UPLOADING, -1, 0, 10);
    ASSERT_EQ(0, journal(node(11, 2, 1, L"g2.txt", 100, 10, BA_OP_UPLOAD | BA_OP_RENAME), BA_OP_UPLOADING));
    if (restart) reopen();
    EXPECT_TRUE(db().keepLateUpload(500, L"g.txt", 900, RC_PARENT_MISSING, true));
    EXPECT_EQ(900, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=11"));
    EXPECT_EQ(RC_PARENT_MISSING, raw().scalar("SELECT error_code FROM tb_LocalInfo WHERE local_id=11"));
    EXPECT_FALSE(db().keepLateUpload(500, L"g.txt", 901, RC_PARENT_MISSING, true));
    EXPECT_EQ(900, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=11"));
  }
}

TEST_F(BackupLocalDb, AnUploadTakingAServerFileOfAnotherRowSendsThatRowUpAgain) {
  // Two files of a folder traded their names while the upload of one was
  // queued by its name: the server file of that name (777) was the other
  // row's and now holds this row's content. The other row has no server
  // file of its own any more and is uploaded again, under its own name.
  insertRow(2, 1, 0, "C:\\Data", 0, 0, 500);
  insertRow(10, 2, 1, "top.txt", 0, 4, -1, 0, 10);
  insertRow(11, 2, 1, "s1", 0, 32, 777, 0, 20);
  insertRow(12, 2, 1, "other.txt", 0, 0, 778, 0, 30);
  std::wstring parentPath;
  int64_t fileId = 0;
  const int64_t rowid = db().getRowId(500, L"top.txt", parentPath, false, fileId);
  ASSERT_EQ(0, db().updateUploadInfo({{rowid, 777}}, 10));
  EXPECT_EQ(777, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=10"));
  EXPECT_EQ(-1, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=11"));
  EXPECT_EQ(8, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=11"));
  EXPECT_EQ(778, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=12"));
  EXPECT_EQ(0, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=12"));
}

TEST_F(BackupLocalDb, UploadsMoveThroughQueuedDoneAndFailed) {
  insertRow(2, 1, 0, "C:\\Data", 0, 0, 500);
  insertRow(10, 2, 1, "a.txt", 0, 8 | 128, -1, 0, 10);
  insertRow(12, 2, 1, "b.txt", 0, 8, -1, 0, 20);
  insertRow(12, 2, 1, "b.txt", 0, 8, -1, 0, 20);  // a duplicate row of one file
  std::map<std::wstring, int64_t> files;
  ASSERT_EQ(0, db().getSubFiles(2, files));
  EXPECT_EQ((std::map<std::wstring, int64_t>{{L"b.txt", 20}}), files);
  EXPECT_EQ(0, db().getUploadingCnt());
  // Counted by the names queued, not by the rows they matched.
  ASSERT_EQ(0, db().updateSubFilesOp(2, {L"missing.txt"}));
  EXPECT_EQ(1, db().getUploadingCnt());
  EXPECT_EQ(0, count("op_type=4"));
  ASSERT_EQ(0, db().updateSubFilesOp(2, {L"a.txt", L"b.txt"}));
  // Uploading instead of pending; the check recorded on a.txt stays.
  EXPECT_EQ(2, count("op_type=4"));
  EXPECT_EQ(4 | 128, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=10"));
  std::wstring parentPath;
  int64_t fileId = 0;
  int64_t rowid = db().getRowId(500, L"b.txt", parentPath, false, fileId);
  EXPECT_EQ(L"C:\\Data", parentPath);
  EXPECT_EQ(12, fileId);
  EXPECT_EQ(1, count("path='b.txt'"));
  int64_t rowA = db().getRowId(500, L"a.txt", parentPath, true, fileId);
  ASSERT_EQ(0, db().updateUploadInfo({{rowid, 777}}, 20));
  ASSERT_EQ(0, db().updateUploadFailed({{rowA, 9}}, 10));
  EXPECT_EQ(777, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=12"));
  EXPECT_EQ(0, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=12"));
  EXPECT_EQ(8, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=10"));
  EXPECT_EQ(9, raw().scalar("SELECT error_code FROM tb_LocalInfo WHERE local_id=10"));
  EXPECT_EQ(-1, db().getRowId(12345, L"a.txt", parentPath, true, fileId));
  // Failed uploads return to the queue as uploads in flight.
  ASSERT_EQ(0, db().resumeError(true));
  EXPECT_EQ(4, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=10"));
  EXPECT_EQ(0, raw().scalar("SELECT error_code FROM tb_LocalInfo WHERE local_id=10"));
  EXPECT_EQ(1, db().getUploadingCnt());
  ASSERT_EQ(0, db().resumeUpload());
  EXPECT_EQ(0, db().getUploadingCnt());
  EXPECT_EQ(8, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=10"));
}

TEST_F(BackupLocalDb, ARowOfAnotherFileThatSharesTheResultsNameStays) {
  // f1.txt and f2.txt traded names through a third one while both uploaded;
  // the record that named row 11 f2.txt is applied, the one that takes row
  // 12 away from that name is not yet. The failure of the upload queued as
  // f2.txt meets both rows: one takes it, the other is another file's row
  // and must stay, or that file would never be backed up.
  insertRow(2, 1, 0, "C:\\Data", 0, 0, 500);
  insertRow(11, 2, 1, "f2.txt", 0, 4, -1, 0, 10);
  insertRow(12, 2, 1, "f2.txt", 0, 4, -1, 0, 20);
  std::wstring parentPath;
  int64_t fileId = 0;
  const int64_t rowid = db().getRowId(500, L"f2.txt", parentPath, false, fileId);
  EXPECT_EQ(12, fileId);
  EXPECT_EQ(2, count("path='f2.txt'"));
  ASSERT_EQ(0, db().updateUploadFailed({{rowid, 0}}, 0));
  EXPECT_EQ(8, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=12"));
  EXPECT_EQ(4, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=11"));
}

TEST_F(BackupLocalDb, ResumeErrorLeavesMissingParentRowsPendingWithoutTheirError) {
  insertRow(10, 2, 1, "a.txt", 0, 8, -1, RC_PARENT_MISSING);
  ASSERT_EQ(0, db().resumeError(true));
  EXPECT_EQ(8, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=10"));
  EXPECT_EQ(0, raw().scalar("SELECT error_code FROM tb_LocalInfo WHERE local_id=10"));
}

// A retry hands the engine back only the failed uploads it still holds (it
// resumes them); every other failed row is pending again at once, to be
// queued anew, whatever its failure said.
TEST_F(BackupLocalDb, ResumeFailedWaitsOnlyForTheTransfersTheEngineHolds) {
  insertRow(2, 1, 0, "C:\\Data", 0, 0, 500);
  struct Case {
    int64_t id;
    int type;
    const char* name;
    int opType;
    int error;
    int opAfter;
  };
  const Case cases[] = {
      {10, 1, "held.txt", 8, RC_FILE_CHANGED, 4},        // the engine holds its failed transfer
      {11, 1, "gone.txt", 8, RC_FILE_CHANGED, 8},        // its transfer is gone
      {12, 1, "server.txt", 8, RC_HTTP_SERVER_ERROR, 8},  // idem, another failure
      {13, 1, "vanished.txt", 8, 2, 8},                   // not found at the last try
      {14, 1, "noparent.txt", 8, RC_PARENT_MISSING, 8},   // its folder was missing
      {15, 0, "C:\\Data\\sub", 16, RC_NAME_CONFLICT, 16},  // a folder that could not be made
      {16, 1, "moved.txt", 72, RC_FILE_CHANGED, 72},      // its move failed
      {17, 1, "done.txt", 0, 0, 0},
  };
  for (const Case& c : cases) insertRow(c.id, 2, c.type, c.name, 0, c.opType, -1, c.error);
  // The held transfer's own path, and one of a file no row has.
  ASSERT_EQ(0, db().resumeFailed({L"C:\\Data\\held.txt", L"C:\\Data\\other.txt"}));
  for (const Case& c : cases) {
    const std::string where = " FROM tb_LocalInfo WHERE local_id=" + std::to_string(c.id);
    EXPECT_EQ(c.opAfter, raw().scalar("SELECT op_type" + where)) << c.name;
    EXPECT_EQ(0, raw().scalar("SELECT error_code" + where)) << c.name;
  }
  EXPECT_EQ(1, db().getUploadingCnt());
  BackupAllTaskInfo info;
  ASSERT_EQ(0, db().getTotalInfo(info, true));
  EXPECT_EQ(0, info.failedCnt);
}

TEST_F(BackupLocalDb, UpdatePathRepairsStaleFolderPathsEvenUnderWildcardNames) {
  insertRow(2, 1, 0, "C:\\a_b", 0, 0);
  insertRow(3, 2, 0, "C:\\aXb\\child", 0, 0);  // stale: its parent was renamed
  insertRow(4, 3, 0, "C:\\aXb\\child\\deep", 0, 0);
  insertRow(5, 1, 0, "C:\\Fine", 0, 0);
  insertRow(6, 5, 0, "C:\\Fine\\ok", 0, 0);
  EXPECT_EQ(RC_TASK_NOT_FOUND, db().updatePath());
  EXPECT_EQ("C:\\a_b\\child", raw().text("SELECT path FROM tb_LocalInfo WHERE local_id=3"));
  EXPECT_EQ("C:\\a_b\\child\\deep", raw().text("SELECT path FROM tb_LocalInfo WHERE local_id=4"));
  EXPECT_EQ("C:\\Fine\\ok", raw().text("SELECT path FROM tb_LocalInfo WHERE local_id=6"));
}

TEST_F(BackupLocalDb, FolderPathsFollowTheirParentsByIdThroughCaseOnlyRenamesAndSwaps) {
  // d0 took the name D0 (case only); a and b swapped their names.
  insertRow(2, 1, 0, "C:\\D0", 0, 0);
  insertRow(3, 2, 0, "C:\\d0\\s1", 0, 0);
  insertRow(4, 3, 0, "C:\\d0\\s1\\deep", 0, 0);
  insertRow(5, 1, 0, "C:\\b", 0, 0);
  insertRow(6, 5, 0, "C:\\a\\fromA", 0, 0);
  insertRow(7, 1, 0, "C:\\a", 0, 0);
  insertRow(8, 7, 0, "C:\\b\\fromB", 0, 0);
  insertRow(9, 8, 0, "C:\\b\\fromB\\x", 0, 0);
  EXPECT_EQ(RC_TASK_NOT_FOUND, db().updatePath());
  EXPECT_EQ("C:\\D0\\s1", raw().text("SELECT path FROM tb_LocalInfo WHERE local_id=3"));
  EXPECT_EQ("C:\\D0\\s1\\deep", raw().text("SELECT path FROM tb_LocalInfo WHERE local_id=4"));
  EXPECT_EQ("C:\\b\\fromA", raw().text("SELECT path FROM tb_LocalInfo WHERE local_id=6"));
  EXPECT_EQ("C:\\a\\fromB", raw().text("SELECT path FROM tb_LocalInfo WHERE local_id=8"));
  EXPECT_EQ("C:\\a\\fromB\\x", raw().text("SELECT path FROM tb_LocalInfo WHERE local_id=9"));

  // A folder written under a new path takes its sub-folders along at once.
  BATaskNode renamed;
  ASSERT_EQ(0, db().getNodeById(7, renamed));
  renamed.path = L"C:\\A";
  ASSERT_EQ(0, db().updateNode(renamed));
  EXPECT_EQ("C:\\A\\fromB\\x", raw().text("SELECT path FROM tb_LocalInfo WHERE local_id=9"));
  EXPECT_EQ("C:\\b\\fromA", raw().text("SELECT path FROM tb_LocalInfo WHERE local_id=6"));
}

TEST_F(BackupLocalDb, UpdatePathStopsOnAPathItCannotRepair) {
  insertRow(2, 1, 0, "C:\\Data", 0, 0);
  insertRow(3, 2, 0, "nobackslash", 0, 0);
  EXPECT_EQ(RC_TASK_NOT_FOUND, db().updatePath());
}

TEST_F(BackupLocalDb, FullScanMarksThenDeletesWhatItDidNotMeet) {
  insertRow(1, 0, 0, "C:", 0, 0, 11);
  insertRow(2, 1, 0, "C:\\Data", 0, 0, 22);
  insertRow(10, 2, 1, "gone.txt", 0, 0, -1);
  insertRow(11, 2, 1, "kept.txt", 0, 0, 33);
  insertRow(12, 2, 1, "excluded.txt", 0, 1, 44);
  ASSERT_EQ(0, db().markExist(true));
  EXPECT_EQ(0, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=1"));
  std::list<BATaskNode> nodes{node(2, 1, 0, L"C:\\Data", 0), node(11, 2, 1, L"kept.txt", 0)};
  ASSERT_EQ(0, db().addNodes(nodes, {}));
  std::map<int64_t, BAExistFile> files;
  std::map<int64_t, BAExistFolder> folders;
  ASSERT_EQ(0, db().getExistNodes(files, folders));
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(16, files[10].opType);  // never reached the server
  EXPECT_EQ(3, files[12].opType);
  EXPECT_TRUE(folders.empty());
  ASSERT_EQ(0, db().deleteMarkNodes());
  EXPECT_EQ(0, count("local_id=10"));
  EXPECT_EQ(1, count("local_id=12"));
}

// A database made when the index by folder had the folder alone gets the
// index by folder and name when it is opened, and keeps its rows.
TEST_F(BackupLocalDb, AnIndexByFolderAloneIsMadeTheIndexByFolderAndNameAtOpen) {
  db();
  insertRow(1, 0, 0, "C:", 0, 0, 11);
  insertRow(10, 1, 1, "a.txt", 100, 8);
  reopen();
  raw().exec("DROP INDEX tb_local_idx2; CREATE INDEX tb_local_idx2 ON tb_LocalInfo(local_parent);");
  db();
  EXPECT_EQ("CREATE INDEX tb_local_idx2 ON tb_LocalInfo(local_parent, path)",
            raw().text("SELECT sql FROM sqlite_master WHERE name='tb_local_idx2'"));
  EXPECT_EQ(5, countTables(raw(), "index"));
  std::map<std::wstring, int64_t> files;
  ASSERT_EQ(0, db().getSubFiles(1, files));
  EXPECT_EQ(1u, files.count(L"a.txt"));
}

// A first walk stopped before its end leaves its rows, and a walk that starts
// afresh on the same connection (the journal lost changes meanwhile) finds
// them to mark: it is no first walk, and meets each row once, with what the
// uploader wrote back, instead of writing it anew and dropping the marked one.
TEST_F(BackupLocalDb, AWalkAfterAStoppedFirstWalkMeetsItsRows) {
  insertRow(1, 0, 0, "C:", 0, 0, 11);
  ASSERT_EQ(0, db().markExist(true));
  ASSERT_TRUE(db().walkIsFresh());
  std::list<BATaskNode> first{node(2, 1, 0, L"C:\\Data"), node(10, 2, 1, L"a.txt")};
  ASSERT_EQ(0, db().addNodes(first, {2}));
  raw().exec("UPDATE tb_LocalInfo SET remote_id=500 WHERE local_id=10");  // uploaded
  // Stopped here; the next walk starts afresh.
  ASSERT_EQ(0, db().markExist(true));
  EXPECT_FALSE(db().walkIsFresh());
  std::list<BATaskNode> again{node(2, 1, 0, L"C:\\Data"), node(10, 2, 1, L"a.txt")};
  ASSERT_EQ(0, db().addNodes(again, {}));
  ASSERT_EQ(0, db().deleteMarkNodes());
  ASSERT_EQ(0, db().markExist(false));
  EXPECT_EQ(1, count("local_id=2"));
  EXPECT_EQ(1, count("local_id=10 AND remote_id=500"));
  EXPECT_EQ(3, count("1"));
  EXPECT_EQ(0, count("(op_type&2)=2"));
  EXPECT_EQ(5, raw().scalar("SELECT COUNT(1) FROM sqlite_master WHERE type='index'"));
}

// The unseen mark belongs to the full walk. The uploader works on rows while
// a walk (one that starts afresh after a restart) marks and meets them
// again: its writes from a row it read before the walk met it, and its
// marking of a folder's files as uploading, neither bring the mark back nor
// take it away. Otherwise the walk's end deletes a folder that is on the
// server (its uploads' results then find no folder and are lost), or writes
// a second row of a file that is uploading.
TEST_F(BackupLocalDb, TheUploadersWritesLeaveTheWalksUnseenMarkAsTheWalkLeftIt) {
  insertRow(1, 0, 0, "C:", 100, 0, 11);
  insertRow(2, 1, 0, "C:\\Data", 100, BA_OP_FOLDER | BA_OP_UPLOAD);
  insertRow(10, 2, 1, "a.txt", 100, BA_OP_UPLOAD);
  insertRow(11, 2, 1, "b.txt", 100, BA_OP_UPLOAD);
  ASSERT_EQ(0, db().markExist(true));

  BATaskNode folder;
  ASSERT_EQ(0, db().getNextNode(folder));  // the uploader takes the folder
  ASSERT_EQ(2, folder.localId);
  ASSERT_EQ(0, db().updateSubFilesOp(2, {L"a.txt"}));  // and queues a file before the walk meets it
  std::list<BATaskNode> met{node(2, 1, 0, L"C:\\Data"), node(10, 2, 1, L"a.txt"), node(11, 2, 1, L"b.txt")};
  ASSERT_EQ(0, db().addNodes(met, {}));
  // The uploader made the folder on the server and writes it back.
  folder.opType &= ~BA_OP_FOLDER;
  folder.remoteId = 500;
  ASSERT_EQ(0, db().updateExInfo(folder));
  ASSERT_EQ(0, db().deleteMarkNodes());
  ASSERT_EQ(0, db().markExist(false));

  EXPECT_EQ(1, count("local_id=2"));
  EXPECT_EQ(BA_OP_UPLOAD, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=2"));
  EXPECT_EQ(500, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=2"));
  EXPECT_EQ(1, count("local_id=10"));
  EXPECT_EQ(BA_OP_UPLOADING, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=10"));
  EXPECT_EQ(1, count("local_id=11"));

  // A row the walk does not meet again keeps its mark through the
  // uploader's writes, and goes at the walk's end.
  ASSERT_EQ(0, db().markExist(true));
  BATaskNode file;
  ASSERT_EQ(0, db().getNodeById(11, file));
  file.opType &= ~BA_OP_UNSEEN;
  ASSERT_EQ(0, db().updateExInfo(file));
  ASSERT_EQ(0, db().updateNode(file));
  ASSERT_EQ(0, db().updateSubFilesOp(2, {L"b.txt"}));
  ASSERT_EQ(0, db().deleteMarkNodes());
  EXPECT_EQ(0, count("local_id=11"));
}

// A later walk meets each stored row as it stands when the walk's batch is
// written: the uploader's writes after the mark or between two batches (this
// connection) and another connection's commits count, and two rows of one
// file id (a second name of the file) are met in the order they were stored.
TEST_F(BackupLocalDb, ALaterWalkMeetsEachRowAsItStandsAtItsBatch) {
  insertRow(1, 0, 0, "C:", 100, 0, 11);
  insertRow(2, 1, 0, "C:\\Data", 100, 0, 22);
  insertRow(3, 1, 0, "C:\\Other", 100, 0, 33);
  insertRow(13, 2, 1, "first.txt", 100, 0, 131);  // the two rows of id 13 far apart
  insertRow(10, 2, 1, "a.txt", 100, 0, 99);
  insertRow(11, 2, 1, "b.txt", 100, 0, 99);
  insertRow(12, 2, 1, "c.txt", 100, 0, 99);
  insertRow(14, 2, 1, "d.txt", 100, 0, 99);
  insertRow(13, 2, 1, "second.txt", 100, 0, 132);
  ASSERT_EQ(0, db().markExist(true));
  BATaskNode before;
  ASSERT_EQ(0, db().getNodeById(14, before));
  before.remoteId = 400;
  ASSERT_EQ(0, db().updateExInfo(before));
  std::list<BATaskNode> first{node(2, 1, 0, L"C:\\Data", 100), node(3, 1, 0, L"C:\\Other", 100),
                              node(10, 2, 1, L"a.txt", 100), node(14, 3, 1, L"d.txt", 100)};
  ASSERT_EQ(0, db().addNodes(first, {}));
  EXPECT_EQ(400, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=14"));

  BATaskNode uploaded;
  ASSERT_EQ(0, db().getNodeById(11, uploaded));
  uploaded.remoteId = 500;
  ASSERT_EQ(0, db().updateExInfo(uploaded));
  // Moved: the new row carries the stored remote id.
  std::list<BATaskNode> second{node(11, 3, 1, L"b.txt", 100)};
  ASSERT_EQ(0, db().addNodes(second, {}));
  EXPECT_EQ(500, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=11"));

  raw().exec("UPDATE tb_LocalInfo SET remote_id=600 WHERE local_id=12");
  std::list<BATaskNode> third{node(12, 3, 1, L"c.txt", 100), node(13, 2, 1, L"second.txt", 100),
                              node(13, 2, 1, L"first.txt", 100)};
  ASSERT_EQ(0, db().addNodes(third, {}));
  EXPECT_EQ(600, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=12"));
  // The first stored row of id 13 is met by the first node (a rename), the
  // second by the second (another rename), each with its own remote id.
  EXPECT_EQ(131, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE path='second.txt'"));
  EXPECT_EQ(132, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE path='first.txt'"));
  EXPECT_EQ(0, count("(op_type&2)=2 AND local_parent<>0"));
  EXPECT_EQ(0, db().deleteMarkNodes());
  EXPECT_EQ(9, count("1=1"));
}

// A later walk over a tree where one file went and an excluded one is no
// longer met: met rows cleared (runs of rowids, and a row without a change
// time taking the one met), the gone file deleted, the excluded row kept
// without its mark. When another connection excludes the gone file during
// the walk, after its mark or after its last batch, the end keeps that row
// as it stands.
enum class ForeignWrite { None, BeforeTheEnd, BeforeTheFirstBatch };
class BackupLocalDbLaterWalk : public ::testing::TestWithParam<ForeignWrite>, public LocalDbTest {};

TEST_P(BackupLocalDbLaterWalk, EndsWithEachUnmetRowAsItStands) {
  insertRow(1, 0, 0, "C:", 100, 0, 11);
  insertRow(2, 1, 0, "C:\\Data", 100, 0, 22);
  for (int id = 10; id < 30; ++id) insertRow(id, 2, 1, "f" + std::to_string(id), 100, 0, 1000 + id);
  insertRow(40, 2, 1, "excluded.txt", 100, BA_OP_EXCLUDED, 40);
  raw().exec("UPDATE tb_LocalInfo SET ctime=7 WHERE local_id<>12");
  auto file = [](int id, int64_t ctime) {
    BATaskNode n = node(id, 2, 1, L"f" + std::to_wstring(id));
    n.ctime = ctime;
    return n;
  };
  auto foreignWrite = [&] { raw().exec("UPDATE tb_LocalInfo SET op_type=op_type|1 WHERE local_id=16"); };

  ASSERT_EQ(0, db().markExist(true));
  if (GetParam() == ForeignWrite::BeforeTheFirstBatch) foreignWrite();
  std::list<BATaskNode> first{node(2, 1, 0, L"C:\\Data", 100)};
  for (int id = 10; id < 16; ++id) first.push_back(file(id, id == 12 ? 70 : 7));
  ASSERT_EQ(0, db().addNodes(first, {}));
  std::list<BATaskNode> second;
  for (int id = 17; id < 30; ++id) second.push_back(file(id, 0));  // id 16 is gone
  ASSERT_EQ(0, db().addNodes(second, {}));
  if (GetParam() == ForeignWrite::BeforeTheEnd) foreignWrite();
  ASSERT_EQ(0, db().deleteMarkNodes());
  ASSERT_EQ(0, db().markExist(false));

  EXPECT_EQ(0, count("(op_type&2)=2"));
  const bool excluded = GetParam() != ForeignWrite::None;
  EXPECT_EQ(excluded ? 1 : 0, count("local_id=16 AND op_type=1"));
  EXPECT_EQ(1, count("local_id=40 AND op_type=1"));
  EXPECT_EQ(1, count("local_id=12 AND ctime=70"));
  EXPECT_EQ(19, count("type=1 AND op_type=0 AND ctime=7 OR local_id=12 AND op_type=0"));
  EXPECT_EQ(excluded ? 23 : 22, count("1=1"));
}

INSTANTIATE_TEST_SUITE_P(ForeignWrites, BackupLocalDbLaterWalk,
                         ::testing::Values(ForeignWrite::None, ForeignWrite::BeforeTheEnd,
                                           ForeignWrite::BeforeTheFirstBatch));

// Random later walks (rows stored out of file-id order, second names of a
// file, gone, renamed, moved, changed and new files, change times taken or
// kept, excluded rows, batches of any size, each batch reading the rows of
// its files' folders) end with the same table whether another connection
// wrote before the first batch or not, and whether another connection
// excludes a gone file before some batch or before the end. (The reference
// walk's write counts up an error of the root, which the comparison leaves
// out.)
TEST_F(BackupLocalDb, RandomLaterWalksEndAsTheLookUpsLeaveTheTable) {
  db();
  const std::string folder = nativeRoot() + "/data/";
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 random(seed);
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    struct Row {
      int64_t id, parent, ctime;
      std::string name;
      int opType;
    };
    std::vector<Row> stored;
    const int64_t files = 160 + static_cast<int64_t>(random() % 80);
    for (int64_t id = 100; id < 100 + files; ++id) {
      stored.push_back({id, 2 + static_cast<int64_t>(random() % 3), chance(20) ? 0 : 7, "f" + std::to_string(id),
                        chance(10) ? BA_OP_EXCLUDED : 0});
      if (chance(3)) stored.push_back({id, 2, 7, "second" + std::to_string(id), 0});
    }
    for (size_t i = 1; i < stored.size(); ++i) {
      if (chance(10)) std::swap(stored[i - 1], stored[i]);
    }
    std::string excludeGone = "SELECT 1";  // when no file went
    std::list<BATaskNode> met{node(2, 1, 0, L"C:\\A"), node(3, 1, 0, L"C:\\B"), node(4, 1, 0, L"C:\\C")};
    for (const Row& row : stored) {
      if (chance(5)) {
        if (row.opType == 0) excludeGone = "UPDATE tb_LocalInfo SET op_type=op_type|1 WHERE path='" + row.name + "'";
        continue;
      }
      BATaskNode n = node(row.id, row.parent, 1, std::wstring(row.name.begin(), row.name.end()));
      if (chance(5)) n.path = L"r" + n.path;
      if (chance(5)) n.localParent = 2 + (row.parent - 1) % 3;
      if (chance(5)) n.mtime = 101;
      n.ctime = chance(10) ? 0 : 7;
      met.push_back(n);
      if (chance(5)) met.push_back(node(1000 + row.id, row.parent, 1, L"new" + std::to_wstring(row.id)));
      if (chance(10)) std::swap(*std::prev(met.end()), *std::prev(met.end(), 2));
    }
    std::vector<std::list<BATaskNode>> batches;
    while (!met.empty()) {
      std::list<BATaskNode> batch;
      auto end = met.begin();
      std::advance(end, std::min<size_t>(met.size(), 1 + random() % 40));
      batch.splice(batch.end(), met, met.begin(), end);
      batches.push_back(std::move(batch));
    }

    // Another connection runs `foreignSql` before batch `foreignAt`
    // (batches.size(): before the end; -1: never); `lookUps`: and changes
    // the root's error before the first batch.
    int walks = 0;
    auto walk = [&](int foreignAt, const std::string& foreignSql, bool lookUps) {
      const std::string name = "walk_" + std::to_string(seed) + "_" + std::to_string(++walks) + ".db";
      {
        BackupAllLocalDbImpl volume(L"C:\\data\\" + std::wstring(name.begin(), name.end()), 10080);
        backuptest::RawDb raw(folder + name);
        raw.exec("BEGIN");
        raw.exec(
            "INSERT INTO tb_LocalInfo(local_id,local_parent,size,type,path,mtime,op_type) "
            "VALUES(1,0,0,0,'C:',100,0),(2,1,0,0,'C:\\A',100,0),(3,1,0,0,'C:\\B',100,0),"
            "(4,1,0,0,'C:\\C',100,0)");
        for (const Row& row : stored) {
          raw.exec(
              "INSERT INTO tb_LocalInfo(local_id,local_parent,size,type,path,mtime,op_type,remote_id,ctime) "
              "VALUES(" +
              std::to_string(row.id) + "," + std::to_string(row.parent) + ",0,1,'" + row.name + "',100," +
              std::to_string(row.opType) + "," + std::to_string(row.id + 5000) + "," + std::to_string(row.ctime) + ")");
        }
        raw.exec("COMMIT");
        EXPECT_EQ(0, volume.markExist(true));
        if (lookUps) raw.exec("UPDATE tb_LocalInfo SET error_code=error_code+1 WHERE local_id=1");
        for (size_t i = 0; i <= batches.size(); ++i) {
          if (static_cast<int>(i) == foreignAt) raw.exec(foreignSql);
          if (i == batches.size()) break;
          std::list<BATaskNode> batch = batches[i];
          EXPECT_EQ(0, volume.addNodes(batch, {}));
        }
        EXPECT_EQ(0, volume.deleteMarkNodes());
        EXPECT_EQ(0, volume.markExist(false));
      }
      return backuptest::RawDb(folder + name)
          .text(
              "SELECT group_concat(r, ';') FROM (SELECT local_id||','||local_parent||','||path||','||mtime||','||"
              "op_type||','||remote_id||','||ctime AS r FROM tb_LocalInfo ORDER BY local_id, path, op_type)");
    };
    const int last = static_cast<int>(batches.size());
    const int some = 1 + static_cast<int>(random() % batches.size());
    EXPECT_EQ(walk(-1, "", true), walk(-1, "", false)) << "seed " << seed << ", nobody else writes";
    const std::string lookedUp = walk(0, excludeGone, true);
    EXPECT_EQ(lookedUp, walk(some, excludeGone, false))
        << "seed " << seed << ", before batch " << some << " of " << last;
    EXPECT_EQ(lookedUp, walk(last, excludeGone, false)) << "seed " << seed << ", before the end";
  }
}

// A file written before the change time was kept gets the column; an
// unchanged row takes the time a walk met, and a later walk that meets
// another change time (same size, same last-write time) marks the file.
TEST_F(BackupLocalDb, TheChangeTimeIsAddedToOlderFilesAndMarksARewrite) {
  db();
  reopen();
  raw().exec("ALTER TABLE tb_LocalInfo DROP COLUMN ctime");
  raw().exec(
      "INSERT INTO tb_LocalInfo(local_id,local_parent,size,type,path,mtime,op_type,remote_id,error_code) "
      "VALUES(10,5,4,1,'a.txt',100,0,99,0)");
  auto scanned = [](int64_t ctime) {
    BATaskNode n = node(10, 5, 1, L"a.txt", 100, 4);
    n.ctime = ctime;
    return n;
  };
  ASSERT_EQ(0, db().markExist(true));
  std::list<BATaskNode> nodes{scanned(500)};
  ASSERT_EQ(0, db().addNodes(nodes, {}));
  EXPECT_EQ(1, count("local_id=10 AND op_type=0 AND ctime=500"));

  ASSERT_EQ(0, db().markExist(true));
  nodes = {scanned(600)};
  ASSERT_EQ(0, db().addNodes(nodes, {}));
  EXPECT_EQ(1, count("local_id=10 AND op_type=8 AND ctime=600 AND remote_id=99"));
  BATaskNode stored;
  ASSERT_EQ(0, db().getNodeById(10, stored));
  EXPECT_EQ(600, stored.ctime);
}

// A walk into a table that holds only the roots: its batches insert every
// node, and whether it ends or is stopped, the table's four indexes are back
// for the walk that follows.
TEST_F(BackupLocalDb, FirstWalkInBatchesEndsOrResumesWithEveryIndex) {
  ASSERT_EQ(0, db().addRootNode(node(1, 0, 0, L"C:")));
  ASSERT_EQ(0, db().markExist(true));
  std::list<BATaskNode> first{node(2, 1, 0, L"C:\\Data"), node(10, 2, 1, L"a.txt", 100, 5)};
  ASSERT_EQ(0, db().addNodes(first, {1, 2}));
  // Stopped here: the next walk of the same object resumes from the broken
  // point; a new object on the file finds the indexes as well.
  std::set<int64_t> listing, sub;
  ASSERT_EQ(0, db().getBrokenPoint(listing, sub));
  EXPECT_EQ((std::set<int64_t>{1, 2}), listing);
  EXPECT_EQ(5, countTables(raw(), "index"));
  std::list<BATaskNode> second{node(11, 2, 1, L"b.txt", 100, 6)};
  ASSERT_EQ(0, db().addNodes(second, {}));
  ASSERT_EQ(0, db().deleteMarkNodes());
  ASSERT_EQ(0, db().markExist(false));
  EXPECT_EQ(5, countTables(raw(), "index"));
  EXPECT_EQ(1, count("local_id=2 AND op_type=16"));
  EXPECT_EQ(2, count("local_parent=2 AND op_type=8"));
  EXPECT_EQ(11, raw().scalar("SELECT SUM(size) FROM tb_LocalInfo"));

  // A new table whose first walk is stopped and whose file is opened again.
  raw().exec("DELETE FROM tb_LocalInfo WHERE local_parent<>0");
  ASSERT_EQ(0, db().markExist(true));
  std::list<BATaskNode> third{node(2, 1, 0, L"C:\\Data")};
  ASSERT_EQ(0, db().addNodes(third, {2}));
  reopen();
  db();
  EXPECT_EQ(5, countTables(raw(), "index"));
  BATaskNode out;
  ASSERT_EQ(0, db().getNodeByPath(L"C:\\Data", out));
  EXPECT_EQ(2, out.localId);
}

TEST_F(BackupLocalDb, LookUpsByIdPathAndNode) {
  insertRow(10, 5, 1, "a.txt", 0, 0, 1);
  insertRow(10, 6, 1, "b.txt", 0, 0, 2);
  insertRow(10, 5, 1, "c.txt", 0, 1, 3);
  BATaskNode key = node(10, 6, 1, L"other.txt");
  BATaskNode out;
  ASSERT_EQ(0, db().getNodeByNode(key, out));
  EXPECT_EQ(2, out.remoteId);  // the row under the key's parent
  key.localParent = 5;
  key.path = L"c.txt";
  ASSERT_EQ(0, db().getNodeByNode(key, out));
  EXPECT_EQ(3, out.remoteId);
  EXPECT_EQ(RC_TASK_NOT_FOUND, db().getNodeById(99, out));
  EXPECT_EQ(-1, db().getRemoteIdById(99));
  EXPECT_EQ(1, db().getRemoteIdById(10));
  ASSERT_EQ(0, db().getNodeByPath(L"b.txt", out));
  EXPECT_EQ(6, out.localParent);
  std::wstring path = L"unchanged";
  insertRow(20, 5, 1, "hidden.txt", 0, 1);
  EXPECT_EQ(RC_TASK_NOT_FOUND, db().getPathById(20, path));
  EXPECT_EQ(L"unchanged", path);
  std::list<BATaskNode> sub;
  bool onlyFiles = false;
  ASSERT_EQ(0, db().getSubNodes(777, sub, onlyFiles));
  EXPECT_TRUE(sub.empty());
  EXPECT_TRUE(onlyFiles);
}

TEST_F(BackupLocalDb, MailStoreSkipEndsExactlyOnePeriodAfterTheUpload) {
  platform::ManualClock clock(platform::unixSecondsToFileTime(1700000000));
  platform::setClock(&clock);
  db().updatePstTime(10);
  BATaskNode n = node(10, 5, 1, L"m.pst");
  EXPECT_TRUE(db().isNeedSkip(n));
  clock.advance(10080ull * 60 * 1000 - 1000);
  EXPECT_TRUE(db().isNeedSkip(n));
  clock.advance(1000);
  EXPECT_FALSE(db().isNeedSkip(n));
  platform::setClock(nullptr);
}

TEST_F(BackupLocalDb, CheckPathsAreKeptInOrderWithQuotes) {
  ASSERT_EQ(0, db().addCheckPath({L"C:\\it's", L"C:\\b", L"C:\\b"}));
  std::list<std::wstring> paths{L"old"};
  ASSERT_EQ(0, db().getCheckPath(paths));
  EXPECT_EQ((std::list<std::wstring>{L"C:\\it's", L"C:\\b", L"C:\\b"}), paths);
  ASSERT_EQ(0, db().deleteCheckPath());
  db().getCheckPath(paths);
  EXPECT_TRUE(paths.empty());
}

// The walk's writer beside the uploader's and the recorder's calls on other
// threads: the choice of the next row (with and without rows skipped), the
// descendant walks of a deletion and of a folder's error, the write-back of
// a row and the mail-store check all reach the one connection.
TEST_F(BackupLocalDb, ScanAndUploaderShareTheConnectionFromSeveralThreads) {
  db().addRootNode(node(1, 0, 0, L"C:"));
  db().addNode(node(2, 1, 0, L"C:\\Kept"));
  db().addNode(node(3, 2, 1, L"k.txt"));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    BATaskNode out;
    BackupAllTaskInfo info;
    while (!done) {
      const int rc = db().getNextNode(out);
      if (rc != RC_OK && rc != RC_TASK_NOT_FOUND) ++failures;
      db().getTotalInfo(info, false);
      db().getProgress(L"C:");
    }
  });
  std::thread uploader([&] {
    BATaskNode out;
    const BATaskNode pst = node(3, 2, 1, L"k.pst");
    while (!done) {
      const int rc = db().getNextNodeExcept(out, {3, 100});
      if (rc != RC_OK && rc != RC_TASK_NOT_FOUND) ++failures;
      if (db().updateParentError(2, 0) != RC_OK) ++failures;
      std::list<int64_t> gone{999999};
      std::list<std::wstring> uploading;
      if (db().deleteNodes(gone, uploading) != RC_OK) ++failures;
      BATaskNode back = node(999998, 2, 1, L"none.txt");
      if (db().writeBack(back, BA_OP_UPLOAD) != RC_OK) ++failures;
      db().isNeedSkip(pst);
    }
  });
  // (with one of these calls made without the lock, SQLite crashed or a call
  // failed in about one run of four at this size)
  const int batches = 300;
  for (int batch = 0; batch < batches; ++batch) {
    std::list<BATaskNode> nodes;
    for (int i = 0; i < 10; ++i) nodes.push_back(node(100 + batch * 10 + i, 1, 1, L"f" + std::to_wstring(i), 1, 5));
    if (db().addNodes(nodes, {1}) != RC_OK) ++failures;
  }
  done = true;
  reader.join();
  uploader.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(batches * 10, count("type=1 AND op_type=8"));
  BackupAllTaskInfo info;
  ASSERT_EQ(0, db().getTotalInfo(info, true));
  EXPECT_EQ(batches * 10 + 3, info.totalCnt);
  EXPECT_EQ(batches * 50, info.totalSize);
}

// A database written while ids were bare inode numbers: opening it gives
// every row whose file is still where the row says the file's id now, in the
// rows that name it as parent and in the walk's resume point; a row whose
// path holds another inode keeps its id, so the next walk finds it gone.
TEST_F(BackupLocalDb, BareInodeIdsOfAnOlderDatabaseTakeTheirSequencePart) {
  const std::string native = nativeRoot() + "/Data/Sub";
  std::filesystem::create_directories(native);
  vendrel::test::writeFile(native + "/f.txt", "f");
  vendrel::test::writeFile(native + "/other.txt", "o");
  auto inode = [](const std::string& path) {
    struct stat st;
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return static_cast<int64_t>(st.st_ino);
  };
  const int64_t data = inode(nativeRoot() + "/Data");
  const int64_t sub = inode(native);
  const int64_t file = inode(native + "/f.txt");
  const int64_t root = static_cast<int64_t>(platform::kVolumeRootFileId);
  db();
  insertRow(root, 0, 0, "C:", 100, 0, 1);
  insertRow(data, root, 0, "C:\\Data", 100, 0, 2);
  insertRow(sub, data, 0, "C:\\Data\\Sub", 100, 0, 3);
  insertRow(file, sub, 1, "f.txt", 100, 0, 4);
  // A row whose name now holds another file: the number of "other.txt" plus one.
  const int64_t stale = inode(native + "/other.txt") + 1;
  insertRow(stale, sub, 1, "other.txt", 100, 0, 5);
  raw().exec("INSERT INTO tb_ScanningInfo(local_id) VALUES(" + std::to_string(sub) + ")");
  reopen();
  db();

  auto idOf = [](const std::wstring& path) { return BackupAll::getIdByPath(nullptr, path); };
  const int64_t newData = idOf(L"C:\\Data");
  const int64_t newSub = idOf(L"C:\\Data\\Sub");
  const int64_t newFile = idOf(L"C:\\Data\\Sub\\f.txt");
  ASSERT_NE(newData, data);
  EXPECT_EQ(1, count("local_id=" + std::to_string(root) + " AND remote_id=1"));
  EXPECT_EQ(1, count("local_id=" + std::to_string(newData) + " AND local_parent=" + std::to_string(root) +
                     " AND remote_id=2"));
  EXPECT_EQ(1, count("local_id=" + std::to_string(newSub) + " AND local_parent=" + std::to_string(newData) +
                     " AND remote_id=3"));
  EXPECT_EQ(1, count("local_id=" + std::to_string(newFile) + " AND local_parent=" + std::to_string(newSub) +
                     " AND remote_id=4"));
  EXPECT_EQ(1, count("local_id=" + std::to_string(stale) + " AND local_parent=" + std::to_string(newSub) +
                     " AND remote_id=5"));
  EXPECT_EQ(newSub, raw().scalar("SELECT local_id FROM tb_ScanningInfo"));
  // Opening it again changes nothing more.
  reopen();
  db();
  EXPECT_EQ(1, count("local_id=" + std::to_string(newFile) + " AND remote_id=4"));
}

// A database written while ids held their sequence part above the inode
// number: opening it gives every id in every table the form its file's id
// has now (the same inode number and sequence part), leaves the volume
// root's id, the "no row" marks and bare inode numbers to what handles them,
// and a second open changes nothing.
TEST_F(BackupLocalDb, IdsOfTheEarlierFormTakeTheCurrentFormInEveryTable) {
  const std::string native = nativeRoot() + "/Data/Sub";
  std::filesystem::create_directories(native);
  for (const char* name : {"f.txt", "g.txt", "h.txt"}) vendrel::test::writeFile(native + "/" + name, name);
  auto idOf = [](const std::wstring& path) { return BackupAll::getIdByPath(nullptr, path); };
  const int64_t data = idOf(L"C:\\Data");
  const int64_t sub = idOf(L"C:\\Data\\Sub");
  const int64_t f = idOf(L"C:\\Data\\Sub\\f.txt");
  const int64_t g = idOf(L"C:\\Data\\Sub\\g.txt");
  const int64_t h = idOf(L"C:\\Data\\Sub\\h.txt");
  auto earlier = [](int64_t id, uint64_t part) {
    return static_cast<int64_t>((part << 48) | platform::inodeOfFileId(static_cast<uint64_t>(id)));
  };
  auto part = [](int64_t id) { return static_cast<uint64_t>(id) & 0x7FFF; };
  const int64_t root = static_cast<int64_t>(platform::kVolumeRootFileId);
  db();
  insertRow(root, 0, 0, "C:", 100, 0, 1);
  insertRow(earlier(data, part(data)), root, 0, "C:\\Data", 100, 0, 2);
  insertRow(earlier(sub, part(sub)), earlier(data, part(data)), 0, "C:\\Data\\Sub", 100, 0, 3);
  insertRow(earlier(f, part(f)), earlier(sub, part(sub)), 1, "f.txt", 100, 0, 4);
  insertRow(earlier(g, part(g)), earlier(sub, part(sub)), 1, "g.txt", 100, 0, 5);
  // Stored before ids had a sequence part at all.
  insertRow(static_cast<int64_t>(platform::inodeOfFileId(static_cast<uint64_t>(h))), earlier(sub, part(sub)), 1,
            "h.txt", 100, 0, 6);
  // Rows of files gone since, with bit 62 of the earlier form set and clear:
  // each keeps its inode number and sequence part.
  const uint64_t gone[] = {(uint64_t{0x4001} << 48) | 999, (uint64_t{0x0002} << 48) | 998};
  for (const uint64_t id : gone)
    insertRow(static_cast<int64_t>(id), earlier(sub, part(sub)), 1, "gone" + std::to_string(id & 7), 100, 0, 8);
  const std::string e = std::to_string(earlier(sub, part(sub)));
  raw().exec("INSERT INTO tb_ScanningInfo(local_id) VALUES(" + e + ")");
  raw().exec("INSERT INTO tb_PstUploadInfo(local_id, upload_time) VALUES(" + std::to_string(earlier(f, part(f))) +
             ", 7)");
  raw().exec("INSERT INTO tb_SetAsideInfo(remote_id, local_id, type) VALUES(70, " +
             std::to_string(earlier(g, part(g))) + ", 1), (71, -1, 0)");
  raw().exec("INSERT INTO tb_TakenBackInfo(folder_id, name, local_id) VALUES(" + e + ", 'f.txt', " +
             std::to_string(earlier(f, part(f))) + ")");
  raw().exec("INSERT INTO tb_UnlistedInfo(local_id) VALUES(" + e + ")");
  for (int open = 0; open < 2; ++open) {
    reopen();
    db();
    const std::string s = std::to_string(sub);
    EXPECT_EQ(1, count("local_id=" + std::to_string(root) + " AND local_parent=0 AND remote_id=1"));
    EXPECT_EQ(1, count("local_id=" + std::to_string(data) + " AND local_parent=" + std::to_string(root) +
                       " AND remote_id=2"));
    EXPECT_EQ(1, count("local_id=" + s + " AND local_parent=" + std::to_string(data) + " AND remote_id=3"));
    EXPECT_EQ(1, count("local_id=" + std::to_string(f) + " AND local_parent=" + s + " AND remote_id=4"));
    EXPECT_EQ(1, count("local_id=" + std::to_string(g) + " AND local_parent=" + s + " AND remote_id=5"));
    EXPECT_EQ(1, count("local_id=" + std::to_string(h) + " AND local_parent=" + s + " AND remote_id=6"));
    EXPECT_EQ(8, count("1"));
    for (const uint64_t id : gone) {
      const auto now = static_cast<uint64_t>(
          raw().scalar("SELECT local_id FROM tb_LocalInfo WHERE path='gone" + std::to_string(id & 7) + "'"));
      EXPECT_EQ(id & 0xFFFF, platform::inodeOfFileId(now));
      EXPECT_EQ(id >> 48, now & 0x7FFF);
      EXPECT_FALSE(platform::isBareInodeFileId(now));
    }
    EXPECT_EQ(sub, raw().scalar("SELECT local_id FROM tb_ScanningInfo"));
    EXPECT_EQ(f, raw().scalar("SELECT local_id FROM tb_PstUploadInfo WHERE upload_time=7"));
    EXPECT_EQ(g, raw().scalar("SELECT local_id FROM tb_SetAsideInfo WHERE remote_id=70"));
    EXPECT_EQ(-1, raw().scalar("SELECT local_id FROM tb_SetAsideInfo WHERE remote_id=71"));
    EXPECT_EQ(1, raw().scalar("SELECT COUNT(1) FROM tb_TakenBackInfo WHERE folder_id=" + s +
                              " AND local_id=" + std::to_string(f)));
    EXPECT_EQ(sub, raw().scalar("SELECT local_id FROM tb_UnlistedInfo"));
    EXPECT_EQ(4, raw().scalar("SELECT COUNT(1) FROM sqlite_master WHERE type='index' AND name LIKE 'tb_local_idx%'"));
  }
}

// The end of a run: every row that still has work is a counted, listed
// failure (a missing server parent, an upload that carries an error, work
// no pass took); uploading rows among them are pending again; rows that are
// done, excluded, unseen or already failed stay as they are.
TEST_F(BackupLocalDb, AtTheEndOfARunWhatIsStillToDoHasFailed) {
  struct Row {
    int64_t id;
    int opType;
    int error;
    int opAfter;
    int errorAfter;
  };
  const Row rows[] = {
      {10, 8, -9021, 8, -1},      // waiting for a server folder that never came
      {11, 4, -9021, 8, -1},      // uploading, with its folder missing
      {12, 16, 0, 16, -1},        // a folder no pass created
      {13, 4, 0, 8, -1},          // an upload whose result never came
      {14, 0x20, -9520, 0x20, -1},  // a rename whose server parent is gone
      {15, 0, 0, 0, 0},           // done
      {16, 9, -9021, 9, -9021},   // excluded
      {17, 10, -9021, 10, -9021},  // unseen by the walk that runs
      {18, 16, -9008, 16, -9008},  // failed already
      {19, 8, 2, 8, 2},           // vanished
  };
  db();
  insertRow(1, 0, 0, "C:\\Data", 100, 0, 5);
  for (const Row& r : rows) insertRow(r.id, 1, r.id == 12 ? 0 : 1, "n" + std::to_string(r.id), 100, r.opType, -1, r.error, 10);
  ASSERT_EQ(0, db().failUnfinished());
  for (const Row& r : rows) {
    EXPECT_EQ(1, count("local_id=" + std::to_string(r.id) + " AND op_type=" + std::to_string(r.opAfter) +
                       " AND error_code=" + std::to_string(r.errorAfter)))
        << r.id;
  }
  BackupAllTaskInfo info;
  ASSERT_EQ(0, db().getTotalInfo(info, false));
  EXPECT_EQ(7, info.failedCnt);  // the five settled here, the one failed before and the vanished one
  EXPECT_EQ(0, info.leftCnt);
  std::list<BATaskNode> failed;
  ASSERT_EQ(0, db().getFailedNodes(failed, 0, 100));
  std::set<int64_t> listed;
  for (const BATaskNode& n : failed) listed.insert(n.localId);
  EXPECT_EQ((std::set<int64_t>{10, 11, 12, 13, 14, 18, 19}), listed);
  EXPECT_EQ(0, db().getUploadingCnt());
}

// A run ends when nothing is left and its end fails what is: so no row may be
// in a state from which it can neither progress nor be reported. Over every
// work and error a row of the selection can carry, each row with work is
// exactly one of: left and handed out by getNextNode, left and uploading
// (its result comes back), a listed failure, or set aside without a
// failure; the left count is the first two. After the run's
// end nothing is left and every row with work is listed or set aside.
TEST_F(BackupLocalDb, EveryRowWithWorkIsLeftAndTakenOrFailedOrSettled) {
  const int opTypes[] = {0, 4, 8, 16, 32, 64, 96, 72, 68, 136, 128, 10, 66, 9};
  const int errors[] = {0, -9021, -9520, -9412, -1, -9008, 2, 3};
  struct Row {
    int64_t id;
    int opType;
    int error;
  };
  std::vector<Row> rows;
  db();
  insertRow(1, 0, 0, "C:\\Data", 100, 0, 5);
  int64_t id = 100;
  for (int opType : opTypes) {
    for (int error : errors) {
      rows.push_back({id, opType, error});
      insertRow(id, 1, 1, "n" + std::to_string(id), 100, opType, 7, error, 10);
      ++id;
    }
  }
  auto checked = [](const Row& r) { return (r.opType & 3) == 0 && r.opType != 0; };
  auto settled = [](const Row& r) { return r.error == -9412; };
  auto drain = [this] {
    std::set<int64_t> picked;
    BATaskNode n;
    while (db().getNextNodeExcept(n, picked) == 0) {
      if (!picked.insert(n.localId).second) break;
    }
    return picked;
  };
  auto failedList = [this] {
    std::list<BATaskNode> failed;
    EXPECT_EQ(0, db().getFailedNodes(failed, 0, 1000));
    std::set<int64_t> listed;
    for (const BATaskNode& n : failed) listed.insert(n.localId);
    return listed;
  };

  std::set<int64_t> picked = drain();
  std::set<int64_t> listed = failedList();
  long long left = 0;
  for (const Row& r : rows) {
    if (!checked(r)) continue;
    const bool taken = picked.count(r.id) > 0;
    const bool uploading = (r.opType & 4) != 0 && !listed.count(r.id) && !settled(r);
    const int states = (taken ? 1 : 0) + (uploading ? 1 : 0) + (listed.count(r.id) ? 1 : 0) + (settled(r) ? 1 : 0);
    EXPECT_EQ(1, states) << "op " << r.opType << " error " << r.error;
    if (taken || uploading) ++left;
  }
  BackupAllTaskInfo info;
  ASSERT_EQ(0, db().getTotalInfo(info, true));
  EXPECT_EQ(left, info.leftCnt);

  ASSERT_EQ(0, db().failUnfinished());
  ASSERT_EQ(0, db().getTotalInfo(info, true));
  EXPECT_EQ(0, info.leftCnt);
  picked = drain();
  listed = failedList();
  for (const Row& r : rows) {
    if (!checked(r)) continue;
    EXPECT_FALSE(picked.count(r.id)) << "op " << r.opType << " error " << r.error;
    EXPECT_EQ(1, (listed.count(r.id) ? 1 : 0) + (settled(r) ? 1 : 0)) << "op " << r.opType << " error " << r.error;
  }
}

// The same holds after each event that moves a row during a run, applied
// to every state: an upload's result (done, failed, sent from a path that
// changed, its file or folder not found), a transfer the engine dropped
// (the uploader makes its rows pending again), the stall's re-arm and the
// retry at a run's start. A row marked uploading is one that the uploader's
// look for dropped transfers sees.
TEST_F(BackupLocalDb, EveryEventKeepsEachRowWithWorkLeftAndTakenOrFailedOrSettled) {
  const int opTypes[] = {0, 4, 8, 16, 32, 64, 96, 72, 68, 136, 128, 132, 12, 10, 66, 6, 9, 13};
  const int errors[] = {0, -9021, -9520, -9412, -1, -9008, 2, 3};
  struct Event {
    const char* name;
    std::function<void(const std::map<int64_t, int64_t>& rowids)> apply;  // local id: rowid
  };
  auto failAll = [this](int code) {
    return [this, code](const std::map<int64_t, int64_t>& rowids) {
      std::map<int64_t, int> failures;
      for (const auto& r : rowids) failures[r.second] = code;
      ASSERT_EQ(0, db().updateUploadFailed(failures, 0));
    };
  };
  const Event events[] = {
      {"uploaded",
       [this](const std::map<int64_t, int64_t>& rowids) {
         std::map<int64_t, int64_t> done;
         for (const auto& r : rowids) done[r.second] = 100000 + r.first;
         ASSERT_EQ(0, db().updateUploadInfo(done, 0));
       }},
      {"upload failed", failAll(5)},
      {"sent from a path that changed", failAll(0)},
      {"file not found", failAll(2)},
      {"folder not found", failAll(RC_PARENT_MISSING)},
      {"transfer dropped",
       [this](const std::map<int64_t, int64_t>& rowids) {
         std::set<int64_t> ids;
         for (const auto& r : rowids) ids.insert(r.first);
         ASSERT_LE(0, db().pendUploadingRows(ids));
       }},
      {"stall re-armed", [this](const std::map<int64_t, int64_t>&) { ASSERT_EQ(0, db().resumeUpload()); }},
      {"retried at a start", [this](const std::map<int64_t, int64_t>&) { ASSERT_EQ(0, db().resumeFailed({})); }},
  };
  db();
  for (const Event& event : events) {
    SCOPED_TRACE(event.name);
    raw().exec("DELETE FROM tb_LocalInfo");
    insertRow(1, 0, 0, "C:\\Data", 100, 0, 5);
    std::map<int64_t, int64_t> rowids;
    int64_t id = 100;
    for (int opType : opTypes) {
      for (int error : errors) {
        insertRow(id, 1, 1, "n" + std::to_string(id), 100, opType, 7, error, 10);
        rowids[id] = raw().scalar("SELECT rowid FROM tb_LocalInfo WHERE local_id=" + std::to_string(id));
        ++id;
      }
    }
    BackupAllTaskInfo info;
    ASSERT_EQ(0, db().getTotalInfo(info, true));
    event.apply(rowids);

    std::set<int64_t> picked;
    BATaskNode n;
    while (db().getNextNodeExcept(n, picked) == 0 && picked.insert(n.localId).second) {
    }
    std::list<BATaskNode> failed;
    ASSERT_EQ(0, db().getFailedNodes(failed, 0, 1000));
    std::set<int64_t> listed;
    for (const BATaskNode& f : failed) listed.insert(f.localId);
    std::set<int64_t> uploadingRows;
    ASSERT_EQ(0, db().getUploadingRows(uploadingRows));
    long long left = 0;
    for (const auto& r : rowids) {
      const std::string where = "local_id=" + std::to_string(r.first);
      const long long opType = raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE " + where);
      const long long error = raw().scalar("SELECT error_code FROM tb_LocalInfo WHERE " + where);
      if ((opType & 3) != 0 || opType == 0) continue;  // outside the selection, the walk's, or done
      const bool setAside = error == RC_BACKUP_SET_ASIDE;
      const bool taken = picked.count(r.first) > 0;
      const bool isListed = listed.count(r.first) > 0;
      const bool uploading = (opType & BA_OP_UPLOADING) != 0 && !isListed && !setAside;
      EXPECT_EQ(uploading, uploadingRows.count(r.first) > 0 && !isListed && !setAside);
      EXPECT_EQ(1, (taken ? 1 : 0) + (uploading ? 1 : 0) + (isListed ? 1 : 0) + (setAside ? 1 : 0))
          << "op " << opType << " error " << error;
      if (taken || uploading) ++left;
    }
    ASSERT_EQ(0, db().getTotalInfo(info, true));
    EXPECT_EQ(left, info.leftCnt);
  }
}

// The uploader writes a row back through either path with whatever error it
// met; the live counters it moves must agree with a fresh count of the table,
// or a run ends early (left too low) or waits on nothing (too high).
TEST_F(BackupLocalDb, WrittenBackRowsMoveTheLiveCountersAsAFreshCountDoes) {
  const int errors[] = {0, -9021, -9520, -9412, -1, -9008, 2, 3};
  const int works[] = {BA_OP_UPLOAD, BA_OP_FOLDER, BA_OP_RENAME | BA_OP_UPLOAD};
  db();
  for (bool viaWriteBack : {false, true}) {
    for (int work : works) {
      for (int error : errors) {
        SCOPED_TRACE("writeBack " + std::to_string(viaWriteBack) + " work " + std::to_string(work) + " error " +
                     std::to_string(error));
        raw().exec("DELETE FROM tb_LocalInfo");
        insertRow(1, 0, 0, "C:\\Data", 100, 0, 5);
        insertRow(10, 1, work == BA_OP_FOLDER ? 0 : 1, "f", 100, work, -1, 0, 10);
        insertRow(11, 1, 1, "g", 100, BA_OP_UPLOAD, -1, 0, 10);
        BackupAllTaskInfo info;
        ASSERT_EQ(0, db().getTotalInfo(info, true));
        BATaskNode node;
        ASSERT_EQ(0, db().getNextNode(node));
        node.errorCode = error;
        node.remoteId = 70;
        // Not done while it failed; done when it did not.
        const int handed = node.opType;
        node.opType = error == 0 ? 0 : handed;
        ASSERT_EQ(0, viaWriteBack ? db().writeBack(node, handed) : db().updateExInfo(node));
        BackupAllTaskInfo live;
        ASSERT_EQ(0, db().getTotalInfo(live, false));
        BackupAllTaskInfo fresh;
        ASSERT_EQ(0, db().getTotalInfo(fresh, true));
        EXPECT_EQ(fresh.leftCnt, live.leftCnt);
        EXPECT_EQ(fresh.failedCnt, live.failedCnt);
      }
    }
  }
}

// A folder replaced by a file of its name while the service was down; the
// file took the folder's number. The walk meets a file where the row holds a
// folder: the file is new (uploaded, with no server id of the folder's), and
// the folder's row and the rows below it go at the walk's end.
TEST_F(BackupLocalDb, AWalkMeetingAnIdOfTheOtherKindWritesTheNewObjectAsNew) {
  insertRow(1, 0, 0, "C:", 0, 0, 11);
  insertRow(2, 1, 0, "C:\\Data", 0, 0, 22);
  insertRow(5, 2, 0, "C:\\Data\\s", 0, 0, 55);
  insertRow(6, 5, 1, "in.txt", 0, 0, 66);
  ASSERT_EQ(0, db().markExist(true));
  std::list<BATaskNode> nodes{node(2, 1, 0, L"C:\\Data", 0), node(5, 2, 1, L"s", 200, 3)};
  ASSERT_EQ(0, db().addNodes(nodes, {}));
  ASSERT_EQ(0, db().deleteMarkNodes());
  ASSERT_EQ(0, db().markExist(false));
  EXPECT_EQ(1, count("local_id=5"));
  EXPECT_EQ(1, raw().scalar("SELECT type FROM tb_LocalInfo WHERE local_id=5"));
  EXPECT_EQ(BA_OP_UPLOAD, raw().scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=5"));
  EXPECT_EQ(-1, raw().scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=5"));
  EXPECT_EQ(0, count("local_id=6"));
}
