// The scan thread of a backup run: which volumes are walked and which read
// from their journal, network and removable drives, a new fixed volume that
// puts the journals off, the fall-back walk after a journal gap, a changed
// selection, and start and stop while the thread runs.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "extensions/backup/BackupAllFullScan.h"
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

  // The first run of a selection C:\Data whose walk finds Data/Fold gone
  // when it goes to list it (renamed to Fold2, or deleted); the listings of
  // Data so far (topListings counts them on).
  int runWithFoldGone(BackupAllScan& scan, bool renamed) {
    makeBackupRoot();
    write("Data/Fold/in.txt");
    write("Data/Fold/Deep/deep.txt");
    write("Data/keep.txt");
    select({L"C:\\Data"}, {}, {L"C:"});
    setBackupWalkFolderHookForTests([this, renamed](const std::wstring& path) {
      if (path == L"C:\\Data") ++topListings;
      if (foldGone || path != L"C:\\Data\\Fold") return;
      foldGone = true;
      if (renamed)
        std::filesystem::rename(root() + "/Data/Fold", root() + "/Data/Fold2");
      else
        std::filesystem::remove_all(root() + "/Data/Fold");
    });
    run(scan);
    EXPECT_TRUE(foldGone);
    return topListings;
  }
  // A scan of the selection C:\\Data whose next run walks: its first walk,
  // or, after a run, a walk after downtime (the recorder stopped).
  std::unique_ptr<BackupAllScan> scanWalking(bool firstWalk) {
    select({L"C:\\Data"}, {}, {L"C:"});
    std::unique_ptr<BackupAllScan> scan(BackupAllScan::create(context));
    if (!firstWalk) {
      run(*scan);
      platform::stopChangeJournalRecorder(L'C');
    }
    return scan;
  }

  // Every file and folder below C:\\Data has one row, at its path on disk
  // (a folder's row holds its path, a file's its name below its folder's),
  // and no row is left over.
  void expectRowsAsOnDisk() {
    BackupAllLocalDb* db = BackupAllDbMgr::instance->getLocalDb(L"C:");
    long long files = 0, folders = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root() + "/Data")) {
      const std::string rest = entry.path().string().substr(root().size() + 1);
      const int64_t id = idOf(rest);
      ++(entry.is_directory() ? folders : files);
      ASSERT_EQ(1, rowsOf(id)) << rest;
      const BATaskNode row = rowOf(id);
      std::wstring path = row.path;
      if (row.type == BA_NODE_FILE) {
        ASSERT_EQ(0, db->getPathById(row.localParent, path)) << rest;
        path += L"\\" + row.path;
      }
      std::wstring expected = L"C:\\" + Utility::utf8ToWide(rest);
      for (auto& c : expected)
        if (c == L'/') c = L'\\';
      EXPECT_EQ(expected, path) << rest;
    }
    EXPECT_EQ(files, rows("type=1"));
    EXPECT_EQ(folders, rows("type=0 AND path LIKE 'C:\\Data\\%'"));
    EXPECT_FALSE(db->hasUnlistedFolders());
  }
  ~ScanThread() override { setBackupWalkFolderHookForTests(nullptr); }

  std::atomic<int> topListings{0};
  std::atomic<bool> foldGone{false};

  vendrel::test::ScopedEnv types;
};

