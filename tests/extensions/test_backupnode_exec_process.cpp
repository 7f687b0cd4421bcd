// The uploader thread: it opens the backup group, passes over the pending
// nodes of every selected volume, ends when the run is no longer running,
// and leaves a node that makes no progress to the next pass.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "extensions/backup/BackupAllProcess.h"
#include "extensions/backup/BackupAllLocalDbImpl.h"
#include "extensions/backup/BackupAllLog.h"
#include "foundation/ResultCodes.h"
#include "platform/ManualClock.h"
#include "tests/extensions/test_backupnode_exec_support.h"

namespace {

using namespace backupexectest;

class Uploader : public ExecFixture {
 protected:
  Uploader() {
    manager.info.status = BA_STATUS_FINISHED;  // one pass
  }
  ~Uploader() override { process.reset(); }

  // C:\Data with a remote folder, a pending sub-folder and a pending file in
  // it, and the volume C: selected.
  void pendingWork() {
    makeBackupRoot();
    makeFolder("Data/New");
    int64_t data = -1;
    ASSERT_EQ(0, local->buildPathFromRoot(L"C:\\Data\\Sel", data));
    BATaskNode folder;
    folder.localId = BackupAll::getIdByPath(context, L"C:\\Data\\New");
    folder.localParent = data;
    folder.type = BA_NODE_FOLDER;
    folder.path = L"C:\\Data\\New";
    folder.opType = BA_OP_FOLDER;
    ASSERT_EQ(0, db().addNode(folder));
    newFolder = folder.localId;
    const BATaskNode file = pendingFile("n.txt", "content");
    ASSERT_EQ(0, db().addNode(file));
    newFile = file.localId;
    ASSERT_EQ(0, taskDb().updateVolumeInfo({L"C:"}, {}));
  }

  // A file written into C:\Data\New, and its pending row (not stored).
  BATaskNode pendingFile(const std::string& name, const std::string& content) {
    vendrel::test::writeFile(root() + "/Data/New/" + name, content);
    BATaskNode file;
    file.localId = BackupAll::getIdByPath(context, L"C:\\Data\\New\\" + Utility::utf8ToWide(name));
    file.localParent = newFolder;
    file.type = BA_NODE_FILE;
    file.path = Utility::utf8ToWide(name);
    file.size = static_cast<int64_t>(content.size());
    file.opType = BA_OP_UPLOAD;
    return file;
  }

  // The server refuses the next `times` makings of a folder with 500 (-1500,
  // a code worth another attempt); returns the script.
  int refuseFolderMaking(int times) {
    devserver::ScriptedReply refused;
    refused.status = 500;
    return server->script({"POST", "/ufm/api/v1/folders/*", devserver::MatchKind::Glob}, refused, times);
  }

  bool waitIdle() {
    return vendrel::test::waitUntil([&] { return !process->isRunning(); });
  }

