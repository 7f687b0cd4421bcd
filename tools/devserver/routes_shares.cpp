// Share, share-link and directory-user routes of the fake cloud server. See
// Sharing.h for the rules the routes keep.
#include <random>
#include <sstream>
#include <vector>

#include "tools/devserver/Routes.h"
#include "tools/devserver/SharingRoutes.h"

namespace devserver {

using jsonbody::int64Member;
using jsonbody::stringMember;
using sharing::ownerAndNode;
using sharing::reachableNode;

// Answers share, share-link and directory-user requests from the lists held in ServerState.
// registerShareRoutes binds each path to a handler, and withToken supplies the calling Account.
// Handlers that act on an owner's node read the ids from the path, then the body if they need one,
// then ask reachableNode; they change state only after these checks, and a failed check has
// already written its error reply. Shares are kept one per owner, node, recipient id and recipient
// type: addStoredShare updates the role of a matching share and appends only when there is none,
// so handlers may repeat a call without making duplicates.
StoredShare& addStoredShare(ServerState& state, int64_t ownerId, int64_t nodeId, int64_t userId,
                            const std::string& type, const std::string& roleName) {
  for (StoredShare& share : state.sharing.shares) {
    // The type belongs to the key because users and groups are looked up in separate tables: user
    // 7 and group 7 are different recipients and may each have a share of the same node.
    if (share.ownerId == ownerId && share.nodeId == nodeId && share.sharedUserId == userId &&
        share.sharedUserType == type) {
      // Sharing again replaces the role and renews the time but keeps the entry's place in the
      // list, so a node shared as "viewer" and then as "editor" still has one share for that
      // recipient.
      share.roleName = roleName;
      share.modifiedAt = filestore::nowMillis(state);
      return share;
    }
  }
  StoredShare share;
  share.ownerId = ownerId;
  share.nodeId = nodeId;
  share.sharedUserId = userId;
  share.sharedUserType = type;
  share.roleName = roleName;
  share.modifiedAt = filestore::nowMillis(state);
  state.sharing.shares.push_back(share);
  // The reference points into the vector, so it holds only until a later push_back or erase on the
  // shares; use it at once or copy it.
  return state.sharing.shares.back();
}

namespace {

// Whether a share reaches the user: shared with the user or a group of theirs.
bool sharedWith(const ServerState& state, const StoredShare& share, int64_t userId) {
  // Membership is looked up at the time of the request, so a change in a group's members changes
  // who the share reaches without touching the share. A share whose group no longer exists reaches
  // nobody.
  if (share.sharedUserType == "group") {
    auto group = state.sharing.groups.find(share.sharedUserId);
    return group != state.sharing.groups.end() && group->second.members.count(userId) != 0;
  }
  // Callers pass the account's cloudUserId, while recipientExists looks the same id up as a key of
  // accounts.users. The key and the cloudUserId of an account must therefore be equal, or a stored
  // share would not reach its user.
  return share.sharedUserId == userId;
}

// Removes the shares of a node that `match` accepts; returns how many.
template <class Match>
size_t removeShares(ServerState& state, int64_t ownerId, int64_t nodeId, Match match) {
  auto& shares = state.sharing.shares;
  size_t before = shares.size();
  // remove_if moves the kept shares to the front in their old order and erase cuts off the rest,
  // so the pages of the remaining shares keep their sequence. References into the vector do not
  // survive this.
  shares.erase(
      std::remove_if(shares.begin(), shares.end(),
                     [&](const StoredShare& s) { return s.ownerId == ownerId && s.nodeId == nodeId && match(s); }),
      shares.end());
  // The difference in size is the number removed; deleteShare and rejectShare turn 0 into a 404,
  // while the deleteSharedUsers handlers ignore it.
  return before - shares.size();
}

// Whether a user or group of that kind and id exists.
bool recipientExists(const ServerState& state, const std::string& type, int64_t id) {
  // Anything but "group" is looked up as a user, so the caller has to check the type first, as
  // putShare does.
  if (type == "group") return state.sharing.groups.count(id) != 0;
  return state.accounts.users.count(id) != 0;
}

// The share as an entry of the share lists.
Json::Value shareValue(const ServerState& state, const StoredShare& share) {
  // Names, sizes and logins are looked up for each reply and not stored with the share, so a
  // renamed node or user shows its new name. The explicit Json::Int64 casts pick one Json::Value
  // constructor; a bare int64_t can be ambiguous where it is not the library's own 64-bit type.
  Json::Value v(Json::objectValue);
  v["nodeId"] = Json::Int64(share.nodeId);
  v["inodeId"] = Json::Int64(share.nodeId);
  v["ownerId"] = Json::Int64(share.ownerId);
  v["ownerName"] = sharing::userName(state, share.ownerId);
  v["sharedUserId"] = Json::Int64(share.sharedUserId);
  v["sharedUserType"] = share.sharedUserType;
  v["roleName"] = share.roleName;
  v["modifiedAt"] = Json::Int64(share.modifiedAt);
  // The share's owner is reported as the one who modified it, also when another account with
  // access to the node made the change.
  v["modifiedBy"] = Json::Int64(share.ownerId);
  v["status"] = 0;
  // A recipient that no longer exists leaves out the name fields, while its id and type stay in
  // the entry.
  if (share.sharedUserType == "group") {
    auto group = state.sharing.groups.find(share.sharedUserId);
    if (group != state.sharing.groups.end()) v["sharedUserName"] = group->second.name;
  } else {
    auto user = state.accounts.users.find(share.sharedUserId);
    if (user != state.accounts.users.end()) {
      v["sharedUserName"] = user->second.name;
      v["sharedUserLoginName"] = user->second.loginName;
      v["sharedUserDescription"] = user->second.email;
    }
  }
  auto node = state.files.nodes.find(share.nodeId);
  // The node fields are likewise left out when the node is gone, so a reader has to cope with
  // entries that carry no "name" or "type".
  if (node != state.files.nodes.end()) {
    v["type"] = node->second.type;
    v["name"] = node->second.name;
    v["size"] = Json::Int64(node->second.size);
    if (!node->second.extraType.empty()) v["extraType"] = node->second.extraType;
  }
  return v;
}

// PUT /shareships/{ownerId}/{nodeId}: shares the node with the body's
// "sharedUser" under "roleName" (default "viewer").
void putShare(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0;
  Json::Value body;
  // The || stops at the first failure, so only one check writes an error and the body is not
  // parsed when the path ids are bad.
  if (!ownerAndNode(request, reply, ownerId, nodeId) || !parseJsonBody(request, reply, body)) return;
  if (reachableNode(state, reply, user, ownerId, nodeId) == nullptr) return;
  const Json::Value& shared = body["sharedUser"];
  // The default of -1 lets a missing id fail the same id < 0 test as a negative one.
  const int64_t id = int64Member(shared, "id", -1);
  std::string type = stringMember(shared, "type");
  if (type.empty()) type = "user";
  if (id < 0 || (type != "user" && type != "group")) {
    reply.error(400, "InvalidParameter", "sharedUser needs an id and a type");
    return;
  }
  // This comes after the type check, since recipientExists would treat an unknown type as a user.
  // The error code names the kind that was looked for.
  if (!recipientExists(state, type, id)) {
    reply.error(404, type == "group" ? "NoSuchGroup" : "NoSuchUser", "no such recipient");
    return;
  }
  std::string role = stringMember(body, "roleName");
  // addStoredShare makes the request repeatable: a second PUT for the same recipient only changes
  // the role. Without a "roleName" that second PUT sets the role back to "viewer".
  addStoredShare(state, ownerId, nodeId, id, type, role.empty() ? "viewer" : role);
}

// DELETE /shareships/{ownerId}/{nodeId}[?userId=&type=]: takes one
// recipient, or every recipient, off the node's share.
void deleteShare(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0;
  if (!ownerAndNode(request, reply, ownerId, nodeId)) return;
  if (reachableNode(state, reply, user, ownerId, nodeId) == nullptr) return;
  size_t removed = 0;
  // The presence of the parameter decides, not its value: "userId=" goes to the id parser and does
  // not fall through to removing every recipient.
  if (request.hasQueryParam("userId")) {
    int64_t userId = 0;
    if (!filestore::parseId(request.queryParam("userId"), userId)) {
      reply.error(400, "InvalidParameter", "bad userId");
      return;
    }
    std::string type = request.queryParam("type");
    // Without a type the id matches both kinds, so userId=7 takes off user 7 and group 7; with
    // type=group only the group goes.
    removed = removeShares(state, ownerId, nodeId, [&](const StoredShare& s) {
      return s.sharedUserId == userId && (type.empty() || s.sharedUserType == type);
    });
  } else {
    removed = removeShares(state, ownerId, nodeId, [](const StoredShare&) { return true; });
  }
  if (removed == 0) reply.error(404, "NoSuchShare", "no such share");
}

// Replies 200 with the count of `shares` and the page of them from `offset`.
void replySharePage(Reply& reply, const ServerState& state, const std::vector<StoredShare>& shares, int64_t offset,
                    int64_t limit) {
  // The filtered list is passed whole because the reply also carries its total count; cutting it
  // to a page beforehand would make the count wrong.
  reply.json(200, sharing::pageValue(shares, offset, limit, "contents",
                                     [&](const StoredShare& s) { return shareValue(state, s); }));
}

// GET /shareships/{ownerId}/{nodeId}?offset=&limit=: one page of the
// node's shares.
void listShares(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0, offset = 0, limit = 0;
  if (!ownerAndNode(request, reply, ownerId, nodeId)) return;
  // Both numbers are checked before the node is looked up, so a request with a bad offset and an
  // unreachable node gets the 400.
  if (!filestore::parseId(request.queryParam("offset"), offset) ||
      !filestore::parseId(request.queryParam("limit"), limit) || offset < 0 || limit < 0) {
    reply.error(400, "InvalidParameter", "bad offset or limit");
    return;
  }
  if (reachableNode(state, reply, user, ownerId, nodeId) == nullptr) return;
  std::vector<StoredShare> shares;
  for (const StoredShare& s : state.sharing.shares)
    if (s.ownerId == ownerId && s.nodeId == nodeId) shares.push_back(s);
  replySharePage(reply, state, shares, offset, limit);
}

// POST /shares/received: the shares that reach the caller, filtered by the
// keyword on the node name.
void receivedShares(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  int64_t offset = 0, limit = 0;
  sharing::pagingOf(body, offset, limit);
  const std::string keyword = stringMember(body, "keyword");
  std::vector<StoredShare> shares;
  for (const StoredShare& s : state.sharing.shares) {
    // Each share is judged by itself, so a node shared with the caller directly and also through a
    // group appears twice, once per share.
    if (!sharedWith(state, s, user.cloudUserId)) continue;
    auto node = state.files.nodes.find(s.nodeId);
    // A share whose node is gone is matched as if the node had an empty name, so it is not dropped
    // merely for the missing node. distributedShares skips such nodes instead.
    if (!sharing::containsNoCase(node == state.files.nodes.end() ? "" : node->second.name, keyword)) continue;
    shares.push_back(s);
  }
  replySharePage(reply, state, shares, offset, limit);
}

// POST /shares/distributed: the caller's nodes that are shared, once each.
void distributedShares(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  int64_t offset = 0, limit = 0;
  sharing::pagingOf(body, offset, limit);
  const std::string keyword = stringMember(body, "keyword");
  std::vector<int64_t> nodes;
  for (const StoredShare& s : state.sharing.shares) {
    // A node already collected is skipped, so a node shared with three users takes one place in
    // the list and counts once in the total. Nodes stay in the order in which their first share
    // was stored.
    if (s.ownerId != user.cloudUserId || std::find(nodes.begin(), nodes.end(), s.nodeId) != nodes.end()) continue;
    auto node = state.files.nodes.find(s.nodeId);
    // Skipping missing nodes also protects the lookup below: nodes[id] would insert a blank node
    // for an id that is not there.
    if (node == state.files.nodes.end() || !sharing::containsNoCase(node->second.name, keyword)) continue;
    nodes.push_back(s.nodeId);
  }
  reply.json(200, sharing::pageValue(nodes, offset, limit, "contents", [&](int64_t id) {
               const StoredNode& node = state.files.nodes[id];
               Json::Value v(Json::objectValue);
               v["nodeId"] = Json::Int64(node.id);
               v["type"] = node.type;
               v["name"] = node.name;
               v["size"] = Json::Int64(node.size);
               if (!node.extraType.empty()) v["extraType"] = node.extraType;
               return v;
             }));
}

// DELETE /share/reject/{ownerId}/{nodeId}: the caller leaves a share made
// with them.
void rejectShare(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0;
  if (!ownerAndNode(request, reply, ownerId, nodeId)) return;
  // reachableNode is not asked here, because the caller is the recipient and not someone acting
  // for the owner; the match on their own id limits what can be removed. Shares made with a group
  // stay, since removing one would take the node from all its members, so a caller reached only
  // through a group gets the 404.
  size_t removed = removeShares(state, ownerId, nodeId, [&](const StoredShare& s) {
    return s.sharedUserType == "user" && s.sharedUserId == user.cloudUserId;
  });
  if (removed == 0) reply.error(404, "NoSuchShare", "no such share");
}

// DELETE /deleteSharedUsers/{ownerId}/{nodeId}[?userId=a,b&type=t]: takes
// the listed users, or everybody, off the node's share.
void deleteSharedUsers(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0;
  if (!ownerAndNode(request, reply, ownerId, nodeId)) return;
  if (reachableNode(state, reply, user, ownerId, nodeId) == nullptr) return;
  // Leaving out userId means everybody, and unlike deleteShare this is no error when the node has
  // no shares.
  if (!request.hasQueryParam("userId")) {
    removeShares(state, ownerId, nodeId, [](const StoredShare&) { return true; });
    return;
  }
  std::vector<int64_t> ids;
  std::stringstream list(request.queryParam("userId"));
  // The whole list is parsed before anything is removed, so "5,x" fails without taking user 5 off.
  // A trailing comma adds no item: "5," gives just 5. A present but empty userId gives an empty
  // list, which removes nothing.
  for (std::string item; std::getline(list, item, ',');) {
    int64_t id = 0;
    if (!filestore::parseId(item, id)) {
      reply.error(400, "InvalidParameter", "bad userId");
      return;
    }
    ids.push_back(id);
  }
  std::string type = request.queryParam("type");
  removeShares(state, ownerId, nodeId, [&](const StoredShare& s) {
    return std::find(ids.begin(), ids.end(), s.sharedUserId) != ids.end() && (type.empty() || s.sharedUserType == type);
  });
}

// DELETE <ufm>share/ShareAPI/deleteSharedUsers/{ownerId}/{nodeId} (the
// path the client joins to the base address without a "/"): takes everybody
// off the node's share.
void deleteAllSharedUsers(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0;
  if (!ownerAndNode(request, reply, ownerId, nodeId)) return;
  if (reachableNode(state, reply, user, ownerId, nodeId) == nullptr) return;
  removeShares(state, ownerId, nodeId, [](const StoredShare&) { return true; });
}

// PUT /addShares/{ownerId}/{nodeId} {"roleName","sharedUserIds":"a,b"}:
// shares the node with the listed users; nothing is added when one is unknown.
void addShares(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0;
  Json::Value body;
  if (!ownerAndNode(request, reply, ownerId, nodeId) || !parseJsonBody(request, reply, body)) return;
  if (reachableNode(state, reply, user, ownerId, nodeId) == nullptr) return;
  std::vector<int64_t> ids;
  std::stringstream list(stringMember(body, "sharedUserIds"));
  // Every id is parsed and looked up before the first share is added; this is what keeps a failed
  // request from sharing with half the list.
  for (std::string item; std::getline(list, item, ',');) {
    int64_t id = 0;
    if (!filestore::parseId(item, id)) {
      reply.error(400, "InvalidParameter", "bad sharedUserIds");
      return;
    }
    if (state.accounts.users.count(id) == 0) {
      reply.error(404, "NoSuchUser", "no such user");
      return;
    }
    ids.push_back(id);
  }
  std::string role = stringMember(body, "roleName");
  // An id listed twice, as in "5,5", still ends as one share, because the second addStoredShare
  // finds the first. An empty list adds nothing and is not an error.
  for (int64_t id : ids) addStoredShare(state, ownerId, nodeId, id, "user", role.empty() ? "viewer" : role);
}

// ---- share links ----

// Returns a new link code.
std::string newLinkCode(ServerState& state) {
  static const char kLetters[] = "abcdefghijkmnpqrstuvwxyz23456789";
  // The generator is seeded from the next id, so each call uses up one id and the same sequence of
  // ids gives the same codes again.
  std::mt19937_64 random(static_cast<uint64_t>(state.nextId()) * 2654435761u);
  std::string code;
  // The generator lives outside the loop, so a code already in use is followed by ten fresh draws;
  // seeding it inside from the same value would repeat the taken code for ever.
  do {
    code.clear();
    // The sizeof counts the terminating zero, hence the - 1: 33 bytes leave 32 characters, with
    // indexes 0 to 31. The set leaves out l, o, 0 and 1, which are easily confused when read.
    for (int i = 0; i < 10; ++i) code += kLetters[random() % (sizeof(kLetters) - 1)];
  } while (state.sharing.links.count(code) != 0);
  return code;
}

// The link as the server's link object (both reader forms).
Json::Value linkValue(const Request& request, const ServerState& state, const StoredLink& link) {
  Json::Value v(Json::objectValue);
  v["id"] = link.code;
  v["iNodeId"] = Json::Int64(link.nodeId);
  v["nodeId"] = Json::Int64(link.nodeId);
  v["ownedBy"] = Json::Int64(link.ownerId);
  // The address is put together from the request's origin for each reply and is not stored, so a
  // link stays usable when the server is reached at another address or port.
  v["url"] = request.serverOrigin + "/p/" + link.code;
  v["plainAccessCode"] = link.plainAccessCode;
  v["accessCodeMode"] = link.accessCodeMode;
  v["role"] = link.role;
  v["effectiveAt"] = Json::Int64(link.effectiveAt);
  v["expireAt"] = Json::Int64(link.expireAt);
  v["createdAt"] = Json::Int64(link.createdAt);
  v["modifiedAt"] = Json::Int64(link.modifiedAt);
  v["createdBy"] = Json::Int64(link.createdBy);
  v["modifiedBy"] = Json::Int64(link.modifiedBy);
  v["creator"] = sharing::userName(state, link.createdBy);
  v["downLoadTimes"] = Json::Int64(link.downLoadTimes);
  v["downLoadRealTimes"] = Json::Int64(0);
  // The array is set before the loop so that a link without identities replies [] and not a
  // missing or null member.
  v["identities"] = Json::Value(Json::arrayValue);
  for (const std::string& identity : link.identities) {
    Json::Value entry(Json::objectValue);
    entry["identity"] = identity;
    v["identities"].append(entry);
  }
  return v;
}

// Copies the settings a link body carries into the link.
void applyLinkBody(const Json::Value& body, StoredLink& link) {
  // Each member is copied only when the body has it, so the same function fills a new link and
  // changes an old one: a PUT with just "role" leaves the access code and the times alone. Code,
  // owner, node and creator are not read from the body, so a client cannot change them here.
  if (body.isMember("plainAccessCode")) link.plainAccessCode = stringMember(body, "plainAccessCode");
  if (body.isMember("accessCodeMode")) link.accessCodeMode = stringMember(body, "accessCodeMode");
  if (body.isMember("role")) link.role = stringMember(body, "role");
  if (body.isMember("access")) link.access = stringMember(body, "access");
  if (body.isMember("effectiveAt")) link.effectiveAt = int64Member(body, "effectiveAt");
  if (body.isMember("expireAt")) link.expireAt = int64Member(body, "expireAt");
  if (body.isMember("downLoadTimes")) link.downLoadTimes = int64Member(body, "downLoadTimes");
  // The list is replaced as a whole, not merged: an empty array clears it, while a missing member
  // or one that is not an array keeps the old list.
  if (body["identities"].isArray()) {
    link.identities.clear();
    for (const Json::Value& entry : body["identities"]) link.identities.push_back(stringMember(entry, "identity"));
  }
}

// Finds the link a request names: by "linkCode" when given, else the
// node's oldest link. Null when none.
StoredLink* findLink(const Request& request, ServerState& state, int64_t ownerId, int64_t nodeId) {
  StoredLink* found = nullptr;
  // A present but empty linkCode still counts as a search by code, so it does not fall back to the
  // oldest link.
  const bool byCode = request.hasQueryParam("linkCode");
  const std::string code = request.queryParam("linkCode");
  for (auto& entry : state.sharing.links) {
    StoredLink& link = entry.second;
    if (link.ownerId != ownerId || link.nodeId != nodeId) continue;
    if (byCode && link.code != code) continue;
    // Links are stored under their code, which says nothing about age, so the lowest seq decides.
    // With links of seq 12, 8 and 15 the one with 8 is returned.
    if (found == nullptr || link.seq < found->seq) found = &link;
  }
  // The pointer leads to the stored link itself, so modifyLink's changes take effect without
  // writing the link back; it must not be used after that link is erased.
  return found;
}

// GET /links/{ownerId}/{nodeId}[?linkCode=]
void getLink(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0;
  if (!ownerAndNode(request, reply, ownerId, nodeId)) return;
  if (reachableNode(state, reply, user, ownerId, nodeId) == nullptr) return;
  StoredLink* link = findLink(request, state, ownerId, nodeId);
  if (link == nullptr) {
    reply.error(404, "NoSuchLink", "the node has no such link");
    return;
  }
  reply.json(200, linkValue(request, state, *link));
}

// POST /links/{ownerId}/{nodeId}: creates a link (201).
void createLink(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0;
  Json::Value body;
  if (!ownerAndNode(request, reply, ownerId, nodeId) || !parseJsonBody(request, reply, body)) return;
  if (reachableNode(state, reply, user, ownerId, nodeId) == nullptr) return;
  StoredLink link;
  // The code and seq each take an id of their own from nextId; seq is the one that findLink and
  // nodeLinks order by.
  link.code = newLinkCode(state);
  link.seq = state.nextId();
  link.ownerId = ownerId;
  link.nodeId = nodeId;
  link.createdAt = link.modifiedAt = filestore::nowMillis(state);
  link.createdBy = link.modifiedBy = user.cloudUserId;
  // The body is applied after the server's own fields and before the link is stored, so the stored
  // copy and the reply below show the same settings.
  applyLinkBody(body, link);
  state.sharing.links[link.code] = link;
  reply.json(201, linkValue(request, state, link));
}

// PUT /links/{ownerId}/{nodeId}[?linkCode=]: changes a link.
void modifyLink(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0;
  Json::Value body;
  if (!ownerAndNode(request, reply, ownerId, nodeId) || !parseJsonBody(request, reply, body)) return;
  if (reachableNode(state, reply, user, ownerId, nodeId) == nullptr) return;
  StoredLink* link = findLink(request, state, ownerId, nodeId);
  if (link == nullptr) {
    reply.error(404, "NoSuchLink", "the node has no such link");
    return;
  }
  applyLinkBody(body, *link);
  link->modifiedAt = filestore::nowMillis(state);
  link->modifiedBy = user.cloudUserId;
  reply.json(200, linkValue(request, state, *link));
}

// DELETE /links/{ownerId}/{nodeId}[?linkCode=&type=]: deletes the named
// link, or every link of the node.
void deleteLink(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0;
  if (!ownerAndNode(request, reply, ownerId, nodeId)) return;
  if (reachableNode(state, reply, user, ownerId, nodeId) == nullptr) return;
  const bool byCode = request.hasQueryParam("linkCode");
  const std::string code = request.queryParam("linkCode");
  size_t removed = 0;
  for (auto it = state.sharing.links.begin(); it != state.sharing.links.end();) {
    const StoredLink& link = it->second;
    // As in findLink, an empty linkCode is still a search by code, so "linkCode=" does not delete
    // every link of the node.
    if (link.ownerId == ownerId && link.nodeId == nodeId && (!byCode || link.code == code)) {
      // erase returns the next position, and only the other branch advances the iterator;
      // advancing in both would skip an entry or use an erased one.
      it = state.sharing.links.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed == 0) reply.error(404, "NoSuchLink", "the node has no such link");
}

// GET /nodes/{ownerId}/{nodeId}/links: every link of the node.
void nodeLinks(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0;
  if (!ownerAndNode(request, reply, ownerId, nodeId)) return;
  if (reachableNode(state, reply, user, ownerId, nodeId) == nullptr) return;
  // The pointers avoid copying the links and stay good because nothing changes the link table
  // before the reply is built.
  std::vector<const StoredLink*> links;
  for (const auto& entry : state.sharing.links)
    if (entry.second.ownerId == ownerId && entry.second.nodeId == nodeId) links.push_back(&entry.second);
  // Sorted by seq, the first entry is the link that getLink returns when no linkCode is given.
  std::sort(links.begin(), links.end(), [](const StoredLink* a, const StoredLink* b) { return a->seq < b->seq; });
  Json::Value value(Json::objectValue);
  value["totalCount"] = Json::Int64(links.size());
  value["links"] = Json::Value(Json::arrayValue);
  for (const StoredLink* link : links) value["links"].append(linkValue(request, state, *link));
  reply.json(200, value);
}

// POST /links/items {"ownedBy", "offset", "limit", ...}: one page of the
// owner's nodes that have links, folders first.
void nodesWithLinks(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  const int64_t ownerId = int64Member(body, "ownedBy", -1);
  if (!mayReachOwner(state, user, ownerId)) {
    reply.error(403, "Forbidden", "no access to this owner");
    return;
  }
  std::map<int64_t, int64_t> counts;  // node id -> links
  for (const auto& entry : state.sharing.links)
    if (entry.second.ownerId == ownerId) ++counts[entry.second.nodeId];
  std::vector<int64_t> ordered;
  // Two passes over the same counts put type 0, the folders, before type 1, the files, each group
  // by rising node id. Links whose node is gone or has another type are not listed.
  for (int kind : {0, 1})
    for (const auto& c : counts) {
      auto node = state.files.nodes.find(c.first);
      if (node != state.files.nodes.end() && node->second.type == kind) ordered.push_back(c.first);
    }
  Json::Value value(Json::objectValue);
  value["totalCount"] = Json::Int64(ordered.size());
  value["folders"] = Json::Value(Json::arrayValue);
  value["files"] = Json::Value(Json::arrayValue);
  // One page runs across both groups: with 3 folders and 4 files, offset 2 and limit 3 give the
  // last folder and the first two files, and totalCount stays 7.
  for (int64_t id : sharing::page(ordered, int64Member(body, "offset"), int64Member(body, "limit", 100))) {
    // The id was found in the node table above, so the [] here and on counts reads an existing
    // entry and adds none.
    const StoredNode& node = state.files.nodes[id];
    Json::Value v(Json::objectValue);
    v["id"] = Json::Int64(node.id);
    v["type"] = node.type;
    v["name"] = node.name;
    v["size"] = Json::Int64(node.size);
    v["linkCount"] = Json::Int64(counts[id]);
    if (!node.extraType.empty()) v["extraType"] = node.extraType;
    value[node.type == 0 ? "folders" : "files"].append(v);
  }
  reply.json(200, value);
}

// PUT /link/{ownerId}/{nodeId}/sendemail {"emails","linkUrl"}: records the mail.
void mailLink(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0;
  Json::Value body;
  if (!ownerAndNode(request, reply, ownerId, nodeId) || !parseJsonBody(request, reply, body)) return;
  if (reachableNode(state, reply, user, ownerId, nodeId) == nullptr) return;
  if (stringMember(body, "linkUrl").empty()) {
    reply.error(400, "InvalidParameter", "linkUrl missing");
    return;
  }
  // The body is kept as the raw text received, once the linkUrl check has passed; nothing is sent,
  // and "emails" is not looked at.
  state.sharing.sentLinkMails.push_back(request.body);
}

// POST /links/node: the link named by "linkCode" (query or body); 400 when
// the request names none.
void linkByCode(const Request& request, Reply& reply, ServerState& state, Account&) {
  std::string code = request.queryParam("linkCode");
  if (code.empty()) {
    Json::Value body;
    // parseJsonBody writes its own error into the reply it is given. The scratch reply catches
    // that, so a request with neither a query code nor a readable body ends in the single "no link
    // code" error below.
    Reply scratch;
    if (parseJsonBody(request, scratch, body)) code = stringMember(body, "linkCode");
  }
  if (code.empty()) {
    reply.error(400, "InvalidParameter", "no link code");
    return;
  }
  auto found = state.sharing.links.find(code);
  if (found == state.sharing.links.end()) {
    reply.error(404, "NoSuchLink", "no such link");
    return;
  }
  reply.json(200, linkValue(request, state, found->second));
}

// ---- directory users ----

// The account as an entry of a user search.
Json::Value userValue(const Account& account) {
  Json::Value v(Json::objectValue);
  v["cloudUserId"] = Json::Int64(account.cloudUserId);
  v["loginName"] = account.loginName;
  v["name"] = account.name;
  v["email"] = account.email;
  v["domain"] = account.domain;
  // The description, region, quota, usage and status are fixed values, the same for every account,
  // and do not reflect what the user has stored.
  v["description"] = "";
  v["accountId"] = Json::Int64(account.accountId);
  v["regionId"] = 0;
  v["spaceQuota"] = Json::Int64(-1);
  v["spaceUsed"] = Json::Int64(0);
  v["status"] = "enable";
  return v;
}

// POST uam /users/ldapuser {"loginName"}: 201 with a new account's id, or
// 200 with the id of the account that exists already.
void createLdapUser(const Request& request, Reply& reply, ServerState& state, Account&) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  const std::string loginName = stringMember(body, "loginName");
  if (loginName.empty()) {
    reply.error(400, "InvalidParameter", "loginName missing");
    return;
  }
  Json::Value value(Json::objectValue);
  // The lookup comes first so that repeating the request returns the same id with 200 and does not
  // create a second account for the login name.
  if (Account* existing = findAccountByName(state, loginName)) {
    value["cloudUserId"] = Json::Int64(existing->cloudUserId);
    reply.json(200, value);
    return;
  }
  // A directory user logs in through the directory: no password here.
  Account& created = addAccount(state, loginName, std::string());
  value["cloudUserId"] = Json::Int64(created.cloudUserId);
  reply.json(201, value);
}

// POST uam /users/search {"keyword","limit",...}: the accounts whose login
// name or name holds the keyword.
void searchUsers(const Request& request, Reply& reply, ServerState& state, Account&) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  const std::string keyword = stringMember(body, "keyword");
  if (keyword.empty()) {
    reply.error(400, "InvalidParameter", "keyword missing");
    return;
  }
  const int64_t limit = int64Member(body, "limit", 100);
  Json::Value value(Json::objectValue);
  value["users"] = Json::Value(Json::arrayValue);
  for (const auto& entry : state.accounts.users) {
    // The limit is tested before each account, so limit 0 gives an empty list and a negative limit
    // means no limit. The search stops once the list is full, and the reply does not tell whether
    // more accounts match.
    if (limit >= 0 && value["users"].size() >= static_cast<Json::ArrayIndex>(limit)) break;
    const Account& account = entry.second;
    if (sharing::containsNoCase(account.loginName, keyword) || sharing::containsNoCase(account.name, keyword))
      value["users"].append(userValue(account));
  }
  reply.json(200, value);
}

}  // namespace

