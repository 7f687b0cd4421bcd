// Real transfers through the program as a process: a folder tree uploaded
// and downloaded back through VDThriftService, watched in the transferring
// list until it empties, then found in the finished list and byte for byte
// on the fake server and on disk; a failing download in the lists with its
// failure text; a folder download onto a full drive with the disk-full
// text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <json/reader.h>

#include "idl/VDThriftService.h"
#include "tests/rpc/LoginTestSupport.h"

using rpctest::Connected;
using rpctest::ProgramProcess;
using vendrel::test::readFile;
using vendrel::test::waitUntil;

namespace {

Json::Value parsed(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
  return root;
}

class UiEngineTest : public rpctest::LoginServerFixture {
 protected:
  void SetUp() override {
    alice = addUser("alice", "pw-alice");
    ASSERT_TRUE(startServing(program));
    ASSERT_TRUE(program.waitForOutput("auto login start!"));
    ui.reset(new Connected<VDThriftServiceClient>(uiPort));
    ASSERT_EQ((*ui)->LoginEx("alice", "pw-alice", 0, false), 0);
  }
  void TearDown() override {
    ui.reset();
    std::string out;
    EXPECT_EQ(rpctest::runProgram({"stop"}, out), 0);
    EXPECT_EQ(program.waitExit(), 0);
  }
  Json::Value transferring() {
    std::string text;
    (*ui)->GetTransferringList(text);
    return parsed(text)["tasklist"];
  }
  Json::Value transferred() {
    std::string text;
    (*ui)->GetTransferredList(text);
    return parsed(text)["tasklist"];
  }
  // Waits until no task of the transferring list is waiting or running.
  bool settled() {
    return waitUntil(
        [this] {
          for (const Json::Value& task : transferring()) {
            const int status = task["status"].asInt();
            if (status == 1 || status == 2) return false;
          }
          return true;
        },
        std::chrono::seconds(60));
  }
  // The transferring list and the error list of its first task, for failure messages.
  std::string errorsOfFirst() {
    const Json::Value list = transferring();
    std::string text;
    if (!list.empty()) (*ui)->GetTransErrorList(text, list[0]["transid"].asString());
    return list.toStyledString() + text;
  }
  std::string user() const { return std::to_string(alice.cloudUserId); }

