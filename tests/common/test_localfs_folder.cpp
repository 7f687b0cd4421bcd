// LocalFolder on real folders in temporary drives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "platform/FileIdentity.h"
#include "common/transfer/LocalFolder.h"
#include "foundation/ResultCodes.h"
#include "platform/FileInfo.h"
#include "platform/WinTypes.h"
#include "tests/common/test_localfs_support.h"

using localfs_test::inodeOf;
using localfs_test::kObjectMissing;
using localfs_test::LocalFsTest;
using vendrel::test::nativeExists;
using vendrel::test::writeFile;

namespace {

// The name is whatever follows the last backslash: "C:\new" gives "new" and "D:\" gives an empty
// name. For "D:" rfind returns npos, adding 1 wraps to 0, and the whole path becomes the name.
FileObjectId folderAt(const std::wstring& path, int64_t id = -1) {
  FileObjectId f;
  f.id = id;
  f.localPath = path;
  f.name = path.substr(path.rfind(L'\\') + 1);
  return f;
}

class LocalFolderTest : public LocalFsTest {};

// Names of `list` in order.
std::vector<std::wstring> namesOf(const std::list<FILE_DIR_INFO>& list) {
  std::vector<std::wstring> names;
  for (const FILE_DIR_INFO& e : list) names.push_back(e.name);
  return names;
}

}  // namespace

