/*
 * Makes socket() calls of chosen threads fail on demand through a seccomp filter that turns each
 * one into a notification. runEnrolled() starts a thread that installs the filter on itself, hands
 * the listener descriptor back through a promise and then runs the caller's function. Meanwhile
 * supervise(), on a thread without the filter, answers each notification according to starving_.
 * The destructor wakes that thread through stopEvent_ and joins it before it closes the
 * descriptors they share.
 */
#include "tests/support/SocketStarver.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>

namespace vendrel {
namespace test {

namespace {

// Installs on the calling thread a filter that hands its socket() calls to
// a supervisor. Returns the supervisor's descriptor, or -1.
int installSocketFilter() {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return -1;
#endif
  // The architecture comes first because system call numbers depend on it. A match skips the ALLOW
  // and loads the number; __NR_socket then falls through to USER_NOTIF, and other numbers jump
  // over it to the last ALLOW.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without CAP_SYS_ADMIN the kernel takes a filter only from a thread that has set this.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(
      ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

}  // namespace

SocketStarver::SocketStarver() : stopEvent_(::eventfd(0, EFD_CLOEXEC)) {}

SocketStarver::~SocketStarver() {
  if (supervisor_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stopEvent_, &one, sizeof one);
    supervisor_.join();
  }
  if (listener_ >= 0) ::close(listener_);
  if (stopEvent_ >= 0) ::close(stopEvent_);
}

bool SocketStarver::runEnrolled(const std::function<void()>& start) {
  if (stopEvent_ < 0 || supervisor_.joinable()) return false;
  std::promise<int> installed;
  std::future<int> listener = installed.get_future();
  std::thread enrolled([&] {
    const int fd = installSocketFilter();
    // Must precede start(): runEnrolled() needs the descriptor to launch the supervisor that
    // answers the calls start() makes.
    installed.set_value(fd);
    // A socket() of `start` waits until the supervisor answers it.
    if (fd >= 0) start();
  });
  listener_ = listener.get();
  // The supervisor starts here, outside the filter.
  if (listener_ >= 0) supervisor_ = std::thread([this] { supervise(); });
  enrolled.join();
  return listener_ >= 0;
}

void SocketStarver::supervise() {
  bool listening = true;
  for (;;) {
    pollfd fds[2] = {{stopEvent_, POLLIN, 0}, {listener_, POLLIN, 0}};
    // After a hang-up the listener would make poll() return at once each time, so only stopEvent_
    // is polled from then on.
    if (::poll(fds, listening ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) return;
    if (!listening) continue;
    if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) {
      listening = false;  // every enrolled thread has ended
      continue;
    }
    if ((fds[1].revents & POLLIN) == 0) continue;
    seccomp_notif request;
    // The kernel refuses a receive buffer that is not zeroed.
    std::memset(&request, 0, sizeof request);
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
    seccomp_notif_resp response;
    std::memset(&response, 0, sizeof response);
    response.id = request.id;
    if (starving_) {
      response.error = -EMFILE;
      ++refused_;
    } else {
      // The kernel then carries out the call itself; it demands that `error` and `val` stay zero
      // with this flag.
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    // A caller interrupted meanwhile makes this fail; nothing to answer then.
    (void)::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
}

}  // namespace test
}  // namespace vendrel
