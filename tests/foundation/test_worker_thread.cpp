#include "foundation/WorkerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/ManualClock.h"
#include "tests/support/TestSupport.h"

namespace {

using foundation::WorkerInterrupted;
using foundation::WorkerThread;

constexpr uint32_t kHour = 60u * 60u * 1000u;

// A long wait of the worker ends as soon as work is posted, and the work runs
// on the worker, in the order posted, before the wait returns.
TEST(WorkerThreadTest, PostedTasksRunOnTheWorkerInOrderAndEndItsWait) {
  WorkerThread worker;
  std::promise<void> waitEnded;
  std::vector<int> ran;
  std::thread::id ranOn;
  worker.start([&] {
    worker.sleep(kHour);
    waitEnded.set_value();
    for (;;) worker.sleep(kHour);
  });
  std::promise<void> done;
  ASSERT_TRUE(worker.post([&] {
    ran.push_back(1);
    ranOn = std::this_thread::get_id();
  }));
  ASSERT_TRUE(worker.post([&] {
    ran.push_back(2);
    EXPECT_TRUE(worker.onWorker());
    done.set_value();
  }));
  done.get_future().get();
  waitEnded.get_future().get();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(worker.onWorker());
  worker.stop();
}

// stop() interrupts a waiting body and joins it; later posts are refused and
// tasks queued behind a stop are dropped unrun, their captures destroyed.
TEST(WorkerThreadTest, StopJoinsRefusesPostsAndDropsQueuedTasks) {
  WorkerThread worker;
  std::atomic<bool> interrupted{false};
  std::promise<void> inTask;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  worker.start([&] {
    try {
      for (;;) worker.sleep(kHour);
    } catch (const WorkerInterrupted&) {
      interrupted = true;
      throw;
    }
  });
  ASSERT_TRUE(worker.post([&] {
    inTask.set_value();
    released.wait();
  }));
  inTask.get_future().get();
  auto capture = std::make_shared<int>(7);
  bool queuedRan = false;
  ASSERT_TRUE(worker.post([&queuedRan, capture] { queuedRan = true; }));
  std::thread stopper([&] { worker.stop(); });
  while (!worker.stopping()) std::this_thread::yield();
  EXPECT_FALSE(worker.post([] {}));
  release.set_value();
  stopper.join();
  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(queuedRan);
  EXPECT_EQ(capture.use_count(), 1) << "the dropped task's captures are released";

  WorkerThread idle;
  EXPECT_FALSE(idle.post([] {})) << "no thread runs";
}

// The wait ends by the clock, or once its condition holds after wake(); a
// worker started without a body runs posted tasks only.
TEST(WorkerThreadTest, WaitsEndByTheClockOrTheirCondition) {
  platform::ManualClock manual;
  vendrel::test::ScopedClock useManual(manual);
  WorkerThread worker;
  std::atomic<int> phase{0};
  std::atomic<bool> flag{false};
  worker.start([&] {
    worker.sleep(1000);
    phase = 1;
    worker.sleep(kHour, [&] { return flag.load(); });
    phase = 2;
    worker.sleep(kHour);
  });
  while (manual.sleepers() == 0) std::this_thread::yield();
  EXPECT_EQ(phase, 0);
  manual.advance(1000);
  while (phase != 1 || manual.sleepers() == 0) std::this_thread::yield();
  flag = true;
  worker.wake();
  while (phase != 2) std::this_thread::yield();
  worker.stop();

  WorkerThread queue;
  queue.start();
  std::promise<int> answer;
  ASSERT_TRUE(queue.post([&] { answer.set_value(42); }));
  EXPECT_EQ(answer.get_future().get(), 42);
}

// Workers that wait for a token and take it: each wait returns with a token
// there under the lock, whichever worker the notice woke, so no worker takes
// a token that another took while its wait was ending.
TEST(WorkerThreadTest, AWaitReturnsWithItsConditionHoldingUnderTheLock) {
  std::mutex lock;
  std::condition_variable changed;
  int tokens = 0;
  int taken = 0;
  bool ended = false;
  std::atomic<int> overdrawn{0};
  constexpr int kTokens = 5000;
  std::vector<std::unique_ptr<WorkerThread>> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back(new WorkerThread());
    workers.back()->start([&, worker = workers.back().get()] {
      std::unique_lock<std::mutex> guard(lock);
      for (;;) {
        worker->waitOn(changed, guard, [&] { return tokens > 0 || ended; });
        if (tokens <= 0) {
          if (ended) return;
          ++overdrawn;
        }
        --tokens;
        ++taken;
        guard.unlock();
        std::this_thread::yield();
        guard.lock();
      }
    });
  }
  // One token at a time, every worker woken for it.
  for (int i = 0; i < kTokens; ++i) {
    for (;;) {
      std::lock_guard<std::mutex> guard(lock);
      if (tokens <= 0) {
        ++tokens;
        break;
      }
    }
    changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    ended = true;
  }
  changed.notify_all();
  for (auto& worker : workers) worker->join();
  EXPECT_EQ(0, overdrawn.load());
  EXPECT_EQ(kTokens, taken);
  EXPECT_EQ(0, tokens);
}

// interrupt() raises the one stop flag without waiting: the body's wait
// throws at once and the owner joins when it chooses; join() alone waits for
// a body that ends by itself. The body knows its worker as current().
TEST(WorkerThreadTest, InterruptEndsTheWaitJoinWaitsForTheBodyAndCurrentNamesTheWorker) {
  platform::ManualClock manual;  // no wait below may end by the clock
  vendrel::test::ScopedClock useManual(manual);
  WorkerThread worker;
  std::atomic<WorkerThread*> seen{nullptr};
  std::atomic<bool> interrupted{false};
  worker.start([&] {
    seen = WorkerThread::current();
    try {
      worker.sleep(kHour);
    } catch (const WorkerInterrupted&) {
      interrupted = true;
      throw;
    }
  });
  while (manual.sleepers() == 0) std::this_thread::yield();
  worker.interrupt();
  EXPECT_TRUE(worker.stopping());
  while (!interrupted) std::this_thread::yield();
  worker.join();
  EXPECT_EQ(&worker, seen.load());
  EXPECT_EQ(nullptr, WorkerThread::current());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ended{false};
  worker.start([&] {
    released.wait();
    worker.checkpoint();  // not interrupted: goes on
    ended = true;
  });
  EXPECT_FALSE(worker.stopping());
  std::thread releaser([&] { release.set_value(); });
  worker.join();
  releaser.join();
  EXPECT_TRUE(ended);
}

// An exception the body does not handle ends the thread at its boundary (it
// is logged there) instead of ending the process; the owner joins as usual
// and may start the worker again.
TEST(WorkerThreadTest, AnExceptionLeavingTheBodyEndsOnlyTheThread) {
  WorkerThread worker;
  worker.start([] { throw std::logic_error("a rule was broken"); });
  worker.join();
  std::promise<int> answer;
  worker.start([&] { answer.set_value(7); });
  EXPECT_EQ(7, answer.get_future().get());
  worker.stop();
}

}  // namespace
