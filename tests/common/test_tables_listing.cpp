// The listing that the normal root table keeps in memory for the transfer
// list: after every kind of change it must give what a fresh read of the
// rows (getNodes of each type) gives, value for value and in the same order.

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/transfer/TransRootTable.h"
#include "foundation/ResultCodes.h"
#include "tests/common/test_tables_support.h"

namespace {

using tabletest::RawDb;
using tabletest::root;
using tabletest::winPath;
using vendrel::test::TempDir;
using RootList = std::list<std::shared_ptr<st_AsyncTransRootNode>>;
using ListedTask = TransRootTable::ListedTask;

// The fixed fields of a group, as the list's own writer would keep them.
void testHead(const st_AsyncTransRootNode& n, std::string& out) {
  out += Utility::wideToUtf8(n.groupId + L"|" + n.source + L"|" + n.parent + L"|" + n.name + L"|" +
                             std::to_wstring(n.type) + L"|" + std::to_wstring(n.fileType) + L"|" + n.userName);
}

std::string changing(const ListedTask& t) {
  return "|" + std::to_string(t.status) + "|" + std::to_string(t.statusEx) + "|" + std::to_string(t.userId) + "|" +
         std::to_string(t.userType) + "|" + std::to_string(t.size) + "|" + std::to_string(t.transedSize) + "|" +
         std::to_string(t.errorCode) + "\n";
}

const std::vector<int> kListedTypes = {ATT_Upload, ATT_Download};

// The list as the table keeps it.
std::string listed(TransRootTable& table) {
  std::string text;
  size_t expectedBytes = 0;
  size_t headBytes = 0;
  size_t count = 0;
  const int rc = table.readListing(
      &testHead, kListedTypes,
      [&](size_t bytes, size_t groups) {
        expectedBytes = bytes;
        count = groups;
      },
      [&](const ListedTask& t) {
        text += std::string(t.head, t.headSize) + changing(t);
        headBytes += t.headSize;
        --count;
      });
  EXPECT_EQ(0, rc);
  EXPECT_EQ(expectedBytes, headBytes);
  EXPECT_EQ(0u, count);
  return text;
}

// The list read afresh from the rows.
std::string fresh(TransRootTable& table) {
  std::string text;
  for (int type : kListedTypes) {
    RootList nodes;
    TaskPage page{0, -1};
    const int rc = table.getNodes(type, nodes, &page);
    EXPECT_TRUE(rc == 0 || rc == RC_TASK_NOT_FOUND) << rc;
    for (const auto& n : nodes) {
      std::string head;
      testHead(*n, head);
      ListedTask values{};
      values.status = n->status;
      values.statusEx = n->statusEx;
      values.userId = n->userId;
      values.userType = n->userType;
      values.size = n->size;
      values.transedSize = n->transedSize;
      values.errorCode = n->errorCode;
      text += head + changing(values);
    }
  }
  return text;
}

class RootListingTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.file("root_table.db"); }

  void reopen() {
    table_.reset();
    table_.reset(new TransRootTable(nullptr, winPath(path_)));
    ASSERT_EQ(0, table_->create(ROOT_CACHE_PARTIAL));
  }

  // Hands out the next groups for `threads` threads: the groups read from
  // the file enter the cache, as when the scheduler fills its pools.
  void schedule(unsigned threads) {
    RootList out;
    table_->getTopNodes(out, threads);
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<TransRootTable> table_;
};

