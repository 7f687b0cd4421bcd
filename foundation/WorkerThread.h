// The service's one model of a long-lived worker thread: a thread that runs a
// loop of work and waits, and a queue of tasks other threads post to it.
//
// A wait on the worker ends when a task is posted (the task runs on the
// worker before the wait returns), when the thread is interrupted (the wait
// throws WorkerInterrupted, which the body lets through and the thread
// catches), when an optional condition holds, or when the time has passed on
// the replaceable clock (platform/Clock.h), so tests move time instead of
// waiting. Callers change state by posting work rather than by setting flags
// a sleeping loop polls.
//
// One flag stops the thread: interrupt() raises it, and the worker's next
// wait or checkpoint throws WorkerInterrupted. The owner stops (interrupts
// and joins) the thread, or joins a body that ends by itself; the destructor
// stops it too. A stop asked from the worker itself only raises the flag,
// and the body ends at its next wait or checkpoint. Tasks still queued when
// the thread ends are dropped unrun (their captures are destroyed).
//
// Threads: start, interrupt, stop, join and post are called by the owner or
// any other thread; sleep, waitOn and checkpoint only by the worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/ThreadAnnotations.h"

namespace foundation {

// Thrown at a wait or checkpoint of a worker that has been interrupted.
struct WorkerInterrupted {};

class WorkerThread {
 public:
  using Task = std::function<void()>;

  WorkerThread() = default;
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // The worker that runs the calling thread; null on any other thread.
  static WorkerThread* current();

  // Starts `body` on a new thread, after stopping and joining a previous
  // one. The body returns, or ends by letting WorkerInterrupted through;
  // any other exception that leaves it ends the thread with a log line
  // naming it.
  void start(std::function<void()> body) EXCLUDES(mutex_, joinLock_);

  // Starts a thread whose only work is the posted tasks. Its wait for them
  // is not a wait on the clock; a task may wait on the worker itself.
  void start() EXCLUDES(mutex_, joinLock_);

  // Queues `task` for the worker and wakes it. False (and the task dropped)
  // when no thread runs or it was interrupted.
  bool post(Task task) EXCLUDES(mutex_);

  // Raises the stop flag without waiting for the thread: its current or
  // next wait or checkpoint throws WorkerInterrupted. Also runs the stop
  // notice (see waitOn).
  void interrupt() EXCLUDES(mutex_, noticeLock_);

  // Interrupts the thread and joins it; from the worker itself it only
  // raises the flag.
  void stop() EXCLUDES(mutex_, noticeLock_, joinLock_);

  // Waits for a body that ends by itself (or was interrupted) and joins the
  // thread, without raising the flag. Nothing when no thread was started or
  // when called on the worker itself.
  void join() EXCLUDES(joinLock_);

  // True once the thread was interrupted (until the next start).
  bool stopping() const;

  // True on the worker thread itself.
  bool onWorker() const;

  // Throws WorkerInterrupted once the thread was interrupted.
  void checkpoint();

  // Waits `ms` milliseconds of the clock; ends early once a posted task ran
  // or `until` holds (`until` is read under the worker's lock, so a change
  // followed by wake() is never missed). Throws WorkerInterrupted on an
  // interruption. Call it only from the worker.
  void sleep(uint32_t ms) EXCLUDES(mutex_);
  void sleep(uint32_t ms, const std::function<bool()>& until) EXCLUDES(mutex_);

  // Waits on another object's condition (`lock` held on entry and exit)
  // until `done` holds, with no period: whoever changes what `done` reads
  // notifies `cv`. It returns with `done` holding under the lock. An interruption ends the wait with WorkerInterrupted: it
  // notifies `cv` under `lock`'s mutex. Call it only from the worker, never
  // with a lock held that interrupt() callers hold.
  void waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const std::function<bool()>& done)
      EXCLUDES(noticeLock_);

  // Makes a waiting worker look at its `until` condition again.
  void wake() EXCLUDES(mutex_);

 private:
  // Runs the queued tasks without the lock; true when any ran.
  bool runPosted() REQUIRES(mutex_);
  // Joins the thread (not from the worker itself).
  void joinThread() EXCLUDES(joinLock_);
  // Sets (null: clears) what interrupt() runs after it raised the flag; a
  // clear returns once no run of the old one is going on.
  void setStopNotice(std::function<void()> notice) EXCLUDES(noticeLock_);

  locking::Mutex mutex_;
  std::condition_variable signal_;
  // The one stop flag. Written under mutex_ (so a waiter never misses it);
  // read without it by checkpoint, which long loops call for every item.
  std::atomic<bool> stopping_{false};
  bool running_ GUARDED_BY(mutex_) = false;
  std::deque<Task> posted_ GUARDED_BY(mutex_);
  // Held while the notice runs, so that a clear waits for a run going on.
  locking::Mutex noticeLock_;
  std::function<void()> stopNotice_ GUARDED_BY(noticeLock_);
  // The running worker's id, set by the worker itself before its body and
  // cleared after it, so that any thread may ask onWorker() while the
  // owner is still storing thread_.
  std::atomic<std::thread::id> workerId_{};
  // Held while thread_ is stored or joined, so that two threads joining at
  // once join it once.
  locking::Mutex joinLock_;
  std::thread thread_ GUARDED_BY(joinLock_);
};

}  // namespace foundation
