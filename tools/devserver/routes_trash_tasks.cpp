// The whole-trash server tasks of the fake cloud server: "PUT /tasks/nodes"
// with the type "cleanTrash" or "restoreTrash" runs at once and answers 201
// with the task's id, which the task-status route then reports as done. Every
// other task type goes on to the server-task routes (routes_tasks.cpp).
#include <json/json.h>

#include "tools/devserver/Accounts.h"
#include "tools/devserver/Trash.h"
#include "tools/devserver/Routes.h"
#include "tools/devserver/ServerState.h"
#include "tools/devserver/Sharing.h"

namespace devserver {

namespace {

// The server-task routes, asked for every task that is not a trash task.
const Router& taskRoutes() {
  static const Router* routes = [] {
    Router* r = new Router();
    registerTaskRoutes(*r);
    return r;
  }();
  return *routes;
}

void createTask(const Request& request, Reply& reply, ServerState& state) {
  Json::Value body;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string text = request.body;
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();
  const bool parsed = reader->parse(text.data(), text.data() + text.size(), &body, nullptr) && body.isObject();
  const std::string type = parsed ? jsonbody::stringMember(body, "type") : std::string();
  if (type != "cleanTrash" && type != "restoreTrash") {
    Request forwarded = request;
    Handler next = taskRoutes().find(forwarded);
    if (next)
      next(forwarded, reply, state);
    else
      reply.error(404, "NoSuchRoute", "no task route");
    return;
  }
  Account* user = authenticate(request, reply, state);
  if (user == nullptr) return;
  int64_t ownerId = 0;
  if (!body["srcOwnerId"].isString() || !filestore::parseId(body["srcOwnerId"].asString(), ownerId)) {
    reply.error(400, "InvalidParameter", "srcOwnerId must be an id as text");
    return;
  }
  if (!mayReachOwner(state, *user, ownerId)) {
    reply.error(403, "Forbidden", "no access to this owner");
    return;
  }
  runTrashTask(state, ownerId, type);
  std::string id = addStoredTask(state, type, user->cloudUserId, request.body);
  Json::Value value(Json::objectValue);
  value["id"] = id;
  reply.json(201, value);
}

}  // namespace

void registerTrashTaskRoutes(Router& router) {
  router.add("PUT", servicePrefix(Service::Ufm) + "/tasks/nodes", createTask);
}

}  // namespace devserver
