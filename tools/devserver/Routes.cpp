// The list of route areas registered when a server is created.
#include "tools/devserver/Routes.h"

namespace devserver {

void registerAllRoutes(Router& router) {
  registerControlRoutes(router);
  registerServiceRoutes(router);
  registerAccountRoutes(router);
  registerDomainLoginRoutes(router);
  registerSettingsRoutes(router);
  // File store: uploads first, their paths are more specific than node paths.
  registerUploadRoutes(router);
  registerFileRoutes(router);
  registerLockRoutes(router);
  // Shares, links, mail, groups, server tasks, roles, teamspaces, members.
  registerShareRoutes(router);
  registerTrashTaskRoutes(router);  // before the task routes: whole-trash tasks
  registerTaskRoutes(router);
  registerTeamspaceRoutes(router);
  // Favourites and trash (Trash.h), messages (Messages.h), and the routes of MiscState.h.
  registerTrashRoutes(router);
  registerMessageRoutes(router);
  registerMiscRoutes(router);
  registerGroupMemberRoutes(router);
  // Add each new area's register<Area>Routes(router) here.
}

}  // namespace devserver
