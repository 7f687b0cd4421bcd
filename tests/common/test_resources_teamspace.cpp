// The teamspace manager against the fake cloud server: one request per slot,
// the fixed failure message of each slot, the hub's listing call and the
// answers of the lock operations.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "common/resources/TeamspaceResMgr.h"
#include "tests/common/test_resources_support.h"

using resourcestest::ResourcesFixture;

namespace {

// One row of the table that cases() builds and two tests run through. The first test compares
// `request` with what the server received and ignores the result of `call`; the second makes the
// server fail, checks that result and looks for `message` in the log under the name in
// `operation`. A new slot therefore needs all four values, and the row count in the first test has
// to grow with it.
struct TeamspaceCase {
  // The method name exactly as the log prints it behind "TeamspaceMgrImpl::", because the failure
  // test builds its search text from it.
  const char* operation;
  std::function<int(TeamspaceResMgr&)> call;
  std::string request;  // "METHOD path"
  // Not unique to a slot: "failed to get teamspace." stands in three rows, so a search for it has
  // to name the function as well.
  const char* message;
};

class TeamspaceTest : public ResourcesFixture {
 protected:
  TeamspaceResMgr& teamspaces() { return *context->getTeamspaceResMgr(); }

  // One case per slot, in slot order.
  std::vector<TeamspaceCase> cases() {
    // The rows run after this method has returned, so the ids are copied into locals that the
    // lambdas capture by value. Lambdas that read `world` directly capture `this` instead, which
    // ties the rows to the life of the fixture.
    const int64_t t = world.teamspace;
    const int64_t m = world.bobMembership;
    const int64_t a = world.alice;
    const int64_t f = world.file;
    const int64_t d = world.folder;
    // The deleteTeamspace row comes before many rows that still work on `t`, so it deletes this
    // second teamspace instead. Each call of cases() adds another one to the server.
    const int64_t spare = seed().addTeamspace("Spare", a);
    // Without the service prefix, which ufm() puts in front: for teamspace 7, ufm(ts) gives
    // "/ufm/api/v1/teamspaces/7".
    const std::string ts = "/teamspaces/" + id(t);
    // The order is owner, folder, file; the lock operations that carry all three ids in their
    // address share it.
    const std::string lock = id(a) + "/" + id(d) + "/" + id(f);
    // Values captured by a non-mutable lambda are const, but the slots write to these arguments. A
    // captured shared pointer still gives a writable target, and it keeps that target alive after
    // cases() returns.
    auto list = std::make_shared<std::list<TeamspaceMembership>>();
    auto total = std::make_shared<int64_t>(0);
    return {
        {"listAllTeamspaces",
         [=](TeamspaceResMgr& r) {
           std::list<TeamspaceNode> out;
           return r.listAllTeamspaces(out, *total, "", 0, 100, "name", "ASC");
         },
         "POST " + ufm("/teamspaces/all"), "failed to list all teamspaces."},
        {"listTeamspacesByUser",
         [=](TeamspaceResMgr& r) { return r.listTeamspacesByUser(*list, *total, a, 0, 100, "teamRole", "ASC"); },
         "POST " + ufm("/teamspaces/items"), "failed to list teamspace by user."},
        {"createTeamspace",
         [=](TeamspaceResMgr& r) {
           TeamspaceNode node;
           return r.createTeamspace(node, "Gemini", "d", 1024, TEAMSPACE_STATUS_DEFAULT, 5, 10, -1);
         },
         "POST " + ufm("/teamspaces"), "failed to create teamspace."},
        {"updateTeamspace",
         [=](TeamspaceResMgr& r) {
           TeamspaceNode node;
           return r.updateTeamspace(node, t, "Apollo II", "d", 1024, TEAMSPACE_STATUS_DEFAULT, 5, 10, -1);
         },
         "PUT " + ufm(ts), "failed to update teamspace."},
        {"getTeamspace",
         [=](TeamspaceResMgr& r) {
           TeamspaceNode node;
           return r.getTeamspace(node, t);
         },
         "GET " + ufm(ts), "failed to get teamspace."},
        {"setTeamspaceExtAttribute", [=](TeamspaceResMgr& r) { return r.setTeamspaceExtAttribute(t, "k", "v"); },
         "PUT " + ufm(ts + "/attributes"), "failed to get teamspace."},
        {"getTeamspaceExtAttribute",
         [=](TeamspaceResMgr& r) {
           std::string value;
           return r.getTeamspaceExtAttribute(value, t, "k");
         },
         "GET " + ufm(ts + "/attributes"), "failed to get teamspace."},
        {"deleteTeamspace", [=](TeamspaceResMgr& r) { return r.deleteTeamspace(spare); },
         "DELETE " + ufm("/teamspaces/" + id(spare)), "failed to delete teamspace."},
        {"addTeamspaceMember",
         [=](TeamspaceResMgr& r) {
           TeamspaceMembership added;
           return r.addTeamspaceMember(added, t, TEAMSPACE_ROLE_MEMBER, "viewer", world.carol, TEAMSPACE_MEMBER_USER);
         },
         "POST " + ufm(ts + "/memberships"), "failed to add teamspace member."},
        {"addTeamspaceMembers", [=](TeamspaceResMgr& r) { return r.addTeamspaceMembers(t, {world.carol}, "viewer"); },
         "POST " + ufm(ts + "/memberships/batch"), "failed to add teamspace member."},
        {"getTeamspaceMembership",
         [=](TeamspaceResMgr& r) {
           TeamspaceMembership out;
           return r.getTeamspaceMembership(out, t, m);
         },
         "GET " + ufm(ts + "/memberships/" + id(m)), "failed to get teamspace membership."},
        {"updateTeamspaceMembership",
         [=](TeamspaceResMgr& r) {
           TeamspaceMembership out;
           return r.updateTeamspaceMembership(out, t, m, TEAMSPACE_ROLE_MANAGER, "editor");
         },
         "PUT " + ufm(ts + "/memberships/" + id(m)), "failed to update teamspace membership."},
        {"listTeamspaceMembers",
         [=](TeamspaceResMgr& r) {
           std::list<TeamspaceMembership> out;
           return r.listTeamspaceMembers(out, *total, t, "", TEAMSPACE_ROLE_ALL, 0, 100, "teamRole", "ASC");
         },
         "POST " + ufm(ts + "/memberships/items"), "failed to list teamspace members."},
        {"listTeamMembers",
         [=](TeamspaceResMgr& r) {
           std::list<std::shared_ptr<TeamMemberlist>> users;
           std::list<std::shared_ptr<TeamMemberlist>> departments;
           return r.listTeamMembers(users, departments, 0, false, false, false);
         },
         "POST " + uam("/memberManager/queryDepartmentUsers"), "failed to list teamspace members."},
        {"getEnterpriseName",
         [=](TeamspaceResMgr& r) {
           TeamMemberlist enterprise;
           return r.getEnterpriseName(enterprise);
         },
         "POST " + uam("/memberManager/queryEnterpriseName"), "failed to list teamspace members."},
        {"searchUsers",
         [=](TeamspaceResMgr& r) {
           std::vector<TeamMemberlist> out;
           return r.searchUsers("bob", out);
         },
         "POST " + uam("/memberManager/queryUsers"), "failed to searchUsers."},
        {"addSharedMembers", [=](TeamspaceResMgr& r) { return r.addSharedMembers(a, d, {world.carol}, "viewer"); },
         "PUT " + ufm("/addShares/" + id(a) + "/" + id(d)), "failed to addSharedMembers."},
        {"deleteSharedMembers", [=](TeamspaceResMgr& r) { return r.deleteSharedMembers(a, d); },
         "DELETE " + ufm("share/ShareAPI/deleteSharedUsers/" + id(a) + "/" + id(d)), "failed to deleteSharedMembers."},
        {"deleteTeamspaceMember", [=](TeamspaceResMgr& r) { return r.deleteTeamspaceMember(t, m); },
         "DELETE " + ufm(ts + "/memberships/" + id(m)), "failed to delete teamspace member."},
        {"deleteTeamspaceMembers", [=](TeamspaceResMgr& r) { return r.deleteTeamspaceMembers(t, {world.carol}); },
         "DELETE " + ufm(ts + "/memberships/batch"), "failed to delete teamspace member."},
        {"changeTeamspaceMembersRole",
         [=](TeamspaceResMgr& r) { return r.changeTeamspaceMembersRole(t, {world.bob}, "editor"); },
         "PUT " + ufm(ts + "/memberships/batch"), "failed to changeTeamspaceMembersRole."},
        {"exitTeamspace", [=](TeamspaceResMgr& r) { return r.exitTeamspace(t, m); },
         "DELETE " + ufm(ts + "/memberships/" + id(m) + "/exit"), "failed to delete teamspace member."},
        {"fileLockedStatus", [=](TeamspaceResMgr& r) { return r.fileLockedStatus(a, d, f); },
         "GET " + ufm("/fileLocked/checkStatus/" + lock), "failed to fileLockedStatus."},
        {"askLockedfile", [=](TeamspaceResMgr& r) { return r.askLockedfile(a, d, f); },
         "PUT " + ufm("/fileLocked/applyUnlock/" + lock), "failed to askLockedfile."},
        {"Lockedfile",
         [=](TeamspaceResMgr& r) {
           std::wstring name = L"plan.txt";
           return r.Lockedfile(a, d, f, name, 1);
         },
         "POST " + ufm("/fileLocked/"), "failed to Lockedfile."},
        {"unLockedfile", [=](TeamspaceResMgr& r) { return r.unLockedfile(a, d, f); },
         "DELETE " + ufm("/fileLocked/unlock/" + lock), "failed to unLockedfile."},
        {"CheckFileStatus",
         [=](TeamspaceResMgr& r) {
           std::wstring name = L"plan.txt";
           return r.CheckFileStatus(a, d, name);
         },
         "POST " + ufm("/fileLocked/checkStatus/name"), "failed to CheckFileStatus."},
    };
  }

