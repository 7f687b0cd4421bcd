// Parts of a native ("/"-separated) path, for the file layers of platform/.
#pragma once

#include <string>

namespace platform {

// The last component of `native` (all of it when it has no "/").
inline std::string nativeBaseName(const std::string& native) {
  size_t slash = native.find_last_of('/');
  return slash == std::string::npos ? native : native.substr(slash + 1);
}

// The folder that holds `native`: "." when it has no "/", "/" for an entry of
// the root.
inline std::string nativeParentOf(const std::string& native) {
  size_t slash = native.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return native.substr(0, slash);
}

}  // namespace platform
