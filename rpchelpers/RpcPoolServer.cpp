#include "rpchelpers/RpcPoolServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/TOutput.h>
#include <thrift/TProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include "foundation/LogAssist.h"
#include "foundation/ThreadAnnotations.h"
#include "idl/RpcEndpoints.h"
#include "platform/PeerCredentials.h"
#include "platform/Process.h"
#include "rpchelpers/PeerCheckedServerSocket.h"

using apache::thrift::GlobalOutput;
using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::TProcessor;
using apache::thrift::protocol::T_BOOL;
using apache::thrift::protocol::T_BYTE;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_DOUBLE;
using apache::thrift::protocol::T_I16;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_I64;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_MAP;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_SET;
using apache::thrift::protocol::T_STOP;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TVirtualTransport;

namespace {

// The call a worker is running, and the result text its handler gave up
// (donateRpcReply); both only while the worker runs the processor.
thread_local bool t_inCall = false;
thread_local std::string* t_donated = nullptr;

// The memory of the longest reply piece sent (see takeRpcReplySpare), from
// a MiB up: the program maps every block of that size afresh.
constexpr size_t kSpareReplyBytes = 1 << 20;
locking::Mutex g_spareLock;
std::string g_spare GUARDED_BY(g_spareLock);

// Keeps a sent piece's memory when it is the largest so far.
void keepSpare(std::string& piece) EXCLUDES(g_spareLock) {
  if (piece.capacity() < kSpareReplyBytes) return;
  std::string previous;
  {
    locking::MutexLock guard(g_spareLock);
    if (piece.capacity() <= g_spare.capacity()) return;
    previous.swap(g_spare);
    g_spare.swap(piece);
  }
}

// The transport a reply is written to: the pieces of bytes that the socket
// thread sends, one after another. The result text a handler gave up
// becomes a piece as it stands when the protocol writes it, instead of
// being copied; other bytes go into the current piece. A long write takes
// room for itself and a little more, so the few bytes that close the
// message do not make it grow again.
class ReplyTransport : public TVirtualTransport<ReplyTransport> {
 public:
  bool isOpen() const override { return true; }
  void write(const uint8_t* buf, uint32_t len) {
    std::string* donated = t_donated;
    if (donated != nullptr && len != 0 && len == donated->size() &&
        reinterpret_cast<const char*>(buf) == donated->data()) {
      // The protocol writes a string's bytes last and does not look at
      // the string again.
      t_donated = nullptr;
      if (!bytes_.empty()) pieces_.push_back(std::move(bytes_));
      bytes_ = std::string();
      pieces_.push_back(std::move(*donated));
      donated->clear();
      return;
    }
    const size_t needed = bytes_.size() + len;
    if (needed > bytes_.capacity() && len >= kLongWrite) bytes_.reserve(needed + 256);
    bytes_.append(reinterpret_cast<const char*>(buf), len);
  }
  std::deque<std::string> take() {
    if (!bytes_.empty()) pieces_.push_back(std::move(bytes_));
    return std::move(pieces_);
  }

