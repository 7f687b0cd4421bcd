// Tests of the task thread pool: capacity, blocking producers, cancellation,
// observer order, idle waits, failures inside tasks and teardown.

#include "foundation/ZOLTThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include "foundation/WorkerThread.h"
#include "platform/ManualClock.h"
#include "tests/support/TestSupport.h"

namespace {

const auto kTimeout = std::chrono::seconds(30);

// A flag that tasks and the test wait on; Poke wakes waiters without opening.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cond.notify_all();
  }
  void Poke() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cond.notify_all();
  }
  // Waits until the gate is open or stop() answers true; false on time-out.
  bool Wait(const std::function<bool()>& stop = [] { return false; }) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, kTimeout, [&] { return m_open || stop(); });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_open = false;
};

// Ordered record of events from several threads.
class EventLog {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  // Index of the event, or -1.
  int IndexOf(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_events.size(); ++i) {
      if (m_events[i] == event) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_events;
};

// Task whose work is a test-supplied function; its hooks are recorded.
class FnTask : public CZOLTTask {
 public:
  FnTask(std::string name, std::function<void(FnTask&)> work, EventLog* log = nullptr)
      : m_name(std::move(name)), m_work(std::move(work)), m_log(log) {}
  void run() override {
    ++runs;
    if (m_log) {
      m_log->Add(m_name + ":run");
    }
    if (m_work) {
      m_work(*this);
    }
  }
  using CZOLTTask::SetErrorAndMessage;
  std::atomic<int> runs{0};

 protected:
  void doEnterQueue() override { Hook("queue-hook"); }
  void doEnterRunning() override { Hook("running-hook"); }
  void doEnterComplete() override { Hook("complete-hook"); }

 private:
  void Hook(const char* what) {
    if (m_log) {
      m_log->Add(m_name + ":" + what);
    }
  }
  std::string m_name;
  std::function<void(FnTask&)> m_work;
  EventLog* m_log;
};

// Observer that records each notification with the task's key and state.
class RecordingNotify : public CZOLTNotify {
 public:
  explicit RecordingNotify(EventLog* log) : m_log(log) {}

 protected:
  void TaskQueueNotify(boost::shared_ptr<CZOLTTask> task) override { Record("queue", task); }
  void TaskRunningNotify(boost::shared_ptr<CZOLTTask> task) override { Record("running", task); }
  void TaskCompleteNotify(boost::shared_ptr<CZOLTTask> task) override { Record("complete", task); }

 private:
  void Record(const char* what, const boost::shared_ptr<CZOLTTask>& task) {
    m_log->Add(task->GetTaskKey() + ":" + what + ":" + std::to_string(task->GetTaskState()));
  }
  EventLog* m_log;
};

boost::shared_ptr<FnTask> MakeTask(const std::string& name, std::function<void(FnTask&)> work, EventLog* log = nullptr,
                                   bool observe = false) {
  auto task = boost::make_shared<FnTask>(name, std::move(work), log);
  task->SetTaskKey(name);
  if (observe) {
    task->SetTaskNotify(boost::make_shared<RecordingNotify>(log));
  }
  return task;
}

// Work that signals `started`, then waits for `release` or the task's cancellation.
std::function<void(FnTask&)> HoldUntil(Gate& started, Gate& release) {
  return [&started, &release](FnTask& self) {
    started.Open();
    release.Wait([&self] { return self.IsCancel(); });
  };
}

}  // namespace

TEST(ThreadPool, StartupArgumentsAndCapacity) {
  struct Case {
    unsigned threads;
    unsigned capacity;
    int result;
    unsigned expectCapacity;
  };
  const Case cases[] = {{4, 2, 0, 4}, {2, 5, 0, 5}, {0, 2, -1, 0}, {2, 0, -1, 0}};
  for (const Case& c : cases) {
    CZOLTThreadPool pool;
    EXPECT_EQ(c.result, pool.Startup(c.threads, c.capacity)) << c.threads << "/" << c.capacity;
    EXPECT_EQ(c.expectCapacity, pool.GetPoolCapacity());
    EXPECT_EQ(c.result == 0, pool.IsStartup());
    if (c.result == 0) {
      EXPECT_EQ(c.threads, pool.GetThreadsNumber());
      EXPECT_EQ(c.threads, pool.GetRunningThreads());
      EXPECT_EQ(-1, pool.Startup(c.threads, c.capacity));
      EXPECT_FALSE(pool.IsHangup());
    }
  }
}

