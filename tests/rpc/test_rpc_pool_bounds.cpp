// What clients can make the pool server do, over the loopback with raw
// sockets: messages it must refuse before a worker sees them, a long message
// trickled in while others call, messages past the size limit, clients that
// never read their large replies, calls queued for clients that have gone,
// a full queue, the requests held for all clients, and the descriptors the
// server leaves to the rest of the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>

#include "platform/Process.h"
#include "rpchelpers/RpcPoolServer.h"
#include "tests/rpc/RpcTestSupport.h"

using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;

namespace poolbounds {

using Clock = std::chrono::steady_clock;

// Answers each call with one string: "Huge" 16 MiB, "Whole" 80 MiB (more
// than all unread replies together may hold), others "ok". A call whose
// name begins with "Slow" waits until the gate opens; every call is counted
// by name.
class GateProcessor : public apache::thrift::TProcessor {
 public:
  bool process(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol> out, void*) override {
    std::string name;
    TMessageType type;
    int32_t sequence = 0;
    in->readMessageBegin(name, type, sequence);
    // As the generated processors do: only calls are dispatched.
    if (type != T_CALL && type != T_ONEWAY) return false;
    in->skip(T_STRUCT);
    in->readMessageEnd();
    {
      std::unique_lock<std::mutex> guard(lock_);
      ++calls_[name];
      changed_.notify_all();
      if (name.compare(0, 4, "Slow") == 0) changed_.wait(guard, [this] { return open_; });
    }
    if (type == T_ONEWAY) return true;
    const std::string text = name == "Huge"    ? std::string(16u << 20, 'h')
                             : name == "Whole" ? std::string(80u << 20, 'w')
                                               : std::string("ok");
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

  int calls(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_[name];
  }
  bool waitCalls(const std::string& name, int count) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(60), [&] { return calls_[name] >= count; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, int> calls_;
  bool open_ = false;
};

// The pool server of a GateProcessor on a loopback port of the kernel's
// choosing.
class Server {
 public:
  explicit Server(size_t workers) {
    server_ = std::make_shared<RpcPoolServer>(processor, "127.0.0.1", 0, workers, nullptr, "Test");
    thread_ = std::thread([this] { server_->serve(); });
    port = rpctest::listeningPort(*server_);
    EXPECT_NE(port, 0) << "the server does not listen";
  }
  ~Server() {
    processor->open();
    server_->stop();
    thread_.join();
  }
  std::shared_ptr<GateProcessor> processor = std::make_shared<GateProcessor>();
  int port = 0;

 private:
  std::shared_ptr<RpcPoolServer> server_;
  std::thread thread_;
};

void putI32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}

uint32_t getI32(const std::string& s, size_t at) {
  uint32_t u = 0;
  for (size_t i = 0; i < 4; ++i) u = (u << 8) | static_cast<uint8_t>(s[at + i]);
  return u;
}

// A strict message header: version and `type`, the name, the sequence.
std::string header(const std::string& name, uint8_t type, int32_t sequence = 1) {
  std::string m;
  putI32(m, 0x80010000u | type);
  putI32(m, static_cast<uint32_t>(name.size()));
  m += name;
  putI32(m, static_cast<uint32_t>(sequence));
  return m;
}

// A call of `name` whose arguments are `arguments` (fields, without the stop).
std::string call(const std::string& name, int32_t sequence = 1, const std::string& arguments = "") {
  return header(name, T_CALL, sequence) + arguments + std::string(1, '\0');
}

// A field header: type and id.
std::string field(uint8_t type, int16_t id) {
  std::string f(1, static_cast<char>(type));
  f.push_back(static_cast<char>((id >> 8) & 0xff));
  f.push_back(static_cast<char>(id & 0xff));
  return f;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

bool sendAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += static_cast<size_t>(sent);
  }
  return true;
}

// Reads `n` bytes within a minute; false when the connection ends first.
bool readExactly(int fd, std::string& into, size_t n) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  const size_t want = into.size() + n;
  std::vector<char> buffer(64 << 10);
  while (into.size() < want && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t got = ::recv(fd, buffer.data(), std::min(buffer.size(), want - into.size()), 0);
    if (got <= 0) return false;
    into.append(buffer.data(), static_cast<size_t>(got));
  }
  return into.size() == want;
}

