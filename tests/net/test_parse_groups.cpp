// Readers of groups, memberships, roles and access control.

#include <gtest/gtest.h>

#include <json/json.h>

#include "test_parse_reply.h"

using namespace parsetest;

namespace {

// In the list form the account id comes from the key url, here 77, and the accountId of 3 in the
// same entry is ignored. Without url it is 0, as in the second entry.
TEST(ParseGroupNode, ListReadsAccountIdFromUrl) {
  std::vector<GroupNode> out;
  int64_t total = 0;
  Reply reply(R"({"totalCount":2,"groups":[
        {"id":9,"url":77,"createdAt":0,"name":"g","description":"d","maxMembers":5,"ownedBy":1,
         "modifiedAt":1000,"createdBy":2,"status":"enable","appId":"app","type":"private","accountId":3},
        {"id":10}]})");
  EXPECT_EQ(0, JsonParser::parseGroupNode(reply, out, total));
  EXPECT_EQ(2, total);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(77, out[0].accountId);
  EXPECT_EQ(kEpoch, out[0].createdAt);
  EXPECT_EQ(ft(1000), out[0].modifiedAt);
  EXPECT_EQ("app", out[0].appId);
  EXPECT_EQ("private", out[0].type);
  EXPECT_EQ(5, out[0].maxMembers);
  EXPECT_EQ(kEpoch, out[1].createdAt);
  EXPECT_EQ(0, out[1].accountId);

  // 2^32 does not fit into 32 bits and is expected as 0. This reader accepts a total of 0 and
  // returns 0, unlike the membership and access lists, which return -4.
  Reply big(R"({"totalCount":4294967296})");
  EXPECT_EQ(0, JsonParser::parseGroupNode(big, out, total));
  EXPECT_EQ(0, total);
}

// The single form reads accountId from its own key and does not take appId, so the preset text
// survives the reply's "x". Negative ids and times become 0 and the time of 0 ms.
TEST(ParseGroupNode, SingleUsesUnsignedRulesAndKeepsAppId) {
  GroupNode g;
  g.appId = "keep";
  Reply reply(R"({"id":-1,"accountId":5,"createdAt":-5,"modifiedAt":1000,"appId":"x","maxMembers":3})");
  EXPECT_EQ(0, JsonParser::parseGroupNode(reply, g));
  EXPECT_EQ(0, g.id);
  EXPECT_EQ(5, g.accountId);
  EXPECT_EQ(kEpoch, g.createdAt);
  EXPECT_EQ(ft(1000), g.modifiedAt);
  EXPECT_EQ("keep", g.appId);
  EXPECT_EQ(3, g.maxMembers);
}

// A total of 0 gives -4 and leaves the vector as it was. Otherwise an entry's groupRole falls back
// to the member's when the entry has none: the first takes "admin" from its member, the second
// keeps its own "member" against the member's "admin".
TEST(ParseGroupUserInfoList, TotalGateAndMemberFallbacks) {
  std::vector<UserGroupNodeInfo> out(1);
  int64_t total = 3;
  Reply zero(R"({"totalCount":0,"memberships":[{"id":1}]})");
  EXPECT_EQ(-4, JsonParser::parseGroupUserInfoList(zero, out, total));
  EXPECT_EQ(0, total);
  EXPECT_EQ(1u, out.size());

  Reply reply(R"({"totalCount":2,"memberships":[
        {"id":1,"groupId":99,"member":{"id":4,"groupRole":"admin","groupId":8,"userId":5,"loginName":"l",
            "userType":"user","name":"n","username":"u"},"group":{"id":8,"name":"grp","accountId":-1}},
        {"id":2,"groupRole":"member","member":{"groupRole":"admin","groupId":6}}]})");
  EXPECT_EQ(0, JsonParser::parseGroupUserInfoList(reply, out, total));
  EXPECT_EQ(2, total);
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ("admin", out[1].groupRole);
  // The entry itself sends groupId 99, but the member's 8 is stored.
  EXPECT_EQ(8, out[1].groupId);  // always from the member
  EXPECT_EQ(5, out[1].member.userId);
  EXPECT_EQ("u", out[1].member.username);
  EXPECT_EQ("grp", out[1].group.name);
  EXPECT_EQ(0, out[1].group.accountId);
  EXPECT_EQ(kEpoch, out[1].group.createdAt);
  EXPECT_EQ("member", out[2].groupRole);
  EXPECT_EQ(6, out[2].groupId);
}

// For a single membership groupId comes from the top level, so 4 is stored and not the member's 6,
// the opposite of the list form.
TEST(ParseGroupMemberInfo, SingleMembership) {
  UserGroupNodeInfo info;
  info.member.name = "old";
  Reply reply(R"({"id":3,"groupId":4,"groupRole":"admin","member":{"id":5,"name":"n","groupId":6}})");
  EXPECT_EQ(0, JsonParser::parseGroupMemberInfo(reply, info));
  EXPECT_EQ(3, info.id);
  EXPECT_EQ(4, info.groupId);
  EXPECT_EQ(5, info.member.id);
  EXPECT_EQ("n", info.member.name);
  EXPECT_EQ(kEpoch, info.group.createdAt);  // missing group: zero values

  // A member that is no object resets the nested record instead of leaving the values of the
  // previous call, and the missing groupId becomes 0 as well.
  Reply noMember(R"({"id":3,"member":"x"})");
  EXPECT_EQ(0, JsonParser::parseGroupMemberInfo(noMember, info));
  EXPECT_EQ(0, info.member.id);
  EXPECT_EQ("", info.member.name);
  EXPECT_EQ(0, info.groupId);
}

