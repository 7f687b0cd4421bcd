// Windows-style file calls on real files in temporary drives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>

#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using vendrel::test::nativeExists;
using vendrel::test::readFile;
using vendrel::test::TestDrives;
using vendrel::test::writeFile;

namespace {

// Each test prepares real files with native calls through c(), then reaches the same files through
// Windows paths such as C:\plain.txt. GoogleTest builds a new fixture object for every test, so
// drives is set up afresh each time.
class FileSystemTest : public ::testing::Test {
 protected:
  TestDrives drives{"CD"};
  // Takes a path with forward slashes and no leading one: c("d/f") is the native name of C:\d\f.
  std::string c(const std::string& rel) { return drives.root('C') + "/" + rel; }
};

}  // namespace

TEST(ErrnoTable, CommonValues) {
  struct Case {
    int err;
    DWORD code;
  } cases[] = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EEXIST, ERROR_ALREADY_EXISTS},
      {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
      {EXDEV, ERROR_NOT_SAME_DEVICE},
      {ENOSPC, ERROR_DISK_FULL},
      {EROFS, ERROR_ACCESS_DENIED},
      {EBUSY, ERROR_SHARING_VIOLATION},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EBADF, ERROR_INVALID_HANDLE},
      {12345, ERROR_GEN_FAILURE},
  };
  // Several errno values share one code (EACCES, EPERM and EROFS all give ERROR_ACCESS_DENIED), so
  // the mapping cannot be reversed. 12345 stands for an errno with no entry of its own and must
  // fall back to ERROR_GEN_FAILURE. Streaming c.err names the failing row.
  for (const Case& c : cases) EXPECT_EQ(errnoToWin32(c.err), c.code) << c.err;
  // The call both returns the translated code and stores it as the last error.
  EXPECT_EQ(setLastErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(ErrnoTable, LastErrorIsPerThread) {
  SetLastError(ERROR_DISK_FULL);
  // Starts at 1 so that the 0 expected below can only come from the new thread. join() ends that
  // thread before seen is read.
  DWORD seen = 1;
  std::thread([&] { seen = GetLastError(); }).join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

TEST_F(FileSystemTest, AttributesFollowFileProperties) {
  writeFile(c("plain.txt"), "12345");
  writeFile(c(".hidden"), "");
  writeFile(c("ro.txt"), "x");
  // With no write bit left in the mode, the file must report as read-only.
  chmod(c("ro.txt").c_str(), 0444);
  mkdir(c("dir").c_str(), 0755);
  symlink(c("dir").c_str(), c("dirlink").c_str());
  symlink(c("plain.txt").c_str(), c("filelink").c_str());
  mkfifo(c("fifo").c_str(), 0600);

  // FILE_ATTRIBUTE_NORMAL is expected only when no other attribute applies; the hidden and
  // read-only files below come back without it.
  EXPECT_EQ(GetFileAttributesW(L"C:\\plain.txt"), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributesW(L"C:\\.hidden"), FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(GetFileAttributesW(L"C:\\ro.txt"), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(GetFileAttributesW(L"\\\\?\\C:\\dir"), FILE_ATTRIBUTE_DIRECTORY);
  // A link to a folder carries both flags, while a link to a file carries the reparse flag alone,
  // so the target's kind has to be looked up as well.
  EXPECT_EQ(GetFileAttributesW(L"C:\\dirlink"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(GetFileAttributesW(L"C:\\filelink"), FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(GetFileAttributesW(L"C:\\fifo"), FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(GetFileAttributesW(L"C:\\"), FILE_ATTRIBUTE_DIRECTORY);

  FileAttributeData data;
  ASSERT_TRUE(GetFileAttributesExW(L"C:\\plain.txt", &data));
  EXPECT_EQ(data.size, 5u);
  EXPECT_GT(data.lastWriteTime, FILETIME_UNIX_EPOCH);

  // Natively both lookups fail with ENOENT. The Windows codes differ: a missing last name is
  // ERROR_FILE_NOT_FOUND, a missing parent folder is ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(GetFileAttributesW(L"C:\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(L"C:\\nodir\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileSystemTest, CreateRemoveAndDelete) {
  EXPECT_TRUE(CreateDirectoryW(L"C:\\d"));
  EXPECT_FALSE(CreateDirectoryW(L"C:\\d"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Only the last level is created, so the missing parent x makes the call fail.
  EXPECT_FALSE(CreateDirectoryW(L"C:\\x\\y"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  writeFile(c("d/f"), "x");
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\d"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(DeleteFileW(L"C:\\d"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The errno table turns ENOTDIR into ERROR_PATH_NOT_FOUND, so ERROR_DIRECTORY here needs
  // handling beyond that table.
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\d\\f"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_TRUE(DeleteFileW(L"C:\\d\\f"));
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\d"));
  EXPECT_FALSE(nativeExists(c("d")));

  // Removing a link to a folder removes the link only.
  mkdir(c("target").c_str(), 0755);
  writeFile(c("target/keep"), "k");
  symlink(c("target").c_str(), c("link").c_str());
  // A native rmdir refuses a symbolic link, so the link itself has to be unlinked.
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\link"));
  EXPECT_FALSE(nativeExists(c("link")));
  EXPECT_EQ(readFile(c("target/keep")), "k");
}

TEST_F(FileSystemTest, MoveNeverReplaces) {
  writeFile(c("a"), "A");
  writeFile(c("b"), "B");
  // A plain rename() would silently replace b, so both files are checked for their old contents
  // afterwards.
  EXPECT_FALSE(MoveFileW(L"C:\\a", L"C:\\b"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(readFile(c("b")), "B");
  EXPECT_EQ(readFile(c("a")), "A");

  EXPECT_TRUE(MoveFileW(L"C:\\a", L"D:\\moved"));
  EXPECT_EQ(readFile(drives.root('D') + "/moved"), "A");
  EXPECT_FALSE(nativeExists(c("a")));

  EXPECT_FALSE(MoveFileW(L"C:\\gone", L"C:\\c"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Here the source exists and the destination's folder does not, so the error must describe the
  // destination side.
  EXPECT_FALSE(MoveFileW(L"C:\\b", L"C:\\nodir\\c"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileSystemTest, CopyExclusiveAndReplacing) {
  writeFile(c("src"), std::string(200000, 'z'));
  chmod(c("src").c_str(), 0640);
  writeFile(c("dst"), "old");
  // With true as the last argument an existing target is an error, reported as ERROR_FILE_EXISTS
  // and not the ERROR_ALREADY_EXISTS that moves and CreateDirectoryW give.
  EXPECT_FALSE(CopyFileW(L"C:\\src", L"C:\\dst", true));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(readFile(c("dst")), "old");

  EXPECT_TRUE(CopyFileW(L"C:\\src", L"C:\\new", true));
  EXPECT_EQ(readFile(c("new")), std::string(200000, 'z'));
  struct stat st;
  ASSERT_EQ(stat(c("new").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions, which must follow the source's
  // 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_TRUE(CopyFileW(L"C:\\src", L"C:\\dst", false));
  EXPECT_EQ(readFile(c("dst")).size(), 200000u);

  EXPECT_FALSE(CopyFileW(L"C:\\missing", L"C:\\x", true));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  mkdir(c("folder").c_str(), 0755);
  EXPECT_FALSE(CopyFileW(L"C:\\folder", L"C:\\x", true));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Neither failed copy may leave a destination file behind.
  EXPECT_FALSE(nativeExists(c("x")));
}

TEST_F(FileSystemTest, EnumerationReportsLinksWithoutEnteringThem) {
  mkdir(c("top").c_str(), 0755);
  writeFile(c("top/b.txt"), "bb");
  writeFile(c("top/A.LOG"), "a");
  mkdir(c("top/sub").c_str(), 0755);
  mkdir(c("outside").c_str(), 0755);
  writeFile(c("outside/secret"), "s");
  symlink(c("outside").c_str(), c("top/link").c_str());

  FileFinder finder;
  FindData fd;
  std::set<std::wstring> names;
  // findFirst already fills fd with an entry, hence the do-while: the body must handle it before
  // findNext overwrites it.
  ASSERT_TRUE(finder.findFirst(L"C:\\top\\*", fd));
  do {
    names.insert(fd.name);
    if (fd.name == L"link") {
      EXPECT_EQ(fd.attributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    }
    if (fd.name == L"b.txt") {
      EXPECT_EQ(fd.size, 2u);
    }
  } while (finder.findNext(fd));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  // A set makes the check independent of directory order. The file secret must be absent, since
  // link is listed but not followed.
  EXPECT_EQ(names, (std::set<std::wstring>{L".", L"..", L"A.LOG", L"b.txt", L"link", L"sub"}));

  ASSERT_TRUE(finder.findFirst(L"C:\\top\\*.log", fd));  // ASCII case ignored
  EXPECT_EQ(fd.name, L"A.LOG");
  EXPECT_FALSE(finder.findNext(fd));

  // No match in an existing folder and a folder that does not exist give different codes.
  EXPECT_FALSE(finder.findFirst(L"C:\\top\\*.none", fd));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(finder.findFirst(L"C:\\nowhere\\*", fd));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // A drive root has no "." and "..".
  ASSERT_TRUE(finder.findFirst(L"C:\\*", fd));
  EXPECT_NE(fd.name, L".");
}

TEST_F(FileSystemTest, OpenFile) {
  FILE* f = openFileW(L"C:\\new.bin", "wb");
  ASSERT_NE(f, nullptr);
  fputs("hello", f);
  // Closing flushes the buffered text, which must happen before readFile looks at the file.
  fclose(f);
  EXPECT_EQ(readFile(c("new.bin")), "hello");
  EXPECT_EQ(openFileW(L"C:\\no\\such", "rb"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(FileSystemVolumes, MoveAcrossVolumesCopiesFilesOnly) {
  // /dev/shm is a separate file system on most machines; without one the
  // cross-volume path cannot be shown here.
  char tmpl[] = "/dev/shm/vendrel-vol-XXXXXX";
  // mkdtemp creates the folder and writes its final name into tmpl, which is why tmpl is a
  // writable array.
  if (mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "no /dev/shm";
  vendrel::test::TempDir local;
  struct stat a, b;
  stat(local.path().c_str(), &a);
  stat(tmpl, &b);
  std::string other = tmpl;
  // Equal device numbers mean a plain rename would succeed and the copying path would not run. The
  // folder is removed first because GTEST_SKIP returns from the test.
  if (a.st_dev == b.st_dev) {
    rmdir(tmpl);
    GTEST_SKIP() << "one file system only";
  }
  {
    // Maps C to the local folder and D to the one in /dev/shm. The inner block limits this setting
    // to the moves below.
    vendrel::test::ScopedEnv table("VENDREL_DRIVES", "C=" + local.path() + ";D=" + other);
    writeFile(local.file("f"), "data");
    writeFile(other + "/taken", "keep");
    mkdir(local.file("dir").c_str(), 0755);

    // The copy that replaces a rename between volumes must also refuse an existing target.
    EXPECT_FALSE(MoveFileW(L"C:\\f", L"D:\\taken"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(readFile(other + "/taken"), "keep");

    EXPECT_TRUE(MoveFileW(L"C:\\f", L"D:\\f"));
    EXPECT_EQ(readFile(other + "/f"), "data");
    EXPECT_FALSE(nativeExists(local.file("f")));

    // A folder is not copied across volumes: the move fails with the code for EXDEV and the source
    // stays.
    EXPECT_FALSE(MoveFileW(L"C:\\dir", L"D:\\dir"));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
    EXPECT_TRUE(nativeExists(local.file("dir")));
  }
  // rmdir removes only empty folders, so the two files go first.
  unlink((other + "/f").c_str());
  unlink((other + "/taken").c_str());
  rmdir(other.c_str());
}
