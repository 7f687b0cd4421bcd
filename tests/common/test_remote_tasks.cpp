// The server-task manager: one task at a time, the polling waits on the
// manual clock, notifications 230, 231 and 232, and its place in the hub.
#include <gtest/gtest.h>

#include "common/transfer/RestTaskMgr.h"
#include "foundation/ResultCodes.h"
#include "tests/common/test_remote_support.h"

using namespace remotetest;

namespace {

// Drives the server-task manager through whole tasks in virtual time. A test submits a task, waits
// for the poller thread to fall asleep on the manual clock, then moves the clock to the moment the
// next status query is due. Results are read from two records: the requests the fake server kept
// and the notifications the recording double collected. The number of "Doing" answers is set
// before the task is submitted, and the clock moves only once the poller sleeps, which the wait
// helpers check first.
class RestTaskTest : public RemoteFixture {
 protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    clock = &manualClock();
  }
  // Runs inside RemoteFixture::SetUp, once `context` is set and before the token is, so `clock` is
  // still null here. The raw pointer is kept beside the context's so that tests can read what was
  // posted.
  void installDoubles() override {
    notes = new contexttest::RecordingNotifyMgr();
    UserContextTestAccess::setNotifyMgr(*context, notes);
  }

  RestTaskMgr* tasks() { return context->getRestTaskMgr(); }
  size_t polls() { return requestsTo("GET", "/tasks/nodes/").size(); }
  void setPolls(int doing) { seed().setTaskPolls(doing); }
  // Waits until the poller sleeps, with `count` polls made.
  void waitForPoller(size_t count) {
    // The poll count says which wait this is, the sleeper count that the wait has begun; moving
    // the clock on the poll count alone could overtake the poller. A failed ASSERT leaves this
    // helper, not the calling test.
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return clock->sleepers() == 1 && polls() == count; }))
        << "polls: " << polls() << ", sleepers: " << clock->sleepers();
  }
  // Moves the clock through one wait of `seconds`: no poll a millisecond
  // before its end, one poll at its end.
  void passWait(int seconds, size_t pollsBefore) {
    waitForPoller(pollsBefore);
    // For a wait of 3 s the clock moves 2999 ms, where the count must not have changed, then the
    // last 1 ms.
    clock->advance(static_cast<uint64_t>(seconds) * 1000 - 1);
    EXPECT_EQ(pollsBefore, polls());
    clock->advance(1);
    // The query is made on the poller's thread, so the count rises some real time after the clock
    // has moved.
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return polls() == pollsBefore + 1; }));
  }
  // Waits for the final notification (231 or 232).
  NOTIFY_PARAM finalNotification() {
    // Takes the first 231 or 232 in posting order, so a test that ends several tasks has to count
    // them itself. When none arrives in time the expectation fails and a default NOTIFY_PARAM is
    // returned.
    NOTIFY_PARAM last;
    EXPECT_TRUE(vendrel::test::waitUntil([&] {
      for (const NOTIFY_PARAM& p : notes->posted()) {
        if (p.code == NOTIFY_SERVER_TASK_DONE || p.code == NOTIFY_SERVER_TASK_FAILED) {
          last = p;
          return true;
        }
      }
      return false;
    }));
    return last;
  }
  int countOf(int code) {
    int n = 0;
    for (const NOTIFY_PARAM& p : notes->posted()) n += p.code == code ? 1 : 0;
    return n;
  }

  contexttest::RecordingNotifyMgr* notes = nullptr;
  platform::ManualClock* clock = nullptr;
};

TEST_F(RestTaskTest, ASaveGoesOutAsCopyAndIsReportedAsSave) {
  const int64_t source = addFolder(0, "src");
  const int64_t file = addFile(source, "f.txt", "f");
  const int64_t target = addFolder(0, "dst");
  setPolls(3);

  ASSERT_EQ(0, tasks()->addRestTask(userId, source, {file}, userId, target, "save", true, true));
  std::vector<devserver::RecordedRequest> created = requestsTo("PUT", "/tasks/nodes");
  ASSERT_EQ(1u, created.size());
  // The quotes make the search match a whole JSON string: the server is asked for a "copy", while
  // the type kept locally and the notifications say "save".
  EXPECT_NE(std::string::npos, created[0].body.find("\"copy\""));
  EXPECT_EQ(std::string::npos, created[0].body.find("\"save\""));
  EXPECT_EQ("save", tasks()->getLastType());

  // "Doing" three times, then "NotFound": polls after 1, 2, 3 and 4 s.
  for (int i = 0; i < 4; ++i) passWait(i + 1, static_cast<size_t>(i));
  NOTIFY_PARAM done = finalNotification();
  EXPECT_EQ(NOTIFY_SERVER_TASK_DONE, done.code);
  EXPECT_EQ(L"save", done.param1);
  EXPECT_EQ(std::to_wstring(userId), done.param2);
  EXPECT_EQ(std::to_wstring(source), done.param3);
  EXPECT_EQ(std::to_wstring(userId), done.param4);
  EXPECT_EQ(std::to_wstring(target), done.param5);
  // param6 follows the last argument of addRestTask: true gives "1" here, false gives "0" in the
  // next test.
  EXPECT_EQ(L"1", done.param6);
  // Three "Doing" answers lead to a single 230.
  EXPECT_EQ(1, countOf(NOTIFY_SERVER_TASK_RUNNING));
  EXPECT_EQ(L"save", notes->textsOf(NOTIFY_SERVER_TASK_RUNNING).front());
  EXPECT_NE(0, childId(target, "f.txt"));
}

