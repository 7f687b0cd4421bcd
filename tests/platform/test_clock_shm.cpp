// The clock, calendar conversions, GUIDs and named shared memory.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "platform/Clock.h"
#include "platform/Guid.h"
#include "platform/LastError.h"
#include "platform/ManualClock.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/SharedMemory.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using vendrel::test::ScopedEnv;
using vendrel::test::TestDrives;
using vendrel::test::waitUntil;

TEST(Calendar, FileTimeAndFieldsRoundTrip) {
  // The fields run year, month, day of week (Sunday is 0), day, hour, minute, second,
  // milliseconds. File times count 100 ns ticks from 1601, so the third case adds 1234 * 10000
  // ticks, which is 1 second and 234 milliseconds on the leap day of 2000.
  struct Case {
    int64_t ft;
    SystemTime t;
  } cases[] = {
      {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
      {FILETIME_UNIX_EPOCH, {1970, 1, 4, 1, 0, 0, 0, 0}},
      {FILETIME_UNIX_EPOCH + 951782400LL * 10000000 + 1234 * 10000, {2000, 2, 2, 29, 0, 0, 1, 234}},
      {FILETIME_UNIX_EPOCH + 1700000000LL * 10000000, {2023, 11, 2, 14, 22, 13, 20, 0}},
  };
  for (const Case& c : cases) {
    SystemTime t;
    ASSERT_TRUE(fileTimeToSystemTime(c.ft, t));
    EXPECT_EQ(t.year, c.t.year);
    EXPECT_EQ(t.month, c.t.month);
    EXPECT_EQ(t.dayOfWeek, c.t.dayOfWeek);
    EXPECT_EQ(t.day, c.t.day);
    EXPECT_EQ(t.hour, c.t.hour);
    EXPECT_EQ(t.minute, c.t.minute);
    EXPECT_EQ(t.second, c.t.second);
    EXPECT_EQ(t.milliseconds, c.t.milliseconds);
    // Starts at a value that no case expects, so a conversion that wrote nothing would be noticed.
    int64_t back = -1;
    ASSERT_TRUE(systemTimeToFileTime(t, back));
    EXPECT_EQ(back, c.ft);
  }
  SystemTime t;
  // A time before 1601 has no calendar form here.
  EXPECT_FALSE(fileTimeToSystemTime(-1, t));
  // 2023 is not a leap year, so 29 February must be refused and not carried over into March.
  SystemTime bad{2023, 2, 0, 29, 0, 0, 0, 0};
  int64_t ft;
  EXPECT_FALSE(systemTimeToFileTime(bad, ft));
}

TEST(Calendar, LocalTimeFollowsTimeZone) {
  // POSIX zone strings count hours west of UTC as positive, so "UTC-8" lies eight hours east and
  // midnight UTC becomes 08:00 local time.
  ScopedEnv tz("TZ", "UTC-8");
  SystemTime utc{1601, 1, 1, 1, 0, 0, 0, 0}, local;
  ASSERT_TRUE(utcToLocal(utc, local));
  EXPECT_EQ(local.year, 1601);
  EXPECT_EQ(local.hour, 8);
  SystemTime back;
  ASSERT_TRUE(localToUtc(local, back));
  EXPECT_EQ(back.hour, 0);
  EXPECT_EQ(back.day, 1);
}

TEST(ClockHook, ManualClockMovesSleepsAndWaits) {
  ManualClock manual(FILETIME_UNIX_EPOCH, 1000);
  // Ticks, sleeps and waits follow this local object until setClock(nullptr) at the end, which has
  // to come before the object is destroyed.
  setClock(&manual);
  EXPECT_EQ(GetTickCount(), 1000u);
  EXPECT_EQ(getSystemTimeAsFileTime(), FILETIME_UNIX_EPOCH);

  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    Sleep(5000);
    woke = true;
  });
  // The sleeper must be waiting before the clock moves. Otherwise Sleep could start after the
  // advance and count its 5000 ms from the later time.
  ASSERT_TRUE(waitUntil([&] { return manual.sleepers() == 1; }));
  manual.advance(4999);
  EXPECT_FALSE(woke.load());
  // 4999 + 1 reaches the 5000 ms asked for exactly, so the sleep ends at its deadline and not one
  // tick later.
  manual.advance(1);
  sleeper.join();
  EXPECT_TRUE(woke.load());

  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  // Stays -1 until a waiter has finished, apart from 0 for a timeout and 1 for a fulfilled
  // condition.
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(m);
    result = currentClock().waitFor(cv, lock, 100, [&] { return flag; }) ? 1 : 0;
  });
  ASSERT_TRUE(waitUntil([&] { return manual.sleepers() == 1; }));
  manual.advance(100);
  waiter.join();
  EXPECT_EQ(result.load(), 0);  // timed out on the manual clock

  std::thread waiter2([&] {
    std::unique_lock<std::mutex> lock(m);
    // The clock is not advanced during this wait, so the notification is what ends it and not the
    // timeout.
    result = currentClock().waitFor(cv, lock, 100000, [&] { return flag; }) ? 1 : 0;
  });
  ASSERT_TRUE(waitUntil([&] { return manual.sleepers() == 1; }));
  {
    // The flag changes under the waiter's mutex, so the waiter either sees it before it blocks or
    // is already waiting when notify_all comes. Without the lock the wakeup could be lost.
    std::lock_guard<std::mutex> lock(m);
    flag = true;
  }
  cv.notify_all();
  waiter2.join();
  EXPECT_EQ(result.load(), 1);
  // 1000 at the start + 4999 + 1 + 100 = 6100; the wait ended by the notification added nothing.
  EXPECT_EQ(GetTickCount64(), 6100u);
  setClock(nullptr);
  EXPECT_GT(getSystemTimeAsFileTime(), FILETIME_UNIX_EPOCH);
}