  FakeBackupMgr manager;
  std::unique_ptr<BackupAllProcessImpl> process{
      new BackupAllProcessImpl(context, *BackupAllDbMgr::instance, nullptr, &manager)};
  int64_t newFolder = -1;
  int64_t newFile = -1;
};

TEST_F(Uploader, APassOpensTheGroupAndExecutesEveryPendingNode) {
  pendingWork();
  process->start(false);
  ASSERT_TRUE(waitIdle());
  {
    std::lock_guard<std::mutex> guard(tasks->lock);
    EXPECT_EQ((std::vector<std::wstring>{std::wstring(kBackupGroup) + L"|" + std::to_wstring(userId) + L"|64"}),
              tasks->begun);
    EXPECT_EQ(std::vector<std::wstring>{kBackupGroup}, tasks->resumed);
    ASSERT_EQ(1u, tasks->uploadBatches.size());
    EXPECT_EQ(L"C:\\Data\\New\\n.txt", tasks->uploadBatches[0].front()->localPath);
  }
  EXPECT_NE(-1, row(newFolder).remoteId);
  EXPECT_EQ(BA_OP_UPLOADING, row(newFile).opType);

  // The group is opened once; a later start without retry resumes nothing.
  process->start(false);
  ASSERT_TRUE(waitIdle());
  std::lock_guard<std::mutex> guard(tasks->lock);
  EXPECT_EQ(1u, tasks->begun.size());
  EXPECT_EQ(1u, tasks->resumed.size());
}

TEST_F(Uploader, ARetryMakesTheFailedNodesPendingAgain) {
  pendingWork();
  BATaskNode file = row(newFile);
  file.errorCode = RC_HTTP_SERVER_ERROR;
  ASSERT_EQ(0, db().updateExInfo(file));
  process->start(false);  // opens the group and retries
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(0, row(newFile).errorCode);
  EXPECT_EQ(BA_OP_UPLOADING, row(newFile).opType);
}

TEST_F(Uploader, ANodeThatMakesNoProgressEndsThePassInsteadOfSpinning) {
  pendingWork();
  tasks->uploadResult = RC_SQLITE_ERROR;  // the engine cannot store the batch
  process->start(false);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(BA_OP_UPLOAD, row(newFile).opType);
  EXPECT_NE(-1, row(newFolder).remoteId);
}

// The retries' delay: RetryTaskInterval after the first failure (at least a
// tenth of a second: with an interval of 0 the passes spun), twice the one
// before after each further one, at most eight times the first.
TEST(BackupRetryPace, TheDelayGrowsWithTheFailuresInARowAndIsBounded) {
  const struct {
    uint32_t interval;
    int failures;
    uint64_t delay;
  } cases[] = {
      {30000, 1, 30000}, {30000, 2, 60000}, {30000, 3, 120000}, {30000, 4, 240000}, {30000, 5, 240000},
      {30000, 1000, 240000}, {500, 3, 2000}, {0, 1, 100}, {0, 3, 400}, {0, 9, 800}, {40, 2, 200},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.delay, BackupRetryPace::delayMs(c.interval, c.failures)) << c.interval << " " << c.failures;
}

// A node whose work the server refused for a reason another attempt may get
// over (a code of RetryTaskErrorCodes: here the making of its folder) is
// tried again once the delay of its failures so far has passed (the
// retries' pace: RetryTaskInterval after the first, growing), not at the
// next pass, up to RetryTaskTimes times; while it waits it is work left in
// the run.
// Passes run on wakes and the clock stands still, so that an attempt made
// before it is due shows.
TEST_F(Uploader, AFailureWorthAnotherAttemptIsTriedAgainOnlyOnceItsDelayPassed) {
  static platform::ManualClock frozen;  // outlives any thread that read it
  const Configure configure = context->getConfigureMgr()->getConfigureCopy();
  const uint64_t interval = static_cast<uint64_t>(configure.retryTaskInterval);
  const int times = configure.retryTaskTimes;
  ASSERT_GT(interval, 1u);
  ASSERT_GT(times, 1);
  pendingWork();
  manager.info.status = BA_STATUS_RUNNING;
  vendrel::test::FrozenClock freeze(frozen);
  const int script = refuseFolderMaking(times);
  // Passes on wakes, each after the clock moved `step`, until `done` holds.
  auto passUntil = [&](uint64_t step, const std::function<bool()>& done) {
    for (int pass = 0; pass < 5; ++pass) {
      frozen.advance(step);
      process->wake();
      if (vendrel::test::waitUntil(done, std::chrono::milliseconds(200))) return true;
    }
    return false;
  };
  process->start(false);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return server->scriptHits(script) == 1; }));
  for (int attempt = 1; attempt < times; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return process->retriesWaiting() == 1; }));
    EXPECT_EQ(-1500, row(newFolder).errorCode);
    // Passes before it is due leave it.
    EXPECT_FALSE(passUntil(interval / 8, [&] { return server->scriptHits(script) > attempt; }));
    EXPECT_EQ(1u, process->retriesWaiting());
    // Just before it is due, and when it is.
    frozen.advance(BackupRetryPace::delayMs(static_cast<uint32_t>(interval), attempt) - 5 * (interval / 8) - 1);
    EXPECT_FALSE(passUntil(0, [&] { return server->scriptHits(script) > attempt; }));
    frozen.advance(1);
    EXPECT_TRUE(passUntil(0, [&] { return server->scriptHits(script) == attempt + 1; }));
  }
  // Refused no more: the attempt after the last refusal makes the folder.
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return process->retriesWaiting() == 1; }));
  frozen.advance(BackupRetryPace::delayMs(static_cast<uint32_t>(interval), times));
  EXPECT_TRUE(passUntil(0, [&] { return row(newFolder).remoteId != -1; }));
  EXPECT_EQ(0, row(newFolder).errorCode);
  EXPECT_EQ(0u, process->retriesWaiting());
  // The file, held back while its folder could not be made, waits for a
  // read of the journal (that a folder missing asks for) and goes up.
  EXPECT_TRUE(passUntil(0, [&] {
    process->journalRead(process->journalAsks());
    return row(newFile).opType == BA_OP_UPLOADING;
  }));
  manager.info.status = BA_STATUS_FINISHED;
  process->wake();
  EXPECT_TRUE(waitIdle());
  process->stop(false);
}

