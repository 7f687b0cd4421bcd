// Drive table, path mapping, drive types and free space.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/DriveCheck.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using vendrel::test::ScopedEnv;
using vendrel::test::TempDir;
using vendrel::test::TestDrives;

TEST(DriveTable, EnvironmentEntriesAreParsedAndSorted) {
  // Covers the parser's rules in one string: a lower-case letter becomes upper case, the slash
  // ending /srv/data/ is dropped but the bare / is kept, and entries without "=" or with a
  // relative root are skipped. The input order D, C, F comes back as C, D, F.
  ScopedEnv drives("VENDREL_DRIVES", "d=/srv/data/;C=/home/u; bad ;E=relative;F=/");
  std::vector<DriveMapping> table = driveTable();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].letter, L'C');
  EXPECT_EQ(table[0].root, "/home/u");
  EXPECT_EQ(table[1].letter, L'D');
  EXPECT_EQ(table[1].root, "/srv/data");
  EXPECT_EQ(table[2].letter, L'F');
  EXPECT_EQ(table[2].root, "/");
}

TEST(DriveTable, DrivesIniAndDefaults) {
  TempDir tmp;
  ScopedEnv noDrives("VENDREL_DRIVES");
  ScopedEnv home("HOME", tmp.path());
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.file("cfg"));
  // The tests that go through drives.ini reload after changing the file or the folders it is
  // looked up in. Those that set VENDREL_DRIVES to a table need no reload.
  reloadDriveTable();
  std::vector<DriveMapping> table = driveTable();  // no drives.ini: defaults
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].letter, L'C');
  EXPECT_EQ(table[0].root, tmp.path());
  EXPECT_EQ(table[1].letter, L'Z');
  EXPECT_EQ(table[1].root, "/");

  mkdir(tmp.file("cfg").c_str(), 0700);
  mkdir(tmp.file("cfg/Vendrel").c_str(), 0700);
  // The section header and the comment line add no entries. A drives.ini replaces the defaults
  // instead of extending them, hence one drive afterwards and no C: or Z:.
  vendrel::test::writeFile(tmp.file("cfg/Vendrel/drives.ini"), "[drives]\n; comment\nD=/mnt/d\n");
  reloadDriveTable();
  table = driveTable();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].letter, L'D');
  EXPECT_EQ(table[0].root, "/mnt/d");
  reloadDriveTable();
}

// Drives whose folder cannot be used, and a missing C:, are described with
// the table's source and the reason; a sound table gives nothing.
TEST(DriveTable, ProblemsNameTheSourceTheDriveAndTheReason) {
  TempDir tmp;
  mkdir(tmp.file("c").c_str(), 0700);
  vendrel::test::writeFile(tmp.file("file"), "x");
  {
    ScopedEnv drives("VENDREL_DRIVES", "C=" + tmp.file("c") + ";Z=/");
    EXPECT_TRUE(driveTableProblems().empty());
  }
  {
    // One drive for each reason: C: points to a path that does not exist, D: to a regular file.
    // Only the message for C: goes on to name the folders that become unreachable.
    ScopedEnv drives("VENDREL_DRIVES", "C=" + tmp.file("gone") + ";D=" + tmp.file("file"));
    const std::vector<std::string> problems = driveTableProblems();
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0], "VENDREL_DRIVES maps drive C: to " + tmp.file("gone") +
                               ", which cannot be used (No such file or directory); the configuration and log "
                               "folders on C: are unreachable");
    EXPECT_EQ(problems[1],
              "VENDREL_DRIVES maps drive D: to " + tmp.file("file") + ", which cannot be used (not a folder)");
  }
  ScopedEnv noDrives("VENDREL_DRIVES");
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.file("cfg"));
  mkdir(tmp.file("cfg").c_str(), 0700);
  mkdir(tmp.file("cfg/Vendrel").c_str(), 0700);
  // D: leads to a usable folder, so the missing C: is the single problem. The source named is now
  // the full path of the ini file instead of the variable.
  vendrel::test::writeFile(tmp.file("cfg/Vendrel/drives.ini"), "D=" + tmp.file("c") + "\n");
  reloadDriveTable();
  const std::vector<std::string> problems = driveTableProblems();
  reloadDriveTable();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], tmp.file("cfg/Vendrel/drives.ini") +
                             " maps no drive C:; the configuration and log folders on C: are unreachable");
}

TEST(PathMapping, WindowsFormToNative) {
  ScopedEnv drives("VENDREL_DRIVES", "C=/home/u;D=/data;Z=/");
  struct Case {
    std::wstring in;
    std::string out;
  } cases[] = {
      {L"C:\\a\\b.txt", "/home/u/a/b.txt"},
      {L"c:/a//b\\", "/home/u/a/b"},
      {L"\\\\?\\D:\\x\\y", "/data/x/y"},
      {L"C:", "/home/u"},
      {L"C:\\", "/home/u"},
      {L"\\top", "/home/u/top"},
      {L"C:\\a\\..\\..\\..\\etc", "/home/u/etc"},  // never above the drive root
      {L"C:\\a\\.\\b\\..\\c", "/home/u/a/c"},
      {L"Z:\\usr\\..\\..\\lib", "/lib"},
      {L"rel\\p", "rel/p"},
      {std::wstring(L"C:\\a\0b", 6), "/home/u/a"},
  };
  for (const Case& c : cases) {
    std::string native;
    EXPECT_TRUE(toNativePath(c.in, native)) << c.out;
    EXPECT_EQ(native, c.out);
  }
}

