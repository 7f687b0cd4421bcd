// The scheduler with the scanner against the fake server and real task
// tables: folder trees and single files up and down again, the complete
// table and notification 205, groups that fail (204), the retry list, the
// restore of rows left running, the interrupts, and the speed notification
// when the schedule thread stops.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "common/context/NetworkMgr.h"
#include "common/transfer/RetryCodes.h"
#include "common/transfer/TransCompleteTable.h"
#include "common/transfer/TransRootTable.h"
#include "tests/common/test_engine_support.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/Seeding.h"

using namespace enginetest;

namespace {

class SchedulerTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    configure(4);
    pumpStep = 20;  // idle passes of the schedule thread are 200 ms apart
  }
  // Log records of completed tasks of `source`.
  size_t completionsLogged(const std::wstring& source) {
    const std::string log = allLogText();
    const std::string needle = "Source file: " + narrow(source) + ",";
    size_t count = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
    return count;
  }
  std::string detailsFile(const std::string& group) { return nativeOf("tables/details/" + group + ".db"); }
  // The real clock, as a service runs, `threads` threads a pool, and every
  // pre-upload held by the server until it stops.
  void holdPreUploadsOnTheRealClock(int threads) {
    platform::setClock(nullptr);
    tables.reset(new TransTableMgr(context, winOf("tables")));
    configure(threads);
    context->getConfigureMgr()->updateConfigure([](Configure& c) { c.requestTimeOut = 3600; });
    devserver::ScriptedReply held;
    held.delay = std::chrono::hours(1);
    held.status = 500;
    server->script({"PUT", "/ufm/api/v1/files/*/", devserver::MatchKind::Glob, false}, held, -1);
  }
};

TEST_F(SchedulerTest, AFolderTreeAndAFileGoUpAndTheTreeComesBackDown) {
  std::map<std::string, std::string> tree = {
      {"a.txt", "alpha"},
      {"b.bin", patternBytes(300000, 3)},
      {"empty.txt", ""},
      {"sub/c.txt", "charlie"},
      {"sub/deep/d.txt", patternBytes(5000, 4)},
  };
  for (const auto& [rel, content] : tree) writeLocal("up/" + rel, content);
  std::filesystem::create_directories(nativeOf("up/emptydir"));
  const std::wstring single = writeLocal("single.bin", patternBytes(1200000, 5));
  queueFolder(L"tree", ATT_Upload, winOf("up"), L"0", L"up");
  queueFile(L"one", ATT_Upload, single, L"0", L"single.bin", 1200000);
  startScanner();
  startScheduler();
  ASSERT_TRUE(pumpUntil([&] { return posted(NOTIFY_TRANS_COMPLETE, L"tree") && posted(NOTIFY_TRANS_COMPLETE, L"one"); }));

  const int64_t up = seed->childNamed(userId, 0, "up");
  ASSERT_GT(up, 0);
  for (const auto& [rel, content] : tree) {
    int64_t parent = up;
    std::string rest = rel;
    for (size_t slash; (slash = rest.find('/')) != std::string::npos; rest = rest.substr(slash + 1))
      parent = seed->childNamed(userId, parent, rest.substr(0, slash));
    const int64_t id = seed->childNamed(userId, parent, rest);
    ASSERT_GT(id, 0) << rel;
    EXPECT_EQ(content, seed->contentOf(id)) << rel;
  }
  EXPECT_GT(seed->childNamed(userId, up, "emptydir"), 0);
  EXPECT_EQ(patternBytes(1200000, 5), seed->contentOf(seed->childNamed(userId, 0, "single.bin")));

  // Finished groups leave the root table and their detail database and are
  // listed as completed. The database goes once the last task's completion,
  // on its pool thread, has let go of the table.
  EXPECT_TRUE(pumpUntil(
      [&] { return !rootRow(L"tree") && !rootRow(L"one") && !std::filesystem::exists(detailsFile("tree")); }));
  std::shared_ptr<st_AsyncTransCompleteNode> done;
  ASSERT_EQ(0, tables->getCompleteTable()->getNode(L"tree", done));
  EXPECT_EQ(winOf("up"), done->source);
  EXPECT_EQ(0, tables->getCompleteTable()->getNode(L"one", done));

  queueFolder(L"back", ATT_Download, std::to_wstring(up), winOf("dl"), L"up");
  std::filesystem::create_directories(nativeOf("dl"));
  ASSERT_TRUE(pumpUntil([&] { return posted(NOTIFY_TRANS_COMPLETE, L"back"); }));
  for (const auto& [rel, content] : tree) EXPECT_EQ(content, vendrel::test::readFile(nativeOf("dl/up/" + rel))) << rel;
  EXPECT_TRUE(std::filesystem::is_directory(nativeOf("dl/up/emptydir")));
  for (const NOTIFY_PARAM& p : notifier->posted()) {
    if (p.code == NOTIFY_TRANS_COMPLETE && p.param1 == L"back") {
      EXPECT_EQ(L"2", p.param2);
      EXPECT_EQ(winOf("dl") + L"\\up", p.param3);
    }
  }
}

