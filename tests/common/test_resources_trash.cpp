// The trash manager against the fake cloud server: what each slot sends, the
// former paths announced after a listing, the gate of the whole-trash tasks,
// the pollers' pace and end notifications, and the end of the manager while
// its workers run.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/resources/TrashResMgr.h"
#include "common/resources/TrashResMgrImpl.h"
#include "tests/common/test_resources_support.h"

using resourcestest::ResourcesFixture;

namespace {

// Puts three items into alice's trash and drives the manager's background work by hand. A path
// worker follows a listing and posts code 410 for each item; a poller follows a whole-trash task,
// sleeps on the manual clock between its status queries and posts one of the codes 411 to 415 at
// the end. Tests start a call through trash(), move the clock if a poller is involved, and then
// wait for requests or notifications, because both appear on other threads.
class TrashTest : public ResourcesFixture {
 protected:
  void SetUp() override {
    ResourcesFixture::SetUp();
    clock = &manualClock();
    devserver::Seeding s = seed();
    // The parent 0 is the root, so the former path of this folder is just "Old/".
    oldFolder = s.addTrashedFolder(world.alice, 0, "Old");
    oldFile = s.addTrashedFile(world.alice, world.folder, "old.txt", "x");
    // No folder has the id 987654; this item stands for those whose former path can't be found.
    lostFile = s.addTrashedFile(world.alice, 987654, "lost.txt", "y");
    // With 0 a task is finished at its first status query, so a single step of 1000 ms ends it.
    // The pace test raises the number to keep its task running.
    s.setTaskPolls(0);
    owner = world.alice;
  }

  TrashResMgr& trash() { return *context->getTrashResMgr(); }
  // The id of the task the gate is closed for, empty when none is followed. The interface does not
  // offer it, hence the cast, which relies on the context creating a TrashResMgrImpl.
  VD_INSPECTOR std::string followedTask() { return static_cast<TrashResMgrImpl&>(trash()).currentTaskId(); }
  VD_INSPECTOR size_t pathWorkers() { return static_cast<TrashResMgrImpl&>(trash()).pathWorkerCount(); }

  // Waits until the poller sleeps, then moves the clock by `ms`.
  void advanceWhenWaiting(uint64_t ms) {
    // Moving the clock before the poller sleeps would be lost on it, as its wait would start from
    // the later time. Exactly one sleeper is expected, so this suits one running poller at a time.
    // A failed assertion leaves this helper but not the calling test.
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return clock->sleepers() == 1; }));
    clock->advance(ms);
  }
  size_t statusQueries() {
    size_t n = 0;
    // Matches by prefix, so the queries of all tasks since the last clearing of the requests are
    // added up; tests with several tasks compare with an earlier count.
    for (const std::string& r : sent()) n += r.find("GET " + ufm("/tasks/nodes/")) == 0 ? 1 : 0;
    return n;
  }
  bool posted(int code) { return !notify->textsOf(code).empty(); }
  std::vector<int> endCodes() {
    std::vector<int> codes;
    // Keeps the end codes in the order of posting: 411 restore done, 412 restore failed, 413
    // restore with conflicts, 414 delete done, 415 delete failed. The 410 of the path workers
    // falls outside the range.
    for (const NOTIFY_PARAM& p : notify->posted())
      if (p.code >= 411 && p.code <= 415) codes.push_back(p.code);
    return codes;
  }

  platform::ManualClock* clock = nullptr;
  int64_t owner = 0;
  int64_t oldFolder = 0;
  int64_t oldFile = 0;
  int64_t lostFile = 0;
};

}  // namespace

