// The task database files: their folder, the detail databases of the groups,
// the orphan cleanup at start and what survives a crash of the process.

#include <csignal>

#include <gtest/gtest.h>

#include "common/transfer/TransCompleteTable.h"
#include "common/transfer/TransDataTable.h"
#include "common/transfer/TransDetailTable.h"
#include "common/transfer/TransRootTable.h"
#include "common/transfer/TransTableMgr.h"
#include "tests/common/test_tables_support.h"

namespace {

using tabletest::detail;
using tabletest::RawDb;
using tabletest::root;
using tabletest::winPath;
using vendrel::test::nativeExists;
using vendrel::test::TempDir;
using vendrel::test::writeFile;

class TableMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = dir_.file("1/2/TransTaskTables"); }

  std::unique_ptr<TransTableMgr> open() {
    return std::unique_ptr<TransTableMgr>(new TransTableMgr(nullptr, winPath(folder_)));
  }
  std::string file(const std::string& name) { return folder_ + "/" + name; }

  // Creates the folder (native path) with its parents.
  static void makeDir(const std::string& native) { ASSERT_EQ(0, Utility::createDirectories(winPath(native))); }

  // A folder where the backup root table's file should be, so it cannot open.
  int mkdirAll() {
    makeDir(file("backup_root_table.db"));
    return 0;
  }

  TempDir dir_;
  std::string folder_;
};

TEST_F(TableMgrTest, TheFolderAndTheFourDatabasesAreCreated) {
  auto mgr = open();
  EXPECT_EQ(0, mgr->init());
  ASSERT_EQ(0, mgr->getRootTable(ATT_Upload)->addNode(root(L"g", 1, 0)));
  ASSERT_TRUE(mgr->getDetailTable(L"g", true));
  // Write-ahead log: a commit costs no disk sync, and a crash of the process
  // keeps every commit.
  for (const char* name :
       {"root_table.db", "backup_root_table.db", "data_table.db", "complete_table.db", "details/g.db"}) {
    ASSERT_TRUE(nativeExists(file(name))) << name;
    EXPECT_EQ("wal", RawDb(file(name)).text("PRAGMA journal_mode")) << name;
  }
  EXPECT_NE(nullptr, mgr->getDataTable());
  EXPECT_NE(nullptr, mgr->getCompleteTable());
  EXPECT_NE(mgr->getRootTable(ATT_BackupAll), mgr->getRootTable(ATT_Upload));
  EXPECT_EQ(mgr->getRootTable(ATT_Download), mgr->getRootTable(ATT_Upload));
  EXPECT_EQ(-1000, TransTableMgr(nullptr, L"").init());
}

// The backup table answers first; a group in neither table has no detail table.
TEST_F(TableMgrTest, DetailTablesCarryTheirGroupsRoot) {
  auto mgr = open();
  ASSERT_EQ(0, mgr->getRootTable(ATT_Upload)->addNode(root(L"both", 1, 0, ATT_Upload)));
  ASSERT_EQ(0, mgr->getRootTable(ATT_BackupAll)->addNode(root(L"both", 1, 0, ATT_BackupAll)));
  ASSERT_EQ(0, mgr->getRootTable(ATT_Upload)->addNode(root(L"normal", 1, 0, ATT_Upload)));

  EXPECT_EQ(nullptr, mgr->getDetailTable(L"nowhere", true));
  EXPECT_FALSE(nativeExists(file("details/nowhere.db")));

  auto both = mgr->getDetailTable(L"both", true);
  ASSERT_TRUE(both);
  ASSERT_EQ(0, both->addNode(detail(L"C:\\x", L"1", 1, 0, 5)));
  std::shared_ptr<st_AsyncTransDetailNode> row;
  ASSERT_EQ(0, both->getNode(L"C:\\x", row));
  ASSERT_TRUE(row->rootNode);
  EXPECT_EQ(ATT_BackupAll, row->rootNode->type);
  EXPECT_EQ(both, mgr->getDetailTable(L"both", false));
  EXPECT_EQ(mgr->getRootTable(ATT_BackupAll), mgr->getRootTableOfGroup(L"both"));
  EXPECT_EQ(mgr->getRootTable(ATT_Upload), mgr->getRootTableOfGroup(L"normal"));
  EXPECT_EQ(nullptr, mgr->getRootTableOfGroup(L""));

  auto normal = mgr->getDetailTable(L"normal", false);
  ASSERT_TRUE(normal);
  EXPECT_NE(normal, mgr->getDetailTable(L"normal", false));  // not cached
  EXPECT_TRUE(nativeExists(file("details/normal.db")));
}

