// The teamspace manager: one REST exchange per operation, a failure logged
// once under the operation's name with its fixed message.
#include "common/resources/TeamspaceMgrImpl.h"

#include "common/context/UserContext.h"
#include "common/resources/BorrowedClient.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/rest/RestClient.h"

namespace {

// Forwards each teamspace operation to the REST client and hands its result code back to the
// caller. A method does nothing but wrap its arguments in a lambda and pass it to exchange, which
// borrows the client, runs the lambda once, logs a failure and returns the code. Output goes
// straight into the caller's objects, since the lambdas capture by reference; that holds because
// exchange runs them before it returns and keeps no copy. Ids are not checked here, unlike the
// node id -1 test in the share-link methods, and nothing is retried.
const char* const kLogCategory = "TeamspaceMgr";

// Borrows a client, runs `operation` on it, logs a non-zero result as
// `function` with `message` and returns the result.
template <class Operation>
int exchange(NetworkMgr* network, const char* function, const char* message, Operation operation) {
  // Held until exchange returns, so the client stays borrowed through both the operation and the
  // logging of its result. Each call borrows anew, and two calls need not get the same client.
  BorrowedClient client(network);
  // Without a client the operation never runs: the output parameters stay as the caller passed
  // them, and this path returns without a log entry.
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = operation(*client.get());
  // Logs under the name passed in, since the entry would otherwise not tell which operation
  // failed. That name matters because some texts are shared: "failed to delete teamspace member."
  // serves deleteTeamspaceMember, deleteTeamspaceMembers and exitTeamspace. The text goes through
  // "%s", so a percent sign in it would be printed and not read as a format.
  if (rc != RC_OK) VD_LOG_AS(function, LEVEL_ERROR, rc, "%s", message);
  return rc;
}

}  // namespace

TeamspaceMgrImpl::TeamspaceMgrImpl(NetworkMgr* network) : network_(network) {}

// Leaves the network manager alone, as this class does not own it.
TeamspaceMgrImpl::~TeamspaceMgrImpl() = default;

// Makes one exchange for one page; it does not loop until `total` is reached, so a caller that
// wants the rest calls again with another offset. The list is not cleared here beforehand.
int TeamspaceMgrImpl::listAllTeamspaces(std::list<TeamspaceNode>& teamspaces, int64_t& total,
                                        const std::string& keyword, int64_t offset, int limit, const std::string& order,
                                        const std::string& direction) {
  return exchange(
      network_, "TeamspaceMgrImpl::listAllTeamspaces", "failed to list all teamspaces.",
      [&](RestClient& c) { return c.listAllTeamspaces(teamspaces, total, keyword, offset, limit, order, direction); });
}

// `total`, `userId` and `offset` are all int64_t and stand side by side, so the compiler will not
// notice if the last two are swapped.
int TeamspaceMgrImpl::listTeamspacesByUser(std::list<TeamspaceMembership>& memberships, int64_t& total, int64_t userId,
                                           int64_t offset, int limit, const std::string& order,
                                           const std::string& direction) {
  return exchange(network_, "TeamspaceMgrImpl::listTeamspacesByUser", "failed to list teamspace by user.",
                  [&](RestClient& c) {
                    return c.listTeamspacesByUser(memberships, total, userId, offset, limit, order, direction);
                  });
}

// `created` is filled by the REST client; check the returned code before using it, because nothing
// here resets it on failure.
int TeamspaceMgrImpl::createTeamspace(TeamspaceNode& created, const std::string& name, const std::string& description,
                                      int64_t spaceQuota, TeamspaceStatus status, int maxVersions, int maxMembers,
                                      int regionId) {
  return exchange(network_, "TeamspaceMgrImpl::createTeamspace", "failed to create teamspace.", [&](RestClient& c) {
    return c.createTeamspace(created, name, description, spaceQuota, status, maxVersions, maxMembers, regionId);
  });
}

// Sends all the fields together as given. There is no partial form at this level, so a caller that
// changes one field still has to supply a value for each of the others.
int TeamspaceMgrImpl::updateTeamspace(TeamspaceNode& updated, int64_t teamspaceId, const std::string& name,
                                      const std::string& description, int64_t spaceQuota, TeamspaceStatus status,
                                      int maxVersions, int maxMembers, int regionId) {
  return exchange(network_, "TeamspaceMgrImpl::updateTeamspace", "failed to update teamspace.", [&](RestClient& c) {
    return c.updateTeamspace(updated, teamspaceId, name, description, spaceQuota, status, maxVersions, maxMembers,
                             regionId);
  });
}

int TeamspaceMgrImpl::getTeamspace(TeamspaceNode& teamspace, int64_t teamspaceId) {
  return exchange(network_, "TeamspaceMgrImpl::getTeamspace", "failed to get teamspace.",
                  [&](RestClient& c) { return c.getTeamspace(teamspace, teamspaceId); });
}