TEST_F(TrashTest, EverySlotSendsItsRequest) {
  const std::string a = id(world.alice);
  struct Case {
    const char* slot;
    std::function<int()> call;
    std::string request;
  };
  std::vector<Case> cases = {
      {"2 getFilePathNode",
       [&] {
         std::list<std::wstring> names;
         return trash().getFilePathNode(owner, oldFile, names);
       },
       "GET " + ufm("/nodes/" + a + "/" + id(oldFile) + "/path")},
      {"3 getFilePath",
       [&] {
         std::wstring path;
         return trash().getFilePath(owner, oldFile, path);
       },
       "GET " + ufm("/nodes/" + a + "/" + id(oldFile) + "/path")},
      {"4 deleteTrashFile", [&] { return trash().deleteTrashFile(owner, oldFolder); },
       "DELETE " + ufm("/trash/" + a + "/" + id(oldFolder))},
      {"6 deleteTrashFileBatch", [&] { return trash().deleteTrashFileBatch(owner, {lostFile}); },
       "POST " + ufm("/trash/" + a + "/batch/delete")},
      {"7 restoreTrashFile", [&] { return trash().restoreTrashFile(owner, oldFile); },
       "PUT " + ufm("/trash/" + a + "/" + id(oldFile))},
      {"9 restoreTrashFileBatch",
       [&] {
         std::string failed;
         return trash().restoreTrashFileBatch(owner, {987}, failed);
       },
       "PUT " + ufm("/trash/" + a + "/batch")},
      {"10 restoreTrashFileBatchToDestFolder",
       [&] { return trash().restoreTrashFileBatchToDestFolder(owner, world.folder, "987"); },
       "PUT " + ufm("/trash/" + a + "/batch")},
      {"11 recoverVirusFile",
       [&] {
         std::wstring name = L"bad.exe";
         std::wstring login = L"alice";
         return trash().recoverVirusFile(owner, {oldFile}, name, login, world.alice);
       },
       "POST " + uam("/mails/virusApply")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    server->clearRequests();
    // The results are not checked here; the look at the trash after the loop shows that the two
    // deleting rows took effect.
    c.call();
    EXPECT_EQ(std::vector<std::string>{c.request}, sent());
  }
  const std::vector<int64_t> trashed = seed().trashedIds(world.alice);
  EXPECT_EQ(0, std::count(trashed.begin(), trashed.end(), oldFolder));
  EXPECT_EQ(0, std::count(trashed.begin(), trashed.end(), lostFile));
}

TEST_F(TrashTest, AListingAnnouncesTheFormerPathOfEachFolderThenEachFile) {
  std::list<FileNodeInfo> files;
  std::list<FolderNodeInfo> folders;
  int64_t total = 0;
  ASSERT_EQ(0, trash().listTrashFile(owner, files, folders, total, ListParam()));
  ASSERT_EQ(1u, folders.size());
  ASSERT_EQ(2u, files.size());
  // One folder and two files make three announcements. They come from a worker after the listing
  // has returned, so the test has to wait for them.
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return notify->textsOf(410).size() == 3; }));
  std::vector<NOTIFY_PARAM> paths;
  for (const NOTIFY_PARAM& p : notify->posted())
    if (p.code == 410) paths.push_back(p);
  // param1 carries the id of the item and param2 its former path.
  EXPECT_EQ(std::to_wstring(oldFolder), paths[0].param1);
  EXPECT_EQ(L"Old/", paths[0].param2);
  // The files in the order of the listing (by name): lost.txt, old.txt.
  EXPECT_EQ(std::to_wstring(files.front().id), paths[1].param1);
  EXPECT_EQ(std::to_wstring(files.back().id), paths[2].param1);
  // The expected path is chosen by id, not by position, so this loop doesn't depend on which of
  // the two files is listed first.
  for (size_t i = 1; i < 3; ++i) {
    if (paths[i].param1 == std::to_wstring(lostFile)) {
      EXPECT_EQ(L"NoSuchParent", paths[i].param2);
    } else {
      EXPECT_EQ(L"Reports/old.txt/", paths[i].param2);
    }
  }
}

TEST_F(TrashTest, ThePathOfAnItemWhoseFolderIsGoneIsNoSuchParent) {
  std::wstring path = L"before";
  // A failed look-up replaces whatever the string held.
  EXPECT_NE(0, trash().getFilePath(owner, lostFile, path));
  EXPECT_EQ(L"NoSuchParent", path);
  path = L"x:";
  ASSERT_EQ(0, trash().getFilePath(owner, oldFile, path));
  // A successful look-up appends instead: "x:" is kept and "Reports/old.txt/" follows, with a
  // slash behind the file name too. Callers that want the bare path must pass an empty string.
  EXPECT_EQ(L"x:Reports/old.txt/", path);
  // An item the server does not know gives the same text as one whose folder is gone.
  int64_t gone = 555555;
  path.clear();
  EXPECT_NE(0, trash().getFilePath(owner, gone, path));
  EXPECT_EQ(L"NoSuchParent", path);
}

