// Further routes of the fake cloud server: users' storage records, storage
// regions, file versions, thumbnails, online editing, system roles with
// permissions, access-control entries, login status, device switch and the
// fault-report upload.
#include <algorithm>
#include <cctype>
#include <vector>

#include <json/json.h>

#include "tools/devserver/Accounts.h"
#include "tools/devserver/FileStore.h"
#include "tools/devserver/MiscState.h"
#include "tools/devserver/Routes.h"
#include "tools/devserver/ServerState.h"

namespace devserver {

namespace {

using filestore::findNode;
using filestore::nodeValue;
using filestore::ownerAccess;
using filestore::parseId;
using jsonbody::stringMember;

// Reads a decimal id capture; fills 400 and returns false when it is none.
bool idParam(const Request& request, Reply& reply, const char* name, int64_t& out) {
  if (parseId(request.param(name), out)) return true;
  reply.error(400, "InvalidParameter", std::string("bad ") + name);
  return false;
}

// ---- users, regions, versions, thumbnails, online editing ----------------

// GET uam|ufm /users/{userId}: the caller's storage record (by its account
// id or its cloud user id).
void userInfo(const Request& request, Reply& reply, ServerState& state, Account& user) {
  // A caller has two ids, the account's and the cloud's, and the path may give either one. An id
  // that is neither gets 403, whether or not another user has it.
  int64_t id = 0;
  if (!idParam(request, reply, "userId", id)) return;
  if (id != user.userId && id != user.cloudUserId) {
    reply.error(403, "Forbidden", "not your user record");
    return;
  }
  // Usage is summed anew for each request, so uploads and deletes show without a stored counter to
  // keep in step. Only nodes of type 1 count, the type fileOfPath asks findNode for; with two such
  // nodes of 100 and 50 bytes the reply has spaceUsed 150 and fileCount 2.
  int64_t used = 0, count = 0;
  for (const auto& entry : state.files.nodes) {
    if (entry.second.ownerId != user.cloudUserId || entry.second.type != 1) continue;
    used += entry.second.size;
    ++count;
  }
  Json::Value v(Json::objectValue);
  v["cloudUserId"] = Json::Int64(user.cloudUserId);
  v["loginName"] = user.loginName;
  v["name"] = user.name;
  v["email"] = user.email;
  v["emailState"] = 1;
  v["mobile"] = user.mobile;
  v["description"] = "";
  // The quota is the same for each user: 10 * 1024 * 1024 * 1024 bytes, which is 10 GiB.
  v["spaceQuota"] = Json::Int64(10737418240LL);
  v["spaceUsed"] = Json::Int64(used);
  v["status"] = 0;
  // The first region in the list serves as the user's region; 0 is sent when no region is set up,
  // since front() must not be called on an empty list.
  v["regionId"] = state.misc.regions.empty() ? 0 : Json::Int64(state.misc.regions.front().id);
  v["fileCount"] = Json::Int64(count);
  v["maxVersions"] = 10;
  v["perSpaceSwitch"] = 1;
  reply.json(200, v);
}

// GET ufm /regions
void regions(const Request&, Reply& reply, ServerState& state, Account&) {
  Json::Value list(Json::arrayValue);
  for (const StoredRegion& r : state.misc.regions) {
    Json::Value v(Json::objectValue);
    v["id"] = Json::Int64(r.id);
    v["name"] = r.name;
    v["description"] = r.description;
    list.append(v);
  }
  reply.json(200, list);
}

// Finds the file of a "/files/{ownerId}/{fileId}/..." path; fills the reply
// and returns null when refused or missing.
StoredNode* fileOfPath(const Request& request, Reply& reply, ServerState& state, const Account& user) {
  // The owner is checked before the file is looked up, so a caller refused for the owner learns
  // nothing about its files. Callers must return at once on null, because the reply is already
  // filled.
  int64_t ownerId = 0, fileId = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return nullptr;
  if (!idParam(request, reply, "fileId", fileId)) return nullptr;
  StoredNode* node = findNode(state, ownerId, fileId, 1);
  if (node == nullptr) reply.error(404, "NoSuchFile", "no such file");
  return node;
}

// GET ufm /files/{ownerId}/{fileId}/versions?offset=&limit=: the file's
// versions, newest first; the newest is the file itself.
void versions(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredNode* node = fileOfPath(request, reply, state, user);
  if (node == nullptr) return;
  int64_t offset = 0, limit = 0;
  // Both values must be given as ids that parse. The limit runs from 1 to 1000, and an offset past
  // the last version is no error: it gives an empty list with the true total.
  if (!parseId(request.queryParam("offset"), offset) || !parseId(request.queryParam("limit"), limit) || offset < 0 ||
      limit <= 0 || limit > 1000) {
    reply.error(400, "InvalidParameter", "bad offset or limit");
    return;
  }
  // A stored count below 1 is raised to 1, because the file itself always stands as its newest
  // version.
  const int64_t total = std::max(1, node->versions);
  Json::Value list(Json::arrayValue);
  // Index 0 is the newest version. With 3 versions, offset 1 and limit 5 the loop runs for i = 1
  // and 2 and stops at the total.
  for (int64_t i = offset; i < total && i < offset + limit; ++i) {
    Json::Value v;
    nodeValue(*node, v);
    // Only the newest entry has the node's own id; older ones get an id made from it, so the same
    // version keeps its id while no version is added. For node 42 with 3 versions the list has the
    // ids 42, 42002 and 42001. The other node values come from the current file in each entry.
    v["id"] = Json::Int64(i == 0 ? node->id : node->id * 1000 + (total - i));
    v["createdByName"] = user.name;
    list.append(v);
  }
  Json::Value v(Json::objectValue);
  v["totalCount"] = Json::Int64(total);
  v["versions"] = list;
  reply.json(200, v);
}

// GET ufm /files/{ownerId}/{fileId}/thumbUrl?height=&width=
void thumbUrl(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredNode* node = fileOfPath(request, reply, state, user);
  if (node == nullptr) return;
  int64_t height = 0, width = 0;
  // Zero is refused as well as text that does not parse, so the address below is built from
  // positive numbers only.
  if (!parseId(request.queryParam("height"), height) || !parseId(request.queryParam("width"), width) || height <= 0 ||
      width <= 0) {
    reply.error(400, "InvalidParameter", "bad thumbnail size");
    return;
  }
  Json::Value v(Json::objectValue);
  // The address is absolute and starts with the origin taken from the request. Node 7 with height
  // 64 and width 96 ends in "/thumbnails/7?height=64&width=96".
  v["thumbnailUrl"] = request.serverOrigin + servicePrefix(Service::Ufm) + "/thumbnails/" + std::to_string(node->id) +
                      "?height=" + std::to_string(height) + "&width=" + std::to_string(width);
  reply.json(200, v);
}

// GET ufm /fileOnline/filetype: the online-edit settings.
void onlineSettings(const Request&, Reply& reply, ServerState& state, Account&) {
  Json::Value v(Json::objectValue);
  v["canEdit"] = state.misc.onlineEdit;
  v["preview"] = state.misc.previewTypes;
  v["preedit"] = state.misc.preeditTypes;
  v["sizemax"] = state.misc.sizeMax;
  reply.json(200, v);
}

// GET ufm /fileOnline/{mode}/{fileId}/{ownerId}: the preview or edit address.
void onlineUri(const Request& request, Reply& reply, ServerState& state, Account& user) {
  // The mode becomes part of the returned address, so it is held to these two words before
  // anything else is done.
  const std::string mode = request.param("mode");
  if (mode != "preview" && mode != "preedit") {
    reply.error(400, "InvalidParameter", "bad mode");
    return;
  }
  int64_t ownerId = 0, fileId = 0;
  if (!idParam(request, reply, "ownerId", ownerId) || !idParam(request, reply, "fileId", fileId)) return;
  // The owner, a space member, or a user the file is shared with.
  if (!mayReachOwner(state, user, ownerId) &&
      filestore::sharedRoleOf(state, ownerId, fileId, user.cloudUserId).empty()) {
    reply.error(403, "Forbidden", "no access to this owner");
    return;
  }
  // This comes after the access check, so a caller without access gets 403 for a missing file too.
  if (findNode(state, ownerId, fileId, 1) == nullptr) {
    reply.error(404, "NoSuchFile", "no such file");
    return;
  }
  // The switch stops only "preedit"; a preview address is still given while online editing is off.
  if (mode == "preedit" && !state.misc.onlineEdit) {
    reply.error(403, "Forbidden", "online editing is off");
    return;
  }
  Json::Value v(Json::objectValue);
  v["preUrl"] = request.serverOrigin + "/online/" + mode + "/" + std::to_string(ownerId) + "/" + std::to_string(fileId);
  reply.json(200, v);
}

// GET ufm /roles: the roles with their permission sets.
void permissionRoles(const Request&, Reply& reply, ServerState& state, Account&) {
  Json::Value list(Json::arrayValue);
  for (const PermissionRoleRecord& role : state.misc.permissionRoles) {
    Json::Value v(Json::objectValue);
    v["name"] = role.name;
    v["description"] = role.description;
    v["status"] = role.status;
    Json::Value permissions(Json::objectValue);
    // Each role is sent with the same eight keys, and a permission its record lacks is sent as 0.
    // The match is case-sensitive, so "Delete" needs its capital letter. A key in the record that
    // is not listed here is left out of the reply.
    for (const char* key : {"browse", "preview", "download", "upload", "edit", "Delete", "publishLink", "authorize"}) {
      auto found = role.permissions.find(key);
      permissions[key] = found == role.permissions.end() ? 0 : found->second;
    }
    v["permissions"] = permissions;
    list.append(v);
  }
  reply.json(200, list);
}

// ---- access control --------------------------------------------------------

// Returns a member of a body member that may be an object or an array
// holding one object.
const Json::Value& firstObject(const Json::Value& value) {
  // The function returns a reference, so the fallback must outlive the call, hence the static.
  // Looking up a member of a constant null value gives null again, so callers can test members
  // directly: in addAcl a missing "resource" fails isIntegral and ends in 400.
  static const Json::Value null;
  if (value.isObject()) return value;
  // An empty array or one with two or more items falls through to null, rather than having one
  // item picked from it.
  if (value.isArray() && value.size() == 1 && value[0].isObject()) return value[0];
  return null;
}

// Builds the reply form of an entry for add, update and list alike. The user's names are not kept
// in the entry but looked up on each call, so a renamed account shows its new name.
Json::Value aclValue(const ServerState& state, const StoredAcl& acl) {
  Json::Value v(Json::objectValue);
  v["id"] = Json::Int64(acl.id);
  v["role"] = acl.role;
  Json::Value resource(Json::objectValue);
  resource["ownerId"] = Json::Int64(acl.ownerId);
  resource["nodeId"] = Json::Int64(acl.nodeId);
  v["resource"] = resource;
  Json::Value u(Json::objectValue);
  u["id"] = Json::Int64(acl.userId);
  u["type"] = acl.userType;
  auto found = state.accounts.users.find(acl.userId);
  // An entry can name an id that has no account, as addAcl does not look the user up. Both names
  // are then empty strings, and the members are still present.
  u["name"] = found == state.accounts.users.end() ? std::string() : found->second.name;
  u["loginName"] = found == state.accounts.users.end() ? std::string() : found->second.loginName;
  v["user"] = u;
  return v;
}

// Compares exact names, upper and lower case included. addAcl and updateAcl both ask this before
// they store a role, because nodePermissions finds a role's permissions by its name.
bool knownRole(const ServerState& state, const std::string& role) {
  for (const PermissionRoleRecord& r : state.misc.permissionRoles)
    if (r.name == role) return true;
  return false;
}

// POST ufm /acl {"role","resource":{ownerId,nodeId},"user":{id,type}}:
// answers 201 with the new entry.
void addAcl(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  // Both references point into body or to the static null, so body must stay alive and unchanged
  // while they are used.
  const Json::Value& resource = firstObject(body["resource"]);
  const Json::Value& target = firstObject(body["user"]);
  // The types are checked before any asInt64 below, which would throw on a value such as a text or
  // an object.
  if (!resource["ownerId"].isIntegral() || !resource["nodeId"].isIntegral() || !target["id"].isIntegral() ||
      !knownRole(state, stringMember(body, "role"))) {
    reply.error(400, "InvalidParameter", "incomplete access-control entry");
    return;
  }
  StoredAcl acl;
  acl.ownerId = resource["ownerId"].asInt64();
  acl.nodeId = resource["nodeId"].asInt64();
  acl.userId = target["id"].asInt64();
  // The type may be left out; an absent or empty one is stored as "user".
  acl.userType = stringMember(target, "type").empty() ? "user" : stringMember(target, "type");
  acl.role = stringMember(body, "role");
  if (!mayReachOwner(state, user, acl.ownerId)) {
    reply.error(403, "Forbidden", "no access to this owner");
    return;
  }
  // Node id 0 is accepted without a lookup, as in nodePermissions. Any other id must belong to a
  // node of this owner.
  if (acl.nodeId != 0 && findNode(state, acl.ownerId, acl.nodeId) == nullptr) {
    reply.error(404, "NoSuchItem", "no such node");
    return;
  }
  // The id is drawn only after all checks have passed, so a refused request neither stores an
  // entry nor uses up an id. The map key and acl.id must stay equal, because deleteAcl erases by
  // acl->id.
  acl.id = state.nextId();
  state.misc.acls[acl.id] = acl;
  reply.json(201, aclValue(state, acl));
}

// Finds the entry of "/ownerId/{ownerId}/aclId/{aclId}"; fills the reply and
// returns null when refused or missing.
StoredAcl* aclOfPath(const Request& request, Reply& reply, ServerState& state, const Account& user) {
  int64_t ownerId = 0, aclId = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId) || !idParam(request, reply, "aclId", aclId))
    return nullptr;
  auto found = state.misc.acls.find(aclId);
  // The access check covers only the owner named in the path, while aclId can name any entry.
  // Without this comparison a caller could put an owner of its own in the path and reach another
  // owner's entry. Both cases give the same 404.
  if (found == state.misc.acls.end() || found->second.ownerId != ownerId) {
    reply.error(404, "NoSuchACL", "no such access-control entry");
    return nullptr;
  }
  // The pointer leads to the stored entry itself, so a change through it is a change of the server
  // state.
  return &found->second;
}

