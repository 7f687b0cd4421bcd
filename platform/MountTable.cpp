/*
 * Finds the file-system type of a folder by reading the mount table line by line and keeping the
 * deepest mount point that contains the folder's resolved path. Lines are split at blanks first
 * and the mount point is decoded afterwards, so an escaped blank does not break a field. The type
 * name can then be checked against a fixed list of network file systems. Nothing is cached: a
 * lookup reads the table anew.
 */
#include "platform/MountTable.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

// A mount-table field with its octal escapes ("\040" for a blank) decoded.
std::string unescapeField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// True when `path` is `mountPoint` or lies below it.
bool covers(const std::string& mountPoint, const std::string& path) {
  if (mountPoint == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
  // The character after the prefix must be a slash, so "/mnt/a" covers "/mnt/a/x" but not
  // "/mnt/ab".
  return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

}  // namespace

std::string mountTypeOf(const std::string& folder) {
  const char* table = std::getenv("VENDREL_MOUNTS");
  std::ifstream in(table != nullptr && *table != 0 ? table : "/proc/self/mounts");
  if (!in) return std::string();
  char resolved[PATH_MAX];
  // realpath follows symbolic links, so the folder is matched where it really lies; a path that
  // cannot be resolved is compared as given.
  const std::string path = realpath(folder.c_str(), resolved) != nullptr ? std::string(resolved) : folder;
  std::string best;
  std::string bestType;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mountPoint, type;
    if (!(fields >> device >> mountPoint >> type)) continue;
    mountPoint = unescapeField(mountPoint);
    if (mountPoint.size() > 1 && mountPoint.back() == '/') mountPoint.pop_back();
    // The later of two mounts on one point hides the earlier one.
    if (covers(mountPoint, path) && mountPoint.size() >= best.size()) {
      best = mountPoint;
      bestType = type;
    }
  }
  return bestType;
}

bool isNetworkFileSystemType(const std::string& input) {
  std::string type = input;
  if (type.compare(0, 5, "fuse.") == 0) type = type.substr(5);
  for (const char* network : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "sshfs", "9p", "ceph", "glusterfs"}) {
    if (type == network) return true;
  }
  return false;
}

}  // namespace platform
