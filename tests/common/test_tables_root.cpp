// The root task table in its two cache modes on real database files.

#include <gtest/gtest.h>

#include "common/transfer/TransRootTable.h"
#include "tests/common/test_tables_support.h"

namespace {

using tabletest::RawDb;
using tabletest::root;
using tabletest::winPath;
using vendrel::test::TempDir;
using RootList = std::list<std::shared_ptr<st_AsyncTransRootNode>>;

class RootTableTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.file("root_table.db"); }

  std::unique_ptr<TransRootTable> open(int mode) {
    std::unique_ptr<TransRootTable> table(new TransRootTable(nullptr, winPath(path_)));
    EXPECT_EQ(0, table->create(mode));
    return table;
  }

  // Group ids of the stored rows in id order.
  std::wstring storedOrder() {
    RawDb raw(path_);
    std::wstring ids;
    for (CppSQLite3Query q = raw.db().execQuery("select groupId from tb_trans_root order by id"); !q.eof();
         q.nextRow()) {
      ids += Utility::utf8ToWide(q.getStringField(0)) + L",";
    }
    return ids;
  }

  long long stored(const std::string& sql) { return RawDb(path_).scalar(sql); }

  static std::wstring groups(const RootList& list) {
    std::wstring ids;
    for (const auto& n : list) {
      ids += n->groupId + L",";
    }
    return ids;
  }

  TempDir dir_;
  std::string path_;
};

// Mode 1 keeps every row in memory: changes reach the file only at the flush,
// which rewrites the rows with new ids in cache order.
TEST_F(RootTableTest, TheFullCacheWritesOnlyWhenFlushed) {
  {
    auto seed = open(ROOT_CACHE_PARTIAL);
    ASSERT_EQ(0, seed->addNodes({root(L"a", 1), root(L"b", 1), root(L"c", 8)}));
  }
  const long long firstIdOfB = stored("select id from tb_trans_root where groupId='b'");

  auto table = open(ROOT_CACHE_FULL);
  EXPECT_EQ(3, table->getNodesCount(ATT_Download));  // the mask is not applied
  ASSERT_EQ(0, table->updateStatus(L"b", 16));
  ASSERT_EQ(0, table->updateStatusAndErrorCode(L"a", 16, -9002));
  ASSERT_EQ(0, table->updateTransedSizeAndSize(L"c", 10, 100));
  EXPECT_EQ(0, stored("select count(*) from tb_trans_root where status=16"));

  std::shared_ptr<st_AsyncTransRootNode> b;
  ASSERT_EQ(0, table->getNode(L"b", b, false));
  EXPECT_EQ(16, b->status);
  EXPECT_EQ(-9301, table->getNode(L"missing", b, true));

  ASSERT_EQ(0, table->flushCache());
  EXPECT_EQ(2, stored("select count(*) from tb_trans_root where status=16"));
  EXPECT_EQ(-9002, stored("select errorCode from tb_trans_root where groupId='a'"));
  EXPECT_EQ(10, stored("select transedSize from tb_trans_root where groupId='c'"));
  EXPECT_EQ(L"a,b,c,", storedOrder());
  EXPECT_GT(stored("select id from tb_trans_root where groupId='b'"), firstIdOfB);

  // A clean cache writes nothing.
  RawDb(path_).exec("update tb_trans_root set status=2 where groupId='a'");
  ASSERT_EQ(0, table->flushCache());
  EXPECT_EQ(2, stored("select status from tb_trans_root where groupId='a'"));
}

TEST_F(RootTableTest, ADuplicateGroupIsRefusedInBothModes) {
  for (int mode : {ROOT_CACHE_FULL, ROOT_CACHE_PARTIAL}) {
    TempDir dir;
    path_ = dir.file("root.db");
    auto table = open(mode);
    ASSERT_EQ(0, table->addNode(root(L"g", 1)));
    EXPECT_EQ(-9302, table->addNode(root(L"g", 1))) << mode;
    EXPECT_EQ(-9302, table->addNodes({root(L"x", 1), root(L"g", 1)})) << mode;
    RootList listed;
    table->getNodes(ATT_Upload, listed, nullptr);
    // Mode 1 keeps what came before the duplicate; mode 2 rolls the batch back.
    EXPECT_EQ(mode == ROOT_CACHE_FULL ? L"g,x," : L"g,", groups(listed)) << mode;
    EXPECT_EQ(1, stored("select count(*) from tb_trans_root"));
  }
}

