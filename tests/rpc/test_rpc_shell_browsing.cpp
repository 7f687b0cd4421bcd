// The integration clients' status queries, browsing, file operations, share
// links and teamspaces through a real Thrift client, against the handler in
// this process and the fake cloud server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/context/UserContext.h"
#include "common/context/WorkModeMgr.h"
#include "common/transfer/RestTaskMgr.h"
#include "foundation/Utility.h"
#include "tests/rpc/ShellProxySupport.h"

using shelltest::ShellProxyTest;
using vendrel::test::waitUntil;

namespace {

using SevrinThriftService::File_Node;
using SevrinThriftService::Select_Files;

constexpr int32_t kOwnSpace = 1;

std::vector<std::string> namesOf(const std::vector<File_Node>& nodes) {
  // The order of the listing is kept, so a test can check the sorting as well as the names.
  std::vector<std::string> names;
  for (const File_Node& node : nodes) names.push_back(node.name);
  return names;
}

Select_Files selected(int64_t id) {
  // Only the id is filled in. Copy and Move get the owner and the parent folder as arguments of
  // their own.
  Select_Files file;
  file.remoteid = id;
  return file;
}

// A page of the folder listing as the server sends it: `count` files named
// "p0000" and on, with the total the server reports.
std::string listingPage(int64_t owner, int count, int64_t total) {
  // The number of files and the reported total are independent of each other, so a page may
  // promise more than it holds: a count of 0 with a total of 5000 is an empty page that claims
  // 5000 entries.
  std::string files;
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%04d", i);
    // The comma goes in front of each entry but the first, so a count of 0 still gives a valid
    // empty array.
    if (i > 0) files += ",";
    files += "{\"id\":" + std::to_string(900000 + i) + ",\"name\":\"" + name +
             "\",\"type\":1,\"size\":1,\"parent\":0,\"ownedBy\":" + std::to_string(owner) + "}";
  }
  return "{\"totalCount\":" + std::to_string(total) + ",\"folders\":[],\"files\":[" + files + "]}";
}

TEST_F(ShellProxyTest, WithoutALoginEveryOperationGivesItsFallback) {
  // No login() before it, so the handler has no user context. The star reaches the connection
  // object, and its arrow leads on to the Thrift client.
  auto proxy = client();
  EXPECT_EQ((*proxy)->getServiceStatus(), SevrinThriftService::Service_Status::Service_Status_Uninitial);
  EXPECT_EQ((*proxy)->getCurrentUserId(), -1);
  // The answer is 1 with a logged-in user as well, so a client cannot tell the two states apart by
  // it.
  EXPECT_EQ((*proxy)->getPersonOnoff(), 1);
  EXPECT_FALSE((*proxy)->isAdministratorUser());
  // Filled beforehand, so that an empty text afterwards is known to come from the call. The same
  // is done before the other calls that answer in text.
  std::string text = "x";
  (*proxy)->getUserName(text);
  EXPECT_EQ(text, "");
  text = "x";
  (*proxy)->GetUserQuato(text);
  EXPECT_EQ(text, "");
  (*proxy)->GetTeamQuato(text, 1, 2);
  EXPECT_EQ(text, "");
  std::vector<File_Node> nodes;
  (*proxy)->listRemoteDir(nodes, 0, 5, kOwnSpace);
  EXPECT_TRUE(nodes.empty());
  File_Node created;
  (*proxy)->createFolder(created, 5, kOwnSpace, 0, "A");
  // A failed creation is reported in the node itself, by the id -1, and not by an exception.
  EXPECT_EQ(created.id, -1);
  EXPECT_EQ(created.parent, 0);
  EXPECT_EQ((*proxy)->renameFolder(5, kOwnSpace, 7, "B"), -1000);
  EXPECT_EQ((*proxy)->Remove(5, 0, {7}), -1000);
  EXPECT_EQ((*proxy)->Copy(5, 0, {selected(7)}, 5, 0), -1000);
  (*proxy)->createShareLink(text, 7);
  EXPECT_EQ(text, "");
  std::vector<SevrinThriftService::TeamSpace_Node> teams;
  (*proxy)->listTeamspace(teams);
  EXPECT_TRUE(teams.empty());
  std::vector<SevrinThriftService::UserTeamSpaceInfo> infos;
  (*proxy)->ListTeamspaceByUser(infos, 5);
  EXPECT_TRUE(infos.empty());
  const std::string written = log();
  // The comma is part of the searched text. It keeps a longer method name with the same beginning
  // from matching.
  EXPECT_NE(written.find("ThriftServiceImpl::getServiceStatus,"), std::string::npos) << written;
  EXPECT_NE(written.find("ThriftServiceImpl::createShareLink,"), std::string::npos);
  EXPECT_EQ(written.find("ThriftServiceImpl::GetUserQuato,"), std::string::npos) << "the quotas log nothing";
  EXPECT_EQ(written.find("ThriftServiceImpl::ListTeamspaceByUser,"), std::string::npos);
  // Without a user, none of the calls above may get as far as the cloud server; each fallback is
  // made up locally.
  EXPECT_EQ(server->requests().size(), 0u);
}

