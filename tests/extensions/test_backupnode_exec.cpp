// Node execution against the fake cloud server: remote folders of the root,
// the drives and plain folders, the chain of folders down to a selection,
// folder batches of uploads, renames, moves, existence checks and the repair
// of the errors the server and the transfers report.
#include "tests/extensions/test_backupnode_exec_support.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <list>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "extensions/backup/BackupRetryPace.h"
#include "extensions/backup/BackupTransNotify.h"
#include "foundation/ResultCodes.h"
#include "platform/ManualClock.h"

namespace {

using namespace backupexectest;

class NodeExec : public ExecFixture {
 protected:
  // A folder row below `parent` with a remote folder created by backup().
  BATaskNode addCreatedFolder(int64_t parent, const std::string& rest) {
    BATaskNode node;
    node.localId = makeFolder(rest);
    node.localParent = parent;
    node.type = BA_NODE_FOLDER;
    node.path = winPath(rest);
    node.opType = BA_OP_FOLDER;
    EXPECT_EQ(0, db().addNode(node));
    local->backup(&db(), node);
    EXPECT_EQ(0, node.errorCode);
    EXPECT_NE(-1, node.remoteId);
    return row(node.localId);
  }
  // A pending file row (name only) of the folder `parent`.
  BATaskNode addPendingFile(const BATaskNode& parent, const std::string& name, const std::string& content = "x") {
    vendrel::test::writeFile(native(parent.path + L"\\" + Utility::utf8ToWide(name)), content);
    BATaskNode node;
    node.localId = BackupAll::getIdByPath(context, parent.path + L"\\" + Utility::utf8ToWide(name));
    node.localParent = parent.localId;
    node.type = BA_NODE_FILE;
    node.path = Utility::utf8ToWide(name);
    node.size = static_cast<int64_t>(content.size());
    node.opType = BA_OP_UPLOAD;
    EXPECT_EQ(0, db().addNode(node));
    return node;
  }
  // A pass as the uploader makes it: a node handed back as it was handed
  // over made no progress and is left for the next one. `afterEach` runs
  // after each node's execution. Returns the nodes handed out, at most 64 (a
  // pass that does not end).
  template <class AfterEach>
  int uploaderPass(AfterEach afterEach) {
    std::set<int64_t> skipped;
    BATaskNode last;
    int handed = 0;
    for (BATaskNode next; handed < 64 && db().getNextNodeExcept(next, skipped) == 0;) {
      if (handed > 0 && next.localId == last.localId && next.opType == last.opType &&
          next.errorCode == last.errorCode && next.remoteId == last.remoteId && next.path == last.path) {
        skipped.insert(next.localId);
        continue;
      }
      last = next;
      ++handed;
      local->backup(&db(), next);
      afterEach();
    }
    return handed;
  }
  // The chain down to C:\Data; returns the row of C:\Data.
  BATaskNode dataFolder() {
    makeBackupRoot();
    makeFolder("Data/Sub");
    int64_t parent = -1;
    EXPECT_EQ(0, local->buildPathFromRoot(L"C:\\Data\\Sub", parent));
    return row(parent);
  }
  // A new process: new database objects and a new uploader on the same files.
  void restart() {
    local.reset();
    delete BackupAllDbMgr::releaseInstance();
    BackupAllTaskDb::releaseInstance();
    BackupAllDbMgr::instance = new BackupAllDbMgrImpl(context, L"C:\\user", 10080);
    local.reset(BackupAllLocalFile::create(context));
  }
  // Backs up the rows that have work, as the uploader's passes take them.
  void runPasses() {
    for (int pass = 0; pass < 8; ++pass) {
      BATaskNode next;
      if (db().getNextNode(next) != 0) break;
      local->backup(&db(), next);
    }
  }
  // The names of the server folder `parent`'s children.
  std::set<std::string> childNames(int64_t parent) {
    std::set<std::string> found;
    for (const devserver::StoredNode& child : seed().children(userId, parent)) found.insert(child.name);
    return found;
  }
  std::vector<std::wstring> batchSources(size_t index) {
    std::vector<std::wstring> sources;
    std::lock_guard<std::mutex> guard(tasks->lock);
    if (index < tasks->uploadBatches.size())
      for (const auto& param : tasks->uploadBatches[index]) sources.push_back(param->localPath);
    return sources;
  }
};

// An upload queued before its folder traded places with another read the
// other folder's file at its path, and its server file holds that file's
// content. Made for a row that had no server file, the server file is the
// upload's alone: it goes, and the row goes up anew (a row deleted before
// going up again would leave another file's content on the server, as a
// kept copy). A server file that holds more than that upload (a kept item
// that got a version) stays, as the row's, which uploads into it again.
TEST_F(NodeExec, AnUploadThatReadAnotherFileRemovesTheServerFileOnlyWhenItMadeItAlone) {
  namespace fs = std::filesystem;
  const BATaskNode data = dataFolder();
  for (int versions : {1, 2}) {
    SCOPED_TRACE(versions);
    const std::string one = "Data/a" + std::to_string(versions);
    const std::string other = "Data/b" + std::to_string(versions);
    const BATaskNode first = addCreatedFolder(data.localId, one);
    const BATaskNode second = addCreatedFolder(data.localId, other);
    const BATaskNode mine = addPendingFile(first, "f.txt", "mine");
    addPendingFile(second, "f.txt", "theirs");
    ASSERT_EQ(0, db().updateSubFilesOp(first.localId, {L"f.txt"}));  // queued
    fs::rename(root() + "/" + one, root() + "/Data/tmp");
    fs::rename(root() + "/" + other, root() + "/" + one);
    fs::rename(root() + "/Data/tmp", root() + "/" + other);
    const int64_t made = seed().addFile(userId, first.remoteId, "f.txt", "theirs");
    if (versions > 1) seed().changeNode(made, [&](devserver::StoredNode& node) { node.versions = versions; });

    auto notify = std::make_shared<BackupTransNotify>(context, *BackupAllDbMgr::instance);
    FakeTransTask task(first.path + L"\\f.txt", 6);
    FakeTransmit transmit(&task);
    transmit.complete();
    FILE_DIR_INFO localInfo, remote;
    remote.parent = first.remoteId;
    remote.id = made;
    notify->notify(&transmit, localInfo, remote);
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return notify->allStored(); }));
    notify->stopWriting();
    const BATaskNode after = row(mine.localId);
    EXPECT_EQ(BA_OP_UPLOAD, after.opType);
    EXPECT_EQ(versions == 1 ? 0 : made, seed().node(made).id);
    EXPECT_EQ(versions == 1 ? -1 : made, after.remoteId);
  }
}

// An upload the server took whose answer never came (the service was
// stopped or killed while it waited for it) fails when the engine takes it
// up again, and the file was renamed meanwhile. The row the upload was
// queued for takes the server file the upload made, which takes the new
// name, instead of uploading anew beside it: whether the journal renamed
// the row before the failure came (the failure finds no row of the old
// name) or after (a walk or a read of the journal that came later: the
// failure finds the row under the old name, with no server file, and the
// old path empty or holding another file, the other one of a swap). With
// another file there, the failure announces that file's size (the engine
// read it before it gave up): the row's size tells the upload's. A file of
// that name the upload cannot have made (another size, more than one
// version, or a row's) stays where it is.
TEST_F(NodeExec, AnUploadTheServerTookBeforeItFailedIsKeptByItsRowRenamedSince) {
  const BATaskNode data = dataFolder();
  struct Case {
    const char* what;
    std::string serverContent;
    int versions;
    bool kept;
  };
  const Case cases[] = {
      {"made by the upload", "the content", 1, true},
      {"another size", "another content", 1, false},
      {"more versions", "the content", 2, false},
  };
  enum class When { kRenamedFirst, kRenamedAfter, kSwappedFirst, kSwappedAfter };
  const char* const whens[] = {", renamed before the failure", ", renamed after it",
                               ", another file at its path, renamed before the failure",
                               ", another file at its path after it"};
  int number = 0;
  for (const When when : {When::kRenamedFirst, When::kRenamedAfter, When::kSwappedFirst, When::kSwappedAfter}) {
    const bool renamedFirst = when == When::kRenamedFirst || when == When::kSwappedFirst;
    const bool swapped = when == When::kSwappedFirst || when == When::kSwappedAfter;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + whens[static_cast<int>(when)]);
      const std::string sent = "sent" + std::to_string(++number) + ".txt";
      const std::string renamed = "renamed" + std::to_string(number) + ".txt";
      BATaskNode file = addPendingFile(data, sent, "the content");
      file.opType = BA_OP_UPLOADING;  // queued, its answer lost
      ASSERT_EQ(0, db().updateExInfo(file));
      std::filesystem::rename(native(data.path + L"\\" + Utility::utf8ToWide(sent)),
                              native(data.path + L"\\" + Utility::utf8ToWide(renamed)));
      if (swapped)
        vendrel::test::writeFile(native(data.path + L"\\" + Utility::utf8ToWide(sent)), "the other file here");
      // The journal's record of the rename: a row with a server file is to
      // rename it, one without goes up under the new name.
      auto recordRename = [&] {
        const BATaskNode stored = row(file.localId);
        BATaskNode moved = stored;
        moved.path = Utility::utf8ToWide(renamed);
        moved.opType = stored.remoteId != -1 ? BA_OP_RENAME : BA_OP_UPLOAD;
        ASSERT_EQ(0, db().recordChange(moved, stored, stored.opType & BA_OP_UPLOADING));
      };
      if (renamedFirst) recordRename();
      const int64_t made = seed().addFile(userId, data.remoteId, sent, c.serverContent);
      if (c.versions > 1) seed().changeNode(made, [&](devserver::StoredNode& node) { node.versions = c.versions; });

      auto notify = std::make_shared<BackupTransNotify>(context, *BackupAllDbMgr::instance);
      // A transfer taken up again that meets another file at its path
      // announces that file's size before it fails.
      FakeTransTask task(data.path + L"\\" + Utility::utf8ToWide(sent), swapped ? 19 : 11);
      task.SetErrorCode(swapped ? RC_FILE_CHANGED : 2);  // not the row's file, or none
      FakeTransmit transmit(&task);
      transmit.complete();
      FILE_DIR_INFO localInfo, remote;
      remote.parent = data.remoteId;
      notify->notify(&transmit, localInfo, remote);
      ASSERT_TRUE(vendrel::test::waitUntil([&] { return notify->allStored(); }));
      notify->stopWriting();
      EXPECT_EQ(c.kept ? made : -1, row(file.localId).remoteId);
      if (!renamedFirst) recordRename();
      if (!c.kept) continue;
      runPasses();
      EXPECT_EQ(renamed, seed().node(made).name);
      EXPECT_EQ(made, row(file.localId).remoteId);
    }
  }
}

