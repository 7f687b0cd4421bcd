// Folder creation and completion bookkeeping against the fake server: the
// take-over of a folder of the same name, the rows and notifications of
// finished, failed and cancelled transfers, progress throttling and the
// batch pre-upload of small files.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/transfer/TransCompleteTable.h"
#include "common/transfer/TransDetailTable.h"
#include "foundation/Md5.h"
#include "tests/common/test_xfer_support.h"
#include "tools/devserver/Seeding.h"

using namespace xfertest;

namespace {

class FolderTest : public XferFixture {
 protected:
  std::shared_ptr<st_AsyncTransDetailNode> remoteFolder(const std::wstring& group, const std::wstring& parent,
                                                        const std::wstring& name) {
    auto root = rootOf(group, ATT_Upload, 0, L"C:\\src\\" + name, parent, name, 0);
    tables->getRootTable(ATT_Upload)->addNode(root);
    return detailOf(root, L"C:\\src\\" + name, parent, name, 0, 0);
  }
};

TEST_F(FolderTest, ARemoteFolderOfTheSameNameIsTakenOverAndAFileOfThatNameRefused) {
  int64_t existing = seed->addFolder(userId, 0, "docs");
  seed->addFile(userId, 0, "notes", "a file");
  auto observer = std::make_shared<RecordingObserver>();
  EXPECT_EQ(0, run(remoteFolder(L"f1", L"0", L"docs"), observer, false));
  EXPECT_EQ(existing, observer->remote.id);

  auto fresh = std::make_shared<RecordingObserver>();
  EXPECT_EQ(0, run(remoteFolder(L"f2", L"0", L"fresh"), fresh, false));
  EXPECT_EQ(seed->childNamed(userId, 0, "fresh"), fresh->remote.id);

  EXPECT_EQ(RC_NAME_CONFLICT, run(remoteFolder(L"f3", L"0", L"notes"), nullptr, false));
  server->clearRequests();
  EXPECT_EQ(RC_INVALID_PARAM, run(remoteFolder(L"f4", L"-1", L"x"), nullptr, false));
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(FolderTest, ACreationAnsweredWithoutARecordIsLookedUpNotUsedAsParent) {
  // The server answers 200 with no folder record: the folder is looked up
  // by name; when the lookup finds nothing the row fails with -9008.
  devserver::ScriptedReply bare;
  bare.status = 200;
  bare.body = "{}";
  int script = server->script({"POST", "/ufm/api/v1/folders/*/", devserver::MatchKind::Glob, false}, bare, 1);
  EXPECT_EQ(RC_NAME_CONFLICT, run(remoteFolder(L"b1", L"0", L"ghost"), nullptr, false));
  server->removeScript(script);

  int64_t made = seed->addFolder(userId, 0, "made");
  script = server->script({"POST", "/ufm/api/v1/folders/*/", devserver::MatchKind::Glob, false}, bare, 1);
  auto observer = std::make_shared<RecordingObserver>();
  EXPECT_EQ(0, run(remoteFolder(L"b2", L"0", L"made"), observer, false));
  server->removeScript(script);
  EXPECT_EQ(made, observer->remote.id);
}

TEST_F(FolderTest, LocalFoldersAreCreatedOnceAndUnsafeNamesRefused) {
  auto root = rootOf(L"l1", ATT_Download, 0, L"5", winOf("dl"), L"sub", 0);
  std::filesystem::create_directories(nativeOf("dl"));
  EXPECT_EQ(0, run(detailOf(root, L"5", winOf("dl"), L"sub", 0, 0), nullptr, false));
  EXPECT_TRUE(std::filesystem::is_directory(nativeOf("dl/sub")));
  EXPECT_EQ(0, run(detailOf(root, L"5", winOf("dl"), L"sub", 0, 0), nullptr, false));
  for (const wchar_t* name : {L"..", L"a\\b", L"a/b"}) {
    EXPECT_EQ(RC_NAME_FILTERED, run(detailOf(root, L"6", winOf("dl"), name, 0, 0), nullptr, false)) << narrow(name);
  }
  EXPECT_FALSE(std::filesystem::exists(nativeOf("a")));
}

class BookkeepingTest : public XferFixture {};

TEST_F(BookkeepingTest, ProgressIsPostedAtMostOncePerSecond) {
  auto node = uploadOf(L"p", writeLocal("p.txt", "1234567890"), 0);
  CommonTransmitNotify bookkeeping(context, tables.get());
  XferTask task(context, node, tables->getDataTable(), {});
  RestUpload operation(context, &task);
  ITransmit* op = &operation;
  // The observers see the implementation; the wrapper's task is the same.
  bookkeeping.notifyProgress(op, 0, 3, 0);
  bookkeeping.notifyProgress(op, 0, 3, 0);
  EXPECT_EQ(1u, notifier->textsOf(NOTIFY_TRANS_PROGRESS).size());
  clock->advance(1001);
  bookkeeping.notifyProgress(op, 0, 3, 0);
  auto posted = notifier->posted();
  std::vector<NOTIFY_PARAM> progress;
  for (const auto& p : posted)
    if (p.code == NOTIFY_TRANS_PROGRESS) progress.push_back(p);
  ASSERT_EQ(2u, progress.size());
  EXPECT_EQ(L"9", progress[1].param3);
  EXPECT_EQ(L"10", progress[1].param4);
}

TEST_F(BookkeepingTest, FinishedSingleFilesAreRecordedByType) {
  // Type 1: a completion row, 207 and 205, the root row gone; type 16: 207 only.
  auto upload = uploadOf(L"t1", writeLocal("t1.txt", "one"), 0, ATT_Upload);
  ASSERT_EQ(0, run(upload));
  auto outlook = uploadOf(L"t16", writeLocal("t16.txt", "sixteen"), 0, ATT_Outlook);
  ASSERT_EQ(0, run(outlook));
  std::shared_ptr<st_AsyncTransCompleteNode> done;
  EXPECT_EQ(0, tables->getCompleteTable()->getNode(L"t1", done));
  EXPECT_NE(0, tables->getCompleteTable()->getNode(L"t16", done));
  EXPECT_EQ((std::vector<std::wstring>{L"t1"}), notifier->textsOf(NOTIFY_TRANS_COMPLETE));
  EXPECT_EQ(2u, notifier->textsOf(NOTIFY_TRANS_PROGRESS_EX).size());
  std::shared_ptr<st_AsyncTransRootNode> root;
  EXPECT_NE(0, tables->getRootTable(ATT_Upload)->getNode(L"t1", root, false));
  EXPECT_NE(0, tables->getRootTable(ATT_Upload)->getNode(L"t16", root, false));
}

TEST_F(BookkeepingTest, ACancelledTransferTouchesNoRow) {
  auto node = uploadOf(L"c", writeLocal("c.txt", "cancel me"), 0);
  std::list<std::shared_ptr<ITransmitNotify>> observers{std::make_shared<CommonTransmitNotify>(context, tables.get())};
  XferTask task(context, node, tables->getDataTable(), observers);
  task.CancelTask();
  task.run();
  std::shared_ptr<st_AsyncTransRootNode> root;
  ASSERT_EQ(0, tables->getRootTable(ATT_Upload)->getNode(L"c", root, false));
  EXPECT_EQ(ATS_Running, root->status);
  EXPECT_TRUE(notifier->textsOf(NOTIFY_TRANS_FAILED).empty());
  EXPECT_TRUE(notifier->textsOf(NOTIFY_TRANS_COMPLETE).empty());
}

// A folder group whose small files wait for their virtual parent.
class BatchTest : public XferFixture {
 protected:
  // Writes `count` small files into "batch" and adds their rows under the
  // remote folder `parent`: the first is the virtual parent.
  std::shared_ptr<st_AsyncTransDetailNode> batchOf(int count, int64_t parent) {
    root = rootOf(L"batch", ATT_Upload, 0, winOf("batch"), L"0", L"batch", 0);
    tables->getRootTable(ATT_Upload)->addNode(root);
    table = tables->getDetailTable(L"batch", true);
    std::list<std::shared_ptr<st_AsyncTransDetailNode>> rows;
    std::shared_ptr<st_AsyncTransDetailNode> first;
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      const std::wstring path = writeLocal("batch/" + name, "content of " + name);
      auto row = detailOf(root, path, std::to_wstring(parent), wide(name), static_cast<int64_t>(11 + name.size()));
      row->status = i == 0 ? ATS_Running : ATS_Waiting;
      row->statusEx = i == 0 ? DETAIL_STATUSEX_VIRTUAL_PARENT : DETAIL_STATUSEX_WAIT_PARENT;
      rows.push_back(row);
      if (i == 0) first = row;
    }
    EXPECT_EQ(0, table->addNodes(rows));
    return first;
  }
  int waiting() {
    TaskPage page;
    std::list<std::shared_ptr<st_AsyncTransDetailNode>> rows;
    table->listFilesByStatusEx(L"0", &page, rows);
    return static_cast<int>(rows.size());
  }

  std::shared_ptr<st_AsyncTransRootNode> root;
  std::shared_ptr<TransDetailTable> table;
};

TEST_F(BatchTest, SmallFilesAreAnnouncedFiftyPerRequest) {
  auto parent = batchOf(121, 0);
  seed->addFile(userId, 0, "held.txt", "content of f7.txt");  // f7's content: a flash upload
  ASSERT_EQ(0, run(parent));
  auto batches = requestsTo("PUT", "/multi");
  ASSERT_EQ(3u, batches.size());
  std::vector<size_t> counts;
  for (const auto& r : batches) {
    size_t n = 0;
    for (size_t at = r.body.find("\"name\""); at != std::string::npos; at = r.body.find("\"name\"", at + 1)) ++n;
    counts.push_back(n);
  }
  EXPECT_EQ((std::vector<size_t>{50, 50, 20}), counts);
  EXPECT_EQ(0, waiting());
  // Addressed files wait with a data node that carries their address; the
  // file the server holds is gone from the table.
  std::shared_ptr<st_AsyncTransDetailNode> row;
  ASSERT_EQ(0, table->getNode(winOf("batch/f1.txt"), row));
  EXPECT_EQ(ATS_Waiting, row->status);
  EXPECT_EQ(0, row->statusEx & DETAIL_STATUSEX_WAIT_PARENT);
  EXPECT_FALSE(dataNodeOf(L"batch", winOf("batch/f1.txt"))->userDefine.empty());
  EXPECT_NE(0, table->getNode(winOf("batch/f7.txt"), row));
  // The next upload of an addressed file skips its own pre-upload.
  server->clearRequests();
  auto next = detailOf(root, winOf("batch/f1.txt"), L"0", L"f1.txt", 17);
  ASSERT_EQ(0, run(next));
  EXPECT_TRUE(requestsTo("PUT", "/files/").empty());
  EXPECT_EQ("content of f1.txt", seed->contentOf(seed->childNamed(userId, 0, "f1.txt")));
}

TEST_F(BatchTest, TheBatchDigestsTheLeadingBlockOfTheConfiguredSizes) {
  // Files of 17 bytes: above both sizes, so the digest covers the first 13
  // bytes ("content of fN"); with the default sizes it would be left out.
  context->getConfigureMgr()->updateConfigure([](Configure& c) {
    c.lowMD5Size = 4;
    c.middleMD5Size = 13;
  });
  auto parent = batchOf(3, 0);
  ASSERT_EQ(0, run(parent));
  auto batches = requestsTo("PUT", "/multi");
  ASSERT_EQ(1u, batches.size());
  for (const char* name : {"f1", "f2"}) {
    SCOPED_TRACE(name);
    const std::string lead = std::string("content of ") + name;
    Md5 md5;
    md5.update(lead.data(), lead.size());
    const std::string digest = md5.hexDigest();
    EXPECT_NE(std::string::npos, batches[0].body.find(digest));
    // The stored state carries it to the file's own upload.
    EXPECT_EQ(digest, dataNodeOf(L"batch", winOf(std::string("batch/") + name + ".txt"))->fingerprint.blockMD5);
  }
}

TEST_F(BatchTest, RefusedFilesFailWithMinusOneUnderTheVirtualParentsParent) {
  auto parent = batchOf(3, 0);
  seed->addFolder(userId, 0, "f2.txt");  // a folder of that name: refused
  ASSERT_EQ(0, run(parent));
  std::shared_ptr<st_AsyncTransDetailNode> row;
  ASSERT_EQ(0, table->getNode(winOf("batch/f2.txt"), row));
  EXPECT_EQ(ATS_Failed, row->status);
  EXPECT_EQ(-1, row->errorCode);
  EXPECT_EQ(L"0", row->parent);
}

TEST_F(BatchTest, ARepliesThatLeaveFilesOutEndTheLoopWithThemWaitingAlone) {
  auto parent = batchOf(4, 0);
  devserver::ScriptedReply empty;
  empty.status = 200;
  empty.body = R"({"uploadUrlList":[],"uploadedList":[],"failedList":[]})";
  int script = server->script({"PUT", "/ufm/api/v1/files/*/multi", devserver::MatchKind::Glob, false}, empty, -1);
  ASSERT_EQ(0, run(parent));
  server->removeScript(script);
  EXPECT_EQ(1u, requestsTo("PUT", "/multi").size());
  EXPECT_EQ(0, waiting());
  std::shared_ptr<st_AsyncTransDetailNode> row;
  ASSERT_EQ(0, table->getNode(winOf("batch/f3.txt"), row));
  EXPECT_EQ(ATS_Waiting, row->status);
  EXPECT_EQ(0, row->statusEx);
}

// A file rewritten after its row was queued (while the service was down) is
// announced with the size it has when its batch starts, the size its row
// then takes, and its upload sends exactly that.
TEST_F(BatchTest, AFileRewrittenSinceItWasQueuedIsAnnouncedWithItsSizeNow) {
  auto parent = batchOf(3, 0);
  const std::string now = "rewritten while the service was down: far longer than before";
  writeLocal("batch/f1.txt", now);
  ASSERT_EQ(0, run(parent));
  auto batches = requestsTo("PUT", "/multi");
  ASSERT_EQ(1u, batches.size());
  const std::string& body = batches[0].body;
  const size_t named = body.find("\"f1.txt\"");
  ASSERT_NE(std::string::npos, named);
  // The entry of f1 announces its size now (the object around the name).
  const size_t start = body.rfind('{', named);
  const size_t end = body.find('}', named);
  const std::string entry = body.substr(start, end - start);
  EXPECT_TRUE(std::regex_search(entry, std::regex("\"size\"\\s*:\\s*" + std::to_string(now.size()) + "\\b")))
      << entry;
  std::shared_ptr<st_AsyncTransDetailNode> row;
  ASSERT_EQ(0, table->getNode(winOf("batch/f1.txt"), row));
  EXPECT_EQ(static_cast<int64_t>(now.size()), row->size);
  ASSERT_EQ(0, run(detailOf(root, winOf("batch/f1.txt"), L"0", L"f1.txt", row->size)));
  EXPECT_EQ(now, seed->contentOf(seed->childNamed(userId, 0, "f1.txt")));
}

}  // namespace