 private:
  static constexpr uint32_t kLongWrite = 64 << 10;
  std::deque<std::string> pieces_;
  std::string bytes_;
};

// The wire size of a value of a fixed-size type; 0 for the others.
size_t fixedSize(uint8_t type) {
  switch (type) {
    case T_BOOL:
    case T_BYTE:
      return 1;
    case T_I16:
      return 2;
    case T_I32:
      return 4;
    case T_I64:
    case T_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

// The types a value may have on the wire; the library's skip() refuses
// the others, and the generated readers must not load them as a TType.
bool validType(uint8_t type) {
  switch (type) {
    case T_BOOL:
    case T_BYTE:
    case T_I16:
    case T_I32:
    case T_I64:
    case T_DOUBLE:
    case T_STRING:
    case T_STRUCT:
    case T_MAP:
    case T_SET:
    case T_LIST:
      return true;
    default:
      return false;
  }
}

uint32_t beU32(const char* at) {
  const auto* b = reinterpret_cast<const uint8_t*>(at);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// The nesting the library's readers allow (TConfiguration's default).
constexpr uint32_t kDepthLimit = 64;

// Finds where the first message of a connection's bytes ends, as the bytes
// come in: each look goes on from where the last one stopped, so every byte
// is looked at once however slowly the message arrives. The message is read
// as the processor reads it, with the same checks (version, sizes, limits,
// types, depth): a header, then one argument struct. Only calls and one-way
// calls are accepted; any other message type, a type byte no value may
// have, or a message longer than kRpcMessageLimit is refused before a
// worker sees it.
class MessageFramer {
 public:
  enum Result { kComplete, kIncomplete, kMalformed, kTooLong };

  // Goes on over `data` (the bytes received so far, which start with the
  // message). kComplete: the message is size() bytes long. kIncomplete:
  // another look gets further only once `data` holds needed() bytes.
  Result advance(const std::string& data) {
    if (data.size() < needed_) return kIncomplete;
    const char* bytes = data.data();
    const size_t size = data.size();
    if (!headerRead_) {
      Result r = readHeader(bytes, size);
      if (r != kComplete) return r;
    }
    for (;;) {
      if (pending_ >= 0) {
        Result r = readValue(bytes, size);
        if (r != kComplete) return r;
        continue;
      }
      if (stack_.empty()) {
        needed_ = 0;
        return kComplete;
      }
      Frame& top = stack_.back();
      if (top.kind == T_STRUCT) {
        if (size - pos_ < 1) return need(1);
        const uint8_t type = static_cast<uint8_t>(bytes[pos_]);
        if (type == T_STOP) {
          ++pos_;
          stack_.pop_back();
          continue;
        }
        if (!validType(type)) return kMalformed;
        if (size - pos_ < 3) return need(3);  // the type and the field id
        pos_ += 3;
        expect(type, top.depth + 1);
        continue;
      }
      if (top.left == 0) {
        stack_.pop_back();
        continue;
      }
      if (top.kind == T_MAP && !top.atValue) {
        top.atValue = true;
        expect(top.keyType, top.depth + 1);
        continue;
      }
      top.atValue = false;
      --top.left;
      expect(top.valueType, top.depth + 1);
    }
  }

  // The length of the complete message.
  size_t size() const { return pos_; }
  size_t needed() const { return needed_; }
  // Of the message's header, once read.
  const std::string& name() const { return name_; }
  int32_t sequence() const { return sequence_; }
  bool oneway() const { return type_ == T_ONEWAY; }

 private:
  struct Frame {
    uint8_t kind;       // T_STRUCT, T_LIST (and T_SET) or T_MAP
    uint8_t keyType;    // a map's
    uint8_t valueType;  // a map's values, a list's items
    bool atValue;       // a map's key has been read, its value not
    uint32_t left;      // items not yet begun
    uint32_t depth;     // the depth of the container itself
  };

  Result need(size_t more) {
    needed_ = pos_ + more;
    return needed_ > kRpcMessageLimit ? kTooLong : kIncomplete;
  }

  void expect(uint8_t type, uint32_t depth) {
    pending_ = type;
    pendingDepth_ = depth;
  }

  // A string's length at `at`, checked as the protocol checks it.
  static Result stringLength(const char* at, size_t& length) {
    const int32_t n = static_cast<int32_t>(beU32(at));
    if (n < 0 || n > kRpcStringLimit) return kMalformed;
    length = static_cast<size_t>(n);
    return kComplete;
  }

  // A container's item count at `at`.
  static Result itemCount(const char* at, uint32_t& count) {
    const int32_t n = static_cast<int32_t>(beU32(at));
    if (n < 0 || n > kRpcContainerLimit) return kMalformed;
    count = static_cast<uint32_t>(n);
    return kComplete;
  }

  // The header, read whole once all of it is there: the strict form
  // (version and type, name, sequence) or the old one (name, type byte,
  // sequence), as the lenient reader takes both.
  Result readHeader(const char* bytes, size_t size) {
    if (size < 4) return need(4);
    const int32_t first = static_cast<int32_t>(beU32(bytes));
    size_t nameAt = 0, nameLength = 0, end = 0;
    uint8_t type = 0;
    if (first < 0) {
      if ((static_cast<uint32_t>(first) & 0xffff0000u) != 0x80010000u) return kMalformed;
      type = static_cast<uint8_t>(first & 0xff);
      if (size < 8) return need(8);
      if (stringLength(bytes + 4, nameLength) != kComplete) return kMalformed;
      nameAt = 8;
      end = nameAt + nameLength + 4;
      if (size < end) return need(end);
    } else {
      if (static_cast<size_t>(first) > static_cast<size_t>(kRpcStringLimit)) return kMalformed;
      nameLength = static_cast<size_t>(first);
      nameAt = 4;
      end = nameAt + nameLength + 1 + 4;
      if (size < end) return need(end);
      type = static_cast<uint8_t>(bytes[nameAt + nameLength]);
    }
    if (type != T_CALL && type != T_ONEWAY) return kMalformed;
    type_ = type;
    name_.assign(bytes + nameAt, nameLength);
    sequence_ = static_cast<int32_t>(beU32(bytes + end - 4));
    pos_ = end;
    headerRead_ = true;
    expect(T_STRUCT, 1);  // the arguments
    return kComplete;
  }

  // The value expected next, read whole or begun (a struct or a container
  // of values that are not of a fixed size).
  Result readValue(const char* bytes, size_t size) {
    const uint8_t type = static_cast<uint8_t>(pending_);
    const uint32_t depth = pendingDepth_;
    if (depth > kDepthLimit) return kMalformed;
    const size_t left = size - pos_;
    if (fixedSize(type) != 0) {
      if (left < fixedSize(type)) return need(fixedSize(type));
      pos_ += fixedSize(type);
      pending_ = -1;
      return kComplete;
    }
    switch (type) {
      case T_STRING: {
        if (left < 4) return need(4);
        size_t length = 0;
        if (stringLength(bytes + pos_, length) != kComplete) return kMalformed;
        if (left < 4 + length) return need(4 + length);
        pos_ += 4 + length;
        pending_ = -1;
        return kComplete;
      }
      case T_STRUCT:
        stack_.push_back(Frame{T_STRUCT, 0, 0, false, 0, depth});
        pending_ = -1;
        return kComplete;
      case T_LIST:
      case T_SET:
      case T_MAP: {
        const size_t head = type == T_MAP ? 6 : 5;
        if (left < head) return need(head);
        const uint8_t keyType = static_cast<uint8_t>(bytes[pos_]);
        const uint8_t valueType = static_cast<uint8_t>(bytes[pos_ + head - 5]);
        if (!validType(keyType) || !validType(valueType)) return kMalformed;
        uint32_t count = 0;
        if (itemCount(bytes + pos_ + head - 4, count) != kComplete) return kMalformed;
        const size_t width = type == T_MAP ? (fixedSize(keyType) != 0 && fixedSize(valueType) != 0
                                                  ? fixedSize(keyType) + fixedSize(valueType)
                                                  : 0)
                                           : fixedSize(valueType);
        if (count != 0 && width != 0) {
          // Items of a fixed size are passed over at once.
          if (depth + 1 > kDepthLimit) return kMalformed;
          const size_t all = head + static_cast<size_t>(count) * width;
          if (left < all) return need(all);
          pos_ += all;
        } else {
          pos_ += head;
          stack_.push_back(Frame{type == T_MAP ? uint8_t{T_MAP} : uint8_t{T_LIST}, keyType, valueType, false,
                                 count, depth});
        }
        pending_ = -1;
        return kComplete;
      }
      default:
        return kMalformed;
    }
  }

  size_t pos_ = 0;     // where the next look starts
  size_t needed_ = 0;  // bytes needed before another look gets further
  bool headerRead_ = false;
  int pending_ = -1;  // the type of the value expected next, if any
  uint32_t pendingDepth_ = 0;
  std::vector<Frame> stack_;
  std::string name_;
  int32_t sequence_ = 0;
  uint8_t type_ = 0;
};

// Keys of the two descriptors that are no connection.
constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kWakeKey = 1;
// Bytes read from a socket at a time.
constexpr size_t kReadChunk = 64 * 1024;
// Connections in the middle of a long message (holding a read chunk or
// more of it) read in one round of the socket loop, those read the longest
// ago first; the others wait for the next round. Each such read takes fresh
// memory (its pages faulted in), so the round stays short for the calls of
// everyone else however many clients send long messages.
constexpr size_t kLongReadsPerRound = 4;
// The kernel's send buffer of a connection (it doubles it for its own
// bookkeeping). Left to itself, the kernel grows it to megabytes for a
// client that does not read, and the socket thread's one write of a long
// reply then copied megabytes onto fresh kernel pages (tens of ms on a
// loaded machine, every other client waiting meanwhile), and each such
// client pinned megabytes of the machine's socket memory. The rest of a
// reply waits in the program, within kReplyBytesHeld.
constexpr int kSendBuffer = 128 * 1024;
// Connections in the middle of a long reply (a read chunk or more of it
// still to write) written in one round of the socket loop, those written
// the longest ago first; the others stay writable for the next round.
constexpr size_t kLongWritesPerRound = 4;
// Once a message has this many bytes, the room for all of it is taken at
// once, rather than by doubling (copying what came, on fresh pages).
constexpr size_t kWholeMessageRoom = 1u << 20;
// How long accepting rests when the system has no room for a connection.
constexpr std::chrono::milliseconds kAcceptRest(100);
// How long the descriptors must have been above the reserve for a shortage
// to have ended (and the next one to be logged again).
constexpr std::chrono::seconds kShortageEnds(10);
// Calls of each kind (long, quick) that may wait for a worker; a call beyond
// them is refused at once.
constexpr size_t kWaitingCalls = 64;
// A method is long while each of its last kRecentCalls calls (as many as
// there were, within kLongRemembered of each other) took this long, or while
// one of its calls running now has taken this long. A quick method whose
// calls the load of the machine holds up now and then (a thread not
// scheduled for a while, the whole machine stalled) stays quick: one quick
// call among its last ones is enough.
constexpr std::chrono::milliseconds kLongCall(50);
constexpr std::chrono::seconds kLongRemembered(60);
constexpr size_t kRecentCalls = 4;
// Methods whose times are kept at most (names come from the clients): past
// it, those not long are forgotten, and if that is not enough, all.
constexpr size_t kMethodsKept = 256;

// The workers that may run calls of one method at once, and long calls at
// once: all but a quarter (at least one) of them, so that the rest is always
// there for the quick calls of other methods.
size_t workerShare(size_t workers) { return workers <= 1 ? workers : workers - std::max<size_t>(1, workers / 4); }
// Past the request bytes held for all connections, the connection with the
// most bytes of an unfinished call is closed.
constexpr size_t kRequestBytesHeld = kRpcRequestBytesHeld;
// Reply bytes the server holds for clients that have not read them yet,
// beside the largest reply waiting (one reply may be larger than this, as
// the transfer list of a few hundred thousand tasks is): past it, the other
// connections holding the most are closed until the rest is within it
// again. A piece of a reply (the listing a handler gave up is one) is
// freed only once all of it is written, so it counts whole until then,
// however much of it the client has read.
constexpr size_t kReplyBytesHeld = 64u << 20;

// Descriptors kept free for the rest of the process (the transfers' files
// and sockets): the server does not accept while fewer are left. At least
// what the transfers take at once beyond what the program holds idle
// (kRpcTransferDescriptors), and an eighth of the limit up to 256.
uint64_t descriptorReserve(uint64_t limit) {
  return std::max<uint64_t>(kRpcTransferDescriptors, std::min<uint64_t>(256, limit / 8));
}

// "address:port" of the peer of `fd`, for the log.
std::string peerOf(int fd) { return peerAddressText(fd, "a closed peer"); }

// The answer to a call that finds every place of the queue taken.
std::deque<std::string> busyReply(const std::string& name, int32_t sequence) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  TApplicationException refusal(TApplicationException::INTERNAL_ERROR, "the server is busy: too many calls waiting");
  protocol.writeMessageBegin(name, apache::thrift::protocol::T_EXCEPTION, sequence);
  refusal.write(&protocol);
  protocol.writeMessageEnd();
  std::deque<std::string> reply;
  reply.push_back(buffer->getBufferAsString());
  return reply;
}

}  // namespace

// The thread that calls serve() is the socket thread: it owns the
// connections and reads and writes them; the workers run the calls; stop()
// comes from any thread.
class RpcPoolServer::Impl {
 public:
  Impl(std::shared_ptr<TProcessor> processor, const std::string& host, int port, size_t workers,
       std::shared_ptr<platform::PeerUidResolver> resolver, std::string logCategory)
      : processor_(std::move(processor)),
        listener_(std::make_shared<PeerCheckedServerSocket>(host, port, std::move(resolver), logCategory)),
        workerCount_(workers == 0 ? 1 : workers),
        workerShare_(workerShare(workerCount_)),
        kLogCategory(std::move(logCategory)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ < 0) throw TTransportException(TTransportException::UNKNOWN, "eventfd failed", errno);
  }

  ~Impl() {
    if (wake_ >= 0) ::close(wake_);
  }

  void serve() EXCLUDES(lock_);
  void stop() EXCLUDES(lock_);
  int port() const { return port_.load(); }

 private:
  // One client connection; only the socket thread touches it.
  struct Connection {
    uint64_t key = 0;  // its key in connections_ and in epoll
    int fd = -1;
    std::string in;               // bytes received and not yet handed to a worker
    MessageFramer framer;         // where the first message of `in` ends
    std::deque<std::string> out;  // the pieces of the reply being written
    size_t written = 0;           // bytes of the first piece already written
    size_t held = 0;              // bytes of `out`'s pieces, each kept until all of it is written
    std::chrono::steady_clock::time_point lastTaken;  // when its client last took reply bytes, or the reply came
    bool busy = false;            // a call of this connection is with the workers
    bool peerDone = false;        // the client will send nothing more
    bool lastReply = false;       // close once `out` is written
    uint32_t events = 0;          // what epoll watches for it
    uint64_t lastLongRead = 0;    // the round it was last read in while in a long message
    uint64_t lastLongWrite = 0;   // the round it was last written in while in a long reply
  };
  // A complete call message for the workers, and what comes back.
  struct Job {
    uint64_t key;
    std::string message;
    std::string method;
    bool longKind = false;  // the method was long when the call came
  };
  // What a worker runs.
  struct Running {
    bool active = false;
    bool longKind = false;  // the method was long when the call started
    std::string method;
    std::chrono::steady_clock::time_point start;
  };
  struct Result {
    uint64_t key;
    std::deque<std::string> reply;
    bool keepOpen;
    size_t requestBytes;  // the size of the call's message
  };

  // Socket thread.
  void loop() EXCLUDES(lock_);
  int waitMs() const;
  void endServing() EXCLUDES(lock_);
  void acceptClients() EXCLUDES(lock_);
  bool descriptorsToSpare();
  void refuseOneWithoutRoom();
  void restAccepting();
  void resumeAccepting();
  void readFrom(Connection& c) EXCLUDES(lock_);
  void writeTo(Connection& c) EXCLUDES(lock_);
  void advance(Connection& c) EXCLUDES(lock_);
  void whileBusy(Connection& c, uint32_t ready) EXCLUDES(lock_);
  void watch(Connection& c, uint32_t events);
  void closeConnection(uint64_t key) EXCLUDES(lock_);
  void takeResults() EXCLUDES(lock_);
  void keepRepliesWithinBound();
  void signalWake();

  // Workers; the choice of the next call.
  void work(size_t slot) EXCLUDES(lock_);
  bool isLong(const std::string& method, std::chrono::steady_clock::time_point now) const REQUIRES(lock_);
  std::deque<Job>::iterator nextJob() REQUIRES(lock_);
  void recordTime(const std::string& method, std::chrono::steady_clock::duration took,
                  std::chrono::steady_clock::time_point now) REQUIRES(lock_);
  Result runCall(Job& job);

  // Constant after construction.
  const std::shared_ptr<TProcessor> processor_;
  const std::shared_ptr<PeerCheckedServerSocket> listener_;
  const size_t workerCount_;
  const size_t workerShare_;  // workerShare(workerCount_)
  const std::string kLogCategory;
  const int wake_;  // eventfd: stop() and finished calls wake the socket thread
  std::atomic<int> port_{0};  // the port listened on, once listening

  // Socket thread only.
  int epoll_ = -1;
  int listenFd_ = -1;
  int spareFd_ = -1;  // given up to refuse a client when descriptors run out
  bool acceptResting_ = false;
  std::chrono::steady_clock::time_point acceptRestEnd_;  // when a rest ends at the latest
  bool roomWarned_ = false;     // the shortage of descriptors has been logged
  bool reserveWarned_ = false;  // the reserve of descriptors has been reached, and logged
  std::chrono::steady_clock::time_point lastShortage_;  // when the reserve was last reached
  bool queueWarned_ = false;    // a call has been refused for a full queue, and logged
  uint64_t nextKey_ = 2;
  std::unordered_map<uint64_t, Connection> connections_;
  std::vector<char> readBuffer_ = std::vector<char>(kReadChunk);
  uint64_t round_ = 0;  // rounds of the socket loop
  std::vector<std::thread> workers_;
  size_t requestBytes_ = 0;  // bytes of requests held: received, waiting or being run
  size_t replyBytes_ = 0;    // bytes of reply pieces held until they are written whole

  // Shared between the socket thread, the workers and stop().
  locking::Mutex lock_;
  std::condition_variable jobsReady_;
  bool stopRequested_ GUARDED_BY(lock_) = false;
  bool workersStop_ GUARDED_BY(lock_) = false;
  std::deque<Job> jobs_ GUARDED_BY(lock_);  // in the order the calls came
  size_t waiting_[2] GUARDED_BY(lock_) = {0, 0};  // of jobs_: quick, long (as they came)
  std::vector<Running> running_ GUARDED_BY(lock_);  // one per worker
  // The times of each method's last calls.
  struct MethodTimes {
    double recentMs[kRecentCalls] = {};  // the oldest overwritten first
    size_t calls = 0;                    // recorded since it was last forgotten
    std::chrono::steady_clock::time_point last;  // when the last call ended
    // Each of the recent calls took kLongCall or more.
    bool ranLong() const {
      const size_t kept = std::min(calls, kRecentCalls);
      if (kept == 0) return false;
      return *std::min_element(recentMs, recentMs + kept) >= static_cast<double>(kLongCall.count());
    }
  };
  std::unordered_map<std::string, MethodTimes> methodTimes_ GUARDED_BY(lock_);
  std::vector<Result> results_ GUARDED_BY(lock_);
};

void RpcPoolServer::Impl::serve() {
  {
    locking::MutexLock guard(lock_);
    if (stopRequested_) return;
  }
  listener_->listen();
  port_ = listener_->getPort();
  listenFd_ = listener_->getSocketFD();
  ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    int err = errno;
    listener_->close();
    throw TTransportException(TTransportException::UNKNOWN, "epoll_create1 failed", err);
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenerKey;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listenFd_, &event);
  event.data.u64 = kWakeKey;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  spareFd_ = ::eventfd(0, EFD_CLOEXEC);
  {
    locking::MutexLock guard(lock_);
    workersStop_ = false;
    running_.assign(workerCount_, Running());
  }
  try {
    for (size_t i = 0; i < workerCount_; ++i) workers_.emplace_back(&Impl::work, this, i);
  } catch (const std::system_error& e) {
    endServing();
    throw TTransportException(TTransportException::UNKNOWN, std::string("could not start the workers: ") + e.what());
  }
  loop();
  endServing();
}