TEST_F(ShellProxyTest, StatusAndAccountQueries) {
  login();
  auto proxy = client();
  // With a user the number is that of the work mode, which is why the expected value comes from a
  // different enumeration than in the test without a login.
  EXPECT_EQ((*proxy)->getServiceStatus(), WorkMode_Initial);
  EXPECT_EQ((*proxy)->getCurrentUserId(), mia.cloudUserId);
  EXPECT_EQ((*proxy)->getPersonOnoff(), 1);
  EXPECT_FALSE((*proxy)->IsChangeUser());
  std::string text;
  (*proxy)->getUserName(text);
  EXPECT_EQ(text, "Mia Wong");
  (*proxy)->getServiceFullPath(text);
  EXPECT_EQ(text, Utility::wideToUtf8(Utility::getModuleDirectory()));
  // The trailing backslash lets a client append a file name directly.
  EXPECT_EQ(text.back(), '\\');

  // The work mode as it is, after its first change.
  own->getWorkmodeMgr()->setWorkMode(WorkMode_Error);
  // Polled, so the test does not depend on the change being visible to the very first call.
  EXPECT_TRUE(waitUntil([&] { return (*proxy)->getServiceStatus() == WorkMode_Error; }));
}

TEST_F(ShellProxyTest, QuotaTexts) {
  login();
  devserver::Seeding seed(*server);
  seed.addFile(mia.cloudUserId, 0, "a.bin", std::string(1536, 'a'));
  auto proxy = client();
  std::string text;
  (*proxy)->GetUserQuato(text);
  // 1536 bytes are 1.5 times 1024, hence "1.50 KB", and 10737418240 is 10 times 1024 to the third
  // power, hence "10.00 GB". Behind the bar stand the same two values in bytes.
  EXPECT_EQ(text, "1.50 KB/10.00 GB|1536/10737418240");

  // Quota 0 is unlimited; a failed request answers nothing.
  const devserver::Match userRecord{"GET", "/uam/api/v1/users/*", devserver::MatchKind::Glob};
  // The first reply has quota 0, which reads "UnLimit" in the text and stays 0 behind the bar. In
  // the second, 1073741824 is 1024 to the third power and reads "1.00 GB", while a use of 0 prints
  // as "0 B" without decimals.
  struct Case {
    devserver::ScriptedReply reply;
    std::string expected;
  } cases[] = {
      {{200, {}, R"({"spaceQuota":0,"spaceUsed":1536})"}, "1.50 KB/UnLimit|1536/0"},
      {{200, {}, R"({"spaceQuota":1073741824,"spaceUsed":0})"}, "0 B/1.00 GB|0/1073741824"},
      {devserver::ScriptedReply::error(500, "InternalError"), ""},
  };
  for (const Case& c : cases) {
    // Each reply is scripted for one request, so it is used up by the call below and does not
    // reach into the next case.
    server->script(userRecord, c.reply, 1);
    text = "x";
    (*proxy)->GetUserQuato(text);
    EXPECT_EQ(text, c.expected) << c.reply.body;
  }

  // A teamspace without a quota, and one that does not exist.
  const int64_t team = seed.addTeamspace("Quota", mia.cloudUserId);
  (*proxy)->GetTeamQuato(text, team, mia.cloudUserId);
  // There is no part in bytes here, unlike in the user's text. An unknown teamspace gets the same
  // answer as one without a quota.
  EXPECT_EQ(text, "0 B/--");
  (*proxy)->GetTeamQuato(text, 424242, mia.cloudUserId);
  EXPECT_EQ(text, "0 B/--");
}

