#pragma once
// Pieces shared by the file, folder, upload, download, lock and sync
// operations of RestClient. Internal to VDNet.
#include <cinttypes>
#include <cstdint>
#include <string>

#include "net/records/Records.h"
#include "net/rest/internal/RestExchange.h"

namespace restops {

// Log category of every REST operation.
const char kLogCategory[] = "RestClient";

// Returns "/files/<owner>/<node>" for FILE_TYPE 1, "/folders/<owner>/<node>"
// for 0, and an empty text for any other kind.
inline std::string nodePath(int type, int64_t ownerId, int64_t nodeId) {
  if (type != FILE_TYPE_DIR && type != FILE_TYPE_FILE) return std::string();
  return std::string(type == FILE_TYPE_DIR ? "/folders/" : "/files/") + std::to_string(ownerId) + "/" +
         std::to_string(nodeId);
}

}  // namespace restops
