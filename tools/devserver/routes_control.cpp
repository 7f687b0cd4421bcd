// Test-control routes of the fake cloud server. They are not part of the
// cloud API; scripted replies lead to them (for example redirect chains).
#include "tools/devserver/Routes.h"
#include "tools/devserver/ServerState.h"

#include <cstdlib>
#include <string>

namespace devserver {

const char* const kControlPrefix = "/__devserver";

namespace {

// "/__devserver/redirect/{left}?to=<url>&status=<code>": redirects to the
// next link of the chain while left > 0, else to the final address.
void redirectHop(const Request& request, Reply& reply, ServerState&) {
  const std::string leftText = request.param("left");
  char* end = nullptr;
  long left = std::strtol(leftText.c_str(), &end, 10);
  const std::string to = request.queryParam("to");
  int status = request.hasQueryParam("status") ? std::atoi(request.queryParam("status").c_str()) : 302;
  if (leftText.empty() || *end != '\0' || left < 0 || to.empty() || status < 300 || status > 399) {
    reply.error(400, "InvalidParameter", "bad redirect chain");
    return;
  }
  std::string location = to;
  if (left > 0) {
    location = std::string(kControlPrefix) + "/redirect/" + std::to_string(left - 1) + "?to=" + percentEncode(to) +
               "&status=" + std::to_string(status);
  }
  reply.setStatus(status).setHeader("Location", location);
}

}  // namespace

void registerControlRoutes(Router& router) {
  router.add("*", std::string(kControlPrefix) + "/redirect/{left}", redirectHop);
}

}  // namespace devserver