// Progress of a cached group stays in memory until the flush and never
// passes the size; an uncached group changes only while it stays below.
TEST_F(RootTableTest, ProgressNeverPassesTheSize) {
  auto table = open(ROOT_CACHE_PARTIAL);
  ASSERT_EQ(0, table->addNodes({root(L"cached", 1, 1, ATT_Upload, 100), root(L"plain", 1, 1, ATT_Upload, 100)}));
  std::shared_ptr<st_AsyncTransRootNode> cached;
  ASSERT_EQ(0, table->getNode(L"cached", cached, true));

  ASSERT_EQ(0, table->updateTransedSizeAndSize(L"cached", 60, 0));
  ASSERT_EQ(0, table->updateTransedSizeAndSize(L"cached", 60, 0));
  EXPECT_EQ(100, cached->transedSize);
  ASSERT_EQ(0, table->updateTransedSizeAndSize(L"cached", 0, -30));
  EXPECT_EQ(70, cached->size);
  EXPECT_EQ(70, cached->transedSize);
  EXPECT_EQ(0, stored("select transedSize from tb_trans_root where groupId='cached'"));

  ASSERT_EQ(0, table->updateTransedSizeAndSize(L"plain", 40, 0));
  ASSERT_EQ(0, table->updateTransedSizeAndSize(L"plain", 60, 0));  // would reach the size: refused
  EXPECT_EQ(40, stored("select transedSize from tb_trans_root where groupId='plain'"));

  ASSERT_EQ(0, table->flushCache());
  EXPECT_EQ(70, stored("select transedSize from tb_trans_root where groupId='cached'"));
  EXPECT_EQ(70, stored("select size from tb_trans_root where groupId='cached'"));
}

// Adding to the size changes the cached record and the row together and
// gives the new size; an uncached group changes its row only.
TEST_F(RootTableTest, AddSizeAddsToTheCachedRecordAndTheRow) {
  auto table = open(ROOT_CACHE_PARTIAL);
  ASSERT_EQ(0, table->addNodes({root(L"cached", 0, 1, ATT_Download, 100), root(L"plain", 0, 1, ATT_Download, 5)}));
  std::shared_ptr<st_AsyncTransRootNode> cached;
  ASSERT_EQ(0, table->getNode(L"cached", cached, true));

  int64_t total = 0;
  ASSERT_EQ(0, table->addSize(L"cached", 20, &total));
  ASSERT_EQ(0, table->addSize(L"cached", 30, &total));
  EXPECT_EQ(150, total);
  EXPECT_EQ(150, cached->size);
  EXPECT_EQ(150, stored("select size from tb_trans_root where groupId='cached'"));

  ASSERT_EQ(0, table->addSize(L"plain", 7, &total));
  EXPECT_EQ(12, total);
  EXPECT_EQ(12, stored("select size from tb_trans_root where groupId='plain'"));
  EXPECT_EQ(-9301, table->addSize(L"missing", 7, &total));

  // The full cache writes at the flush.
  table.reset();
  auto full = open(ROOT_CACHE_FULL);
  ASSERT_EQ(0, full->addSize(L"plain", 8, &total));
  EXPECT_EQ(20, total);
  EXPECT_EQ(12, stored("select size from tb_trans_root where groupId='plain'"));
  ASSERT_EQ(0, full->flushCache());
  EXPECT_EQ(20, stored("select size from tb_trans_root where groupId='plain'"));
}

// Two running folder groups and a running single file in the cache, five
// waiting groups: four threads take the two folders and one waiting group.
TEST_F(RootTableTest, TopNodesCountARunningFileAsOneThread) {
  {
    auto seed = open(ROOT_CACHE_PARTIAL);
    RootList rows = {root(L"f1", 2, 0), root(L"file", 2, 1), root(L"f2", 2, 0)};
    for (int i = 1; i <= 5; ++i) {
      rows.push_back(root(L"w" + std::to_wstring(i), 1));
    }
    ASSERT_EQ(0, seed->addNodes(rows));
  }
  auto full = open(ROOT_CACHE_FULL);
  RootList out;
  ASSERT_EQ(0, full->getTopNodes(out, 4));
  EXPECT_EQ(L"f1,f2,w1,", groups(out));
  full.reset();

  // The same in mode 2, after the refill query brought the rows into memory.
  auto partial = open(ROOT_CACHE_PARTIAL);
  out.clear();
  ASSERT_EQ(0, partial->getTopNodes(out, 4));
  EXPECT_EQ(L"f1,f2,w1,", groups(out));
  out.clear();
  ASSERT_EQ(0, partial->getTopNodes(out, 4));
  EXPECT_EQ(L"f1,f2,w1,", groups(out));
}