TEST_F(NodeExec, CreateRemoteFolderNamesTheRootTheDrivesAndFolders) {
  sys->filter.nameEndWith = L".tmp|.bak";
  const int64_t rootId = makeBackupRoot(L"MyPC");
  devserver::StoredNode stored = seed().node(rootId);
  EXPECT_EQ("MyPC", stored.name);
  EXPECT_EQ(0, stored.parent);
  EXPECT_EQ("computer", stored.extraType);

  BATaskNode drive;
  drive.path = L"C:";
  ASSERT_EQ(0, local->createRemoteFolder(rootId, drive));
  stored = seed().node(drive.remoteId);
  EXPECT_EQ("C", stored.name);
  EXPECT_EQ(rootId, stored.parent);
  EXPECT_EQ("disk", stored.extraType);

  BATaskNode folder;
  folder.path = L"C:\\Data";
  ASSERT_EQ(0, local->createRemoteFolder(drive.remoteId, folder));
  stored = seed().node(folder.remoteId);
  EXPECT_EQ("Data", stored.name);
  EXPECT_EQ("", stored.extraType);
  // The same folder again merges with the existing one.
  BATaskNode again;
  again.path = L"C:\\Data";
  ASSERT_EQ(0, local->createRemoteFolder(drive.remoteId, again));
  EXPECT_EQ(folder.remoteId, again.remoteId);

  // A drive folder without a ":" is refused and the node left alone.
  BATaskNode bad;
  bad.path = L"X";
  EXPECT_EQ(RC_INVALID_PARAM, local->createRemoteFolder(rootId, bad));
  EXPECT_EQ(-1, bad.remoteId);
  EXPECT_EQ(0, bad.errorCode);

  // A name of the server's system filter never reaches the server.
  BATaskNode filtered;
  filtered.path = L"C:\\Data\\cache.tmp";
  EXPECT_EQ(RC_NAME_FILTERED, local->createRemoteFolder(folder.remoteId, filtered));
  EXPECT_EQ(RC_NAME_FILTERED, filtered.errorCode);
  EXPECT_EQ(0, seed().childNamed(userId, folder.remoteId, "cache.tmp"));

  // A file holding the name: 409.
  seed().addFile(userId, folder.remoteId, "Taken", "abc");
  BATaskNode taken;
  taken.path = L"C:\\Data\\Taken";
  EXPECT_EQ(RC_NAME_CONFLICT, local->createRemoteFolder(folder.remoteId, taken));

  // A parent the server does not know: its own "NoSuchParent", or a bare 404.
  BATaskNode orphan;
  orphan.path = L"C:\\Data\\Orphan";
  EXPECT_EQ(RC_NO_SUCH_PARENT, local->createRemoteFolder(987654321, orphan));
  devserver::ScriptedReply notFound;
  notFound.status = 404;
  notFound.body = R"({"code":"NotFound","message":"gone"})";
  server->script({"POST", "/ufm/api/v1/folders/*", devserver::MatchKind::Glob}, notFound, 1);
  EXPECT_EQ(RC_PARENT_MISSING, local->createRemoteFolder(folder.remoteId, orphan));
  EXPECT_EQ(RC_PARENT_MISSING, orphan.errorCode);
}

TEST_F(NodeExec, BuildPathFromRootCreatesTheDriveAndTheFoldersAboveTheSelection) {
  const int64_t rootId = makeBackupRoot();
  const int64_t a = makeFolder("A");
  const int64_t b = makeFolder("A/B");
  const int64_t sel = makeFolder("A/B/Sel");
  int64_t parent = -1;
  ASSERT_EQ(0, local->buildPathFromRoot(L"C:\\A\\B\\Sel", parent));
  EXPECT_EQ(b, parent);

  BATaskNode drive = row(kRootId);
  EXPECT_EQ(L"C:", drive.path);
  EXPECT_EQ(BA_OP_EXCLUDED, drive.opType);
  EXPECT_EQ(seed().childNamed(userId, rootId, "C"), drive.remoteId);
  BATaskNode rowA = row(a), rowB = row(b);
  EXPECT_EQ(BA_OP_EXCLUDED, rowA.opType);
  EXPECT_EQ(kRootId, rowA.localParent);
  EXPECT_EQ(seed().childNamed(userId, drive.remoteId, "A"), rowA.remoteId);
  EXPECT_EQ(BA_OP_EXCLUDED, rowB.opType);
  EXPECT_EQ(a, rowB.localParent);
  EXPECT_EQ(seed().childNamed(userId, rowA.remoteId, "B"), rowB.remoteId);
  BATaskNode none;
  EXPECT_EQ(RC_TASK_NOT_FOUND, db().getNodeById(sel, none));
  EXPECT_EQ(0, seed().childNamed(userId, rowB.remoteId, "Sel"));

  // A second build finds everything in place.
  parent = -1;
  ASSERT_EQ(0, local->buildPathFromRoot(L"C:\\A\\B\\Sel", parent));
  EXPECT_EQ(b, parent);
  EXPECT_EQ(rowB.remoteId, row(b).remoteId);

  // A folder on the way that does not exist locally fails the build.
  EXPECT_EQ(-1, local->buildPathFromRoot(L"C:\\Missing\\Sel", parent));
}

TEST_F(NodeExec, SelectingADriveRootCreatesTheRootNodeIncluded) {
  makeBackupRoot();
  int64_t parent = -1;
  ASSERT_EQ(0, local->buildPathFromRoot(L"C:\\", parent));
  EXPECT_EQ(kRootId, parent);
  EXPECT_EQ(BA_OP_NONE, row(kRootId).opType);
}

TEST_F(NodeExec, FolderBatchQueuesThePendingFilesAndFailsFilteredOnes) {
  sys->filter.nameEndWith = L".tmp";
  BATaskNode data = dataFolder();
  BATaskNode sub = addCreatedFolder(data.localId, "Data/Work");
  EXPECT_EQ(BA_OP_NONE, sub.opType);
  EXPECT_EQ(seed().childNamed(userId, data.remoteId, "Work"), sub.remoteId);

  BATaskNode a = addPendingFile(sub, "a.txt");
  BATaskNode b = addPendingFile(sub, "b.txt");
  BATaskNode c = addPendingFile(sub, "c.tmp");
  local->backup(&db(), a);
  ASSERT_EQ(1u, tasks->uploadBatches.size());
  EXPECT_EQ(kBackupGroup, tasks->uploadGroup);
  EXPECT_EQ((std::vector<std::wstring>{L"C:\\Data\\Work\\a.txt", L"C:\\Data\\Work\\b.txt"}), batchSources(0));
  EXPECT_EQ(sub.remoteId, tasks->uploadBatches[0].front()->remoteParentId);
  EXPECT_EQ(BA_OP_UPLOADING, row(a.localId).opType);
  EXPECT_EQ(BA_OP_UPLOADING, row(b.localId).opType);
  BATaskNode failed = row(c.localId);
  EXPECT_EQ(BA_OP_UPLOAD, failed.opType);
  EXPECT_EQ(RC_NAME_FILTERED, failed.errorCode);
  // Nothing is left for the uploader.
  BATaskNode next;
  EXPECT_EQ(RC_TASK_NOT_FOUND, db().getNextNode(next));
}

// An upload can end, and its result be stored, before the call that queues
// it returns: the result must stand (the file done, not left uploading for
// ever). A batch the engine refuses leaves its files pending.
TEST_F(NodeExec, AnUploadEndingBeforeItsQueueingReturnsStaysDone) {
  BATaskNode data = dataFolder();
  BATaskNode sub = addCreatedFolder(data.localId, "Data/Work");
  BATaskNode a = addPendingFile(sub, "a.txt");
  tasks->onUpload = [&] {
    std::wstring parentPath;
    int64_t fileId = -1;
    const int64_t rowId = db().getRowId(sub.remoteId, L"a.txt", parentPath, false, fileId);
    ASSERT_GT(rowId, 0);
    ASSERT_EQ(0, db().updateUploadInfo({{rowId, 4242}}, 0));
  };
  local->backup(&db(), a);
  ASSERT_EQ(1u, tasks->uploadBatches.size());
  EXPECT_EQ(BA_OP_NONE, row(a.localId).opType);
  EXPECT_EQ(4242, row(a.localId).remoteId);
  EXPECT_EQ(0, db().getUploadingCnt());

  tasks->onUpload = nullptr;
  tasks->uploadResult = -1;
  BATaskNode b = addPendingFile(sub, "b.txt");
  local->backup(&db(), b);
  EXPECT_EQ(BA_OP_UPLOAD, row(b.localId).opType);
  EXPECT_EQ(0, db().getUploadingCnt());
}

TEST_F(NodeExec, AFullyFilteredBatchQueuesNothingAndFailsEveryFile) {
  sys->filter.nameEndWith = L".tmp";
  BATaskNode data = dataFolder();
  BATaskNode sub = addCreatedFolder(data.localId, "Data/Cache");
  BATaskNode x = addPendingFile(sub, "x.tmp");
  BATaskNode y = addPendingFile(sub, "y.tmp");
  local->backup(&db(), x);
  ASSERT_EQ(1u, tasks->uploadBatches.size());
  EXPECT_TRUE(tasks->uploadBatches[0].empty());
  EXPECT_EQ(RC_NAME_FILTERED, row(x.localId).errorCode);
  EXPECT_EQ(RC_NAME_FILTERED, row(y.localId).errorCode);
}

TEST_F(NodeExec, RenameAndMoveFollowTheLocalChanges) {
  sys->filter.nameEndWith = L".tmp";
  BATaskNode data = dataFolder();
  BATaskNode x = addCreatedFolder(data.localId, "Data/X");
  BATaskNode y = addCreatedFolder(data.localId, "Data/Y");

  x.path = L"C:\\Data\\X2";
  x.opType = BA_OP_RENAME;
  ASSERT_EQ(0, db().updateNode(x));
  local->backup(&db(), x);
  EXPECT_EQ("X2", seed().node(x.remoteId).name);
  EXPECT_EQ(BA_OP_NONE, row(x.localId).opType);

  y.localParent = x.localId;
  y.path = L"C:\\Data\\X2\\Y";
  y.opType = BA_OP_MOVE;
  ASSERT_EQ(0, db().updateNode(y));
  local->backup(&db(), y);
  EXPECT_EQ(x.remoteId, seed().node(y.remoteId).parent);
  EXPECT_EQ(BA_OP_NONE, row(y.localId).opType);

  // A new name that the system filter refuses keeps the rename pending.
  y.path = L"C:\\Data\\X2\\y.tmp";
  y.opType = BA_OP_RENAME;
  ASSERT_EQ(0, db().updateNode(y));
  local->backup(&db(), y);
  BATaskNode refused = row(y.localId);
  EXPECT_EQ(RC_NAME_FILTERED, refused.errorCode);
  EXPECT_EQ(BA_OP_RENAME, refused.opType);
  EXPECT_EQ("Y", seed().node(y.remoteId).name);
}

TEST_F(NodeExec, ARenameOntoANameKeptByADeletedItemMovesThatItemToAFreeName) {
  // The server keeps W, deleted here; Z is renamed to W. Z's server folder
  // takes the name with what it holds; the kept W stays, under a free name.
  BATaskNode data = dataFolder();
  BATaskNode z = addCreatedFolder(data.localId, "Data/Z");
  const int64_t existing = seed().addFolder(userId, data.remoteId, "W");
  z.path = L"C:\\Data\\W";
  z.opType = BA_OP_RENAME;
  ASSERT_EQ(0, db().updateNode(z));
  local->backup(&db(), z);
  BATaskNode stored = row(z.localId);
  EXPECT_EQ(0, stored.errorCode);
  EXPECT_EQ(BA_OP_NONE, stored.opType);
  EXPECT_EQ(z.remoteId, stored.remoteId);
  EXPECT_EQ(z.remoteId, seed().childNamed(userId, data.remoteId, "W"));
  EXPECT_NE(existing, stored.remoteId);
}

