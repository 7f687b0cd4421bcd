// Teamspaces, their memberships and the enterprise member directory end to
// end against the fake cloud server, with the failure lines the operations log.
#include <gtest/gtest.h>

#include "tests/net/test_shares_support.h"

using sharestest::SharesFixture;

namespace {

// Runs teamspace, membership and directory calls against the prepared world, in which alice owns
// the space and bob is an ordinary member. Calls through rest act as alice and those through
// bobRest act as bob, which is how the permission refusals arise. Results are checked through the
// returned records, the seeded server state and the text of the client's log file. Numeric
// failures mostly follow -(1000 + HTTP status), with a few codes of their own.
class Teamspaces : public SharesFixture {
 protected:
  // Reads the whole log anew on each call, so a match may come from any earlier call in the same
  // test.
  std::string log() const { return vendrel::test::readFile(drives->root('C') + "/.config/Vendrel/Log/VendrelSDK.log"); }

  // Fetches one page of at most 100 members from offset 0, so the comparison of size and total
  // holds only while no more than 100 match. The checks are EXPECT because gtest's ASSERT macros
  // need a function that returns void.
  std::list<TeamspaceMembership> members(TeamspaceRoleType role = TEAMSPACE_ROLE_ALL, const std::string& keyword = "") {
    std::list<TeamspaceMembership> list;
    int64_t total = 0;
    EXPECT_EQ(0, rest->listTeamspaceMembers(list, total, world.teamspace, keyword, role, 0, 100, "name", "asc"));
    EXPECT_EQ(static_cast<int64_t>(list.size()), total);
    return list;
  }
};

TEST_F(Teamspaces, TeamspaceIsCreatedChangedReadListedAndDeleted) {
  TeamspaceNode created;
  ASSERT_EQ(0, rest->createTeamspace(created, "Gemini", "second", 4096, TEAMSPACE_STATUS_DEFAULT, 7, 9, 1));
  EXPECT_GT(created.id, 0);
  EXPECT_EQ("Gemini", created.name);
  EXPECT_EQ(4096, created.spaceQuota);
  EXPECT_EQ(9, created.maxMembers);
  EXPECT_EQ(world.alice, created.ownedBy);
  TeamspaceNode duplicate;
  // Teamspace names are unique: the second "Gemini" is refused with 409, whatever its other values
  // are.
  EXPECT_EQ(-1409, rest->createTeamspace(duplicate, "Gemini", "", 0, TEAMSPACE_STATUS_DEFAULT, 1, 1, -1));

  TeamspaceNode updated;
  ASSERT_EQ(0, rest->updateTeamspace(updated, created.id, "Gemini II", "", 8192, TEAMSPACE_STATUS_DEFAULT, 7, 9, -1));
  EXPECT_EQ("Gemini II", updated.name);
  TeamspaceNode read;
  ASSERT_EQ(0, rest->getTeamspace(read, created.id));
  EXPECT_EQ(8192, read.spaceQuota);
  // A new space counts its creator as a member, so the number is 1 before anyone is added.
  EXPECT_EQ(1, read.curNumbers);

  std::list<TeamspaceNode> spaces;
  int64_t total = 0;
  // The keyword matches part of the name without regard to case: "gem" finds "Gemini II" and
  // leaves out "Apollo".
  ASSERT_EQ(0, rest->listAllTeamspaces(spaces, total, "gem", 0, 10, "name", "asc"));
  ASSERT_EQ(1, total);
  EXPECT_EQ(created.id, spaces.front().id);
  std::list<TeamspaceMembership> mine;
  ASSERT_EQ(0, rest->listTeamspacesByUser(mine, total, world.alice, 0, 10, "name", "asc"));
  // Alice belongs to two spaces, "Apollo" from the fixture and the one created here.
  EXPECT_EQ(2, total);

  ASSERT_EQ(0, rest->deleteTeamspace(created.id));
  EXPECT_EQ(-1404, rest->getTeamspace(read, created.id));
  // The message is compared letter for letter, so a change to its wording in the client has to be
  // made here as well.
  EXPECT_NE(std::string::npos, log().find("failed to list teamspcaes."));
}

TEST_F(Teamspaces, AttributesWithAnyTextInTheirNameRoundTrip) {
  // Each special character here would damage an unencoded query: "&" would start another parameter
  // and "%" would read as an escape. The expected query below shows them as %26 and %25, the slash
  // as %2F and spaces as %20.
  const std::string name = "cost centre & 100%/x";
  ASSERT_EQ(0, rest->setTeamspaceExtAttribute(world.teamspace, name, "R&D"));
  std::string value;
  ASSERT_EQ(0, rest->getTeamspaceExtAttribute(value, world.teamspace, name));
  EXPECT_EQ("R&D", value);
  EXPECT_EQ("name=cost%20centre%20%26%20100%25%2Fx", lastRequest().query);
  value = "kept";
  // Reading an attribute that was never set succeeds and leaves the output alone, so a caller must
  // preset the value to recognise this case.
  ASSERT_EQ(0, rest->getTeamspaceExtAttribute(value, world.teamspace, "never set"));
  EXPECT_EQ("kept", value);
}

TEST_F(Teamspaces, MembershipsAreAddedChangedListedAndRemoved) {
  TeamspaceMembership added;
  // A membership carries two separate roles: the team role, an enum, and the access role, a text
  // such as "editor".
  ASSERT_EQ(0, rest->addTeamspaceMember(added, world.teamspace, TEAMSPACE_ROLE_MANAGER, "editor", world.carol,
                                        TEAMSPACE_MEMBER_USER));
  EXPECT_EQ(world.carol, added.member.id);
  EXPECT_EQ(TEAMSPACE_MEMBER_USER, added.member.type);
  EXPECT_EQ(TEAMSPACE_ROLE_MANAGER, added.teamRole);
  EXPECT_EQ("editor", added.role);
  EXPECT_EQ(world.teamspace, added.teamspace.id);
  // A user can be a member only once; asking for another team role does not turn the second
  // addition into an update.
  EXPECT_EQ(-1409, rest->addTeamspaceMember(added, world.teamspace, TEAMSPACE_ROLE_MEMBER, "", world.carol,
                                            TEAMSPACE_MEMBER_USER));

  EXPECT_EQ(3u, members().size());
  // The filter matches the exact team role, so alice, who owns the space, is not listed among the
  // managers.
  ASSERT_EQ(1u, members(TEAMSPACE_ROLE_MANAGER).size());
  EXPECT_EQ("carol", members(TEAMSPACE_ROLE_MANAGER).front().member.loginName);
  ASSERT_EQ(1u, members(TEAMSPACE_ROLE_ALL, "bo").size());

  TeamspaceMembership bob;
  ASSERT_EQ(
      0, rest->updateTeamspaceMembership(bob, world.teamspace, world.bobMembership, TEAMSPACE_ROLE_MEMBER, "uploader"));
  EXPECT_EQ("uploader", bob.role);
  // The batch calls take user ids, whereas updating, reading or deleting a single membership takes
  // the membership id. Mixing them up would address the wrong record.
  ASSERT_EQ(0, rest->changeTeamspaceMembersRole(world.teamspace, {world.bob, world.carol}, "viewer"));
  ASSERT_EQ(0, rest->getTeamspaceMembership(bob, world.teamspace, world.bobMembership));
  EXPECT_EQ("viewer", bob.role);
  EXPECT_EQ(world.bob, bob.member.id);

  ASSERT_EQ(0, rest->deleteTeamspaceMembers(world.teamspace, {world.carol}));
  ASSERT_EQ(0, rest->deleteTeamspaceMember(world.teamspace, world.bobMembership));
  // Carol left through the batch call and bob through his membership id, which leaves alice.
  EXPECT_EQ(1u, members().size());
  EXPECT_EQ(-1404, rest->getTeamspaceMembership(bob, world.teamspace, world.bobMembership));
}

TEST_F(Teamspaces, BatchAdditionFollowsTheSpacesFileAccess) {
  ASSERT_EQ(0, rest->addTeamspaceMembers(world.teamspace, {world.carol}, "viewer"));
  EXPECT_TRUE(seed().isSpaceMember(world.teamspace, world.carol));
  // The space already holds alice, bob and carol, so a maximum of 3 makes dave one too many. This
  // refusal has its own code, -1013, instead of one derived from the status.
  seed().setTeamspaceMaxMembers(world.teamspace, 3);
  auto dave = addUser("dave", "pw").cloudUserId;
  EXPECT_EQ(-1013, rest->addTeamspaceMembers(world.teamspace, {dave}, "viewer"));
  // Bob may end his own membership; the next test shows that he cannot end alice's.
  ASSERT_EQ(0, bobRest->exitTeamspace(world.teamspace, world.bobMembership));
  EXPECT_FALSE(seed().isSpaceMember(world.teamspace, world.bob));
}

TEST_F(Teamspaces, RefusalsAreReturnedAndLoggedWithTheirIds) {
  const std::string ts = std::to_string(world.teamspace);
  EXPECT_EQ(-1403, bobRest->deleteTeamspace(world.teamspace));
  EXPECT_NE(std::string::npos, log().find("failed to delete teamspcae, id " + ts + "."));
  EXPECT_EQ(-1403, bobRest->exitTeamspace(world.teamspace, world.aliceMembership));
  // Leaving a space is logged with the text for deleting a member, including both the teamspace id
  // and the membership id.
  EXPECT_NE(std::string::npos, log().find("failed to delete teamspcae member, teamspace id " + ts + ", membership id " +
                                          std::to_string(world.aliceMembership) + "."));
  EXPECT_EQ(-1403, bobRest->addTeamspaceMembers(world.teamspace, {world.carol}, "viewer"));
  TeamspaceMembership membership;
  // No group has this id, so the server answers 404. The log line must then name the member type
  // as the word "group", not as a number.
  EXPECT_EQ(-1404, rest->addTeamspaceMember(membership, world.teamspace, TEAMSPACE_ROLE_MEMBER, "", 777777,
                                            TEAMSPACE_MEMBER_GROUP));
  EXPECT_NE(std::string::npos, log().find("failed to add teamspace member, teamspace id " + ts +
                                          ", member id 777777, member type group."));
}

TEST_F(Teamspaces, RefusedArgumentsWriteNoLogLine) {
  TeamspaceMembership membership;
  // A negative id and, below, an empty name are rejected as arguments with -1000. Neither
  // rejection may leave the method's name in the log.
  EXPECT_EQ(-1000, rest->getTeamspaceMembership(membership, world.teamspace, -1));
  TeamspaceNode space;
  EXPECT_EQ(-1000, rest->createTeamspace(space, "", "", 0, TEAMSPACE_STATUS_DEFAULT, 1, 1, 1));
  EXPECT_EQ(std::string::npos, log().find("getTeamspaceMembership"));
  EXPECT_EQ(std::string::npos, log().find("createTeamspace"));
}

TEST_F(Teamspaces, ConflictOfABatchAdditionIsReturnedWithoutALineOfItsOwn) {
  devserver::ScriptedReply conflict = devserver::ScriptedReply::error(409, "Conflict");
  // The asterisk stands for the teamspace id in the path, and the script serves a single request.
  server->script({"POST", "/ufm/api/v1/teamspaces/*/memberships/batch", devserver::MatchKind::Glob}, conflict, 1);
  EXPECT_EQ(-1409, rest->addTeamspaceMembers(world.teamspace, {world.carol}, "viewer"));
  // Only a line from this method itself is ruled out; other log text is not looked at.
  EXPECT_EQ(std::string::npos, log().find("RestClient::addTeamspaceMembers,"));
}

TEST_F(Teamspaces, TeamspaceAnsweredWith201IsAFailure) {
  devserver::ScriptedReply created;
  created.status = 201;
  created.body = R"({"id":1,"name":"x"})";
  server->script({"GET", "/ufm/api/v1/teamspaces/" + std::to_string(world.teamspace), devserver::MatchKind::Exact},
                 created, 1);
  TeamspaceNode space;
  EXPECT_EQ(-1005, rest->getTeamspace(space, world.teamspace));
  // The reply body holds a valid space with id 1, yet the record keeps its default: the body is
  // not taken over when the status counts as a failure.
  EXPECT_EQ(0, space.id);
  EXPECT_NE(std::string::npos, log().find("failed to list teamspcaes."));
}

// The directory query writes its members in name order, whatever order the
// flags come in, and a refused department is logged with its id.
TEST_F(Teamspaces, DirectoryQueryBodyHoldsItsMembersInNameOrder) {
  std::list<std::shared_ptr<TeamMemberlist>> users, departments;
  // The flags are, in order, users only, departments only and recursion. Department 7 does not
  // exist, but the request is still recorded, so its body can be checked despite the 404.
  EXPECT_EQ(-1404, rest->listTeamMembers(users, departments, 7, true, false, true));
  EXPECT_EQ("{\n   \"id\" : 7,\n   \"onlyDept\" : false,\n   \"onlyUsers\" : true,\n   \"recursion\" : true\n}\n",
            bodyText(lastRequest()));
  EXPECT_NE(std::string::npos, log().find("failed to listTeamMembers, teamspace id 7."));
  EXPECT_TRUE(users.empty() && departments.empty());
}

TEST_F(Teamspaces, MemberDirectoryIsBrowsedAndSearched) {
  std::list<std::shared_ptr<TeamMemberlist>> users, departments;
  // Recursion from "Engineering" (1) reaches "Tools" (2) below it, so both Alice Archer and Bob
  // Baker are found.
  ASSERT_EQ(0, rest->listTeamMembers(users, departments, 1, false, false, true));
  EXPECT_EQ(2u, users.size());
  ASSERT_EQ(1u, departments.size());
  EXPECT_EQ("Tools", departments.front()->name);
  // "Tools" has a user but no department below it, and is still marked as a parent.
  EXPECT_TRUE(departments.front()->isParent);
  users.clear();
  departments.clear();
  // Without recursion only the users directly in department 1 come back, which leaves Alice; the
  // users-only flag keeps "Tools" out of the departments.
  ASSERT_EQ(0, rest->listTeamMembers(users, departments, 1, true, false, false));
  ASSERT_EQ(1u, users.size());
  EXPECT_EQ("Alice Archer", users.front()->name);
  EXPECT_EQ("Engineering", users.front()->treeOrgName);
  EXPECT_TRUE(departments.empty());
  EXPECT_EQ(-1404, rest->listTeamMembers(users, departments, 99, false, false, false));

  TeamMemberlist enterprise;
  ASSERT_EQ(0, rest->getEnterpriseName(enterprise));
  EXPECT_EQ("Example Enterprise", enterprise.name);

  std::vector<TeamMemberlist> found;
  // The search ignores case, so "baker" finds "Bob Baker". The id checked below is his directory
  // id, 11, not his cloud user id.
  ASSERT_EQ(0, rest->searchUsers("baker", found));
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(11, found[0].id);
  EXPECT_EQ("Tools", found[0].orgName);
  found.clear();
  // An empty search text matches everyone in the directory.
  ASSERT_EQ(0, rest->searchUsers("", found));
  EXPECT_EQ(2u, found.size());
}

}  // namespace