// One reply: its type, sequence and (for a reply) its string; for an
// exception, its text.
struct Reply {
  int type = -1;
  int32_t sequence = 0;
  std::string text;
};

bool readReply(int fd, Reply& reply) {
  reply = Reply();
  std::string m;
  if (!readExactly(fd, m, 8)) return false;
  reply.type = static_cast<int>(getI32(m, 0) & 0xff);
  const size_t nameSize = getI32(m, 4);
  if (!readExactly(fd, m, nameSize + 4)) return false;
  reply.sequence = static_cast<int32_t>(getI32(m, 8 + nameSize));
  // A reply's field 0, or an exception's field 1 (its message): a string.
  std::string f;
  if (!readExactly(fd, f, 7)) return false;
  const size_t size = getI32(f, 3);
  if (!readExactly(fd, reply.text, size)) return false;
  // What follows: the stop of the reply; the exception's type field and stops.
  std::string rest;
  return readExactly(fd, rest, reply.type == T_EXCEPTION ? 3 + 4 + 1 : 1);
}

// True once the server has ended the connection (within a minute): what
// it still sends is read and dropped.
bool endedByServer(int fd) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return true;
  }
  return false;
}

bool goodCall(int port, const std::string& name = "Good") {
  const int fd = connectTo(port);
  Reply reply;
  const bool ok = fd >= 0 && sendAll(fd, call(name, 9)) && readReply(fd, reply) && reply.type == T_REPLY &&
                  reply.sequence == 9 && reply.text == "ok";
  if (fd >= 0) ::close(fd);
  return ok;
}

// Of the server's connections on `port` (the kernel's table): how many
// it holds after their clients closed them (state CLOSE_WAIT), and how many
// bytes wait unread in those still open both ways.
struct ServerSide {
  int closedButHeld = 0;
  unsigned long unread = 0;
  unsigned long unsentTo = 0;  // bytes of the connection to `clientPort` not yet taken by its client
};

ServerSide serverSide(int port, int clientPort = 0) {
  ServerSide side;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(table, "r");
    if (f == nullptr) continue;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned slot = 0, localPort = 0, remotePort = 0, state = 0;
      unsigned long sendQueue = 0, receiveQueue = 0;
      char local[64], remote[64];
      if (std::sscanf(line, " %u: %63[0-9A-Fa-f]:%X %63[0-9A-Fa-f]:%X %X %lX:%lX", &slot, local, &localPort, remote,
                      &remotePort, &state, &sendQueue, &receiveQueue) == 8 &&
          localPort == static_cast<unsigned>(port) && state != 0x0A /* listening */) {
        if (state == 0x08) ++side.closedButHeld;
        if (state == 0x01) side.unread += receiveQueue;  // (a FIN counts as a byte)
        if (clientPort != 0 && remotePort == static_cast<unsigned>(clientPort)) side.unsentTo = sendQueue;
      }
    }
    std::fclose(f);
  }
  return side;
}

