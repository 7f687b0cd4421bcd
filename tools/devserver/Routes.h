// Route areas of the fake cloud server. Each area lives in its own
// routes_<area>.cpp and registers its routes through one function declared
// here and called from registerAllRoutes (Routes.cpp).
#pragma once

#include "tools/devserver/Router.h"

namespace devserver {

// Registers the routes of every area, in order.
void registerAllRoutes(Router& router);

// "/serverurl": the base addresses of the services (routes_services.cpp).
void registerServiceRoutes(Router& router);

// Test-control routes under "/__devserver/" such as redirect chains (routes_control.cpp).
void registerControlRoutes(Router& router);

// Logins, tokens, account queries and the usage declaration (routes_accounts.cpp).
void registerAccountRoutes(Router& router);

// The domain login's challenge address "GET /cloudapp" (routes_domain_login.cpp).
void registerDomainLoginRoutes(Router& router);

// Server settings and client downloads (routes_settings.cpp).
void registerSettingsRoutes(Router& router);

// File store (FileStore.h): uploads (routes_uploads.cpp), then folders,
// files and downloads (routes_files.cpp), then file and edit locks
// (routes_locks.cpp).
void registerUploadRoutes(Router& router);
void registerFileRoutes(Router& router);
void registerLockRoutes(Router& router);

// Shares, links, mail templates and groups (routes_shares.cpp), server tasks
// and roles (routes_tasks.cpp), teamspaces and the member directory
// (routes_teamspaces.cpp); Sharing.h.
void registerShareRoutes(Router& router);
void registerTaskRoutes(Router& router);
void registerTeamspaceRoutes(Router& router);

// The whole-trash tasks (routes_trash_tasks.cpp); registered before the
// server-task routes, to which it hands every other task.
void registerTrashTaskRoutes(Router& router);

// Favourites and trash (routes_trash.cpp), messages (routes_messages.cpp),
// the further routes of MiscState.h (routes_misc.cpp) and group memberships
// (routes_group_members.cpp, after the share routes).
void registerTrashRoutes(Router& router);
void registerMessageRoutes(Router& router);
void registerMiscRoutes(Router& router);
void registerGroupMemberRoutes(Router& router);

// Path prefix of the test-control routes.
extern const char* const kControlPrefix;

}  // namespace devserver
