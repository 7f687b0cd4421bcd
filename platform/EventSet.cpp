// Auto-reset events waited on together.
#include "platform/EventSet.h"

namespace platform {

// Keeps each event as one bit of a mutex-guarded word; the count is clamped to 1..64 so that every
// accepted index is a valid shift.
AutoResetEventSet::AutoResetEventSet(int count) : count_(count < 1 ? 1 : (count > kMaxEvents ? kMaxEvents : count)) {}

bool AutoResetEventSet::set(int index) {
  if (index < 0 || index >= count_) return false;
  {
    locking::MutexLock lock(mutex_);
    bits_ |= uint64_t(1) << index;
  }
  signalled_.notify_all();
  return true;
}

int AutoResetEventSet::waitAny() {
  locking::MutexLock lock(mutex_);
  signalled_.wait(lock.unique(), [this] {
    mutex_.assertHeld();
    return bits_ != 0;
  });
  // With events 1 and 3 set, returns 1 and leaves 3 pending.
  int index = __builtin_ctzll(bits_);
  bits_ &= ~(uint64_t(1) << index);
  return index;
}

}  // namespace platform