TEST_F(TrashTest, AFailedListingAnnouncesWhatTheListsHoldAndEmptyListsNothing) {
  // Only POST requests below /trash/ fail; the path look-ups are GET requests and still reach the
  // server.
  server->script({"POST", ufm("/trash/*"), devserver::MatchKind::Glob}, devserver::ScriptedReply::error(500, "Oops"));
  std::list<FileNodeInfo> files;
  std::list<FolderNodeInfo> folders;
  int64_t total = 0;
  EXPECT_EQ(-1500, trash().listTrashFile(owner, files, folders, total, ListParam()));
  // The caller's lists are not emptied by a failed listing, so a folder put in beforehand is still
  // there to be announced.
  FolderNodeInfo held;
  held.id = oldFolder;
  folders.push_back(held);
  EXPECT_EQ(-1500, trash().listTrashFile(owner, files, folders, total, ListParam()));
  // Two failed listings but one announcement: the first call had empty lists and adds nothing to
  // the count.
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return notify->textsOf(410).size() == 1; }));
  EXPECT_EQ(std::to_wstring(oldFolder), notify->textsOf(410)[0]);
  EXPECT_NE(std::string::npos, log().find("listTrashFile of " + id(world.alice) + " failed."));
}

TEST_F(TrashTest, OneWholeTrashTaskIsFollowedAtATime) {
  std::string taskId;
  ASSERT_EQ(0, trash().deleteTrashFileAll(owner, taskId));
  EXPECT_FALSE(taskId.empty());
  EXPECT_EQ(taskId, followedTask());
  const size_t before = sent().size();
  std::string other = "unchanged";
  // -9450 is the refusal while a task is followed. It applies to delete and restore alike, leaves
  // the caller's id as it was and is given before any request is sent.
  EXPECT_EQ(-9450, trash().deleteTrashFileAll(owner, other));
  EXPECT_EQ(-9450, trash().restoreTrashFileAll(owner, other));
  EXPECT_EQ("unchanged", other);
  EXPECT_EQ(before, sent().size());

  advanceWhenWaiting(1000);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return posted(414); }));
  // Read without waiting, so the manager has to clear the id before it posts 414. A listener that
  // starts the next task on that notification would otherwise be refused.
  EXPECT_TRUE(followedTask().empty());
  ASSERT_EQ(0, trash().restoreTrashFileAll(owner, other));
  EXPECT_NE(taskId, other);
  EXPECT_EQ(-9450, trash().deleteTrashFileAll(owner, taskId));
  advanceWhenWaiting(1000);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return posted(411); }));
  EXPECT_EQ((std::vector<int>{414, 411}), endCodes());
}

TEST_F(TrashTest, APollerQueriesAfterOneToFiveSecondsThenEveryFive) {
  // Enough polls to keep the task unfinished through all seven queries below.
  seed().setTaskPolls(100);
  std::string taskId;
  ASSERT_EQ(0, trash().restoreTrashFileAll(owner, taskId));
  const uint64_t waits[] = {1000, 2000, 3000, 4000, 5000, 5000, 5000};
  size_t queries = 0;
  for (uint64_t wait : waits) {
    // Stops one millisecond short of the due time and then adds it. For the third wait there are
    // still two queries after 2999 ms and three after 3000 ms.
    advanceWhenWaiting(wait - 1);
    EXPECT_EQ(queries, statusQueries());
    clock->advance(1);
    ++queries;
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return statusQueries() == queries; })) << wait;
  }
  EXPECT_TRUE(endCodes().empty());
  EXPECT_EQ(taskId, followedTask());
}