TEST_F(ShellProxyTest, RemoteListingAsksForPagesOfAThousand) {
  login();
  devserver::Seeding seed(*server);
  const int64_t big = seed.addFolder(mia.cloudUserId, 0, "big");
  // Names in an order the server has to sort: files after folders, by name.
  for (int i = 999; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    seed.addFile(mia.cloudUserId, big, name, "");
  }
  auto proxy = client();
  std::vector<File_Node> nodes;
  // Drops the requests of the login, so the count below belongs to this one listing.
  server->clearRequests();
  (*proxy)->listRemoteDir(nodes, big, mia.cloudUserId, kOwnSpace);
  EXPECT_EQ(nodes.size(), 1000u);
  // 1000 entries fill one page exactly. A single request shows that the loop stops at the reported
  // total and does not fetch an empty second page to find the end. One entry more makes it two
  // requests.
  EXPECT_EQ(requestsEndingWith("POST", "/items"), 1u);

  seed.addFolder(mia.cloudUserId, big, "zz-folder");
  nodes.clear();
  server->clearRequests();
  (*proxy)->listRemoteDir(nodes, big, mia.cloudUserId, kOwnSpace);
  ASSERT_EQ(nodes.size(), 1001u);
  EXPECT_EQ(requestsEndingWith("POST", "/items"), 2u);
  // This folder was created last and its name sorts behind every file. It still comes first,
  // because folders precede files across the whole listing and not just within a page.
  EXPECT_EQ(nodes[0].name, "zz-folder");
  EXPECT_EQ(nodes[0].type, 0);
  EXPECT_EQ(nodes[1].name, "f0000");
  EXPECT_EQ(nodes[1000].name, "f0999");
  std::vector<std::string> names = namesOf(nodes);
  // The check starts behind the folder at index 0, whose name would break the order. The files
  // fill the indexes 1 to 1000.
  EXPECT_TRUE(std::is_sorted(names.begin() + 1, names.end()));
}

TEST_F(ShellProxyTest, RemoteListingEndsEmptyWhenALaterPageFailsAndStopsOnAnEmptyPage) {
  login();
  auto proxy = client();
  const devserver::Match listing{"POST", "/ufm/api/v2/folders/*/items", devserver::MatchKind::Glob};
  const devserver::Match listingV1{"POST", "/ufm/api/v1/folders/*/items", devserver::MatchKind::Glob};
  // Both versions of the interface get the same script, so the test holds whichever one the client
  // uses.
  for (const devserver::Match& match : {listing, listingV1}) {
    // The reply without a count stays in force, while the one scripted after it serves a single
    // request and goes first. So the first page brings 1000 of 1001 files and the second request
    // fails.
    server->script(match, devserver::ScriptedReply::error(500, "InternalError"));
    server->script(match, {200, {}, listingPage(mia.cloudUserId, 1000, 1001)}, 1);
  }
  std::vector<File_Node> nodes;
  (*proxy)->listRemoteDir(nodes, 0, mia.cloudUserId, kOwnSpace);
  EXPECT_TRUE(nodes.empty()) << "the first page is dropped";
  // The failed page is not asked for again, although the scripted error would have answered
  // further requests too.
  EXPECT_EQ(requestsEndingWith("POST", "/items"), 2u);
  EXPECT_NE(log().find("list remote folder of 0 failed."), std::string::npos);

  // A server that reports more than it hands out: the listing still ends.
  server->clearScripts();
  server->clearRequests();
  for (const devserver::Match& match : {listing, listingV1}) {
    // The first page holds 1000 of the claimed 5000 files and the second holds none. A loop that
    // went by the total alone would ask for ever. The empty page ends it, and unlike after a
    // failure the files already read are kept.
    server->script(match, {200, {}, listingPage(mia.cloudUserId, 0, 5000)});
    server->script(match, {200, {}, listingPage(mia.cloudUserId, 1000, 5000)}, 1);
  }
  (*proxy)->listRemoteDir(nodes, 0, mia.cloudUserId, kOwnSpace);
  EXPECT_EQ(nodes.size(), 1000u);
  EXPECT_EQ(requestsEndingWith("POST", "/items"), 2u);
}