TEST(ThreadPool, TasksOutsideAStartedPoolStayInit) {
  CZOLTThreadPool pool;
  auto task = MakeTask("t", nullptr);
  pool.AddTask(task);
  pool.AddTask(boost::shared_ptr<CZOLTTask>());
  EXPECT_TRUE(task->IsInit());
  task->WaitComplete();  // returns at once for a task never queued
  pool.WaitIdle();
  pool.Shutdown();
  EXPECT_EQ(0, task->runs.load());
}

TEST(ThreadPool, AddTaskBlocksWhileFullUntilATaskCompletes) {
  EventLog log;
  CZOLTThreadPool pool;
  ASSERT_EQ(0, pool.Startup(2, 2));
  Gate startedA, startedB, releaseA, releaseB;
  auto a = MakeTask("A", HoldUntil(startedA, releaseA), &log, true);
  auto b = MakeTask("B", HoldUntil(startedB, releaseB), &log, true);
  auto c = MakeTask("C", nullptr, &log, true);
  pool.AddTask(a);
  pool.AddTask(b);
  ASSERT_TRUE(startedA.Wait());
  ASSERT_TRUE(startedB.Wait());
  EXPECT_TRUE(pool.IsFull());
  EXPECT_EQ(2u, pool.GetWorkingThreads());
  EXPECT_FALSE(pool.IsIdle());

  std::thread producer([&] { pool.AddTask(c); });
  releaseA.Open();
  producer.join();
  c->WaitComplete();
  releaseB.Open();
  pool.WaitIdle();

  // C entered the queue only after A had left the pool.
  const int aComplete = log.IndexOf("A:complete:3");
  const int cQueue = log.IndexOf("C:queue:1");
  ASSERT_GE(aComplete, 0);
  ASSERT_GE(cQueue, 0);
  EXPECT_LT(aComplete, cQueue);
  EXPECT_TRUE(c->IsCompletedWithSuccess());
  EXPECT_TRUE(pool.IsEmpty());
  pool.Shutdown();
}

// A producer that waits for room on its own worker (so that a stop ends the
// wait) is woken by the pool when a task leaves it, with the clock frozen:
// the room notice comes after the task left, never before.
TEST(ThreadPool, TheRoomNoticeWakesAProducerWaitingOnItsWorker) {
  platform::ManualClock frozen;
  vendrel::test::ScopedClock useFrozen(frozen);
  CZOLTThreadPool pool;
  ASSERT_EQ(0, pool.Startup(1, 1));
  foundation::WorkerThread producer;
  std::atomic<bool> fullAtNotice{false};
  pool.SetRoomNotify([&] {
    if (pool.IsFull()) fullAtNotice = true;
    producer.wake();
  });
  Gate started, release;
  EventLog log;
  auto a = MakeTask("A", HoldUntil(started, release), &log, true);
  pool.AddTask(a);
  ASSERT_TRUE(started.Wait());
  ASSERT_TRUE(pool.IsFull());
  std::atomic<bool> roomSeen{false};
  producer.start([&] {
    while (pool.IsFull()) producer.sleep(60u * 60u * 1000u, [&] { return !pool.IsFull(); });
    roomSeen = true;
  });
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return frozen.sleepers() == 1; }));
  release.Open();
  producer.join();
  EXPECT_TRUE(roomSeen);
  EXPECT_FALSE(fullAtNotice);
  pool.SetRoomNotify(nullptr);
  pool.Shutdown();
}

TEST(ThreadPool, KillReleasesBlockedProducerWithoutQueuing) {
  CZOLTThreadPool pool;
  ASSERT_EQ(0, pool.Startup(1, 1));
  Gate started, release;
  auto a = MakeTask("A", HoldUntil(started, release));
  auto c = MakeTask("C", nullptr);
  pool.AddTask(a);
  ASSERT_TRUE(started.Wait());
  std::thread producer([&] { pool.AddTask(c); });
  pool.Kill();
  release.Poke();
  producer.join();
  pool.WaitThreadsExit();

  EXPECT_TRUE(c->IsInit());
  EXPECT_EQ(0, c->runs.load());
  EXPECT_TRUE(a->IsCompletedWithCancel());
  EXPECT_FALSE(pool.IsStartup());
  EXPECT_EQ(0u, pool.GetRunningThreads());
  EXPECT_EQ(0u, pool.GetThreadsNumber());
}