TEST_F(SchedulerTest, WithoutABackupRootTableNormalTransfersStillRun) {
  // A folder in the place of the backup database: that table cannot open.
  std::filesystem::create_directories(nativeOf("broken/backup_root_table.db"));
  tables.reset(new TransTableMgr(context, winOf("broken")));
  ASSERT_EQ(nullptr, tables->getRootTable(ATT_BackupAll));
  queueFile(L"plain", ATT_Upload, writeLocal("plain.txt", "plain"), L"0", L"plain.txt", 5);
  startScheduler();
  ASSERT_TRUE(pumpUntil([&] { return posted(NOTIFY_TRANS_COMPLETE, L"plain"); }));
  EXPECT_EQ("plain", seed->contentOf(seed->childNamed(userId, 0, "plain.txt")));
  // Many backup turns have passed; the missing table is logged once.
  const std::string log = allLogText();
  const std::string line = "failed to get root node, task type is 64.";
  const size_t first = log.find(line);
  ASSERT_NE(std::string::npos, first);
  EXPECT_EQ(std::string::npos, log.find(line, first + 1));
}

TEST_F(SchedulerTest, AFolderGroupWhoseRowsAllFailedIsFailedWithNotification204) {
  writeLocal("bad/x.txt", "x");
  queueFolder(L"bad", ATT_Upload, winOf("bad"), L"987654", L"bad");  // no such remote parent
  startScanner();
  startScheduler();
  ASSERT_TRUE(pumpUntil([&] { return posted(NOTIFY_TRANS_FAILED, L"bad"); }));
  auto root = rootRow(L"bad");
  ASSERT_TRUE(root);
  EXPECT_EQ(ATS_Failed, root->status);
  // The group shows the code of its failed row (the missing remote parent).
  EXPECT_EQ(-9520, root->errorCode);
  EXPECT_EQ(root->errorCode, detailRow(L"bad", winOf("bad"))->errorCode);
  EXPECT_EQ(ATS_Failed, detailRow(L"bad", winOf("bad"))->status);
  EXPECT_EQ(ATS_Waiting, detailRow(L"bad", winOf("bad") + L"\\x.txt")->status);
}

TEST_F(SchedulerTest, AGroupRunsOneBigFileAtATimeWhileSmallFilesFillTheThreads) {
  context->getConfigureMgr()->updateConfigure([](Configure& c) {
    c.bigFileSize = 65536;
    c.requestTimeOut = 3600;  // the held requests below must not time out
  });
  const int64_t folder = seed->addFolder(userId, 0, "mixed");
  std::vector<std::wstring> big, small;
  for (int i = 0; i < 3; ++i) {
    big.push_back(std::to_wstring(seed->addFile(userId, folder, "big" + std::to_string(i), patternBytes(100000, i))));
    small.push_back(std::to_wstring(seed->addFile(userId, folder, "small" + std::to_string(i), "s")));
  }
  // Download addresses are held until the server stops, so every task that
  // starts stays running however slowly the machine picks the others.
  devserver::ScriptedReply held;
  held.delay = std::chrono::hours(1);
  held.status = 500;
  server->script({"GET", "/ufm/api/v1/files/*/url", devserver::MatchKind::Glob, false}, held, -1);
  std::filesystem::create_directories(nativeOf("dl"));
  queueFolder(L"mixed", ATT_Download, std::to_wstring(folder), winOf("dl"), L"mixed");
  startScanner();
  startScheduler();
  auto runningOf = [&](const std::vector<std::wstring>& sources) {
    int n = 0;
    for (const std::wstring& source : sources) {
      auto row = detailRow(L"mixed", source);
      if (row && row->status == ATS_Running) ++n;
    }
    return n;
  };
  int mostBig = 0;
  const bool filled = pumpUntil(
      [&] {
        const int b = runningOf(big);
        mostBig = std::max(mostBig, b);
        return b == 1 && runningOf(small) == 3;
      },
      0, std::chrono::minutes(3));
  // All four threads are busy now: nothing else may start while the requests
  // are held, however long the schedule thread keeps passing.
  if (filled) {
    for (int i = 0; i < 100; ++i) {
      pumpUntil([] { return false; }, 0, std::chrono::milliseconds(1));  // moves the clock on
      mostBig = std::max(mostBig, runningOf(big));
    }
  }
  server->stop();  // releases the held requests
  ASSERT_TRUE(filled);
  EXPECT_EQ(1, mostBig);
}

