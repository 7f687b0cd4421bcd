// The incremental update of a volume from its change journal: real changes
// after a full walk, the parents-first order (also over self-parented nodes
// and cycles, and interruptible), mail stores, a folder that comes in from
// outside and a journal that went backwards.
#include <future>
#include <iterator>
#include <memory>
#include <random>

#include "extensions/backup/BackupAllFullScan.h"
#include "extensions/backup/BackupAllIncScan.h"
#include "extensions/backup/BackupThread.h"
#include "foundation/ResultCodes.h"
#include "tests/extensions/test_backupscan_support.h"

namespace {

using namespace backupscantest;

class IncScan : public ScanFixture {
 protected:
  // A walk of the selection from the volume's root.
  bool walk() {
    int64_t from = 0;
    int64_t rootId = backupRoot;
    std::unique_ptr<BackupAllFullScan> scan(BackupAllFullScan::create(context));
    return scan->backupDisk(L"C:", &from, &rootId);
  }
  // A walk that renames `from` (under the root) to `to` once, just before it
  // lists the folder `listed`: that listing then fails. False when the walk
  // never reached the folder.
  bool walkRenamingBefore(const std::wstring& listed, const std::string& from, const std::string& to) {
    bool moved = false;
    setBackupWalkFolderHookForTests([&](const std::wstring& path) {
      if (moved || path != listed) return;
      moved = true;
      std::filesystem::rename(root() + "/" + from, root() + "/" + to);
    });
    struct Reset {
      ~Reset() { setBackupWalkFolderHookForTests(nullptr); }
    } reset;
    walk();
    return moved;
  }
  // A walked selection C:\Data whose rows all exist on the server.
  void walkedAndUploaded() {
    makeBackupRoot();
    for (const char* f : {"Data/keep.txt", "Data/mod.txt", "Data/ren.txt", "Data/del.txt", "Data/Fold/in.txt",
                          "Data/Move/m.txt", "Data/Sub/s.txt", "Outside/X/x.txt"})
      write(f);
    select({L"C:\\Data"}, {}, {L"C:"});
    std::unique_ptr<BackupAllFullScan> scan(BackupAllFullScan::create(context));
    int64_t usn = 0;
    int64_t rootId = backupRoot;
    scan->backupDisk(L"C:", &usn, &rootId);
    ASSERT_GT(volumeUsn(L"C:"), 0);
    localRaw('C').exec("UPDATE tb_LocalInfo SET remote_id=1000+rowid, op_type=0 WHERE local_id<>" +
                       std::to_string(kRootId));
  }

  int inc(int64_t& usn) {
    EXPECT_TRUE(platform::syncChangeJournal(L'C'));
    std::unique_ptr<BackupAllIncScan> scan(BackupAllIncScan::create(context));
    return scan->incBackup(L"C:", &usn);
  }

  static BATaskBaseNode base(int64_t id, int64_t parent, const std::wstring& name = L"n") {
    BATaskBaseNode node;
    node.localId = id;
    node.localParent = parent;
    node.path = name;
    return node;
  }

  // The scan has read the journal up to now.
  void caughtUp(BackupAllIncScanImpl& scan) {
    int64_t usn = volumeUsn(L"C:");
    ASSERT_TRUE(platform::syncChangeJournal(L'C'));
    ASSERT_EQ(0, scan.incBackup(L"C:", &usn));
  }

  // Data/<a> and Data/<b> trade names through a third one.
  void swapFolders(const std::string& a, const std::string& b) {
    const std::string r = root() + "/Data/";
    std::filesystem::rename(r + a, r + "tmp");
    std::filesystem::rename(r + b, r + a);
    std::filesystem::rename(r + "tmp", r + b);
  }

