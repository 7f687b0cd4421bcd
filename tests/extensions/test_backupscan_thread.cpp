// The scan thread of a backup run: which volumes are walked and which read
// from their journal, network and removable drives, a new fixed volume that
// puts the journals off, the fall-back walk after a journal gap, a changed
// selection, and start and stop while the thread runs.
#include <atomic>
#include <future>
#include <memory>

#include "extensions/backup/BackupAllScan.h"
#include "foundation/ResultCodes.h"
#include "tests/extensions/test_backupscan_support.h"

namespace {

using namespace backupscantest;

class ScanThread : public ScanFixture {
 protected:
  ScanThread() : ScanFixture("CDNR"), types("VENDREL_DRIVE_TYPES", "N=4;R=2") {}

  // One run of the scan, as the scheduler starts it and waits for it; the
  // scheduler then resets every volume's scan state.
  void run(BackupAllScan& scan) {
    ASSERT_EQ(0, scan.start());
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return !scan.isRunning(); }));
    for (const wchar_t* volume : {L"C:", L"D:", L"N:", L"R:"})
      BackupAllDbMgr::instance->getLocalDb(volume)->updateScanStatus(0);
  }
  void sync(wchar_t letter = L'C') { ASSERT_TRUE(platform::syncChangeJournal(letter)); }

  vendrel::test::ScopedEnv types;
};

TEST_F(ScanThread, FixedVolumesAreWalkedThenReadFromTheJournalWhileNetworkDrivesAreWalkedEveryRun) {
  makeBackupRoot();
  write("Data/keep.txt");
  write("Share/n1.txt", "x", 'N');
  write("Stick/r.txt", "x", 'R');
  select({L"C:\\Data", L"N:\\Share", L"R:\\Stick"}, {}, {L"C:", L"N:", L"R:"});
  ASSERT_EQ(0, taskDb().updateFilterChange(true));
  std::unique_ptr<BackupAllScan> scan(BackupAllScan::create(context));
  run(*scan);

  EXPECT_GT(volumeUsn(L"C:"), 0);
  EXPECT_EQ(BA_VOLUME_SCANNED, volumeStatus(L"C:"));
  EXPECT_EQ(1, rowsOf(idOf("Data/keep.txt")));
  EXPECT_EQ(1, rowsOf(idOf("Share/n1.txt", 'N'), 'N'));
  EXPECT_EQ(0, volumeUsn(L"N:"));
  EXPECT_EQ(BA_VOLUME_WAITING, volumeStatus(L"N:"));
  EXPECT_EQ(0, rowsOf(idOf("Stick/r.txt", 'R'), 'R'));  // a removable drive is never scanned
  // The changed selection was applied with the backup group paused, once.
  BackupAllTaskNode task;
  ASSERT_EQ(0, taskDb().getNode(task));
  EXPECT_FALSE(task.isFilterChange);
  EXPECT_EQ(std::vector<std::wstring>{L"backup_all_group"}, tasks->resumed);

  // The next run reads C:'s journal (a row dropped behind its back stays
  // away, which a walk would bring back) and walks N: again.
  localRaw('C').exec("DELETE FROM tb_LocalInfo WHERE local_id=" + std::to_string(idOf("Data/keep.txt")));
  const int64_t before = volumeUsn(L"C:");
  write("Data/c2.txt");
  write("Share/n2.txt", "x", 'N');
  sync();
  run(*scan);
  EXPECT_EQ(1, rowsOf(idOf("Data/c2.txt")));
  EXPECT_EQ(0, rowsOf(idOf("Data/keep.txt")));
  EXPECT_GT(volumeUsn(L"C:"), before);
  EXPECT_EQ(1, rowsOf(idOf("Share/n2.txt", 'N'), 'N'));
  EXPECT_EQ(0, volumeUsn(L"N:"));
}

TEST_F(ScanThread, ANewFixedVolumePutsTheJournalsOffToTheNextRun) {
  makeBackupRoot();
  write("Data/a.txt");
  write("Disk/d.txt", "x", 'D');
  select({L"C:\\Data", L"D:\\Disk"}, {}, {L"C:"});
  std::unique_ptr<BackupAllScan> scan(BackupAllScan::create(context));
  run(*scan);
  ASSERT_GT(volumeUsn(L"C:"), 0);

  taskRaw().exec("INSERT INTO tb_backupAllVolume(volume,usn,status) VALUES('D:',0,0)");
  write("Data/b.txt");
  sync();
  run(*scan);
  EXPECT_EQ(1, rowsOf(idOf("Disk/d.txt", 'D'), 'D'));
  EXPECT_GT(volumeUsn(L"D:"), 0);
  EXPECT_EQ(0, rowsOf(idOf("Data/b.txt")));

  run(*scan);
  EXPECT_EQ(1, rowsOf(idOf("Data/b.txt")));
}