TEST(ThreadPool, CancelWhileQueuedNeverRunsAndObserverHearsAllStates) {
  EventLog log;
  CZOLTThreadPool pool;
  ASSERT_EQ(0, pool.Startup(1, 3));
  Gate started, release;
  auto a = MakeTask("A", HoldUntil(started, release), &log);
  auto b = MakeTask("B", nullptr, &log, true);
  pool.AddTask(a);
  ASSERT_TRUE(started.Wait());
  pool.AddTask(b);
  EXPECT_TRUE(b->IsQueue());
  EXPECT_EQ(1u, pool.GetQueueTaskNumber());

  pool.CancelAllTasks();
  EXPECT_TRUE(b->IsCompletedWithCancel());
  EXPECT_EQ(CZOLTTask::TASK_CANCEL_CODE, b->GetErrorCode());
  EXPECT_EQ("user interrupt the task", b->GetErrorMessage());
  EXPECT_EQ(0u, pool.GetQueueTaskNumber());
  EXPECT_TRUE(a->IsCancel());
  release.Poke();
  a->WaitComplete();
  pool.WaitIdle();

  EXPECT_EQ(0, b->runs.load());
  EXPECT_TRUE(a->IsCompletedWithCancel());
  const std::vector<std::string> expected = {"B:queue-hook", "B:queue:1",       "B:running-hook",
                                             "B:running:2",  "B:complete-hook", "B:complete:5"};
  std::vector<std::string> bEvents;
  for (const auto& e : log.Events()) {
    if (e.compare(0, 2, "B:") == 0) {
      bEvents.push_back(e);
    }
  }
  EXPECT_EQ(expected, bEvents);
  EXPECT_FALSE(b->GetTaskRunningSysEndTime().empty());
  pool.Shutdown();
}

TEST(ThreadPool, CompletionStateFollowsCancelThenErrorCode) {
  struct Case {
    const char* name;
    bool cancel;
    int code;
    CZOLTTask::TASKSTATE state;
  };
  const Case cases[] = {
      {"ok", false, 0, CZOLTTask::TASK_STATE_COMPLETED_SUCCESS},
      {"error", false, -1, CZOLTTask::TASK_STATE_COMPLETED_ERROR},
      {"cancelled-error", true, -1, CZOLTTask::TASK_STATE_COMPLETED_CANCEL},
  };
  CZOLTThreadPool pool;
  ASSERT_EQ(0, pool.Startup(2, 4));
  for (const Case& c : cases) {
    auto task = MakeTask(c.name, [c](FnTask& self) {
      if (c.cancel) {
        self.CancelTask();
      }
      if (c.code != 0) {
        self.SetErrorAndMessage(c.code, "failed");
      }
    });
    pool.AddTask(task);
    task->WaitComplete();
    EXPECT_EQ(c.state, task->GetTaskState()) << c.name;
    EXPECT_EQ(1, task->runs.load());
  }
  pool.Shutdown();
}

// Queue and running durations, the time texts and the absolute time all come
// from the replaceable clock: moved by hand, they show exactly that movement.
TEST(ThreadPool, TaskTimesFollowTheClock) {
  const int64_t start = 1700000000;
  platform::ManualClock manual(platform::unixSecondsToFileTime(start));
  vendrel::test::ScopedClock useManual(manual);
  // The local time text of a Unix time, as the task writes it.
  auto localText = [](int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local;
    char buffer[64] = {0};
    platform::localtimeLocked(&t, &local);
    std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %X", &local);
    return std::string(buffer);
  };

  CZOLTThreadPool pool;
  ASSERT_EQ(0, pool.Startup(1, 2));
  Gate startedA, releaseA, startedB, releaseB;
  auto a = MakeTask("A", HoldUntil(startedA, releaseA));
  auto b = MakeTask("B", HoldUntil(startedB, releaseB));
  pool.AddTask(a);
  ASSERT_TRUE(startedA.Wait());
  pool.AddTask(b);  // waits in the queue behind A on the only worker
  manual.advance(250);
  releaseA.Open();
  ASSERT_TRUE(startedB.Wait());
  manual.advance(1000);
  releaseB.Open();
  b->WaitComplete();

  EXPECT_EQ(250u, a->GetTaskRunningTime());
  EXPECT_EQ(250u, b->GetTaskQueueTime());
  EXPECT_EQ(1000u, b->GetTaskRunningTime());
  EXPECT_EQ(localText(start), b->GetTaskQueueSysBegTime());
  EXPECT_EQ(localText(start), b->GetTaskRunningSysBegTime());
  EXPECT_EQ(localText(start + 1), b->GetTaskRunningSysEndTime());
  EXPECT_EQ(start + 5, CZOLTThreadPool::GetAbsoluteTime(4).sec);
  pool.Shutdown();
}