// Messages refused as malformed before any worker sees them: the server
// closes the connection, the processor is never called, and it goes on
// with other clients.
TEST(PoolServerBounds, MalformedMessagesAreRefusedBeforeAWorkerSeesThem) {
  Server server(2);
  std::string nested = header("Deep", T_CALL);
  for (int i = 0; i < 70; ++i) nested += field(T_STRUCT, 1);
  std::string oldStyle;
  putI32(oldStyle, 16);
  oldStyle += "getServiceStatus";
  oldStyle.push_back(static_cast<char>(0xdc));
  putI32(oldStyle, 1);
  oldStyle.push_back('\0');
  std::string longName;
  putI32(longName, 0x7fffffffu);
  std::string negative = header("Neg", T_CALL) + field(T_STRING, 1);
  putI32(negative, 0xffffffffu);
  const struct {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"message type 0xdc", header("getServiceStatus", 0xdc) + std::string(1, '\0')},
      {"a reply", header("Good", T_REPLY) + std::string(1, '\0')},
      {"an exception", header("Good", T_EXCEPTION) + std::string(1, '\0')},
      {"message type 0", header("Good", 0) + std::string(1, '\0')},
      {"old-style header of type 0xdc", oldStyle},
      {"old-style name past the string limit", longName},
      {"another version", std::string("\x80\x02\x00\x01", 4)},
      {"field type 0xdc", header("Good", T_CALL) + field(0xdc, 1) + std::string(1, '\0')},
      {"list of items of type 0xdc", header("Good", T_CALL) + field(15, 1) + std::string("\xdc\0\0\0\0\0", 6)},
      {"negative string length", negative},
      {"structs nested 70 deep", nested},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const int fd = connectTo(server.port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(sendAll(fd, row.bytes));
    EXPECT_TRUE(endedByServer(fd));
    ::close(fd);
    EXPECT_TRUE(goodCall(server.port));
  }
  EXPECT_EQ(server.processor->calls("getServiceStatus") + server.processor->calls("Neg") +
                server.processor->calls("Deep"),
            0);
  EXPECT_EQ(server.processor->calls("Good"), static_cast<int>(std::size(rows)));

  // Accepted forms: an old-style call, and a one-way call (no reply)
  // followed by a call on the same connection.
  std::string oldCall;
  putI32(oldCall, 4);
  oldCall += "Good";
  oldCall.push_back(static_cast<char>(T_CALL));
  putI32(oldCall, 5);
  oldCall.push_back('\0');
  const int fd = connectTo(server.port);
  Reply reply;
  EXPECT_TRUE(sendAll(fd, oldCall) && readReply(fd, reply));
  EXPECT_EQ(reply.sequence, 5);
  EXPECT_TRUE(sendAll(fd, header("Note", T_ONEWAY) + std::string(1, '\0') + call("Good", 6)) &&
              readReply(fd, reply));
  EXPECT_EQ(reply.sequence, 6);
  EXPECT_EQ(server.processor->calls("Note"), 1);
  ::close(fd);
}