TEST_F(SchedulerTest, ARetryableFailureIsRetriedSixTimesButNeverForTheBackup) {
  configure(2, 5, 30000);
  server->script({"PUT", "/ufm/api/v1/files/*/", devserver::MatchKind::Glob, false},
                 devserver::ScriptedReply::error(500, "InternalServerError"), -1);
  const std::wstring normal = writeLocal("retry.txt", "r");
  const std::wstring backup = writeLocal("backup.txt", "b");
  queueFile(L"retry", ATT_Upload, normal, L"0", L"retry.txt", 1);
  queueFile(L"backup", ATT_BackupAll, backup, L"0", L"backup.txt", 1);
  // A group deleted after its first failure is not tried again.
  const std::wstring deleted = writeLocal("deleted.txt", "d");
  queueFile(L"deleted", ATT_Upload, deleted, L"0", L"deleted.txt", 1);
  startScheduler();
  ASSERT_TRUE(pumpUntil([&] { return completionsLogged(deleted) == 1; }, 1));
  ASSERT_EQ(0, tables->getRootTable(ATT_Upload)->deleteNode(L"deleted"));
  ASSERT_TRUE(pumpUntil([&] { return completionsLogged(normal) == 7; }, 1000));
  // Long after the last retry: nothing more.
  const uint64_t later = clock->tickMs() + 600000;
  ASSERT_TRUE(pumpUntil([&] { return clock->tickMs() >= later; }, 1000));
  EXPECT_EQ(7u, completionsLogged(normal));
  EXPECT_EQ(1u, completionsLogged(backup));
  EXPECT_EQ(1u, completionsLogged(deleted));
  auto root = rootRow(L"retry");
  ASSERT_TRUE(root);
  EXPECT_EQ(ATS_Failed, root->status);
  EXPECT_EQ(-1500, root->errorCode);
}

TEST(RetryCodesTest, ADescriptorShortageIsRetriedWhateverTheListAndOtherCodesAsListed) {
  const std::vector<int> listed = transferops::parseRetryCodes(L"-1500;;-2007;");
  EXPECT_EQ((std::vector<int>{-1500, -2007}), listed);
  // 4: a transfer that found no free descriptor, in the transport or locally.
  EXPECT_TRUE(transferops::isRetryFailure(listed, 4, ""));
  EXPECT_TRUE(transferops::isRetryFailure({}, 4, ""));
  EXPECT_TRUE(transferops::isRetryFailure(listed, -2007, ""));
  EXPECT_FALSE(transferops::isRetryFailure(listed, -2077, ""));
  EXPECT_TRUE(transferops::isRetryFailure(listed, -2077, transferops::kRetryTask));
}