// A folder renamed onto a name that a server folder no row holds keeps:
// one with nothing below it but folders no row holds (made for a folder
// deleted here before its content went up) is removed, so that no empty
// folder is left under a free name; one that holds a kept file, or an object
// a row of the volume still has, goes whole to a free name.
TEST_F(NodeExec, ARenameOntoAnEmptyFolderNoRowHoldsRemovesItAndKeepsAnyOtherWhole) {
  const BATaskNode data = dataFolder();
  enum class Below { kNothing, kEmptyFolders, kKeptFile, kLiveFolder };
  const struct {
    Below below;
    bool removed;
  } cases[] = {{Below::kNothing, true},
               {Below::kEmptyFolders, true},
               {Below::kKeptFile, false},
               {Below::kLiveFolder, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string name = "W" + std::to_string(n);
    BATaskNode z = addCreatedFolder(data.localId, "Data/Z" + std::to_string(n));
    ++n;
    const int64_t holder = seed().addFolder(userId, data.remoteId, name);
    int64_t below = -1;
    if (c.below == Below::kEmptyFolders) {
      below = seed().addFolder(userId, holder, "s0");
      seed().addFolder(userId, below, "s1");
      seed().addFolder(userId, holder, "s2");
    } else if (c.below == Below::kKeptFile) {
      const int64_t sub = seed().addFolder(userId, holder, "s0");
      below = seed().addFile(userId, sub, "f.txt", "kept");
    } else if (c.below == Below::kLiveFolder) {
      BATaskNode live = addCreatedFolder(data.localId, "Data/L" + name);
      ASSERT_TRUE(seed().changeNode(live.remoteId, [&](devserver::StoredNode& s) { s.parent = holder; }));
      below = live.remoteId;
    }
    z.path = winPath("Data/" + name);
    z.opType = BA_OP_RENAME;
    ASSERT_EQ(0, db().updateNode(z));
    local->backup(&db(), z);
    const BATaskNode stored = row(z.localId);
    EXPECT_EQ(0, stored.errorCode);
    EXPECT_EQ(BA_OP_NONE, stored.opType);
    EXPECT_EQ(z.remoteId, seed().childNamed(userId, data.remoteId, name));
    if (c.removed) {
      EXPECT_EQ(0, seed().node(holder).id);
      for (const std::string& child : childNames(data.remoteId)) EXPECT_EQ(std::string::npos, child.find('('));
    } else {
      // Under a free name, with what it held.
      const devserver::StoredNode aside = seed().node(holder);
      EXPECT_EQ(data.remoteId, aside.parent);
      EXPECT_EQ(0u, aside.name.rfind(name + "(", 0)) << aside.name;
      EXPECT_NE(0, seed().node(below).id);
    }
  }
}

// A folder S deleted here and a new folder that took its name: the new one's
// creation sets S's server folder aside while S's row is still there (the
// journal's record of the deletion not read yet). Once that row is gone, a
// pass removes the server folder when it keeps nothing, and leaves it,
// under its free name, when it keeps a file of S.
// Also when the service stopped in between: the list of folders set aside is
// the volume database's.
TEST_F(NodeExec, AFolderSetAsideIsRemovedOnceNoRowHasItAndItKeepsNothing) {
  namespace fs = std::filesystem;
  const BATaskNode data = dataFolder();
  for (const auto& [keepsFile, restarted] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(std::string(keepsFile ? "keeps a file" : "keeps nothing") + (restarted ? ", restarted" : ""));
    const std::string name = std::string(keepsFile ? "K" : "S") + (restarted ? "r" : "");
    const BATaskNode gone = addCreatedFolder(data.localId, "Data/" + name);
    const int64_t inside = seed().addFolder(userId, gone.remoteId, "in");
    if (keepsFile) seed().addFile(userId, inside, "f.txt", "kept");
    BATaskNode fresh;
    fresh.localId = makeFolder("Data/new" + name);
    fs::remove_all(root() + "/Data/" + name);
    fs::rename(root() + "/Data/new" + name, root() + "/Data/" + name);
    fresh.localParent = data.localId;
    fresh.type = BA_NODE_FOLDER;
    fresh.path = winPath("Data/" + name);
    fresh.opType = BA_OP_FOLDER;
    ASSERT_EQ(0, db().addNode(fresh));
    local->backup(&db(), fresh);
    const BATaskNode made = row(fresh.localId);
    ASSERT_EQ(0, made.errorCode);
    ASSERT_NE(gone.remoteId, made.remoteId);
    EXPECT_EQ(made.remoteId, seed().childNamed(userId, data.remoteId, name));
    const std::string aside = seed().node(gone.remoteId).name;
    EXPECT_EQ(0u, aside.rfind(name + "(", 0)) << aside;

    // Its row still has it: it stays.
    local->settleNameClashes(&db());
    EXPECT_EQ(aside, seed().node(gone.remoteId).name);

    if (restarted) restart();
    std::list<int64_t> ids{gone.localId};
    std::list<std::wstring> uploading;
    ASSERT_EQ(0, db().deleteNodes(ids, uploading));
    local->settleNameClashes(&db());
    if (keepsFile) {
      EXPECT_EQ(aside, seed().node(gone.remoteId).name);
      EXPECT_EQ(data.remoteId, seed().node(gone.remoteId).parent);
      EXPECT_NE(0, seed().node(inside).id);
    } else {
      EXPECT_EQ(0, seed().node(gone.remoteId).id);
      EXPECT_EQ(0, seed().node(inside).id);
    }
    EXPECT_EQ(made.remoteId, seed().childNamed(userId, data.remoteId, name));
  }
}

// Two files that traded names here through a third one: the first rename
// sets the other file's server file aside to a free name, to be renamed
// again by its row. That row may lose it before it does: written anew (the
// journal or a walk met the file as a new one, and it went up anew), or gone
// with its file. A server file set aside for a row ends taken back by a row
// at its name, or removed; only one whose row went stays, under its free
// name, as a kept copy of a file deleted here. Also when the service
// stopped in between: what was set aside is in the volume database.
TEST_F(NodeExec, AFileSetAsideForASwapEndsTakenBackByItsRowOrRemoved) {
  namespace fs = std::filesystem;
  const BATaskNode data = dataFolder();
  enum class Then { kRenamesItBack, kWrittenAnew, kWrittenAnewAfterRestart, kGone };
  int n = 0;
  for (const Then then : {Then::kRenamesItBack, Then::kWrittenAnew, Then::kWrittenAnewAfterRestart, Then::kGone}) {
    SCOPED_TRACE(n);
    const std::string home = "Data/w" + std::to_string(n++);
    const BATaskNode folder = addCreatedFolder(data.localId, home);
    BATaskNode a = addPendingFile(folder, "f0.txt", "content of a");
    BATaskNode b = addPendingFile(folder, "f2.txt", "content of b");
    a.remoteId = seed().addFile(userId, folder.remoteId, "f0.txt", "content of a");
    b.remoteId = seed().addFile(userId, folder.remoteId, "f2.txt", "content of b");
    const std::string here = root() + "/" + home + "/";
    fs::rename(here + "f0.txt", here + "tmp");
    fs::rename(here + "f2.txt", here + "f0.txt");
    fs::rename(here + "tmp", here + "f2.txt");
    a.path = L"f2.txt";
    b.path = L"f0.txt";
    for (BATaskNode* node : {&a, &b}) {
      node->opType = BA_OP_RENAME;
      ASSERT_EQ(0, db().updateNode(*node));
      ASSERT_EQ(0, db().updateExInfo(*node));
    }
    local->backup(&db(), a);
    ASSERT_EQ(a.remoteId, seed().childNamed(userId, folder.remoteId, "f2.txt"));
    const std::string aside = seed().node(b.remoteId).name;
    ASSERT_EQ(0u, aside.rfind("f2.txt(", 0)) << aside;

    int64_t bNow = b.remoteId;
    if (then == Then::kWrittenAnew || then == Then::kWrittenAnewAfterRestart) {
      if (then == Then::kWrittenAnewAfterRestart) restart();
      // A new row of the file, which went up anew under its name.
      std::list<int64_t> ids{b.localId};
      std::list<std::wstring> uploading;
      ASSERT_EQ(0, db().deleteNodes(ids, uploading));
      BATaskNode fresh = b;
      fresh.remoteId = seed().addFile(userId, folder.remoteId, "f0.txt", "content of b");
      fresh.opType = BA_OP_NONE;
      fresh.errorCode = 0;
      ASSERT_EQ(0, db().addNode(fresh));
      ASSERT_EQ(0, db().updateExInfo(fresh));
      bNow = fresh.remoteId;
    } else if (then == Then::kGone) {
      fs::remove(here + "f0.txt");
      std::list<int64_t> ids{b.localId};
      std::list<std::wstring> uploading;
      ASSERT_EQ(0, db().deleteNodes(ids, uploading));
      bNow = -1;
    }
    for (int pass = 0; pass < 3; ++pass) {
      local->settleNameClashes(&db());
      runPasses();
    }

    std::set<std::string> expected{"f0.txt", "f2.txt"};
    if (then == Then::kGone) expected = {"f2.txt", aside};
    EXPECT_EQ(expected, childNames(folder.remoteId));
    EXPECT_EQ(a.remoteId, seed().childNamed(userId, folder.remoteId, "f2.txt"));
    if (bNow != -1) {
      EXPECT_EQ(bNow, seed().childNamed(userId, folder.remoteId, "f0.txt"));
    } else {
      EXPECT_EQ(aside, seed().node(b.remoteId).name);
    }
  }
}

// A file's first upload reached the server and its result was lost (the
// service was killed), so its row has no server file; then the file traded
// names with another one here, and a walk or the journal took that upload
// back from the row (noted by name). The other file's rename meets the
// server file the upload made, which no row has: it is the row's, set
// aside for it and renamed to its name, not a kept copy left under a free
// name beside the file the row would upload anew. A server file of a name
// no upload was taken back under stays a kept copy.
TEST_F(NodeExec, ARenameMeetingTheServerFileOfAnUploadTakenBackGivesItToItsRow) {
  namespace fs = std::filesystem;
  const BATaskNode data = dataFolder();
  int n = 0;
  for (const bool takenBack : {true, false}) {
    SCOPED_TRACE(takenBack ? "upload taken back" : "no upload taken back");
    const std::string home = "Data/k" + std::to_string(n++);
    const BATaskNode folder = addCreatedFolder(data.localId, home);
    BATaskNode a = addPendingFile(folder, "f0.txt", "content of a");
    BATaskNode b = addPendingFile(folder, "f2.txt", "content of b");
    a.remoteId = seed().addFile(userId, folder.remoteId, "f0.txt", "content of a");
    a.opType = BA_OP_NONE;
    ASSERT_EQ(0, db().updateNode(a));
    ASSERT_EQ(0, db().updateExInfo(a));
    // The upload the server took; its row still waits for the result.
    const int64_t made = seed().addFile(userId, folder.remoteId, "f2.txt", "content of b");
    b.opType = BA_OP_UPLOADING;
    ASSERT_EQ(0, db().updateNode(b));
    const std::string here = root() + "/" + home + "/";
    fs::rename(here + "f0.txt", here + "tmp");
    fs::rename(here + "f2.txt", here + "f0.txt");
    fs::rename(here + "tmp", here + "f2.txt");
    BATaskNode renamed = row(a.localId);
    renamed.path = L"f2.txt";
    renamed.opType = BA_OP_RENAME;
    ASSERT_EQ(0, db().recordChange(renamed, row(a.localId), 0));
    BATaskNode moved = row(b.localId);
    moved.path = L"f0.txt";
    moved.opType = BA_OP_UPLOAD;
    if (takenBack) {
      ASSERT_EQ(0, db().recordChange(moved, row(b.localId), BA_OP_UPLOADING));
    } else {
      // Deleted here and made again: nothing taken back.
      std::list<int64_t> ids{b.localId};
      std::list<std::wstring> uploading;
      ASSERT_EQ(0, db().deleteNodes(ids, uploading));
      moved.remoteId = -1;
      ASSERT_EQ(0, db().addNode(moved));
    }

    for (int pass = 0; pass < 3; ++pass) {
      local->settleNameClashes(&db());
      runPasses();
    }
    EXPECT_EQ(a.remoteId, seed().childNamed(userId, folder.remoteId, "f2.txt"));
    const std::string madeName = seed().node(made).name;
    if (takenBack) {
      EXPECT_EQ(made, row(b.localId).remoteId);
      EXPECT_EQ("f0.txt", madeName);
      EXPECT_EQ((std::set<std::string>{"f0.txt", "f2.txt"}), childNames(folder.remoteId));
    } else {
      EXPECT_EQ(-1, row(b.localId).remoteId);
      EXPECT_EQ(0u, madeName.rfind("f2.txt(", 0)) << madeName;
    }
  }
}

// A file's first upload reached the server and its result was lost (the
// service was killed before it was stored); the file got another name, and
// a walk or the journal took the upload back from its row (noted under the
// old name). No late result comes for it, and nothing may need the old name
// again: once the engine holds no transfer, the server file the upload made
// is settled. A row still without a server file takes it (renamed to its
// name, then uploaded into); one that went up anew meanwhile into a file of
// the same content leaves it to be removed. A file not the upload's (of
// another content, of more versions) stays, as does one whose row went.
TEST_F(NodeExec, TheServerFileOfAnUploadTakenBackWithNoResultToComeIsSettled) {
  namespace fs = std::filesystem;
  const BATaskNode data = dataFolder();
  enum class Then { kPending, kUpAnew, kUpAnewRewritten, kGone, kNothingThere, kOtherContent, kVersioned };
  const struct {
    const char* name;
    Then then;
    bool takes;  // the row takes the server file
    bool stays;  // the server file stays under the old name
  } cases[] = {
      {"its row still has no server file", Then::kPending, true, false},
      {"its row went up anew", Then::kUpAnew, false, false},
      {"its row went up anew with new content", Then::kUpAnewRewritten, false, true},
      {"its row went", Then::kGone, false, true},
      {"the upload never reached the server", Then::kNothingThere, false, false},
      {"a file of another size at the name", Then::kOtherContent, false, true},
      {"a file of two versions at the name", Then::kVersioned, false, true},
  };
  int n = 0;
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    const std::string home = "Data/q" + std::to_string(n++);
    const BATaskNode folder = addCreatedFolder(data.localId, home);
    BATaskNode file = addPendingFile(folder, "f1.txt", "content of f1");
    file.opType = BA_OP_UPLOADING;
    ASSERT_EQ(0, db().updateNode(file));
    int64_t made = -1;
    if (one.then == Then::kOtherContent) {
      made = seed().addFile(userId, folder.remoteId, "f1.txt", "a kept file of another size");
    } else if (one.then != Then::kNothingThere) {
      made = seed().addFile(userId, folder.remoteId, "f1.txt", "content of f1");
      if (one.then == Then::kVersioned) seed().changeNode(made, [](devserver::StoredNode& node) { node.versions = 2; });
    }
    const std::string here = root() + "/" + home + "/";
    fs::rename(here + "f1.txt", here + "r3.txt");
    BATaskNode renamed = row(file.localId);
    renamed.path = L"r3.txt";
    renamed.opType = BA_OP_UPLOAD;
    ASSERT_EQ(0, db().recordChange(renamed, row(file.localId), BA_OP_UPLOADING));
    int64_t own = -1;
    if (one.then == Then::kUpAnew || one.then == Then::kUpAnewRewritten) {
      const std::string content = one.then == Then::kUpAnew ? "content of f1" : "content of F1";
      vendrel::test::writeFile(here + "r3.txt", content);
      own = seed().addFile(userId, folder.remoteId, "r3.txt", content);
      BATaskNode up = row(file.localId);
      up.remoteId = own;
      up.opType = BA_OP_NONE;
      ASSERT_EQ(0, db().updateExInfo(up));
    } else if (one.then == Then::kGone) {
      fs::remove(here + "r3.txt");
      std::list<int64_t> ids{file.localId};
      std::list<std::wstring> uploading;
      ASSERT_EQ(0, db().deleteNodes(ids, uploading));
    }

    EXPECT_EQ(one.takes, local->settleTakenBack(&db()));
    runPasses();
    std::list<BackupTakenBack> notes;
    ASSERT_EQ(0, db().getTakenBack(notes));
    EXPECT_TRUE(notes.empty());
    // A row with no server file otherwise goes up once the upload the pass
    // queued ends.
    std::set<std::string> expected;
    if (one.takes || own != -1) expected.insert("r3.txt");
    if (one.stays) expected.insert("f1.txt");
    EXPECT_EQ(expected, childNames(folder.remoteId));
    if (one.takes) {
      EXPECT_EQ(made, row(file.localId).remoteId);
      EXPECT_EQ(made, seed().childNamed(userId, folder.remoteId, "r3.txt"));
      EXPECT_EQ(BA_OP_UPLOADING, row(file.localId).opType);  // its content goes up into it
    }
    if (own != -1) {
      EXPECT_EQ(own, seed().childNamed(userId, folder.remoteId, "r3.txt"));
    }
    if (one.stays) {
      EXPECT_EQ(made, seed().childNamed(userId, folder.remoteId, "f1.txt"));
    }
  }
}