TEST_F(RestTaskTest, TheWaitsGrowToFiveSeconds) {
  const int64_t file = addFile(0, "slow.txt", "s");
  const int64_t target = addFolder(0, "t");
  setPolls(7);
  ASSERT_EQ(0, tasks()->addRestTask(userId, 0, {file}, userId, target, "move", true, false));
  // Seven "Doing" answers and the final one make eight queries. The wait grows by a second up to 5
  // and stays there, 30 s in all.
  const int waits[] = {1, 2, 3, 4, 5, 5, 5, 5};
  for (size_t i = 0; i < 8; ++i) passWait(waits[i], i);
  EXPECT_EQ(NOTIFY_SERVER_TASK_DONE, finalNotification().code);
  EXPECT_EQ(L"0", finalNotification().param6);
}

TEST_F(RestTaskTest, ASecondTaskWhileOnePollsIsRefused) {
  const int64_t a = addFile(0, "a.txt", "a");
  const int64_t b = addFile(0, "b.txt", "b");
  setPolls(1);
  ASSERT_EQ(0, tasks()->addRestTask(userId, 0, {a}, userId, 0, "delete", false, true));
  // Drops the first task's PUT, so that the empty list below speaks for the refused task alone.
  server->clearRequests();
  EXPECT_EQ(RC_SERVER_TASK_RUNNING, tasks()->addRestTask(userId, 0, {b}, userId, 0, "delete", false, true));
  EXPECT_TRUE(requestsTo("PUT", "/tasks/nodes").empty());
  EXPECT_EQ("delete", tasks()->getLastType());

  passWait(1, 0);
  passWait(2, 1);
  NOTIFY_PARAM done = finalNotification();
  EXPECT_EQ(NOTIFY_SERVER_TASK_DONE, done.code);
  EXPECT_EQ(L"0", done.param5);  // a removal has no destination folder
  EXPECT_EQ(L"1", done.param6);
  // Once the final notification is out, the next task is taken.
  EXPECT_EQ(0, tasks()->addRestTask(userId, 0, {b}, userId, 0, "delete", false, true));
}

TEST_F(RestTaskTest, AnotherFinalStatusIsAFailureCarryingIt) {
  const int64_t file = addFile(0, "c.txt", "c");
  const int64_t target = addFolder(0, "t");
  setPolls(0);
  // Applies to the next task submitted, so it has to come before addRestTask.
  seed().setNextTaskConflicts({file});
  ASSERT_EQ(0, tasks()->addRestTask(userId, 0, {file}, userId, target, "copy", false, true));
  passWait(1, 0);
  NOTIFY_PARAM failed = finalNotification();
  EXPECT_EQ(NOTIFY_SERVER_TASK_FAILED, failed.code);
  EXPECT_EQ(L"copy", failed.param1);
  EXPECT_EQ(std::to_wstring(target), failed.param5);
  EXPECT_EQ(L"AsyncNodesConflict", failed.param6);
  // With no "Doing" answers the first query already brings the final status, and 230 is not
  // posted.
  EXPECT_EQ(0, countOf(NOTIFY_SERVER_TASK_RUNNING));
}

TEST_F(RestTaskTest, FailedQueriesAreRetried) {
  const int64_t file = addFile(0, "d.txt", "d");
  setPolls(0);
  ASSERT_EQ(0, tasks()->addRestTask(userId, 0, {file}, userId, 0, "delete", false, true));
  // Scripting after the submission is in time, because the poller cannot query before the clock
  // moves. Two queries fail and the third gets the real answer; the waits go on growing over the
  // failures: 1, 2, 3 s.
  server->script({"GET", "/ufm/api/v1/tasks/nodes/*", devserver::MatchKind::Glob},
                 devserver::ScriptedReply::error(500, "InternalError"), 2);
  passWait(1, 0);
  passWait(2, 1);
  passWait(3, 2);
  EXPECT_EQ(NOTIFY_SERVER_TASK_DONE, finalNotification().code);
}

