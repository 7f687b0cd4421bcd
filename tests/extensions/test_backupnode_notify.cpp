// The backup's transfers and their results: the uploads queued into the
// backup group, the bytes in flight of the status record, the writer's
// batches per drive, and the release of the manager while results arrive.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "common/context/ConfigureMgr.h"
#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupAllLocalDbImpl.h"
#include "extensions/backup/BackupAllTaskDb.h"
#include "extensions/backup/BackupAllTransTask.h"
#include "extensions/backup/BackupRetryPace.h"
#include "extensions/backup/BackupTransNotify.h"
#include "foundation/ResultCodes.h"
#include "platform/FileInfo.h"
#include "platform/ManualClock.h"
#include "tests/extensions/test_backupdb_support.h"
#include "tests/extensions/test_backupnode_fakes.h"
#include "tests/extensions/test_backupnode_support.h"

namespace {

using namespace backupnodetest;

// The id of the file at a Windows-form path (a file row's local_id).
int64_t fileIdOf(const std::wstring& path) {
  platform::FileInformation info;
  EXPECT_TRUE(platform::getFileInformationByPath(L"\\\\?\\" + path, &info));
  return static_cast<int64_t>(info.fileId);
}

// A volume database that records the drives of its flushes.
class RecordingLocalDb : public BackupAllLocalDbImpl {
 public:
  RecordingLocalDb(const std::wstring& path, std::vector<std::wstring>* flushes, std::mutex* lock, wchar_t drive)
      : BackupAllLocalDbImpl(path, 10080), flushes_(flushes), lock_(lock), drive_(drive) {}
  int updateUploadInfo(const std::map<int64_t, int64_t>& successes, int64_t bytes) override {
    {
      std::lock_guard<std::mutex> guard(*lock_);
      flushes_->push_back(std::wstring(1, drive_) + L":" + std::to_wstring(successes.size()));
    }
    // What a walk or the journal writes between the writer's read of the
    // rows and its store.
    if (!successes.empty() && beforeStore) std::exchange(beforeStore, nullptr)();
    return BackupAllLocalDbImpl::updateUploadInfo(successes, bytes);
  }

  std::function<void()> beforeStore;  // run once, by the writer

 private:
  std::vector<std::wstring>* flushes_;
  std::mutex* lock_;
  wchar_t drive_;
};

class RecordingDbMgr : public BackupAllDbMgr {
 public:
  explicit RecordingDbMgr(const std::string& folderC)
      : c_(L"C:\\user\\local_C.db", &flushes, &lock, L'C'), d_(L"C:\\user\\local_D.db", &flushes, &lock, L'D') {
    (void)folderC;
  }
  BackupAllLocalDb* getLocalDb(const std::wstring& path) override { return path[0] == L'D' ? &d_ : &c_; }
  BackupAllTaskDb* getTaskDb() override { return nullptr; }
  BackupLogDb* getLogDb() override { return nullptr; }

  std::mutex lock;
  std::vector<std::wstring> flushes;
  RecordingLocalDb c_;
  RecordingLocalDb d_;
};

class BackupTransfers : public BackupFixture {
 protected:
  BackupTransfers() {
    std::filesystem::create_directories(root() + "/user");
    tasks = new FakeAsyncTaskMgr();
    UserContextTestAccess::setAsyncTaskMgr(*context, tasks);
  }

  // Completes the upload of `source` through the observer; a failed one
  // stays in the engine as a failed transfer.
  void complete(BackupTransNotify& notify, const std::wstring& source, int64_t size, int64_t parent, int64_t id,
                int error = 0, const std::string& message = std::string()) {
    if (error != 0 && engineKeepsFailures) {
      std::lock_guard<std::mutex> guard(tasks->lock);
      tasks->failedRows.insert(source);
    }
    FakeTransTask task(source, size);
    if (error != 0) task.SetErrorCode(error);
    if (!message.empty()) task.SetErrorMessage(message);
    FakeTransmit transmit(&task);
    transmit.complete();
    FILE_DIR_INFO local, remote;
    remote.parent = parent;
    remote.id = id;
    notify.notify(&transmit, local, remote);
  }

  static void progress(BackupTransNotify& notify, const std::wstring& source, int64_t done, int64_t delta,
                       int type = 64) {
    FakeTransTask task(source, 1000, type);
    FakeTransmit transmit(&task);
    notify.notifyProgress(&transmit, done, delta, 0);
  }