// A node waiting for another attempt that something else makes pending
// before it is due (the journal records a change of it, a new run retries
// the failed nodes) is handed out at the next pass; when that attempt
// succeeds nothing waits any more, and the run may end.
TEST_F(Uploader, ANodeHandedOutBeforeItsAttemptWasDueWaitsNoMore) {
  static platform::ManualClock frozen;  // outlives any thread that read it
  pendingWork();
  manager.info.status = BA_STATUS_RUNNING;
  vendrel::test::FrozenClock freeze(frozen);
  const int script = refuseFolderMaking(1);
  process->start(false);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return server->scriptHits(script) == 1; }));
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return process->retriesWaiting() == 1; }));
  ASSERT_EQ(0, db().retryFailedNode(newFolder));
  process->wake();
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return row(newFolder).remoteId != -1; }));
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return process->retriesWaiting() == 0; }));
  manager.info.status = BA_STATUS_FINISHED;
  process->wake();
  EXPECT_TRUE(waitIdle());
  process->stop(false);
}

// A node that makes no progress fails after three passes, unless a walk or
// the journal stored nodes in between: its path or folder may be stored anew
// (a folder moved while its files were queued at the old path), and the
// passes are counted again. The passes count RetryTaskInterval apart: passes
// within a moment of each other (wakes while the clock stands still) meet
// the same moment of what holds it (here an engine that cannot store the
// batch), and fail no node.
TEST_F(Uploader, ANodeFailsForNoProgressOnlyAfterPassesWithoutAnythingStoredByTheScan) {
  static platform::ManualClock frozen;  // outlives any thread that read it
  const uint64_t interval = static_cast<uint64_t>(context->getConfigureMgr()->getConfigureCopy().retryTaskInterval);
  pendingWork();
  tasks->uploadResult = RC_SQLITE_ERROR;  // the engine cannot store the batch
  manager.info.status = BA_STATUS_RUNNING;
  vendrel::test::FrozenClock freeze(frozen);
  auto batches = [&] {
    std::lock_guard<std::mutex> guard(tasks->lock);
    return tasks->uploadBatches.size();
  };
  process->start(false);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return batches() >= 1; }));
  for (int store = 0; store < 6; ++store) {
    const size_t before = batches();
    process->scanStored();
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return batches() > before; })) << store;
    EXPECT_EQ(0, row(newFile).errorCode) << store;
  }
  // Without stores, passes within a moment fail nothing.
  for (int pass = 0; pass < 6; ++pass) {
    const size_t before = batches();
    process->wake();
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return batches() > before || row(newFile).errorCode != 0; })) << pass;
    EXPECT_EQ(0, row(newFile).errorCode) << pass;
  }
  // Passes RetryTaskInterval apart: the third counted without progress
  // fails it (a pass a wake began before the clock moved counts nothing).
  for (int passes = 0; passes < 6 && row(newFile).errorCode == 0; ++passes) {
    const size_t before = batches();
    frozen.advance(interval);
    process->wake();
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return batches() > before || row(newFile).errorCode != 0; }))
        << passes;
  }
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return row(newFile).errorCode != 0; }));
  manager.info.status = BA_STATUS_FINISHED;
  process->wake();
  EXPECT_TRUE(waitIdle());
  process->stop(false);
}

