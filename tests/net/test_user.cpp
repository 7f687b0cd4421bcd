// User, region, version, message, online-edit, group and role operations of
// RestClient against the fake server: request shapes, result mapping, the
// paging of versions, the error names of the message pages, the 201 rule of
// the creating group operations and the bounded online-edit size.
#include <gtest/gtest.h>

#include <json/json.h>

#include <climits>
#include <fstream>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "net/records/RecordsTeam.h"
#include "test_files_support.h"
#include "tools/devserver/MiscState.h"
#include "tools/devserver/Sharing.h"

using filestest::FileFixture;

namespace {

using resttest::parseBody;

// Adds to the file fixture what these tests share: the parsed body of the last request to a path,
// the path prefix of the second service, and a way to change the fake server's settings. Many
// operations exist on both services, so the path a request went to is part of what is tested.
class UserOpsTest : public FileFixture {
 protected:
  Json::Value lastBody(const std::string& path) { return parseBody(lastRequestTo(path).body); }
  std::string uamPath(const std::string& path) const { return "/uam/api/v1" + path; }
  void setMisc(const std::function<void(devserver::MiscState&)>& change) { seed().changeMisc(change); }
};

TEST_F(UserOpsTest, StorageRecordFromEitherServiceAndRegions) {
  StorageUserInfo info;
  // The two calls read the same record from different services: this one goes to the uam path, and
  // getUserInfo below to the ufm path.
  ASSERT_EQ(0, rest->GetCurUserInfo(alice, info));
  EXPECT_EQ(alice, info.cloudUserId);
  EXPECT_EQ("alice", info.loginName);
  EXPECT_EQ("GET", lastRequestTo(uamPath("/users/" + std::to_string(alice))).method);
  StorageUserInfo viaFiles;
  ASSERT_EQ(0, rest->getUserInfo(alice, viaFiles));
  EXPECT_EQ("alice", viaFiles.loginName);
  lastRequestTo(ufmPath("/users/" + std::to_string(alice)));
  int64_t bob = addUser("bob", "pw").cloudUserId;
  StorageUserInfo untouched;
  // The request is made as alice for bob's record. After the refusal the output must still be in
  // its initial state.
  EXPECT_EQ(-1403, rest->GetCurUserInfo(bob, untouched));
  EXPECT_TRUE(untouched.loginName.empty());

  // The vector starts with one default entry, so the two regions of the reply land at indexes 1
  // and 2.
  std::vector<RegionIdInfo> regions(1);
  ASSERT_EQ(0, rest->listRegionIdInfo(regions));
  ASSERT_EQ(3u, regions.size());  // appended after the entry already there
  EXPECT_EQ(1, regions[1].id);
  EXPECT_EQ("region-2", regions[2].name);
}

// The user's record carries the e-mail address and mobile number: a reply
// that reads well leaves no error line, and the record never reaches the log.
TEST_F(UserOpsTest, TheUserRecordStaysOutOfTheLog) {
  StorageUserInfo info;
  ASSERT_EQ(0, rest->GetCurUserInfo(alice, info));
  // The client writes to a path on drive C, which the fixture maps to a directory of its own; the
  // test reads the log from there.
  const std::string log = resttest::readFile(drives->root('C') + "/.config/Vendrel/Log/VendrelSDK.log");
  // This check has to come first: it proves that a log was written and read. On an empty text the
  // three searches below would find nothing and pass without meaning anything.
  EXPECT_NE(std::string::npos, log.find("[startup log service]")) << log;
  EXPECT_EQ(std::string::npos, log.find("getCurUserInfo,")) << log;
  EXPECT_EQ(std::string::npos, log.find("[  ERROR]")) << log;
  // The login name is part of the reply, so finding it would mean the record had been written to
  // the log.
  EXPECT_EQ(std::string::npos, log.find("alice")) << log;
}

TEST_F(UserOpsTest, VersionPagesAdvanceTheNextOffset) {
  int64_t file = addFile(0, "long.doc", "x");
  // The count is set directly in the store, so 250 versions exist without 250 uploads.
  seed().changeNode(file, [](devserver::StoredNode& n) { n.versions = 250; });
  PageParam page;
  page.limit = 100;
  std::vector<FileVersionItem> versions;
  int64_t next = 0;
  // With pages of 100 the offsets asked for are 0, 100 and 200. The last page holds the remaining
  // 50, and its next offset of 0 means there is nothing further to fetch, so a paging loop has to
  // stop on 0.
  for (int64_t expected : {100, 200, 0}) {
    page.offset = next;
    ASSERT_EQ(0, rest->listFileVersion(alice, file, page, next, versions)) << page.offset;
    EXPECT_EQ(expected, next);
  }
  // The list is not cleared between the calls, so 100, 100 and 50 entries add up here.
  EXPECT_EQ(250u, versions.size());
  EXPECT_EQ(file, versions.front().id);
  EXPECT_EQ("offset=200&limit=100",
            lastRequestTo(ufmPath("/files/" + std::to_string(alice) + "/" + std::to_string(file) + "/versions")).query);

  // With paging switched off there is no following page to point at, so next stays 0 even though
  // the file has 250 versions.
  page.paging = false;
  page.offset = 0;
  next = 0;
  EXPECT_EQ(0, rest->listFileVersion(alice, file, page, next, versions));
  EXPECT_EQ(0, next);
  // A failed request leaves 0 as well.
  page.paging = true;
  // A value other than 0 is set first, so the check below shows that the failed call resets it.
  next = 100;
  EXPECT_EQ(-1404, rest->listFileVersion(alice, 987654, page, next, versions));
  EXPECT_EQ(0, next);
}

TEST_F(UserOpsTest, MessagesByStartIdAndByOffset) {
  int64_t first = 0, second = 0, third = 0;
  // The three messages differ in what the filters look at: an unread share, one already read, and
  // an unread system message.
  first = seed().addMessage(alice, "share");
  second = seed().addMessage(alice, "groupAddMember", "read");
  third = seed().addMessage(alice, "system");
  seed().changeMessage(first, [](devserver::StoredMessage& m) {
    m.params["nodeName"] = "plan.doc";
    m.numberParams["nodeId"] = 77;
  });

  std::list<MsgNode> messages;
  // Only the third message passes: the first lies before the start id and the second is already
  // read.
  ASSERT_EQ(0, rest->getMsg(second, messages, MSG_STATUS_UNREAD));
  Json::Value body = lastBody(ufmPath("/message/items"));
  EXPECT_EQ("unread", body["status"].asString());
  EXPECT_EQ(100, body["limit"].asInt());
  EXPECT_EQ(second, body["startId"].asInt64());
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(-third, messages.front().id);  // a system message carries its id negated

  messages.clear();
  int64_t total = 0;
  // This form takes an offset instead of a start id and also reports the total. The flag selects
  // the service: true goes to the uam path, false to the ufm path.
  ASSERT_EQ(0, rest->getMsg(0, messages, total, true, MSG_STATUS_ALL));
  EXPECT_EQ(3, total);
  ASSERT_EQ(3u, messages.size());
  EXPECT_EQ("plan.doc", messages.front().params.nodeName);
  EXPECT_EQ(77, messages.front().params.nodeId);
  // The second message was stored as read, and that text arrives as the number 2.
  EXPECT_EQ(2, std::next(messages.begin())->status);
  EXPECT_EQ("all", lastBody(uamPath("/messages/items"))["status"].asString());
  ASSERT_EQ(0, rest->getMsg(0, messages, total, false, MSG_STATUS_READ));
  EXPECT_EQ(1, total);
  lastRequestTo(ufmPath("/messages/items"));

  // The server's error names of 400 and 404 replies come back as their codes.
  EXPECT_EQ(-9501, rest->getMsg(0, messages, total, true, static_cast<MsgStatus>(3)));
  EXPECT_EQ("", lastBody(uamPath("/messages/items"))["status"].asString());
  // The last argument limits the scripted reply to one request, so the next call needs a script of
  // its own.
  server->script({"POST", ufmPath("/messages/items")}, devserver::ScriptedReply::error(404, "NoSuchFile"), 1);
  EXPECT_EQ(-9514, rest->getMsg(0, messages, total, false, MSG_STATUS_ALL));
  // The same name in lower case is not recognised, so the result falls back to the HTTP status,
  // -1404. The lookup of error names is case-sensitive.
  server->script({"POST", ufmPath("/messages/items")}, devserver::ScriptedReply::error(404, "nosuchfile"), 1);
  EXPECT_EQ(-1404, rest->getMsg(0, messages, total, false, MSG_STATUS_ALL));
  // The start-id form does not look the names up.
  server->script({"POST", ufmPath("/message/items")}, devserver::ScriptedReply::error(404, "NoSuchFile"), 1);
  EXPECT_EQ(-1404, rest->getMsg(0, messages, MSG_STATUS_ALL));
}

TEST_F(UserOpsTest, MarkDeleteAndAnnouncements) {
  int64_t id = seed().addMessage(alice, "share");
  // As with getMsg, the flag chooses the service: true for the uam path here, false for the ufm
  // path below.
  ASSERT_EQ(0, rest->updateMsg(id, true, MSG_STATUS_READ));
  EXPECT_EQ("read", lastBody(uamPath("/messages/" + std::to_string(id)))["status"].asString());
  EXPECT_EQ("read", seed().message(id).status);
  // Status "all" goes out as an empty text, which the server refuses.
  EXPECT_EQ(-1400, rest->updateMsg(id, false, MSG_STATUS_ALL));
  EXPECT_EQ("", lastBody(ufmPath("/messages/" + std::to_string(id)))["status"].asString());
  ASSERT_EQ(0, rest->deleteMsg(id));
  // The second delete shows that the first one really removed the message.
  EXPECT_EQ(-1404, rest->deleteMsg(id));

  seed().addAnnouncement({11, "Maintenance", "Sunday 2:00", 1700000000000});
  seed().addAnnouncement({12, "Welcome", "Hello", 1700000001000});
  std::list<MsgNode> announcements;
  int64_t total = 0;
  // Offset 1 skips the announcement with id 11, so one entry comes back while the total still
  // counts both. Its id 12 arrives negated, as the id of a system message does.
  ASSERT_EQ(0, rest->getSysMsg(1, announcements, total));
  EXPECT_EQ(2, total);
  ASSERT_EQ(1u, announcements.size());
  EXPECT_EQ(-12, announcements.front().id);
  EXPECT_EQ("Welcome", announcements.front().params.title);
  Json::Value body = lastBody(uamPath("/announcements/items"));
  EXPECT_EQ(1, body["offset"].asInt());
  EXPECT_EQ(100, body["limit"].asInt());
}

TEST_F(UserOpsTest, ListenerAddressAndDownloadByUrl) {
  std::string url = "unchanged";
  ASSERT_EQ(0, rest->getMsgListener(url));
  EXPECT_EQ("unchanged", url);  // no endpoint, no "url"
  seed().setListenerUrl("wss://127.0.0.1:1/ws");
  ASSERT_EQ(0, rest->getMsgListener(url));
  // Only the beginning is compared, because the ticket that follows the configured address is not
  // known to the test.
  EXPECT_EQ(0u, url.find("wss://127.0.0.1:1/ws?ticket="));

  devserver::ScriptedReply bytes;
  // The length is given explicitly because the text contains a zero byte. Built from the plain
  // literal, the string would end after "PK", and the test would not show that binary data is
  // written unchanged.
  bytes.body = std::string("PK\0\x01zip", 6);
  server->script({"GET", "/cloudapp/api/v1/a"}, bytes);
  const std::string relative = "C:\\relative.bin";
  // An address that starts with a slash is completed with the base address of the cloudapp
  // service, so "/a" reaches the scripted path. The full address used below is taken as it stands.
  ASSERT_EQ(0, rest->downloadByUrl("/a", relative));
  EXPECT_EQ(bytes.body, vendrel::test::readFile(drives->root('C') + "/relative.bin"));
  const std::string whole = "C:\\whole.bin";
  ASSERT_EQ(0, rest->downloadByUrl(server->baseUrl(devserver::Service::Cloudapp) + "/a", whole));
  EXPECT_EQ(bytes.body, vendrel::test::readFile(drives->root('C') + "/whole.bin"));
  // A failed request writes nothing; a file that cannot be written gives -9003.
  EXPECT_EQ(-1404, rest->downloadByUrl("/missing", "C:\\missing.bin"));
  EXPECT_FALSE(std::ifstream(drives->root('C') + "/missing.bin").good());
  // The scripted reply still answers this request, so the failure comes from the local folder that
  // does not exist and not from the server.
  EXPECT_EQ(-9003, rest->downloadByUrl("/a", "C:\\no such folder\\x.bin"));
}

TEST_F(UserOpsTest, ThumbnailAndOnlineEditAddresses) {
  int64_t file = addFile(0, "a.docx", "x");
  std::string thumb;
  // Height comes before width in the argument list, so 96 and 128 must appear in that order in the
  // query.
  ASSERT_EQ(0, rest->getThumbUrl(alice, file, 96, 128, thumb));
  EXPECT_NE(std::string::npos, thumb.find("height=96&width=128")) << thumb;
  EXPECT_EQ("height=96&width=128",
            lastRequestTo(ufmPath("/files/" + std::to_string(alice) + "/" + std::to_string(file) + "/thumbUrl")).query);
  // A thumbnailUrl that is a number instead of a text is not an error: the call returns 0 and
  // leaves the output as it was.
  devserver::ScriptedReply numeric;
  numeric.body = R"({"thumbnailUrl":5})";
  server->script({"GET", "*/thumbUrl", devserver::MatchKind::Glob}, numeric, 1);
  std::string kept = "kept";
  EXPECT_EQ(0, rest->getThumbUrl(alice, file, 1, 1, kept));
  EXPECT_EQ("kept", kept);

  std::wstring uri;
  // The first argument selects the mode: 1 asks for the editing address and 0 for the preview
  // address.
  ASSERT_EQ(0, rest->getOnLineEditUri(1, file, alice, uri));
  lastRequestTo(ufmPath("/fileOnline/preedit/" + std::to_string(file) + "/" + std::to_string(alice)));
  EXPECT_NE(std::wstring::npos, uri.find(L"/online/preedit/"));
  ASSERT_EQ(0, rest->getOnLineEditUri(0, file, alice, uri));
  lastRequestTo(ufmPath("/fileOnline/preview/" + std::to_string(file) + "/" + std::to_string(alice)));
  EXPECT_EQ(-1404, rest->getOnLineEditUri(0, 424242, alice, uri));
}

TEST_F(UserOpsTest, OnlineEditSettingsAndTheBoundedSize) {
  // The server sends the limit as text in MiB and the client returns bytes in an int. "100" gives
  // 100 * 1048576 = 104857600, and 2047 is the largest whole number that fits. "4096" would be
  // 4294967296, so it is held at INT_MAX, and "-4096" at INT_MIN. The value of fourteen nines
  // would overflow even 64 bits when multiplied, and an empty text gives -1.
  struct Case {
    const char* sizeMax;
    int expected;
  } cases[] = {{"100", 104857600},          {"", -1},          {"2047", 2047 * 1048576}, {"4096", INT_MAX},
               {"99999999999999", INT_MAX}, {"-4096", INT_MIN}};
  for (const Case& c : cases) {
    setMisc([&](devserver::MiscState& m) { m.sizeMax = c.sizeMax; });
    std::wstring preview, preedit;
    int maxSize = 0;
    bool canEdit = false;
    ASSERT_EQ(0, rest->getOnlineEditEnable(preview, preedit, maxSize, canEdit)) << c.sizeMax;
    EXPECT_TRUE(canEdit);
    EXPECT_EQ(c.expected, maxSize) << c.sizeMax;
    EXPECT_EQ(L"doc;docx;xls;xlsx", preedit);
  }
  setMisc([](devserver::MiscState& m) { m.onlineEdit = false; });
  // The outputs start with recognisable values. When online editing is off only canEdit is
  // written, so a caller must check it before using the others.
  std::wstring preview = L"p", preedit = L"e";
  int maxSize = 7;
  bool canEdit = true;
  ASSERT_EQ(0, rest->getOnlineEditEnable(preview, preedit, maxSize, canEdit));
  EXPECT_FALSE(canEdit);
  EXPECT_EQ(L"p", preview);
  EXPECT_EQ(L"e", preedit);
  EXPECT_EQ(7, maxSize);
}

// Adds nothing of its own; it gives the group and role tests a suite name while they keep the
// helpers of UserOpsTest.
class GroupOpsTest : public UserOpsTest {};

TEST_F(GroupOpsTest, CreateCountsOnlyA201) {
  GroupNode group;
  ASSERT_EQ(0, rest->createGroup("team", "our team", "private", "", group));
  EXPECT_NE(0, group.id);
  EXPECT_EQ("team", group.name);
  EXPECT_EQ(alice, group.ownedBy);
  Json::Value body = lastBody(ufmPath("/groups"));
  EXPECT_EQ("private", body["type"].asString());
  // The status argument was empty, and an empty status is left out of the body instead of being
  // sent as an empty text.
  EXPECT_FALSE(body.isMember("status"));

  devserver::ScriptedReply ok;
  ok.body = R"({"id":999,"name":"other"})";
  server->script({"POST", ufmPath("/groups")}, ok, 1);
  GroupNode untouched;
  // The scripted reply is a success but not a 201. The call still returns 0 and ignores the body,
  // so the id 999 must not appear in the output. A caller can tell that nothing was created only
  // by the id still being 0.
  EXPECT_EQ(0, rest->createGroup("other", "", "", "", untouched));
  EXPECT_EQ(0, untouched.id);
  // The script was good for one request, so this one reaches the real group store, where "team"
  // already exists.
  EXPECT_EQ(-1409, rest->createGroup("team", "again", "", "", untouched));
  EXPECT_EQ(0, untouched.id);
}

TEST_F(GroupOpsTest, GroupLifecycleAndMembers) {
  int64_t bob = addUser("bob", "pw").cloudUserId;
  GroupNode group;
  ASSERT_EQ(0, rest->createGroup("team", "d", "", "", group));
  const std::string path = ufmPath("/groups/" + std::to_string(group.id));

  GroupNode changed;
  // The empty type and status are left out of the request, but the empty description is sent along
  // with the name.
  ASSERT_EQ(0, rest->updateGroup(group.id, "crew", "", "", "", changed));
  Json::Value body = lastBody(path);
  EXPECT_EQ(2u, body.size());  // only "name" and "description"
  EXPECT_EQ("crew", changed.name);
  GroupNode read;
  ASSERT_EQ(0, rest->getGroup(group.id, read));
  EXPECT_EQ("crew", read.name);

  // Adding a member: 201 only.
  UserGroupNodeInfo membership;
  ASSERT_EQ(0, rest->addGroupMember(group.id, "user", bob, "member", membership));
  body = lastBody(path + "/memberships");
  EXPECT_EQ("member", body["groupRole"].asString());
  EXPECT_EQ(bob, body["member"]["userId"].asInt64());
  EXPECT_EQ("user", body["member"]["userType"].asString());
  EXPECT_EQ(bob, membership.member.userId);
  EXPECT_EQ(group.id, membership.groupId);
  UserGroupNodeInfo untouched;
  // Adding the same member again is refused, and the output keeps its initial id of 0.
  EXPECT_EQ(-1409, rest->addGroupMember(group.id, "user", bob, "member", untouched));
  EXPECT_EQ(0, untouched.id);

  ASSERT_EQ(0, rest->updateGroupUserInfo(group.id, bob, "admin", membership));
  EXPECT_EQ("admin", membership.groupRole);
  EXPECT_EQ("admin", lastBody(path + "/memberships/" + std::to_string(bob))["groupRole"].asString());

  PageParam page;
  page.limit = 10;
  int64_t total = 0;
  std::vector<UserGroupNodeInfo> members;
  ASSERT_EQ(0, rest->getGroupListMemberInfo(group.id, "", "admin", page, total, members));
  // The two members are alice, who created the group, and bob, who was made admin just before.
  // Without that change of role the filter "admin" would not fit him.
  EXPECT_EQ(2, total);
  body = lastBody(path + "/memberships/items");
  // The keyword was passed empty and still has to be present in the body, unlike the empty status
  // of createGroup.
  for (const char* key : {"limit", "offset", "groupRole", "keyword"}) EXPECT_TRUE(body.isMember(key)) << key;
  EXPECT_EQ(10, body["limit"].asInt());

  // Bob sees his membership.
  auto bobClient = client(tokensOf(bob).token);
  std::vector<UserGroupNodeInfo> mine;
  // The keyword "cr" is part of "crew", the name given by updateGroup above, so the group is found
  // under its changed name.
  ASSERT_EQ(0, bobClient->getGroupListUser(bob, page, "cr", "", "", total, mine));
  ASSERT_EQ(1u, mine.size());
  EXPECT_EQ("crew", mine[0].group.name);
  EXPECT_EQ("admin", mine[0].groupRole);
  Json::Value listBody = lastBody(ufmPath("/groups/items"));
  EXPECT_EQ("cr", listBody["keyword"].asString());

  ASSERT_EQ(0, rest->deleteGroupMember(group.id, bob));
  EXPECT_EQ("DELETE", lastRequestTo(path + "/memberships/" + std::to_string(bob)).method);
  // The order matters: while the group still exists, bob is refused with -1403 as a non-member.
  // After deleteGroup even alice gets -1404, because the group is gone.
  EXPECT_EQ(-1403, bobClient->getGroup(group.id, read));
  ASSERT_EQ(0, rest->deleteGroup(group.id));
  EXPECT_EQ(-1404, rest->getGroup(group.id, read));
}

TEST_F(GroupOpsTest, SystemRolesCarryTheirPermissions) {
  std::vector<PermissionRole> roles;
  ASSERT_EQ(0, rest->getSystemRoleList(roles));
  ASSERT_EQ(2u, roles.size());
  // The checks rely on the order of the reply: index 0 is a role that may browse but not edit, and
  // index 1 is the editor. Permissions arrive as the numbers 0 and 1.
  EXPECT_EQ("editor", roles[1].name);
  EXPECT_EQ(1, roles[1].permission.edit);
  EXPECT_EQ(0, roles[0].permission.edit);
  EXPECT_EQ(1, roles[0].permission.browse);
  lastRequestTo(ufmPath("/roles"));
}

}  // namespace
