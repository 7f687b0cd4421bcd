#pragma once
// The teamspace manager of a user context: teamspaces and their attributes,
// memberships and roles, the enterprise member directory, the shared members
// of a node and the file locks of nodes. Each operation is one exchange with
// the server through a client borrowed from the context, with the parameters
// of the REST operation of the same name; it returns that operation's code
// (the lock operations: the lock answer, 1 or 2 for a boolean answer).
//
// Built by UserContext::getTeamspaceResMgr and deleted by the context. Other
// modules call it through its virtual slots only: the order below never
// changes and new operations go at the end.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/VDCommonExport.h"
#include "net/records/RecordsTeam.h"

// Only its type is exported (its members are all virtual and inline), so
// every module sees the same type behind the pointer.
class VDCOMMON_API TeamspaceResMgr {
 public:
  virtual ~TeamspaceResMgr() {}  // slot 0

  virtual int listAllTeamspaces(std::list<TeamspaceNode>& teamspaces, int64_t& total, const std::string& keyword,
                                int64_t offset, int limit, const std::string& order,
                                const std::string& direction) = 0;  // 1
  virtual int listTeamspacesByUser(std::list<TeamspaceMembership>& memberships, int64_t& total, int64_t userId,
                                   int64_t offset, int limit, const std::string& order,
                                   const std::string& direction) = 0;  // 2
  virtual int createTeamspace(TeamspaceNode& created, const std::string& name, const std::string& description,
                              int64_t spaceQuota, TeamspaceStatus status, int maxVersions, int maxMembers,
                              int regionId) = 0;  // 3
  virtual int updateTeamspace(TeamspaceNode& updated, int64_t teamspaceId, const std::string& name,
                              const std::string& description, int64_t spaceQuota, TeamspaceStatus status,
                              int maxVersions, int maxMembers, int regionId) = 0;  // 4
  virtual int getTeamspace(TeamspaceNode& teamspace, int64_t teamspaceId) = 0;     // 5
  virtual int setTeamspaceExtAttribute(int64_t teamspaceId, const std::string& name,
                                       const std::string& value) = 0;                                          // 6
  virtual int getTeamspaceExtAttribute(std::string& value, int64_t teamspaceId, const std::string& name) = 0;  // 7
  virtual int deleteTeamspace(int64_t teamspaceId) = 0;                                                        // 8
  virtual int addTeamspaceMember(TeamspaceMembership& added, int64_t teamspaceId, TeamspaceRoleType teamRole,
                                 const std::string& role, int64_t memberId, TeamspaceMemberType memberType) = 0;  // 9
  virtual int addTeamspaceMembers(int64_t teamspaceId, std::vector<int64_t> userIds, std::string role) = 0;       // 10
  virtual int getTeamspaceMembership(TeamspaceMembership& membership, int64_t teamspaceId, int64_t userId) = 0;   // 11
  virtual int updateTeamspaceMembership(TeamspaceMembership& updated, int64_t teamspaceId, int64_t memberId,
                                        TeamspaceRoleType teamRole, const std::string& role) = 0;  // 12
  virtual int listTeamspaceMembers(std::list<TeamspaceMembership>& members, int64_t& total, int64_t teamspaceId,
                                   const std::string& keyword, TeamspaceRoleType teamRole, int64_t offset, int limit,
                                   const std::string& order, const std::string& direction) = 0;  // 13
  virtual int listTeamMembers(std::list<std::shared_ptr<TeamMemberlist>>& users,
                              std::list<std::shared_ptr<TeamMemberlist>>& departments, int64_t departmentId,
                              bool onlyUsers, bool onlyDept, bool recursion) = 0;           // 14
  virtual int getEnterpriseName(TeamMemberlist& enterprise) = 0;                            // 15
  virtual int searchUsers(std::string searchName, std::vector<TeamMemberlist>& users) = 0;  // 16
  virtual int addSharedMembers(int64_t ownerId, int64_t nodeId, std::vector<int64_t> sharedUserIds,
                               std::string roleName) = 0;                                       // 17
  virtual int deleteSharedMembers(int64_t ownerId, int64_t nodeId) = 0;                         // 18
  virtual int deleteTeamspaceMember(int64_t teamspaceId, int64_t memberId) = 0;                 // 19
  virtual int deleteTeamspaceMembers(int64_t teamspaceId, std::vector<int64_t> memberIds) = 0;  // 20
  virtual int changeTeamspaceMembersRole(int64_t teamspaceId, std::vector<int64_t> memberIds,
                                         std::string role) = 0;                         // 21
  virtual int exitTeamspace(int64_t teamspaceId, int64_t memberId) = 0;                 // 22
  virtual int fileLockedStatus(int64_t ownerId, int64_t parentId, int64_t fileId) = 0;  // 23
  virtual int askLockedfile(int64_t ownerId, int64_t parentId, int64_t fileId) = 0;     // 24
  virtual int Lockedfile(int64_t ownerId, int64_t parentId, int64_t fileId, std::wstring& fileName,
                         int64_t expireType) = 0;                                              // 25
  virtual int unLockedfile(int64_t ownerId, int64_t parentId, int64_t fileId) = 0;             // 26
  virtual int CheckFileStatus(int64_t ownerId, int64_t parentId, std::wstring& fileName) = 0;  // 27
};