// The volume's database through a connection of its own, where the journal
// records a change of a row right after the uploader's read that finds the
// row stuck for the `journalAtStuck`-th time: a read of the same row in the
// same state as the read before it in the same pass (the uploader ends a
// pass with a read that finds nothing).
class JournalAfterRead : public BackupAllLocalDbImpl {
 public:
  using BackupAllLocalDbImpl::BackupAllLocalDbImpl;
  int getNextNodeExcept(BATaskNode& node, const std::set<int64_t>& skipped) override {
    const int rc = BackupAllLocalDbImpl::getNextNodeExcept(node, skipped);
    if (rc != 0) {
      havePrev = false;
      return rc;
    }
    const bool again = havePrev && prev.localId == node.localId && prev.opType == node.opType &&
                       prev.path == node.path && prev.localParent == node.localParent &&
                       prev.remoteId == node.remoteId && prev.errorCode == node.errorCode;
    prev = node;
    havePrev = true;
    if (node.localId != target) return rc;
    if ((node.opType & BA_OP_RENAME) != 0) renameHandedOut = true;
    if (again && ++stuckReads == journalAtStuck) {
      BATaskNode changed = node;
      changed.path = renamedTo;
      changed.opType = BA_OP_RENAME;
      journalWrote = recordChange(changed, node, 0) == RC_OK;
    }
    return rc;
  }
  int64_t target = -1;
  int journalAtStuck = 0;
  std::wstring renamedTo;
  std::atomic<bool> journalWrote{false};
  std::atomic<bool> renameHandedOut{false};

 private:
  BATaskNode prev;
  bool havePrev = false;
  int stuckReads = 0;
};

// The uploader fails a node that made no progress as it read it: a change
// the journal recorded in between (here a rename of a file whose server
// object is to take the new name) may let it progress, and is kept. Before,
// the failure wrote the work as read over the row, and the rename was lost:
// the row was no longer handed out in this run, and the retry in the next
// uploaded the content under the old name.
TEST_F(Uploader, ANodeChangedAfterItWasFoundStuckIsNotFailedAsItWas) {
  static platform::ManualClock frozen;  // outlives any thread that read it
  pendingWork();
  BATaskNode file = row(newFile);
  file.remoteId = 7001;  // an earlier version is on the server
  ASSERT_EQ(0, db().updateExInfo(file));
  tasks->uploadResult = RC_SQLITE_ERROR;  // the engine cannot store the batch
  manager.info.status = BA_STATUS_RUNNING;
  vendrel::test::FrozenClock freeze(frozen);
  JournalAfterRead hooked(L"C:\\user\\local_C.db", 10080);
  hooked.target = newFile;
  hooked.journalAtStuck = 3;  // the uploader fails it at the third
  hooked.renamedTo = L"n2.txt";
  OneVolumeDbMgr dbs(hooked);
  BackupAllProcessImpl uploader(context, dbs, nullptr, &manager);
  uploader.start(false);
  for (int pass = 0; pass < 20 && !hooked.renameHandedOut; ++pass) {
    frozen.advance(1000);
    uploader.wake();
    vendrel::test::waitUntil([&] { return hooked.renameHandedOut.load(); }, std::chrono::milliseconds(200));
  }
  manager.info.status = BA_STATUS_FINISHED;
  uploader.wake();
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return !uploader.isRunning(); }));
  uploader.stop(false);
  EXPECT_TRUE(hooked.journalWrote);
  EXPECT_TRUE(hooked.renameHandedOut) << "the row as the journal left it was never handed out again";
  const BATaskNode now = row(newFile);
  EXPECT_EQ(L"n2.txt", now.path);
  EXPECT_NE(0, now.opType & (BA_OP_UPLOAD | BA_OP_UPLOADING)) << "its content is still to go up";
}

// A new run asks for the failed nodes to be retried while the thread of the
// run before still waits between its passes (it ends only at its next
// look at the run's status): the retry is made at once, not lost. A failed
// node whose transfer the engine holds waits for the engine to resume it;
// one whose transfer is gone is queued again.
class UploaderRetry : public Uploader, public ::testing::WithParamInterface<bool> {};

TEST_P(UploaderRetry, AStartWithRetryWhileTheThreadWaitsRetriesTheFailedNodesAtOnce) {
  const bool held = GetParam();
  {
    static platform::ManualClock frozen;  // outlives any thread that read it
    pendingWork();
    auto batches = [&] {
      std::lock_guard<std::mutex> guard(tasks->lock);
      return tasks->uploadBatches.size();
    };
    auto resumes = [&] {
      std::lock_guard<std::mutex> guard(tasks->lock);
      return tasks->resumed.size();
    };
    manager.info.status = BA_STATUS_RUNNING;
    vendrel::test::FrozenClock freeze(frozen);
    const size_t before = batches();
    process->start(false);
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return batches() == before + 1; }));
    // The upload failed; the run ends and the next begins before the
    // thread's wait is over.
    BATaskNode file = row(newFile);
    file.errorCode = RC_FILE_CHANGED;
    file.opType = BA_OP_UPLOAD;
    ASSERT_EQ(0, db().updateExInfo(file));
    if (held) {
      std::lock_guard<std::mutex> guard(tasks->lock);
      tasks->failedCount = 1;
      tasks->heldCount = 1;  // resumed by the engine, it waits again
      tasks->failedSources = {L"C:\\Data\\New\\n.txt"};
    }
    const size_t resumed = resumes();
    process->start(true);
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return resumes() > resumed; }));
    EXPECT_TRUE(vendrel::test::waitUntil([&] { return row(newFile).errorCode == 0; }));
    if (held) {
      EXPECT_EQ(BA_OP_UPLOADING, row(newFile).opType);
      EXPECT_EQ(before + 1, batches());
    } else {
      EXPECT_TRUE(vendrel::test::waitUntil([&] { return batches() == before + 2; }));
    }
    manager.info.status = BA_STATUS_FINISHED;
    process->wake();
    EXPECT_TRUE(waitIdle());
    process->stop(false);
  }
}

