// The transfer-task manager without running threads: how requests become
// rows, the validation of every entry point, pause/resume/delete on the
// tables, the queries and the work-mode reaction.
#include <filesystem>

#include "common/context/FileObjectId.h"
#include "common/context/WorkModeMgr.h"
#include "common/transfer/TransDataTable.h"
#include "foundation/ResultCodes.h"
#include "tests/common/test_engine_mgr_support.h"
#include "tests/support/RawDb.h"

namespace mgrtest {
namespace {

// Each test gets an initialised engine for user 42, named alice, with no server. Nothing in the
// set-up switches the work mode, so rows stay as the calls under test leave them and can be read
// back at once.
class EngineMgrTest : public EngineFixture {
 protected:
  // The order matters: the base creates the work folder, offlineContext sets the context and user
  // id, and startEngine asks that context for its engine.
  void SetUp() override {
    EngineFixture::SetUp();
    offlineContext();
    startEngine();
  }

  // The type is 1 for a file and 0 for a folder. No size is set here, so a size found in a root
  // row comes from elsewhere.
  FileObjectId localFile(const std::wstring& path, int fileType = 1) {
    FileObjectId id;
    id.localPath = path;
    id.fileType = fileType;
    return id;
  }
  // The owner is the fixture's userId, so this works only after offlineContext has set it. Tests
  // overwrite ownerId to get a bad owner.
  FileObjectId remoteFolder(int64_t id) {
    FileObjectId folder;
    folder.id = id;
    folder.ownerId = userId;
    return folder;
  }
  // Counts rows of the common root table only; backup groups live in a table of their own and do
  // not show up here. The condition is pasted into the SQL as it stands. A missing database gives
  // -1, so an expected 0 also proves that the table file exists.
  long long roots(const std::string& where = "1=1") {
    return query(tableFile("root_table.db"), "SELECT COUNT(*) FROM tb_trans_root WHERE " + where);
  }
  // Gives the first value of a query on the detail database of one group, or -1 when the group has
  // none. A count of 0 therefore differs from a group without a detail table.
  long long detail(const std::wstring& group, const std::string& sql) { return query(detailFile(group), sql); }
};

TEST_F(EngineMgrTest, UploadWritesOneWaitingRootPerGroupAndRefusesBadArguments) {
  // The 1234 bytes on disk return below as the size of the root, although localFile passes no
  // size: upload reads it from the file.
  const std::wstring file = writeLocal("a/one.bin", std::string(1234, 'x'));
  FileObjectId noOwner = remoteFolder(7);
  // An owner of -1 is refused as a bad argument, while 999 further down is a well-formed id that
  // no user has and gives RC_FAILED.
  noOwner.ownerId = -1;
  EXPECT_EQ(RC_INVALID_PARAM, engine->upload(L"g1", localFile(file), noOwner, ATT_Upload));
  EXPECT_EQ(0, roots());

  EXPECT_EQ(0, engine->upload(L"g1", localFile(file), remoteFolder(7), ATT_Upload));
  // Repeating the same request succeeds but adds nothing: the group id identifies the root, so the
  // count stays at one.
  EXPECT_EQ(0, engine->upload(L"g1", localFile(file), remoteFolder(7), ATT_Upload));
  EXPECT_EQ(1, roots());
  std::shared_ptr<st_AsyncTransRootNode> root;
  ASSERT_EQ(0, engine->getTask(L"g1", root));
  EXPECT_EQ(L"one.bin", root->name);
  // The remote parent is passed as a number, 7, and stored as text.
  EXPECT_EQ(L"7", root->parent);
  EXPECT_EQ(1234, root->size);
  EXPECT_EQ(ATS_Waiting, root->status);
  EXPECT_EQ(L"alice", root->userName);
  EXPECT_EQ(userId, root->userId);

  // A folder: its root waits for the scanner and its first detail row is
  // the folder itself.
  std::filesystem::create_directories(nativeOf("tree"));
  ASSERT_EQ(0, engine->upload(L"g2", localFile(winOf("tree"), 0), remoteFolder(7), ATT_Upload));
  ASSERT_EQ(0, engine->getTask(L"g2", root));
  EXPECT_EQ(ROOT_STATUSEX_SCAN, root->statusEx);
  // Here statusEx 2 marks the row as a folder and status 1 as waiting. The count is exactly one
  // because nothing has scanned the folder yet.
  EXPECT_EQ(1, detail(L"g2", "SELECT COUNT(*) FROM tb_trans_detail WHERE statusEx=2 AND status=1"));

  // An unknown owner.
  FileObjectId stranger = remoteFolder(7);
  stranger.ownerId = 999;
  EXPECT_EQ(RC_FAILED, engine->upload(L"g3", localFile(file), stranger, ATT_Upload));
}

// Group ids end up in file names: every entry point refuses one that could
// name something else, before it touches a table.
TEST_F(EngineMgrTest, EveryEntryPointRefusesAGroupIdThatIsNotAPlainName) {
  const std::wstring file = writeLocal("v.bin", "v");
  // Covers a climb out of the folder, a separator, a space, SQL text and a letter outside ASCII.
  // The last id uses only plain letters but is one character over kMaxGroupIdLength, so its length
  // alone must get it refused.
  const std::vector<std::wstring> bad = {L"..\\..\\evil", L"a/b", L"a b", L"x'; DROP TABLE tb_trans_root;--",
                                         L"caf\u00e9", std::wstring(AsyncTaskMgrImpl::kMaxGroupIdLength + 1, L'a')};
  for (const std::wstring& group : bad) {
    SCOPED_TRACE(narrow(group));
    std::shared_ptr<st_AsyncTransRootNode> root;
    std::list<std::shared_ptr<st_AsyncTransDetailNode>> rows;
    std::shared_ptr<st_AsyncTransCompleteNode> done;
    // The history entry point takes the id inside a record, so the bad id is planted there.
    auto complete = std::make_shared<st_AsyncTransCompleteNode>();
    complete->groupId = group;
    // A braced list is evaluated from left to right, so all calls run in this order and the index
    // printed on a failure counts from zero: entry point 9 is pauseTask. The multi-group calls
    // take the id from their parameter records, the batch calls from their first argument. A new
    // entry point that takes a group id belongs in this list.
    const std::vector<int> results = {
        engine->upload(group, localFile(file), remoteFolder(7), ATT_Upload),
        engine->download(group, remoteFolder(9), localFile(winOf("")), 1, ATT_Download),
        engine->uploads({uploadParam(group, file, 1, 1, 7)}, ATT_Upload, userId),
        engine->downloads({downloadParam(group, 9, L"n", 1, 1, winOf(""))}, ATT_Download, userId),
        engine->downloadsback({downloadParam(group, 9, L"n", 1, 1, winOf(""))}, ATT_Download, userId),
        engine->beginAddAsyncTasks(group, userId, ATT_Upload),
        engine->addAsyncUploadTasks(group, {uploadParam(L"", file, 1, 1, 7)}),
        engine->addAsyncDownloadTasks(group, {downloadParam(L"", 9, L"n", 1, 1, winOf(""))}),
        engine->endAddAsyncTasks(group, ATT_Upload),
        engine->pauseTask(group),
        engine->resumeTask(group),
        engine->deleteTask(group),
        engine->getTask(group, root),
        engine->getDetailTasksCount(group, 31),
        engine->getErrorTasks(group, rows, nullptr),
        engine->getErrorTasksCount(group),
        engine->deleteErrorTask(group, file),
        engine->deleteHistoricalTask(group),
        engine->getHistoricalTask(group, done),
        engine->addHistoricalTask(complete),
        engine->deleteTasks(group, {file}),
    };
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(RC_INVALID_PARAM, results[i]) << "entry point " << i;
  }
  // query gives -1 for a missing file, so these zeros show tables that exist and are empty, even
  // after the id that carries a DROP TABLE.
  EXPECT_EQ(0, roots());
  EXPECT_EQ(0, query(tableFile("complete_table.db"), "SELECT COUNT(*) FROM tb_trans_complete"));
  std::error_code error;
  // Either outcome is fine: the details folder was never made, or it holds nothing. The overloads
  // with an error code keep a missing folder from throwing.
  EXPECT_TRUE(!std::filesystem::exists(tableFile("details"), error) ||
              std::filesystem::is_empty(tableFile("details"), error));
  EXPECT_FALSE(std::filesystem::exists(native(L"C:\\evil.db")));
}

TEST_F(EngineMgrTest, MultiGroupAddsWriteAllRootsOrNone) {
  // An empty list is a success with nothing to do, even with a user id of 0. With a record in the
  // list, -1 is a bad argument and the unknown user 999 a failure.
  EXPECT_EQ(0, engine->uploads({}, ATT_Upload, 0));
  EXPECT_EQ(RC_INVALID_PARAM, engine->uploads({uploadParam(L"u1", L"C:\\x", 1, 1, 7)}, ATT_Upload, -1));
  EXPECT_EQ(RC_FAILED, engine->uploads({uploadParam(L"u1", L"C:\\x", 1, 1, 7)}, ATT_Upload, 999));

  // Neither path exists on the disk. Unlike the single upload, this call accepts the type and size
  // given in the records, here a file of 10 bytes and a folder.
  ASSERT_EQ(0, engine->uploads({uploadParam(L"u1", L"C:\\x\\f.bin", 1, 10, 7),
                                uploadParam(L"u2", L"C:\\x\\dir", 0, 0, 7)},
                               ATT_Upload, userId));
  EXPECT_EQ(2, roots());
  // The folder group gets the same mark on its root as a single folder upload, and a detail table
  // whose one row is the folder itself.
  EXPECT_EQ(1, roots("groupId='u2' AND statusEx=2"));
  EXPECT_EQ(1, detail(L"u2", "SELECT COUNT(*) FROM tb_trans_detail"));

  // A group that exists already fails the whole call: no root of it is
  // written, the detail table made for its folder stays until the next init.
  EXPECT_NE(0, engine->uploads({uploadParam(L"u3", L"C:\\x\\d3", 0, 0, 7), uploadParam(L"u1", L"C:\\x\\f", 1, 1, 7)},
                               ATT_Upload, userId));
  // Still only u1 and u2. The record of u3 was good and came first, yet its root is missing too,
  // which shows that the roots are written together.
  EXPECT_EQ(2, roots());
  EXPECT_TRUE(std::filesystem::exists(detailFile(L"u3")));
  // The next init compares detail tables with roots: u3 has a table but no root and loses it,
  // while u2 has both and keeps its table.
  engine->uninit();
  ASSERT_EQ(0, engine->init());
  EXPECT_FALSE(std::filesystem::exists(detailFile(L"u3")));
  EXPECT_TRUE(std::filesystem::exists(detailFile(L"u2")));
}

// A source added again while its earlier transfer failed (kept as failed,
// for a retry) replaces that transfer: it waits to run afresh, and a batch
// of small files that comes with it has a row that carries its
// pre-upload, whatever the failed rows of that folder carried.
TEST_F(EngineMgrTest, AFailedSourceAddedAgainWaitsToRunAfresh) {
  ASSERT_EQ(0, engine->beginAddAsyncTasks(L"b1", userId, ATT_Upload));
  ASSERT_EQ(0, engine->addAsyncUploadTasks(L"b1", {uploadParam(L"", L"C:\\p\\a.txt", 1, 100, 7),
                                                   uploadParam(L"", L"C:\\p\\b.txt", 1, 100, 7)}));
  {
    // The inner block ends the raw connection before the engine writes to the same database again.
    vendrel::test::RawDb raw(detailFile(L"b1"));
    // There is no condition, so both rows become failed (status 16), including the one that
    // carries the pre-upload of the first batch.
    raw.exec("UPDATE tb_trans_detail SET status=16, errorCode=-9023");
  }
  ASSERT_EQ(0, engine->addAsyncUploadTasks(L"b1", {uploadParam(L"", L"C:\\p\\b.txt", 1, 100, 7),
                                                   uploadParam(L"", L"C:\\p\\c.txt", 1, 100, 7)}));
  // Three rows, not four: a.txt stays failed, b.txt is replaced and c.txt is new.
  EXPECT_EQ(3, detail(L"b1", "SELECT COUNT(*) FROM tb_trans_detail"));
  // This reads the status itself, not a count: 1 means that b.txt is waiting again instead of
  // keeping the 16 of its failed row.
  EXPECT_EQ(1, detail(L"b1", "SELECT status FROM tb_trans_detail WHERE source='C:\\p\\b.txt'"));
  // The bit 8 of statusEx marks the row that carries the pre-upload for its batch. Exactly one of
  // the waiting rows b.txt and c.txt must have it; with none, the new batch would have no carrier.
  EXPECT_EQ(1, detail(L"b1", "SELECT COUNT(*) FROM tb_trans_detail WHERE status=1 AND (statusEx&8)<>0"));
  // The failed row, retried, runs alone: one batch for the folder still.
  ASSERT_EQ(0, engine->resumeTask(L"b1"));
  // The resume turns a.txt back to waiting as well, so all three rows now wait.
  EXPECT_EQ(3, detail(L"b1", "SELECT COUNT(*) FROM tb_trans_detail WHERE status=1"));
  // This count has no status condition. If a.txt was the carrier of the first batch, it must have
  // given up the bit, or the folder would now have two carriers.
  EXPECT_EQ(1, detail(L"b1", "SELECT COUNT(*) FROM tb_trans_detail WHERE (statusEx&8)<>0"));
}

// Deleting the error entry of a source deletes only a failed row: a row
// queued at that source since the failure was read is another transfer.
TEST_F(EngineMgrTest, DeletingTheErrorOfASourceLeavesARowQueuedThereSince) {
  ASSERT_EQ(0, engine->beginAddAsyncTasks(L"e1", userId, ATT_Upload));
  ASSERT_EQ(0, engine->addAsyncUploadTasks(L"e1", {uploadParam(L"", L"C:\\p\\a.txt", 1, 100, 7),
                                                   uploadParam(L"", L"C:\\p\\b.txt", 1, 100, 7)}));
  {
    vendrel::test::RawDb raw(detailFile(L"e1"));
    // Only a.txt fails; b.txt stays waiting and stands for the row queued since.
    raw.exec("UPDATE tb_trans_detail SET status=16, errorCode=-9023 WHERE source='C:\\p\\a.txt'");
  }
  ASSERT_EQ(0, engine->deleteErrorTask(L"e1", L"C:\\p\\a.txt"));
  // Asking to delete a row that has not failed is no error: the call returns 0 and leaves the row,
  // as the status 1 below shows.
  ASSERT_EQ(0, engine->deleteErrorTask(L"e1", L"C:\\p\\b.txt"));
  EXPECT_EQ(0, detail(L"e1", "SELECT COUNT(*) FROM tb_trans_detail WHERE source='C:\\p\\a.txt'"));
  EXPECT_EQ(1, detail(L"e1", "SELECT status FROM tb_trans_detail WHERE source='C:\\p\\b.txt'"));
}

TEST_F(EngineMgrTest, DownloadsMarkPreviewAndEditKindsInTheUserName) {
  // The last argument of each record is the download kind. Kind 1 keeps the name of the user,
  // while 2 and 3 put a fixed marker in its place in the root row.
  ASSERT_EQ(0, engine->downloads({downloadParam(L"k1", 11, L"a.doc", 1, 5, winOf(""), 1),
                                  downloadParam(L"k2", 12, L"b.doc", 1, 5, winOf(""), 2),
                                  downloadParam(L"k3", 13, L"c.doc", 1, 5, winOf(""), 3)},
                                 ATT_Download, userId));
  // The kind is 3 again, but downloadsback does not apply the marker, so k4 is expected to carry
  // alice like k1.
  ASSERT_EQ(0, engine->downloadsback({downloadParam(L"k4", 14, L"d.doc", 1, 5, winOf(""), 3)}, ATT_Download, userId));
  const std::vector<std::pair<std::wstring, std::wstring>> expected = {
      {L"k1", L"alice"}, {L"k2", L"PDF_TEST"}, {L"k3", L"EDIT_TEST"}, {L"k4", L"alice"}};
  for (const auto& e : expected) {
    std::shared_ptr<st_AsyncTransRootNode> root;
    ASSERT_EQ(0, engine->getTask(e.first, root));
    EXPECT_EQ(e.second, root->userName) << narrow(e.first);
    EXPECT_EQ(ATT_Download, root->type);
  }
}

TEST_F(EngineMgrTest, BatchAddsMarkTheVirtualParentAndReplaceARepeatedSource) {
  ASSERT_EQ(0, engine->beginAddAsyncTasks(L"b1", userId, ATT_Upload));
  // Opening a batch writes the root at once, with statusEx 4 for a group still being filled,
  // before any file is added.
  EXPECT_EQ(1, roots("groupId='b1' AND statusEx=4 AND status=1"));
  // One row for each class of source: 10 KiB, 200 MiB, 1 MiB and a folder. In that order they get
  // statusEx 8, 0, 1 and 2. The small file has the bit 8 because it is the only one of its batch
  // and so carries the pre-upload itself.
  ASSERT_EQ(0, engine->addAsyncUploadTasks(L"b1", {uploadParam(L"", L"C:\\p\\small.txt", 1, 10240, 7),
                                                   uploadParam(L"", L"C:\\p\\large.iso", 1, 209715200, 7),
                                                   uploadParam(L"", L"C:\\p\\mid.bin", 1, 1048576, 7),
                                                   uploadParam(L"", L"C:\\p\\sub", 0, 0, 7)}));
  const std::string statusEx = "SELECT statusEx FROM tb_trans_detail WHERE source=";
  EXPECT_EQ(8, detail(L"b1", statusEx + "'C:\\p\\small.txt'"));
  EXPECT_EQ(0, detail(L"b1", statusEx + "'C:\\p\\large.iso'"));
  EXPECT_EQ(1, detail(L"b1", statusEx + "'C:\\p\\mid.bin'"));
  EXPECT_EQ(2, detail(L"b1", statusEx + "'C:\\p\\sub'"));

  // The same source again replaces its row.
  ASSERT_EQ(0, engine->addAsyncUploadTasks(L"b1", {uploadParam(L"", L"C:\\p\\mid.bin", 1, 2048, 7)}));
  // Five records were added in two calls, but the source is the key of a row, so four rows remain
  // and mid.bin has its new size of 2048.
  EXPECT_EQ(4, detail(L"b1", "SELECT COUNT(*) FROM tb_trans_detail"));
  EXPECT_EQ(2048, detail(L"b1", "SELECT size FROM tb_trans_detail WHERE source='C:\\p\\mid.bin'"));

  ASSERT_EQ(0, engine->endAddAsyncTasks(L"b1", ATT_Upload));
  // Closing the batch clears the mark 4, which leaves an ordinary root.
  EXPECT_EQ(1, roots("groupId='b1' AND statusEx=0"));
  // Opening the group again marks it as being filled and waiting.
  ASSERT_EQ(0, engine->pauseTask(L"b1"));
  EXPECT_EQ(1, roots("groupId='b1' AND status=8"));
  // Unlike uploads, which fails on a known group id, this call accepts one. It also lifts the
  // pause: status 8 becomes 1.
  ASSERT_EQ(0, engine->beginAddAsyncTasks(L"b1", userId, ATT_Upload));
  EXPECT_EQ(1, roots("groupId='b1' AND statusEx=4 AND status=1"));

  EXPECT_EQ(RC_INVALID_PARAM, engine->beginAddAsyncTasks(L"", userId, ATT_Upload));
  EXPECT_EQ(RC_INVALID_PARAM, engine->beginAddAsyncTasks(L"b2", -1, ATT_Upload));
  // Nothing to add is a success, even for a group whose opening was just refused.
  EXPECT_EQ(0, engine->addAsyncUploadTasks(L"b2", {}));
  // The group b3 was never opened, yet its rows are written: adding makes the detail table itself.
  // The source of a download row is the remote id as text, hence the search for '6'.
  ASSERT_EQ(0, engine->addAsyncDownloadTasks(L"b3", {downloadParam(L"", 5, L"f", 1, 3, winOf("")),
                                                     downloadParam(L"", 6, L"d", 0, 0, winOf(""))}));
  EXPECT_EQ(2, detail(L"b3", "SELECT statusEx FROM tb_trans_detail WHERE source='6'"));
}

TEST_F(EngineMgrTest, ResumeAndDeleteWorkOnRootsAndDetailTables) {
  const std::wstring file = writeLocal("r/one.bin", "abc");
  ASSERT_EQ(0, engine->upload(L"single", localFile(file), remoteFolder(7), ATT_Upload));
  ASSERT_EQ(0, engine->upload(L"tree", localFile(winOf("r"), 0), remoteFolder(7), ATT_Upload));
  // This overload takes a type instead of a group id and pauses both uploads in one call.
  ASSERT_EQ(0, engine->pauseTask(ATT_Upload));
  EXPECT_EQ(2, roots("status=8"));

  // Resuming a single-file group touches only its root row.
  ASSERT_EQ(0, engine->resumeTask(L"single"));
  EXPECT_EQ(1, roots("groupId='single' AND status=1"));
  // A single-file group has its whole state in the root row. Resuming it must not create a detail
  // table as a side effect.
  EXPECT_FALSE(std::filesystem::exists(detailFile(L"single")));

  {
    vendrel::test::RawDb db(detailFile(L"tree"));
    // The only row of the group, the folder itself, is set to failed while its root is paused, so
    // the next resume has to change both tables.
    db.exec("UPDATE tb_trans_detail SET status=16");
  }
  // Resuming by type wakes the paused root of tree and turns its failed row back to waiting. The
  // group single was waiting already and stays so, which makes two.
  ASSERT_EQ(0, engine->resumeTask(ATT_Upload));
  EXPECT_EQ(2, roots("status=1"));
  EXPECT_EQ(1, detail(L"tree", "SELECT COUNT(*) FROM tb_trans_detail WHERE status=1"));

  ASSERT_EQ(0, engine->deleteTask(L"tree"));
  EXPECT_EQ(0, roots("groupId='tree'"));
  // The detail database goes with the root, file included, so that a later group of the same id
  // starts empty.
  EXPECT_FALSE(std::filesystem::exists(detailFile(L"tree")));
  EXPECT_EQ(RC_FAILED, engine->resumeTask(L""));

  ASSERT_EQ(0, engine->upload(L"tree2", localFile(winOf("r"), 0), remoteFolder(7), ATT_Upload));
  ASSERT_EQ(0, engine->downloads({downloadParam(L"dl", 5, L"x", 1, 3, winOf(""))}, ATT_Download, userId));
  // Deleting by type takes single and tree2 and leaves the download dl, the one root counted next.
  ASSERT_EQ(0, engine->deleteTask(ATT_Upload));
  EXPECT_EQ(1, roots());
  EXPECT_FALSE(std::filesystem::exists(detailFile(L"tree2")));
}

// Deleting a download group removes what its unfinished files left beside
// their targets, in a single-file group and in a folder group.
TEST_F(EngineMgrTest, DeletingADownloadGroupRemovesItsTemporaryFiles) {
  ASSERT_EQ(0, engine->downloads({downloadParam(L"d1", 501, L"big.bin", 1, 9, winOf("dl"))}, ATT_Download, userId));
  ASSERT_EQ(0, engine->downloads({downloadParam(L"d2", 600, L"tree", 0, 0, winOf("dl"))}, ATT_Download, userId));
  ASSERT_EQ(0, engine->addAsyncDownloadTasks(L"d2", {downloadParam(L"", 601, L"in.bin", 1, 4, winOf("dl/tree"))}));
  // A temporary file is named from the group id and the source, which for a download is the remote
  // id as text, and lies in the folder of its target. These names must match those the engine
  // builds, or the checks below would look at the wrong files.
  const std::string single = nativeOf("dl/~vd" + TransDataTable::uniqueId(L"d1", L"501") + ".download");
  const std::string inTree = nativeOf("dl/tree/~vd" + TransDataTable::uniqueId(L"d2", L"601") + ".download");
  const std::string other = nativeOf("dl/keep.txt");
  // Named from the data table's old key by an earlier build.
  const std::string earlier = nativeOf("dl/~vd" + TransDataTable::legacyUniqueId(L"d1", L"501") + ".download");
  writeLocal("dl/~vd" + TransDataTable::legacyUniqueId(L"d1", L"501") + ".download", "part");
  writeLocal("dl/~vd" + TransDataTable::uniqueId(L"d1", L"501") + ".download", "part");
  writeLocal("dl/tree/~vd" + TransDataTable::uniqueId(L"d2", L"601") + ".download", "part");
  writeLocal("dl/keep.txt", "keep");

  // Only d1 is deleted here. Its file goes under both the current and the older name, while the
  // file of d2 has to survive until the delete by type.
  ASSERT_EQ(0, engine->deleteTask(L"d1"));
  EXPECT_FALSE(std::filesystem::exists(single));
  EXPECT_FALSE(std::filesystem::exists(earlier));
  EXPECT_TRUE(std::filesystem::exists(inTree));
  // The temporary file of d2 lies in dl/tree, the folder given in the detail row of 601 and not in
  // the root, so the clean-up has to read the detail table before it is removed.
  ASSERT_EQ(0, engine->deleteTask(ATT_Download));
  EXPECT_FALSE(std::filesystem::exists(inTree));
  EXPECT_TRUE(std::filesystem::exists(other));
}

// Deleting a group, by id, by type or as a failed single file, removes the
// resumable states of its files (block plans, upload addresses); states of
// other groups stay, and so do those of an id still queued in the other root
// table.
TEST_F(EngineMgrTest, DeletingAGroupRemovesItsDataRows) {
  const std::wstring file = writeLocal("d/one.bin", "abc");
  // All four groups upload the same file, so only the group id tells their states apart. A
  // clean-up by source would also hit the group other.
  for (const wchar_t* group : {L"single", L"failed", L"both", L"other"})
    ASSERT_EQ(0, engine->upload(group, localFile(file), remoteFolder(7), ATT_Upload));
  ASSERT_EQ(0, engine->upload(L"tree", localFile(winOf("d"), 0), remoteFolder(7), ATT_Upload));
  // The id both is accepted a second time because a backup goes to the other root table. From here
  // on two roots share one id.
  ASSERT_EQ(0, engine->upload(L"both", localFile(file), remoteFolder(7), ATT_BackupAll));
  ASSERT_EQ(0, engine->downloads({downloadParam(L"dl", 5, L"x", 1, 3, winOf("dl"))}, ATT_Download, userId));
  const std::string data = tableFile("data_table.db");
  {
    vendrel::test::RawDb db(data);
    // The two sources of tree are not in its detail table, which holds only the folder. They go
    // only if the states are removed by group id and not row by row.
    const std::pair<const wchar_t*, const wchar_t*> states[] = {
        {L"single", file.c_str()}, {L"failed", file.c_str()}, {L"both", file.c_str()},
        {L"other", file.c_str()},  {L"tree", L"C:\\x\\1"},   {L"tree", L"C:\\x\\2"},
        {L"dl", L"5"},
    };
    for (const auto& [group, source] : states) {
      // The unique id is built from group and source just as the engine does it. The texts are
      // pasted between quotes, so no source here may contain one.
      db.exec("INSERT INTO tb_trans_data(uniqueId,groupId,source,blockNum,mtime,algorithm) VALUES('" +
              TransDataTable::uniqueId(group, source) + "','" + narrow(group) + "','" + narrow(source) + "',0,0,1)");
    }
  }
  auto statesOf = [&](const char* group) {
    return query(data, std::string("SELECT COUNT(*) FROM tb_trans_data WHERE groupId='") + group + "'");
  };

  ASSERT_EQ(0, engine->deleteTask(L"single"));
  EXPECT_EQ(0, statesOf("single"));
  ASSERT_EQ(0, engine->deleteTask(L"tree"));
  EXPECT_EQ(0, statesOf("tree"));
  // For a single-file group, deleting the error entry deletes the group, and its states go with
  // it.
  ASSERT_EQ(0, engine->deleteErrorTask(L"failed", file));
  EXPECT_EQ(0, statesOf("failed"));
  ASSERT_EQ(0, engine->deleteTask(ATT_Download));
  EXPECT_EQ(0, statesOf("dl"));
  // The backup's row of "both" goes; the upload of that id still uses its state.
  ASSERT_EQ(0, engine->deleteTask(L"both"));
  // One call removes one of the two roots. As the upload root is still there, the shared state
  // must stay, or that upload could not be resumed.
  EXPECT_EQ(1, roots("groupId='both'"));
  EXPECT_EQ(1, statesOf("both"));
  EXPECT_EQ(1, statesOf("other"));
}

TEST_F(EngineMgrTest, QueriesReadTheTablesWithoutCreatingAnything) {
  std::shared_ptr<st_AsyncTransRootNode> root;
  EXPECT_EQ(RC_FAILED, engine->getTask(L"", root));
  EXPECT_EQ(RC_TASK_NOT_FOUND, engine->getTask(L"nobody", root));
  std::list<std::shared_ptr<st_AsyncTransRootNode>> listed;
  // A type without groups reports RC_TASK_NOT_FOUND instead of success with an empty list.
  EXPECT_EQ(RC_TASK_NOT_FOUND, engine->getTasks(ATT_Upload, listed, nullptr));

  const std::wstring file = writeLocal("q/one.bin", "abc");
  ASSERT_EQ(0, engine->upload(L"s1", localFile(file), remoteFolder(7), ATT_Upload));
  ASSERT_EQ(0, engine->downloads({downloadParam(L"s2", 5, L"x", 1, 3, winOf(""))}, ATT_Download, userId));
  ASSERT_EQ(0, engine->pauseTask(L"s2"));

  // A waiting single-file group is its own one error-list entry.
  std::list<std::shared_ptr<st_AsyncTransDetailNode>> errors;
  ASSERT_EQ(0, engine->getErrorTasks(L"s1", errors, nullptr));
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(ATS_Waiting, errors.front()->status);
  EXPECT_EQ(file, errors.front()->source);
  // The entry is made from the root row, since this group has no detail row, and it carries that
  // root with it.
  ASSERT_TRUE(errors.front()->rootNode);

  // No detail table: counts say so and none is created.
  EXPECT_EQ(RC_TASK_NOT_FOUND, engine->getDetailTasksCount(L"s1", 31));
  EXPECT_EQ(RC_TASK_NOT_FOUND, engine->getErrorTasksCount(L"s1"));
  EXPECT_FALSE(std::filesystem::exists(detailFile(L"s1")));

  int status = 0;
  ASSERT_EQ(0, engine->getTaskStatus(ATT_Upload | ATT_Download, &status));
  // The status is a union over all matching groups: s1 waits and s2 is paused, so both bits are
  // set.
  EXPECT_EQ(ATS_Waiting | ATS_Paused, status);
  EXPECT_EQ(2, engine->getTasksCount(ATT_Upload | ATT_Download));
  TaskPage page;
  // With two groups, skipping one and taking at most one leaves exactly one entry.
  page.offset = 1;
  page.limit = 1;
  ASSERT_EQ(0, engine->getTasks(ATT_Upload | ATT_Download, listed, &page));
  EXPECT_EQ(1u, listed.size());

  EXPECT_EQ(RC_INVALID_PARAM, engine->deleteTasks(L"s1", {}));
  // The source is right, but s1 has no detail table from which a row could be deleted, so the call
  // fails and the group stays.
  EXPECT_EQ(RC_FAILED, engine->deleteTasks(L"s1", {file}));

  // Deleting the error entry of a single-file group deletes the group.
  ASSERT_EQ(0, engine->deleteErrorTask(L"s1", L"whatever"));
  EXPECT_EQ(RC_TASK_NOT_FOUND, engine->getTask(L"s1", root));
}

TEST_F(EngineMgrTest, HistoricalListIsNewestFirstAndHidesOtherTypes) {
  // The test moves the time itself, so the order of the history does not depend on how fast the
  // rows are written.
  platform::ManualClock& clock = manualClock();
  const std::vector<std::pair<std::wstring, int>> rows = {{L"h1", ATT_Upload}, {L"h2", ATT_BackupAll}, {L"h3", ATT_Download}};
  for (const auto& row : rows) {
    auto node = std::make_shared<st_AsyncTransCompleteNode>();
    node->groupId = row.first;
    node->type = row.second;
    ASSERT_EQ(0, engine->addHistoricalTask(node));
    // Each row is added at a later time than the one before. With equal times, newest first would
    // have no defined order.
    clock.advance(5000);
  }
  std::list<std::shared_ptr<st_AsyncTransCompleteNode>> listed;
  // Offset 0 with a limit of -1 asks for the whole list.
  TaskPage all{0, -1};
  ASSERT_EQ(0, engine->getHistoricalTasks(listed, &all));
  std::vector<std::wstring> order;
  for (const auto& node : listed) order.push_back(node->groupId);
  // The backup h2 is left out although it is stored: the query by id right below finds it.
  EXPECT_EQ((std::vector<std::wstring>{L"h3", L"h1"}), order);

  std::shared_ptr<st_AsyncTransCompleteNode> one;
  ASSERT_EQ(0, engine->getHistoricalTask(L"h2", one));
  ASSERT_EQ(0, engine->deleteHistoricalTask(L"h3"));
  // Without an id the call clears only what the list shows. That removes h1, while the hidden h2
  // is still found at the end.
  ASSERT_EQ(0, engine->deleteHistoricalTask());
  listed.clear();
  EXPECT_EQ(RC_TASK_NOT_FOUND, engine->getHistoricalTasks(listed, &all));
  EXPECT_EQ(0, engine->getHistoricalTask(L"h2", one));
}

TEST_F(EngineMgrTest, WorkModeReactionAcceptsOnlineAndOfflineOnly) {
  EXPECT_EQ(RC_INVALID_PARAM, engine->changeWorkMode(WorkMode_Error));
  EXPECT_EQ(RC_INVALID_PARAM, engine->changeWorkMode(WorkMode_Pause));
  EXPECT_EQ(0, engine->changeWorkMode(WorkMode_Online));
  EXPECT_EQ(0, engine->changeWorkMode(WorkMode_Offline));
  EXPECT_EQ(0, engine->uninit());
  // After uninit even a valid mode is refused; the init that follows makes the same engine object
  // usable again.
  EXPECT_EQ(RC_FAILED, engine->changeWorkMode(WorkMode_Online));
  // The engine is the own space's work-mode listener: going online through
  // the work-mode manager asks it.
  ASSERT_EQ(0, engine->init());
  setWorkMode(WorkMode_Online);
  EXPECT_EQ(WorkMode_Online, context->getWorkmodeMgr()->getWorkMode());
}

// Without its backup table the engine still goes online and runs uploads
// and downloads from the common table.
TEST_F(EngineMgrTest, AFailedBackupTableDoesNotKeepTheEngineOffline) {
  // The engine has to let go of its databases before one of them is replaced on the disk.
  engine->uninit();
  std::filesystem::remove(tableFile("backup_root_table.db"));
  // A folder under the name of the database cannot be opened as one, which makes exactly this
  // table fail while the others open normally.
  std::filesystem::create_directories(tableFile("backup_root_table.db"));
  ASSERT_EQ(0, engine->init());
  EXPECT_EQ(0, engine->changeWorkMode(WorkMode_Online));
  EXPECT_EQ(0, engine->changeWorkMode(WorkMode_Offline));
  EXPECT_EQ(0, engine->uploads({uploadParam(L"n1", writeLocal("n1.bin", "n"), 1, 1, 7)}, ATT_Upload, userId));
  // Only the backup type needs the missing table, so this call fails while the same kind of
  // request for an ordinary upload succeeds just above.
  EXPECT_EQ(RC_FAILED, engine->uploads({uploadParam(L"n2", writeLocal("n2.bin", "n"), 1, 1, 7)}, ATT_BackupAll,
                                       userId));
  EXPECT_TRUE(allLogText().find("get root table of backup failed.") != std::string::npos);
}

}  // namespace
}  // namespace mgrtest
