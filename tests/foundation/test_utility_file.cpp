// File, folder and path utilities on real files in temporary drives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/Utility.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

using vendrel::test::nativeExists;
using vendrel::test::readFile;
using vendrel::test::ScopedEnv;
using vendrel::test::TestDrives;
using vendrel::test::writeFile;

namespace {

// Runs Utility's file, folder and path functions on real files, in temporary folders mapped to
// drive letters. The fixture's c() and d() give the native path of a file, which the cases use to
// set up and inspect the disk, while Utility gets the drive-letter path of the same file. Results
// are Win32 error numbers, with 0 for success, so most cases check both the code and what is left
// on disk. The later cases do without the fixture and set up drives themselves where they need
// them.
class UtilityFileTest : public ::testing::Test {
 protected:
  TestDrives drives{"CD"};
  std::string c(const std::string& rel) { return drives.root('C') + "/" + rel; }
  std::string d(const std::string& rel) { return drives.root('D') + "/" + rel; }
};

}  // namespace

TEST_F(UtilityFileTest, DeletionGuardsShortAndEmptyPaths) {
  writeFile(c("keep"), "k");
  // These paths have three characters at most, and each is refused with 5, ERROR_ACCESS_DENIED.
  // That covers a drive root in its three spellings as well as a short plain name.
  for (const wchar_t* root : {L"C:\\", L"C:", L"C:/", L"abc"}) {
    EXPECT_EQ(Utility::deletePath(root), 5) << root;
    EXPECT_EQ(Utility::deleteFileOrEmptyDir(root), 5) << root;
  }
  // An empty path gets 3, ERROR_PATH_NOT_FOUND, so callers can tell it from a refused short one.
  EXPECT_EQ(Utility::deletePath(L""), 3);
  EXPECT_EQ(Utility::deleteFileOrEmptyDir(L""), 3);
  EXPECT_EQ(readFile(c("keep")), "k");
}

TEST_F(UtilityFileTest, DeletePathRemovesFilesAndTrees) {
  writeFile(c("f.txt"), "x");
  EXPECT_EQ(Utility::deletePath(L"C:\\f.txt"), 0);
  EXPECT_FALSE(nativeExists(c("f.txt")));
  EXPECT_EQ(Utility::deletePath(L"C:\\f.txt"), 2);  // ERROR_FILE_NOT_FOUND

  mkdir(c("t").c_str(), 0755);
  mkdir(c("t/a").c_str(), 0755);
  mkdir(c("t/a/b").c_str(), 0755);
  writeFile(c("t/a/b/deep"), "1");
  writeFile(c("t/.hidden"), "2");
  writeFile(c("t/ro"), "3");
  // A read-only file must not stop the removal of the tree around it.
  chmod(c("t/ro").c_str(), 0444);
  EXPECT_EQ(Utility::deletePath(L"C:\\t"), 0);
  EXPECT_FALSE(nativeExists(c("t")));
}

TEST_F(UtilityFileTest, TreeDeletionNeverFollowsLinksOutOfTheTree) {
  mkdir(c("outside").c_str(), 0755);
  writeFile(c("outside/precious"), "p");
  writeFile(c("lonely"), "l");
  mkdir(c("tree").c_str(), 0755);
  mkdir(c("tree/sub").c_str(), 0755);
  // One link sits deep in the tree and leads to a folder, one leads to a file, and the third is
  // itself the path to delete. Following the first would remove outside/precious.
  symlink(c("outside").c_str(), c("tree/sub/dirlink").c_str());
  symlink(c("lonely").c_str(), c("tree/filelink").c_str());
  symlink(c("outside").c_str(), c("toplink").c_str());

  EXPECT_EQ(Utility::deletePath(L"C:\\tree"), 0);
  EXPECT_FALSE(nativeExists(c("tree")));
  EXPECT_EQ(readFile(c("outside/precious")), "p");
  EXPECT_EQ(readFile(c("lonely")), "l");

  // A link named as the folder itself goes, its target stays.
  EXPECT_EQ(Utility::deleteDirectoryTree(L"C:\\toplink"), 0);
  EXPECT_FALSE(nativeExists(c("toplink")));
  // The target is still a real folder with content, so deleting it by its own name has to work.
  EXPECT_EQ(Utility::deletePath(L"C:\\outside"), 0);
  EXPECT_FALSE(nativeExists(c("outside")));
}

TEST_F(UtilityFileTest, DeleteFileOrEmptyDir) {
  mkdir(c("e").c_str(), 0755);
  mkdir(c("full").c_str(), 0755);
  writeFile(c("full/x"), "x");
  EXPECT_EQ(Utility::deleteFileOrEmptyDir(L"C:\\e"), 0);
  EXPECT_EQ(Utility::deleteFileOrEmptyDir(L"C:\\full"), 145);  // ERROR_DIR_NOT_EMPTY
  // Success here also shows that the refused call above left x in place.
  EXPECT_EQ(Utility::deleteFileOrEmptyDir(L"C:\\full\\x"), 0);
  EXPECT_EQ(Utility::deleteFileOrEmptyDir(L"C:\\nothing"), 2);
}

