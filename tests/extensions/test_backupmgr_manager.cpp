// The backup manager and its scheduler thread over the real scan, uploader
// and databases, with the fake cloud server for the remote folders and an
// engine double for the uploads: a first run to the end, the refusals of a
// new selection, pause, resume, restart and close during a run, an empty run,
// the failed list and the left-time estimate.
#include <algorithm>
#include <ctime>
#include <thread>

#include "extensions/backup/BackupAllSchedule.h"
#include "common/context/WorkModeMgr.h"
#include "foundation/ResultCodes.h"
#include "platform/ChangeJournal.h"
#include "platform/ManualClock.h"
#include "tests/support/RawDb.h"
#include "tests/extensions/test_backupmgr_support.h"

namespace {

using namespace backupmgrtest;

class BackupManager : public ManagerFixture {
 protected:
  // C:\Data\A (two files, Sub with one, the excluded Skip) and C:\Docs.
  void makeTree() {
    writeAt(root() + "/Data/A/a.txt", "alpha");
    writeAt(root() + "/Data/A/b.txt", "beta");
    writeAt(root() + "/Data/A/Skip/s.txt", "skipped");
    writeAt(root() + "/Data/A/Sub/x.txt", "sub");
    writeAt(root() + "/Docs/d.txt", "docs");
  }
  int select(int periodType = BA_PERIOD_DAILY, const std::wstring& period = L"12:00") {
    return manager()->setBackupTask({L"C:\\Data\\A", L"C:\\Docs", L"C:\\Data\\A\\Sub"},
                                    {L"C:\\Data\\A\\Skip", L"C:\\Elsewhere\\X"}, periodType, period, L"MyPC");
  }
  // Like runUntilStatus, moving `clock` a refresh pass on each look.
  bool runUntilStatusAsTimeMoves(platform::ManualClock& clock, int status) {
    return vendrel::test::waitUntil(
        [&] {
          clock.advance(3000);
          engine->completeUploads();
          return info()->status == status;
        },
        std::chrono::seconds(60));
  }
  // Sets the work mode and waits until the change job stored it.
  void setWorkMode(int mode) {
    WorkModeMgr* workMode = context->getWorkmodeMgr();
    ASSERT_NE(nullptr, workMode);
    ASSERT_EQ(0, workMode->setWorkMode(mode));
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return workMode->getWorkMode() == mode; }));
  }
  // Starts a run over the tree and waits until it queued uploads.
  void startRun() {
    makeTree();
    ASSERT_EQ(0, select());
    ASSERT_TRUE(vendrel::test::waitUntil([&] {
      std::lock_guard<std::mutex> guard(engine->lock);
      return !engine->uploadBatches.empty();
    }));
  }
  std::vector<std::wstring> completedNames() {
    std::lock_guard<std::mutex> guard(engine->lock);
    std::vector<std::wstring> names;
    for (const auto& path : engine->completed) names.push_back(path.substr(path.rfind(L'\\') + 1));
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(BackupManager, ANewSelectionIsRefusedWithoutARootNameAndClosedWhenNothingExists) {
  EXPECT_EQ(RC_FAILED, manager()->setBackupTask({L"C:\\"}, {}, BA_PERIOD_INTERVAL, L"", L""));
  BackupAllTaskNode row;
  EXPECT_EQ(RC_TASK_NOT_FOUND, taskDb().getNode(row));

  EXPECT_EQ(0, manager()->setBackupTask({L"C:\\Missing"}, {}, BA_PERIOD_INTERVAL, L"", L"MyPC"));
  EXPECT_EQ(BA_STATUS_CLOSED, info()->status);
  EXPECT_EQ(RC_TASK_NOT_FOUND, taskDb().getNode(row));
}

// The first selection creates the remote root, stores the selection without
// its redundant entries, and the run backs up everything selected, ends at
// status 3 and writes its log row; the same selection again changes nothing.
TEST_F(BackupManager, AFirstRunBacksUpTheSelectionAndLogsIt) {
  makeTree();
  ASSERT_EQ(0, select());
  std::set<std::wstring> selected, excluded;
  ASSERT_EQ(0, taskDb().getPathInfo(selected, excluded));
  EXPECT_EQ((std::set<std::wstring>{L"C:\\Data\\A", L"C:\\Docs"}), selected);
  EXPECT_EQ(std::set<std::wstring>{L"C:\\Data\\A\\Skip"}, excluded);
  BackupAllTaskNode row;
  ASSERT_EQ(0, taskDb().getNode(row));
  EXPECT_NE(-1, row.remoteId);
  EXPECT_EQ(BA_PERIOD_DAILY, manager()->getBackupType());

  ASSERT_TRUE(runUntilStatus(BA_STATUS_FINISHED));
  EXPECT_EQ((std::vector<std::wstring>{L"a.txt", L"b.txt", L"d.txt", L"x.txt"}), completedNames());
  EXPECT_EQ(BA_STATUS_FINISHED, storedStatus());
  const BackupAllTaskInfo snapshot = manager()->getTaskInfoSnapshot();
  EXPECT_EQ(0, snapshot.leftCnt);
  EXPECT_EQ(0, snapshot.failedCnt);
  EXPECT_EQ(L"MyPC", snapshot.getRemotePath());
  std::vector<BackupLogInfo> logs;
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return !(logs = manager()->getLogs()).empty(); }));
  ASSERT_EQ(1u, logs.size());
  EXPECT_EQ(0, logs[0].status);
  EXPECT_EQ(BA_PERIOD_DAILY, logs[0].backupType);
  EXPECT_EQ(L"C:\\Data\\A;C:\\Docs", logs[0].localPath);
  EXPECT_EQ(L"MyPC", logs[0].remotePath);
  EXPECT_EQ(L"", manager()->getProgress(L"C:\\Elsewhere"));
  EXPECT_FALSE(manager()->getProgress(L"C:\\Docs").empty());

  // The same lists again: the selection and the status stay.
  ASSERT_EQ(0, select());
  ASSERT_EQ(0, taskDb().getNode(row));
  EXPECT_FALSE(row.isFilterChange);
  EXPECT_EQ(BA_STATUS_FINISHED, info()->status);
}