TEST_F(TrashTest, EachEndOfAWholeTrashTaskHasItsNotification) {
  struct Case {
    const char* name;
    bool restore;
    // Node ids the server reports as conflicts of the next task. A restore passes them on as text,
    // 21 and 22 becoming "21,22"; a delete counts them as a plain failure without text.
    std::vector<int64_t> conflicts;
    std::string scriptedStatus;  // empty: the server's own answer
    int code;
    std::wstring text;
  } cases[] = {
      {"delete done", false, {}, "", 414, L""},
      {"delete failed", false, {}, "Failed", 415, L""},
      {"delete ends in conflict", false, {7}, "", 415, L""},
      {"restore done", true, {}, "", 411, L""},
      {"restore conflict", true, {21, 22}, "", 413, L"21,22"},
      {"restore failed", true, {}, "Failed", 412, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->clearScripts();
    // Applies to the next task, so it has to be set before the start; the empty list in the other
    // rows gives a task without conflicts.
    seed().setNextTaskConflicts(c.conflicts);
    if (!c.scriptedStatus.empty()) {
      devserver::ScriptedReply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      reply.body = "{\"status\":\"" + c.scriptedStatus + "\"}";
      server->script({"GET", ufm("/tasks/nodes/*"), devserver::MatchKind::Glob}, reply);
    }
    const size_t before = endCodes().size();
    std::string taskId;
    ASSERT_EQ(0, c.restore ? trash().restoreTrashFileAll(owner, taskId) : trash().deleteTrashFileAll(owner, taskId));
    advanceWhenWaiting(1000);
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return endCodes().size() == before + 1; }));
    EXPECT_EQ(c.code, endCodes().back());
    EXPECT_EQ(c.text, notify->posted().back().param1);
    // The gate must be open before the next row, whose start would otherwise return -9450.
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return followedTask().empty(); }));
  }
  EXPECT_NE(std::string::npos, log().find("TrashResMgrImpl::queryResTaskStatus"));
}

TEST_F(TrashTest, AStatusThatCannotBeReadEndsTheTaskAsFailedAndOpensTheGate) {
  // Taken from the manager, so the rows below follow when the limit changes.
  const int bound = TrashResMgrImpl::kMaxFailedStatusQueries;
  struct Case {
    const char* name;
    bool restore;
    int status;      // of the scripted failures
    int times;       // how many queries fail (-1: all)
    size_t queries;  // until the end
    int code;
    std::wstring text;
  } cases[] = {
      {"delete of a task the server does not know", false, 404, 1, 1, 415, L"-1404"},
      {"restore whose queries all fail", true, 500, -1, static_cast<size_t>(bound), 412, L"-1500"},
      {"delete whose queries all fail", false, 500, -1, static_cast<size_t>(bound), 415, L"-1500"},
      {"restore one failure short of the bound", true, 500, bound - 1, static_cast<size_t>(bound), 411, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->clearScripts();
    const size_t before = endCodes().size();
    const size_t queriesBefore = statusQueries();
    std::string taskId;
    ASSERT_EQ(0, c.restore ? trash().restoreTrashFileAll(owner, taskId) : trash().deleteTrashFileAll(owner, taskId));
    // Scripting after the start is no race: the poller sleeps on the manual clock and can't query
    // before the loop below moves it.
    server->script({"GET", ufm("/tasks/nodes/*"), devserver::MatchKind::Glob},
                   devserver::ScriptedReply::error(c.status, "Failure"), c.times);
    for (size_t i = 0; i < c.queries; ++i) {
      // The wait grows by a second per query up to five: 1000 ms for i = 0, 5000 ms for i = 4 and
      // still 5000 ms for i = 5. Failed queries keep the same pace as successful ones. The
      // explicit type is needed because the two arguments of std::min differ.
      advanceWhenWaiting(std::min<uint64_t>(i + 1, 5) * 1000);
      ASSERT_TRUE(vendrel::test::waitUntil([&] { return statusQueries() == queriesBefore + i + 1; })) << i;
    }
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return endCodes().size() == before + 1; }));
    EXPECT_EQ(c.code, endCodes().back());
    EXPECT_EQ(c.text, notify->posted().back().param1);
    EXPECT_TRUE(followedTask().empty());
  }
  // The gate is open: the next whole-trash task starts.
  server->clearScripts();
  std::string taskId;
  // A task still being followed would give -9450 here.
  EXPECT_EQ(0, trash().deleteTrashFileAll(owner, taskId));
}

