// The full walk of a volume: what the selection takes in, deep selected
// folders, the journal position around the walk, a later walk that drops
// what is gone, a selected folder that cannot be listed, and an interrupted
// walk that resumes from its broken point.
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "extensions/backup/BackupAllFullScan.h"
#include "extensions/backup/BackupThread.h"
#include "platform/FileIdIndex.h"
#include "platform/FileIdentity.h"
#include "platform/FileInfo.h"
#include "platform/ManualClock.h"
#include "tests/extensions/test_backupscan_support.h"

namespace {

using namespace backupscantest;

class FullScan : public ScanFixture {
 protected:
  void walk(int64_t usn = 0) {
    std::unique_ptr<BackupAllFullScan> scan(BackupAllFullScan::create(context));
    int64_t rootId = backupRoot;
    scan->backupDisk(L"C:", &usn, &rootId);
  }
};

TEST_F(FullScan, AFreshWalkTakesTheSelectionAndStoresTheJournalPosition) {
  makeBackupRoot();
  write("rootfile.txt");
  write("Other/o.txt");
  write("Data/a.txt", "abc");
  write("Data/Sub/b.txt");
  write("Data/Tmp/t.txt");
  write("Users/me/Docs/d.txt");
  write("Users/me/skip.txt");
  select({L"C:\\Data", L"C:\\Users\\me\\Docs"}, {L"C:\\Data\\Tmp"}, {L"C:"});
  walk();

  // The root: not selected itself, created on the server.
  BATaskNode rootRow = rowOf(kRootId);
  EXPECT_EQ(L"C:", rootRow.path);
  EXPECT_EQ(BA_OP_EXCLUDED, rootRow.opType & BA_OP_EXCLUDED);
  EXPECT_NE(-1, rootRow.remoteId);

  const int64_t data = idOf("Data");
  BATaskNode dataRow = rowOf(data);
  EXPECT_EQ(L"C:\\Data", dataRow.path);
  EXPECT_EQ(kRootId, dataRow.localParent);
  EXPECT_EQ(BA_NODE_FOLDER, dataRow.type);
  EXPECT_EQ(BA_OP_FOLDER, dataRow.opType);

  BATaskNode a = rowOf(idOf("Data/a.txt"));
  EXPECT_EQ(L"a.txt", a.path);
  EXPECT_EQ(data, a.localParent);
  EXPECT_EQ(BA_NODE_FILE, a.type);
  EXPECT_EQ(3, a.size);
  EXPECT_EQ(BA_OP_UPLOAD, a.opType);
  EXPECT_NE(0, a.mtime);
  EXPECT_EQ(idOf("Data/Sub"), rowOf(idOf("Data/Sub/b.txt")).localParent);

  // The deep selected folder hangs under its parent's id, which has no row.
  EXPECT_EQ(idOf("Users/me"), rowOf(idOf("Users/me/Docs")).localParent);
  EXPECT_EQ(1, rowsOf(idOf("Users/me/Docs/d.txt")));

  // (C:\Users and C:\Users\me have rows of the selection's remote chain.)
  for (const char* outside : {"rootfile.txt", "Other", "Other/o.txt", "Data/Tmp", "Data/Tmp/t.txt", "Users/me/skip.txt"}) {
    EXPECT_EQ(0, rowsOf(idOf(outside))) << outside;
  }
  EXPECT_GT(volumeUsn(L"C:"), 0);
  EXPECT_EQ(BA_VOLUME_SCANNED, volumeStatus(L"C:"));

  // A later walk from scratch drops what is gone and keeps one row of the rest.
  const int64_t aId = idOf("Data/a.txt");
  write("Data/c.txt");
  std::filesystem::remove(root() + "/Data/a.txt");
  walk();
  EXPECT_EQ(0, rowsOf(aId));
  EXPECT_EQ(1, rowsOf(idOf("Data/c.txt")));
  EXPECT_EQ(1, rowsOf(idOf("Data/Sub/b.txt")));
  EXPECT_EQ(1, rowsOf(kRootId));
  EXPECT_EQ(0, rows("(op_type&2)=2"));
}

TEST_F(FullScan, ASelectedFolderThatCannotBeListedIsRecordedAndTheWalkGoesOn) {
  makeBackupRoot();
  write("Sel/A/a.txt");
  write("Sel/Z/z.txt");
  select({L"C:\\Sel\\A", L"C:\\Sel\\Z"}, {}, {L"C:"});
  // A selected folder, stored with its id, that no longer exists.
  const int64_t gone = 987654321;
  taskRaw().exec("INSERT INTO tb_backupAllPath(local_path,local_id,type) VALUES('C:\\Sel\\Gone'," +
                 std::to_string(gone) + ",0)");
  walk();

  EXPECT_EQ(1, rowsOf(idOf("Sel/A/a.txt")));
  EXPECT_EQ(1, rowsOf(idOf("Sel/Z/z.txt")));
  BATaskNode failed = rowOf(gone);
  EXPECT_EQ(static_cast<int>(platform::ERROR_FILE_NOT_FOUND), failed.errorCode);
  EXPECT_GT(volumeUsn(L"C:"), 0);
}

TEST_F(FullScan, SymbolicLinksAreNeitherFollowedNorRecorded) {
  makeBackupRoot();
  write("Data/a.txt");
  write("Other/o.txt");
  std::filesystem::create_directory_symlink(root() + "/Other", root() + "/Data/toOther");
  std::filesystem::create_directory_symlink(root() + "/Data", root() + "/Data/loop");
  std::filesystem::create_symlink(root() + "/Other/o.txt", root() + "/Data/o-link.txt");
  select({L"C:\\Data"}, {}, {L"C:"});
  walk();
  EXPECT_EQ(1, rowsOf(idOf("Data/a.txt")));
  EXPECT_EQ(0, rowsOf(idOf("Other/o.txt")));
  EXPECT_EQ(3, rows("1"));  // the root, the selected folder and a.txt
  EXPECT_GT(volumeUsn(L"C:"), 0);
}

TEST_F(FullScan, AnInterruptedWalkResumesFromItsBrokenPoint) {
  makeBackupRoot();
  for (int i = 0; i < 600; ++i) write("Sel/A/f" + std::to_string(i) + ".txt");
  for (int i = 0; i < 3; ++i) write("Sel/B/b" + std::to_string(i) + ".txt");
  select({L"C:\\Sel\\A", L"C:\\Sel\\B"}, {}, {L"C:"});
  const int64_t a = idOf("Sel/A");
  const int64_t firstOfA = idOf("Sel/A/f0.txt");

  // Selected folders are walked in path order: A's 600 files go to the
  // database in a batch of their own before B is listed; the walk is stopped
  // inside B.
  foundation::WorkerThread thread;
  std::atomic<bool> ended{false};
  hooked->setHook([&](const std::wstring& path) {
    if (path.rfind(L"C:\\Sel\\B\\", 0) != 0) return;
    EXPECT_TRUE(vendrel::test::waitUntil([&] { return rowsOf(firstOfA) == 1; }));
    thread.interrupt();
  });
  thread.start([&] {
    std::unique_ptr<BackupAllFullScan> scan(BackupAllFullScan::create(context));
    int64_t usn = 0;
    int64_t rootId = backupRoot;
    scan->backupDisk(L"C:", &usn, &rootId);
    ended = true;
  });
  thread.join();
  hooked->setHook(nullptr);
  EXPECT_FALSE(ended);
  const int64_t broken = volumeUsn(L"C:");
  EXPECT_LT(broken, 0);
  EXPECT_EQ(600, rows("local_parent=" + std::to_string(a)));
  EXPECT_EQ(0, rows("local_parent=" + std::to_string(idOf("Sel/B"))));

  // A finished folder is not listed again; the rest is, once.
  write("Sel/A/late.txt");
  walk(broken);
  EXPECT_EQ(600, rows("local_parent=" + std::to_string(a)));
  EXPECT_EQ(0, rowsOf(idOf("Sel/A/late.txt")));
  EXPECT_EQ(3, rows("local_parent=" + std::to_string(idOf("Sel/B"))));
  EXPECT_EQ(1, rowsOf(idOf("Sel/B")));
  EXPECT_EQ(-broken, volumeUsn(L"C:"));
  EXPECT_EQ(BA_VOLUME_SCANNED, volumeStatus(L"C:"));
}

// A file moved while a later walk ran, into a folder made meanwhile where
// the walk had listed already, is met by no listing. It is still on the
// volume under its id, and the journal read after the walk gives it its new
// place (and its new content, when it was rewritten): its row stays, with
// its server file. Deleted with the rows of files gone, it came back as a
// new file and went up anew, and its server file was deleted. The journal
// since the walk began tells, not the id index: that one may not know the
// file's new place yet (the recorder had not taken the move when it was
// asked, or it lost what it knew). A file deleted meanwhile goes as before.
TEST_F(FullScan, AFileMovedWhileALaterWalkRanKeepsItsRowForTheJournal) {
  namespace fs = std::filesystem;
  makeBackupRoot();
  enum class Then { kMoved, kDeleted, kMovedAndRewritten, kMovedUnknownToTheIndex };
  const struct {
    const char* name;
    Then then;
    bool kept;
  } cases[] = {
      {"moved", Then::kMoved, true},
      {"deleted", Then::kDeleted, false},
      {"moved and rewritten", Then::kMovedAndRewritten, true},
      {"moved unknown to the index", Then::kMovedUnknownToTheIndex, true},
  };
  write("Sel/A/a.txt");
  for (const auto& one : cases) write(std::string("Sel/C/") + one.name + ".txt", "content");
  select({L"C:\\Sel"}, {}, {L"C:"});
  walk();
  std::map<std::string, int64_t> ids;
  for (const auto& one : cases) {
    const int64_t id = idOf(std::string("Sel/C/") + one.name + ".txt");
    ids[one.name] = id;
    localRaw('C').exec("UPDATE tb_LocalInfo SET remote_id=" + std::to_string(700 + static_cast<int>(one.then)) +
                       ", op_type=0 WHERE local_id=" + std::to_string(id));
  }
  // Once the walk listed C:\Sel, just before it lists C: the files leave C
  // for a new folder of C:\Sel. The recorder takes the moves; then the id
  // index forgets what it knew, and learns the new paths again but one.
  bool left = false;
  hooked->setHook([&](const std::wstring& path) {
    if (path != L"C:\\Sel\\C" || std::exchange(left, true)) return;
    fs::create_directories(root() + "/Sel/N");
    for (const auto& one : cases) {
      const std::string from = root() + "/Sel/C/" + one.name + ".txt";
      const std::string to = root() + "/Sel/N/" + one.name + ".txt";
      if (one.then == Then::kDeleted) {
        fs::remove(from);
        continue;
      }
      fs::rename(from, to);
      if (one.then == Then::kMovedAndRewritten) vendrel::test::writeFile(to, "another content");
    }
    ASSERT_TRUE(platform::syncChangeJournal(L'C'));
    platform::forgetFileIds(L'C');
    for (const auto& one : cases) {
      if (one.then == Then::kDeleted || one.then == Then::kMovedUnknownToTheIndex) continue;
      platform::FileInformation info;
      platform::fileIdOfPath(L"C:\\Sel\\N\\" + Utility::utf8ToWide(one.name) + L".txt", &info);
    }
  });
  walk();
  hooked->setHook(nullptr);
  ASSERT_TRUE(left);
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    EXPECT_EQ(one.kept ? 1 : 0, rowsOf(ids[one.name]));
    if (one.kept) {
      EXPECT_EQ(700 + static_cast<int>(one.then), rowOf(ids[one.name]).remoteId);
      EXPECT_EQ(0, rowOf(ids[one.name]).opType);
    }
  }
  EXPECT_EQ(0, rows("(op_type&2)=2"));
}