// The steps of a pass that ask the server (the settling of an upload
// taken back or of a folder set aside, a name clash to free) are tried
// again, while the server does not answer (503, a dropped connection), only
// once the delay of their consecutive failures has passed: a pass that
// comes before asks nothing. Passes follow each other on every wake;
// before, each asked the server again, and a clash spent its tries for the
// run within a moment. Generated: seeded sequences of passes with random
// moves of the clock, the server failing each request until a random pass,
// then answering. Each step asks at the first pass at or after its due
// time, a clash is tried at most kClashTries times in the run, and once
// the server answers each step settles at its next due pass.
TEST_F(NodeExec, ALookUpTheServerDidNotAnswerIsTriedAgainOnlyOnceItsDelayPassed) {
  namespace fs = std::filesystem;
  static platform::ManualClock clock;  // outlives any thread that read it
  vendrel::test::FrozenClock freeze(clock);
  const uint32_t interval =
      static_cast<uint32_t>(context->getConfigureMgr()->getConfigureCopy().retryTaskInterval);
  const BATaskNode data = dataFolder();
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const std::string n = std::to_string(seed);
    // An upload taken back: its server file is at the old name f1.txt.
    const BATaskNode folder = addCreatedFolder(data.localId, "Data/t" + n);
    BATaskNode file = addPendingFile(folder, "f1.txt", "content of f1");
    file.opType = BA_OP_UPLOADING;
    ASSERT_EQ(0, db().updateNode(file));
    const int64_t made = this->seed().addFile(userId, folder.remoteId, "f1.txt", "content of f1");
    fs::rename(root() + "/Data/t" + n + "/f1.txt", root() + "/Data/t" + n + "/r1.txt");
    BATaskNode renamed = row(file.localId);
    renamed.path = L"r1.txt";
    renamed.opType = BA_OP_UPLOAD;
    ASSERT_EQ(0, db().recordChange(renamed, row(file.localId), BA_OP_UPLOADING));
    // A file refused for a name whose holder left it since (in a folder of
    // its own, so that each step has a server folder of its own to ask).
    const BATaskNode home = addCreatedFolder(data.localId, "Data/c" + n);
    const int64_t holder = this->seed().addFolder(userId, home.remoteId, "S");
    BATaskNode clash = addPendingFile(home, "S");
    clash.errorCode = RC_NAME_CONFLICT;
    ASSERT_EQ(0, db().updateExInfo(clash));
    ASSERT_TRUE(this->seed().changeNode(holder, [&](devserver::StoredNode& node) { node.parent = data.remoteId; }));
    // A server folder set aside that no row has and that keeps nothing: it
    // is removed.
    BackupSetAside aside;
    aside.remoteId = this->seed().addFolder(userId, data.remoteId, "aside" + n);
    aside.type = BA_NODE_FOLDER;
    ASSERT_EQ(0, db().noteSetAside(aside));

    struct Step {
      const char* name;
      int64_t serverFolder;
      std::vector<int> scripts;
      int hits = 0;
      int failures = 0;  // look-ups the server did not answer, in a row
      uint64_t dueMs = 0;
      bool settled = false;
    };
    Step steps[] = {{"taken back", folder.remoteId, {}}, {"name clash", home.remoteId, {}}, {"set aside", aside.remoteId, {}}};
    devserver::ScriptedReply unavailable = devserver::ScriptedReply::error(503, "ServiceUnavailable");
    devserver::ScriptedReply dropped;
    dropped.drop = true;
    const devserver::ScriptedReply& failure = seed % 2 ? unavailable : dropped;
    for (Step& step : steps) {
      // Every request about the folder (and what is below it).
      const std::string path = "/ufm/api/v1/folders/" + std::to_string(userId) + "/" + std::to_string(step.serverFolder);
      step.scripts = {server->script({"*", path, devserver::MatchKind::Exact}, failure, -1),
                      server->script({"*", path + "/*", devserver::MatchKind::Glob}, failure, -1)};
    }
    auto hitsOf = [&](const Step& step) {
      int hits = 0;
      for (const int script : step.scripts) hits += server->scriptHits(script);
      return hits;
    };
    // Whether the step is settled as the server's answer leaves it.
    auto settledNow = [&](const Step& step) {
      if (&step == &steps[0]) {
        std::list<BackupTakenBack> notes;
        return db().getTakenBack(notes) == 0 && notes.empty() && row(file.localId).remoteId == made;
      }
      if (&step == &steps[2]) {
        std::list<BackupSetAside> entries;
        return db().getSetAside(entries) == 0 && entries.empty();
      }
      return row(clash.localId).errorCode == 0;
    };
    // A clash whose tries are spent stays failed for the run.
    auto spent = [&](const Step& step) {
      return &step == &steps[1] && step.failures >= BackupAllLocalFile::kClashTries;
    };
    auto over = [&](const Step& step) { return step.settled || spent(step); };
    const int answerFrom = 3 + static_cast<int>(random() % 12);
    for (int pass = 0; pass < 40 && !(over(steps[0]) && over(steps[1]) && over(steps[2])); ++pass) {
      SCOPED_TRACE(pass);
      if (pass == answerFrom)
        for (Step& step : steps)
          for (const int script : step.scripts) server->removeScript(script);
      const bool answers = pass >= answerFrom;
      const uint64_t now = clock.tickMs();
      local->settleTakenBack(&db());
      local->settleNameClashes(&db());
      for (Step& step : steps) {
        SCOPED_TRACE(step.name);
        const bool owed = !over(step) && now >= step.dueMs;
        if (answers) {
          EXPECT_EQ(step.settled || owed, settledNow(step)) << "due at " << step.dueMs << ", now " << now;
          step.settled = step.settled || owed;
          continue;
        }
        const int hits = hitsOf(step);
        const bool asked = hits > step.hits;
        step.hits = hits;
        EXPECT_EQ(owed, asked) << "due at " << step.dueMs << ", now " << now;
        if (!asked) continue;
        ++step.failures;
        step.dueMs = now + BackupRetryPace::delayMs(interval, step.failures);
      }
      clock.advance(random() % 4 == 0 ? 0 : random() % (2 * static_cast<uint64_t>(interval)));
    }
    EXPECT_TRUE(steps[0].settled);
    EXPECT_TRUE(steps[2].settled);
    EXPECT_NE(steps[1].settled, spent(steps[1]));
    EXPECT_EQ(spent(steps[1]) ? RC_NAME_CONFLICT : 0, row(clash.localId).errorCode);
    if (spent(steps[1])) {
      EXPECT_FALSE(local->clashOpen(clash.localId));
    }
    local->beginRun();
  }
}

