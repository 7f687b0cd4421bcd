// The proxy client against a SevrinThriftService on the loopback.
#include <gtest/gtest.h>

#include <functional>

#include "editwindow/WardleWindowClient.h"
#include "tests/editwindow/EditWindowTestSupport.h"

using edittest::FakeProxy;

namespace {

// The six operations, each with arguments of its own.
std::vector<std::pair<const char*, std::function<int(WardleWindowClient&)>>> sixOperations() {
  // Each entry pairs an operation's name, printed when its check fails, with a call that returns
  // the client's int result, so one loop can check them all.
  return {
      {"downloadFile", [](WardleWindowClient& c) { return c.downloadFile(1, 2, "a.txt", "C:\\x", "G"); }},
      {"getTask",
       [](WardleWindowClient& c) {
         WardleTaskInfo info;
         return c.getTask("G", info);
       }},
      {"upload", [](WardleWindowClient& c) { return c.upload("C:\\x\\a.txt", 3, 2, 0, "U"); }},
      {"resumeTask", [](WardleWindowClient& c) { return c.resumeTask("U"); }},
      {"delTask", [](WardleWindowClient& c) { return c.delTask("G"); }},
      {"ReleaseFileLockStatus", [](WardleWindowClient& c) { return c.ReleaseFileLockStatus(1, 2, 3, L"a.txt"); }},
  };
}

}  // namespace

TEST(WardleWindowClientTest, NothingListeningGivesMinusTwoForEveryOperation) {
  // Locals are destroyed in reverse order, so the port stays reserved for as long as the variable
  // names it.
  edittest::ClosedPort closed;
  vendrel::test::ScopedEnv port("VENDREL_PROXY_PORT", std::to_string(closed.port()));
  for (auto& operation : sixOperations()) {
    // A new client for each operation keeps one refused connection from influencing the next
    // result.
    WardleWindowClient client;
    EXPECT_EQ(operation.second(client), -2) << operation.first;
  }
}

TEST(WardleWindowClientTest, RequestsCarryTheirArgumentsAndResultsComeBack) {
  FakeProxy proxy;
  // The four results differ, so one handed back by the wrong operation would show. The negative
  // ones must arrive unchanged and not be folded into the -2 of a failed call.
  proxy.handler().downloadResult = -1403;
  proxy.handler().uploadResult = 7;
  proxy.handler().resumeResult = -9301;
  proxy.handler().delResult = 3;

  // A name outside ASCII travels as UTF-8.
  const std::string name = "\xE6\x8A\xA5\xE5\x91\x8A \xC3\xA9t\xC3\xA9.docx";  // 报告 été.docx
  // The ids differ from each other as well, so two swapped arguments cannot go unnoticed.
  EXPECT_EQ(WardleWindowClient().downloadFile(11, 22, name, "D:\\.LocalClientEditCache\\1", "GROUP-1"), -1403);
  EXPECT_EQ(WardleWindowClient().upload("D:\\c\\f.txt", 33, 22, 4, "GROUP-2"), 7);
  EXPECT_EQ(WardleWindowClient().resumeTask("GROUP-2"), -9301);
  EXPECT_EQ(WardleWindowClient().delTask(""), 3);
  // The same name as a wide string: the client has to convert it, as the check below compares it
  // with the UTF-8 bytes.
  EXPECT_EQ(WardleWindowClient().ReleaseFileLockStatus(11, 22, 33, L"报告 été.docx"), 0);

  auto download = proxy.handler().calls("downloadFile");
  ASSERT_EQ(download.size(), 1u);
  EXPECT_EQ(download[0].fileId, 11);
  // The caller passes neither a size nor a file type; the client fills in 0 and 1. ProxyCall
  // starts both at -1, so a value that was not recorded would fail here.
  EXPECT_EQ(download[0].size, 0);
  EXPECT_EQ(download[0].ownerId, 22);
  EXPECT_EQ(download[0].target, name);
  EXPECT_EQ(download[0].fileType, 1);
  EXPECT_EQ(download[0].localPath, "D:\\.LocalClientEditCache\\1");
  EXPECT_EQ(download[0].group, "GROUP-1");
  auto upload = proxy.handler().calls("upload");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].localPath, "D:\\c\\f.txt");
  EXPECT_EQ(upload[0].parentId, 33);
  EXPECT_EQ(upload[0].ownerId, 22);
  EXPECT_EQ(upload[0].userType, 4);
  EXPECT_EQ(upload[0].group, "GROUP-2");
  EXPECT_EQ(proxy.handler().calls("resumeTask").at(0).group, "GROUP-2");
  EXPECT_EQ(proxy.handler().calls("delTask").at(0).group, "");
  auto release = proxy.handler().calls("ReleaseFileLockStatus");
  ASSERT_EQ(release.size(), 1u);
  EXPECT_EQ(release[0].fileId, 11);
  EXPECT_EQ(release[0].ownerId, 22);
  EXPECT_EQ(release[0].parentId, 33);
  EXPECT_EQ(release[0].target, name);
}

TEST(WardleWindowClientTest, GetTaskFillsTheRecordAndAnExceptionAnswerLeavesItUntouched) {
  FakeProxy proxy;
  // Transferred 40 of 160 without an error; being the last step, it answers every later poll too.
  proxy.handler().scriptDownload({{40, 160, 0}}, "");

  WardleTaskInfo info;
  ASSERT_EQ(WardleWindowClient().getTask("G1", info), 0);
  EXPECT_EQ(info.group, "G1");
  EXPECT_EQ(info.name, "task");
  EXPECT_EQ(info.transedSize, 40);
  EXPECT_EQ(info.size, 160);
  EXPECT_EQ(info.status, 1);
  EXPECT_EQ(info.errorCode, 0);

  // An empty group is sent as it is and answered with an empty record.
  WardleTaskInfo empty;
  // Values other than zero, so that the zeros below prove the empty answer was written over them.
  empty.size = 99;
  empty.errorCode = 5;
  ASSERT_EQ(WardleWindowClient().getTask("", empty), 0);
  EXPECT_EQ(empty.size, 0);
  EXPECT_EQ(empty.errorCode, 0);
  EXPECT_EQ(proxy.handler().calls("getTask").back().group, "");

  proxy.handler().getTaskThrows = true;
  WardleTaskInfo untouched;
  // A marker: a failed call must return before it writes to the caller's record.
  untouched.size = 77;
  EXPECT_EQ(WardleWindowClient().getTask("G1", untouched), -2);
  EXPECT_EQ(untouched.size, 77);

  // Covers a single release, which is why the same call can succeed right after.
  proxy.handler().releaseFailures = 1;
  EXPECT_EQ(WardleWindowClient().ReleaseFileLockStatus(1, 2, 3, L"a"), -2);
  // The client keeps nothing between calls: the next one works again.
  EXPECT_EQ(WardleWindowClient().ReleaseFileLockStatus(1, 2, 3, L"a"), 0);
}