TEST_F(RestTaskTest, AStatusThatCannotBeReadEndsTheTaskAsFailedAndOpensTheGate) {
  const int bound = RestTaskMgr::kMaxFailedStatusQueries;
  struct Case {
    const char* what;
    int status;           // of the scripted failures
    int times;            // how many queries fail (-1: all)
    size_t polls;         // queries until the end
    int code;             // final notification
    const wchar_t* text;  // its status text (the report flag for 231)
  } cases[] = {
      {"the server does not know the task", 404, 1, 1, NOTIFY_SERVER_TASK_FAILED, L"-1404"},
      {"every query fails", 500, -1, static_cast<size_t>(bound), NOTIFY_SERVER_TASK_FAILED, L"-1500"},
      {"one failure short of the bound", 500, bound - 1, static_cast<size_t>(bound), NOTIFY_SERVER_TASK_DONE, L"1"},
  };
  // Notifications pile up over the cases, two final ones from each, so finalNotification() would
  // keep returning the very first.
  auto finals = [&] {
    std::vector<NOTIFY_PARAM> found;
    for (const NOTIFY_PARAM& p : notes->posted())
      if (p.code == NOTIFY_SERVER_TASK_DONE || p.code == NOTIFY_SERVER_TASK_FAILED) found.push_back(p);
    return found;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server->clearScripts();
    server->clearRequests();
    // 0, 2 and 4 in the three cases; the task under test must add one and the follow-up task
    // another.
    const size_t before = finals().size();
    const int64_t file = addFile(0, std::string(c.what) + ".txt", "g");
    setPolls(0);
    ASSERT_EQ(0, tasks()->addRestTask(userId, 0, {file}, userId, 0, "delete", false, true));
    server->script({"GET", "/ufm/api/v1/tasks/nodes/*", devserver::MatchKind::Glob},
                   devserver::ScriptedReply::error(c.status, "Failure"), c.times);
    // The same growth as for "Doing" answers, capped at 5 s.
    for (size_t i = 0; i < c.polls; ++i) passWait(std::min<int>(static_cast<int>(i) + 1, 5), i);
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return finals().size() == before + 1; }));
    const NOTIFY_PARAM last = finals().back();
    EXPECT_EQ(c.code, last.code);
    EXPECT_EQ(L"delete", last.param1);
    EXPECT_EQ(c.text, last.param6);
    EXPECT_EQ(c.polls, polls());
    // The gate is open again.
    server->clearScripts();
    const int64_t next = addFile(0, std::string(c.what) + " next.txt", "n");
    ASSERT_EQ(0, tasks()->addRestTask(userId, 0, {next}, userId, 0, "delete", false, true));
    // A new task starts again with a wait of 1 s. The request record was not cleared, so its query
    // comes on top of the c.polls earlier ones.
    passWait(1, c.polls);
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return finals().size() == before + 2; }));
    EXPECT_EQ(NOTIFY_SERVER_TASK_DONE, finals().back().code);
  }
}

TEST_F(RestTaskTest, ARefusedSubmissionLeavesTheGateOpen) {
  const int64_t other = addUser("mallory");
  const int64_t theirs = addFile(0, "theirs.txt", "t", other);
  // The task names another account's file and the server refuses it at submission, so no type is
  // recorded and no poller may hold the gate.
  const int rc = tasks()->addRestTask(other, 0, {theirs}, other, 0, "delete", false, true);
  EXPECT_EQ(RC_HTTP_FORBIDDEN, rc);
  EXPECT_EQ("", tasks()->getLastType());
  const int64_t mine = addFile(0, "mine.txt", "m");
  setPolls(0);
  EXPECT_EQ(0, tasks()->addRestTask(userId, 0, {mine}, userId, 0, "delete", false, true));
}

TEST_F(RestTaskTest, DestroyingTheContextStopsThePoller) {
  const int64_t file = addFile(0, "e.txt", "e");
  setPolls(100);
  ASSERT_EQ(0, tasks()->addRestTask(userId, 0, {file}, userId, 0, "delete", false, true));
  waitForPoller(0);
  // The clock never moves, so only the stop can end the poller's wait; the
  // release returns with the poller joined: its wait is over and it made
  // no query.
  UserContextMgr::releaseInstance();
  // The hub went with the release, and so did the context; from here on the test reads only the
  // clock and the server.
  hub = nullptr;
  EXPECT_EQ(0, clock->sleepers());
  EXPECT_EQ(0u, polls());
}

TEST_F(RestTaskTest, ClonedContextsShareTheOwnSpacesManager) {
  UserContext* before = hub->createUserContext(context, 901, UserContext_Teamspace, L"before");
  // One clone is made before this test first asks for the manager and one after, so sharing must
  // not depend on that order.
  RestTaskMgr* own = tasks();
  UserContext* after = hub->createUserContext(context, 902, UserContext_Teamspace, L"after");
  ASSERT_NE(nullptr, own);
  EXPECT_EQ(own, before->getRestTaskMgr());
  EXPECT_EQ(own, after->getRestTaskMgr());
}

}  // namespace