  // Hands the scan one journal record: the file `file`, named `name` in the
  // folder `folder`.
  static int readFileRecord(BackupAllIncScanImpl& scan, int64_t file, int64_t folder, const std::wstring& name) {
    BATaskBaseNode record = base(file, folder, name);
    record.type = BA_NODE_FILE;
    std::list<BATaskBaseNode> records{record};
    std::set<int64_t> created;
    return scan.addIncNodes(records, created);
  }
};

TEST_F(IncScan, ChangesSinceTheStoredPositionReachTheDatabase) {
  walkedAndUploaded();
  const int64_t data = idOf("Data");
  const int64_t del = idOf("Data/del.txt");
  const int64_t fold = idOf("Data/Fold");
  const int64_t ren = idOf("Data/ren.txt");
  const int64_t m = idOf("Data/Move/m.txt");
  localRaw('C').exec("UPDATE tb_LocalInfo SET op_type=4 WHERE local_id=" + std::to_string(del));  // queued
  const std::string r = root();

  write("Data/new.txt");
  std::filesystem::rename(r + "/Data/new.txt", r + "/Data/new2.txt");
  write("Data/mod.txt", "changed content");
  std::filesystem::rename(r + "/Data/ren.txt", r + "/Data/ren2.txt");
  std::filesystem::rename(r + "/Data/Fold", r + "/Data/Fold2");
  std::filesystem::rename(r + "/Data/Move/m.txt", r + "/Data/Sub/m.txt");
  write("Data/NewDir/n.txt");
  write("Outside/o2.txt");
  // Last, so that no entry created here takes over the freed file id.
  std::filesystem::remove(r + "/Data/del.txt");

  const int64_t before = volumeUsn(L"C:");
  int64_t usn = before;
  ASSERT_EQ(0, inc(usn));
  EXPECT_GT(volumeUsn(L"C:"), before);
  EXPECT_EQ(volumeUsn(L"C:"), usn);

  // Created and renamed in one read: one node with the newest name.
  const int64_t created = idOf("Data/new2.txt");
  EXPECT_EQ(1, rowsOf(created));
  EXPECT_EQ(L"new2.txt", rowOf(created).path);
  EXPECT_EQ(BA_OP_UPLOAD, rowOf(created).opType);
  EXPECT_EQ(data, rowOf(created).localParent);

  EXPECT_EQ(BA_OP_UPLOAD, rowOf(idOf("Data/mod.txt")).opType);
  EXPECT_EQ(static_cast<int64_t>(std::string("changed content").size()), rowOf(idOf("Data/mod.txt")).size);
  // A rename moves a file's change time as a rewrite does: renamed and moved
  // files are uploaded again (the server already holding the content makes
  // that cheap), so that a rewrite that kept the size and the last-write time
  // is never missed.
  EXPECT_EQ(L"ren2.txt", rowOf(ren).path);
  EXPECT_EQ(BA_OP_RENAME | BA_OP_UPLOAD, rowOf(ren).opType);
  EXPECT_EQ(L"C:\\Data\\Fold2", rowOf(fold).path);
  EXPECT_EQ(BA_OP_RENAME, rowOf(fold).opType);
  EXPECT_EQ(idOf("Data/Sub"), rowOf(m).localParent);
  EXPECT_EQ(BA_OP_MOVE | BA_OP_UPLOAD, rowOf(m).opType);
  EXPECT_EQ(0, rowOf(idOf("Data/keep.txt")).opType);

  // A new folder comes before its files, which find its path.
  const int64_t newDir = idOf("Data/NewDir");
  EXPECT_EQ(L"C:\\Data\\NewDir", rowOf(newDir).path);
  EXPECT_EQ(BA_OP_FOLDER, rowOf(newDir).opType);
  EXPECT_EQ(newDir, rowOf(idOf("Data/NewDir/n.txt")).localParent);
  EXPECT_EQ(BA_OP_UPLOAD, rowOf(idOf("Data/NewDir/n.txt")).opType);

  // The deleted file goes with its queued upload; nothing from outside comes in.
  EXPECT_EQ(0, rowsOf(del));
  ASSERT_EQ(1u, tasks->deleted.size());
  EXPECT_EQ(L"backup_all_group|del.txt", tasks->deleted[0]);
  EXPECT_EQ(0, rowsOf(idOf("Outside/o2.txt")));
}

// A file's record read before the records of a swap of the folders above it
// (they come in a later read): the path the table gives now holds the other
// folder's file of that name. The file is found through the ids; its row is
// kept, never deleted as if the file were gone.
TEST_F(IncScan, AFileReadWhereAFolderSwapPutAnotherFileKeepsItsRow) {
  write("Data/Sub/in.txt", "the other one");
  walkedAndUploaded();
  const int64_t fold = idOf("Data/Fold");
  const int64_t file = idOf("Data/Fold/in.txt");
  const int64_t other = idOf("Data/Sub/in.txt");
  BackupAllIncScanImpl scan(context, *BackupAllDbMgr::instance);
  ASSERT_NO_FATAL_FAILURE(caughtUp(scan));
  swapFolders("Fold", "Sub");
  write("Data/Sub/in.txt", "changed");
  ASSERT_TRUE(platform::syncChangeJournal(L'C'));

  ASSERT_EQ(0, readFileRecord(scan, file, fold, L"in.txt"));
  ASSERT_EQ(1, rowsOf(file));
  EXPECT_EQ(static_cast<int64_t>(std::string("changed").size()), rowOf(file).size);
  EXPECT_EQ(BA_OP_UPLOAD, rowOf(file).opType & BA_OP_UPLOAD);
  EXPECT_EQ(1, rowsOf(other));
}

// A file's record read while later changes, not read yet, moved its folder
// away: the table's path holds the other folder's file of that name (a swap)
// or nothing (a rename), and the id index has not met the file at its
// present path either. The later records are the folders' only, so the row
// stays, its upload pending, and the read that brings them gives it the
// path where its new content is. Before, the row was deleted, and the run
// begun after the rewrite left the server's older content in place.
class IncScanMovedLater : public IncScan, public ::testing::WithParamInterface<bool> {};

TEST_P(IncScanMovedLater, AFileNotFoundBecauseLaterChangesMovedItsFolderKeepsItsRowAndItsUpload) {
  const bool swap = GetParam();  // Fold and Sub trade names; otherwise Fold becomes Fold2
  write("Data/Sub/in.txt", "the other one");
  walkedAndUploaded();
  const int64_t data = idOf("Data");
  const int64_t fold = idOf("Data/Fold");
  const int64_t sub = idOf("Data/Sub");
  const int64_t file = idOf("Data/Fold/in.txt");
  const int64_t other = idOf("Data/Sub/in.txt");
  const int64_t sizeBefore = rowOf(file).size;
  BackupAllIncScanImpl scan(context, *BackupAllDbMgr::instance);
  ASSERT_NO_FATAL_FAILURE(caughtUp(scan));

  // The changes after the read: neither recorded nor met by the id index.
  platform::holdChangeJournalRecorder(L'C');
  const std::string r = root();
  if (swap) {
    swapFolders("Fold", "Sub");
  } else {
    std::filesystem::rename(r + "/Data/Fold", r + "/Data/Fold2");
  }
  const std::string now = swap ? "Data/Sub/in.txt" : "Data/Fold2/in.txt";
  {
    std::ofstream out(r + "/" + now, std::ios::binary | std::ios::trunc);
    out << "the new content";
  }

  ASSERT_EQ(0, readFileRecord(scan, file, fold, L"in.txt"));
  ASSERT_EQ(1, rowsOf(file));
  EXPECT_EQ(BA_OP_UPLOAD, rowOf(file).opType & BA_OP_UPLOAD);
  EXPECT_EQ(fold, rowOf(file).localParent);
  EXPECT_EQ(sizeBefore, rowOf(file).size);  // nothing read: the row keeps what it had
  EXPECT_EQ(1, rowsOf(other));
  EXPECT_EQ(0, rowOf(other).opType);
  EXPECT_TRUE(tasks->deleted.empty());

  // The folders' records come in a later read: the pending upload is at the
  // path that holds the file.
  BATaskBaseNode foldRecord = base(fold, data, swap ? L"Sub" : L"Fold2");
  foldRecord.type = BA_NODE_FOLDER;
  std::list<BATaskBaseNode> later{foldRecord};
  if (swap) {
    BATaskBaseNode subRecord = base(sub, data, L"Fold");
    subRecord.type = BA_NODE_FOLDER;
    later.push_back(subRecord);
  }
  std::set<int64_t> created;
  ASSERT_EQ(0, scan.addIncNodes(later, created));
  EXPECT_EQ(BA_OP_UPLOAD, rowOf(file).opType & BA_OP_UPLOAD);
  std::wstring folder;
  ASSERT_EQ(0, db().getPathById(fold, folder));
  EXPECT_EQ(swap ? L"C:\\Data\\Sub" : L"C:\\Data\\Fold2", folder);
  EXPECT_EQ(file, idOf(Utility::wideToUtf8(folder.substr(3)) + "/in.txt"));
}

INSTANTIATE_TEST_SUITE_P(AnotherFileOrNothingAtThePath, IncScanMovedLater, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SwappedFolders" : "RenamedFolder";
                         });

