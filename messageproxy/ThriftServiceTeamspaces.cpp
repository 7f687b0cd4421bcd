// Share links and teamspaces of the logged-in user for the integration
// clients. An empty answer is the only sign of failure.
#include <cinttypes>
#include <list>
#include <string>

#include "common/context/UserContext.h"
#include "common/resources/ShareResMgr.h"
#include "common/resources/TeamspaceResMgr.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "messageproxy/ThriftServiceImpl.h"

namespace {

const char* const kLogCategory = "MessageProxy";

// One page of every teamspace query; later entries are never fetched.
constexpr int kTeamspacePageSize = 100;
// Only the first page is fetched, so this order and direction also decide which entries are seen
// when there are more than 100.
const char* const kTeamspaceOrder = "teamRole";
const char* const kTeamspaceDirection = "ASC";

// The role whose teamspaces listTeamspace leaves out (compared exactly).
const char* const kViewerRole = "viewer";

// Turns the role into the word sent to the client. A role without a case of its own becomes
// "other", so the field is never left empty.
const char* roleKindText(TeamspaceRoleType role) {
  switch (role) {
    case TEAMSPACE_ROLE_ADMIN:
      return "admin";
    case TEAMSPACE_ROLE_MANAGER:
      return "manager";
    case TEAMSPACE_ROLE_MEMBER:
      return "member";
    default:
      return "other";
  }
}

// Same scheme as roleKindText for the kind of member; unlisted numbers also become "other".
const char* memberTypeText(int type) {
  switch (type) {
    case TEAMSPACE_MEMBER_USER:
      return "user";
    case TEAMSPACE_MEMBER_GROUP:
      return "group";
    case TEAMSPACE_MEMBER_SYSTEM:
      return "system";
    default:
      return "other";
  }
}

// Flattens a membership into the client's record. Two ids must not be mixed up: `id` is that of
// the membership, while `teamId` and `teamInfo.id` are both that of the teamspace. Two roles
// travel as well: `teamRole` is the word made from the enum, `role` the membership's own text,
// copied as it is.
SevrinThriftService::UserTeamSpaceInfo toUserTeamSpaceInfo(const TeamspaceMembership& membership) {
  SevrinThriftService::UserTeamSpaceInfo info;
  const TeamspaceNode& team = membership.teamspace;
  info.id = membership.id;
  info.teamId = team.id;
  info.teamRole = roleKindText(membership.teamRole);
  info.role = membership.role;
  info.teamInfo.id = team.id;
  info.teamInfo.name = team.name;
  info.teamInfo.description = team.description;
  info.teamInfo.curNumbers = team.curNumbers;
  info.teamInfo.createdAt = team.createdAt;
  info.teamInfo.createdBy = team.createdBy;
  info.teamInfo.createdByUserName = team.createdByUserName;
  // The client's field is one signed byte, so only the low eight bits are kept: 0x101 arrives as
  // 1.
  info.teamInfo.status = static_cast<int8_t>(team.status & 0xff);
  info.teamInfo.spaceQuota = team.spaceQuota;
  info.teamInfo.usedQuota = team.spaceUsed;
  info.teamInfo.ownerBy = team.ownedBy;
  info.teamInfo.ownerByUserName = team.ownedByUserName;
  info.teamInfo.maxVersions = team.maxVersions;
  info.teamInfo.maxMembers = team.maxMembers;
  info.member.id = membership.member.id;
  info.member.loginName = membership.member.loginName;
  info.member.name = membership.member.name;
  info.member.type = memberTypeText(membership.member.type);
  info.member.desc = membership.member.description;
  return info;
}

}  // namespace

// The result code goes to the log only; on failure the client gets `_return` as it was passed in.
void ThriftServiceImpl::createShareLink(std::string& _return, const int64_t fileId) {
  UserContext* context = getDefaultContext("createShareLink");
  if (context == nullptr) return;
  ShareLinkNode link;
  const int result = context->getShareResMgr()->getShareLink(fileId, link);
  if (result != RC_OK) {
    VD_LOG(LEVEL_ERROR, result, "create share link of %" PRId64 " failed.", fileId);
    return;
  }
  _return = link.url;
}

void ThriftServiceImpl::listTeamspace(std::vector<SevrinThriftService::TeamSpace_Node>& _return) {
  UserContext* context = getDefaultContext("listTeamspace");
  if (context == nullptr) return;
  std::list<TeamspaceMembership> memberships;
  int64_t total = 0;
  // The context id is passed as the user id, so this lists the logged-in user's own memberships,
  // from offset 0.
  if (context->getTeamspaceResMgr()->listTeamspacesByUser(memberships, total, context->getContextId(), 0,
                                                          kTeamspacePageSize, kTeamspaceOrder,
                                                          kTeamspaceDirection) != RC_OK) {
    return;
  }
  for (const TeamspaceMembership& membership : memberships) {
    // The filter runs after the page was fetched and nothing is fetched to fill the gaps: a page
    // of 100 with 30 viewer entries answers 70 nodes.
    if (membership.role == kViewerRole) continue;
    SevrinThriftService::TeamSpace_Node node;
    node.id = membership.teamspace.id;
    node.name = membership.teamspace.name;
    _return.push_back(node);
  }
}

// Lists members of all roles: viewers are kept here, unlike in listTeamspace.
void ThriftServiceImpl::listTeamspaceMembers(std::vector<SevrinThriftService::TeamSpaceMember_Node>& _return,
                                             const int64_t teamspaceId) {
  UserContext* context = getDefaultContext("listTeamspaceMembers");
  if (context == nullptr) return;
  std::list<TeamspaceMembership> members;
  int64_t total = 0;
  if (context->getTeamspaceResMgr()->listTeamspaceMembers(members, total, teamspaceId, std::string(),
                                                          TEAMSPACE_ROLE_ALL, 0, kTeamspacePageSize, kTeamspaceOrder,
                                                          kTeamspaceDirection) != RC_OK) {
    return;
  }
  for (const TeamspaceMembership& membership : members) {
    SevrinThriftService::TeamSpaceMember_Node node;
    // This is the id of the member, not of the membership record that links it to the teamspace.
    node.id = membership.member.id;
    node.role = membership.role;
    _return.push_back(node);
  }
}

// Differs from listTeamspace in three ways: the user id comes from the client instead of the
// login, viewer memberships are included, and a missing login is not logged here. Each entry
// carries the full record made by toUserTeamSpaceInfo rather than just id and name.
void ThriftServiceImpl::ListTeamspaceByUser(std::vector<SevrinThriftService::UserTeamSpaceInfo>& _return,
                                            const int64_t userid) {
  UserContext* context = UserContextMgr::getInstance()->getDefaultUserContext();
  if (context == nullptr) return;
  // Whatever the list holds after the query is answered.
  std::list<TeamspaceMembership> memberships;
  int64_t total = 0;
  context->getTeamspaceResMgr()->listTeamspacesByUser(memberships, total, userid, 0, kTeamspacePageSize,
                                                      kTeamspaceOrder, kTeamspaceDirection);
  for (const TeamspaceMembership& membership : memberships) _return.push_back(toUserTeamSpaceInfo(membership));
}
