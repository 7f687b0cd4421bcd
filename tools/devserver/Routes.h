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

// Path prefix of the test-control routes.
extern const char* const kControlPrefix;

}  // namespace devserver
