// A hand-moved clock for tests.
#include "platform/ManualClock.h"

namespace platform {

ManualClock::ManualClock(int64_t startFileTime, uint64_t startTick) : fileTime_(startFileTime), tick_(startTick) {}

ManualClock::~ManualClock() = default;

int64_t ManualClock::nowFileTime() {
  locking::MutexLock lock(mutex_);
  return fileTime_;
}

uint64_t ManualClock::tickMs() {
  locking::MutexLock lock(mutex_);
  return tick_;
}

void ManualClock::sleepMs(uint32_t ms) {
  locking::MutexLock lock(mutex_);
  uint64_t deadline = tick_ + ms;
  ++sleepers_;
  moved_.wait(lock.unique(), [&] {
    mutex_.assertHeld();
    return tick_ >= deadline;
  });
  --sleepers_;
}

bool ManualClock::waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                          const std::function<bool()>& pred) {
  uint64_t deadline;
  {
    locking::MutexLock g(mutex_);
    deadline = tick_ + ms;
    ++sleepers_;
    waiting_.insert(&cv);
  }
  bool result;
  for (;;) {
    if (pred()) {
      result = true;
      break;
    }
    {
      locking::MutexLock g(mutex_);
      if (tick_ >= deadline) {
        result = false;
        break;
      }
    }
    // A short real-time bound covers a move that happened between the check
    // above and this wait; advance() also notifies `cv` directly.
    cv.wait_for(lock, std::chrono::milliseconds(10));
  }
  {
    locking::MutexLock g(mutex_);
    --sleepers_;
    waiting_.erase(waiting_.find(&cv));
  }
  return result;
}

void ManualClock::advance(uint64_t ms) {
  locking::MutexLock lock(mutex_);
  tick_ += ms;
  fileTime_ += static_cast<int64_t>(ms) * 10000;
  moved_.notify_all();
  for (std::condition_variable* cv : waiting_) cv->notify_all();
}

int ManualClock::sleepers() const {
  locking::MutexLock lock(mutex_);
  return sleepers_;
}

}  // namespace platform
