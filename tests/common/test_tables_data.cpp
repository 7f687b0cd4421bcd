// The data table and the completion table on real database files.

#include <cstring>

#include <gtest/gtest.h>

#include "common/transfer/TransCompleteTable.h"
#include "common/transfer/TransDataTable.h"
#include "tests/common/test_tables_support.h"

namespace {

using tabletest::RawDb;
using tabletest::winPath;
using vendrel::test::TempDir;

// Each test gets a new fixture object, with its own folder and database file. The table keeps
// states in memory as well as in the file, so the tests look at the file through a separate RawDb
// connection and reopen the table when a read must come from disk.
class DataTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("data_table.db");
    open();
  }

  // Calling this again gives a table with an empty cache on the same file. The new table is built
  // before reset destroys the old one, so a test that needs the file closed first resets table_
  // itself. A failed ASSERT here leaves only this helper, not the calling test.
  void open() {
    table_.reset(new TransDataTable(nullptr, winPath(path_)));
    ASSERT_EQ(0, table_->create(0));
  }

  // Counts what is in the file, so a state that exists only in the table's cache is not included.
  long long rows() { return RawDb(path_).scalar("select count(*) from tb_trans_data"); }

  // Fills in only the two key fields and does not touch the table; everything else keeps the
  // node's defaults.
  std::shared_ptr<st_AsyncTransDataNode> state(const std::wstring& group, const std::wstring& source) {
    auto node = std::make_shared<st_AsyncTransDataNode>();
    node->groupId = group;
    node->source = source;
    return node;
  }

  // Members are destroyed in reverse order, so the table goes before the folder object that its
  // file lives in.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<TransDataTable> table_;
};

// The key keeps group and source apart; the key of earlier builds ran them
// together, so two files could share one state.
TEST_F(DataTableTest, TheKeyIsTheMd5OfGroupAndSourceApart) {
  EXPECT_EQ("e2fc714c4727ee9395f324cd2e7f331f", TransDataTable::legacyUniqueId(L"abc", L"d"));  // MD5 of "abcd"
  // Both pairs run together to "g123", which is why the old key could not tell them apart.
  EXPECT_EQ(TransDataTable::legacyUniqueId(L"g1", L"23"), TransDataTable::legacyUniqueId(L"g12", L"3"));
  EXPECT_NE(TransDataTable::uniqueId(L"g1", L"23"), TransDataTable::uniqueId(L"g12", L"3"));
  EXPECT_NE(TransDataTable::uniqueId(L"abcd", L""), TransDataTable::uniqueId(L"abc", L"d"));

  // The two colliding pairs get different mtimes, so a mix-up shows in the values read back as
  // well as in the row count. Under a shared key the second replace would have left one row
  // instead of two.
  auto first = state(L"g1", L"23");
  first->mtime = 1;
  auto second = state(L"g12", L"3");
  second->mtime = 2;
  ASSERT_EQ(0, table_->replaceNode(first));
  ASSERT_EQ(0, table_->replaceNode(second));
  EXPECT_EQ(2, rows());
  first.reset();
  second.reset();
  open();  // nothing cached
  std::shared_ptr<st_AsyncTransDataNode> back;
  ASSERT_EQ(0, table_->getNode(L"g1", L"23", back));
  EXPECT_EQ(1, back->mtime);
  ASSERT_EQ(0, table_->getNode(L"g12", L"3", back));
  EXPECT_EQ(2, back->mtime);
  ASSERT_EQ(0, table_->deleteNode(L"g1", L"23"));
  EXPECT_EQ(1, rows());
}

