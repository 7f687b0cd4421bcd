#include "extensions/backup/BackupThread.h"

#include "platform/Clock.h"

namespace backupthread {

namespace {
thread_local InterruptibleThread::State* tState = nullptr;
}  // namespace

InterruptibleThread::~InterruptibleThread() {
  if (thread_.joinable()) {
    interrupt();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void InterruptibleThread::start(std::function<void()> body) {
  state_ = std::make_shared<State>();
  std::shared_ptr<State> state = state_;
  thread_ = std::thread([state, body]() {
    tState = state.get();
    try {
      body();
    } catch (const BackupInterrupted&) {
    }
    tState = nullptr;
  });
}

void InterruptibleThread::interrupt() {
  std::shared_ptr<State> state = state_;
  if (!state) return;
  {
    locking::MutexLock guard(state->lock);
    state->interrupted = true;
  }
  state->cv.notify_all();
}

void InterruptibleThread::wake() {
  std::shared_ptr<State> state = state_;
  if (!state) return;
  {
    locking::MutexLock guard(state->lock);
    state->woken = true;
  }
  state->cv.notify_all();
}

void InterruptibleThread::join() {
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

void interruptionPoint() {
  InterruptibleThread::State* state = tState;
  if (state == nullptr) return;
  locking::MutexLock guard(state->lock);
  if (state->interrupted) throw BackupInterrupted();
}

void sleepMs(uint32_t ms) {
  InterruptibleThread::State* state = tState;
  if (state == nullptr) {
    platform::currentClock().sleepMs(ms);
    return;
  }
  locking::MutexLock guard(state->lock);
  platform::currentClock().waitFor(state->cv, guard.unique(), ms, [state] {
    state->lock.assertHeld();  // the wait calls its predicate with the lock held
    return state->interrupted || state->woken;
  });
  state->woken = false;
  if (state->interrupted) throw BackupInterrupted();
}

}  // namespace backupthread