TEST_F(SchedulerTest, ABackupFolderWithoutVirtualParentGetsOneAtTheFirstCheck) {
  // The backup adds its rows itself: two small files waiting for a batch
  // whose virtual parent was lost.
  auto root = rootOf(L"bk", ATT_BackupAll, 0, winOf("bk"), L"0", L"bk", 2);
  root->status = ATS_Waiting;
  ASSERT_EQ(0, tables->getRootTable(ATT_BackupAll)->addNode(root));
  std::unique_ptr<TransDetailTable> detail(tables->createDetailTable(L"bk"));
  for (const char* name : {"one.txt", "two.txt"}) {
    auto row = detailOf(root, writeLocal(std::string("bk/") + name, name), L"0", wide(name), 7);
    row->status = ATS_Waiting;
    row->statusEx = DETAIL_STATUSEX_WAIT_PARENT;
    ASSERT_EQ(0, detail->addNode(row));
  }
  detail.reset();
  startScheduler();
  ASSERT_TRUE(pumpUntil([&] { return !rootRow(L"bk", ATT_BackupAll); }, 200));
  EXPECT_EQ("one.txt", seed->contentOf(seed->childNamed(userId, 0, "one.txt")));
  EXPECT_EQ("two.txt", seed->contentOf(seed->childNamed(userId, 0, "two.txt")));
  EXPECT_FALSE(posted(NOTIFY_TRANS_COMPLETE, L"bk"));  // backups are not listed as completed
  std::shared_ptr<st_AsyncTransCompleteNode> done;
  EXPECT_NE(0, tables->getCompleteTable()->getNode(L"bk", done));
}

TEST_F(SchedulerTest, BackupTasksWaitForTheBackupsObserver) {
  // After a restart the engine runs before the backup has registered its
  // observer again: a backup file sent then would have no result recorded.
  observeBackup = false;
  queueFile(L"backup", ATT_BackupAll, writeLocal("b.txt", "b"), L"0", L"b.txt", 1);
  queueFile(L"normal", ATT_Upload, writeLocal("n.txt", "n"), L"0", L"n.txt", 1);
  startScheduler();
  ASSERT_TRUE(pumpUntil([&] { return !rootRow(L"normal"); }, 200));
  const uint64_t later = clock->tickMs() + 5000;
  ASSERT_TRUE(pumpUntil([&] { return clock->tickMs() >= later; }, 200));
  auto waiting = rootRow(L"backup", ATT_BackupAll);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(ATS_Waiting, waiting->status);
  EXPECT_EQ(0, seed->childNamed(userId, 0, "b.txt"));

  auto observer = std::make_shared<xfertest::RecordingObserver>();
  ASSERT_EQ(0, context->getAsyncTaskMgr()->addNotify(ATT_BackupAll, observer));
  ASSERT_TRUE(pumpUntil([&] { return !rootRow(L"backup", ATT_BackupAll); }, 200));
  EXPECT_EQ("b", seed->contentOf(seed->childNamed(userId, 0, "b.txt")));
  std::lock_guard<std::mutex> guard(observer->mutex);
  EXPECT_EQ(1, observer->completions);
}

class InterruptTest : public SchedulerTest {
 protected:
  void SetUp() override {
    SchedulerTest::SetUp();
    // Pre-uploads answer late (and fail), so tasks stay running a while.
    devserver::ScriptedReply slow;
    slow.delay = std::chrono::milliseconds(3000);
    slow.status = 500;
    server->script({"PUT", "/ufm/api/v1/files/*/", devserver::MatchKind::Glob, false}, slow, -1);
  }
  // Queues a folder holding one file and waits until that file's task runs;
  // returns the file's source.
  std::wstring runningFolder(const std::string& name) {
    writeLocal(name + "/f.txt", "f");
    queueFolder(wide(name), ATT_Upload, winOf(name), L"0", wide(name));
    const std::wstring file = winOf(name) + L"\\f.txt";
    EXPECT_TRUE(pumpUntil([&] {
      auto row = detailRow(wide(name), file);
      return row && row->status == ATS_Running;
    }));
    return file;
  }
};

TEST_F(InterruptTest, AGroupIsPausedWithItsRunningTaskCancelled) {
  // A group with no running task: only its root row is paused.
  queueFile(L"idle", ATT_Upload, writeLocal("idle.txt", "i"), L"0", L"idle.txt", 1);
  scheduler.reset(new TransTaskScheduler(context, tables.get()));
  EXPECT_EQ(0, scheduler->interruptRunningTask(L"idle"));
  EXPECT_EQ(ATS_Paused, rootRow(L"idle")->status);

  startScanner();
  scheduler->start();
  const std::wstring file = runningFolder("run");
  EXPECT_EQ(0, scheduler->interruptRunningTask(L"run"));
  EXPECT_EQ(ATS_Paused, rootRow(L"run")->status);
  EXPECT_EQ(ATS_Paused, detailRow(L"run", file)->status);
  EXPECT_TRUE(pumpUntil([&] { return completionsLogged(file) == 1; }));
  EXPECT_NE(std::string::npos, allLogText().find("user interrupt the task[-8023]"));
  EXPECT_EQ(ATS_Paused, rootRow(L"idle")->status);  // never picked
}