// A state that an earlier build stored under the old key is found, taken
// only by the group and source its row names, and moved to the new key; one
// that nobody reads is still deleted by its file.
TEST_F(DataTableTest, AStateStoredUnderTheOldKeyIsFoundAndMovedToTheNewKey) {
  // Non-default values in a block, mtime and userDefine show later that the whole row survives the
  // change of key, not just its name.
  auto old = state(L"g1", L"23");
  old->allocBlocks(2);
  old->blocks[1].position = 99;
  old->mtime = 7;
  old->userDefine = L"url";
  ASSERT_EQ(0, table_->replaceNode(old));
  ASSERT_EQ(0, table_->replaceNode(state(L"g", L"unread")));
  old.reset();
  // The table is closed before the rows are edited, so neither its cache nor its connection is in
  // play when the keys change underneath.
  table_.reset();
  {
    RawDb db(path_);
    for (const auto& [group, source] : {std::make_pair(L"g1", L"23"), std::make_pair(L"g", L"unread")}) {
      // replaceNode stored the rows under the new key, so the old layout is produced by rewriting
      // uniqueId in place. The groupId and source columns stay as they were, and the table relies
      // on them to decide whose row it is.
      db.exec("update tb_trans_data set uniqueId='" + TransDataTable::legacyUniqueId(group, source) +
              "' where uniqueId='" + TransDataTable::uniqueId(group, source) + "'");
    }
  }
  open();
  auto keyed = [&](const std::string& key) {
    return RawDb(path_).scalar("select count(*) from tb_trans_data where uniqueId='" + key + "'");
  };

  // The other pair of the same old key does not take it.
  std::shared_ptr<st_AsyncTransDataNode> other;
  // g12 and 3 give the same old key as g1 and 23, but the row names the latter. The lookup
  // therefore yields a new state with mtime 0 instead of the stored 7.
  ASSERT_EQ(0, table_->getNode(L"g12", L"3", other));
  EXPECT_EQ(0, other->mtime);
  // The delete must also compare group and source: it reports success, yet the row of g1 and 23
  // has to remain under its old key.
  EXPECT_EQ(0, table_->deleteNode(L"g12", L"3"));
  EXPECT_EQ(1, keyed(TransDataTable::legacyUniqueId(L"g1", L"23")));

  std::shared_ptr<st_AsyncTransDataNode> back;
  ASSERT_EQ(0, table_->getNode(L"g1", L"23", back));
  EXPECT_EQ(7, back->mtime);
  ASSERT_EQ(2, back->blockNum);
  EXPECT_EQ(99, back->blocks[1].position);
  EXPECT_EQ(L"url", back->userDefine);
  // Reading alone moved the row: none is left under the old key and one is under the new key, with
  // no flush or replace in between.
  EXPECT_EQ(0, keyed(TransDataTable::legacyUniqueId(L"g1", L"23")));
  EXPECT_EQ(1, keyed(TransDataTable::uniqueId(L"g1", L"23")));

  // This row was never read, so it still has its old key; the delete has to find it there. Of the
  // two rows only the moved one remains.
  ASSERT_EQ(0, table_->deleteNode(L"g", L"unread"));
  EXPECT_EQ(1, rows());
}

// An unknown key is not an error for this table: getNode returns 0 and a blank state carrying the
// requested names. A second call hands out the same object, so callers share one state per file,
// and no row is written by reading.
TEST_F(DataTableTest, AStateNeverSeenIsNewAndCached) {
  std::shared_ptr<st_AsyncTransDataNode> first;
  ASSERT_EQ(0, table_->getNode(L"g", L"C:\\a.txt", first));
  ASSERT_TRUE(first);
  EXPECT_EQ(0, first->blockNum);
  EXPECT_EQ(L"g", first->groupId);
  std::shared_ptr<st_AsyncTransDataNode> second;
  ASSERT_EQ(0, table_->getNode(L"g", L"C:\\a.txt", second));
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(0, rows());
}

// Everything written comes back after the table is closed and opened again,
// texts with apostrophes included; the stored padding is zero.
TEST_F(DataTableTest, AReplacedStateRoundTripsThroughTheFile) {
  auto node = state(L"group'1", L"C:\\it's here\\a.bin");
  node->allocBlocks(3);
  for (int i = 0; i < 3; ++i) {
    // Offsets pass 32 bits from block 1 on, so a truncated field would show. Block 1 starts at
    // 2^40 and its position is 77 further; block 2 starts at 2^41 and its position is 154 further.
    node->blocks[i].start = (1LL << 40) * i;
    node->blocks[i].length = 1 << 20;
    node->blocks[i].position = node->blocks[i].start + 77 * i;
    node->blocks[i].done = i == 0;
    // Fills the padding with non-zero bytes, so the zeros checked below must come from the storing
    // code.
    std::memset(node->blocks[i].padding, 0xCD, sizeof(node->blocks[i].padding));
  }
  node->mtime = 132000000000000000LL;
  node->fingerprint.algorithm = 1;
  node->fingerprint.hash = "0123abcd";
  node->fingerprint.blockMD5 = "ff'ee";
  node->userDefine = L"url'x|id=5";
  ASSERT_EQ(0, table_->replaceNode(node));
  EXPECT_EQ(1, rows());

  // The stored blocks decode to 96 bytes whose padding is zero.
  {
    RawDb raw(path_);
    CppSQLite3Binary binary;
    // The column holds the blocks as encoded text; getBinary decodes it into a buffer owned by
    // `binary`, so `bytes` is valid only while that object lives.
    binary.setEncoded(reinterpret_cast<const unsigned char*>(raw.text("select blocks from tb_trans_data").c_str()));
    const unsigned char* bytes = binary.getBinary();
    // Three blocks of 32 bytes each give 96.
    ASSERT_EQ(96, binary.getBinaryLength());
    for (int i = 0; i < 3; ++i) {
      // The padding is the last seven bytes of each 32-byte block; for block 1 that is bytes 57 to
      // 63 of the whole.
      for (int p = 25; p < 32; ++p) {
        EXPECT_EQ(0, bytes[i * 32 + p]);
      }
    }
  }

  // Both the test's reference and the table with its cache go away, so the read below has to
  // rebuild the state from the file.
  node.reset();
  table_.reset();
  open();
  std::shared_ptr<st_AsyncTransDataNode> back;
  ASSERT_EQ(0, table_->getNode(L"group'1", L"C:\\it's here\\a.bin", back));
  ASSERT_EQ(3, back->blockNum);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((1LL << 40) * i, back->blocks[i].start);
    EXPECT_EQ(1 << 20, back->blocks[i].length);
    EXPECT_EQ(back->blocks[i].start + 77 * i, back->blocks[i].position);
    EXPECT_EQ(i == 0 ? 1 : 0, back->blocks[i].done);
  }
  EXPECT_EQ(132000000000000000LL, back->mtime);
  EXPECT_EQ(1, back->fingerprint.algorithm);
  EXPECT_EQ("0123abcd", back->fingerprint.hash);
  EXPECT_EQ("ff'ee", back->fingerprint.blockMD5);
  EXPECT_EQ(L"url'x|id=5", back->userDefine);
}

