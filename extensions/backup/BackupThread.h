// Threads of the backup that their owner can interrupt: an interruption ends
// the thread's next sleep or interruption point with BackupInterrupted, which
// the thread's body catches to end. Sleeps go through the replaceable clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "extensions/VDExtensionsExport.h"
#include "foundation/ThreadAnnotations.h"

namespace backupthread {

// Thrown at a sleep or interruption point of an interrupted thread.
struct BackupInterrupted {};

class VDEXTENSIONS_API InterruptibleThread {
 public:
  InterruptibleThread() = default;
  // Interrupts and joins a thread that still runs (unless it is this thread).
  ~InterruptibleThread();
  InterruptibleThread(const InterruptibleThread&) = delete;
  InterruptibleThread& operator=(const InterruptibleThread&) = delete;

  // Starts `body` on a new thread; a thread started before must be joined.
  void start(std::function<void()> body);
  // Makes the thread's next sleep or interruption point throw.
  void interrupt();
  // Ends the thread's current or next sleep early, without interrupting it.
  void wake();
  // Waits for the thread to end; nothing when called on the thread itself.
  void join();
  bool joinable() const { return thread_.joinable(); }

  // Shared by the thread (its sleeps and interruption points) and its
  // owner (interrupt, wake).
  struct State {
    locking::Mutex lock;
    std::condition_variable cv;  // waits with `lock`
    bool interrupted GUARDED_BY(lock) = false;
    bool woken GUARDED_BY(lock) = false;
  };

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Throws BackupInterrupted when the calling thread was interrupted.
VDEXTENSIONS_API void interruptionPoint();

// Sleeps `ms` milliseconds of the clock; an interruption ends it early with
// BackupInterrupted, a wake() ends it early normally. On a thread that is not
// interruptible it just sleeps.
VDEXTENSIONS_API void sleepMs(uint32_t ms);

}  // namespace backupthread
