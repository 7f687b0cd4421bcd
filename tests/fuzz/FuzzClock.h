// The clock of a fuzz process. Time runs as on the system clock, plus an
// offset: a sleep of the fuzzing thread moves the offset instead of blocking,
// and a timed wait of the fuzzing thread blocks at most kFastWaitMs before it
// moves the offset by the rest and times out. The handler so sees its waits
// end as they would, only sooner; the other threads (the engine, the fake
// server, the workers of the contexts) keep real time, so their idle loops
// do not spin. Every thread sees the moved offset in its ticks and times.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/Clock.h"

namespace fuzzsupport {

class FuzzClock : public platform::Clock {
 public:
  // The longest real wait of the fuzzing thread.
  static constexpr uint32_t kFastWaitMs = 20;

  // Marks the calling thread as the fuzzing thread (or not).
  static void setFastThread(bool fast) { fastThread() = fast; }

  int64_t nowFileTime() override {
    return platform::systemClock().nowFileTime() + static_cast<int64_t>(offsetMs_.load()) * 10000;
  }
  uint64_t tickMs() override { return platform::systemClock().tickMs() + offsetMs_.load(); }

  void sleepMs(uint32_t ms) override {
    if (!fastThread()) return platform::systemClock().sleepMs(ms);
    offsetMs_ += ms;
    std::this_thread::yield();
  }

  bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
               const std::function<bool()>& pred) override {
    if (!fastThread()) return platform::systemClock().waitFor(cv, lock, ms, pred);
    const uint32_t real = std::min(ms, kFastWaitMs);
    if (cv.wait_for(lock, std::chrono::milliseconds(real), pred)) return true;
    offsetMs_ += ms - real;
    return pred();
  }

  // Milliseconds the fuzzing thread skipped so far.
  uint64_t skippedMs() const { return offsetMs_.load(); }

 private:
  static bool& fastThread() {
    static thread_local bool fast = false;
    return fast;
  }
  std::atomic<uint64_t> offsetMs_{0};
};

}  // namespace fuzzsupport
