// File and folder routes of the fake cloud server: node objects, delete,
// rename, move, copy, sync status, folder creation, node paths, permissions,
// lookup by parent and name, listing pages, search, zip listings and
// extraction, download addresses with ranges, PDF sizes, download counters,
// metadata downloads and mails. See FileStore.h for the store.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <json/json.h>

#include "tools/devserver/Accounts.h"
#include "tools/devserver/FileStore.h"
#include "tools/devserver/Routes.h"
#include "tools/devserver/ServerState.h"

namespace devserver {

// The role of the share of `nodeId` (or of a folder above it) of `ownerId`
// with the user `userId`; "" when there is none.
std::string filestore::sharedRoleOf(ServerState& state, int64_t ownerId, int64_t nodeId, int64_t userId) {
  // The walk starts at the node itself and goes up by parent, so the nearest share wins: with a
  // share on folder 5 and another on file 9 inside it, asking for 9 gives the role of the share on
  // 9. Root, id 0, ends the loop and is never looked up as shared. The hop limit ends the walk
  // even if parent links form a circle.
  for (int hops = 0; nodeId != 0 && hops < 10000; ++hops) {
    for (const StoredShare& share : state.sharing.shares) {
      if (share.ownerId == ownerId && share.nodeId == nodeId && share.sharedUserType == "user" &&
          share.sharedUserId == userId)
        return share.roleName;
    }
    // The shares of an id are compared before its node is looked up, so a share can match although
    // the node is no longer stored; only the climb to the parent needs the node.
    const StoredNode* node = findNode(state, ownerId, nodeId);
    if (node == nullptr) break;
    nodeId = node->parent;
  }
  return std::string();
}

namespace {

using filestore::findChild;
using filestore::findNode;
using filestore::folderExists;
using filestore::lowerCase;
using filestore::nodeValue;
using filestore::ownerAccess;
using filestore::parseId;
using jsonbody::int64Member;
using jsonbody::stringMember;

// Parses a body that may be empty (an empty body gives an empty object).
bool optionalJsonBody(const Request& request, Reply& reply, Json::Value& out) {
  // An empty body counts as blank because all_of is true for an empty range. NUL bytes count as
  // blank too, and the cast is needed because isspace is undefined for negative char values.
  bool blank = std::all_of(request.body.begin(), request.body.end(),
                           [](char c) { return c == '\0' || std::isspace(static_cast<unsigned char>(c)); });
  // The result is an empty object rather than null, so callers read their optional members from it
  // in the same way as from a parsed body and get the defaults.
  if (blank) {
    out = Json::Value(Json::objectValue);
    return true;
  }
  return parseJsonBody(request, reply, out);
}

// The kind of node a path addresses: "files" 1, "folders" 0.
int kindOf(const Request& request) { return request.param("kind") == "folders" ? 0 : 1; }

// Reads owner and node of a node path and finds the node; fills `reply` and
// returns null when refused or missing.
StoredNode* nodeOfPath(const Request& request, Reply& reply, ServerState& state, const Account& user,
                       int64_t& ownerId) {
  // Access is settled before the id is parsed or looked up, so a caller without access to the
  // owner gets that refusal whether or not the node exists.
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return nullptr;
  int64_t nodeId = 0;
  int kind = kindOf(request);
  // The kind takes part in the lookup: a file's id under "/folders/" is not found and answers
  // "NoSuchFolder". An id that does not parse ends in the same 404 as an unknown one.
  StoredNode* node = parseId(request.param("nodeId"), nodeId) ? findNode(state, ownerId, nodeId, kind) : nullptr;
  if (node == nullptr) reply.error(404, kind == 0 ? "NoSuchFolder" : "NoSuchFile", "no such node");
  return node;
}

void answerNode(Reply& reply, int status, const StoredNode& node) {
  Json::Value value;
  nodeValue(node, value);
  reply.json(status, value);
}

// Whether `ancestor` is `id` or one of its parents.
bool isWithin(ServerState& state, int64_t id, int64_t ancestor) {
  // Root is not a stored node and the loop stops at id 0, so an `ancestor` of 0 gives false for
  // every id. Callers that mean the whole tree must test for 0 themselves, as metadata does, and a
  // move to the root is not mistaken for a move into the node itself.
  for (int depth = 0; id != 0 && depth < 10000; ++depth) {
    if (id == ancestor) return true;
    auto found = state.files.nodes.find(id);
    if (found == state.files.nodes.end()) return false;
    id = found->second.parent;
  }
  return false;
}

// Returns the ids of the node and all its descendants.
std::vector<int64_t> subtree(ServerState& state, int64_t root) {
  // `root` must be in the store, because operator[] below would otherwise insert an empty node
  // while the map is being walked.
  std::vector<int64_t> ids{root};
  // The list is its own work queue: children are appended while the loop advances, level by level,
  // so a parent comes before what lies in it. Access is by index because push_back may move the
  // vector's storage. For a folder 1 holding 2 and 3, with 4 inside 2, the result is 1, 2, 3, 4 if
  // the store yields ids in rising order.
  for (size_t i = 0; i < ids.size(); ++i) {
    for (const auto& entry : state.files.nodes)
      if (entry.second.parent == ids[i] && entry.second.ownerId == state.files.nodes[root].ownerId)
        ids.push_back(entry.first);
  }
  return ids;
}

// A free name for `name` in the folder: "name", "name(1)", "name(2)", ...
std::string freeName(ServerState& state, int64_t ownerId, int64_t parent, const std::string& name) {
  if (findChild(state, ownerId, parent, name) == nullptr) return name;
  // The number goes before the last extension only: "photo.jpg" becomes "photo(1).jpg" and
  // "a.tar.gz" becomes "a.tar(1).gz". A name without a dot, or with its only dot in front, is all
  // stem, so ".profile" becomes ".profile(1)".
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  // Counting starts at 1 on every call and takes the first gap: with "a.txt", "a(1).txt" and
  // "a(3).txt" present, "a.txt" gives "a(2).txt". Nothing is reserved, so the caller must store
  // the node before it asks for another name in the same folder.
  for (int n = 1;; ++n) {
    std::string candidate = stem + "(" + std::to_string(n) + ")" + ext;
    if (findChild(state, ownerId, parent, candidate) == nullptr) return candidate;
  }
}

// GET /{kind}/{ownerId}/{nodeId}; folder 0 is the owner's root.
void getNode(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0;
  // The root has no entry in the store, so it is answered from a node built here and must be
  // handled before nodeOfPath, which only knows stored nodes. Only the "folders" kind has this
  // case; "files" with id 0 takes the normal lookup.
  if (kindOf(request) == 0 && request.param("nodeId") == "0") {
    if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return;
    StoredNode root;
    root.ownerId = ownerId;
    root.type = 0;
    root.versions = 0;
    answerNode(reply, 200, root);
    return;
  }
  if (StoredNode* node = nodeOfPath(request, reply, state, user, ownerId)) answerNode(reply, 200, *node);
}

// DELETE /{kind}/{ownerId}/{nodeId}: removes the node and everything below it.
void deleteNode(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0;
  StoredNode* node = nodeOfPath(request, reply, state, user, ownerId);
  if (node == nullptr) return;
  // The ids are collected in full before the first erase, since `node` itself goes with the first
  // one and must not be read after that. Working from ids rather than pointers also keeps the rest
  // of the loop independent of what has been erased.
  for (int64_t id : subtree(state, node->id)) {
    auto found = state.files.nodes.find(id);
    if (found == state.files.nodes.end()) continue;
    // The content has to go while the entry still exists, because the entry holds the only list of
    // its files used here. Both lock tables are keyed by node id and are cleared along with it.
    filestore::removeContent(found->second.contentFiles);
    state.files.fileLocks.erase(id);
    state.files.editLocks.erase(id);
    state.files.nodes.erase(found);
  }
  reply.setStatus(200);
}

// PUT /{kind}/{ownerId}/{nodeId}: renames ("name") or sets the sync status
// ("syncStatus") of a node.
void updateNode(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0;
  StoredNode* node = nodeOfPath(request, reply, state, user, ownerId);
  if (node == nullptr) return;
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  // A boolean "syncStatus" takes precedence: a "name" in the same body is then ignored, and the
  // modification time and user stay as they were.
  if (body["syncStatus"].isBool()) {
    node->isSync = body["syncStatus"].asBool();
    answerNode(reply, 200, *node);
    return;
  }
  std::string name = stringMember(body, "name");
  // Both separators are refused, so a name is always one path segment and a rename cannot express
  // a move.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    reply.error(400, "InvalidParameter", "bad name");
    return;
  }
  StoredNode* same = findChild(state, ownerId, node->parent, name);
  // Finding the node itself is no clash, so renaming to the present name succeeds and still
  // updates the modification time.
  if (same != nullptr && same != node) {
    reply.error(409, "RepeatNameConflict", "the name exists in this folder");
    return;
  }
  node->name = name;
  node->modifiedAt = filestore::nowMillis(state);
  node->modifiedBy = user.cloudUserId;
  answerNode(reply, 200, *node);
}

// Reads the target of a move or copy; fills `reply` and returns false when refused.
bool readTarget(const Request& request, Reply& reply, ServerState& state, Account& user, int64_t& destOwner,
                int64_t& destParent, bool& autoRename) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return false;
  // The default of -1 turns a missing member into a 400, while 0 stays valid for `destParent`
  // because it stands for the root.
  destParent = int64Member(body, "destParent", -1);
  destOwner = int64Member(body, "destOwnerId", -1);
  autoRename = body["autoRename"].isBool() && body["autoRename"].asBool();
  if (destParent < 0 || destOwner < 0) {
    reply.error(400, "InvalidParameter", "destParent and destOwnerId are required");
    return false;
  }
  // The path's owner was checked by nodeOfPath, but the target owner may be a different one and
  // needs its own check. It comes before the folder lookup, so without access the answer is 403
  // whether or not the folder exists.
  if (!mayReachOwner(state, user, destOwner)) {
    reply.error(403, "Forbidden", "no access to the target owner");
    return false;
  }
  if (!folderExists(state, destOwner, destParent)) {
    reply.error(404, "NoSuchDest", "the target folder does not exist");
    return false;
  }
  return true;
}