// The stop of the volume databases' work (raised as the backup manager goes)
// may come before the walk opens the volume database, while it opens it, or
// while the walk writes: every statement fails from then on. Such a walk is
// never recorded as ended, since the next one would go on from the journal
// position of its end, without the files it never stored; the next walk,
// over a database opened anew, takes them. The stop comes at a random moment
// each round, within the time a whole walk takes.
TEST_F(FullScan, AWalkWhoseDatabaseWorkWasStoppedIsNotRecordedAsEnded) {
  makeBackupRoot();
  for (int i = 0; i < 40; ++i) write("Sel/A/f" + std::to_string(i) + ".txt");
  for (int i = 0; i < 40; ++i) write("Sel/B/g" + std::to_string(i) + ".txt");
  select({L"C:\\Sel"}, {}, {L"C:"});
  const auto start = std::chrono::steady_clock::now();
  walk();
  const auto walkTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(BA_VOLUME_SCANNED, volumeStatus(L"C:"));
  const char* rounds = std::getenv("VENDREL_STOPPED_WALK_ROUNDS");
  const int count = rounds != nullptr ? std::atoi(rounds) : 40;
  std::mt19937 random(74);
  int unrecorded = 0;
  for (int round = 0; round < count; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string added = "Sel/" + std::string(round % 2 == 0 ? "A" : "B") + "/n" + std::to_string(round) + ".txt";
    write(added);
    // A fresh walk of a volume waiting for one, through a database manager
    // that opens the volume database anew.
    taskRaw().exec("UPDATE tb_backupAllVolume SET status=" + std::to_string(BA_VOLUME_WAITING) + ", usn=0");
    delete BackupAllDbMgr::releaseInstance();
    BackupAllDbMgr::instance = new BackupAllDbMgrImpl(context, L"C:\\user", 10080);
    // Half the rounds stop within the first 2 ms (the open), the rest within the walk.
    const int64_t span = round % 2 == 0 ? 2000 : std::max<int64_t>(2000, walkTime.count());
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, span)(random));
    std::thread stopper([delay] {
      std::this_thread::sleep_for(delay);
      BackupAllDbMgr::instance->stopDatabaseWork();
    });
    std::unique_ptr<BackupAllFullScan> scan(BackupAllFullScan::create(context));
    int64_t usn = 0;
    int64_t rootId = backupRoot;
    const bool recorded = scan->backupDisk(L"C:", &usn, &rootId);
    stopper.join();
    scan.reset();
    const int64_t stored = volumeUsn(L"C:");
    EXPECT_EQ(recorded, volumeStatus(L"C:") == BA_VOLUME_SCANNED);
    delete BackupAllDbMgr::releaseInstance();
    BackupAllDbMgr::instance = new BackupAllDbMgrImpl(context, L"C:\\user", 10080);
    if (recorded) {
      EXPECT_EQ(1, rowsOf(idOf(added))) << "recorded as ended without " << added;
      continue;
    }
    ++unrecorded;
    EXPECT_LE(stored, 0);
    walk(stored);
    EXPECT_EQ(BA_VOLUME_SCANNED, volumeStatus(L"C:"));
    EXPECT_EQ(1, rowsOf(idOf(added)));
    EXPECT_EQ(40, rows("local_parent=" + std::to_string(idOf(round % 2 == 0 ? "Sel/A" : "Sel/B")) +
                       " AND path NOT LIKE 'n%'"));
  }
  std::cout << unrecorded << " of " << count << " walks stopped before their end\n";
}

