// Shares, share links, directory users and mail templates end to end
// against the fake cloud server.
#include <gtest/gtest.h>

#include "tests/net/test_shares_support.h"

using sharestest::SharesFixture;

namespace {

// Adds a helper for the recipient's side, so the tests can change shares as alice and look at the
// effect through another user's client.
class ShareFlow : public SharesFixture {
 protected:
  std::vector<ShareNode> received(RestClient& client, const std::string& keyword = "") {
    std::vector<ShareNode> shares;
    // Starts at -1, a value that no list size can equal, so the comparison below fails if the call
    // leaves the total unset.
    int64_t total = -1;
    EXPECT_EQ(0, client.listReceiveShareRes(keyword, PageParam(), total, shares));
    // Holds only while the result fits on one default page, since the total counts all matches and
    // the vector only those delivered.
    EXPECT_EQ(static_cast<int64_t>(shares.size()), total);
    return shares;
  }
};

TEST_F(ShareFlow, ShareIsSeenByItsRecipientUntilTheyLeaveIt) {
  // A client of her own is made from carol's token, because the fixture's ready clients belong to
  // alice and bob.
  auto carol = client(tokensOf(world.carol).token);
  ShareNodeEx user;
  user.id = world.carol;
  user.roleName = "editor";
  ASSERT_EQ(0, rest->setShareResV2(world.alice, world.file, user));

  std::vector<ShareNode> shares = received(*carol);
  ASSERT_EQ(1u, shares.size());
  EXPECT_EQ(world.file, shares[0].nodeId);
  EXPECT_EQ(world.alice, shares[0].ownerId);
  EXPECT_EQ("alice", shares[0].ownerName);
  EXPECT_EQ("plan.txt", shares[0].name);
  EXPECT_EQ("editor", shares[0].roleName);
  // The keyword filters by name, and no match is a success with an empty list.
  EXPECT_TRUE(received(*carol, "nothing like it").empty());

  std::list<MyShareNode> mine;
  int64_t total = 0;
  ASSERT_EQ(0, rest->listDistributeShareRes("", PageParam(), total, mine));
  ASSERT_EQ(1, total);  // shared with bob and carol, listed once
  EXPECT_EQ(world.file, mine.front().nodeId);

  EXPECT_EQ(0, carol->quitShared(world.file, world.alice));
  EXPECT_TRUE(received(*carol).empty());
  // Leaving twice is an error: the share is already gone and the server says so with -1404.
  EXPECT_EQ(-1404, carol->quitShared(world.file, world.alice));
  // Bob's share of the same file is untouched by carol's leaving.
  EXPECT_EQ(1u, received(*bobRest).size());
}

// Bob receives the folder through his membership; the entry he sees names the group as the
// recipient, not him.
TEST_F(ShareFlow, SharesOfAGroupReachItsMembers) {
  ShareNodeEx group;
  group.id = world.group;
  group.type = "group";
  ASSERT_EQ(0, rest->setShareRes(world.alice, world.folder, group));
  std::vector<ShareNode> shares = received(*bobRest, "Reports");
  ASSERT_EQ(1u, shares.size());
  EXPECT_EQ("group", shares[0].sharedUserType);
  EXPECT_EQ("Designers", shares[0].sharedUserName);
  // Taking the group off by id and type.
  ASSERT_EQ(0, rest->delShareResOwner(world.alice, world.folder, group));
  EXPECT_TRUE(received(*bobRest, "Reports").empty());
}

TEST_F(ShareFlow, SharesAreCheckedForAccessAndRecipients) {
  ShareNodeEx user;
  user.id = world.carol;
  // Being a recipient of the file does not allow bob to share it further, by either of the two
  // operations.
  EXPECT_EQ(-1403, bobRest->setShareRes(world.alice, world.file, user));
  EXPECT_EQ(-1403, bobRest->addSharedMembers(world.alice, world.file, {world.carol}, "viewer"));
  // Three different failures follow: an unknown recipient and an unknown node give -1404, an
  // unknown token gives -1401.
  user.id = 999999;
  EXPECT_EQ(-1404, rest->setShareRes(world.alice, world.file, user));
  EXPECT_EQ(-1404, rest->setShareRes(world.alice, 424242, ShareNodeEx()));
  auto stranger = client("no-such-token");
  EXPECT_EQ(-1401, stranger->setShareRes(world.alice, world.file, ShareNodeEx()));
}

TEST_F(ShareFlow, SharedMembersAreAddedAndTakenOff) {
  ASSERT_EQ(0, rest->addSharedMembers(world.alice, world.file, {world.carol}, "editor"));
  auto carol = client(tokensOf(world.carol).token);
  ASSERT_EQ(1u, received(*carol).size());
  EXPECT_EQ("editor", received(*carol)[0].roleName);
  // Removes only the listed user, so bob still has his share; deleteSharedMembers below then
  // removes the remaining one.
  ASSERT_EQ(0, rest->deleteSharedUser(world.alice, world.file, {world.carol}, "user"));
  EXPECT_TRUE(received(*carol).empty());
  EXPECT_EQ(1u, received(*bobRest).size());
  ASSERT_EQ(0, rest->deleteSharedMembers(world.alice, world.file));
  EXPECT_TRUE(received(*bobRest).empty());
}

TEST_F(ShareFlow, LinksAreCreatedReadChangedListedAndDeleted) {
  // The world's file starts out with a link. It has to go first, otherwise the -1404 below and the
  // count of two links later would not hold.
  ASSERT_EQ(0, rest->delShareLink(world.file, world.alice));
  ShareLinkNode link;
  EXPECT_EQ(-1404, rest->getShareLink(world.file, world.alice, link));

  ShareLinkNode created;
  ASSERT_EQ(0, rest->addShareLink(world.file, world.alice, created));
  EXPECT_EQ(world.file, created.iNodeId);
  EXPECT_EQ(world.alice, created.ownedBy);
  EXPECT_FALSE(created.id.empty());
  EXPECT_NE(std::string::npos, created.url.find(created.id));
  ASSERT_EQ(0, rest->getShareLink(world.file, world.alice, link));
  EXPECT_EQ(created.id, link.id);

  ShareLinkNode second;
  // A node can have several links: this one is added beside the first and does not replace it.
  ASSERT_EQ(0, rest->addShareLink(world.file, world.alice, "mail", second));
  ShareLinkNodeEx settings;
  settings.role = "previewer";
  settings.accessCodeMode = "static";
  settings.identities = {"x@example.com", "y@example.com"};
  ShareLinkNode changed;
  // The link's id serves as its code, so the change applies to the second link only.
  ASSERT_EQ(0, rest->modifyShareLink(world.file, world.alice, second.id, settings, changed));
  EXPECT_EQ(second.id, changed.id);
  EXPECT_EQ("previewer", changed.role);
  EXPECT_EQ(settings.identities, changed.identities);
  ShareLinkNode byCode;
  ASSERT_EQ(0, rest->getShareLink(world.file, world.alice, second.id, byCode));
  EXPECT_EQ("static", byCode.accessCodeMode);
  EXPECT_EQ(world.file, byCode.iNodeId);

  int64_t total = 0;
  std::vector<ShareLinkNode> links;
  ASSERT_EQ(0, rest->listShareLinkByFile(world.file, world.alice, total, links));
  ASSERT_EQ(2, total);
  // The list keeps the order in which the links were created.
  EXPECT_EQ(created.id, links[0].id);
  EXPECT_EQ(second.id, links[1].id);

  std::list<MyShareNode> nodes;
  ASSERT_EQ(0, rest->listFilesHadShareLink(world.alice, PageParam(), total, nodes));
  ASSERT_EQ(1u, nodes.size());
  EXPECT_EQ(world.file, nodes.front().nodeId);
  // The file appears once with the number of its links, not once per link.
  EXPECT_EQ(2, nodes.front().linkCount);

  // With a code only that link is deleted. The call without a code below takes off what is left.
  ASSERT_EQ(0, rest->delShareLink(world.file, world.alice, second.id, "link"));
  EXPECT_EQ(-1404, rest->getShareLink(world.file, world.alice, second.id, byCode));
  ASSERT_EQ(0, rest->delShareLink(world.file, world.alice));
  nodes.clear();
  // When no file has a link, the result is -4 and not 0 with an empty list, so callers must treat
  // this code as "nothing found".
  EXPECT_EQ(-4, rest->listFilesHadShareLink(world.alice, PageParam(), total, nodes));
  EXPECT_EQ(-1404, rest->delShareLink(world.file, world.alice));
  // No link exists any more, yet bob gets -1403 and not -1404: access is checked before the link
  // is looked up.
  EXPECT_EQ(-1403, bobRest->getShareLink(world.file, world.alice, link));
}

TEST_F(ShareFlow, LinkMailIsSentWithItsAddresses) {
  std::vector<std::string> mails = {"a@example.com"};
  ASSERT_EQ(0, rest->sendShareLinkByEmail(world.file, world.alice, "https://example.com/p/k", mails));
  std::vector<std::string> sent = seed().sentLinkMails();
  ASSERT_EQ(1u, sent.size());
  // The semicolon is part of the check, as it follows even a single address.
  EXPECT_NE(std::string::npos, sent[0].find("a@example.com;"));
}

TEST_F(ShareFlow, DirectoryUsersAreCreatedAndFound) {
  int64_t id = 0;
  ASSERT_EQ(0, rest->createLdapUser("frank.ldap", id));
  std::vector<ShareUserInfo> users;
  // The search ignores case: "FRANK" finds "frank.ldap".
  ASSERT_EQ(0, rest->listDomainUsers("FRANK", users, 10));
  ASSERT_EQ(1u, users.size());
  EXPECT_EQ(id, users[0].cloudUserId);
  EXPECT_EQ("frank.ldap", users[0].loginName);
  std::vector<SystemUserInfo> systemUsers;
  ASSERT_EQ(0, rest->listDomainUsers("o", systemUsers, 1));
  EXPECT_EQ(1u, systemUsers.size());  // the limit holds
}

TEST_F(ShareFlow, MailTemplateIsStoredAndReadBack) {
  EmailInfoNode mail;
  mail.source = "link";
  mail.subject = "Plan";
  mail.message = "Have a look";
  ASSERT_EQ(0, rest->setMailInfo(world.alice, world.file, mail));
  // The call also completes the caller's record with the owner as sender and the node id.
  EXPECT_EQ(world.alice, mail.sender);
  EXPECT_EQ(world.file, mail.nodeId);
  EmailInfoNode read;
  ASSERT_EQ(0, rest->getMailInfo(world.alice, world.file, "link", read));
  EXPECT_EQ("Plan", read.subject);
  EXPECT_EQ("Have a look", read.message);
  // Templates are kept per source. Asking for "share" after storing "link" succeeds with empty
  // texts and does not return the other template.
  EmailInfoNode other;
  ASSERT_EQ(0, rest->getMailInfo(world.alice, world.file, "share", other));
  EXPECT_EQ("", other.subject);
}

}  // namespace
