// The owned-descriptor file calls on real files in temporary drives.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/File.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using vendrel::test::nativeExists;
using vendrel::test::readFile;
using vendrel::test::TestDrives;
using vendrel::test::writeFile;

namespace {

class FileTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no files carry over from one test to the
  // next.
  TestDrives drives{"C"};
  std::string c(const std::string& rel) { return drives.root('C') + "/" + rel; }
  // Native path in a subfolder of its own, where entryCount sees just what the test put there and
  // not the rest of the drive.
  std::string w(const std::string& rel) { return drives.root('C') + "/w/" + rel; }
  void SetUp() override { mkdir(c("w").c_str(), 0755); }
};

// Counts the entries of a native folder other than "." and "..".
int entryCount(const std::string& folder) {
  // Hidden names count as well, so a leftover temporary file with a leading dot would show. A
  // folder that cannot be opened gives 0.
  int n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    }
    closedir(d);
  }
  return n;
}

}  // namespace

TEST_F(FileTest, NativePathOfTakesBothForms) {
  std::string native;
  ASSERT_TRUE(nativePathOf(L"C:\\a\\b.txt", native));
  EXPECT_EQ(native, drives.root('C') + "/a/b.txt");
  ASSERT_TRUE(nativePathOf(L"\\\\?\\C:\\a", native));
  EXPECT_EQ(native, drives.root('C') + "/a");
  ASSERT_TRUE(nativePathOf(L"/var/tmp/\u00e9", native));
  EXPECT_EQ(native, "/var/tmp/\xC3\xA9");
  EXPECT_FALSE(nativePathOf(L"Q:\\x", native));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(nativePathOf(L"//server/share", native));
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
}

