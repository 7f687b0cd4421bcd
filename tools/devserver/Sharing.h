// Shares, share links, mail templates, groups, server tasks, roles,
// teamspaces and the enterprise member directory of the fake cloud server.
//
//  - Shares: a node of an owner shared with a user or a group, with a role
//    name. Only the owner (or a member of the owning space) manages them; a
//    recipient may leave one ("/share/reject").
//  - Links: each node may have several links, named by a link code (the
//    link's "id"); the replies carry both the first form's "iNodeId" and the
//    second form's "nodeId", so both readers find the node. A node without
//    links answers 404 "NoSuchLink".
//  - Server tasks (copy, move, delete, ...): created with 201 and an id; each
//    poll answers "Doing" until `pollsBeforeDone` polls have been made, then
//    the task is carried out on the file store ("copy" and "move" into the
//    destination folder, "delete") and answers "NotFound" (tasks the server
//    no longer knows), or "AsyncNodesConflict" with its "conflictNodes": the
//    sources whose name exists at the destination without "autoRename", and
//    any ids that tests set in nextTaskConflicts before creating the task.
//  - Teamspaces: a creator becomes the space's "admin"; "manager"s and the
//    admin manage it and its members, every member may read it. Member ids
//    travel as text. A teamspace's id is also the owner id of its nodes: the
//    file store's spaceMembers follows the memberships.
//  - The member directory: departments and users of the enterprise.
//
// Plain C++ with std types only.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace devserver {

class ServerState;
class Router;

// One share of a node with a user or a group.
struct StoredShare {
  int64_t ownerId = 0;
  int64_t nodeId = 0;
  int64_t sharedUserId = 0;
  std::string sharedUserType = "user";  // "user" or "group"
  std::string roleName = "viewer";
  int64_t modifiedAt = 0;  // milliseconds since 1970
};

// One share link of a node.
struct StoredLink {
  std::string code;  // the link's "id"
  int64_t seq = 0;   // creation order (the first form reads the oldest)
  int64_t ownerId = 0;
  int64_t nodeId = 0;
  std::string plainAccessCode;
  std::string accessCodeMode;
  std::string role;
  std::vector<std::string> identities;
  int64_t effectiveAt = 0;  // milliseconds since 1970 (0: none)
  int64_t expireAt = 0;
  int64_t createdAt = 0;
  int64_t modifiedAt = 0;
  int64_t createdBy = 0;
  int64_t modifiedBy = 0;
  int64_t downLoadTimes = 0;
  std::string access;  // access text of a created link
};

// A mail template of a node for one source ("share", "link", ...).
struct StoredMailTemplate {
  int64_t sender = 0;
  std::string subject;
  std::string message;
};

// A user group.
struct StoredGroup {
  int64_t id = 0;
  std::string name;
  std::string description;
  std::string type = "private";
  std::string status = "enable";
  int64_t ownedBy = 0;
  int maxMembers = 100;
  int64_t createdAt = 0;
  std::set<int64_t> members;  // cloudUserIds
};

// A server-side task on nodes.
struct StoredTask {
  std::string id;
  std::string type;  // "copy", "move", "delete", ...
  int64_t creator = 0;
  int polls = 0;  // polls answered so far
  int pollsBeforeDone = 2;
  std::vector<int64_t> conflictIds;  // non-empty: ends in "AsyncNodesConflict"
  std::string body;                  // the creating request's body
};

// A system role.
struct StoredRole {
  std::string name;
  std::string description;
  int status = 0;
};

// One membership of a user or group in a teamspace.
struct StoredMembership {
  int64_t id = 0;
  int64_t memberId = 0;
  std::string memberType = "user";  // "user" or "group"
  std::string teamRole = "member";  // "admin", "manager" or "member"
  std::string role = "viewer";
};

// A teamspace.
struct StoredTeamspace {
  int64_t id = 0;
  std::string name;
  std::string description;
  int64_t createdAt = 0;
  int64_t createdBy = 0;
  int64_t ownedBy = 0;
  int status = 0;
  int64_t spaceQuota = -1;
  int64_t spaceUsed = 0;
  int maxVersions = -1;
  int maxMembers = -1;
  int regionId = -1;
  std::map<std::string, std::string> attributes;
  std::map<int64_t, StoredMembership> memberships;  // by membership id
};

// A department of the enterprise's member directory.
struct DirectoryDepartment {
  int64_t id = 0;
  int64_t parentId = 0;  // 0: below the enterprise
  std::string name;
};

// A user of the enterprise's member directory.
struct DirectoryUser {
  int64_t id = 0;
  int64_t departmentId = 0;
  int64_t cloudUserId = 0;
  std::string name;
  std::string mobile;
  std::string email;
};

// The state of this area, a member of ServerState.
struct SharingState {
  std::vector<StoredShare> shares;
  std::map<std::string, StoredLink> links;                  // by link code
  std::map<std::string, StoredMailTemplate> mailTemplates;  // by "<owner>/<node>/<source>"
  std::map<int64_t, StoredGroup> groups;                    // by id
  std::map<std::string, StoredTask> tasks;                  // by task id
  std::vector<int64_t> nextTaskConflicts;                   // taken by the next task created
  int taskPolls = 2;                                        // "Doing" answers of each new task
  std::vector<StoredRole> roles{{"viewer", "may view", 0}, {"editor", "may edit", 0}};
  std::map<int64_t, StoredTeamspace> teamspaces;  // by id
  std::string enterpriseName = "Example Enterprise";
  std::map<int64_t, DirectoryDepartment> departments;  // by id
  std::map<int64_t, DirectoryUser> directoryUsers;     // by id
  std::vector<std::string> sentLinkMails;              // bodies of link mails sent
};

// Adds a share of a node; returns it. Call with the state's mutex held (as
// every helper below).
StoredShare& addStoredShare(ServerState& state, int64_t ownerId, int64_t nodeId, int64_t userId,
                            const std::string& type = "user", const std::string& roleName = "viewer");

// Adds a group owned by `ownerId` with the given members; returns its id.
int64_t addStoredGroup(ServerState& state, const std::string& name, int64_t ownerId,
                       const std::vector<int64_t>& members);

// Creates a server task and returns its id; it takes the pending
// nextTaskConflicts.
std::string addStoredTask(ServerState& state, const std::string& type, int64_t creator, const std::string& body);

// Creates a teamspace whose admin is `creator`; returns its id.
int64_t addStoredTeamspace(ServerState& state, const std::string& name, int64_t creator);

// Adds a membership to a teamspace and returns its id (0 for an unknown
// teamspace).
int64_t addStoredMembership(ServerState& state, int64_t teamspaceId, int64_t memberId, const std::string& teamRole,
                            const std::string& memberType = "user");

}  // namespace devserver
