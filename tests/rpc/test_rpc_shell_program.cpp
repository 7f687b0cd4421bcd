// The integration clients' operations on the program as a process: a user
// logged in through the UI service, the proxy's own client, the fake cloud
// server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "idl/ThriftService.h"
#include "idl/VDThriftService.h"
#include "tests/rpc/LoginTestSupport.h"

using rpctest::Connected;
using rpctest::ProgramProcess;
using vendrel::test::readFile;
using vendrel::test::waitUntil;

namespace {

// Runs the program as a separate process and drives it from outside, then judges the outcome by
// what the clients get back, what the fake server holds and what lies on the test drive. Each test
// seeds its account and content first, starts the program, logs in, and only then connects the
// proxy client. Queued work finishes after the call that started it has returned, so its effects
// are polled for. Each test ends with a logout, a "stop" run and a check that the process exits
// with 0.
class ShellProgramTest : public rpctest::LoginServerFixture {
 protected:
  std::string proxyLog() const { return readFile(drives.root('C') + "/.config/Vendrel/Log/VendrelMessageProxy.log"); }
  // Counts the POST requests whose path ends in "/items". The length test comes first because
  // size() - 6 would wrap around on a shorter path.
  size_t listRequests() const {
    size_t count = 0;
    for (const devserver::RecordedRequest& r : server->requests()) {
      if (r.method == "POST" && r.path.size() > 6 && r.path.compare(r.path.size() - 6, 6, "/items") == 0) ++count;
    }
    return count;
  }
};

TEST_F(ShellProgramTest, ALoggedInUserBrowsesAndChangesHerSpaceThroughTheProxy) {
  const devserver::Account ada = addUser("ada", "pw");
  devserver::Seeding seed(*server);
  const int64_t folder = seed.addFolder(ada.cloudUserId, 0, "many");
  // Starting at 1000 gives every name four digits, f1000 to f2000, so text order and number order
  // agree for the front and back checks below.
  for (int i = 0; i < 1001; ++i) seed.addFile(ada.cloudUserId, folder, "f" + std::to_string(1000 + i), "");
  seed.addFile(ada.cloudUserId, 0, "q.bin", std::string(1536, 'q'));

  ProgramProcess program;
  ASSERT_TRUE(startServing(program));
  const auto ui = loginWithProxy(program, "ada", "pw");
  ASSERT_TRUE(ui);
  Connected<SevrinThriftService::ThriftServiceClient> proxy(proxyPort);
  EXPECT_EQ(proxy->getCurrentUserId(), ada.cloudUserId);

  // Drops the requests made during startup and login, so the count below covers this one listing.
  server->clearRequests();
  std::vector<SevrinThriftService::File_Node> nodes;
  proxy->listRemoteDir(nodes, folder, ada.cloudUserId, 1);
  ASSERT_EQ(nodes.size(), 1001u);
  EXPECT_EQ(nodes.front().name, "f1000");
  EXPECT_EQ(nodes.back().name, "f2000");
  // The 1001 entries took two requests, yet the client received them as one list.
  EXPECT_EQ(listRequests(), 2u);

  std::string quota;
  proxy->GetUserQuato(quota);
  // 1536 / 1024 = 1.50 KB, and 10737418240 is 10 * 1024^3; the empty files add nothing to the used
  // part.
  EXPECT_EQ(quota, "1.50 KB/10.00 GB|1536/10737418240");

  SevrinThriftService::File_Node created;
  proxy->createFolder(created, ada.cloudUserId, 1, 0, "/");
  EXPECT_EQ(created.id, -1);
  proxy->createFolderNoSync(created, ada.cloudUserId, 1, 0, "Backups", 0);
  ASSERT_GT(created.id, 0);
  EXPECT_FALSE(seed.node(created.id).isSync);

  EXPECT_EQ(proxy->Remove(0, 0, {created.id}), -1000);
  EXPECT_EQ(proxy->Remove(ada.cloudUserId, 0, {created.id}), 0);
  EXPECT_TRUE(waitUntil([&] { return seed.childNamed(ada.cloudUserId, 0, "Backups") == 0; }));

  EXPECT_EQ((*ui)->Logout(), 0);
  const std::string log = proxyLog();
  // This text is also the beginning of createFolderNoSync, so a line from either call would match.
  EXPECT_NE(log.find("ThriftServiceImpl::createFolder"), std::string::npos) << log;
  EXPECT_EQ(log.find("ThriftServiceImpl::Remove"), std::string::npos) << "refusals are not logged";
  std::string out;
  EXPECT_EQ(rpctest::runProgram({"stop"}, out), 0);
  EXPECT_EQ(program.waitExit(), 0);
}

TEST_F(ShellProgramTest, UploadsAndDownloadsRunThroughTheEngine) {
  const devserver::Account ada = addUser("ada", "pw");
  devserver::Seeding seed(*server);
  const int64_t remote = seed.addFile(ada.cloudUserId, 0, "big.bin", std::string(70000, 'b'));
  const int64_t inbox = seed.addFolder(ada.cloudUserId, 0, "Inbox");
  std::filesystem::create_directories(drives.root('C') + "/up");
  vendrel::test::writeFile(drives.root('C') + "/up/note.txt", "a note");

  ProgramProcess program;
  ASSERT_TRUE(startServing(program));
  const auto ui = loginWithProxy(program, "ada", "pw");
  ASSERT_TRUE(ui);
  Connected<SevrinThriftService::ThriftServiceClient> proxy(proxyPort);

  EXPECT_EQ(proxy->upload("C:\\up\\note.txt", inbox, ada.cloudUserId, 1, "grp-up"), 0);
  // The engine keeps the group upper-cased; getTask passes the text as is.
  SevrinThriftService::TransTask_RootNode task;
  proxy->getTask(task, "grp-up");
  EXPECT_EQ(task.group, "");
  EXPECT_TRUE(waitUntil([&] {
    const int64_t id = seed.childNamed(ada.cloudUserId, inbox, "note.txt");
    // The id stays 0 until the node exists, and the content is compared too because finding the
    // name alone would not prove the bytes arrived.
    return id != 0 && seed.contentOf(id) == "a note";
  }));

  // No group: the download gets one of its own and the server's size.
  EXPECT_EQ(proxy->downloadFile(remote, 0, ada.cloudUserId, "big.bin", SevrinThriftService::File_Type::File_Type_File,
                                "C:\\down\\here", ""),
            0);
  // The test never creates down/here, and it passed a size of 0, so both the folder and the full
  // 70000 bytes must come from the program.
  const std::string local = drives.root('C') + "/down/here/big.bin";
  EXPECT_TRUE(waitUntil([&] { return readFile(local).size() == 70000u; })) << readFile(local).size();

  EXPECT_EQ((*ui)->Logout(), 0);
  std::string out;
  EXPECT_EQ(rpctest::runProgram({"stop"}, out), 0);
  EXPECT_EQ(program.waitExit(), 0);
}

}  // namespace
