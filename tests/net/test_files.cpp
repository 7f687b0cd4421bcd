// File and folder operations of RestClient against the fake server's file
// store: delete, rename, move, copy, existence, folder creation, records,
// paths, permissions, lookup by parent and name, listing pages, search, zip
// files and download counters.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "test_files_support.h"

using filestest::FileFixture;

namespace {

// Each test calls `rest`, then checks the return code together with the server's side: the
// recorded request, the stored node, or both. HTTP failures come back as -1000 minus the status,
// so 404 reads as -1404, while -1000 itself marks a refusal by the client.
class FilesTest : public FileFixture {
 protected:
  // `kind` is the plural path segment, "files" or "folders". The owner in the address is fixed to
  // alice, so nodes of another owner need their own path.
  std::string nodeUrl(const char* kind, int64_t id) const {
    return ufmPath(std::string("/") + kind + "/" + std::to_string(alice) + "/" + std::to_string(id));
  }
  // Scripts the next reply of a path with a node object of another id.
  void scriptOtherNode(const std::string& path, int64_t id) {
    devserver::ScriptedReply reply;
    reply.body = "{\"id\":" + std::to_string(id) + ",\"name\":\"x\",\"type\":1}";
    // Only a PUT to exactly this path is answered by the script, and only once; later requests
    // reach the file store again.
    server->script({"PUT", path}, reply, 1);
  }
};

TEST_F(FilesTest, RemoveFileAndFolder) {
  int64_t folder = addFolder(0, "old");
  int64_t inner = addFile(folder, "inner.txt", "abc");
  // The count is taken before the bad call, so an equal count afterwards proves that the client
  // refused it without sending anything.
  size_t before = server->requests().size();
  EXPECT_EQ(-1000, rest->removeFile(alice, folder, static_cast<FILE_TYPE>(2)));
  EXPECT_EQ(before, server->requests().size());

  // Seeing the inner file first gives the later -1404 its meaning: deleting the folder took its
  // content along.
  ASSERT_EQ(0, rest->checkFileExist(alice, inner, FILE_TYPE_FILE));
  ASSERT_EQ(0, rest->removeFile(alice, folder, FILE_TYPE_DIR));
  EXPECT_EQ("DELETE", lastRequestTo(nodeUrl("folders", folder)).method);
  EXPECT_EQ(-1404, rest->checkFileExist(alice, inner, FILE_TYPE_FILE));
  EXPECT_EQ(-1404, rest->removeFile(alice, folder, FILE_TYPE_DIR));
}

TEST_F(FilesTest, RenameChecksTheNameAndTheReturnedId) {
  int64_t file = addFile(0, "a.txt", "1");
  // Holds the name that the rename to "b.txt" below must collide with.
  addFile(0, "b.txt", "2");
  FileItem item;
  size_t before = server->requests().size();
  EXPECT_EQ(-1000, rest->renameFile(alice, file, "", FILE_TYPE_FILE, item));
  EXPECT_EQ(before, server->requests().size());

  // The name has a blank and a two-byte UTF-8 character, so it must survive the way out in the
  // request and back in the reply unchanged.
  ASSERT_EQ(0, rest->renameFile(alice, file, "c \xC3\xA9.txt", FILE_TYPE_FILE, item));
  EXPECT_EQ(file, item.id);
  EXPECT_EQ("c \xC3\xA9.txt", item.name);
  EXPECT_EQ("c \xC3\xA9.txt", nodeOf(file).name);

  EXPECT_EQ(-1409, rest->renameFile(alice, file, "b.txt", FILE_TYPE_FILE, item));
  // An id that is not in the store yields a code of its own for files and another for folders, not
  // the plain -1404 that removeFile gives.
  EXPECT_EQ(-9514, rest->renameFile(alice, file + 500, "d.txt", FILE_TYPE_FILE, item));  // "NoSuchFile"
  EXPECT_EQ(-9513, rest->renameFile(alice, file + 500, "d", FILE_TYPE_DIR, item));       // "NoSuchFolder"

  // The reply is well formed but names file + 1. The client has to compare the returned id with
  // the one it asked for and report -1000 on a difference.
  scriptOtherNode(nodeUrl("files", file), file + 1);
  EXPECT_EQ(-1000, rest->renameFile(alice, file, "e.txt", FILE_TYPE_FILE, item));
}

TEST_F(FilesTest, MoveKeepsTheIdAndSendsTheOwner) {
  int64_t target = addFolder(0, "target");
  int64_t file = addFile(0, "moved.txt", "content");
  // The same name exists in the target and in the root, so moving the root's copy collides.
  addFile(target, "clash.txt", "other");
  int64_t clash = addFile(0, "clash.txt", "mine");
  FileItem item;

  ASSERT_EQ(0, rest->moveFile(alice, file, target, false, FILE_TYPE_FILE, item));
  EXPECT_EQ(file, item.id);
  EXPECT_EQ(target, nodeOf(file).parent);
  auto move = lastRequestTo(nodeUrl("files", file) + "/move");
  EXPECT_EQ("PUT", move.method);
  std::string body = bodyText(move);
  // The search text includes the blanks around the colon, as the client's JSON writer puts them; a
  // change of its format breaks these checks.
  EXPECT_NE(std::string::npos, body.find("\"destParent\" : " + std::to_string(target)));
  EXPECT_NE(std::string::npos, body.find("\"destOwnerId\" : " + std::to_string(alice)));
  EXPECT_NE(std::string::npos, body.find("\"autoRename\" : false"));

  // The refused move leaves the file where it was, so the same call can be repeated with
  // autoRename on. The new name gets its number before the extension: "clash.txt" becomes
  // "clash(1).txt".
  EXPECT_EQ(-1409, rest->moveFile(alice, clash, target, false, FILE_TYPE_FILE, item));
  ASSERT_EQ(0, rest->moveFile(alice, clash, target, true, FILE_TYPE_FILE, item));
  EXPECT_EQ("clash(1).txt", item.name);

  scriptOtherNode(nodeUrl("files", file) + "/move", file + 7);
  EXPECT_EQ(-1000, rest->moveFile(alice, file, 0, false, FILE_TYPE_FILE, item));
}

TEST_F(FilesTest, CopyToASharedSpace) {
  // A shared space is addressed like a user: the id of the "team" account serves as the owner id,
  // and alice is made a member of it.
  int64_t space = addUser("team", "pw").cloudUserId;
  seed().addSpaceMember(space, alice);
  int64_t folder = addFolder(0, "src");
  addFile(folder, "inside.txt", "copied bytes");
  FileItem item;
  ASSERT_EQ(0, rest->copyFile(alice, folder, space, 0, false, FILE_TYPE_DIR, item));
  // Unlike a move, a copy gets a new id, and its owner is the destination space.
  EXPECT_NE(folder, item.id);
  EXPECT_EQ(space, item.ownedBy);
  EXPECT_NE(
      std::string::npos,
      bodyText(lastRequestTo(nodeUrl("folders", folder) + "/copy")).find("\"destOwnerId\" : " + std::to_string(space)));
  // Looking inside the new folder shows that the copy includes the content. The lookup fills the
  // list with heap objects that the test must delete through release().
  std::list<FileItem*> found;
  ASSERT_EQ(0, rest->getFileInfoByParentAndName(space, item.id, "inside.txt", found));
  // This has to be an ASSERT, since front() on an empty list is undefined.
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ("copied bytes", contentOf(found.front()->id));
  release(found);
}

TEST_F(FilesTest, CreateFolderOn201AndOnANameConflict) {
  FileItem item;
  size_t before = server->requests().size();
  EXPECT_EQ(-1000, rest->createFolder(alice, 0, "", 0, 0, 0, false, item));
  EXPECT_EQ(before, server->requests().size());

  // FILETIME counts 100 ns steps from 1601, and 1970 lies at 116444736000000000. This smaller
  // value would give a negative Unix time; the request is expected to carry 0 instead.
  const int64_t before1970 = 100000000000000000LL;  // a FILETIME of 1917
  ASSERT_EQ(0, rest->createFolder(alice, 0, "My PC", before1970, before1970, 1, false, item));
  EXPECT_GT(item.id, 0);
  EXPECT_EQ("My PC", item.name);
  EXPECT_EQ(item.id, nodeOf(item.id).id);
  auto post = lastRequestTo(ufmPath("/folders/" + std::to_string(alice) + "/"));
  EXPECT_EQ("POST", post.method);
  std::string body = bodyText(post);
  EXPECT_NE(std::string::npos, body.find("\"extraType\" : \"computer\""));
  EXPECT_NE(std::string::npos, body.find("\"contentCreatedAt\" : 0"));

  FileItem again;
  // The last flag decides what a name conflict means. With false it is an error and the record
  // keeps id 0; with true the call succeeds and returns the folder that already exists.
  EXPECT_EQ(-1409, rest->createFolder(alice, 0, "My PC", 0, 0, 0, false, again));
  EXPECT_EQ(0, again.id);
  ASSERT_EQ(0, rest->createFolder(alice, 0, "My PC", 0, 0, 0, true, again));
  EXPECT_EQ(item.id, again.id);
  EXPECT_EQ(-9520, rest->createFolder(alice, 123456, "orphan", 0, 0, 0, false, again));  // "NoSuchParent"

  // HTTP 200 leaves the record as the caller passed it.
  devserver::ScriptedReply ok;
  ok.body = "{\"id\":5}";
  server->script({"POST", ufmPath("/folders/" + std::to_string(alice) + "/")}, ok, 1);
  FileItem untouched;
  untouched.name = "caller's";
  EXPECT_EQ(0, rest->createFolder(alice, 0, "other", 0, 0, 2, false, untouched));
  EXPECT_EQ("caller's", untouched.name);
}

TEST_F(FilesTest, RecordsPathAndPermissions) {
  int64_t a = addFolder(0, "a");
  int64_t b = addFolder(a, "b");
  int64_t c = addFile(b, "c.txt", "xyz");

  FileItem item;
  ASSERT_EQ(0, rest->getFileInfo(alice, c, FILE_TYPE_FILE, item));
  EXPECT_EQ("c.txt", item.name);
  EXPECT_EQ(3, item.size);
  EXPECT_EQ(1, item.fingerprint.algorithm);
  ASSERT_EQ(0, rest->getFileInfoEx(alice, b, FILE_TYPE_DIR, item));
  EXPECT_EQ("b", item.name);
  EXPECT_EQ(-1000, rest->getFileInfo(alice, c, static_cast<FILE_TYPE>(3), item));
  EXPECT_EQ(0, rest->checkFileExist(alice, 0, FILE_TYPE_DIR));  // the root folder

  // The vectors start with one entry each to show that getFilePath appends and does not clear. The
  // ids and names stay in step, run from the topmost folder down to the file itself, and leave out
  // the root.
  std::vector<int64_t> ids{99};
  std::vector<std::string> names{"kept"};
  ASSERT_EQ(0, rest->getFilePath(alice, c, ids, names));
  EXPECT_EQ((std::vector<int64_t>{99, a, b, c}), ids);
  EXPECT_EQ((std::vector<std::string>{"kept", "a", "b", "c.txt"}), names);
  size_t before = server->requests().size();
  // The root has no path to fetch: the call succeeds, adds nothing to the four entries and sends
  // no request.
  ASSERT_EQ(0, rest->getFilePath(alice, 0, ids, names));
  EXPECT_EQ(4u, ids.size());
  EXPECT_EQ(before, server->requests().size());

  File_Permissions rights = static_cast<File_Permissions>(0);
  ASSERT_EQ(0, rest->getFilePermissions(alice, c, alice, rights));
  EXPECT_TRUE(rights & FP_BROWSE);
  EXPECT_TRUE(rights & FP_DOWNLOAD);
  EXPECT_TRUE(rights & FP_RENAME_FILE);
  int64_t bob = addUser("bob", "pw").cloudUserId;
  // `rights` still holds alice's bits here, so the 0 below must have been written by this call.
  // Having no rights is a successful answer, not an error.
  ASSERT_EQ(0, rest->getFilePermissions(alice, c, bob, rights));
  EXPECT_EQ(0, static_cast<int>(rights));
}

TEST_F(FilesTest, LookupByParentAndName) {
  int64_t folder = addFolder(0, "parent");
  int64_t match = addFile(folder, "wanted.doc", "w");
  addFile(folder, "other.doc", "o");
  std::list<FileItem*> found;
  ASSERT_EQ(0, rest->getFileInfoByParentAndName(alice, folder, "wanted.doc", found));
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(match, found.front()->id);
  release(found);

  EXPECT_EQ(0, rest->checkExistByParentAndName(alice, folder, "wanted.doc"));
  EXPECT_EQ(-1404, rest->checkExistByParentAndName(alice, folder, "absent.doc"));
  // An unknown parent gives the same code as a missing name, so callers cannot tell the two apart.
  EXPECT_EQ(-1404, rest->checkExistByParentAndName(alice, 777777, "x"));

  // The answer is judged by its length alone: 25 bytes mean none, 26 some.
  const std::string path = ufmPath("/folders/" + std::to_string(alice) + "/" + std::to_string(folder) + "/children");
  // No file is called "any", yet 26 bytes must give 0, which shows that the content of the reply
  // is not examined.
  for (auto size : {25, 26}) {
    devserver::ScriptedReply reply;
    reply.bodySize = size;
    server->script({"POST", path}, reply, 1);
    EXPECT_EQ(size == 25 ? -1404 : 0, rest->checkExistByParentAndName(alice, folder, "any")) << size;
  }
}

TEST_F(FilesTest, ListingPages) {
  int64_t folder = addFolder(0, "many");
  for (int i = 0; i < 3; ++i) addFolder(folder, "dir" + std::to_string(i));
  for (int i = 0; i < 5; ++i) addFile(folder, "file" + std::to_string(i), std::string(i + 1, 'x'));

  PageParam page;
  // With three folders and five files, the first four items are the folders and then file0.
  // `total` counts all eight, not just the page.
  page.limit = 4;
  std::list<FileItem*> items;
  int64_t total = 0;
  ASSERT_EQ(0, rest->listPage(alice, folder, page, total, items));
  EXPECT_EQ(8, total);
  std::vector<std::string> names;
  for (FileItem* item : items) names.push_back(item->name);
  EXPECT_EQ((std::vector<std::string>{"dir0", "dir1", "dir2", "file0"}), names);
  release(items);

  // The offset counts items, not pages: skipping four of eight leaves file1 to file4.
  page.offset = 4;
  ASSERT_EQ(0, rest->listPage(alice, folder, page, total, items));
  ASSERT_EQ(4u, items.size());
  EXPECT_EQ("file1", items.front()->name);
  EXPECT_EQ("file4", items.back()->name);
  release(items);

  // Without paging the request carries no body and the server lists everything.
  page.paging = false;
  // `page` still holds limit 4 and offset 4, so getting all eight items shows that both are
  // ignored once paging is off.
  ASSERT_EQ(0, rest->listPage(alice, folder, page, total, items));
  EXPECT_EQ(8u, items.size());
  EXPECT_TRUE(server->requests().back().body.empty());
  release(items);
}

TEST_F(FilesTest, SearchWithPaths) {
  int64_t a = addFolder(0, "alpha");
  int64_t b = addFolder(a, "beta");
  // The search for "report" must find this name despite its capital letter and the text after it.
  int64_t hit = addFile(b, "Report-2024.xls", "r");
  int64_t top = addFile(0, "report.txt", "t");
  addFile(0, "unrelated.txt", "u");

  PageParam page;
  std::list<FileItem*> items;
  std::map<int64_t, std::wstring> paths;
  int64_t total = 0;
  ASSERT_EQ(0, rest->search(alice, "report", page, total, items, true, paths));
  EXPECT_EQ(2, total);
  EXPECT_EQ(2u, items.size());
  // The paths are keyed by file id and name the containing folder, with a slash at both ends and
  // without the file name; a file in the root gets a single slash.
  EXPECT_EQ(L"/alpha/beta/", paths[hit]);
  EXPECT_EQ(L"/", paths[top]);
  EXPECT_NE(std::string::npos, bodyText(server->requests().back()).find("\"withPath\" : true"));
  release(items);

  page.paging = false;
  // Entries of the first search would otherwise remain and hide whether this call, made without
  // paths, adds any.
  paths.clear();
  ASSERT_EQ(0, rest->search(alice, "report", page, total, items, false, paths));
  EXPECT_TRUE(server->requests().back().body.empty());
  EXPECT_TRUE(paths.empty());
  release(items);
}

TEST_F(FilesTest, ZipListingAndExtraction) {
  int64_t zip = addFile(0, "pack.zip", "PK");
  int64_t target = addFolder(0, "unpacked");
  // The stored bytes are no real archive; the listing comes from these entries. Each starts with
  // its id and its parent's id, where an empty parent means the top level, so guide.txt lies
  // inside docs (entry 2).
  seed().setZipEntries(
      zip,
      {{"1", "", "readme.txt", 1, 5, "hello"}, {"2", "", "docs", 0, 0, ""}, {"3", "2", "guide.txt", 1, 4, "read"}});

  std::list<FILE_DIR_INFO> entries;
  // The zip calls take the file id before the owner id, the reverse of the other file calls. Both
  // are 64-bit integers, so the compiler does not notice a swap.
  ASSERT_EQ(0, rest->getZipFileInnerInfo(zip, alice, "2", 10, 0, entries));
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(L"guide.txt", entries.front().name);
  EXPECT_EQ(4, entries.front().size);
  EXPECT_NE(std::string::npos, bodyText(server->requests().back()).find("\"parentId\" : \"2\""));
  entries.clear();
  // An empty parent lists the top level alone: readme.txt and docs, without guide.txt.
  ASSERT_EQ(0, rest->getZipFileInnerInfo(zip, alice, "", 10, 0, entries));
  EXPECT_EQ(2u, entries.size());
  EXPECT_EQ(-1404, rest->getZipFileInnerInfo(target, alice, "", 10, 0, entries));

  // Choosing entry 2, a folder, must also unpack entry 3 beneath it, which the two lookups below
  // confirm.
  ASSERT_EQ(0, rest->unZipFile(zip, alice, target, "", "2"));
  std::string sent = bodyText(server->requests().back());
  EXPECT_NE(std::string::npos, sent.find("\"ids\" : \"2\""));
  std::list<FileItem*> found;
  ASSERT_EQ(0, rest->getFileInfoByParentAndName(alice, target, "docs", found));
  ASSERT_EQ(1u, found.size());
  // The id is copied out first because release() deletes the item that holds it.
  int64_t docs = found.front()->id;
  release(found);
  ASSERT_EQ(0, rest->getFileInfoByParentAndName(alice, docs, "guide.txt", found));
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ("read", contentOf(found.front()->id));
  release(found);

  // With no entries chosen, the "ids" field is left out of the request altogether, not sent empty.
  ASSERT_EQ(0, rest->unZipFile(zip, alice, target, "pw", ""));
  EXPECT_EQ(std::string::npos, bodyText(server->requests().back()).find("\"ids\""));
}

TEST_F(FilesTest, DownloadNumberGoesToTheAccountService) {
  int64_t file = addFile(0, "counted.bin", "0123456789");
  std::string url;
  ASSERT_EQ(0, rest->getDownloadUrl(alice, file, url));
  unsigned char buffer[10];
  int64_t count = 10;
  // Download the file once, so that there is something to count; buffer and count match its ten
  // bytes.
  ASSERT_EQ(0, rest->downloadFile(url, buffer, count, 0));

  DownloadTimesInfo info;
  ASSERT_EQ(0, rest->getDownloadNumber(1, alice, info));
  EXPECT_EQ(1, info.downloadNumber);
  auto request = server->requests().back();
  // This call goes to the /uam service, so ufmPath() does not apply. The first argument appears
  // both in the path and as accountId in the body.
  EXPECT_EQ("/uam/api/v1/users/getDownloadNumber/1/" + std::to_string(alice), request.path);
  EXPECT_NE(std::string::npos, bodyText(request).find("\"accountId\" : 1"));
}

}  // namespace
