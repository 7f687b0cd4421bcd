// The share manager against the fake cloud server: what each slot sends, the
// refused arguments, member paging, the link address, the read-or-create of
// a link, invitations with their mails, the search conversion and the path.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>

#include "common/resources/ShareResMgr.h"
#include "common/resources/ShareResMgrImpl.h"
#include "tests/common/test_resources_support.h"

using resourcestest::ResourcesFixture;

namespace {

// Calls the share manager of the signed-in user, alice, against a fake cloud server seeded with a
// small world of users, a file, a folder, a link and a group. A test makes a call and then checks
// its return code, the requests the server recorded, what the server stored and what was logged.
// Requests are compared as method and path; where the query or body matters, the recorded request
// itself is read. Server failures are scripted and come back as -1000 minus the HTTP status, so
// 500 becomes -1500, while arguments refused locally give -1000.
const int kAnyResult = INT_MIN;

class ShareTest : public ResourcesFixture {
 protected:
  ShareResMgr& shares() { return *context->getShareResMgr(); }

  // Adds `count` shares of the file with new users.
  void addMembers(int count) {
    // Seeding writes straight into the server's store, so these shares leave no trace in sent().
    // The file is already shared with bob, so its member count ends at `count` + 1.
    devserver::Seeding s = seed();
    for (int i = 0; i < count; ++i) {
      // The names start at member0 on each call, so a second call in one test would ask for the
      // same names again.
      int64_t user = s.addUser("member" + std::to_string(i), "pw").cloudUserId;
      s.addShare(world.alice, world.file, user);
    }
  }

  // Builds an invitation entry. The id steers what setShare does with it: a real id is shared with
  // directly, 0 stands for somebody still to be created in the directory, and -1 is invalid and
  // ends the invitation.
  ShareNodeEx member(int64_t id, const std::string& loginName, const std::string& email,
                     const std::string& type = "user") {
    ShareNodeEx m;
    m.id = id;
    m.loginName = loginName;
    m.email = email;
    m.type = type;
    m.roleName = "viewer";
    return m;
  }

  // Compares whole lines such as "PUT " plus the path. The query is not part of them, so requests
  // that differ only in their query count together.
  size_t countOf(const std::string& request) {
    size_t n = 0;
    for (const std::string& r : sent()) n += r == request ? 1 : 0;
    return n;
  }
};

// One row of the table below: the call, the exact list of requests it must cause, in order, and
// its return code, or kAnyResult where the table leaves the code open.
struct SlotCase {
  const char* slot;
  std::function<int(ShareResMgr&, const resourcestest::World&)> call;
  std::function<std::vector<std::string>(const resourcestest::World&)> expected;
  int result;
};

}  // namespace

