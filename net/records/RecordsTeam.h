#pragma once
// Records of teamspaces and memberships, enterprise members, groups,
// messages, roles, access control, favourites and trashed nodes, with their
// enumerations. Plain data as in Records.h: the default constructors set the
// documented defaults; std::string fields hold UTF-8 text.

#include <cstdint>
#include <list>
#include <string>

#include "net/VDNetExport.h"

// Role of a member in a teamspace. ALL is sent only in requests; a role text
// that the reader does not know reads as UNKNOWN.
enum TeamspaceRoleType : int {
  TEAMSPACE_ROLE_ADMIN = 0,
  TEAMSPACE_ROLE_MANAGER = 1,
  TEAMSPACE_ROLE_MEMBER = 2,
  TEAMSPACE_ROLE_ALL = 3,
  TEAMSPACE_ROLE_UNKNOWN = 4,
};

// Kind of a teamspace member. SYSTEM is only read; any other text reads as
// UNKNOWN.
enum TeamspaceMemberType : int {
  TEAMSPACE_MEMBER_USER = 0,
  TEAMSPACE_MEMBER_GROUP = 1,
  TEAMSPACE_MEMBER_SYSTEM = 2,
  TEAMSPACE_MEMBER_UNKNOWN = 3,
};

// Status number of a teamspace as the server defines it; a teamspace body
// carries it as a number. A default TeamspaceNode holds 2.
enum TeamspaceStatus : int {
  TEAMSPACE_STATUS_DEFAULT = 2,
};

// Message filter of message requests.
enum MsgStatus : int {
  MSG_STATUS_ALL = 0,
  MSG_STATUS_UNREAD = 1,
  MSG_STATUS_READ = 2,
};

// A teamspace. Times are the server's milliseconds since 1970.
struct TeamspaceNode {
  int64_t id = 0;
  std::string name;
  std::string description;
  int curNumbers = 0;
  int64_t createdAt = 0;
  int64_t createdBy = 0;
  std::string createdByUserName;
  int64_t ownedBy = 0;
  std::string ownedByUserName;
  int status = TEAMSPACE_STATUS_DEFAULT;
  int64_t spaceQuota = 0;
  int64_t spaceUsed = 0;
  int maxVersions = -1;
  int maxMembers = -1;
};

// The member side of a teamspace membership.
struct TeamspaceMember {
  int64_t id = 0;
  int type = TEAMSPACE_MEMBER_UNKNOWN;
  std::string name;
  std::string loginName;
  std::string description;
  std::string departName;
};

// One membership of a user or group in a teamspace.
struct TeamspaceMembership {
  int64_t id = 0;
  TeamspaceNode teamspace;
  TeamspaceMember member;
  TeamspaceRoleType teamRole = TEAMSPACE_ROLE_UNKNOWN;
  std::string role;

  // Setters used by the readers; each assigns the given value.
  void setTeamspace(const TeamspaceNode& value) { teamspace = value; }
  void setMember(const TeamspaceMember& value) { member = value; }
  void setRole(const std::string& value) { role = value; }
};

// An enterprise member or department.
struct TeamMemberlist {
  int64_t id = 0;
  int64_t parentId = 0;
  std::string name;
  int64_t enterpriseId = 0;
  std::string orgName;
  bool isParent = false;
  std::string mobile;
  std::string email;
  int cloudUserId = 0;  // low 32 bits of the cloud user id
  std::string treeOrgName;
};

// A user group. Times are FILETIME values.
class VDNET_API GroupNode {
 public:
  virtual ~GroupNode() {}

  int64_t id = 0;
  std::string name;
  std::string description;
  int64_t accountId = 0;
  int maxMembers = 0;
  int64_t ownedBy = 0;
  int64_t createdAt = 0;
  int64_t modifiedAt = 0;
  int64_t createdBy = 0;
  std::string status;
  std::string appId;
  std::string type;
};

// The member side of a group membership.
struct GroupMemberNodeInfo {
  int64_t id = 0;
  int64_t userId = 0;
  int64_t groupId = 0;
  std::string name;
  std::string username;
  std::string userType;
  std::string loginName;
  std::string groupRole;
};

// One group membership.
struct UserGroupNodeInfo {
  int64_t id = 0;
  int64_t groupId = 0;
  std::string groupRole;
  GroupNode group;
  GroupMemberNodeInfo member;

  // Setters used by the readers; each assigns the given value.
  void setGroup(const GroupNode& value) { group = value; }
  void setMember(const GroupMemberNodeInfo& value) { member = value; }
};

// The "params" object of a message.
struct MsgParams {
  int64_t nodeId = -1;
  std::string nodeName;
  int nodeType = 0;  // 1 when the node is a file
  int64_t teamSpaceId = -1;
  std::string teamSpaceName;
  int64_t groupId = -1;
  std::string groupName;
  std::string originalRole;
  std::string currentRole;
  std::string title;
  std::string content;
  int64_t announcementId = -1;
};