INSTANTIATE_TEST_SUITE_P(TransferHeldOrGone, UploaderRetry, ::testing::Bool());

TEST_F(Uploader, RunsPassesWhileTheRunIsRunningUntilStopped) {
  pendingWork();
  manager.info.status = BA_STATUS_RUNNING;
  process->start(false);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return row(newFile).opType == BA_OP_UPLOADING; }));
  EXPECT_TRUE(process->isRunning());
  process->stop(true);    // returns at once
  process->start(false);  // waits for the old thread before the next
  EXPECT_TRUE(process->isRunning());
  process->stop(false);
  EXPECT_FALSE(process->isRunning());
}

TEST_F(Uploader, WaitsWhileTheSelectionChangeIsApplied) {
  pendingWork();
  ASSERT_EQ(0, taskDb().updateFilterChange(true));
  process->start(false);
  ASSERT_TRUE(vendrel::test::waitUntil([&] {
    std::lock_guard<std::mutex> guard(tasks->lock);
    return tasks->begun.empty() && process->isRunning();
  }));
  EXPECT_EQ(-1, row(newFolder).remoteId);
  // As the scan does once the change is applied: clear the mark, wake the
  // uploader.
  ASSERT_EQ(0, taskDb().updateFilterChange(false));
  process->wake();
  ASSERT_TRUE(waitIdle());
  EXPECT_NE(-1, row(newFolder).remoteId);
}

// A pause at the start of a run stops the pass while it waits for the
// selection change, before it began the group: the next pass begins it.
TEST_F(Uploader, APassStoppedBeforeItBeganTheGroupLeavesThatToTheNext) {
  pendingWork();
  ASSERT_EQ(0, taskDb().updateFilterChange(true));
  process->start(false);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return process->isRunning(); }));
  process->stop(false);
  {
    std::lock_guard<std::mutex> guard(tasks->lock);
    EXPECT_TRUE(tasks->begun.empty());
  }
  ASSERT_EQ(0, taskDb().updateFilterChange(false));
  process->start(false);
  ASSERT_TRUE(waitIdle());
  std::lock_guard<std::mutex> guard(tasks->lock);
  EXPECT_EQ(1u, tasks->begun.size());
  ASSERT_EQ(1u, tasks->uploadBatches.size());
  EXPECT_EQ(L"C:\\Data\\New\\n.txt", tasks->uploadBatches[0].front()->localPath);
}

// Between two passes of a run the uploader waits for a wake, not for a
// period: with the clock frozen, a node stored and reported as the scan does
// it is uploaded, and a run that ended and was reported ends the thread.
TEST_F(Uploader, BetweenPassesItWaitsForAWakeNotForTheClock) {
  static platform::ManualClock frozen;  // outlives any thread that read it
  pendingWork();
  manager.info.status = BA_STATUS_RUNNING;
  vendrel::test::FrozenClock freeze(frozen);
  process->start(false);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return row(newFile).opType == BA_OP_UPLOADING; }));

  const BATaskNode file = pendingFile("m.txt", "more");
  ASSERT_EQ(0, db().addNode(file));
  process->wake();
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return row(file.localId).opType == BA_OP_UPLOADING; }));

  manager.info.status = BA_STATUS_FINISHED;
  process->wake();
  EXPECT_TRUE(waitIdle());
  process->stop(false);
}