TEST(ThreadIds, DifferPerThread) {
  DWORD mine = GetCurrentThreadId();
  DWORD other = 0;
  // The join in the same statement makes sure that other is written before it is compared.
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(mine, 0u);
  EXPECT_NE(mine, other);
  EXPECT_EQ(GetCurrentThreadId(), mine);
}

TEST(Guids, RandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Guid g;
    ASSERT_TRUE(createGuid(g));
    // The top four bits of Data3 hold the version, and the top two bits of Data4[0] must be binary
    // 10, the standard variant.
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    // The raw bytes serve as the key, with their length given because a GUID may contain zero
    // bytes.
    seen.insert(std::string(reinterpret_cast<const char*>(&g), sizeof g));
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SharedMemoryTest, NameMapping) {
  ScopedEnv prefix("VENDREL_SHM_PREFIX", "t1/");
  // A POSIX shared memory name has one leading slash and no other, so both the slash of the prefix
  // and the backslash of the name become dots.
  EXPECT_EQ(sharedMemoryName(L"Global\\VendrelShareMem"), "/t1.Global.VendrelShareMem");
  ScopedEnv none("VENDREL_SHM_PREFIX");
  EXPECT_EQ(sharedMemoryName(L"Global\\VendrelShareMem"), "/Global.VendrelShareMem");
}

TEST(SharedMemoryTest, CreateOpenAndShareWithAnotherProcess) {
  TestDrives drives;  // private shared-memory prefix
  // Cleared first, so the error read below must come from this call.
  SetLastError(0);
  EXPECT_EQ(SharedMemory::openExisting(L"Global\\Mem", 64), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  std::unique_ptr<SharedMemory> owner = SharedMemory::create(L"Global\\Mem", 1024);
  ASSERT_NE(owner, nullptr);
  EXPECT_FALSE(owner->alreadyExisted());
  // Creating a name that exists succeeds with a second view; alreadyExisted and the last error
  // tell the caller that the content is not new.
  std::unique_ptr<SharedMemory> again = SharedMemory::create(L"Global\\Mem", 1024);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->alreadyExisted());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  again.reset();                                                         // the first view still holds the name
  EXPECT_EQ(SharedMemory::openExisting(L"Global\\Mem", 2048), nullptr);  // larger than the object
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<SharedMemory> view = SharedMemory::openExisting(L"Global\\Mem", 1024);
    if (!view) _exit(1);
    // 15 bytes are the 14 characters and the terminating zero, which the parent's string
    // comparison needs.
    std::memcpy(view->data(), "from the child", 15);
    // _exit skips destructors, so the child's inherited copy of owner does not remove the name the
    // parent still uses.
    _exit(0);
  }
  int status = 0;
  // Waiting for the child's end also makes sure that its text is written before the parent reads
  // it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_STREQ(static_cast<const char*>(owner->data()), "from the child");

  owner.reset();  // the last view of this process removes the name
  EXPECT_EQ(SharedMemory::openExisting(L"Global\\Mem", 64), nullptr);
}

