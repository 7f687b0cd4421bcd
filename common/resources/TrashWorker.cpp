#include "common/resources/TrashWorker.h"

#include "platform/Clock.h"

TrashWorker::~TrashWorker() {
  interrupt();
  join();
}

void TrashWorker::start(std::function<void(TrashWorker&)> body) {
  thread_ = std::thread([this, body] {
    body(*this);
    finished_.store(true);
  });
}

void TrashWorker::interrupt() {
  std::lock_guard<std::mutex> guard(mutex_);
  stop_ = true;
  wake_.notify_all();
}

void TrashWorker::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool TrashWorker::interrupted() {
  std::lock_guard<std::mutex> guard(mutex_);
  return stop_;
}

bool TrashWorker::sleep(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !platform::currentClock().waitFor(wake_, lock, ms, [this] { return stop_; });
}