// PUT ufm /ownerId/{ownerId}/aclId/{aclId} {"role"}
void updateAcl(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredAcl* acl = aclOfPath(request, reply, state, user);
  if (acl == nullptr) return;
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  // The role is checked before the entry is touched, so a refused update leaves the old role in
  // place.
  if (!knownRole(state, stringMember(body, "role"))) {
    reply.error(400, "InvalidParameter", "unknown role");
    return;
  }
  acl->role = stringMember(body, "role");
  reply.json(200, aclValue(state, *acl));
}

// DELETE ufm /ownerId/{ownerId}/aclId/{aclId}
void deleteAcl(const Request& request, Reply& reply, ServerState& state, Account& user) {
  if (StoredAcl* acl = aclOfPath(request, reply, state, user)) {
    // The entry is gone after this call and acl must not be used again, which is why the reply has
    // a status but no entry.
    state.misc.acls.erase(acl->id);
    reply.setStatus(200);
  }
}

// POST ufm /acl/ownerId/{ownerId} {"nodeId","offset","limit"}: one page of
// a node's entries.
void listAcls(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return;
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  // All three numbers are required here, with no defaults. The offset may be 0, but the limit must
  // be at least 1.
  if (!body["nodeId"].isIntegral() || !body["offset"].isIntegral() || !body["limit"].isIntegral() ||
      body["offset"].asInt64() < 0 || body["limit"].asInt64() <= 0) {
    reply.error(400, "InvalidParameter", "bad nodeId, offset or limit");
    return;
  }
  const int64_t nodeId = body["nodeId"].asInt64();
  const int64_t offset = body["offset"].asInt64();
  const int64_t limit = body["limit"].asInt64();
  // The matching entries are gathered first because totalCount is the number of all matches, not
  // of those on the page. A node id without entries gives a total of 0 and an empty list, not an
  // error.
  std::vector<const StoredAcl*> all;
  for (const auto& entry : state.misc.acls)
    if (entry.second.ownerId == ownerId && entry.second.nodeId == nodeId) all.push_back(&entry.second);
  Json::Value list(Json::arrayValue);
  // With 5 matches, offset 3 and limit 10 the page has the entries at index 3 and 4, and
  // totalCount is still 5.
  for (int64_t i = offset; i < static_cast<int64_t>(all.size()) && i < offset + limit; ++i)
    list.append(aclValue(state, *all[static_cast<size_t>(i)]));
  Json::Value v(Json::objectValue);
  v["totalCount"] = Json::Int64(all.size());
  v["acls"] = list;
  reply.json(200, v);
}