// The same for a file created in a folder that a later change moved: the
// file is new, its row is added and its upload pending. Before, it was taken
// as gone, and nothing later brought it in.
TEST_F(IncScan, AFileCreatedInAFolderThatLaterChangesMovedIsAdded) {
  walkedAndUploaded();
  const int64_t fold = idOf("Data/Fold");
  BackupAllIncScanImpl scan(context, *BackupAllDbMgr::instance);
  ASSERT_NO_FATAL_FAILURE(caughtUp(scan));
  platform::holdChangeJournalRecorder(L'C');
  write("Data/Fold/new.txt", "new");
  const int64_t file = idOf("Data/Fold/new.txt");
  std::filesystem::rename(root() + "/Data/Fold", root() + "/Data/Fold2");

  ASSERT_EQ(0, readFileRecord(scan, file, fold, L"new.txt"));
  ASSERT_EQ(1, rowsOf(file));
  EXPECT_EQ(fold, rowOf(file).localParent);
  EXPECT_EQ(BA_OP_UPLOAD, rowOf(file).opType);
}

// The same record, the folder in place and another file renamed over the
// file's name: the file is gone, and its row with it.
TEST_F(IncScan, AFileReplacedInAFolderInPlaceLosesItsRow) {
  write("Data/Sub/in.txt", "the other one");
  walkedAndUploaded();
  const int64_t fold = idOf("Data/Fold");
  const int64_t file = idOf("Data/Fold/in.txt");
  BackupAllIncScanImpl scan(context, *BackupAllDbMgr::instance);
  ASSERT_NO_FATAL_FAILURE(caughtUp(scan));
  platform::holdChangeJournalRecorder(L'C');
  std::filesystem::rename(root() + "/Data/Sub/in.txt", root() + "/Data/Fold/in.txt");

  ASSERT_EQ(0, readFileRecord(scan, file, fold, L"in.txt"));
  EXPECT_EQ(0, rowsOf(file));
}

