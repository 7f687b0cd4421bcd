// The helper threads that share a caller's loop of steps.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "platform/HelperThreads.h"

namespace {

struct Slots {
  std::unique_ptr<std::atomic<int>[]> runs;
};

void countRun(size_t i, void* context) { static_cast<Slots*>(context)->runs[i].fetch_add(1); }

void runALoopOf(size_t count, size_t share) {
  Slots slots{std::unique_ptr<std::atomic<int>[]>(new std::atomic<int>[count])};
  for (size_t i = 0; i < count; ++i) slots.runs[i] = 0;
  platform::forEachOnHelpers(count, share, countRun, &slots);
}

// Every step of every loop runs once and has run when the call returns,
// while several callers (one of them gets the helpers, the others run their
// steps themselves) and loops of every length, below the threshold and
// around the share a participant takes, come one after the other.
TEST(HelperThreads, EveryStepRunsOnceBeforeTheCallReturnsWhateverTheCallers) {
  const size_t counts[] = {0, 1, 7, 8, 9, 31, 32, 33, 100, 1000};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        for (size_t count : counts) {
          Slots slots{std::unique_ptr<std::atomic<int>[]>(new std::atomic<int>[count + 1])};
          for (size_t i = 0; i <= count; ++i) slots.runs[i] = 0;
          platform::forEachOnHelpers(count, 32, countRun, &slots);
          for (size_t i = 0; i < count; ++i) {
            if (slots.runs[i].load() != 1) wrong.fetch_add(1);
          }
          if (slots.runs[count].load() != 0) wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
}

struct Order {
  std::thread::id caller;
  std::atomic<size_t> next{0};
  std::atomic<int> wrong{0};
};

void checkOrder(size_t i, void* context) {
  Order& order = *static_cast<Order*>(context);
  if (std::this_thread::get_id() != order.caller || order.next.fetch_add(1) != i) order.wrong.fetch_add(1);
}

// A helper is woken only for a whole share of steps beyond the caller's
// own: a loop shorter than two shares runs on the calling thread alone, in
// order, also while the helpers are idle and ready (a loop before it used
// them).
TEST(HelperThreads, ALoopOfLessThanTwoSharesRunsOnTheCallerInOrder) {
  runALoopOf(1000, 32);
  for (size_t count : {size_t{40}, size_t{255}}) {
    Order order;
    order.caller = std::this_thread::get_id();
    platform::forEachOnHelpers(count, 128, checkOrder, &order);
    EXPECT_EQ(order.next.load(), count);
    EXPECT_EQ(order.wrong.load(), 0) << count << " steps";
  }
}

// Set in a forked child: the sanitizer's leak check at its exit takes every
// lock of the allocator, one of which a thread of the parent (a helper that
// was starting) may have held at the fork, and would wait for ever. What the
// child shows is its way out, not its leaks; the parent keeps the check.
std::atomic<bool> leakCheckOff{false};

// Runs `body` in a forked child that then leaves through exit(), which
// stops the child's helpers; returns the child's wait status.
template <class Body>
int statusOfAChildThatExits(Body body) {
  const pid_t child = fork();
  if (child == 0) {
    leakCheckOff.store(true);
    body();
    std::exit(0);
  }
  int status = -1;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return status;
}

void runALoop() { runALoopOf(1000, 32); }

// The helpers have an owner: a process that used them ends through exit()
// with its helpers stopped and joined, and so does a child forked from it,
// which has none of them to stop; the helpers of the child's own making are.
TEST(HelperThreads, AProcessThatUsedTheHelpersEndsThroughExit) {
  EXPECT_EQ(0, statusOfAChildThatExits([] { runALoop(); }));
  runALoop();
#if defined(__SANITIZE_ADDRESS__)
  // This AddressSanitizer takes no lock of its allocator around a fork: a
  // child forked while a helper of the parent was inside the allocator
  // waits for ever on its first allocation. The forked child's exit is
  // shown by the other builds (ThreadSanitizer's and a plain one).
  GTEST_SKIP() << "a fork beside running threads is not safe under this AddressSanitizer";
#else
  EXPECT_EQ(0, statusOfAChildThatExits([] { runALoop(); }));
#endif
}

}  // namespace

// Asked by the leak checker at exit (when the tests run with it).
extern "C" int __lsan_is_turned_off() { return leakCheckOff.load() ? 1 : 0; }