TEST_F(DataTableTest, ReplaceThenDeleteLeavesNoRowAndNoCacheEntry) {
  auto node = state(L"g", L"s");
  node->mtime = 5;
  ASSERT_EQ(0, table_->replaceNode(node));
  ASSERT_EQ(0, table_->deleteNode(L"g", L"s"));
  EXPECT_EQ(0, rows());
  std::shared_ptr<st_AsyncTransDataNode> again;
  ASSERT_EQ(0, table_->getNode(L"g", L"s", again));
  // `node` is still held here, so its address cannot be reused and a different pointer proves that
  // the cache entry was dropped. The mtime of 0 instead of 5 confirms a blank state.
  EXPECT_NE(node.get(), again.get());
  EXPECT_EQ(0, again->mtime);
  // Deleting a state that does not exist counts as success.
  EXPECT_EQ(0, table_->deleteNode(L"none", L"none"));
}

TEST_F(DataTableTest, ABatchWithAStoredKeyAddsNothing) {
  ASSERT_EQ(0, table_->replaceNode(state(L"g", L"b")));
  // The duplicate sits in the middle: "a" comes before it and would succeed by itself, so a count
  // that stays at 1 shows the batch is all or nothing.
  std::list<std::shared_ptr<st_AsyncTransDataNode>> batch = {state(L"g", L"a"), state(L"g", L"b"), state(L"g", L"c")};
  EXPECT_EQ(-9300, table_->addNodes(batch));
  EXPECT_EQ(1, rows());
  // Without "b" the same batch goes in, giving 1 + 2 = 3 rows. An empty batch is accepted as well.
  batch.erase(std::next(batch.begin()));
  EXPECT_EQ(0, table_->addNodes(batch));
  EXPECT_EQ(3, rows());
  EXPECT_EQ(0, table_->addNodes({}));
}

// A flush writes the cached states and keeps only those still held.
TEST_F(DataTableTest, AFlushDropsTheStatesNobodyHolds) {
  std::shared_ptr<st_AsyncTransDataNode> held;
  std::shared_ptr<st_AsyncTransDataNode> dropped;
  ASSERT_EQ(0, table_->getNode(L"g", L"held", held));
  // Both states are new, so at this point they exist in memory only and have no rows.
  ASSERT_EQ(0, table_->getNode(L"g", L"dropped", dropped));
  held->mtime = 11;
  dropped->mtime = 22;
  const st_AsyncTransDataNode* droppedAddress = dropped.get();
  // Gives up the test's reference, leaving the cache as the holder of this state. The flush must
  // write it before letting it go, or the 22 would be lost.
  dropped.reset();
  ASSERT_EQ(0, table_->flushCache());
  EXPECT_EQ(2, rows());

  std::shared_ptr<st_AsyncTransDataNode> again;
  ASSERT_EQ(0, table_->getNode(L"g", L"held", again));
  // A state still in use must stay the same object after a flush; otherwise its holder and later
  // callers would change separate copies.
  EXPECT_EQ(held.get(), again.get());
  ASSERT_EQ(0, table_->getNode(L"g", L"dropped", again));
  EXPECT_EQ(22, again->mtime);  // read back from the file
  EXPECT_NE(nullptr, droppedAddress);
}

