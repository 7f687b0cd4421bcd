// Readers of groups, group memberships, roles with their permission sets and
// access-control entries.

#include "net/records/JsonParser.h"

#include "net/records/internal/JsonParserRead.h"

using namespace vdparse;

namespace {

// A time read as a signed integer, converted to FILETIME (negative 0).
int64_t timeOf(const Json::Value& v, const char* key) { return fileTimeFromMsNonNegative(readInt64(member(v, key))); }

// A time read as an unsigned integer, converted to FILETIME (negative 0).
int64_t utimeOf(const Json::Value& v, const char* key) { return fileTimeFromMsNonNegative(readUInt64(member(v, key))); }

// Reads a permission set from an object (all 0 for anything else).
void readPermission(const Json::Value& v, Permission& out) {
  out.browse = readInt(member(v, "browse"));
  out.preview = readInt(member(v, "preview"));
  out.download = readInt(member(v, "download"));
  out.upload = readInt(member(v, "upload"));
  out.edit = readInt(member(v, "edit"));
  out.Delete = readInt(member(v, "Delete"));
  out.publishLink = readInt(member(v, "publishLink"));
  out.authorize = readInt(member(v, "authorize"));
}

void readGroupMember(const Json::Value& v, GroupMemberNodeInfo& out) {
  out.id = readInt64(member(v, "id"));
  out.loginName = readString(member(v, "loginName"));
  out.userType = readString(member(v, "userType"));
  out.name = readString(member(v, "name"));
  out.username = readString(member(v, "username"));
  out.groupRole = readString(member(v, "groupRole"));
  out.groupId = readInt64(member(v, "groupId"));
  out.userId = readInt64(member(v, "userId"));
}

void readGroup(const Json::Value& v, GroupNode& out) {
  out.id = readInt64(member(v, "id"));
  out.name = readString(member(v, "name"));
  out.description = readString(member(v, "description"));
  out.status = readString(member(v, "status"));
  out.ownedBy = readInt64(member(v, "ownedBy"));
  out.createdBy = readInt64(member(v, "createdBy"));
  out.createdAt = timeOf(v, "createdAt");
  out.type = readString(member(v, "type"));
  out.appId = readString(member(v, "appId"));
  out.accountId = readUInt64(member(v, "accountId"));
  out.modifiedAt = utimeOf(v, "modifiedAt");
  out.maxMembers = readInt(member(v, "maxMembers"));
}

void readResource(const Json::Value& v, AccesNodeResource& out) {
  out.ownerId = readInt64(member(v, "ownerId"));
  out.nodeId = readInt64(member(v, "nodeId"));
}

void readAclUser(const Json::Value& v, AccesNodeUser& out) {
  out.id = readInt64(member(v, "id"));
  out.name = readString(member(v, "name"));
  out.desciption = readString(member(v, "desciption"));
  out.type = readString(member(v, "type"));
  out.loginName = readString(member(v, "loginName"));
}

// Parses the text of a role reply into a value that starts as an empty array.
Json::Value parseRoleArray(const DATA_BUFFER_STRU& in) { return parseReply(in, Json::Value(Json::arrayValue)); }

}  // namespace

// Reads a group member object. Returns 0.
int JsonParser::JsonToGroupMemberNodeInfo(Json::Value value, GroupMemberNodeInfo& out) {
  return guard(0, [&] {
    readGroupMember(value, out);
    return 0;
  });
}

// Reads a group object. Returns 0.
int JsonParser::JsonToGroupNode(Json::Value value, GroupNode& out) {
  return guard(0, [&] {
    readGroup(value, out);
    return 0;
  });
}

// Reads a permission set, each member as a 32-bit int. Returns 0.
int JsonParser::JsonToPermissionsInfo(Json::Value value, Permission& out) {
  return guard(0, [&] {
    readPermission(value, out);
    return 0;
  });
}

// Reads the owner and node of an access-control entry; its permission set
// keeps what it held. Returns 0.
int JsonParser::JsonToResource(Json::Value value, AccesNodeResource& out) {
  return guard(0, [&] {
    readResource(value, out);
    return 0;
  });
}

// Reads the user of an access-control entry. Returns 0.
int JsonParser::JsonToUser(Json::Value value, AccesNodeUser& out) {
  return guard(0, [&] {
    readAclUser(value, out);
    return 0;
  });
}

// Appends one GroupNode per element of "groups" (the account id from
// "url"); `total` = "totalCount" as a 32-bit value. Returns 0.
int JsonParser::parseGroupNode(DATA_BUFFER_STRU& in, std::vector<GroupNode>& out, int64_t& total) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    total = readInt(member(root, "totalCount"));
    const Json::Value& groups = member(root, "groups");
    for (Json::ArrayIndex i = 0; i < count(groups); ++i) {
      const Json::Value& v = element(groups, i);
      GroupNode group;
      group.id = readInt64(member(v, "id"));
      group.name = readString(member(v, "name"));
      group.description = readString(member(v, "description"));
      group.accountId = readInt64(member(v, "url"));
      group.maxMembers = readInt(member(v, "maxMembers"));
      group.ownedBy = readInt64(member(v, "ownedBy"));
      group.createdAt = timeOf(v, "createdAt");
      group.modifiedAt = timeOf(v, "modifiedAt");
      group.createdBy = readInt64(member(v, "createdBy"));
      group.status = readString(member(v, "status"));
      group.appId = readString(member(v, "appId"));
      group.type = readString(member(v, "type"));
      out.push_back(group);
    }
    return 0;
  });
}