// Files of one folder that traded names here (each through a name of its
// own, one maybe taking a name none had), their renames taken in the order
// the passes hand them out, and at random points a row whose server file
// was set aside written anew (met by the journal or a walk as a new file):
// it goes up again by name, into the server file of that name if there is
// one, as the server takes an upload. Generated cases, each run as a few
// runs of passes. Every row ends with a server file of its own at its name,
// and the folder holds nothing else: nothing set aside is left behind.
TEST_F(NodeExec, FilesTradingNamesEndEachAtItsRowsNameWithNothingLeftAside) {
  namespace fs = std::filesystem;
  const BATaskNode data = dataFolder();
  const std::vector<std::string> pool{"a.txt", "b.txt", "c.txt", "d.txt"};
  std::mt19937 random(20261218);
  auto pick = [&random](size_t count) { return static_cast<size_t>(random() % count); };
  size_t batchesTaken = 0;
  for (int trial = 0; trial < 48; ++trial) {
    const std::string home = "Data/t" + std::to_string(trial);
    const BATaskNode arena = addCreatedFolder(data.localId, home);
    const std::string here = root() + "/" + home + "/";
    std::vector<std::string> names = pool;
    std::shuffle(names.begin(), names.end(), random);
    const size_t count = 2 + pick(3);
    const std::vector<std::string> before(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(count));
    std::vector<std::string> after = before;
    std::shuffle(after.begin(), after.end(), random);
    if (count < pool.size() && pick(3) == 0) after[pick(count)] = names[count];
    if (after == before) std::rotate(after.begin(), after.begin() + 1, after.end());
    std::vector<BATaskNode> files;
    std::ostringstream told;
    for (size_t i = 0; i < count; ++i) {
      const std::string text = "content " + std::to_string(trial) + "/" + std::to_string(i);
      BATaskNode file = addPendingFile(arena, before[i], text);
      file.remoteId = seed().addFile(userId, arena.remoteId, before[i], text);
      files.push_back(file);
      told << " " << before[i] << "->" << after[i];
    }
    for (size_t i = 0; i < count; ++i) fs::rename(here + before[i], here + "tmp" + std::to_string(i));
    for (size_t i = 0; i < count; ++i) fs::rename(here + "tmp" + std::to_string(i), here + after[i]);
    for (size_t i = 0; i < count; ++i) {
      files[i].path = Utility::utf8ToWide(after[i]);
      files[i].opType = after[i] != before[i] ? BA_OP_RENAME : BA_OP_NONE;
      ASSERT_EQ(0, db().updateNode(files[i]));
      ASSERT_EQ(0, db().updateExInfo(files[i]));
    }
    SCOPED_TRACE("case " + std::to_string(trial) + ":" + told.str());

    // A row whose server file is under a free name is written anew.
    auto writeOneAnew = [&] {
      for (size_t i = 0; i < count; ++i) {
        const BATaskNode stored = row(files[i].localId);
        if (stored.remoteId == -1 || seed().node(stored.remoteId).name.find('(') == std::string::npos) continue;
        std::list<int64_t> ids{stored.localId};
        std::list<std::wstring> uploading;
        ASSERT_EQ(0, db().deleteNodes(ids, uploading));
        BATaskNode fresh = stored;
        fresh.remoteId = -1;
        fresh.opType = BA_OP_UPLOAD;
        fresh.errorCode = 0;
        ASSERT_EQ(0, db().addNode(fresh));
        told << " [" << after[i] << " written anew]";
        return;
      }
    };
    // The uploads queued end: each goes into the server file of its name, or
    // makes one, and its result is stored.
    auto endUploads = [&] {
      std::vector<std::wstring> sources;
      for (; batchesTaken < tasks->uploadBatches.size(); ++batchesTaken) {
        const std::vector<std::wstring> batch = batchSources(batchesTaken);
        sources.insert(sources.end(), batch.begin(), batch.end());
      }
      for (const std::wstring& source : sources) {
        const std::wstring name = BackupAll::lastComponent(source);
        std::wstring parentPath;
        int64_t fileId = -1;
        const int64_t rowId = db().getRowId(arena.remoteId, name, parentPath, false, fileId);
        if (rowId == -1) continue;
        int64_t id = seed().childNamed(userId, arena.remoteId, Utility::wideToUtf8(name));
        if (id == 0) {
          id = seed().addFile(userId, arena.remoteId, Utility::wideToUtf8(name), "uploaded");
        } else {
          seed().changeNode(id, [](devserver::StoredNode& node) { ++node.versions; });
        }
        ASSERT_EQ(0, db().updateUploadInfo({{rowId, id}}, 0));
      }
    };
    for (int run = 0; run < 6; ++run) {
      local->beginRun();
      ASSERT_EQ(0, db().resumeFailed({}));
      for (int pass = 0; pass < 2; ++pass) {
        local->settleNameClashes(&db());
        const int handed = uploaderPass([&] {
          if (run < 3 && pick(2) == 0) writeOneAnew();
        });
        ASSERT_LT(handed, 64) << "the pass of run " << run << " did not end";
        endUploads();
      }
    }

    std::set<int64_t> held;
    for (size_t i = 0; i < count; ++i) {
      const BATaskNode stored = row(files[i].localId);
      ASSERT_NE(-1, stored.remoteId) << after[i] << told.str();
      EXPECT_TRUE(held.insert(stored.remoteId).second) << "server file of two rows" << told.str();
      EXPECT_EQ(after[i], seed().node(stored.remoteId).name) << told.str();
      EXPECT_EQ(arena.remoteId, seed().node(stored.remoteId).parent) << told.str();
    }
    for (const devserver::StoredNode& child : seed().children(userId, arena.remoteId))
      EXPECT_EQ(1u, held.count(child.id)) << "server file " << child.name << " of no row" << told.str();
  }
}

TEST_F(NodeExec, TwoFoldersThatSwappedTheirNamesKeepTheirServerFolders) {
  BATaskNode data = dataFolder();
  BATaskNode a = addCreatedFolder(data.localId, "Data/A");
  BATaskNode b = addCreatedFolder(data.localId, "Data/B");
  std::filesystem::rename(root() + "/Data/A", root() + "/Data/tmp");
  std::filesystem::rename(root() + "/Data/B", root() + "/Data/A");
  std::filesystem::rename(root() + "/Data/tmp", root() + "/Data/B");
  a.path = L"C:\\Data\\B";
  a.opType = BA_OP_RENAME;
  b.path = L"C:\\Data\\A";
  b.opType = BA_OP_RENAME;
  ASSERT_EQ(0, db().updateNode(a));
  ASSERT_EQ(0, db().updateNode(b));
  local->backup(&db(), a);
  BATaskNode stillB = row(b.localId);
  local->backup(&db(), stillB);
  EXPECT_EQ(a.remoteId, seed().childNamed(userId, data.remoteId, "B"));
  EXPECT_EQ(b.remoteId, seed().childNamed(userId, data.remoteId, "A"));
  for (const BATaskNode& node : {a, b}) {
    BATaskNode stored = row(node.localId);
    EXPECT_EQ(0, stored.errorCode);
    EXPECT_EQ(BA_OP_NONE, stored.opType);
    EXPECT_EQ(node.remoteId, stored.remoteId);
  }
}

TEST_F(NodeExec, ANewFolderTakingTheNameOfARenamedOneGetsItsOwnServerFolder) {
  // A new folder N, not yet on the server, and an existing D swap their names
  // (N → tmp, D → N, tmp → D). The creation of "D" must not merge into D's
  // server folder, which is still to be renamed to "N": both would share it.
  BATaskNode data = dataFolder();
  BATaskNode d = addCreatedFolder(data.localId, "Data/D");
  BATaskNode fresh;
  fresh.localId = makeFolder("Data/N");
  std::filesystem::rename(root() + "/Data/N", root() + "/Data/tmp");
  std::filesystem::rename(root() + "/Data/D", root() + "/Data/N");
  std::filesystem::rename(root() + "/Data/tmp", root() + "/Data/D");
  fresh.localParent = data.localId;
  fresh.type = BA_NODE_FOLDER;
  fresh.path = L"C:\\Data\\D";
  fresh.opType = BA_OP_FOLDER;
  ASSERT_EQ(0, db().addNode(fresh));
  d.path = L"C:\\Data\\N";
  d.opType = BA_OP_RENAME;
  ASSERT_EQ(0, db().updateNode(d));

  local->backup(&db(), fresh);
  BATaskNode stillD = row(d.localId);
  local->backup(&db(), stillD);
  BATaskNode stored = row(fresh.localId);
  EXPECT_EQ(0, stored.errorCode);
  EXPECT_EQ(BA_OP_NONE, stored.opType);
  EXPECT_NE(d.remoteId, stored.remoteId);
  EXPECT_EQ(stored.remoteId, seed().childNamed(userId, data.remoteId, "D"));
  EXPECT_EQ(d.remoteId, seed().childNamed(userId, data.remoteId, "N"));
  EXPECT_EQ(BA_OP_NONE, row(d.localId).opType);
}

// Folder rows of one folder that want the same name on the server, in the
// states the walk, the journal and earlier passes leave: a folder renamed or
// moved away here and another put at its path, rows behind such a change,
// server folders set aside and told to take their name again, folders still
// to be made, kept copies no row has. Generated cases, each run as a few
// runs of passes (a run retries what failed in the one before). The name
// goes to the row whose folder is at that path here; the rows settle, so
// that a later run changes nothing on the server; no two rows share a
// server folder, and no row leaves its server folder behind.
TEST_F(NodeExec, RowsThatWantOneNameLeaveItToTheFolderAtThatPathAndSettle) {
  namespace fs = std::filesystem;
  const BATaskNode data = dataFolder();
  const std::vector<std::string> names{"S", "T", "U"};
  std::mt19937 random(20261216);
  auto pick = [&random](size_t count) { return static_cast<size_t>(random() % count); };
  for (int trial = 0; trial < 64; ++trial) {
    const std::string home = "Data/g" + std::to_string(trial);
    const BATaskNode arena = addCreatedFolder(data.localId, home);
    const size_t count = 2 + pick(2);
    std::vector<int64_t> ids;
    std::vector<std::string> places, rowNames;
    std::set<std::string> placesTaken, serverTaken;
    std::ostringstream told;
    for (size_t i = 0; i < count; ++i) {
      ids.push_back(makeFolder(home + "/new" + std::to_string(i)));
      // Where the folder is here: one of the names, or away under another.
      std::string place = names[pick(names.size())];
      if (placesTaken.count(place) != 0 || pick(4) == 0) place = "away" + std::to_string(i);
      placesTaken.insert(place);
      places.push_back(place);
      rowNames.push_back(pick(3) == 0 ? names[pick(names.size())] : "S");
    }
    for (size_t i = 0; i < count; ++i)
      fs::rename(root() + "/" + home + "/new" + std::to_string(i), root() + "/" + home + "/" + places[i]);
    for (size_t i = 0; i < count; ++i) {
      BATaskNode node;
      node.localId = ids[i];
      node.localParent = arena.localId;
      node.type = BA_NODE_FOLDER;
      node.path = arena.path + L"\\" + Utility::utf8ToWide(rowNames[i]);
      node.opType = BA_OP_FOLDER;
      std::string serverName = "-";
      if (pick(5) != 0) {
        const std::vector<std::string> serverNames{rowNames[i], "S", "T", "U", "S(2)", "W"};
        serverName = serverNames[pick(serverNames.size())];
        if (serverTaken.count(serverName) != 0) serverName = "X" + std::to_string(i);
        serverTaken.insert(serverName);
        node.remoteId = seed().addFolder(userId, arena.remoteId, serverName);
        // A row told to take its name again has a rename to the name it has.
        node.opType = serverName != rowNames[i] || pick(3) == 0 ? BA_OP_RENAME : BA_OP_NONE;
      }
      ASSERT_EQ(0, db().addNode(node));
      ASSERT_EQ(0, db().updateNode(node));
      ASSERT_EQ(0, db().updateExInfo(node));
      told << " [" << i << ": here " << places[i] << ", row " << rowNames[i] << ", server " << serverName << ", op "
           << node.opType << "]";
    }
    std::set<int64_t> kept;
    if (pick(3) == 0) {
      for (const std::string& name : names) {
        if (serverTaken.count(name) != 0) continue;
        kept.insert(seed().addFolder(userId, arena.remoteId, name));
        told << " [kept " << name << "]";
        break;
      }
    }
    SCOPED_TRACE("case " + std::to_string(trial) + ":" + told.str());

    auto serverState = [&] {
      std::set<std::pair<int64_t, std::string>> state;
      for (const devserver::StoredNode& child : seed().children(userId, arena.remoteId))
        state.insert({child.id, child.name});
      return state;
    };
    std::set<std::pair<int64_t, std::string>> before = serverState();
    bool settled = false;
    for (int run = 0; run < 5 && !settled; ++run) {
      local->beginRun();
      ASSERT_EQ(0, db().resumeFailed({}));
      const int handed = uploaderPass([] {});
      ASSERT_LT(handed, 64) << "the pass of run " << run << " did not end";
      const std::set<std::pair<int64_t, std::string>> after = serverState();
      settled = run > 0 && after == before;
      before = after;
    }
    EXPECT_TRUE(settled) << "each run changes the server again";

    // A server folder left behind by its row (made anew elsewhere) would stay
    // for good, with nothing to change it.
    for (const devserver::StoredNode& child : seed().children(userId, arena.remoteId)) {
      BATaskNode holder;
      EXPECT_TRUE(kept.count(child.id) != 0 || db().getNodeByRemoteId(child.id, holder) == 0)
          << "server folder " << child.name << " of no row";
    }
    std::map<int64_t, size_t> holders;
    for (size_t i = 0; i < count; ++i) {
      const BATaskNode stored = row(ids[i]);
      if (stored.remoteId != -1) {
        EXPECT_EQ(0u, holders[stored.remoteId]++) << "server folder of two rows";
      }
      if (places[i] != rowNames[i]) continue;
      EXPECT_EQ(stored.remoteId, seed().childNamed(userId, arena.remoteId, rowNames[i])) << i;
      EXPECT_EQ(0, stored.errorCode) << i;
      EXPECT_EQ(BA_OP_NONE, stored.opType) << i;
    }
    // The next case's passes meet only its own rows.
    std::list<int64_t> gone(ids.begin(), ids.end());
    std::list<std::wstring> uploading;
    ASSERT_EQ(0, db().deleteNodes(gone, uploading));
  }
}