// Resolves the name of a node placed in a folder; false (and 409) on a clash
// without automatic renaming.
bool placeName(ServerState& state, Reply& reply, int64_t owner, int64_t parent, const StoredNode& node, bool autoRename,
               std::string& name) {
  StoredNode* same = findChild(state, owner, parent, node.name);
  // Equal ids mean that the node already lies in the target folder under this name. A move to its
  // present place therefore keeps the name and needs no renaming; copyNode switches this exception
  // off by changing the id.
  if (same == nullptr || same->id == node.id) {
    name = node.name;
    return true;
  }
  if (!autoRename) {
    reply.error(409, "RepeatNameConflict", "the name exists in the target folder");
    return false;
  }
  name = freeName(state, owner, parent, node.name);
  return true;
}

// PUT /{kind}/{ownerId}/{nodeId}/move
void moveNode(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, destOwner = 0, destParent = 0;
  bool autoRename = false;
  StoredNode* node = nodeOfPath(request, reply, state, user, ownerId);
  if (node == nullptr || !readTarget(request, reply, state, user, destOwner, destParent, autoRename)) return;
  // Without this test a folder could become its own ancestor and its whole subtree would be cut
  // off from the root. With folder 7 inside folder 3, moving 3 into 7 climbs from 7 to 3 and is
  // refused. It covers the node itself as well, since the climb starts at `destParent`.
  if (destOwner == ownerId && isWithin(state, destParent, node->id)) {
    reply.error(400, "InvalidParameter", "a folder cannot move into itself");
    return;
  }
  // placeName is the last step that can refuse, so a refused move has changed nothing in the
  // store.
  std::string name;
  if (!placeName(state, reply, destOwner, destParent, *node, autoRename, name)) return;
  // The owner changes on every node below as well, because lookups compare the owner of each node.
  // The list is complete before the loop starts, which matters because subtree selects by the very
  // owner that is being changed. Only the moved node gets a new parent; its descendants keep
  // theirs.
  for (int64_t id : subtree(state, node->id)) state.files.nodes[id].ownerId = destOwner;
  node->parent = destParent;
  node->name = name;
  node->modifiedAt = filestore::nowMillis(state);
  answerNode(reply, 200, *node);
}