TEST_F(ShellProxyTest, FileNodesOfARemoteListing) {
  login();
  devserver::Seeding seed(*server);
  // The beginnings a, b and c fix the order of the listing, so that each node can be checked by
  // its index.
  const int64_t pc = seed.addFolder(mia.cloudUserId, 0, "a-pc");
  seed.changeNode(pc, [](devserver::StoredNode& n) { n.extraType = "computer"; });
  const int64_t disk = seed.addFolder(mia.cloudUserId, 0, "b-disk");
  seed.changeNode(disk, [](devserver::StoredNode& n) { n.extraType = "disk"; });
  const int64_t doc = seed.addFile(mia.cloudUserId, 0, "c.txt", "hello");
  // The number of versions comes back as the text "V3". The size of 5 checked below is the length
  // of "hello".
  seed.changeNode(doc, [](devserver::StoredNode& n) { n.versions = 3; });
  auto proxy = client();
  std::vector<File_Node> nodes;
  (*proxy)->listRemoteDir(nodes, 0, mia.cloudUserId, kOwnSpace);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].id, pc);
  // On the server the kind is a word and for the client a number: "computer" gives 1, "disk" gives
  // 2, and a node without one gives 0.
  EXPECT_EQ(nodes[0].extraType, 1);
  EXPECT_EQ(nodes[1].extraType, 2);
  EXPECT_EQ(nodes[2].extraType, 0);
  EXPECT_EQ(nodes[2].name, "c.txt");
  EXPECT_EQ(nodes[2].type, 1);
  EXPECT_EQ(nodes[2].size, 5);
  EXPECT_EQ(nodes[2].version, "V3");
  // The number is the start of 1970 counted in steps of 100 nanoseconds from 1601. A time left in
  // seconds or milliseconds would be far below it.
  EXPECT_GT(nodes[2].mtime, 116444736000000000LL) << "a FILETIME";
  EXPECT_EQ(nodes[2].sync, 0);
  EXPECT_EQ(nodes[2].ownername, "");
}

TEST_F(ShellProxyTest, LocalListing) {
  login();
  std::filesystem::create_directories(drives.root('C') + "/docs/sub");
  vendrel::test::writeFile(drives.root('C') + "/docs/a.txt", "abc");
  vendrel::test::writeFile(drives.root('C') + "/docs/sub/b.txt", "b");
  auto proxy = client();
  std::vector<File_Node> nodes;
  (*proxy)->listLocalDir(nodes, "C:\\docs");
  std::vector<std::string> names = namesOf(nodes);
  // Sorted here because the test makes no claim about the order of a local listing.
  std::sort(names.begin(), names.end());
  // The file sub/b.txt is absent: the listing holds direct children and does not go down into
  // folders.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub"}));
  for (const File_Node& node : nodes) {
    // Local entries have no version, whereas remote files carry a text such as "V3".
    EXPECT_EQ(node.version, "");
    EXPECT_EQ(node.type, node.name == "sub" ? 0 : 1);
    if (node.name == "a.txt") {
      EXPECT_EQ(node.size, 3);
    }
  }
  nodes.clear();
  (*proxy)->listLocalDir(nodes, "C:\\missing");
  // A missing folder looks to the client just like an empty one; the difference is found in the
  // log alone.
  EXPECT_TRUE(nodes.empty());
  EXPECT_NE(log().find("list local folder of C:\\missing failed."), std::string::npos);
}