TEST(PathMapping, PathsWithoutNativeForm) {
  ScopedEnv drives("VENDREL_DRIVES", "C=/home/u");
  struct Case {
    std::wstring in;
    DWORD error;
  } cases[] = {
      {L"", ERROR_PATH_NOT_FOUND},
      {L"Q:\\x", ERROR_PATH_NOT_FOUND},
      {L"\\\\server\\share\\f", ERROR_BAD_NETPATH},
      {L"\\\\?\\UNC\\server\\share", ERROR_BAD_NETPATH},
      {L"\\\\?\\relative", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    // Starts non-empty so that the check below proves that a failure clears the output. The last
    // error is reset for a similar reason: a code left by the previous case must not satisfy this
    // one.
    std::string native = "x";
    SetLastError(0);
    EXPECT_FALSE(toNativePath(c.in, native));
    EXPECT_TRUE(native.empty());
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(PathMapping, NativeToWindowsFormLongestRootWins) {
  // The roots are nested: /home/u/data/x lies below all three, and D: wins with the longest one.
  // /home/u/database begins with the same characters as the root of D:, but the match would end
  // inside a name, so C: takes it.
  ScopedEnv drives("VENDREL_DRIVES", "C=/home/u;D=/home/u/data;Z=/");
  EXPECT_EQ(fromNativePath("/home/u/docs/a.txt"), L"C:\\docs\\a.txt");
  EXPECT_EQ(fromNativePath("/home/u/data/x"), L"D:\\x");
  EXPECT_EQ(fromNativePath("/home/u/database"), L"C:\\database");  // whole components only
  EXPECT_EQ(fromNativePath("/home/u"), L"C:\\");
  EXPECT_EQ(fromNativePath("/etc//passwd/"), L"Z:\\etc\\passwd");
  EXPECT_EQ(fromNativePath("/"), L"Z:\\");
}

TEST(PathMapping, UncoveredNativePathHasNoWindowsForm) {
  // No drive is mapped to / here, so nothing covers /etc, and the result is an empty string rather
  // than a guess.
  ScopedEnv drives("VENDREL_DRIVES", "C=/home/u");
  EXPECT_EQ(fromNativePath("/etc/passwd"), L"");
}

TEST(PathMapping, NonAsciiNamesRoundTrip) {
  TestDrives drives("C");
  // A hex escape runs on to the first character that is no hex digit, so the "t" and the "." can
  // follow one directly. A letter from a to f in their place would be swallowed by the escape.
  std::wstring w = L"C:\\\x4E2D\x6587\\\x00E9t\x00E9.txt";
  std::string native = toNativePath(w);
  EXPECT_EQ(native, drives.root('C') + "/\xE4\xB8\xAD\xE6\x96\x87/\xC3\xA9t\xC3\xA9.txt");
  EXPECT_EQ(fromNativePath(native), w);
}

TEST(Drives, LogicalDriveStringsAndTypes) {
  TestDrives drives("CD");
  // Set after TestDrives so that this table is the one in force: it repeats the two real folders
  // and adds E:, whose folder is never created. E: is still listed as a logical drive, and only
  // its type shows that the folder is missing.
  ScopedEnv table("VENDREL_DRIVES",
                  "C=" + drives.root('C') + ";D=" + drives.root('D') + ";E=" + drives.base().file("missing"));
  wchar_t buf[64];
  DWORD n = GetLogicalDriveStringsW(64, buf);
  // Each drive takes four characters, "C:\" and its NUL, so three drives make 12. The NUL that
  // ends the list is not counted on success, but it is part of the 13 reported when the buffer is
  // too small.
  ASSERT_EQ(n, 12u);
  EXPECT_EQ(std::wstring(buf, 13), std::wstring(L"C:\\\0D:\\\0E:\\\0", 13));
  EXPECT_EQ(GetLogicalDriveStringsW(5, buf), 13u);  // too small: the size needed

  EXPECT_EQ(GetDriveTypeW(L"C:\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeW(L"d:"), DRIVE_FIXED);
  // Extra backslashes after the colon still name the root, while a path below it or one without a
  // letter does not.
  EXPECT_EQ(GetDriveTypeW(L"C:\\\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeW(L"E:\\"), DRIVE_NO_ROOT_DIR);  // folder missing
  EXPECT_EQ(GetDriveTypeW(L"Q:\\"), DRIVE_NO_ROOT_DIR);  // unmapped
  EXPECT_EQ(GetDriveTypeW(L"\\\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeW(L"C:\\sub"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeW(L""), DRIVE_NO_ROOT_DIR);
}

TEST(Drives, FreeSpaceOverride) {
  TestDrives drives("CD");
  uint64_t freeBytes = 0, total = 0;
  ASSERT_TRUE(getDiskFreeSpace(L"C:\\", &freeBytes, &total));
  EXPECT_GT(total, 0u);
  // Overrides apply to single drives: D: reports exactly 12345, while the entry for C: does not
  // parse and the real figure is used. The total may be passed as null, as the calls below do.
  ScopedEnv over("VENDREL_DRIVE_FREE", "D=12345;C=notanumber");
  ASSERT_TRUE(getDiskFreeSpace(L"D:\\", &freeBytes, nullptr));
  EXPECT_EQ(freeBytes, 12345u);
  uint64_t real = 0;
  ASSERT_TRUE(getDiskFreeSpace(L"C:\\", &real, nullptr));
  EXPECT_NE(real, 0u);  // a malformed override is ignored
  SetLastError(0);
  EXPECT_FALSE(getDiskFreeSpace(L"Q:\\", &freeBytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}
