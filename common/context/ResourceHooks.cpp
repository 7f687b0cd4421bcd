// The registered calls into the resource managers.
#include "common/context/ResourceHooks.h"

#include <mutex>

#include "foundation/ResultCodes.h"

namespace {

// Made on first use, so that a registration from another source file's
// static initialisation finds it constructed.
struct Registered {
  std::mutex lock;
  ResourceHooks hooks;
};

Registered& registered() {
  static Registered instance;
  return instance;
}

ResourceHooks current() {
  Registered& r = registered();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.hooks;
}

}  // namespace

void setResourceHooks(const ResourceHooks& hooks) {
  Registered& r = registered();
  std::lock_guard<std::mutex> guard(r.lock);
  r.hooks = hooks;
}

namespace resourcehooks {

int listTeamspacesByUser(TeamspaceResMgr* teamspaces, std::list<TeamspaceMembership>& memberships, int64_t& total,
                         int64_t userId, int64_t offset, int limit, const std::string& order,
                         const std::string& direction) {
  const ResourceHooks hooks = current();
  if (!hooks.listTeamspacesByUser) return RC_FAILED;
  return hooks.listTeamspacesByUser(teamspaces, memberships, total, userId, offset, limit, order, direction);
}

int getShareLink(ShareResMgr* shares, int64_t nodeId, ShareLinkNode& link) {
  const ResourceHooks hooks = current();
  if (!hooks.getShareLink) return RC_FAILED;
  return hooks.getShareLink(shares, nodeId, link);
}

}  // namespace resourcehooks