TEST_F(ShellProxyTest, NamesPathsPermissionsAndFolderChecks) {
  login();
  devserver::Seeding seed(*server);
  const int64_t reports = seed.addFolder(mia.cloudUserId, 0, "Reports");
  const int64_t year = seed.addFolder(mia.cloudUserId, reports, "2024");
  const int64_t doc = seed.addFile(mia.cloudUserId, reports, "Doc", "x");
  seed.addFile(mia.cloudUserId, reports, "Doc(2)", "x");
  auto proxy = client();
  std::string text;
  (*proxy)->getNewName(text, mia.cloudUserId, kOwnSpace, reports, "Doc");
  // "Doc" and "Doc(2)" are both taken, so the next free number is 3. A name that is not in use,
  // like "Plan" below, comes back unchanged.
  EXPECT_EQ(text, "Doc(3)");
  (*proxy)->getNewName(text, mia.cloudUserId, kOwnSpace, reports, "Plan");
  EXPECT_EQ(text, "Plan");

  (*proxy)->GetPathName(text, year);
  // The parts are joined from the top folder down, without a leading slash or a name for the root.
  EXPECT_EQ(text, "Reports/2024");
  (*proxy)->GetPathName(text, reports);
  EXPECT_EQ(text, "Reports");
  EXPECT_TRUE((*proxy)->checkFileExist(year));
  EXPECT_FALSE((*proxy)->checkFileExist(doc)) << "a file is not a folder";
  EXPECT_FALSE((*proxy)->checkFileExist(987654));

  EXPECT_NE((*proxy)->getFilePermissions(mia.cloudUserId, kOwnSpace, reports), 0);
  // 0 is the answer both for an unknown node and for a user without a context, so a client cannot
  // tell these apart from having no permissions.
  EXPECT_EQ((*proxy)->getFilePermissions(mia.cloudUserId, kOwnSpace, 987654), 0);
  EXPECT_EQ((*proxy)->getFilePermissions(555, kOwnSpace, reports), 0) << "no context for that user";
}

TEST_F(ShellProxyTest, CreateFolderRefreshesTheExplorerOnlyOnSuccess) {
  login();
  devserver::Seeding seed(*server);
  auto proxy = client();
  File_Node node;
  (*proxy)->createFolder(node, mia.cloudUserId, kOwnSpace, 0, "New");
  EXPECT_GT(node.id, 0);
  EXPECT_EQ(node.name, "New");
  EXPECT_EQ(node.type, 0);
  // Asks the server too, which proves that the answered id is that of a folder really created
  // there.
  EXPECT_EQ(seed.childNamed(mia.cloudUserId, 0, "New"), node.id);
  // This refresh belongs to the creation that succeeded. The count is taken again after the
  // failures and must still be 1.
  EXPECT_EQ(notes->count(EXPLORER_REFRESH), 1u);

  // Either separator and an empty name are refused. The node still holds "New" from the creation
  // above, so the empty name and the id -1 show that the failed call overwrites it completely.
  for (const char* bad : {"a/b", "a\\b", ""}) {
    (*proxy)->createFolder(node, mia.cloudUserId, kOwnSpace, 0, bad);
    EXPECT_EQ(node.id, -1) << bad;
    EXPECT_EQ(node.parent, 0) << bad;
    EXPECT_EQ(node.name, "") << bad;
  }
  EXPECT_EQ(notes->count(EXPLORER_REFRESH), 1u);
  EXPECT_NE(log().find("create folder of a/b failed."), std::string::npos);
}

