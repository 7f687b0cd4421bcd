#include "platform/HelperThreads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ThreadAnnotations.h"

namespace platform {

namespace {

// Steps taken by one participant at a time: few enough that the helpers
// share a short loop, enough that the shared counter is rarely touched.
constexpr size_t kStepsATake = 8;
// Helpers besides the caller, at most.
constexpr unsigned kMostHelpers = 3;

struct Loop {
  void (*step)(size_t, void*);
  void* context;
  size_t count;
  std::atomic<size_t> next{0};
};

void runSteps(Loop& loop) {
  for (;;) {
    const size_t first = loop.next.fetch_add(kStepsATake, std::memory_order_relaxed);
    if (first >= loop.count) return;
    const size_t end = std::min(loop.count, first + kStepsATake);
    for (size_t i = first; i < end; ++i) loop.step(i, loop.context);
  }
}

// Set in a child forked after the helpers began: it has none of them, and
// their locks may have been held at the fork.
std::atomic<bool> forkedChild{false};

// Set once the pool has stopped its helpers at the process's end: a caller
// after that (a destructor of a later static) runs its steps itself.
std::atomic<bool> poolStopped{false};

// The helper threads and the loop they share. Callers run run() (one at a
// time, the others are turned away); the helpers run serve(), waiting
// between loops, until stop() ends them and joins them.
class Pool {
 public:
  explicit Pool(unsigned helpers) {
    pthread_atfork(nullptr, nullptr, [] { forkedChild.store(true, std::memory_order_relaxed); });
    // A thread the system refuses leaves fewer helpers, or none.
    try {
      for (; helpers_ < helpers; ++helpers_) threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
    }
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Ends the helpers and joins them; no loop may run.
  void stop() EXCLUDES(mutex_) {
    {
      locking::MutexLock guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& helper : threads_) helper.join();
    threads_.clear();
  }

  unsigned helpers() const { return forkedChild.load(std::memory_order_relaxed) ? 0 : helpers_; }

  // Runs `loop` with `wanted` helpers woken (at most all of them); false
  // when another caller has the helpers.
  bool run(Loop& loop, unsigned wanted) EXCLUDES(mutex_) {
    bool idle = false;
    if (!busy_.compare_exchange_strong(idle, true, std::memory_order_acquire)) return false;
    {
      locking::MutexLock guard(mutex_);
      current_ = &loop;
      ++generation_;
    }
    // Each helper woken costs both threads a switch: only those the loop has
    // a share for. (A helper that wakes for another reason joins as well.)
    if (wanted >= helpers_) {
      wake_.notify_all();
    } else {
      for (unsigned i = 0; i < wanted; ++i) wake_.notify_one();
    }
    runSteps(loop);
    // No helper joins once the loop is withdrawn; those in it leave before
    // the loop (the caller's) goes away.
    {
      locking::MutexLock lock(mutex_);
      current_ = nullptr;
      left_.wait(lock.unique(), [this] {
        mutex_.assertHeld();
        return helpersIn_ == 0;
      });
    }
    busy_.store(false, std::memory_order_release);
    return true;
  }

 private:
  void serve() EXCLUDES(mutex_) {
    uint64_t seen = 0;
    locking::MutexLock lock(mutex_);
    for (;;) {
      wake_.wait(lock.unique(), [&] {
        mutex_.assertHeld();
        return stopping_ || (current_ != nullptr && generation_ != seen);
      });
      if (stopping_) return;
      seen = generation_;
      Loop& loop = *current_;
      ++helpersIn_;
      lock.unlock();
      runSteps(loop);
      lock.lock();
      if (--helpersIn_ == 0) left_.notify_all();
    }
  }

  // Constant after construction (stop() excepted, at the end).
  unsigned helpers_ = 0;
  std::vector<std::thread> threads_;

  std::atomic<bool> busy_{false};  // a caller has the helpers: one at a time
  locking::Mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable left_;
  Loop* current_ GUARDED_BY(mutex_) = nullptr;
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
  // Helpers in the current loop: one loop runs at a time (busy_), so the
  // count is the loop's.
  unsigned helpersIn_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

// The owner of the helpers: the pool is made on first use, and at the
// process's end (exit(), or the unloading of the module) its helpers are
// stopped and joined. A child forked after they began has none of them, and
// the pool's locks and conditions may be in the state the fork caught them
// in: it leaves the pool alone.
class PoolOwner {
 public:
  PoolOwner() {
    const unsigned cores = std::thread::hardware_concurrency();
    pool_ = new Pool(cores > 1 ? std::min(kMostHelpers, cores - 1) : 0);
  }
  ~PoolOwner() {
    poolStopped.store(true, std::memory_order_relaxed);
    if (forkedChild.load(std::memory_order_relaxed)) return;
    pool_->stop();
    delete pool_;
  }
  PoolOwner(const PoolOwner&) = delete;
  PoolOwner& operator=(const PoolOwner&) = delete;

  Pool* pool() const { return pool_; }

 private:
  Pool* pool_;
};

Pool* pool() {
  static PoolOwner owner;
  return owner.pool();
}

}  // namespace

void forEachOnHelpers(size_t count, size_t minShare, void (*step)(size_t, void*), void* context) {
  Loop loop;
  loop.step = step;
  loop.context = context;
  loop.count = count;
  // The caller's own share, then a helper for each further share.
  const size_t shares = count / std::max(minShare, kStepsATake + 1);
  if (shares >= 2 && !poolStopped.load(std::memory_order_relaxed)) {
    Pool* helpers = pool();
    const unsigned wanted = static_cast<unsigned>(std::min<size_t>(shares - 1, helpers->helpers()));
    if (wanted != 0 && helpers->run(loop, wanted)) return;
  }
  for (size_t i = 0; i < count; ++i) step(i, context);
}

}  // namespace platform
