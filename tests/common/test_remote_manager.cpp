// The sync file-system manager: argument checks that build no object, the
// name test, objects by kind, the existence mapping and the online-edit
// levels, against the fake server and real local folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/transfer/LocalFile.h"
#include "common/transfer/SyncFileSystemMgr.h"
#include "foundation/ResultCodes.h"
#include "net/records/JsonParser.h"
#include "platform/Path.h"
#include "tests/common/test_remote_support.h"

using namespace remotetest;

namespace {

// A name filter that refuses one name.
class OneNameFilter : public FilterMgr {
 public:
  explicit OneNameFilter(std::wstring refused) : refused_(std::move(refused)) {}
  // Compares the whole string, so a filter on L"secret" refuses that name alone and would pass
  // L"secret.txt" or L"dir\\secret".
  bool isFiltered(const std::wstring& path) override { return path == refused_; }
  int addFilter(const std::wstring&, int) override { return 0; }
  bool isKIA(const std::wstring&) override { return false; }
  int checkName(const std::wstring&) override { return 0; }

 private:
  std::wstring refused_;
};

class SyncFileSystemTest : public RemoteFixture {
 protected:
  SyncFileSystemMgr* fs() { return context->getSyncFileSystemMgr(); }

  // A local record of the folder `relative` on drive C:, with its file id.
  FileObjectId localFolder(const std::wstring& relative) {
    FileObjectId record;
    record.localPath = vendrel::test::TestDrives::windowsPath('C', relative);
    // The name is the whole relative path, so L"parent\\child" is stored as it stands and not cut
    // to L"child".
    record.name = relative;
    FILE_DIR_INFO info;
    // The id is taken over only when the look-up succeeds. For a folder that is not on disk the
    // record keeps its default id and no failure is reported, so tests create the folder before
    // they call this.
    if (LocalFile::getPropertyByPath(record.localPath, info) == 0) record.id = info.id;
    record.fileType = 0;
    return record;
  }
  std::string nativeOf(const std::wstring& relative) {
    return platform::toNativePath(vendrel::test::TestDrives::windowsPath('C', relative));
  }
};

TEST_F(SyncFileSystemTest, TheContextOwnsOneManagerPerContext) {
  SyncFileSystemMgr* own = fs();
  ASSERT_NE(nullptr, own);
  EXPECT_EQ(own, context->getSyncFileSystemMgr());
  UserContext* child = hub->createUserContext(context, 777, UserContext_Teamspace, L"team");
  ASSERT_NE(nullptr, child);
  EXPECT_NE(nullptr, child->getSyncFileSystemMgr());
  EXPECT_NE(own, child->getSyncFileSystemMgr());
}

TEST_F(SyncFileSystemTest, RefusedArgumentsBuildNoObject) {
  std::filesystem::create_directories(nativeOf(L"work"));
  std::ofstream(nativeOf(L"work\\exists.txt")) << "x";
  FileObjectId existingLocal;
  existingLocal.localPath = vendrel::test::TestDrives::windowsPath('C', L"work\\exists.txt");
  // The path names a file that is really there, so the existence case below fails for its missing
  // id and not for want of a file.
  existingLocal.id = -1;
  // The root has id 0 and parent -1, and 0 counts as a usable id; the -1 in noId is what stands
  // for no id. Where `root` is the folder passed, the refusal therefore comes from another
  // argument.
  const FileObjectId root = remote(0, -1, L"", 0);
  const FileObjectId noId = remote(-1, 0, L"x", 1);
  FILE_DIR_INFO out;
  std::list<FILE_DIR_INFO> entries;
  std::vector<FileVersionRecord> versions;
  int64_t total = 0;

  // Clears whatever the set-up sent. The calls in the table are lambdas that run only in the loop
  // below, so the request list checked at the end covers them and nothing else.
  server->clearRequests();
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"create under a parent without id", [&] { return fs()->create(noId, L"n", out, 3); }},
      {"create with an empty name", [&] { return fs()->create(root, L"", out, 3); }},
      {"create with kind 1", [&] { return fs()->create(root, L"n", out, 1); }},
      {"create with extra type and kind 2", [&] { return fs()->create(localFolder(L"work"), L"n", out, 2, 1, 0); }},
      {"remove without id", [&] { return fs()->remove(noId, 1); }},
      {"remove with kind 7", [&] { return fs()->remove(root, 7); }},
      {"move to a target without id", [&] { return fs()->move(root, noId, 0, 3); }},
      {"copy without id", [&] { return fs()->copy(noId, root, 0, 1); }},
      {"rename to an empty name", [&] { return fs()->rename(root, L"", 3); }},
      {"property of a local file without path", [&] { return fs()->getProperty(FileObjectId(), out, 0); }},
      {"property of a remote file without id", [&] { return fs()->getProperty(noId, out, 1); }},
      {"existence of an existing local file without id", [&] { return fs()->isExist(existingLocal, 0); }},
      {"listing with kind 1", [&] { return fs()->listFolder(root, entries, 1); }},
      {"listing of a remote folder without id", [&] { return fs()->listFolder(noId, entries, 3); }},
      {"page without id", [&] { return fs()->listPage(noId, entries, PageParam(), total); }},
      {"versions of kind 0", [&] { return fs()->listFileVersion(remote(5, 0, L"v", 1), versions, 0); }},
  };
  for (const Case& c : cases) EXPECT_EQ(RC_INVALID_PARAM, c.call()) << c.what;
  EXPECT_TRUE(server->requests().empty());
  // The local create with an extra type had a real parent folder, so the disk is checked as well
  // as the request list: a late refusal would have left a folder "n" behind.
  EXPECT_FALSE(std::filesystem::exists(nativeOf(L"work\\n")));
}