// A cached table still in use keeps its file when removed, and the file goes
// when the last holder lets the table go. An uncached group's file goes at
// once.
TEST_F(TableMgrTest, ATableStillHeldKeepsItsFileUntilItIsReleased) {
  auto mgr = open();
  ASSERT_EQ(0, mgr->getRootTable(ATT_Upload)->addNode(root(L"held", 1, 0)));
  auto held = mgr->getDetailTable(L"held", true);
  ASSERT_TRUE(held);
  std::unique_ptr<TransDetailTable> copy(mgr->createDetailTable(L"held"));  // shares the connection
  ASSERT_TRUE(copy);
  auto reader = mgr->getDetailTable(L"held", false);  // a connection of its own
  ASSERT_TRUE(reader);
  ASSERT_EQ(0, mgr->removeDetailTable(L"held"));
  EXPECT_TRUE(nativeExists(file("details/held.db")));
  EXPECT_EQ(0, held->addNode(detail(L"a", L"p", 1, 0, 1)));  // still usable
  held.reset();
  EXPECT_TRUE(nativeExists(file("details/held.db")));
  EXPECT_EQ(1, copy->getNodesCount(-1));
  copy.reset();
  EXPECT_TRUE(nativeExists(file("details/held.db")));
  EXPECT_EQ(1, reader->getNodesCount(-1));
  reader.reset();
  for (const char* name : {"details/held.db", "details/held.db-wal", "details/held.db-shm"})
    EXPECT_FALSE(nativeExists(file(name))) << name;
  ASSERT_EQ(0, mgr->removeDetailTable(L"held"));  // nothing left to remove

  std::unique_ptr<TransDetailTable> made(mgr->createDetailTable(L"made"));
  ASSERT_TRUE(made);
  made.reset();
  EXPECT_TRUE(nativeExists(file("details/made.db")));
  ASSERT_EQ(0, mgr->removeDetailTable(L"made"));
  EXPECT_FALSE(nativeExists(file("details/made.db")));
  EXPECT_EQ(-1000, mgr->removeDetailTable(L""));
}

// A group that comes back under the same id (as the backup's fixed group
// does) while its ended table is still held keeps the database it now uses.
class TableMgrReuseTest : public TableMgrTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TableMgrReuseTest, AGroupBackUnderItsIdKeepsItsFileWhenTheEndedTableIsReleased) {
  auto mgr = open();
  TransRootTable* roots = mgr->getRootTable(ATT_Upload);
  ASSERT_EQ(0, roots->addNode(root(L"again", 1, 0)));
  auto ended = mgr->getDetailTable(L"again", true);
  ASSERT_TRUE(ended);
  ASSERT_EQ(0, roots->deleteNode(L"again"));
  ASSERT_EQ(0, mgr->removeDetailTable(L"again"));

  ASSERT_EQ(0, roots->addNode(root(L"again", 1, 0)));
  auto back = mgr->getDetailTable(L"again", true);
  ASSERT_TRUE(back);
  ASSERT_EQ(0, back->addNode(detail(L"b", L"p", 1, 0, 1)));
  if (GetParam()) {  // the service stops before the ended table is let go
    back.reset();
    mgr.reset();
  }
  ended.reset();
  ASSERT_TRUE(nativeExists(file("details/again.db")));
  EXPECT_EQ("1", RawDb(file("details/again.db")).text("SELECT count(*) FROM tb_trans_detail"));
  back.reset();

  if (!mgr) mgr = open();
  ASSERT_EQ(0, mgr->removeDetailTable(L"again"));
  EXPECT_FALSE(nativeExists(file("details/again.db")));
}

INSTANTIATE_TEST_SUITE_P(StopFirst, TableMgrReuseTest, ::testing::Bool());