// The run's end decides between two passes: a pass going on (here held
// while it queues an upload) ends before the decision runs, and none begins
// while it runs. A pass that gave a row its work back after the run's last
// look would otherwise see that row failed with no attempt made.
TEST_F(Uploader, TheRunsEndIsDecidedBetweenTwoPasses) {
  pendingWork();
  manager.info.status = BA_STATUS_RUNNING;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  tasks->onUpload = [&] {
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  };
  process->start(false);
  ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(std::chrono::seconds(60)));
  std::atomic<bool> passWasGoingOn{true};
  std::atomic<bool> decided{false};
  std::thread end([&] {
    process->betweenPasses([&] {
      passWasGoingOn = process->passesEnded() != process->passesBegun();
      decided = true;
      process->wake();
      return true;
    });
  });
  // Gives the decision the time to come while the pass is held: whether it
  // came then or later, it must find no pass going on.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release.set_value();
  end.join();
  EXPECT_TRUE(decided);
  EXPECT_FALSE(passWasGoingOn);
  manager.info.status = BA_STATUS_FINISHED;
  process->wake();
  EXPECT_TRUE(waitIdle());
  process->stop(false);
}

// Past the limit of uploads in flight the uploader waits for their results,
// not for a period: with the clock standing still it holds the pending
// folder until results stored and reported as the transfer observer does it
// bring the count down to the limit.
TEST_F(Uploader, PastTheUploadLimitItWaitsForStoredResultsNotForTheClock) {
  static platform::ManualClock frozen;  // outlives any thread that read it
  pendingWork();
  std::map<int64_t, int64_t> done;
  for (int i = 0; i <= kBackupMaxUploading; ++i) {
    BATaskNode file;
    file.localId = 1000000 + i;
    file.localParent = newFolder;
    file.type = BA_NODE_FILE;
    file.path = L"f" + std::to_wstring(i) + L".txt";
    file.size = 1;
    file.opType = BA_OP_UPLOADING;
    ASSERT_EQ(0, db().addNode(file));
    if (i == 0) done[file.localId] = 1;
  }
  ASSERT_EQ(0, db().initUploadingCnt());
  vendrel::test::FrozenClock freeze(frozen);
  process->start(false);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return frozen.sleepers() > 0; }));
  EXPECT_EQ(-1, row(newFolder).remoteId);  // held before its first node

  ASSERT_EQ(0, db().updateUploadInfo(done, 1));
  process->wake();
  EXPECT_TRUE(waitIdle());
  EXPECT_NE(-1, row(newFolder).remoteId);
  EXPECT_EQ(BA_OP_UPLOADING, row(newFile).opType);
  process->stop(false);
}

// A transfer the engine dropped without a result (a queued upload replaced
// by a later queueing of the same path while its batch was being prepared)
// left its row uploading: nothing took it again and the run never ended.
// Once the looks of three seconds find it uploading while the engine holds
// no transfer of the group, it is queued again; lost again and again, it
// fails for the run. While the engine holds transfers it is theirs to
// report.
TEST_F(Uploader, AnUploadTheEngineDroppedIsQueuedAgainAndFailsWhenLostAgainAndAgain) {
  static platform::ManualClock frozen;  // outlives any thread that read it
  pendingWork();
  manager.info.status = BA_STATUS_RUNNING;
  vendrel::test::FrozenClock freeze(frozen);
  auto batches = [&] {
    std::lock_guard<std::mutex> guard(tasks->lock);
    return tasks->uploadBatches.size();
  };
  auto held = [&](int count) {
    std::lock_guard<std::mutex> guard(tasks->lock);
    tasks->heldCount = count;
  };
  // Passes on wakes, the clock moved a second before each, until `done`
  // holds.
  auto passUntil = [&](const std::function<bool()>& done) {
    for (int pass = 0; pass < 20; ++pass) {
      frozen.advance(1000);
      process->wake();
      if (vendrel::test::waitUntil(done, std::chrono::milliseconds(200))) return true;
    }
    return false;
  };
  held(1);
  process->start(false);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return batches() == 1; }));
  ASSERT_EQ(BA_OP_UPLOADING, row(newFile).opType);
  // The engine holds a transfer: passes leave the row to it.
  EXPECT_FALSE(passUntil([&] { return batches() > 1; }));
  EXPECT_EQ(BA_OP_UPLOADING, row(newFile).opType);

  // The engine holds none: the upload is queued again, each time it is lost.
  held(0);
  for (size_t lost = 1; lost <= 3; ++lost) {
    ASSERT_TRUE(passUntil([&] { return batches() == lost + 1; })) << lost;
    EXPECT_TRUE(vendrel::test::waitUntil([&] { return row(newFile).opType == BA_OP_UPLOADING; })) << lost;
    EXPECT_EQ(0, row(newFile).errorCode) << lost;
  }
  // Lost a fourth time it fails, counted and listed.
  EXPECT_TRUE(passUntil([&] { return row(newFile).errorCode != 0; }));
  EXPECT_EQ(BA_OP_UPLOAD, row(newFile).opType);
  EXPECT_EQ(4u, batches());
  manager.info.status = BA_STATUS_FINISHED;
  process->wake();
  EXPECT_TRUE(waitIdle());
  process->stop(false);
}