// A call of three million empty structs comes in a kilobyte at a time, each
// piece sent after another client's call was answered. Each piece is looked
// at once: were the message read again from its start on every arrival,
// the pieces would cost the socket thread hours.
TEST(PoolServerBounds, TrickledMessageOfMillionsOfItemsLeavesOtherCallsAnswered) {
  Server server(2);
  std::string arguments;
  for (int16_t id = 1; id <= 3; ++id) {
    arguments += field(15, id);
    arguments.push_back(static_cast<char>(T_STRUCT));
    putI32(arguments, 1000000);
    arguments.append(1000000, '\0');  // empty structs
  }
  const std::string message = call("Trickled", 3, arguments);
  const int trickler = connectTo(server.port);
  const int other = connectTo(server.port);
  ASSERT_GE(trickler, 0);
  ASSERT_GE(other, 0);
  constexpr size_t kPiece = 1024;
  double slowestMs = 0;
  for (size_t at = 0; at < message.size(); at += kPiece) {
    ASSERT_TRUE(sendAll(trickler, message.substr(at, kPiece)));
    const auto start = Clock::now();
    Reply reply;
    ASSERT_TRUE(sendAll(other, call("Good", 1)) && readReply(other, reply)) << "at byte " << at;
    slowestMs = std::max(slowestMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  Reply reply;
  ASSERT_TRUE(readReply(trickler, reply));
  EXPECT_EQ(reply.sequence, 3);
  EXPECT_EQ(server.processor->calls("Trickled"), 1);
  std::printf("slowest of %zu other calls while the message came in: %.1f ms\n", message.size() / kPiece + 1,
              slowestMs);
  ::close(trickler);
  ::close(other);
}

// A message longer than the limit is refused as soon as its length shows:
// here the header of a second 60 MiB string, the client still holding its
// bytes. A string past the string limit goes at its header too.
TEST(PoolServerBounds, MessagePastTheLimitIsRefusedAtTheHeaderThatPassesIt) {
  Server server(2);
  constexpr uint32_t kString = 60u << 20;
  std::string first = header("Upload", T_CALL) + field(T_STRING, 1);
  putI32(first, kString);
  std::string second = field(T_STRING, 2);
  putI32(second, kString);
  const int fd = connectTo(server.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, first));
  ASSERT_TRUE(sendAll(fd, std::string(kString, 'u')));
  ASSERT_TRUE(sendAll(fd, second));
  EXPECT_TRUE(endedByServer(fd));
  ::close(fd);

  std::string tooLong = header("Upload", T_CALL) + field(T_STRING, 1);
  putI32(tooLong, static_cast<uint32_t>(kRpcStringLimit) + 1);
  const int fd2 = connectTo(server.port);
  ASSERT_TRUE(sendAll(fd2, tooLong));
  EXPECT_TRUE(endedByServer(fd2));
  ::close(fd2);
  EXPECT_EQ(server.processor->calls("Upload"), 0);
  EXPECT_TRUE(goodCall(server.port));
}

// Clients that ask for 16 MiB replies and never read them: the server holds
// only a bounded amount of their bytes and closes those that read the
// least; a client that reads is answered throughout.
TEST(PoolServerBounds, NonReadingClientsOfLargeRepliesAreClosedPastTheBound) {
  Server server(2);
  constexpr int kDeaf = 12;
  std::vector<int> deaf;
  for (int i = 0; i < kDeaf; ++i) {
    deaf.push_back(connectTo(server.port));
    ASSERT_GE(deaf.back(), 0);
    ASSERT_TRUE(sendAll(deaf.back(), call("Huge", i)));
  }
  ASSERT_TRUE(server.processor->waitCalls("Huge", kDeaf));
  EXPECT_TRUE(goodCall(server.port));
  // Every reply has been made; a reply held in full would now be read whole.
  int cut = 0;
  for (int fd : deaf) {
    Reply reply;
    if (!readReply(fd, reply)) ++cut;
    ::close(fd);
  }
  // 12 x 16 MiB against a bound of 64 MiB (plus what the sockets hold).
  EXPECT_GE(cut, 3);
  EXPECT_LT(cut, kDeaf);
  EXPECT_TRUE(goodCall(server.port));
}

// A client that never reads its 16 MiB reply is given only a small part of
// it at a time: the socket's send buffer stays small, so that one write of
// the socket thread stays short however many such clients there are, and
// none pins megabytes of the machine's socket memory. The rest waits in
// the program and reaches the client once it reads.
TEST(PoolServerBounds, AClientThatNeverReadsIsGivenLittleOfItsReplyAtOnce) {
  Server server(2);
  const int deaf = connectTo(server.port);
  ASSERT_GE(deaf, 0);
  const int clientPort = rpctest::localPort(deaf);
  ASSERT_TRUE(sendAll(deaf, call("Huge", 3)));
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return serverSide(server.port, clientPort).unsentTo > 0; }));
  // The socket thread's write of the reply has begun; it has ended before
  // the socket thread answers a call that comes after it.
  EXPECT_TRUE(goodCall(server.port));
  EXPECT_LE(serverSide(server.port, clientPort).unsentTo, 512u << 10);
  Reply reply;
  ASSERT_TRUE(readReply(deaf, reply));
  EXPECT_EQ(reply.sequence, 3);
  EXPECT_EQ(reply.text.size(), size_t{16} << 20);
  ::close(deaf);
}

// One reply larger than the bound of all unread replies (the transfer list
// of a few hundred thousand tasks is one) still reaches a client that reads
// it, also while clients that never read hold replies of their own: those
// are closed first.
TEST(PoolServerBounds, AReplyLargerThanTheBoundReachesAClientThatReadsIt) {
  Server server(2);
  std::vector<int> deaf;
  for (int i = 0; i < 3; ++i) {
    deaf.push_back(connectTo(server.port));
    ASSERT_GE(deaf.back(), 0);
    ASSERT_TRUE(sendAll(deaf.back(), call("Huge", i)));
  }
  ASSERT_TRUE(server.processor->waitCalls("Huge", 3));
  const int reader = connectTo(server.port);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(sendAll(reader, call("Whole", 7)));
  Reply reply;
  ASSERT_TRUE(readReply(reader, reply));
  EXPECT_EQ(reply.sequence, 7);
  EXPECT_EQ(reply.text.size(), size_t{80} << 20);
  ::close(reader);
  for (int fd : deaf) ::close(fd);
  EXPECT_TRUE(goodCall(server.port));
}