// GET ufm /permissions/ownerId/{ownerId}/nodeId/{nodeId}/userId/{userId}:
// the permissions a user has on a node: everything for the owner (and the
// members of the owning space), else the union of the roles granted to the
// user on the node.
void nodePermissions(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0, userId = 0;
  // The access check is about the caller, while userId names the user whose permissions are asked
  // for; the two may differ.
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId) || !idParam(request, reply, "nodeId", nodeId) ||
      !idParam(request, reply, "userId", userId))
    return;
  if (nodeId != 0 && findNode(state, ownerId, nodeId) == nullptr) {
    reply.error(404, "NoSuchItem", "no such node");
    return;
  }
  // The same list seeds the result and writes the reply, so each of these keys is always sent, and
  // a key that only a role record has is not.
  static const char* const kKeys[] = {"browse", "preview", "download",    "upload",
                                      "edit",   "Delete",  "publishLink", "authorize"};
  std::map<std::string, int> granted;
  auto target = state.accounts.users.find(userId);
  // The asked-for user has full permissions when its id is the owner's, or when it has an account
  // that may reach the owner. A user id without an account can still get permissions from the
  // entries below.
  bool full =
      userId == ownerId || (target != state.accounts.users.end() && mayReachOwner(state, target->second, ownerId));
  for (const char* key : kKeys) granted[key] = full ? 1 : 0;
  if (!full) {
    // Only entries for exactly this node count; those on a folder above it are not looked at.
    for (const auto& entry : state.misc.acls) {
      const StoredAcl& acl = entry.second;
      if (acl.ownerId != ownerId || acl.nodeId != nodeId || acl.userId != userId) continue;
      for (const PermissionRoleRecord& role : state.misc.permissionRoles) {
        if (role.name != acl.role) continue;
        // Taking the larger value makes the result a union that does not depend on the order of
        // entries. If one role has browse 1 and upload 0 and another has browse 0 and upload 1,
        // the user gets 1 for both. An entry whose role name matches no record adds nothing.
        for (const auto& p : role.permissions) granted[p.first] = std::max(granted[p.first], p.second);
      }
    }
  }
  Json::Value permissions(Json::objectValue);
  for (const char* key : kKeys) permissions[key] = granted[key];
  Json::Value v(Json::objectValue);
  v["ownerId"] = Json::Int64(ownerId);
  v["nodeId"] = Json::Int64(nodeId);
  v["permissions"] = permissions;
  reply.json(200, v);
}

