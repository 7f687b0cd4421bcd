// Transfers that find no free descriptor for their connections: they fail
// with 4, too many open files, are retried like the other passing
// failures, and the upload completes once descriptors are free again.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "tests/common/test_engine_support.h"
#include "tests/support/RawDb.h"
#include "tests/support/SocketStarver.h"
#include "tools/devserver/Seeding.h"

using namespace enginetest;

namespace {

class DescriptorShortageTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    configure(4);  // four threads; the retries as configured by default
    pumpStep = 20;
  }

  // Rows of the group's detail database whose last failure was `code`,
  // and those that failed with any other code.
  long long failedWith(const std::string& group, int code, bool other = false) {
    const std::string file = nativeOf("tables/details/" + group + ".db");
    if (!std::filesystem::exists(file)) return 0;
    try {
      return vendrel::test::RawDb(file).scalar(std::string("SELECT COUNT(*) FROM tb_trans_detail WHERE errorCode") +
                                               (other ? " NOT IN (0, " : " IN (") + std::to_string(code) + ")");
    } catch (...) {
      return 0;  // the database went with its finished group, or is busy: look again
    }
  }

  // Declared after the fixture's members it outlives: the engine's threads
  // end in TearDown, before the starver stops answering for them.
  vendrel::test::SocketStarver starver;
};

TEST_F(DescriptorShortageTest, AnUploadOfManyFilesCompletesOnceDescriptorsAreFreeAgain) {
  constexpr int kFiles = 40;
  std::map<std::string, std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%02d.txt", i);
    files[name] = patternBytes(1000 + 977 * static_cast<size_t>(i), static_cast<unsigned>(i));
    writeLocal(std::string("many/") + name, files[name]);
  }
  queueFolder(L"many", ATT_Upload, winOf("many"), L"0", L"many");
  startScanner();
  // The transfer threads find no descriptor for a new connection.
  if (!starver.runEnrolled([&] { startScheduler(); })) GTEST_SKIP() << "the system refuses a seccomp filter";

  // They fail with too many open files, nothing else, and wait for their retry.
  ASSERT_TRUE(pumpUntil([&] { return starver.refused() > 0 && failedWith("many", 4) > 0; }));
  EXPECT_EQ(0, failedWith("many", 4, true));
  EXPECT_FALSE(posted(NOTIFY_TRANS_COMPLETE, L"many"));

  // Descriptors free again: the retries carry every file up.
  starver.release();
  ASSERT_TRUE(pumpUntil([&] { return posted(NOTIFY_TRANS_COMPLETE, L"many"); }, 1000, std::chrono::seconds(120)));
  const int64_t folder = seed->childNamed(userId, 0, "many");
  ASSERT_GT(folder, 0);
  for (const auto& [name, content] : files) {
    const int64_t id = seed->childNamed(userId, folder, name);
    ASSERT_GT(id, 0) << name;
    EXPECT_EQ(content, seed->contentOf(id)) << name;
  }
}

}  // namespace