TEST_F(FileTest, OpenFlagsAndErrors) {
  File f;
  EXPECT_FALSE(f.open(c("missing.txt"), kFileRead));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // kFileCreate makes the file but not its folder, so the error names the path and not the file as
  // missing.
  EXPECT_FALSE(f.open(c("nofolder/x.txt"), kFileWrite | kFileCreate));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(f.isOpen());

  ASSERT_TRUE(f.open(L"C:\\new.txt", kFileWrite | kFileCreate | kFileExclusive, 0600));
  EXPECT_TRUE(f.write("hello", 5));
  EXPECT_TRUE(f.close());
  struct stat st;
  ASSERT_EQ(stat(c("new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  File again;
  // With kFileExclusive an existing file is an error, even though kFileCreate is given too.
  EXPECT_FALSE(again.open(c("new.txt"), kFileWrite | kFileCreate | kFileExclusive));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

  ASSERT_TRUE(again.open(c("new.txt"), kFileWrite | kFileAppend));
  EXPECT_TRUE(again.write(" world", 6));
  again.close();
  EXPECT_EQ(readFile(c("new.txt")), "hello world");

  ASSERT_TRUE(again.open(c("new.txt"), kFileWrite | kFileTruncate));
  again.close();
  EXPECT_EQ(readFile(c("new.txt")), "");

  // Calls on a File without a descriptor.
  char b;
  EXPECT_FALSE(again.readAt(&b, 1, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(again.truncate(0));
}

TEST_F(FileTest, OwnershipMovesAndDestructorCloses) {
  // Kept outside the block, so the descriptor number can be tested after its owners are gone.
  int fd;
  {
    File a;
    ASSERT_TRUE(a.open(c("m.txt"), kFileWrite | kFileCreate));
    fd = a.fd();
    File b(std::move(a));
    // A moved-from File owns nothing, so of a, b and d just d closes the descriptor when the block
    // ends.
    EXPECT_FALSE(a.isOpen());
    EXPECT_EQ(b.fd(), fd);
    File d;
    d = std::move(b);
    EXPECT_EQ(d.fd(), fd);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
  }
  // fcntl fails on a closed number. This holds as long as nothing opens another file in between,
  // which could be given the same number.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed by the destructor

  File e;
  ASSERT_TRUE(e.open(c("m.txt"), kFileRead));
  // release hands the descriptor to the caller, so the test has to close it itself.
  int raw = e.release();
  EXPECT_FALSE(e.isOpen());
  EXPECT_NE(fcntl(raw, F_GETFD), -1);
  ::close(raw);
}

TEST_F(FileTest, PositionalReadWriteSizeTruncate) {
  File f;
  ASSERT_TRUE(f.open(c("p.bin"), kFileRead | kFileWrite | kFileCreate));
  ASSERT_TRUE(f.writeAt("abc", 3, 10));  // leaves a hole of zeros
  uint64_t size = 0;
  ASSERT_TRUE(f.size(&size));
  EXPECT_EQ(size, 13u);

  char buf[32];
  // A value that no read here returns, so a count left unwritten would be noticed.
  size_t got = 99;
  ASSERT_TRUE(f.readAt(buf, sizeof buf, 8, &got));  // short only at the end
  // The file ends at 10 + 3 = 13, so a read from 8 gives two zeros of the hole and "abc", 5 bytes,
  // and still succeeds.
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(std::string(buf, got), std::string("\0\0abc", 5));
  ASSERT_TRUE(f.readAt(buf, 4, 100, &got));
  // A read that starts beyond the end is a success with 0 bytes, not an error.
  EXPECT_EQ(got, 0u);

  // A large buffer is written and read in full.
  std::string big(3 << 20, 'x');
  // The marks are 4093 bytes apart, so they shift by 3 from one 4096-byte page to the next, and a
  // block written or read at the wrong place would show.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  ASSERT_TRUE(f.writeAt(big.data(), big.size(), 1));
  std::string back(big.size(), 0);
  ASSERT_TRUE(f.readAt(&back[0], back.size(), 1, &got));
  EXPECT_EQ(got, big.size());
  EXPECT_TRUE(back == big);

  ASSERT_TRUE(f.truncate(4));
  ASSERT_TRUE(f.size(&size));
  EXPECT_EQ(size, 4u);
  // Growing again after the cut to 4 bytes must give zeros, not the old content that once lay
  // there.
  ASSERT_TRUE(f.truncate(4096));
  ASSERT_TRUE(f.readAt(buf, 4, 4000, &got));
  EXPECT_EQ(std::string(buf, got), std::string(4, '\0'));
  EXPECT_TRUE(f.sync());

  File ro;
  ASSERT_TRUE(ro.open(c("p.bin"), kFileRead));
  EXPECT_FALSE(ro.writeAt("z", 1, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // not open for writing
}

TEST_F(FileTest, LocksContendBetweenOpens) {
  // Two separate opens of one file contend even within one process, so the test needs no second
  // process.
  File a, b;
  ASSERT_TRUE(a.open(c("lock"), kFileRead | kFileWrite | kFileCreate));
  ASSERT_TRUE(b.open(c("lock"), kFileRead | kFileWrite));

  ASSERT_TRUE(a.lock(FileLockKind::kShared, false));
  EXPECT_TRUE(b.lock(FileLockKind::kShared, false));      // shared locks coexist
  EXPECT_FALSE(b.lock(FileLockKind::kExclusive, false));  // a still holds a shared lock
  ASSERT_TRUE(b.unlock());
  ASSERT_TRUE(a.unlock());

  ASSERT_TRUE(a.lock(FileLockKind::kExclusive, false));
  EXPECT_FALSE(b.lock(FileLockKind::kShared, false));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);

  // A blocking lock waits until the holder lets go (here by closing).
  std::atomic<bool> granted{false};
  std::thread waiter([&] { granted = b.lock(FileLockKind::kExclusive, true); });
  // While a holds its exclusive lock this cannot be true, however the threads are scheduled.
  EXPECT_FALSE(granted.load());
  a.close();
  waiter.join();
  EXPECT_TRUE(granted.load());
}

TEST_F(FileTest, AtomicReplaceKeepsOrSetsMode) {
  std::string target = w("conf.ini");
  ASSERT_TRUE(replaceFileAtomically(target, "one", 3));
  EXPECT_EQ(readFile(target), "one");
  struct stat st;
  // The mask can be read just by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 a new file is expected to get 0644.
  mode_t mask = umask(0);
  umask(mask);
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  // A mode unlike the default, to show that a replace without a mode argument keeps the one the
  // target has.
  chmod(target.c_str(), 0640);
  ASSERT_TRUE(replaceFileAtomically(target, "two!", 4));
  EXPECT_EQ(readFile(target), "two!");
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  ASSERT_TRUE(replaceFileAtomically(w("secret"), "", 0, 0600));
  ASSERT_EQ(stat(w("secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // A descriptor opened before the replace still sees the old content.
  File old;
  // The replace puts a new file under the name and does not write into the old one, which lives on
  // while this descriptor is open.
  ASSERT_TRUE(old.open(target, kFileRead));
  ASSERT_TRUE(replaceFileAtomically(target, "three", 5));
  char buf[8];
  size_t got = 0;
  ASSERT_TRUE(old.readAt(buf, sizeof buf, 0, &got));
  EXPECT_EQ(std::string(buf, got), "two!");
  EXPECT_EQ(readFile(target), "three");

  // The two entries are conf.ini and secret.
  EXPECT_EQ(entryCount(c("w")), 2);  // no temporary file is left

  EXPECT_FALSE(replaceFileAtomically(w("nofolder/x"), "x", 1));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // A folder in the target's place: the rename fails and nothing is left.
  mkdir(w("dir").c_str(), 0755);
  writeFile(w("dir/inner"), "i");
  EXPECT_FALSE(replaceFileAtomically(w("dir"), "x", 1));
  // The folder dir is the third entry; a temporary file left by the failed rename would make four.
  EXPECT_EQ(entryCount(c("w")), 3);
  EXPECT_TRUE(nativeExists(w("dir/inner")));
}
