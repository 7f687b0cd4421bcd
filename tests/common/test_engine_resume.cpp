// What a process stopped with SIGKILL leaves behind, rebuilt as fixtures, and
// how the next run carries on from it: a whole upload whose end reached the
// server but not the task tables, and a folder whose listing was stored
// while the folder itself kept its "to list" mark.
#include <gtest/gtest.h>

#include "common/transfer/LocalFile.h"
#include "common/transfer/RestFile.h"
#include "common/transfer/TransDetailTable.h"
#include "common/transfer/internal/RestClientLoan.h"
#include "net/rest/RestClient.h"
#include "tests/common/test_engine_support.h"
#include "tools/devserver/Seeding.h"

using namespace enginetest;

namespace {

class EngineResumeTest : public EngineFixture {
 protected:
  // An earlier attempt announced the file at `path` in the root folder,
  // stored its plan in the data node, and either sent the whole content (the
  // server finished the upload and forgot its address) or not. Returns the
  // announced file id.
  int64_t earlierAttempt(const std::wstring& group, const std::wstring& path, const std::string& content,
                         bool finished) {
    FileObjectId id;
    id.parentId = 0;
    id.ownerId = userId;
    id.name = path.substr(path.rfind(L'\\') + 1);
    RestFile announced(id, context);
    FILE_DIR_INFO info;
    info.parent = 0;
    info.name = id.name;
    info.size = static_cast<int64_t>(content.size());
    info.fingerprint.algorithm = 1;
    info.fingerprint.hash = devserver::md5Hex(content);
    announced.setInfo(info, FileInfoMaskParent | FileInfoMaskName | FileInfoMaskSize | FileInfoMaskFingerprint);
    EXPECT_EQ(0, announced.preUpload());
    const std::string url = narrow(announced.getUploadUrl());
    if (finished) {
      RestClientLoan client(context->getNetworkMgr(), RestClient_Upload);
      EXPECT_TRUE(client);
      std::string bytes = content;
      EXPECT_EQ(0, client->totalUpload(url, reinterpret_cast<unsigned char*>(&bytes[0]),
                                       static_cast<unsigned>(bytes.size())));
    }
    std::shared_ptr<st_AsyncTransDataNode> data = dataNodeOf(group, path);
    data->userDefine = wide(url) + L"/" + std::to_wstring(announced.info.id);
    data->fingerprint = info.fingerprint;
    FILE_DIR_INFO local;
    LocalFile::getPropertyByPath(path, local);
    data->mtime = local.modifiedAt;
    data->allocBlocks(1);
    data->blocks[0].length = info.size;
    EXPECT_EQ(0, tables->getDataTable()->replaceNode(data));
    return announced.info.id;
  }
};

TEST_F(EngineResumeTest, AWholeUploadTheServerAlreadyFinishedIsAnnouncedAgainNotFailed) {
  // The server forgets an address once the upload ends (404), or answers a
  // forgotten address with 412: the first announces the file again at once,
  // the second asks the scheduler for a retry; neither keeps the old plan.
  struct Case {
    int unknownUploadStatus;
    int code;
    const char* message;
  };
  int round = 0;
  for (const Case& c : {Case{404, 0, ""}, Case{412, RC_HTTP_PRECONDITION_FAILED, "retry task"}}) {
    ++round;
    seed->setUnknownUploadStatus(c.unknownUploadStatus);
    const std::string name = "done" + std::to_string(round) + ".txt";
    const std::string content = patternBytes(3000, static_cast<unsigned>(round));
    const std::wstring group = L"done" + std::to_wstring(round);
    const std::wstring path = writeLocal(name, content);
    auto node = uploadOf(group, path, 0);
    earlierAttempt(group, path, content, true);

    auto observer = std::make_shared<xfertest::RecordingObserver>();
    std::unique_ptr<xfertest::XferTask> task;
    server->clearRequests();
    EXPECT_EQ(c.code, run(node, observer, true, &task)) << name;
    EXPECT_EQ(c.message, task->GetErrorMessage()) << name;
    EXPECT_TRUE(dataNodeOf(group, path)->userDefine.empty()) << name;
    const int64_t stored = seed->childNamed(userId, 0, name);
    ASSERT_GT(stored, 0) << name;
    EXPECT_TRUE(content == seed->contentOf(stored)) << name;
    if (c.code == 0) {
      // Announced again: the server holds the content, so nothing is sent.
      EXPECT_EQ(1u, requestsTo("PUT", "/files/").size()) << name;
      EXPECT_EQ(1u, requestsTo("PUT", "/uploads/").size()) << name;  // the one that met the forgotten address
      EXPECT_EQ(static_cast<int64_t>(content.size()), observer->total.load()) << name;
      EXPECT_FALSE(rootRow(group)) << name;  // the single-file group ended
    } else {
      EXPECT_EQ(0, observer->total.load()) << name;
    }
  }
}

TEST_F(EngineResumeTest, AnUnfinishedWholeUploadResumesOnItsStoredAddress) {
  const std::string content = patternBytes(4000, 7);
  const std::wstring path = writeLocal("half.txt", content);
  auto node = uploadOf(L"half", path, 0);
  const int64_t id = earlierAttempt(L"half", path, content, false);
  server->clearRequests();
  EXPECT_EQ(0, run(node));
  EXPECT_TRUE(requestsTo("PUT", "/files/").empty());  // no second announcement
  EXPECT_TRUE(content == seed->contentOf(id));
}

TEST_F(EngineResumeTest, AFolderListedAgainAfterAStopKeepsItsStoredRowsAndAddsTheNewOnes) {
  // The earlier run stored the rows of a.txt and sub, then was stopped before
  // the folder lost its "to list" mark; b.txt appeared since.
  writeLocal("up/a.txt", "aaa");
  writeLocal("up/sub/c.txt", "c");
  const std::wstring top = winOf("up");
  queueFolder(L"g", ATT_Upload, top, L"0", L"up");
  std::shared_ptr<TransDetailTable> detail = tables->getDetailTable(L"g", true);
  ASSERT_TRUE(detail);
  auto stored = [&](const std::wstring& name, int fileType, int statusEx, int64_t size) {
    auto row = detailOf(rootRow(L"g"), top + L"\\" + name, top, name, size, fileType);
    row->status = ATS_Waiting;
    row->statusEx = statusEx;
    return row;
  };
  ASSERT_EQ(0, detail->addNodes({stored(L"a.txt", 1, 9, 3), stored(L"sub", 0, 3, 0)}));
  writeLocal("up/b.txt", "bb");

  startScanner();
  ASSERT_TRUE(pumpUntil([&] {
    auto root = rootRow(L"g");
    return root && (root->statusEx & ROOT_STATUSEX_SCAN) == 0;
  }));
  struct Expected {
    std::wstring source;
    int status;
    int statusEx;
  };
  const Expected rows[] = {
      {top, ATS_Waiting, 0},               // listed, not failed
      {top + L"\\a.txt", ATS_Waiting, 9},  // kept: still the batch's virtual parent
      {top + L"\\b.txt", ATS_Waiting, 1},  // new, and no second virtual parent
      {top + L"\\sub", ATS_Waiting, 1},    // kept, then listed in its own turn
      {top + L"\\sub\\c.txt", ATS_Waiting, 9},
  };
  for (const Expected& e : rows) {
    auto row = detailRow(L"g", e.source);
    ASSERT_TRUE(row) << narrow(e.source);
    EXPECT_EQ(e.status, row->status) << narrow(e.source);
    EXPECT_EQ(e.statusEx, row->statusEx) << narrow(e.source);
  }
  EXPECT_EQ(5, detail->getNodesCount(-1));
  EXPECT_EQ(6, rootRow(L"g")->size);  // every file of the folder counted once
}

}  // namespace