// A deleted group loses every state, also one a transfer still holds, which
// a later flush must not write back; other groups keep theirs.
TEST_F(DataTableTest, DeletingAGroupDropsItsStatesEvenOnesStillHeld) {
  std::shared_ptr<st_AsyncTransDataNode> held = state(L"gone", L"C:\\a.bin");
  held->allocBlocks(2);
  ASSERT_EQ(0, table_->replaceNode(held));
  ASSERT_EQ(0, table_->replaceNode(state(L"gone", L"C:\\b.bin")));
  ASSERT_EQ(0, table_->addNodes({state(L"gone", L"C:\\c.bin")}));  // stored only, never cached
  // "gonex" begins with the deleted group's name, so this row survives only if the group is
  // matched exactly, not by prefix.
  ASSERT_EQ(0, table_->replaceNode(state(L"gonex", L"C:\\a.bin")));
  ASSERT_EQ(0, table_->replaceNode(state(L"kept", L"C:\\a.bin")));
  ASSERT_EQ(5, rows());

  ASSERT_EQ(0, table_->deleteGroup(L"gone"));
  EXPECT_EQ(2, rows());
  // If deleteGroup cleared only the rows, this flush would bring the held state back from the
  // cache.
  ASSERT_EQ(0, table_->flushCache());
  EXPECT_EQ(2, rows());
  EXPECT_EQ(0, RawDb(path_).scalar("select count(*) from tb_trans_data where groupId='gone'"));
  std::shared_ptr<st_AsyncTransDataNode> again;
  ASSERT_EQ(0, table_->getNode(L"gone", L"C:\\a.bin", again));
  // The held object keeps its two blocks but no longer belongs to the table: the same key now
  // gives another object with none.
  EXPECT_NE(held.get(), again.get());
  EXPECT_EQ(0, again->blockNum);
  EXPECT_EQ(0, table_->deleteGroup(L"none"));
}

// A stored block text shorter than its block count fills only what it holds.
TEST_F(DataTableTest, AShortBlockTextIsNotReadPastItsEnd) {
  auto node = state(L"g", L"s");
  node->allocBlocks(1);
  node->blocks[0].length = 123;
  ASSERT_EQ(0, table_->replaceNode(node));
  node.reset();
  table_.reset();
  // The text still holds one block of 32 bytes, while the count now claims four, which would need
  // 128.
  RawDb(path_).exec("update tb_trans_data set blockNum=4");
  open();
  std::shared_ptr<st_AsyncTransDataNode> back;
  ASSERT_EQ(0, table_->getNode(L"g", L"s", back));
  // The count column decides how many blocks are allocated; those without stored bytes stay zero.
  ASSERT_EQ(4, back->blockNum);
  EXPECT_EQ(123, back->blocks[0].length);
  EXPECT_EQ(0, back->blocks[3].length);
}

// An empty path is refused by create with -1000, while a default-constructed handle refuses table
// operations with -9201, so callers can tell the two apart.
TEST(TaskTableHandles, EmptyPathsAndEmptyHandlesAreRefused) {
  EXPECT_EQ(-1000, TransDataTable(nullptr, L"").create(2));
  EXPECT_EQ(-1000, TransCompleteTable(nullptr, L"").create());
  std::shared_ptr<st_AsyncTransDataNode> node;
  EXPECT_EQ(-9201, TransDataTable().getNode(L"g", L"s", node));
  EXPECT_EQ(-9201, TransCompleteTable().deleteNodes());
}

class CompleteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("complete_table.db");
    table_.reset(new TransCompleteTable(nullptr, winPath(path_)));
    ASSERT_EQ(0, table_->create());
  }

  // Builds a finished task whose source and name derive from the group. userId and size are both
  // larger than 32 bits, so a narrowed column or field would show when read back.
  static std::shared_ptr<st_AsyncTransCompleteNode> done(const std::wstring& group, int type) {
    auto node = std::make_shared<st_AsyncTransCompleteNode>();
    node->groupId = group;
    node->source = L"C:\\x\\" + group;
    node->parent = L"9";
    node->name = group;
    node->type = type;
    node->fileType = 1;
    node->userId = 1LL << 40;
    node->size = 5LL << 33;
    return node;
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<TransCompleteTable> table_;
};