// Copies one node (and, for a folder, its children) under `parent`. Returns the copy's id.
int64_t copyTree(ServerState& state, const StoredNode& source, int64_t owner, int64_t parent, const std::string& name,
                 int64_t userId) {
  // Starting from the whole source keeps every field not set below, such as the size and type. The
  // id, place, name, times and users are replaced, and a file gets its own content through
  // cloneContent, so deleting one of the two does not take the other's content.
  StoredNode copy = source;
  copy.id = state.nextId();
  copy.ownerId = owner;
  copy.parent = parent;
  copy.name = name;
  copy.createdAt = copy.modifiedAt = filestore::nowMillis(state);
  copy.createdBy = copy.modifiedBy = userId;
  if (source.type == 1) copy.contentFiles = filestore::cloneContent(state, source.contentFiles);
  state.files.nodes[copy.id] = copy;
  if (source.type == 0) {
    // The children are copied out first because each recursive call inserts into the map being
    // walked, and nodes added during the copy must not be picked up as sources. Children keep
    // their names: their new parent was just created and is empty, so no clash can arise.
    std::vector<StoredNode> children;
    for (const auto& entry : state.files.nodes)
      if (entry.second.parent == source.id && entry.second.ownerId == source.ownerId && entry.first != copy.id)
        children.push_back(entry.second);
    for (const StoredNode& child : children) copyTree(state, child, owner, copy.id, child.name, userId);
  }
  return copy.id;
}

// PUT /{kind}/{ownerId}/{nodeId}/copy
void copyNode(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, destOwner = 0, destParent = 0;
  bool autoRename = false;
  StoredNode* node = nodeOfPath(request, reply, state, user, ownerId);
  if (node == nullptr || !readTarget(request, reply, state, user, destOwner, destParent, autoRename)) return;
  // A copy into its own subtree would add nodes below the folder that is being copied, so the
  // target must lie outside it. The check applies only within one owner, since the subtree holds
  // nodes of that owner alone.
  if (destOwner == ownerId && isWithin(state, destParent, node->id)) {
    reply.error(400, "InvalidParameter", "a folder cannot be copied into itself");
    return;
  }
  // The altered id belongs to a local copy that is used for choosing the name only; copyTree gets
  // the stored node, because it finds the children by the real id.
  StoredNode source = *node;
  std::string name;
  // With the real id, placeName would take the source for the copy itself and allow the same name
  // twice in a folder. With -1, copying "a.txt" into its own folder gives 409, or "a(1).txt" with
  // "autoRename".
  source.id = -1;  // a copy never keeps the source's place
  if (!placeName(state, reply, destOwner, destParent, source, autoRename, name)) return;
  int64_t id = copyTree(state, *node, destOwner, destParent, name, user.cloudUserId);
  answerNode(reply, 200, state.files.nodes[id]);
}

// POST /folders/{ownerId}/ : creates a folder (201), or merges with an
// existing folder of that name when "autoMerge" is set (201 with it). 404
// "NoSuchParent" without the parent, 409 for a taken name, 412 beyond the
// owner's node limit.
void createFolder(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return;
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  std::string name = stringMember(body, "name");
  int64_t parent = int64Member(body, "parent");
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    reply.error(400, "InvalidParameter", "bad folder name");
    return;
  }
  if (!folderExists(state, ownerId, parent)) {
    reply.error(404, "NoSuchParent", "the parent folder does not exist");
    return;
  }
  // The taken name is handled before the storage limit, so merging with an existing folder works
  // even when the owner has no room left, as nothing is created. A file of that name is never
  // merged with and gives 409 even with "autoMerge".
  if (StoredNode* same = findChild(state, ownerId, parent, name)) {
    if (same->type == 0 && body["autoMerge"].isBool() && body["autoMerge"].asBool()) {
      answerNode(reply, 201, *same);
      return;
    }
    reply.error(409, "RepeatNameConflict", "the name exists in this folder");
    return;
  }
  const std::string refusal = filestore::storageRefusal(state, ownerId, 1, 0);
  if (!refusal.empty()) {
    reply.error(412, refusal, "the owner's storage limit is reached");
    return;
  }
  int64_t id = addStoredFolder(state, ownerId, parent, name);
  // addStoredFolder is given only the owner, parent and name; the creator and the client's own
  // fields are filled in afterwards through this reference, before the node is answered.
  StoredNode& node = state.files.nodes[id];
  node.createdBy = node.modifiedBy = user.cloudUserId;
  node.contentCreatedAt = int64Member(body, "contentCreatedAt");
  node.contentModifiedAt = int64Member(body, "contentModifiedAt");
  node.extraType = stringMember(body, "extraType");
  answerNode(reply, 201, node);
}

