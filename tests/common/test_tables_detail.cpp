// The detail task table of one group on a real database file: plain rows,
// pending parents and the virtual parents of batch pre-upload.

#include <gtest/gtest.h>

#include "common/transfer/TransDetailTable.h"
#include "tests/common/test_tables_support.h"

namespace {

using tabletest::detail;
using tabletest::RawDb;
using tabletest::winPath;
using vendrel::test::TempDir;
using DetailList = std::list<std::shared_ptr<st_AsyncTransDetailNode>>;

// 100 * 1024 * 1024 bytes. The bound for a small file is exclusive: a waiting row of kMiB100 - 1
// bytes can become a virtual parent, a row of exactly kMiB100 cannot.
const int64_t kMiB100 = 104857600;

// Each test starts with an empty table in a folder of its own. Changes go through table_, and
// results are checked twice over: by the table's own getters and by plain SQL on the same file,
// which shows what was really stored.
class DetailTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("details/group.db");
    rootNode_ = tabletest::root(L"group", 1, 0);
    table_.reset(new TransDetailTable(nullptr, winPath(path_)));
    // A fatal failure here makes gtest skip the test body, so no test runs on a table that did not
    // open.
    ASSERT_EQ(0, table_->create(rootNode_));
  }

  long long stored(const std::string& sql) { return RawDb(path_).scalar(sql); }
  // The source is pasted between quotes as it stands, so a name with an apostrophe would break the
  // statement. Rows such as "it's" are checked through getNode instead.
  int statusExOf(const std::string& source) {
    return static_cast<int>(stored("select statusEx from tb_trans_detail where source='" + source + "'"));
  }

  // One joined string lets a single comparison check the names, their number and their order. Each
  // name is followed by a comma, so an empty list gives an empty string.
  static std::wstring sources(const DetailList& list) {
    std::wstring out;
    for (const auto& n : list) {
      out += n->source + L",";
    }
    return out;
  }

  // Members are destroyed in reverse order, so table_ goes before the folder that holds its
  // database.
  TempDir dir_;
  std::string path_;
  std::shared_ptr<st_AsyncTransRootNode> rootNode_;
  std::unique_ptr<TransDetailTable> table_;
};

TEST_F(DetailTableTest, CreateMakesTheDetailsFolder) {
  EXPECT_TRUE(vendrel::test::nativeExists(dir_.file("details")));
  EXPECT_EQ(-1000, TransDetailTable(nullptr, L"").create(nullptr));
  EXPECT_EQ(-9201, TransDetailTable().getScanNodesCount());
}

// Only waiting rows with statusEx exactly 0 or 8 are scheduled, and a size
// limit is exclusive.
TEST_F(DetailTableTest, TopNodesAreReadyWaitingRowsBelowTheLimit) {
  // statusEx is a set of bits: 1 waits for a parent, 2 is still to be scanned, 8 marks a virtual
  // parent. So 3 is a scan row and 9 a virtual parent that both still wait.
  ASSERT_EQ(0, table_->addNodes({detail(L"ready", L"p", 1, 0, 10), detail(L"wait", L"p", 1, 1, 10),
                                 detail(L"scan", L"p", 1, 2, 0, 0), detail(L"scanwait", L"p", 1, 3, 0, 0),
                                 detail(L"virtual", L"p", 1, 8, 10), detail(L"virtualwait", L"p", 1, 9, 10),
                                 detail(L"paused", L"p", 8, 0, 10), detail(L"failed", L"p", 16, 0, 10),
                                 detail(L"exact", L"p", 1, 0, 1048576), detail(L"big", L"p", 1, 0, 1LL << 33)}));
  DetailList out;
  // A limit of 0 means no size limit: even the row of 1LL << 33 bytes, too large for 32 bits, is
  // returned.
  ASSERT_EQ(0, table_->getTopNodes(out, 0, 100));
  EXPECT_EQ(L"ready,virtual,exact,big,", sources(out));
  // Compares pointers: the nodes share the root object given to create, not a copy of it.
  EXPECT_EQ(rootNode_, out.front()->rootNode);

  out.clear();
  ASSERT_EQ(0, table_->getTopNodes(out, 1048576, 100));
  EXPECT_EQ(L"ready,virtual,", sources(out));
  out.clear();
  ASSERT_EQ(0, table_->getTopNodes(out, 0, 1));
  EXPECT_EQ(1u, out.size());

  std::shared_ptr<st_AsyncTransDetailNode> scan;
  // The row with statusEx 3 is passed over while it waits for its parent, yet getScanNodesCount
  // below counts it, which makes 2.
  ASSERT_EQ(0, table_->getTopScanNode(scan));
  EXPECT_EQ(L"scan", scan->source);
  EXPECT_EQ(2, table_->getScanNodesCount());
  EXPECT_EQ(8, table_->getNodesCount(1));
  // The argument is a mask of statuses: 8 | 16 counts the paused and the failed row together.
  EXPECT_EQ(2, table_->getNodesCount(8 | 16));
}