// Every slot makes the requests of its operation, as the context's user; the
// refused arguments send nothing.
TEST_F(ShareTest, EverySlotSendsItsRequests) {
  using W = resourcestest::World;
  // The owner id in most of the paths. The lambdas in the table capture this and the other locals
  // by reference, which holds because the table is used within this test.
  const std::string a = id(world.alice);
  auto U = [](const std::string& p) { return ResourcesFixture::ufm(p); };
  auto M = [](const std::string& p) { return ResourcesFixture::uam(p); };
  const std::string f = id(world.file);
  const std::string d = id(world.folder);
  // The rows run in order against one server and see what earlier rows left behind. The file's
  // link has to survive rows 12 to 19, for example, because row 20 deletes it and row 21 expects
  // 404.
  std::vector<SlotCase> cases = {
      {"1 listReceiveShareRes",
       [](ShareResMgr& m, const W&) {
         std::vector<ShareNode> out;
         int64_t total = 0;
         return m.listReceiveShareRes("", out, PageParam(), total);
       },
       [&](const W&) { return std::vector<std::string>{"POST " + U("/shares/received")}; }, 0},
      {"2 setShare (named)",
       [this](ShareResMgr& m, const W& w) {
         // One member with an address costs three requests: the share, the mail and the stored
         // mail message. Each further member adds to the list.
         std::vector<ShareNodeEx> v{member(w.carol, "carol", "carol@example.com")};
         return m.setShare(w.file, v, 1, L"plan.txt", "hello");
       },
       [&](const W&) {
         return std::vector<std::string>{"PUT " + U("/shareships/" + a + "/" + f), "POST " + M("/mails"),
                                         "PUT " + U("/mailmsgs/" + a + "/" + f)};
       },
       0},
      {"3 setShare (local path)",
       [this](ShareResMgr& m, const W& w) {
         // Nothing exists at this path, and the call must still succeed. Compared with slot 2 the
         // stored mail message is missing.
         std::vector<ShareNodeEx> v{member(w.carol, "carol", "carol@example.com")};
         return m.setShare(w.file, v, "C:\\nowhere\\plan.txt", "hello");
       },
       [&](const W&) {
         return std::vector<std::string>{"PUT " + U("/shareships/" + a + "/" + f), "POST " + M("/mails")};
       },
       0},
      {"4 listShareMember",
       [](ShareResMgr& m, const W& w) {
         // The file has fewer than a hundred members, so a single page is read.
         std::vector<ShareNode> out;
         return m.listShareMember(w.file, out);
       },
       [&](const W&) { return std::vector<std::string>{"GET " + U("/shareships/" + a + "/" + f)}; }, 0},
      {"5 delShareMember",
       [this](ShareResMgr& m, const W& w) { return m.delShareMember(w.file, member(w.bob, "bob", "")); },
       [&](const W&) { return std::vector<std::string>{"DELETE " + U("/shareships/" + a + "/" + f)}; }, 0},
      {"6 deleteSharedUser",
       [](ShareResMgr& m, const W& w) { return m.deleteSharedUser(w.alice, w.file, {w.bob}, "user"); },
       [&](const W&) { return std::vector<std::string>{"DELETE " + U("/deleteSharedUsers/" + a + "/" + f)}; },
       kAnyResult},
      {"7 cancelShare", [](ShareResMgr& m, const W& w) { return m.cancelShare(w.file); },
       [&](const W&) { return std::vector<std::string>{"DELETE " + U("/shareships/" + a + "/" + f)}; }, 0},
      {"8 exitShare", [](ShareResMgr& m, const W& w) { return m.exitShare(w.alice, w.file, "user", 0); },
       [&](const W&) { return std::vector<std::string>{"DELETE " + U("/shareships/" + a + "/" + f)}; }, kAnyResult},
      {"9 exitGroup", [](ShareResMgr& m, const W& w) { return m.exitGroup(w.group, w.bob); },
       [&](const W& w) {
         // The group takes the place of the owner in this path, and the leaving user's id comes
         // last.
         return std::vector<std::string>{"DELETE " + U("/groups/" + id(w.group) + "/memberships/" + id(w.bob))};
       },
       0},
      {"10 listDomainUsers (system)",
       [](ShareResMgr& m, const W&) {
         // The element type of the vector selects the overload; this one and slot 11 send the same
         // search and differ in the records they fill.
         std::vector<SystemUserInfo> out;
         return m.listDomainUsers("bob", out, 10);
       },
       [&](const W&) { return std::vector<std::string>{"POST " + M("/users/search")}; }, 0},
      {"11 listDomainUsers (share)",
       [](ShareResMgr& m, const W&) {
         std::vector<ShareUserInfo> out;
         return m.listDomainUsers("bob", out, 10);
       },
       [&](const W&) { return std::vector<std::string>{"POST " + M("/users/search")}; }, 0},
      {"12 getShareLink (code)",
       [](ShareResMgr& m, const W& w) {
         // The path names the file and not the code, so the expected line equals that of slot 13.
         ShareLinkNode link;
         return m.getShareLink(w.file, w.linkCode, link);
       },
       [&](const W&) { return std::vector<std::string>{"GET " + U("/links/" + a + "/" + f)}; }, 0},
      {"13 getShareLink",
       [](ShareResMgr& m, const W& w) {
         // The file has a link already, so the read is enough. For a node without one this
         // overload would go on to create it, and a POST would follow.
         ShareLinkNode link;
         return m.getShareLink(w.file, link);
       },
       [&](const W&) { return std::vector<std::string>{"GET " + U("/links/" + a + "/" + f)}; }, 0},
      {"14 addShareLink",
       [](ShareResMgr& m, const W& w) {
         // Uses the folder, which has no link up to this row; the file's own link stays as the
         // later rows need it.
         ShareLinkNode link;
         return m.addShareLink(w.folder, "static", link);
       },
       [&](const W&) { return std::vector<std::string>{"POST " + U("/links/" + a + "/" + d)}; }, 0},
      {"15 listShareLinkByFile",
       [](ShareResMgr& m, const W& w) {
         std::vector<ShareLinkNode> out;
         int64_t total = 0;
         return m.listShareLinkByFile(w.file, total, out);
       },
       [&](const W&) { return std::vector<std::string>{"GET " + U("/nodes/" + a + "/" + f + "/links")}; }, 0},
      {"16 existShareLink", [](ShareResMgr& m, const W& w) { return m.existShareLink(w.file) ? 1 : 0; },
       [&](const W&) { return std::vector<std::string>{"GET " + U("/links/" + a + "/" + f)}; }, 1},
      {"17 existShareLinkByFile", [](ShareResMgr& m, const W& w) { return m.existShareLinkByFile(w.file) ? 1 : 0; },
       [&](const W&) { return std::vector<std::string>{"GET " + U("/nodes/" + a + "/" + f + "/links")}; }, 1},
      {"18 modifyShareLink (code)",
       [](ShareResMgr& m, const W& w) {
         // The file's existing link is changed, and the server's answer goes into the separate
         // `link`, not into `change`.
         ShareLinkNode link;
         ShareLinkNodeEx change;
         change.plainAccessCode = "n3w";
         return m.modifyShareLink(w.file, w.linkCode, change, link);
       },
       [&](const W&) { return std::vector<std::string>{"PUT " + U("/links/" + a + "/" + f)}; }, 0},
      {"19 modifyShareLink",
       [](ShareResMgr& m, const W& w) {
         ShareLinkNode link;
         ShareLinkNodeEx change;
         change.plainAccessCode = "n3w";
         return m.modifyShareLink(w.file, change, link);
       },
       [&](const W&) { return std::vector<std::string>{"PUT " + U("/links/" + a + "/" + f)}; }, 0},
      {"20 delShareLink (code)",
       [](ShareResMgr& m, const W& w) { return m.delShareLink(w.file, w.linkCode, "object"); },
       [&](const W&) { return std::vector<std::string>{"DELETE " + U("/links/" + a + "/" + f)}; }, kAnyResult},
      // Slot 20 took the file's only link: nothing left to delete.
      {"21 delShareLink", [](ShareResMgr& m, const W& w) { return m.delShareLink(w.file); },
       [&](const W&) { return std::vector<std::string>{"DELETE " + U("/links/" + a + "/" + f)}; }, -1404},
      {"22 getServerConfig",
       [](ShareResMgr& m, const W&) {
         ServerSysConfig config;
         return m.getServerConfig(config);
       },
       [&](const W&) { return std::vector<std::string>{"GET " + M("/config")}; }, 0},
      {"23 sendEmail",
       [](ShareResMgr& m, const W&) {
         EmailNode mail;
         mail.type = "share";
         mail.email = "bob@example.com";
         return m.sendEmail(mail);
       },
       [&](const W&) { return std::vector<std::string>{"POST " + M("/mails")}; }, 0},
      {"24 listMyShareRes",
       [](ShareResMgr& m, const W&) {
         std::list<MyShareNode> out;
         int64_t total = 0;
         return m.listMyShareRes("", out, PageParam(), total);
       },
       [&](const W&) { return std::vector<std::string>{"POST " + U("/shares/distributed")}; }, 0},
      {"25 listMyLinkRes",
       [](ShareResMgr& m, const W&) {
         std::list<MyShareNode> out;
         int64_t total = 0;
         return m.listMyLinkRes("", out, PageParam(), total);
       },
       [&](const W&) { return std::vector<std::string>{"POST " + U("/links/items")}; }, 0},
      {"26 setShareV2",
       [this](ShareResMgr& m, const W& w) {
         // setShareV2 hands its code back through the last parameter. Starting from 99 shows that
         // the call wrote it: an untouched value would fail the expected 0.
         std::vector<ShareNodeEx> v{member(w.carol, "carol", "carol@example.com")};
         int result = 99;
         m.setShareV2(w.file, v, 1, L"plan.txt", "hello", result);
         return result;
       },
       [&](const W&) {
         return std::vector<std::string>{"PUT " + U("/shareships/" + a + "/" + f), "POST " + M("/mails"),
                                         "PUT " + U("/mailmsgs/" + a + "/" + f)};
       },
       0},
      {"27 setSync",
       [](ShareResMgr& m, const W& w) {
         // setSync takes a whole record and accepts an item directly under the root only, so
         // parentId must be 0; the test of refused arguments covers other parents.
         FileObjectId object;
         object.id = w.folder;
         object.parentId = 0;
         object.ownerId = w.alice;
         object.fileType = FILE_TYPE_DIR;
         return m.setSync(object, false);
       },
       [&](const W&) { return std::vector<std::string>{"PUT " + U("/folders/" + a + "/" + d)}; }, 0},
      {"28 search",
       [](ShareResMgr& m, const W&) {
         std::list<FILE_DIR_INFO> out;
         std::map<int64_t, std::wstring> paths;
         int64_t total = 0;
         return m.search("plan", out, PageParam(), total, false, paths);
       },
       [&](const W&) { return std::vector<std::string>{"POST " + U("/nodes/" + a + "/search")}; }, 0},
      {"29 getFilePath",
       [](ShareResMgr& m, const W& w) {
         // This slot and the next send the same request; one joins the names into a string, the
         // other returns the nodes.
         std::wstring path;
         return m.getFilePath(w.file, path);
       },
       [&](const W&) { return std::vector<std::string>{"GET " + U("/nodes/" + a + "/" + f + "/path")}; }, 0},
      {"30 getFilePathNodes",
       [](ShareResMgr& m, const W& w) {
         std::list<FilePathNode> nodes;
         return m.getFilePathNodes(w.file, nodes);
       },
       [&](const W&) { return std::vector<std::string>{"GET " + U("/nodes/" + a + "/" + f + "/path")}; }, 0},
      {"31 checkFileExist", [](ShareResMgr& m, const W& w) { return m.checkFileExist(w.folder); },
       [&](const W&) { return std::vector<std::string>{"GET " + U("/folders/" + a + "/" + d)}; }, 0},
      {"32 getMailInfo",
       [](ShareResMgr& m, const W& w) {
         // Earlier rows have stored a message for this file. The code is left open here; reading a
         // stored message back is checked in the mail test further down.
         EmailInfoNode info;
         return m.getMailInfo(w.file, "share", info);
       },
       [&](const W&) { return std::vector<std::string>{"GET " + U("/mailmsgs/" + a + "/" + f)}; }, kAnyResult},
      {"33 setMailInfo",
       [](ShareResMgr& m, const W& w) {
         EmailInfoNode info;
         info.source = "share";
         info.message = "m";
         return m.setMailInfo(w.file, info);
       },
       [&](const W&) { return std::vector<std::string>{"PUT " + U("/mailmsgs/" + a + "/" + f)}; }, 0},
      {"34 listGroups",
       [](ShareResMgr& m, const W&) {
         // The keyword must not be empty: this slot and the next refuse "" without a request.
         std::vector<GroupNode> out;
         int64_t total = 0;
         return m.listGroups("Des", "private", PageParam(), total, out);
       },
       [&](const W&) { return std::vector<std::string>{"POST " + U("/groups/all")}; }, 0},
      {"35 getGroupListUser",
       [](ShareResMgr& m, const W& w) {
         std::vector<UserGroupNodeInfo> out;
         int64_t total = 0;
         return m.getGroupListUser(w.alice, PageParam(), "Des", "private", "all", total, out);
       },
       [&](const W&) { return std::vector<std::string>{"POST " + U("/groups/items")}; }, 0},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.slot);
    // Without this the record would still hold the requests of the rows before.
    server->clearRequests();
    int rc = c.call(shares(), world);
    // Rows marked kAnyResult are judged by their requests alone.
    if (c.result != kAnyResult) {
      EXPECT_EQ(c.result, rc);
    }
    // Comparing the whole list catches a missing request, an extra one and a wrong order alike.
    EXPECT_EQ(c.expected(world), sent());
  }
}

