// A clock that tests move by hand: time stands still until advance() is
// called; sleeps and timed waits end when the clock has been moved past
// their deadline (or, for waits, when their condition holds). The test's
// thread advances it; the threads of the code under test read, sleep and
// wait on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

#include "platform/Clock.h"
#include "platform/ThreadAnnotations.h"

namespace platform {

class ManualClock : public Clock {
 public:
  // Starts at `startFileTime` (UTC FILETIME) and tick `startTick`.
  explicit ManualClock(int64_t startFileTime = FILETIME_UNIX_EPOCH, uint64_t startTick = 0);
  ~ManualClock() override;

  int64_t nowFileTime() override EXCLUDES(mutex_);
  uint64_t tickMs() override EXCLUDES(mutex_);
  void sleepMs(uint32_t ms) override EXCLUDES(mutex_);
  bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
               const std::function<bool()>& pred) override EXCLUDES(mutex_);

  // Moves the clock forward by `ms` milliseconds and wakes sleepers and
  // waiters whose deadline has come.
  void advance(uint64_t ms) EXCLUDES(mutex_);

  // Number of threads currently in sleepMs or waitFor on this clock.
  int sleepers() const EXCLUDES(mutex_);

 private:
  mutable locking::Mutex mutex_;
  std::condition_variable moved_;
  // The condition variables of the threads in waitFor, woken by advance().
  std::multiset<std::condition_variable*> waiting_ GUARDED_BY(mutex_);
  int64_t fileTime_ GUARDED_BY(mutex_);
  uint64_t tick_ GUARDED_BY(mutex_);
  int sleepers_ GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