// A row left uploading by the service before it stopped (its result came
// while the backup was down, or its transfer was not taken up again) is
// queued again by the first passes once the engine holds no transfer of the
// group: at once, not after the looks of the lost-upload check, which is
// for a result the engine loses and logs an error.
TEST_F(Uploader, AnUploadLeftFromBeforeTheStartIsQueuedAgainOnceTheEngineHoldsNone) {
  static platform::ManualClock frozen;  // outlives any thread that read it
  pendingWork();
  ASSERT_EQ(0, db().updateSubFilesOp(newFolder, {L"n.txt"}));
  ASSERT_EQ(BA_OP_UPLOADING, row(newFile).opType);
  manager.info.status = BA_STATUS_RUNNING;
  vendrel::test::FrozenClock freeze(frozen);
  auto batches = [&] {
    std::lock_guard<std::mutex> guard(tasks->lock);
    return tasks->uploadBatches.size();
  };
  {
    std::lock_guard<std::mutex> guard(tasks->lock);
    tasks->heldCount = 0;
  }
  process->start(false);
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return batches() == 1; }));
  EXPECT_NE(-1, row(newFolder).remoteId);
  manager.info.status = BA_STATUS_FINISHED;
  process->wake();
  EXPECT_TRUE(waitIdle());
  process->stop(false);
}

// The server file of an upload taken back from its row is settled only once
// the engine holds no transfer of the backup: before that, the upload's own
// result may still come and settle it (see BackupTransNotify).
TEST_F(Uploader, AnUploadTakenBackIsSettledOnlyOnceTheEngineHoldsNoTransfer) {
  pendingWork();
  process->start(false);  // one pass: the folder is made, the file queued
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(BA_OP_UPLOADING, row(newFile).opType);
  const int64_t made = seed().addFile(userId, row(newFolder).remoteId, "n.txt", "content");
  std::filesystem::rename(root() + "/Data/New/n.txt", root() + "/Data/New/r.txt");
  BATaskNode renamed = row(newFile);
  renamed.path = L"r.txt";
  renamed.opType = BA_OP_UPLOAD;
  ASSERT_EQ(0, db().recordChange(renamed, row(newFile), BA_OP_UPLOADING));
  for (const int held : {1, 0}) {
    SCOPED_TRACE(held);
    {
      std::lock_guard<std::mutex> guard(tasks->lock);
      tasks->heldCount = held;
    }
    EXPECT_EQ(held == 0, process->settleTakenBack());
    EXPECT_EQ(held == 0 ? made : -1, row(newFile).remoteId);
  }
}

