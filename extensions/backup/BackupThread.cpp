/*
 * Routes each wait to the calling thread's worker, where an interruption can end it, or to a plain
 * wait on other threads; the path hook is separate, guarded by its own lock.
 */
#include "extensions/backup/BackupThread.h"

#include <utility>

#include "platform/Clock.h"

namespace backupthread {

void interruptionPoint() {
  if (foundation::WorkerThread* current = foundation::WorkerThread::current()) current->checkpoint();
}

void sleepMs(uint32_t ms) { sleepMs(ms, nullptr); }

void sleepMs(uint32_t ms, const std::function<bool()>& until) {
  if (foundation::WorkerThread* current = foundation::WorkerThread::current()) {
    current->sleep(ms, until);
    return;
  }
  // An empty function, as the one-argument form passes, would throw if called.
  if (until && until()) return;
  platform::currentClock().sleepMs(ms);
}

void endWait(foundation::WorkerThread& thread) {
  thread.post([] {});
}

void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
  if (foundation::WorkerThread* current = foundation::WorkerThread::current()) {
    current->waitOn(cv, lock, done);
    return;
  }
  cv.wait(lock, done);
}

void PathHook::set(std::function<void(const std::wstring& path)> hook) {
  locking::MutexLock guard(lock_);
  // A call that sees the flag before hook_ is assigned blocks on lock_ until it is.
  set_.store(static_cast<bool>(hook), std::memory_order_release);
  hook_ = std::move(hook);
}

void PathHook::call(const std::wstring& path) {
  if (!set_.load(std::memory_order_acquire)) return;
  std::function<void(const std::wstring& path)> hook;
  {
    locking::MutexLock guard(lock_);
    hook = hook_;
  }
  // Empty when set() cleared the hook between the flag's load and the copy.
  if (hook) hook(path);
}

}  // namespace backupthread
