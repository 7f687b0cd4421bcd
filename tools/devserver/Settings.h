// Server settings of the fake cloud server: the system configuration options,
// the client update on offer with its installer, the enterprise logo, feature
// codes and the mobile-phone login switch. A member of ServerState; tests
// change it through the seeding interface (Seeding.h).
//
// Plain C++ with std types only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace devserver {

// The client update offered for one client type.
struct ClientUpdate {
  std::string fileName = "VendrelSetup.exe";
  std::string version = "2.0.0.1";
  std::string versionInfo = "New version";
  std::string checkCode;
  int64_t forceUpdate = 0;
  std::string installer;  // the installer's bytes; "size" and "md5" are derived from them
};

struct SettingsState {
  // The system configuration: option name -> value, answered by "/config".
  std::map<std::string, std::string> systemConfig = {
      {"linkAccessKeyRule", "complex"},
      {"systemMaxVersions", "10"},
      {"backupAllowedRule", ""},
      {"backupForbiddenRule", ""},
  };
  // Client updates by client type ("/client/info", "/client/download").
  std::map<std::string, ClientUpdate> updates;
  // The enterprise logo's bytes ("" answers an empty body).
  std::string logo;
  // Feature codes by "<first>/<second>" ("/client/featurecode/...").
  std::map<std::string, std::string> featureCodes;
  // The mobile-phone login switch answered by "/systemConfig".
  std::string mobileOpen = "1";
};

}  // namespace devserver
