#include "rpchelpers/RpcPoolServer.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <thrift/TOutput.h>
#include <thrift/TProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include "foundation/LogAssist.h"
#include "idl/RpcEndpoints.h"
#include "rpchelpers/PeerCheckedServerSocket.h"

using apache::thrift::GlobalOutput;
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
using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::protocol::TInputRecursionTracker;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TVirtualTransport;

namespace {

// Thrown by the probe when the message goes on past the bytes received so
// far: `needed` bytes must have arrived before another look can get further.
struct NeedMore {
  size_t needed;
};

// A read-only transport over the bytes a connection has received so far,
// read by the real binary protocol to find where the first message ends.
// Where the socket would wait for more, it throws NeedMore instead (before
// the protocol allocates room for a long string that has not arrived).
class ProbeTransport : public TVirtualTransport<ProbeTransport> {
 public:
  ProbeTransport(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool isOpen() const override { return true; }
  uint32_t read(uint8_t* buf, uint32_t len) { return readAll(buf, len); }
  uint32_t readAll(uint8_t* buf, uint32_t len) {
    if (size_ - pos_ < len) throw NeedMore{pos_ + len};
    std::memcpy(buf, data_ + pos_, len);
    pos_ += len;
    return len;
  }
  const uint8_t* borrow(uint8_t*, uint32_t* len) {
    if (size_ - pos_ < *len) throw NeedMore{pos_ + *len};
    *len = static_cast<uint32_t>(std::min<size_t>(size_ - pos_, UINT32_MAX));
    return data_ + pos_;
  }
  void consume(uint32_t len) { pos_ += len; }
  void pass(size_t len) {
    if (size_ - pos_ < len) throw NeedMore{pos_ + len};
    pos_ += len;
  }
  size_t position() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

using ProbeProtocol = TBinaryProtocolT<ProbeTransport>;

// The call a worker is running, and the result text its handler gave up
// (donateRpcReply); both only while the worker runs the processor.
thread_local bool t_inCall = false;
thread_local std::string* t_donated = nullptr;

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
size_t fixedSize(TType type) {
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

// Passes over `count` container items of `types` types (one, or a key and
// a value) with the checks of the library's skip(): each item is one level
// deeper; unknown types fail at the first item.
void skipValue(ProbeProtocol& protocol, ProbeTransport& transport, TType type);
void skipItems(ProbeProtocol& protocol, ProbeTransport& transport, uint32_t count, std::initializer_list<TType> types) {
  if (count == 0) return;
  size_t width = 0;
  for (TType t : types) width = fixedSize(t) == 0 || width == SIZE_MAX ? SIZE_MAX : width + fixedSize(t);
  if (width != SIZE_MAX) {
    TInputRecursionTracker deeper(protocol);  // the depth check of the items
    transport.pass(static_cast<size_t>(count) * width);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    for (TType t : types) skipValue(protocol, transport, t);
  }
}

// The library's skip() over the probe: the same reads and checks (sizes,
// limits, types, depth), but strings and containers of fixed-size items are
// passed over without reading them item by item, so probing a long message
// again as its bytes come in stays cheap.
void skipValue(ProbeProtocol& protocol, ProbeTransport& transport, TType type) {
  TInputRecursionTracker tracker(protocol);
  if (fixedSize(type) != 0) {
    transport.pass(fixedSize(type));
    return;
  }
  std::string name;
  switch (type) {
    case T_STRING: {
      int32_t size = 0;
      protocol.readI32(size);
      if (size < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
      if (size > kRpcStringLimit) throw TProtocolException(TProtocolException::SIZE_LIMIT);
      transport.pass(static_cast<size_t>(size));
      return;
    }
    case T_STRUCT: {
      protocol.readStructBegin(name);
      for (;;) {
        TType fieldType;
        int16_t fieldId = 0;
        protocol.readFieldBegin(name, fieldType, fieldId);
        if (fieldType == T_STOP) break;
        skipValue(protocol, transport, fieldType);
        protocol.readFieldEnd();
      }
      protocol.readStructEnd();
      return;
    }
    case T_MAP: {
      TType keyType, valueType;
      uint32_t size = 0;
      protocol.readMapBegin(keyType, valueType, size);
      skipItems(protocol, transport, size, {keyType, valueType});
      protocol.readMapEnd();
      return;
    }
    case T_SET: {
      TType itemType;
      uint32_t size = 0;
      protocol.readSetBegin(itemType, size);
      skipItems(protocol, transport, size, {itemType});
      protocol.readSetEnd();
      return;
    }
    case T_LIST: {
      TType itemType;
      uint32_t size = 0;
      protocol.readListBegin(itemType, size);
      skipItems(protocol, transport, size, {itemType});
      protocol.readListEnd();
      return;
    }
    default:
      throw TProtocolException(TProtocolException::INVALID_DATA, "invalid TType");
  }
}

enum class Probe { kComplete, kIncomplete, kMalformed };

// Looks for the end of the first message in `data`. kComplete: the message
// is `size` bytes long. kIncomplete: it needs at least `size` bytes.
// kMalformed: the processor would refuse these bytes whatever follows.
// The message is read as the processor reads it: a header, then (for a call
// or a one-way call) one argument struct; any other message type ends at
// its header, where the processor stops and ends the connection.
Probe probeMessage(const std::string& data, size_t& size) {
  auto transport = std::make_shared<ProbeTransport>(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  ProbeProtocol protocol(transport, kRpcStringLimit, kRpcContainerLimit, false, true);
  try {
    std::string name;
    TMessageType type;
    int32_t sequence = 0;
    protocol.readMessageBegin(name, type, sequence);
    if (type == T_CALL || type == T_ONEWAY) {
      skipValue(protocol, *transport, T_STRUCT);
      protocol.readMessageEnd();
    }
    size = transport->position();
    return Probe::kComplete;
  } catch (const NeedMore& more) {
    size = more.needed;
    return Probe::kIncomplete;
  } catch (const TException&) {
    return Probe::kMalformed;
  }
}

// Keys of the two descriptors that are no connection.
constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kWakeKey = 1;
// Bytes read from a socket at a time.
constexpr size_t kReadChunk = 64 * 1024;
// How long accepting rests when the system has no room for a connection.
constexpr std::chrono::milliseconds kAcceptRest(100);

}  // namespace

class RpcPoolServer::Impl {
 public:
  Impl(std::shared_ptr<TProcessor> processor, const std::string& host, int port, size_t workers,
       std::shared_ptr<platform::PeerUidResolver> resolver, std::string logCategory)
      : processor_(std::move(processor)),
        listener_(std::make_shared<PeerCheckedServerSocket>(host, port, std::move(resolver), logCategory)),
        workerCount_(workers == 0 ? 1 : workers),
        kLogCategory(std::move(logCategory)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ < 0) throw TTransportException(TTransportException::UNKNOWN, "eventfd failed", errno);
  }

  ~Impl() {
    if (wake_ >= 0) ::close(wake_);
  }

  void serve();
  void stop();

 private:
  // One client connection; only the socket thread touches it.
  struct Connection {
    uint64_t key = 0;  // its key in connections_ and in epoll
    int fd = -1;
    std::string in;          // bytes received and not yet handed to a worker
    size_t needed = 0;       // how many bytes `in` must hold for the next look
    std::deque<std::string> out;  // the pieces of the reply being written
    size_t written = 0;      // bytes of the first piece already written
    bool busy = false;       // a call of this connection is with the workers
    bool peerDone = false;   // the client will send nothing more
    bool lastReply = false;  // close once `out` is written
    uint32_t events = 0;     // what epoll watches for it
  };
  // A complete call message for the workers, and what comes back.
  struct Job {
    uint64_t key;
    std::string message;
  };
  struct Result {
    uint64_t key;
    std::deque<std::string> reply;
    bool keepOpen;
  };

  // Socket thread.
  void loop();
  int waitMs() const;
  void endServing();
  void acceptClients();
  void refuseOneWithoutRoom();
  void restAccepting();
  void resumeAccepting();
  void readFrom(Connection& c);
  void writeTo(Connection& c);
  void advance(Connection& c);
  void watch(Connection& c, uint32_t events);
  void closeConnection(uint64_t key);
  void takeResults();
  void signalWake();

  // Workers.
  void work();
  Result runCall(Job& job);

  // Constant after construction.
  const std::shared_ptr<TProcessor> processor_;
  const std::shared_ptr<PeerCheckedServerSocket> listener_;
  const size_t workerCount_;
  const std::string kLogCategory;
  const int wake_;  // eventfd: stop() and finished calls wake the socket thread

  // Socket thread only.
  int epoll_ = -1;
  int listenFd_ = -1;
  int spareFd_ = -1;  // given up to refuse a client when descriptors run out
  bool acceptResting_ = false;
  std::chrono::steady_clock::time_point acceptRestEnd_;  // when a rest ends at the latest
  bool roomWarned_ = false;
  uint64_t nextKey_ = 2;
  std::unordered_map<uint64_t, Connection> connections_;
  std::vector<char> readBuffer_ = std::vector<char>(kReadChunk);
  std::vector<std::thread> workers_;

  // Guarded by lock_.
  std::mutex lock_;
  std::condition_variable jobsReady_;
  bool stopRequested_ = false;
  bool workersStop_ = false;
  std::deque<Job> jobs_;
  std::vector<Result> results_;
};

void RpcPoolServer::Impl::serve() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopRequested_) return;
  }
  listener_->listen();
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
    std::lock_guard<std::mutex> guard(lock_);
    workersStop_ = false;
  }
  try {
    for (size_t i = 0; i < workerCount_; ++i) workers_.emplace_back(&Impl::work, this);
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
    std::lock_guard<std::mutex> guard(lock_);
    workersStop_ = true;
    jobs_.clear();
  }
  jobsReady_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  {
    std::lock_guard<std::mutex> guard(lock_);
    results_.clear();
  }
  listener_->close();
  ::close(epoll_);
  epoll_ = -1;
  if (spareFd_ >= 0) ::close(spareFd_);
  spareFd_ = -1;
}