// ---- login status and device switch ----------------------------------------

// Records a device call with its decoded device headers.
void recordDeviceCall(const Request& request, ServerState& state) {
  // Stores the call so that it can be inspected later. The body is kept as received, while the
  // header values are percent-decoded.
  DeviceCall call;
  call.path = request.path;
  call.body = request.body;
  for (const char* name : {"x-device-sn", "x-device-type", "x-device-os", "x-device-name", "x-client-version"}) {
    // A header that was not sent gets no entry, which keeps it apart from one sent with an empty
    // value.
    if (request.hasHeader(name)) call.headers[name] = percentDecode(request.header(name));
  }
  state.misc.deviceCalls.push_back(call);
}

// POST uam /loginStatus {"loginName","domain"}
void loginStatus(const Request& request, Reply& reply, ServerState& state, Account&) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  // Recorded before the members are checked, so a call answered with 400 or 404 below is recorded
  // too. A body that does not parse is not.
  recordDeviceCall(request, state);
  const std::string name = stringMember(body, "loginName");
  // The domain must be present as a string, but an empty one passes; the login name must not be
  // empty.
  if (name.empty() || !body["domain"].isString()) {
    reply.error(400, "InvalidParameter", "loginName and domain are needed");
    return;
  }
  if (findAccountByName(state, name) == nullptr) {
    reply.error(404, "NoSuchUser", "no such user");
    return;
  }
  auto found = state.misc.loginStatus.find(name);
  Json::Value v(Json::objectValue);
  // An existing user without a status set in the state counts as "online".
  v["loginStatus"] = found == state.misc.loginStatus.end() ? std::string("online") : found->second;
  reply.json(200, v);
}

