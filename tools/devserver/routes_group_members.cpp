// Group and membership routes of the fake cloud server: the caller's
// memberships, creating, reading, changing and deleting a group, adding
// members, changing their role and listing them. Groups are the server's
// groups (Sharing.h); a membership's id is the member's cloud user id, so the
// member-removal route of routes_tasks.cpp serves memberships too. Member
// roles live in MiscState::groupRoles: the owner is "admin", others "member"
// unless set. Only the owner and admins change a group or its members.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <json/json.h>

#include "tools/devserver/Accounts.h"
#include "tools/devserver/FileStore.h"
#include "tools/devserver/MiscState.h"
#include "tools/devserver/Routes.h"
#include "tools/devserver/ServerState.h"
#include "tools/devserver/Sharing.h"

namespace devserver {

namespace {

using filestore::parseId;
using jsonbody::int64Member;
using jsonbody::stringMember;

// Both strings are taken by value because they are lowered in place; the caller's copies stay as
// they are. "Dev" is found in "my devs", and the test is a plain substring search, not a match on
// whole words.
bool containsNoCase(std::string text, std::string keyword) {
  auto lower = [](std::string& s) {
    // The unsigned char parameter matters: std::tolower is undefined for a negative value other
    // than EOF, which a plain char holding a non-ASCII byte could give. Folding goes byte by byte,
    // so letters of several UTF-8 bytes are not folded as characters.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  };
  lower(text);
  lower(keyword);
  return keyword.empty() || text.find(keyword) != std::string::npos;
}

// The role of a member: as set, else "admin" for the owner and "member".
std::string roleOf(const ServerState& state, const StoredGroup& group, int64_t userId) {
  // A stored role wins over the default even for the owner. The lookup uses find rather than
  // operator[] because the state is const and a mere query must not create entries.
  auto byGroup = state.misc.groupRoles.find(group.id);
  if (byGroup != state.misc.groupRoles.end()) {
    auto found = byGroup->second.find(userId);
    if (found != byGroup->second.end()) return found->second;
  }
  return userId == group.ownedBy ? "admin" : "member";
}

// The owner counts as a member without needing an entry in group.members, so code that walks that
// set has to handle the owner separately, as listMembers does.
bool isMember(const StoredGroup& group, int64_t userId) {
  return userId == group.ownedBy || group.members.count(userId) != 0;
}

bool mayManage(const ServerState& state, const StoredGroup& group, int64_t userId) {
  // Ownership is tested before the role, so an owner whose stored role is "member" still manages
  // the group. For others the membership test comes first: a stored "admin" role counts only while
  // the user is in group.members.
  return userId == group.ownedBy || (group.members.count(userId) != 0 && roleOf(state, group, userId) == "admin");
}

Json::Value groupValue(const StoredGroup& group) {
  Json::Value v(Json::objectValue);
  v["id"] = Json::Int64(group.id);
  v["name"] = group.name;
  v["description"] = group.description;
  v["maxMembers"] = group.maxMembers;
  v["ownedBy"] = Json::Int64(group.ownedBy);
  // The reply has the owner as creator and, below, the creation time as modifiedAt, so updateGroup
  // does not change either value.
  v["createdBy"] = Json::Int64(group.ownedBy);
  v["accountId"] = 1;
  v["createdAt"] = Json::Int64(group.createdAt);
  v["modifiedAt"] = Json::Int64(group.createdAt);
  v["status"] = group.status;
  v["appId"] = "OneBox";
  v["type"] = group.type;
  return v;
}

Json::Value membershipValue(const ServerState& state, const StoredGroup& group, int64_t userId) {
  // The role is worked out once and written at both levels of the reply, on the membership and on
  // its nested member, so the two cannot differ.
  const std::string role = roleOf(state, group, userId);
  // A user id without an account still gives a full membership; its name, username and loginName
  // are then empty strings.
  auto account = state.accounts.users.find(userId);
  Json::Value member(Json::objectValue);
  member["id"] = Json::Int64(userId);
  member["userId"] = Json::Int64(userId);
  member["groupId"] = Json::Int64(group.id);
  member["userType"] = "user";
  member["groupRole"] = role;
  member["name"] = account == state.accounts.users.end() ? std::string() : account->second.name;
  member["username"] = account == state.accounts.users.end() ? std::string() : account->second.loginName;
  member["loginName"] = account == state.accounts.users.end() ? std::string() : account->second.loginName;
  Json::Value v(Json::objectValue);
  v["id"] = Json::Int64(userId);
  v["groupId"] = Json::Int64(group.id);
  v["groupRole"] = role;
  v["member"] = member;
  v["group"] = groupValue(group);
  return v;
}

// Finds the group of the path's "groupId"; fills 400 or 404 and returns null otherwise.
StoredGroup* groupOfPath(const Request& request, Reply& reply, ServerState& state) {
  int64_t id = 0;
  if (!parseId(request.param("groupId"), id)) {
    reply.error(400, "InvalidParameter", "bad group id");
    return nullptr;
  }
  auto found = state.sharing.groups.find(id);
  if (found == state.sharing.groups.end()) {
    reply.error(404, "NoSuchGroup", "no such group");
    return nullptr;
  }
  // The pointer leads to the stored group itself, not to a copy: writes through it change the
  // server's state, and it must not be used once the group is erased.
  return &found->second;
}

// Reads "limit" (1 to 1000) and "offset" (0 or more) of a page body.
bool pageOf(const Json::Value& body, Reply& reply, int64_t& offset, int64_t& limit) {
  offset = int64Member(body, "offset", 0);
  limit = int64Member(body, "limit", 100);
  // The limits are refused rather than clamped: limit 0 or 1001 gives 400, as does offset -1.
  // Callers can therefore rely on a non-negative offset and a positive limit.
  if (offset < 0 || limit <= 0 || limit > 1000) {
    reply.error(400, "InvalidParameter", "bad offset or limit");
    return false;
  }
  return true;
}

void answerMemberships(Reply& reply, const std::vector<Json::Value>& all, int64_t offset, int64_t limit) {
  Json::Value list(Json::arrayValue);
  // With 5 entries, offset 2 and limit 2 this sends entries 2 and 3. An offset at or past the end
  // sends an empty list, still with 200. The size test stands first, so offset + limit is only
  // computed for an offset below the size and cannot overflow.
  for (int64_t i = offset; i < static_cast<int64_t>(all.size()) && i < offset + limit; ++i)
    list.append(all[static_cast<size_t>(i)]);
  Json::Value v(Json::objectValue);
  // The total counts every entry that passed the caller's filters, not just those on this page, so
  // a client can tell whether to ask for more.
  v["totalCount"] = Json::Int64(all.size());
  v["memberships"] = list;
  reply.json(200, v);
}

// POST /groups/items {"limit","offset","type","listRole","keyword","order"}:
// the caller's memberships.
void myMemberships(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  int64_t offset = 0, limit = 0;
  if (!parseJsonBody(request, reply, body) || !pageOf(body, reply, offset, limit)) return;
  const std::string type = stringMember(body, "type");
  const std::string listRole = stringMember(body, "listRole");
  const std::string keyword = stringMember(body, "keyword");
  std::vector<Json::Value> all;
  for (const auto& entry : state.sharing.groups) {
    const StoredGroup& group = entry.second;
    if (!isMember(group, user.cloudUserId)) continue;
    // An empty filter or "all" switches that filter off; the filters that remain must all match.
    // Filtering happens before paging, so offset counts matching groups only.
    if (!type.empty() && type != "all" && group.type != type) continue;
    if (!listRole.empty() && listRole != "all" && roleOf(state, group, user.cloudUserId) != listRole) continue;
    if (!containsNoCase(group.name, keyword)) continue;
    all.push_back(membershipValue(state, group, user.cloudUserId));
  }
  answerMemberships(reply, all, offset, limit);
}

// Applies "name", "description", "status" and "type" of a body to a group;
// fills 400 and returns false for an empty name.
bool applyGroupBody(const Json::Value& body, Reply& reply, StoredGroup& group) {
  // Everything is checked before the first assignment, so a refused body changes nothing. The
  // description must be present as a string but may be empty, unlike the name.
  if (!body["name"].isString() || body["name"].asString().empty() || !body["description"].isString()) {
    reply.error(400, "InvalidParameter", "name and description are needed");
    return false;
  }
  group.name = body["name"].asString();
  group.description = body["description"].asString();
  // An empty status or type leaves the group's value alone: on creation that is the StoredGroup
  // default, on update the current value.
  if (!stringMember(body, "status").empty()) group.status = stringMember(body, "status");
  if (!stringMember(body, "type").empty()) group.type = stringMember(body, "type");
  return true;
}

// POST /groups: creates a group owned by the caller (201).
void createGroup(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  StoredGroup group;
  if (!applyGroupBody(body, reply, group)) return;
  for (const auto& entry : state.sharing.groups) {
    // Names are compared exactly, so "Team" and "team" can exist side by side although the keyword
    // search treats them alike. The check runs before nextId, so a refused creation uses up no id.
    if (entry.second.name == group.name) {
      reply.error(409, "ExistGroupConflict", "a group of that name exists");
      return;
    }
  }
  group.id = state.nextId();
  group.ownedBy = user.cloudUserId;
  group.createdAt = filestore::nowMillis(state);
  state.sharing.groups[group.id] = group;
  reply.json(201, groupValue(group));
}

void getGroup(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredGroup* group = groupOfPath(request, reply, state);
  if (group == nullptr) return;
  if (!isMember(*group, user.cloudUserId)) {
    reply.error(403, "Forbidden", "not a member of the group");
    return;
  }
  reply.json(200, groupValue(*group));
}

// Finds the path's group and checks that the caller manages it.
StoredGroup* managedGroup(const Request& request, Reply& reply, ServerState& state, const Account& user) {
  StoredGroup* group = groupOfPath(request, reply, state);
  // A null group passes straight through with the reply already filled by groupOfPath. An unknown
  // group thus answers 404 and an existing one the caller may not manage 403; in both cases the
  // handler just returns.
  if (group != nullptr && !mayManage(state, *group, user.cloudUserId)) {
    reply.error(403, "Forbidden", "only the group's owner or an admin");
    return nullptr;
  }
  return group;
}

void updateGroup(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredGroup* group = managedGroup(request, reply, state, user);
  Json::Value body;
  if (group == nullptr || !parseJsonBody(request, reply, body)) return;
  // Changes are made on a copy and stored only once the body is accepted. The id, owner, creation
  // time and members come along with the copy, so they survive the final assignment.
  StoredGroup changed = *group;
  if (!applyGroupBody(body, reply, changed)) return;
  *group = changed;
  reply.json(200, groupValue(*group));
}

void deleteGroup(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredGroup* group = groupOfPath(request, reply, state);
  if (group == nullptr) return;
  // The owner is compared directly instead of going through managedGroup, because an admin may
  // change a group but not delete it.
  if (group->ownedBy != user.cloudUserId) {
    reply.error(403, "Forbidden", "only the group's owner");
    return;
  }
  // Roles are erased first, while group->id can still be read: the next line destroys the object
  // that group points to.
  state.misc.groupRoles.erase(group->id);
  state.sharing.groups.erase(group->id);
  reply.setStatus(200);
}

// POST /groups/{groupId}/memberships {"groupRole","member":{"userId","userType"}} (201).
void addMember(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredGroup* group = managedGroup(request, reply, state, user);
  Json::Value body;
  if (group == nullptr || !parseJsonBody(request, reply, body)) return;
  const Json::Value& member = body["member"];
  const std::string role = stringMember(body, "groupRole");
  // The isObject test must precede the userId lookup, since jsoncpp allows a string key only on an
  // object or null. The id has to be a JSON number; "7" as a string is refused.
  if (!member.isObject() || !member["userId"].isIntegral() || (role != "admin" && role != "member")) {
    reply.error(400, "InvalidParameter", "groupRole and member.userId are needed");
    return;
  }
  const int64_t userId = member["userId"].asInt64();
  if (state.accounts.users.count(userId) == 0) {
    reply.error(404, "NoSuchUser", "no such user");
    return;
  }
  // Since isMember includes the owner, adding the owner is answered with 409 too.
  if (isMember(*group, userId)) {
    reply.error(409, "ExistMemberConflict", "already a member");
    return;
  }
  group->members.insert(userId);
  // The role is stored even when it is "member", the default; assigning replaces a role already
  // held for this user in the group.
  state.misc.groupRoles[group->id][userId] = role;
  reply.json(201, membershipValue(state, *group, userId));
}

// PUT /groups/{groupId}/memberships/{memberId} {"groupRole"}
void updateMember(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredGroup* group = managedGroup(request, reply, state, user);
  Json::Value body;
  if (group == nullptr || !parseJsonBody(request, reply, body)) return;
  int64_t memberId = 0;
  // A malformed member id and an id outside the group both give 404, whereas a malformed group id
  // gives 400. The owner passes this test, so the owner's stored role can be set here as well.
  if (!parseId(request.param("memberId"), memberId) || !isMember(*group, memberId)) {
    reply.error(404, "NoSuchMember", "not a member");
    return;
  }
  const std::string role = stringMember(body, "groupRole");
  if (role != "admin" && role != "member") {
    reply.error(400, "InvalidParameter", "bad groupRole");
    return;
  }
  state.misc.groupRoles[group->id][memberId] = role;
  reply.json(200, membershipValue(state, *group, memberId));
}

// POST /groups/{groupId}/memberships/items {"limit","offset","groupRole","keyword","order"}
void listMembers(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredGroup* group = groupOfPath(request, reply, state);
  Json::Value body;
  int64_t offset = 0, limit = 0;
  // The body and page are checked before membership, so a caller outside the group who sends a bad
  // page gets 400, not 403.
  if (group == nullptr || !parseJsonBody(request, reply, body) || !pageOf(body, reply, offset, limit)) return;
  if (!isMember(*group, user.cloudUserId)) {
    reply.error(403, "Forbidden", "not a member of the group");
    return;
  }
  const std::string role = stringMember(body, "groupRole");
  const std::string keyword = stringMember(body, "keyword");
  // The owner is put in front by hand and skipped in the loop below, so the owner is listed
  // exactly once whether or not group.members holds that id.
  std::vector<int64_t> ids{group->ownedBy};
  for (int64_t id : group->members)
    if (id != group->ownedBy) ids.push_back(id);
  std::vector<Json::Value> all;
  for (int64_t id : ids) {
    if (!role.empty() && role != "all" && roleOf(state, *group, id) != role) continue;
    auto account = state.accounts.users.find(id);
    std::string name = account == state.accounts.users.end() ? std::string() : account->second.loginName;
    // The keyword is matched against the login name, not the display name. A member without an
    // account has an empty name here and is listed only when the keyword is empty.
    if (!containsNoCase(name, keyword)) continue;
    all.push_back(membershipValue(state, *group, id));
  }
  answerMemberships(reply, all, offset, limit);
}

}  // namespace

void registerGroupMemberRoutes(Router& router) {
  // The names in braces are the keys the handlers pass to request.param, so renaming "groupId" or
  // "memberId" in a path needs the same change in groupOfPath or updateMember.
  const std::string ufm = servicePrefix(Service::Ufm);
  router.add("POST", ufm + "/groups/items", withToken(myMemberships));
  router.add("POST", ufm + "/groups", withToken(createGroup));
  router.add("GET", ufm + "/groups/{groupId}", withToken(getGroup));
  router.add("PUT", ufm + "/groups/{groupId}", withToken(updateGroup));
  router.add("DELETE", ufm + "/groups/{groupId}", withToken(deleteGroup));
  router.add("POST", ufm + "/groups/{groupId}/memberships/items", withToken(listMembers));
  router.add("POST", ufm + "/groups/{groupId}/memberships", withToken(addMember));
  router.add("PUT", ufm + "/groups/{groupId}/memberships/{memberId}", withToken(updateMember));
}

}  // namespace devserver