TEST_F(UtilityFileTest, MoveAndCopyNeverOverwrite) {
  writeFile(c("a"), "A");
  writeFile(c("b"), "B");
  // The two functions report an existing target differently: 183 from a move, 80 from a copy. Code
  // that handles this case for both has to test for both numbers.
  EXPECT_EQ(Utility::moveFile(L"C:\\a", L"C:\\b"), 183);  // ERROR_ALREADY_EXISTS
  EXPECT_EQ(Utility::copyFile(L"C:\\a", L"C:\\b"), 80);   // ERROR_FILE_EXISTS
  EXPECT_EQ(readFile(c("b")), "B");
  EXPECT_EQ(Utility::copyFile(L"C:\\a", L"D:\\a2"), 0);
  EXPECT_EQ(readFile(d("a2")), "A");
  // The move crosses drives and uses forward slashes; the source must be gone afterwards, unlike
  // after the copy.
  EXPECT_EQ(Utility::moveFile(L"C:/a", L"D:/a3"), 0);
  EXPECT_EQ(readFile(d("a3")), "A");
  EXPECT_FALSE(nativeExists(c("a")));
  EXPECT_EQ(Utility::moveFile(L"", L"C:\\x"), 3);
  EXPECT_EQ(Utility::moveFile(L"C:\\b", L""), 3);
  EXPECT_EQ(Utility::copyFile(L"", L"C:\\x"), 3);
  EXPECT_EQ(Utility::copyFile(L"C:\\b", L""), 3);
}

TEST_F(UtilityFileTest, CreateDirectoryAndDrives) {
  EXPECT_EQ(Utility::createDirectory(L""), 3);
  // A mapped drive root counts as success although it exists already, whereas an existing folder
  // gives 183 below.
  EXPECT_EQ(Utility::createDirectory(L"C:"), 0);
  EXPECT_EQ(Utility::createDirectory(L"C:\\"), 0);
  EXPECT_EQ(Utility::createDirectory(L"Q:\\"), 3);
  EXPECT_EQ(Utility::createDirectory(L"C:\\one"), 0);
  EXPECT_EQ(Utility::createDirectory(L"C:\\one"), 183);
  // Only the last level is created, so a missing parent gives 3.
  EXPECT_EQ(Utility::createDirectory(L"C:\\no\\two"), 3);
}

TEST_F(UtilityFileTest, CreateDirectoriesBuildsTheChain) {
  mkdir(d("a").c_str(), 0755);
  // D:\a exists already, so the call has to pass over it and add b and c.
  EXPECT_EQ(Utility::createDirectories(L"D:\\a\\b\\c"), 0);
  struct stat st;
  EXPECT_EQ(stat(d("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  writeFile(d("file"), "f");
  EXPECT_EQ(Utility::createDirectories(L"D:\\file"), 0);  // an existing file counts
  // A plain file in the middle of the chain cannot hold a folder, which gives 3.
  EXPECT_EQ(Utility::createDirectories(L"D:\\file\\below"), 3);
  EXPECT_EQ(Utility::createDirectories(L""), 3);
  EXPECT_EQ(Utility::createDirectories(L"Q:\\x\\y"), 3);
  EXPECT_EQ(Utility::createDirectories(L"relative"), 123);  // prefixed: not a valid name
}

TEST_F(UtilityFileTest, CreateDirectoriesWithConcurrentCreators) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    // A new r folder each round makes all five levels missing at the start, so the threads compete
    // at every level.
    std::wstring path = L"C:\\r" + std::to_wstring(round) + L"\\x\\y\\z\\w";
    std::atomic<int> ready{0};
    // Starting at -1 makes a result that was never stored fail the check for 0.
    std::vector<int> results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        // Spinning until all eight threads have arrived makes their calls overlap as closely as
        // possible.
        while (ready.load() < kThreads) {
        }
        // Each thread writes its own slot, so no lock is needed; the results are read only after
        // the joins. A level that another thread creates first must count as success.
        results[i] = Utility::createDirectories(path);
      });
    }
    for (std::thread& t : threads) t.join();
    for (int r : results) EXPECT_EQ(r, 0);
    EXPECT_TRUE(Utility::isDirectory(path));
  }
}

TEST_F(UtilityFileTest, ExistenceAndSize) {
  writeFile(c("five"), "12345");
  mkdir(c("dir").c_str(), 0755);
  EXPECT_TRUE(Utility::pathExists(L"C:\\five"));
  EXPECT_TRUE(Utility::pathExists(L"\\\\?\\C:\\five"));  // carries the prefix already
  EXPECT_TRUE(Utility::pathExists(L"C:"));
  // Drive letters match in either case.
  EXPECT_TRUE(Utility::pathExists(L"d:\\"));
  EXPECT_FALSE(Utility::pathExists(L"Q:\\"));
  EXPECT_FALSE(Utility::pathExists(L""));
  EXPECT_FALSE(Utility::pathExists(L"C:\\none"));
  EXPECT_TRUE(Utility::isDirectory(L"C:\\dir"));
  EXPECT_FALSE(Utility::isDirectory(L"C:\\five"));
  EXPECT_FALSE(Utility::isDirectory(L""));
  EXPECT_EQ(Utility::getFileSize(L"C:\\five"), 5);
  // Failure is -1, which keeps it apart from the size 0 of an empty file.
  EXPECT_EQ(Utility::getFileSize(L"C:\\none"), -1);
  EXPECT_EQ(Utility::getFileSize(L""), -1);
}