TEST_F(InterruptTest, ASourceAStopAndAType) {
  startScanner();
  startScheduler();
  // One source: only its row is paused; the root stays running.
  const std::wstring first = runningFolder("s");
  EXPECT_EQ(0, scheduler->interruptRunningTask(L"s", first));
  EXPECT_EQ(ATS_Paused, detailRow(L"s", first)->status);
  EXPECT_EQ(ATS_Running, rootRow(L"s")->status);
  EXPECT_EQ(0, scheduler->interruptRunningTask(L"s", L"C:\\nothing"));

  // Stopping puts running folder rows back to waiting and posts zero speeds.
  const std::wstring second = runningFolder("t");
  scanner->stop();
  EXPECT_EQ(0, scheduler->interrupt());
  EXPECT_EQ(ATS_Waiting, detailRow(L"t", second)->status);
  NOTIFY_PARAM speed;
  for (const NOTIFY_PARAM& p : notifier->posted())
    if (p.code == NOTIFY_TRANS_SPEED) speed = p;
  EXPECT_EQ(L"0", speed.param1);
  EXPECT_EQ(L"0", speed.param2);
  EXPECT_NE(std::string::npos, allLogText().find("async trans task schedule interrupted."));

  // By type: every group of the type is paused, running or not.
  queueFile(L"u", ATT_Upload, writeLocal("u.txt", "u"), L"0", L"u.txt", 1);
  queueFile(L"d", ATT_Download, L"5", winOf("dl"), L"d.txt", 1);
  EXPECT_EQ(0, scheduler->interruptRunningTask(ATT_Upload));
  for (const wchar_t* group : {L"s", L"t", L"u"}) EXPECT_EQ(ATS_Paused, rootRow(group)->status) << narrow(group);
  EXPECT_EQ(ATS_Waiting, rootRow(L"d", ATT_Download)->status);
}

// Rows an earlier process left running wait again when the scheduler first
// starts (here with the clock standing still, so no stalled-row check runs);
// rows left running later (after a first start) are restored by the check.
TEST_F(SchedulerTest, RowsLeftRunningAreRestoredAtTheFirstStartThenWithinTwoChecks) {
  for (bool firstStart : {true, false}) {
    const std::wstring group = firstStart ? L"first" : L"later";
    const std::string folder = narrow(group);
    if (!firstStart) {
      EXPECT_EQ(0, scheduler->interrupt());
    }
    writeLocal(folder + "/s.txt", folder);
    queueFolder(group, ATT_Upload, winOf(folder), L"0", group);
    startScanner();
    ASSERT_TRUE(pumpUntil([&] { return detailRow(group, winOf(folder) + L"\\s.txt") != nullptr; }));
    scanner->stop();
    // A crash left the folder row running (no task runs it).
    std::shared_ptr<TransDetailTable> detail = tables->getDetailTable(group, false);
    ASSERT_EQ(0, detail->updateStatus(winOf(folder), ATS_Running));
    detail.reset();
    startScheduler();
    ASSERT_TRUE(pumpUntil([&] { return posted(NOTIFY_TRANS_COMPLETE, group); }, firstStart ? 0 : 200,
                          std::chrono::seconds(firstStart ? 10 : 30)))
        << folder;
    EXPECT_NE(std::string::npos, allLogText().find("restore running task of " + folder + "."));
    EXPECT_EQ(folder, seed->contentOf(seed->childNamed(userId, seed->childNamed(userId, 0, folder), "s.txt")));
  }
}

