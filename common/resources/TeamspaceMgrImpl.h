/*
 * Lets callers run teamspace, membership, node-sharing and file-lock requests through the
 * TeamspaceResMgr interface without handling REST clients themselves. The methods return a result
 * code, and data comes back through reference parameters, which count only when that code is
 * RC_OK. Calls do not depend on one another: no order is required, and no result is remembered
 * between them. A new operation needs its override here, a forwarding body in the source file and
 * a matching RestClient method.
 */
#pragma once
// The teamspace manager's implementation: each operation borrows a client,
// calls the REST operation of the same name with its arguments unchanged,
// logs a non-zero result once and returns it. No state but its context's
// network manager; no lock, so any number of threads may call it at once.
#include "common/resources/TeamspaceResMgr.h"

// A forward declaration is enough, since the class only stores a pointer; users of this header
// need not include the network manager's own.
class NetworkMgr;

class TeamspaceMgrImpl : public TeamspaceResMgr {
 public:
  // `network` is the network manager of its context (not owned; it outlives
  // this manager; null: every request fails with RC_NO_MEMORY).
  explicit TeamspaceMgrImpl(NetworkMgr* network);
  // Overrides a virtual destructor, so deleting the manager through a TeamspaceResMgr pointer is
  // well defined.
  ~TeamspaceMgrImpl() override;

  // In the paged lists the page goes into the list and the count into `total`, two separate
  // outputs of one request.
  int listAllTeamspaces(std::list<TeamspaceNode>& teamspaces, int64_t& total, const std::string& keyword,
                        int64_t offset, int limit, const std::string& order, const std::string& direction) override;
  int listTeamspacesByUser(std::list<TeamspaceMembership>& memberships, int64_t& total, int64_t userId, int64_t offset,
                           int limit, const std::string& order, const std::string& direction) override;
  int createTeamspace(TeamspaceNode& created, const std::string& name, const std::string& description,
                      int64_t spaceQuota, TeamspaceStatus status, int maxVersions, int maxMembers,
                      int regionId) override;
  int updateTeamspace(TeamspaceNode& updated, int64_t teamspaceId, const std::string& name,
                      const std::string& description, int64_t spaceQuota, TeamspaceStatus status, int maxVersions,
                      int maxMembers, int regionId) override;
  int getTeamspace(TeamspaceNode& teamspace, int64_t teamspaceId) override;
  int setTeamspaceExtAttribute(int64_t teamspaceId, const std::string& name, const std::string& value) override;
  int getTeamspaceExtAttribute(std::string& value, int64_t teamspaceId, const std::string& name) override;
  int deleteTeamspace(int64_t teamspaceId) override;
  int addTeamspaceMember(TeamspaceMembership& added, int64_t teamspaceId, TeamspaceRoleType teamRole,
                         const std::string& role, int64_t memberId, TeamspaceMemberType memberType) override;
  // Takes its ids and role by value, so the caller's own vector and string are not touched; one
  // role applies to all the ids.
  int addTeamspaceMembers(int64_t teamspaceId, std::vector<int64_t> userIds, std::string role) override;
  int getTeamspaceMembership(TeamspaceMembership& membership, int64_t teamspaceId, int64_t userId) override;
  int updateTeamspaceMembership(TeamspaceMembership& updated, int64_t teamspaceId, int64_t memberId,
                                TeamspaceRoleType teamRole, const std::string& role) override;
  int listTeamspaceMembers(std::list<TeamspaceMembership>& members, int64_t& total, int64_t teamspaceId,
                           const std::string& keyword, TeamspaceRoleType teamRole, int64_t offset, int limit,
                           const std::string& order, const std::string& direction) override;
  // The entries are shared pointers, so an entry copied out of a list stays alive after the list
  // is gone.
  int listTeamMembers(std::list<std::shared_ptr<TeamMemberlist>>& users,
                      std::list<std::shared_ptr<TeamMemberlist>>& departments, int64_t departmentId, bool onlyUsers,
                      bool onlyDept, bool recursion) override;
  int getEnterpriseName(TeamMemberlist& enterprise) override;
  int searchUsers(std::string searchName, std::vector<TeamMemberlist>& users) override;
  int addSharedMembers(int64_t ownerId, int64_t nodeId, std::vector<int64_t> sharedUserIds,
                       std::string roleName) override;
  int deleteSharedMembers(int64_t ownerId, int64_t nodeId) override;
  int deleteTeamspaceMember(int64_t teamspaceId, int64_t memberId) override;
  int deleteTeamspaceMembers(int64_t teamspaceId, std::vector<int64_t> memberIds) override;
  int changeTeamspaceMembersRole(int64_t teamspaceId, std::vector<int64_t> memberIds, std::string role) override;
  int exitTeamspace(int64_t teamspaceId, int64_t memberId) override;
  int fileLockedStatus(int64_t ownerId, int64_t parentId, int64_t fileId) override;
  int askLockedfile(int64_t ownerId, int64_t parentId, int64_t fileId) override;
  // The only lock call with an expireType; it goes to the REST client as given.
  int Lockedfile(int64_t ownerId, int64_t parentId, int64_t fileId, std::wstring& fileName,
                 int64_t expireType) override;
  int unLockedfile(int64_t ownerId, int64_t parentId, int64_t fileId) override;
  int CheckFileStatus(int64_t ownerId, int64_t parentId, std::wstring& fileName) override;

 private:
  // Set once in the constructor and never pointed elsewhere, which is why concurrent calls can
  // read it without a lock. Being const, it also rules out assigning one manager to another. The
  // pointer is const, not the network manager behind it, from which clients are borrowed.
  NetworkMgr* const network_;
};