// GET /nodes/{ownerId}/{nodeId}/path : [{"id","name"}, ...] from the top
// folder below the root down to the node. A node in the trash answers the
// path it had: its former folder's path and itself, or 404 "NoSuchParent"
// when that folder is gone.
void nodePath(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return;
  const bool parsed = parseId(request.param("nodeId"), nodeId);
  StoredNode* node = parsed ? findNode(state, ownerId, nodeId) : nullptr;
  // The live nodes are searched first and the trash only for an id that parsed. An unreadable id
  // skips the trash and ends in the 404 below.
  if (node == nullptr && parsed) {
    auto owner = state.trash.nodes.find(ownerId);
    if (owner != state.trash.nodes.end()) {
      auto trashed = owner->second.find(nodeId);
      if (trashed != owner->second.end()) {
        const int64_t parent = trashed->second.node.parent;
        // A former parent of 0 is the root, which always exists though it is not stored, so it
        // must not be looked up.
        if (parent != 0 && findNode(state, ownerId, parent) == nullptr) {
          reply.error(404, "NoSuchParent", "the folder of the trashed node is gone");
          return;
        }
        node = &trashed->second.node;
      }
    }
  }
  if (node == nullptr) {
    reply.error(404, "NoSuchItem", "no such node");
    return;
  }
  std::vector<const StoredNode*> chain;
  // The chain is built from the node upwards. It ends at a node whose parent is the root or whose
  // parent is not found, and the size limit ends it if the links form a circle. For a trashed node
  // only the first link comes from the trash; the folders above are live ones.
  for (const StoredNode* at = node; at != nullptr && chain.size() < 10000;
       at = at->parent == 0 ? nullptr : findNode(state, ownerId, at->parent))
    chain.push_back(at);
  Json::Value value(Json::arrayValue);
  // Reading the chain backwards puts the top folder first: file 9 in folder 5 in folder 2 is
  // collected as 9, 5, 2 and answered as 2, 5, 9.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    Json::Value entry(Json::objectValue);
    entry["id"] = Json::Int64((*it)->id);
    entry["name"] = (*it)->name;
    value.append(entry);
  }
  reply.json(200, value);
}

// GET /permissions/{ownerId}/{nodeId}/{userId} : the user's rights on a node:
// all of them for the owner and the members of a space, those of the role of
// a share of the node (or of a folder above it) with the user, else none.
// The owner, a space member, or the user a share is for may ask.
void permissions(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0, userId = 0;
  if (!parseId(request.param("ownerId"), ownerId) || !parseId(request.param("nodeId"), nodeId) ||
      !parseId(request.param("userId"), userId)) {
    reply.error(400, "InvalidParameter", "bad id");
    return;
  }
  // The role is needed before the access check, because a user without access to the owner may ask
  // only on the strength of a share. That holds for the user's own rights: asking about somebody
  // else needs access to the owner.
  const std::string role = filestore::sharedRoleOf(state, ownerId, nodeId, userId);
  if (!mayReachOwner(state, user, ownerId) && !(user.cloudUserId == userId && !role.empty())) {
    reply.error(403, "Forbidden", "no access to this owner");
    return;
  }
  // Node 0 is accepted unchecked since the root is not stored. No share can match it, so only the
  // owner and space members get rights there.
  if (nodeId != 0 && findNode(state, ownerId, nodeId) == nullptr) {
    reply.error(404, "NoSuchItem", "no such node");
    return;
  }
  auto member = state.files.spaceMembers.find(ownerId);
  // `userId` is the user asked about, not the one asking. The owner id also serves as the key of
  // the member table, so a space is an owner whose members all have full rights.
  bool full = userId == ownerId || (member != state.files.spaceMembers.end() && member->second.count(userId));
  // The pointer stays null for full access and for a role without a record; the rights below are
  // then all 1 or all 0.
  const std::map<std::string, int>* granted = nullptr;
  if (!full && !role.empty()) {
    for (const PermissionRoleRecord& record : state.misc.permissionRoles)
      if (record.name == role) granted = &record.permissions;
  }
  static const char* const keys[] = {"browse", "preview",     "download",   "upload",       "edit",
                                     "delete", "publishLink", "authorize",  "deleteFolder", "deleteFile",
                                     "copy",   "move",        "renameFile", "renameFolder"};
  Json::Value rights(Json::objectValue);
  // All fourteen keys are answered whatever the role holds, and a key the role's record lacks
  // stays 0. A record with only "browse" and "download" set to 1 gives those two as 1 and the
  // other twelve as 0.
  for (const char* key : keys) {
    int value = full ? 1 : 0;
    if (granted != nullptr) {
      auto found = granted->find(key);
      if (found != granted->end()) value = found->second;
    }
    rights[key] = value;
  }
  Json::Value value(Json::objectValue);
  value["permission"] = rights;
  reply.json(200, value);
}

// Appends the nodes to "folders" and "files" of `out`, folders first.
void splitNodes(const std::vector<const StoredNode*>& nodes, Json::Value& out) {
  // Each list keeps the relative order of `nodes`, so the sorting done by the caller survives the
  // split. Both arrays are written even when empty.
  Json::Value folders(Json::arrayValue), files(Json::arrayValue);
  for (const StoredNode* node : nodes) {
    Json::Value entry;
    nodeValue(*node, entry);
    (node->type == 0 ? folders : files).append(entry);
  }
  out["folders"] = folders;
  out["files"] = files;
}