TEST_F(ScanThread, FixedVolumesAreWalkedThenReadFromTheJournalWhileNetworkDrivesAreWalkedEveryRun) {
  makeBackupRoot();
  write("Data/keep.txt");
  write("Share/n1.txt", "x", 'N');
  write("Stick/r.txt", "x", 'R');
  select({L"C:\\Data", L"N:\\Share", L"R:\\Stick"}, {}, {L"C:", L"N:", L"R:"});
  ASSERT_EQ(0, taskDb().updateFilterChange(true));
  // The owner's uploader is woken whenever the scan stored nodes.
  std::atomic<int> stored{0};
  std::unique_ptr<BackupAllScan> scan(
      new BackupAllScanImpl(context, *BackupAllDbMgr::instance, nullptr, [&] { ++stored; }, nullptr));
  run(*scan);
  EXPECT_GT(stored.load(), 0);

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
  const int storedBefore = stored.load();
  run(*scan);
  EXPECT_GT(stored.load(), storedBefore);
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

// As if every row had reached the server: remote ids, nothing pending.
void markBackedUp(vendrel::test::RawDb& raw) {
  raw.exec("UPDATE tb_LocalInfo SET remote_id=100000+rowid, op_type=0, error_code=0");
}

// A run cut off after its scan (the program was killed while it uploaded) is
// resumed at the next start with every volume still marked scanned. While
// the program was down a folder holding sub-folders was renamed, a folder
// below it too, a file moved and a new sub-tree added: the resumed run must
// read them before it may end, and every node below a renamed folder follows
// it, each in one row.
TEST_F(ScanThread, ARunResumedAfterDowntimeCatchesUpAndEveryNodeFollowsItsFolder) {
  makeBackupRoot();
  write("Data/Top/Sub/Deep/d.txt");
  write("Data/Top/Sub/s.txt");
  write("Data/Top/t.txt");
  write("Data/Other/o.txt");
  write("Data/m.txt");
  select({L"C:\\Data"}, {}, {L"C:"});
  std::unique_ptr<BackupAllScan> scan(BackupAllScan::create(context));
  run(*scan);
  // The killed run: its scan ended and left the volume marked scanned.
  ASSERT_EQ(0, scan->start());
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return !scan->isRunning(); }));
  markBackedUp(localRaw('C'));
  const int64_t top = idOf("Data/Top"), sub = idOf("Data/Top/Sub"), deep = idOf("Data/Top/Sub/Deep");
  const int64_t moved = idOf("Data/m.txt");

  platform::stopChangeJournalRecorder(L'C');  // the program is down
  std::filesystem::rename(root() + "/Data/Top", root() + "/Data/Top2");
  std::filesystem::rename(root() + "/Data/Top2/Sub", root() + "/Data/Top2/Sub2");
  std::filesystem::rename(root() + "/Data/m.txt", root() + "/Data/Other/m.txt");
  write("Data/New/a/b/n.txt");

  ASSERT_EQ(0, scan->start());  // the resumed run
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return !scan->isRunning(); }));
  EXPECT_EQ(L"C:\\Data\\Top2", rowOf(top).path);
  EXPECT_EQ(L"C:\\Data\\Top2\\Sub2", rowOf(sub).path);
  EXPECT_EQ(L"C:\\Data\\Top2\\Sub2\\Deep", rowOf(deep).path);
  EXPECT_NE(0, rowOf(top).opType & BA_OP_RENAME);
  EXPECT_NE(0, rowOf(sub).opType & BA_OP_RENAME);
  EXPECT_EQ(0, rowOf(deep).opType & BA_OP_RENAME);
  EXPECT_EQ(idOf("Data/Other"), rowOf(moved).localParent);
  EXPECT_NE(0, rowOf(moved).opType & BA_OP_MOVE);
  EXPECT_EQ(1, rowsOf(idOf("Data/New/a/b/n.txt")));
  EXPECT_EQ(0, rows("path='C:\\Data\\Top' OR path LIKE 'C:\\Data\\Top\\%'"));
  EXPECT_EQ(0, localRaw('C').scalar("SELECT COUNT(1) FROM (SELECT local_id FROM tb_LocalInfo GROUP BY local_id "
                                    "HAVING COUNT(1)>1)"));
}

// A walk broken off (the program killed early in a run) resumes from its
// broken point only while the journal holds every change since it began:
// after downtime a folder it had finished may have been renamed, so it walks
// afresh and the folder's nodes follow the new name.
TEST_F(ScanThread, AWalkBrokenOffBeforeDowntimeWalksAfresh) {
  makeBackupRoot();
  write("Data/Done/Inner/i.txt");
  write("Data/Pending/p.txt");
  select({L"C:\\Data"}, {}, {L"C:"});
  std::unique_ptr<BackupAllScan> scan(BackupAllScan::create(context));
  run(*scan);
  const int64_t position = volumeUsn(L"C:");
  ASSERT_GT(position, 0);
  markBackedUp(localRaw('C'));
  const int64_t pending = idOf("Data/Pending"), done = idOf("Data/Done"), inner = idOf("Data/Done/Inner");
  localRaw('C').exec("UPDATE tb_LocalInfo SET op_type=op_type|2 WHERE local_parent=" + std::to_string(pending));
  localRaw('C').exec("INSERT INTO tb_ScanningInfo(local_id) VALUES(" + std::to_string(pending) + ")");
  ASSERT_EQ(0, taskDb().updateVolumeUsn(L"C:", -position));

  platform::stopChangeJournalRecorder(L'C');
  std::filesystem::rename(root() + "/Data/Done", root() + "/Data/Moved");
  run(*scan);
  EXPECT_EQ(L"C:\\Data\\Moved", rowOf(done).path);
  EXPECT_NE(0, rowOf(done).opType & BA_OP_RENAME);
  EXPECT_EQ(L"C:\\Data\\Moved\\Inner", rowOf(inner).path);
  EXPECT_EQ(1, rowsOf(idOf("Data/Moved/Inner/i.txt")));
  EXPECT_EQ(0, rows("path LIKE 'C:\\Data\\Done%'"));
  EXPECT_GT(volumeUsn(L"C:"), position);
}