TEST_F(TableMgrTest, RemovingATypesDetailTables) {
  auto mgr = open();
  TransRootTable* roots = mgr->getRootTable(ATT_Upload);
  ASSERT_EQ(0, roots->addNodes(
                   {root(L"u1", 1, 0, ATT_Upload), root(L"u2", 1, 0, ATT_Upload), root(L"d1", 1, 0, ATT_Download)}));
  for (const wchar_t* group : {L"u1", L"u2", L"d1"}) {
    ASSERT_TRUE(mgr->getDetailTable(group, false));
  }
  ASSERT_EQ(0, mgr->removeDetailTables(ATT_Upload));
  EXPECT_FALSE(nativeExists(file("details/u1.db")));
  EXPECT_FALSE(nativeExists(file("details/u2.db")));
  EXPECT_TRUE(nativeExists(file("details/d1.db")));
  EXPECT_EQ(0, mgr->removeDetailTables(ATT_Office));
}

// Group ids become file names: ids that could leave "details" are refused,
// and nothing is created or deleted outside it.
TEST_F(TableMgrTest, GroupIdsThatLeaveTheDetailsFolderAreRefused) {
  auto mgr = open();
  makeDir(file("details/x"));
  writeFile(file("victim.db"), "keep");
  writeFile(file("details/x/victim.db"), "keep");
  for (const wchar_t* bad : {L"..\\victim", L"../victim", L"x\\victim", L"x/victim", L"..", L"a..b"}) {
    ASSERT_EQ(0, mgr->getRootTable(ATT_Upload)->addNode(root(bad, 1, 0)));
    EXPECT_EQ(nullptr, mgr->getDetailTable(bad, true));
    EXPECT_EQ(nullptr, mgr->createDetailTable(bad));
    EXPECT_EQ(-1000, mgr->removeDetailTable(bad));
  }
  EXPECT_EQ(0, mgr->removeDetailTables(ATT_Upload));
  EXPECT_EQ("keep", vendrel::test::readFile(file("victim.db")));
  EXPECT_EQ("keep", vendrel::test::readFile(file("details/x/victim.db")));
  EXPECT_FALSE(nativeExists(file("..victim.db")));
  EXPECT_FALSE(TransTableMgr::isValidGroupId(std::wstring(L"a\0b", 3)));
  EXPECT_TRUE(TransTableMgr::isValidGroupId(L"6f1c.it's-v2"));

  std::unique_ptr<TransDetailTable> quoted(mgr->createDetailTable(L"it's"));
  ASSERT_TRUE(quoted);
  EXPECT_TRUE(nativeExists(file("details/it's.db")));
}

// At start, detail databases and their journals without a root row go; live
// groups stay, their ids with dots included.
TEST_F(TableMgrTest, OrphanDetailDatabasesAreRemoved) {
  {
    auto mgr = open();
    ASSERT_EQ(0, mgr->getRootTable(ATT_Upload)->addNode(root(L"live.v2", 1, 0)));
    ASSERT_EQ(0, mgr->getRootTable(ATT_BackupAll)->addNode(root(L"backup_all_group", 1, 0, ATT_BackupAll)));
  }
  makeDir(file("details"));
  for (const char* name : {"live.v2.db", "live.v2.db-journal", "live.v2.db-wal", "backup_all_group.db", "orphan.db",
                           "orphan.db-journal", "orphan.db-wal", "orphan.db-shm", "a.b.db", "live.db"}) {
    writeFile(file(std::string("details/") + name), "x");
  }
  auto mgr = open();
  EXPECT_EQ(0, mgr->removeOrphanDetailTables());
  for (const char* kept : {"live.v2.db", "live.v2.db-journal", "live.v2.db-wal", "backup_all_group.db"}) {
    EXPECT_TRUE(nativeExists(file(std::string("details/") + kept))) << kept;
  }
  for (const char* gone : {"orphan.db", "orphan.db-journal", "orphan.db-wal", "orphan.db-shm", "a.b.db", "live.db"}) {
    EXPECT_FALSE(nativeExists(file(std::string("details/") + gone))) << gone;
  }
}

