// The trash and the favourites of the fake cloud server.
//
//  - Trash: per owner, the nodes moved there (tests put them there with
//    Seeding::addTrashedFile / addTrashedFolder, or move a live node with
//    trashNode). Restoring puts a node back under its old parent; when that
//    parent is gone the batch restore answers 404 "NoSuchParent" with the ids
//    it could not restore in "message". A restore into a folder that holds
//    the name already renames it ("name(1)"). The whole-trash tasks
//    ("cleanTrash", "restoreTrash") run at once when they are created.
//
// Plain C++ with std types only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/devserver/FileStore.h"

namespace devserver {

class ServerState;

// A node in an owner's trash, with the place it was deleted from.
struct TrashedNode {
  StoredNode node;                // node.parent: the folder it came from
  std::vector<StoredNode> below;  // what a trashed folder held
  int64_t trashedAt = 0;          // milliseconds since 1970
};

// One favourite of a user.
struct StoredFavorite {
  int64_t id = 0;
  int64_t ownedBy = 0;  // cloudUserId of the user
  std::string type = "node";
  int64_t parent = 0;
  std::string name;
  int64_t createdAt = 0;
  int64_t modifiedAt = 0;
  int64_t nodeOwner = 0;  // the favoured node
  int64_t nodeId = 0;
  std::string nodeType = "file";
  std::map<std::string, std::string> params;
};

// The state of this area, a member of ServerState.
struct TrashState {
  std::map<int64_t, std::map<int64_t, TrashedNode>> nodes;  // owner -> node id -> node
  std::map<int64_t, StoredFavorite> favorites;              // by id
  std::vector<std::string> virusApplications;               // bodies of "/mails/virusApply"
};

// Puts a new file (with `content`) or folder of `ownerId` into the trash as
// if it had been deleted from `parent`; returns its id. Call with the state's
// mutex held (as every helper below).
int64_t addTrashedFile(ServerState& state, int64_t ownerId, int64_t parent, const std::string& name,
                       const std::string& content = std::string());
int64_t addTrashedFolder(ServerState& state, int64_t ownerId, int64_t parent, const std::string& name);

// Moves a live node and everything below it into its owner's trash (only the
// node itself is listed there). Returns false when no such node exists.
bool trashNode(ServerState& state, int64_t nodeId);

// Runs a whole-trash task of `ownerId` at once: "cleanTrash" empties the
// trash, "restoreTrash" restores every node whose folder still exists
// (renaming on name conflicts); other types change nothing.
void runTrashTask(ServerState& state, int64_t ownerId, const std::string& type);

}  // namespace devserver