TEST_F(ShellProxyTest, CreateFolderNoSyncMarksATopFolderNotSynchronised) {
  login();
  devserver::Seeding seed(*server);
  const int64_t parent = seed.addFolder(mia.cloudUserId, 0, "Parent");
  auto proxy = client();
  File_Node node;
  (*proxy)->createFolderNoSync(node, mia.cloudUserId, kOwnSpace, 0, "My PC", 1);
  ASSERT_GT(node.id, 0);
  // The last argument 1 is stored on the server as "computer" and comes back to the client as 1
  // again.
  EXPECT_EQ(node.extraType, 1);
  EXPECT_EQ(seed.node(node.id).extraType, "computer");
  EXPECT_FALSE(seed.node(node.id).isSync);

  server->clearRequests();
  (*proxy)->createFolderNoSync(node, mia.cloudUserId, kOwnSpace, parent, "Inner", 0);
  ASSERT_GT(node.id, 0);
  // Below the top the folder stays synchronised in spite of the method's name. The single request
  // counted next is the creation itself.
  EXPECT_TRUE(seed.node(node.id).isSync);
  EXPECT_EQ(server->requests().size(), 1u) << "no sync-status request below the top";

  server->clearRequests();
  (*proxy)->createFolderNoSync(node, mia.cloudUserId, kOwnSpace, 0, "Odd", 7);
  // A kind of 7 is refused before anything is sent, so the server has seen no request and knows no
  // such folder.
  EXPECT_EQ(node.id, -1);
  EXPECT_EQ(server->requests().size(), 0u);
  EXPECT_EQ(seed.childNamed(mia.cloudUserId, 0, "Odd"), 0);
  // Two creations succeeded above and neither asked the explorer to refresh, unlike createFolder.
  EXPECT_EQ(notes->count(EXPLORER_REFRESH), 0u);
}

TEST_F(ShellProxyTest, RenamesOfFoldersAndFiles) {
  login();
  devserver::Seeding seed(*server);
  const int64_t folder = seed.addFolder(mia.cloudUserId, 0, "Old");
  const int64_t file = seed.addFile(mia.cloudUserId, 0, "old.txt", "x");
  auto proxy = client();
  EXPECT_EQ((*proxy)->renameFolder(mia.cloudUserId, kOwnSpace, folder, "Fresh"), 0);
  EXPECT_EQ(seed.node(folder).name, "Fresh");
  // A successful renameFolder asks for no refresh, while renameFolderEx below asks for one.
  EXPECT_EQ(notes->count(EXPLORER_REFRESH), 0u);
  EXPECT_NE((*proxy)->renameFolder(mia.cloudUserId, kOwnSpace, file, "new.txt"), 0) << "always a folder";
  // A separator in the new name gives a code of its own, distinct from the -1000 of a missing user
  // context.
  EXPECT_EQ((*proxy)->renameFolder(mia.cloudUserId, kOwnSpace, folder, "x/y"), -9403);

  // This call takes the type as its last argument, and with 1 for a file it renames the node that
  // renameFolder has just refused.
  EXPECT_EQ((*proxy)->renameFolderEx(mia.cloudUserId, 0, file, "new.txt", 1), 0);
  EXPECT_EQ(seed.node(file).name, "new.txt");
  EXPECT_EQ(notes->count(EXPLORER_REFRESH), 1u);
  // A negative owner is looked up quietly and refused with one record; an
  // unknown owner gives the lookup's record and the operation's.
  EXPECT_EQ((*proxy)->renameFolderEx(-1, 0, file, "n.txt", 1), -1000);
  EXPECT_EQ(rpctest::occurrences(log(), "can not find usercontext of -1."), 1u);
  EXPECT_EQ((*proxy)->renameFolderEx(987654, 0, file, "n.txt", 1), -1000);
  EXPECT_EQ(rpctest::occurrences(log(), "can not find usercontext of 987654."), 2u);
  EXPECT_NE(log().find("rename folder of x/y failed."), std::string::npos);
}

