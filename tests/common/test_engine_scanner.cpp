// The scanner against real folders and the fake server: the rows of one
// listing (virtual parent, folders to list, sizes, notification 208), the
// group's scan bit once every folder is listed, a vanished folder, remote
// listings, and listing retries.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/transfer/TransRootTable.h"
#include "tests/common/test_engine_support.h"
#include "tools/devserver/Seeding.h"

using namespace enginetest;

namespace {

class ScannerTest : public EngineFixture {
 protected:
  // A file of `size` bytes that takes no room on disk.
  void sparseFile(const std::string& rel, int64_t size) {
    writeLocal(rel, "");
    std::filesystem::resize_file(nativeOf(rel), static_cast<uintmax_t>(size));
  }
  bool scanned(const std::wstring& group, int type = ATT_Upload) {
    auto root = rootRow(group, type);
    return root && (root->statusEx & ROOT_STATUSEX_SCAN) == 0;
  }
};

TEST_F(ScannerTest, AFolderTreeBecomesRowsListedFolderByFolder) {
  sparseFile("up/small.bin", 50 * kMiB);
  sparseFile("up/big.bin", 200 * kMiB);
  writeLocal("up/sub/a.txt", "abc");
  std::filesystem::create_directories(nativeOf("up/sub/empty"));
  const std::wstring top = winOf("up");
  queueFolder(L"g1", ATT_Upload, top, L"0", L"up");
  startScanner();
  ASSERT_TRUE(pumpUntil([&] { return scanned(L"g1"); }));

  struct Expected {
    std::wstring source;
    int fileType;
    int statusEx;
    int64_t size;
  };
  const Expected rows[] = {
      {top, 0, 0, 0},                                  // listed
      {top + L"\\small.bin", 1, 9, 50 * kMiB},         // first small file: virtual parent
      {top + L"\\big.bin", 1, 1, 200 * kMiB},          // 100 MiB or more: never one
      {top + L"\\sub", 0, 1, 0},                       // listed, waits for its parent
      {top + L"\\sub\\a.txt", 1, 9, 3},                // the virtual parent of its own folder
      {top + L"\\sub\\empty", 0, 1, 0},                // empty: listed, no rows
  };
  for (const Expected& e : rows) {
    auto row = detailRow(L"g1", e.source);
    ASSERT_TRUE(row) << narrow(e.source);
    EXPECT_EQ(e.fileType, row->fileType) << narrow(e.source);
    EXPECT_EQ(e.statusEx, row->statusEx) << narrow(e.source);
    EXPECT_EQ(e.size, row->size) << narrow(e.source);
    EXPECT_EQ(ATS_Waiting, row->status) << narrow(e.source);
    EXPECT_EQ(e.source == top ? L"0" : e.source.substr(0, e.source.rfind(L'\\')), row->parent);
  }
  EXPECT_EQ(6, tables->getDetailTable(L"g1", false)->getNodesCount(-1));
  EXPECT_EQ(250 * kMiB + 3, rootRow(L"g1")->size);

  // One 208 per listed folder, the last one with the whole size.
  std::vector<NOTIFY_PARAM> scans;
  for (const NOTIFY_PARAM& p : notifier->posted())
    if (p.code == NOTIFY_SCAN_DONE) scans.push_back(p);
  ASSERT_EQ(3u, scans.size());
  EXPECT_EQ(L"g1", scans[0].param1);
  EXPECT_EQ(L"1", scans[0].param2);
  EXPECT_EQ(std::to_wstring(250 * kMiB), scans[0].param3);
  EXPECT_EQ(std::to_wstring(250 * kMiB + 3), scans[2].param3);
  EXPECT_EQ(L"", scans[2].param4);
}

// A listing follows the last one at once: with the clock standing still the
// scan thread lists the whole tree, folder after folder.
TEST_F(ScannerTest, FolderAfterFolderIsListedWithoutWaitingOnTheClock) {
  writeLocal("up/a/b/c.txt", "c");
  queueFolder(L"g1", ATT_Upload, winOf("up"), L"0", L"up");
  startScanner();
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return scanned(L"g1"); }));
  EXPECT_TRUE(detailRow(L"g1", winOf("up/a/b/c.txt")));
}

