// Shared pieces of the local file-object tests: a drive table of temporary
// folders and helpers on native paths.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/FileIdentity.h"
#include "tests/support/TestSupport.h"

namespace localfs_test {

// Result of an operation on a file object whose file is gone.
constexpr int kObjectMissing = -9009;

// File id of `native` (followed when a link), 0 when missing.
inline uint64_t inodeOf(const std::string& native) {
  struct stat st;
  return stat(native.c_str(), &st) == 0 ? platform::fileIdOfStat(AT_FDCWD, native.c_str(), st, true) : 0;
}

// Drives C: and D: in their own temporary folders.
class LocalFsTest : public ::testing::Test {
 protected:
  vendrel::test::TestDrives drives{"CD"};
  // Native path of `rel` ("a/b") on drive C:.
  std::string c(const std::string& rel) const { return drives.root('C') + "/" + rel; }
  // Windows-form path of `rel` ("a\\b") on drive C:.
  static std::wstring w(const std::wstring& rel) { return L"C:\\" + rel; }
};

}  // namespace localfs_test
