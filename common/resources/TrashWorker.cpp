/*
 * Pairs a stop flag with a foundation thread: interrupt sets the flag before waking the thread, so
 * a wait that wakes sees the request and sleep returns false.
 */
#include "common/resources/TrashWorker.h"

TrashWorker::~TrashWorker() {
  interrupt();
  join();
}

void TrashWorker::start(std::function<void(TrashWorker&)> body) {
  thread_.start([this, body] {
    body(*this);
    finished_.store(true);
  });
}

void TrashWorker::interrupt() {
  stop_.store(true);
  thread_.wake();
}

void TrashWorker::join() { thread_.stop(); }

bool TrashWorker::sleep(uint32_t ms) {
  if (stop_.load()) return false;
  try {
    thread_.sleep(ms, [this] { return stop_.load(); });
  } catch (const foundation::WorkerInterrupted&) {
    return false;
  }
  return !stop_.load();
}
