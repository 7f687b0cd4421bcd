// File fingerprints against sha1sum and md5sum of the same files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "common/transfer/Fingerprint.h"
#include "foundation/ResultCodes.h"
#include <boost/make_shared.hpp>

#include "foundation/ZOLTThreadPool.h"
#include "platform/WinTypes.h"
#include "tests/common/test_localfs_support.h"

using localfs_test::LocalFsTest;
using vendrel::test::writeFile;

namespace {

// The first word that `command` prints.
std::string firstWordOf(const std::string& command) {
  // Output is gathered whole before it is cut. If popen fails the result is empty, and output
  // without a space comes back entire, newline included, so neither can equal a bare digest.
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out.substr(0, out.find(' '));
}

// Content of `size` bytes that is not uniform.
std::string patterned(size_t size) {
  std::string s(size, '\0');
  // The seed is fixed, so each run hashes the same bytes, and unsigned arithmetic makes the wrap
  // at 32 bits well defined.
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low byte of such a generator repeats every 256 steps,
    // which would make the 256-byte blocks all alike.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// The tests need only the cancel state of the base class. The task is handed to the hash as a
// pointer and never queued here, so run has nothing to do.
struct IdleZoltTask : CZOLTTask {
  void run() override {}
};

class FingerprintTest : public LocalFsTest {};

}  // namespace

// The sizes sit on both sides of each threshold. A block digest needs a file longer than the
// block: 256 bytes gives none, 257 gives the first 256, 262144 still gives 256, and 262145 moves
// up to 262144.
TEST_F(FingerprintTest, DigestsMatchTheSystemToolsForEachSize) {
  struct Case {
    size_t size;
    long blockBytes;  // bytes of the block digest; -1 for none
  } cases[] = {
      {0, -1}, {256, -1}, {257, 256}, {262144, 256}, {262145, 262144}, {(4u << 20) + 3, 262144},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.size);
    std::string native = c("f" + std::to_string(tc.size));
    writeFile(native, patterned(tc.size));
    std::wstring path = w(L"f" + std::to_wstring(tc.size));

    FingerprintInfo md5;
    md5.algorithm = 1;
    // A marker instead of an empty string tells a field left alone from one that was cleared.
    md5.blockMD5 = "untouched";
    ASSERT_EQ(computeFingerprint(md5, path, nullptr), 0);
    EXPECT_EQ(md5.hash, firstWordOf("md5sum '" + native + "'"));
    EXPECT_EQ(md5.hash.size(), 32u);
    if (tc.blockBytes < 0) {
      EXPECT_EQ(md5.blockMD5, "untouched");
    } else {
      EXPECT_EQ(md5.blockMD5, firstWordOf("head -c " + std::to_string(tc.blockBytes) + " '" + native + "' | md5sum"));
    }

    // Algorithm 0 gives a 40-digit SHA-1 and no block digest, even for the sizes that get one with
    // MD5.
    FingerprintInfo sha;
    sha.algorithm = 0;
    ASSERT_EQ(computeFingerprint(sha, path, nullptr), 0);
    EXPECT_EQ(sha.hash, firstWordOf("sha1sum '" + native + "'"));
    EXPECT_EQ(sha.hash.size(), 40u);
    EXPECT_EQ(sha.blockMD5, "");
  }
  // f0 is still there from the first case. The expected text is the well-known MD5 of empty input,
  // so this check does not depend on md5sum being installed.
  FingerprintInfo empty;
  empty.algorithm = 1;
  ASSERT_EQ(hashWholeFile(w(L"f0"), nullptr, empty), 0);
  EXPECT_EQ(empty.hash, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(FingerprintTest, LeadingBlockSizesComeFromTheCaller) {
  writeFile(c("s"), patterned(1000));
  FingerprintInfo info;
  info.algorithm = 1;
  // The larger block wins when the file is longer than it: 1000 bytes exceed 500, so 500 are
  // hashed. Below, 2000 is too large and the smaller size, 100, is used.
  ASSERT_EQ(hashLeadingBlock(w(L"s"), info, 100, 500), 0);
  EXPECT_EQ(info.blockMD5, firstWordOf("head -c 500 '" + c("s") + "' | md5sum"));
  ASSERT_EQ(hashLeadingBlock(w(L"s"), info, 100, 2000), 0);
  EXPECT_EQ(info.blockMD5, firstWordOf("head -c 100 '" + c("s") + "' | md5sum"));
}

TEST_F(FingerprintTest, RefusalsAndFileErrors) {
  writeFile(c("x"), "x");
  FingerprintInfo info;
  info.algorithm = 2;
  EXPECT_EQ(computeFingerprint(info, w(L"x"), nullptr), RC_INVALID_PARAM);
  EXPECT_EQ(hashWholeFile(w(L"x"), nullptr, info), RC_INVALID_PARAM);
  info.algorithm = 7;
  EXPECT_EQ(hashWholeFile(w(L"x"), nullptr, info), RC_INVALID_PARAM);
  info.algorithm = 0;
  EXPECT_EQ(hashLeadingBlock(w(L"x"), info), RC_INVALID_PARAM);  // MD5 only
  EXPECT_EQ(hashWholeFile(L"", nullptr, info), RC_INVALID_PARAM);

  info.algorithm = 1;
  EXPECT_EQ(computeFingerprint(info, w(L"missing"), nullptr), static_cast<int>(platform::ERROR_FILE_NOT_FOUND));
  // A missing last component is "file not found", while a missing folder on the way to it is "path
  // not found".
  EXPECT_EQ(hashLeadingBlock(w(L"no\\such"), info), static_cast<int>(platform::ERROR_PATH_NOT_FOUND));
  // The same record went through each refusal above, so an empty hash shows that none of them
  // wrote to it.
  EXPECT_EQ(info.hash, "");

  // A file that cannot be read gives the platform's error, never 0.
  if (geteuid() != 0) {
    // Permission bits do not stop root, hence the check of the effective user around this block.
    writeFile(c("locked"), "secret");
    chmod(c("locked").c_str(), 0);
    EXPECT_EQ(hashWholeFile(w(L"locked"), nullptr, info), static_cast<int>(platform::ERROR_ACCESS_DENIED));
  }
}

TEST_F(FingerprintTest, CancelledTaskEndsTheHashWithMinus8023) {
  writeFile(c("c"), patterned(1000));
  auto task = boost::make_shared<IdleZoltTask>();
  task->CancelTask();
  FingerprintInfo info;
  info.algorithm = 1;
  EXPECT_EQ(hashWholeFile(w(L"c"), task.get(), info), RC_TASK_CANCELLED);
  // The 1000 bytes would earn a 256-byte block digest, yet blockMD5 must stay empty once the task
  // is cancelled.
  EXPECT_EQ(computeFingerprint(info, w(L"c"), task.get()), RC_TASK_CANCELLED);
  EXPECT_EQ(info.hash, "");
  EXPECT_EQ(info.blockMD5, "");
}

TEST_F(FingerprintTest, CancellingDuringTheHashStopsAfterTheCurrentRead) {
  // A pipe feeds the hash: the first 4 MiB arrive, the task is cancelled,
  // one more read's worth follows and the pipe stays open, so only the
  // cancellation can end the hash.
  signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(mkfifo(c("pipe").c_str(), 0600), 0);
  auto task = boost::make_shared<IdleZoltTask>();
  FingerprintInfo info;
  info.algorithm = 0;
  int result = 1;
  // The hash needs its own thread: opening a FIFO blocks until the other end is opened too, so
  // reader and writer must run side by side.
  std::thread hasher([&] { result = hashWholeFile(w(L"pipe"), task.get(), info); });
  int fd = open(c("pipe").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string chunk(4u << 20, 'p');
  auto writeAll = [&](const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      // A write to a pipe may take only part of the data, so the loop goes on from `done`. With
      // SIGPIPE ignored, a closed reader shows up as -1 here instead of ending the process.
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n <= 0) return;  // the hash has ended and closed its side
      done += static_cast<size_t>(n);
    }
  };
  writeAll(chunk);
  // The first 4 MiB far exceed what a pipe buffers by default, so the hash is already well into
  // its reading when the cancel arrives.
  task->CancelTask();
  writeAll(chunk);
  hasher.join();
  // Closed only after the join. An earlier close would signal end of file and let the hash finish
  // normally.
  close(fd);
  EXPECT_EQ(result, RC_TASK_CANCELLED);
  EXPECT_EQ(info.hash, "");
}
