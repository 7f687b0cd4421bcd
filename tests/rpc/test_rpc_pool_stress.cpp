// The pool server under a mixed load over the loopback: clients calling in a
// loop on kept connections with replies of every size (small, around the
// socket buffers, several MB copied and given up), some of them reading
// slowly, beside clients that come and go and connections that sit idle.
// Some clients send their next call before reading the reply, or while
// the reply is still coming in, or close their side once their call is
// sent; one sends calls of several MB. Every call must be answered; a call
// that is not answered in a minute fails the test with what its client had
// received. VENDREL_POOL_STRESS_SECONDS runs it longer (3 s by default).
// Also: a client that connected while the process had no descriptor left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>

#include "platform/PeerCredentials.h"
#include "rpchelpers/RpcPoolServer.h"
#include "tests/rpc/RpcTestSupport.h"

using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;

namespace {

using Clock = std::chrono::steady_clock;

// The reply length a method name asks for; "Given" ones are donated.
size_t replySize(const std::string& name) {
  if (name == "Tiny" || name == "Upload") return 3;
  if (name == "Mid") return (64 << 10) + 7;
  return 3 << 20;
}

// Answers every call with one string of the length its name asks for.
class SizedProcessor : public apache::thrift::TProcessor {
 public:
  bool process(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol> out, void*) override {
    std::string name;
    TMessageType type;
    int32_t sequence = 0;
    in->readMessageBegin(name, type, sequence);
    in->skip(T_STRUCT);
    in->readMessageEnd();
    in->getTransport()->readEnd();
    std::string text(replySize(name), static_cast<char>('a' + sequence % 26));
    if (name == "BigGiven") donateRpcReply(text);
    out->writeMessageBegin(name, T_REPLY, sequence);
    out->writeStructBegin("result");
    out->writeFieldBegin("success", T_STRING, 0);
    out->writeString(text);
    out->writeFieldEnd();
    out->writeFieldStop();
    out->writeStructEnd();
    out->writeMessageEnd();
    out->getTransport()->writeEnd();
    out->getTransport()->flush();
    return true;
  }
};

void putI32(std::string& s, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((u >> shift) & 0xff));
}

int32_t getI32(const std::string& s, size_t at) {
  uint32_t u = 0;
  for (size_t i = 0; i < 4; ++i) u = (u << 8) | static_cast<uint8_t>(s[at + i]);
  return static_cast<int32_t>(u);
}

// A call with no arguments, or with one string argument of `argument` bytes.
std::string callMessage(const std::string& name, int32_t sequence, size_t argument = 0) {
  std::string m;
  putI32(m, static_cast<int32_t>(0x80010001u));
  putI32(m, static_cast<int32_t>(name.size()));
  m += name;
  putI32(m, sequence);
  if (argument != 0) {
    m += std::string("\x0b\x00\x01", 3);  // field 1, a string
    putI32(m, static_cast<int32_t>(argument));
    m.append(argument, 'u');
  }
  m.push_back('\0');  // end of the arguments
  return m;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// One client on a kept connection; what it is doing, for the failure text.
struct Caller {
  int fd = -1;
  bool slow = false;
  std::string doing;
  size_t received = 0;
  int calls = 0;
  std::string failure;
  bool stuck = false;

  // Reads exactly `n` more bytes into `into` by `deadline`.
  bool readExactly(std::string& into, size_t n, Clock::time_point deadline) {
    const size_t want = into.size() + n;
    char buffer[64 << 10];
    while (into.size() < want) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const size_t chunk = slow ? 4096 : sizeof buffer;
      ssize_t got = ::recv(fd, buffer, std::min(chunk, want - into.size()), 0);
      if (got <= 0) {
        failure = "connection ended";
        return false;
      }
      into.append(buffer, static_cast<size_t>(got));
      received += static_cast<size_t>(got);
      if (slow && into.size() % 97 == 0) std::this_thread::yield();
    }
    return true;
  }

  bool send(const std::string& name, int32_t sequence, size_t argument = 0) {
    const std::string request = callMessage(name, sequence, argument);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      failure = "send failed";
      return false;
    }
    return true;
  }

  bool call(const std::string& name, int32_t sequence) { return send(name, sequence) && receive(name, sequence); }

  // `halfway`, if given, runs once half of the reply's text has arrived.
  bool receive(const std::string& name, int32_t sequence, const std::function<bool()>& halfway = nullptr) {
    doing = name + " #" + std::to_string(sequence);
    received = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::string reply;
    if (!readExactly(reply, 8, deadline)) return false;
    const size_t nameSize = static_cast<size_t>(getI32(reply, 4));
    // name, sequence, field type and id, string length
    if (!readExactly(reply, nameSize + 4 + 3 + 4, deadline)) return false;
    const size_t at = 8 + nameSize;
    const size_t size = static_cast<size_t>(getI32(reply, at + 7));
    if (getI32(reply, at) != sequence || size != replySize(name)) {
      failure = "wrong reply header";
      return false;
    }
    std::string body;
    if (halfway && (!readExactly(body, size / 2, deadline) || !halfway())) return false;
    if (!readExactly(body, size + 1 - body.size(), deadline)) return false;
    if (body.find_first_not_of(static_cast<char>('a' + sequence % 26)) != size || body.back() != '\0') {
      failure = "wrong reply body";
      return false;
    }
    ++calls;
    return true;
  }
};