// A later walk takes a file's id from the file's stored row, without reading
// the file's handle, when the row vouches for it: the same inode number and
// exactly the stored change time, stored more than a second before the start
// of the last walk that ended. A file on a reused inode number, two files
// that swapped their names and a file confirmed after that start are read as
// before, and every row ends with the id its file has.
TEST_F(FullScan, ALaterWalkTakesTheIdsItsRowsVouchForAndReadsTheRest) {
  makeBackupRoot();
  // Candidates for giving their inode number to a new file: the file system
  // may hand a freed number to another process's file first.
  constexpr int kCandidates = 60;
  auto candidate = [](int i) { return "f" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < kCandidates; ++i) write("Data/" + candidate(i), "content");
  write("Data/a.txt", "a");
  write("Data/b.txt", "bb");
  select({L"C:\\Data"}, {}, {L"C:"});
  // The change times of the files are the file system's: only the clock
  // moving on ages them.
  auto ageChangeTimes = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); };
  auto walkCounting = [&] {
    const uint64_t before = platform::entriesWithKnownIds();
    walk();
    return platform::entriesWithKnownIds() - before;
  };
  auto idsMatchTheFiles = [&](const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      const int64_t id = idOf("Data/" + name);
      EXPECT_EQ(1, rowsOf(id)) << name;
      EXPECT_EQ(Utility::utf8ToWide(name), rowOf(id).path) << name;
    }
  };
  ageChangeTimes();
  EXPECT_EQ(0u, walkCounting());                  // no walk had ended: every id is read
  EXPECT_EQ(kCandidates + 2u, walkCounting());  // every file vouched for by its row
  EXPECT_EQ(0, rows("(op_type&2)=2"));

  // A candidate's inode number given to a new file (the candidates tried
  // before it are gone); a and b swap names; a file written now, less than
  // a second before the next walk's start.
  // The file system gives a new file the lowest free number near its
  // folder: files are made (and held) until one takes the candidate's.
  int gone = 0;
  int64_t reusedId = 0;
  for (; gone < kCandidates - 1 && reusedId == 0; ++gone) {  // the last one stays
    const std::string path = root() + "/Data/" + candidate(gone);
    const int64_t id = idOf("Data/" + candidate(gone));
    struct stat old {};
    ASSERT_EQ(0, lstat(path.c_str(), &old));
    ASSERT_EQ(0, unlink(path.c_str()));
    std::vector<std::string> held;
    for (int n = 0; n < 200 && reusedId == 0; ++n) {
      const std::string made = root() + "/Data/held" + std::to_string(n);
      write("Data/held" + std::to_string(n), "new");
      struct stat now {};
      ASSERT_EQ(0, lstat(made.c_str(), &now));
      if (now.st_ino == old.st_ino) {
        ASSERT_EQ(0, rename(made.c_str(), (root() + "/Data/new.txt").c_str()));
        reusedId = id;
      } else {
        held.push_back(made);
      }
    }
    for (const std::string& made : held) ASSERT_EQ(0, unlink(made.c_str()));
  }
  // A file system that never hands a number out again (tmpfs, btrfs), or a
  // busy one whose other writers took each freed number first, leaves that
  // case out: the new file is then new by its number too.
  const bool reused = reusedId != 0;
  if (!reused) {
    std::cerr << "note: the file system gave no freed number again; the reused number is not tried\n";
    write("Data/new.txt", "new");
  }
  const unsigned left = static_cast<unsigned>(kCandidates - gone);
  const int64_t a = idOf("Data/a.txt");
  const int64_t b = idOf("Data/b.txt");
  ASSERT_EQ(0, rename((root() + "/Data/a.txt").c_str(), (root() + "/Data/t.txt").c_str()));
  ASSERT_EQ(0, rename((root() + "/Data/b.txt").c_str(), (root() + "/Data/a.txt").c_str()));
  ASSERT_EQ(0, rename((root() + "/Data/t.txt").c_str(), (root() + "/Data/b.txt").c_str()));
  write("Data/late.txt", "late");

  EXPECT_EQ(left, walkCounting());  // the candidates left alone
  const int64_t fresh = idOf("Data/new.txt");
  if (reused) {
    EXPECT_NE(reusedId, fresh);
    EXPECT_EQ(platform::inodeOfFileId(static_cast<uint64_t>(reusedId)),
              platform::inodeOfFileId(static_cast<uint64_t>(fresh)));
    EXPECT_EQ(0, rowsOf(reusedId));
  }
  EXPECT_EQ(BA_OP_UPLOAD, rowOf(fresh).opType & BA_OP_UPLOAD);
  EXPECT_EQ(b, idOf("Data/a.txt"));
  EXPECT_EQ(a, idOf("Data/b.txt"));
  idsMatchTheFiles({"new.txt", "a.txt", "b.txt", "late.txt", candidate(kCandidates - 1)});

  // Rows confirmed less than a second after their files changed vouch for
  // nothing in the walk right after; once that walk began more than a
  // second after the change, they do.
  EXPECT_EQ(left, walkCounting());
  ageChangeTimes();
  EXPECT_LE(left, walkCounting());  // (it began less than a second after them, unless it waited for a core)
  EXPECT_EQ(left + 4, walkCounting());
  idsMatchTheFiles({"new.txt", "a.txt", "b.txt", "late.txt", candidate(kCandidates - 1)});
  EXPECT_EQ(static_cast<long long>(left + 4), rows("local_parent=" + std::to_string(idOf("Data"))));
}