// Pause stops the run and the group; resume and restart (after a pause no
// scheduler runs) both take the run to its end; close forgets the selection.
TEST_F(BackupManager, PauseThenResumeOrRestartFinishesTheRunAndCloseForgetsIt) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "resume");
    makeTree();
    if (restart) writeAt(root() + "/Docs/more.txt", "more");
    ASSERT_EQ(0, select());
    ASSERT_TRUE(vendrel::test::waitUntil([&] {
      std::lock_guard<std::mutex> guard(engine->lock);
      return !engine->uploadBatches.empty();
    }));
    ASSERT_EQ(0, manager()->pauseBackupTask());
    EXPECT_EQ(BA_STATUS_PAUSED, info()->status);
    EXPECT_EQ(BA_STATUS_PAUSED, storedStatus());
    {
      std::lock_guard<std::mutex> guard(engine->lock);
      ASSERT_FALSE(engine->paused.empty());
      EXPECT_EQ(kBackupGroup, engine->paused.back());
    }
    ASSERT_EQ(0, restart ? manager()->restartBackupTask() : manager()->resumeBackupTask());
    EXPECT_EQ(BA_STATUS_RUNNING, storedStatus());
    ASSERT_TRUE(runUntilStatus(BA_STATUS_FINISHED));
    EXPECT_EQ(BA_STATUS_FINISHED, storedStatus());

    ASSERT_EQ(0, manager()->closeBackupTask());
    EXPECT_EQ(BA_STATUS_CLOSED, info()->status);
    EXPECT_EQ(BA_STATUS_CLOSED, storedStatus());
    std::set<std::wstring> selected, excluded;
    ASSERT_EQ(0, taskDb().getPathInfo(selected, excluded));
    EXPECT_TRUE(selected.empty() && excluded.empty());
  }
}