// Reads one group; appId keeps what it held. Returns 0.
int JsonParser::parseGroupNode(DATA_BUFFER_STRU& in, GroupNode& out) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    out.id = readUInt64(member(root, "id"));
    out.name = readString(member(root, "name"));
    out.description = readString(member(root, "description"));
    out.status = readString(member(root, "status"));
    out.createdBy = readUInt64(member(root, "createdBy"));
    out.ownedBy = readUInt64(member(root, "ownedBy"));
    out.accountId = readUInt64(member(root, "accountId"));
    out.createdAt = utimeOf(root, "createdAt");
    out.modifiedAt = utimeOf(root, "modifiedAt");
    out.type = readString(member(root, "type"));
    out.maxMembers = readInt(member(root, "maxMembers"));
    return 0;
  });
}

// Appends the memberships of "memberships"; a missing role or group id is
// taken from the member. Returns 0, or -4 when "totalCount" is 0 or missing.
int JsonParser::parseGroupUserInfoList(DATA_BUFFER_STRU& in, std::vector<UserGroupNodeInfo>& out, int64_t& total) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    total = readInt64(member(root, "totalCount"));
    if (total == 0) return -4;
    const Json::Value& memberships = member(root, "memberships");
    for (Json::ArrayIndex i = 0; i < count(memberships); ++i) {
      const Json::Value& v = element(memberships, i);
      UserGroupNodeInfo info;
      info.id = readInt64(member(v, "id"));
      info.groupRole = readString(member(v, "groupRole"));
      readGroupMember(member(v, "member"), info.member);
      readGroup(member(v, "group"), info.group);
      if (info.groupRole.empty()) info.groupRole = info.member.groupRole;
      if (info.groupId == 0) info.groupId = info.member.groupId;
      out.push_back(info);
    }
    return 0;
  });
}

// Reads one group membership. Returns 0.
int JsonParser::parseGroupMemberInfo(DATA_BUFFER_STRU& in, UserGroupNodeInfo& out) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    out.id = readUInt64(member(root, "id"));
    out.groupId = readUInt64(member(root, "groupId"));
    out.groupRole = readString(member(root, "groupRole"));
    readGroupMember(member(root, "member"), out.member);
    readGroup(member(root, "group"), out.group);
    return 0;
  });
}

// Appends the roles of the reply's array with their permission sets.
// Returns 0.
int JsonParser::parseSystemRoleList(const DATA_BUFFER_STRU& in, std::vector<PermissionRole>& out) {
  return guard(0, [&] {
    const Json::Value root = parseRoleArray(in);
    for (Json::ArrayIndex i = 0; i < count(root); ++i) {
      const Json::Value& v = element(root, i);
      PermissionRole role;
      role.name = readString(member(v, "name"));
      role.description = readString(member(v, "description"));
      role.status = readInt(member(v, "status"));
      readPermission(member(v, "permissions"), role.permission);
      out.push_back(role);
    }
    return 0;
  });
}

// Appends the system roles of the reply's array (status in 8 bits). Returns 0.
int JsonParser::parseSysRoleInfo(const DATA_BUFFER_STRU& in, std::vector<SysRoleInfoEx>& out) {
  return guard(0, [&] {
    const Json::Value root = parseRoleArray(in);
    for (Json::ArrayIndex i = 0; i < count(root); ++i) {
      const Json::Value& v = element(root, i);
      SysRoleInfoEx role;
      role.name = readString(member(v, "name"));
      role.description = readString(member(v, "description"));
      role.status = static_cast<int8_t>(static_cast<uint8_t>(readInt(member(v, "status")) & 0xFF));
      out.push_back(role);
    }
    return 0;
  });
}

// Reads one access-control entry; the permission set of `resource` keeps
// what it held. Returns 0.
int JsonParser::parseAccessNode(DATA_BUFFER_STRU& in, AccesNode& out) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    out.id = readUInt64(member(root, "id"));
    out.role = readString(member(root, "role"));
    readResource(member(root, "resource"), out.resource);
    readAclUser(member(root, "user"), out.user);
    return 0;
  });
}

// Appends the entries of "acls". Returns 0, or -4 when "totalCount" is 0 or
// missing.
int JsonParser::parseAccessNodeList(DATA_BUFFER_STRU& in, int64_t& total, std::vector<AccesNode>& out) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    total = readInt64(member(root, "totalCount"));
    if (total == 0) return -4;
    const Json::Value& acls = member(root, "acls");
    for (Json::ArrayIndex i = 0; i < count(acls); ++i) {
      const Json::Value& v = element(acls, i);
      AccesNode node;
      node.id = readInt64(member(v, "id"));
      node.role = readString(member(v, "role"));
      readResource(member(v, "resource"), node.resource);
      readAclUser(member(v, "user"), node.user);
      out.push_back(node);
    }
    return 0;
  });
}

// Reads a node's permissions for a user into out.resource; id, role and
// user keep what they held. Returns 0.
int JsonParser::parseGetAccessNode(DATA_BUFFER_STRU& in, AccesNode& out) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    out.resource.ownerId = readInt64(member(root, "ownerId"));
    out.resource.nodeId = readInt64(member(root, "nodeId"));
    readPermission(member(root, "permissions"), out.resource.permission);
    return 0;
  });
}