TEST_F(NodeExec, AnUploadThatFoundNoLocalFolderLeavesTheServerFolderWithItsMoveAndSubFolders) {
  // D (with its sub-folder S) moved into A while down; the upload of D's
  // file, queued at the old path, failed for want of its local folder
  // (-9021). D's server folder still exists: it is moved, never replaced by
  // a new, empty one under A while S stays in the old one.
  BATaskNode data = dataFolder();
  BATaskNode a = addCreatedFolder(data.localId, "Data/A");
  BATaskNode d = addCreatedFolder(data.localId, "Data/D");
  BATaskNode s = addCreatedFolder(d.localId, "Data/D/S");
  BATaskNode file = addPendingFile(d, "f.txt");
  d.localParent = a.localId;
  d.path = L"C:\\Data\\A\\D";
  d.opType = BA_OP_MOVE;
  ASSERT_EQ(0, db().updateNode(d));
  file.errorCode = RC_PARENT_MISSING;
  ASSERT_EQ(0, db().updateExInfo(file));

  local->backup(&db(), file);
  BATaskNode stored = row(d.localId);
  EXPECT_EQ(d.remoteId, stored.remoteId);
  if ((stored.opType & BA_OP_MOVE) != 0) local->backup(&db(), stored);
  EXPECT_EQ(a.remoteId, seed().node(d.remoteId).parent);
  EXPECT_EQ(d.remoteId, seed().node(s.remoteId).parent);
  EXPECT_EQ(d.remoteId, row(d.localId).remoteId);
}

// A folder whose row was written anew without its server folder (a walk met
// it at its new place after a move made while the first walk ran, or after
// a rename made while down) is made again on the server; what is below it
// and already has a server object follows it there, or it stays below the
// earlier server folder, missing from the new one, and nothing else moves it.
TEST_F(NodeExec, AFolderMadeAgainOnTheServerTakesAlongWhatIsBelowIt) {
  BATaskNode data = dataFolder();
  BATaskNode d = addCreatedFolder(data.localId, "Data/D");
  BATaskNode s = addCreatedFolder(d.localId, "Data/D/S");
  BATaskNode f = addPendingFile(s, "f.txt");
  f.remoteId = seed().addFile(userId, s.remoteId, "f.txt", "x");
  f.opType = BA_OP_NONE;
  ASSERT_EQ(0, db().updateExInfo(f));
  BATaskNode e = addCreatedFolder(data.localId, "Data/E");
  ASSERT_EQ(0, std::rename(native(L"C:\\Data\\D").c_str(), native(L"C:\\Data\\E\\D").c_str()));
  BATaskNode moved = row(d.localId);
  moved.localParent = e.localId;
  moved.path = L"C:\\Data\\E\\D";
  moved.remoteId = -1;
  moved.opType = BA_OP_FOLDER;
  ASSERT_EQ(0, db().updateNode(moved));
  ASSERT_EQ(0, db().updateExInfo(moved));

  local->backup(&db(), moved);
  const BATaskNode made = row(d.localId);
  EXPECT_EQ(0, made.errorCode);
  EXPECT_NE(d.remoteId, made.remoteId);
  EXPECT_EQ(made.remoteId, seed().childNamed(userId, e.remoteId, "D"));
  BATaskNode below = row(s.localId);
  EXPECT_EQ(BA_OP_MOVE, below.opType & BA_OP_MOVE);
  EXPECT_EQ(BA_OP_NONE, row(f.localId).opType & BA_OP_MOVE);  // it moves with S
  local->backup(&db(), below);
  EXPECT_EQ(made.remoteId, seed().node(s.remoteId).parent);
  EXPECT_EQ(s.remoteId, seed().childNamed(userId, made.remoteId, "S"));
  EXPECT_EQ(BA_OP_NONE, row(s.localId).opType);

  // When the earlier server folder was deleted there, what was below it went
  // with it: it is made again in the new one.
  BATaskNode g = addCreatedFolder(data.localId, "Data/G");
  BATaskNode h = addCreatedFolder(g.localId, "Data/G/H");
  seed().trashNode(g.remoteId);
  BATaskNode gone = row(g.localId);
  gone.remoteId = -1;
  gone.opType = BA_OP_FOLDER;
  ASSERT_EQ(0, db().updateExInfo(gone));
  local->backup(&db(), gone);
  const int64_t gMade = row(g.localId).remoteId;
  EXPECT_EQ(gMade, seed().childNamed(userId, data.remoteId, "G"));
  BATaskNode hRow = row(h.localId);
  local->backup(&db(), hRow);
  hRow = row(h.localId);
  EXPECT_EQ(0, hRow.errorCode);
  EXPECT_EQ(BA_OP_FOLDER, hRow.opType);
  local->backup(&db(), hRow);
  EXPECT_EQ(row(h.localId).remoteId, seed().childNamed(userId, gMade, "H"));
  EXPECT_EQ(BA_OP_NONE, row(h.localId).opType);
}

TEST_F(NodeExec, AFileRefusedForANameKeptByADeletedFolderMovesThatFolderToAFreeName) {
  // The server keeps the folder F, deleted here; a file F took its name and
  // its upload was refused: alone with -9008, in a batch with -1 (the engine
  // gives every file a batch refused that code). The kept folder goes to a
  // free name and the file is pending again. A file refused again within
  // the run (another kept folder took the name) is tried again, up to the
  // run's bound for a file; then its failure stands until the next run.
  BATaskNode data = dataFolder();
  for (const int code : {RC_NAME_CONFLICT, RC_FAILED}) {
    const std::string name = code == RC_FAILED ? "G" : "F";
    SCOPED_TRACE(name);
    BATaskNode file = addPendingFile(data, name);
    for (int attempt = 0; attempt <= BackupAllLocalFile::kClashTries; ++attempt) {
      SCOPED_TRACE(attempt);
      const int64_t kept = seed().addFolder(userId, data.remoteId, name);
      BATaskNode stored = row(file.localId);
      stored.errorCode = code;
      ASSERT_EQ(0, db().updateExInfo(stored));
      EXPECT_TRUE(local->clashOpen(file.localId) || attempt == BackupAllLocalFile::kClashTries);
      local->settleNameClashes(&db());
      stored = row(file.localId);
      EXPECT_EQ(BA_OP_UPLOAD, stored.opType);
      if (attempt < BackupAllLocalFile::kClashTries) {
        EXPECT_EQ(0, stored.errorCode);
        EXPECT_EQ(0, seed().childNamed(userId, data.remoteId, name));
        EXPECT_EQ(data.remoteId, seed().node(kept).parent);
      } else {
        EXPECT_EQ(code, stored.errorCode);
        EXPECT_EQ(kept, seed().childNamed(userId, data.remoteId, name));
        EXPECT_FALSE(local->clashOpen(file.localId));
      }
    }
  }
  // The next run tries each file anew.
  local->beginRun();
  BATaskNode f = row(BackupAll::getIdByPath(context, L"C:\\Data\\F"));
  EXPECT_TRUE(local->clashOpen(f.localId));
  local->settleNameClashes(&db());
  EXPECT_EQ(0, row(f.localId).errorCode);
}

// A folder replaced here by a file that took its number, the folder's row
// not yet gone: the file's upload was refused for the name that the
// folder's server copy holds. That copy is kept, not a live node's: it goes
// to a free name and the file is pending again within the run. It was
// left failed for the run.
TEST_F(NodeExec, AFolderReplacedByAFileThatTookItsNumberGoesToAFreeName) {
  const BATaskNode data = dataFolder();
  vendrel::test::writeFile(root() + "/Data/F", "now a file");
  BATaskNode folder;
  folder.localId = BackupAll::getIdByPath(context, L"C:\\Data\\F");
  folder.localParent = data.localId;
  folder.type = BA_NODE_FOLDER;
  folder.path = L"C:\\Data\\F";
  folder.opType = BA_OP_NONE;
  ASSERT_EQ(0, db().addNode(folder));
  folder.remoteId = seed().addFolder(userId, data.remoteId, "F");
  ASSERT_EQ(0, db().updateExInfo(folder));
  const BATaskNode file = addPendingFile(data, "F", "now a file");
  ASSERT_EQ(folder.localId, file.localId);
  std::wstring parentPath;
  int64_t fileId = -1;
  const int64_t fileRow = db().getRowId(data.remoteId, L"F", parentPath, false, fileId);
  ASSERT_GT(fileRow, 0);
  ASSERT_EQ(0, db().updateUploadFailed({{fileRow, RC_NAME_CONFLICT}}, 0));
  std::list<BATaskNode> clashes;
  ASSERT_EQ(0, db().getNameClashFiles(clashes, 10));
  ASSERT_EQ(1u, clashes.size());

  local->settleNameClashes(&db());
  clashes.clear();
  db().getNameClashFiles(clashes, 10);
  EXPECT_TRUE(clashes.empty());
  EXPECT_TRUE(local->clashOpen(file.localId));
  const devserver::StoredNode kept = seed().node(folder.remoteId);
  EXPECT_EQ(data.remoteId, kept.parent);
  EXPECT_EQ(0u, kept.name.rfind("F(", 0)) << kept.name;
  EXPECT_EQ(0, seed().childNamed(userId, data.remoteId, "F"));
}

// A file refused because a server object held its name, where that object
// has left the name since (its own row moved or renamed it, as in a swap):
// nothing is to be set aside, and the file is pending again at once. It was
// left failed until the run's end.
TEST_F(NodeExec, AFileRefusedForANameFreedSinceIsPendingAgain) {
  BATaskNode data = dataFolder();
  const int64_t holder = seed().addFolder(userId, data.remoteId, "S");
  BATaskNode file = addPendingFile(data, "S");
  file.errorCode = RC_NAME_CONFLICT;
  ASSERT_EQ(0, db().updateExInfo(file));
  // The holder's own move, made after the refusal.
  const int64_t elsewhere = seed().addFolder(userId, data.remoteId, "Elsewhere");
  ASSERT_TRUE(seed().changeNode(holder, [&](devserver::StoredNode& n) { n.parent = elsewhere; }));
  ASSERT_EQ(0, seed().childNamed(userId, data.remoteId, "S"));

  local->settleNameClashes(&db());
  BATaskNode stored = row(file.localId);
  EXPECT_EQ(0, stored.errorCode);
  EXPECT_EQ(BA_OP_UPLOAD, stored.opType);
  EXPECT_EQ(elsewhere, seed().node(holder).parent);
}

// A file whose name another node of the volume keeps (it is not leaving
// it) stays failed, and the run's end does not wait for it.
TEST_F(NodeExec, AFileRefusedForANameAnotherNodeKeepsStaysFailed) {
  BATaskNode data = dataFolder();
  BATaskNode folder = addCreatedFolder(data.localId, "Data/K");
  BATaskNode file = addPendingFile(data, "K.txt");
  // The server object of K takes the file's name there (as a rename on the
  // server by someone else would).
  ASSERT_TRUE(seed().changeNode(folder.remoteId, [](devserver::StoredNode& n) { n.name = "K.txt"; }));
  file.errorCode = RC_NAME_CONFLICT;
  ASSERT_EQ(0, db().updateExInfo(file));
  local->settleNameClashes(&db());
  EXPECT_EQ(RC_NAME_CONFLICT, row(file.localId).errorCode);
  EXPECT_FALSE(local->clashOpen(file.localId));
}

