// Groups, server tasks, roles and declarations end to end against the fake
// cloud server.
#include <gtest/gtest.h>

#include "tests/net/test_shares_support.h"

using sharestest::SharesFixture;

namespace {

using ServerTasks = SharesFixture;
using Groups = SharesFixture;

// Follows server tasks from creation to their effect on the files, and reads or changes groups,
// roles and declarations as alice, bob and carol. ServerTasks and Groups are two names for one
// fixture, so the tests of both start from the same seeded world. addRestTask only hands out an
// id; the task advances as its status is queried, by default through two answers of "Doing". A
// finished task is then reported as "NotFound", which here means success, and its effect is
// examined only after that.
TEST_F(ServerTasks, StatusMovesOnAsItIsPolled) {
  std::string id;
  ASSERT_EQ(0, rest->addRestTask(world.alice, {world.file}, world.alice, world.folder, "copy", true, id));
  ASSERT_FALSE(id.empty());
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::string status;
    ASSERT_EQ(0, rest->queryTaskStatus(id, status));
    seen.push_back(status);
  }
  EXPECT_EQ((std::vector<std::string>{"Doing", "Doing", "NotFound", "NotFound"}), seen);
}

TEST_F(ServerTasks, ConflictsAreReportedWithTheirNodeIds) {
  // One poll is enough now, so the first query says "Doing" and the second gives the outcome.
  seed().setTaskPolls(1);
  seed().setNextTaskConflicts({7, 9});
  std::string id;
  ASSERT_EQ(0, rest->addRestTask(world.alice, {world.file}, world.alice, 0, "move", false, id));
  // The text starts as "5," to show how the ids are added: "5," followed by "7,9" gives "5,7,9".
  // While the task is still running, nothing is added.
  std::string status, conflicts = "5,";
  ASSERT_EQ(0, rest->queryTrashTaskStatus(id, status, conflicts));
  EXPECT_EQ("Doing", status);
  EXPECT_EQ("5,", conflicts);
  ASSERT_EQ(0, rest->queryTrashTaskStatus(id, status, conflicts));
  EXPECT_EQ("AsyncNodesConflict", status);
  EXPECT_EQ("5,7,9", conflicts);  // appended, not replaced
}

TEST_F(ServerTasks, TasksOnMissingOrForeignNodesAreRefused) {
  std::string id = "unchanged";
  EXPECT_EQ(-1404, rest->addRestTask(world.alice, {123456}, world.alice, world.folder, "copy", false, id));
  EXPECT_EQ(-1404, rest->addRestTask(world.alice, {world.file}, world.alice, 123456, "copy", false, id));
  // Bob fails on the source, which is alice's file, although the target is his own space. None of
  // the three refusals writes to `id`.
  EXPECT_EQ(-1403, bobRest->addRestTask(world.alice, {world.file}, world.bob, 0, "copy", false, id));
  EXPECT_EQ("unchanged", id);
}

TEST_F(Groups, GroupsAreListedByKeywordAndPage) {
  for (int i = 0; i < 5; ++i) seed().addGroup("Team " + std::to_string(i), world.alice, {});
  PageParam page;
  page.offset = 1;
  page.limit = 3;
  int64_t total = 0;
  std::vector<GroupNode> groups;
  ASSERT_EQ(0, rest->listGroups("team", "all", page, total, groups));
  // The total counts the groups that match, not those on the page: 5 match, and offset 1 with
  // limit 3 returns Team 1 to Team 3. The keyword "team" matches regardless of case.
  EXPECT_EQ(5, total);
  ASSERT_EQ(3u, groups.size());
  EXPECT_EQ("Team 1", groups[0].name);
  EXPECT_EQ(world.alice, groups[0].ownedBy);
}

TEST_F(Groups, MembersLeaveGroupsAndOthersCannotRemoveThem) {
  auto carol = client(tokensOf(world.carol).token);
  EXPECT_EQ(-1403, carol->exitGroup(world.group, world.bob));
  EXPECT_EQ(0, bobRest->exitGroup(world.group, world.bob));
  // Leaving twice is an error, not a silent success, and it gives the same code as a group that
  // does not exist.
  EXPECT_EQ(-1404, bobRest->exitGroup(world.group, world.bob));
  EXPECT_EQ(-1404, bobRest->exitGroup(987654, world.bob));
}