// One message or announcement (announcements carry their id negated).
// Times are seconds since 1970; status is 1 unread or 2 read.
struct MsgNode {
  int64_t id = -1;
  int64_t providerId = -1;
  std::string providerUsername;
  std::string providerName;
  int64_t receiverId = -1;
  std::string appId;
  int type = 0;
  int status = MSG_STATUS_UNREAD;
  int64_t createdAt = 0;
  int64_t expiredAt = 0;
  MsgParams params;

  // Setter used by the readers; assigns the given value.
  void setParams(const MsgParams& value) { params = value; }
};

// A permission set: each member is the number the server sends.
struct Permission {
  int browse = 0;
  int preview = 0;
  int download = 0;
  int upload = 0;
  int edit = 0;
  int Delete = 0;
  int publishLink = 0;
  int authorize = 0;
};

// A role with its permission set.
struct PermissionRole {
  Permission permission;
  std::string name;
  std::string description;
  int status = 0;
};

// A system role.
struct SysRoleInfoEx {
  std::string name;
  std::string description;
  int8_t status = 0;
};

// The node side of an access-control entry.
struct AccesNodeResource {
  Permission permission;
  int64_t ownerId = 0;
  int64_t nodeId = 0;
};

// The user side of an access-control entry.
struct AccesNodeUser {
  int64_t id = 0;
  std::string type;
  std::string name;
  std::string loginName;
  std::string desciption;
};

// An access-control entry of a node for a user.
class AccesNode {
 public:
  AccesNodeResource resource;
  AccesNodeUser user;
  int64_t id = 0;
  std::string role;

  // Setters used by the readers; each assigns the given value.
  void setResource(const AccesNodeResource& value) { resource = value; }
  void setUser(const AccesNodeUser& value) { user = value; }
};

// The favoured node of a favourite.
struct FavorTarget {
  int64_t ownedBy = 0;
  int64_t id = 0;
  std::string type;
};

// One parameter of a favourite.
struct FavorParam {
  std::string name;
  std::string value;
};

// One favourite of the user. Times are the server's milliseconds.
struct FavorNodeInfo {
  int64_t id = 0;
  int64_t ownedBy = 0;
  std::string type;
  int64_t parent = 0;
  std::string name;
  int64_t createdAt = 0;
  int64_t modifiedAt = 0;
  FavorTarget node;
  std::list<FavorParam> params;

  // Setters used by the readers; each assigns the given value.
  void setNode(const FavorTarget& value) { node = value; }
  void setParams(const std::list<FavorParam>& value) { params = value; }
};

// A file in the trash. Times are the server's milliseconds.
struct FileNodeInfo {
  int64_t id = 0;
  int64_t parent = 0;
  int type = 1;
  std::string name;
  int64_t size = 0;
  std::string objectId;
  int versions = 0;
  int status = 0;
  std::string md5;
  int64_t createdAt = 0;
  int64_t modifiedAt = 0;
  int64_t ownedBy = 0;
  int64_t createdBy = 0;
  int64_t modifiedBy = 0;
  std::string mender;
  std::string menderName;
  int64_t contentCreatedAt = 0;
  int64_t contentModifiedAt = 0;
  bool isShare = false;
  bool isSync = false;
  bool isSharelink = false;
  bool isEncrypt = false;
  int linkCount = 0;
  bool previewable = false;
  int kiaStatus = 0;
  std::list<std::string> thumbnailUrlList;

  // Setter used by the readers; assigns the given value.
  void setThumbnailUrlList(const std::list<std::string>& value) { thumbnailUrlList = value; }
};

// A folder in the trash. Times are the server's milliseconds.
struct FolderNodeInfo {
  int64_t id = 0;
  int type = 0;
  std::string name;
  int status = 0;
  int64_t createdAt = 0;
  int64_t modifiedAt = 0;
  int64_t ownedBy = 0;
  int64_t createdBy = 0;
  int64_t modifiedBy = 0;
  std::string mender;
  std::string menderName;
  int64_t contentCreatedAt = 0;
  int64_t contentModifiedAt = 0;
  int64_t parent = 0;
  bool isShare = false;
  bool isSync = false;
  bool isSharelink = false;
  bool isEncrypt = false;
  int linkCount = 0;
  std::string extraType;
};

// The request form of a favourite: the favoured node, its name and kind, and
// the favourite's parameters.
struct FavorNodeInfoEx {
  std::string type;
  std::string name;
  int64_t parent = 0;
  FavorTarget node;
  std::list<FavorParam> params;
};

// Paging and order of a trash listing.
struct ListParam {
  int limit = 100;
  int64_t offset = 0;
  std::string field;
  std::string direction;
};
