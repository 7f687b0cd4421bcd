// The list of route areas registered when a server is created.
#include "tools/devserver/Routes.h"

#include "tools/devserver/FileStore.h"

namespace devserver {

void registerAllRoutes(Router& router) {
    registerControlRoutes(router);
    registerServiceRoutes(router);
    registerAccountRoutes(router);
    registerSettingsRoutes(router);
    // File store: uploads first, their paths are more specific than node paths.
    registerUploadRoutes(router);
    registerFileRoutes(router);
    registerLockRoutes(router);
    // Add each new area's register<Area>Routes(router) here.
}

}  // namespace devserver