// Clients see their connections end; the calls already running finish
// (their replies go nowhere) before the workers are joined.
void RpcPoolServer::Impl::endServing() {
  while (!connections_.empty()) closeConnection(connections_.begin()->first);
  {
    locking::MutexLock guard(lock_);
    workersStop_ = true;
    jobs_.clear();
    waiting_[0] = waiting_[1] = 0;
  }
  jobsReady_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  {
    locking::MutexLock guard(lock_);
    results_.clear();
  }
  requestBytes_ = 0;
  replyBytes_ = 0;
  listener_->close();
  ::close(epoll_);
  epoll_ = -1;
  if (spareFd_ >= 0) ::close(spareFd_);
  spareFd_ = -1;
}

void RpcPoolServer::Impl::stop() {
  {
    locking::MutexLock guard(lock_);
    stopRequested_ = true;
  }
  signalWake();
}

void RpcPoolServer::Impl::signalWake() {
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_, &one, sizeof one);
  (void)ignored;
}

void RpcPoolServer::Impl::loop() {
  std::vector<epoll_event> events(256);
  std::vector<std::pair<uint64_t, uint64_t>> longReads;   // (last long read, key)
  std::vector<std::pair<uint64_t, uint64_t>> longWrites;  // (last long write, key)
  for (;;) {
    int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitMs());
    if (count < 0) {
      if (errno == EINTR) continue;
      VD_LOG_AS("RpcPoolServer::serve", LEVEL_ERROR, -1, "epoll_wait failed: %s", std::strerror(errno));
      return;
    }
    ++round_;
    // A rest ends on time however busy the other connections keep the loop.
    if (acceptResting_ && std::chrono::steady_clock::now() >= acceptRestEnd_) resumeAccepting();
    longReads.clear();
    longWrites.clear();
    for (int i = 0; i < count; ++i) {
      const uint64_t key = events[static_cast<size_t>(i)].data.u64;
      const uint32_t ready = events[static_cast<size_t>(i)].events;
      if (key == kWakeKey) {
        uint64_t ignored = 0;
        ssize_t got = ::read(wake_, &ignored, sizeof ignored);
        (void)got;
        {
          locking::MutexLock guard(lock_);
          if (stopRequested_) return;
        }
        takeResults();
        continue;
      }
      if (key == kListenerKey) {
        acceptClients();
        if (listenFd_ < 0) return;  // the socket failed for good
        continue;
      }
      auto found = connections_.find(key);
      if (found == connections_.end()) continue;  // closed earlier in this round
      Connection& c = found->second;
      if (c.busy) {
        whileBusy(c, ready);
      } else if (ready & EPOLLIN) {
        if (c.in.size() >= kReadChunk) {
          longReads.emplace_back(c.lastLongRead, key);
        } else {
          readFrom(c);
        }
      } else if (ready & EPOLLOUT) {
        if (c.held - c.written >= kReadChunk) {
          longWrites.emplace_back(c.lastLongWrite, key);
        } else {
          writeTo(c);
        }
      } else if (ready & (EPOLLERR | EPOLLHUP)) {
        closeConnection(key);
      }
    }
    // The long replies and messages last, a few of each: the rest stay
    // writable or readable and come again in the next round.
    std::sort(longWrites.begin(), longWrites.end());
    if (longWrites.size() > kLongWritesPerRound) longWrites.resize(kLongWritesPerRound);
    for (const auto& entry : longWrites) {
      auto found = connections_.find(entry.second);
      if (found == connections_.end()) continue;
      found->second.lastLongWrite = round_;
      writeTo(found->second);
    }
    std::sort(longReads.begin(), longReads.end());
    if (longReads.size() > kLongReadsPerRound) longReads.resize(kLongReadsPerRound);
    for (const auto& entry : longReads) {
      // Closed meanwhile (the request bound, the reply bound)?
      auto found = connections_.find(entry.second);
      if (found == connections_.end()) continue;
      found->second.lastLongRead = round_;
      readFrom(found->second);
    }
  }
}