TEST_F(CompleteTableTest, AGroupIsStoredOnce) {
  ASSERT_EQ(0, table_->addNode(done(L"g1", ATT_Upload)));
  auto second = done(L"g1", ATT_Download);
  second->source = L"other";
  // The group alone is the key: a different type and source do not make a second record. The
  // insert fails and the first record keeps its source, as the read below shows.
  EXPECT_EQ(-9300, table_->addNode(second));
  std::shared_ptr<st_AsyncTransCompleteNode> back;
  ASSERT_EQ(0, table_->getNode(L"g1", back));
  EXPECT_EQ(L"C:\\x\\g1", back->source);
  EXPECT_EQ(1LL << 40, back->userId);
  EXPECT_EQ(5LL << 33, back->size);
  // done() sets no completion time, yet the record read back has one.
  EXPECT_GT(back->completeTime, 1600000000);

  // A missing group leaves the record alone.
  auto before = back;
  // Unlike the data table, a missing group gives -9301 here, and the caller's pointer is not
  // reset.
  EXPECT_EQ(-9301, table_->getNode(L"missing", back));
  EXPECT_EQ(before, back);
}

TEST_F(CompleteTableTest, BackupGroupsAreKeptButNeverListed) {
  ASSERT_EQ(0, table_->addNode(done(L"backup", ATT_BackupAll)));
  std::list<std::shared_ptr<st_AsyncTransCompleteNode>> listed;
  // With only a backup group stored, the list reports -9301 as if the table were empty, though
  // getNode still finds that group.
  EXPECT_EQ(-9301, table_->getNodes(listed, nullptr));
  ASSERT_EQ(0, table_->addNode(done(L"up", ATT_Upload)));
  ASSERT_EQ(0, table_->addNode(done(L"office", ATT_Office)));
  // Clearing the list removes the upload but spares the backup and office groups. A backup group
  // goes only when it is deleted by name, as the last lines do.
  EXPECT_EQ(0, table_->deleteNodes());
  std::shared_ptr<st_AsyncTransCompleteNode> node;
  EXPECT_EQ(0, table_->getNode(L"backup", node));
  EXPECT_EQ(0, table_->getNode(L"office", node));
  EXPECT_EQ(-9301, table_->getNode(L"up", node));
  EXPECT_EQ(0, table_->deleteNode(L"backup"));
  EXPECT_EQ(-9301, table_->getNode(L"backup", node));
}

TEST_F(CompleteTableTest, ListsAreNewestFirstInPages) {
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(0, table_->addNode(done(L"g" + std::to_wstring(i), i % 2 ? ATT_Upload : ATT_Download)));
  }
  // Spread the completion times: group i completed at second 1000 + i.
  RawDb(path_).exec("update tb_trans_complete set completeTime=1000+cast(substr(groupId,2) as integer)");

  std::list<std::shared_ptr<st_AsyncTransCompleteNode>> page;
  // A page is a start offset and a maximum count. Newest first, 25 groups put g24 to g5 on this
  // page and leave g4 to g0 for the next.
  TaskPage first{0, 20};
  ASSERT_EQ(0, table_->getNodes(page, &first));
  ASSERT_EQ(20u, page.size());
  EXPECT_EQ(L"g24", page.front()->groupId);
  EXPECT_EQ(L"g5", page.back()->groupId);

  page.clear();
  TaskPage rest{20, 20};
  ASSERT_EQ(0, table_->getNodes(page, &rest));
  ASSERT_EQ(5u, page.size());
  EXPECT_EQ(L"g0", page.back()->groupId);

  page.clear();
  // A count of -1 means no limit, so all 25 come back.
  TaskPage all{0, -1};
  ASSERT_EQ(0, table_->getNodes(page, &all));
  EXPECT_EQ(25u, page.size());
}

TEST_F(CompleteTableTest, ApostrophesRoundTrip) {
  // The apostrophe is in the key as well as in the texts, so the insert, the lookup and the delete
  // must each handle it; unescaped, it would end the SQL literal early.
  auto node = done(L"it's", ATT_Upload);
  node->name = L"O'Brien's file";
  node->userName = L"d'Arc";
  ASSERT_EQ(0, table_->addNode(node));
  std::shared_ptr<st_AsyncTransCompleteNode> back;
  ASSERT_EQ(0, table_->getNode(L"it's", back));
  EXPECT_EQ(L"O'Brien's file", back->name);
  EXPECT_EQ(L"d'Arc", back->userName);
  EXPECT_EQ(0, table_->deleteNode(L"it's"));
  EXPECT_EQ(-9301, table_->getNode(L"it's", back));
}

}  // namespace
