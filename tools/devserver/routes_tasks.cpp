// Mail-template, group, server-task and role routes of the fake cloud
// server. See Sharing.h for the rules the routes keep.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "tools/devserver/Routes.h"
#include "tools/devserver/SharingRoutes.h"

namespace devserver {

using jsonbody::int64Member;
using jsonbody::stringMember;
using sharing::ownerAndNode;
using sharing::reachableNode;

// Builds the group, then stores a copy under its new id. Only the ids in `members` become members:
// the owner is not added to them, and fields not set here keep the defaults of StoredGroup.
int64_t addStoredGroup(ServerState& state, const std::string& name, int64_t ownerId,
                       const std::vector<int64_t>& members) {
  StoredGroup group;
  group.id = state.nextId();
  group.name = name;
  group.ownedBy = ownerId;
  group.createdAt = filestore::nowMillis(state);
  group.members.insert(members.begin(), members.end());
  state.sharing.groups[group.id] = group;
  return group.id;
}

// Only records the task; no node changes until taskStatus has answered "Doing" often enough and
// calls runTask. The poll count is copied here, so a later change of taskPolls affects new tasks
// only.
std::string addStoredTask(ServerState& state, const std::string& type, int64_t creator, const std::string& body) {
  StoredTask task;
  task.id = "task-" + std::to_string(state.nextId());
  task.type = type;
  task.creator = creator;
  task.body = body;
  task.pollsBeforeDone = state.sharing.taskPolls;
  // The swap hands the conflicts prepared in nextTaskConflicts to this one task and leaves the new
  // task's own list in their place, so the next task does not report them again.
  task.conflictIds.swap(state.sharing.nextTaskConflicts);
  state.sharing.tasks[task.id] = task;
  return task.id;
}

namespace {

// The mail template of a node as the server's reply.
Json::Value mailValue(int64_t ownerId, int64_t nodeId, const std::string& source, const StoredMailTemplate& mail) {
  // The ids come from the caller, because the template does not hold them. The explicit
  // Json::Int64 picks one JsonCpp constructor, whichever type int64_t is on the platform.
  Json::Value v(Json::objectValue);
  v["sender"] = Json::Int64(mail.sender);
  v["source"] = source;
  v["ownedBy"] = Json::Int64(ownerId);
  v["nodeId"] = Json::Int64(nodeId);
  v["subject"] = mail.subject;
  v["message"] = mail.message;
  return v;
}

// Key of the mailTemplates map, shared by getMail and putMail: owner 7, node 42 and source "link"
// give "7/42/link". The free text stands last, so a slash in it cannot make two different triples
// look alike.
std::string mailKey(int64_t ownerId, int64_t nodeId, const std::string& source) {
  return std::to_string(ownerId) + "/" + std::to_string(nodeId) + "/" + source;
}

// GET /mailmsgs/{ownerId}/{nodeId}?source=: the node's template for the
// source (an empty one when none was stored).
void getMail(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0;
  if (!ownerAndNode(request, reply, ownerId, nodeId)) return;
  if (reachableNode(state, reply, user, ownerId, nodeId) == nullptr) return;
  const std::string source = request.queryParam("source");
  if (source.empty()) {
    reply.error(400, "InvalidParameter", "source missing");
    return;
  }
  StoredMailTemplate mail;
  // Uses find rather than operator[], so that reading a template never stored does not create an
  // entry; the default-constructed `mail` is answered instead.
  auto found = state.sharing.mailTemplates.find(mailKey(ownerId, nodeId, source));
  if (found != state.sharing.mailTemplates.end()) mail = found->second;
  reply.json(200, mailValue(ownerId, nodeId, source, mail));
}

// PUT /mailmsgs/{ownerId}/{nodeId} {"message","source","subject"}: stores
// the template and answers it.
void putMail(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, nodeId = 0;
  Json::Value body;
  // The `||` stops at the first failure, so the body is not parsed once the ids have been refused
  // and only one of the two steps fills the reply.
  if (!ownerAndNode(request, reply, ownerId, nodeId) || !parseJsonBody(request, reply, body)) return;
  if (reachableNode(state, reply, user, ownerId, nodeId) == nullptr) return;
  const std::string source = stringMember(body, "source");
  if (source.empty()) {
    reply.error(400, "InvalidParameter", "source missing");
    return;
  }
  // operator[] creates the entry on the first PUT and finds it on later ones, so a second PUT for
  // the same source overwrites the template. The sender is the caller, whatever the body says.
  StoredMailTemplate& mail = state.sharing.mailTemplates[mailKey(ownerId, nodeId, source)];
  mail.sender = user.cloudUserId;
  mail.subject = stringMember(body, "subject");
  mail.message = stringMember(body, "message");
  reply.json(200, mailValue(ownerId, nodeId, source, mail));
}

// POST /groups/all {"keyword","type","offset","limit",...}: one page of the
// groups whose name holds the keyword and whose type matches ("" or "all":
// any).
void listGroups(const Request& request, Reply& reply, ServerState& state, Account&) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  const std::string keyword = stringMember(body, "keyword");
  const std::string type = stringMember(body, "type");
  // Holds pointers into the group map, which stay good because nothing changes the map before the
  // reply is built.
  std::vector<const StoredGroup*> groups;
  for (const auto& entry : state.sharing.groups) {
    const StoredGroup& group = entry.second;
    if (!type.empty() && type != "all" && group.type != type) continue;
    if (sharing::containsNoCase(group.name, keyword)) groups.push_back(&group);
  }
  int64_t offset = 0, limit = 0;
  sharing::pagingOf(body, offset, limit);
  // pageValue gets the whole filtered list and cuts the page itself; the lambda turns one group
  // into its JSON. The creator is answered from ownedBy and the modification time from createdAt.
  reply.json(200, sharing::pageValue(groups, offset, limit, "groups", [](const StoredGroup* group) {
               Json::Value v(Json::objectValue);
               v["id"] = Json::Int64(group->id);
               v["name"] = group->name;
               v["description"] = group->description;
               v["maxMembers"] = group->maxMembers;
               v["ownedBy"] = Json::Int64(group->ownedBy);
               v["createdBy"] = Json::Int64(group->ownedBy);
               v["createdAt"] = Json::Int64(group->createdAt);
               v["modifiedAt"] = Json::Int64(group->createdAt);
               v["status"] = group->status;
               v["appId"] = "OneBox";
               v["type"] = group->type;
               return v;
             }));
}

// DELETE /groups/{groupId}/memberships/{userId}: the member leaves (or the
// group's owner or one of its admins removes them).
void leaveGroup(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t groupId = 0, userId = 0;
  // Both ids are read before any lookup, so a malformed user id answers 400 even when the group
  // does not exist.
  if (!filestore::parseId(request.param("groupId"), groupId) || !filestore::parseId(request.param("userId"), userId)) {
    reply.error(400, "InvalidParameter", "bad id");
    return;
  }
  auto group = state.sharing.groups.find(groupId);
  if (group == state.sharing.groups.end()) {
    reply.error(404, "NoSuchGroup", "no such group");
    return;
  }
  // Group admins are recorded with the group-membership routes' roles.
  auto roles = state.misc.groupRoles.find(groupId);
  // An admin needs a recorded "admin" role and a current membership. Leaving erases only the
  // membership and not the role entry, so without the last test somebody who has left could still
  // remove others. The count comes before at(), which throws for an absent key.
  const bool admin = roles != state.misc.groupRoles.end() && roles->second.count(user.cloudUserId) != 0 &&
                     roles->second.at(user.cloudUserId) == "admin" && group->second.members.count(user.cloudUserId);
  // This test precedes the membership test, so an outsider naming someone else gets 403 whether or
  // not that user is a member.
  if (userId != user.cloudUserId && group->second.ownedBy != user.cloudUserId && !admin) {
    reply.error(403, "Forbidden", "only the member, the group's owner or an admin");
    return;
  }
  // erase returns how many entries it removed, so 0 means the user was not in the group. On
  // success the reply is left as it came.
  if (group->second.members.erase(userId) == 0) reply.error(404, "NoSuchMember", "not a member");
}

// PUT /tasks/nodes {"srcOwnerId","srcNodeList","destOwnerId","destFolderId",
// "type","autoRename"}: starts a task (201 {"id"}).
void createTask(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  const std::string type = stringMember(body, "type");
  const int64_t srcOwner = int64Member(body, "srcOwnerId", -1);
  // A missing "srcNodeList" reads as a JSON null, which the isArray test below turns away.
  const Json::Value& sources = body["srcNodeList"];
  if (type.empty() || !sources.isArray() || sources.empty()) {
    reply.error(400, "InvalidParameter", "type and srcNodeList are needed");
    return;
  }
  if (!mayReachOwner(state, user, srcOwner)) {
    reply.error(403, "Forbidden", "no access to the source owner");
    return;
  }
  // One missing source refuses the whole request before a task is stored. runTask looks the nodes
  // up again, since they may disappear between this request and the poll that runs the task.
  for (const Json::Value& source : sources) {
    if (filestore::findNode(state, srcOwner, int64Member(source, "srcNodeId", -1)) == nullptr) {
      reply.error(404, "NoSuchSource", "no such source node");
      return;
    }
  }
  // Only these two types read a destination. A "delete" needs its sources alone, so its body may
  // leave the destination out.
  if (type == "copy" || type == "move") {
    const int64_t destOwner = int64Member(body, "destOwnerId", -1);
    if (!mayReachOwner(state, user, destOwner)) {
      reply.error(403, "Forbidden", "no access to the destination owner");
      return;
    }
    if (!filestore::folderExists(state, destOwner, int64Member(body, "destFolderId", -1))) {
      reply.error(404, "NoSuchDest", "no such destination folder");
      return;
    }
  }
  Json::Value value(Json::objectValue);
  // The raw body is stored rather than the parsed one; runTask parses it again when the task runs.
  value["id"] = addStoredTask(state, type, user.cloudUserId, request.body);
  reply.json(201, value);
}

// The ids of a node and of everything below it, the node first.
std::vector<int64_t> subtreeOf(const ServerState& state, int64_t id) {
  // `id` must be a stored node, since at() throws otherwise. The vector is both the result and the
  // queue of nodes still to search: with 6 and 7 under 5, and 8 under 6, it grows from 5 to 5, 6,
  // 7 and then gets 8.
  std::vector<int64_t> ids{id};
  // Goes by index because push_back may move the vector's storage, which would invalidate
  // iterators. The size is read anew on each pass, so nodes found on the way are searched too.
  for (size_t i = 0; i < ids.size(); ++i)
    for (const auto& entry : state.files.nodes)
      if (entry.second.parent == ids[i] && entry.second.ownerId == state.files.nodes.at(id).ownerId)
        ids.push_back(entry.first);
  return ids;
}

// A free name for `name` in the folder: "name (1)", "name (2)", ...
std::string freeName(ServerState& state, int64_t ownerId, int64_t parent, const std::string& name) {
  // The number goes after the whole name, extension included: when "a.txt (1)" is taken, "a.txt
  // (2)" is tried. The bare name is never tried, so runTask calls this only after a clash.
  for (int n = 1;; ++n) {
    std::string candidate = name + " (" + std::to_string(n) + ")";
    if (filestore::findChild(state, ownerId, parent, candidate) == nullptr) return candidate;
  }
}

// Copies a node and everything below it under `parent` of `ownerId`;
// file contents are copied too. Returns the copy's id.
int64_t copySubtree(ServerState& state, int64_t sourceId, int64_t ownerId, int64_t parent, const std::string& name,
                    int64_t userId) {
  // Starts from a full copy of the source node, so whatever is not overwritten below carries over
  // unchanged.
  StoredNode copy = state.files.nodes.at(sourceId);
  copy.id = state.nextId();
  copy.ownerId = ownerId;
  copy.parent = parent;
  copy.name = name;
  copy.createdBy = copy.modifiedBy = userId;
  copy.createdAt = copy.modifiedAt = filestore::nowMillis(state);
  // The copy gets content files of its own. If both nodes shared them, deleting one node would
  // remove the content of the other.
  if (copy.type == 1) copy.contentFiles = filestore::cloneContent(state, copy.contentFiles);
  state.files.nodes[copy.id] = copy;
  // The children are listed before the recursion, because each recursive call adds nodes to the
  // map this loop walks. The new copy is left out so that it is not taken for a child of its
  // source.
  std::vector<std::pair<int64_t, std::string>> children;
  for (const auto& entry : state.files.nodes)
    if (entry.second.parent == sourceId && entry.second.ownerId == state.files.nodes.at(sourceId).ownerId &&
        entry.first != copy.id)
      children.emplace_back(entry.first, entry.second.name);
  // Children keep their names: they land in a folder just created, where only their own siblings
  // are.
  for (const auto& child : children) copySubtree(state, child.first, ownerId, copy.id, child.second, userId);
  return copy.id;
}

// Carries out a finished task on the file store: "copy" and "move" place
// the sources in the destination folder (a name that exists there is a
// conflict unless "autoRename" asks for a free name), "delete" removes them.
// The ids of conflicting sources are added to the task's conflicts.
void runTask(ServerState& state, StoredTask& task) {
  Json::Value body;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // Works on a copy so that trailing NUL bytes can be cut before parsing while the task keeps its
  // body as received.
  std::string text = task.body;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // A body that is no JSON object ends the run with nothing changed; the task then finishes with
  // the conflicts it already had.
  if (!reader->parse(text.data(), text.data() + text.size(), &body, nullptr) || !body.isObject()) return;
  const int64_t srcOwner = int64Member(body, "srcOwnerId", -1);
  const int64_t destOwner = int64Member(body, "destOwnerId", -1);
  const int64_t destFolder = int64Member(body, "destFolderId", -1);
  // Only a JSON true switches renaming on; a text "true" or the number 1 counts as false.
  const bool autoRename = body["autoRename"].isBool() && body["autoRename"].asBool();
  // Sources are handled in order, and each sees the result of those before it. Two sources named
  // "a" from different folders can therefore clash: the first takes the name, and the second
  // conflicts or is renamed.
  for (const Json::Value& source : body["srcNodeList"]) {
    StoredNode* node = filestore::findNode(state, srcOwner, int64Member(source, "srcNodeId", -1));
    // A source may be gone by now, for instance because an earlier source of the same delete task
    // was the folder around it. It is skipped and not reported as a conflict.
    if (node == nullptr) continue;
    const int64_t id = node->id;
    if (task.type == "delete") {
      // The whole list is made before the first erase. Searching while deleting would lose the
      // children of nodes already erased.
      for (int64_t inner : subtreeOf(state, id)) {
        auto found = state.files.nodes.find(inner);
        filestore::removeContent(found->second.contentFiles);
        state.files.nodes.erase(found);
      }
      continue;
    }
    if (task.type != "copy" && task.type != "move") continue;
    std::vector<int64_t> below = subtreeOf(state, id);
    // `below` starts with the node itself, so this covers both the node and any folder inside it
    // as destination. Moving folder 5 into its subfolder 6 would make each an ancestor of the
    // other and cut both off from the tree.
    const bool intoItself = destOwner == srcOwner && std::find(below.begin(), below.end(), destFolder) != below.end();
    std::string name = node->name;
    StoredNode* clash = filestore::findChild(state, destOwner, destFolder, name);
    // When a node is moved to the folder it is already in, the clash found is the node itself;
    // that is no conflict and the name stays.
    if (intoItself || (clash != nullptr && clash->id != id && !autoRename)) {
      task.conflictIds.push_back(id);
      continue;
    }
    if (clash != nullptr && clash->id != id) name = freeName(state, destOwner, destFolder, name);
    if (task.type == "copy") {
      copySubtree(state, id, destOwner, destFolder, name, task.creator);
    } else {
      // The whole subtree changes owner, but only the top node gets a new parent, since the nodes
      // inside refer to their parents by id. `below` has to be collected before this, because
      // subtreeOf follows only nodes of the same owner.
      for (int64_t inner : below) state.files.nodes[inner].ownerId = destOwner;
      node->parent = destFolder;
      node->name = name;
      node->modifiedAt = filestore::nowMillis(state);
    }
  }
}

// GET /tasks/nodes/{taskId}: "Doing" while the task runs; then the task is
// carried out and answers "NotFound", or "AsyncNodesConflict" with
// "conflictNodes" when some nodes conflicted.
void taskStatus(const Request& request, Reply& reply, ServerState& state, Account&) {
  Json::Value value(Json::objectValue);
  auto found = state.sharing.tasks.find(request.param("taskId"));
  if (found == state.sharing.tasks.end()) {
    // An unknown id gets the same answer as a task that finished without conflicts, since such a
    // task is erased once it has reported.
    value["status"] = "NotFound";
    reply.json(200, value);
    return;
  }
  StoredTask& task = found->second;
  if (task.polls < task.pollsBeforeDone) {
    ++task.polls;
    value["status"] = "Doing";
    reply.json(200, value);
    return;
  }
  // Runs the task exactly once. With pollsBeforeDone 2, two polls answer "Doing"; the third finds
  // 2 == 2, runs it and leaves polls at 3, so later polls skip this. With 0 the first poll runs
  // it.
  if (task.polls++ == task.pollsBeforeDone) runTask(state, task);
  // Conflicts may come from addStoredTask as well as from runTask. A task with conflicts stays
  // stored, so each later poll reports the same list.
  if (!task.conflictIds.empty()) {
    value["status"] = "AsyncNodesConflict";
    value["conflictNodes"] = Json::Value(Json::arrayValue);
    for (int64_t id : task.conflictIds) {
      Json::Value node(Json::objectValue);
      node["id"] = Json::Int64(id);
      value["conflictNodes"].append(node);
    }
  } else {
    value["status"] = "NotFound";
    // `task` refers into the erased entry and must not be used after this.
    state.sharing.tasks.erase(found);
  }
  reply.json(200, value);
}

// GET uam /roles: the system roles.
void listRoles(const Request&, Reply& reply, ServerState& state, Account&) {
  // The reply is a bare array, so an empty role list answers [] rather than an object.
  Json::Value value(Json::arrayValue);
  for (const StoredRole& role : state.sharing.roles) {
    Json::Value v(Json::objectValue);
    v["name"] = role.name;
    v["description"] = role.description;
    v["status"] = role.status;
    value.append(v);
  }
  reply.json(200, value);
}

}  // namespace

// Ties the handlers above to their paths. The names in braces are what handlers pass to
// request.param, such as "groupId" or "taskId", so a capture and its handler must be renamed
// together.
void registerTaskRoutes(Router& router) {
  const std::string uam = servicePrefix(Service::Uam);
  const std::string ufm = servicePrefix(Service::Ufm);

  router.add("GET", ufm + "/mailmsgs/{ownerId}/{nodeId}", withToken(getMail));
  router.add("PUT", ufm + "/mailmsgs/{ownerId}/{nodeId}", withToken(putMail));
  router.add("POST", ufm + "/groups/all", withToken(listGroups));
  router.add("DELETE", ufm + "/groups/{groupId}/memberships/{userId}", withToken(leaveGroup));
  router.add("PUT", ufm + "/tasks/nodes", withToken(createTask));
  router.add("GET", ufm + "/tasks/nodes/{taskId}", withToken(taskStatus));
  router.add("GET", uam + "/roles", withToken(listRoles));
}

}  // namespace devserver