// How long epoll may wait: until the rest of accepting ends, if it rests.
int RpcPoolServer::Impl::waitMs() const {
  if (!acceptResting_) return -1;
  const auto left = acceptRestEnd_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up, so that the wait does not end just before the deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// True while the process has more descriptors free than its reserve; the
// first time it has not, since it last had, is logged.
bool RpcPoolServer::Impl::descriptorsToSpare() {
  const uint64_t limit = platform::openFileLimit();
  if (limit == 0 || limit == UINT64_MAX) return true;
  const uint64_t reserve = descriptorReserve(limit);
  // Counted exactly once the lowest free descriptor is half-way up, and
  // throughout a shortage. A shortage ends once there has been room for a
  // while, not with every file the transfers close.
  const uint64_t open = platform::openDescriptorCount(reserveWarned_ ? 0 : limit / 2);
  const auto now = std::chrono::steady_clock::now();
  if (open != UINT64_MAX && open + 1 + reserve <= limit) {
    if (now - lastShortage_ >= kShortageEnds) reserveWarned_ = false;
    return true;
  }
  lastShortage_ = now;
  if (!reserveWarned_) {
    VD_LOG_AS("RpcPoolServer::serve", LEVEL_WARNING, -1,
              "not accepting new connections while fewer than %llu of the process's %llu descriptors "
              "(RLIMIT_NOFILE) are free (%zu connections open)",
              static_cast<unsigned long long>(reserve), static_cast<unsigned long long>(limit),
              connections_.size());
    reserveWarned_ = true;
  }
  return false;
}

void RpcPoolServer::Impl::acceptClients() {
  // A bounded batch per round keeps the served connections going while
  // many clients connect at once; the rest waits for the next round.
  for (int batch = 0; batch < 64; ++batch) {
    if (!descriptorsToSpare()) {
      // The clients wait in the backlog until connections close.
      restAccepting();
      return;
    }
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      if (err == EMFILE || err == ENFILE) {
        refuseOneWithoutRoom();
        return;
      }
      if (err == ENOBUFS || err == ENOMEM) {
        restAccepting();
        return;
      }
      VD_LOG_AS("RpcPoolServer::serve", LEVEL_ERROR, -1, "accept failed: %s", std::strerror(err));
      listenFd_ = -1;
      return;
    }
    roomWarned_ = false;
    // Descriptors are back: keep one in reserve again for the next shortage.
    if (spareFd_ < 0) spareFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (!listener_->admits(fd)) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int sendBuffer = kSendBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    const uint64_t key = nextKey_++;
    Connection& c = connections_[key];
    c.key = key;
    c.fd = fd;
    c.events = EPOLLIN;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) closeConnection(key);
  }
}