// A restart begins a new run with its own start time, and a resume goes on
// with the paused run's: after a pause the scheduler thread is new and finds
// status 1 stored either way.
TEST_F(BackupManager, ARestartAfterAPauseBeginsARunOfItsOwnAndAResumeGoesOn) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "resume");
    if (restart) writeAt(root() + "/Docs/more.txt", "more");
    startRun();
    const int64_t started = info()->curStartTime.load();
    ASSERT_GT(started, 0);
    // The start times differ from the next second on.
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return static_cast<int64_t>(std::time(nullptr)) > started; }));
    ASSERT_EQ(0, manager()->pauseBackupTask());
    ASSERT_EQ(0, restart ? manager()->restartBackupTask() : manager()->resumeBackupTask());
    ASSERT_TRUE(runUntilStatus(BA_STATUS_FINISHED));
    if (restart) {
      EXPECT_GT(info()->curStartTime.load(), started);
    } else {
      EXPECT_EQ(started, info()->curStartTime.load());
    }
    ASSERT_EQ(0, manager()->closeBackupTask());
  }
}

// The work mode going offline during a run shows status 5 and holds the run
// (the uploads are stopped); back online the run goes on to its end.
TEST_F(BackupManager, ARunFollowsTheWorkModeOfflineAndBack) {
  setWorkMode(0);
  startRun();
  setWorkMode(1);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return info()->status == BA_STATUS_OFFLINE; }));
  engine->completeUploads();  // nothing is left, but the run waits for the network
  EXPECT_FALSE(
      vendrel::test::waitUntil([&] { return info()->status != BA_STATUS_OFFLINE; }, std::chrono::milliseconds(1500)));
  setWorkMode(0);
  ASSERT_TRUE(runUntilStatus(BA_STATUS_FINISHED));
  EXPECT_EQ(BA_STATUS_FINISHED, storedStatus());
}

// A released manager leaves the work mode's listeners: the changes made
// after it went ask no listener of it (one left behind would be called
// after it was deleted).
TEST_F(BackupManager, AReleasedManagerIsNotAskedAtTheNextWorkModeChanges) {
  setWorkMode(0);
  startRun();  // its scheduler thread listens to the work mode by now
  BackupAllMgr::releaseInstance();
  setWorkMode(1);
  setWorkMode(0);
}

// A run held offline waits for the work mode, not for a period: with the
// clock standing still once the run is offline and its scan has ended (the
// scan's end wakes the scheduler too), the change back to online wakes the
// scheduler, and the run goes on to its end as the clock moves.
TEST_F(BackupManager, BackOnlineTheRunGoesOnWithoutTheClockMoving) {
  static platform::ManualClock frozen(platform::currentClock().nowFileTime(),
                                      platform::currentClock().tickMs());  // outlives the threads that read it
  platform::Clock* previous = &platform::currentClock();
  platform::setClock(&frozen);
  setWorkMode(0);
  startRun();
  setWorkMode(1);
  // The refresh pass that sees the mode ends as the clock moves.
  const bool offline = vendrel::test::waitUntil([&] {
    frozen.advance(3000);
    return info()->status == BA_STATUS_OFFLINE;
  });
  const bool scanned = offline && vendrel::test::waitUntil([&] { return db().getScanStatus() == 2; });
  bool reacted = false;
  if (scanned) {
    setWorkMode(0);
    reacted =
        vendrel::test::waitUntil([&] { return info()->status == BA_STATUS_RUNNING; }, std::chrono::seconds(30));
  }
  if (reacted) {
    EXPECT_TRUE(runUntilStatusAsTimeMoves(frozen, BA_STATUS_FINISHED));
  }
  BackupAllMgr::releaseInstance();  // no thread waits on the frozen clock any more
  platform::setClock(previous == &frozen ? nullptr : previous);
  EXPECT_TRUE(offline);
  EXPECT_TRUE(scanned);
  EXPECT_TRUE(reacted);
}