TEST_F(TrashTest, ARefusedStartIsAnnouncedAndFollowsNothing) {
  // Delete and restore both start with this request, so one script refuses both.
  server->script({"PUT", ufm("/tasks/nodes")}, devserver::ScriptedReply::error(500, "Oops"));
  std::string taskId = "x";
  EXPECT_EQ(-1500, trash().deleteTrashFileAll(owner, taskId));
  EXPECT_EQ(-1500, trash().restoreTrashFileAll(owner, taskId));
  // Read without waiting: no poller exists, and the failure is posted before the call returns.
  EXPECT_EQ((std::vector<int>{415, 412}), endCodes());
  EXPECT_TRUE(followedTask().empty());
  EXPECT_NE(std::string::npos, log().find("deleteTrashFileAll of " + id(world.alice) + " failed."));
  EXPECT_NE(std::string::npos, log().find("restoreTrashFileAll of " + id(world.alice) + " failed."));
  // A start without a task id in the reply follows nothing either.
  server->clearScripts();
  devserver::ScriptedReply noId;
  noId.status = 201;
  noId.headers = {{"Content-Type", "application/json"}};
  noId.body = "{}";
  server->script({"PUT", ufm("/tasks/nodes")}, noId);
  // The HTTP status 201 alone does not make a start successful, and the failure is announced like
  // a refused one.
  EXPECT_NE(0, trash().deleteTrashFileAll(owner, taskId));
  EXPECT_TRUE(followedTask().empty());
  EXPECT_EQ(415, endCodes().back());
}

// The manager of a child context ends while two path workers look paths up
// slowly and a poller waits: every worker stops, none touches the manager
// afterwards (the sanitizer build checks), and the poller announces nothing.
TEST_F(TrashTest, EndingTheManagerStopsEveryWorker) {
  context->getNetworkMgr();  // the child shares the own space's
  UserContext* child = hub->createUserContext(context, world.teamspace, UserContext_Teamspace, L"Apollo");
  ASSERT_NE(nullptr, child);
  devserver::ScriptedReply slow;
  // Real time, not the manual clock: each path look-up takes long enough for the manager to end in
  // the middle of a worker's list.
  slow.delay = std::chrono::milliseconds(300);
  slow.headers = {{"Content-Type", "application/json"}};
  slow.body = "[]";
  server->script({"GET", ufm("/nodes/*/path"), devserver::MatchKind::Glob}, slow);
  TrashResMgr* childTrash = child->getTrashResMgr();
  for (int i = 0; i < 2; ++i) {
    std::list<FileNodeInfo> files;
    std::list<FolderNodeInfo> folders;
    int64_t total = 0;
    ASSERT_EQ(0, childTrash->listTrashFile(owner, files, folders, total, ListParam()));
  }
  std::string taskId;
  ASSERT_EQ(0, childTrash->deleteTrashFileAll(owner, taskId));
  // Makes sure the poller is inside its wait. The clock is not moved afterwards, so ending the
  // manager has to wake it by other means.
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return clock->sleepers() == 1; }));

  UserContextId key;
  key.id = world.teamspace;
  ASSERT_EQ(0, hub->removeUserContext(key));
  const size_t announced = notify->textsOf(410).size();
  // Two workers with three items each would post six if they ran to their end.
  EXPECT_LT(announced, 6u);  // interrupted between items
  EXPECT_TRUE(endCodes().empty());
  // Checked right after the removal returns, so the poller must have left its wait by then.
  EXPECT_EQ(0, clock->sleepers());
}

TEST_F(TrashTest, FinishedPathWorkersLeaveAtTheNextListing) {
  std::list<FileNodeInfo> files;
  std::list<FolderNodeInfo> folders;
  int64_t total = 0;
  ASSERT_EQ(0, trash().listTrashFile(owner, files, folders, total, ListParam()));
  // Lets the first worker post its last path, so that a later listing finds it finished.
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return notify->textsOf(410).size() == 3; }));
  files.clear();
  folders.clear();
  ASSERT_EQ(0, trash().listTrashFile(owner, files, folders, total, ListParam()));
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return notify->textsOf(410).size() == 6; }));
  ASSERT_EQ(0, trash().listTrashFile(owner, files, folders, total, ListParam()));
  // Three listings would leave three workers if none were cleared away. The bound is two, not one,
  // because the second worker may have posted its last path without having ended yet, next to the
  // worker of the third listing.
  EXPECT_LE(pathWorkers(), 2u);
}