// Out of descriptors: the waiting client is refused (its connection closed
// at once) rather than left hanging in the backlog, using the spare
// descriptor kept for that.
void RpcPoolServer::Impl::refuseOneWithoutRoom() {
  if (!roomWarned_) {
    VD_LOG_AS("RpcPoolServer::serve", LEVEL_WARNING, -1,
              "no descriptor left for a new connection (%zu open, limit %llu): refusing new clients until some "
              "close",
              connections_.size(), static_cast<unsigned long long>(platform::openFileLimit()));
    roomWarned_ = true;
  }
  if (spareFd_ >= 0) {
    ::close(spareFd_);
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spareFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (fd >= 0 && spareFd_ >= 0) return;
  }
  restAccepting();
}

void RpcPoolServer::Impl::restAccepting() {
  if (acceptResting_) return;
  acceptResting_ = true;
  acceptRestEnd_ = std::chrono::steady_clock::now() + kAcceptRest;
  epoll_event event{};
  event.events = 0;
  event.data.u64 = kListenerKey;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listenFd_, &event);
}

void RpcPoolServer::Impl::resumeAccepting() {
  acceptResting_ = false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenerKey;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listenFd_, &event);
}

void RpcPoolServer::Impl::readFrom(Connection& c) {
  ssize_t got = ::recv(c.fd, readBuffer_.data(), readBuffer_.size(), 0);
  if (got > 0) {
    // Past the bound, the connection with the most bytes of an unfinished
    // call goes (this one, when it would be that one): a short call is not
    // refused because long ones fill the bound.
    while (requestBytes_ + static_cast<size_t>(got) > kRequestBytesHeld) {
      Connection* largest = &c;
      size_t most = c.in.size() + static_cast<size_t>(got);
      for (auto& entry : connections_) {
        Connection& other = entry.second;
        if (other.in.size() > most) {
          largest = &other;
          most = other.in.size();
        }
      }
      VD_LOG_AS("RpcPoolServer::serve", LEVEL_WARNING, -1,
                "closed the connection from %s: the requests held for all clients would pass %zu MiB "
                "(%zu bytes of its call received)",
                peerOf(largest->fd).c_str(), kRequestBytesHeld >> 20, largest->in.size());
      if (largest == &c) {
        closeConnection(c.key);
        return;
      }
      closeConnection(largest->key);
    }
    c.in.append(readBuffer_.data(), static_cast<size_t>(got));
    requestBytes_ += static_cast<size_t>(got);
  } else if (got == 0) {
    c.peerDone = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return;
  } else {
    closeConnection(c.key);
    return;
  }
  advance(c);
}