TEST_F(LocalFolderTest, CreateOneLevel) {
  LocalFolder folder(folderAt(w(L"new")), nullptr);
  ASSERT_EQ(folder.create(), 0);
  struct stat st;
  ASSERT_EQ(stat(c("new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(folder.info.id, static_cast<int64_t>(platform::fileIdOfStat(AT_FDCWD, c("new").c_str(), st, true)));  // the cache is refreshed
  EXPECT_EQ(folder.info.type, 0);

  // The folder now exists, so a second create on the same object is a conflict. lastError repeats
  // the returned code, here and in the failures below.
  EXPECT_EQ(folder.create(), RC_NAME_CONFLICT);
  EXPECT_EQ(folder.lastError, RC_NAME_CONFLICT);

  // Only the last level is ever created, so a missing parent is reported and not filled in.
  LocalFolder deep(folderAt(w(L"missing\\child")), nullptr);
  EXPECT_EQ(deep.create(), RC_PARENT_MISSING);
  EXPECT_EQ(deep.lastError, RC_PARENT_MISSING);

  writeFile(c("file"), "f");
  // Here the parent exists but is a file, which gives the platform's path error and not
  // RC_PARENT_MISSING.
  LocalFolder underFile(folderAt(w(L"file\\child")), nullptr);
  EXPECT_EQ(underFile.create(), static_cast<int>(platform::ERROR_PATH_NOT_FOUND));

  // "new" exists by now, so the refusal comes from the name ".." and not from a missing parent.
  LocalFolder dots(folderAt(w(L"new\\..")), nullptr);
  EXPECT_EQ(dots.create(), RC_NAME_FILTERED);
  // On the native side "a/b" would mean two levels. The name is refused before anything is made,
  // as the check for new/a confirms.
  LocalFolder slash(folderAt(w(L"new\\a/b")), nullptr);
  EXPECT_EQ(slash.create(), RC_NAME_FILTERED);
  EXPECT_FALSE(nativeExists(c("new/a")));

  LocalFolder empty(FileObjectId{}, nullptr);
  EXPECT_EQ(empty.create(), RC_INVALID_PARAM);
  // isExist can only answer false, so the reason has to be read from lastError.
  EXPECT_FALSE(empty.isExist());
  EXPECT_EQ(empty.lastError, RC_INVALID_PARAM);
}

TEST_F(LocalFolderTest, RemoveRenameMove) {
  mkdir(c("full").c_str(), 0755);
  writeFile(c("full/x"), "x");
  LocalFolder full(folderAt(w(L"full")), nullptr);
  // Removal is not recursive: a folder with content stays, and so does the content.
  EXPECT_EQ(full.remove(), static_cast<int>(platform::ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(nativeExists(c("full/x")));

  mkdir(c("a").c_str(), 0755);
  mkdir(c("dest").c_str(), 0755);
  LocalFolder a(folderAt(w(L"a")), nullptr);
  // Renaming to its own name is answered with RC_NAME_CONFLICT, while the name of another existing
  // folder gives the platform's "already exists".
  EXPECT_EQ(a.rename(L"a"), RC_NAME_CONFLICT);
  EXPECT_EQ(a.rename(L".."), RC_NAME_FILTERED);
  EXPECT_EQ(a.rename(L"dest"), static_cast<int>(platform::ERROR_ALREADY_EXISTS));
  ASSERT_EQ(a.rename(L"b"), 0);
  EXPECT_EQ(a.info.name, L"b");
  EXPECT_TRUE(nativeExists(c("b")));

  // A new object is built for the new path, so this part does not depend on what the renamed
  // object keeps as its localPath.
  LocalFolder b(folderAt(w(L"b")), nullptr);
  FileObjectId root;
  // The drive without a backslash must still be recognised as the parent of C:\b, otherwise the
  // move would not count as one to the same place.
  root.localPath = L"C:";
  EXPECT_EQ(b.move(root, 0), RC_NAME_CONFLICT);  // already there
  FileObjectId dest;
  dest.localPath = w(L"dest");
  ASSERT_EQ(b.move(dest, 0), 0);
  EXPECT_TRUE(nativeExists(c("dest/b")));

  LocalFolder moved(folderAt(w(L"dest\\b")), nullptr);
  EXPECT_TRUE(moved.isExist());
  ASSERT_EQ(moved.remove(), 0);
  EXPECT_FALSE(moved.isExist());
  // A second remove finds nothing and answers with the object-missing code, not with the
  // platform's error.
  EXPECT_EQ(moved.remove(), kObjectMissing);
  EXPECT_EQ(moved.lastError, kObjectMissing);
}

TEST_F(LocalFolderTest, GetPropertyGivesNoSize) {
  mkdir(c("p").c_str(), 0755);
  LocalFolder folder(folderAt(w(L"p")), nullptr);
  FILE_DIR_INFO out;
  ASSERT_EQ(folder.getProperty(out, -1), 0);
  EXPECT_EQ(out.type, 0);
  EXPECT_EQ(out.id, static_cast<int64_t>(inodeOf(c("p"))));
  // The file system may report a non-zero size for a directory, but a folder's record has to say
  // 0.
  EXPECT_EQ(out.size, 0);
  EXPECT_GT(out.createdAt, 0);
  EXPECT_GT(out.modifiedAt, 0);

  LocalFolder gone(folderAt(w(L"gone")), nullptr);
  // Unlike remove and listFolder, getProperty passes on the platform's "file not found" for a
  // missing folder.
  EXPECT_EQ(gone.getProperty(out, -1), static_cast<int>(platform::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(gone.lastError, static_cast<int>(platform::ERROR_FILE_NOT_FOUND));
}

TEST_F(LocalFolderTest, ListsFoldersFirstAndSkipsExcludedEntries) {
  // Files and folders are created in turn, so a listing in creation order would not pass the
  // folders-first check.
  mkdir(c("l").c_str(), 0755);
  writeFile(c("l/f1.txt"), "one");
  writeFile(c("l/.hidden.txt"), "h");
  mkdir(c("l/d1").c_str(), 0755);
  writeFile(c("l/f2.txt"), "twotwo");
  mkdir(c("l/d2").c_str(), 0755);
  mkdir(c("l/.hdir").c_str(), 0755);

  // The id given here is arbitrary and must come back as the parent of each entry, which shows
  // that it is taken from the object and not looked up on disk.
  LocalFolder all(folderAt(w(L"l"), 4242), nullptr);
  std::list<FILE_DIR_INFO> out;
  out.push_back(FILE_DIR_INFO());  // emptied first
  ASSERT_EQ(all.listFolder(out), 0);
  ASSERT_EQ(out.size(), 6u);
  auto it = out.begin();
  std::set<std::wstring> folders, files;
  // Only the grouping is fixed: three folders, then three files. Order inside a group is left
  // open, so names are compared as sets.
  for (int i = 0; i < 3; ++i, ++it) {
    EXPECT_EQ(it->type, 0) << i;
    folders.insert(it->name);
  }
  for (; it != out.end(); ++it) {
    EXPECT_EQ(it->type, 1);
    files.insert(it->name);
  }
  EXPECT_EQ(folders, (std::set<std::wstring>{L"d1", L"d2", L".hdir"}));
  EXPECT_EQ(files, (std::set<std::wstring>{L"f1.txt", L"f2.txt", L".hidden.txt"}));
  for (const FILE_DIR_INFO& e : out) {
    // Narrowing character by character works because the names are plain ASCII.
    std::string native = c("l/" + std::string(e.name.begin(), e.name.end()));
    EXPECT_EQ(e.id, static_cast<int64_t>(inodeOf(native)));
    EXPECT_EQ(e.parent, 4242);
    EXPECT_GT(e.modifiedAt, 0);
    if (e.name == L"f2.txt") {
      EXPECT_EQ(e.size, 6);
    }
    if (e.type == 0) {
      EXPECT_EQ(e.size, 0);
    }
  }

  // Hidden entries excluded, files and folders alike.
  LocalFolder visible(folderAt(w(L"l")), nullptr, platform::FILE_ATTRIBUTE_HIDDEN);
  // `out` still holds the six entries of the first listing. Getting 4 shows that the list is
  // replaced, and that names starting with a dot count as hidden.
  ASSERT_EQ(visible.listFolder(out), 0);
  std::vector<std::wstring> names = namesOf(out);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(std::set<std::wstring>(names.begin(), names.begin() + 2), (std::set<std::wstring>{L"d1", L"d2"}));
  EXPECT_EQ(std::set<std::wstring>(names.begin() + 2, names.end()), (std::set<std::wstring>{L"f1.txt", L"f2.txt"}));

  // Excluding folders leaves the files.
  LocalFolder noDirs(folderAt(w(L"l")), nullptr, platform::FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_EQ(noDirs.listFolder(out), 0);
  // The three are f1.txt, f2.txt and .hidden.txt: the mask holds only the directory bit, so hidden
  // files stay.
  EXPECT_EQ(out.size(), 3u);
}

TEST_F(LocalFolderTest, ListingsOfManyBatchesEmptyAndMissingFolders) {
  mkdir(c("big").c_str(), 0755);
  std::set<std::wstring> expected;
  for (int i = 0; i < 300; ++i) {
    // Each name has 47 to 49 characters, about 14,600 for all 300, so that the listing takes more
    // than one batch.
    std::string name = "entry-with-a-rather-long-name-to-fill-batches-" + std::to_string(i);
    writeFile(c("big/" + name), "");
    expected.insert(std::wstring(name.begin(), name.end()));
  }
  LocalFolder big(folderAt(w(L"big")), nullptr);
  std::list<FILE_DIR_INFO> out;
  ASSERT_EQ(big.listFolder(out), 0);
  std::vector<std::wstring> names = namesOf(out);
  EXPECT_EQ(std::set<std::wstring>(names.begin(), names.end()), expected);
  // The set comparison finds lost or foreign names but swallows repeats. The count catches an
  // entry delivered twice at a batch boundary.
  EXPECT_EQ(names.size(), expected.size());

  mkdir(c("empty").c_str(), 0755);
  LocalFolder empty(folderAt(w(L"empty")), nullptr);
  // The 300 entries of the previous listing are still in `out`, so an empty folder has to clear
  // them.
  EXPECT_EQ(empty.listFolder(out), 0);
  EXPECT_TRUE(out.empty());

  out.push_back(FILE_DIR_INFO());
  LocalFolder missing(folderAt(w(L"missing")), nullptr);
  EXPECT_EQ(missing.listFolder(out), kObjectMissing);
  EXPECT_EQ(missing.lastError, kObjectMissing);
  // The list is emptied on failure too, so a caller never sees stale entries beside an error.
  EXPECT_TRUE(out.empty());
}

TEST_F(LocalFolderTest, ListsADriveRoot) {
  // A drive root with nothing in it lists nothing.
  LocalFolder emptyRoot(folderAt(L"D:\\"), nullptr);
  std::list<FILE_DIR_INFO> none;
  EXPECT_EQ(emptyRoot.listFolder(none), 0);
  EXPECT_TRUE(none.empty());

  std::string d = drives.root('D');
  mkdir((d + "/folder").c_str(), 0755);
  writeFile(d + "/file.txt", "abc");
  // Hidden by its leading dot, this file must be missing from both listings below.
  writeFile(d + "/.dot", "");

  // Both spellings must list the root. On Windows a bare "D:" would otherwise mean the current
  // folder of that drive.
  for (const wchar_t* root : {L"D:\\", L"D:"}) {
    LocalFolder folder(folderAt(root, 5), nullptr, platform::FILE_ATTRIBUTE_HIDDEN);
    std::list<FILE_DIR_INFO> out;
    ASSERT_EQ(folder.listFolder(out), 0) << root;
    // With one folder and one file left, folders-first fixes the whole order, so an exact
    // comparison is possible.
    ASSERT_EQ(namesOf(out), (std::vector<std::wstring>{L"folder", L"file.txt"}));
    EXPECT_EQ(out.front().type, 0);
    EXPECT_EQ(out.front().id, static_cast<int64_t>(inodeOf(d + "/folder")));
    EXPECT_EQ(out.back().type, 1);
    EXPECT_EQ(out.back().size, 3);
    EXPECT_EQ(out.back().parent, 5);
  }
}