// Name and value are both plain strings passed on unchecked; their order here is the order the
// REST call expects.
int TeamspaceMgrImpl::setTeamspaceExtAttribute(int64_t teamspaceId, const std::string& name, const std::string& value) {
  return exchange(network_, "TeamspaceMgrImpl::setTeamspaceExtAttribute", "failed to get teamspace.",
                  [&](RestClient& c) { return c.setTeamspaceExtAttribute(teamspaceId, name, value); });
}

// The output comes first here, ahead of the id and name, whereas the setter above takes its value
// last.
int TeamspaceMgrImpl::getTeamspaceExtAttribute(std::string& value, int64_t teamspaceId, const std::string& name) {
  return exchange(network_, "TeamspaceMgrImpl::getTeamspaceExtAttribute", "failed to get teamspace.",
                  [&](RestClient& c) { return c.getTeamspaceExtAttribute(value, teamspaceId, name); });
}

int TeamspaceMgrImpl::deleteTeamspace(int64_t teamspaceId) {
  return exchange(network_, "TeamspaceMgrImpl::deleteTeamspace", "failed to delete teamspace.",
                  [&](RestClient& c) { return c.deleteTeamspace(teamspaceId); });
}

// Passes both the typed teamRole and the role string; neither is derived from the other or
// compared with it here.
int TeamspaceMgrImpl::addTeamspaceMember(TeamspaceMembership& added, int64_t teamspaceId, TeamspaceRoleType teamRole,
                                         const std::string& role, int64_t memberId, TeamspaceMemberType memberType) {
  return exchange(
      network_, "TeamspaceMgrImpl::addTeamspaceMember", "failed to add teamspace member.",
      [&](RestClient& c) { return c.addTeamspaceMember(added, teamspaceId, teamRole, role, memberId, memberType); });
}

// The ids and role are by-value copies owned by this call. The lambda refers to those copies,
// which live until exchange has returned.
int TeamspaceMgrImpl::addTeamspaceMembers(int64_t teamspaceId, std::vector<int64_t> userIds, std::string role) {
  return exchange(network_, "TeamspaceMgrImpl::addTeamspaceMembers", "failed to add teamspace member.",
                  [&](RestClient& c) { return c.addTeamspaceMembers(teamspaceId, userIds, role); });
}

int TeamspaceMgrImpl::getTeamspaceMembership(TeamspaceMembership& membership, int64_t teamspaceId, int64_t userId) {
  return exchange(network_, "TeamspaceMgrImpl::getTeamspaceMembership", "failed to get teamspace membership.",
                  [&](RestClient& c) { return c.getTeamspaceMembership(membership, teamspaceId, userId); });
}

// Takes the member id before the two roles, while addTeamspaceMember takes it after them.
int TeamspaceMgrImpl::updateTeamspaceMembership(TeamspaceMembership& updated, int64_t teamspaceId, int64_t memberId,
                                                TeamspaceRoleType teamRole, const std::string& role) {
  return exchange(
      network_, "TeamspaceMgrImpl::updateTeamspaceMembership", "failed to update teamspace membership.",
      [&](RestClient& c) { return c.updateTeamspaceMembership(updated, teamspaceId, memberId, teamRole, role); });
}

// Filters by keyword and teamRole as well as paging; how an empty keyword is treated is up to the
// REST client, as it is passed on like any other.
int TeamspaceMgrImpl::listTeamspaceMembers(std::list<TeamspaceMembership>& members, int64_t& total, int64_t teamspaceId,
                                           const std::string& keyword, TeamspaceRoleType teamRole, int64_t offset,
                                           int limit, const std::string& order, const std::string& direction) {
  return exchange(
      network_, "TeamspaceMgrImpl::listTeamspaceMembers", "failed to list teamspace members.", [&](RestClient& c) {
        return c.listTeamspaceMembers(members, total, teamspaceId, keyword, teamRole, offset, limit, order, direction);
      });
}

// Fills two lists in one exchange, users and departments. The flags onlyUsers, onlyDept and
// recursion are three bools in a row and go on unchecked, even when both "only" flags are set.
int TeamspaceMgrImpl::listTeamMembers(std::list<std::shared_ptr<TeamMemberlist>>& users,
                                      std::list<std::shared_ptr<TeamMemberlist>>& departments, int64_t departmentId,
                                      bool onlyUsers, bool onlyDept, bool recursion) {
  return exchange(network_, "TeamspaceMgrImpl::listTeamMembers", "failed to list teamspace members.",
                  [&](RestClient& c) {
                    return c.listTeamMembers(users, departments, departmentId, onlyUsers, onlyDept, recursion);
                  });
}

int TeamspaceMgrImpl::getEnterpriseName(TeamMemberlist& enterprise) {
  return exchange(network_, "TeamspaceMgrImpl::getEnterpriseName", "failed to list teamspace members.",
                  [&](RestClient& c) { return c.getEnterpriseName(enterprise); });
}