// The rows of sub-folders are read ahead of the walk in its own order; a
// sub-folder it skips (outside the selection) takes no other folder's rows.
TEST_F(FullScan, ALaterWalkTakesTheRowsOfEachSubFolderReadAheadAndSkipsExcludedOnes) {
  makeBackupRoot();
  const std::vector<std::string> files = {"Data/a.txt",       "Data/s1/b.txt",  "Data/s1/deep/c.txt",
                                          "Data/s1/deep/d.txt", "Data/s2/e.txt", "Data/s3/f.txt"};
  for (const std::string& f : files) write(f);
  write("Data/Tmp/t.txt");
  write("Data/Tmp/in/u.txt");
  select({L"C:\\Data"}, {L"C:\\Data\\Tmp"}, {L"C:"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the change times age
  walk();
  const uint64_t before = platform::entriesWithKnownIds();
  walk();
  EXPECT_EQ(files.size(), platform::entriesWithKnownIds() - before);
  for (const std::string& f : files) {
    const int64_t id = idOf(f);
    EXPECT_EQ(1, rowsOf(id)) << f;
    EXPECT_EQ(idOf(f.substr(0, f.rfind('/'))), rowOf(id).localParent) << f;
  }
  EXPECT_EQ(0, rows("(op_type&2)=2"));
}

// The walk's waits for its writer end on the writer's notifies or on an
// interruption, never on a period: with the clock frozen and the writer held
// by a lock on the volume's database, an interruption still ends the walk.
TEST_F(FullScan, AnInterruptionEndsTheWalkWhileItsWriterIsHeldAndTheClockIsFrozen) {
  static platform::ManualClock frozen;  // outlives any thread that read it
  makeBackupRoot();
  write("Sel/a.txt");
  write("Sel/b.txt");
  select({L"C:\\Sel"}, {}, {L"C:"});
  vendrel::test::RawDb& raw = localRaw('C');
  vendrel::test::FrozenClock freeze(frozen);
  std::atomic<bool> held{false};
  std::atomic<bool> left{false};
  hooked->setHook([&](const std::wstring&) {
    if (!held.exchange(true)) raw.exec("BEGIN EXCLUSIVE");  // the writer's next statement waits
  });
  foundation::WorkerThread thread;
  thread.start([&] {
    std::unique_ptr<BackupAllFullScan> scan(BackupAllFullScan::create(context));
    int64_t usn = 0;
    int64_t rootId = backupRoot;
    try {
      scan->backupDisk(L"C:", &usn, &rootId);
    } catch (const foundation::WorkerInterrupted&) {
      left = true;  // before the scan goes, which waits for its writer
      throw;
    }
  });
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return held.load(); }));
  thread.interrupt();
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return left.load(); }));
  raw.exec("ROLLBACK");
  thread.join();
  hooked->setHook(nullptr);
  EXPECT_TRUE(left);
}

