// The backup's selection: which paths it covers, the ids of deep selected
// folders, stored paths that follow moved, replaced or hidden folders, and a
// changed selection applied to the volume's nodes and queued uploads.
#include <memory>

#include "extensions/backup/BackupAllFilterMgr.h"
#include "foundation/ResultCodes.h"
#include "platform/FileIdIndex.h"
#include "tests/extensions/test_backupnode_exec_support.h"

namespace {

using namespace backupexectest;

// The deepest listed folder at or above a path decides, whichever list it is in. For
// C:\Data\Tmp\Keep\z that is the selected Keep, so it is covered although Tmp above it is
// excluded; for C:\Data\Tmp\y it is Tmp, so it is filtered.
TEST(BackupFilterPaths, TheNearestListedFolderDecides) {
  std::unique_ptr<BackupAllFilterMgr> filter(
      BackupAllFilterMgr::create(nullptr, {L"C:\\Data", L"C:\\Data\\Tmp\\Keep"}, {L"C:\\Data\\Tmp"}));
  // A path with no listed folder at or above it is filtered, as is C:, the parent of a selected
  // folder. Datax and Keepsake guard against plain prefix matching: a listed folder must match
  // whole path components.
  struct Case {
    const wchar_t* path;
    bool filtered;
  } cases[] = {
      {L"C:\\Data", false},
      {L"C:\\Data\\x.txt", false},
      {L"C:\\Data\\Tmp", true},
      {L"C:\\Data\\Tmp\\y", true},
      {L"C:\\Data\\Tmp\\Keep", false},
      {L"C:\\Data\\Tmp\\Keep\\z", false},
      {L"C:\\Other", true},
      {L"C:\\Datax\\y", true},
      {L"C:", true},
      {L"D:\\Data\\x", true},
      {L"C:\\Data\\Tmp\\Keepsake", true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.filtered, filter->isFiltered(c.path)) << Utility::wideToUtf8(c.path);

  // The second argument changes the answer for one and the same path: C:\Data\x, covered by the
  // selection but in neither list, is excluded with true and not with false.
  EXPECT_TRUE(filter->isExcluded(L"C:\\Data\\Tmp", false));
  EXPECT_FALSE(filter->isExcluded(L"C:\\Data", true));
  EXPECT_TRUE(filter->isExcluded(L"C:\\Data\\x", true));
  EXPECT_FALSE(filter->isExcluded(L"C:\\Data\\x", false));
}

class BackupFilter : public ExecFixture {
 protected:
  // Reads the database anew on each call, so a call after refreshPaths() sees what it stored.
  // Indexing the returned map with a path that is not stored gives 0, not an error. EXPECT is used
  // since ASSERT works only in functions returning void.
  std::map<std::wstring, int64_t> selectedIds() {
    std::map<std::wstring, int64_t> selected, excluded;
    EXPECT_EQ(0, taskDb().getPathInfo(selected, excluded));
    return selected;
  }
  std::map<std::wstring, int64_t> excludedIds() {
    std::map<std::wstring, int64_t> selected, excluded;
    EXPECT_EQ(0, taskDb().getPathInfo(selected, excluded));
    return excluded;
  }
};

// Each path but one drops out for its own reason: C:\Data (11) lies directly below the volume,
// D:\Data\Sub (13) is on another volume, and C:\No\Id never gets an id. Only 12 is left.
TEST_F(BackupFilter, SelectedIdsAreThoseOfDeepFoldersOfTheVolume) {
  ASSERT_EQ(
      0, taskDb().updatePathInfo({L"C:\\Data", L"C:\\Data\\Sub\\Deep", L"D:\\Data\\Sub", L"C:\\No\\Id"}, {}, {}, {}));
  ASSERT_EQ(0, taskDb().updateIdByPath(L"C:\\Data", 11));
  ASSERT_EQ(0, taskDb().updateIdByPath(L"C:\\Data\\Sub\\Deep", 12));
  ASSERT_EQ(0, taskDb().updateIdByPath(L"D:\\Data\\Sub", 13));
  std::unique_ptr<BackupAllFilterMgr> filter(BackupAllFilterMgr::create(context));
  std::set<int64_t> ids;
  EXPECT_EQ(0, filter->getSelectedIds(L"C:", ids));
  EXPECT_EQ(std::set<int64_t>{12}, ids);
  // C:\Data is missing from the ids above but still covers its files.
  EXPECT_FALSE(filter->isFiltered(L"C:\\Data\\file"));
}

TEST_F(BackupFilter, StoredPathsFollowMovedAndReplacedFolders) {
  makeBackupRoot();
  makeFolder("Data/Sel");
  makeFolder("Data/Skip");
  ASSERT_EQ(0, taskDb().updatePathInfo({L"C:\\Data\\Sel"}, {L"C:\\Data\\Skip"}, {}, {}));
  std::unique_ptr<BackupAllFilterMgr> filter(BackupAllFilterMgr::create(context));

  // First refresh: ids taken, the remote chain of the selection built.
  ASSERT_EQ(0, filter->refreshPaths());
  // Kept to tell, after the move below, that the row still means the same folder.
  const int64_t selId = selectedIds()[L"C:\\Data\\Sel"];
  EXPECT_EQ(BackupAll::getIdByPath(context, L"C:\\Data\\Sel"), selId);
  EXPECT_EQ(BackupAll::getIdByPath(context, L"C:\\Data\\Skip"), excludedIds()[L"C:\\Data\\Skip"]);
  const int64_t driveFolder = seed().childNamed(userId, backupRoot, "C");
  ASSERT_NE(0, driveFolder);
  EXPECT_NE(0, seed().childNamed(userId, driveFolder, "Data"));

  // Moved within the volume: the id stays, the stored path follows.
  makeFolder("Moved");
  std::filesystem::rename(root() + "/Data/Sel", root() + "/Moved/Sel");
  // The rename above goes straight to the file system. The ids below the new parent must be
  // recorded before the refresh, which has to find the folder by its id at its new place.
  ASSERT_TRUE(platform::recordFileIdsBelow(L"C:\\Moved"));
  ASSERT_EQ(0, filter->refreshPaths());
  std::map<std::wstring, int64_t> selected = selectedIds();
  // One row means the old path was replaced, not kept beside the new one.
  ASSERT_EQ(1u, selected.size());
  EXPECT_EQ(selId, selected[L"C:\\Moved\\Sel"]);
  // The same filter object answers for the new path; it need not be created again after a refresh.
  EXPECT_FALSE(filter->isFiltered(L"C:\\Moved\\Sel\\file"));
  EXPECT_NE(0, seed().childNamed(userId, driveFolder, "Moved"));

  // Replaced by a new folder of the same name: the new folder's id.
  const int64_t newId = makeFolder("Moved/Next");
  // Next is created while Sel still exists, so the two cannot share an id. Created after the
  // removal, it might be given the freed one, and the test would show nothing.
  ASSERT_NE(selId, newId);
  std::filesystem::remove_all(root() + "/Moved/Sel");
  std::filesystem::rename(root() + "/Moved/Next", root() + "/Moved/Sel");
  ASSERT_EQ(0, filter->refreshPaths());
  EXPECT_EQ(newId, selectedIds()[L"C:\\Moved\\Sel"]);
}

TEST_F(BackupFilter, ASelectedFolderMovedIntoAHiddenFolderLeavesTheSelection) {
  makeBackupRoot();
  // Declared before the filter, which holds its address, so that it is destroyed after it.
  FakeBackupMgr manager;
  sys->disableMask = 0x2;  // hidden
  makeFolder("Data/Sel");
  ASSERT_EQ(0, taskDb().updatePathInfo({L"C:\\Data\\Sel"}, {}, {}, {}));
  std::unique_ptr<BackupAllFilterMgrImpl> filter(
      BackupAllFilterMgrImpl::create(context, *BackupAllDbMgr::instance, &manager));
  ASSERT_EQ(0, filter->refreshPaths());
  EXPECT_FALSE(filter->isBackupHide(L"C:\\Data\\Sel"));

  makeFolder(".hidden");
  std::filesystem::rename(root() + "/Data/Sel", root() + "/.hidden/Sel");
  ASSERT_TRUE(platform::recordFileIdsBelow(L"C:\\.hidden"));
  // Sel has no dot in its own name: it counts as hidden through its parent.
  EXPECT_TRUE(filter->isBackupHide(L"C:\\.hidden\\Sel"));
  ASSERT_EQ(0, filter->refreshPaths());
  EXPECT_TRUE(selectedIds().empty());
  // The count covers both refreshes, so just one of them called for a check.
  EXPECT_EQ(1, manager.checks);
}

TEST_F(BackupFilter, CheckPathsWithADriveRootMarkTheWholeVolume) {
  BATaskNode a, b;
  a.localId = 101;
  a.localParent = kRootId;
  a.path = L"C:\\Data";
  b.localId = 102;
  b.localParent = kRootId;
  b.path = L"C:\\Other";
  ASSERT_EQ(0, db().addNode(a));
  ASSERT_EQ(0, db().addNode(b));
  ASSERT_EQ(0, taskDb().updateVolumeInfo({L"C:"}, {}));
  std::unique_ptr<BackupAllFilterMgrImpl> filter(
      static_cast<BackupAllFilterMgrImpl*>(BackupAllFilterMgr::create(context)));

  ASSERT_EQ(0, db().addCheckPath({L"C:\\Data"}));
  filter->markCheckPaths(L"C:");
  // opType is a set of bits, so the one of interest is masked out.
  EXPECT_EQ(BA_OP_CHECK, row(101).opType & BA_OP_CHECK);
  EXPECT_EQ(0, row(102).opType & BA_OP_CHECK);

  ASSERT_EQ(0, db().addCheckPath({L"C:\\"}));
  filter->markCheckPaths(L"C:");
  // Only row 102 proves the drive root's effect, as 101 was already marked by the first call.
  EXPECT_EQ(BA_OP_CHECK, row(102).opType & BA_OP_CHECK);
}

TEST_F(BackupFilter, DeselectedVolumesLoseTheirQueuedUploads) {
  makeBackupRoot();
  makeFolder("Data");
  int64_t parent = -1;
  // Sets parent to the id of the folder C:\Data, the node that row(parent) then loads. The last
  // component, x, is never created.
  ASSERT_EQ(0, local->buildPathFromRoot(L"C:\\Data\\x", parent));
  BATaskNode data = row(parent);
  data.opType = BA_OP_NONE;
  ASSERT_EQ(0, db().updateExInfo(data));
  BATaskNode file;
  file.localId = 555;
  file.localParent = data.localId;
  file.type = BA_NODE_FILE;
  // A file's node holds its bare name, unlike the nodes directly below the root above. The full
  // path expected in the deleted task comes from the parent's node.
  file.path = L"f.txt";
  file.opType = BA_OP_UPLOAD;
  ASSERT_EQ(0, db().addNode(file));
  ASSERT_EQ(0, db().updateSubFilesOp(data.localId, {L"f.txt"}));
  ASSERT_EQ(0, taskDb().updateVolumeInfo({}, {{L"C:", 5}}));

  std::unique_ptr<BackupAllFilterMgr> filter(BackupAllFilterMgr::create(context));
  ASSERT_EQ(0, filter->removeDeselectedVolumes());
  // A task is named by its group, a bar and the file's full path.
  EXPECT_EQ(std::vector<std::wstring>{std::wstring(kBackupGroup) + L"|C:\\Data\\f.txt"}, tasks->deleted);
  EXPECT_EQ(BA_OP_EXCLUDED, row(555).opType & BA_OP_EXCLUDED);
  std::map<std::wstring, int64_t> volumes;
  // The removed volume's row goes once it is handled, so it is not left for another pass.
  ASSERT_EQ(0, taskDb().getVolumeInfo(volumes, BA_VOLUME_REMOVED));
  EXPECT_TRUE(volumes.empty());
}

TEST_F(BackupFilter, AChangedSelectionExcludesNodesAndCancelsTheirUploads) {
  makeBackupRoot();
  makeFolder("Data/Tmp");
  int64_t tmp = -1;
  ASSERT_EQ(0, local->buildPathFromRoot(L"C:\\Data\\Tmp\\x", tmp));
  // The folder's file id is also its node's local id, which lets row(data) find it below.
  const int64_t data = BackupAll::getIdByPath(context, L"C:\\Data");
  BATaskNode file;
  file.localId = 777;
  file.localParent = tmp;
  file.type = BA_NODE_FILE;
  file.path = L"t.txt";
  file.opType = BA_OP_UPLOAD;
  ASSERT_EQ(0, db().addNode(file));
  ASSERT_EQ(0, db().updateSubFilesOp(tmp, {L"t.txt"}));
  ASSERT_EQ(0, taskDb().updateVolumeInfo({L"C:"}, {}));
  ASSERT_EQ(0, taskDb().updatePathInfo({L"C:\\Data"}, {L"C:\\Data\\Tmp"}, {}, {}));

  std::unique_ptr<BackupAllFilterMgr> filter(BackupAllFilterMgr::create(context));
  ASSERT_EQ(0, filter->applyFilterChange());
  EXPECT_EQ(std::vector<std::wstring>{std::wstring(kBackupGroup) + L"|C:\\Data\\Tmp\\t.txt"}, tasks->deleted);
  EXPECT_EQ(BA_OP_EXCLUDED, row(777).opType & BA_OP_EXCLUDED);
  EXPECT_EQ(BA_OP_EXCLUDED, row(tmp).opType & BA_OP_EXCLUDED);
  // The exclusion stays below Tmp: its selected parent must not be marked along with it.
  EXPECT_EQ(0, row(data).opType & BA_OP_EXCLUDED);
}

}  // namespace