// A folder renamed after the run's last upload, while the run has not ended
// yet, is renamed by that run: it reads the journal once more before it ends.
TEST_F(BackupManager, AFolderRenamedAfterTheLastUploadIsRenamedBeforeTheRunEnds) {
  static platform::ManualClock frozen(platform::currentClock().nowFileTime(),
                                      platform::currentClock().tickMs());  // outlives the threads that read it
  platform::Clock* previous = &platform::currentClock();
  platform::setClock(&frozen);
  startRun();
  // Every upload done with the clock standing: the run waits in its pass.
  const bool uploaded = vendrel::test::waitUntil([&] {
    engine->completeUploads();
    return completedNames().size() == 4 && info()->leftCnt == 0;
  });
  std::filesystem::rename(root() + "/Data/A/Sub", root() + "/Data/A/Moved");
  platform::syncChangeJournal(L'C');
  const bool finished = uploaded && runUntilStatusAsTimeMoves(frozen, BA_STATUS_FINISHED);
  const BATaskNode moved = row(BackupAll::getIdByPath(context, winPath("Data/A/Moved")));
  BackupAllMgr::releaseInstance();  // no thread waits on the frozen clock any more
  platform::setClock(previous == &frozen ? nullptr : previous);
  ASSERT_TRUE(uploaded);
  ASSERT_TRUE(finished);
  EXPECT_EQ(L"C:\\Data\\A\\Moved", moved.path);
  EXPECT_EQ(0, moved.opType);
  EXPECT_EQ(0, moved.errorCode);
}

// A restart reaches the scheduler waiting for the next day's run at once:
// with the clock standing still the new run scans and queues the file
// written since, and goes on to its end as the clock moves.
TEST_F(BackupManager, ARestartEndsTheSchedulersWaitWithoutTheClockMoving) {
  makeTree();
  ASSERT_EQ(0, select());
  ASSERT_TRUE(runUntilStatus(BA_STATUS_FINISHED));
  writeAt(root() + "/Docs/later.txt", "later");
  auto queued = [&](const std::wstring& name) {
    std::lock_guard<std::mutex> guard(engine->lock);
    for (const auto& batch : engine->uploadBatches)
      for (const auto& param : batch)
        if (param->localPath.size() >= name.size() &&
            param->localPath.compare(param->localPath.size() - name.size(), name.size(), name) == 0)
          return true;
    return false;
  };
  static platform::ManualClock frozen(platform::currentClock().nowFileTime(),
                                      platform::currentClock().tickMs());  // outlives the threads that read it
  platform::Clock* previous = &platform::currentClock();
  platform::setClock(&frozen);
  ASSERT_EQ(0, manager()->restartBackupTask());
  const bool reacted = vendrel::test::waitUntil([&] { return queued(L"\\later.txt"); }, std::chrono::seconds(30));
  if (reacted) {
    EXPECT_TRUE(runUntilStatusAsTimeMoves(frozen, BA_STATUS_FINISHED));
  }
  BackupAllMgr::releaseInstance();  // no thread waits on the frozen clock any more
  platform::setClock(previous == &frozen ? nullptr : previous);
  EXPECT_TRUE(reacted);
}

// A run over a task whose selection is gone finds nothing: the scheduler
// closes the task from its own thread and ends, with no result stored.
TEST_F(BackupManager, AnEmptyRunClosesTheTaskFromTheSchedulerThread) {
  ASSERT_NE(-1, makeBackupRoot());  // status 1, no paths, no volumes
  manager();
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return storedStatus() == BA_STATUS_CLOSED; }));
  EXPECT_EQ(BA_STATUS_CLOSED, info()->status);
  EXPECT_TRUE(manager()->getLogs().empty());
  BackupAllMgr::releaseInstance();  // joins the ended thread: no hang
  EXPECT_EQ(nullptr, BackupAllMgr::instance_);
}