int stressSeconds() {
  const char* text = std::getenv("VENDREL_POOL_STRESS_SECONDS");
  return text != nullptr ? std::atoi(text) : 3;
}

TEST(PoolServerStress, EveryCallIsAnsweredUnderMixedLoad) {
  auto processor = std::make_shared<SizedProcessor>();
  // The system's peer check, as the services run it, on every accepted client.
  auto server = std::make_shared<RpcPoolServer>(processor, "127.0.0.1", 0, 2, platform::systemPeerUidResolver(),
                                                "Test");
  std::thread serving([&] { server->serve(); });
  const int port = rpctest::listeningPort(*server);

  const auto end = Clock::now() + std::chrono::seconds(stressSeconds());
  std::atomic<bool> failed{false};
  const char* names[] = {"Tiny", "Mid", "Big", "BigGiven", "Tiny", "Tiny"};

  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(std::make_unique<Caller>());
    callers.back()->slow = i % 3 == 2;
    callers.back()->fd = connectTo(port);
    EXPECT_GE(callers.back()->fd, 0) << "client " << i << " could not connect";
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < callers.size(); ++i) {
    threads.emplace_back([&, i] {
      Caller& c = *callers[i];
      if (c.fd < 0) return;
      // Of the first six, every other client sends two calls before it
      // reads a reply; the others send each call once the last byte of the
      // reply before has come in.
      const bool pipelined = i % 2 == 1;
      for (int32_t n = static_cast<int32_t>(i); Clock::now() < end && !failed; n += 14) {
        const char* first = names[static_cast<size_t>(n) % 6];
        const char* second = names[static_cast<size_t>(n / 7) % 6];
        bool ok = false;
        if (i == 6) {
          // the next call sent while a long given-up reply is on its way
          ok = c.send("BigGiven", n) && c.receive("BigGiven", n, [&] { return c.send(second, n + 7); }) &&
               c.receive(second, n + 7);
        } else if (i == 7) {
          // a call of several MB, which comes in over many reads
          ok = c.send("Upload", n, (4 << 20) + static_cast<size_t>(n)) && c.receive("Upload", n) &&
               c.call(second, n + 7);
        } else {
          ok = pipelined ? c.send(first, n) && c.send(second, n + 7) && c.receive(first, n) &&
                               c.receive(second, n + 7)
                         : c.call(first, n) && c.call(second, n + 7);
        }
        if (!ok) {
          c.stuck = true;
          failed = true;
          return;
        }
      }
    });
  }
  // Clients that come and go: some call once and close their side first,
  // some leave half a request, some leave before their reply.
  threads.emplace_back([&] {
    for (int n = 0; Clock::now() < end && !failed; ++n) {
      Caller c;
      c.fd = connectTo(port);
      if (c.fd < 0) continue;
      if (n % 4 == 0) {
        // half closed after its call: the reply must still come
        if (c.send(n % 8 == 0 ? "Tiny" : "Mid", n) && ::shutdown(c.fd, SHUT_WR) == 0 &&
            !c.receive(n % 8 == 0 ? "Tiny" : "Mid", n)) {
          c.doing += " (half closed)";
          ADD_FAILURE() << "no reply to " << c.doing << ": " << c.failure;
          failed = true;
        }
      } else {
        const std::string request = callMessage("Big", n);
        ::send(c.fd, request.data(), n % 4 == 1 ? request.size() / 2 : request.size(), MSG_NOSIGNAL);
      }
      ::close(c.fd);
    }
  });
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(connectTo(port));

  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < callers.size(); ++i) {
    const Caller& c = *callers[i];
    EXPECT_FALSE(c.stuck)
        << "client " << i << (c.slow ? " (slow)" : "") << ": " << c.calls << " calls answered; stuck in " << c.doing
        << " after " << c.received << " bytes of its reply: " << (c.failure.empty() ? "no answer" : c.failure);
  }
  for (auto& c : callers) {
    if (c->fd >= 0) ::close(c->fd);
  }
  for (int fd : idle) {
    if (fd >= 0) ::close(fd);
  }
  server->stop();
  serving.join();
}