TEST_F(RootListingTest, FollowsEveryChangeOfTheRows) {
  reopen();
  auto folder = root(L"folder", ATS_Waiting, FILE_TYPE_DIR, ATT_Upload, 300);
  folder->statusEx = ROOT_STATUSEX_SCAN;
  auto quoted = root(L"it's", ATS_Waiting, FILE_TYPE_FILE, ATT_Download, 40);
  quoted->name = L"na\u00efve \"x\".txt";
  quoted->parent = L"C:\\Users\\me";
  quoted->userType = 3;
  ASSERT_EQ(0, table_->addNodes({root(L"up-a", ATS_Waiting, FILE_TYPE_FILE, ATT_Upload, 100), quoted, folder,
                                 root(L"outlook", ATS_Waiting, FILE_TYPE_FILE, 16, 5),
                                 root(L"down-b", ATS_Waiting, FILE_TYPE_FILE, ATT_Download, 60)}));
  // From here on the listing is kept, not rebuilt.
  ASSERT_EQ(fresh(*table_), listed(*table_));

  struct Step {
    const char* change;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"one group added", [&] { ASSERT_EQ(0, table_->addNode(root(L"up-c", 1, 1, ATT_Upload, 70))); }},
      {"a group added again (refused)", [&] { ASSERT_EQ(RC_TASK_EXISTS, table_->addNode(root(L"up-c", 2))); }},
      {"groups handed to the scheduler (cached)", [&] { schedule(2); }},
      {"running", [&] { ASSERT_EQ(0, table_->updateStatus(L"up-a", ATS_Running)); }},
      {"progress of a cached group", [&] { ASSERT_EQ(0, table_->updateTransedSizeAndSize(L"up-a", 30, 0)); }},
      {"progress past the size of a cached group",
       [&] { ASSERT_EQ(0, table_->updateTransedSizeAndSize(L"up-a", 500, 20)); }},
      {"cache written back and dropped", [&] { ASSERT_EQ(0, table_->flushCache()); }},
      {"progress of a group not cached", [&] { ASSERT_EQ(0, table_->updateTransedSizeAndSize(L"down-b", 10, 5)); }},
      {"progress that would reach the size, not cached",
       [&] { ASSERT_EQ(0, table_->updateTransedSizeAndSize(L"down-b", 55, 0)); }},
      {"size grows (scan), not cached", [&] { ASSERT_EQ(0, table_->addSize(L"folder", 1000)); }},
      {"size set", [&] { ASSERT_EQ(0, table_->updateSize(L"up-c", 7)); }},
      {"scan done", [&] { ASSERT_EQ(0, table_->removeStatusEx(L"folder", ROOT_STATUSEX_SCAN)); }},
      {"being filled", [&] { ASSERT_EQ(0, table_->addStatusEx(L"folder")); }},
      {"cached again, then progress and a size",
       [&] {
         schedule(8);
         ASSERT_EQ(0, table_->updateTransedSizeAndSize(L"folder", 4, 6));
         int64_t total = 0;
         ASSERT_EQ(0, table_->addSize(L"folder", 10, &total));
       }},
      {"paused", [&] { ASSERT_EQ(0, table_->updateStatus(L"it's", ATS_Paused)); }},
      {"all paused", [&] { ASSERT_EQ(0, table_->updateStatus(ATT_Upload | ATT_Download, ATS_Paused)); }},
      {"all resumed", [&] { ASSERT_EQ(0, table_->updateStatus(ATT_Upload | ATT_Download, ATS_Waiting)); }},
      {"failed", [&] { ASSERT_EQ(0, table_->updateStatusAndErrorCode(L"up-c", ATS_Failed, -9002)); }},
      {"running again, then going online puts it back",
       [&] {
         ASSERT_EQ(0, table_->updateStatus(L"down-b", ATS_Running));
         ASSERT_EQ(0, table_->updateStatus(L"up-a", ATS_Running));
         ASSERT_EQ(0, table_->updateStatus());
       }},
      {"one group put back",
       [&] {
         ASSERT_EQ(0, table_->updateStatus(L"it's", ATS_Running));
         EXPECT_TRUE(table_->restoreRunningTask(L"it's"));
         EXPECT_FALSE(table_->restoreRunningTask(L"missing"));
       }},
      {"finished (root row deleted)", [&] { ASSERT_EQ(0, table_->deleteNode(L"up-a")); }},
      {"deleted by the user, not cached",
       [&] {
         ASSERT_EQ(0, table_->flushCache());
         ASSERT_EQ(0, table_->deleteNode(L"it's"));
       }},
      {"a group that does not exist deleted", [&] { ASSERT_EQ(0, table_->deleteNode(L"missing")); }},
      {"restart of the program with rows on disk", [&] { reopen(); }},
      {"added after the restart", [&] {
         ASSERT_EQ(0, table_->addNodes({root(L"down-d", 1, 1, ATT_Download, 9), root(L"up-e", 1, 1, ATT_Upload, 8)}));
       }},
      {"progress after the restart", [&] {
         schedule(4);
         ASSERT_EQ(0, table_->updateStatus(L"up-e", ATS_Running));
         ASSERT_EQ(0, table_->updateTransedSizeAndSize(L"up-e", 3, 0));
       }},
      {"all downloads deleted", [&] { ASSERT_EQ(0, table_->deleteNodes(ATT_Download)); }},
      {"everything deleted", [&] { ASSERT_EQ(0, table_->deleteNodes(-1)); }},
      {"added to an empty table", [&] { ASSERT_EQ(0, table_->addNode(root(L"up-f", 1))); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.run();
    if (std::string(step.change).find("restart") != std::string::npos) {
      ASSERT_EQ(fresh(*table_), listed(*table_));
    } else {
      EXPECT_EQ(fresh(*table_), listed(*table_));
    }
  }
}

// The listing is memory: a read costs no query, so a change made behind the
// table's back shows only in a fresh read. A statement that fails drops the
// listing, and the next read builds it from the rows.
TEST_F(RootListingTest, IsReadFromMemoryAndRebuiltAfterAFailedStatement) {
  reopen();
  ASSERT_EQ(0, table_->addNodes({root(L"a", 1), root(L"b", 1, 1, ATT_Download)}));
  const std::string before = listed(*table_);
  RawDb(path_).exec("update tb_trans_root set status=8 where groupId='a'");
  EXPECT_EQ(before, listed(*table_));
  EXPECT_NE(before, fresh(*table_));

  // A trigger makes the next status change fail after the row of the
  // cached group took it in memory.
  schedule(4);
  RawDb(path_).exec(
      "create trigger refuse before update of status on tb_trans_root when new.status=16 "
      "begin select raise(abort, 'refused'); end");
  EXPECT_EQ(RC_SQLITE_ERROR, table_->updateStatus(L"b", ATS_Failed));
  EXPECT_EQ(fresh(*table_), listed(*table_));

  // A writer of another form gets a listing of its own.
  std::string other;
  ASSERT_EQ(0, table_->readListing([](const st_AsyncTransRootNode& n, std::string& out) { out += "#"; (void)n; },
                                   {ATT_Upload}, nullptr, [&](const ListedTask& t) { other.append(t.head, t.headSize); }));
  EXPECT_EQ("#", other);
}

// A failure of the reader's own writer is no SQLite failure: a logic error
// comes out of the table as what it is, a failed allocation gives -9201, and
// nothing of the listing stays half made: the next read builds it whole.
TEST_F(RootListingTest, AWritersFailureIsNoTableFailure) {
  reopen();
  ASSERT_EQ(0, table_->addNodes({root(L"a", 1), root(L"b", 1, 1, ATT_Download)}));
  auto ignore = [](const ListedTask&) {};
  EXPECT_THROW(table_->readListing([](const st_AsyncTransRootNode&, std::string&) { throw std::logic_error("bug"); },
                                   kListedTypes, nullptr, ignore),
               std::logic_error);
  EXPECT_EQ(RC_NO_MEMORY,
            table_->readListing([](const st_AsyncTransRootNode&, std::string&) { throw std::bad_alloc(); },
                                kListedTypes, nullptr, ignore));
  EXPECT_EQ(fresh(*table_), listed(*table_));
}

// The backup table (full cache) keeps no listing.
TEST_F(RootListingTest, TheFullCacheRefusesToList) {
  TransRootTable backup(nullptr, winPath(dir_.file("backup_root_table.db")));
  ASSERT_EQ(0, backup.create(ROOT_CACHE_FULL));
  EXPECT_EQ(RC_INVALID_PARAM, backup.readListing(&testHead, {ATT_BackupAll}, nullptr, [](const ListedTask&) {}));
  EXPECT_EQ(RC_NO_MEMORY, TransRootTable().readListing(&testHead, {1}, nullptr, [](const ListedTask&) {}));
}

}  // namespace