// Two files of a folder traded names through a third one, and a read of the
// journal holds only the first rename (it was taken between the renames):
// its record names the file by the third name, where nothing is now, and
// the id index still has the file at its old name, which the other file
// holds. The file is in its folder under another name: its row stays, with
// its server file, and the next read's record gives it its name. Deleted as
// replaced, the row was made again by that record and went up anew,
// leaving its server file (set aside as a kept copy) beside the new one.
TEST_F(IncScan, AFileRecordedUnderANameItLeftAgainWithinItsFolderKeepsItsRow) {
  walkedAndUploaded();
  const int64_t data = idOf("Data");
  const int64_t keep = idOf("Data/keep.txt");
  BackupAllIncScanImpl scan(context, *BackupAllDbMgr::instance);
  ASSERT_NO_FATAL_FAILURE(caughtUp(scan));
  platform::holdChangeJournalRecorder(L'C');
  const int64_t remote = rowOf(keep).remoteId;
  const std::string r = root() + "/Data/";
  std::filesystem::rename(r + "keep.txt", r + "tmp");
  std::filesystem::rename(r + "mod.txt", r + "keep.txt");
  std::filesystem::rename(r + "tmp", r + "mod.txt");

  ASSERT_EQ(0, readFileRecord(scan, keep, data, L"tmp"));
  ASSERT_EQ(1, rowsOf(keep));
  EXPECT_EQ(remote, rowOf(keep).remoteId);
  ASSERT_EQ(0, readFileRecord(scan, keep, data, L"mod.txt"));
  EXPECT_EQ(L"mod.txt", rowOf(keep).path);
  EXPECT_EQ(remote, rowOf(keep).remoteId);
  EXPECT_EQ(BA_OP_RENAME, rowOf(keep).opType & BA_OP_RENAME);
}

// A file renamed onto the name of another file, within its folder and from
// another folder: the file replaced is gone, and its row with it; the row of
// the file moved there takes the name.
TEST_F(IncScan, AFileRenamedOverAnotherTakesItsNameAndTheReplacedFilesRowGoes) {
  walkedAndUploaded();
  const int64_t data = idOf("Data");
  const int64_t ren = idOf("Data/ren.txt"), keep = idOf("Data/keep.txt");
  const int64_t s = idOf("Data/Sub/s.txt"), mod = idOf("Data/mod.txt");
  std::filesystem::rename(root() + "/Data/ren.txt", root() + "/Data/keep.txt");
  std::filesystem::rename(root() + "/Data/Sub/s.txt", root() + "/Data/mod.txt");
  int64_t usn = volumeUsn(L"C:");
  ASSERT_EQ(0, inc(usn));

  EXPECT_EQ(0, rowsOf(keep));
  EXPECT_EQ(0, rowsOf(mod));
  EXPECT_EQ(L"keep.txt", rowOf(ren).path);
  EXPECT_EQ(data, rowOf(ren).localParent);
  EXPECT_EQ(BA_OP_RENAME | BA_OP_UPLOAD, rowOf(ren).opType);
  EXPECT_EQ(L"mod.txt", rowOf(s).path);
  EXPECT_EQ(data, rowOf(s).localParent);
  EXPECT_EQ(BA_OP_MOVE | BA_OP_RENAME | BA_OP_UPLOAD, rowOf(s).opType);
  EXPECT_EQ(1, rows("local_parent=" + std::to_string(data) + " AND path='keep.txt'"));
  EXPECT_EQ(1, rows("local_parent=" + std::to_string(data) + " AND path='mod.txt'"));
}

// A file renamed while its first upload was queued under its old name: that
// upload's result finds no row of the name, so the row is pending again
// under its new name instead of staying uploading for ever.
TEST_F(IncScan, AFileRenamedWhileItsUploadWasQueuedIsPendingAgain) {
  walkedAndUploaded();
  const int64_t ren = idOf("Data/ren.txt");
  localRaw('C').exec("UPDATE tb_LocalInfo SET op_type=4, remote_id=-1 WHERE local_id=" + std::to_string(ren));
  std::filesystem::rename(root() + "/Data/ren.txt", root() + "/Data/ren2.txt");
  int64_t usn = volumeUsn(L"C:");
  ASSERT_EQ(0, inc(usn));
  EXPECT_EQ(L"ren2.txt", rowOf(ren).path);
  EXPECT_EQ(BA_OP_UPLOAD, rowOf(ren).opType);
}

// A file rewritten while its upload is in flight: that upload may have read
// the content before the change, so the file goes up again once it ended,
// whether it is the file's first upload (no server file yet) or a later one.
TEST_F(IncScan, AFileRewrittenWhileItsUploadIsInFlightGoesUpAgain) {
  walkedAndUploaded();
  const int64_t mod = idOf("Data/mod.txt");
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first upload" : "later upload");
    localRaw('C').exec("UPDATE tb_LocalInfo SET op_type=4, remote_id=" + std::string(first ? "-1" : "1500") +
                       " WHERE local_id=" + std::to_string(mod));
    write("Data/mod.txt", first ? "new content" : "newer content");
    const std::string path = root() + "/Data/mod.txt";
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
    int64_t usn = volumeUsn(L"C:");
    ASSERT_EQ(0, inc(usn));
    EXPECT_EQ(BA_OP_UPLOADING | BA_OP_UPLOAD, rowOf(mod).opType);
  }
}