// A turn that started a task is followed by the next turn at once: with the
// clock standing still both pools get their task.
TEST_F(SchedulerTest, WithTheClockStillATurnThatStartedATaskIsFollowedByTheNext) {
  queueFile(L"normal", ATT_Upload, writeLocal("n.txt", "n"), L"0", L"n.txt", 1);
  queueFile(L"backup", ATT_BackupAll, writeLocal("b.txt", "b"), L"0", L"b.txt", 1);
  startScheduler();
  EXPECT_TRUE(vendrel::test::waitUntil([&] {
    auto normal = rootRow(L"normal");
    auto backup = rootRow(L"backup", ATT_BackupAll);
    return (!normal || normal->status != ATS_Waiting) && (!backup || backup->status != ATS_Waiting);
  }));
  ASSERT_TRUE(pumpUntil([&] { return !rootRow(L"normal") && !rootRow(L"backup", ATT_BackupAll); }, 200));
}

// CPU time of the whole process so far, in seconds.
double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_F(SchedulerTest, WithBothPoolsFullTheScheduleThreadWaitsInsteadOfSpinning) {
  // On the real clock: a schedule thread that never pauses shows as CPU time.
  // Pre-uploads are held until the server stops: both tasks keep their pools full.
  holdPreUploadsOnTheRealClock(1);
  queueFile(L"normal", ATT_Upload, writeLocal("n.txt", "n"), L"0", L"n.txt", 1);
  queueFile(L"backup", ATT_BackupAll, writeLocal("b.txt", "b"), L"0", L"b.txt", 1);
  startScheduler();
  // Both tasks wait in their held pre-upload (connections made, so the
  // measure below sees the engine at rest).
  const bool full = vendrel::test::waitUntil(
      [&] {
        auto normal = rootRow(L"normal");
        auto backup = rootRow(L"backup", ATT_BackupAll);
        return normal && normal->status == ATS_Running && backup && backup->status == ATS_Running &&
               requestsTo("PUT", "/files/").size() >= 2;
      },
      std::chrono::seconds(30));
  double spent = 0;
  if (full) {
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    spent = processCpuSeconds() - before;
  }
  server->stop();  // releases the held requests
  ASSERT_TRUE(full);
  // Spinning costs about a core (well over 1 s here); waiting costs next to nothing.
  EXPECT_LT(spent, 0.5) << "CPU seconds in 2 s with both pools full";
}