void RpcPoolServer::Impl::writeTo(Connection& c) {
  // Each piece's memory goes back as soon as it is sent.
  while (!c.out.empty()) {
    const std::string& piece = c.out.front();
    if (c.written == piece.size()) {
      c.held -= piece.size();
      replyBytes_ -= piece.size();
      keepSpare(c.out.front());
      c.out.pop_front();
      c.written = 0;
      continue;
    }
    ssize_t sent = ::send(c.fd, piece.data() + c.written, piece.size() - c.written,
                          c.out.size() > 1 ? MSG_NOSIGNAL | MSG_MORE : MSG_NOSIGNAL);
    if (sent > 0) {
      c.written += static_cast<size_t>(sent);
      c.lastTaken = std::chrono::steady_clock::now();
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing more is read from this client until it has read its reply.
      watch(c, EPOLLOUT);
      return;
    } else {
      closeConnection(c.key);
      return;
    }
  }
  if (c.lastReply) {
    closeConnection(c.key);
    return;
  }
  advance(c);
}

// The next step of an idle connection: hand its next complete message to
// the workers (or refuse it when the queue is full), or wait for more
// bytes, or end it when its client has finished.
void RpcPoolServer::Impl::advance(Connection& c) {
  while (!c.busy && c.out.empty() && !c.in.empty()) {
    const MessageFramer::Result found = c.framer.advance(c.in);
    if (found == MessageFramer::kIncomplete) {
      const size_t needed = c.framer.needed();
      if (c.in.size() >= kWholeMessageRoom && needed > c.in.capacity()) {
        try {
          c.in.reserve(needed);
        } catch (const std::bad_alloc&) {
          // It grows as it comes instead.
        }
      }
      break;
    }
    if (found != MessageFramer::kComplete) {
      if (found == MessageFramer::kTooLong) {
        VD_LOG_AS("RpcPoolServer::serve", LEVEL_WARNING, -1,
                  "closed the connection from %s: its message is longer than %zu MiB", peerOf(c.fd).c_str(),
                  kRpcMessageLimit >> 20);
      }
      closeConnection(c.key);
      return;
    }
    const size_t size = c.framer.size();
    Job job{c.key, std::string(), std::string(), false};
    if (size == c.in.size()) {
      job.message.swap(c.in);
    } else {
      job.message = c.in.substr(0, size);
      c.in.erase(0, size);
    }
    MessageFramer framed = std::move(c.framer);
    c.framer = MessageFramer();
    bool queued = false;
    {
      locking::MutexLock guard(lock_);
      job.longKind = isLong(framed.name(), std::chrono::steady_clock::now());
      if (waiting_[job.longKind] < kWaitingCalls) {
        job.method = framed.name();
        ++waiting_[job.longKind];
        jobs_.push_back(std::move(job));
        queued = true;
      }
    }
    if (queued) {
      queueWarned_ = false;
      jobsReady_.notify_one();
      c.busy = true;
      // Still watched for its client going away meanwhile.
      watch(c, EPOLLRDHUP);
      return;
    }
    // Refused at once rather than left waiting behind the others.
    requestBytes_ -= size;
    if (!queueWarned_) {
      VD_LOG_AS("RpcPoolServer::serve", LEVEL_WARNING, -1,
                "refusing calls while %zu calls of their kind wait for a worker (first refused: %s from %s)",
                kWaitingCalls,
                framed.name().c_str(), peerOf(c.fd).c_str());
      queueWarned_ = true;
    }
    if (framed.oneway()) continue;
    c.out = busyReply(framed.name(), framed.sequence());
    c.written = 0;
    c.held = c.out.front().size();
    replyBytes_ += c.held;
    c.lastTaken = std::chrono::steady_clock::now();
    writeTo(c);
    return;
  }
  if (c.busy || !c.out.empty()) return;
  if (c.peerDone) {
    closeConnection(c.key);
    return;
  }
  watch(c, EPOLLIN);
}

