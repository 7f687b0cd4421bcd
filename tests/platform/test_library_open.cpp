// Outside libraries by their Windows names, the desktop opener without a
// shell, and the computer's DNS domain.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Account.h"
#include "platform/DynamicLibrary.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/ShellOpen.h"
#include "tests/support/TestSupport.h"

using vendrel::test::ScopedEnv;
using vendrel::test::TestDrives;

// Exercises the platform layer's Windows-style calls on a POSIX system: library paths become
// shared-object paths and are loaded, a target is handed to an opener program, and the DNS domain
// is looked up. The results depend on mapped drives and environment variables, so tests set those
// up before calling. Library failures are read through GetLastError after the call, while
// shellOpen returns its error code directly.
TEST(DynamicLibrary, WindowsNamesMapToSharedObjectsOfTheSameFolder) {
  TestDrives drives("C");
  const std::string c = drives.root('C');
  EXPECT_EQ(c + "/app/libDezuMiniLib.so", platform::sharedObjectPath(L"C:\\app\\DezuMiniLib.dll"));
  // The extension matches in any letter case, so .DLL is replaced just like .dll.
  EXPECT_EQ(c + "/app/libDezu.so", platform::sharedObjectPath(L"C:\\app\\Dezu.DLL"));
  // A name already in shared-object form gets no second lib prefix; only its folder is translated.
  EXPECT_EQ(c + "/libx.so", platform::sharedObjectPath(L"C:\\libx.so"));
  EXPECT_EQ("", platform::sharedObjectPath(L"Q:\\app\\DezuMiniLib.dll"));  // no such drive
}

TEST(DynamicLibrary, MissingLibraryAndExportSetTheirErrors) {
  TestDrives drives("C");
  EXPECT_EQ(nullptr, platform::LoadLibraryW(L"C:\\nothing\\Missing.dll"));
  EXPECT_EQ(platform::ERROR_MOD_NOT_FOUND, platform::GetLastError());

  // The shipped device library of the build's program folder.
  const std::wstring folder = platform::fromNativePath(VENDREL_TEST_PROGRAM_DIR);
  // With an empty folder the path below would shrink to \DezuMiniLib.dll, so the test stops here
  // instead of reporting a misleading load failure.
  ASSERT_FALSE(folder.empty());
  platform::HMODULE library = platform::LoadLibraryW(folder + L"\\DezuMiniLib.dll");
  ASSERT_NE(nullptr, library);
  EXPECT_NE(nullptr, platform::GetProcAddress(library, "dezu_device_get_info"));
  EXPECT_EQ(nullptr, platform::GetProcAddress(library, "no_such_export_here"));
  EXPECT_EQ(platform::ERROR_PROC_NOT_FOUND, platform::GetLastError());
  EXPECT_TRUE(platform::FreeLibrary(library));
}

TEST(ShellOpen, RunsTheOpenerWithOneArgumentAndNoShell) {
  vendrel::test::TempDir dir;
  const std::string out = dir.file("argument");
  const std::string opener = dir.file("opener.sh");
  // The script records its argument count and first argument, joined by a bar, so a target split
  // at its spaces would show a count above 1.
  vendrel::test::writeFile(opener, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" + out + "\"\n");
  ASSERT_EQ(0, chmod(opener.c_str(), 0700));
  ScopedEnv env("VENDREL_OPEN_PROGRAM", opener);
  // A shell would expand $(touch ...) and cut the text at & and ;, so both the recorded text and
  // the absent file show that none was involved.
  const std::string target = "https://h/p?a=1&b=$(touch " + dir.file("pwned") + ") ;x";
  EXPECT_EQ(0u, platform::shellOpen(target));
  EXPECT_EQ("1|" + target, vendrel::test::readFile(out));
  EXPECT_FALSE(vendrel::test::nativeExists(dir.file("pwned")));

  ScopedEnv missing("VENDREL_OPEN_PROGRAM", dir.file("no-such-opener"));
  EXPECT_EQ(platform::ERROR_FILE_NOT_FOUND, platform::shellOpen("x"));
}

TEST(Account, DnsDomainOverrideAndAdministrator) {
  {
    ScopedEnv env("VENDREL_DNS_DOMAIN", "corp.example");
    EXPECT_EQ(L"corp.example", platform::computerDnsDomain());
  }
  // Only root has a known answer here; under another uid nothing is asserted.
  if (geteuid() == 0) {
    EXPECT_TRUE(platform::IsUserAnAdmin());
  }
}
