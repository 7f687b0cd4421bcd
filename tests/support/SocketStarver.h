#pragma once
// A descriptor shortage that a test can start and end: the socket() calls of
// chosen threads fail with EMFILE, as in a process without a free
// descriptor, until the test lets them through again. Only socket() of
// those threads is touched (a seccomp filter whose answers a supervisor
// thread gives), so the test's own descriptors, the other threads and the
// sanitizers' probes, which need descriptors, go on as before.
#include <atomic>
#include <functional>
#include <thread>

namespace vendrel {
namespace test {

class SocketStarver {
 public:
  SocketStarver();
  // Ends the supervision. The enrolled threads must have ended before: a
  // socket() of theirs fails with ENOSYS afterwards.
  ~SocketStarver();
  SocketStarver(const SocketStarver&) = delete;
  SocketStarver& operator=(const SocketStarver&) = delete;

  // Runs `start` on a thread of its own whose socket() calls, and those of
  // every thread it starts, go through this starver; they fail until
  // release(). Returns when `start` has returned; false, with nothing run,
  // where the system refuses such a filter. Once per starver.
  bool runEnrolled(const std::function<void()>& start);

  // From now on the enrolled threads' socket() calls succeed.
  void release() { starving_ = false; }

  // The socket() calls refused so far.
  int refused() const { return refused_; }

 private:
  void supervise();

  int listener_ = -1;  // the filter's notifications
  int stopEvent_ = -1;  // an eventfd that ends supervise()
  std::atomic<bool> starving_{true};
  std::atomic<int> refused_{0};
  std::thread supervisor_;
};

}  // namespace test
}  // namespace vendrel