TEST_F(ShellProxyTest, ServerTasksPassTheManagersAnswerThrough) {
  login();
  devserver::Seeding seed(*server);
  const int64_t a = seed.addFile(mia.cloudUserId, 0, "a.txt", "a");
  const int64_t target = seed.addFolder(mia.cloudUserId, 0, "Target");
  auto proxy = client();

  // Refused arguments: -1000 and no log record.
  const std::string before = log();
  // Each of the four calls is refused for a single argument: an owner of 0, an empty list to
  // remove, a target folder of -1 and an empty list to move.
  EXPECT_EQ((*proxy)->Remove(0, 0, {a}), -1000);
  EXPECT_EQ((*proxy)->Remove(mia.cloudUserId, 0, {}), -1000);
  EXPECT_EQ((*proxy)->Copy(mia.cloudUserId, 0, {selected(a)}, mia.cloudUserId, -1), -1000);
  EXPECT_EQ((*proxy)->Move(mia.cloudUserId, 0, {}, mia.cloudUserId, target), -1000);
  EXPECT_EQ(log(), before);

  // One task at a time: while the copy runs, every further task is refused
  // with -9450 and that answer reaches the client.
  seed.setTaskPolls(1000000);
  // The very high number of polls keeps the server's task unfinished, so this copy is still
  // running when the next three calls arrive and their refusal does not hang on timing.
  EXPECT_EQ((*proxy)->Copy(mia.cloudUserId, 0, {selected(a)}, mia.cloudUserId, target), 0);
  EXPECT_EQ((*proxy)->Remove(mia.cloudUserId, 0, {a}), -9450);
  EXPECT_EQ((*proxy)->Copy(mia.cloudUserId, 0, {selected(a)}, mia.cloudUserId, target), -9450);
  EXPECT_EQ((*proxy)->Move(mia.cloudUserId, 0, {selected(a)}, mia.cloudUserId, target), -9450);
}

TEST_F(ShellProxyTest, CopyIntoAnotherOwnerIsASaveAndRemoveDeletes) {
  login();
  devserver::Seeding seed(*server);
  const int64_t a = seed.addFile(mia.cloudUserId, 0, "a.txt", "a");
  const devserver::Account ned = seed.addUser("ned", "pw");
  // The copy goes into Ned's space, so Mia is made a member of it first.
  seed.addSpaceMember(ned.cloudUserId, mia.cloudUserId);
  auto proxy = client();
  EXPECT_EQ((*proxy)->Copy(mia.cloudUserId, 0, {selected(a)}, ned.cloudUserId, 0), 0);
  // Source and target have different owners, which turns the copy into a "save". The type is read
  // from the task manager of the login in this process.
  EXPECT_EQ(own->getRestTaskMgr()->getLastType(), "save");
  // The answer 0 says that the task was accepted, not that it is done, so the file is waited for.
  EXPECT_TRUE(waitUntil([&] { return seed.childNamed(ned.cloudUserId, 0, "a.txt") != 0; }));

  // The own space's owner id is its cloud user id.
  EXPECT_TRUE(waitUntil([&] { return (*proxy)->Remove(mia.cloudUserId, 0, {a}) == 0; }));
  EXPECT_EQ(own->getRestTaskMgr()->getLastType(), "delete");
  // Two outcomes count as deleted: the node is gone and reads as id 0, or it is kept with status
  // 4.
  EXPECT_TRUE(waitUntil([&] { return seed.node(a).id == 0 || seed.node(a).status == 4; }));
}

TEST_F(ShellProxyTest, ShareLinks) {
  login();
  devserver::Seeding seed(*server);
  const int64_t doc = seed.addFile(mia.cloudUserId, 0, "doc.txt", "x");
  auto proxy = client();
  std::string first;
  (*proxy)->createShareLink(first, doc);
  EXPECT_NE(first.find("/p/"), std::string::npos) << first;
  EXPECT_EQ(first.find("/api"), std::string::npos) << first;
  std::string second;
  (*proxy)->createShareLink(second, doc);
  // Asking again for the same file gives the existing link and not a second one.
  EXPECT_EQ(second, first);

  // Any method on any path that begins this way is refused, and the same is done for the other
  // interface version, so neither looking up a link nor creating one can succeed.
  server->script({"*", "/ufm/api/v1/links", devserver::MatchKind::Prefix},
                 devserver::ScriptedReply::error(403, "Forbidden"));
  server->script({"*", "/ufm/api/v2/links", devserver::MatchKind::Prefix},
                 devserver::ScriptedReply::error(403, "Forbidden"));
  // A fresh file is needed, since doc.txt has its link already.
  const int64_t other = seed.addFile(mia.cloudUserId, 0, "other.txt", "x");
  std::string refused = "x";
  (*proxy)->createShareLink(refused, other);
  EXPECT_EQ(refused, "");
  EXPECT_NE(log().find("create share link of " + std::to_string(other) + " failed."), std::string::npos);
}