// Role lists have an array as their root. A text that is not JSON, or an object as the root, still
// returns 0 and appends nothing, so the result alone does not tell a caller that roles were read.
TEST(ParseRoles, PermissionRolesAndSystemRoles) {
  std::vector<PermissionRole> roles;
  Reply reply(R"([{"name":"viewer","permissions":{"browse":1,"Delete":1,"delete":5}},
                    {"name":"editor","description":"e","status":2}])");
  EXPECT_EQ(0, JsonParser::parseSystemRoleList(reply, roles));
  ASSERT_EQ(2u, roles.size());
  EXPECT_EQ("viewer", roles[0].name);
  EXPECT_EQ(1, roles[0].permission.browse);
  // Keys are case-sensitive: the value comes from "Delete", and the 5 under "delete" has no effect
  // on it.
  EXPECT_EQ(1, roles[0].permission.Delete);
  EXPECT_EQ(0, roles[0].permission.edit);
  EXPECT_EQ(0, roles[1].permission.browse);
  EXPECT_EQ(2, roles[1].status);

  Reply notJson("not json");
  EXPECT_EQ(0, JsonParser::parseSystemRoleList(notJson, roles));
  Reply object(R"({"name":"x"})");
  EXPECT_EQ(0, JsonParser::parseSystemRoleList(object, roles));
  EXPECT_EQ(2u, roles.size());

  std::vector<SysRoleInfoEx> sys;
  Reply sysReply(R"([{"name":"r","description":"d","status":257},{"status":"1"}])");
  EXPECT_EQ(0, JsonParser::parseSysRoleInfo(sysReply, sys));
  ASSERT_EQ(2u, sys.size());
  // The status keeps its low 8 bits: 257 is 256 + 1, so 1 remains. The second entry sends its
  // status as text, which counts as 0.
  EXPECT_EQ(1, sys[0].status);
  EXPECT_EQ("d", sys[0].description);
  EXPECT_EQ(0, sys[1].status);
}

// The three readers treat the same record differently. The single entry turns a negative id into
// 0, the list keeps -1, and parseGetAccessNode fills the resource but leaves id and role to the
// caller.
TEST(ParseAccessControl, EntriesListsAndNodePermissions) {
  AccesNode node;
  node.resource.permission.browse = 1;
  Reply one(R"({"id":-2,"role":"viewer","resource":{"ownerId":3,"nodeId":4},
        "user":{"id":5,"type":"user","name":"n","loginName":"l","desciption":"d"}})");
  EXPECT_EQ(0, JsonParser::parseAccessNode(one, node));
  EXPECT_EQ(0, node.id);
  EXPECT_EQ(3, node.resource.ownerId);
  EXPECT_EQ(4, node.resource.nodeId);
  // The reply's resource has no permission part, so the value set beforehand must stay. A caller
  // that reuses a node therefore carries its old permissions along.
  EXPECT_EQ(1, node.resource.permission.browse);  // kept
  EXPECT_EQ("d", node.user.desciption);

  std::vector<AccesNode> list;
  int64_t total = 9;
  Reply noTotal(R"({"acls":[{"id":1}]})");
  EXPECT_EQ(-4, JsonParser::parseAccessNodeList(noTotal, total, list));
  EXPECT_EQ(0, total);
  EXPECT_TRUE(list.empty());
  Reply listed(R"({"totalCount":1,"acls":[{"id":-1,"role":"r","resource":{"nodeId":7}}]})");
  EXPECT_EQ(0, JsonParser::parseAccessNodeList(listed, total, list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(-1, list[0].id);
  EXPECT_EQ(7, list[0].resource.nodeId);
  EXPECT_EQ(0, list[0].user.id);

  AccesNode perms;
  perms.id = 5;
  perms.role = "keep";
  Reply get(R"({"ownerId":-3,"nodeId":4,"permissions":{"upload":1,"authorize":2}})");
  EXPECT_EQ(0, JsonParser::parseGetAccessNode(get, perms));
  EXPECT_EQ(-3, perms.resource.ownerId);
  EXPECT_EQ(1, perms.resource.permission.upload);
  // Permission values are stored as the numbers sent, so 2 stays 2 and is not reduced to a yes or
  // no.
  EXPECT_EQ(2, perms.resource.permission.authorize);
  EXPECT_EQ(5, perms.id);
  EXPECT_EQ("keep", perms.role);
}

// These functions take a value that is already parsed and may be of any type. Looking up a key in
// a JsonCpp value that is neither an object nor null raises an error, so they have to check the
// type first; each odd value here must give 0.
TEST(JsonBuildingBlocks, ReadNestedValuesOfAnyType) {
  Json::Value group(Json::objectValue);
  group["id"] = 4;
  group["modifiedAt"] = -1;
  GroupNode g;
  EXPECT_EQ(0, JsonParser::JsonToGroupNode(group, g));
  EXPECT_EQ(4, g.id);
  EXPECT_EQ(kEpoch, g.modifiedAt);

  Permission p;
  p.browse = 3;
  EXPECT_EQ(0, JsonParser::JsonToPermissionsInfo(Json::Value("text"), p));
  // A value without permissions clears the record, so the preset 3 is gone. JsonToResource below
  // behaves differently and keeps the permission it was given.
  EXPECT_EQ(0, p.browse);

  AccesNodeResource r;
  r.permission.edit = 1;
  Json::Value res(Json::arrayValue);
  res.append(1);
  EXPECT_EQ(0, JsonParser::JsonToResource(res, r));
  EXPECT_EQ(1, r.permission.edit);
  EXPECT_EQ(0, r.ownerId);

  AccesNodeUser u;
  EXPECT_EQ(0, JsonParser::JsonToUser(Json::Value(), u));
  GroupMemberNodeInfo m;
  EXPECT_EQ(0, JsonParser::JsonToGroupMemberNodeInfo(Json::Value(5), m));
}

}  // namespace