// Takes no offset or limit, so the caller cannot ask for a further page through this method.
int TeamspaceMgrImpl::searchUsers(std::string searchName, std::vector<TeamMemberlist>& users) {
  return exchange(network_, "TeamspaceMgrImpl::searchUsers", "failed to searchUsers.",
                  [&](RestClient& c) { return c.searchUsers(searchName, users); });
}

// Works on a node, named by owner and node id, and not on a teamspace. The whole list goes out in
// one exchange with one role for all the ids.
int TeamspaceMgrImpl::addSharedMembers(int64_t ownerId, int64_t nodeId, std::vector<int64_t> sharedUserIds,
                                       std::string roleName) {
  return exchange(network_, "TeamspaceMgrImpl::addSharedMembers", "failed to addSharedMembers.",
                  [&](RestClient& c) { return c.addSharedMembers(ownerId, nodeId, sharedUserIds, roleName); });
}

// Takes no user ids, so it cannot be aimed at single members of the node.
int TeamspaceMgrImpl::deleteSharedMembers(int64_t ownerId, int64_t nodeId) {
  return exchange(network_, "TeamspaceMgrImpl::deleteSharedMembers", "failed to deleteSharedMembers.",
                  [&](RestClient& c) { return c.deleteSharedMembers(ownerId, nodeId); });
}

int TeamspaceMgrImpl::deleteTeamspaceMember(int64_t teamspaceId, int64_t memberId) {
  return exchange(network_, "TeamspaceMgrImpl::deleteTeamspaceMember", "failed to delete teamspace member.",
                  [&](RestClient& c) { return c.deleteTeamspaceMember(teamspaceId, memberId); });
}

// One code answers for the whole list; on failure this layer cannot tell which of the ids were
// handled.
int TeamspaceMgrImpl::deleteTeamspaceMembers(int64_t teamspaceId, std::vector<int64_t> memberIds) {
  return exchange(network_, "TeamspaceMgrImpl::deleteTeamspaceMembers", "failed to delete teamspace member.",
                  [&](RestClient& c) { return c.deleteTeamspaceMembers(teamspaceId, memberIds); });
}

int TeamspaceMgrImpl::changeTeamspaceMembersRole(int64_t teamspaceId, std::vector<int64_t> memberIds,
                                                 std::string role) {
  return exchange(network_, "TeamspaceMgrImpl::changeTeamspaceMembersRole", "failed to changeTeamspaceMembersRole.",
                  [&](RestClient& c) { return c.changeTeamspaceMembersRole(teamspaceId, memberIds, role); });
}

// The caller supplies the member id; it is not looked up from the current user here.
int TeamspaceMgrImpl::exitTeamspace(int64_t teamspaceId, int64_t memberId) {
  return exchange(network_, "TeamspaceMgrImpl::exitTeamspace", "failed to delete teamspace member.",
                  [&](RestClient& c) { return c.exitTeamspace(teamspaceId, memberId); });
}

// Has no output parameter, so the return code is the whole answer. A code other than RC_OK is
// logged as an error even where the caller takes it as a status.
int TeamspaceMgrImpl::fileLockedStatus(int64_t ownerId, int64_t parentId, int64_t fileId) {
  return exchange(network_, "TeamspaceMgrImpl::fileLockedStatus", "failed to fileLockedStatus.",
                  [&](RestClient& c) { return c.fileLockedStatus(ownerId, parentId, fileId); });
}

int TeamspaceMgrImpl::askLockedfile(int64_t ownerId, int64_t parentId, int64_t fileId) {
  return exchange(network_, "TeamspaceMgrImpl::askLockedfile", "failed to askLockedfile.",
                  [&](RestClient& c) { return c.askLockedfile(ownerId, parentId, fileId); });
}

// fileName is a non-const reference handed through to the client, so the caller must pass a
// variable and should not count on its text being unchanged afterwards.
int TeamspaceMgrImpl::Lockedfile(int64_t ownerId, int64_t parentId, int64_t fileId, std::wstring& fileName,
                                 int64_t expireType) {
  return exchange(network_, "TeamspaceMgrImpl::Lockedfile", "failed to Lockedfile.",
                  [&](RestClient& c) { return c.Lockedfile(ownerId, parentId, fileId, fileName, expireType); });
}

int TeamspaceMgrImpl::unLockedfile(int64_t ownerId, int64_t parentId, int64_t fileId) {
  return exchange(network_, "TeamspaceMgrImpl::unLockedfile", "failed to unLockedfile.",
                  [&](RestClient& c) { return c.unLockedfile(ownerId, parentId, fileId); });
}

// Goes by parent and file name, with no file id, unlike the lock calls above.
int TeamspaceMgrImpl::CheckFileStatus(int64_t ownerId, int64_t parentId, std::wstring& fileName) {
  return exchange(network_, "TeamspaceMgrImpl::CheckFileStatus", "failed to CheckFileStatus.",
                  [&](RestClient& c) { return c.CheckFileStatus(ownerId, parentId, fileName); });
}
