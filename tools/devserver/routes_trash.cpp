// Favourite, trash and virus-file routes of the fake cloud server: the
// user's favourites, the trash of an owner (list, delete, restore, batches,
// the whole-trash tasks) and the application to recover infected files.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#include <json/json.h>

#include "tools/devserver/Accounts.h"
#include "tools/devserver/FileStore.h"
#include "tools/devserver/Trash.h"
#include "tools/devserver/Routes.h"
#include "tools/devserver/ServerState.h"

namespace devserver {

namespace {

using filestore::findChild;
using filestore::folderExists;
using filestore::nodeValue;
using filestore::ownerAccess;
using filestore::parseId;
using jsonbody::int64Member;
using jsonbody::stringMember;

// Parses "1,2,3" into ids; false when an entry is no decimal id. An empty
// text gives no ids.
bool parseIdList(const std::string& text, std::vector<int64_t>& out) {
  // A doubled comma yields an empty item, which goes to parseId like the others. On failure `out`
  // keeps the ids read so far, so callers must drop it. Repeated ids are kept as they come.
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    int64_t id = 0;
    if (!parseId(item, id)) return false;
    out.push_back(id);
  }
  return true;
}

// Builds the JSON form shared by the list and the single-item reply. The favourite's own id and
// owner sit at the top level, while those of the node it points to go into the nested "node"
// object, since the two pairs can differ.
Json::Value favoriteValue(const StoredFavorite& f) {
  Json::Value v(Json::objectValue);
  v["id"] = Json::Int64(f.id);
  v["ownedBy"] = Json::Int64(f.ownedBy);
  v["type"] = f.type;
  v["parent"] = Json::Int64(f.parent);
  v["name"] = f.name;
  v["createdAt"] = Json::Int64(f.createdAt);
  v["modifiedAt"] = Json::Int64(f.modifiedAt);
  Json::Value node(Json::objectValue);
  node["id"] = Json::Int64(f.nodeId);
  node["ownedBy"] = Json::Int64(f.nodeOwner);
  node["type"] = f.nodeType;
  v["node"] = node;
  Json::Value params(Json::arrayValue);
  // Each name and value pair becomes an object of its own in an array, so the order of the pairs
  // survives; without pairs "params" is an empty array, not null.
  for (const auto& p : f.params) {
    Json::Value param(Json::objectValue);
    param["name"] = p.first;
    param["value"] = p.second;
    params.append(param);
  }
  v["params"] = params;
  return v;
}

// Finds a favourite of the user; fills 404 and returns null when none.
StoredFavorite* userFavorite(const Request& request, Reply& reply, ServerState& state, const Account& user) {
  int64_t id = 0;
  if (!parseId(request.param("id"), id)) {
    reply.error(400, "InvalidParameter", "bad favourite id");
    return nullptr;
  }
  auto found = state.trash.favorites.find(id);
  // A favourite of another user gets the same 404 as a missing one, so the reply doesn't reveal
  // that the id exists.
  if (found == state.trash.favorites.end() || found->second.ownedBy != user.cloudUserId) {
    reply.error(404, "NoSuchItem", "no such favourite");
    return nullptr;
  }
  // The pointer leads into the favourites map itself and is valid only until that entry is erased.
  return &found->second;
}

// POST /favorites/{id}/items: the favourites of the user `id` (the caller only).
void listFavorites(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t id = 0;
  if (!parseId(request.param("id"), id)) {
    reply.error(400, "InvalidParameter", "bad user id");
    return;
  }
  if (id != user.cloudUserId) {
    reply.error(403, "Forbidden", "not your favourites");
    return;
  }
  Json::Value contents(Json::arrayValue);
  for (const auto& entry : state.trash.favorites)
    if (entry.second.ownedBy == id) contents.append(favoriteValue(entry.second));
  Json::Value v(Json::objectValue);
  // There is no paging here: the count is that of the array just built, after the filter by owner.
  v["totalCount"] = Json::Int64(contents.size());
  v["contents"] = contents;
  reply.json(200, v);
}

// A null from userFavorite means the error reply is already written, so this handler and
// deleteFavorite simply return then.
void getFavorite(const Request& request, Reply& reply, ServerState& state, Account& user) {
  if (StoredFavorite* f = userFavorite(request, reply, state, user)) reply.json(200, favoriteValue(*f));
}

void deleteFavorite(const Request& request, Reply& reply, ServerState& state, Account& user) {
  if (StoredFavorite* f = userFavorite(request, reply, state, user)) {
    // This destroys the object `f` points to, so `f` must not be used afterwards.
    state.trash.favorites.erase(f->id);
    reply.setStatus(200);
  }
}

// POST /trash/{ownerId} {"limit","offset","order"}: one page of the trash,
// folders before files, each sorted by name (or by the order's field
// "modifiedAt"/"size"; direction "DESC" reverses).
void listTrash(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return;
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  const int64_t limit = int64Member(body, "limit", 100);
  const int64_t offset = int64Member(body, "offset", 0);
  // The limit must be 1 to 1000. A negative offset has to be refused before the cast to size_t
  // further down, which would turn -1 into a huge index.
  if (limit <= 0 || limit > 1000 || offset < 0) {
    reply.error(400, "InvalidParameter", "bad limit or offset");
    return;
  }
  std::string field = "name";
  bool descending = false;
  const Json::Value& order = body["order"];
  // Just the first entry of "order" counts. A missing, empty or malformed one leaves the order at
  // ascending name, and an unknown field name also ends up comparing names.
  if (order.isArray() && order.size() > 0 && order[0].isObject()) {
    if (!stringMember(order[0], "field").empty()) field = stringMember(order[0], "field");
    descending = stringMember(order[0], "direction") == "DESC";
  }
  std::vector<const StoredNode*> nodes;
  // For an owner without trash the lookup creates an empty map, so the reply is an empty page and
  // not an error. The pointers lead into that map, which must stay unchanged until the page is
  // built.
  for (const auto& entry : state.trash.nodes[ownerId]) nodes.push_back(&entry.second.node);
  std::stable_sort(nodes.begin(), nodes.end(), [&](const StoredNode* a, const StoredNode* b) {
    // The type is compared before the direction is looked at, so "DESC" reverses the order within
    // folders and within files but never puts files first.
    if (a->type != b->type) return a->type < b->type;  // folders first
    bool less = field == "size"         ? a->size < b->size
                : field == "modifiedAt" ? a->modifiedAt < b->modifiedAt
                                        : a->name < b->name;
    // The reverse order needs its own comparison: `!less` would be true for equal nodes, which
    // breaks the strict ordering std::stable_sort requires.
    bool greater = field == "size"         ? b->size < a->size
                   : field == "modifiedAt" ? b->modifiedAt < a->modifiedAt
                                           : b->name < a->name;
    return descending ? greater : less;
  });
  Json::Value files(Json::arrayValue);
  Json::Value folders(Json::arrayValue);
  // Paging runs over the joined list of folders and files, and the page is split only afterwards.
  // With 3 folders and 4 files, offset 2 and limit 3 take indexes 2 to 4: one folder and two
  // files. An offset past the end gives two empty arrays.
  for (size_t i = static_cast<size_t>(offset); i < nodes.size() && i < static_cast<size_t>(offset + limit); ++i) {
    Json::Value v;
    nodeValue(*nodes[i], v);
    (nodes[i]->type == 0 ? folders : files).append(v);
  }
  Json::Value v(Json::objectValue);
  // Counts the owner's whole trash, not the page, so a client can tell whether more pages follow.
  v["totalCount"] = Json::Int64(nodes.size());
  v["files"] = files;
  v["folders"] = folders;
  reply.json(200, v);
}

// Puts a trashed node back under `parent` (renaming it on a name conflict when
// `autoRename`). Returns 0, 404 when the parent is gone, 409 for a conflict.
int restoreInto(ServerState& state, int64_t ownerId, int64_t nodeId, int64_t parent, bool autoRename) {
  auto& trash = state.trash.nodes[ownerId];
  auto found = trash.find(nodeId);
  if (found == trash.end()) return 404;
  if (!folderExists(state, ownerId, parent)) return 404;
  // Works on a copy, so a return with 409 leaves the trashed entry as it was.
  StoredNode node = found->second.node;
  if (findChild(state, ownerId, parent, node.name) != nullptr) {
    if (!autoRename) return 409;
    // The number goes before the last dot: "report.txt" becomes "report(1).txt" and "a.tar.gz"
    // becomes "a.tar(1).gz". A name without a dot, or with its only dot in front such as
    // ".profile", counts as all stem and gives ".profile(1)".
    size_t dot = node.name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? node.name : node.name.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? std::string() : node.name.substr(dot);
    // Tries 1, 2, 3 and so on until a name is free in the target folder; if "report(1).txt" is
    // taken as well, the result is "report(2).txt".
    for (int n = 1;; ++n) {
      std::string candidate = stem + "(" + std::to_string(n) + ")" + ext;
      if (findChild(state, ownerId, parent, candidate) == nullptr) {
        node.name = candidate;
        break;
      }
    }
  }
  node.parent = parent;
  // The node returns under its old id. That is why the nodes below it can be put back unchanged:
  // their parent links still fit, even if the top node was moved or renamed.
  state.files.nodes[node.id] = node;
  for (const StoredNode& inner : found->second.below) state.files.nodes[inner.id] = inner;
  // Must come last, because the loop above still reads the entry's `below` list.
  trash.erase(found);
  return 0;
}

// Removes a trashed node for good (with its stored contents).
void purge(ServerState& state, int64_t ownerId, int64_t nodeId) {
  auto& trash = state.trash.nodes[ownerId];
  auto found = trash.find(nodeId);
  if (found == trash.end()) return;
  // The stored contents are removed while the entry still exists, as it holds the only list used
  // here to find them. The nodes below need the same, since they have no trash entries of their
  // own.
  filestore::removeContent(found->second.node.contentFiles);
  for (const StoredNode& inner : found->second.below) filestore::removeContent(inner.contentFiles);
  trash.erase(found);
}

// Reads the owner and node of a trash path; fills the reply and returns false
// when refused or when the node is not in the trash.
bool trashedOfPath(const Request& request, Reply& reply, ServerState& state, const Account& user, int64_t& ownerId,
                   int64_t& nodeId) {
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return false;
  if (!parseId(request.param("nodeId"), nodeId)) {
    reply.error(400, "InvalidParameter", "bad node id");
    return false;
  }
  // Callers rely on this check: they look the node up with operator[] afterwards, which would
  // silently create an empty entry for an unknown id.
  if (state.trash.nodes[ownerId].count(nodeId) == 0) {
    reply.error(404, "NoSuchItem", "not in the trash");
    return false;
  }
  return true;
}

// DELETE /trash/{ownerId}/{nodeId}
void deleteTrashed(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0;
  if (!trashedOfPath(request, reply, state, user, ownerId, nodeId)) return;
  purge(state, ownerId, nodeId);
  reply.setStatus(200);
}

// PUT /trash/{ownerId}/{nodeId}: restores to the old folder.
void restoreTrashed(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0;
  if (!trashedOfPath(request, reply, state, user, ownerId, nodeId)) return;
  // A trashed node keeps the parent it had when it was deleted, and that is the folder to restore
  // to.
  int64_t parent = state.trash.nodes[ownerId][nodeId].node.parent;
  // Without renaming, a name conflict leaves the node in the trash and is reported as 409.
  int status = restoreInto(state, ownerId, nodeId, parent, false);
  if (status == 404)
    reply.error(404, "NoSuchParent", std::to_string(nodeId));
  else if (status == 409)
    reply.error(409, "RepeatNameConflict", "the folder holds that name");
  else
    reply.setStatus(200);
}

// Reads "nodeIds" of a batch body and checks that every id is in the trash.
bool batchIds(const Request& request, Reply& reply, ServerState& state, int64_t ownerId, Json::Value& body,
              std::vector<int64_t>& ids) {
  if (!parseJsonBody(request, reply, body)) return false;
  if (!body["nodeIds"].isString() || !parseIdList(body["nodeIds"].asString(), ids)) {
    reply.error(400, "InvalidParameter", "nodeIds must be ids joined with ','");
    return false;
  }
  // All ids are checked before the caller changes anything, so one unknown id refuses the whole
  // batch with the trash untouched.
  for (int64_t id : ids) {
    if (state.trash.nodes[ownerId].count(id) == 0) {
      reply.error(404, "NoSuchItem", "not in the trash: " + std::to_string(id));
      return false;
    }
  }
  return true;
}

// POST /trash/{ownerId}/batch/delete {"nodeIds"}
void deleteTrashedBatch(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return;
  Json::Value body;
  std::vector<int64_t> ids;
  if (!batchIds(request, reply, state, ownerId, body, ids)) return;
  // An id given twice does no harm: the second purge finds no entry and returns.
  for (int64_t id : ids) purge(state, ownerId, id);
  reply.setStatus(200);
}

// PUT /trash/{ownerId}/batch {"nodeIds", "autoRename", "destFolderId"}:
// restores to the old folders, or into "destFolderId" when given. Nodes
// whose folder is gone stay in the trash and are named in a 404
// "NoSuchParent" reply's "message".
void restoreTrashedBatch(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return;
  Json::Value body;
  std::vector<int64_t> ids;
  if (!batchIds(request, reply, state, ownerId, body, ids)) return;
  // Only a JSON true switches renaming on; a missing value or one of another type counts as false.
  const bool autoRename = body["autoRename"].isBool() && body["autoRename"].asBool();
  const bool toFolder = body.isMember("destFolderId");
  if (toFolder && !body["destFolderId"].isIntegral()) {
    reply.error(400, "InvalidParameter", "bad destFolderId");
    return;
  }
  // The 0 is a mere filler; without "destFolderId" the loop takes each node's own parent instead.
  const int64_t dest = toFolder ? body["destFolderId"].asInt64() : 0;
  if (toFolder && !folderExists(state, ownerId, dest)) {
    reply.error(404, "NoSuchFolder", "no such destination folder");
    return;
  }
  std::string failed;
  bool conflict = false;
  // The batch isn't all or nothing: a node that fails stays in the trash and the loop goes on.
  // Nodes are restored in the order given, so an earlier id can bring back the folder a later one
  // needs.
  for (int64_t id : ids) {
    int64_t parent = toFolder ? dest : state.trash.nodes[ownerId][id].node.parent;
    int status = restoreInto(state, ownerId, id, parent, autoRename);
    // Collects the ids in the same comma-joined form the request uses, for example "12,15".
    if (status == 404) failed += (failed.empty() ? "" : ",") + std::to_string(id);
    if (status == 409) conflict = true;
  }
  // A missing parent outranks a name conflict. If 7 is restored, 8 has lost its folder and 9 meets
  // a taken name, the reply is 404 with the message "8", and 7 stays restored.
  if (!failed.empty())
    reply.error(404, "NoSuchParent", failed);
  else if (conflict)
    reply.error(409, "RepeatNameConflict", "the folder holds that name");
  else
    reply.setStatus(200);
}

// POST uam /mails/virusApply {"ownerId","nodeId","fileName","loginName","userId"}
void virusApply(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  std::vector<int64_t> ids;
  // "nodeId" is a string holding one or more ids joined with commas, while "ownerId" and "userId"
  // must be numbers. The ids are parsed only to validate them, and at least one is required.
  if (!body["ownerId"].isIntegral() || !body["userId"].isIntegral() || !body["nodeId"].isString() ||
      !parseIdList(body["nodeId"].asString(), ids) || ids.empty() || !body["fileName"].isString() ||
      !body["loginName"].isString()) {
    reply.error(400, "InvalidParameter", "incomplete virus application");
    return;
  }
  // The owner comes from the body here, not from the path, so access is checked directly instead
  // of through ownerAccess.
  if (!mayReachOwner(state, user, body["ownerId"].asInt64())) {
    reply.error(403, "Forbidden", "no access to this owner");
    return;
  }
  // Keeps the request text as it was received, not the parsed values.
  state.trash.virusApplications.push_back(request.body);
  reply.setStatus(200);
}

}  // namespace

