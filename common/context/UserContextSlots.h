// The lazy creation of a context's managers, for the source files that define
// an accessor of UserContext. The managers of the transfer engine and the
// shared resources live above this layer, so their accessors are defined in
// their own folders with this template.
#pragma once

#include <mutex>

#include "common/context/UserContext.h"

namespace usercontext_detail {

template <class T>
void deleteAs(void* object) {
  delete static_cast<T*>(object);
}

}  // namespace usercontext_detail

// Returns the slot's manager, creating it with `make` on the first call (under
// the slot's creation lock); the context then owns it and deletes it with
// the deleter of its type. A context being destroyed creates nothing.
template <class T, class Make>
inline T* UserContext::lazy(Slot<T>& slot, Make make) {
  T* current = slot.ptr.load(std::memory_order_acquire);
  if (current != nullptr || destroying_.load()) return current;
  std::lock_guard<std::mutex> guard(slot.lock);
  current = slot.ptr.load(std::memory_order_acquire);
  if (current == nullptr) {
    current = make();
    if (current != nullptr) {
      slot.owned = true;
      slot.destroy = &usercontext_detail::deleteAs<T>;
      slot.ptr.store(current, std::memory_order_release);
    }
  }
  return current;
}