// Failed nodes of C: and D: page as one list: the offset is consumed over
// the volumes. Ignoring the last failure or listing none at status 4 turns
// it into 3; a page past the end leaves status 4.
TEST_F(BackupManager, TheFailedListPagesAcrossVolumesAndIgnoringEndsStatusFour) {
  makeBackupRoot();
  ASSERT_EQ(0, taskDb().updateStatus(BA_STATUS_FINISHED_WITH_FAILURES));
  BackupAllTaskNode row;
  ASSERT_EQ(0, taskDb().getNode(row));
  row.type = BA_PERIOD_DAILY;
  row.nextStartTime = INT32_MAX;  // no run during the test
  ASSERT_EQ(0, taskDb().setPeriodInfo(row));
  ASSERT_EQ(0, taskDb().updateVolumeInfo({L"C:", L"D:"}, {}));
  int64_t id = 100;
  for (const wchar_t* path : {L"C:\\f1", L"C:\\f2", L"D:\\f3", L"D:\\f4"}) {
    BATaskNode node;
    node.localId = ++id;
    node.localParent = 1;
    node.type = BA_NODE_FOLDER;
    node.path = path;
    node.errorCode = -1;
    BackupAllLocalDb* volume = BackupAllDbMgr::instance->getLocalDb(path);
    ASSERT_EQ(0, volume->addNode(node));
    ASSERT_EQ(0, volume->updateExInfo(node));  // the failure
  }
  // The scheduler thread loads the stored status and counters when it starts
  // (leftTime -1 is its last step): let it finish before the test changes them.
  manager();
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return info()->leftTime == -1; }));
  auto page = [&](int offset, int limit) {
    std::list<BATaskNode> out;
    EXPECT_EQ(0, manager()->getFailedList(out, offset, limit));
    std::wstring paths;
    for (const auto& node : out) paths += node.path + L" ";
    return paths;
  };
  EXPECT_EQ(L"C:\\f1 C:\\f2 D:\\f3 ", page(0, 3));
  EXPECT_EQ(L"D:\\f4 ", page(3, 3));
  EXPECT_EQ(L"D:\\f3 ", page(2, 1));
  // A page past the end, or an empty one, lists nothing and changes nothing.
  ASSERT_EQ(BA_STATUS_FINISHED_WITH_FAILURES, info()->status);
  for (auto [offset, limit] : {std::pair{4, 10}, std::pair{100, 1}, std::pair{0, 0}}) {
    EXPECT_EQ(L"", page(offset, limit));
    EXPECT_EQ(BA_STATUS_FINISHED_WITH_FAILURES, info()->status);
    EXPECT_EQ(BA_STATUS_FINISHED_WITH_FAILURES, storedStatus());
  }
  EXPECT_EQ(L"C:\\f1 C:\\f2 D:\\f3 D:\\f4 ", page(0, -1));
  EXPECT_EQ(4, info()->failedCnt);

  info()->status = BA_STATUS_FINISHED_WITH_FAILURES;
  std::list<BATaskNode> all;
  ASSERT_EQ(0, manager()->getFailedList(all, 0, -1));
  for (const auto& node : all) ASSERT_EQ(0, manager()->ignoreFailedNode(node));
  EXPECT_EQ(0, info()->failedCnt);
  EXPECT_EQ(BA_STATUS_FINISHED, info()->status);
  EXPECT_EQ(BA_STATUS_FINISHED, storedStatus());
  {
    std::lock_guard<std::mutex> guard(engine->lock);
    EXPECT_EQ(4u, engine->deletedErrors.size());
  }

  // Status 4 with nothing failed left: listing turns it into 3.
  ASSERT_EQ(0, taskDb().updateStatus(BA_STATUS_FINISHED_WITH_FAILURES));
  info()->status = BA_STATUS_FINISHED_WITH_FAILURES;
  info()->failedCnt = 2;
  EXPECT_EQ(L"", page(0, -1));
  EXPECT_EQ(BA_STATUS_FINISHED, info()->status);
  EXPECT_EQ(0, info()->failedCnt);
  EXPECT_EQ(BA_STATUS_FINISHED, storedStatus());
}

// A selection that cannot be stored is reported, not taken for success.
TEST_F(BackupManager, ASelectionTheDatabaseCannotStoreIsReported) {
  makeTree();
  makeBackupRoot();
  ASSERT_EQ(0, taskDb().updateStatus(BA_STATUS_FINISHED));
  BackupAllTaskNode row;
  ASSERT_EQ(0, taskDb().getNode(row));
  row.nextStartTime = INT32_MAX;
  ASSERT_EQ(0, taskDb().setPeriodInfo(row));
  manager();
  {
    vendrel::test::RawDb raw(root() + "/user/backupAllTaskInfo.db");
    raw.exec("DROP TABLE tb_backupAllPath");
  }
  EXPECT_EQ(RC_SQLITE_ERROR, select());
}

