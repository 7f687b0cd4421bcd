// A clock that tests move by hand: time stands still until advance() is
// called; sleeps and timed waits end when the clock has been moved past
// their deadline (or, for waits, when their condition holds).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

#include "platform/Clock.h"

namespace platform {

class ManualClock : public Clock {
 public:
  // Starts at `startFileTime` (UTC FILETIME) and tick `startTick`.
  explicit ManualClock(int64_t startFileTime = FILETIME_UNIX_EPOCH, uint64_t startTick = 0);
  ~ManualClock() override;

  int64_t nowFileTime() override;
  uint64_t tickMs() override;
  void sleepMs(uint32_t ms) override;
  bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
               const std::function<bool()>& pred) override;

  // Moves the clock forward by `ms` milliseconds and wakes sleepers and
  // waiters whose deadline has come.
  void advance(uint64_t ms);

  // Number of threads currently in sleepMs or waitFor on this clock.
  int sleepers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  std::multiset<std::condition_variable*> waiting_;
  int64_t fileTime_;
  uint64_t tick_;
  int sleepers_ = 0;
};

}  // namespace platform