// A connection whose call is with the workers reports that its client has
// shut down its side. A client that closed its socket is gone: its call is
// taken out of the queue, or its reply dropped once the call ends. One that
// only ends its sending still gets its reply.
void RpcPoolServer::Impl::whileBusy(Connection& c, uint32_t ready) {
  if ((ready & (EPOLLERR | EPOLLHUP)) != 0 || platform::peerSocketClosed(c.fd)) {
    closeConnection(c.key);
    return;
  }
  watch(c, 0);
}

void RpcPoolServer::Impl::watch(Connection& c, uint32_t events) {
  if (c.events == events) return;
  c.events = events;
  epoll_event event{};
  event.events = events;
  event.data.u64 = c.key;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
}

void RpcPoolServer::Impl::closeConnection(uint64_t key) {
  auto found = connections_.find(key);
  if (found == connections_.end()) return;
  Connection& c = found->second;
  if (c.busy) {
    // A call still waiting is not run; one running ends, and its reply
    // finds no connection.
    locking::MutexLock guard(lock_);
    for (auto job = jobs_.begin(); job != jobs_.end(); ++job) {
      if (job->key == key) {
        requestBytes_ -= job->message.size();
        --waiting_[job->longKind];
        jobs_.erase(job);
        break;
      }
    }
  }
  requestBytes_ -= c.in.size();
  replyBytes_ -= c.held;
  ::close(c.fd);
  connections_.erase(found);
  if (acceptResting_) resumeAccepting();  // a descriptor came free
}

void RpcPoolServer::Impl::takeResults() {
  std::vector<Result> done;
  {
    locking::MutexLock guard(lock_);
    done.swap(results_);
  }
  for (Result& r : done) {
    requestBytes_ -= r.requestBytes;
    auto found = connections_.find(r.key);
    if (found == connections_.end()) continue;  // its client went away meanwhile
    Connection& c = found->second;
    c.busy = false;
    c.out = std::move(r.reply);
    c.written = 0;
    c.held = 0;
    for (const std::string& piece : c.out) c.held += piece.size();
    replyBytes_ += c.held;
    c.lastTaken = std::chrono::steady_clock::now();
    c.lastReply = !r.keepOpen;
    writeTo(c);
  }
  keepRepliesWithinBound();
}

// Past the bound of reply bytes held beside the largest reply waiting, the
// other connections whose clients do not read go, those whose clients have
// taken nothing for the longest first (of those alike, the one holding the
// most): a client reading its reply keeps it. The largest one is spared,
// so a single reply above the bound is still delivered to a client that
// reads it.
void RpcPoolServer::Impl::keepRepliesWithinBound() {
  for (;;) {
    Connection* largest = nullptr;
    for (auto& entry : connections_) {
      Connection& c = entry.second;
      if ((c.events & EPOLLOUT) != 0 && (largest == nullptr || c.held > largest->held)) largest = &c;
    }
    if (largest == nullptr || replyBytes_ - largest->held <= kReplyBytesHeld) return;
    Connection* next = nullptr;
    for (auto& entry : connections_) {
      Connection& c = entry.second;
      if ((c.events & EPOLLOUT) == 0 || &c == largest) continue;
      if (next == nullptr || c.lastTaken < next->lastTaken ||
          (c.lastTaken == next->lastTaken && c.held > next->held)) {
        next = &c;
      }
    }
    if (next == nullptr) return;
    VD_LOG_AS("RpcPoolServer::serve", LEVEL_WARNING, -1,
              "closed the connection from %s: %zu bytes of its reply held unread while the replies waiting for "
              "their clients pass %zu MiB",
              peerOf(next->fd).c_str(), next->held, kReplyBytesHeld >> 20);
    closeConnection(next->key);
  }
}

// True when calls of `method` are long: each of its last calls took
// kLongCall or more (and one ended within kLongRemembered), or one running
// now has taken that long.
bool RpcPoolServer::Impl::isLong(const std::string& method, std::chrono::steady_clock::time_point now) const {
  auto found = methodTimes_.find(method);
  if (found != methodTimes_.end() && found->second.ranLong() && now - found->second.last < kLongRemembered) {
    return true;
  }
  for (const Running& r : running_) {
    if (r.active && now - r.start >= kLongCall && r.method == method) return true;
  }
  return false;
}