// What the passes settle on the server while it does not answer (the
// server file of an upload taken back, a name clash to free) is asked
// about again only once its delay has passed, however many wakes come in
// between: the uploader sleeps until then, and wakes for it on its own. A
// clash waiting so is work the run's end waits for. Before, every pass
// asked again: a wake for each stored result made a look-up for each note.
TEST_F(Uploader, WhatThePassesSettleIsAskedAboutAgainOnlyOnceItsDelayPassed) {
  static platform::ManualClock frozen;  // outlives any thread that read it
  const uint32_t interval =
      static_cast<uint32_t>(context->getConfigureMgr()->getConfigureCopy().retryTaskInterval);
  pendingWork();
  process->start(false);  // one pass: the folder is made, the file queued
  ASSERT_TRUE(waitIdle());
  const int64_t folder = row(newFolder).remoteId;
  // The upload reached the server, its result was lost, and the file got
  // another name: its upload is taken back (and the file failed meanwhile,
  // so that the passes leave it alone).
  const int64_t made = seed().addFile(userId, folder, "n.txt", "content");
  std::filesystem::rename(root() + "/Data/New/n.txt", root() + "/Data/New/r.txt");
  BATaskNode renamed = row(newFile);
  renamed.path = L"r.txt";
  renamed.opType = BA_OP_UPLOAD;
  ASSERT_EQ(0, db().recordChange(renamed, row(newFile), BA_OP_UPLOADING));
  renamed = row(newFile);
  renamed.errorCode = RC_LOCAL_READ_FAILED;
  ASSERT_EQ(0, db().updateExInfo(renamed));
  // A file refused for a name whose holder has left it since.
  BATaskNode clash = pendingFile("S", "s");
  clash.errorCode = RC_NAME_CONFLICT;
  ASSERT_EQ(0, db().addNode(clash));
  ASSERT_EQ(0, db().updateExInfo(clash));

  const int script = server->script(
      {"POST", "/ufm/api/v1/folders/" + std::to_string(userId) + "/" + std::to_string(folder) + "/children",
       devserver::MatchKind::Exact},
      devserver::ScriptedReply::error(503, "ServiceUnavailable"), -1);
  manager.info.status = BA_STATUS_RUNNING;
  vendrel::test::FrozenClock freeze(frozen);
  process->start(false);
  // The first pass asks about both.
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return server->scriptHits(script) == 2 && frozen.sleepers() > 0; }));
  EXPECT_EQ(1u, process->retriesWaiting());  // the clash's next try
  // Passes on wakes, the clock standing still: nothing is asked.
  for (int wake = 0; wake < 10; ++wake) {
    const uint64_t ended = process->passesEnded();
    process->wake();
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return process->passesEnded() > ended; })) << wake;
  }
  EXPECT_EQ(2, server->scriptHits(script));
  // Their time comes: the uploader's own wait ends, with no wake, and it
  // asks again, once each.
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return frozen.sleepers() > 0; }));
  const uint64_t ended = process->passesEnded();
  frozen.advance(BackupRetryPace::delayMs(interval, 1) - 1);
  EXPECT_FALSE(
      vendrel::test::waitUntil([&] { return process->passesEnded() > ended; }, std::chrono::milliseconds(300)));
  frozen.advance(1);
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return server->scriptHits(script) == 4; }));
  // The server answers again: the note is settled (its row takes the
  // server file) and the clash's file goes again (its last try in the run),
  // at their next due time.
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return frozen.sleepers() > 0 && process->passesEnded() > ended; }));
  server->removeScript(script);
  EXPECT_EQ(1u, process->retriesWaiting());
  frozen.advance(BackupRetryPace::delayMs(interval, 2));
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return row(newFile).remoteId == made; }));
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return row(clash.localId).errorCode == 0; }));
  EXPECT_EQ(0u, process->retriesWaiting());
  manager.info.status = BA_STATUS_FINISHED;
  process->wake();
  EXPECT_TRUE(waitIdle());
  process->stop(false);
}

// The thread's end is logged as what ended it: a stop as an interruption,
// any other failure with its type and text (a logic error is no stop).
TEST_F(Uploader, ItsEndIsLoggedAsAnInterruptionOnlyWhenItWasOne) {
  ASSERT_EQ(0, vdextensions::startBackupLog());
  const std::string logPath = root() + "/.config/Vendrel/Log/BackupAll.log";
  pendingWork();
  manager.info.status = BA_STATUS_RUNNING;  // passes until stopped
  struct Case {
    bool stop;
    const char* line;
    const char* notLine;
  };
  for (const Case& c : {Case{true, "backup all proccess diff thread interrupted.", "thread failed"},
                        Case{false,
                             "backup all proccess diff thread failed: std::logic_error: count of a group that was "
                             "never begun",
                             "interrupted."}}) {
    SCOPED_TRACE(c.line);
    const size_t before = vendrel::test::readFile(logPath).size();
    tasks->countFails = !c.stop;
    process->start(true);
    if (c.stop) {
      ASSERT_TRUE(vendrel::test::waitUntil([&] { return row(newFile).opType == BA_OP_UPLOADING; }));
      process->stop(false);
    }
    ASSERT_TRUE(waitIdle());
    process->stop(false);
    const std::string logged = vendrel::test::readFile(logPath).substr(before);
    EXPECT_NE(std::string::npos, logged.find(c.line)) << logged;
    EXPECT_EQ(std::string::npos, logged.find(c.notLine)) << logged;
  }
  vdextensions::stopBackupLog();
}

}  // namespace
