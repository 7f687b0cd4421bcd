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
#include "tests/support/RawDb.h"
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

// Backup databases that do not read as databases are moved aside and made
// anew, so the next backup has its tables again.
TEST(BackupDbMgr, DamagedDatabasesAreMovedAsideAndMadeAnew) {
  vendrel::test::TestDrives drives("C");
  const std::string folder = drives.root('C') + "/user";
  std::filesystem::create_directories(folder);
  const std::pair<const char*, const char*> files[] = {{"local_C.db", "tb_LocalInfo"},
                                                       {"backupAllTaskInfo.db", "tb_backupAllTaskInfo"},
                                                       {"backuplog.db", "tb_backuplog"}};
  for (const auto& file : files) vendrel::test::writeFile(folder + "/" + file.first, std::string(4096, '\x5a'));
  BackupAllTaskDb::releaseInstance();
  {
    BackupAllDbMgrImpl mgr(nullptr, L"C:\\user", 10080);
    ASSERT_NE(nullptr, mgr.getLocalDb(L"C:\\Data"));
    BackupAllTaskNode task;
    task.remoteId = 9;
    EXPECT_EQ(0, mgr.getTaskDb()->addNode(task));
    EXPECT_EQ(0, mgr.getLogDb()->addLog(BackupLogInfo()));
  }
  BackupAllTaskDb::releaseInstance();
  for (const auto& file : files) {
    SCOPED_TRACE(file.first);
    vendrel::test::RawDb db(folder + "/" + file.first);
    EXPECT_EQ(1, db.scalar(std::string("SELECT count(*) FROM sqlite_master WHERE name='") + file.second + "'"));
    size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      aside += entry.path().filename().string().rfind(std::string(file.first) + ".damaged-", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(1u, aside);
  }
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
