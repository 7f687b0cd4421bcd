// The private world of a benchmark process: a work folder in $TMPDIR (/tmp
// by default) holding drive C:, the program folder with the shipped settings
// and the fake server's certificates and data. The process's drives, program
// folder, home and shared-memory names point into it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Path.h"

namespace benchworld {

struct World {
  std::string root;     // the work folder
  std::string drive;    // drive C:
  std::string program;  // the program folder
};

// Creates "<$TMPDIR>/vendrel-bench-<name>-XXXXXX" with the folders in
// `extraDirs` (paths under the work folder) and points the process at it.
// Throws std::runtime_error when the folder cannot be made.
inline World makeWorld(const std::string& name, const std::vector<std::string>& extraDirs = {}) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir != nullptr && *tmpdir != 0 ? tmpdir : "/tmp") + "/vendrel-bench-" + name + "-XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) throw std::runtime_error("cannot create a temporary folder in " + tmpl);
  World world{tmpl, tmpl + "/driveC", tmpl + "/program"};
  for (const std::string& dir : {world.drive, world.program, world.root + "/certs", world.root + "/data"})
    std::filesystem::create_directories(dir);
  for (const std::string& dir : extraDirs) std::filesystem::create_directories(world.root + "/" + dir);
  for (const char* file : {"Config.ini", "log4cpp.conf"})
    std::filesystem::copy_file(std::string(VENDREL_SOURCE_DIR) + "/foundation/dist/" + file,
                               world.program + "/" + file);
  setenv("VENDREL_DRIVES", ("C=" + world.drive + ";Z=/").c_str(), 1);
  setenv("VENDREL_PROGRAM_DIR", world.program.c_str(), 1);
  setenv("HOME", world.drive.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (world.drive + "/.config").c_str(), 1);
  setenv("VENDREL_SHM_PREFIX", ("bench-" + name + "-" + std::to_string(::getpid())).c_str(), 1);
  platform::reloadDriveTable();
  return world;
}

}  // namespace benchworld
