#include "platform/NamedEvent.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/Text.h"

namespace platform {

namespace {

constexpr char kRequest[] = "set\n";
constexpr char kAnswer[] = "ok\n";
// Connections that have not sent their request yet; the oldest goes first
// when more arrive.
constexpr size_t kMaxPending = 16;
// How long an opener waits for the owner to answer its request.
constexpr int kAnswerTimeoutSeconds = 10;

// The descriptor that the signal handler writes to, and the handlers that
// were installed before.
std::atomic<int> g_signalFd{-1};
struct SavedHandler {
  int signal;
  struct sigaction action;
};
std::vector<SavedHandler>& savedHandlers() {
  static std::vector<SavedHandler> saved;
  return saved;
}

extern "C" void namedEventSignalHandler(int) {
  int saved = errno;
  int fd = g_signalFd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
  }
  errno = saved;
}

std::string sanitize(const std::string& text) {
  std::string out;
  for (char c : text) out += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
  return out;
}

// Fills the abstract address of the event; returns its length.
socklen_t eventAddress(const std::wstring& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string abstractName = namedEventSocketName(name);
  size_t room = sizeof(addr.sun_path) - 1;
  if (abstractName.size() > room) abstractName.resize(room);
  std::memcpy(addr.sun_path + 1, abstractName.data(), abstractName.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size());
}

// True when the peer of a connected Unix socket runs under our uid. On the
// connecting side the peer is the listener: its credentials are those it
// had when it called listen().
bool peerIsOwnUser(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Who holds the name of `addr` (already found taken): ERROR_ACCESS_DENIED
// when the listener runs under another uid, else ERROR_ALREADY_EXISTS. The
// abstract namespace has no permissions, so any account can bind any name;
// such a listener is never taken for our own event.
DWORD holderError(const sockaddr_un& addr, socklen_t len) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ERROR_ALREADY_EXISTS;
  DWORD error = ERROR_ALREADY_EXISTS;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && !peerIsOwnUser(fd)) {
    error = ERROR_ACCESS_DENIED;
  }
  ::close(fd);
  return error;
}

// A new Unix stream socket for the event `name`; -1 with the last error set
// for an empty name or a socket that cannot be made.
int newEventSocket(const std::wstring& name) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) setLastErrorFromErrno(errno);
  return fd;
}

}  // namespace

struct NamedEvent::Pending {
  int fd;
  std::string received;
};

std::string namedEventSocketName(const std::wstring& name) {
  std::string prefix;
  if (const char* p = std::getenv("VENDREL_EVENT_PREFIX")) prefix = sanitize(p);
  return "vendrel-event-" + std::to_string(::geteuid()) + "-" + prefix + sanitize(wideToUtf8(name.data(), name.size()));
}

bool namedEventHolder(const std::wstring& name, uint32_t& uid, int32_t& pid) {
  if (name.empty()) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  socklen_t len = eventAddress(name, addr);
  struct ucred cred;
  socklen_t credLen = sizeof cred;
  bool found = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 &&
               ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0;
  ::close(fd);
  if (found) {
    uid = cred.uid;
    pid = cred.pid;
  }
  return found;
}

NamedEvent::NamedEvent(int fd, int wakeFd, bool owner) : fd_(fd), wakeFd_(wakeFd), owner_(owner) {}