TEST_F(SchedulerTest, QueuedUploadsWaitWhileEveryThreadIsHeld) {
  // On the real clock, as a service runs: two threads, both held by uploads
  // whose pre-uploads the server holds; the one-byte uploads queued behind
  // them must not start before a thread is free.
  holdPreUploadsOnTheRealClock(2);
  queueFile(L"held1", ATT_Upload, writeLocal("h1.txt", "h"), L"0", L"h1.txt", 1);
  queueFile(L"held2", ATT_Upload, writeLocal("h2.txt", "h"), L"0", L"h2.txt", 1);
  startScheduler();
  const bool full = vendrel::test::waitUntil(
      [&] {
        auto one = rootRow(L"held1");
        auto two = rootRow(L"held2");
        return one && one->status == ATS_Running && two && two->status == ATS_Running &&
               requestsTo("PUT", "/files/").size() >= 2;
      },
      std::chrono::seconds(30));
  std::vector<std::wstring> queued;
  for (int i = 0; i < 20; ++i) {
    const std::wstring name = L"q" + std::to_wstring(i);
    queueFile(name, ATT_Upload, writeLocal(narrow(name) + ".txt", "q"), L"0", name + L".txt", 1);
    queued.push_back(name);
  }
  scheduler->wake();
  // Nothing may start while both threads are held: a started upload shows as
  // a running row or a third pre-upload. (A bounded look, not a wait for work.)
  size_t started = 0;
  if (full) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until && started == 0) {
      for (const std::wstring& name : queued) {
        auto row = rootRow(name);
        if (!row || row->status != ATS_Waiting) ++started;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const size_t preUploads = requestsTo("PUT", "/files/").size();
  server->stop();  // releases the held requests
  ASSERT_TRUE(full);
  EXPECT_EQ(0u, started) << "queued uploads left the waiting state while every thread was held";
  EXPECT_EQ(2u, preUploads);
}

// Speeds a test sets; no client is lent.
class FakeNetworkMgr : public NetworkMgr {
 public:
  RestClient* getRestClient(int&) override { return nullptr; }
  void releaseRestClient(RestClient*) override {}
  int64_t getUploadSpeed() override { return upload.load(); }
  int64_t getDownloadSpeed() override { return download.load(); }
  int getNetworkStatus() override { return 0; }
  void setUploadSpeedLimit(int64_t) override {}
  void setDownloadSpeedLimit(int64_t) override {}
  std::atomic<int64_t> upload{0};
  std::atomic<int64_t> download{0};
};

TEST_F(SchedulerTest, ChangedSpeedsArePostedAtOnceUnchangedOnesEveryThirtiethReading) {
  auto* network = new FakeNetworkMgr();
  UserContextTestAccess::setNetworkMgr(*context, network);
  auto speedPosts = [&] {
    std::vector<std::pair<std::wstring, std::wstring>> posts;
    for (const NOTIFY_PARAM& p : notifier->posted())
      if (p.code == NOTIFY_TRANS_SPEED) posts.emplace_back(p.param1, p.param2);
    return posts;
  };
  network->upload = 100;
  network->download = 200;
  startScheduler();
  ASSERT_TRUE(pumpUntil([&] { return !speedPosts().empty(); }, 500));
  EXPECT_EQ(std::make_pair(std::wstring(L"100"), std::wstring(L"200")), speedPosts().front());

  // 100 s of unchanged speeds: re-posted only every 30th reading.
  uint64_t until = clock->tickMs() + 100000;
  ASSERT_TRUE(pumpUntil([&] { return clock->tickMs() >= until; }, 500));
  const size_t unchanged = speedPosts().size();
  EXPECT_GE(unchanged, 2u);
  EXPECT_LE(unchanged, 5u);

  // A change is posted at the next reading, not at the thirtieth. (The pump
  // moves the clock while any thread sleeps on it, so a schedule thread kept
  // off the processor may see the clock jump by several steps: the bound is
  // half the re-post period rather than one reading.)
  network->upload = 300;
  const std::pair<std::wstring, std::wstring> changed(L"300", L"200");
  until = clock->tickMs() + 15000;
  ASSERT_TRUE(pumpUntil([&] { return speedPosts().back() == changed || clock->tickMs() >= until; }, 500));
  EXPECT_EQ(changed, speedPosts().back());
}

// The scheduler finds a group's context in its own list of the hub's
// contexts: a context made after the scheduler started is found, one that
// the hub removed again is not (its group fails, nothing runs in it).
TEST_F(SchedulerTest, AGroupRunsInAContextMadeLaterButFailsInOneRemovedAgain) {
  startScheduler();
  struct Case {
    const wchar_t* group;
    int64_t contextId;
    bool removed;
  };
  const Case cases[] = {{L"kept", 888, false}, {L"removed", 889, true}};
  for (const Case& c : cases) {
    ASSERT_NE(nullptr, hub->createUserContext(context, c.contextId, UserContext_Space4, L"extra"));
    if (c.removed) {
      UserContextId key;
      key.id = c.contextId;
      ASSERT_EQ(0, hub->removeUserContext(key));
    }
    const std::wstring source = writeLocal(narrow(c.group) + ".txt", "x");
    auto root = rootOf(c.group, ATT_Upload, 1, source, L"0", std::wstring(c.group) + L".txt", 1);
    root->status = ATS_Waiting;
    root->userId = c.contextId;
    root->userType = UserContext_OwnSpace;  // the hub makes no context of this type
    ASSERT_EQ(0, tables->getRootTable(ATT_Upload)->addNode(root));
    if (c.removed) {
      ASSERT_TRUE(pumpUntil([&] {
        auto row = rootRow(c.group);
        return row && row->status == ATS_Failed;
      }));
      EXPECT_EQ(RC_FAILED, rootRow(c.group)->errorCode);
      EXPECT_EQ(0u, completionsLogged(source));
    } else {
      ASSERT_TRUE(pumpUntil([&] { return completionsLogged(source) == 1; })) << narrow(c.group);
    }
  }
}

TEST(WstringToInt, ReadsTheLeadingNumber) {
  const std::pair<const wchar_t*, int> cases[] = {
      {L"-2028", -2028}, {L"  32", 32}, {L"+7x", 7}, {L"12;13", 12}, {L"", 0}, {L"abc", 0}, {L"-", 0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(value, wstringToInt(text)) << narrow(text);
}

}  // namespace
