// boost::mutex as a lock that clang's thread-safety analysis knows (see
// ThreadAnnotations.h), for the code whose conditions are boost's: a
// boost::condition_variable waits with the boost::unique_lock of a
// BoostMutexLock.
//
//   locking::BoostMutex m_lock;
//   bool m_ready GUARDED_BY(m_lock) = false;
//
//   locking::BoostMutexLock lock(m_lock);
//   while (!m_ready) m_cond.wait(lock.unique());
#pragma once

#include <boost/thread/mutex.hpp>

#include "foundation/ThreadAnnotations.h"

namespace locking {

class CAPABILITY("mutex") BoostMutex {
 public:
  BoostMutex() = default;
  BoostMutex(const BoostMutex&) = delete;
  BoostMutex& operator=(const BoostMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

  // Tells the analysis that the calling code holds the lock; checks nothing
  // at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

  // The wrapped mutex, for the boost::unique_lock of a BoostMutexLock.
  boost::mutex& native() RETURN_CAPABILITY(this) { return mutex_; }

 private:
  boost::mutex mutex_;
};

// Holds a BoostMutex from its construction to its destruction.
class SCOPED_CAPABILITY BoostMutexLock {
 public:
  explicit BoostMutexLock(BoostMutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~BoostMutexLock() RELEASE() {}
  BoostMutexLock(const BoostMutexLock&) = delete;
  BoostMutexLock& operator=(const BoostMutexLock&) = delete;

  // The unique_lock that a boost::condition_variable waits with.
  boost::unique_lock<boost::mutex>& unique() { return lock_; }

 private:
  boost::unique_lock<boost::mutex> lock_;
};

}  // namespace locking
