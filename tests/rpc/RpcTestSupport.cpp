/*
 * Starts the real program as a child process, collects its output and finds out when it serves.
 * Standard output comes back through a pipe that has to be drained while waiting, since a full
 * pipe would block the child. Readiness is judged from the kernel's socket table, which ties a
 * listening port to a process, or by a plain connection where the owner does not matter. Ports are
 * either held by a bound socket or merely found free, and in the second case startOnUiPort()
 * retries when another program was faster.
 */
#include "tests/rpc/RpcTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <chrono>
#include <filesystem>

extern char** environ;

namespace rpctest {

// Binding to port 0 lets the kernel choose. The socket is closed before the number is returned, so
// another program can take the port in the meantime, and callers must cope with that. Returns 0 on
// failure.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  const int port = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? localPort(fd) : 0;
  if (fd >= 0) ::close(fd);
  return port;
}

HeldPort::HeldPort() { renew(); }

HeldPort::~HeldPort() { release(); }

void HeldPort::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  port_ = 0;
}

int HeldPort::renew() {
  release();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return 0;
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The option has to be set before the bind. The socket is bound but does not listen, and on
  // Linux another socket that also sets SO_REUSEADDR can then bind the same port and listen on it
  // while this one keeps it reserved.
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    release();
    return 0;
  }
  port_ = localPort(fd_);
  return port_;
}

int localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return 0;
  return ntohs(addr.sin_port);
}

int listeningPort(const RpcPoolServer& server) {
  // The outcome of the wait is not checked: after a timeout the port is still 0, and that is what
  // the caller gets.
  vendrel::test::waitUntil([&] { return server.port() != 0; }, std::chrono::seconds(kProgramWaitSeconds));
  return server.port();
}

namespace {

// The inodes of the sockets listening on TCP port `port` (IPv4), from the
// kernel's table.
std::set<std::string> listeningInodes(int port) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  char wanted[8];
  // The table writes ports as four upper-case hex digits after a colon, so 8080 is looked for as
  // ":1F90".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State 0A is LISTEN. The local address looks like "0100007F:1F90", and comparing its last
    // five characters ignores which address the socket is bound to.
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) inodes.insert(inode);
  }
  return inodes;
}

// Whether process `pid` holds one of the sockets `inodes`.
bool holdsOneOf(const std::string& pid, const std::set<std::string>& inodes) {
  std::error_code error;
  const std::string folder = "/proc/" + pid + "/fd";
  // Processes and descriptors can vanish during the walk. The error codes turn that into "not
  // found" where the throwing overloads would end the test.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
    // The link of a socket reads "socket:[12345]". Dropping the 8 characters in front and the
    // bracket at the end leaves 14 - 9 = 5 characters, the inode "12345".
    if (target.compare(0, 8, "socket:[") == 0 && inodes.count(target.substr(8, target.size() - 9)) != 0) return true;
  }
  return false;
}

}  // namespace

bool listensOn(pid_t pid, int port) {
  const std::set<std::string> inodes = listeningInodes(port);
  return !inodes.empty() && holdsOneOf(std::to_string(pid), inodes);
}

// Finds the program without knowing its pid: some process must hold the listening socket and carry
// this test's event prefix in its environment. Programs of tests running in parallel have other
// prefixes and do not count.
bool ownProgramListensOn(int port) {
  const std::set<std::string> inodes = listeningInodes(port);
  if (inodes.empty()) return false;
  const char* prefix = std::getenv("VENDREL_EVENT_PREFIX");
  const std::string entry = std::string("VENDREL_EVENT_PREFIX=") + (prefix != nullptr ? prefix : "");
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || !holdsOneOf(pid, inodes)) continue;
    std::ifstream environment("/proc/" + pid + "/environ", std::ios::binary);
    std::string variable;
    // The entries of environ are separated by NULs. Comparing whole entries keeps the prefix
    // "test7-1-" from matching "test7-12-".
    while (std::getline(environment, variable, '\0')) {
      if (variable == entry) return true;
    }
  }
  return false;
}

// Makes a real connection and closes it at once, which the server notices. It does not tell whose
// server answered; listensOn() does, without connecting.
bool portAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool programServes(int port) {
  return vendrel::test::waitUntil([port] { return portAccepts(port); }, std::chrono::seconds(kProgramWaitSeconds));
}

