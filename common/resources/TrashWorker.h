#pragma once
// One background worker of the trash manager: a thread, and the stop request
// that its interruption points and its waits see. The owner interrupts it and
// joins it; a worker never joins itself.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class TrashWorker {
 public:
  TrashWorker() = default;
  // Interrupts the worker and waits for it.
  ~TrashWorker();
  TrashWorker(const TrashWorker&) = delete;
  TrashWorker& operator=(const TrashWorker&) = delete;

  // Runs `body` on a new thread; `body` receives this worker for its
  // interruption points and waits.
  void start(std::function<void(TrashWorker&)> body);
  // Asks the worker to stop: its next interruption point or wait ends it.
  void interrupt();
  // Waits for the thread to end (nothing when none runs, or when called on
  // the worker's own thread).
  void join();

  // True once interrupt() was called.
  bool interrupted();
  // Waits `ms` milliseconds of the clock; false when interrupted (at once or
  // during the wait).
  bool sleep(uint32_t ms);
  // True once the body has returned.
  bool finished() const { return finished_.load(); }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> finished_{false};
};