TEST_F(ShellProxyTest, TeamspaceListsDropExactlyTheViewerRole) {
  login();
  devserver::Seeding seed(*server);
  const devserver::Account owner = seed.addUser("owen", "pw");
  // The role is the one Mia gets in each teamspace. "Upper" differs from "Viewing" by a capital
  // letter only and is still listed, so the filter compares the exact text "viewer".
  struct Team {
    const char* name;
    const char* role;
    int64_t id;
  } teams[] = {{"Viewing", "viewer", 0}, {"Admin", "admin", 0}, {"Upper", "Viewer", 0}};
  // Taken by reference, so that the new ids stay in the array for the comparisons below.
  for (Team& team : teams) {
    team.id = seed.addTeamspace(team.name, owner.cloudUserId);
    // The membership is made as "member" and its role is changed afterwards. This leaves two
    // different values to tell apart in the full record: the role "viewer" and the teamRole
    // "member".
    ASSERT_TRUE(seed.setMembershipRole(team.id, seed.addMembership(team.id, mia.cloudUserId, "member"), team.role));
  }
  auto proxy = client();
  std::vector<SevrinThriftService::TeamSpace_Node> listed;
  (*proxy)->listTeamspace(listed);
  ASSERT_EQ(listed.size(), 2u);
  // The first teamspace is left out, so index 0 of the answer is index 1 of the array.
  EXPECT_EQ(listed[0].id, teams[1].id);
  EXPECT_EQ(listed[0].name, "Admin");
  EXPECT_EQ(listed[1].name, "Upper");

  // Members: every role, owner first.
  std::vector<SevrinThriftService::TeamSpaceMember_Node> members;
  (*proxy)->listTeamspaceMembers(members, teams[0].id);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].id, owner.cloudUserId);
  EXPECT_EQ(members[1].id, mia.cloudUserId);
  EXPECT_EQ(members[1].role, "viewer");
  members.clear();
  (*proxy)->listTeamspaceMembers(members, 987654);
  EXPECT_TRUE(members.empty());

  // The full records, "viewer" included.
  std::vector<SevrinThriftService::UserTeamSpaceInfo> infos;
  (*proxy)->ListTeamspaceByUser(infos, mia.cloudUserId);
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].teamId, teams[0].id);
  EXPECT_EQ(infos[0].role, "viewer");
  EXPECT_EQ(infos[0].teamRole, "member");
  EXPECT_EQ(infos[0].teamInfo.name, "Viewing");
  EXPECT_EQ(infos[0].teamInfo.ownerBy, owner.cloudUserId);
  // Owen as the owner and Mia as the added member make 2.
  EXPECT_EQ(infos[0].teamInfo.curNumbers, 2);
  EXPECT_EQ(infos[0].teamInfo.regionId, 0);
  EXPECT_EQ(infos[0].member.id, mia.cloudUserId);
  EXPECT_EQ(infos[0].member.loginName, "mia");
  EXPECT_EQ(infos[0].member.type, "user");
}

TEST_F(ShellProxyTest, TeamspaceListsStopAtOneHundred) {
  login();
  devserver::Seeding seed(*server);
  for (int i = 0; i < 150; ++i) {
    const int64_t team = seed.addTeamspace("T" + std::to_string(i), mia.cloudUserId);
    // Mia owns these teamspaces, so the first membership is hers. With the role "admin" none of
    // them falls to the viewer filter.
    ASSERT_TRUE(seed.setMembershipRole(team, seed.memberships(team).front(), "admin"));
  }
  auto proxy = client();
  std::vector<SevrinThriftService::TeamSpace_Node> listed;
  (*proxy)->listTeamspace(listed);
  std::vector<SevrinThriftService::UserTeamSpaceInfo> infos;
  (*proxy)->ListTeamspaceByUser(infos, mia.cloudUserId);
  // All 150 teamspaces would pass the filter, so the 100 comes from the limit alone. "T0" at the
  // front shows that the list starts with the first one created.
  EXPECT_EQ(listed.size(), 100u);
  EXPECT_EQ(infos.size(), 100u);
  EXPECT_EQ(infos[0].teamInfo.name, "T0");
}

}  // namespace