// POST /folders/{ownerId}/{parentId}/children {"name"}: the children of
// that name ({"files":[],"folders":[]}, 25 bytes, when none).
void childrenByName(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, parent = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return;
  if (!parseId(request.param("parentId"), parent) || !folderExists(state, ownerId, parent)) {
    reply.error(404, "NoSuchFolder", "no such folder");
    return;
  }
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  std::string name = stringMember(body, "name");
  std::vector<const StoredNode*> found;
  // The name is compared exactly, with case, unlike in search, and only direct children of the
  // folder are looked at.
  for (const auto& entry : state.files.nodes)
    if (entry.second.ownerId == ownerId && entry.second.parent == parent && entry.second.name == name)
      found.push_back(&entry.second);
  Json::Value value(Json::objectValue);
  splitNodes(found, value);
  reply.json(200, value);
}

// Sorts nodes by the "order" of a list request (default: name ascending),
// folders before files.
void sortNodes(std::vector<const StoredNode*>& nodes, const Json::Value& order) {
  std::string field = "name";
  bool descending = false;
  // Only the first element of "order" counts. A field other than "size" or "modifiedAt" sorts by
  // name, and any direction but "desc", in whatever case, sorts ascending.
  if (order.isArray() && !order.empty() && order[0].isObject()) {
    if (order[0]["field"].isString()) field = order[0]["field"].asString();
    descending = lowerCase(stringMember(order[0], "direction")) == "desc";
  }
  std::stable_sort(nodes.begin(), nodes.end(), [&](const StoredNode* a, const StoredNode* b) {
    // Folders have type 0 and files 1. This comparison stands outside the direction, so folders
    // come first in descending order too.
    if (a->type != b->type) return a->type < b->type;
    bool less;
    if (field == "size")
      less = a->size < b->size;
    else if (field == "modifiedAt")
      less = a->modifiedAt < b->modifiedAt;
    else
      less = a->name < b->name;
    // Descending order needs its own "greater": the negation of `less` would be true for equal
    // values, which std::stable_sort does not allow in a comparison. Equal nodes keep the order in
    // which the store yielded them.
    bool greater = field == "size"         ? b->size < a->size
                   : field == "modifiedAt" ? b->modifiedAt < a->modifiedAt
                                           : b->name < a->name;
    return descending ? greater : less;
  });
}

// Answers one page of `nodes` with "totalCount".
void answerPage(Reply& reply, std::vector<const StoredNode*>& nodes, const Json::Value& body) {
  sortNodes(nodes, body["order"]);
  // A negative offset counts as 0, and a limit of 0 or less as the default of 1000, so a client
  // cannot ask for an empty page by its limit.
  int64_t offset = std::max<int64_t>(0, int64Member(body, "offset"));
  int64_t limit = int64Member(body, "limit", 1000);
  if (limit <= 0) limit = 1000;
  std::vector<const StoredNode*> page;
  // An offset at or past the end gives an empty page. With 5 nodes, offset 3 and limit 10, the
  // page holds the last two, while "totalCount" is still 5, the number before paging. As folders
  // sort first, early pages may hold no files.
  for (int64_t i = offset; i < static_cast<int64_t>(nodes.size()) && i < offset + limit; ++i)
    page.push_back(nodes[static_cast<size_t>(i)]);
  Json::Value value(Json::objectValue);
  value["totalCount"] = Json::Int64(static_cast<int64_t>(nodes.size()));
  splitNodes(page, value);
  reply.json(200, value);
}

// POST /folders/{ownerId}/{folderId}/items : one page of a folder's children.
void listItems(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, folder = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return;
  if (!parseId(request.param("folderId"), folder) || !folderExists(state, ownerId, folder)) {
    reply.error(404, "NoSuchFolder", "no such folder");
    return;
  }
  Json::Value body;
  if (!optionalJsonBody(request, reply, body)) return;
  std::vector<const StoredNode*> nodes;
  for (const auto& entry : state.files.nodes)
    if (entry.second.ownerId == ownerId && entry.second.parent == folder) nodes.push_back(&entry.second);
  answerPage(reply, nodes, body);
}

// POST /nodes/{ownerId}/search : nodes whose name holds "name" (without
// case); with "withPath" each node carries the folders above it, nearest first.
void search(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return;
  Json::Value body;
  if (!optionalJsonBody(request, reply, body)) return;
  // An empty name matches every node of the owner, because find of an empty string succeeds at
  // position 0.
  std::string needle = lowerCase(stringMember(body, "name"));
  std::vector<const StoredNode*> nodes;
  for (const auto& entry : state.files.nodes)
    if (entry.second.ownerId == ownerId && lowerCase(entry.second.name).find(needle) != std::string::npos)
      nodes.push_back(&entry.second);
  answerPage(reply, nodes, body);
  if (!(body["withPath"].isBool() && body["withPath"].asBool())) return;
  // Add the paths to the page that was written.
  Json::Value value;
  // answerPage has already sorted, cut and written the page, so parsing it back limits the climb
  // through the parents to the nodes actually answered. The entries are changed in place through
  // references and the whole reply is then written again.
  Json::Reader().parse(reply.body, value);
  for (const char* list : {"folders", "files"}) {
    for (Json::Value& entry : value[list]) {
      Json::Value path(Json::arrayValue);
      int64_t parent = entry["parent"].asInt64();
      // The path is built from the node's parent upwards and leaves out both the node and the
      // root, so a node directly in the root gets an empty array. This is the reverse of the order
      // nodePath answers.
      for (int depth = 0; parent != 0 && depth < 10000; ++depth) {
        StoredNode* above = findNode(state, ownerId, parent);
        if (above == nullptr) break;
        Json::Value step(Json::objectValue);
        step["id"] = Json::Int64(above->id);
        step["name"] = above->name;
        path.append(step);
        parent = above->parent;
      }
      entry["path"] = path;
    }
  }
  reply.json(200, value);
}

