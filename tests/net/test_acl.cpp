// Access-control operations of RestClient against the fake server: the
// entry's request shapes and paths, the 201 answer of an add, paging, the
// permissions of a user on a node and refusals.
#include <gtest/gtest.h>

#include <json/json.h>

#include <string>
#include <vector>

#include "net/records/RecordsTeam.h"
#include "test_files_support.h"
#include "tools/devserver/MiscState.h"

using filestest::FileFixture;

namespace {

using resttest::parseBody;

// Runs the access-control calls of the client and checks two sides of each: the code and record
// handed back, and the path, method or body that the server recorded. The fixture gives alice a
// file and adds bob as a second user. Tests that need existing entries put them straight into the
// server's store through grant, so they don't depend on the add call, which has its own test.
class AclTest : public FileFixture {
 protected:
  void SetUp() override {
    FileFixture::SetUp();
    bob = addUser("bob", "pw").cloudUserId;
    node = addFile(0, "plan.doc", "x");
  }
  // Adds an entry on the server directly and returns its id.
  int64_t grant(int64_t userId, const std::string& role) {
    // The id is left unset here; addAcl hands it back, and the update and delete calls name the
    // entry by it.
    devserver::StoredAcl acl;
    acl.ownerId = alice;
    acl.nodeId = node;
    acl.userId = userId;
    acl.role = role;
    return seed().addAcl(acl);
  }
  int64_t bob = 0;
  int64_t node = 0;
};

TEST_F(AclTest, AddIsAnsweredWith201AndLeavesTheEntryUntouched) {
  AccesNode entry;
  entry.role = "untouched";
  // The add returns -1005 although the server stored the entry, as the count of 1 below shows. A
  // caller can't take this code as proof that nothing changed.
  EXPECT_EQ(-1005, rest->addNodeAccesControl(alice, bob, node, "user", "viewer", entry));
  EXPECT_EQ("untouched", entry.role);
  Json::Value body = parseBody(lastRequestTo(ufmPath("/acl")).body);
  EXPECT_EQ("viewer", body["role"].asString());
  ASSERT_TRUE(body["resource"].isArray());
  EXPECT_EQ(alice, body["resource"][0]["ownerId"].asInt64());
  EXPECT_EQ(node, body["resource"][0]["nodeId"].asInt64());
  ASSERT_TRUE(body["user"].isArray());
  EXPECT_EQ(bob, body["user"][0]["id"].asInt64());
  EXPECT_EQ("user", body["user"][0]["type"].asString());
  EXPECT_EQ(1u, seed().aclCount());

  // A plain 200 is read into the entry.
  devserver::ScriptedReply ok;
  ok.body = R"({"id":5,"role":"editor","resource":{"ownerId":3,"nodeId":12},"user":{"id":8,"type":"user"}})";
  // Scripted for one use, so the refusals further down get the server's own answers again.
  server->script({"POST", ufmPath("/acl")}, ok, 1);
  ASSERT_EQ(0, rest->addNodeAccesControl(3, 8, 12, "user", "editor", entry));
  EXPECT_EQ(5, entry.id);
  EXPECT_EQ(12, entry.resource.nodeId);
  EXPECT_EQ(8, entry.user.id);

  // Refusals: someone else's node, an unknown role.
  auto bobClient = client(tokensOf(bob).token);
  // The owner argument is still alice, but the token is bob's. The viewer entry stored for him
  // above doesn't let him add entries to her node.
  EXPECT_EQ(-1403, bobClient->addNodeAccesControl(alice, bob, node, "user", "viewer", entry));
  EXPECT_EQ(-1400, rest->addNodeAccesControl(alice, bob, node, "user", "owner", entry));
}

TEST_F(AclTest, UpdateDeleteAndListEntries) {
  int64_t first = grant(bob, "viewer");
  int64_t carol = addUser("carol", "pw").cloudUserId;
  grant(carol, "editor");
  // Update and delete share this path and differ in the HTTP method, which is why the delete is
  // checked by its method.
  const std::string entryPath = ufmPath("/ownerId/" + std::to_string(alice) + "/aclId/" + std::to_string(first));

  AccesNode entry;
  ASSERT_EQ(0, rest->updateNodeAccesControl(alice, first, "editor", entry));
  EXPECT_EQ("editor", entry.role);
  EXPECT_EQ(bob, entry.user.id);
  EXPECT_EQ("editor", parseBody(lastRequestTo(entryPath).body)["role"].asString());

  int64_t total = 0;
  std::vector<AccesNode> entries;
  ASSERT_EQ(0, rest->listNodeAccesControl(alice, node, 0, 50, total, entries));
  EXPECT_EQ(2, total);
  EXPECT_EQ(2u, entries.size());
  Json::Value body = parseBody(lastRequestTo(ufmPath("/acl/ownerId/" + std::to_string(alice))).body);
  EXPECT_EQ(node, body["nodeId"].asInt64());
  EXPECT_EQ(0, body["offset"].asInt());
  EXPECT_EQ(50, body["limit"].asInt());
  // Emptied so that the size below counts the second page alone: two entries less an offset of 1
  // leave one.
  entries.clear();
  ASSERT_EQ(0, rest->listNodeAccesControl(alice, node, 1, 50, total, entries));
  EXPECT_EQ(1u, entries.size());

  ASSERT_EQ(0, rest->deleteNodeAccesControl(alice, first));
  EXPECT_EQ("DELETE", lastRequestTo(entryPath).method);
  EXPECT_EQ(-1404, rest->deleteNodeAccesControl(alice, first));
  EXPECT_EQ(-1404, rest->updateNodeAccesControl(alice, first, "viewer", entry));
}

TEST_F(AclTest, PermissionsOfAUserOnANode) {
  AccesNode permissions;
  ASSERT_EQ(0, rest->getNodeAccesControl(alice, node, bob, permissions));
  lastRequestTo(ufmPath("/permissions/ownerId/" + std::to_string(alice) + "/nodeId/" + std::to_string(node) +
                        "/userId/" + std::to_string(bob)));
  EXPECT_EQ(node, permissions.resource.nodeId);
  // A user without an entry is no error: the call succeeds and reports the permission as 0.
  EXPECT_EQ(0, permissions.resource.permission.browse);

  grant(bob, "viewer");
  ASSERT_EQ(0, rest->getNodeAccesControl(alice, node, bob, permissions));
  EXPECT_EQ(1, permissions.resource.permission.download);
  EXPECT_EQ(0, permissions.resource.permission.edit);
  // The owner may edit without an entry of her own. The record is reused, so edit has to change
  // from 0 to 1 here.
  ASSERT_EQ(0, rest->getNodeAccesControl(alice, node, alice, permissions));
  EXPECT_EQ(1, permissions.resource.permission.edit);
  // An unknown node is refused with -1404, unlike a known node on which the user merely has no
  // entry.
  EXPECT_EQ(-1404, rest->getNodeAccesControl(alice, 313131, bob, permissions));
}

}  // namespace