// Stores the file normally first and then trashes it, so the entry has the same form as one made
// by a real deletion, including the parent to restore to.
int64_t addTrashedFile(ServerState& state, int64_t ownerId, int64_t parent, const std::string& name,
                       const std::string& content) {
  int64_t id = addStoredFile(state, ownerId, parent, name, content);
  trashNode(state, id);
  return id;
}

int64_t addTrashedFolder(ServerState& state, int64_t ownerId, int64_t parent, const std::string& name) {
  int64_t id = addStoredFolder(state, ownerId, parent, name);
  trashNode(state, id);
  return id;
}

// Moves a node and everything below it from the stored files to the trash, as one entry under the
// node's owner. Returns false and changes nothing when the id is unknown. Contents are left alone,
// so restoreInto can undo the move and purge can finish it.
bool trashNode(ServerState& state, int64_t nodeId) {
  auto found = state.files.nodes.find(nodeId);
  if (found == state.files.nodes.end()) return false;
  TrashedNode trashed;
  trashed.node = found->second;
  trashed.trashedAt = filestore::nowMillis(state);
  const int64_t ownerId = trashed.node.ownerId;
  // Collect everything below the node, level by level.
  std::vector<int64_t> level{nodeId};
  // Each pass scans all stored nodes for children of the current level. If folder 5 holds 6 and 7,
  // and 6 holds 8, the levels are {5}, {6, 7}, {8} and then an empty one that ends the loop;
  // `below` holds 6, 7 and 8.
  while (!level.empty()) {
    std::vector<int64_t> next;
    for (const auto& entry : state.files.nodes) {
      if (entry.second.ownerId == ownerId && entry.second.parent != 0 &&
          std::find(level.begin(), level.end(), entry.second.parent) != level.end()) {
        next.push_back(entry.first);
        trashed.below.push_back(entry.second);
      }
    }
    level.swap(next);
  }
  // Erasing waits until the collecting is done, because removing nodes during the scan would
  // invalidate its iterator. `below` holds copies, so it outlives the originals.
  for (const StoredNode& inner : trashed.below) state.files.nodes.erase(inner.id);
  state.files.nodes.erase(nodeId);
  // Only the top node gets a trash entry, so the list shows a deleted folder as one item and its
  // contents can't be restored separately.
  state.trash.nodes[ownerId][nodeId] = trashed;
  return true;
}