// POST uam /users/switchDevices {"mobile","language"}: the confirmation goes
// to the caller's own mobile only.
void switchDevices(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  recordDeviceCall(request, state);
  const std::string mobile = stringMember(body, "mobile");
  if (mobile.empty() || !body["language"].isString()) {
    reply.error(400, "InvalidParameter", "mobile and language are needed");
    return;
  }
  Json::Value v(Json::objectValue);
  // A different number is not an HTTP error: the reply is 200 in both cases and sendResult tells
  // them apart. An empty number was refused above, so it cannot match an account that has no
  // mobile.
  v["sendResult"] = mobile == user.mobile ? "success" : "mobileMismatch";
  reply.json(200, v);
}

// ---- fault reports -----------------------------------------------------------

// Returns the boundary of a "multipart/form-data" content type ("" when the
// type is another one or names none).
std::string boundaryOf(const std::string& contentType) {
  // The lower-case copy is only for searching, since the type and the parameter name may come in
  // any case. The boundary is cut from the original text, because it must match the body letter
  // for letter. Both strings have the same length, so a position in one holds for the other.
  std::string lower = contentType;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.compare(0, 19, "multipart/form-data") != 0) return std::string();
  size_t at = lower.find("boundary=");
  if (at == std::string::npos) return std::string();
  // 9 is the length of "boundary=". From `multipart/form-data; boundary="AbC"; charset=utf-8` this
  // leaves `"AbC"; charset=utf-8`; cutting at the semicolon and dropping the quotes gives AbC.
  std::string boundary = contentType.substr(at + 9);
  size_t end = boundary.find(';');
  if (end != std::string::npos) boundary.erase(end);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  return boundary;
}