// The walk gives a folder's row its new name (renamed while down) while the
// uploader makes the folder on the server under the name it read before:
// the server folder is renamed after, instead of keeping the old name with
// nothing left to change it.
TEST_F(NodeExec, AFolderRenamedWhileItWasBeingMadeIsRenamedOnTheServerAfter) {
  BATaskNode data = dataFolder();
  BATaskNode d;
  d.localId = makeFolder("Data/D");
  d.localParent = data.localId;
  d.type = BA_NODE_FOLDER;
  d.path = L"C:\\Data\\D";
  d.opType = BA_OP_FOLDER;
  ASSERT_EQ(0, db().addNode(d));
  BATaskNode read = row(d.localId);  // as the uploader took it
  ASSERT_EQ(0, std::rename(native(L"C:\\Data\\D").c_str(), native(L"C:\\Data\\R").c_str()));
  BATaskNode walked = read;
  walked.path = L"C:\\Data\\R";
  ASSERT_EQ(0, db().updateNode(walked));

  local->backup(&db(), read);
  BATaskNode stored = row(d.localId);
  ASSERT_NE(-1, stored.remoteId);
  EXPECT_EQ(BA_OP_RENAME, stored.opType & BA_OP_RENAME);
  local->backup(&db(), stored);
  EXPECT_EQ(stored.remoteId, seed().childNamed(userId, data.remoteId, "R"));
  EXPECT_EQ(BA_OP_NONE, row(d.localId).opType);
}

// The journal records a new content of a file while the uploader waits for
// the server to give the file its new name: the rename is done, and the new
// content stays to do. The uploader wrote back the work it had read before
// the call, and the new content never reached the server.
TEST_F(NodeExec, ANewContentRecordedWhileTheServerRenamesTheFileStaysToDo) {
  BATaskNode data = dataFolder();
  BATaskNode f = addPendingFile(data, "f.txt", "old");
  f.remoteId = seed().addFile(userId, data.remoteId, "f.txt", "old");
  f.opType = BA_OP_NONE;
  ASSERT_EQ(0, db().updateExInfo(f));
  ASSERT_EQ(0, std::rename(native(L"C:\\Data\\f.txt").c_str(), native(L"C:\\Data\\g.txt").c_str()));
  BATaskNode renamed = row(f.localId);
  renamed.path = L"g.txt";
  renamed.opType = BA_OP_RENAME;
  ASSERT_EQ(0, db().updateNode(renamed));
  BATaskNode handed = row(f.localId);  // as the uploader takes it

  std::promise<void> inCall;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server->hold({"PUT", "/ufm/api/v1/files/*", devserver::MatchKind::Glob}, [&inCall, released] {
    inCall.set_value();
    released.wait_for(std::chrono::seconds(30));
  });
  std::thread uploader([&] { local->backup(&db(), handed); });
  const bool held = inCall.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (held) {
    // The journal meets the rewrite: the row as it stands, with a new content.
    vendrel::test::writeFile(native(L"C:\\Data\\g.txt"), "new content");
    BATaskNode rewritten = row(f.localId);
    rewritten.mtime += 10;
    rewritten.size = 11;
    rewritten.opType |= BA_OP_UPLOAD;
    EXPECT_EQ(0, db().updateNode(rewritten));
  }
  release.set_value();
  uploader.join();
  ASSERT_TRUE(held) << "the rename never reached the server";
  EXPECT_EQ("g.txt", seed().node(f.remoteId).name);
  BATaskNode after = row(f.localId);
  EXPECT_EQ(0, after.errorCode);
  EXPECT_EQ(BA_OP_UPLOAD, after.opType);
  // The next pass sends the new content.
  local->backup(&db(), after);
  ASSERT_EQ(1u, tasks->uploadBatches.size());
  EXPECT_EQ(std::vector<std::wstring>{L"C:\\Data\\g.txt"}, batchSources(0));
}

// An upload found no folder here at its row's path (the folder was moved
// after the walk or the journal read passed it): queued again at that path
// it failed again at once, over and over, and the uploads of every other
// node waited behind it. It is left for the pass, and the journal is asked
// for once for that folder and path; with the folder's new path stored the
// file goes up from there.
TEST_F(NodeExec, AFileWhoseFolderMovedHereIsLeftAndTheJournalAskedForInsteadOfQueuedAgain) {
  BATaskNode data = dataFolder();
  BATaskNode d = addCreatedFolder(data.localId, "Data/D");
  BATaskNode e = addCreatedFolder(data.localId, "Data/E");
  BATaskNode f = addPendingFile(d, "f.txt");
  ASSERT_EQ(0, std::rename(native(L"C:\\Data\\D").c_str(), native(L"C:\\Data\\E\\D").c_str()));
  BATaskNode failed = row(f.localId);
  failed.errorCode = RC_PARENT_MISSING;
  ASSERT_EQ(0, db().updateExInfo(failed));
  int asked = 0;
  static_cast<BackupAllLocalFileImpl&>(*local).setStalePathHook([&asked] { ++asked; });

  for (int pass = 0; pass < 2; ++pass) {
    BATaskNode handed = row(f.localId);
    local->backup(&db(), handed);
    EXPECT_TRUE(tasks->uploadBatches.empty()) << pass;
    const BATaskNode after = row(f.localId);
    EXPECT_EQ(RC_PARENT_MISSING, after.errorCode) << pass;
    EXPECT_EQ(BA_OP_UPLOAD, after.opType) << pass;
  }
  EXPECT_EQ(1, asked);

  // The journal gives D its new place: the file goes up from there.
  BATaskNode moved = row(d.localId);
  moved.localParent = e.localId;
  moved.path = L"C:\\Data\\E\\D";
  moved.opType = BA_OP_MOVE;
  ASSERT_EQ(0, db().updateNode(moved));
  BATaskNode handed = row(f.localId);
  local->backup(&db(), handed);
  ASSERT_EQ(1u, tasks->uploadBatches.size());
  EXPECT_EQ(std::vector<std::wstring>{L"C:\\Data\\E\\D\\f.txt"}, batchSources(0));
  EXPECT_EQ(1, asked);
}

TEST_F(NodeExec, TheCheckFindsRemoteObjectsThatWereDeleted) {
  BATaskNode data = dataFolder();
  BATaskNode f = addCreatedFolder(data.localId, "Data/F");
  seed().trashNode(f.remoteId);
  f.opType = BA_OP_CHECK;
  ASSERT_EQ(0, db().updateExInfo(f));
  local->backup(&db(), f);
  BATaskNode again = row(f.localId);
  EXPECT_EQ(BA_OP_NONE, again.opType);
  EXPECT_EQ(1u, seed().trashSize(userId));
  EXPECT_NE(0, again.remoteId);
  EXPECT_EQ(seed().childNamed(userId, data.remoteId, "F"), again.remoteId);

  // A file that vanished makes the checked files of its folder pending.
  BATaskNode g = addPendingFile(again, "g.txt");
  BATaskNode h = addPendingFile(again, "h.txt");
  g.remoteId = seed().addFile(userId, again.remoteId, "g.txt", "x");
  h.remoteId = seed().addFile(userId, again.remoteId, "h.txt", "x");
  g.opType = h.opType = BA_OP_CHECK;
  ASSERT_EQ(0, db().updateExInfo(g));
  ASSERT_EQ(0, db().updateExInfo(h));
  seed().trashNode(g.remoteId);
  local->backup(&db(), g);
  EXPECT_EQ(BA_OP_UPLOAD, row(g.localId).opType);
  EXPECT_EQ(BA_OP_UPLOAD, row(h.localId).opType);
  EXPECT_TRUE(tasks->uploadBatches.empty());
}

TEST_F(NodeExec, AMissingServerFolderIsCreatedAgainBeforeItsFile) {
  BATaskNode data = dataFolder();
  BATaskNode p = addCreatedFolder(data.localId, "Data/P");
  BATaskNode q = addPendingFile(p, "q.txt");
  q.errorCode = RC_NO_SUCH_PARENT;
  ASSERT_EQ(0, db().updateExInfo(q));
  seed().trashNode(p.remoteId);

  local->backup(&db(), q);
  BATaskNode recreated = row(p.localId);
  EXPECT_EQ(1u, seed().trashSize(userId));
  EXPECT_EQ(seed().childNamed(userId, data.remoteId, "P"), recreated.remoteId);
  ASSERT_EQ(1u, tasks->uploadBatches.size());
  EXPECT_EQ(recreated.remoteId, tasks->uploadBatches[0].front()->remoteParentId);
  EXPECT_EQ(BA_OP_UPLOADING, row(q.localId).opType);
}

TEST_F(NodeExec, AParentWithoutRemoteFolderFailsItsChildren) {
  BATaskNode data = dataFolder();
  struct Case {
    const char* folder;
    int parentError;
    int expected;
  } cases[] = {{"Data/Filtered", RC_NAME_FILTERED, RC_NAME_FILTERED},
               {"Data/Failed", RC_HTTP_SERVER_ERROR, RC_PARENT_MISSING}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    BATaskNode parent;
    parent.localId = makeFolder(c.folder);
    parent.localParent = data.localId;
    parent.type = BA_NODE_FOLDER;
    parent.path = winPath(c.folder);
    parent.opType = BA_OP_FOLDER;
    ASSERT_EQ(0, db().addNode(parent));
    parent.errorCode = c.parentError;
    ASSERT_EQ(0, db().updateExInfo(parent));
    BATaskNode child;
    child.localId = makeFolder(std::string(c.folder) + "/Child");
    child.localParent = parent.localId;
    child.type = BA_NODE_FOLDER;
    child.path = parent.path + L"\\Child";
    child.opType = BA_OP_FOLDER;
    ASSERT_EQ(0, db().addNode(child));
    local->backup(&db(), child);
    EXPECT_EQ(c.expected, child.errorCode);
    EXPECT_EQ(c.expected, row(child.localId).errorCode);
  }
}

TEST_F(NodeExec, NodeLimitAndQuotaRefusalsFailEveryPendingNode) {
  BATaskNode data = dataFolder();
  BATaskNode work = addCreatedFolder(data.localId, "Data/Work");
  BATaskNode file = addPendingFile(work, "f.txt");
  struct Case {
    const char* folder;
    int expected;
  } cases[] = {{"Data/N1", RC_NODE_LIMIT_EXCEEDED}, {"Data/N2", RC_QUOTA_EXCEEDED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // Pending again for each case.
    file.opType = BA_OP_UPLOAD;
    file.errorCode = 0;
    ASSERT_EQ(0, db().updateExInfo(file));
    if (c.expected == RC_NODE_LIMIT_EXCEEDED) {
      seed().setStorageLimits(userId, 0, -1);
    } else {
      seed().setStorageLimits(userId, -1, -1);
      devserver::ScriptedReply refused;
      refused.status = 412;
      refused.body = R"({"code":"ExceedQuota","message":"quota"})";
      server->script({"POST", "/ufm/api/v1/folders/*", devserver::MatchKind::Glob}, refused, 1);
    }
    BATaskNode folder;
    folder.localId = makeFolder(c.folder);
    folder.localParent = data.localId;
    folder.type = BA_NODE_FOLDER;
    folder.path = winPath(c.folder);
    folder.opType = BA_OP_FOLDER;
    ASSERT_EQ(0, db().addNode(folder));
    local->backup(&db(), folder);
    EXPECT_EQ(c.expected, row(folder.localId).errorCode);
    EXPECT_EQ(c.expected, row(file.localId).errorCode);
    BATaskNode next;
    EXPECT_EQ(RC_TASK_NOT_FOUND, db().getNextNode(next));
  }
}

TEST_F(NodeExec, AFileRenamedBeforeItsFirstUploadIsUploadedUnderItsNewName) {
  BATaskNode data = dataFolder();
  BATaskNode work = addCreatedFolder(data.localId, "Data/Work");
  BATaskNode file = addPendingFile(work, "new.txt");
  file.opType = BA_OP_RENAME | BA_OP_UPLOAD;
  ASSERT_EQ(0, db().updateExInfo(file));
  // Nothing to rename on the server: the file is plainly pending again.
  local->backup(&db(), file);
  EXPECT_EQ(BA_OP_UPLOAD, row(file.localId).opType);
  BATaskNode next;
  ASSERT_EQ(0, db().getNextNode(next));
  local->backup(&db(), next);
  ASSERT_EQ(1u, tasks->uploadBatches.size());
  EXPECT_EQ((std::vector<std::wstring>{L"C:\\Data\\Work\\new.txt"}), batchSources(0));
  EXPECT_EQ(BA_OP_UPLOADING, row(file.localId).opType);
  EXPECT_EQ(RC_TASK_NOT_FOUND, db().getNextNode(next));
}

TEST_F(NodeExec, AFileWithoutItsFolderRowFailsWithoutTouchingOtherVolumes) {
  makeBackupRoot();
  BATaskNode file;
  file.localId = 4242;
  file.localParent = -1;
  file.type = BA_NODE_FILE;
  file.path = L"x.txt";
  file.opType = BA_OP_UPLOAD;
  ASSERT_EQ(0, db().addNode(file));
  local->backup(&db(), file);
  BATaskNode stored = row(4242);
  EXPECT_EQ(-1, stored.errorCode);
  EXPECT_EQ(-1, stored.localParent);
  EXPECT_FALSE(std::filesystem::exists(root() + "/user/local_x.db"));
  EXPECT_TRUE(tasks->uploadBatches.empty());
}

}  // namespace