  FakeAsyncTaskMgr* tasks = nullptr;  // owned by the context
  bool engineKeepsFailures = true;    // complete() leaves a failed transfer in the engine
};

TEST_F(BackupTransfers, UploadsGoIntoTheBackupGroupAndTheObserverIsRegisteredForType64) {
  BackupAllDbMgrImpl dbs(context, L"C:\\user", 10080);  // nothing is written here
  BackupAllTransTaskImpl transTask(context, dbs);
  EXPECT_EQ(0, transTask.registerNotify());
  EXPECT_EQ(64, tasks->notifyType);
  ASSERT_TRUE(tasks->registered);
  BATaskNode folder;
  folder.path = L"C:\\Data";
  folder.remoteId = 77;
  EXPECT_EQ(0, transTask.uploadFiles(folder, {{L"b.txt", 2}, {L"a.txt", 1}}));
  EXPECT_EQ(L"backup_all_group", tasks->uploadGroup);
  ASSERT_EQ(1u, tasks->uploadBatches.size());
  auto params = tasks->uploadBatches[0];
  ASSERT_EQ(2u, params.size());
  EXPECT_EQ(L"C:\\Data\\a.txt", params.front()->localPath);  // map order
  EXPECT_EQ(1, params.front()->size);
  EXPECT_EQ(1, params.front()->fileType);
  EXPECT_EQ(77, params.front()->remoteParentId);
  EXPECT_EQ(L"C:\\Data\\b.txt", params.back()->localPath);
  tasks->uploadResult = -9300;
  EXPECT_EQ(-9300, transTask.uploadFile(L"C:\\x", 5, 9));
  transTask.stopNotifyWriter();
}

TEST_F(BackupTransfers, ProgressCountsTheFirstReportWholeThenDeltasAndCompletionSubtracts) {
  FakeBackupMgr mgr;
  BackupAllDbMgrImpl dbs(context, L"C:\\user", 10080);  // nothing is written here
  BackupTransNotify notify(context, dbs);
  notify.setStatusRecord(&mgr.info);
  notify.stopWriting();  // only the status record is looked at here
  progress(notify, L"C:\\a", 100, 100);
  EXPECT_EQ(100, mgr.info.transSize);
  EXPECT_EQ(L"C:\\a", mgr.info.getCurUpload());
  progress(notify, L"C:\\a", 150, 50);
  EXPECT_EQ(150, mgr.info.transSize);
  progress(notify, L"C:\\b", 30, 30);
  EXPECT_EQ(180, mgr.info.transSize);
  EXPECT_EQ(L"C:\\b", mgr.info.getCurUpload());
  progress(notify, L"C:\\a", 160, 10);  // not the last path of the map: curUpload stays
  EXPECT_EQ(190, mgr.info.transSize);
  EXPECT_EQ(L"C:\\b", mgr.info.getCurUpload());
  progress(notify, L"C:\\x", 10, 10, 1);  // not a backup transfer
  EXPECT_EQ(190, mgr.info.transSize);

  complete(notify, L"C:\\a", 1000, 1, 2);
  EXPECT_EQ(30, mgr.info.transSize);
  // A report that finds the count at 0 forgets every file in flight.
  mgr.info.transSize = 0;
  progress(notify, L"C:\\b", 40, 10);
  EXPECT_EQ(40, mgr.info.transSize);

  // Without a status record nothing is counted.
  notify.setStatusRecord(nullptr);
  progress(notify, L"C:\\c", 10, 10);
  EXPECT_EQ(40, mgr.info.transSize);
}

TEST_F(BackupTransfers, TheWriterFlushesEachDriveRunOfResultsInQueueOrder) {
  auto* dbs = new RecordingDbMgr(root());
  backuptest::RawDb c(root() + "/user/local_C.db");
  backuptest::RawDb d(root() + "/user/local_D.db");
  const char* insert =
      "INSERT INTO tb_LocalInfo(local_id,local_parent,size,type,path,mtime,op_type,remote_id,error_code) VALUES";
  c.exec(std::string(insert) +
         "(10,5,0,0,'C:\\Data',1,0,500,0),(11,10,5,1,'a.pst',1,4,-1,0),"
         "(13,10,7,1,'c.PST',1,4,-1,0),(14,10,9,1,'f.txt',1,4,-1,0)");
  d.exec(std::string(insert) + "(20,5,0,0,'D:\\Data',1,0,600,0),(21,20,6,1,'b.txt',1,4,-1,0)");

  auto notify = std::make_shared<BackupTransNotify>(context, *dbs);
  {
    // The writer may wake between two results; either way the drives flush C, D, C.
    complete(*notify, L"C:\\Data\\a.pst", 5, 500, 9001);
    complete(*notify, L"D:\\Data\\b.txt", 6, 600, 9002);
    complete(*notify, L"C:\\Data\\c.PST", 7, 500, 9003);
    complete(*notify, L"C:\\Data\\gone.txt", 1, 500, 9004);    // no longer in the database
    complete(*notify, L"C:\\Moved\\f.txt", 9, 500, 0, -1019);  // failed after a local move
  }
  ASSERT_TRUE(vendrel::test::waitUntil([&] {
    return c.scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=13") == 9003 &&
           c.scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=14") != 4;
  }));
  notify->stopWriting();
  {
    std::lock_guard<std::mutex> guard(dbs->lock);
    ASSERT_GE(dbs->flushes.size(), 3u);
    std::vector<std::wstring> drives;
    for (const auto& f : dbs->flushes) drives.push_back(f.substr(0, 1));
    EXPECT_EQ(L"C", drives[0]);
    EXPECT_EQ(L"D", drives[1]);
    EXPECT_EQ(L"C", drives[2]);
  }
  EXPECT_EQ(9001, c.scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=11"));
  EXPECT_EQ(9002, d.scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=21"));
  // The upload time is kept for "pst", not for "PST".
  EXPECT_EQ(1, c.scalar("SELECT COUNT(1) FROM tb_PstUploadInfo WHERE local_id=11"));
  EXPECT_EQ(0, c.scalar("SELECT COUNT(1) FROM tb_PstUploadInfo WHERE local_id=13"));
  // The moved file is pending again without an error; the vanished one only
  // leaves the group.
  EXPECT_EQ(0, c.scalar("SELECT error_code FROM tb_LocalInfo WHERE local_id=14"));
  EXPECT_EQ(8, c.scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=14") & 8);
  std::lock_guard<std::mutex> guard(tasks->lock);
  // The failed transfer of the moved file; the vanished file's success left
  // none (its path may be queued anew by another row meanwhile).
  EXPECT_EQ(1u, tasks->deletedErrors.size());
  notify.reset();
  delete dbs;
}

// A failure reported after its path was queued anew (the file queued again,
// or a file of another folder that took the path in a swap of folders) takes
// out of the engine only a failed transfer of that path: the new one was
// deleted, its row stayed uploading with no result to come, and the run
// never ended.
TEST_F(BackupTransfers, AFailureTakesOutOfTheEngineOnlyAFailedTransferOfItsPath) {
  auto* dbs = new RecordingDbMgr(root());
  backuptest::RawDb c(root() + "/user/local_C.db");
  auto notify = std::make_shared<BackupTransNotify>(context, *dbs);
  for (const bool queuedAgain : {false, true}) {
    SCOPED_TRACE(queuedAgain ? "queued again" : "still failed");
    c.exec("DELETE FROM tb_LocalInfo");
    c.exec("INSERT INTO tb_LocalInfo(local_id,local_parent,size,type,path,mtime,op_type,remote_id,error_code) VALUES"
           "(10,5,0,0,'C:\\Data',1,0,500,0),(11,10,5,1,'f.txt',1,4,-1,0)");
    {
      std::lock_guard<std::mutex> guard(tasks->lock);
      tasks->deletedErrors.clear();
    }
    // Its folder moved (C:\Moved is not the row's folder): the file goes up
    // again from where it is.
    // Queued again, the failed transfer was replaced by the new queueing.
    engineKeepsFailures = !queuedAgain;
    complete(*notify, L"C:\\Moved\\f.txt", 5, 500, 0, -9023);
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return c.scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=11") != 4; }));
    std::lock_guard<std::mutex> guard(tasks->lock);
    EXPECT_EQ(queuedAgain ? 0u : 1u, tasks->deletedErrors.size());
  }
  notify->stopWriting();
  notify.reset();
  delete dbs;
}

// A result that arrives while the writer waits idle is stored at once, not
// after the writer's idle second (the clock here never moves): a result still
// queued when the process dies sends the file up again.
TEST_F(BackupTransfers, AResultArrivingWhileTheWriterIdlesIsStoredWithoutWaiting) {
  static platform::ManualClock frozen;  // outlives any thread that read it
  vendrel::test::FrozenClock freeze(frozen);
  auto* dbs = new RecordingDbMgr(root());
  backuptest::RawDb c(root() + "/user/local_C.db");
  c.exec(
      "INSERT INTO tb_LocalInfo(local_id,local_parent,size,type,path,mtime,op_type,remote_id,error_code) VALUES"
      "(10,5,0,0,'C:\\Data',1,0,500,0),(11,10,5,1,'a.txt',1,4,-1,0)");
  auto notify = std::make_shared<BackupTransNotify>(context, *dbs);
  complete(*notify, L"C:\\Data\\a.txt", 5, 500, 9001);
  EXPECT_TRUE(
      vendrel::test::waitUntil([&] { return c.scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=11") == 9001; }));
  notify->stopWriting();
  notify.reset();
  delete dbs;
}

// Two folders swapped their names while an upload of one's file was queued
// (the program down, the upload resumed at the start, or while idle before
// the run's journal read), and the result comes before the walk or the
// journal has met the swap: the rows still hold the old paths. What was read
// was the other folder's file of that name: after a success the row stays
// pending; after a failure ("changed while sent": the other file's size is
// not the one announced) the row waits for the journal to give its folder
// the new path, without waiting for that file to hold still or spending an
// attempt. It was queued again at the old path until its attempts were
// spent, and failed.
TEST_F(BackupTransfers, AnUploadThatReadAnotherFileAtTheRowsPathLeavesTheRowPending) {
  auto fileId = fileIdOf;
  namespace fs = std::filesystem;
  const std::string data = root() + "/Data";
  for (const char* folder : {"s0", "s1"}) {
    fs::create_directories(data + "/" + folder);
    vendrel::test::writeFile(data + "/" + folder + "/f0.txt", folder);
  }
  const int64_t first = fileId(L"C:\\Data\\s0\\f0.txt");
  const int64_t second = fileId(L"C:\\Data\\s1\\f0.txt");
  fs::rename(data + "/s0", data + "/tmp");
  fs::rename(data + "/s1", data + "/s0");
  fs::rename(data + "/tmp", data + "/s1");

  // A success made a server object at the row's name and server folder: the
  // row keeps it, and goes up into it again once the journal gave its folder
  // the new path (an upload queued at once would read the other file again).
  const struct {
    int error;
    int rowError;
    bool keepsObject;
  } cases[] = {{0, RC_PARENT_MISSING, true}, {RC_FILE_CHANGED, RC_PARENT_MISSING, false}};
  for (const auto& one : cases) {
    SCOPED_TRACE(one.error);
    auto* dbs = new RecordingDbMgr(root());
    backuptest::RawDb c(root() + "/user/local_C.db");
    c.exec("DELETE FROM tb_LocalInfo");
    c.exec("INSERT INTO tb_LocalInfo(local_id,local_parent,size,type,path,mtime,op_type,remote_id,error_code) VALUES"
           "(10,5,0,0,'C:\\Data\\s0',1,0,500,0),(11,5,0,0,'C:\\Data\\s1',1,0,501,0),"
           "(" + std::to_string(first) + ",10,2,1,'f0.txt',1,4,-1,0),"
           "(" + std::to_string(second) + ",11,2,1,'f0.txt',1,4,-1,0)");
    auto notify = std::make_shared<BackupTransNotify>(context, *dbs);
    complete(*notify, L"C:\\Data\\s0\\f0.txt", 2, 500, 9001, one.error);  // read the file of s1
    complete(*notify, L"C:\\Data\\s1\\f0.txt", 2, 501, 9002, one.error);  // read the file of s0
    const std::string op = "SELECT op_type FROM tb_LocalInfo WHERE local_id=";
    ASSERT_TRUE(vendrel::test::waitUntil([&] {
      return c.scalar(op + std::to_string(first)) != 4 && c.scalar(op + std::to_string(second)) != 4;
    }));
    EXPECT_EQ(0u, notify->waitingStill());
    notify->stopWriting();
    for (int64_t id : {first, second}) {
      EXPECT_EQ(8, c.scalar(op + std::to_string(id)));
      const int64_t object = !one.keepsObject ? -1 : id == first ? 9001 : 9002;
      EXPECT_EQ(object, c.scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=" + std::to_string(id)));
      EXPECT_EQ(one.rowError, c.scalar("SELECT error_code FROM tb_LocalInfo WHERE local_id=" + std::to_string(id)));
    }
    notify.reset();
    delete dbs;
  }
}

// The engine replaced a row's queued upload with another row's, queued at
// the path the row's file left (its folder traded names with another): no
// result comes for it, so the row is pending again, from its own path. The
// transfer now at that path is the other row's, and stays; a row that is
// not uploading any more (it had a result meanwhile) is left as it is.
TEST_F(BackupTransfers, AnUploadReplacedByAnotherRowsAtItsOldPathLeavesItsRowPending) {
  auto* dbs = new RecordingDbMgr(root());
  backuptest::RawDb c(root() + "/user/local_C.db");
  c.exec("INSERT INTO tb_LocalInfo(local_id,local_parent,size,type,path,mtime,op_type,remote_id,error_code) VALUES"
         "(10,5,0,0,'C:\\Data\\s1',1,0,500,0),(11,5,0,0,'C:\\Data\\s0',1,0,501,0),"
         "(21,10,2,1,'f.txt',1,4,-1,0),(22,11,2,1,'f.txt',1,4,-1,0),(23,10,2,1,'g.txt',1,0,600,0)");
  auto notify = std::make_shared<BackupTransNotify>(context, *dbs);
  auto replaced = [&](const wchar_t* source, const wchar_t* name) {
    auto row = std::make_shared<st_AsyncTransDetailNode>();
    row->source = source;
    row->parent = L"500";
    row->name = name;
    notify->notifyReplaced(row);
  };
  replaced(L"C:\\Data\\s0\\f.txt", L"f.txt");
  replaced(L"C:\\Data\\s0\\g.txt", L"g.txt");
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return notify->allStored(); }));
  notify->stopWriting();
  const std::string op = "SELECT op_type FROM tb_LocalInfo WHERE local_id=";
  EXPECT_EQ(8, c.scalar(op + "21"));
  EXPECT_EQ(4, c.scalar(op + "22"));
  EXPECT_EQ(0, c.scalar(op + "23"));
  EXPECT_EQ(0, c.scalar("SELECT error_code FROM tb_LocalInfo WHERE local_id=21"));
  {
    std::lock_guard<std::mutex> guard(tasks->lock);
    EXPECT_TRUE(tasks->deletedErrors.empty());
  }
  notify.reset();
  delete dbs;
}

// An upload that ended after the journal gave its file another name or
// folder made a server object under the old name: the row takes it as its
// own, to rename or move it to its place and upload into it, instead of
// uploading a second copy under its new name beside it. A row that holds
// another server object keeps that one, and an upload of no row (a file
// deleted meanwhile) changes nothing.
TEST_F(BackupTransfers, AnUploadEndingAfterItsFileTookAnotherNameOrFolderLeavesItsServerObjectToItsRow) {
  const struct {
    const char* name;
    int64_t folder;       // the row's folder since (10 is the upload's)
    const wchar_t* path;  // the row's name since; null: the file is deleted
    int64_t remoteId;     // the row's server object before the result
    int64_t keptObject;   // the row's server object after it
    int opType;
  } cases[] = {
      {"renamed", 10, L"r17.txt", -1, 9001, BA_OP_UPLOAD | BA_OP_RENAME},
      {"moved", 11, L"f0.txt", -1, 9001, BA_OP_UPLOAD | BA_OP_MOVE},
      {"renamed and moved", 11, L"r18.txt", -1, 9001, BA_OP_UPLOAD | BA_OP_RENAME | BA_OP_MOVE},
      {"holding another object", 10, L"r19.txt", 777, 777, BA_OP_UPLOAD | BA_OP_RENAME},
      {"deleted", 10, nullptr, -1, -1, 0},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    auto* dbs = new RecordingDbMgr(root());
    backuptest::RawDb c(root() + "/user/local_C.db");
    c.exec("DELETE FROM tb_LocalInfo");
    c.exec("INSERT INTO tb_LocalInfo(local_id,local_parent,size,type,path,mtime,op_type,remote_id,error_code) VALUES"
           "(10,5,0,0,'C:\\Data\\s0',1,0,500,0),(11,5,0,0,'C:\\Data\\s1',1,0,501,0),"
           "(20,10,2,1,'f0.txt',1,4," + std::to_string(one.remoteId) + ",0)");
    // The journal, while the upload runs.
    if (one.path == nullptr) {
      std::list<int64_t> ids{20};
      std::list<std::wstring> uploading;
      ASSERT_EQ(0, dbs->c_.deleteNodes(ids, uploading));
    } else {
      BATaskNode changed = backuptest::node(20, one.folder, 1, one.path, 1, 2, 0);
      changed.remoteId = one.remoteId;
      if (one.remoteId != -1) changed.opType = one.folder != 10 ? BA_OP_MOVE | BA_OP_RENAME : BA_OP_RENAME;
      changed.opType |= BA_OP_UPLOAD;
      BATaskNode seen;
      ASSERT_EQ(0, dbs->c_.getNodeByNode(changed, seen));
      ASSERT_EQ(0, dbs->c_.recordChange(changed, seen, BA_OP_UPLOADING));
    }
    auto notify = std::make_shared<BackupTransNotify>(context, *dbs);
    complete(*notify, L"C:\\Data\\s0\\f0.txt", 2, 500, 9001);
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return notify->allStored(); }));
    notify->stopWriting();
    if (one.path != nullptr) {
      EXPECT_EQ(one.keptObject, c.scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=20"));
      EXPECT_EQ(one.opType, c.scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=20"));
    }
    EXPECT_EQ(0, c.scalar("SELECT COUNT(1) FROM tb_LocalInfo WHERE remote_id=9001 AND local_id<>20"));
    notify.reset();
    delete dbs;
  }
}

// The journal or a walk may give a file another name or folder between the
// writer's read of its row for a success and the store (the file renamed
// while its first upload ran), taking the upload back. The server object
// that upload made is still the row's: the row takes it, to rename or move
// it to its place and upload into it. Stored on the row as read, it was
// lost with a row the walk wrote anew, or held by a row renamed without a
// rename to do, and the row went up anew beside it.
TEST_F(BackupTransfers, ASuccessStoredAfterItsFileTookAnotherNameLeavesItsServerObjectToItsRow) {
  const struct {
    const char* name;
    bool walk;            // met by a walk, else the journal
    int64_t folder;       // the row's folder since (10 is the upload's)
    const wchar_t* path;  // the row's name since
    int opType;
  } cases[] = {
      {"renamed, the journal", false, 10, L"r17.txt", BA_OP_UPLOAD | BA_OP_RENAME},
      {"moved, the journal", false, 11, L"f0.txt", BA_OP_UPLOAD | BA_OP_MOVE},
      {"renamed, a walk", true, 10, L"r17.txt", BA_OP_UPLOAD | BA_OP_RENAME},
      {"moved and renamed, a walk", true, 11, L"r18.txt", BA_OP_UPLOAD | BA_OP_RENAME | BA_OP_MOVE},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    auto* dbs = new RecordingDbMgr(root());
    backuptest::RawDb c(root() + "/user/local_C.db");
    c.exec("DELETE FROM tb_LocalInfo");
    c.exec("DELETE FROM tb_TakenBackInfo");
    c.exec(
        "INSERT INTO tb_LocalInfo(local_id,local_parent,size,type,path,mtime,op_type,remote_id,error_code) VALUES"
        "(10,5,0,0,'C:\\Data\\s0',1,0,500,0),(11,5,0,0,'C:\\Data\\s1',1,0,501,0),"
        "(20,10,2,1,'f0.txt',1,4,-1,0)");
    BackupAllLocalDbImpl& db = dbs->c_;
    dbs->c_.beforeStore = [&] {
      BATaskNode changed = backuptest::node(20, one.folder, 1, one.path, 1, 2, BA_OP_UPLOAD);
      if (one.walk) {
        ASSERT_EQ(0, db.markExist(true));
        std::list<BATaskNode> met{changed};
        ASSERT_EQ(0, db.addNodes(met, {}));
      } else {
        BATaskNode seen;
        ASSERT_EQ(0, db.getNodeByNode(changed, seen));
        ASSERT_EQ(0, db.recordChange(changed, seen, BA_OP_UPLOADING));
      }
    };
    auto notify = std::make_shared<BackupTransNotify>(context, *dbs);
    complete(*notify, L"C:\\Data\\s0\\f0.txt", 2, 500, 9001);
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return notify->allStored(); }));
    notify->stopWriting();
    EXPECT_EQ(9001, c.scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=20"));
    EXPECT_EQ(one.opType, c.scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=20") & ~BA_OP_UNSEEN);
    EXPECT_EQ(0, c.scalar("SELECT COUNT(1) FROM tb_TakenBackInfo"));
    notify.reset();
    delete dbs;
  }
}

// The engine retries no backup transfer: a failure that asks for another
// attempt (its message, or a configured code) puts the file back in the
// run's queue, as it is now, up to RetryTaskTimes times in a row; then it
// fails where the user sees it. Other failures are final at once. A refusal
// of the server (a configured code) is tried again only once the delay of
// the file's failures in a row has passed since it came (the retries' pace:
// RetryTaskInterval after the first, growing): its row stays uploading
// until then. Sent again at once, the attempts were all spent within a
// moment.
TEST_F(BackupTransfers, AFailureWorthAnotherAttemptQueuesTheFileAgainABoundedNumberOfTimes) {
  static platform::ManualClock clock;  // outlives any thread that read it
  vendrel::test::FrozenClock freeze(clock);
  auto* dbs = new RecordingDbMgr(root());
  backuptest::RawDb c(root() + "/user/local_C.db");
  c.exec("INSERT INTO tb_LocalInfo(local_id,local_parent,size,type,path,mtime,op_type,remote_id,error_code) VALUES"
         "(10,5,0,0,'C:\\Data',1,0,500,0),(11,10,5,1,'changed.txt',1,4,-1,0),(12,10,5,1,'refused.txt',1,4,-1,0),"
         "(13,10,5,1,'unreadable.txt',1,4,-1,0)");
  const Configure configure = context->getConfigureMgr()->getConfigureCopy();
  const int times = std::max(configure.retryTaskTimes, 1);
  const uint64_t interval = static_cast<uint64_t>(configure.retryTaskInterval);
  ASSERT_GT(interval, 1u);
  auto notify = std::make_shared<BackupTransNotify>(context, *dbs);
  auto row = [&](int id, const char* column) {
    return c.scalar(std::string("SELECT ") + column + " FROM tb_LocalInfo WHERE local_id=" + std::to_string(id));
  };
  // The `attempt`-th failed upload of a file; a refusal waits for its
  // attempt, and the clock is moved to just before it is due, then to it.
  // Returns the stored code.
  auto fail = [&](int id, const std::wstring& name, int error, const std::string& message, int attempt) {
    c.exec("UPDATE tb_LocalInfo SET op_type=4 WHERE local_id=" + std::to_string(id));  // queued by the uploader
    complete(*notify, L"C:\\Data\\" + name, 5, 500, 0, error, message);
    if (vendrel::test::waitUntil([&] { return notify->waitingStill() == 1 || row(id, "op_type") != 4; }) &&
        notify->waitingStill() == 1) {
      clock.advance(BackupRetryPace::delayMs(static_cast<uint32_t>(interval), attempt) - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the writer looks every 100 ms
      EXPECT_EQ(4, row(id, "op_type")) << "queued again before its attempt was due";
      clock.advance(1);
      EXPECT_TRUE(vendrel::test::waitUntil([&] {
        clock.advance(50);  // the writer's own wait between its looks
        return row(id, "op_type") != 4;
      }));
    }
    EXPECT_TRUE(vendrel::test::waitUntil([&] { return row(id, "op_type") != 4; }));
    return row(id, "error_code");
  };
  struct Case {
    int id;
    const wchar_t* name;
    int error;
    const char* message;
    int attempts;  // failures until the code is stored
    bool waits;    // the attempt waits for the interval
  };
  const Case cases[] = {
      {11, L"changed.txt", RC_FILE_CHANGED, "retry task", times + 1, false},  // asked for another attempt
      {12, L"refused.txt", -1500, "", times + 1, true},                       // a configured code
      {13, L"unreadable.txt", 5, "", 1, false},                               // final
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    for (int attempt = 1; attempt < k.attempts; ++attempt) {
      const uint64_t before = clock.tickMs();
      EXPECT_EQ(0, fail(k.id, k.name, k.error, k.message, attempt)) << attempt;
      EXPECT_EQ(8, row(k.id, "op_type"));  // pending in this run
      EXPECT_EQ(k.waits,
                clock.tickMs() - before >= BackupRetryPace::delayMs(static_cast<uint32_t>(interval), attempt))
          << attempt;
    }
    const uint64_t before = clock.tickMs();
    EXPECT_EQ(k.error, fail(k.id, k.name, k.error, k.message, k.attempts));
    EXPECT_EQ(before, clock.tickMs());  // the last failure is stored at once
  }
  {
    std::lock_guard<std::mutex> guard(tasks->lock);
    EXPECT_EQ(static_cast<size_t>(2 * times), tasks->deletedErrors.size());  // the engine's failed rows of the retries
  }
  // A failure after the stored one, or after a success, starts a new count.
  EXPECT_EQ(0, fail(11, L"changed.txt", RC_FILE_CHANGED, "retry task", 1));
  c.exec("UPDATE tb_LocalInfo SET op_type=4 WHERE local_id=11");
  complete(*notify, L"C:\\Data\\changed.txt", 5, 500, 9001);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return row(11, "remote_id") == 9001; }));
  for (int attempt = 1; attempt <= times; ++attempt)
    EXPECT_EQ(0, fail(11, L"changed.txt", RC_FILE_CHANGED, "retry task", attempt));
  notify->stopWriting();
  notify.reset();
  delete dbs;
}

// A file written to while it was sent ("file changed", or "read failed")
// goes up again only once its size and change time held still for a second
// of the clock, and its attempts count per settled state: the same state
// failing again uses them up, a new one (the user saved again) starts anew.
// The same state failing again (the file is busy: another program holds
// it) waits, besides, for the delay of its failures in that state, from the
// failure: held still, it went again a second later, and its attempts were
// spent within moments.
TEST_F(BackupTransfers, AFileChangedWhileSentGoesAgainOnceStillWithAttemptsPerSettledChange) {
  static platform::ManualClock clock;  // outlives any thread that read it
  vendrel::test::FrozenClock freeze(clock);
  const std::string file = root() + "/Data/busy.txt";
  std::filesystem::create_directories(root() + "/Data");
  std::string content = "first";
  vendrel::test::writeFile(file, content);
  const std::string busy = std::to_string(fileIdOf(L"C:\\Data\\busy.txt"));  // a row's id is its file's
  auto* dbs = new RecordingDbMgr(root());
  backuptest::RawDb c(root() + "/user/local_C.db");
  c.exec("INSERT INTO tb_LocalInfo(local_id,local_parent,size,type,path,mtime,op_type,remote_id,error_code) VALUES"
         "(10,5,0,0,'C:\\Data',1,0,500,0),(" + busy + ",10,5,1,'busy.txt',1,4,-1,0)");
  const Configure configure = context->getConfigureMgr()->getConfigureCopy();
  const int times = std::max(configure.retryTaskTimes, 1);
  const uint32_t interval = static_cast<uint32_t>(configure.retryTaskInterval);
  auto notify = std::make_shared<BackupTransNotify>(context, *dbs);
  auto opType = [&] { return c.scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=" + busy); };
  // One failed upload of a file whose state failed `repeats` times before;
  // the clock moves while the writer decides. Returns the stored code (0:
  // queued again).
  auto fail = [&](int code, int repeats) {
    c.exec("UPDATE tb_LocalInfo SET op_type=4 WHERE local_id=" + busy);  // queued by the uploader
    const uint64_t failedAt = clock.tickMs();
    complete(*notify, L"C:\\Data\\busy.txt", 5, 500, 0, code, code == RC_FILE_CHANGED ? "retry task" : "");
    const uint64_t delay = repeats > 0 ? BackupRetryPace::delayMs(interval, repeats) : 0;
    if (delay > 0) {
      EXPECT_TRUE(vendrel::test::waitUntil([&] { return notify->waitingStill() == 1; }));
      clock.advance(delay - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the writer looks every 100 ms
      EXPECT_EQ(4, opType()) << "queued again before its delay passed";
    }
    EXPECT_TRUE(vendrel::test::waitUntil([&] {
      clock.advance(50);
      return opType() != 4;
    }));
    EXPECT_GE(clock.tickMs() - failedAt, delay);
    return c.scalar("SELECT error_code FROM tb_LocalInfo WHERE local_id=" + busy);
  };

  // Still being written after the failure: the file waits until it held still.
  c.exec("UPDATE tb_LocalInfo SET op_type=4 WHERE local_id=" + busy);
  complete(*notify, L"C:\\Data\\busy.txt", 5, 500, 0, RC_FILE_CHANGED, "retry task");
  uint64_t lastWrite = 0;
  for (int write = 0; write < 10; ++write) {
    content += " and more";
    vendrel::test::writeFile(file, content);
    lastWrite = clock.tickMs();
    clock.advance(200);
    EXPECT_EQ(4, opType()) << write;  // not sent while it changes
  }
  ASSERT_TRUE(vendrel::test::waitUntil([&] {
    clock.advance(50);
    return opType() != 4;
  }));
  EXPECT_EQ(8, opType());  // pending in this run
  EXPECT_GE(clock.tickMs() - lastWrite, 1000u);
  // Queued again with the size it settled in: announced with the size the
  // row had before, every attempt would find the file changed at once.
  EXPECT_EQ(static_cast<long long>(content.size()), c.scalar("SELECT size FROM tb_LocalInfo WHERE local_id=" + busy));
  EXPECT_NE(1, c.scalar("SELECT mtime FROM tb_LocalInfo WHERE local_id=" + busy));

  // The same state failing again uses up the attempts, each after the
  // delay of the failures before...
  for (int attempt = 2; attempt <= times; ++attempt) EXPECT_EQ(0, fail(RC_LOCAL_READ_FAILED, attempt - 1)) << attempt;
  // ...a new save is a new change with attempts of its own...
  vendrel::test::writeFile(file, content + ", saved again");
  for (int attempt = 1; attempt <= times; ++attempt) EXPECT_EQ(0, fail(RC_FILE_CHANGED, attempt - 1)) << attempt;
  // ...and once they are used up, the failure stands.
  EXPECT_EQ(RC_FILE_CHANGED, fail(RC_FILE_CHANGED, 0));
  notify->stopWriting();
  notify.reset();
  delete dbs;
}

// Files changed while they were sent wait for themselves, not on the
// writer: other results are stored meanwhile (the clock here stands still
// until the test moves it), several changed files settle together, and one
// that never holds still goes again once the bound is reached. A waiting
// file is work not done: its row stays uploading and the results count as
// not all stored; a stop leaves it so, with its failed transfer, for the
// next run.
TEST_F(BackupTransfers, FilesWaitingToHoldStillHoldUpNoOtherResult) {
  static platform::ManualClock clock;  // outlives any thread that read it
  vendrel::test::FrozenClock freeze(clock);
  std::filesystem::create_directories(root() + "/Data");
  const std::string busy = root() + "/Data/busy.txt";
  std::string content = "first";
  vendrel::test::writeFile(busy, content);
  vendrel::test::writeFile(root() + "/Data/saved.txt", "saved");
  // A row's id is its file's.
  const int64_t busyId = fileIdOf(L"C:\\Data\\busy.txt");
  const int64_t savedId = fileIdOf(L"C:\\Data\\saved.txt");
  const std::string busyRow = std::to_string(busyId);
  const std::string savedRow = std::to_string(savedId);
  auto* dbs = new RecordingDbMgr(root());
  backuptest::RawDb c(root() + "/user/local_C.db");
  c.exec("INSERT INTO tb_LocalInfo(local_id,local_parent,size,type,path,mtime,op_type,remote_id,error_code) VALUES"
         "(10,5,0,0,'C:\\Data',1,0,500,0),(" + busyRow + ",10,5,1,'busy.txt',1,4,-1,0),(" + savedRow + ",10,5,1,'saved.txt',1,4,-1,0),"
         "(13,10,5,1,'calm.txt',1,4,-1,0)");
  auto notify = std::make_shared<BackupTransNotify>(context, *dbs);
  auto opType = [&](int64_t id) {
    return c.scalar("SELECT op_type FROM tb_LocalInfo WHERE local_id=" + std::to_string(id));
  };
  auto deleted = [&] {
    std::lock_guard<std::mutex> guard(tasks->lock);
    return tasks->deletedErrors.size();
  };
  // The busy file is written to between any two looks of the writer.
  auto keepWriting = [&] {
    content += " and more";
    vendrel::test::writeFile(busy, content);
    clock.advance(100);
  };

  complete(*notify, L"C:\\Data\\busy.txt", 5, 500, 0, RC_FILE_CHANGED, "retry task");
  complete(*notify, L"C:\\Data\\saved.txt", 5, 500, 0, RC_LOCAL_READ_FAILED);
  complete(*notify, L"C:\\Data\\calm.txt", 5, 500, 9003);
  ASSERT_TRUE(
      vendrel::test::waitUntil([&] { return c.scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=13") == 9003; }));
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return notify->waitingStill() == 2; }));
  EXPECT_EQ(4, opType(busyId));
  EXPECT_EQ(4, opType(savedId));
  EXPECT_FALSE(notify->allStored());
  EXPECT_EQ(0u, deleted());

  // The saved file held still: it goes again while the busy one waits on.
  const uint64_t parkedAt = clock.tickMs();
  ASSERT_TRUE(vendrel::test::waitUntil([&] {
    keepWriting();
    return opType(savedId) != 4;
  }));
  EXPECT_EQ(8, opType(savedId));
  EXPECT_GE(clock.tickMs() - parkedAt, 1000u);
  EXPECT_EQ(4, opType(busyId));
  EXPECT_EQ(1u, notify->waitingStill());
  EXPECT_FALSE(notify->allStored());
  // The busy one goes once the bound is reached.
  ASSERT_TRUE(vendrel::test::waitUntil([&] {
    keepWriting();
    return opType(busyId) != 4;
  }));
  EXPECT_EQ(8, opType(busyId));
  EXPECT_GE(clock.tickMs() - parkedAt, 30000u);
  EXPECT_EQ(0, c.scalar("SELECT error_code FROM tb_LocalInfo WHERE local_id=" + busyRow));
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return notify->allStored(); }));
  EXPECT_EQ(2u, deleted());

