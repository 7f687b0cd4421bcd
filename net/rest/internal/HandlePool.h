#pragma once
// The idle libcurl easy handles that HttpRequest objects take and give back.
// Internal to VDNet.

namespace restops {

// Closes every idle handle and its connections; called before libcurl's
// global state is released. Handles in use stay with their requests.
void releaseIdleHandles();

}  // namespace restops