TEST_F(DetailTableTest, AnEmptyTableHasNothingToDo) {
  DetailList out;
  EXPECT_EQ(-9301, table_->getTopNodes(out, 0, 5));
  std::shared_ptr<st_AsyncTransDetailNode> node;
  EXPECT_EQ(-9301, table_->getTopScanNode(node));
  EXPECT_EQ(-9301, table_->getNode(L"", node));
  EXPECT_EQ(-9301, table_->getNode(L"missing", node));
  EXPECT_EQ(-9301, table_->getNodes(out, nullptr));
  EXPECT_FALSE(table_->restoreRunningTask());
  EXPECT_FALSE(table_->isError());
}

// A group is an error group when its rows that do not wait for a parent have
// all failed, some possibly paused.
TEST_F(DetailTableTest, IsErrorLooksAtRowsThatDoNotWaitForAParent) {
  // The rows {16,0} and {1,1} give true, because the second is left out and all that remains has
  // failed. With {1,0} the second row is ready to run, so the group is not in error. A paused row
  // alone is not enough: at least one must have failed.
  struct Case {
    std::vector<std::pair<int, int>> rows;  // status, statusEx
    bool expected;
  } cases[] = {
      {{{16, 0}, {16, 0}}, true}, {{{16, 0}, {8, 0}}, true},  {{{16, 0}, {1, 1}}, true},  // the waiting row waits for
                                                                                          // its parent
      {{{16, 0}, {1, 0}}, false}, {{{16, 0}, {2, 8}}, false}, {{{8, 0}}, false},         {{{1, 1}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    TempDir dir;
    TransDetailTable table(nullptr, winPath(dir.file("g.db")));
    ASSERT_EQ(0, table.create(nullptr));
    DetailList rows;
    for (const auto& r : c.rows) {
      // The list's current length makes each source unique (s0, s1); a repeated one would make
      // addNodes refuse them all.
      rows.push_back(detail(L"s" + std::to_wstring(rows.size()), L"p", r.first, r.second, 1));
    }
    ASSERT_EQ(0, table.addNodes(rows));
    EXPECT_EQ(c.expected, table.isError()) << "case " << n;
    ++n;
  }
}

TEST_F(DetailTableTest, ADuplicateSourceInsertsNothing) {
  ASSERT_EQ(0, table_->addNode(detail(L"C:\\a", L"p", 1, 0, 1)));
  // The parent differs, but the source alone decides what is a duplicate.
  EXPECT_EQ(-9300, table_->addNode(detail(L"C:\\a", L"q", 1, 0, 1)));
  // C:\b is new and comes first, yet it is not kept either: the call stores all its rows or none,
  // so the count stays at 1.
  EXPECT_EQ(-9300, table_->addNodes({detail(L"C:\\b", L"p", 1, 0, 1), detail(L"C:\\a", L"p", 1, 0, 1)}));
  EXPECT_EQ(1, stored("select count(*) from tb_trans_detail"));
  EXPECT_EQ(0, table_->addNodes({}));
}

TEST_F(DetailTableTest, RowChangesByStatusAndSource) {
  ASSERT_EQ(0, table_->addNodes(
                   {detail(L"it's", L"p", 2, 2, 10, 0), detail(L"b", L"p", 2, 0, 10), detail(L"c", L"p", 16, 0, 10)}));
  EXPECT_TRUE(table_->restoreRunningTask());
  EXPECT_EQ(0, stored("select count(*) from tb_trans_detail where status=2"));
  ASSERT_EQ(0, table_->removeStatusEx(L"it's"));
  // The size is added to the stored one, not put in its place: 10 becomes 10 + (1LL << 35).
  ASSERT_EQ(0, table_->updateSize(L"it's", 1LL << 35));
  ASSERT_EQ(0, table_->updateStatusAndErrorCode(L"b", 16, -9003));
  std::shared_ptr<st_AsyncTransDetailNode> node;
  ASSERT_EQ(0, table_->getNode(L"it's", node));
  EXPECT_EQ(0, node->statusEx);
  EXPECT_EQ(10 + (1LL << 35), node->size);

  DetailList failed;
  ASSERT_EQ(0, table_->getNodes(failed, nullptr));
  EXPECT_EQ(L"b,c,", sources(failed));
  // 24 is 8 | 16, the statuses to put back to waiting. b and c, both failed, join "it's" and make
  // 3.
  ASSERT_EQ(0, table_->updateStatus(24));
  EXPECT_EQ(3, table_->getNodesCount(1));
  ASSERT_EQ(0, table_->updateStatus(L"c", 8));
  ASSERT_EQ(0, table_->deleteNodes({L"it's", L"b"}));
  // Deleting a source that is not there counts as success.
  ASSERT_EQ(0, table_->deleteNode(L"missing"));
  EXPECT_EQ(1, stored("select count(*) from tb_trans_detail"));
}

// Adding under a parent that has a virtual parent strips bit 8 from the new
// rows of that parent (the first row's parent decides).
TEST_F(DetailTableTest, CheckAndAddNodesKeepsOneVirtualParentPerParent) {
  ASSERT_EQ(0, table_->checkAndAddNodes({detail(L"v", L"p", 1, 8, 10)}));
  auto first = detail(L"n1", L"p", 1, 8, 10);
  // p already has v, so bit 8 is cleared in every new row: 8 becomes 0 and 9 becomes 1, which
  // keeps the wait for the parent.
  ASSERT_EQ(0, table_->checkAndAddNodes({first, detail(L"n2", L"p", 1, 9, 10), detail(L"o", L"q", 1, 8, 10)}));
  EXPECT_EQ(0, statusExOf("n1"));
  EXPECT_EQ(1, statusExOf("n2"));
  EXPECT_EQ(0, statusExOf("o"));  // the mask applies to the whole call
  EXPECT_EQ(8, first->statusEx);  // the record itself is unchanged
  EXPECT_EQ(1, stored("select count(*) from tb_trans_detail where parent='p' and (statusEx&8)<>0"));

  // r has no virtual parent, so nothing is stripped and y stands beside v under p. The rule of one
  // per parent therefore holds only when all rows of a call share a parent.
  ASSERT_EQ(0, table_->checkAndAddNodes({detail(L"x", L"r", 1, 8, 10), detail(L"y", L"p", 1, 8, 10)}));
  EXPECT_EQ(8, statusExOf("y"));  // only the first row's parent was checked

  // n1 exists, so z is not stored either. The code is -9302 here, where addNodes gives -9300.
  EXPECT_EQ(-9302, table_->checkAndAddNodes({detail(L"z", L"r", 1, 1, 10), detail(L"n1", L"p", 1, 1, 10)}));
  EXPECT_EQ(0, stored("select count(*) from tb_trans_detail where source='z'"));

  DetailList repeated;
  // Only the sources are compared; the other fields of the queried records may be blank.
  ASSERT_EQ(0, table_->getRepeatedNodes(
                   repeated, {detail(L"z", L"", 0, 0, 0), detail(L"n1", L"", 0, 0, 0), detail(L"v", L"", 0, 0, 0)}));
  EXPECT_EQ(2u, repeated.size());
  repeated.clear();
  EXPECT_EQ(-9301, table_->getRepeatedNodes(repeated, {detail(L"none'", L"", 0, 0, 0)}));
  EXPECT_TRUE(repeated.empty());
  EXPECT_EQ(-9301, table_->getRepeatedNodes(repeated, {}));
}

// A lookup written as one long chain of OR terms would fail at this number, as SQLite's default
// limit on expression depth is 1000.
TEST_F(DetailTableTest, ManyRepeatedSourcesAreFound) {
  DetailList rows;
  for (int i = 0; i < 1200; ++i) {
    rows.push_back(detail(L"s" + std::to_wstring(i), L"p", 1, 0, 1));
  }
  ASSERT_EQ(0, table_->addNodes(rows));
  DetailList repeated;
  ASSERT_EQ(0, table_->getRepeatedNodes(repeated, rows));
  EXPECT_EQ(1200u, repeated.size());
}

// The role passes to the first small file waiting under the same parent;
// a file of exactly 100 MiB is never chosen.
TEST_F(DetailTableTest, TheVirtualParentRoleIsHandedOver) {
  ASSERT_EQ(0, table_->addNodes({detail(L"v", L"p", 2, 8, 10), detail(L"big", L"p", 1, 1, kMiB100),
                                 detail(L"small", L"p", 1, 1, kMiB100 - 1), detail(L"other", L"q", 1, 1, 5)}));
  std::shared_ptr<st_AsyncTransDetailNode> v;
  ASSERT_EQ(0, table_->getNode(L"v", v));
  // v goes from 8 to 0 and small from 1 to 8, so the successor also stops waiting. big comes
  // earlier but is too large, and other has another parent.
  ASSERT_EQ(0, table_->setNextVirtualParent(v));
  EXPECT_EQ(0, statusExOf("v"));
  EXPECT_EQ(8, statusExOf("small"));
  EXPECT_EQ(1, statusExOf("big"));
  EXPECT_EQ(1, statusExOf("other"));

  // The last small file of its parent: its role ends, no successor.
  std::shared_ptr<st_AsyncTransDetailNode> small;
  ASSERT_EQ(0, table_->getNode(L"small", small));
  ASSERT_EQ(0, table_->setNextVirtualParent(small));
  EXPECT_EQ(0, statusExOf("small"));
  EXPECT_EQ(0, stored("select count(*) from tb_trans_detail where (statusEx&8)<>0"));

  DetailList waiting;
  TaskPage page{0, 50};
  ASSERT_EQ(0, table_->listFilesByStatusEx(L"p", &page, waiting));
  EXPECT_EQ(L"big,", sources(waiting));
  waiting.clear();
  // Finding no rows gives 0 and an empty list here, unlike getNodes, which answers -9301.
  ASSERT_EQ(0, table_->listFilesByStatusEx(L"none", nullptr, waiting));
  EXPECT_TRUE(waiting.empty());
}

TEST_F(DetailTableTest, AFinishedVirtualParentIsDeletedAndReplaced) {
  ASSERT_EQ(0, table_->addNodes({detail(L"v", L"p", 2, 8, 10), detail(L"w1", L"p", 1, 1, 20),
                                 detail(L"w2", L"p", 1, 1, 30), detail(L"lone", L"q", 2, 8, 1)}));
  std::shared_ptr<st_AsyncTransDetailNode> v;
  ASSERT_EQ(0, table_->getNode(L"v", v));
  ASSERT_EQ(0, table_->checkAndDeleteNode(v));
  EXPECT_EQ(0, stored("select count(*) from tb_trans_detail where source='v'"));
  // Either w1 or w2 may take the role, so the rows are counted, not named: one now holds 8 and the
  // other still waits.
  EXPECT_EQ(1, stored("select count(*) from tb_trans_detail where parent='p' and statusEx=8"));
  EXPECT_EQ(1, stored("select count(*) from tb_trans_detail where parent='p' and statusEx=1"));

  // Deleted even when nothing waits for a batch.
  std::shared_ptr<st_AsyncTransDetailNode> lone;
  ASSERT_EQ(0, table_->getNode(L"lone", lone));
  ASSERT_EQ(0, table_->checkAndDeleteNode(lone));
  EXPECT_EQ(0, stored("select count(*) from tb_trans_detail where source='lone'"));
}

// Only a small row holding exactly 8 that is not failed counts as a virtual
// parent; parents without one get their first waiting small file promoted.
TEST_F(DetailTableTest, RestoreVirtualParentReelectsMissingOnes) {
  ASSERT_EQ(0, table_->addNodes({detail(L"a9", L"a", 1, 9, 10), detail(L"a1", L"a", 1, 1, 10),
                                 detail(L"b8", L"b", 1, 8, 10), detail(L"b1", L"b", 1, 1, 10),
                                 detail(L"cbig", L"c", 1, 1, kMiB100), detail(L"d1", L"d'q", 1, 1, 3),
                                 // a failed row holds the mark: no batch runs for e2 until a retry
                                 detail(L"e8", L"e", 16, 8, 10), detail(L"e2", L"e", 1, 1, 10)}));
  // True means that some row changed. The second call returns false although c still has no
  // virtual parent, because its only file is too large to take the role.
  EXPECT_TRUE(table_->restoreVirtualParent());
  EXPECT_EQ(1, stored("select count(*) from tb_trans_detail where parent='a' and statusEx=8"));
  EXPECT_EQ(1, statusExOf("b1"));
  EXPECT_EQ(1, statusExOf("cbig"));
  EXPECT_EQ(8, statusExOf("d1"));
  EXPECT_EQ(8, statusExOf("e2"));
  EXPECT_EQ(0, statusExOf("e8"));
  EXPECT_FALSE(table_->restoreVirtualParent());
}

TEST_F(DetailTableTest, CreatedFoldersReleaseTheirRows) {
  EXPECT_EQ(-1000, table_->updateParent(L"", L"5"));
  EXPECT_EQ(-1000, table_->updateParent(L"C:\\f", L""));
  EXPECT_EQ(-1000, table_->updateParentAndStatus(L"", L"x"));
  EXPECT_EQ(-1000, table_->updateStatusForBatchUpload(L""));

  ASSERT_EQ(0, table_->addNodes({detail(L"sub", L"C:\\f", 1, 3, 0, 0), detail(L"v", L"C:\\f", 1, 9, 10),
                                 detail(L"small", L"C:\\f", 1, 1, 10), detail(L"exact", L"C:\\f", 1, 1, kMiB100),
                                 detail(L"else", L"C:\\g", 1, 1, kMiB100)}));
  ASSERT_EQ(0, table_->updateParent(L"C:\\f", L"12345"));
  // After both calls sub goes from 3 to 2, v from 9 to 8 and exact from 1 to 0. small keeps its 1,
  // since a file below 100 MiB is left to the batch, and the row under C:\g is untouched.
  ASSERT_EQ(0, table_->updateStatusForBatchUpload(L"12345"));
  EXPECT_EQ(2, statusExOf("sub"));
  EXPECT_EQ(8, statusExOf("v"));
  EXPECT_EQ(0, statusExOf("exact"));
  EXPECT_EQ(1, statusExOf("small"));
  EXPECT_EQ(1, statusExOf("else"));
  EXPECT_EQ(4, stored("select count(*) from tb_trans_detail where parent='12345'"));

  ASSERT_EQ(0, table_->updateParentAndStatus(L"C:\\g", L"D:\\local\\g"));
  EXPECT_EQ(0, statusExOf("else"));

  ASSERT_EQ(0, table_->batchUpdateStatus({L"small"}));
  EXPECT_EQ(0, statusExOf("small"));
  // Only the parent is passed, but the rows also become failed with errorCode -1. statusEx is left
  // alone, so v keeps its mark.
  ASSERT_EQ(0, table_->batchUpdateParentAndErrorCode({L"v", L"exact"}, L"777"));
  EXPECT_EQ(2, stored("select count(*) from tb_trans_detail where parent='777' and status=16 and errorCode=-1"));
  EXPECT_EQ(8, statusExOf("v"));
  EXPECT_EQ(0, table_->batchUpdateStatus({}));
  EXPECT_EQ(0, table_->batchUpdateParentAndErrorCode({}, L"1"));
}

TEST_F(DetailTableTest, RemoveClosesAndDeletesTheFile) {
  ASSERT_EQ(0, table_->addNode(detail(L"a", L"p", 1, 0, 1)));
  ASSERT_EQ(0, table_->remove());
  EXPECT_FALSE(vendrel::test::nativeExists(path_));
  // Removing twice is allowed. Later queries give -9300, not the -9201 of a table that was never
  // opened.
  EXPECT_EQ(0, table_->remove());
  EXPECT_EQ(-9300, table_->getScanNodesCount());
}

}  // namespace