  // Two files changed together (saved anew: attempts of their own) hold
  // still together: one batch of the writer sends both again.
  vendrel::test::writeFile(busy, content + ", saved again");
  vendrel::test::writeFile(root() + "/Data/saved.txt", "saved again");
  c.exec("UPDATE tb_LocalInfo SET op_type=4 WHERE local_id IN (" + busyRow + "," + savedRow + ")");
  complete(*notify, L"C:\\Data\\busy.txt", 5, 500, 0, RC_FILE_CHANGED, "retry task");
  complete(*notify, L"C:\\Data\\saved.txt", 5, 500, 0, RC_FILE_CHANGED, "retry task");
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return notify->waitingStill() == 2; }));
  std::mutex seenLock;
  std::vector<size_t> waitingAfterBatch;
  notify->setWrittenHook([&] {
    std::lock_guard<std::mutex> guard(seenLock);
    waitingAfterBatch.push_back(notify->waitingStill());
  });
  ASSERT_TRUE(vendrel::test::waitUntil([&] {
    clock.advance(100);
    return opType(busyId) != 4 && opType(savedId) != 4;
  }));
  // The rows are written before the batch's hook runs (the hook may also
  // have seen the batch that parked the second file).
  ASSERT_TRUE(vendrel::test::waitUntil([&] {
    std::lock_guard<std::mutex> guard(seenLock);
    return std::count(waitingAfterBatch.begin(), waitingAfterBatch.end(), 0u) != 0;
  }));
  notify->setWrittenHook(nullptr);
  EXPECT_EQ(8, opType(busyId));
  EXPECT_EQ(8, opType(savedId));
  EXPECT_EQ(0, std::count(waitingAfterBatch.begin(), waitingAfterBatch.end(), 1u));

  // A newer result of a waiting file (its failed transfer resumed) replaces
  // the waiting one.
  c.exec("UPDATE tb_LocalInfo SET op_type=4 WHERE local_id=" + busyRow);
  complete(*notify, L"C:\\Data\\busy.txt", 5, 500, 0, RC_FILE_CHANGED, "retry task");
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return notify->waitingStill() == 1; }));
  complete(*notify, L"C:\\Data\\busy.txt", 5, 500, 0, 5);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return notify->allStored(); }));
  EXPECT_EQ(0u, notify->waitingStill());
  EXPECT_EQ(5, c.scalar("SELECT error_code FROM tb_LocalInfo WHERE local_id=" + busyRow));

  // A stop leaves a waiting file to the next run at once.
  c.exec("UPDATE tb_LocalInfo SET op_type=4 WHERE local_id=" + busyRow);
  complete(*notify, L"C:\\Data\\busy.txt", 5, 500, 0, RC_FILE_CHANGED, "retry task");
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return notify->waitingStill() == 1; }));
  const size_t deletedBefore = deleted();
  notify->stopWriting();
  EXPECT_EQ(4, opType(busyId));
  EXPECT_EQ(deletedBefore, deleted());  // its failed transfer stays in the engine
  notify.reset();
  delete dbs;
}

