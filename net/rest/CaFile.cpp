/*
 * Turns the configured CA path into a native file path, or empty text when it yields none.
 */
#include "net/rest/internal/CaFile.h"

#include "net/rest/Configure.h"
#include "platform/File.h"
#include "platform/FileSystem.h"

namespace restops {

std::string configuredCaFile(const Configure& configure) {
  std::string native;
  if (configure.caPath.empty() || !platform::nativePathOf(configure.caPath, native)) return std::string();
  // A path that is no regular file also gives empty text, on which setupCurl falls back to
  // defaultCaInfo().
  return platform::isRegularFile(native) ? native : std::string();
}

}  // namespace restops