int listenOnLoopback(int port) {
  // Not inherited: the programs the test starts must not hold the port too.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search resumes one character further on, so overlapping matches count: "aa" occurs twice
  // in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

void copyProgramFiles(const std::string& programDir) {
  namespace fs = std::filesystem;
  const fs::path bin(VENDREL_TEST_PROGRAM_DIR);
  for (const char* f : {"log4cpp.conf", "Config.ini"}) {
    // The two settings files are optional, but the Language folder is not: copying it throws when
    // it is missing.
    if (fs::exists(bin / f)) fs::copy_file(bin / f, fs::path(programDir) / f, fs::copy_options::overwrite_existing);
  }
  fs::copy(bin / "Language", fs::path(programDir) / "Language",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

std::string uniqueEventPrefix() {
  // The pid separates test processes running at the same time, the counter the fixtures within one
  // process.
  static std::atomic<int> counter{0};
  return "test" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-";
}

ProgramProcess::~ProgramProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

bool ProgramProcess::start(const std::vector<std::string>& args, const std::string& errorsFile) {
  int fds[2];
  // Both pipe ends close on exec, so other programs started meanwhile do not inherit them. The
  // copy that dup2 makes as descriptor 1 lacks that flag and is the one the child keeps.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (!errorsFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::string program = std::string(VENDREL_TEST_PROGRAM_DIR) + "/VendrelTransBoost";
  std::vector<char*> argv;
  // argv points into the strings of `wrapper`, `program` and `args`, which must stay unchanged
  // until the spawn. With a wrapper, the program's path becomes its first argument after the
  // wrapper's own, and the wrapper is searched for in PATH.
  for (const std::string& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = wrapper.empty() ? posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ)
                           : posix_spawnp(&pid_, wrapper[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    pid_ = -1;
    return false;
  }
  // A start after an earlier run of the same object reads the new output.
  if (out_ >= 0) ::close(out_);
  collected_.clear();
  out_ = fds[0];
  return true;
}

void ProgramProcess::drain(int timeoutMs) {
  if (out_ < 0) return;
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return;
  char buffer[4096];
  // Zero bytes mean that the last write end is closed. That can only happen because start() closed
  // the parent's copy. The pipe is then closed here, and out_ = -1 tells the other methods that no
  // more will come.
  ssize_t got = ::read(out_, buffer, sizeof buffer);
  if (got > 0) {
    collected_.append(buffer, static_cast<size_t>(got));
  } else {
    ::close(out_);
    out_ = -1;
  }
}

bool ProgramProcess::waitForOutput(const std::string& text, int timeoutSeconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  // The search runs over everything collected so far, so a text split between two reads is found,
  // as is one that arrived just before the pipe ended.
  while (collected_.find(text) == std::string::npos) {
    if (out_ < 0 || std::chrono::steady_clock::now() > end) return false;
    drain(200);
  }
  return true;
}

// After waitExit() has cleared pid_, this reads to the end of the pipe. While the program still
// runs it takes just what is waiting, at most one buffer.
std::string ProgramProcess::output() {
  while (out_ >= 0 && pid_ < 0) drain(1000);
  drain(0);
  return collected_;
}

int ProgramProcess::waitExit(int timeoutSeconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    // Draining doubles as the pause between polls and keeps a talkative child from blocking on a
    // full pipe, in which case it would never exit.
    drain(100);
  }
  pid_ = -1;
  // Death by a signal gives -1, the same as a timeout.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ProgramProcess::signal(int sig) {
  // The guard matters: after an exit pid_ is -1, and kill(-1) would signal every process the user
  // may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

bool startOnUiPort(ProgramProcess& program, const std::vector<std::string>& args, const std::string& log,
                   int& uiPort, const std::string& errorsFile) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The log keeps messages of earlier runs, so only a rise in the count shows a new failure:
    // with one old message, this start has failed once there are two.
    const size_t failedBefore = occurrences(vendrel::test::readFile(log), "Could not bind");
    if (!program.start(args, errorsFile)) return false;
    bool failed = false;
    const bool settled = vendrel::test::waitUntil(
        [&] {
          failed = occurrences(vendrel::test::readFile(log), "Could not bind") > failedBefore;
          return failed || listensOn(program.pid(), uiPort);
        },
        std::chrono::seconds(kProgramWaitSeconds));
    if (!settled) return false;
    if (!failed) return true;
    // The program ends by itself; a "stop" makes sure of it.
    std::string out;
    runProgram({"stop"}, out);
    program.waitExit();
    uiPort = freePort();
    ::setenv("VENDREL_UI_PORT", std::to_string(uiPort).c_str(), 1);
  }
  return false;
}

int runProgram(const std::vector<std::string>& args, std::string& output) {
  ProgramProcess p;
  if (!p.start(args)) return -1;
  int rc = p.waitExit();
  // Taken after waitExit(), so that output() reads the pipe to its end and no late text is lost.
  output = p.output();
  return rc;
}

int runProgram(const std::vector<std::string>& args, std::string& output, std::string& errors) {
  vendrel::test::TempDir folder;
  const std::string file = folder.file("stderr.txt");
  ProgramProcess p;
  if (!p.start(args, file)) return -1;
  int rc = p.waitExit();
  output = p.output();
  // Must be read before `folder` goes out of scope, as the file lies in that temporary folder.
  errors = vendrel::test::readFile(file);
  return rc;
}

}  // namespace rpctest