TEST_F(ScanThread, AJournalGapFallsBackToAWalkThatStoresANewPosition) {
  makeBackupRoot();
  write("Data/a.txt");
  select({L"C:\\Data"}, {}, {L"C:"});
  std::unique_ptr<BackupAllScan> scan(BackupAllScan::create(context));
  run(*scan);
  const int64_t before = volumeUsn(L"C:");
  ASSERT_GT(before, 0);

  // Changes made while nobody recorded them.
  const int64_t gone = idOf("Data/a.txt");
  ASSERT_EQ(1, rowsOf(gone));
  platform::stopChangeJournalRecorder(L'C');
  write("Data/unrecorded.txt");
  std::filesystem::remove(root() + "/Data/a.txt");
  run(*scan);
  EXPECT_EQ(1, rowsOf(idOf("Data/unrecorded.txt")));
  EXPECT_EQ(0, rowsOf(gone));
  EXPECT_GT(volumeUsn(L"C:"), before);
  EXPECT_EQ(BA_VOLUME_SCANNED, volumeStatus(L"C:"));
}

TEST_F(ScanThread, AnInterruptedFallBackWalkResumesInsteadOfReadingTheJournal) {
  makeBackupRoot();
  write("Data/a.txt");
  write("Data/b.txt");
  select({L"C:\\Data"}, {}, {L"C:"});
  std::unique_ptr<BackupAllScan> scan(BackupAllScan::create(context));
  run(*scan);
  const int64_t position = volumeUsn(L"C:");
  ASSERT_GT(position, 0);

  // What a fall-back walk stopped inside the folder leaves behind: a negative
  // position on a kept-up-to-date volume, the folder in the broken point, its
  // entries still marked unseen, and a row the walk had not written yet.
  const int64_t b = idOf("Data/b.txt");
  const int64_t data = idOf("Data");
  localRaw('C').exec("DELETE FROM tb_LocalInfo WHERE local_id=" + std::to_string(b));
  localRaw('C').exec("UPDATE tb_LocalInfo SET op_type=op_type|2 WHERE local_parent=" + std::to_string(data));
  localRaw('C').exec("INSERT INTO tb_ScanningInfo(local_id) VALUES(" + std::to_string(data) + ")");
  ASSERT_EQ(0, taskDb().updateVolumeUsn(L"C:", -position));
  run(*scan);
  EXPECT_EQ(1, rowsOf(b));
  EXPECT_EQ(1, rowsOf(idOf("Data/a.txt")));
  EXPECT_EQ(position, volumeUsn(L"C:"));
}

TEST_F(ScanThread, StartWithoutATaskFailsAndAStartWhileRunningStartsNothing) {
  std::unique_ptr<BackupAllScan> scan(BackupAllScan::create(context));
  EXPECT_NE(0, scan->start());
  EXPECT_FALSE(scan->isRunning());

  makeBackupRoot();
  write("Data/a.txt");
  write("Data/b.txt");
  select({L"C:\\Data"}, {}, {L"C:"});

  // The walk holds at its first file until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  hooked->setHook([&](const std::wstring& path) {
    if (path.rfind(L"C:\\Data\\", 0) != 0) return;
    if (held++ == 0) released.wait();
  });
  ASSERT_EQ(0, scan->start());
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return held.load() == 1; }));
  EXPECT_EQ(0, scan->start());  // already running
  EXPECT_TRUE(scan->isRunning());

  // A stop without waiting returns at once; the next start joins the old
  // thread, whose walk was cut short, and a new walk resumes it.
  EXPECT_EQ(0, scan->stop(true));
  EXPECT_TRUE(scan->isRunning());
  release.set_value();
  EXPECT_EQ(0, scan->start());
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return !scan->isRunning(); }));
  hooked->setHook(nullptr);
  EXPECT_GT(volumeUsn(L"C:"), 0);
  EXPECT_EQ(1, rowsOf(idOf("Data/a.txt")));
  EXPECT_EQ(1, rowsOf(idOf("Data/b.txt")));

  // A stop with nothing running returns at once.
  EXPECT_EQ(0, scan->stop(false));
  EXPECT_FALSE(scan->isRunning());
}

}  // namespace