// A file rewritten with the same size whose last-write time is put back to
// the very same value is still a change, whether the journal or a walk meets
// it: the change time moved.
TEST_F(ScanThread, ARewriteKeepingSizeAndModificationTimeIsUploaded) {
  makeBackupRoot();
  write("Data/same-j.txt", "aaaa");
  write("Data/same-w.txt", "aaaa");
  select({L"C:\\Data"}, {}, {L"C:"});
  std::unique_ptr<BackupAllScan> scan(BackupAllScan::create(context));
  run(*scan);
  for (bool walk : {false, true}) {  // the journal first: the walk stops the recorder
    SCOPED_TRACE(walk ? "walk" : "journal");
    markBackedUp(localRaw('C'));
    const std::string name = std::string("Data/same-") + (walk ? "w" : "j") + ".txt";
    const int64_t id = idOf(name);
    ASSERT_EQ(BA_OP_NONE, rowOf(id).opType);

    const std::string native = root() + "/" + name;
    struct stat before {};
    ASSERT_EQ(0, ::stat(native.c_str(), &before));
    if (walk) platform::stopChangeJournalRecorder(L'C');
    write(name, "bbbb");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, native.c_str(), times, 0));
    struct stat after {};
    ASSERT_EQ(0, ::stat(native.c_str(), &after));
    ASSERT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    ASSERT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    ASSERT_EQ(before.st_size, after.st_size);
    if (!walk) sync();
    run(*scan);
    EXPECT_NE(0, rowOf(id).opType & BA_OP_UPLOAD);
  }
}

// Changes inside a folder the recorder cannot watch reach the database all
// the same: every run walks the volume while the folder stays unwatched.
TEST_F(ScanThread, AFolderTheRecorderCannotWatchIsWalkedEveryRun) {
  makeBackupRoot();
  write("Data/Blind/old.txt");
  write("Data/seen.txt");
  platform::stopChangeJournalRecorder(L'C');
  platform::setChangeJournalWatchCallForTests([](int fd, const char* native, uint32_t mask) {
    const std::string path = native;
    if (path.size() >= 6 && path.compare(path.size() - 6, 6, "/Blind") == 0) {
      errno = ENOSPC;
      return -1;
    }
    return inotify_add_watch(fd, native, mask);
  });
  select({L"C:\\Data"}, {}, {L"C:"});
  std::unique_ptr<BackupAllScan> scan(BackupAllScan::create(context));
  run(*scan);
  for (const char* name : {"Data/Blind/new1.txt", "Data/Blind/new2.txt"}) {
    write(name);
    sync();
    run(*scan);
    EXPECT_EQ(1, rowsOf(idOf(name))) << name;
  }
  platform::setChangeJournalWatchCallForTests(nullptr);
}

