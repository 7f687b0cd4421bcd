// Auto-reset events waited on together, in the manner of unnamed auto-reset
// events and WaitForMultipleObjects(..., FALSE, INFINITE): a mutex, a
// condition variable and one bit per event. A wait takes the lowest
// signalled event and resets it; signalling an event that is already
// signalled changes nothing, so several signals before a wait count as one.
// Any thread sets; usually one thread waits.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "platform/ThreadAnnotations.h"

namespace platform {

class AutoResetEventSet {
 public:
  static constexpr int kMaxEvents = 64;

  // `count` events (1 to kMaxEvents), all unsignalled.
  explicit AutoResetEventSet(int count);
  AutoResetEventSet(const AutoResetEventSet&) = delete;
  AutoResetEventSet& operator=(const AutoResetEventSet&) = delete;

  int count() const { return count_; }

  // SetEvent: signals event `index`; false for an index out of range.
  bool set(int index) EXCLUDES(mutex_);

  // Waits without time-out until an event is signalled, then resets the
  // lowest signalled one and returns its index.
  int waitAny() EXCLUDES(mutex_);

 private:
  const int count_;
  locking::Mutex mutex_;
  std::condition_variable signalled_;
  uint64_t bits_ GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