TEST_F(SyncFileSystemTest, TheNameTestRefusesSlashesAndFilteredNames) {
  const int64_t id = addFolder(0, "dir");
  UserContextTestAccess::setFilterMgr(*context, new OneNameFilter(L"secret"));
  FILE_DIR_INFO out;
  server->clearRequests();
  // The filter refuses only L"secret", so the two names with a slash are turned down by a test
  // that does not depend on it.
  EXPECT_EQ(RC_NAME_FILTERED, fs()->rename(remote(id, 0, L"dir", 0), L"a/b", 3));
  EXPECT_EQ(RC_NAME_FILTERED, fs()->rename(remote(id, 0, L"dir", 0), L"a\\b", 3));
  EXPECT_EQ(RC_NAME_FILTERED, fs()->rename(remote(id, 0, L"dir", 0), L"secret", 3));
  EXPECT_EQ(RC_NAME_FILTERED, fs()->create(remote(0, -1, L"", 0), L"x/y", out, 3));
  EXPECT_EQ(RC_NAME_FILTERED, fs()->create(remote(0, -1, L"", 0), L"secret", out, 3, 0, 0));
  EXPECT_TRUE(server->requests().empty());

  // With an extra type the name is the caller's own (a drive or a computer).
  ASSERT_EQ(0, fs()->create(remote(0, -1, L"", 0), L"secret", out, 3, 2, 0));
  EXPECT_EQ(childId(0, "secret"), out.id);
  // An ordinary name passes the same filter. The folder is then found under its new name with its
  // old id, so a rename keeps the identity of the node.
  EXPECT_EQ(0, fs()->rename(remote(id, 0, L"dir", 0), L"renamed", 3));
  EXPECT_EQ(id, childId(0, "renamed"));
}

TEST_F(SyncFileSystemTest, CreateBuildsTheFolderOfTheKind) {
  std::filesystem::create_directories(nativeOf(L"parent"));
  FILE_DIR_INFO out;
  ASSERT_EQ(0, fs()->create(localFolder(L"parent"), L"child", out, 2));
  EXPECT_TRUE(std::filesystem::is_directory(nativeOf(L"parent\\child")));
  EXPECT_EQ(0, out.type);
  EXPECT_EQ(localFolder(L"parent\\child").id, out.id);
  EXPECT_EQ(RC_NAME_CONFLICT, fs()->create(localFolder(L"parent"), L"child", out, 2));

  FILE_DIR_INFO remoteOut;
  ASSERT_EQ(0, fs()->create(remote(0, -1, L"", 0), L"cloud", remoteOut, 3));
  EXPECT_EQ(childId(0, "cloud"), remoteOut.id);
  EXPECT_EQ(RC_NAME_CONFLICT, fs()->create(remote(0, -1, L"", 0), L"cloud", remoteOut, 3));
}