// The call a free worker runs next: of the waiting calls that keep each
// method, and the long calls together, within the workers' share (so that
// the other workers stay free for quick calls of other methods), one of
// the method with the fewest calls running, the first of those in the
// queue. A call of a method that has nothing running thus goes before the
// backlog of the others, however many of their calls came first. None
// (end) when every waiting call would pass a share.
std::deque<RpcPoolServer::Impl::Job>::iterator RpcPoolServer::Impl::nextJob() {
  if (jobs_.empty()) return jobs_.end();
  const auto now = std::chrono::steady_clock::now();
  size_t longRunning = 0;
  for (const Running& r : running_) {
    if (r.active && (r.longKind || now - r.start >= kLongCall)) ++longRunning;
  }
  auto best = jobs_.end();
  size_t bestRunning = workerShare_;
  for (auto job = jobs_.begin(); job != jobs_.end(); ++job) {
    size_t sameMethod = 0;
    for (const Running& r : running_) {
      if (r.active && r.method == job->method) ++sameMethod;
    }
    if (sameMethod >= bestRunning) continue;  // past the share, or no fewer running than the best so far
    if (longRunning >= workerShare_ && isLong(job->method, now)) continue;
    best = job;
    bestRunning = sameMethod;
    if (sameMethod == 0) break;
  }
  return best;
}

void RpcPoolServer::Impl::recordTime(const std::string& method, std::chrono::steady_clock::duration took,
                                     std::chrono::steady_clock::time_point now) {
  auto found = methodTimes_.find(method);
  if (found == methodTimes_.end()) {
    if (methodTimes_.size() >= kMethodsKept) {
      for (auto entry = methodTimes_.begin(); entry != methodTimes_.end();) {
        const bool keep = entry->second.ranLong() && now - entry->second.last < kLongRemembered;
        entry = keep ? std::next(entry) : methodTimes_.erase(entry);
      }
      if (methodTimes_.size() >= kMethodsKept) methodTimes_.clear();
    }
    found = methodTimes_.emplace(method, MethodTimes()).first;
  }
  MethodTimes& times = found->second;
  // A method unused for a while starts again from nothing.
  if (now - times.last >= kLongRemembered) times.calls = 0;
  times.recentMs[times.calls % kRecentCalls] = std::chrono::duration<double, std::milli>(took).count();
  ++times.calls;
  times.last = now;
}

void RpcPoolServer::Impl::work(size_t slot) {
  for (;;) {
    Job job;
    {
      locking::MutexLock guard(lock_);
      auto next = jobs_.end();
      jobsReady_.wait(guard.unique(), [this, &next] {
        lock_.assertHeld();
        if (workersStop_) return true;
        next = nextJob();
        return next != jobs_.end();
      });
      if (workersStop_) return;
      job = std::move(*next);
      jobs_.erase(next);
      --waiting_[job.longKind];
      Running& mine = running_[slot];
      mine.active = true;
      mine.start = std::chrono::steady_clock::now();
      mine.longKind = isLong(job.method, mine.start);
      mine.method = job.method;
    }
    Result result = runCall(job);
    {
      locking::MutexLock guard(lock_);
      Running& mine = running_[slot];
      const auto now = std::chrono::steady_clock::now();
      recordTime(mine.method, now - mine.start, now);
      mine.active = false;
      results_.push_back(std::move(result));
      // The call's end may let a waiting call within its share: another
      // free worker takes it.
      if (!jobs_.empty()) jobsReady_.notify_all();
    }
    signalWake();
  }
}

// Runs the processor on one complete message. The connection stays open
// when the processor says so; a failure of the protocol or of the processor
// ends it, as a failed read of the socket would.
RpcPoolServer::Impl::Result RpcPoolServer::Impl::runCall(Job& job) {
  Result result{job.key, {}, false, job.message.size()};
  auto input = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(&job.message[0]),
                                               static_cast<uint32_t>(job.message.size()), TMemoryBuffer::OBSERVE);
  auto output = std::make_shared<ReplyTransport>();
  auto inProtocol = std::make_shared<TBinaryProtocol>(input, kRpcStringLimit, kRpcContainerLimit, false, true);
  auto outProtocol = std::make_shared<TBinaryProtocol>(output, kRpcStringLimit, kRpcContainerLimit, false, true);
  struct InCall {
    InCall() { t_inCall = true; }
    ~InCall() {
      t_inCall = false;
      t_donated = nullptr;
    }
  } inCall;
  try {
    result.keepOpen = processor_->process(inProtocol, outProtocol, nullptr);
    result.reply = output->take();
  } catch (const TTransportException& e) {
    if (e.getType() != TTransportException::END_OF_FILE) {
      GlobalOutput.printf("RpcPoolServer: connection ended: %s", e.what());
    }
  } catch (const TException& e) {
    GlobalOutput.printf("RpcPoolServer: processing exception: %s", e.what());
  } catch (const std::exception& e) {
    GlobalOutput.printf("RpcPoolServer: processing failed: %s", e.what());
  }
  return result;
}

RpcPoolServer::RpcPoolServer(std::shared_ptr<TProcessor> processor, const std::string& host, int port,
                             std::size_t workers, std::shared_ptr<platform::PeerUidResolver> resolver,
                             std::string logCategory)
    : impl_(new Impl(std::move(processor), host, port, workers, std::move(resolver), std::move(logCategory))) {}

RpcPoolServer::~RpcPoolServer() = default;

void RpcPoolServer::serve() { impl_->serve(); }

void RpcPoolServer::stop() { impl_->stop(); }

int RpcPoolServer::port() const { return impl_->port(); }

void donateRpcReply(std::string& reply) {
  if (t_inCall) t_donated = &reply;
}

void takeRpcReplySpare(std::string& into) {
  {
    locking::MutexLock guard(g_spareLock);
    if (g_spare.capacity() > into.capacity()) into.swap(g_spare);
  }
  into.clear();
}

void dropRpcReplySpare() {
  std::string spare;
  locking::MutexLock guard(g_spareLock);
  spare.swap(g_spare);
}

std::shared_ptr<RpcPoolServer> makeRpcPoolServer(std::shared_ptr<TProcessor> processor, int port, std::size_t workers,
                                                 const std::string& logCategory) {
  return std::make_shared<RpcPoolServer>(std::move(processor), rpc::kRpcHost, port, workers, rpcPeerResolver(),
                                         logCategory);
}
