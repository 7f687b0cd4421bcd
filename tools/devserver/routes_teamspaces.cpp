// Teamspace, teamspace-membership and member-directory routes of the fake
// cloud server. See Sharing.h for the rules the routes keep.
#include <vector>

#include "tools/devserver/Routes.h"
#include "tools/devserver/SharingRoutes.h"

namespace devserver {

using jsonbody::int64Member;
using jsonbody::stringMember;

namespace {

// Makes the file store's member set of the space follow its memberships:
// the member users and the members of member groups.
void syncSpaceMembers(ServerState& state, const StoredTeamspace& ts) {
  // operator[] creates the set for a space that has none yet. Call this after each membership is
  // added or removed, because the file store's set is not derived from the memberships in any
  // other way here.
  std::set<int64_t>& members = state.files.spaceMembers[ts.id];
  // Rebuilt from nothing rather than patched, since a user can be in the space twice. If user 7 is
  // a member directly and through a group, removing the direct membership must leave 7 in the set.
  members.clear();
  for (const auto& entry : ts.memberships) {
    const StoredMembership& m = entry.second;
    if (m.memberType == "group") {
      // A membership can name a group that is not stored; it then adds nobody.
      auto group = state.sharing.groups.find(m.memberId);
      if (group != state.sharing.groups.end())
        members.insert(group->second.members.begin(), group->second.members.end());
    } else {
      members.insert(m.memberId);
    }
  }
}

}  // namespace

// Creates a space with default settings and its creator as "admin". createTeamspace fills in the
// remaining settings afterwards through the returned id.
int64_t addStoredTeamspace(ServerState& state, const std::string& name, int64_t creator) {
  StoredTeamspace ts;
  ts.id = state.nextId();
  ts.name = name;
  ts.createdAt = filestore::nowMillis(state);
  ts.createdBy = ts.ownedBy = creator;
  // The space must be in the map before the membership is added: addStoredMembership looks it up
  // by id and would otherwise return 0 and add nothing.
  state.sharing.teamspaces[ts.id] = ts;
  addStoredMembership(state, ts.id, creator, "admin");
  return ts.id;
}

// Adds a membership without asking whether the member exists, is in the space already or still
// fits under the limit; the routes that call it check that first. Returns the new membership's id,
// or 0 when there is no such teamspace.
int64_t addStoredMembership(ServerState& state, int64_t teamspaceId, int64_t memberId, const std::string& teamRole,
                            const std::string& memberType) {
  auto found = state.sharing.teamspaces.find(teamspaceId);
  if (found == state.sharing.teamspaces.end()) return 0;
  StoredMembership m;
  m.id = state.nextId();
  m.memberId = memberId;
  m.memberType = memberType;
  m.teamRole = teamRole;
  found->second.memberships[m.id] = m;
  // Brings the file store's member set up to date at once, so callers that only add members need
  // no sync of their own.
  syncSpaceMembers(state, found->second);
  return m.id;
}

namespace {

// The teamspace as the server's teamspace object.
Json::Value teamspaceValue(const ServerState& state, const StoredTeamspace& ts) {
  Json::Value v(Json::objectValue);
  v["id"] = Json::Int64(ts.id);
  v["name"] = ts.name;
  v["description"] = ts.description;
  v["status"] = ts.status;
  // Counts memberships, not people: a group of ten users adds 1. exceedsMembers measures the limit
  // the same way.
  v["curNumbers"] = static_cast<int>(ts.memberships.size());
  v["createdAt"] = Json::Int64(ts.createdAt);
  v["createdBy"] = Json::Int64(ts.createdBy);
  v["createdByUserName"] = sharing::userName(state, ts.createdBy);
  // The same name as above under a second key, which is spelled with one more "e".
  v["createedByUserName"] = sharing::userName(state, ts.createdBy);
  v["ownedBy"] = Json::Int64(ts.ownedBy);
  v["ownedByUserName"] = sharing::userName(state, ts.ownedBy);
  v["spaceQuota"] = Json::Int64(ts.spaceQuota);
  v["spaceUsed"] = Json::Int64(ts.spaceUsed);
  v["maxVersions"] = ts.maxVersions;
  v["maxMembers"] = ts.maxMembers;
  v["regionId"] = ts.regionId;
  return v;
}

// The membership as the server's membership object (member ids as text).
Json::Value membershipValue(const ServerState& state, const StoredTeamspace& ts, const StoredMembership& m) {
  Json::Value v(Json::objectValue);
  v["id"] = Json::Int64(m.id);
  v["teamRole"] = m.teamRole;
  v["role"] = m.role;
  // Each membership carries its whole teamspace, so the entries of a member list repeat it.
  v["teamspace"] = teamspaceValue(state, ts);
  Json::Value member(Json::objectValue);
  // The member's id is text while the membership's own id is a number. addMember accepts both
  // forms, so an id taken from this reply can be sent back as it is.
  member["id"] = std::to_string(m.memberId);
  member["type"] = m.memberType;
  // The type decides which store the id is looked up in. If the group or user is gone, the name
  // keys are simply absent and the membership is still answered.
  if (m.memberType == "group") {
    auto group = state.sharing.groups.find(m.memberId);
    if (group != state.sharing.groups.end()) member["name"] = group->second.name;
  } else {
    auto user = state.accounts.users.find(m.memberId);
    if (user != state.accounts.users.end()) {
      member["name"] = user->second.name;
      member["loginName"] = user->second.loginName;
      // The user's mail address goes out as "description".
      member["description"] = user->second.email;
    }
  }
  member["departName"] = "";
  v["member"] = member;
  return v;
}

// The caller's own membership of a teamspace, or null.
StoredMembership* ownMembership(StoredTeamspace& ts, const Account& user) {
  // Only a direct user membership counts. Someone who belongs to the space just through a group
  // gets null here, and teamspaceFor then refuses them. The type is tested because memberId holds
  // group ids as well.
  for (auto& entry : ts.memberships)
    if (entry.second.memberType == "user" && entry.second.memberId == user.cloudUserId) return &entry.second;
  return nullptr;
}

// The access a route needs to a teamspace.
enum class Need { Member, Manager, Admin };

// Finds the teamspace of the capture "teamspaceId" and checks the caller's
// role. Fills 400, 404 "NoSuchTeamspace" or 403 "Forbidden" and returns null
// when refused.
StoredTeamspace* teamspaceFor(const Request& request, Reply& reply, ServerState& state, const Account& user,
                              Need need) {
  // Nearly every route on a single teamspace starts here. When null comes back the reply already
  // holds the error, so callers just return. The result points into the teamspaces map and is good
  // until that space is erased.
  int64_t id = 0;
  if (!filestore::parseId(request.param("teamspaceId"), id)) {
    reply.error(400, "InvalidParameter", "bad teamspace id");
    return nullptr;
  }
  auto found = state.sharing.teamspaces.find(id);
  if (found == state.sharing.teamspaces.end()) {
    reply.error(404, "NoSuchTeamspace", "no such teamspace");
    return nullptr;
  }
  StoredMembership* own = ownMembership(found->second, user);
  // Any direct membership is enough for Need::Member. The two tests below only narrow this, and
  // they read `own` only while `allowed` is true, which means it is not null.
  bool allowed = own != nullptr;
  // An "admin" passes wherever a "manager" does, while Need::Admin accepts "admin" alone. This
  // goes by teamRole; the separate `role` field has no say.
  if (allowed && need == Need::Manager) allowed = own->teamRole == "admin" || own->teamRole == "manager";
  if (allowed && need == Need::Admin) allowed = own->teamRole == "admin";
  if (!allowed) {
    reply.error(403, "Forbidden", "not allowed in this teamspace");
    return nullptr;
  }
  return &found->second;
}

// Finds the membership of the capture "membershipId"; fills 400 or 404
// "NoSuchMember" and returns null when none.
StoredMembership* membershipFor(const Request& request, Reply& reply, StoredTeamspace& ts) {
  // Called after teamspaceFor, with the space it returned.
  int64_t id = 0;
  if (!filestore::parseId(request.param("membershipId"), id)) {
    reply.error(400, "InvalidParameter", "bad membership id");
    return nullptr;
  }
  // Searches this space only, so the id of another space's membership answers 404.
  auto found = ts.memberships.find(id);
  if (found == ts.memberships.end()) {
    reply.error(404, "NoSuchMember", "no such membership");
    return nullptr;
  }
  return &found->second;
}

// Whether a teamspace of that name exists (other than `except`).
bool nameTaken(const ServerState& state, const std::string& name, int64_t except) {
  // Names are compared exactly, so "Team" and "team" can both exist. updateTeamspace passes the
  // space's own id as `except`, so that saving under an unchanged name is no conflict.
  for (const auto& entry : state.sharing.teamspaces)
    if (entry.first != except && entry.second.name == name) return true;
  return false;
}

// Copies the settings of a create or update body; false (and 400) without a name.
bool applyTeamspaceBody(const Json::Value& body, Reply& reply, StoredTeamspace& ts) {
  const std::string name = stringMember(body, "name");
  // Tested before the first assignment, so a refused body leaves `ts` untouched.
  if (name.empty()) {
    reply.error(400, "InvalidParameter", "name missing");
    return false;
  }
  ts.name = name;
  // The description is taken from the body each time, whereas the numbers below fall back to their
  // current value: a space with maxMembers 50 keeps 50 when the body has no "maxMembers".
  ts.description = stringMember(body, "description");
  ts.status = static_cast<int>(int64Member(body, "status", ts.status));
  ts.spaceQuota = int64Member(body, "spaceQuota", ts.spaceQuota);
  ts.maxVersions = static_cast<int>(int64Member(body, "maxVersions", ts.maxVersions));
  ts.maxMembers = static_cast<int>(int64Member(body, "maxMembers", ts.maxMembers));
  ts.regionId = static_cast<int>(int64Member(body, "regionId", ts.regionId));
  return true;
}

// Whether `count` more members would exceed the space's limit; fills 412
// "ExceedMaxMembers" when so.
bool exceedsMembers(const StoredTeamspace& ts, size_t count, Reply& reply) {
  // A maxMembers of 0 or less means no limit, and testing that first keeps a negative number out
  // of the cast. With a limit of 5 and 4 memberships, one more gives 5 > 5, which is false and
  // fits; two more give 6 and are refused.
  if (ts.maxMembers > 0 && ts.memberships.size() + count > static_cast<size_t>(ts.maxMembers)) {
    reply.error(412, "ExceedMaxMembers", "the teamspace is full");
    return true;
  }
  return false;
}

// POST /teamspaces/all: one page of every teamspace whose name holds the keyword.
void listAll(const Request& request, Reply& reply, ServerState& state, Account&) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  int64_t offset = 0, limit = 0;
  sharing::pagingOf(body, offset, limit);
  // Pointers into the teamspaces map; nothing changes the map before the page is built.
  std::vector<const StoredTeamspace*> found;
  for (const auto& entry : state.sharing.teamspaces)
    if (sharing::containsNoCase(entry.second.name, stringMember(body, "keyword"))) found.push_back(&entry.second);
  reply.json(200, sharing::pageValue(found, offset, limit, "teamspaces",
                                     [&](const StoredTeamspace* ts) { return teamspaceValue(state, *ts); }));
}

// POST /teamspaces/items {"userId",...}: one page of the caller's memberships.
void listByUser(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  // A body without "userId" yields -1 and is refused like somebody else's id.
  if (int64Member(body, "userId", -1) != user.cloudUserId) {
    reply.error(403, "Forbidden", "only the caller's own teamspaces");
    return;
  }
  int64_t offset = 0, limit = 0;
  sharing::pagingOf(body, offset, limit);
  // Pairs each space with the caller's membership in it, because the reply needs both. Spaces
  // reached only through a group do not appear, since ownMembership ignores group memberships.
  std::vector<std::pair<StoredTeamspace*, StoredMembership*>> found;
  for (auto& entry : state.sharing.teamspaces)
    if (StoredMembership* m = ownMembership(entry.second, user)) found.emplace_back(&entry.second, m);
  reply.json(200, sharing::pageValue(found, offset, limit, "memberships", [&](const auto& pair) {
               return membershipValue(state, *pair.first, *pair.second);
             }));
}

// POST /teamspaces: creates a teamspace (201); the caller becomes its admin.
void createTeamspace(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  // A throwaway object: the body is applied to it first so that a missing name or a name conflict
  // is answered before anything is stored.
  StoredTeamspace settings;
  if (!applyTeamspaceBody(body, reply, settings)) return;
  if (nameTaken(state, settings.name, 0)) {
    reply.error(409, "ExistTeamspaceConflict", "a teamspace of that name exists");
    return;
  }
  // Stores the space with its name only and makes the caller its admin.
  const int64_t id = addStoredTeamspace(state, settings.name, user.cloudUserId);
  StoredTeamspace& ts = state.sharing.teamspaces[id];
  // Applies the same body again, now to the stored space, to bring in the other settings. The
  // result needs no check because this body already passed above.
  applyTeamspaceBody(body, reply, ts);
  reply.json(201, teamspaceValue(state, ts));
}

// GET /teamspaces/{teamspaceId}
void getTeamspace(const Request& request, Reply& reply, ServerState& state, Account& user) {
  // The condition covers refusals too: on null, teamspaceFor has already written the error.
  if (StoredTeamspace* ts = teamspaceFor(request, reply, state, user, Need::Member))
    reply.json(200, teamspaceValue(state, *ts));
}

// PUT /teamspaces/{teamspaceId}: changes the settings (admin or manager).
void updateTeamspace(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  // The body is parsed before access is checked, so a malformed body gets its own error even from
  // a caller who is not in the space.
  StoredTeamspace* ts = teamspaceFor(request, reply, state, user, Need::Manager);
  if (ts == nullptr) return;
  // A body without a name is left to applyTeamspaceBody below, which answers it with 400.
  if (nameTaken(state, stringMember(body, "name"), ts->id)) {
    reply.error(409, "ExistTeamspaceConflict", "a teamspace of that name exists");
    return;
  }
  // A full copy, with id, memberships and attributes, so assigning it back afterwards changes only
  // what the body set.
  StoredTeamspace changed = *ts;
  if (!applyTeamspaceBody(body, reply, changed)) return;
  *ts = changed;
  reply.json(200, teamspaceValue(state, *ts));
}

// DELETE /teamspaces/{teamspaceId} (admin only).
void deleteTeamspace(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredTeamspace* ts = teamspaceFor(request, reply, state, user, Need::Admin);
  if (ts == nullptr) return;
  // The file store's member set goes first, because `ts` points into the map entry erased next and
  // cannot be read after that.
  state.files.spaceMembers.erase(ts->id);
  state.sharing.teamspaces.erase(ts->id);
}

// PUT /teamspaces/{teamspaceId}/attributes {"name","value"} (admin or manager).
void setAttribute(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  StoredTeamspace* ts = teamspaceFor(request, reply, state, user, Need::Manager);
  if (ts == nullptr) return;
  const std::string name = stringMember(body, "name");
  // An attribute needs a name because the name is its key in the map.
  if (name.empty()) {
    reply.error(400, "InvalidParameter", "name missing");
    return;
  }
  // Overwrites an earlier value of that name. An empty value still counts as set, and getAttribute
  // answers it as an entry.
  ts->attributes[name] = stringMember(body, "value");
}

// GET /teamspaces/{teamspaceId}/attributes?name=: {"attributes":[{"name","value"}]}
// (empty for an attribute never set).
void getAttribute(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredTeamspace* ts = teamspaceFor(request, reply, state, user, Need::Member);
  if (ts == nullptr) return;
  Json::Value value(Json::objectValue);
  // Put in place before the lookup, so the reply holds an array even when the attribute was never
  // set.
  value["attributes"] = Json::Value(Json::arrayValue);
  auto found = ts->attributes.find(request.queryParam("name"));
  if (found != ts->attributes.end()) {
    Json::Value entry(Json::objectValue);
    entry["name"] = found->first;
    entry["value"] = found->second;
    value["attributes"].append(entry);
  }
  reply.json(200, value);
}

// Reads a JSON array of ids (numbers, or numbers as text); false (and 400)
// when it is missing or holds anything else.
bool idList(const Json::Value& body, const char* key, Reply& reply, std::vector<int64_t>& out) {
  // Appends to `out` in the order given and keeps duplicates, so callers must cope with an id that
  // comes twice. [12, "34"] gives 12 and 34, while [12, "x"] is refused with 12 already in `out`,
  // which is why callers drop the list on false.
  const Json::Value& list = body[key];
  if (!list.isArray()) {
    reply.error(400, "InvalidParameter", std::string(key) + " missing");
    return false;
  }
  for (const Json::Value& id : list) {
    int64_t value = 0;
    // JsonCpp's isIntegral also accepts a real number without a fraction, such as 5.0.
    if (id.isIntegral()) {
      value = id.asInt64();
    } else if (!id.isString() || !filestore::parseId(id.asString(), value)) {
      reply.error(400, "InvalidParameter", std::string("bad entry of ") + key);
      return false;
    }
    out.push_back(value);
  }
  return true;
}

// The membership of a member user, or null.
StoredMembership* membershipOfUser(StoredTeamspace& ts, int64_t userId) {
  // Walks all memberships because the map is keyed by membership id, not by user. A group
  // membership is passed over even if its memberId equals userId.
  for (auto& entry : ts.memberships)
    if (entry.second.memberType == "user" && entry.second.memberId == userId) return &entry.second;
  return nullptr;
}

// POST /teamspaces/{teamspaceId}/memberships/batch {"role","userIds"}: adds
// the users that are not members yet (201).
void addMembers(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  std::vector<int64_t> ids;
  // The `||` keeps idList from running on a body that failed to parse.
  if (!parseJsonBody(request, reply, body) || !idList(body, "userIds", reply, ids)) return;
  StoredTeamspace* ts = teamspaceFor(request, reply, state, user, Need::Manager);
  if (ts == nullptr) return;
  // The users to add are collected first and stored only after all checks, so an unknown user or a
  // full space adds nobody. With ids 4, 4, 9 and user 9 already a member, `fresh` holds just 4.
  std::vector<int64_t> fresh;
  for (int64_t id : ids) {
    if (state.accounts.users.count(id) == 0) {
      reply.error(404, "NoSuchUser", "no such user");
      return;
    }
    if (membershipOfUser(*ts, id) == nullptr && std::find(fresh.begin(), fresh.end(), id) == fresh.end())
      fresh.push_back(id);
  }
  // Counts only the new users, so repeating a batch whose users are all members is not refused for
  // want of room.
  if (exceedsMembers(*ts, fresh.size(), reply)) return;
  const std::string role = stringMember(body, "role");
  for (int64_t id : fresh) {
    // Each user joins with the team role "member"; the "role" of the body goes into the separate
    // role field.
    int64_t mid = addStoredMembership(state, ts->id, id, "member");
    if (!role.empty()) ts->memberships[mid].role = role;
  }
  // Answers 201 without a body, also when everybody was a member already.
  reply.setStatus(201);
}

// POST /teamspaces/{teamspaceId}/memberships {"member":{"id","type"},
// "teamRole","role"}: adds one user or group (201 with the membership).
void addMember(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  StoredTeamspace* ts = teamspaceFor(request, reply, state, user, Need::Manager);
  if (ts == nullptr) return;
  const Json::Value& member = body["member"];
  int64_t id = int64Member(member, "id", -1);
  // Takes an id sent as text, such as "15", which is the form membershipValue answers.
  if (member["id"].isString()) filestore::parseId(member["id"].asString(), id);
  std::string type = stringMember(member, "type");
  std::string teamRole = stringMember(body, "teamRole");
  // The -1 that stands for a missing id is refused here together with unknown types and team
  // roles, so the checks below work with known values only.
  if (id < 0 || (type != "user" && type != "group") ||
      (teamRole != "admin" && teamRole != "manager" && teamRole != "member")) {
    reply.error(400, "InvalidTeamRole", "bad member or team role");
    return;
  }
  // Users and groups live in different stores, so the type picks where the id must exist.
  if (type == "user" ? state.accounts.users.count(id) == 0 : state.sharing.groups.count(id) == 0) {
    reply.error(404, type == "user" ? "NoSuchUser" : "NoSuchGroup", "no such member");
    return;
  }
  for (const auto& entry : ts->memberships) {
    // Both id and type must match: user 5 and group 5 are different members and may both be in the
    // space.
    if (entry.second.memberId == id && entry.second.memberType == type) {
      reply.error(409, "ExistMemberConflict", "already a member");
      return;
    }
  }
  // A group takes up one place here, however many users it has.
  if (exceedsMembers(*ts, 1, reply)) return;
  int64_t mid = addStoredMembership(state, ts->id, id, teamRole, type);
  // `mid` is a stored membership, since `ts` was found above and addStoredMembership returns 0
  // only for an unknown space. The reference lets the role be set before the reply is built.
  StoredMembership& m = ts->memberships[mid];
  const std::string role = stringMember(body, "role");
  if (!role.empty()) m.role = role;
  reply.json(201, membershipValue(state, *ts, m));
}

// GET /teamspaces/{teamspaceId}/memberships/{membershipId}
void getMember(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredTeamspace* ts = teamspaceFor(request, reply, state, user, Need::Member);
  if (ts == nullptr) return;
  // Any member may read any membership of the space, not just their own.
  if (StoredMembership* m = membershipFor(request, reply, *ts)) reply.json(200, membershipValue(state, *ts, *m));
}

// PUT /teamspaces/{teamspaceId}/memberships/{membershipId} {"teamRole","role"}
void updateMember(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  StoredTeamspace* ts = teamspaceFor(request, reply, state, user, Need::Manager);
  if (ts == nullptr) return;
  StoredMembership* m = membershipFor(request, reply, *ts);
  if (m == nullptr) return;
  const std::string teamRole = stringMember(body, "teamRole");
  // An empty or missing team role leaves the current one. It is checked before either field is
  // written, so a bad team role changes nothing at all.
  if (!teamRole.empty()) {
    if (teamRole != "admin" && teamRole != "manager" && teamRole != "member") {
      reply.error(400, "InvalidTeamRole", "bad team role");
      return;
    }
    m->teamRole = teamRole;
  }
  const std::string role = stringMember(body, "role");
  if (!role.empty()) m->role = role;
  // No syncSpaceMembers is needed: the file store's set depends on who the members are and not on
  // their roles.
  reply.json(200, membershipValue(state, *ts, *m));
}

// POST /teamspaces/{teamspaceId}/memberships/items: one page of the members
// whose name holds the keyword and whose team role matches ("all": any).
void listMembers(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  StoredTeamspace* ts = teamspaceFor(request, reply, state, user, Need::Member);
  if (ts == nullptr) return;
  const std::string keyword = stringMember(body, "keyword");
  const std::string teamRole = stringMember(body, "teamRole");
  std::vector<const StoredMembership*> found;
  for (const auto& entry : ts->memberships) {
    const StoredMembership& m = entry.second;
    // Filters on teamRole, the field teamspaceFor judges by, and not on role.
    if (!teamRole.empty() && teamRole != "all" && m.teamRole != teamRole) continue;
    // Builds the reply object just to get at the member's names, so the lookup of users and groups
    // stays in membershipValue. Groups have no "loginName" and are found by their name.
    Json::Value member = membershipValue(state, *ts, m)["member"];
    if (sharing::containsNoCase(stringMember(member, "name"), keyword) ||
        sharing::containsNoCase(stringMember(member, "loginName"), keyword))
      found.push_back(&m);
  }
  int64_t offset = 0, limit = 0;
  sharing::pagingOf(body, offset, limit);
  reply.json(200, sharing::pageValue(found, offset, limit, "memberships",
                                     [&](const StoredMembership* m) { return membershipValue(state, *ts, *m); }));
}

// PUT /teamspaces/{teamspaceId}/memberships/batch {"memberIds","role"}:
// gives the member users a new role.
void changeRoles(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  std::vector<int64_t> ids;
  if (!parseJsonBody(request, reply, body) || !idList(body, "memberIds", reply, ids)) return;
  StoredTeamspace* ts = teamspaceFor(request, reply, state, user, Need::Manager);
  if (ts == nullptr) return;
  // All memberships are found before the first is changed, so one unknown user refuses the whole
  // batch and no role is altered. The pointers stay good because nothing is added or erased in
  // between.
  std::vector<StoredMembership*> members;
  for (int64_t id : ids) {
    StoredMembership* m = membershipOfUser(*ts, id);
    if (m == nullptr) {
      reply.error(404, "NoSuchMember", "not a member");
      return;
    }
    members.push_back(m);
  }
  // Changes role only. The team role, and with it what the member may do in these routes, stays as
  // it was.
  for (StoredMembership* m : members) m->role = stringMember(body, "role");
}

// DELETE /teamspaces/{teamspaceId}/memberships/batch {"memberIds"}: removes
// member users (never the admin).
void deleteMembers(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  std::vector<int64_t> ids;
  if (!parseJsonBody(request, reply, body) || !idList(body, "memberIds", reply, ids)) return;
  StoredTeamspace* ts = teamspaceFor(request, reply, state, user, Need::Manager);
  if (ts == nullptr) return;
  // A first pass that only looks for admins, so a refused batch removes nobody. Ids that are not
  // members are passed over here and below.
  for (int64_t id : ids) {
    StoredMembership* m = membershipOfUser(*ts, id);
    if (m != nullptr && m->teamRole == "admin") {
      reply.error(403, "Forbidden", "the admin cannot be removed");
      return;
    }
  }
  // Each id is looked up again rather than kept from the first pass: an id listed twice finds null
  // the second time, where a kept pointer would refer to an erased membership.
  for (int64_t id : ids)
    if (StoredMembership* m = membershipOfUser(*ts, id)) ts->memberships.erase(m->id);
  // Once after all removals is enough, as the set is rebuilt as a whole.
  syncSpaceMembers(state, *ts);
}

// DELETE /teamspaces/{teamspaceId}/memberships/{membershipId} (admin or
// manager; never the admin's membership).
void deleteMember(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredTeamspace* ts = teamspaceFor(request, reply, state, user, Need::Manager);
  if (ts == nullptr) return;
  StoredMembership* m = membershipFor(request, reply, *ts);
  if (m == nullptr) return;
  // The team role is tested whatever the member's type, so a group that joined as "admin" cannot
  // be removed here either.
  if (m->teamRole == "admin") {
    reply.error(403, "Forbidden", "the admin cannot be removed");
    return;
  }
  ts->memberships.erase(m->id);
  // Must follow the erase, or the removed member would stay in the file store's set.
  syncSpaceMembers(state, *ts);
}

// DELETE /teamspaces/{teamspaceId}/memberships/{membershipId}/exit: the
// caller leaves through their own membership (the admin cannot).
void exitTeamspace(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredTeamspace* ts = teamspaceFor(request, reply, state, user, Need::Member);
  if (ts == nullptr) return;
  StoredMembership* m = membershipFor(request, reply, *ts);
  if (m == nullptr) return;
  // Comparing pointers works because both point into the same memberships map. Naming another
  // member's membership is therefore refused, even for a manager, who has deleteMember for that.
  if (m != ownMembership(*ts, user) || m->teamRole == "admin") {
    reply.error(403, "Forbidden", "only one's own membership, and not the admin's");
    return;
  }
  ts->memberships.erase(m->id);
  syncSpaceMembers(state, *ts);
}

// ---- the member directory ----

// Whether department `id` lies below `ancestor` (directly or deeper).
bool below(const ServerState& state, int64_t id, int64_t ancestor) {
  // Climbs from `id` through the parents, at most 64 steps, so departments that are each other's
  // parents cannot loop forever. With 7 under 3 and 3 under 1, below(7, 1) sees parent 3, moves
  // up, then sees parent 1 and answers true.
  for (int guard = 0; guard < 64; ++guard) {
    auto found = state.sharing.departments.find(id);
    if (found == state.sharing.departments.end()) return false;
    // The parent's id is compared before it is looked up, so `ancestor` need not be a stored
    // department; departmentUsers relies on this when it passes 0. A department is not below
    // itself unless its parents form a ring.
    if (found->second.parentId == ancestor) return true;
    id = found->second.parentId;
  }
  return false;
}

// Whether department `id` has departments or users below it.
bool hasChildren(const ServerState& state, int64_t id) {
  // Users count as children too, so a department without subdepartments but with users is a
  // parent.
  for (const auto& d : state.sharing.departments)
    if (d.second.parentId == id) return true;
  for (const auto& u : state.sharing.directoryUsers)
    if (u.second.departmentId == id) return true;
  return false;
}

// One directory user as JSON, with the keys "isParent" and "orgName" that departments carry as
// well. A user can have nothing below them, so isParent is fixed to false.
Json::Value directoryUserValue(const ServerState& state, const DirectoryUser& u) {
  Json::Value v(Json::objectValue);
  v["id"] = Json::Int64(u.id);
  v["parentId"] = Json::Int64(u.departmentId);
  v["cloudUserId"] = Json::Int64(u.cloudUserId);
  v["name"] = u.name;
  v["mobile"] = u.mobile;
  v["email"] = u.email;
  auto dept = state.sharing.departments.find(u.departmentId);
  // A user whose department is not stored shows the enterprise's name instead.
  v["orgName"] = dept == state.sharing.departments.end() ? state.sharing.enterpriseName : dept->second.name;
  v["isParent"] = false;
  return v;
}

// POST uam /memberManager/queryDepartmentUsers {"id","onlyUsers","onlyDept","recursion"}
void departmentUsers(const Request& request, Reply& reply, ServerState& state, Account&) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  // A missing id means 0, which stands for the level above all stored departments and is therefore
  // exempt from the existence check below.
  const int64_t id = int64Member(body, "id", 0);
  const bool recursion = body["recursion"].isBool() && body["recursion"].asBool();
  const bool onlyUsers = body["onlyUsers"].isBool() && body["onlyUsers"].asBool();
  const bool onlyDept = body["onlyDept"].isBool() && body["onlyDept"].asBool();
  if (id != 0 && state.sharing.departments.count(id) == 0) {
    reply.error(404, "ObjectNotFound", "no such department");
    return;
  }
  // Users are tested by their department and departments by their parent, so the department asked
  // for is not in its own list. With 2 under 1 and a user in 2, asking for 1 lists department 2
  // but not the user; with recursion the user is listed as well.
  auto inScope = [&](int64_t dept) { return dept == id || (recursion && below(state, dept, id)); };
  Json::Value value(Json::objectValue);
  // Both arrays are always present. "onlyUsers" leaves the department list empty, "onlyDept" the
  // user list, and both together leave both empty.
  value["userLists"] = Json::Value(Json::arrayValue);
  value["departmentLists"] = Json::Value(Json::arrayValue);
  if (!onlyDept)
    for (const auto& u : state.sharing.directoryUsers)
      if (inScope(u.second.departmentId)) value["userLists"].append(directoryUserValue(state, u.second));
  if (!onlyUsers)
    for (const auto& d : state.sharing.departments) {
      if (!inScope(d.second.parentId)) continue;
      Json::Value v(Json::objectValue);
      v["id"] = Json::Int64(d.second.id);
      v["parentId"] = Json::Int64(d.second.parentId);
      v["name"] = d.second.name;
      v["orgName"] = d.second.name;
      // Looks at what is stored, not at what this reply lists, so a department shows as a parent
      // even without recursion.
      v["isParent"] = hasChildren(state, d.second.id);
      value["departmentLists"].append(v);
    }
  reply.json(200, value);
}

