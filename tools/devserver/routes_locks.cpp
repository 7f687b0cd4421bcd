// Lock routes of the fake cloud server: the file locks of shared spaces and
// the edit locks of files, per file and user.
//
// File-lock replies carry an integer "code" (and a boolean "data" with code 1):
//  - status (GET checkStatus, POST checkStatus/name): {"code":1,"data":true}
//    when the file is locked, {"code":1,"data":false} when it is not;
//  - lock (POST /fileLocked/): {"code":0} taken (or already held by the
//    caller), {"code":3} held by another user;
//  - ask to unlock (PUT applyUnlock): {"code":0} asked, {"code":4} not locked;
//  - unlock (DELETE unlock): {"code":1,"data":true} released,
//    {"code":1,"data":false} not locked or held by another user.
// Edit-lock replies: {"status", "message", "fileEditLockUser":{"name"}} where
// status 1 means locked by another user (query and take) and 0 free, taken
// or released.
#include <json/json.h>

#include "tools/devserver/Accounts.h"
#include "tools/devserver/FileStore.h"
#include "tools/devserver/Routes.h"
#include "tools/devserver/ServerState.h"

namespace devserver {

namespace {

using filestore::findChild;
using filestore::findNode;
using filestore::ownerAccess;
using filestore::parseId;
using jsonbody::int64Member;
using jsonbody::stringMember;

void answerCode(Reply& reply, int code) {
  Json::Value value(Json::objectValue);
  value["code"] = code;
  reply.json(200, value);
}

void answerFlag(Reply& reply, bool flag) {
  Json::Value value(Json::objectValue);
  value["code"] = 1;
  value["data"] = flag;
  reply.json(200, value);
}

// Checks owner access and finds the file of the ids; fills `reply` and
// returns null when refused or missing.
StoredNode* lockedFile(const Request& request, Reply& reply, ServerState& state, const Account& user, int64_t ownerId,
                       int64_t fileId) {
  if (!mayReachOwner(state, user, ownerId)) {
    reply.error(403, "Forbidden", "no access to this owner");
    return nullptr;
  }
  StoredNode* node = findNode(state, ownerId, fileId, 1);
  if (node == nullptr) reply.error(404, "NoSuchFile", "no such file");
  (void)request;
  return node;
}

// Reads the three ids of a lock path; false (and 400) when malformed.
bool pathIds(const Request& request, Reply& reply, int64_t& ownerId, int64_t& fileId) {
  int64_t parent = 0;
  if (!parseId(request.param("ownerId"), ownerId) || !parseId(request.param("parentId"), parent) ||
      !parseId(request.param("fileId"), fileId)) {
    reply.error(400, "InvalidParameter", "bad id");
    return false;
  }
  return true;
}

// Finds the file of a lock path "{ownerId}/{parentId}/{fileId}" after the id
// and access checks; fills `reply` and returns null when refused or missing.
StoredNode* pathFile(const Request& request, Reply& reply, ServerState& state, const Account& user) {
  int64_t ownerId = 0, fileId = 0;
  if (!pathIds(request, reply, ownerId, fileId)) return nullptr;
  return lockedFile(request, reply, state, user, ownerId, fileId);
}

// GET /fileLocked/checkStatus/{ownerId}/{parentId}/{fileId}
void lockStatus(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredNode* file = pathFile(request, reply, state, user);
  if (file == nullptr) return;
  answerFlag(reply, state.files.fileLocks.count(file->id) != 0);
}

// POST /fileLocked/checkStatus/name {"ownerId","parentId","fileName"}
void lockStatusByName(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  int64_t ownerId = int64Member(body, "ownerId", -1), parent = int64Member(body, "parentId", -1);
  if (!mayReachOwner(state, user, ownerId)) {
    reply.error(403, "Forbidden", "no access to this owner");
    return;
  }
  StoredNode* node = findChild(state, ownerId, parent, stringMember(body, "fileName"));
  if (node == nullptr || node->type != 1) {
    reply.error(404, "NoSuchFile", "no such file");
    return;
  }
  answerFlag(reply, state.files.fileLocks.count(node->id) != 0);
}

// POST /fileLocked/ {"ownerId","parentId","fileId","fileName","expireType"}
void lockFile(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  int64_t fileId = int64Member(body, "fileId", -1);
  if (lockedFile(request, reply, state, user, int64Member(body, "ownerId", -1), fileId) == nullptr) return;
  auto held = state.files.fileLocks.find(fileId);
  if (held != state.files.fileLocks.end() && held->second.userId != user.cloudUserId) {
    answerCode(reply, 3);
    return;
  }
  StoredFileLock lock;
  lock.userId = user.cloudUserId;
  lock.expireType = int64Member(body, "expireType", -1);
  state.files.fileLocks[fileId] = lock;
  answerCode(reply, 0);
}

// PUT /fileLocked/applyUnlock/{ownerId}/{parentId}/{fileId}
void askUnlock(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredNode* file = pathFile(request, reply, state, user);
  if (file == nullptr) return;
  auto held = state.files.fileLocks.find(file->id);
  if (held == state.files.fileLocks.end()) {
    answerCode(reply, 4);
    return;
  }
  held->second.unlockAsked = true;
  answerCode(reply, 0);
}

// DELETE /fileLocked/unlock/{ownerId}/{parentId}/{fileId}
void unlockFile(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredNode* file = pathFile(request, reply, state, user);
  if (file == nullptr) return;
  auto held = state.files.fileLocks.find(file->id);
  if (held == state.files.fileLocks.end() || held->second.userId != user.cloudUserId) {
    answerFlag(reply, false);
    return;
  }
  state.files.fileLocks.erase(held);
  answerFlag(reply, true);
}

// Answers an edit-lock reply.
void answerEdit(Reply& reply, int status, const std::string& holder, const std::string& message) {
  Json::Value value(Json::objectValue);
  value["status"] = status;
  value["message"] = message;
  if (!holder.empty()) {
    Json::Value user(Json::objectValue);
    user["name"] = holder;
    value["fileEditLockUser"] = user;
  }
  reply.json(200, value);
}

// Finds the file of an edit-lock path; fills `reply` and returns null when refused.
StoredNode* editFile(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, fileId = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return nullptr;
  StoredNode* node = parseId(request.param("fileId"), fileId) ? findNode(state, ownerId, fileId, 1) : nullptr;
  if (node == nullptr) reply.error(404, "NoSuchFile", "no such file");
  return node;
}

std::string displayName(const Account& user) { return user.name.empty() ? user.loginName : user.name; }

// POST /files/{ownerId}/{fileId}/queryFileLockStatus
void queryEditLock(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredNode* node = editFile(request, reply, state, user);
  if (node == nullptr) return;
  auto held = state.files.editLocks.find(node->id);
  if (held == state.files.editLocks.end()) {
    answerEdit(reply, 0, "", "not locked");
    return;
  }
  answerEdit(reply, held->second.userId == user.cloudUserId ? 0 : 1, held->second.userName, "locked");
}

// Finds the file of an edit-lock path whose edit lock `user` may change: it
// is free or the user's own. Fills `reply` and returns null otherwise.
StoredNode* editableFile(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredNode* node = editFile(request, reply, state, user);
  if (node == nullptr) return nullptr;
  auto held = state.files.editLocks.find(node->id);
  if (held != state.files.editLocks.end() && held->second.userId != user.cloudUserId) {
    answerEdit(reply, 1, held->second.userName, "locked by another user");
    return nullptr;
  }
  return node;
}

// POST /files/{ownerId}/{fileId}/lockFile
void takeEditLock(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredNode* node = editableFile(request, reply, state, user);
  if (node == nullptr) return;
  state.files.editLocks[node->id] = StoredEditLock{user.cloudUserId, displayName(user)};
  answerEdit(reply, 0, displayName(user), "locked");
}

// POST /files/{ownerId}/{fileId}/release
void releaseEditLock(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredNode* node = editableFile(request, reply, state, user);
  if (node == nullptr) return;
  state.files.editLocks.erase(node->id);
  answerEdit(reply, 0, "", "released");
}

}  // namespace

void registerLockRoutes(Router& router) {
  const std::string ufm = servicePrefix(Service::Ufm);
  router.add("GET", ufm + "/fileLocked/checkStatus/{ownerId}/{parentId}/{fileId}", withToken(lockStatus));
  router.add("POST", ufm + "/fileLocked/checkStatus/name", withToken(lockStatusByName));
  router.add("POST", ufm + "/fileLocked/", withToken(lockFile));
  router.add("PUT", ufm + "/fileLocked/applyUnlock/{ownerId}/{parentId}/{fileId}", withToken(askUnlock));
  router.add("DELETE", ufm + "/fileLocked/unlock/{ownerId}/{parentId}/{fileId}", withToken(unlockFile));
  router.add("POST", ufm + "/files/{ownerId}/{fileId}/queryFileLockStatus", withToken(queryEditLock));
  router.add("POST", ufm + "/files/{ownerId}/{fileId}/lockFile", withToken(takeEditLock));
  router.add("POST", ufm + "/files/{ownerId}/{fileId}/release", withToken(releaseEditLock));
}

}  // namespace devserver