// The writer takes a batch once more nodes than its batch are pending, and
// the walk waits while more than the back-pressure are: a back-pressure at
// or below the batch would leave both waiting. A first walk's batches have
// no cap (a share of the rows stored); a later walk's stay capped.
TEST(FullScanBatches, TheWalkAlwaysGoesOnPastTheWritersBatch) {
  size_t lastFresh = 0;
  for (size_t stored : {size_t{0}, size_t{499}, size_t{4000}, size_t{100000}, size_t{399999}, size_t{400001},
                        size_t{1000000}, size_t{2000000}, size_t{50000000}}) {
    SCOPED_TRACE(stored);
    for (bool fresh : {true, false}) {
      const size_t batch = BackupAllFullScanImpl::batchRowsAfter(stored, fresh);
      EXPECT_GE(batch, 500u);
      EXPECT_GT(BackupAllFullScanImpl::backPressure(batch), batch);
      if (!fresh) {
        EXPECT_LE(batch, 20000u);
      }
    }
    const size_t fresh = BackupAllFullScanImpl::batchRowsAfter(stored, true);
    EXPECT_GE(fresh, lastFresh);
    lastFresh = fresh;
  }
  EXPECT_GE(BackupAllFullScanImpl::batchRowsAfter(2000000, true), 200000u);  // no cap
}

