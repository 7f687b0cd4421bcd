// Registry values from registry.ini, special folders by number, run-time
// library paths, auto-reset event sets and the parent and foreground windows
// of the fake window system.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/DynamicLibrary.h"
#include "platform/EventSet.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Window.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using vendrel::test::ScopedEnv;
using vendrel::test::TestDrives;
using vendrel::test::writeFile;

namespace {

// Checks Windows-style platform calls against state that each test builds for itself: an ini file,
// environment variables, signalled events or a fake window list. The results are compared with
// Windows conventions such as error codes, byte sizes and zero for no window. Order matters inside
// the tests, because many steps rely on what an earlier one wrote, consumed or destroyed.
const wchar_t* const kKey = L"SOFTWARE\\Vendor\\Product";

// On entry size is the capacity in bytes, on return the size the call reports. It is passed on
// unchecked, so the caller must keep it within the buffer's real byte length.
LONG queryInto(HKEY key, const wchar_t* name, std::vector<wchar_t>& buffer, DWORD& size) {
  return RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &size);
}

}  // namespace

TEST(Registry, ValuesComeFromTheSectionOfTheFullKeyPath) {
  TestDrives drives;
  HKEY key = nullptr;
  // Must run before registry.ini is written: without the file the key does not exist.
  EXPECT_EQ(static_cast<LONG>(ERROR_FILE_NOT_FOUND), RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key));

  std::filesystem::create_directories(configFolderNative());
  // The second section differs from kKey in case, slashes and a trailing slash, yet must match it.
  // Its first Path wins, with the outer spaces trimmed.
  writeFile(configFolderNative() + "/registry.ini",
            "; read-only registry\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\Vendor\\Product]\nPath=user\n"
            "[hkey_local_machine/software/vendor/product/]\n"
            "  Path = C:\\Program Files\\Product  \n"
            "Empty=\n"
            "Path=second definition\n");
  ASSERT_EQ(static_cast<LONG>(ERROR_SUCCESS), RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key));
  DWORD type = 0;
  DWORD size = 0;
  // A null data pointer asks only for type and size, and succeeds although size is 0.
  ASSERT_EQ(static_cast<LONG>(ERROR_SUCCESS), RegQueryValueExW(key, L"PATH", nullptr, &type, nullptr, &size));
  EXPECT_EQ(REG_SZ, type);
  const std::wstring expected = L"C:\\Program Files\\Product";
  // Sizes are bytes and include the terminator: 24 characters plus one make 25, or 100 bytes where
  // wchar_t takes four.
  EXPECT_EQ((expected.size() + 1) * sizeof(wchar_t), size);

  // A buffer one character short is refused with the size needed.
  std::vector<wchar_t> buffer(expected.size() + 1, L'#');
  DWORD small = size - sizeof(wchar_t);
  EXPECT_EQ(static_cast<LONG>(ERROR_MORE_DATA), queryInto(key, L"Path", buffer, small));
  EXPECT_EQ(size, small);
  DWORD exact = size;
  ASSERT_EQ(static_cast<LONG>(ERROR_SUCCESS), queryInto(key, L"Path", buffer, exact));
  EXPECT_EQ(expected, std::wstring(buffer.data()));

  DWORD any = size;
  EXPECT_EQ(static_cast<LONG>(ERROR_FILE_NOT_FOUND), queryInto(key, L"Missing", buffer, any));
  ASSERT_EQ(static_cast<LONG>(ERROR_SUCCESS), queryInto(key, L"Empty", buffer, any));
  // The buffer last held the path, so reading an empty string shows that a terminator was written.
  EXPECT_EQ(L"", std::wstring(buffer.data()));
  EXPECT_EQ(static_cast<LONG>(ERROR_SUCCESS), RegCloseKey(key));

  std::wstring value;
  EXPECT_TRUE(readRegistryString(HKEY_CURRENT_USER, kKey, L"path", value));
  EXPECT_EQ(L"user", value);
  // A parent key has no values of its own just because a longer section name begins with it.
  EXPECT_FALSE(readRegistryString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", L"Path", value));
  // Nothing is ever written.
  EXPECT_EQ(static_cast<LONG>(ERROR_ACCESS_DENIED), RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, 0x0002, &key));
}

