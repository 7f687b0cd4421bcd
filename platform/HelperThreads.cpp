#include "platform/HelperThreads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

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
  unsigned helpersIn = 0;  // guarded by the pool's mutex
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

class Pool {
 public:
  explicit Pool(unsigned helpers) {
    pthread_atfork(nullptr, nullptr, [] { forkedChild.store(true, std::memory_order_relaxed); });
    // A thread the system refuses leaves fewer helpers, or none.
    try {
      for (; helpers_ < helpers; ++helpers_) std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
    }
  }

  unsigned helpers() const { return forkedChild.load(std::memory_order_relaxed) ? 0 : helpers_; }

  // False when another caller has the helpers.
  bool run(Loop& loop) {
    std::unique_lock<std::mutex> owner(runMutex_, std::try_to_lock);
    if (!owner.owns_lock()) return false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      current_ = &loop;
      ++generation_;
    }
    wake_.notify_all();
    runSteps(loop);
    // No helper joins once the loop is withdrawn; those in it leave before
    // the loop (the caller's) goes away.
    std::unique_lock<std::mutex> lock(mutex_);
    current_ = nullptr;
    left_.wait(lock, [&loop] { return loop.helpersIn == 0; });
    return true;
  }

 private:
  void serve() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return current_ != nullptr && generation_ != seen; });
      seen = generation_;
      Loop& loop = *current_;
      ++loop.helpersIn;
      lock.unlock();
      runSteps(loop);
      lock.lock();
      if (--loop.helpersIn == 0) left_.notify_all();
    }
  }

  unsigned helpers_ = 0;
  std::mutex runMutex_;  // one caller at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable left_;
  Loop* current_ = nullptr;
  uint64_t generation_ = 0;
};

// The helpers live as long as the process: they wait between loops and
// hold nothing of a caller's outside one.
Pool* pool() {
  static Pool* const shared = [] {
    const unsigned cores = std::thread::hardware_concurrency();
    return new Pool(cores > 1 ? std::min(kMostHelpers, cores - 1) : 0);
  }();
  return shared;
}

}  // namespace

void forEachOnHelpers(size_t count, size_t minCount, void (*step)(size_t, void*), void* context) {
  Loop loop;
  loop.step = step;
  loop.context = context;
  loop.count = count;
  if (count >= minCount && count > kStepsATake && pool()->helpers() != 0 && pool()->run(loop)) return;
  for (size_t i = 0; i < count; ++i) step(i, context);
}

}  // namespace platform