// With both workers held by slow calls (of two methods: one method may take
// only one of two workers), the queue fills and the next call is refused at
// once; the queued calls of clients that then close are never
// run, a client that only shuts down its sending side still gets its reply,
// and a new call is answered once the workers are free.
TEST(PoolServerBounds, ClosedClientsCallsAreNotRunAndAFullQueueRefusesAtOnce) {
  Server server(2);
  std::vector<int> slow, queued;
  for (const char* name : {"Slow", "Slower"}) {
    slow.push_back(connectTo(server.port));
    ASSERT_TRUE(sendAll(slow.back(), call(name, 1)));
    ASSERT_TRUE(server.processor->waitCalls(name, 1));
  }
  const int halfClosed = connectTo(server.port);
  ASSERT_TRUE(sendAll(halfClosed, call("Kept", 1)));
  ASSERT_EQ(0, ::shutdown(halfClosed, SHUT_WR));
  // The queue holds 64 calls: the half-closed client's and 63 more.
  for (int i = 0; i < 63; ++i) {
    queued.push_back(connectTo(server.port));
    ASSERT_GE(queued.back(), 0);
    ASSERT_TRUE(sendAll(queued.back(), call("Gone", i)));
  }
  // The server has read (and queued) them all.
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return serverSide(server.port).unread == 0; })) << serverSide(server.port).unread;
  const int refused = connectTo(server.port);
  Reply reply;
  ASSERT_TRUE(sendAll(refused, call("Gone", 99)) && readReply(refused, reply));
  EXPECT_EQ(reply.type, T_EXCEPTION);
  EXPECT_EQ(reply.sequence, 99);
  EXPECT_EQ(reply.text, "the server is busy: too many calls waiting");
  ::close(refused);

  for (int fd : queued) ::close(fd);
  for (int fd : slow) ::close(fd);
  // The server sees the closes although those connections are busy.
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return serverSide(server.port).closedButHeld == 1; }))
      << serverSide(server.port).closedButHeld << " closed connections still held";
  server.processor->open();
  EXPECT_TRUE(readReply(halfClosed, reply));
  EXPECT_EQ(reply.text, "ok");
  ::close(halfClosed);
  EXPECT_TRUE(goodCall(server.port));
  EXPECT_EQ(server.processor->calls("Gone"), 0);
  EXPECT_EQ(server.processor->calls("Kept"), 1);
}

// Clients that each send most of a 60 MiB call and stop: the server holds
// their bytes up to its bound for all requests (256 MiB). Past it, the
// connection holding the most goes, not the one whose bytes come: a fifth
// such client, and then a short call with the bound all but full, are
// taken, and a holder is closed for each. A held call still completes, and
// the bytes of those that close come off what the server holds.
TEST(PoolServerBounds, RequestBytesHeldForAllClientsAreBounded) {
  Server server(2);
  constexpr uint32_t kString = 60u << 20;
  constexpr size_t kSent = 56u << 20;  // four hold 224 MiB; a fifth passes 256
  std::string head = header("Upload", T_CALL, 4) + field(T_STRING, 1);
  putI32(head, kString);
  const std::string body(kSent, 'u');
  const std::string rest = std::string(kString - kSent, 'u') + std::string(1, '\0');
  std::vector<int> held;
  const auto hold = [&](const std::string& bytes) {
    held.push_back(connectTo(server.port));
    ASSERT_GE(held.back(), 0);
    ASSERT_TRUE(sendAll(held.back(), head) && sendAll(held.back(), bytes));
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return serverSide(server.port).unread == 0; }));
  };
  // Which of the holders the server has closed.
  const auto ended = [&] {
    std::vector<bool> gone;
    for (int fd : held) {
      pollfd p{fd, POLLIN, 0};
      gone.push_back(::poll(&p, 1, 0) == 1);
    }
    return gone;
  };
  for (int i = 0; i < 5; ++i) hold(body);
  std::vector<bool> gone = ended();
  EXPECT_EQ(std::count(gone.begin(), gone.end(), true), 1);
  EXPECT_FALSE(gone[4]) << "the fifth, holding less than the others when the bound was reached, was closed";

  // The four left hold 4 * (head + kSent); a sixth leaves 8 bytes of the
  // bound, fewer than a call takes.
  hold(std::string(kRpcRequestBytesHeld - 4 * (head.size() + kSent) - head.size() - 8, 'u'));
  EXPECT_TRUE(goodCall(server.port));
  gone = ended();
  EXPECT_EQ(std::count(gone.begin(), gone.end(), true), 2);
  EXPECT_FALSE(gone[5]);

  const auto kept = std::find(gone.begin(), gone.begin() + 5, false) - gone.begin();
  Reply reply;
  ASSERT_TRUE(sendAll(held[kept], rest) && readReply(held[kept], reply));
  EXPECT_EQ(reply.sequence, 4);
  for (int fd : held) ::close(fd);
  const int again = connectTo(server.port);
  ASSERT_TRUE(sendAll(again, head) && sendAll(again, body) && sendAll(again, rest) && readReply(again, reply));
  EXPECT_EQ(reply.sequence, 4);
  ::close(again);
  EXPECT_EQ(server.processor->calls("Upload"), 2);
}