void registerShareRoutes(Router& router) {
  const std::string uam = servicePrefix(Service::Uam);
  const std::string ufm = servicePrefix(Service::Ufm);

  router.add("POST", uam + "/users/ldapuser", withToken(createLdapUser));
  router.add("POST", uam + "/users/search", withToken(searchUsers));

  router.add("PUT", ufm + "/shareships/{ownerId}/{nodeId}", withToken(putShare));
  router.add("DELETE", ufm + "/shareships/{ownerId}/{nodeId}", withToken(deleteShare));
  router.add("GET", ufm + "/shareships/{ownerId}/{nodeId}", withToken(listShares));
  router.add("POST", ufm + "/shares/received", withToken(receivedShares));
  router.add("POST", ufm + "/shares/distributed", withToken(distributedShares));
  router.add("DELETE", ufm + "/share/reject/{ownerId}/{nodeId}", withToken(rejectShare));
  router.add("DELETE", ufm + "/deleteSharedUsers/{ownerId}/{nodeId}", withToken(deleteSharedUsers));
  // The missing "/" before "share" is intended: the client joins the path that way, and adding the
  // slash would leave its request without a route.
  router.add("DELETE", ufm + "share/ShareAPI/deleteSharedUsers/{ownerId}/{nodeId}", withToken(deleteAllSharedUsers));
  router.add("PUT", ufm + "/addShares/{ownerId}/{nodeId}", withToken(addShares));

  // "items" and "node" are single segments after /links, while the patterns below have two, so
  // these POST routes do not compete with createLink's.
  router.add("POST", ufm + "/links/items", withToken(nodesWithLinks));
  router.add("POST", ufm + "/links/node", withToken(linkByCode));
  router.add("GET", ufm + "/links/{ownerId}/{nodeId}", withToken(getLink));
  router.add("POST", ufm + "/links/{ownerId}/{nodeId}", withToken(createLink));
  router.add("PUT", ufm + "/links/{ownerId}/{nodeId}", withToken(modifyLink));
  router.add("DELETE", ufm + "/links/{ownerId}/{nodeId}", withToken(deleteLink));
  router.add("GET", ufm + "/nodes/{ownerId}/{nodeId}/links", withToken(nodeLinks));
  router.add("PUT", ufm + "/link/{ownerId}/{nodeId}/sendemail", withToken(mailLink));
}

}  // namespace devserver