// The wait itself: it ends on the notify of what it waits for, or on an
// interruption of the waiting thread, and never waits on the clock.
TEST(BackupThreadWait, EndsOnTheNotifyOrOnAnInterruptionWithTheClockFrozen) {
  static platform::ManualClock frozen;  // outlives any thread that read it
  vendrel::test::FrozenClock freeze(frozen);
  for (bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "interrupted" : "notified");
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    int looks = 0;
    std::atomic<bool> ended{false};
    std::atomic<bool> interrupted{false};
    foundation::WorkerThread thread;
    thread.start([&] {
      std::unique_lock<std::mutex> lock(mutex);
      try {
        backupthread::waitUntil(cv, lock, [&] {
          ++looks;
          return ready;
        });
        ended = true;
      } catch (const foundation::WorkerInterrupted&) {
        interrupted = true;
        throw;
      }
    });
    // The third look is the wait's own: from then on the thread waits.
    ASSERT_TRUE(vendrel::test::waitUntil([&] {
      std::lock_guard<std::mutex> guard(mutex);
      return looks >= 3;
    }));
    EXPECT_EQ(0, frozen.sleepers());
    if (interrupt) {
      thread.interrupt();
    } else {
      {
        std::lock_guard<std::mutex> guard(mutex);
        ready = true;
      }
      cv.notify_all();
    }
    thread.join();
    EXPECT_EQ(!interrupt, ended.load());
    EXPECT_EQ(interrupt, interrupted.load());
  }
}

}  // namespace