TEST_F(SyncFileSystemTest, ExistenceIsMappedByKind) {
  const int64_t file = addFile(0, "f.txt", "f");
  const int64_t folder = addFolder(0, "d");
  EXPECT_EQ(0, fs()->isExist(remote(file, 0, L"f.txt", 1), 1));
  EXPECT_EQ(0, fs()->isExist(remote(folder, 0, L"d", 0), 3));
  EXPECT_EQ(RC_CONFIG_MISSING, fs()->isExist(remote(file + 100, 0, L"none", 1), 1));

  std::filesystem::create_directories(nativeOf(L"here"));
  // The record is built while the folder exists, so it holds an id. After the removal that same
  // record is still valid as an argument, and the answer is "missing" and not RC_INVALID_PARAM.
  FileObjectId local = localFolder(L"here");
  EXPECT_EQ(0, fs()->isExist(local, 2));
  std::filesystem::remove(nativeOf(L"here"));
  EXPECT_EQ(RC_CONFIG_MISSING, fs()->isExist(local, 2));
}

TEST_F(SyncFileSystemTest, ListingsAndLookUpsReachTheServer) {
  const int64_t folder = addFolder(0, "box");
  addFile(folder, "one.txt", "1");
  addFolder(folder, "sub");
  std::list<FILE_DIR_INFO> entries;
  ASSERT_EQ(0, fs()->listFolder(remote(folder, 0, L"box", 0), entries, 3));
  EXPECT_EQ(2u, entries.size());

  std::list<FILE_DIR_INFO> page;
  int64_t total = 0;
  PageParam one;
  // With a limit of 1 the page holds one entry while `total` still counts both children, 2, which
  // is what a caller needs to page on.
  one.limit = 1;
  ASSERT_EQ(0, fs()->listPage(remote(folder, 0, L"box", 0), page, one, total));
  EXPECT_EQ(1u, page.size());
  EXPECT_EQ(2, total);

  std::wstring name = L"one.txt";
  // `name` is both the name asked for and the result. "one.txt" is taken, so the counter follows
  // the whole name, extension included: "one.txt(2)".
  ASSERT_EQ(0, fs()->getNewName(remote(-1, folder, name, 1), name));
  EXPECT_EQ(L"one.txt(2)", name);

  FILE_DIR_INFO found;
  // The record asks for type 1, a file, but "sub" is a folder, so the name is found with the wrong
  // type and reported as a conflict.
  EXPECT_EQ(RC_NAME_CONFLICT, fs()->getRemoteInfoByName(remote(-1, folder, L"sub", 1), found));
}

TEST_F(SyncFileSystemTest, ZipEntriesAndTheDownloadCounterGoThroughAFolderObject) {
  const int64_t zip = addFile(0, "pack.zip", "zip");
  const int64_t target = addFolder(0, "out");
  seed().setZipEntries(zip, {{"1", "", "a.txt", 1, 1, "A"}, {"2", "", "b.txt", 1, 1, "B"}});
  seed().setDownloadCount(userId, 7);
  const FileObjectId folder = remote(target, 0, L"out", 0);
  std::list<FILE_DIR_INFO> entries;
  ASSERT_EQ(0, fs()->listZipFileItem(folder, zip, userId, "0", 10, 0, entries));
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(L"a.txt", entries.front().name);

  // The last argument picks the entry with id "2", so b.txt arrives in the target and a.txt does
  // not; childId gives 0 for a name it cannot find.
  ASSERT_EQ(0, fs()->unZipRemoteFile(folder, zip, userId, target, "", "2"));
  EXPECT_NE(0, childId(target, "b.txt"));
  EXPECT_EQ(0, childId(target, "a.txt"));
  EXPECT_NE(0, fs()->unZipRemoteFile(folder, zip, userId, target + 1000, "", ""));

  DownloadTimesInfo counter;
  ASSERT_EQ(0, fs()->getDownloadNumber(folder, 1, userId, counter));
  EXPECT_EQ(7, counter.downloadNumber);
}

// The online-edit levels: the server's preview list holds "doc;docx;...".
class OnlineEditTest : public SyncFileSystemTest {
 protected:
  void SetUp() override {
    SyncFileSystemTest::SetUp();
    bob = addUser("bob");
    seed().changeMisc([](devserver::MiscState& m) {
      // The role grants browse and preview but no edit, so a file shared under it reaches level 0
      // and stops short of level 1.
      m.permissionRoles.push_back({"previewer", "may preview", 0, {{"browse", 1}, {"preview", 1}}});
    });
  }
  // A file of bob's shared with alice under `role`.
  FileObjectId bobsFile(const std::string& name, const std::string& role) {
    const int64_t id = addFile(0, name, "content", bob);
    seed().addShare(bob, id, userId, "user", role);
    return remote(id, 0, wide(name), 1, bob);
  }
  // The address for `mode`, "" when none was fetched.
  std::wstring uriFor(const FileObjectId& file, int mode, int expectedResult = 0) {
    std::wstring uri;
    int sizeMax = 0;
    // The call is expected to return 0 even where no address is given: a refusal shows only in an
    // empty `uri`, so the tests look at the string.
    EXPECT_EQ(expectedResult, fs()->getOnlineEditUri(file, userId, uri, mode, sizeMax));
    return uri;
  }

