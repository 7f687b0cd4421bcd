// The user context's accessors of the share, teamspace and trash managers.
// Each context has its own of each (they are never shared with a clone):
// created on first use, deleted by the context.
#include "common/context/ResourceHooks.h"
#include "common/context/UserContext.h"
#include "common/context/UserContextSlots.h"
#include "common/resources/ShareResMgrImpl.h"
#include "common/resources/TeamspaceMgrImpl.h"
#include "common/resources/TrashResMgrImpl.h"

namespace {

// The hub and the engine below this folder reach the share and teamspace
// managers through these, registered when the library loads.
[[maybe_unused]] const bool kResourceHooksRegistered = [] {
  ResourceHooks hooks;
  hooks.listTeamspacesByUser = [](TeamspaceResMgr* teamspaces, std::list<TeamspaceMembership>& memberships,
                                  int64_t& total, int64_t userId, int64_t offset, int limit, const std::string& order,
                                  const std::string& direction) {
    return teamspaces->listTeamspacesByUser(memberships, total, userId, offset, limit, order, direction);
  };
  hooks.getShareLink = [](ShareResMgr* shares, int64_t nodeId, ShareLinkNode& link) {
    return shares->getShareLink(nodeId, link);
  };
  setResourceHooks(hooks);
  return true;
}();

}  // namespace

// Each manager's create builds it with the managers of this context that it
// uses (see UserContext.cpp).
ShareResMgr* UserContext::getShareResMgr() {
  return lazy(shareResMgr_, [this] { return ShareResMgr::create(this); });
}

TeamspaceResMgr* UserContext::getTeamspaceResMgr() {
  return lazy(teamspaceResMgr_, [this]() -> TeamspaceResMgr* { return new TeamspaceMgrImpl(this, getNetworkMgr()); });
}

TrashResMgr* UserContext::getTrashResMgr() {
  return lazy(trashResMgr_, [this] { return TrashResMgr::create(this); });
}
