// The whole-disk backup driven through the UI service of the program: a
// real folder backed up to the fake server while the status is polled, the
// run log, the remote root check, and a clearing that deletes the backup
// databases but keeps the log, after which a new backup runs again.
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "idl/VDThriftService.h"
#include "tests/rpc/LoginTestSupport.h"

using rpctest::Connected;
using rpctest::ProgramProcess;
using vendrel::test::nativeExists;
using vendrel::test::waitUntil;
using vendrel::test::writeFile;

namespace {

Json::Value parseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  return root;
}

class BackupProgramTest : public rpctest::LoginServerFixture {
 protected:
  void start(ProgramProcess& program) {
    ASSERT_TRUE(startServing(program));
    ASSERT_TRUE(program.waitForOutput("auto login start!"));
  }
  void stop(ProgramProcess& program) {
    std::string out;
    EXPECT_EQ(rpctest::runProgram({"stop"}, out), 0);
    EXPECT_EQ(program.waitExit(), 0);
  }
  int status(Connected<VDThriftServiceClient>& ui) {
    std::string reply;
    ui->GetBackupStatus(reply);
    const Json::Value root = parseJson(reply);
    return root.isObject() && root["status"].isInt() ? root["status"].asInt() : -1;
  }
};

TEST_F(BackupProgramTest, FolderIsBackedUpWhileTheStatusIsPolledAndAClearKeepsTheLog) {
  const devserver::Account fay = addUser("fay", "pw-fay");
  const std::string data = drives.root('C') + "/data";
  std::filesystem::create_directories(data + "/sub");
  writeFile(data + "/a.txt", "alpha");
  writeFile(data + "/sub/b.txt", std::string(200000, 'b'));

  ProgramProcess program;
  start(program);
  Connected<VDThriftServiceClient> ui(uiPort);
  ASSERT_EQ(ui->LoginEx("fay", "pw-fay", 0, false), 0);
  EXPECT_EQ(ui->GetBackupRoot(), -1) << "closed";

  // Two clients poll the status while the backup runs.
  std::atomic<bool> done{false};
  std::atomic<int> polls{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 2; ++i) {
    pollers.emplace_back([&] {
      Connected<VDThriftServiceClient> client(uiPort);
      while (!done) {
        std::string reply;
        client->GetBackupStatus(reply);
        if (parseJson(reply).isObject()) ++polls;
      }
    });
  }
  ASSERT_EQ(ui->SetBackupSetting(R"({"rootpathlist":["C:\\data\\"],"remoteroot":"fay backup","backtype":"day",)"
                                 R"("time":"23:59","filter":""})"),
            0);
  const bool finished = waitUntil([&] { return status(ui) == 3; }, std::chrono::seconds(120));
  done = true;
  for (std::thread& t : pollers) t.join();
  ASSERT_TRUE(finished) << "status " << status(ui);
  EXPECT_GT(polls.load(), 0);

  devserver::Seeding seed(*server);
  const int64_t root = seed.childNamed(fay.cloudUserId, 0, "fay backup");
  ASSERT_GT(root, 0);
  std::string reply;
  ui->GetBackupStatus(reply);
  const Json::Value statusReply = parseJson(reply);
  EXPECT_EQ(statusReply["remoteId"].asInt64(), root) << reply;
  EXPECT_EQ(statusReply["backupType"].asInt(), 1) << reply;
  EXPECT_EQ(statusReply["failedCnt"].asInt(), 0) << reply;
  EXPECT_EQ(ui->GetBackupRoot(), -1) << "the root folder is there";
  const int64_t sub = seed.childNamed(
      fay.cloudUserId, seed.childNamed(fay.cloudUserId, seed.childNamed(fay.cloudUserId, root, "C"), "data"), "sub");
  EXPECT_EQ(seed.contentOf(seed.childNamed(fay.cloudUserId, sub, "b.txt")), std::string(200000, 'b'));

  // The run's log row follows its final status.
  ASSERT_TRUE(waitUntil([&] {
    ui->GetBackupLogs(reply);
    return parseJson(reply)["backupLogs"].size() == 1u;
  })) << reply;
  const Json::Value logs = parseJson(reply)["backupLogs"];
  EXPECT_EQ(logs[0]["localPath"].asString().find('\\'), std::string::npos) << reply;

  // The clearing: the backup databases go, the log stays; an empty list
  // leaves the backup closed.
  const std::string own = drives.root('C') + "/.config/Vendrel/UserData/" + std::to_string(fay.cloudUserId) + "/" +
                          std::to_string(fay.cloudUserId) + "/";
  const std::string details = drives.root('C') + "/.config/Vendrel/UserData/" + std::to_string(fay.cloudUserId) +
                              "/TransTaskTables/details/backup_all_group.db";
  ASSERT_TRUE(nativeExists(own + "backupAllTaskInfo.db"));
  ASSERT_TRUE(nativeExists(details));
  ASSERT_EQ(ui->SetBackupSetting(R"({"isClear":true,"rootpathlist":[]})"), 0);
  EXPECT_EQ(status(ui), 0);
  EXPECT_FALSE(nativeExists(details)) << "the engine dropped the backup group's table";
  ui->GetBackupLogs(reply);
  EXPECT_EQ(parseJson(reply)["backupLogs"].size(), 1u) << reply;
  ASSERT_TRUE(program.waitForOutput("clear db is ok \r\n"));

  // A new backup afterwards runs on fresh databases through the engine.
  writeFile(data + "/c.txt", "gamma");
  ASSERT_EQ(ui->SetBackupSetting(R"({"rootpathlist":["C:\\data"],"remoteroot":"fay backup 2"})"), 0);
  ASSERT_TRUE(waitUntil([&] { return status(ui) == 3; }, std::chrono::seconds(120))) << "status " << status(ui);
  const int64_t root2 = seed.childNamed(fay.cloudUserId, 0, "fay backup 2");
  ASSERT_GT(root2, 0);
  // Under the backup root: the drive's folder, then the selected folder.
  const int64_t drive = seed.childNamed(fay.cloudUserId, root2, "C");
  ASSERT_GT(drive, 0);
  const int64_t folder = seed.childNamed(fay.cloudUserId, drive, "data");
  ASSERT_GT(folder, 0);
  EXPECT_EQ(seed.contentOf(seed.childNamed(fay.cloudUserId, folder, "c.txt")), "gamma");
  EXPECT_EQ(seed.contentOf(seed.childNamed(fay.cloudUserId, folder, "a.txt")), "alpha");

  EXPECT_EQ(ui->Logout(), 0);
  stop(program);
}

}  // namespace