  // The log lines of `function` that carry `message`.
  size_t logLines(const std::string& function, const std::string& message) {
    // The whole log is read anew on each call, so the count covers everything logged so far. A
    // caller that logs the same message repeatedly has to compare the counts before and after.
    std::istringstream lines(log());
    std::string line;
    size_t n = 0;
    // The comma behind the name ends it: a search for addTeamspaceMember must not count the lines
    // of addTeamspaceMembers, which logs the same message.
    while (std::getline(lines, line))
      if (line.find("[" + function + ",") != std::string::npos && line.find(message) != std::string::npos) ++n;
    return n;
  }
};

}  // namespace

TEST_F(TeamspaceTest, EverySlotMakesExactlyOneRequest) {
  std::vector<TeamspaceCase> all = cases();
  // Guards the table itself: a row lost in an edit would otherwise leave its slot untested without
  // any failure.
  ASSERT_EQ(27u, all.size());
  for (const TeamspaceCase& c : all) {
    SCOPED_TRACE(c.operation);
    // Leaves just the requests of this row for the comparison below.
    server->clearRequests();
    // The result is dropped on purpose. The rows share one server and change its data for each
    // other; deleteTeamspaceMember, for instance, names the same membership as the later
    // exitTeamspace. What counts here is the request, not its success.
    c.call(teamspaces());
    // Comparing whole lists checks the number as well as the content, so a repeated or additional
    // request fails too. Look-ups of service addresses do not count, since sent() leaves them out.
    EXPECT_EQ(std::vector<std::string>{c.request}, sent());
  }
}

