// What the whole-disk backup tests that run against the fake server share:
// writing the files of a selection and finding what the backup made of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/Seeding.h"

namespace backupremotetest {

// Writes `content` into the native file `native`, creating its folders.
inline void writeWithFolders(const std::string& native, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(native).parent_path());
  vendrel::test::writeFile(native, content);
}

// The server id of the node at `path` ("C/Data/A/a.txt") below the backup
// root folder "MyPC" of `userId`; 0 when any part is missing.
inline int64_t remoteBelowBackupRoot(devserver::DevServer& server, int64_t userId, const std::string& path) {
  devserver::Seeding seed(server);
  int64_t id = seed.childNamed(userId, 0, "MyPC");
  size_t start = 0;
  while (id > 0 && start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    id = seed.childNamed(userId, id, path.substr(start, slash - start));
    start = slash + 1;
  }
  return id > 0 ? id : 0;
}

}  // namespace backupremotetest
