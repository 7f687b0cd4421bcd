// The backup database manager and the manager interface's process-wide slot.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupAllLocalDbImpl.h"
#include "extensions/backup/BackupAllMgr.h"
#include "extensions/backup/BackupAllTaskDb.h"
#include "extensions/backup/BackupLogDb.h"
#include "tests/support/TestSupport.h"

TEST(BackupManagerInterface, NoManagerExistsBeforeTheFirstGetInstance) { EXPECT_EQ(nullptr, BackupAllMgr::instance_); }

TEST(BackupDbMgr, OneDatabasePerDriveLetterAsGivenAndOneTaskAndLogDatabase) {
  vendrel::test::TestDrives drives("C");
  std::filesystem::create_directories(drives.root('C') + "/user");
  BackupAllTaskDb::releaseInstance();
  {
    BackupAllDbMgrImpl mgr(nullptr, L"C:\\user", 10080);
    BackupAllLocalDb* c = mgr.getLocalDb(L"C:\\Data");
    EXPECT_EQ(c, mgr.getLocalDb(L"C:\\Other\\x.txt"));
    BackupAllLocalDb* d = mgr.getLocalDb(L"D:\\Data");
    EXPECT_NE(c, d);
    // The case of the letter is kept: "c:" has a connection of its own to the same file.
    BackupAllLocalDb* lower = mgr.getLocalDb(L"c:\\Data");
    EXPECT_NE(c, lower);
    EXPECT_TRUE(vendrel::test::nativeExists(drives.root('C') + "/user/local_C.db"));
    EXPECT_TRUE(vendrel::test::nativeExists(drives.root('C') + "/user/local_D.db"));
    EXPECT_EQ("BackupAllLocalDb_C", static_cast<BackupAllLocalDbImpl*>(c)->logCategory());

    BackupAllTaskDb* task = mgr.getTaskDb();
    EXPECT_EQ(task, BackupAllTaskDb::getInstance(L"C:\\ignored"));
    EXPECT_TRUE(vendrel::test::nativeExists(drives.root('C') + "/user/backupAllTaskInfo.db"));
    BackupLogDb* log = mgr.getLogDb();
    EXPECT_EQ(log, mgr.getLogDb());
    EXPECT_TRUE(vendrel::test::nativeExists(drives.root('C') + "/user/backuplog.db"));
  }
  // After a release the next manager gets the new process-wide task database.
  BackupAllTaskDb::releaseInstance();
  BackupAllDbMgrImpl next(nullptr, L"C:\\user", 10080);
  EXPECT_EQ(BackupAllTaskDb::getInstance(L"C:\\user"), next.getTaskDb());
  BackupAllTaskDb::releaseInstance();
}

TEST(BackupDbMgr, FirstCallsFromManyThreadsCreateOneDatabasePerLetter) {
  vendrel::test::TestDrives drives("C");
  std::filesystem::create_directories(drives.root('C') + "/user");
  BackupAllDbMgrImpl mgr(nullptr, L"C:\\user", 10080);
  std::vector<std::thread> threads;
  std::vector<BackupAllLocalDb*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { seen[i] = mgr.getLocalDb(L"C:\\x"); });
  }
  for (auto& t : threads) t.join();
  for (auto* db : seen) EXPECT_EQ(seen[0], db);
}