TEST(SpecialFolders, NumbersMapToFoldersOnTheDrives) {
  TestDrives drives;
  // The table expects the default folders, which values of these three variables from the outer
  // environment would replace.
  ScopedEnv noWindir("windir");
  ScopedEnv noProgramFiles("ProgramFiles");
  ScopedEnv noProgramFiles86("ProgramFiles(x86)");
  struct Case {
    int csidl;
    const wchar_t* folder;  // null: not reported
  };
  const Case cases[] = {
      {CSIDL_APPDATA, L"C:\\.config"},
      {CSIDL_LOCAL_APPDATA, L"C:\\.local\\share"},
      {CSIDL_COMMON_APPDATA, L"C:\\.local\\share"},
      {CSIDL_PERSONAL, L"C:\\Documents"},
      {CSIDL_DESKTOP, L"C:\\Desktop"},
      {CSIDL_PROFILE, L"C:\\"},
      {CSIDL_WINDOWS, L"Z:\\usr"},
      {CSIDL_SYSTEM, L"Z:\\usr\\lib"},
      {CSIDL_PROGRAM_FILES, L"Z:\\opt"},
      {CSIDL_PROGRAM_FILESX86, nullptr},
      {0x0007, nullptr},  // the start-up folder: unknown here
      {9999, nullptr},
  };
  for (const Case& c : cases) {
    // The sentinel shows that a failed lookup leaves the output string alone.
    std::wstring folder = L"untouched";
    EXPECT_EQ(c.folder != nullptr, SHGetSpecialFolderPathW(folder, c.csidl)) << c.csidl;
    EXPECT_EQ(c.folder != nullptr ? std::wstring(c.folder) : L"untouched", folder) << c.csidl;
  }

  // The trailing backslash must be dropped from the result.
  ScopedEnv windir("windir", "D:\\Windows\\");
  // A native path below the root of drive C must come back in drive form, as C:\opt.
  ScopedEnv programFiles("ProgramFiles", drives.root('C') + "/opt");
  ScopedEnv programFiles86("ProgramFiles(x86)", "C:\\Program Files (x86)");
  std::wstring folder;
  EXPECT_TRUE(SHGetSpecialFolderPathW(folder, CSIDL_WINDOWS));
  EXPECT_EQ(L"D:\\Windows", folder);
  EXPECT_TRUE(SHGetSpecialFolderPathW(folder, CSIDL_PROGRAM_FILES));
  EXPECT_EQ(L"C:\\opt", folder);
  EXPECT_TRUE(SHGetSpecialFolderPathW(folder, CSIDL_PROGRAM_FILESX86));
  EXPECT_EQ(L"C:\\Program Files (x86)", folder);
}

TEST(AutoResetEventSet, LowestSignalledFirstAndRepeatedSignalsCountOnce) {
  // Five events have the indexes 0 to 4, so both 5 and -1 are refused.
  AutoResetEventSet events(5);
  EXPECT_FALSE(events.set(5));
  EXPECT_FALSE(events.set(-1));
  events.set(3);
  events.set(1);
  events.set(3);
  EXPECT_EQ(1, events.waitAny());
  EXPECT_EQ(3, events.waitAny());

  // Nothing is left signalled: a waiter blocks until the next signal.
  std::atomic<int> taken{-1};
  // It does not matter whether the wait or the signal comes first, since a signal stays until
  // taken. A leftover second signal of 3 would be returned ahead of 4.
  std::thread waiter([&] { taken = events.waitAny(); });
  events.set(4);
  waiter.join();
  EXPECT_EQ(4, taken.load());
}

TEST(Windows, FakeParentsAndForegroundWindow) {
  FakeWindowSystem windows;
  setWindowSystem(&windows);
  windows.create(10);
  windows.create(11, 10);
  windows.setForeground(11);
  EXPECT_EQ(10, GetParent(11));
  // Zero stands both for a window without a parent and for an unknown window.
  EXPECT_EQ(0, GetParent(10));
  EXPECT_EQ(0, GetParent(99));
  EXPECT_EQ(11, GetForegroundWindow());
  windows.destroy(11);
  // Destroying the foreground window leaves none; its parent 10 does not take over.
  EXPECT_EQ(0, GetForegroundWindow());
  EXPECT_FALSE(IsWindow(11));
  // The system was registered by address and is a local, so it must be unregistered before it goes
  // out of scope.
  setWindowSystem(nullptr);
}