// Reads and checks the zip file of an unzip request.
const std::vector<StoredZipEntry>* zipOf(const Json::Value& body, Reply& reply, ServerState& state, Account& user,
                                         int64_t& ownerId) {
  // A missing "ownerId" becomes -1 and is refused with 403; a missing "fileId" becomes -1 and
  // falls through to the 404. The owner comes from the body here, so ownerAccess, which reads the
  // path, is not used.
  ownerId = int64Member(body, "ownerId", -1);
  int64_t fileId = int64Member(body, "fileId", -1);
  if (ownerId < 0 || !mayReachOwner(state, user, ownerId)) {
    reply.error(403, "Forbidden", "no access to this owner");
    return nullptr;
  }
  auto entries = state.files.zipEntries.find(fileId);
  // Both conditions are needed: the entry table is keyed by file id alone, and findNode ties that
  // id to the owner whose access was checked. The returned pointer leads into the store, so it
  // must not outlive a change of that entry.
  if (findNode(state, ownerId, fileId, 1) == nullptr || entries == state.files.zipEntries.end()) {
    reply.error(404, "NoSuchFile", "no such zip file");
    return nullptr;
  }
  return &entries->second;
}

// Both an empty id and "0" stand for the top of the zip, in requests as well as in entries, so the
// two spellings must be compared through this function and not as strings.
bool topLevel(const std::string& parentId) { return parentId.empty() || parentId == "0"; }

// POST /unzip/innerList : one page of the entries of a zip folder entry.
void zipList(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  int64_t ownerId = 0;
  const std::vector<StoredZipEntry>* entries = zipOf(body, reply, state, user, ownerId);
  if (entries == nullptr) return;
  std::string parentId = stringMember(body, "parentId");
  int64_t offset = std::max<int64_t>(0, int64Member(body, "offset"));
  int64_t pageSize = int64Member(body, "pageSize", 100);
  Json::Value rows(Json::arrayValue);
  int64_t index = 0, total = 0;
  for (const StoredZipEntry& entry : *entries) {
    bool inFolder = topLevel(parentId) ? topLevel(entry.parentId) : entry.parentId == parentId;
    if (!inFolder) continue;
    ++total;
    // `index` advances for each entry of the folder, even when the page is already full, and
    // `total` has been counted before the skip. With 5 entries, offset 2 and page size 2, the rows
    // are the third and fourth and "totalCount" is 5.
    if (index++ < offset || static_cast<int64_t>(rows.size()) >= pageSize) continue;
    Json::Value row(Json::objectValue);
    row["id"] = entry.id;
    row["parentId"] = entry.parentId;
    row["name"] = entry.name;
    row["type"] = entry.type;
    row["size"] = Json::Int64(entry.size);
    rows.append(row);
  }
  Json::Value value(Json::objectValue);
  value["rows"] = rows;
  value["totalCount"] = Json::Int64(total);
  reply.json(200, value);
}

// Creates the zip entry (and, for a folder entry, what lies in it) under `parent`.
void extractEntry(ServerState& state, const std::vector<StoredZipEntry>& entries, const StoredZipEntry& entry,
                  int64_t ownerId, int64_t parent) {
  // Name clashes are settled by renaming, never by an error or by merging: extracting a folder
  // "docs" twice gives "docs" and "docs(1)". The children of the second go into "docs(1)", since
  // the recursion passes on the id of the folder just created.
  std::string name = freeName(state, ownerId, parent, entry.name);
  if (entry.type == 1) {
    addStoredFile(state, ownerId, parent, name, entry.content);
    return;
  }
  int64_t folder = addStoredFolder(state, ownerId, parent, name);
  for (const StoredZipEntry& child : entries)
    if (child.parentId == entry.id) extractEntry(state, entries, child, ownerId, folder);
}

// POST /unzip/dumped : extracts the listed entries ("ids", comma-separated;
// all top-level entries when absent) into the folder "parent".
void zipExtract(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  int64_t ownerId = 0;
  const std::vector<StoredZipEntry>* entries = zipOf(body, reply, state, user, ownerId);
  if (entries == nullptr) return;
  int64_t parent = int64Member(body, "parent", -1);
  if (parent < 0 || !folderExists(state, ownerId, parent)) {
    reply.error(404, "NoSuchFolder", "no such target folder");
    return;
  }
  std::vector<std::string> ids;
  std::stringstream list(stringMember(body, "ids"));
  // Empty pieces are dropped, so "a,,b" gives two ids. A list that holds nothing but commas counts
  // as absent and selects the top-level entries.
  for (std::string id; std::getline(list, id, ',');)
    if (!id.empty()) ids.push_back(id);
  // Extraction adds nodes to the store while the loop and the recursion hold references to
  // entries, so they work on a copy that these changes cannot touch.
  const std::vector<StoredZipEntry> copy = *entries;
  for (const StoredZipEntry& entry : copy) {
    bool chosen = ids.empty() ? topLevel(entry.parentId) : std::find(ids.begin(), ids.end(), entry.id) != ids.end();
    if (chosen) extractEntry(state, copy, entry, ownerId, parent);
  }
  reply.setStatus(200);
}