// The volume's database through a connection of its own, where the
// uploader writes a row between the journal's read of it and its write.
class UploaderBetween : public BackupAllLocalDbImpl {
 public:
  using BackupAllLocalDbImpl::BackupAllLocalDbImpl;
  int getNodeByNode(const BATaskNode& key, BATaskNode& node) override {
    const int rc = BackupAllLocalDbImpl::getNodeByNode(key, node);
    if (between && key.localId == betweenFor) {
      const std::function<void(BackupAllLocalDbImpl&)> write = std::move(between);
      between = nullptr;
      write(*this);
    }
    return rc;
  }
  std::function<void(BackupAllLocalDbImpl&)> between;
  int64_t betweenFor = -1;  // the row it is written to
};

// What the journal adds to a row depends on the row (an upload in the
// engine, a server object), and the uploader may change the row between the
// journal's read and its write: the journal writes only a row still as it
// read it, and judges a changed one again. Before, it wrote what it had
// judged from the older row: a file renamed after its upload was queued
// stayed uploading under its new name, with no transfer of that name to end
// it (the lost-upload check fired), and a file rewritten after its upload
// was queued and ended kept the server's older content.
TEST_F(IncScan, TheJournalJudgesARowTheUploaderChangedSinceItsReadAgain) {
  walkedAndUploaded();
  const int64_t data = idOf("Data");
  const int64_t dataRemote = rowOf(data).remoteId;
  UploaderBetween db(L"C:\\user\\local_C.db", 10080);
  auto queue = [&](const std::wstring& name) {
    return [=](BackupAllLocalDbImpl& uploader) { uploader.updateSubFilesOp(data, {name}); };
  };
  auto queuedAndUploaded = [&](const std::wstring& name, int64_t remote) {
    return [=](BackupAllLocalDbImpl& uploader) {
      uploader.updateSubFilesOp(data, {name});
      std::wstring folderPath;
      int64_t fileId = -1;
      const int64_t row = uploader.getRowId(dataRemote, name, folderPath, false, fileId);
      uploader.updateUploadInfo({{row, remote}}, 1);
    };
  };
  struct Case {
    const char* what;
    std::string file;  // below Data
    int opType;        // the row's before the change
    int64_t remoteId;
    std::string renamedTo;  // empty: rewritten in place
    std::function<void(BackupAllLocalDbImpl&)> between;
    int expectedOp;
  };
  const Case cases[] = {
      {"queued, then renamed", "ren.txt", BA_OP_UPLOAD, -1, "ren2.txt", queue(L"ren.txt"), BA_OP_UPLOAD},
      {"queued and uploaded, then rewritten", "mod.txt", BA_OP_UPLOAD, -1, "", queuedAndUploaded(L"mod.txt", 901),
       BA_OP_UPLOAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t id = idOf("Data/" + c.file);
    localRaw('C').exec("UPDATE tb_LocalInfo SET op_type=" + std::to_string(c.opType) +
                       ", remote_id=" + std::to_string(c.remoteId) + " WHERE local_id=" + std::to_string(id));
    const std::string path = root() + "/Data/" + c.file;
    if (c.renamedTo.empty()) {
      write("Data/" + c.file, "new content");
      std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
    } else {
      std::filesystem::rename(path, root() + "/Data/" + c.renamedTo);
    }
    db.between = c.between;
    db.betweenFor = id;
    OneVolumeDbMgr dbs(db);
    BackupAllIncScanImpl scan(context, dbs);
    int64_t usn = volumeUsn(L"C:");
    ASSERT_TRUE(platform::syncChangeJournal(L'C'));
    ASSERT_EQ(0, scan.incBackup(L"C:", &usn));
    EXPECT_FALSE(db.between) << "the uploader's write never ran";
    const BATaskNode row = rowOf(id);
    EXPECT_EQ(Utility::utf8ToWide(c.renamedTo.empty() ? c.file : c.renamedTo), row.path);
    EXPECT_EQ(c.expectedOp, row.opType);
  }
  // The upload queued under the old name finds the renamed row when it ends.
  EXPECT_TRUE(db.keepLateUpload(dataRemote, L"ren.txt", 903, 0, true));
  EXPECT_EQ(903, rowOf(idOf("Data/ren2.txt")).remoteId);
}

// Generated: a file row in one of the states its uploads leave it in, a
// change of the file, and one write of the uploader's between the journal's
// read of the row and its write. The row (and the note of an upload taken
// back) ends as it ends when the uploader wrote first and the journal read
// after it.
TEST_F(IncScan, ARowTheUploaderWroteWhileTheJournalReadItEndsAsIfTheUploaderWroteFirst) {
  constexpr int kCases = 48;
  for (int k = 0; k < kCases; ++k) write("Data/g" + std::to_string(k) + ".txt", "g");
  walkedAndUploaded();
  const int64_t data = idOf("Data");
  UploaderBetween db(L"C:\\user\\local_C.db", 10080);
  vendrel::test::RawDb& raw = localRaw('C');
  raw.exec("ATTACH DATABASE ':memory:' AS kept");
  raw.exec("CREATE TABLE kept.row AS SELECT * FROM tb_LocalInfo WHERE 0");
  auto rowid = [&](int64_t id) { return raw.scalar("SELECT rowid FROM tb_LocalInfo WHERE local_id=" + std::to_string(id)); };
  using Write = std::function<void(BackupAllLocalDbImpl&, int64_t, const std::wstring&)>;
  const std::pair<const char*, Write> writes[] = {
      {"queued", [&](BackupAllLocalDbImpl& u, int64_t, const std::wstring& name) { u.updateSubFilesOp(data, {name}); }},
      {"uploaded", [&](BackupAllLocalDbImpl& u, int64_t id, const std::wstring&) {
         u.updateUploadInfo({{rowid(id), 777}}, 1);
       }},
      {"failed", [&](BackupAllLocalDbImpl& u, int64_t id, const std::wstring&) {
         u.updateUploadFailed({{rowid(id), RC_LOCAL_READ_FAILED}}, 1);
       }},
      {"handed back", [&](BackupAllLocalDbImpl& u, int64_t, const std::wstring& name) { u.pendSubFiles(data, {name}); }},
      {"queued and uploaded", [&](BackupAllLocalDbImpl& u, int64_t id, const std::wstring& name) {
         u.updateSubFilesOp(data, {name});
         u.updateUploadInfo({{rowid(id), 778}}, 1);
       }},
  };
  // Work and server object: pending, uploading (a first upload or a later
  // one), uploaded, pending again, uploading with new content recorded.
  const std::pair<int, int64_t> states[] = {{BA_OP_UPLOAD, -1},   {BA_OP_UPLOADING, -1},
                                            {BA_OP_UPLOADING, 700}, {0, 700},
                                            {BA_OP_UPLOAD, 700},  {BA_OP_UPLOADING | BA_OP_UPLOAD, 700}};
  const char* const changes[] = {"renamed", "rewritten", "renamed and rewritten", "moved"};
  std::mt19937 rng(1217);
  for (int k = 0; k < kCases; ++k) {
    const std::string name = "g" + std::to_string(k) + ".txt";
    const int64_t id = idOf("Data/" + name);
    const std::pair<int, int64_t>& state = states[rng() % std::size(states)];
    const std::pair<const char*, Write>& between = writes[rng() % std::size(writes)];
    const std::string change = changes[rng() % std::size(changes)];
    SCOPED_TRACE(name + ": op_type " + std::to_string(state.first) + ", server object " +
                 std::to_string(state.second) + ", " + change + ", " + between.first + " in between");
    const std::string where = " WHERE local_id=" + std::to_string(id);
    raw.exec("UPDATE tb_LocalInfo SET op_type=" + std::to_string(state.first) +
             ", remote_id=" + std::to_string(state.second) + ", error_code=0" + where);
    raw.exec("DELETE FROM kept.row");
    raw.exec("INSERT INTO kept.row SELECT * FROM tb_LocalInfo" + where);
    const std::string path = root() + "/Data/" + name;
    if (change.find("rewritten") != std::string::npos) {
      write("Data/" + name, "new content");
      std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
    }
    if (change.find("renamed") != std::string::npos) std::filesystem::rename(path, root() + "/Data/h" + name);
    if (change == "moved") std::filesystem::rename(path, root() + "/Data/Sub/" + name);
    const int64_t usn = volumeUsn(L"C:");
    ASSERT_TRUE(platform::syncChangeJournal(L'C'));
    // The journal's records from `usn` on, the uploader's write between its
    // read and its write of the row, or before both.
    auto journal = [&](bool interleaved) {
      raw.exec("UPDATE tb_LocalInfo SET (local_parent,size,type,path,mtime,op_type,remote_id,error_code,ctime)=("
               "SELECT local_parent,size,type,path,mtime,op_type,remote_id,error_code,ctime FROM kept.row)" + where);
      raw.exec("DELETE FROM tb_TakenBackInfo");
      if (interleaved) {
        db.between = [&](BackupAllLocalDbImpl& u) { between.second(u, id, Utility::utf8ToWide(name)); };
        db.betweenFor = id;
      } else {
        between.second(db, id, Utility::utf8ToWide(name));
      }
      OneVolumeDbMgr dbs(db);
      BackupAllIncScanImpl scan(context, dbs);
      int64_t from = usn;
      EXPECT_EQ(0, scan.incBackup(L"C:", &from));
      EXPECT_FALSE(db.between) << "the uploader's write never ran";
      db.between = nullptr;
      return raw.text("SELECT local_parent||' '||size||' '||path||' '||mtime||' op_type '||op_type||' remote '||"
                      "IFNULL(remote_id,-1)||' error '||error_code||' '||ctime FROM tb_LocalInfo" + where) +
             " taken back: " +
             raw.text("SELECT IFNULL(group_concat(folder_id||':'||name), '') FROM tb_TakenBackInfo" + where);
    };
    const std::string interleaved = journal(true);
    EXPECT_EQ(journal(false), interleaved);
  }
}

TEST_F(IncScan, AFolderMovedInFromOutsideFailsTheRunAndKeepsThePosition) {
  walkedAndUploaded();
  std::filesystem::rename(root() + "/Outside/X", root() + "/Data/X");
  const int64_t before = volumeUsn(L"C:");
  int64_t usn = before;
  EXPECT_EQ(RC_FAILED, inc(usn));
  EXPECT_EQ(before, volumeUsn(L"C:"));
}

// A folder renamed away just as a walk reaches it cannot be listed, and no
// record tells of a file made in it while nothing recorded (the program
// down). Once the journal shows the folder again, only a walk can take its
// content in: the run falls back to one, after which the folder is like any
// other. The errors the run clears after its walks (files to try again)
// change nothing of it.
TEST_F(IncScan, AFolderGoneWhenTheWalkListedItIsTakenInByAWalk) {
  makeBackupRoot();
  write("Data/A/Fold/in.txt");
  write("Data/A/keep.txt");
  select({L"C:\\Data"}, {}, {L"C:"});
  ASSERT_TRUE(walk());
  platform::holdChangeJournalRecorder(L'C');
  write("Data/A/Fold/new.txt");
  platform::resumeChangeJournalRecorder(L'C');
  platform::resumeChangeJournals();  // as at a start of the program
  ASSERT_TRUE(platform::syncChangeJournal(L'C'));
  ASSERT_TRUE(walkRenamingBefore(L"C:\\Data\\A\\Fold", "Data/A/Fold", "Data/A/Fold2"));
  BackupAllDbMgr::instance->getLocalDb(L"C:")->reUploadErrorPath();
  const int64_t file = idOf("Data/A/Fold2/new.txt");
  ASSERT_EQ(0, rowsOf(file));

  int64_t usn = volumeUsn(L"C:");
  EXPECT_EQ(RC_FAILED, inc(usn));
  ASSERT_TRUE(walk());
  EXPECT_EQ(1, rowsOf(file));
  EXPECT_EQ(0, rowOf(idOf("Data/A/Fold2")).errorCode);

  std::filesystem::rename(root() + "/Data/A/Fold2", root() + "/Data/A/Fold3");
  usn = volumeUsn(L"C:");
  EXPECT_EQ(0, inc(usn));
  EXPECT_EQ(idOf("Data/A/Fold3"), rowOf(file).localParent);
}

// A later walk that cannot list a folder (a folder above it renamed just
// before) learns nothing of what it holds: the rows below it stay, and the
// journal's record of the rename takes them to the new path. Before, they
// were deleted with the rows the walk did not meet, and nothing listed the
// folder again. No record names the folder itself, and a file made in it
// while nothing recorded is still to take in: the journal's read falls back
// to a walk.
TEST_F(IncScan, RowsBelowAFolderTheWalkCouldNotListStayAndFollowTheRename) {
  makeBackupRoot();
  write("Data/A/Fold/in.txt");
  write("Data/A/Fold/Deep/deep.txt");
  write("Data/A/keep.txt");
  select({L"C:\\Data"}, {}, {L"C:"});
  ASSERT_TRUE(walk());
  const int64_t in = idOf("Data/A/Fold/in.txt");
  const int64_t deep = idOf("Data/A/Fold/Deep/deep.txt");
  ASSERT_EQ(1, rowsOf(in));
  ASSERT_EQ(1, rowsOf(deep));
  platform::holdChangeJournalRecorder(L'C');
  write("Data/A/Fold/unrecorded.txt");
  platform::resumeChangeJournalRecorder(L'C');
  platform::resumeChangeJournals();  // as at a start of the program
  ASSERT_TRUE(platform::syncChangeJournal(L'C'));
  ASSERT_TRUE(walkRenamingBefore(L"C:\\Data\\A\\Fold", "Data/A", "Data/A2"));
  BackupAllDbMgr::instance->getLocalDb(L"C:")->reUploadErrorPath();
  EXPECT_EQ(1, rowsOf(in));
  EXPECT_EQ(1, rowsOf(deep));
  EXPECT_EQ(0, rowOf(in).opType & BA_OP_UNSEEN);  // not left marked unseen

  int64_t usn = volumeUsn(L"C:");
  EXPECT_EQ(RC_FAILED, inc(usn));
  ASSERT_EQ(1, rowsOf(in));
  EXPECT_EQ(idOf("Data/A2/Fold"), rowOf(in).localParent);
  EXPECT_EQ(L"C:\\Data\\A2\\Fold", rowOf(idOf("Data/A2/Fold")).path);
  EXPECT_EQ(L"C:\\Data\\A2\\Fold\\Deep", rowOf(idOf("Data/A2/Fold/Deep")).path);
  EXPECT_EQ(1, rowsOf(deep));
  const int64_t unrecorded = idOf("Data/A2/Fold/unrecorded.txt");
  EXPECT_EQ(0, rowsOf(unrecorded));

  ASSERT_TRUE(walk());
  EXPECT_EQ(1, rowsOf(unrecorded));
  usn = volumeUsn(L"C:");
  EXPECT_EQ(0, inc(usn));
}

TEST_F(IncScan, AJournalBehindTheStoredPositionFailsAndKeepsIt) {
  walkedAndUploaded();
  const int64_t ahead = volumeUsn(L"C:") + 1000000;
  ASSERT_EQ(0, taskDb().updateVolumeUsn(L"C:", ahead));
  write("Data/later.txt");
  int64_t usn = ahead;
  EXPECT_EQ(RC_FAILED, inc(usn));
  EXPECT_EQ(ahead, volumeUsn(L"C:"));
  EXPECT_EQ(0, rowsOf(idOf("Data/later.txt")));
}

TEST_F(IncScan, ParentsComeFirstAndEveryPassEnds) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> nodes;  // id, parent
    std::vector<int64_t> order;
  } cases[] = {
      {"children listed first", {{3, 2}, {2, 1}, {1, 9}}, {1, 2, 3}},
      {"gone entries need no parent", {{4, -1}, {5, 4}}, {4, 5}},
      {"a self-parented root waits for nothing", {{7, 5}, {5, 5}, {6, 7}}, {5, 7, 6}},
      {"a cycle follows in list order", {{8, 10}, {11, 1}, {10, 8}, {12, 10}}, {11, 8, 10, 12}},
  };
  for (const Case& c : cases) {
    std::list<BATaskBaseNode> nodes;
    for (const auto& n : c.nodes) nodes.push_back(base(n.first, n.second));
    std::list<BATaskBaseNode> ordered;
    BackupAllIncScanImpl::sortParentsFirst(nodes, ordered);
    std::vector<int64_t> got;
    for (const auto& n : ordered) got.push_back(n.localId);
    EXPECT_EQ(c.order, got) << c.name;
    EXPECT_TRUE(nodes.empty()) << c.name;
  }

  // An interrupted thread leaves the ordering at its next pass.
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  bool finished = false;
  foundation::WorkerThread thread;
  thread.start([&] {
    ready.wait();
    std::list<BATaskBaseNode> nodes{base(1, 2), base(2, 1)};
    std::list<BATaskBaseNode> ordered;
    BackupAllIncScanImpl::sortParentsFirst(nodes, ordered);
    finished = true;
  });
  thread.interrupt();
  go.set_value();
  thread.join();
  EXPECT_FALSE(finished);
}