// The left-time estimate, sample by sample.
TEST(BackupLeftTime, EstimatesFromTheSampledSpan) {
  constexpr int64_t MiB = 1048576;
  struct Case {
    const char* name;
    std::vector<BackupLeftTimeEstimator::Input> steps;  // the last one is checked
    int64_t leftTime;
  };
  auto in = [](int total, int left, int64_t totalSize, int64_t leftSize, int64_t run) {
    BackupLeftTimeEstimator::Input i;
    i.totalCnt = total;
    i.leftCnt = left;
    i.totalSize = totalSize;
    i.leftSize = leftSize;
    i.curRunTime = run;
    i.leftTime = 77;
    return i;
  };
  const Case cases[] = {
      {"one sample", {in(10, 5, 400 * MiB, 300 * MiB, 40)}, 120},
      {"run of 4 s", {in(10, 5, 400 * MiB, 300 * MiB, 4)}, -1},
      {"nothing done", {in(10, 10, 400 * MiB, 400 * MiB, 40)}, -1},
      // 400 MiB in 30 s is capped at 10 MiB/s: 300 MiB; no item done since,
      // so 400 MiB left × 30 s / 300 MiB.
      {"byte rate capped", {in(10, 5, 1000 * MiB, 800 * MiB, 10), in(10, 5, 1000 * MiB, 400 * MiB, 40)}, 40},
      // Items of 1 MiB done and left: 100 MiB left at 100 MiB per 10 s.
      {"per item", {in(300, 200, 300 * MiB, 200 * MiB, 10), in(300, 100, 300 * MiB, 100 * MiB, 20)}, 10},
      // Products beyond 64 bits: 2^62 bytes left, 1 byte per 10 s so far.
      {"huge selection", {in(1, 1, (int64_t(1) << 62) + 1, int64_t(1) << 62, 10)}, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupLeftTimeEstimator estimator;
    BackupLeftTimeEstimator::Result result;
    for (const auto& step : c.steps) result = estimator.update(step, [] { return true; });
    EXPECT_EQ(c.leftTime, result.leftTime);
  }
}

// A stall longer than the window with nothing queued re-arms the uploads,
// forgets the samples and widens the window; the next stall needs twice as
// long. Progress narrows the window again.
TEST(BackupLeftTime, ALongStallWidensTheWindow) {
  BackupLeftTimeEstimator estimator;
  BackupLeftTimeEstimator::Input in;
  in.totalCnt = 10;
  in.leftCnt = 5;
  in.totalSize = 1000;
  in.leftSize = 500;
  bool queued = true;
  auto step = [&](int64_t run) {
    in.curRunTime = run;
    return estimator.update(in, [&] { return !queued; });
  };
  step(10);
  EXPECT_TRUE(step(17).stalled);  // 7 s > 6 × 1
  EXPECT_FALSE(step(80).rearm);   // something is still queued
  queued = false;
  BackupLeftTimeEstimator::Result rearmed = step(81);
  EXPECT_TRUE(rearmed.rearm);
  EXPECT_EQ(2, estimator.window());
  EXPECT_EQ(0u, estimator.sampleCount());
  step(100);
  EXPECT_FALSE(step(200).rearm);  // 100 s ≤ 120
  EXPECT_TRUE(step(221).rearm);
  EXPECT_EQ(3, estimator.window());
  step(230);
  in.leftSize = 400;  // progress
  step(233);
  EXPECT_EQ(1, estimator.window());
}

// The texts of the live record are written by the scheduler and the
// transfer observer while RPC threads take snapshots.
TEST(BackupTaskInfo, SnapshotsReadTheTextsUnderTheRecordLock) {
  BackupAllTaskInfo info;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      info.setCurUpload(i % 2 ? std::wstring(200, L'a') : L"C:\\b");
      info.setRemotePath(i % 2 ? L"r" : std::wstring(300, L'r'));
      info.transSize += 1;
    }
    done = true;
  });
  while (!done) {
    BackupAllTaskInfo copy(info);
    const std::wstring upload = copy.getCurUpload();
    EXPECT_TRUE(upload.empty() || upload == L"C:\\b" || upload == std::wstring(200, L'a'));
  }
  writer.join();
  EXPECT_EQ(20000, info.transSize.load());
}

}  // namespace
