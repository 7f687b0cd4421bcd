#include "foundation/WorkerThread.h"

#include <utility>

#include "foundation/ExceptionText.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "platform/Clock.h"

namespace foundation {

// The worker each thread runs, one slot per thread for the whole process:
// every module links its own copy of the foundation, and a body started by
// one module waits through the code of another (see foundation's
// CMakeLists.txt).
struct __attribute__((visibility("default"))) RunningWorker {
  static inline thread_local WorkerThread* pointer = nullptr;
};

WorkerThread::~WorkerThread() { stop(); }

WorkerThread* WorkerThread::current() { return RunningWorker::pointer; }

void WorkerThread::start(std::function<void()> body) {
  stop();
  {
    locking::MutexLock guard(mutex_);
    stopping_ = false;
    running_ = true;
  }
  locking::MutexLock joining(joinLock_);
  thread_ = std::thread([this, body = std::move(body)] {
    workerId_ = std::this_thread::get_id();
    RunningWorker::pointer = this;
    try {
      body();
    } catch (const WorkerInterrupted&) {
    } catch (...) {
      // The thread's boundary: what no handler of the body took ends the
      // thread and is logged as what it is.
      CLogAssist::WriteLog("WorkerThread::start", __LINE__, "WorkerThread", LEVEL_ERROR, RC_FAILED,
                           "worker thread ended by an exception: %s", currentExceptionText().c_str());
    }
    std::deque<Task> dropped;
    {
      locking::MutexLock guard(mutex_);
      running_ = false;
      dropped.swap(posted_);
    }
    // The dropped tasks' captures are destroyed outside the lock, still as
    // the worker.
    dropped.clear();
    RunningWorker::pointer = nullptr;
    workerId_ = std::thread::id();
  });
}

void WorkerThread::start() {
  // No time bounds the wait for work, so it does not go through the clock: a
  // test's clock sees only the waits of the tasks themselves.
  start([this] {
    locking::MutexLock lock(mutex_);
    for (;;) {
      signal_.wait(lock.unique(), [this] {
        mutex_.assertHeld();
        return stopping_ || !posted_.empty();
      });
      runPosted();
      if (stopping_) throw WorkerInterrupted();
    }
  });
}

bool WorkerThread::post(Task task) {
  {
    locking::MutexLock guard(mutex_);
    if (!running_ || stopping_) return false;
    posted_.push_back(std::move(task));
  }
  signal_.notify_all();
  return true;
}

void WorkerThread::interrupt() {
  {
    locking::MutexLock guard(mutex_);
    stopping_ = true;
  }
  signal_.notify_all();
  locking::MutexLock guard(noticeLock_);
  if (stopNotice_) stopNotice_();
}

void WorkerThread::stop() {
  interrupt();
  if (onWorker()) return;
  joinThread();
}

void WorkerThread::join() {
  if (onWorker()) return;
  joinThread();
}

void WorkerThread::joinThread() {
  locking::MutexLock joining(joinLock_);
  if (thread_.joinable()) thread_.join();
}

bool WorkerThread::stopping() const { return stopping_.load(); }

bool WorkerThread::onWorker() const { return workerId_.load() == std::this_thread::get_id(); }

void WorkerThread::checkpoint() {
  if (stopping()) throw WorkerInterrupted();
}

void WorkerThread::sleep(uint32_t ms) { sleep(ms, nullptr); }

void WorkerThread::sleep(uint32_t ms, const std::function<bool()>& until) {
  locking::MutexLock lock(mutex_);
  if (!stopping_ && !runPosted() && !stopping_) {
    platform::currentClock().waitFor(signal_, lock.unique(), ms, [&] {
      mutex_.assertHeld();
      return stopping_ || !posted_.empty() || (until && until());
    });
    runPosted();
  }
  if (stopping_) throw WorkerInterrupted();
}

void WorkerThread::waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          const std::function<bool()>& done) {
  // The notice is cleared without the mutex, which lets other threads in
  // for a moment after the condition came: it is checked again once the
  // mutex is held again, and the wait returns only while it holds.
  std::mutex& mutex = *lock.mutex();
  while (!done()) {
    struct ClearNotice {
      WorkerThread* worker;
      std::unique_lock<std::mutex>& lock;
      ~ClearNotice() {
        const bool held = lock.owns_lock();
        if (held) lock.unlock();
        worker->setStopNotice(nullptr);
        if (held) lock.lock();
      }
    };
    // The notice takes the mutex, so it is set and cleared without it.
    lock.unlock();
    setStopNotice([&cv, &mutex] {
      { std::lock_guard<std::mutex> guard(mutex); }
      cv.notify_all();
    });
    ClearNotice clear{this, lock};
    lock.lock();
    while (!done()) {
      cv.wait(lock, [&] { return stopping_.load() || done(); });
      if (stopping_) throw WorkerInterrupted();
    }
  }
}

void WorkerThread::setStopNotice(std::function<void()> notice) {
  locking::MutexLock guard(noticeLock_);
  stopNotice_ = std::move(notice);
}

void WorkerThread::wake() {
  { locking::MutexLock guard(mutex_); }
  signal_.notify_all();
}

bool WorkerThread::runPosted() {
  bool ran = false;
  while (!posted_.empty() && !stopping_) {
    Task task = std::move(posted_.front());
    posted_.pop_front();
    {
      locking::MutexUnlock unlocked(mutex_);
      task();
      task = nullptr;
    }
    ran = true;
  }
  return ran;
}

}  // namespace foundation
