// Threads of the backup: a thin layer over the foundation's worker thread
// (foundation/WorkerThread.h) that adds the backup's interruption. The owner
// interrupts a thread, which ends its next wait or interruption point with
// BackupInterrupted (the body lets it through and the thread ends), and
// stops and joins it before it goes; no thread is ever left detached. Waits
// go through the replaceable clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "extensions/VDExtensionsExport.h"
#include "foundation/WorkerThread.h"

namespace backupthread {

// Thrown at a wait or interruption point of an interrupted thread; the same
// exception ends the worker when its owner stops it.
using BackupInterrupted = foundation::WorkerInterrupted;

class VDEXTENSIONS_API InterruptibleThread {
 public:
  InterruptibleThread() = default;
  // Interrupts and joins a thread that still runs. The owner never destroys
  // it from the thread itself.
  ~InterruptibleThread();
  InterruptibleThread(const InterruptibleThread&) = delete;
  InterruptibleThread& operator=(const InterruptibleThread&) = delete;

  // Starts `body` on a new thread; a thread started before must have ended
  // (join it first).
  void start(std::function<void()> body);
  // Makes the thread's next wait or interruption point throw.
  void interrupt();
  // Ends the thread's current or next wait early, without interrupting it.
  void wake();
  // Waits for the body to end, then joins the thread; nothing when called
  // on the thread itself.
  void join();
  bool joinable();
  // True on the thread itself.
  bool onThread() const { return worker_.onWorker(); }

  // The thread's side (through the free functions below).
  void interruptionPoint();
  void sleep(uint32_t ms, const std::function<bool()>& until);
  bool interruptRequested() const { return interrupted_.load(); }
  // Sets (null: clears) what interrupt() runs after it raised the flag; a
  // clear returns once no run of the old one is going on. Never called with
  // a lock held that `notice` takes.
  void setInterruptNotice(std::function<void()> notice);

 private:
  foundation::WorkerThread worker_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> woken_{false};
  std::mutex noticeLock_;  // held while the notice runs
  std::function<void()> notice_;
  // The body's end, which join() waits for before it stops the worker.
  std::mutex endLock_;
  std::condition_variable ended_;
  bool started_ = false;  // under endLock_
  bool running_ = false;  // under endLock_
};

// Throws BackupInterrupted when the calling thread was interrupted.
VDEXTENSIONS_API void interruptionPoint();

// Waits `ms` milliseconds of the clock; an interruption ends it early with
// BackupInterrupted, a wake() of the thread ends it early normally. On a
// thread that is not a backup thread it just sleeps.
VDEXTENSIONS_API void sleepMs(uint32_t ms);

// Waits like sleepMs, and also ends once `until` holds. `until` is read
// under the worker's lock: whoever changes what it reads calls wake() of the
// thread afterwards, and the change is never missed. On a thread that is not
// a backup thread it sleeps `ms` unless `until` already holds.
VDEXTENSIONS_API void sleepMs(uint32_t ms, const std::function<bool()>& until);

// Waits on `cv` (`lock` held on entry and exit) until `done` holds, with no
// period: whoever changes what `done` reads notifies `cv`. On a backup
// thread an interruption ends the wait with BackupInterrupted, as the
// interrupt notifies `cv` under `lock`'s mutex.
VDEXTENSIONS_API void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                const std::function<bool()>& done);

// A hook that a test sets to hold a backup thread at a chosen path. While
// none is set, calling it costs one atomic load.
class VDEXTENSIONS_API PathHook {
 public:
  void set(std::function<void(const std::wstring& path)> hook);
  // Calls the hook outside the lock: it may block.
  void call(const std::wstring& path);

 private:
  std::atomic<bool> set_{false};
  std::mutex lock_;
  std::function<void(const std::wstring& path)> hook_;
};

}  // namespace backupthread
