/*
 * Builds UUID texts from Boost's random generator and hashes files block by block, so that a large
 * file is never held in memory whole.
 */
#include "transboost/TransBoostUtility.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "foundation/Md5.h"
#include "foundation/Utility.h"
#include "platform/File.h"

namespace Utility {

std::string createUuid() {
  // A new generator, freshly seeded, for each call.
  boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

std::wstring createUuidW() { return utf8ToWide(createUuid()); }

std::wstring md5FileW(const std::wstring& path) {
  platform::File file;
  if (!file.open(path, platform::kFileRead)) return std::wstring();
  Md5 md5;
  char block[1024];
  // An empty file still yields the digest of zero bytes, so only a failed open gives an empty
  // text.
  size_t got = 0;
  while (file.read(block, sizeof block, &got) && got > 0) md5.update(block, got);
  return utf8ToWide(md5.hexDigest());
}

}  // namespace Utility