// A folder renamed just as the first walk went to list it was read by no
// listing: the run reads the journal since the walk began and walks again,
// so the folder's files are in before the run ends. A folder deleted there
// needs no second walk: the journal deletes its row.
TEST_F(ScanThread, AFolderRenamedWhenTheFirstWalkWentToListItIsTakenInWithinTheRun) {
  std::unique_ptr<BackupAllScan> scan(BackupAllScan::create(context));
  EXPECT_EQ(2, runWithFoldGone(*scan, true));
  EXPECT_EQ(1, rowsOf(idOf("Data/Fold2/in.txt")));
  EXPECT_EQ(1, rowsOf(idOf("Data/Fold2/Deep/deep.txt")));
  EXPECT_EQ(L"C:\\Data\\Fold2", rowOf(idOf("Data/Fold2")).path);
  EXPECT_EQ(0, rows("type=0 AND path LIKE '%\\Fold'"));
  EXPECT_FALSE(BackupAllDbMgr::instance->getLocalDb(L"C:")->hasUnlistedFolders());
  run(*scan);
  EXPECT_EQ(2, topListings);  // the next run's journal read walks nothing
}

TEST_F(ScanThread, AFolderDeletedWhenTheFirstWalkWentToListItNeedsNoSecondWalk) {
  std::unique_ptr<BackupAllScan> scan(BackupAllScan::create(context));
  EXPECT_EQ(1, runWithFoldGone(*scan, false));
  EXPECT_EQ(0, rows("type=0 AND path LIKE '%\\Fold'"));
  EXPECT_FALSE(BackupAllDbMgr::instance->getLocalDb(L"C:")->hasUnlistedFolders());
}

// Two folders swapped through a third name just as a walk goes to list one
// of them: the folder at the path the walk opens is no longer the one its
// parent's listing named there. Each folder's files must stay in its own
// row's tree, under the name it has now, whether the walk is the first one
// or one after downtime (with rows and a running journal of its own).
class ScanThreadSwap : public ScanThread, public ::testing::WithParamInterface<bool> {};

TEST_P(ScanThreadSwap, FoldersSwappedAsTheWalkReachesThemKeepTheirOwnFiles) {
  const bool firstWalk = GetParam();
  makeBackupRoot();
  write("Data/S0/a0.txt");
  write("Data/S0/Deep/d0.txt");
  write("Data/S1/b1.txt");
  write("Data/S1/Deep/d1.txt");
  write("Data/keep.txt");
  std::unique_ptr<BackupAllScan> scan = scanWalking(firstWalk);
  std::atomic<bool> swapped{false};
  setBackupWalkFolderHookForTests([&](const std::wstring& path) {
    if (swapped || path != L"C:\\Data\\S0") return;
    swapped = true;
    const std::string data = root() + "/Data";
    std::filesystem::rename(data + "/S0", data + "/T");
    std::filesystem::rename(data + "/S1", data + "/S0");
    std::filesystem::rename(data + "/T", data + "/S1");
  });
  run(*scan);
  setBackupWalkFolderHookForTests(nullptr);
  ASSERT_TRUE(swapped);
  ASSERT_NO_FATAL_FAILURE(expectRowsAsOnDisk());
  // The folders' own watches: what is written into each reaches its rows.
  write("Data/S0/later0.txt");
  write("Data/S1/Deep/later1.txt");
  sync();
  run(*scan);
  ASSERT_NO_FATAL_FAILURE(expectRowsAsOnDisk());
}

INSTANTIATE_TEST_SUITE_P(Walks, ScanThreadSwap, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "FirstWalk" : "WalkAfterDowntime";
});

// A folder moved into a sibling folder as the walk goes to list that
// sibling: the walk meets it twice, in the parent's listing and in the
// sibling's. It keeps one row, with one row for each file below it, and the
// next run's read of the journal puts it where it is. The walk takes the
// parent's sub-folders in the order the parent's listing gives them: either
// the moved folder was walked before it moved (the first into the last), or
// it is walked below its new parent first and met again in the parent's
// listing (the last into the first). In a first walk the folders are listed
// ahead: the last one's listing was read before the move, the first one's
// after it.
struct FolderMoveAhead {
  const char* name;
  bool firstWalk;
  size_t moved;   // its place in the walk's order of Data's sub-folders
  size_t target;  // the folder it moves into, as the walk goes to list it
};

class ScanThreadMoveAhead : public ScanThread, public ::testing::WithParamInterface<FolderMoveAhead> {};