void RpcPoolServer::Impl::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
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
  for (;;) {
    int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitMs());
    if (count < 0) {
      if (errno == EINTR) continue;
      VD_LOG_AS("RpcPoolServer::serve", LEVEL_ERROR, -1, "epoll_wait failed: %s", std::strerror(errno));
      return;
    }
    // A rest ends on time however busy the other connections keep the loop.
    if (acceptResting_ && std::chrono::steady_clock::now() >= acceptRestEnd_) resumeAccepting();
    for (int i = 0; i < count; ++i) {
      const uint64_t key = events[static_cast<size_t>(i)].data.u64;
      const uint32_t ready = events[static_cast<size_t>(i)].events;
      if (key == kWakeKey) {
        uint64_t ignored = 0;
        ssize_t got = ::read(wake_, &ignored, sizeof ignored);
        (void)got;
        {
          std::lock_guard<std::mutex> guard(lock_);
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
      if (ready & EPOLLIN) {
        readFrom(c);
      } else if (ready & EPOLLOUT) {
        writeTo(c);
      } else if (ready & (EPOLLERR | EPOLLHUP)) {
        closeConnection(key);
      }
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

void RpcPoolServer::Impl::acceptClients() {
  // A bounded batch per round keeps the served connections going while
  // many clients connect at once; the rest waits for the next round.
  for (int batch = 0; batch < 64; ++batch) {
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
              "no descriptor left for a new connection (%zu open): refusing new clients until some close",
              connections_.size());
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
    c.in.append(readBuffer_.data(), static_cast<size_t>(got));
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
      c.out.pop_front();
      c.written = 0;
      continue;
    }
    ssize_t sent = ::send(c.fd, piece.data() + c.written, piece.size() - c.written,
                          c.out.size() > 1 ? MSG_NOSIGNAL | MSG_MORE : MSG_NOSIGNAL);
    if (sent > 0) {
      c.written += static_cast<size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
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
// the workers, or wait for more bytes, or end it when its client has
// finished.
void RpcPoolServer::Impl::advance(Connection& c) {
  if (c.busy || !c.out.empty()) return;
  if (!c.in.empty() && c.in.size() >= c.needed) {
    size_t size = 0;
    switch (probeMessage(c.in, size)) {
      case Probe::kComplete: {
        Job job{c.key, std::string()};
        if (size == c.in.size()) {
          job.message.swap(c.in);
        } else {
          job.message = c.in.substr(0, size);
          c.in.erase(0, size);
        }
        c.needed = 0;
        c.busy = true;
        watch(c, 0);
        {
          std::lock_guard<std::mutex> guard(lock_);
          jobs_.push_back(std::move(job));
        }
        jobsReady_.notify_one();
        return;
      }
      case Probe::kIncomplete:
        c.needed = size;
        break;
      case Probe::kMalformed:
        closeConnection(c.key);
        return;
    }
  }
  if (c.peerDone) {
    closeConnection(c.key);
    return;
  }
  watch(c, EPOLLIN);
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
  ::close(found->second.fd);
  connections_.erase(found);
  if (acceptResting_) resumeAccepting();  // a descriptor came free
}

void RpcPoolServer::Impl::takeResults() {
  std::vector<Result> done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    done.swap(results_);
  }
  for (Result& r : done) {
    auto found = connections_.find(r.key);
    if (found == connections_.end()) continue;  // its client went away meanwhile
    Connection& c = found->second;
    c.busy = false;
    c.out = std::move(r.reply);
    c.written = 0;
    c.lastReply = !r.keepOpen;
    writeTo(c);
  }
}

void RpcPoolServer::Impl::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> guard(lock_);
      jobsReady_.wait(guard, [this] { return workersStop_ || !jobs_.empty(); });
      if (workersStop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Result result = runCall(job);
    {
      std::lock_guard<std::mutex> guard(lock_);
      results_.push_back(std::move(result));
    }
    signalWake();
  }
}

// Runs the processor on one complete message. The connection stays open
// when the processor says so; a failure of the protocol or of the processor
// ends it, as a failed read of the socket would.
RpcPoolServer::Impl::Result RpcPoolServer::Impl::runCall(Job& job) {
  Result result{job.key, {}, false};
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

void donateRpcReply(std::string& reply) {
  if (t_inCall) t_donated = &reply;
}

std::shared_ptr<RpcPoolServer> makeRpcPoolServer(std::shared_ptr<TProcessor> processor, int port, std::size_t workers,
                                                 const std::string& logCategory) {
  return std::make_shared<RpcPoolServer>(std::move(processor), rpc::kRpcHost, port, workers, rpcPeerResolver(),
                                         logCategory);
}
