// Helpers of the RPC tests: free ports, the program as a child process with
// its own program folder, and Thrift clients of both services.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "rpchelpers/RpcPoolServer.h"
#include "tests/support/TestSupport.h"

namespace rpctest {

// A loopback port the kernel gave out just now (bound to port 0 and read
// back). It is free only until some other program binds it: a test that
// hands it to a program it starts must start again on another port when the
// program says that it could not bind it (see startOnUiPort). A server of
// this process binds port 0 itself instead.
int freePort();

// The local port of socket `fd`; 0 when it has none.
int localPort(int fd);

// A loopback port the kernel gave out, kept bound (with SO_REUSEADDR, never
// listening) for as long as this object lives. The program's RPC servers bind
// with SO_REUSEADDR too, so they can listen on it; other programs can neither
// bind it nor get it for an outgoing connection. A test that hands a port to
// the program it starts holds it this way, so that the port stays its own.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  // Lets the held port go and holds a new one; returns its number.
  int renew();
  int port() const { return port_; }

 private:
  void release();
  int fd_ = -1;
  int port_ = 0;
};

// The port `server` listens on once its serve() (on another thread) has
// bound it: servers of the tests are made for port 0, so the system picks a
// port that is free. 0 when it does not listen within the wait.
int listeningPort(const RpcPoolServer& server);

// True when process `pid` holds a socket listening on TCP port `port` (IPv4).
bool listensOn(pid_t pid, int port);

// True when a process that runs with this process's VENDREL_EVENT_PREFIX (a
// program this test started, also one that went on in the background)
// listens on TCP port `port`; another program on the port does not count.
bool ownProgramListensOn(int port);

// True when something accepts connections on 127.0.0.1:port.
bool portAccepts(int port);

// How long a test waits for the program to start serving or to stop. The
// sanitized program does either in a second or two alone; a loaded machine
// running the suite in parallel stretches that to well over 30 s.
constexpr int kProgramWaitSeconds = 120;

// Waits until the started program accepts connections on 127.0.0.1:port.
bool programServes(int port);

// A socket listening on 127.0.0.1:port (0: a port the kernel chooses, see
// localPort), so that no server can bind the port while it is open; -1 when
// the port cannot be taken. The caller closes it.
int listenOnLoopback(int port);

// How often `part` stands in `text` (overlapping places count).
size_t occurrences(const std::string& text, const std::string& part);

// Copies the shipped files of the build's program folder (log4cpp.conf,
// Config.ini, Language\*) into `programDir`.
void copyProgramFiles(const std::string& programDir);

// A private name prefix for the single-instance event of one test.
std::string uniqueEventPrefix();

// A process of the program, its standard output read through a pipe.
class ProgramProcess {
 public:
  ~ProgramProcess();
  // Starts VendrelTransBoost with `args`; its standard error goes to the
  // file `errorsFile` when one is given (else it is this process's).
  bool start(const std::vector<std::string>& args, const std::string& errorsFile = std::string());
  // Waits for the exit; returns the exit code (-1 when it did not exit
  // normally or did not end within the timeout; it is then killed).
  int waitExit(int timeoutSeconds = kProgramWaitSeconds);
  // Everything the process wrote so far (reads until EOF after waitExit).
  std::string output();
  // Reads output until `text` appears or the timeout passes.
  bool waitForOutput(const std::string& text, int timeoutSeconds = kProgramWaitSeconds);
  void signal(int sig);
  pid_t pid() const { return pid_; }

  // A command the program is started under (its words before the program's
  // path, e.g. a shell that prepares a mount namespace and execs "$0"),
  // looked up in PATH. Empty: the program is started directly.
  std::vector<std::string> wrapper;

 private:
  void drain(int timeoutMs);
  pid_t pid_ = -1;
  int out_ = -1;
  std::string collected_;
};

// Starts the program with `args` and waits until it listens on the UI port
// `uiPort` itself (its own socket, not another process's). When another
// program took the port between its choice and the program's bind, the
// program logs "Could not bind" in `log` and ends: it is started again on a
// new port, which goes to `uiPort` and VENDREL_UI_PORT. Its standard error
// goes to `errorsFile` when one is given. False when it never serves.
bool startOnUiPort(ProgramProcess& program, const std::vector<std::string>& args, const std::string& log,
                   int& uiPort, const std::string& errorsFile = std::string());

// Runs the program once to its end; returns its exit code and output.
int runProgram(const std::vector<std::string>& args, std::string& output);
// The same, with what it wrote to standard error in `errors`.
int runProgram(const std::vector<std::string>& args, std::string& output, std::string& errors);

// A connected client of either service.
template <class Client>
struct Connected {
  std::shared_ptr<apache::thrift::transport::TSocket> socket;
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::shared_ptr<apache::thrift::protocol::TBinaryProtocol> protocol;
  std::unique_ptr<Client> client;

  explicit Connected(int port) {
    socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
    socket->setRecvTimeout(20000);
    transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
    protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport);
    client.reset(new Client(protocol));
    transport->open();
  }
  Client* operator->() { return client.get(); }
};

}  // namespace rpctest