TEST_P(ScanThreadMoveAhead, AFolderMovedAheadOfTheWalkIsStoredOnce) {
  const FolderMoveAhead& c = GetParam();
  makeBackupRoot();
  for (const char* name : {"Data/A/a.txt", "Data/A/Sub/s.txt", "Data/B/b.txt", "Data/C/c.txt"}) write(name);
  // The walk reads a listing in the order the file system gives it.
  std::vector<std::string> order;
  for (const auto& entry : std::filesystem::directory_iterator(root() + "/Data"))
    if (entry.is_directory()) order.push_back(entry.path().filename().string());
  ASSERT_EQ(3u, order.size());
  const auto onVolume = [](const std::string& rest) { return L"C:\\Data\\" + Utility::utf8ToWide(rest); };
  const std::string moved = "Data/" + order[c.target] + "/" + order[c.moved];
  std::unique_ptr<BackupAllScan> scan = scanWalking(c.firstWalk);
  // Listed ahead, the moved folder's listing ends before the move; walked
  // in order (or by one lister), it comes after it.
  std::mutex lock;
  std::condition_variable read;
  bool movedRead = false;
  setBackupWalkFolderReadHookForTests([&](const std::wstring& path) {
    if (path != onVolume(order[c.moved])) return;
    std::lock_guard<std::mutex> guard(lock);
    movedRead = true;
    read.notify_all();
  });
  // A first walk lists ahead on two threads on a machine of more than three
  // processors; on one thread, the wait would only run out.
  const bool listedAhead = c.firstWalk && std::thread::hardware_concurrency() > 3;
  std::atomic<bool> done{false};
  setBackupWalkFolderHookForTests([&](const std::wstring& path) {
    if (path != onVolume(order[c.target]) || done.exchange(true)) return;
    if (listedAhead && c.moved > c.target) {
      std::unique_lock<std::mutex> guard(lock);
      read.wait_for(guard, std::chrono::seconds(5), [&] { return movedRead; });
    }
    std::filesystem::rename(root() + "/Data/" + order[c.moved], root() + "/" + moved);
  });
  run(*scan);
  setBackupWalkFolderHookForTests(nullptr);
  setBackupWalkFolderReadHookForTests(nullptr);
  ASSERT_TRUE(done);
  EXPECT_EQ(0, localRaw('C').scalar("SELECT COUNT(1) FROM (SELECT local_id FROM tb_LocalInfo GROUP BY local_id "
                                    "HAVING COUNT(1)>1)"));
  write(moved + "/later.txt");
  sync();
  run(*scan);
  ASSERT_NO_FATAL_FAILURE(expectRowsAsOnDisk());
}

INSTANTIATE_TEST_SUITE_P(Walks, ScanThreadMoveAhead,
                         ::testing::Values(FolderMoveAhead{"FirstWalkTheFirstIntoTheLast", true, 0, 2},
                                           FolderMoveAhead{"FirstWalkTheLastIntoTheFirst", true, 2, 0},
                                           FolderMoveAhead{"AfterDowntimeTheFirstIntoTheLast", false, 0, 2},
                                           FolderMoveAhead{"AfterDowntimeTheLastIntoTheFirst", false, 2, 0}),
                         [](const ::testing::TestParamInfo<FolderMoveAhead>& info) { return info.param.name; });

// The same over generated trees: as the walk (or a lister ahead of it) goes
// to list folders, sibling folders swap their names through a third one,
// folders are renamed and folders move into others. Whatever the walk met,
// once the next run read the journal every row is at its path on disk, and
// the recorder watched every folder as itself.
class ScanThreadGenerated : public ScanThread, public ::testing::WithParamInterface<int> {};