// POST uam /users/getDownloadNumber/{accountId}/{userId}
void downloadNumber(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t userId = 0;
  if (!parseId(request.param("userId"), userId)) {
    reply.error(400, "InvalidParameter", "bad user id");
    return;
  }
  // Either of the user's two ids is accepted in the path, but the counter is kept under
  // `cloudUserId`, the key that download uses, so the lookup below takes that one whichever id was
  // sent.
  if (userId != user.cloudUserId && userId != user.userId) {
    reply.error(403, "Forbidden", "another user's counter");
    return;
  }
  Json::Value value(Json::objectValue);
  value["downloadNumber"] = Json::Int64(state.files.downloadNumbers[user.cloudUserId]);
  reply.json(200, value);
}

// Returns a new random key for a download address.
std::string newDownloadKey() {
  // The generator is seeded once, on the first call, and then carries on from its state. The text
  // is "d" and two numbers of 16 hex digits each, 33 characters plus the terminator, which fits
  // the 40 bytes.
  static std::mt19937_64 generator{std::random_device{}()};
  char text[40];
  std::snprintf(text, sizeof text, "d%016llx%016llx", static_cast<unsigned long long>(generator()),
                static_cast<unsigned long long>(generator()));
  return text;
}

// GET /files/{ownerId}/{fileId}/url : {"downloadUrl","fileTotalSize"}.
void downloadUrl(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, fileId = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return;
  StoredNode* node = parseId(request.param("fileId"), fileId) ? findNode(state, ownerId, fileId, 1) : nullptr;
  if (node == nullptr) {
    reply.error(404, "NoSuchFile", "no such file");
    return;
  }
  std::string key = newDownloadKey();
  // The key leads to the node's id, not to its content. The address therefore serves whatever
  // content the node has when it is fetched, and answers 404 once the node is deleted. Each
  // request adds a new key and leaves the earlier ones valid.
  state.files.downloads[key] = node->id;
  Json::Value value(Json::objectValue);
  value["downloadUrl"] = request.serverOrigin + servicePrefix(Service::Ufm) + "/downloads/" + key;
  value["fileTotalSize"] = Json::Int64(node->size);
  reply.json(200, value);
}

// GET /downloads/{key} : the content, or the range of "Range" (206).
void download(const Request& request, Reply& reply, ServerState& state, Account& user) {
  auto found = state.files.downloads.find(request.param("key"));
  StoredNode* node = nullptr;
  if (found != state.files.downloads.end()) {
    auto at = state.files.nodes.find(found->second);
    if (at != state.files.nodes.end()) node = &at->second;
  }
  if (node == nullptr) {
    reply.error(404, "NoSuchFile", "unknown download address");
    return;
  }
  // Holding the key is not enough: the user who fetches must be able to reach the node's present
  // owner, which may have changed through a move since the address was given out.
  if (!mayReachOwner(state, user, node->ownerId)) {
    reply.error(403, "Forbidden", "no access to this file");
    return;
  }
  // The bytes leave straight from the content's files once the state is released.
  std::shared_ptr<FileBody> content = openFileBody(node->contentFiles);
  const int64_t size = content ? content->length : 0;
  std::string range = request.header("Range");
  // The counter belongs to the downloading user and rises with each request that gets this far, so
  // a file fetched in three ranges counts as 3.
  ++state.files.downloadNumbers[user.cloudUserId];
  if (range.empty()) {
    if (content)
      reply.setFileBody(content, "application/octet-stream");
    else
      reply.setBody(std::string(), "application/octet-stream");
    return;
  }
  long long first = -1, last = -1;
  char tail = 0;
  // The trailing %c detects text after the range. "bytes=0-99" gives 2 fields and "bytes=100-"
  // gives 1, an open end. "bytes=0-9,20-29" gives 3 and is refused, as is "bytes=-500", which is
  // read as a negative start.
  int fields = std::sscanf(range.c_str(), "bytes=%lld-%lld%c", &first, &last, &tail);
  if (fields < 1 || fields > 2 || first < 0 || (fields == 2 && last < first)) {
    reply.error(400, "InvalidRange", "bad range " + range);
    return;
  }
  // A missing `content` has size 0, so any range on it ends here. Below this point `content` is
  // not null and `first` lies inside the file, which the lines that narrow the body rely on.
  if (first >= size) {
    reply.setHeader("Content-Range", "bytes */" + std::to_string(size));
    reply.error(416, "InvalidRange", "range beyond the end");
    return;
  }
  // The end is inclusive and is cut to the last byte. For a file of 1000 bytes, "bytes=900-1999"
  // becomes 900 to 999, answered as "bytes 900-999/1000" with a length of 100.
  if (fields == 1 || last >= size) last = size - 1;
  reply.setStatus(206);
  reply.setHeader("Content-Range",
                  "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  content->offset = first;
  content->length = last - first + 1;
  reply.setFileBody(content, "application/octet-stream");
}

// GET cloudapp /file/download/{groupId}/{objectId}/size : {"size"} of a PDF rendering.
void pdfSize(const Request& request, Reply& reply, ServerState& state, Account&) {
  // The table is keyed by both ids joined with a slash, so group "g1" and object "o7" are looked
  // up as "g1/o7"; whatever fills the table must use the same form.
  auto found = state.files.pdfSizes.find(request.param("groupId") + "/" + request.param("objectId"));
  if (found == state.files.pdfSizes.end()) {
    reply.error(404, "NoSuchItem", "no such rendering");
    return;
  }
  Json::Value value(Json::objectValue);
  value["size"] = Json::Int64(found->second);
  reply.json(200, value);
}

// GET /metadata/{ownerId}[/{folderId}] : the metadata of the owner's nodes (a
// JSON array; everything below the folder, or the changes since
// "syncVersion"). Answers 412 "ExceedUserMaxNodeNum" beyond the node limit;
// always reports the limit and the count in "x-user-node-limit" and
// "x-user-node-current".
void metadata(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, folder = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return;
  std::string folderText = request.param("folderId");
  // Without a folder in the path `folder` stays 0, which selects all nodes of the owner. The
  // second route, with a folder id, leads to the same handler.
  if (!folderText.empty() && (!parseId(folderText, folder) || !folderExists(state, ownerId, folder))) {
    reply.error(404, "NoSuchFolder", "no such folder");
    return;
  }
  std::vector<const StoredNode*> nodes;
  // isWithin also accepts the folder itself, hence the separate test that leaves it out. The test
  // for 0 must come first, because isWithin never finds the root.
  for (const auto& entry : state.files.nodes)
    if (entry.second.ownerId == ownerId && (folder == 0 || isWithin(state, entry.first, folder)) &&
        entry.first != folder)
      nodes.push_back(&entry.second);
  // Both headers are set before the limit is checked, since the refusal is to report them too. The
  // count covers the nodes selected for this answer, so below a folder it is smaller than the
  // owner's total, and a folder may pass where the whole tree is refused. Exactly as many nodes as
  // the limit allows still pass.
  reply.setHeader("x-user-node-limit", std::to_string(state.files.nodeLimit));
  reply.setHeader("x-user-node-current", std::to_string(nodes.size()));
  if (static_cast<int64_t>(nodes.size()) > state.files.nodeLimit) {
    reply.error(412, "ExceedUserMaxNodeNum", "too many nodes");
    return;
  }
  Json::Value value(Json::arrayValue);
  for (const StoredNode* node : nodes) {
    Json::Value entry;
    nodeValue(*node, entry);
    value.append(entry);
  }
  reply.json(200, value);
}

// POST uam /mails : records the mail to send.
void sendMail(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  // Only the presence of at least one addressee is checked; the addresses themselves are not
  // looked at.
  if (!body["mailTo"].isArray() || body["mailTo"].empty()) {
    reply.error(400, "InvalidParameter", "no addressee");
    return;
  }
  // The body is kept as received, not written anew from the parsed value, so a reader of the list
  // sees exactly what the client sent.
  state.files.mails.push_back(SentMail{user.cloudUserId, request.body});
  reply.setStatus(200);
}

}  // namespace

