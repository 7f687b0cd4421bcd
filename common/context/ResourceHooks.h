#pragma once
// What the hub and the transfer engine ask of the resource managers, which
// sit above both in this library: the resources folder registers these
// functions when the library loads, so nothing below it includes its headers.
// The caller gets the manager from its context's accessor as before and
// hands it in; a function that is not registered answers RC_FAILED.
#include <cstdint>
#include <functional>
#include <list>
#include <string>

class ShareLinkNode;
class ShareResMgr;
class TeamspaceResMgr;
struct TeamspaceMembership;

struct ResourceHooks {
  // TeamspaceResMgr::listTeamspacesByUser of the given manager (used by the
  // hub to find a teamspace context's teamspace).
  std::function<int(TeamspaceResMgr* teamspaces, std::list<TeamspaceMembership>& memberships, int64_t& total,
                    int64_t userId, int64_t offset, int limit, const std::string& order,
                    const std::string& direction)>
      listTeamspacesByUser;
  // ShareResMgr::getShareLink of the given manager for a node (used by the
  // engine's observer of mail attachments).
  std::function<int(ShareResMgr* shares, int64_t nodeId, ShareLinkNode& link)> getShareLink;
};

// Replaces the registered functions (the whole set).
void setResourceHooks(const ResourceHooks& hooks);

namespace resourcehooks {

// Calls the registered function: its result, or RC_FAILED when none is
// registered.
int listTeamspacesByUser(TeamspaceResMgr* teamspaces, std::list<TeamspaceMembership>& memberships, int64_t& total,
                         int64_t userId, int64_t offset, int limit, const std::string& order,
                         const std::string& direction);
int getShareLink(ShareResMgr* shares, int64_t nodeId, ShareLinkNode& link);

}  // namespace resourcehooks