TEST_F(ShareTest, RefusedArgumentsSendNothingAndLogNothing) {
  // The log is compared as a whole at the end, so a single line written by a refused call would
  // show.
  const std::string before = log();
  std::vector<ShareNodeEx> none;
  std::vector<ShareNode> nodes;
  std::vector<SystemUserInfo> systemUsers;
  std::vector<ShareUserInfo> shareUsers;
  std::vector<ShareLinkNode> links;
  std::vector<GroupNode> groups;
  std::vector<UserGroupNodeInfo> memberships;
  ShareLinkNode link;
  ShareLinkNodeEx change;
  int64_t total = 0;
  int result = 0;
  // Three records that setSync must turn down: a valid id below a folder, the same id with parent
  // -1, and a record whose parent is right but whose id was left at its default.
  FileObjectId notTopLevel;
  notTopLevel.id = world.file;
  notTopLevel.parentId = world.folder;
  FileObjectId noParent = notTopLevel;
  noParent.parentId = -1;
  FileObjectId noId;
  noId.parentId = 0;
  // The labels are the slot numbers of the table above. Ids are refused when they are -1, search
  // words when they are empty.
  std::vector<std::pair<const char*, std::function<int()>>> refused = {
      {"2", [&] { return shares().setShare(-1, none, 1, L"x", "m"); }},
      {"3", [&] { return shares().setShare(-1, none, "C:\\x", "m"); }},
      {"4", [&] { return shares().listShareMember(-1, nodes); }},
      {"5", [&] { return shares().delShareMember(-1, ShareNodeEx()); }},
      {"6", [&] { return shares().deleteSharedUser(-1, world.file, {}, "user"); }},
      {"7", [&] { return shares().cancelShare(-1); }},
      {"8", [&] { return shares().exitShare(world.alice, -1, "user", 0); }},
      {"10", [&] { return shares().listDomainUsers("", systemUsers, 10); }},
      {"11", [&] { return shares().listDomainUsers("", shareUsers, 10); }},
      {"12", [&] { return shares().getShareLink(-1, "c", link); }},
      {"13", [&] { return shares().getShareLink(-1, link); }},
      {"14", [&] { return shares().addShareLink(-1, "static", link); }},
      {"15", [&] { return shares().listShareLinkByFile(-1, total, links); }},
      {"18", [&] { return shares().modifyShareLink(-1, "c", change, link); }},
      {"19", [&] { return shares().modifyShareLink(-1, change, link); }},
      {"20", [&] { return shares().delShareLink(-1, "c", "t"); }},
      {"21", [&] { return shares().delShareLink(-1); }},
      {"26",
       [&] {
         // `result` starts at 0, so the -1000 checked below must have been written by the call.
         shares().setShareV2(-1, none, 1, L"x", "m", result);
         return result;
       }},
      {"27 parent not 0", [&] { return shares().setSync(notTopLevel, true); }},
      {"27 parent -1", [&] { return shares().setSync(noParent, true); }},
      {"27 id -1", [&] { return shares().setSync(noId, true); }},
      {"34", [&] { return shares().listGroups("", "private", PageParam(), total, groups); }},
      {"35", [&] { return shares().getGroupListUser(world.alice, PageParam(), "", "t", "all", total, memberships); }},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(-1000, c.second());
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(before, log());
  // Only -1 is refused: another negative id is sent.
  EXPECT_NE(0, shares().cancelShare(-2));
  // The list was empty a few lines up, so this one request belongs to cancelShare(-2): the refusal
  // tests for -1 exactly, not for a range.
  EXPECT_EQ(1u, sent().size());
}

TEST_F(ShareTest, MembersAreReadAHundredAtATime) {
  addMembers(249);  // with bob: 250
  std::vector<ShareNode> members;
  ASSERT_EQ(0, shares().listShareMember(world.file, members));
  EXPECT_EQ(250u, members.size());
  // The paging parameters are in the query, which sent() leaves out, so the recorded requests are
  // read directly.
  std::vector<std::string> offsets;
  for (const devserver::RecordedRequest& r : server->requests())
    if (r.path == ufm("/shareships/" + id(world.alice) + "/" + id(world.file))) offsets.push_back(r.query);
  // 250 members make pages of 100, 100 and 50, at offsets 0, 100 and 200.
  ASSERT_EQ(3u, offsets.size());
  // A find() result of 0 means that the query begins with this text; further parameters may follow
  // it.
  EXPECT_EQ(0u, offsets[0].find("offset=0&limit=100"));
  EXPECT_EQ(0u, offsets[1].find("offset=100&limit=100"));
  EXPECT_EQ(0u, offsets[2].find("offset=200&limit=100"));
}

// Guards the end of the paging. 99 new members and bob fill the first page exactly; a loop that
// ran until it met a short page would send a second request at offset 100.
TEST_F(ShareTest, ExactlyAHundredMembersTakeOneRequest) {
  addMembers(99);
  std::vector<ShareNode> members;
  ASSERT_EQ(0, shares().listShareMember(world.file, members));
  EXPECT_EQ(100u, members.size());
  EXPECT_EQ(1u, sent().size());
}

TEST_F(ShareTest, AFailingSecondPageKeepsTheFirstHundred) {
  addMembers(249);
  // Of the page queries only the second contains offset=100; the first has offset=0 and the third
  // offset=200.
  devserver::Match second{"GET", "*offset=100*", devserver::MatchKind::Glob, true};
  server->script(second, devserver::ScriptedReply::error(500, "InternalServerError"), 1);
  std::vector<ShareNode> members;
  EXPECT_EQ(-1500, shares().listShareMember(world.file, members));
  // The output vector keeps what was read before the failure, so callers must look at the return
  // code and not take a filled list for a complete one.
  EXPECT_EQ(100u, members.size());
  // The third page is not asked for once the second has failed.
  EXPECT_EQ(2u, sent().size());
  EXPECT_NE(std::string::npos, log().find("ShareResMgrImpl::listShareMember"));
}

TEST(ShareLinkAddress, IsTheServerAddressBeforeItsFirstApiThenPAndTheCode) {
  struct Case {
    const char* server;
    const char* expected;
  } cases[] = {
      {"https://cloud.example.com/api/v2/x", "https://cloud.example.com/p/C0de"},
      {"https://cloud.example.com", "https://cloud.example.com/p/C0de"},
      {"https://cloud.example.com/", "https://cloud.example.com//p/C0de"},
      {"https://h/a/api/b/api/c", "https://h/a/p/C0de"},
      {"https://h/API/x", "https://h/API/x/p/C0de"},  // the cut is case-sensitive
      {"", "/p/C0de"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, ShareResMgrImpl::linkAddressOf(c.server, "C0de")) << c.server;
  }
}

TEST_F(ShareTest, ALinkReadOrCreatedCarriesItsAddress) {
  // What the cut leaves of the fake server's address, followed by /p/; the link's code completes
  // it.
  const std::string base = server->origin() + "/cloudapp/p/";

  ShareLinkNode existing;
  ASSERT_EQ(0, shares().getShareLink(world.file, existing));
  EXPECT_EQ(base + world.linkCode, existing.url);
  EXPECT_EQ(1u, sent().size());

  // A node without a link: one read, answered 404, then one creation.
  server->clearRequests();
  ShareLinkNode created;
  ASSERT_EQ(0, shares().getShareLink(world.folder, created));
  // With an empty id the comparison below would pass for an address that has no code in it.
  ASSERT_FALSE(created.id.empty());
  EXPECT_EQ(base + created.id, created.url);
  const std::string path = ufm("/links/" + id(world.alice) + "/" + id(world.folder));
  // The order matters: the link is created only after the read has said that there is none.
  EXPECT_EQ((std::vector<std::string>{"GET " + path, "POST " + path}), sent());
  EXPECT_TRUE(seed().hasLink(created.id));
}

TEST_F(ShareTest, AFailedLinkCallLeavesTheAddressAlone) {
  // Any method on any link path fails. No count is given, and all five calls below have to run
  // into it.
  server->script({"*", ufm("/links/*"), devserver::MatchKind::Glob}, devserver::ScriptedReply::error(500, "Oops"));
  // The five calls that fill a ShareLinkNode for one file; each must leave the caller's address as
  // it was when the server fails.
  const std::vector<std::function<int(ShareLinkNode&)>> calls = {
      [&](ShareLinkNode& l) { return shares().getShareLink(world.file, world.linkCode, l); },
      [&](ShareLinkNode& l) { return shares().getShareLink(world.file, l); },
      [&](ShareLinkNode& l) { return shares().addShareLink(world.file, "static", l); },
      [&](ShareLinkNode& l) { return shares().modifyShareLink(world.file, world.linkCode, ShareLinkNodeEx(), l); },
      [&](ShareLinkNode& l) { return shares().modifyShareLink(world.file, ShareLinkNodeEx(), l); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    server->clearRequests();
    ShareLinkNode link;
    // A marker value: the address may be written only after a successful answer.
    link.url = "kept";
    EXPECT_EQ(-1500, calls[i](link));
    EXPECT_EQ("kept", link.url);
    EXPECT_EQ(1u, sent().size());  // a failure other than 404 creates nothing
  }
  EXPECT_NE(std::string::npos, log().find("getShareLink of " + id(world.file) + " failed."));
  EXPECT_NE(std::string::npos, log().find("modifyShareLink of " + id(world.file) + " failed."));
}

TEST_F(ShareTest, LinkTestsAnswerFromTheServer) {
  EXPECT_TRUE(shares().existShareLink(world.file));
  EXPECT_FALSE(shares().existShareLink(world.folder));
  EXPECT_TRUE(shares().existShareLinkByFile(world.file));
  EXPECT_FALSE(shares().existShareLinkByFile(world.folder));
  // The file does have a link, yet the answer is false when the server cannot be asked. For
  // callers false therefore means "no link known", not "no link".
  server->script({"GET", ufm("/nodes/*"), devserver::MatchKind::Glob}, devserver::ScriptedReply::error(500, "Oops"));
  EXPECT_FALSE(shares().existShareLinkByFile(world.file));
}

TEST_F(ShareTest, InvitationStopsAtAnInvalidMemberAfterSharingTheEarlierOnes) {
  // Members are handled in list order: bob is valid, the second has the invalid id -1, and carol
  // stands behind it to show that the loop ends there.
  std::vector<ShareNodeEx> members{member(world.bob, "bob", "bob@example.com"), member(-1, "nobody", "x@y"),
                                   member(world.carol, "carol", "carol@example.com")};
  // The code is -1 here, not the -1000 given for a refused node id.
  EXPECT_EQ(-1, shares().setShare(world.folder, members, 0, L"Reports", "see this"));
  const std::string shareship = "PUT " + ufm("/shareships/" + id(world.alice) + "/" + id(world.folder));
  EXPECT_EQ(1u, countOf(shareship));
  EXPECT_EQ(1u, countOf("POST " + uam("/mails")));
  // Nothing is taken back: bob's share and mail stand although the call as a whole failed.
  const std::vector<devserver::StoredShare> shared = seed().sharesOf(world.folder);
  EXPECT_EQ(1u, shared.size());
  for (const devserver::StoredShare& share : shared) EXPECT_EQ(world.bob, share.sharedUserId);
  EXPECT_NE(std::string::npos, log().find("invalid sharedUserId."));
}

TEST_F(ShareTest, AnUnknownMemberBecomesADirectoryUserBeforeItsShare) {
  // Id 0 with a login name marks a person the directory lookup still has to resolve.
  std::vector<ShareNodeEx> members{member(0, "dave", "dave@example.com")};
  ASSERT_EQ(0, shares().setShare(world.folder, members, 0, L"Reports", "hi"));
  // The new id is written back into the caller's vector, so the list passed in is also an output.
  const int64_t dave = members[0].id;
  ASSERT_GT(dave, 0);
  std::vector<std::string> requests = sent();
  // The list is indexed below, so its length is checked first. The mail requests that follow are
  // of no interest here.
  ASSERT_GE(requests.size(), 2u);
  // The user has to exist first, because the share names it by the id this request returns.
  EXPECT_EQ("POST " + uam("/users/ldapuser"), requests[0]);
  EXPECT_EQ("PUT " + ufm("/shareships/" + id(world.alice) + "/" + id(world.folder)), requests[1]);
  EXPECT_EQ(dave, seed().userIdByName("dave"));
}

TEST_F(ShareTest, AMemberWithoutAddressIsSharedAndNotMailed) {
  // bob has no address and stands first, so the test also shows that a skipped mail does not stop
  // the members after him.
  std::vector<ShareNodeEx> members{member(world.bob, "bob", ""), member(world.carol, "carol", "carol@example.com")};
  ASSERT_EQ(0, shares().setShare(world.folder, members, 0, L"Reports", "hi"));
  // Two shares but one mail; the missing address is logged and the call still returns 0.
  EXPECT_EQ(2u, countOf("PUT " + ufm("/shareships/" + id(world.alice) + "/" + id(world.folder))));
  EXPECT_EQ(1u, countOf("POST " + uam("/mails")));
  EXPECT_NE(std::string::npos, log().find("mailto is empty."));
}

TEST_F(ShareTest, TheMailNamesTheNodeAndTheSenderInUtf8AndTheTemplateIsStored) {
  std::vector<ShareNodeEx> members{member(world.carol, "carol", "carol@example.com")};
  // The name is a wide string: U+00FC must leave as the two bytes C3 BC, and the Ä in the sender's
  // name as C3 84.
  ASSERT_EQ(0, shares().setShare(world.folder, members, 0, L"Berichte \u00fc", "look"));
  // A single member with an address means a single mail, so the loop has one body to find.
  std::string mailBody;
  for (const devserver::RecordedRequest& r : server->requests())
    if (r.path == uam("/mails")) mailBody = r.body;
  EXPECT_NE(std::string::npos, mailBody.find("carol@example.com"));
  EXPECT_NE(std::string::npos, mailBody.find("Berichte \xc3\xbc"));
  EXPECT_NE(std::string::npos, mailBody.find("Alice \xc3\x84rger"));
  EmailInfoNode info;
  // Reads the message back through the server, which shows that it was stored under the node and
  // the source "share".
  ASSERT_EQ(0, shares().getMailInfo(world.folder, "share", info));
  EXPECT_EQ("look", info.message);
  EXPECT_EQ(world.alice, info.sender);
}

TEST_F(ShareTest, TheLocalPathFormDescribesTheItemAndStoresNoTemplate) {
  std::vector<ShareNodeEx> members{member(world.carol, "carol", "carol@example.com")};
  const std::string folder = "C:\\Shared Work";
  // The directory is really created, so the item described in the mail exists on disk.
  std::filesystem::create_directories(native(contexttest::wide(folder)));
  ASSERT_EQ(0, shares().setShare(world.folder, members, folder, "hi"));
  std::string mailBody;
  for (const devserver::RecordedRequest& r : server->requests())
    if (r.path == uam("/mails")) mailBody = r.body;
  // The quotes ask for the last path component as a complete JSON string; the full path would have
  // a backslash before the S, not a quote.
  EXPECT_NE(std::string::npos, mailBody.find("\"Shared Work\""));
  EXPECT_EQ(0u, countOf("PUT " + ufm("/mailmsgs/" + id(world.alice) + "/" + id(world.folder))));
}

TEST_F(ShareTest, AGroupMemberMailsEachGroupMemberFoundInTheDirectory) {
  // The member list leaves out alice, who belongs to the group as its owner; that makes three
  // people to mail.
  const int64_t group = seed().addGroup("Crew", world.alice, {world.bob, world.carol});
  // The entry has no address of its own, so the mail addresses can come only from looking up the
  // group's members.
  std::vector<ShareNodeEx> members{member(group, "", "", "group")};
  int result = 99;
  shares().setShareV2(world.folder, members, 0, L"Reports", "hi", result);
  EXPECT_EQ(0, result);
  // The group's members (its owner among them), each at its directory address.
  std::string mailed;
  size_t mails = 0;
  for (const devserver::RecordedRequest& r : server->requests())
    if (r.path == uam("/mails")) {
      // The bodies are joined because the test does not care in which order the members are
      // mailed.
      mailed += r.body;
      ++mails;
    }
  EXPECT_EQ(3u, mails);
  for (const char* address : {"alice@example.com", "bob@example.com", "carol@example.com"})
    EXPECT_NE(std::string::npos, mailed.find(address)) << address;
  // One stored message goes with each mail, so three here, although the invitation has a single
  // entry.
  EXPECT_EQ(mails, countOf("PUT " + ufm("/mailmsgs/" + id(world.alice) + "/" + id(world.folder))));
}

TEST_F(ShareTest, AGroupWhoseMembersCannotBeListedEndsTheInvitationWithTheListingsCode) {
  // Only the listing of group members fails; sharing and mailing would still work.
  server->script({"POST", ufm("/groups/*/memberships/items"), devserver::MatchKind::Glob},
                 devserver::ScriptedReply::error(500, "Oops"));
  // carol stands behind the group to show that the invitation ends with it.
  std::vector<ShareNodeEx> members{member(world.group, "", "", "group"),
                                   member(world.carol, "carol", "carol@example.com")};
  int result = 99;
  shares().setShareV2(world.folder, members, 0, L"Reports", "hi", result);
  EXPECT_EQ(-1500, result);
  // The one share is the group's: it is made before its members are listed and stays. A second
  // would mean that carol had been reached.
  EXPECT_EQ(1u, countOf("PUT " + ufm("/shareships/" + id(world.alice) + "/" + id(world.folder))));
  EXPECT_EQ(0u, countOf("POST " + uam("/mails")));
  EXPECT_NE(std::string::npos, log().find("getGroupListMemberInfo of " + id(world.group) + " failed."));
}

TEST_F(ShareTest, AFailedMailLogsTheRecipient) {
  // The path has no wildcard, so the default way of matching is enough.
  server->script({"POST", uam("/mails")}, devserver::ScriptedReply::error(500, "Oops"));
  EmailNode mail;
  mail.type = "share";
  mail.email = "someone@example.com";
  EXPECT_EQ(-1500, shares().sendEmail(mail));
  // The recipient in the log line is what tells one failed mail from another.
  EXPECT_NE(std::string::npos, log().find("send email to someone@example.com failed"));
}

TEST_F(ShareTest, SearchResultsBecomeFolderEntries) {
  const std::string reply =
      R"({"totalCount":3,"folders":[{"id":7,"type":0,"name":"Pl\u00e4ne","parent":0,"ownedBy":5,"isShare":true,)"
      R"("isSync":true}],"files":[{"id":8,"type":1,"name":"plan.txt","parent":7,"size":42,"ownedBy":5,)"
      R"("objectId":"obj","isEncrypt":true,"isSharelink":true,"modifiedAt":1000,"createdAt":900}]})";
  devserver::ScriptedReply scripted;
  scripted.headers = {{"Content-Type", "application/json"}};
  scripted.body = reply;
  server->script({"POST", ufm("/nodes/*/search"), devserver::MatchKind::Glob}, scripted);
  std::list<FILE_DIR_INFO> items;
  items.push_back(FILE_DIR_INFO());  // kept: the list is appended to
  std::map<int64_t, std::wstring> paths;
  int64_t total = 0;
  ASSERT_EQ(0, shares().search("pl", items, PageParam(), total, false, paths));
  // The entry put in beforehand, then the folder, then the file: folders are added ahead of files.
  ASSERT_EQ(3u, items.size());
  // Steps over the entry that was there before the search.
  auto it = std::next(items.begin());
  EXPECT_EQ(7, it->id);
  EXPECT_EQ(L"Pl\u00e4ne", it->name);
  // Tested for equality, so besides share and sync no other flag may be set; the file below must
  // have just encrypt and share link.
  EXPECT_EQ(FILE_DIR_FLAG_SHARE | FILE_DIR_FLAG_SYNC, it->flags);
  ++it;
  EXPECT_EQ(8, it->id);
  EXPECT_EQ(7, it->parent);
  EXPECT_EQ(42, it->size);
  EXPECT_EQ(L"obj", it->objectId);
  EXPECT_EQ(FILE_DIR_FLAG_ENCRYPT | FILE_DIR_FLAG_SHARELINK, it->flags);
}

TEST_F(ShareTest, ThePathOfANodeIsItsNamesEachFollowedBySlash) {
  const int64_t inner = seed().addFolder(world.alice, world.folder, "B");
  // The path is appended to what the string holds: "x:" and then "Reports/" and "B/".
  std::wstring path = L"x:";
  ASSERT_EQ(0, shares().getFilePath(inner, path));
  EXPECT_EQ(L"x:Reports/B/", path);
  std::list<FilePathNode> nodes;
  ASSERT_EQ(0, shares().getFilePathNodes(inner, nodes));
  // The nodes run from the top folder down to the node asked for, which is included; the root is
  // not.
  ASSERT_EQ(2u, nodes.size());
  EXPECT_EQ(world.folder, nodes.front().id);
  EXPECT_EQ(inner, nodes.back().id);

  path = L"kept";
  // No node has this id. The failed call must leave the string alone and add no partial path.
  EXPECT_NE(0, shares().getFilePath(987654, path));
  EXPECT_EQ(L"kept", path);
}

TEST_F(ShareTest, ExistenceIsThatOfAFolder) {
  EXPECT_EQ(0, shares().checkFileExist(world.folder));
  // The request goes to the folders address, so the id of an existing file is answered with 404.
  EXPECT_EQ(-1404, shares().checkFileExist(world.file));
}

TEST_F(ShareTest, LeavingAShareNamesTheUserOrTheGivenMember) {
  // For type "user" the 77 is not used: the query names the context's own user. Return codes are
  // ignored here, since only the request matters.
  shares().exitShare(world.bob, world.file, "user", 77);
  EXPECT_NE(std::string::npos, last().query.find("userId=" + id(world.alice)));
  // The first argument is the owner of the shared node and goes into the path, so bob appears here
  // and not alice.
  EXPECT_EQ(ufm("/shareships/" + id(world.bob) + "/" + id(world.file)), last().path);
  // For a group the given id is sent, because a user's id would not say which group's share is
  // meant.
  shares().exitShare(world.bob, world.file, "group", 77);
  EXPECT_NE(std::string::npos, last().query.find("userId=77"));
  EXPECT_NE(std::string::npos, last().query.find("type=group"));
}

TEST_F(ShareTest, EachContextHasItsOwnManager) {
  ShareResMgr* own = context->getShareResMgr();
  // Asking twice gives the same object, so the comparison with the child below means something.
  EXPECT_EQ(own, context->getShareResMgr());
  UserContext* child = hub->createUserContext(context, world.teamspace, UserContext_Teamspace, L"Apollo");
  ASSERT_NE(nullptr, child);
  EXPECT_NE(nullptr, child->getShareResMgr());
  // A child context gets share, teamspace and trash managers of its own instead of borrowing its
  // parent's.
  EXPECT_NE(own, child->getShareResMgr());
  EXPECT_NE(nullptr, child->getTeamspaceResMgr());
  EXPECT_NE(context->getTeamspaceResMgr(), child->getTeamspaceResMgr());
  EXPECT_NE(context->getTrashResMgr(), child->getTrashResMgr());
  // Only the id is filled in; the other fields keep their defaults, and that is enough to find the
  // context. `child` must not be used after the removal.
  UserContextId key;
  key.id = world.teamspace;
  EXPECT_EQ(0, hub->removeUserContext(key));
}