// Returns the value of `key="..."` in a Content-Disposition line ("" when absent).
std::string dispositionValue(const std::string& line, const std::string& key) {
  const std::string needle = key + "=\"";
  size_t at = 0;
  while ((at = line.find(needle, at)) != std::string::npos) {
    // The key must start a parameter, not end a longer word. In `form-data; filename="a.zip";
    // name="files[]"` the first `name="` follows the "e" of "filename", so the search goes on and
    // finds the real one.
    if (at == 0 || line[at - 1] == ';' || line[at - 1] == ' ') break;
    at += needle.size();
  }
  if (at == std::string::npos) return std::string();
  at += needle.size();
  size_t end = line.find('"', at);
  // The closing quote ends the line or the parameter; anything else is a
  // malformed line (a quote inside the value).
  if (end == std::string::npos || (end + 1 < line.size() && line[end + 1] != ';')) return std::string();
  return line.substr(at, end - at);
}

// Splits a multipart body into its parts. Returns false when the body is not
// a well-formed form (no closing delimiter, a part without headers, ...).
struct FormPart {
  // Required: parseForm refuses the whole form when a part has no name.
  std::string name;
  // Empty when the part has no file name, which faultReport takes to mean that it is not a file.
  std::string fileName;
  std::string contentType;
  std::string content;
};