TEST_F(ScannerTest, AVanishedFolderCountsAsListedAndTheNextGroupFollows) {
  writeLocal("next/x.txt", "x");
  queueFolder(L"gone", ATT_Upload, winOf("missing"), L"0", L"missing");
  queueFolder(L"next", ATT_Upload, winOf("next"), L"0", L"next");
  startScanner();
  ASSERT_TRUE(pumpUntil([&] { return scanned(L"gone") && scanned(L"next"); }));
  EXPECT_EQ(1, tables->getDetailTable(L"gone", false)->getNodesCount(-1));
  EXPECT_EQ(0, detailRow(L"gone", winOf("missing"))->statusEx);
  EXPECT_TRUE(detailRow(L"next", winOf("next") + L"\\x.txt"));
  EXPECT_NE(std::string::npos, allLogText().find("is not exist."));
}

TEST_F(ScannerTest, RemoteFoldersAreListedForDownloadsWithoutVirtualParents) {
  const int64_t docs = seed->addFolder(userId, 0, "docs");
  const int64_t file = seed->addFile(userId, docs, "a.txt", "abcd");
  const int64_t inner = seed->addFolder(userId, docs, "inner");
  seed->addFile(userId, inner, "b.txt", "b");
  queueFolder(L"d1", ATT_Download, std::to_wstring(docs), winOf("dl"), L"docs");
  startScanner();
  ASSERT_TRUE(pumpUntil([&] { return scanned(L"d1", ATT_Download); }));

  auto a = detailRow(L"d1", std::to_wstring(file));
  ASSERT_TRUE(a);
  EXPECT_EQ(std::to_wstring(docs), a->parent);
  EXPECT_EQ(L"a.txt", a->name);
  EXPECT_EQ(1, a->statusEx);
  auto folder = detailRow(L"d1", std::to_wstring(inner));
  ASSERT_TRUE(folder);
  EXPECT_EQ(1, folder->statusEx);  // listed in its own turn
  EXPECT_EQ(4, tables->getDetailTable(L"d1", false)->getNodesCount(-1));
  EXPECT_EQ(5, rootRow(L"d1", ATT_Download)->size);
  EXPECT_EQ(L"2", notifier->posted().back().param2);
}

TEST_F(ScannerTest, AFailingListingIsRetriedThenTheFolderFails) {
  configure(2, 2, 30000);
  const int64_t ok = seed->addFolder(userId, 0, "ok");
  seed->addFile(userId, ok, "a.txt", "a");
  const int64_t bad = seed->addFolder(userId, 0, "bad");
  const devserver::Match items{"POST", "/ufm/api/v1/folders/*/items", devserver::MatchKind::Glob, false};

  // Two failures and the third listing succeeds.
  int script = server->script(items, devserver::ScriptedReply::error(400, "BadRequest"), 2);
  queueFolder(L"r1", ATT_Download, std::to_wstring(ok), winOf("dl"), L"ok");
  startScanner();
  ASSERT_TRUE(pumpUntil([&] { return scanned(L"r1", ATT_Download); }, 1000));
  server->removeScript(script);
  EXPECT_EQ(2, tables->getDetailTable(L"r1", false)->getNodesCount(-1));
  scanner->stop();

  // Three failures: the folder row fails with the listing's code and keeps
  // its scan bit; the group stays unscanned.
  server->clearRequests();
  script = server->script(items, devserver::ScriptedReply::error(400, "BadRequest"), 3);
  queueFolder(L"r2", ATT_Download, std::to_wstring(bad), winOf("dl"), L"bad");
  startScanner();
  ASSERT_TRUE(pumpUntil([&] { return detailRow(L"r2", std::to_wstring(bad))->status == ATS_Failed; }, 1000));
  auto row = detailRow(L"r2", std::to_wstring(bad));
  EXPECT_EQ(RC_HTTP_BAD_REQUEST, row->errorCode);
  EXPECT_EQ(DETAIL_STATUSEX_SCAN, row->statusEx);
  EXPECT_FALSE(scanned(L"r2", ATT_Download));
  EXPECT_EQ(3u, requestsTo("POST", "/items").size());
  server->removeScript(script);
}

}  // namespace