TEST(ThreadPool, FailuresInsideRunCompleteTheTaskAndThePoolGoesOn) {
  struct Case {
    const char* name;
    std::function<void(FnTask&)> work;
    CZOLTTask::TASKSTATE state;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"std", [](FnTask&) { throw std::runtime_error("disk gone"); }, CZOLTTask::TASK_STATE_COMPLETED_ERROR, -1,
       "disk gone"},
      {"zolt", [](FnTask&) { throw CZOLTException(-42, "bad block"); }, CZOLTTask::TASK_STATE_COMPLETED_ERROR, -42,
       "bad block"},
      {"other", [](FnTask&) { throw 7; }, CZOLTTask::TASK_STATE_COMPLETED_ERROR, -1, "unknown exception in task"},
      {"interrupted", [](FnTask&) { throw boost::thread_interrupted(); }, CZOLTTask::TASK_STATE_COMPLETED_CANCEL, -8023,
       "user interrupt the task"},
  };
  CZOLTThreadPool pool;
  ASSERT_EQ(0, pool.Startup(1, 2));
  for (const Case& c : cases) {
    auto task = MakeTask(c.name, c.work);
    pool.AddTask(task);
    task->WaitComplete();
    pool.WaitIdle();
    EXPECT_EQ(c.state, task->GetTaskState()) << c.name;
    EXPECT_EQ(c.code, task->GetErrorCode()) << c.name;
    EXPECT_EQ(c.message, task->GetErrorMessage()) << c.name;
    EXPECT_EQ(1u, pool.GetRunningThreads());
  }
  auto after = MakeTask("after", nullptr);
  pool.AddTask(after);
  after->WaitComplete();
  EXPECT_TRUE(after->IsCompletedWithSuccess());
  pool.Shutdown();
}

TEST(ThreadPool, ObserverHearsEachStateAfterTheTaskHook) {
  EventLog log;
  CZOLTThreadPool pool;
  ASSERT_EQ(0, pool.Startup(1, 1));
  auto task = MakeTask("T", nullptr, &log, true);
  pool.AddTask(task);
  task->WaitComplete();
  pool.WaitIdle();
  const std::vector<std::string> expected = {"T:queue-hook", "T:queue:1",       "T:running-hook", "T:running:2",
                                             "T:run",        "T:complete-hook", "T:complete:3"};
  EXPECT_EQ(expected, log.Events());
  EXPECT_FALSE(task->GetTaskQueueSysBegTime().empty());
  EXPECT_EQ(task->GetTaskQueueSysEndTime(), task->GetTaskRunningSysBegTime());
  EXPECT_FALSE(task->GetTaskRunningSysEndTime().empty());
  pool.Shutdown();
}

TEST(ThreadPool, WaitIdleReturnsWhenAllTasksLeftAndAtOnceWhenKilled) {
  CZOLTThreadPool pool;
  ASSERT_EQ(0, pool.Startup(3, 6));
  std::atomic<int> done{0};
  std::vector<boost::shared_ptr<FnTask>> tasks;
  for (int i = 0; i < 20; ++i) {
    tasks.push_back(MakeTask("t" + std::to_string(i), [&done](FnTask&) { ++done; }));
    pool.AddTask(tasks.back());
  }
  pool.WaitIdle();
  EXPECT_EQ(20, done.load());
  EXPECT_TRUE(pool.IsEmpty());
  for (const auto& t : tasks) {
    EXPECT_TRUE(t->IsCompletedWithSuccess());
  }

  // A task that ignores cancellation keeps the running list busy; a killed
  // pool still answers WaitIdle at once.
  Gate started, release;
  auto stubborn = MakeTask("stubborn", [&](FnTask&) {
    started.Open();
    release.Wait();
  });
  pool.AddTask(stubborn);
  ASSERT_TRUE(started.Wait());
  pool.Kill();
  pool.WaitIdle();
  EXPECT_EQ(1u, pool.GetRunningTaskNumber());
  release.Open();
  pool.WaitThreadsExit();
  EXPECT_TRUE(stubborn->IsCompletedWithCancel());
}

// Counts the worker threads that have ended: a thread's thread-local object
// is destroyed as the thread ends, before a join of it returns.
std::atomic<int> g_workersEnded{0};
struct WorkerEndMark {
  bool armed = false;
  ~WorkerEndMark() {
    if (armed) ++g_workersEnded;
  }
};
thread_local WorkerEndMark t_workerEndMark;