// The length of the accept queue of the socket listening on `port`, read
// from the kernel's table open as `table`; -1 when it is not listed.
int acceptQueue(int table, int port) {
  std::string text;
  char buffer[64 << 10];
  for (off_t at = 0;;) {
    ssize_t got = ::pread(table, buffer, sizeof buffer, at);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  // Plain C parsing: the test calls this while the process has no
  // descriptor to give, when the checks of the stream classes cannot run.
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
    const char* line = text.c_str() + ++at;  // the header line is passed over
    unsigned slot = 0, address = 0, localPort = 0, remote = 0, remotePort = 0, state = 0;
    unsigned long sendQueue = 0, receiveQueue = 0;
    if (std::sscanf(line, " %u: %8X:%4X %8X:%4X %2X %lX:%lX", &slot, &address, &localPort, &remote, &remotePort,
                    &state, &sendQueue, &receiveQueue) == 8 &&
        localPort == static_cast<unsigned>(port) && state == 0x0A /* listening */) {
      return static_cast<int>(receiveQueue);
    }
  }
  return -1;
}

// A client connects while the process has no descriptor to give (not even
// the server's spare one) and kept connections call without a pause, or
// send a long call a byte at a time. Once descriptors are back, the new
// client is served although the server's loop never falls quiet.
TEST(PoolServer, ClientWaitingOutADescriptorShortageIsServedUnderSteadyTraffic) {
  auto processor = std::make_shared<SizedProcessor>();
  auto server = std::make_shared<RpcPoolServer>(processor, "127.0.0.1", 0, 2, nullptr, "Test");
  std::thread serving([&] { server->serve(); });
  const int port = rpctest::listeningPort(*server);
  // Several of them, so that the loop has work even when one is held up:
  // the first kBusy call, the others trickle.
  constexpr int kBusy = 3;
  Caller clients[kBusy + 2];
  for (Caller& c : clients) {
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return (c.fd = connectTo(port)) >= 0; }));
    ASSERT_TRUE(c.call("Tiny", 0)) << c.failure;  // it has been accepted
  }
  // What the newcomer and the test need is opened while it still can be.
  Caller newcomer;
  newcomer.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int table = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(newcomer.fd, 0);
  ASSERT_GE(table, 0);
  // A limit of one descriptor with descriptor 0 open leaves none to be had,
  // and still lets poll() watch one.
  ASSERT_TRUE(::fcntl(0, F_GETFD) >= 0 || ::open("/dev/null", O_RDONLY) == 0);
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  rlimit none = saved;
  none.rlim_cur = 1;

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> traffic;
  for (Caller* busy = clients; busy != clients + kBusy; ++busy) {
    traffic.emplace_back([&, busy] {
      Caller& c = *busy;
      for (int32_t n = 1; !done; ++n) {
        if (!c.call("Tiny", n)) return;
        ++answered;
      }
    });
  }
  for (Caller* trickling = clients + kBusy; trickling != std::end(clients); ++trickling) {
    traffic.emplace_back([&, trickling] {
      Caller& c = *trickling;
      // The start of a call far longer than what is sent here.
      const std::string call = callMessage("Upload", 1, 60 << 20);
      for (size_t at = 0; !done && at < call.size(); ++at) {
        if (::send(c.fd, call.data() + at, 1, MSG_NOSIGNAL) != 1) {
          c.failure = "send failed";
          return;
        }
      }
    });
  }
  const bool limited = ::setrlimit(RLIMIT_NOFILE, &none) == 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = limited &&
                         ::connect(newcomer.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                         newcomer.send("Tiny", 77);
  // Once the connection waits to be accepted, a busy call that starts
  // afterwards has the server's loop see it, and fail to accept it: with
  // one call of each busy client under way, that is one more than kBusy.
  const bool queued = connected && vendrel::test::waitUntil([&] { return acceptQueue(table, port) > 0; });
  const int before = answered;
  const bool tried = queued && vendrel::test::waitUntil([&] { return answered > before + kBusy; });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ::close(table);
  EXPECT_TRUE(connected) << newcomer.failure;
  EXPECT_TRUE(queued) << "the new connection never reached the accept queue";
  EXPECT_TRUE(tried) << "the busy clients stopped";

  EXPECT_TRUE(tried && newcomer.receive("Tiny", 77))
      << "the new client had no answer while the busy ones made " << answered << " calls: " << newcomer.failure;
  done = true;
  for (std::thread& t : traffic) t.join();
  for (Caller& c : clients) {
    EXPECT_TRUE(c.failure.empty()) << c.failure;
    ::close(c.fd);
  }
  ::close(newcomer.fd);
  server->stop();
  serving.join();
}

}  // namespace
