#pragma once
// The CA file that the HTTP transport and the websocket client verify the
// server's certificate against. Internal to VDNet.
#include <string>

class Configure;

namespace restops {

// The native path of the configured CA file (Configure::caPath, Windows-form
// or native) when that file exists, else "" (the system store is used).
std::string configuredCaFile(const Configure& configure);

}  // namespace restops