// Each pass of the loop reads one part: its header lines, then the content up to the next
// delimiter. On false, parts may already hold the parts read so far, so the caller must not use
// it.
bool parseForm(const std::string& body, const std::string& boundary, std::vector<FormPart>& parts) {
  const std::string delimiter = "--" + boundary;
  // The first delimiter must be the very start of the body; text in front of it is not accepted.
  if (body.compare(0, delimiter.size() + 2, delimiter + "\r\n") != 0) return false;
  // From here on, at is the position of the first header line of the next part whenever a pass
  // begins.
  size_t at = delimiter.size() + 2;
  for (;;) {
    size_t headersEnd = body.find("\r\n\r\n", at);
    if (headersEnd == std::string::npos) return false;
    FormPart part;
    size_t line = at;
    while (line < headersEnd) {
      size_t eol = body.find("\r\n", line);
      // The last header line ends at the blank line's mark, so a line never runs on into the
      // content.
      if (eol == std::string::npos || eol > headersEnd) eol = headersEnd;
      std::string text = body.substr(line, eol - line);
      std::string lower = text;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // The header name is matched in lower case, but the values are read from text, so form names
      // and file names keep their case.
      if (lower.compare(0, 20, "content-disposition:") == 0) {
        part.name = dispositionValue(text, "name");
        part.fileName = dispositionValue(text, "filename");
      } else if (lower.compare(0, 13, "content-type:") == 0) {
        part.contentType = text.substr(13);
        // When the value is empty or all spaces, find_first_not_of gives npos and erase clears the
        // whole string.
        part.contentType.erase(0, part.contentType.find_first_not_of(' '));
      }
      line = eol + 2;
    }
    size_t contentStart = headersEnd + 4;
    // The line break before the delimiter belongs to the delimiter, not to the content. Searching
    // for both together keeps an archive's bytes exact, without two extra ones at the end.
    size_t next = body.find("\r\n" + delimiter, contentStart);
    if (next == std::string::npos || part.name.empty()) return false;
    part.content = body.substr(contentStart, next - contentStart);
    parts.push_back(part);
    // Skips the line break and the delimiter just found. What follows decides: "--" and a line
    // break at the very end of the body close the form, a plain line break starts another part,
    // and anything else refuses the form.
    at = next + 2 + delimiter.size();
    if (body.compare(at, 4, "--\r\n") == 0 && at + 4 == body.size()) return true;
    if (body.compare(at, 2, "\r\n") != 0) return false;
    at += 2;
  }
}

