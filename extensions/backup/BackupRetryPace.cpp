/*
 * Works out a step's growing delay and the clock tick its next attempt is due at.
 */
#include "extensions/backup/BackupRetryPace.h"

#include <algorithm>

#include "platform/Clock.h"

uint64_t BackupRetryPace::delayMs(uint32_t intervalMs, int failures) {
  const uint64_t first = std::max<uint64_t>(intervalMs, kLeastDelayMs);
  uint64_t delay = first;
  // An interval of 50 gives 100, 200, 400 and 800 for failures 1 to 4, then stays at 800.
  for (int n = 1; n < failures && delay < first * kMostDelayFactor; ++n) delay *= 2;
  return std::min(delay, first * kMostDelayFactor);
}

uint64_t BackupRetryPace::failed(uint32_t intervalMs) {
  ++failures_;
  const uint64_t delay = delayMs(intervalMs, failures_);
  dueMs_ = platform::currentClock().tickMs() + delay;
  return delay;
}

bool BackupRetryPace::due() const { return dueMs_ == 0 || platform::currentClock().tickMs() >= dueMs_; }
