// Favourite, trash and virus-file operations of RestClient against the fake
// server: listing pages, delete and restore one, all or a batch, the
// failed-ids reply, the whole-trash tasks and the virus application.
#include <gtest/gtest.h>

#include <json/json.h>

#include <list>
#include <string>
#include <vector>

#include "net/records/RecordsTeam.h"
#include "test_files_support.h"
#include "tools/devserver/MiscState.h"

using filestest::FileFixture;

namespace {

using resttest::parseBody;

// Puts nodes and favourites straight into the server's state, calls the client and then checks the
// request body, the output arguments and the server's state together. Most tests act on alice's
// trash; bob's account serves to provoke the 403 refusals. Several tests preset an output string
// to a marker, because the client must leave it alone when a reply has nothing to put there.
class TrashTest : public FileFixture {
 protected:
  // An owner of 0 means alice. The content is derived from the name, so a test can work out the
  // expected size.
  int64_t trashFile(int64_t parent, const std::string& name, int64_t owner = 0) {
    return seed().addTrashedFile(owner != 0 ? owner : alice, parent, name, "data of " + name);
  }
  int64_t trashFolder(int64_t parent, const std::string& name) { return seed().addTrashedFolder(alice, parent, name); }
  size_t trashSize() { return seed().trashSize(alice); }
  // A node counts as live when the server finds it under its own id; the tests below rely on this
  // being false for a node still in the trash.
  bool live(int64_t id) { return nodeOf(id).id == id; }
  Json::Value lastBody(const std::string& path) { return parseBody(lastRequestTo(path).body); }
};

TEST_F(TrashTest, ListsFoldersAndFilesPageByPage) {
  int64_t folder = trashFolder(0, "old folder");
  int64_t a = trashFile(0, "a.txt");
  trashFile(0, "b.txt");
  std::list<FileNodeInfo> files;
  std::list<FolderNodeInfo> folders;
  int64_t total = 0;
  ListParam page;
  // A page of 2 out of 3 entries holds "old folder" and "a.txt". Folders come before files even
  // though "a.txt" sorts first by name.
  page.limit = 2;
  page.offset = 0;
  page.field = "name";
  page.direction = "ASC";
  ASSERT_EQ(0, rest->listTrashFile(alice, files, folders, total, page));
  // The total counts the whole trash, not just the page returned.
  EXPECT_EQ(3, total);
  ASSERT_EQ(1u, folders.size());
  EXPECT_EQ(folder, folders.front().id);
  EXPECT_EQ("old folder", folders.front().name);
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(a, files.front().id);
  EXPECT_EQ(static_cast<int64_t>(std::string("data of a.txt").size()), files.front().size);

  Json::Value body = lastBody(ufmPath("/trash/" + std::to_string(alice)));
  EXPECT_EQ(2, body["limit"].asInt());
  EXPECT_EQ(0, body["offset"].asInt());
  EXPECT_EQ("name", body["order"][0]["field"].asString());
  EXPECT_EQ("ASC", body["order"][0]["direction"].asString());

  // The next page appends; another user's trash is refused.
  page.offset = 2;
  // Offset 2 skips the folder and "a.txt", so "b.txt" is added to the list that still holds
  // "a.txt". A caller who wants a single page must clear the lists first.
  ASSERT_EQ(0, rest->listTrashFile(alice, files, folders, total, page));
  EXPECT_EQ(2u, files.size());
  int64_t bob = addUser("bob", "pw").cloudUserId;
  EXPECT_EQ(-1403, rest->listTrashFile(bob, files, folders, total, page));
}

TEST_F(TrashTest, DeleteAndRestoreOne) {
  int64_t folder = addFolder(0, "docs");
  int64_t gone = trashFile(folder, "gone.txt");
  int64_t back = trashFile(folder, "back.txt");
  EXPECT_EQ(0, rest->deleteTrashFile(alice, gone));
  EXPECT_EQ("DELETE", lastRequestTo(ufmPath("/trash/" + std::to_string(alice) + "/" + std::to_string(gone))).method);
  EXPECT_EQ(-1404, rest->deleteTrashFile(alice, gone));  // not there any more
  EXPECT_EQ(0, rest->restoreTrashFile(alice, back));
  EXPECT_TRUE(live(back));
  // A restored file goes back to the folder it was deleted from.
  EXPECT_EQ(folder, nodeOf(back).parent);
  EXPECT_EQ(0u, trashSize());
}

TEST_F(TrashTest, BatchBodiesCarryTheIdsAsText) {
  int64_t a = trashFile(0, "a"), b = trashFile(0, "b");
  const std::string batch = ufmPath("/trash/" + std::to_string(alice) + "/batch");

  // Ids the trash does not hold are refused whole; the body shape is what counts.
  EXPECT_EQ(-1404, rest->deleteTrashFileBatch(alice, {5, 17, -3}));
  Json::Value body = lastBody(batch + "/delete");
  // The ids travel as one string, joined by commas without spaces, and a negative id keeps its
  // sign.
  EXPECT_EQ("5,17,-3", body["nodeIds"].asString());
  EXPECT_FALSE(body.isMember("autoRename"));

  std::string failed = "untouched";
  EXPECT_EQ(-1404, rest->restoreTrashFileBatch(alice, {5, 17, -3}, failed));
  // Restoring posts to the batch path itself, while deleting uses "/delete" below it. Only the
  // restore body asks for automatic renaming.
  body = lastBody(batch);
  EXPECT_EQ("5,17,-3", body["nodeIds"].asString());
  EXPECT_TRUE(body["autoRename"].asBool());
  EXPECT_EQ("untouched", failed);  // "NoSuchItem" names no failed ids

  // An empty list is still sent, as an empty string, and succeeds without removing anything: a and
  // b are still there for the next call.
  EXPECT_EQ(0, rest->deleteTrashFileBatch(alice, {}));
  EXPECT_EQ("", lastBody(batch + "/delete")["nodeIds"].asString());

  EXPECT_EQ(0, rest->deleteTrashFileBatch(alice, {a, b}));
  EXPECT_EQ(0u, trashSize());
}

TEST_F(TrashTest, BatchRestoreNamesTheIdsWhoseFolderIsGone) {
  int64_t folder = addFolder(0, "docs");
  int64_t orphan = trashFile(folder, "orphan.txt");
  // The folder is trashed after its file, so the orphan has no live parent to return to.
  seed().trashNode(folder);
  addFile(0, "home.txt", "x");
  // A live "home.txt" already exists at the top level, so restoring this one needs a new name.
  int64_t clash = trashFile(0, "home.txt");

  std::string failed;
  // The batch is not all or nothing: the call reports -1404 although clash is restored. The failed
  // string tells the caller which ids were left behind.
  EXPECT_EQ(-1404, rest->restoreTrashFileBatch(alice, {orphan, clash}, failed));
  EXPECT_EQ(std::to_string(orphan), failed);
  EXPECT_TRUE(live(clash));
  EXPECT_EQ("home(1).txt", nodeOf(clash).name);  // renamed on the conflict
  EXPECT_FALSE(live(orphan));

  // Restoring into another folder reaches the orphan.
  int64_t dest = addFolder(0, "rescued");
  // This call takes the ids as ready-made text, not as a list; several would have to be joined by
  // commas already.
  EXPECT_EQ(0, rest->restoreTrashFileBatchToDestFolder(alice, dest, std::to_string(orphan)));
  Json::Value body = lastBody(ufmPath("/trash/" + std::to_string(alice) + "/batch"));
  EXPECT_EQ(dest, body["destFolderId"].asInt64());
  EXPECT_TRUE(body["autoRename"].asBool());
  EXPECT_EQ(dest, nodeOf(orphan).parent);
  // The folder is in the trash and could be restored; the refusal comes from the destination,
  // which does not exist.
  EXPECT_EQ(-1404, rest->restoreTrashFileBatchToDestFolder(alice, 999999, std::to_string(folder)));
}

TEST_F(TrashTest, WholeTrashTasksOn201And200) {
  int64_t folder = addFolder(0, "docs");
  int64_t file = trashFile(folder, "doc.txt");
  std::string taskId = "before";
  // The server answers with 201 and a task id, which replaces the marker text.
  ASSERT_EQ(0, rest->restoreTrashFileAll(alice, taskId));
  EXPECT_NE("before", taskId);
  EXPECT_FALSE(taskId.empty());
  Json::Value body = lastBody(ufmPath("/tasks/nodes"));
  EXPECT_EQ(std::to_string(alice), body["srcOwnerId"].asString());
  EXPECT_EQ("restoreTrash", body["type"].asString());
  // The file is checked without waiting, so the test relies on the fake server finishing the task
  // before it replies.
  EXPECT_TRUE(live(file));

  trashFile(0, "a");
  taskId = "before";
  ASSERT_EQ(0, rest->deleteTrashFileAll(alice, taskId));
  // Restoring and emptying the trash use the same path; the "type" in the body tells the server
  // which one is meant.
  EXPECT_EQ("cleanTrash", lastBody(ufmPath("/tasks/nodes"))["type"].asString());
  EXPECT_NE("before", taskId);
  EXPECT_EQ(0u, trashSize());

  // A plain 200 and a numeric id leave the task id as it was.
  devserver::ScriptedReply ok;
  ok.body = R"({"id":"t-200"})";
  server->script({"PUT", ufmPath("/tasks/nodes")}, ok, 1);
  taskId = "kept";
  EXPECT_EQ(0, rest->deleteTrashFileAll(alice, taskId));
  EXPECT_EQ("kept", taskId);
  devserver::ScriptedReply numeric;
  numeric.status = 201;
  // The status is right this time, but the id is a number; only a text id is taken over, and the
  // call still returns 0.
  numeric.body = R"({"id":42})";
  server->script({"PUT", ufmPath("/tasks/nodes")}, numeric, 1);
  EXPECT_EQ(0, rest->deleteTrashFileAll(alice, taskId));
  EXPECT_EQ("kept", taskId);

  // Someone else's trash.
  int64_t bob = addUser("bob", "pw").cloudUserId;
  EXPECT_EQ(-1403, rest->deleteTrashFileAll(bob, taskId));
}

TEST_F(TrashTest, FavouritesListReadDeleteAndAddSendsNothing) {
  int64_t file = addFile(0, "fav.txt", "x");
  // The favourite is stored directly on the server, since the client's addFavorFile sends no
  // request, as the end of this test shows.
  devserver::StoredFavorite f;
  f.ownedBy = alice;
  f.name = "fav.txt";
  f.nodeOwner = alice;
  f.nodeId = file;
  f.params["path"] = "/fav.txt";
  int64_t favId = seed().addFavorite(f);
  std::list<FavorNodeInfo> favorites;
  int64_t total = 0;
  ASSERT_EQ(0, rest->listFavorFile(alice, favorites, total));
  EXPECT_EQ("POST", lastRequestTo(ufmPath("/favorites/" + std::to_string(alice) + "/items")).method);
  ASSERT_EQ(1u, favorites.size());
  EXPECT_EQ(1, total);
  EXPECT_EQ(file, favorites.front().node.id);
  // The "path" entry of the stored map comes back as an element of a list, so the test reads its
  // value by position.
  ASSERT_EQ(1u, favorites.front().params.size());
  EXPECT_EQ("/fav.txt", favorites.front().params.front().value);

  FavorNodeInfo one;
  ASSERT_EQ(0, rest->getFavorFileInfo(favId, one));
  EXPECT_EQ("fav.txt", one.name);
  EXPECT_EQ(0, rest->deleteFavorFile(favId));
  EXPECT_EQ(-1404, rest->getFavorFileInfo(favId, one));
  EXPECT_EQ(-1404, rest->deleteFavorFile(favId));

  size_t before = server->requests().size();
  EXPECT_EQ(0, rest->addFavorFile(FavorNodeInfoEx()));
  EXPECT_EQ(before, server->requests().size());
}

TEST_F(TrashTest, VirusApplicationGoesToTheAccountService) {
  // The wide name must arrive as UTF-8: each U+00E9 becomes the two bytes C3 A9 in the body.
  std::wstring fileName = L"r\u00e9sum\u00e9.doc";
  std::wstring loginName = L"alice";
  EXPECT_EQ(0, rest->recoverVirusFile(alice, {7, 8}, fileName, loginName, 99));
  Json::Value body = lastBody("/uam/api/v1/mails/virusApply");
  EXPECT_EQ(alice, body["ownerId"].asInt64());
  // The key is singular, but it carries all ids joined by commas.
  EXPECT_EQ("7,8", body["nodeId"].asString());
  EXPECT_EQ("r\xc3\xa9sum\xc3\xa9.doc", body["fileName"].asString());
  EXPECT_EQ("alice", body["loginName"].asString());
  EXPECT_EQ(99, body["userId"].asInt64());
  int64_t bob = addUser("bob", "pw").cloudUserId;
  EXPECT_EQ(-1403, rest->recoverVirusFile(bob, {7}, fileName, loginName, 99));
  // Unlike the batch deletion, an application without any ids is refused, here with -1400.
  EXPECT_EQ(-1400, rest->recoverVirusFile(alice, {}, fileName, loginName, 99));
}

}  // namespace
