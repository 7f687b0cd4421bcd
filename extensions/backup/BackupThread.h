// The waits of the backup's threads. Each thread is a foundation worker
// (foundation/WorkerThread.h) that its owner holds as a member: the owner
// interrupts it, which ends its next wait or interruption point with
// foundation::WorkerInterrupted (the body lets it through and the thread
// ends), and stops or joins it before it goes; no thread is ever left
// detached. The functions below wait on the calling thread's worker, so code
// shared with other threads needs no worker of its own. Waits go through the
// replaceable clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "extensions/VDExtensionsExport.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/WorkerThread.h"

namespace backupthread {

// Throws foundation::WorkerInterrupted when the calling worker was
// interrupted.
VDEXTENSIONS_API void interruptionPoint();

// Waits `ms` milliseconds of the clock; an interruption ends it early with
// foundation::WorkerInterrupted, endWait() of the thread ends it early
// normally. On a thread that is not a worker it just sleeps.
VDEXTENSIONS_API void sleepMs(uint32_t ms);

// Waits like sleepMs, and also ends once `until` holds. `until` is read
// under the worker's lock: whoever changes what it reads calls wake() of the
// worker afterwards, and the change is never missed. On a thread that is not
// a worker it sleeps `ms` unless `until` already holds.
VDEXTENSIONS_API void sleepMs(uint32_t ms, const std::function<bool()>& until);

// Ends the current or next wait of `thread` early, without interrupting it:
// the wait ends on the (empty) work posted to it.
VDEXTENSIONS_API void endWait(foundation::WorkerThread& thread);

// Waits on `cv` (`lock` held on entry and exit) until `done` holds, with no
// period: whoever changes what `done` reads notifies `cv`. On a worker an
// interruption ends the wait with foundation::WorkerInterrupted, as the
// interrupt notifies `cv` under `lock`'s mutex.
VDEXTENSIONS_API void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                const std::function<bool()>& done);

// A hook that a test sets to hold a backup thread at a chosen path. While
// none is set, calling it costs one atomic load.
class VDEXTENSIONS_API PathHook {
 public:
  void set(std::function<void(const std::wstring& path)> hook) EXCLUDES(lock_);
  // Calls the hook outside the lock: it may block.
  void call(const std::wstring& path) EXCLUDES(lock_);

 private:
  std::atomic<bool> set_{false};
  locking::Mutex lock_;
  std::function<void(const std::wstring& path)> hook_ GUARDED_BY(lock_);
};

}  // namespace backupthread