TEST_F(Groups, RolesAndTheDeclarationAreRead) {
  std::vector<SysRoleInfoEx> roles;
  ASSERT_EQ(0, rest->listSystemRole(roles));
  ASSERT_EQ(2u, roles.size());
  EXPECT_EQ("viewer", roles[0].name);
  DeclarationInfo declaration;
  ASSERT_EQ(0, rest->getDeclaration("pc", declaration));
  EXPECT_EQ("1", declaration.id);
  EXPECT_EQ("pc", declaration.clientType);
  bool isSigned = false;
  ASSERT_EQ(0, rest->signDeclaration(declaration.id, isSigned));
  EXPECT_TRUE(isSigned);
  // Reset so that the refused signature below can be seen to leave the flag alone.
  isSigned = false;
  EXPECT_EQ(-1404, rest->signDeclaration("42", isSigned));
  EXPECT_EQ("{\n   \"id\" : \"42\"\n}\n", bodyText(lastRequest()));
  EXPECT_FALSE(isSigned);
}

}  // namespace

namespace {

// Polls a task until it no longer answers "Doing" (at most 10 polls).
std::string finalStatus(RestClient& client, const std::string& id, std::string& conflicts) {
  // Starting with "Doing" lets the loop run at least once. If ten polls are not enough, "Doing" is
  // returned and the caller's comparison fails. Conflict ids are appended to the caller's text, so
  // it should be empty beforehand.
  std::string status = "Doing";
  for (int i = 0; i < 10 && status == "Doing"; ++i) EXPECT_EQ(0, client.queryTrashTaskStatus(id, status, conflicts));
  return status;
}

TEST_F(ServerTasks, CopyMoveAndDeleteAreCarriedOutWhenDone) {
  const int64_t archive = seed().addFolder(world.alice, 0, "Archive");
  std::string id, conflicts;
  ASSERT_EQ(0, rest->addRestTask(world.alice, {world.folder}, world.alice, archive, "copy", false, id));
  EXPECT_EQ("NotFound", finalStatus(*rest, id, conflicts));
  const int64_t copied = seed().childNamed(world.alice, archive, "Reports");
  // Looks for the file only if the folder was found, since 0 stands for "no such node" here but
  // for the root when passed as a parent.
  const int64_t copiedFile = copied != 0 ? seed().childNamed(world.alice, copied, "plan.txt") : 0;
  EXPECT_TRUE(copiedFile != 0 && seed().contentOf(copiedFile) == "the plan");
  ASSERT_NE(0, copied);

  // Moving the original beside its copy clashes unless a free name is asked for.
  ASSERT_EQ(0, rest->addRestTask(world.alice, {world.folder}, world.alice, archive, "move", false, id));
  EXPECT_EQ("AsyncNodesConflict", finalStatus(*rest, id, conflicts));
  // The exact match holds because the copy before it had no conflicts and so added nothing to the
  // text.
  EXPECT_EQ(std::to_string(world.folder), conflicts);
  // With `true` the server may choose a free name, so the folder arrives as "Reports (1)". It
  // keeps its id, which is why the checks below can still look it up by world.folder.
  ASSERT_EQ(0, rest->addRestTask(world.alice, {world.folder}, world.alice, archive, "move", true, id));
  EXPECT_EQ("NotFound", finalStatus(*rest, id, conflicts));
  EXPECT_EQ(archive, seed().node(world.folder).parent);
  EXPECT_EQ("Reports (1)", seed().node(world.folder).name);

  ASSERT_EQ(0, rest->addRestTask(world.alice, {copied}, world.alice, 0, "delete", false, id));
  EXPECT_EQ("NotFound", finalStatus(*rest, id, conflicts));
  // An id of 0 means that the node is gone. The file in the moved folder is still there, so the
  // copy had nodes of its own.
  EXPECT_EQ(0, seed().node(copied).id);
  EXPECT_EQ(world.file, seed().node(world.file).id);
}

}  // namespace

namespace {

// Being an admin is what lets carol remove bob; as a plain user she is refused in the test of
// leaving groups. Bob, already removed by then, cannot remove her in turn.
TEST_F(Groups, GroupAdminsMayRemoveMembers) {
  auto carol = client(tokensOf(world.carol).token);
  seed().addGroupMember(world.group, world.carol, "admin");
  EXPECT_EQ(0, carol->exitGroup(world.group, world.bob));
  EXPECT_EQ(-1403, bobRest->exitGroup(world.group, world.carol));
}

}  // namespace