// Handlers are wrapped in withToken, which supplies the Account they take, so none of them looks
// up the user on its own. The download route is wrapped as well, so fetching a download address
// needs a token like any other call.
void registerFileRoutes(Router& router) {
  const std::string ufm = servicePrefix(Service::Ufm);
  const std::string uam = servicePrefix(Service::Uam);
  const std::string cloudapp = servicePrefix(Service::Cloudapp);
  router.add("POST", ufm + "/folders/{ownerId}/", withToken(createFolder));
  router.add("POST", ufm + "/folders/{ownerId}/{parentId}/children", withToken(childrenByName));
  router.add("POST", ufm + "/folders/{ownerId}/{folderId}/items", withToken(listItems));
  router.add("GET", ufm + "/files/{ownerId}/{fileId}/url", withToken(downloadUrl));
  // Both kinds share five handlers. Registering each under a fixed segment rather than a "{kind}"
  // parameter keeps other words in that place from reaching them, and the wrapper supplies the
  // missing parameter.
  for (const char* kind : {"files", "folders"}) {
    const std::string base = ufm + "/" + kind + "/{ownerId}/{nodeId}";
    // The kind is read back from the first segment after the prefix.
    auto withKind = [kind](AccountHandler handler) {
      std::string name = kind;
      return withToken([handler, name](const Request& request, Reply& reply, ServerState& state, Account& user) {
        // The request is const, so "kind" is added to a copy. kindOf depends on it: without the
        // parameter every node would be treated as a file.
        Request copy = request;
        copy.params["kind"] = name;
        handler(copy, reply, state, user);
      });
    };
    router.add("GET", base, withKind(getNode));
    router.add("DELETE", base, withKind(deleteNode));
    router.add("PUT", base, withKind(updateNode));
    router.add("PUT", base + "/move", withKind(moveNode));
    router.add("PUT", base + "/copy", withKind(copyNode));
  }
  router.add("GET", ufm + "/nodes/{ownerId}/{nodeId}/path", withToken(nodePath));
  router.add("POST", ufm + "/nodes/{ownerId}/search", withToken(search));
  router.add("GET", ufm + "/permissions/{ownerId}/{nodeId}/{userId}", withToken(permissions));
  router.add("POST", ufm + "/unzip/innerList", withToken(zipList));
  router.add("POST", ufm + "/unzip/dumped", withToken(zipExtract));
  router.add("GET", ufm + "/downloads/{key}", withToken(download));
  router.add("GET", ufm + "/metadata/{ownerId}", withToken(metadata));
  router.add("GET", ufm + "/metadata/{ownerId}/{folderId}", withToken(metadata));
  router.add("POST", uam + "/users/getDownloadNumber/{accountId}/{userId}", withToken(downloadNumber));
  router.add("POST", uam + "/mails", withToken(sendMail));
  router.add("GET", cloudapp + "/file/download/{groupId}/{objectId}/size", withToken(pdfSize));
}

}  // namespace devserver