TEST_F(TableMgrTest, WithoutABackupRootTableNoGroupHasARootTable) {
  ASSERT_EQ(0, mkdirAll());
  auto mgr = open();
  EXPECT_EQ(nullptr, mgr->getRootTable(ATT_BackupAll));
  ASSERT_EQ(0, mgr->getRootTable(ATT_Upload)->addNode(root(L"g", 1, 0)));
  EXPECT_EQ(nullptr, mgr->getRootTableOfGroup(L"g"));
}

// Every committed row is there again after the process died without closing
// anything.
TEST_F(TableMgrTest, CommittedRowsSurviveACrash) {
  EXPECT_EXIT(
      {
        TransTableMgr* mgr = new TransTableMgr(nullptr, winPath(folder_));
        mgr->getRootTable(ATT_Upload)->addNodes({root(L"g1", 1, 0), root(L"g2", 2, 1)});
        mgr->getRootTable(ATT_BackupAll)->addNode(root(L"backup_all_group", 1, 0, ATT_BackupAll));
        std::unique_ptr<TransDetailTable> details(mgr->createDetailTable(L"g1"));
        details->addNodes({detail(L"C:\\a", L"1", 1, 0, 3), detail(L"C:\\b", L"1", 1, 8, 4)});
        auto data = std::make_shared<st_AsyncTransDataNode>();
        data->groupId = L"g2";
        data->source = L"C:\\g2";
        data->mtime = 99;
        mgr->getDataTable()->replaceNode(data);
        auto done = std::make_shared<st_AsyncTransCompleteNode>();
        done->groupId = L"old";
        done->type = ATT_Upload;
        mgr->getCompleteTable()->addNode(done);
        raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");

  auto mgr = open();
  std::list<std::shared_ptr<st_AsyncTransRootNode>> roots;
  ASSERT_EQ(0, mgr->getRootTable(ATT_Upload)->getNodes(ATT_Upload, roots, nullptr));
  EXPECT_EQ(2u, roots.size());
  EXPECT_EQ(1, mgr->getRootTable(ATT_BackupAll)->getNodesCount(ATT_BackupAll));
  auto details = mgr->getDetailTable(L"g1", true);
  ASSERT_TRUE(details);
  EXPECT_EQ(2, details->getNodesCount(1));
  std::shared_ptr<st_AsyncTransDataNode> data;
  ASSERT_EQ(0, mgr->getDataTable()->getNode(L"g2", L"C:\\g2", data));
  EXPECT_EQ(99, data->mtime);
  std::shared_ptr<st_AsyncTransCompleteNode> done;
  EXPECT_EQ(0, mgr->getCompleteTable()->getNode(L"old", done));
  EXPECT_EQ(0, mgr->removeOrphanDetailTables());
  EXPECT_TRUE(nativeExists(file("details/g1.db")));
}

// A crash leaves a group's log beside its detail database; deleting the group
// deletes the log too, cached or not, and a new group of the same name starts
// empty.
TEST_F(TableMgrTest, DeletingAGroupDeletesItsLogFiles) {
  EXPECT_EXIT(
      {
        TransTableMgr* mgr = new TransTableMgr(nullptr, winPath(folder_));
        mgr->getRootTable(ATT_Upload)->addNodes({root(L"g1", 1, 0), root(L"g2", 1, 0)});
        for (const wchar_t* group : {L"g1", L"g2"}) {
          TransDetailTable* details = mgr->createDetailTable(group);  // left open
          details->addNode(detail(L"C:\\ghost", L"1", 1, 0, 3));
        }
        raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  for (const char* name : {"details/g1.db-wal", "details/g2.db-wal"}) {
    ASSERT_TRUE(nativeExists(file(name))) << name;
  }

  auto mgr = open();
  ASSERT_TRUE(mgr->getDetailTable(L"g2", true));  // cached, then removed
  ASSERT_EQ(0, mgr->removeDetailTable(L"g1"));
  ASSERT_EQ(0, mgr->removeDetailTable(L"g2"));
  for (const char* group : {"g1", "g2"}) {
    for (const char* suffix : {".db", ".db-wal", ".db-shm", ".db-journal"}) {
      const std::string name = std::string("details/") + group + suffix;
      EXPECT_FALSE(nativeExists(file(name))) << name;
    }
  }

  std::unique_ptr<TransDetailTable> again(mgr->createDetailTable(L"g1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(0, again->getNodesCount(-1));
}

}  // namespace