TEST_F(BackupTransfers, ABatchPreUploadGivesResultsForKnownAndRefusedFiles) {
  FakeBackupMgr mgr;
  BackupAllDbMgrImpl dbs(context, L"C:\\user", 10080);  // nothing is written here
  BackupTransNotify notify(context, dbs);
  notify.setStatusRecord(&mgr.info);
  notify.stopWriting();  // only the status record is looked at here
  auto detail = std::make_shared<st_AsyncTransDetailNode>();
  detail->source = L"C:\\Data\\first.txt";
  detail->parent = L"500";
  FileItem one, two;
  one.name = "first.txt";
  two.name = "second.txt";
  notify.batchPreuploadNotify(detail, {}, {one, two}, {});
  EXPECT_EQ(L"C:\\Data\\second.txt", mgr.info.getCurUpload());
}

// The log of finished runs is checked when the backup starts, like its other
// databases: a damaged one is moved aside and made anew at once, not when a
// run ends.
TEST_F(BackupTransfers, ADamagedLogOfRunsIsFoundWhenTheBackupStarts) {
  vendrel::test::writeFile(root() + "/user/backuplog.db", std::string(8192, '\x5a'));
  BackupAllTaskDb::releaseInstance();
  BackupAllDbMgr::instance = new BackupAllDbMgrImpl(context, L"C:\\user", 10080);
  ASSERT_NE(nullptr, BackupAllMgr::getInstance(context));
  size_t aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root() + "/user")) {
    aside += entry.path().filename().string().rfind("backuplog.db.damaged-", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(1u, aside);
  BackupAllMgr::releaseInstance();
  BackupAllTaskDb::releaseInstance();
}

// The manager is released while transfer threads report progress and
// completions: no report touches the deleted status record, and the writer
// stops before the databases are closed.
TEST_F(BackupTransfers, ReleasingTheManagerWhileResultsArriveIsSafe) {
  for (int round = 0; round < 20; ++round) {
    BackupAllDbMgr::instance = new BackupAllDbMgrImpl(context, L"C:\\user", 10080);
    ASSERT_NE(nullptr, BackupAllMgr::getInstance(context));  // registers its observer
    std::shared_ptr<BackupTransNotify> notify = std::static_pointer_cast<BackupTransNotify>(tasks->registered);
    ASSERT_TRUE(notify);
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
      for (int i = 0; !stop; ++i) {
        progress(*notify, L"C:\\f" + std::to_wstring(i % 7), i, 1);
        complete(*notify, L"C:\\f" + std::to_wstring(i % 5), 1, 1, 1);
      }
    });
    BackupAllMgr::releaseInstance();
    EXPECT_EQ(nullptr, BackupAllMgr::instance_);
    EXPECT_EQ(nullptr, BackupAllDbMgr::instance);
    stop = true;
    reporter.join();
    EXPECT_EQ(0u, notify->queued());               // results after the release are dropped
    EXPECT_EQ(nullptr, BackupAllDbMgr::instance);  // and create no database manager
  }
}

