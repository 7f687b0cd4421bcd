// A stoppable worker thread of the transfer engine (the scanner's and the
// scheduler's): its sleeps go through the replaceable clock and end early
// when the owner asks the thread to stop. The owner stops and joins it; a
// stop from the thread itself only raises the flag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/Clock.h"

namespace transferengine {

// Thrown at an interruption point of a thread that has been asked to stop;
// the thread body catches it and ends.
struct ThreadInterrupted {};

class EngineThread {
 public:
  EngineThread() = default;
  ~EngineThread() { stop(); }
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  // Starts `body` on a new thread (after stopping a previous one).
  void start(std::function<void()> body) {
    stop();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = false;
    }
    thread_ = std::thread(std::move(body));
  }

  // Asks the thread to stop and joins it. From the thread itself it only
  // raises the flag.
  void stop() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    signal_.notify_all();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) return;
      thread_.join();
    }
  }

  bool stopping() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stopping_;
  }

  // Interruption point: throws ThreadInterrupted once a stop was asked.
  void checkpoint() {
    if (stopping()) throw ThreadInterrupted();
  }

  // Interruptible sleep of `ms` milliseconds of the clock.
  void sleep(uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (platform::currentClock().waitFor(signal_, lock, ms, [this] { return stopping_; })) {
      throw ThreadInterrupted();
    }
  }

  // The same sleep, which also ends early once `until` holds; `until` is
  // checked under the thread's lock, so a change followed by wake() is
  // never missed.
  void sleep(uint32_t ms, const std::function<bool()>& until) {
    std::unique_lock<std::mutex> lock(mutex_);
    platform::currentClock().waitFor(signal_, lock, ms, [&] { return stopping_ || until(); });
    if (stopping_) throw ThreadInterrupted();
  }

  // Makes a sleeping thread look at its `until` condition again.
  void wake() {
    { std::lock_guard<std::mutex> guard(mutex_); }
    signal_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace transferengine
