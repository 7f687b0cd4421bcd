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

// Checks the manager that hands out the backup databases of one user folder: a volume database for
// each drive letter, plus one task and one log database. Tests map a drive letter to a native
// folder, call the manager with Windows paths, then look at the files under the native root. The
// task database belongs to the process and outlives a manager, so tests that use it release it
// before and after. Managers live in inner blocks where the files are later read or reopened. The
// check for no manager holds only while nothing earlier in the process has called getInstance.
TEST(BackupManagerInterface, NoManagerExistsBeforeTheFirstGetInstance) { EXPECT_EQ(nullptr, BackupAllMgr::instance_); }

TEST(BackupDbMgr, OneDatabasePerDriveLetterAsGivenAndOneTaskAndLogDatabase) {
  vendrel::test::TestDrives drives("C");
  std::filesystem::create_directories(drives.root('C') + "/user");
  // Drops a task database left by an earlier test, which would otherwise be handed out here with
  // its file in another folder.
  BackupAllTaskDb::releaseInstance();
  {
    BackupAllDbMgrImpl mgr(nullptr, L"C:\\user", 10080);
    BackupAllLocalDb* c = mgr.getLocalDb(L"C:\\Data");
    // Only the drive letter picks the database; the rest of the path plays no part.
    EXPECT_EQ(c, mgr.getLocalDb(L"C:\\Other\\x.txt"));
    BackupAllLocalDb* d = mgr.getLocalDb(L"D:\\Data");
    EXPECT_NE(c, d);
    // The case of the letter is kept: "c:" has a connection of its own to the same file.
    BackupAllLocalDb* lower = mgr.getLocalDb(L"c:\\Data");
    EXPECT_NE(c, lower);
    EXPECT_TRUE(vendrel::test::nativeExists(drives.root('C') + "/user/local_C.db"));
    // The file for D: lies in the same user folder on C:, told apart by the letter in its name.
    EXPECT_TRUE(vendrel::test::nativeExists(drives.root('C') + "/user/local_D.db"));
    EXPECT_EQ("BackupAllLocalDb_C", static_cast<BackupAllLocalDbImpl*>(c)->logCategory());

    BackupAllTaskDb* task = mgr.getTaskDb();
    // The folder is ignored once the instance exists, so the same pointer comes back.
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
  // A page's worth of the letter Z lacks the header that SQLite expects at the start of a database
  // file.
  for (const auto& file : files) vendrel::test::writeFile(folder + "/" + file.first, std::string(4096, '\x5a'));
  BackupAllTaskDb::releaseInstance();
  {
    BackupAllDbMgrImpl mgr(nullptr, L"C:\\user", 10080);
    ASSERT_NE(nullptr, mgr.getLocalDb(L"C:\\Data"));
    BackupAllTaskNode task;
    task.remoteId = 9;
    // A result of 0 needs the table to exist, so these writes show that the new databases are
    // usable at once.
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
      // rfind from position 0 is a test for a prefix; whatever follows ".damaged-" is left open.
      aside += entry.path().filename().string().rfind(std::string(file.first) + ".damaged-", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(1u, aside);
  }
}

// A stop of the backup ends the mend of a damaged volume database at once:
// the damaged file stays as it was, and the next start mends it and keeps
// the records that read.
TEST(BackupDbMgr, AStopEndsTheMendOfAVolumeDatabaseAndTheNextStartMendsIt) {
  vendrel::test::TestDrives drives("C");
  const std::string folder = drives.root('C') + "/user";
  const std::string file = folder + "/local_C.db";
  std::filesystem::create_directories(folder);
  // Enough rows for the mend's output to pass the 2,000,000 bytes at which the stopper acts.
  const int rows = 40000;
  {
    BackupAllDbMgrImpl mgr(nullptr, L"C:\\user", 10080);
    ASSERT_NE(nullptr, mgr.getLocalDb(L"C:\\Data"));
  }
  std::string damaged;
  {
    vendrel::test::RawDb raw(file);
    // Without a write-ahead log the rows are in the main file itself, whose bytes are damaged and
    // compared below.
    raw.exec("PRAGMA journal_mode=DELETE");
    // Parent and path follow from the id, so a kept row can be checked on its own: id 12345 gets
    // parent 123 and "folder 00123\report 00012345.docx".
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
             ") INSERT INTO tb_LocalInfo (local_id, local_parent, size, type, path, mtime, op_type, remote_id, "
             "error_code, ctime) SELECT i, i / 100, i * 1000, 1, printf('C:\\Data\\folder %05d\\report %08d.docx', "
             "i / 100, i), 1700000000 + i, 0, 5000000 + i, 0, 1700000000 + i FROM n");
    vendrel::test::damagePage(file, raw.middleLeaf("tb_LocalInfo").first, raw.pageSize());
  }
  damaged = vendrel::test::readFile(file);
  {
    BackupAllDbMgrImpl mgr(nullptr, L"C:\\user", 10080);
    // Raised once the mend has written a few MB.
    std::thread stopper([&] {
      vendrel::test::waitUntil(
          [&] {
            // The file does not exist until the mend begins; the error code turns that into "not
            // yet" instead of an exception.
            std::error_code ec;
            const auto size = std::filesystem::file_size(file + ".damaged-mending", ec);
            return !ec && size > 2u * 1000 * 1000;
          },
          std::chrono::seconds(120));
      mgr.stopDatabaseWork();
    });
    BackupAllLocalDb* db = mgr.getLocalDb(L"C:\\Data");
    // Joined before the assertion, since leaving the test with a joinable thread would end the
    // process. It also ensures the stop has been made before the query below.
    stopper.join();
    ASSERT_NE(nullptr, db);
    BackupAllTaskInfo totals;
    EXPECT_NE(0, db->getTotalInfo(totals, true));  // the stopped database serves nothing
  }
  // Compared as a bool so that a failure does not print megabytes of file content.
  EXPECT_TRUE(vendrel::test::readFile(file) == damaged);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // The search also matches the ".damaged-mending" file, so the unfinished copy must be gone
    // too.
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".damaged-")) << entry.path();
  }
  {
    BackupAllDbMgrImpl mgr(nullptr, L"C:\\user", 10080);
    ASSERT_NE(nullptr, mgr.getLocalDb(L"C:\\Data"));
  }
  vendrel::test::RawDb mended(file);
  const long long kept = mended.scalar("SELECT count(*) FROM tb_LocalInfo");
  // Between 39,801 and 39,999 rows must remain: the loss stays near one leaf page, yet at least
  // one row is lost, which proves the damage took effect.
  EXPECT_GT(kept, rows - 200);
  EXPECT_LT(kept, rows);
  EXPECT_EQ(kept, mended.scalar("SELECT count(*) FROM tb_LocalInfo WHERE path = printf('C:\\Data\\folder "
                                "%05d\\report %08d.docx', local_id / 100, local_id)"));
}

TEST(BackupDbMgr, FirstCallsFromManyThreadsCreateOneDatabasePerLetter) {
  vendrel::test::TestDrives drives("C");
  std::filesystem::create_directories(drives.root('C') + "/user");
  BackupAllDbMgrImpl mgr(nullptr, L"C:\\user", 10080);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<BackupAllLocalDb*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { seen[i] = mgr.getLocalDb(L"C:\\x"); });
  }
  for (auto& t : threads) t.join();
  for (auto* db : seen) EXPECT_EQ(seen[0], db);
}
