#include "extensions/backup/BackupThread.h"

#include <utility>

#include "platform/Clock.h"

namespace backupthread {

namespace {
thread_local InterruptibleThread* tCurrent = nullptr;
}  // namespace

InterruptibleThread::~InterruptibleThread() {
  interrupt();
  worker_.stop();
}

void InterruptibleThread::start(std::function<void()> body) {
  interrupted_ = false;
  woken_ = false;
  {
    std::lock_guard<std::mutex> guard(endLock_);
    started_ = true;
    running_ = true;
  }
  worker_.start([this, body = std::move(body)] {
    tCurrent = this;
    try {
      body();
    } catch (const BackupInterrupted&) {
    }
    tCurrent = nullptr;
    {
      std::lock_guard<std::mutex> guard(endLock_);
      running_ = false;
    }
    ended_.notify_all();
  });
}

void InterruptibleThread::interrupt() {
  interrupted_ = true;
  worker_.wake();
  std::lock_guard<std::mutex> guard(noticeLock_);
  if (notice_) notice_();
}

void InterruptibleThread::setInterruptNotice(std::function<void()> notice) {
  std::lock_guard<std::mutex> guard(noticeLock_);
  notice_ = std::move(notice);
}

void InterruptibleThread::wake() {
  woken_ = true;
  worker_.wake();
}

void InterruptibleThread::join() {
  if (worker_.onWorker()) return;
  {
    std::unique_lock<std::mutex> guard(endLock_);
    ended_.wait(guard, [this] { return !running_; });
    if (!started_) return;
    started_ = false;
  }
  worker_.stop();  // the body has ended: this only joins
}

bool InterruptibleThread::joinable() {
  std::lock_guard<std::mutex> guard(endLock_);
  return started_;
}

void InterruptibleThread::interruptionPoint() {
  if (interrupted_.load()) throw BackupInterrupted();
  worker_.checkpoint();
}

void InterruptibleThread::sleep(uint32_t ms, const std::function<bool()>& until) {
  interruptionPoint();
  worker_.sleep(ms, [this, &until] { return interrupted_.load() || woken_.load() || (until && until()); });
  woken_ = false;
  interruptionPoint();
}

void interruptionPoint() {
  if (InterruptibleThread* current = tCurrent) current->interruptionPoint();
}

void sleepMs(uint32_t ms) { sleepMs(ms, nullptr); }

void sleepMs(uint32_t ms, const std::function<bool()>& until) {
  if (InterruptibleThread* current = tCurrent) {
    current->sleep(ms, until);
    return;
  }
  if (until && until()) return;
  platform::currentClock().sleepMs(ms);
}

void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
  if (done()) return;
  InterruptibleThread* current = tCurrent;
  if (current == nullptr) {
    cv.wait(lock, done);
    return;
  }
  // The notice takes the mutex, so it is set and cleared without it.
  std::mutex& mutex = *lock.mutex();
  struct Notice {
    InterruptibleThread* thread;
    std::unique_lock<std::mutex>& lock;
    ~Notice() {
      const bool held = lock.owns_lock();
      if (held) lock.unlock();
      thread->setInterruptNotice(nullptr);
      if (held) lock.lock();
    }
  };
  lock.unlock();
  current->setInterruptNotice([&cv, &mutex] {
    { std::lock_guard<std::mutex> guard(mutex); }
    cv.notify_all();
  });
  Notice notice{current, lock};
  lock.lock();
  while (!done()) {
    cv.wait(lock, [&] { return done() || current->interruptRequested(); });
    lock.unlock();
    current->interruptionPoint();
    lock.lock();
  }
}

void PathHook::set(std::function<void(const std::wstring& path)> hook) {
  std::lock_guard<std::mutex> guard(lock_);
  set_.store(static_cast<bool>(hook), std::memory_order_release);
  hook_ = std::move(hook);
}

void PathHook::call(const std::wstring& path) {
  if (!set_.load(std::memory_order_acquire)) return;
  std::function<void(const std::wstring& path)> hook;
  {
    std::lock_guard<std::mutex> guard(lock_);
    hook = hook_;
  }
  if (hook) hook(path);
}

}  // namespace backupthread
