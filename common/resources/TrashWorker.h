#pragma once
// One background worker of the trash manager: a foundation worker thread,
// and the stop request that its interruption points and its waits see. The
// owner interrupts it and joins it; a worker never joins itself.
#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/WorkerThread.h"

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
  // Does not wait, so that several workers can be asked first and joined
  // after.
  void interrupt();
  // Waits for the thread to end (nothing when none runs, or when called on
  // the worker's own thread).
  void join();
  // True once interrupt() was called.
  bool interrupted() const { return stop_.load(); }
  // Waits `ms` milliseconds of the clock; false when interrupted (at once or
  // during the wait).
  bool sleep(uint32_t ms);
  // True once the body has returned.
  bool finished() const { return finished_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  foundation::WorkerThread thread_;
};