NamedEvent::~NamedEvent() {
  if (signalsInstalled_) {
    for (const SavedHandler& s : savedHandlers()) ::sigaction(s.signal, &s.action, nullptr);
    savedHandlers().clear();
    g_signalFd.store(-1);
  }
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::unique_ptr<NamedEvent> NamedEvent::create(const std::wstring& name) {
  int fd = newEventSocket(name);
  if (fd < 0) return nullptr;
  sockaddr_un addr;
  socklen_t len = eventAddress(name, addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) {
      SetLastError(holderError(addr, len));
    } else {
      setLastErrorFromErrno(err);
    }
    return nullptr;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    setLastErrorFromErrno(errno);
    ::close(fd);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return std::unique_ptr<NamedEvent>(new NamedEvent(fd, wake, true));
}

std::unique_ptr<NamedEvent> NamedEvent::open(const std::wstring& name) {
  int fd = newEventSocket(name);
  if (fd < 0) return nullptr;
  sockaddr_un addr;
  socklen_t len = eventAddress(name, addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    SetLastError(err == ECONNREFUSED || err == ENOENT ? ERROR_FILE_NOT_FOUND : errnoToWin32(err));
    return nullptr;
  }
  if (!peerIsOwnUser(fd)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return std::unique_ptr<NamedEvent>(new NamedEvent(fd, -1, false));
}

bool NamedEvent::set() {
  if (owner_) {
    uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one) && errno != EAGAIN) {
      setLastErrorFromErrno(errno);
      return false;
    }
    return true;
  }
  size_t length = sizeof(kRequest) - 1;
  if (::send(fd_, kRequest, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
    setLastErrorFromErrno(errno);
    return false;
  }
  struct timeval timeout = {kAnswerTimeoutSeconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char answer[8] = {0};
  ssize_t got = ::recv(fd_, answer, sizeof answer - 1, 0);
  if (got <= 0 || std::strncmp(answer, kAnswer, sizeof(kAnswer) - 1) != 0) {
    SetLastError(got < 0 ? errnoToWin32(errno) : ERROR_BROKEN_PIPE);
    return false;
  }
  return true;
}

void NamedEvent::releaseName() {
  if (!owner_ || fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

bool NamedEvent::isSignalled() const {
  if (!owner_) return false;
  if (signalled_) return true;
  // A set() or a signal since the last wait shows in the counter.
  struct pollfd p = {wakeFd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

bool NamedEvent::setOnSignals(std::initializer_list<int> signals) {
  if (!owner_ || g_signalFd.load() >= 0) return false;
  g_signalFd.store(wakeFd_);
  for (int s : signals) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = namedEventSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    SavedHandler saved;
    saved.signal = s;
    if (::sigaction(s, &action, &saved.action) == 0) savedHandlers().push_back(saved);
  }
  signalsInstalled_ = true;
  return true;
}

bool NamedEvent::wait() {
  if (!owner_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  std::vector<Pending> pending;
  auto drop = [&pending](size_t i) {
    ::close(pending[i].fd);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (!signalled_) {
    std::vector<struct pollfd> fds;
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({fd_, POLLIN, 0});
    for (const Pending& p : pending) fds.push_back({p.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      setLastErrorFromErrno(errno);
      for (const Pending& p : pending) ::close(p.fd);
      return false;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      ssize_t ignored = ::read(wakeFd_, &count, sizeof count);
      (void)ignored;
      signalled_ = true;
      break;
    }
    // Requests of the connections already accepted (walked from the end so
    // that removals keep the indexes of the poll set valid).
    for (size_t i = pending.size(); i-- > 0;) {
      short revents = fds[i + 2].revents;
      if (revents == 0) continue;
      char buffer[64];
      ssize_t got = ::recv(pending[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        drop(i);
        continue;
      }
      pending[i].received.append(buffer, static_cast<size_t>(got));
      if (pending[i].received.find(kRequest) != std::string::npos) {
        ::send(pending[i].fd, kAnswer, sizeof(kAnswer) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        signalled_ = true;
        drop(i);
      } else if (pending[i].received.size() > 64) {
        drop(i);
      }
    }
    if (fds[1].revents & POLLIN) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn >= 0) {
        if (!peerIsOwnUser(conn)) {
          ::close(conn);
        } else {
          if (pending.size() >= kMaxPending) drop(0);
          pending.push_back({conn, std::string()});
        }
      }
    }
  }
  for (const Pending& p : pending) ::close(p.fd);
  return true;
}

}  // namespace platform
