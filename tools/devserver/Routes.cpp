// The list of route areas registered when a server is created.
#include "tools/devserver/Routes.h"

namespace devserver {

void registerAllRoutes(Router& router) {
    registerControlRoutes(router);
    registerServiceRoutes(router);
    registerAccountRoutes(router);
    registerSettingsRoutes(router);
    // Add each new area's register<Area>Routes(router) here.
}

}  // namespace devserver
