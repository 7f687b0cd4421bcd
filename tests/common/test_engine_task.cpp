// The transfer task: the operation chosen by the root's type and the row's
// file type (seen through its effect on the fake server or the local drive),
// the observers it hands on, and the line it logs when the pool completes it.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/common/test_engine_support.h"
#include "tools/devserver/Seeding.h"

using namespace xfertest;

namespace {

class TaskTest : public XferFixture {
 protected:
  // Wraps the raw pointer from create in a shared owner. The notify pointer is empty, since these
  // tests call the task's steps directly instead of handing it to a pool.
  boost::shared_ptr<CZOLTTask> taskFor(std::shared_ptr<st_AsyncTransDetailNode> node,
                                       std::list<std::shared_ptr<ITransmitNotify>> observers = {}) {
    return boost::shared_ptr<CZOLTTask>(
        TransTask::create(context, node, tables->getDataTable(), observers, boost::shared_ptr<CZOLTNotify>()));
  }
};

TEST_F(TaskTest, TheOperationFollowsTheRootTypeAndTheFileType) {
  const int64_t remote = seed->addFile(userId, 0, "remote.txt", "remote bytes");
  const std::wstring local = writeLocal("up/local.txt", "local bytes");
  std::filesystem::create_directories(nativeOf("down"));

  struct Case {
    const char* what;
    int type;
    int fileType;
    std::wstring source, parent, name;
    std::function<bool()> done;
  };
  // Uploads name a local path and parent 0 on the server, downloads name a server id and a local
  // folder, so each check looks at the receiving side. The folder cases use sources that this test
  // never creates.
  const Case cases[] = {
      {"upload file", ATT_Upload, 1, local, L"0", L"local.txt",
       [&] { return seed->childNamed(userId, 0, "local.txt") > 0; }},
      {"backup folder", ATT_BackupAll, 0, L"C:\\src\\bf", L"0", L"bf",
       [&] { return seed->childNamed(userId, 0, "bf") > 0; }},
      {"office folder", ATT_Office, 0, L"C:\\src\\of", L"0", L"of",
       [&] { return seed->childNamed(userId, 0, "of") > 0; }},
      {"download file", ATT_Download, 1, std::to_wstring(remote), winOf("down"), L"remote.txt",
       [&] { return vendrel::test::readFile(nativeOf("down/remote.txt")) == "remote bytes"; }},
      {"download folder", ATT_Download, 0, L"77", winOf("down"), L"made",
       [&] { return std::filesystem::is_directory(nativeOf("down/made")); }},
  };
  for (const Case& c : cases) {
    const std::wstring group = wide(c.what);
    // File sizes match the bytes prepared above: "local bytes" is 11 long and "remote bytes" is
    // 12, so the download's size is replaced on the next line. Folders carry 0.
    auto root = rootOf(group, c.type, c.fileType, c.source, c.parent, c.name, c.fileType == 1 ? 11 : 0);
    if (c.name == L"remote.txt") root->size = 12;
    tables->getRootTable(c.type)->addNode(root);
    auto observer = std::make_shared<RecordingObserver>();
    auto task = taskFor(detailOf(root, c.source, c.parent, c.name, root->size, c.fileType), {observer});
    // Runs on the calling thread, so the error code, the effect and the observer count can be
    // checked right after it without waiting.
    task->run();
    EXPECT_EQ(0, task->GetErrorCode()) << c.what;
    EXPECT_TRUE(c.done()) << c.what;
    EXPECT_EQ(1, observer->completions) << c.what;
    EXPECT_EQ(1u, dynamic_cast<TransTask*>(task.get())->getNotifies().size());
  }
}

TEST_F(TaskTest, AnUnknownTypeFailsAndTheOutcomeIsLogged) {
  // The source file exists and holds the one byte its row states, so the expected failure comes
  // from type 4 and not from a missing file.
  auto root = rootOf(L"t4", 4, 1, writeLocal("x.txt", "x"), L"0", L"x.txt", 1);
  auto observer = std::make_shared<RecordingObserver>();
  // Drops earlier requests, so the empty list checked below speaks for this task alone.
  server->clearRequests();
  auto unknown = taskFor(detailOf(root, root->source, L"0", L"x.txt", 1), {observer});
  unknown->EnterRunning();
  unknown->run();
  unknown->EnterComplete();
  EXPECT_EQ(RC_INVALID_PARAM, unknown->GetErrorCode());
  EXPECT_EQ(0, observer->completions);
  EXPECT_TRUE(server->requests().empty());

  auto cancelled = taskFor(detailOf(root, L"C:\\c.txt", L"0", L"c.txt", 1));
  // This task is never run: cancelling and then completing it is enough to log the -8023 outcome.
  cancelled->CancelTask();
  cancelled->EnterComplete();

  const std::string log = allLogText();
  // The run time varies, so the line is matched in pieces around it.
  EXPECT_NE(std::string::npos, log.find("Source file: " + narrow(root->source) + ", x.txt || Target parent: 0 || Run time: "));
  EXPECT_NE(std::string::npos, log.find("ms || Error desc: [-1000]"));
  EXPECT_NE(std::string::npos, log.find("Source file: C:\\c.txt, c.txt || Target parent: 0 || Run time: "));
  EXPECT_NE(std::string::npos, log.find("|| Error desc: user interrupt the task[-8023]"));
}

}  // namespace
