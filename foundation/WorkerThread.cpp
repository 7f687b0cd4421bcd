#include "foundation/WorkerThread.h"

#include <utility>

#include "platform/Clock.h"

namespace foundation {

WorkerThread::~WorkerThread() { stop(); }

void WorkerThread::start(std::function<void()> body) {
  stop();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = false;
    running_ = true;
  }
  thread_ = std::thread([this, body = std::move(body)] {
    workerId_ = std::this_thread::get_id();
    try {
      body();
    } catch (const WorkerInterrupted&) {
    }
    std::deque<Task> dropped;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      running_ = false;
      dropped.swap(posted_);
    }
    // The dropped tasks' captures are destroyed outside the lock, still as
    // the worker.
    dropped.clear();
    workerId_ = std::thread::id();
  });
}

void WorkerThread::start() {
  // No time bounds the wait for work, so it does not go through the clock: a
  // test's clock sees only the waits of the tasks themselves.
  start([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      signal_.wait(lock, [this] { return stopping_ || !posted_.empty(); });
      runPosted(lock);
      if (stopping_) throw WorkerInterrupted();
    }
  });
}

bool WorkerThread::post(Task task) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!running_ || stopping_) return false;
    posted_.push_back(std::move(task));
  }
  signal_.notify_all();
  return true;
}

void WorkerThread::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  signal_.notify_all();
  if (onWorker()) return;
  if (thread_.joinable()) thread_.join();
}

bool WorkerThread::stopping() { return stopping_.load(); }

bool WorkerThread::onWorker() const { return workerId_.load() == std::this_thread::get_id(); }

void WorkerThread::checkpoint() {
  if (stopping()) throw WorkerInterrupted();
}

void WorkerThread::sleep(uint32_t ms) { sleep(ms, nullptr); }

void WorkerThread::sleep(uint32_t ms, const std::function<bool()>& until) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!stopping_ && !runPosted(lock) && !stopping_) {
    platform::currentClock().waitFor(signal_, lock, ms,
                                     [&] { return stopping_ || !posted_.empty() || (until && until()); });
    runPosted(lock);
  }
  if (stopping_) throw WorkerInterrupted();
}

void WorkerThread::wake() {
  { std::lock_guard<std::mutex> guard(mutex_); }
  signal_.notify_all();
}

bool WorkerThread::runPosted(std::unique_lock<std::mutex>& lock) {
  bool ran = false;
  while (!posted_.empty() && !stopping_) {
    Task task = std::move(posted_.front());
    posted_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    ran = true;
  }
  return ran;
}

}  // namespace foundation