// The backup stops and starts again while an upload runs: the engine
// delivers its result to the observer of the stopped backup (it may even do
// so after the new one registered). The result is stored by the started
// backup: it was dropped, and the row stayed uploading with no transfer to
// end it (or the server object the upload made was known to no row).
TEST_F(BackupTransfers, AResultDeliveredWhileTheBackupIsStoppedIsStoredOnceItStartsAgain) {
  BackupAllDbMgr::instance = new BackupAllDbMgrImpl(context, L"C:\\user", 10080);
  ASSERT_NE(nullptr, BackupAllMgr::getInstance(context));
  std::shared_ptr<BackupTransNotify> stopped = std::static_pointer_cast<BackupTransNotify>(tasks->registered);
  ASSERT_TRUE(stopped);
  ASSERT_NE(nullptr, BackupAllDbMgr::instance->getLocalDb(L"C:\\Data"));  // made on first use
  {
    backuptest::RawDb c(root() + "/user/local_C.db");
    c.exec(
        "INSERT INTO tb_LocalInfo(local_id,local_parent,size,type,path,mtime,op_type,remote_id,error_code) VALUES"
        "(10,5,0,0,'C:\\Data',1,0,500,0),(11,10,5,1,'a.txt',1,4,-1,0),(12,10,5,1,'b.txt',1,4,-1,0)");
  }
  BackupAllMgr::releaseInstance();
  complete(*stopped, L"C:\\Data\\a.txt", 5, 500, 9001);  // while stopped

  BackupAllDbMgr::instance = new BackupAllDbMgrImpl(context, L"C:\\user", 10080);
  ASSERT_NE(nullptr, BackupAllMgr::getInstance(context));
  ASSERT_NE(stopped, tasks->registered);
  complete(*stopped, L"C:\\Data\\b.txt", 5, 500, 9002);  // to the old observer, after the start
  backuptest::RawDb c(root() + "/user/local_C.db");
  EXPECT_TRUE(vendrel::test::waitUntil([&] {
    return c.scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=11") == 9001 &&
           c.scalar("SELECT remote_id FROM tb_LocalInfo WHERE local_id=12") == 9002;
  }));
  EXPECT_EQ(0, c.scalar("SELECT COUNT(0) FROM tb_LocalInfo WHERE (op_type&4)<>0"));
  BackupAllMgr::releaseInstance();
}

}  // namespace