// In a process whose descriptor limit is 64, clients crowd the server: it
// accepts only while more descriptors are free than the transfers take at
// once (10), so that the rest of the process can still open 9 files; once
// the clients have gone, a new one is served.
TEST(PoolServerBounds, TheServerLeavesItsDescriptorReserveToTheRestOfTheProcess) {
#if defined(__SANITIZE_THREAD__)
  // The child starts the server's threads after a fork of a process that has
  // other threads (earlier tests leave process-wide ones, such as a change
  // journal's recorder). ThreadSanitizer does not support threads started
  // after such a fork: it still lists the parent's threads in the child and
  // ends the child ("dup thread with used id") when glibc gives a new thread
  // the stack of one of them. No race is involved.
  GTEST_SKIP() << "ThreadSanitizer does not support starting threads after a fork of a threaded process";
#endif
  int toParent[2], toChild[2];
  ASSERT_EQ(0, ::pipe(toParent));
  ASSERT_EQ(0, ::pipe(toChild));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(toParent[0]);
    ::close(toChild[1]);
    const rlimit low{64, 64};
    int failure = ::setrlimit(RLIMIT_NOFILE, &low) == 0 ? 0 : 1;
    int opened = 0;
    {
      Server server(2);
      int32_t port = server.port;
      char go = 0;
      if (::write(toParent[1], &port, sizeof port) != sizeof port || ::read(toChild[0], &go, 1) != 1) failure = 2;
      // The server takes descriptors until the reserve is reached.
      if (failure == 0 && !vendrel::test::waitUntil([] {
            return platform::openDescriptorCount(0) >= 64 - kRpcTransferDescriptors;
          })) {
        failure = 3;
      }
      std::vector<int> files;
      for (uint64_t i = 0; i + 1 < kRpcTransferDescriptors; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) files.push_back(fd);
      }
      opened = static_cast<int>(files.size());
      for (int fd : files) ::close(fd);
      if (failure == 0 && opened + 1 != static_cast<int>(kRpcTransferDescriptors)) failure = 4;
      // Told; then the clients go, and a new one is served.
      if (::write(toParent[1], &failure, sizeof failure) != sizeof failure || ::read(toChild[0], &go, 1) != 1) {
        failure = 5;
      }
      if (failure == 0 && !goodCall(server.port)) failure = 6;
    }
    ::_exit(failure);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  int32_t port = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof port), ::read(toParent[0], &port, sizeof port));
  std::vector<int> crowd;
  for (int i = 0; i < 80; ++i) {
    const int fd = connectTo(port);
    if (fd >= 0) crowd.push_back(fd);
  }
  EXPECT_EQ(crowd.size(), 80u);
  char go = 1;
  ASSERT_EQ(1, ::write(toChild[1], &go, 1));
  int failure = -1;
  EXPECT_EQ(static_cast<ssize_t>(sizeof failure), ::read(toParent[0], &failure, sizeof failure));
  EXPECT_EQ(failure, 0) << "3: the server did not take the descriptors up to the reserve; 4: fewer than 9 files "
                           "could be opened beside it";
  for (int fd : crowd) ::close(fd);
  ASSERT_EQ(1, ::write(toChild[1], &go, 1));
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "6: the new client was not served";
  ::close(toParent[0]);
  ::close(toChild[1]);
}

}  // namespace poolbounds