// An object left by a process that ended without removing it (a crash) is
// found by the next one, which removes it when its last view ends; views
// that only open it do not.
TEST(SharedMemoryTest, FoundObjectIsRemovedByItsLastHolder) {
  TestDrives drives;  // private shared-memory prefix
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<SharedMemory> left = SharedMemory::create(L"Global\\Left", 1024);
    if (!left) _exit(1);
    std::memcpy(left->data(), "stale", 6);
    _exit(0);  // no destructor runs: the name stays
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Opened before the others and released first, to show that a view from openExisting has no part
  // in removing the name.
  std::unique_ptr<SharedMemory> reader = SharedMemory::openExisting(L"Global\\Left", 1024);
  ASSERT_NE(reader, nullptr);
  std::unique_ptr<SharedMemory> found = SharedMemory::create(L"Global\\Left", 1024);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->alreadyExisted());
  EXPECT_STREQ(static_cast<const char*>(found->data()), "stale");
  std::unique_ptr<SharedMemory> second = SharedMemory::create(L"Global\\Left", 1024);
  ASSERT_NE(second, nullptr);
  reader.reset();
  found.reset();
  // The temporary view opened here goes away at the end of the statement and leaves the name in
  // place, since second still holds it.
  EXPECT_NE(SharedMemory::openExisting(L"Global\\Left", 64), nullptr) << "a holder remains";
  second.reset();
  SetLastError(0);
  EXPECT_EQ(SharedMemory::openExisting(L"Global\\Left", 64), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A program killed in a test leaves its shared memory behind; the test's
// drive table removes what was made under its private prefix.
TEST(SharedMemoryTest, ATestsDriveTableRemovesWhatWasLeftUnderItsPrefix) {
  // Declared outside the block, because the path is needed after the drive table is gone.
  std::string left;
  {
    TestDrives drives;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::unique_ptr<SharedMemory> record = SharedMemory::create(L"Global\\VendrelShareMem", 1024);
      _exit(record ? 0 : 1);  // no destructor runs: the name stays
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Linux shows shared memory objects as files in /dev/shm. The name is worked out while the
    // drive table lives, since its private prefix is part of it.
    left = "/dev/shm" + sharedMemoryName(L"Global\\VendrelShareMem");
    // The object must exist at this point, or its absence after the block would prove nothing.
    ASSERT_EQ(0, ::access(left.c_str(), F_OK));
  }
  EXPECT_NE(0, ::access(left.c_str(), F_OK)) << left;
}

TEST(SpecialFolders, LieOnDriveC) {
  TestDrives drives("CD");
  EXPECT_EQ(homeFolder(), L"C:\\");
  EXPECT_EQ(roamingAppDataFolder(), L"C:\\.config");
  EXPECT_EQ(localAppDataFolder(), L"C:\\.local\\share");
  EXPECT_EQ(commonAppDataFolder(), L"C:\\.local\\share");
  EXPECT_EQ(programDataFolder(), L"C:\\.local\\share");
  {
    // A native path in the variable is turned into its drive form; the next block gives a drive
    // path, whose trailing backslash is dropped.
    ScopedEnv pd("programdata", drives.root('D') + "/pd");
    EXPECT_EQ(programDataFolder(), L"D:\\pd");
  }
  {
    ScopedEnv pd("programdata", "D:\\ProgramData\\");
    EXPECT_EQ(programDataFolder(), L"D:\\ProgramData");
  }
  EXPECT_EQ(programFolderNative(), drives.programDir());
  EXPECT_EQ(programFolder(), fromNativePath(drives.programDir()));
  // The program folder lies outside the C and D drives of this test and is therefore reached
  // through Z:.
  EXPECT_EQ(programFolder().substr(0, 3), L"Z:\\");
  std::wstring module = moduleFileName();
  EXPECT_EQ(module.substr(0, programFolder().size() + 1), programFolder() + L"\\");
  // This is the name of the test binary, so renaming the build target means changing it here too.
  EXPECT_EQ(module.substr(module.rfind(L'\\') + 1), L"test_platform");
}