TEST_F(RootTableTest, TopNodesOfAnEmptyOrFullyBusyTable) {
  auto table = open(ROOT_CACHE_PARTIAL);
  RootList out;
  EXPECT_EQ(-9301, table->getTopNodes(out, 3));
  ASSERT_EQ(0, table->addNodes({root(L"r1", 2), root(L"r2", 2), root(L"paused", 8)}));
  std::shared_ptr<st_AsyncTransRootNode> held1;
  std::shared_ptr<st_AsyncTransRootNode> held2;
  ASSERT_EQ(0, table->getNode(L"r1", held1, true));
  ASSERT_EQ(0, table->getNode(L"r2", held2, true));
  EXPECT_EQ(0, table->getTopNodes(out, 3));
  EXPECT_TRUE(out.empty());
  auto full = TransRootTable(nullptr, winPath(dir_.file("empty_full.db")));
  ASSERT_EQ(0, full.create(ROOT_CACHE_FULL));
  EXPECT_EQ(-9301, full.getTopNodes(out, 3));
}

// A running single file that is cached and comes back from the refill query
// occupies one thread, not two; the count stops at zero instead of wrapping.
TEST_F(RootTableTest, ARunningFileIsCountedOnce) {
  auto table = open(ROOT_CACHE_PARTIAL);
  ASSERT_EQ(0, table->addNodes({root(L"running", 2), root(L"w1", 1), root(L"w2", 1), root(L"w3", 1)}));
  std::shared_ptr<st_AsyncTransRootNode> held;
  ASSERT_EQ(0, table->getNode(L"running", held, true));
  RootList out;
  ASSERT_EQ(0, table->getTopNodes(out, 2));
  EXPECT_EQ(L"w1,", groups(out));

  // More running single files than threads: nothing is handed out.
  TempDir other;
  path_ = other.file("root.db");
  auto busy = open(ROOT_CACHE_PARTIAL);
  RootList rows = {root(L"r1", 2), root(L"r2", 2), root(L"r3", 2)};
  for (int i = 0; i < 10; ++i) {
    rows.push_back(root(L"w" + std::to_wstring(i), 1));
  }
  ASSERT_EQ(0, busy->addNodes(rows));
  out.clear();
  ASSERT_EQ(0, busy->getTopNodes(out, 1));
  EXPECT_TRUE(out.empty()) << std::string(Utility::wideToUtf8(groups(out)));
}

TEST_F(RootTableTest, TheScannerTakesTheOldestGroupToList) {
  auto table = open(ROOT_CACHE_PARTIAL);
  auto listed = root(L"listed", 1, 0);
  auto paused = root(L"paused", 8, 0);
  paused->statusEx = ROOT_STATUSEX_SCAN;
  auto first = root(L"first", 2, 0);
  first->statusEx = ROOT_STATUSEX_SCAN | ROOT_STATUSEX_ADDING;
  auto second = root(L"second", 1, 0);
  second->statusEx = ROOT_STATUSEX_SCAN;
  ASSERT_EQ(0, table->addNodes({listed, paused, first, second}));
  std::shared_ptr<st_AsyncTransRootNode> out;
  ASSERT_EQ(0, table->getTopScanNode(out));
  EXPECT_EQ(L"first", out->groupId);
  ASSERT_EQ(0, table->removeStatusEx(L"first", ROOT_STATUSEX_SCAN));
  ASSERT_EQ(0, table->getTopScanNode(out));
  EXPECT_EQ(L"second", out->groupId);
  EXPECT_EQ(4, stored("select statusEx from tb_trans_root where groupId='first'"));
}

TEST_F(RootTableTest, StatusChangesAndQueries) {
  auto table = open(ROOT_CACHE_PARTIAL);
  ASSERT_EQ(0, table->addNodes({root(L"u1", 2), root(L"u2", 8), root(L"d1", 2, 0, ATT_Download)}));
  int bits = 0;
  ASSERT_EQ(0, table->getStatus(ATT_Upload, &bits));
  EXPECT_EQ(2 | 8, bits);
  EXPECT_EQ(2, table->getNodesCount(ATT_Upload));

  RootList running;
  TaskPage one{1, 1};
  ASSERT_EQ(0, table->getNodes(running, &one));
  EXPECT_EQ(1u, running.size());

  EXPECT_FALSE(table->restoreRunningTask(L"missing"));
  EXPECT_TRUE(table->restoreRunningTask(L"u1"));
  ASSERT_EQ(0, table->updateStatus());  // every running row back to waiting
  EXPECT_EQ(0, stored("select count(*) from tb_trans_root where status=2"));
  ASSERT_EQ(0, table->updateStatus(ATT_Download, 16));
  ASSERT_EQ(0, table->addStatusEx(L"u2"));
  ASSERT_EQ(0, table->updateSize(L"u2", 1LL << 41));
  EXPECT_EQ(16, stored("select status from tb_trans_root where groupId='d1'"));
  EXPECT_EQ(4, stored("select statusEx from tb_trans_root where groupId='u2'"));
  EXPECT_EQ(1LL << 41, stored("select size from tb_trans_root where groupId='u2'"));

  ASSERT_EQ(0, table->deleteNodes(ATT_Download));
  ASSERT_EQ(0, table->deleteNode(L"u1"));
  ASSERT_EQ(0, table->deleteNode(L"missing"));
  RootList rest;
  ASSERT_EQ(0, table->getNodes(ATT_Upload | ATT_Download, rest, nullptr));
  EXPECT_EQ(L"u2,", groups(rest));
  EXPECT_EQ(-9301, table->getNodes(ATT_Download, rest, nullptr));
  EXPECT_EQ(-9201, TransRootTable().getNodesCount(1));
}

