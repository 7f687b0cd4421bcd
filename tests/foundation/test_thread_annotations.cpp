// Tests of the annotated mutexes and their scoped locks: when each of them
// holds the mutex, including a stretch given back inside a held lock that an
// exception leaves, a condition-variable wait through the scoped lock, and
// the shared mutex's readers beside each other but not beside a writer.
// Whether the mutex is held is asked from another thread (a try_lock by its
// owner would be undefined).

#include "foundation/ThreadAnnotations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

// True when another thread cannot take the mutex now.
bool heldElsewhere(locking::Mutex& mutex) {
  return std::async(std::launch::async, [&mutex] {
           if (!mutex.native().try_lock()) return true;
           mutex.native().unlock();
           return false;
         }).get();
}

TEST(ThreadAnnotationsTest, ScopedLocksHoldTheMutexExactlyWhileTheySay) {
  locking::Mutex mutex;
  {
    locking::MutexLock guard(mutex);
    EXPECT_TRUE(heldElsewhere(mutex));
    guard.unlock();
    EXPECT_FALSE(heldElsewhere(mutex));
    guard.lock();
    EXPECT_TRUE(heldElsewhere(mutex));
    {
      locking::MutexUnlock unlocked(mutex);
      EXPECT_FALSE(heldElsewhere(mutex));
    }
    EXPECT_TRUE(heldElsewhere(mutex));
    // An exception that leaves the given-back stretch finds the mutex held
    // again, for the outer guard to give back once.
    EXPECT_THROW(
        {
          locking::MutexUnlock unlocked(mutex);
          throw std::runtime_error("stop");
        },
        std::runtime_error);
    EXPECT_TRUE(heldElsewhere(mutex));
  }
  EXPECT_FALSE(heldElsewhere(mutex));
}

TEST(ThreadAnnotationsTest, ConditionWaitThroughTheScopedLock) {
  locking::Mutex mutex;
  std::condition_variable ready;
  bool flag = false;  // under mutex
  std::thread setter([&] {
    locking::MutexLock guard(mutex);
    flag = true;
    ready.notify_all();
  });
  {
    locking::MutexLock guard(mutex);
    EXPECT_TRUE(ready.wait_for(guard.unique(), std::chrono::seconds(30), [&] {
      mutex.assertHeld();
      return flag;
    }));
  }
  setter.join();
}

TEST(ThreadAnnotationsTest, ReadersShareTheSharedMutexAndAWriterHoldsItAlone) {
  locking::SharedMutex mutex;
  auto fromElsewhere = [&mutex](bool exclusive) {
    return std::async(std::launch::async, [&mutex, exclusive] {
             if (exclusive) {
               if (!mutex.native().try_lock()) return false;
               mutex.native().unlock();
             } else {
               if (!mutex.native().try_lock_shared()) return false;
               mutex.native().unlock_shared();
             }
             return true;
           }).get();
  };
  {
    locking::ReaderLock reader(mutex);
    EXPECT_TRUE(fromElsewhere(false));
    EXPECT_FALSE(fromElsewhere(true));
  }
  {
    locking::WriterLock writer(mutex);
    EXPECT_FALSE(fromElsewhere(false));
    EXPECT_FALSE(fromElsewhere(true));
  }
  EXPECT_TRUE(fromElsewhere(true));
}

}  // namespace