TEST_F(TeamspaceTest, EveryFailingSlotLogsItsFixedMessageOnce) {
  std::vector<TeamspaceCase> all = cases();
  // Both prefixes are needed because the member look-ups go to the uam service and the other rows
  // to ufm.
  for (const char* service : {"/ufm/*", "/uam/*"})
    server->script({"*", service, devserver::MatchKind::Glob}, devserver::ScriptedReply::error(500, "Oops"));
  for (const TeamspaceCase& c : all) {
    SCOPED_TRACE(c.operation);
    // The scripted HTTP status 500 comes back as -1500; in the same way a 404 comes back as -1404
    // in the trash tests.
    EXPECT_EQ(-1500, c.call(teamspaces()));
    // Exactly one line is expected, so a slot that logs at two levels fails just like one that
    // stays silent. Each operation has one row, which is why no count from before the call is
    // needed.
    EXPECT_EQ(1u, logLines(std::string("TeamspaceMgrImpl::") + c.operation, c.message));
  }
}

TEST_F(TeamspaceTest, TheHubsListingSendsItsPagingAndReadsTheMemberships) {
  std::list<TeamspaceMembership> memberships;
  int64_t total = 0;
  ASSERT_EQ(0, teamspaces().listTeamspacesByUser(memberships, total, world.alice, 0, 100, "teamRole", "ASC"));
  // Apollo from the fixture is the one teamspace here, because this test does not call cases() and
  // so has no "Spare".
  EXPECT_EQ(1, total);
  ASSERT_EQ(1u, memberships.size());
  EXPECT_EQ(world.teamspace, memberships.front().teamspace.id);
  // The body is searched for fragments rather than compared as a whole, so the order of the fields
  // and the spacing stay free. The quotes around offset and limit make sure that these are matched
  // as complete JSON strings.
  const std::string body = last().body;
  for (const char* expected : {"\"offset\"", "\"limit\"", "100", "teamRole", "ASC"})
    EXPECT_NE(std::string::npos, body.find(expected)) << expected;
}

TEST_F(TeamspaceTest, LockAnswersAreReturnedAndLoggedWhenNotZero) {
  // The reply's two fields become one number: code 1 with data true gives 1, code 1 with data
  // false gives 2, and code 0 gives 0 even without data.
  struct Case {
    const char* body;
    int result;
  } answers[] = {{R"({"code":1,"data":true})", 1}, {R"({"code":1,"data":false})", 2}, {R"({"code":0})", 0}};
  for (const Case& c : answers) {
    SCOPED_TRACE(c.body);
    // Takes away the reply of the previous row, so that the one scripted below is the one that
    // answers.
    server->clearScripts();
    devserver::ScriptedReply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = c.body;
    server->script({"POST", ufm("/fileLocked/")}, reply);
    // The log grows over the rows, hence the difference: the count goes from 0 to 1 in the first
    // row, from 1 to 2 in the second, and stays at 2 in the third.
    const size_t before = logLines("TeamspaceMgrImpl::Lockedfile", "failed to Lockedfile.");
    std::wstring name = L"plan.txt";
    EXPECT_EQ(c.result, teamspaces().Lockedfile(world.alice, world.folder, world.file, name, 1));
    // A non-zero answer is logged with the failure message although the server did reply; zero
    // adds no line.
    EXPECT_EQ(before + (c.result != 0 ? 1 : 0), logLines("TeamspaceMgrImpl::Lockedfile", "failed to Lockedfile."));
  }
}
