// Auto-reset events waited on together.
#include "platform/EventSet.h"

namespace platform {

AutoResetEventSet::AutoResetEventSet(int count) : count_(count < 1 ? 1 : (count > kMaxEvents ? kMaxEvents : count)) {}

bool AutoResetEventSet::set(int index) {
  if (index < 0 || index >= count_) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bits_ |= uint64_t(1) << index;
  }
  signalled_.notify_all();
  return true;
}

int AutoResetEventSet::waitAny() {
  std::unique_lock<std::mutex> lock(mutex_);
  signalled_.wait(lock, [this] { return bits_ != 0; });
  int index = __builtin_ctzll(bits_);
  bits_ &= ~(uint64_t(1) << index);
  return index;
}

}  // namespace platform