// The destructor joins every worker, one that stopped its own pool from its
// task too: none is let go to end after the pool.
TEST(ThreadPool, TheDestructorJoinsEveryWorkerAlsoOneThatKilledItsPool) {
  g_workersEnded = 0;
  auto pool = std::make_unique<CZOLTThreadPool>();
  ASSERT_EQ(0, pool->Startup(3, 3));
  std::atomic<int> inside{0};
  Gate allInside;
  std::vector<boost::shared_ptr<FnTask>> tasks;
  for (int i = 0; i < 3; ++i) {
    // Each task holds its worker until all three run, so each worker has one.
    tasks.push_back(MakeTask("t" + std::to_string(i), [&, i](FnTask&) {
      t_workerEndMark.armed = true;
      if (++inside == 3) allInside.Open();
      ASSERT_TRUE(allInside.Wait());
      if (i == 0) pool->Kill();
    }));
    pool->AddTask(tasks.back());
  }
  for (const auto& task : tasks) task->WaitComplete();
  pool.reset();
  EXPECT_EQ(3, g_workersEnded.load());
}

// A worker may stop its own pool from its task (one worker, or two at once):
// Shutdown returns once every other worker has left its loop, without
// waiting for the caller's own, and the destructor joins them all.
TEST(ThreadPool, AWorkerThatShutsDownItsOwnPoolDoesNotWaitForItself) {
  for (int stopping : {1, 2}) {
    SCOPED_TRACE(stopping);
    g_workersEnded = 0;
    auto pool = std::make_unique<CZOLTThreadPool>();
    ASSERT_EQ(0, pool->Startup(3, 3));
    std::atomic<int> inside{0}, returned{0};
    std::atomic<unsigned> othersLeft{0};
    Gate allInside, allReturned;
    std::vector<boost::shared_ptr<FnTask>> tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.push_back(MakeTask("t" + std::to_string(i), [&, i](FnTask&) {
        t_workerEndMark.armed = true;
        if (++inside == 3) allInside.Open();
        if (!allInside.Wait() || i >= stopping) return;
        pool->Shutdown();
        // Only the callers of Shutdown are still in their loop.
        othersLeft = pool->GetRunningThreads();
        if (++returned == stopping) allReturned.Open();
      }));
      pool->AddTask(tasks.back());
    }
    if (!allReturned.Wait()) {
      // Still waiting for itself: the pool cannot be destroyed.
      static_cast<void>(pool.release());
      FAIL() << "Shutdown from a worker of the pool did not return";
    }
    EXPECT_LE(othersLeft.load(), static_cast<unsigned>(stopping));
    for (const auto& task : tasks) task->WaitComplete();
    pool.reset();
    EXPECT_EQ(3, g_workersEnded.load());
  }
}

TEST(ThreadPool, CreateStartKillDestroyLoopAndRestart) {
  for (int round = 0; round < 200; ++round) {
    auto pool = std::make_unique<CZOLTThreadPool>();
    ASSERT_EQ(0, pool->Startup(4, 8));
    for (int i = 0; i < 4; ++i) {
      pool->AddTask(MakeTask("t", nullptr));
    }
    pool->Kill();
    pool.reset();
  }

  CZOLTThreadPool pool;
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(0, pool.Startup(2, 2)) << round;
    auto task = MakeTask("t", nullptr);
    pool.AddTask(task);
    task->WaitComplete();
    pool.Shutdown();
    EXPECT_FALSE(pool.IsStartup());
  }
}

namespace {

class CountingThread : public CZOLTThread {
 public:
  explicit CountingThread(int code) : m_code(code) {}

 protected:
  void doThreadWorker() override {
    if (m_code != 0) {
      SetErrorAndMessage(m_code, "worker failed");
    }
  }

 private:
  int m_code;
};

}  // namespace

TEST(ThreadPool, ManualThreadAndExceptionValues) {
  CountingThread ok(0);
  ok.ManualExecute();
  EXPECT_TRUE(ok.IsCompletedWithSuccess());
  EXPECT_TRUE(ok.IsKilled());
  EXPECT_FALSE(ok.IsStartup());
  ok.ManualExecute();  // a second run finds the thread killed
  EXPECT_TRUE(ok.IsCompletedWithCancel());

  CountingThread bad(-3);
  bad.ManualExecute();
  EXPECT_TRUE(bad.IsCompletedWithError());
  EXPECT_EQ("worker failed", bad.GetErrorMessage());

  CZOLTException e(-5, "broken");
  CZOLTException copy(e);
  EXPECT_EQ(-5, copy.code());
  EXPECT_STREQ("broken", copy.what());
  copy.code(0);
  EXPECT_STREQ("", copy.what());
  copy.what("again");
  copy.code(3);
  e = copy;
  EXPECT_EQ(3, e.code());
  EXPECT_STREQ("again", e.what());
  e.clear();
  EXPECT_EQ(0, e.code());
  EXPECT_STREQ("", e.what());

  const boost::xtime xt = CZOLTThreadPool::GetAbsoluteTime(5);
  EXPECT_EQ(0, xt.nsec);
}
