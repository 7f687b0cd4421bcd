// Routes of the server's own addresses: "/serverurl?type=uam|ufm" answers the
// base address of a service, to which the client appends its API path.
#include "tools/devserver/Routes.h"
#include "tools/devserver/ServerState.h"

#include <json/json.h>

namespace devserver {

namespace {

// Answers {"serverUrl": "<origin>/<service>"} for type "uam" or "ufm";
// 400 InvalidParameter for a missing or unknown type.
void getServerUrl(const Request& request, Reply& reply, ServerState&) {
  const std::string type = request.queryParam("type");
  if (type != serviceName(Service::Uam) && type != serviceName(Service::Ufm)) {
    reply.error(400, "InvalidParameter", "type must be uam or ufm");
    return;
  }
  Json::Value value(Json::objectValue);
  value["serverUrl"] = request.serverOrigin + "/" + type;
  reply.json(200, value);
}

}  // namespace

void registerServiceRoutes(Router& router) {
  router.add("GET", servicePrefix(Service::Cloudapp) + "/serverurl", getServerUrl);
}

}  // namespace devserver