TEST_P(ScanThreadGenerated, FoldersChangedAsTheWalkReachesThemEndAsOnDisk) {
  std::mt19937 rng(static_cast<unsigned>(GetParam()) * 7919u + 17u);
  const bool firstWalk = GetParam() % 2 == 0;
  makeBackupRoot();
  const std::string data = root() + "/Data";
  for (int d = 0; d < 3; ++d) {
    write("Data/d" + std::to_string(d) + "/top.txt");
    for (int s = 0; s < 3; ++s) {
      const std::string sub = "Data/d" + std::to_string(d) + "/s" + std::to_string(s);
      write(sub + "/f.txt");
      if (rng() % 2 == 0) write(sub + "/n/in.txt");
    }
  }
  std::unique_ptr<BackupAllScan> scan = scanWalking(firstWalk);
  // The folders below Data, found anew for each change (listers call the
  // hook from their own threads).
  std::mutex lock;
  int changesLeft = 1 + static_cast<int>(rng() % 4);
  int fresh = 0;
  std::string log;
  const auto folders = [&] {
    std::vector<std::string> found;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(data, error), end; !error && it != end; it.increment(error))
      if (it->is_directory(error)) found.push_back(it->path().string());
    return found;
  };
  // Changes are made during the run's first walk only: a folder renamed
  // during the walk that follows is left to the next run.
  int walks = 0;
  setBackupWalkFolderHookForTests([&](const std::wstring& path) {
    std::lock_guard<std::mutex> guard(lock);
    if (path == L"C:\\Data") ++walks;
    if (walks != 1 || changesLeft == 0 || rng() % 3 != 0) return;
    --changesLeft;
    const std::vector<std::string> all = folders();
    if (all.empty()) return;
    const std::string a = all[rng() % all.size()];
    const std::string parent = std::filesystem::path(a).parent_path().string();
    std::error_code error;
    if (rng() % 2 == 0) {  // a swap with a sibling folder
      std::vector<std::string> siblings;
      for (const std::string& b : all)
        if (b != a && std::filesystem::path(b).parent_path().string() == parent) siblings.push_back(b);
      if (siblings.empty()) return;
      const std::string b = siblings[rng() % siblings.size()];
      const std::string third = parent + "/t" + std::to_string(++fresh);
      std::filesystem::rename(a, third, error);
      std::filesystem::rename(b, a, error);
      std::filesystem::rename(third, b, error);
      log += "swap " + a + " " + b + "; ";
      return;
    }
    if (rng() % 2 == 0) {  // into a folder that is not below it
      std::vector<std::string> targets{data};
      for (const std::string& b : all)
        if (b != a && b.rfind(a + "/", 0) != 0 && b != parent) targets.push_back(b);
      const std::string b = targets[rng() % targets.size()] + "/" + std::filesystem::path(a).filename().string();
      if (std::filesystem::exists(b, error)) return;
      std::filesystem::rename(a, b, error);
      log += "move " + a + " " + b + "; ";
      return;
    }
    const std::string b = parent + "/r" + std::to_string(++fresh);
    std::filesystem::rename(a, b, error);
    log += "rename " + a + " " + b + "; ";
  });
  run(*scan);
  setBackupWalkFolderHookForTests(nullptr);
  SCOPED_TRACE(log);
  // What changed after the walk listed it comes with the next run's read of
  // the journal, with a new file in every folder.
  std::vector<std::string> all = folders();
  for (size_t i = 0; i < all.size(); ++i) write(all[i].substr(root().size() + 1) + "/later" + std::to_string(i) + ".txt");
  sync();
  run(*scan);
  ASSERT_NO_FATAL_FAILURE(expectRowsAsOnDisk());
}

INSTANTIATE_TEST_SUITE_P(Generated, ScanThreadGenerated, ::testing::Range(0, 60));

// A walk after downtime (the program started anew: its id index knows
// nothing yet) while files and folders move across the folders of the
// selection at random moments of the walk: out of and into folders it
// walked, has yet to walk or is walking. From the first move to the walk's
// end the recorder reads nothing (its view, and the id index it keeps, are
// stale then, as behind a busy recorder). Every file and folder that is still
// below Data keeps its row and the server object it had, whether the walk met
// it or not: after the run, and after the next one (a read of the journal),
// each has one row, at its path once the journal was read, with the server
// id it had before the walk; what went while the program was down has none.
class ScanThreadMovedWhileWalking : public ScanThread, public ::testing::WithParamInterface<int> {};