// The lists hand out copies: the scheduler, the scanner and request threads
// read them while transfer threads change the cached records under the
// table's lock. A record given to addNode is not the cached one either.
TEST_F(RootTableTest, ListedRecordsAreCopiesOfTheCachedOnes) {
  for (int mode : {ROOT_CACHE_FULL, ROOT_CACHE_PARTIAL}) {
    TempDir dir;
    path_ = dir.file("root.db");
    auto table = open(mode);
    auto added = root(L"f", 2, 0, ATT_Upload, 100);
    ASSERT_EQ(0, table->addNode(added));
    ASSERT_EQ(0, table->addNode(root(L"w", 1, 0, ATT_Upload, 100)));
    RootList top;
    RootList byType;
    RootList running;
    ASSERT_EQ(0, table->getTopNodes(top, 4)) << mode;
    ASSERT_EQ(0, table->getNodes(ATT_Upload, byType, nullptr)) << mode;
    ASSERT_EQ(0, table->getNodes(running, nullptr)) << mode;
    ASSERT_EQ(L"f,w,", groups(top)) << mode;
    // A change makes the partial cache flush and drop the records nobody
    // holds; the refill query then finds the groups already handed out.
    ASSERT_EQ(0, table->updateStatus(L"w", ATS_Waiting));
    RootList again;
    ASSERT_EQ(0, table->getTopNodes(again, 4)) << mode;
    EXPECT_EQ(L"f,w,", groups(again)) << mode;

    ASSERT_EQ(0, table->updateTransedSizeAndSize(L"f", 10, 0));
    ASSERT_EQ(0, table->updateStatusAndErrorCode(L"f", ATS_Failed, -9002));
    ASSERT_EQ(0, table->updateStatus(L"w", ATS_Paused));

    for (const RootList* list : {&top, &byType, &running}) {
      for (const auto& n : *list) {
        EXPECT_EQ(n->groupId == L"f" ? ATS_Running : ATS_Waiting, n->status) << mode;
        EXPECT_EQ(0, n->transedSize) << mode;
        EXPECT_EQ(0, n->errorCode) << mode;
      }
    }
    EXPECT_EQ(ATS_Running, added->status) << mode;
    std::shared_ptr<st_AsyncTransRootNode> now;
    ASSERT_EQ(0, table->getNode(L"f", now, false));
    EXPECT_EQ(ATS_Failed, now->status) << mode;
    EXPECT_EQ(-9002, now->errorCode) << mode;
    EXPECT_EQ(10, now->transedSize) << mode;
  }
}

// Texts go into the statements as values: an apostrophe in a group id or a
// path round-trips and selects only its own row.
TEST_F(RootTableTest, ApostrophesInGroupsAndPathsRoundTrip) {
  auto table = open(ROOT_CACHE_PARTIAL);
  auto node = root(L"it's", 1);
  node->source = L"C:\\O'Brien\\x' OR '1'='1";
  ASSERT_EQ(0, table->addNodes({node, root(L"other", 1)}));
  ASSERT_EQ(0, table->updateStatus(L"it's", 8));
  std::shared_ptr<st_AsyncTransRootNode> back;
  ASSERT_EQ(0, table->getNode(L"it's", back, false));
  EXPECT_EQ(node->source, back->source);
  EXPECT_EQ(8, back->status);
  ASSERT_EQ(0, table->getNode(L"other", back, false));
  EXPECT_EQ(1, back->status);
  ASSERT_EQ(0, table->deleteNode(L"it' OR '1'='1"));
  EXPECT_EQ(2, stored("select count(*) from tb_trans_root"));
}

}  // namespace