// POST uam /memberManager/queryEnterpriseName: {"name"}.
void enterpriseName(const Request&, Reply& reply, ServerState& state, Account&) {
  Json::Value value(Json::objectValue);
  // The same name directoryUserValue falls back on for users without a stored department.
  value["name"] = state.sharing.enterpriseName;
  reply.json(200, value);
}

// POST uam /memberManager/queryUsers {"searchName"}: the directory users
// whose name holds the text (every user for an empty one).
void queryUsers(const Request& request, Reply& reply, ServerState& state, Account&) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  // A bare array of users, unlike the object with two lists that departmentUsers answers.
  Json::Value value(Json::arrayValue);
  for (const auto& u : state.sharing.directoryUsers)
    if (sharing::containsNoCase(u.second.name, stringMember(body, "searchName")))
      value.append(directoryUserValue(state, u.second));
  reply.json(200, value);
}

}  // namespace

// Ties the handlers to their paths. teamspaceFor and membershipFor read the captures "teamspaceId"
// and "membershipId" by name, so those names must stay the same in every path here.
void registerTeamspaceRoutes(Router& router) {
  const std::string uam = servicePrefix(Service::Uam);
  const std::string ts = servicePrefix(Service::Ufm) + "/teamspaces";

  router.add("POST", ts + "/all", withToken(listAll));
  router.add("POST", ts + "/items", withToken(listByUser));
  router.add("POST", ts, withToken(createTeamspace));
  router.add("GET", ts + "/{teamspaceId}", withToken(getTeamspace));
  router.add("PUT", ts + "/{teamspaceId}", withToken(updateTeamspace));
  router.add("DELETE", ts + "/{teamspaceId}", withToken(deleteTeamspace));
  router.add("PUT", ts + "/{teamspaceId}/attributes", withToken(setAttribute));
  router.add("GET", ts + "/{teamspaceId}/attributes", withToken(getAttribute));
  // The batch routes come before the membership-id routes they resemble.
  router.add("POST", ts + "/{teamspaceId}/memberships/batch", withToken(addMembers));
  // One path serves three handlers, told apart by the HTTP method: POST adds users, PUT changes
  // roles and DELETE removes users.
  router.add("PUT", ts + "/{teamspaceId}/memberships/batch", withToken(changeRoles));
  router.add("DELETE", ts + "/{teamspaceId}/memberships/batch", withToken(deleteMembers));
  router.add("POST", ts + "/{teamspaceId}/memberships/items", withToken(listMembers));
  router.add("POST", ts + "/{teamspaceId}/memberships", withToken(addMember));
  router.add("GET", ts + "/{teamspaceId}/memberships/{membershipId}", withToken(getMember));
  router.add("PUT", ts + "/{teamspaceId}/memberships/{membershipId}", withToken(updateMember));
  router.add("DELETE", ts + "/{teamspaceId}/memberships/{membershipId}", withToken(deleteMember));
  router.add("DELETE", ts + "/{teamspaceId}/memberships/{membershipId}/exit", withToken(exitTeamspace));

  // The directory routes go under the Uam prefix, unlike the teamspace routes above, which share
  // the Ufm one.
  router.add("POST", uam + "/memberManager/queryDepartmentUsers", withToken(departmentUsers));
  router.add("POST", uam + "/memberManager/queryEnterpriseName", withToken(enterpriseName));
  router.add("POST", uam + "/memberManager/queryUsers", withToken(queryUsers));
}

}  // namespace devserver