TEST_P(ScanThreadMovedWhileWalking, EntriesMovedWhileALaterWalkRanKeepTheirRowsAndServerObjects) {
  namespace fs = std::filesystem;
  std::mt19937 rng(static_cast<unsigned>(GetParam()) * 104729u + 7u);
  makeBackupRoot();
  const std::string data = root() + "/Data";
  for (int d = 0; d < 3; ++d) {
    const std::string top = "Data/d" + std::to_string(d);
    for (unsigned f = 0; f <= rng() % 3; ++f) write(top + "/f" + std::to_string(f) + ".txt");
    for (unsigned s = 0; s < rng() % 3; ++s) {
      const std::string sub = top + "/s" + std::to_string(s);
      for (unsigned f = 0; f <= rng() % 2; ++f) write(sub + "/g" + std::to_string(f) + ".txt");
      if (rng() % 2 == 0) write(sub + "/n/in.txt");
    }
  }
  const auto below = [&](bool foldersOnly) {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(data, error), end; !error && it != end; it.increment(error)) {
      if (!foldersOnly || it->is_directory(error)) found.push_back(it->path().string());
    }
    return found;
  };
  std::unique_ptr<BackupAllScan> scan = scanWalking(false);
  markBackedUp(localRaw('C'));
  std::map<int64_t, int64_t> serverIds;  // of every file and folder below Data
  for (const std::string& path : below(false)) {
    const int64_t id = idOf(path.substr(root().size() + 1));
    serverIds[id] = rowOf(id).remoteId;
  }
  std::string log;
  // While the program is down: a file goes, another one comes.
  {
    std::vector<std::string> all = below(false);
    const std::string gone = all[rng() % all.size()];
    if (!fs::is_directory(gone)) {
      fs::remove(gone);
      log += "down: removed " + gone + "; ";
    }
    std::vector<std::string> folders = below(true);
    const std::string made = (folders.empty() ? data : folders[rng() % folders.size()]) + "/new.txt";
    write(made.substr(root().size() + 1));
    log += "down: made " + made + "; ";
  }
  platform::forgetFileIds(L'C');

  std::mutex lock;
  int walks = 0;
  int movesLeft = 2 + static_cast<int>(rng() % 4);
  int fresh = 0;
  // One file or folder below Data, into a folder that is not below it (or
  // Data itself), under a new name.
  const auto moveOne = [&] {
    const std::vector<std::string> all = below(false);
    if (all.empty()) return;
    const std::string a = all[rng() % all.size()];
    std::vector<std::string> targets{data};
    for (const std::string& b : below(true))
      if (b != a && b.rfind(a + "/", 0) != 0) targets.push_back(b);
    const bool folder = fs::is_directory(a);
    const std::string b = targets[rng() % targets.size()] + "/m" + std::to_string(++fresh) + (folder ? "" : ".txt");
    std::error_code error;
    fs::rename(a, b, error);
    if (!error) log += "move " + a + " " + b + "; ";
  };
  const auto maybeMove = [&] {
    if (walks != 1 || movesLeft == 0 || rng() % 2 != 0) return;
    --movesLeft;
    platform::pauseChangeJournalReadingForTests(true);
    moveOne();
  };
  // Moves are made during the run's first walk only. The listing of Data
  // ends once the whole walk below it did: the recorder reads again.
  setBackupWalkFolderHookForTests([&](const std::wstring& path) {
    std::lock_guard<std::mutex> guard(lock);
    if (path == L"C:\\Data") ++walks;
    maybeMove();
  });
  setBackupWalkFolderReadHookForTests([&](const std::wstring& path) {
    std::lock_guard<std::mutex> guard(lock);
    if (path == L"C:\\Data") {
      platform::pauseChangeJournalReadingForTests(false);
      return;
    }
    maybeMove();
  });
  run(*scan);
  setBackupWalkFolderHookForTests(nullptr);
  setBackupWalkFolderReadHookForTests(nullptr);
  platform::pauseChangeJournalReadingForTests(false);
  SCOPED_TRACE(log);
  const auto expectServerIdsKept = [&] {
    for (const std::string& path : below(false)) {
      const std::string rest = path.substr(root().size() + 1);
      const int64_t id = idOf(rest);
      ASSERT_EQ(1, rowsOf(id)) << rest;
      const auto before = serverIds.find(id);
      if (before != serverIds.end()) {
        EXPECT_EQ(before->second, rowOf(id).remoteId) << rest;
      }
    }
  };
  {
    SCOPED_TRACE("after the walk");
    ASSERT_NO_FATAL_FAILURE(expectServerIdsKept());
  }
  sync();
  run(*scan);
  SCOPED_TRACE("after the journal");
  ASSERT_NO_FATAL_FAILURE(expectServerIdsKept());
  ASSERT_NO_FATAL_FAILURE(expectRowsAsOnDisk());
}

INSTANTIATE_TEST_SUITE_P(Generated, ScanThreadMovedWhileWalking, ::testing::Range(0, 40));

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