// POST [<prefix>]/fault/report: a multipart form of "account",
// "clientVersion", "osInfo" and one "files[]" archive with a file name. The
// "Authorization" value must be a valid access token.
void faultReport(const Request& request, Reply& reply, ServerState& state) {
  // The route is registered without withToken, so the token is checked here, before any of the
  // form is parsed.
  if (authenticate(request, reply, state, false) == nullptr) return;
  const std::string boundary = boundaryOf(request.header("Content-Type"));
  std::vector<FormPart> parts;
  if (boundary.empty() || !parseForm(request.body, boundary, parts)) {
    reply.error(400, "InvalidParameter", "not a multipart form");
    return;
  }
  FaultReport report;
  // Separate flags record that a part was present, so an empty "osInfo" is accepted while a
  // missing one is refused. The strings alone could not tell the two apart.
  bool haveAccount = false, haveVersion = false, haveOs = false, haveFile = false;
  // The parts may come in any order and unknown names are skipped. If a name is repeated, the last
  // part with it wins.
  for (const FormPart& part : parts) {
    if (part.name == "account")
      haveAccount = true, report.account = part.content;
    else if (part.name == "clientVersion")
      haveVersion = true, report.clientVersion = part.content;
    else if (part.name == "osInfo")
      haveOs = true, report.osInfo = part.content;
    else if (part.name == "files[]" && !part.fileName.empty()) {
      // A "files[]" part without a file name does not get here, so such a form counts as
      // incomplete.
      haveFile = true;
      report.fileName = part.fileName;
      report.archive = part.content;
      report.contentType = part.contentType;
    }
  }
  if (!haveAccount || !haveVersion || !haveOs || !haveFile) {
    reply.error(400, "InvalidParameter", "the report form is incomplete");
    return;
  }
  // Stored only once all four parts are there, so the list never has a partial report.
  state.misc.faultReports.push_back(report);
  reply.setStatus(200);
}

}  // namespace

// Handlers that take an Account are wrapped in withToken, which supplies the caller; faultReport
// has no such parameter and is added as it is.
void registerMiscRoutes(Router& router) {
  const std::string ufm = servicePrefix(Service::Ufm);
  const std::string uam = servicePrefix(Service::Uam);
  const std::string cloudapp = servicePrefix(Service::Cloudapp);
  router.add("GET", uam + "/users/{userId}", withToken(userInfo));
  router.add("GET", ufm + "/users/{userId}", withToken(userInfo));
  router.add("GET", ufm + "/regions", withToken(regions));
  router.add("GET", ufm + "/files/{ownerId}/{fileId}/versions", withToken(versions));
  router.add("GET", ufm + "/files/{ownerId}/{fileId}/thumbUrl", withToken(thumbUrl));
  router.add("GET", ufm + "/fileOnline/filetype", withToken(onlineSettings));
  // Three segments follow "/fileOnline" here and one in the route above, so "filetype" cannot be
  // taken for a mode. In this path the file id comes before the owner id, unlike in the "/files"
  // routes.
  router.add("GET", ufm + "/fileOnline/{mode}/{fileId}/{ownerId}", withToken(onlineUri));
  router.add("GET", ufm + "/roles", withToken(permissionRoles));
  router.add("POST", ufm + "/acl", withToken(addAcl));
  router.add("POST", ufm + "/acl/ownerId/{ownerId}", withToken(listAcls));
  router.add("PUT", ufm + "/ownerId/{ownerId}/aclId/{aclId}", withToken(updateAcl));
  router.add("DELETE", ufm + "/ownerId/{ownerId}/aclId/{aclId}", withToken(deleteAcl));
  router.add("GET", ufm + "/permissions/ownerId/{ownerId}/nodeId/{nodeId}/userId/{userId}", withToken(nodePermissions));
  router.add("POST", uam + "/loginStatus", withToken(loginStatus));
  router.add("POST", uam + "/users/switchDevices", withToken(switchDevices));
  router.add("POST", cloudapp + "/fault/report", faultReport);
  // The handler does not read the {prefix} capture, so the three report addresses behave alike.
  router.add("POST", cloudapp + "/{prefix}/fault/report", faultReport);
  router.add("POST", "/fault/report", faultReport);
}

}  // namespace devserver