TEST_F(IncScan, OnlyLowerCaseMailStoresWaitForTheirPeriod) {
  walkedAndUploaded();
  const int64_t data = idOf("Data");
  struct Case {
    int64_t id;
    const wchar_t* name;
    int opType;
    int64_t mtime;
  } cases[] = {{901, L"box.pst", 0, 100}, {902, L"box.PST", BA_OP_UPLOAD, 200}, {903, L"a.ost", 0, 100},
               {904, L"plain.txt", BA_OP_UPLOAD, 200}};
  BackupAllIncScanImpl scan(context, *BackupAllDbMgr::instance);
  int64_t usn = volumeUsn(L"C:");
  ASSERT_EQ(0, scan.incBackup(L"C:", &usn));  // sets the volume up
  for (const Case& c : cases) {
    localRaw('C').exec("INSERT INTO tb_LocalInfo(local_id,local_parent,size,type,path,mtime,op_type,remote_id,"
                       "error_code) VALUES(" +
                       std::to_string(c.id) + "," + std::to_string(data) + ",1,1,'" + Utility::wideToUtf8(c.name) +
                       "',100,0,55,0)");
    ASSERT_EQ(0, db().updatePstTime(c.id));
    BATaskBaseNode node = base(c.id, data, c.name);
    node.type = BA_NODE_FILE;
    node.mtime = 200;
    ASSERT_EQ(0, scan.updateLocal(node, {}));
    EXPECT_EQ(c.opType, rowOf(c.id).opType) << Utility::wideToUtf8(c.name);
    EXPECT_EQ(c.mtime, rowOf(c.id).mtime) << Utility::wideToUtf8(c.name);
  }

  // A folder neither stored nor created in the range fails; one created is added.
  BATaskBaseNode folder = base(950, data, L"C:\\Data\\Came");
  EXPECT_EQ(RC_FAILED, scan.updateLocal(folder, {}));
  EXPECT_EQ(0, scan.updateLocal(folder, {950}));
  EXPECT_EQ(BA_OP_FOLDER, rowOf(950).opType);
}

}  // namespace
