// Clang's thread-safety attributes, and a mutex and scoped locks that carry
// them. A member that threads share is declared GUARDED_BY(its lock); a
// function that runs with a lock held says REQUIRES(lock), one that takes
// the lock itself says EXCLUDES(lock). Clang's -Wthread-safety then checks
// every access at compile time; under other compilers the macros expand to
// nothing and the classes are plain wrappers of std::mutex and
// std::unique_lock. The header sits in platform/, the lowest floor, so that
// platform's own locks carry the annotations too; foundation/ThreadAnnotations.h
// includes it for the floors above.
//
// libstdc++'s std::mutex and std::lock_guard carry no attributes, so shared
// members are guarded by a locking::Mutex and locked with a
// locking::MutexLock:
//
//   locking::Mutex lock_;
//   int count_ GUARDED_BY(lock_) = 0;
//
//   void add() EXCLUDES(lock_) {
//     locking::MutexLock guard(lock_);
//     ++count_;
//   }
//
// A condition-variable wait uses the scoped lock's unique_lock; its
// predicate runs with the lock held, which a lambda tells the analysis with
// assertHeld():
//
//   locking::MutexLock guard(lock_);
//   cv_.wait(guard.unique(), [this] { lock_.assertHeld(); return count_ > 0; });
//
// Members that many threads read and few write may be guarded by a
// locking::SharedMutex: a locking::ReaderLock takes it shared for reads, a
// locking::WriterLock exclusively for writes.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VD_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define CAPABILITY(name) VD_THREAD_ANNOTATION(capability(name))
// A class whose objects hold a lock for their lifetime (RAII).
#define SCOPED_CAPABILITY VD_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with the lock held.
#define GUARDED_BY(lock) VD_THREAD_ANNOTATION(guarded_by(lock))
// What the pointer member points to is read and written only with the lock
// held (the pointer itself is not guarded).
#define PT_GUARDED_BY(lock) VD_THREAD_ANNOTATION(pt_guarded_by(lock))
// Lock order: this lock is taken before / after the ones named.
#define ACQUIRED_BEFORE(...) VD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the locks (exclusively / shared).
#define REQUIRES(...) VD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VD_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller does not hold the locks (the function takes them).
#define EXCLUDES(...) VD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes / gives back the locks (no argument: `this`).
#define ACQUIRE(...) VD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The same, shared.
#define ACQUIRE_SHARED(...) VD_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VD_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function takes the lock when it returns `result`.
#define TRY_ACQUIRE(...) VD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function returns only when the lock is held (nothing is checked at
// run time).
#define ASSERT_CAPABILITY(lock) VD_THREAD_ANNOTATION(assert_capability(lock))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(lock) VD_THREAD_ANNOTATION(lock_returned(lock))
// The function is not analysed; for the rare code the analysis cannot
// follow, with a comment saying why.
#define NO_THREAD_SAFETY_ANALYSIS VD_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace locking {

// A std::mutex that the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

  // Tells the analysis that the calling code holds the lock; for the
  // predicates of condition-variable waits, which run under the lock the
  // wait holds. Checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

  // The wrapped mutex, for the std::unique_lock of a MutexLock.
  std::mutex& native() RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex from its construction to its destruction, like
// std::unique_lock: unlock() and lock() give it back and take it again in
// between, and the destructor unlocks only a mutex it still holds.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  // The unique_lock that a std::condition_variable waits with.
  std::unique_lock<std::mutex>& unique() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Gives a held Mutex back from its construction to its destruction, for a
// stretch of work inside a function that runs with the lock held (a call
// that must not be made under the lock). The destructor takes the lock
// again, also when an exception leaves the stretch.
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex& mutex) RELEASE(mutex) : mutex_(mutex) { mutex_.unlock(); }
  ~MutexUnlock() RELEASE() { mutex_.lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex& mutex_;
};

// A std::shared_mutex that the analysis knows as a lock: held exclusively
// by a WriterLock, shared by ReaderLocks.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

  // The wrapped mutex, for tests that look at it from another thread.
  std::shared_mutex& native() RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::shared_mutex mutex_;
};

// Holds a SharedMutex exclusively from its construction to its destruction.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a SharedMutex shared from its construction to its destruction.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~ReaderLock() RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace locking