TEST(UtilityPathText, DriveRootsAndNetworkPaths) {
  struct Case {
    const wchar_t* path;
    bool root;
  } cases[] = {{L"c:", true}, {L"C:/", true}, {L"C:\\", true}, {L"C:\\x", false}, {L"1:", false},
               {L"C", false}, {L"", false},   {L"C:x", false}, {L"\\\\", false}};
  // A root is one ASCII letter and a colon, with at most one slash of either kind after it; a
  // digit or further text makes it false.
  for (const Case& c : cases) EXPECT_EQ(Utility::isDriveRoot(c.path), c.root) << c.path;

  TestDrives drives("C");
  EXPECT_TRUE(Utility::isNetworkPath(L"\\\\server\\share\\f"));
  EXPECT_FALSE(Utility::isNetworkPath(L"C:\\x"));
  EXPECT_FALSE(Utility::isNetworkPath(L"c:\\x"));
}

TEST(UtilityPathText, NameExtensionParentSeparators) {
  struct Case {
    const wchar_t* path;
    const wchar_t* name;
    // The extension is whatever follows the last dot, even across a separator: C:\x.d\file gives
    // d\file. The name, in contrast, needs a separator before it, so a bare file.txt has an
    // extension but no name and no parent.
    const wchar_t* ext;
    const wchar_t* parent;
  } cases[] = {
      {L"C:\\dir\\file.txt", L"file.txt", L"txt", L"C:\\dir"},
      {L"file.txt", L"", L"txt", L""},
      {L"C:\\x.d\\file", L"file", L"d\\file", L"C:\\x.d"},
      {L"C:\\dir\\", L"", L"", L"C:\\dir"},
      {L"", L"", L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utility::getFileName(c.path), c.name) << c.path;
    EXPECT_EQ(Utility::getFileExtension(c.path), c.ext) << c.path;
    EXPECT_EQ(Utility::getParentPath(c.path), c.parent) << c.path;
  }
  EXPECT_EQ(Utility::normalizeSeparators(L"C:/a/b\\c"), L"C:\\a\\b\\c");
  EXPECT_EQ(Utility::normalizeSeparators(L""), L"");
}

TEST(UtilityFolders, WellKnownFolders) {
  TestDrives drives("C");
  EXPECT_EQ(Utility::getAppDataDirectory(), L"C:\\.config");
  std::wstring module = Utility::getModuleDirectory();
  // The result ends in a backslash, so a file name can be appended directly.
  EXPECT_EQ(module, platform::programFolder() + L"\\");
  std::wstring system = Utility::getSystemDirectory();
  ASSERT_FALSE(system.empty());
  EXPECT_EQ(system.back(), L'\\');
}

TEST(UtilityFolders, MaxFreeSpaceDrive) {
  TestDrives drives("CD", false);
  {
    ScopedEnv freeSpace("VENDREL_DRIVE_FREE", "C=10737418240;D=10737418240");
    EXPECT_EQ(Utility::getMaxFreeSpaceDrive(), L"C:\\");  // a tie goes to the first drive
  }
  {
    ScopedEnv freeSpace("VENDREL_DRIVE_FREE", "C=10;D=20");
    EXPECT_EQ(Utility::getMaxFreeSpaceDrive(), L"D:\\");
  }
  {
    // A drive that cannot be queried is skipped; with no free space anywhere
    // the first drive is the answer.
    ScopedEnv table("VENDREL_DRIVES", "A=" + drives.base().file("missing") + ";C=" + drives.root('C'));
    // A comes first in the table, but its folder does not exist, so C wins with 5 bytes.
    ScopedEnv freeSpace("VENDREL_DRIVE_FREE", "C=5");
    EXPECT_EQ(Utility::getMaxFreeSpaceDrive(), L"C:\\");
    // This setting overrides the one above until the block ends. With C at 0 no drive has space,
    // and the answer falls back to A, the first entry, even though it cannot be queried.
    ScopedEnv none("VENDREL_DRIVE_FREE", "C=0");
    EXPECT_EQ(Utility::getMaxFreeSpaceDrive(), L"A:\\");
  }
  {
    // An entry whose target is not an absolute path yields no drive, so the result is empty.
    ScopedEnv table("VENDREL_DRIVES", "X=not-absolute");
    EXPECT_EQ(Utility::getMaxFreeSpaceDrive(), L"");
  }
}