  int64_t bob = 0;
};

TEST_F(OnlineEditTest, OwnFilesReachBothLevels) {
  const FileObjectId own = remote(addFile(0, "report.docx", "r"), 0, L"report.docx", 1);
  EXPECT_NE(std::wstring::npos, uriFor(own, 0).find(L"/online/preview/"));
  EXPECT_NE(std::wstring::npos, uriFor(own, 1).find(L"/online/preedit/"));
}

TEST_F(OnlineEditTest, AnotherUsersFileFollowsThePermissionBits) {
  const FileObjectId preview = bobsFile("view.doc", "previewer");
  EXPECT_FALSE(uriFor(preview, 0).empty());
  EXPECT_TRUE(uriFor(preview, 1).empty());

  const FileObjectId editor = bobsFile("edit.doc", "editor");
  EXPECT_FALSE(uriFor(editor, 1).empty());

  // No share is added, so not even level 0 yields an address, and the call still returns 0.
  const FileObjectId unshared = remote(addFile(0, "private.doc", "p", bob), 0, L"private.doc", 1, bob);
  EXPECT_TRUE(uriFor(unshared, 0).empty());
}

TEST_F(OnlineEditTest, ExtensionsMatchWholeListItemsWithoutCase) {
  // Three of the refused names would slip through a plain substring search of "doc;docx": "do" is
  // the start of an item, "ocx" the end of one, and "doc;docx" spans two. In a.docx.bak only the
  // last extension, "bak", counts.
  struct Case {
    const wchar_t* name;
    bool listed;
  } cases[] = {
      {L"a.DOCX", true},      {L"a.Pdf", true},  {L"a.do", false},       {L"a.ocx", false},
      {L"a.docx.bak", false}, {L"nodot", false}, {L"a.doc;docx", false},
  };
  for (const Case& c : cases) {
    const FileObjectId file = remote(addFile(0, narrow(c.name), "x"), 0, c.name, 1);
    EXPECT_EQ(c.listed, !uriFor(file, 0).empty()) << narrow(c.name);
  }
  // Lists written with dots and in capitals serve as well.
  seed().changeMisc([](devserver::MiscState& m) { m.previewTypes = ".TXT;.Md"; });
  EXPECT_FALSE(uriFor(remote(addFile(0, "n.md", "x"), 0, L"n.md", 1), 0).empty());
  EXPECT_TRUE(uriFor(remote(addFile(0, "n.doc", "x"), 0, L"n.doc", 1), 0).empty());
}

TEST_F(OnlineEditTest, NoAddressWhenTheServerOffersNoTypes) {
  seed().changeMisc([](devserver::MiscState& m) {
    m.previewTypes.clear();
    m.preeditTypes.clear();
  });
  server->clearRequests();
  EXPECT_TRUE(uriFor(remote(addFile(0, "a.doc", "x"), 0, L"a.doc", 1), 0).empty());
  // The refusal comes from the empty type lists, before an address is asked for, so no preview
  // request reaches the server.
  EXPECT_TRUE(requestsTo("GET", "/fileOnline/preview").empty());
}

TEST_F(SyncFileSystemTest, EditLocksGoThroughTheFileObject) {
  const FileObjectId file = remote(addFile(0, "lock.docx", "l"), 0, L"lock.docx", 1);
  std::wstring holder;
  EXPECT_EQ(0, fs()->SetEditFileLock(file));
  EXPECT_EQ(1u, requestsTo("POST", "/lockFile").size());
  fs()->GetEditFileLock(file, holder);
  EXPECT_EQ(1u, requestsTo("POST", "/queryFileLockStatus").size());
  fs()->ReleaseEditFileLock(file);
  EXPECT_EQ(1u, requestsTo("POST", "/release").size());
}

}  // namespace