// Runs a whole-trash task at once: "cleanTrash" empties the owner's trash,
// "restoreTrash" restores what can be restored (renaming on conflicts).
void runTrashTask(ServerState& state, int64_t ownerId, const std::string& type) {
  // The ids are copied first because purge and restoreInto erase entries from the very map being
  // walked.
  std::vector<int64_t> ids;
  for (const auto& entry : state.trash.nodes[ownerId]) ids.push_back(entry.first);
  for (int64_t id : ids) {
    // Any other type changes nothing. The status of restoreInto is dropped, so a node whose folder
    // is gone just stays in the trash.
    if (type == "cleanTrash")
      purge(state, ownerId, id);
    else if (type == "restoreTrash")
      restoreInto(state, ownerId, id, state.trash.nodes[ownerId][id].node.parent, true);
  }
}

void registerTrashRoutes(Router& router) {
  const std::string ufm = servicePrefix(Service::Ufm);
  const std::string uam = servicePrefix(Service::Uam);
  // In this route {id} is a user id, while in the two routes below it is a favourite id.
  router.add("POST", ufm + "/favorites/{id}/items", withToken(listFavorites));
  router.add("GET", ufm + "/favorites/{id}", withToken(getFavorite));
  router.add("DELETE", ufm + "/favorites/{id}", withToken(deleteFavorite));
  router.add("POST", ufm + "/trash/{ownerId}/batch/delete", withToken(deleteTrashedBatch));
  // The path of this route also fits the PUT pattern with {nodeId} further down, where "batch"
  // would be read as a node id; this one is added first.
  router.add("PUT", ufm + "/trash/{ownerId}/batch", withToken(restoreTrashedBatch));
  router.add("POST", ufm + "/trash/{ownerId}", withToken(listTrash));
  router.add("DELETE", ufm + "/trash/{ownerId}/{nodeId}", withToken(deleteTrashed));
  router.add("PUT", ufm + "/trash/{ownerId}/{nodeId}", withToken(restoreTrashed));
  router.add("POST", uam + "/mails/virusApply", withToken(virusApply));
}

}  // namespace devserver