// Two folders under different parents trade places through a third name
// while the service is down; the walk meets the one now at P1\s1 first, while
// the row of the other still gives it that path. The server folder holding
// the name there has left it here: it goes to a free name and the moved
// folder follows as a whole, so that no emptied folder is left behind.
TEST_F(NodeExec, FoldersThatTradePlacesAcrossParentsMoveWholeAndLeaveNoShell) {
  BATaskNode data = dataFolder();
  BATaskNode p1 = addCreatedFolder(data.localId, "Data/P1");
  BATaskNode p2 = addCreatedFolder(data.localId, "Data/P2");
  BATaskNode x = addCreatedFolder(p1.localId, "Data/P1/s1");
  BATaskNode y = addCreatedFolder(p2.localId, "Data/P2/s2");
  BATaskNode inX = addCreatedFolder(x.localId, "Data/P1/s1/InX");
  BATaskNode inY = addCreatedFolder(y.localId, "Data/P2/s2/InY");
  const std::string base = root() + "/Data";
  std::filesystem::rename(base + "/P1/s1", base + "/P1/tmp");
  std::filesystem::rename(base + "/P2/s2", base + "/P1/s1");
  std::filesystem::rename(base + "/P1/tmp", base + "/P2/s2");

  // The walk met Y at its new place; X's row still says P1\s1.
  BATaskNode walkedY = row(y.localId);
  walkedY.localParent = p1.localId;
  walkedY.path = L"C:\\Data\\P1\\s1";
  walkedY.opType = BA_OP_RENAME | BA_OP_MOVE;
  ASSERT_EQ(0, db().updateNode(walkedY));
  local->backup(&db(), walkedY);
  // Then X, and whatever work is left.
  BATaskNode walkedX = row(x.localId);
  walkedX.localParent = p2.localId;
  walkedX.path = L"C:\\Data\\P2\\s2";
  walkedX.opType |= BA_OP_RENAME | BA_OP_MOVE;
  ASSERT_EQ(0, db().updateNode(walkedX));
  runPasses();

  EXPECT_EQ(std::set<std::string>{"s1"}, childNames(p1.remoteId));
  EXPECT_EQ(std::set<std::string>{"s2"}, childNames(p2.remoteId));
  EXPECT_EQ(y.remoteId, seed().childNamed(userId, p1.remoteId, "s1"));
  EXPECT_EQ(x.remoteId, seed().childNamed(userId, p2.remoteId, "s2"));
  EXPECT_EQ(inY.remoteId, seed().childNamed(userId, y.remoteId, "InY"));
  EXPECT_EQ(inX.remoteId, seed().childNamed(userId, x.remoteId, "InX"));
  for (const BATaskNode& node : {x, y, inX, inY}) EXPECT_EQ(BA_OP_NONE, row(node.localId).opType) << node.localId;
}

// A folder renamed and moved in one go, where its new name is taken at its
// old place and its old name at its new place, by folders that stay: it goes
// through a name free at the new place, moves, and takes its new name there,
// whole; it is not made anew with its content moved out of a server folder
// that nothing would remove.
TEST_F(NodeExec, AFolderRenamedAndMovedWhereBothNamesAreTakenMovesWhole) {
  BATaskNode data = dataFolder();
  BATaskNode p1 = addCreatedFolder(data.localId, "Data/P1");
  BATaskNode p2 = addCreatedFolder(data.localId, "Data/P2");
  BATaskNode y = addCreatedFolder(p1.localId, "Data/P1/a");
  BATaskNode inY = addCreatedFolder(y.localId, "Data/P1/a/InY");
  BATaskNode staysB = addCreatedFolder(p1.localId, "Data/P1/b");
  BATaskNode staysA = addCreatedFolder(p2.localId, "Data/P2/a");
  const std::string base = root() + "/Data";
  std::filesystem::rename(base + "/P1/a", base + "/P2/b");

  BATaskNode walkedY = row(y.localId);
  walkedY.localParent = p2.localId;
  walkedY.path = L"C:\\Data\\P2\\b";
  walkedY.opType = BA_OP_RENAME | BA_OP_MOVE;
  ASSERT_EQ(0, db().updateNode(walkedY));
  runPasses();

  EXPECT_EQ(std::set<std::string>{"b"}, childNames(p1.remoteId));
  EXPECT_EQ((std::set<std::string>{"a", "b"}), childNames(p2.remoteId));
  EXPECT_EQ(y.remoteId, seed().childNamed(userId, p2.remoteId, "b"));
  EXPECT_EQ(staysA.remoteId, seed().childNamed(userId, p2.remoteId, "a"));
  EXPECT_EQ(staysB.remoteId, seed().childNamed(userId, p1.remoteId, "b"));
  EXPECT_EQ(inY.remoteId, seed().childNamed(userId, y.remoteId, "InY"));
  for (const BATaskNode& node : {y, inY}) EXPECT_EQ(BA_OP_NONE, row(node.localId).opType) << node.localId;
}

// A folder moved here below one that was below it: on the server the new
// folder is still below the folder until the moves above it are made, and
// the server refuses a folder moved into itself. With depth 1, A goes into
// its own sub-folder B, which moved out first; with depth 2, into B's
// sub-folder C, which stays below B (a folder that traded places with
// another, its own sub-folder made there since): A waits for B's move too,
// not only for its new folder's own. Neither fails.
class NodeExecBelowItself : public NodeExec, public ::testing::WithParamInterface<int> {};

TEST_P(NodeExecBelowItself, AFolderMovedBelowOneThatWasBelowItWaitsForThoseMoves) {
  const int depth = GetParam();
  BATaskNode data = dataFolder();
  BATaskNode a = addCreatedFolder(data.localId, "Data/A");
  BATaskNode b = addCreatedFolder(a.localId, "Data/A/B");
  std::vector<BATaskNode> chain{b};  // B, then C
  if (depth == 2) chain.push_back(addCreatedFolder(b.localId, "Data/A/B/C"));
  const std::string base = root() + "/Data";
  std::filesystem::rename(base + "/A/B", base + "/B");
  std::filesystem::rename(base + "/A", base + (depth == 2 ? "/B/C/A" : "/B/A"));

  BATaskNode walkedB = row(b.localId);
  walkedB.localParent = data.localId;
  walkedB.path = L"C:\\Data\\B";
  walkedB.opType = BA_OP_MOVE;
  ASSERT_EQ(0, db().updateNode(walkedB));
  BATaskNode walkedA = row(a.localId);
  walkedA.localParent = chain.back().localId;
  walkedA.path = depth == 2 ? L"C:\\Data\\B\\C\\A" : L"C:\\Data\\B\\A";
  walkedA.opType = BA_OP_MOVE;
  ASSERT_EQ(0, db().updateNode(walkedA));
  local->backup(&db(), walkedA);  // A first: its new folder is still below it on the server
  EXPECT_EQ(0, walkedA.errorCode);
  runPasses();

  EXPECT_EQ(b.remoteId, seed().childNamed(userId, data.remoteId, "B"));
  if (depth == 2) {
    EXPECT_EQ(chain[1].remoteId, seed().childNamed(userId, b.remoteId, "C"));
  }
  EXPECT_EQ(a.remoteId, seed().childNamed(userId, chain.back().remoteId, "A"));
  chain.push_back(a);
  for (const BATaskNode& node : chain) {
    EXPECT_EQ(BA_OP_NONE, row(node.localId).opType) << node.localId;
    EXPECT_EQ(0, row(node.localId).errorCode) << node.localId;
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, NodeExecBelowItself, ::testing::Values(1, 2));

// A new object (a folder made, a file sent) goes into its folder where that
// folder is to be on the server, not where it still is: a folder renamed or
// moved here whose own change waits for a later turn of the pass (renames and
// moves come after the other work) takes its place first. Made at the old
// place, it would stay there for good if the folder went here before its
// move (a folder at a path this tree never had, or one set aside to a free
// name holding it).
TEST_F(NodeExec, ANewObjectGoesIntoItsFolderOnlyOnceThatFolderIsInPlace) {
  struct Case {
    const char* name;
    bool moved;   // the folder moved to P2 (else only renamed in P1)
    bool folder;  // the new object is a folder (else a file)
  };
  const Case cases[] = {{"a folder made in a moved folder", true, true},
                        {"a file sent into a moved folder", true, false},
                        {"a folder made in a renamed folder", false, true},
                        {"a file sent into a renamed folder", false, false}};
  BATaskNode data = dataFolder();
  BATaskNode p1 = addCreatedFolder(data.localId, "Data/P1");
  BATaskNode p2 = addCreatedFolder(data.localId, "Data/P2");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string x = "X" + std::to_string(++n);
    BATaskNode folder = addCreatedFolder(p1.localId, "Data/P1/" + x);
    const std::string now = c.moved ? "Data/P2/" + x + "y" : "Data/P1/" + x + "y";
    std::filesystem::rename(root() + "/Data/P1/" + x, root() + "/" + now);
    BATaskNode walked = row(folder.localId);
    walked.localParent = c.moved ? p2.localId : p1.localId;
    walked.path = winPath(now);
    walked.opType = BA_OP_RENAME | (c.moved ? BA_OP_MOVE : 0);
    ASSERT_EQ(0, db().updateNode(walked));

    BATaskNode fresh;
    if (c.folder) {
      fresh.localId = makeFolder(now + "/N");
      fresh.localParent = folder.localId;
      fresh.type = BA_NODE_FOLDER;
      fresh.path = winPath(now + "/N");
      fresh.opType = BA_OP_FOLDER;
      ASSERT_EQ(0, db().addNode(fresh));
    } else {
      fresh = addPendingFile(row(folder.localId), "n.txt");
    }
    const size_t batches = tasks->uploadBatches.size();
    local->backup(&db(), fresh);

    const int64_t place = c.moved ? p2.remoteId : p1.remoteId;
    EXPECT_EQ(folder.remoteId, seed().childNamed(userId, place, x + "y"));
    EXPECT_EQ(BA_OP_NONE, row(folder.localId).opType);
    if (c.folder) {
      EXPECT_EQ(row(fresh.localId).remoteId, seed().childNamed(userId, folder.remoteId, "N"));
    } else {
      EXPECT_EQ(batches + 1, tasks->uploadBatches.size());
    }
  }
}
