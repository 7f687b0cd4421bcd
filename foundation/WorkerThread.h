// The service's one model of a long-lived worker thread: a thread that runs a
// loop of work and waits, and a queue of tasks other threads post to it.
//
// A wait on the worker ends when a task is posted (the task runs on the
// worker before the wait returns), when the owner stops the thread (the wait
// throws WorkerInterrupted, which the body lets through and the thread
// catches), when an optional condition holds, or when the time has passed on
// the replaceable clock (platform/Clock.h), so tests move time instead of
// waiting. Callers change state by posting work rather than by setting flags
// a sleeping loop polls.
//
// The owner stops and joins the thread (the destructor does it too); a stop
// asked from the worker itself only raises the flag, and the body ends at its
// next wait or checkpoint. Tasks still queued when the thread ends are
// dropped unrun (their captures are destroyed).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <thread>

namespace foundation {

// Thrown at a wait or checkpoint of a worker that has been asked to stop.
struct WorkerInterrupted {};

class WorkerThread {
 public:
  using Task = std::function<void()>;

  WorkerThread() = default;
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts `body` on a new thread, after stopping and joining a previous
  // one. The body returns, or ends by letting WorkerInterrupted through.
  void start(std::function<void()> body);

  // Starts a thread whose only work is the posted tasks. Its wait for them
  // is not a wait on the clock; a task may wait on the worker itself.
  void start();

  // Queues `task` for the worker and wakes it. False (and the task dropped)
  // when no thread runs or a stop was asked.
  bool post(Task task);

  // Asks the thread to stop and joins it; from the worker itself it only
  // raises the flag.
  void stop();

  bool stopping();

  // True on the worker thread itself.
  bool onWorker() const;

  // Throws WorkerInterrupted once a stop was asked.
  void checkpoint();

  // Waits `ms` milliseconds of the clock; ends early once a posted task ran
  // or `until` holds (`until` is read under the worker's lock, so a change
  // followed by wake() is never missed). Throws WorkerInterrupted on a stop.
  // Call it only from the worker.
  void sleep(uint32_t ms);
  void sleep(uint32_t ms, const std::function<bool()>& until);

  // Makes a waiting worker look at its `until` condition again.
  void wake();

 private:
  // Runs the queued tasks without the lock; true when any ran.
  bool runPosted(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable signal_;
  // Written under the lock; read without it by checkpoint, which long loops
  // call for every item.
  std::atomic<bool> stopping_{false};
  bool running_ = false;
  std::deque<Task> posted_;
  // The running worker's id, set by the worker itself before its body and
  // cleared after it, so that any thread may ask onWorker() while the
  // owner is still storing thread_.
  std::atomic<std::thread::id> workerId_{};
  std::thread thread_;
};

}  // namespace foundation