  devserver::Account alice;
  ProgramProcess program;
  std::unique_ptr<Connected<VDThriftServiceClient>> ui;
};

TEST_F(UiEngineTest, AFolderTreeGoesUpAndComesBackIdentical) {
  const std::string tree = drives.root('C') + "/tree";
  std::filesystem::create_directories(tree + "/sub/deeper");
  std::string big(700 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  vendrel::test::writeFile(tree + "/a.txt", "alpha");
  vendrel::test::writeFile(tree + "/sub/big.bin", big);
  vendrel::test::writeFile(tree + "/sub/deeper/c.txt", "");

  ASSERT_EQ((*ui)->Upload("{\"uploadlist\":[{\"localpath\":\"" + tree + "\",\"remoteparentid\":0,\"userid\":" + user() +
                          "}]}"),
            0);
  ASSERT_TRUE(waitUntil([this] { return transferring().empty(); }, std::chrono::seconds(60))) << errorsOfFirst();
  Json::Value done = transferred();
  ASSERT_EQ(done.size(), 1u) << done.toStyledString();
  EXPECT_EQ(done[0]["errormsg"].asString(), "Success");
  EXPECT_EQ(done[0]["type"].asInt(), 1);
  EXPECT_EQ(done[0]["filetype"].asInt(), 0);
  EXPECT_EQ(done[0]["transedsize"].asInt64(), done[0]["size"].asInt64());
  EXPECT_EQ(done[0]["source"].asString(), "0") << "an upload's source is the cloud folder";

  devserver::Seeding seed(*server);
  const int64_t treeId = seed.childNamed(alice.cloudUserId, 0, "tree");
  ASSERT_GT(treeId, 0);
  const int64_t sub = seed.childNamed(alice.cloudUserId, treeId, "sub");
  EXPECT_EQ(seed.contentOf(seed.childNamed(alice.cloudUserId, treeId, "a.txt")), "alpha");
  EXPECT_EQ(seed.contentOf(seed.childNamed(alice.cloudUserId, sub, "big.bin")), big);
  EXPECT_GT(seed.childNamed(alice.cloudUserId, seed.childNamed(alice.cloudUserId, sub, "deeper"), "c.txt"), 0);

  const std::string back = drives.root('C') + "/back";
  ASSERT_EQ((*ui)->Download("{\"downloadlist\":[{\"fileid\":" + std::to_string(treeId) + ",\"type\":0,\"userid\":" +
                            user() + ",\"name\":\"tree\",\"localpath\":\"" + back + "\"}]}"),
            0);
  ASSERT_TRUE(waitUntil([this] { return transferring().empty(); }, std::chrono::seconds(60))) << errorsOfFirst();
  done = transferred();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["type"].asInt(), 2) << "latest completion first";
  EXPECT_EQ(done[0]["errormsg"].asString(), "Success");
  EXPECT_EQ(readFile(back + "/tree/a.txt"), "alpha");
  EXPECT_EQ(readFile(back + "/tree/sub/big.bin"), big);
  EXPECT_TRUE(std::filesystem::exists(back + "/tree/sub/deeper/c.txt"));

  // Deleting the finished entries empties the finished list.
  EXPECT_EQ((*ui)->OperateTransTask("{\"operate\":\"delete\",\"operatetype\":1,\"isall\":1}"), 0);
  EXPECT_EQ(transferred().size(), 0u);
}

TEST_F(UiEngineTest, AFailingDownloadShowsItsTextInTheLists) {
  devserver::Seeding seed(*server);
  const std::string odd = "odd \"name\" \\ here.txt";
  const int64_t file = seed.addFile(alice.cloudUserId, 0, odd, "content");
  seed.trashNode(file);
  ASSERT_EQ((*ui)->Download("{\"downloadlist\":[{\"fileid\":" + std::to_string(file) + ",\"type\":1,\"userid\":" +
                            user() + ",\"name\":\"" + "odd \\\"name\\\" \\\\ here.txt" + "\",\"size\":7}]}"),
            0);
  ASSERT_TRUE(settled());
  const Json::Value list = transferring();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"].asString(), odd);
  EXPECT_EQ(list[0]["status"].asInt(), 16);
  EXPECT_NE(list[0]["errormsg"].asString(), "Transing");
  const std::string group = list[0]["transid"].asString();
  std::string text;
  (*ui)->GetTransErrorList(text, group);
  const Json::Value errors = parsed(text);
  EXPECT_EQ(errors["totalcounts"].asInt(), 1);
  EXPECT_EQ(errors["errorlist"][0]["name"].asString(), odd);
  EXPECT_EQ(errors["errorlist"][0]["errormsg"].asString(), list[0]["errormsg"].asString());

  EXPECT_EQ(
      (*ui)->OperateTransTask("{\"operate\":\"delete\",\"tasklist\":[{\"transid\":\"" + group + "\",\"type\":2}]}"), 0);
  EXPECT_EQ(transferring().size(), 0u);
}

// The program runs in a mount namespace of its own in which the folder
// "full" of drive C is a 64 KiB tmpfs (the rest of the machine never sees
// it).
class UiEngineFullDriveTest : public UiEngineTest {
 protected:
  UiEngineFullDriveTest() : full(drives.root('C') + "/full") {
    std::filesystem::create_directories(full);
    program.wrapper = {"unshare", "-m", "sh", "-c",
                       "mount -t tmpfs -o size=64k,mode=0700 tmpfs '" + full + "' && exec \"$0\" \"$@\""};
  }
  void SetUp() override {
    if (::geteuid() != 0 || std::system("unshare -m true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no private mount namespace here";
    }
    UiEngineTest::SetUp();
  }
  const std::string full;
};

// A folder download whose file finds no room: the group in the
// transferring list shows the disk-full text of the file's code, the same
// text as the file's entry in the error list.
TEST_F(UiEngineFullDriveTest, AFolderDownloadOutOfSpaceListsTheDiskFullText) {
  devserver::Seeding seed(*server);
  const int64_t folder = seed.addFolder(alice.cloudUserId, 0, "pictures");
  seed.addFile(alice.cloudUserId, folder, "big.bin", std::string(256 * 1024, 'x'));
  ASSERT_EQ((*ui)->Download("{\"downloadlist\":[{\"fileid\":" + std::to_string(folder) + ",\"type\":0,\"userid\":" +
                            user() + ",\"name\":\"pictures\",\"localpath\":\"" + full + "\"}]}"),
            0);
  ASSERT_TRUE(settled());
  const Json::Value list = transferring();
  ASSERT_EQ(list.size(), 1u) << list.toStyledString();
  EXPECT_EQ(list[0]["status"].asInt(), 16) << list.toStyledString();
  const std::string message = list[0]["errormsg"].asString();
  EXPECT_NE(message.find("The disk is full."), std::string::npos) << message;
  std::string text;
  (*ui)->GetTransErrorList(text, list[0]["transid"].asString());
  const Json::Value errors = parsed(text);
  ASSERT_EQ(errors["totalcounts"].asInt(), 1) << text;
  EXPECT_EQ(errors["errorlist"][0]["name"].asString(), "big.bin");
  EXPECT_EQ(errors["errorlist"][0]["errormsg"].asString(), message);
}

}  // namespace
