// The user context's accessors of the share, teamspace and trash managers.
// Each context has its own of each (they are never shared with a clone):
// created on first use, deleted by the context.
#include "common/context/UserContext.h"
#include "common/context/UserContextSlots.h"
#include "common/resources/ShareResMgr.h"
#include "common/resources/TeamspaceMgrImpl.h"
#include "common/resources/TrashResMgr.h"

ShareResMgr* UserContext::getShareResMgr() {
  return lazy(shareResMgr_, [this] { return ShareResMgr::create(this); });
}

TeamspaceResMgr* UserContext::getTeamspaceResMgr() {
  return lazy(teamspaceResMgr_, [this]() -> TeamspaceResMgr* { return new TeamspaceMgrImpl(this); });
}

TrashResMgr* UserContext::getTrashResMgr() {
  return lazy(trashResMgr_, [this] { return TrashResMgr::create(this); });
}
