// The fake cloud server's transport: listening, TLS, reading requests with
// Boost.Beast, recording them, scripted replies and route dispatch.
//
// One accept thread and one thread per connection. Each connection reads and
// writes its socket without blocking, under time limits; bodies of upload
// routes go straight into files and file replies leave straight from their
// files. Handlers run under the state's mutex, the transfers outside it.
// stop() wakes every thread by shutting its socket down.
#include "tools/devserver/DevServer.h"

#include "tools/devserver/Routes.h"
#include "tools/devserver/internal/BodyReceiver.h"
#include "tools/devserver/internal/PartJoiner.h"
#include "tools/devserver/internal/Persistence.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <list>
#include <stdexcept>
#include <thread>

namespace devserver {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Returns the current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate() {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Returns the reason phrase of a status.
std::string reasonPhrase(int status) {
  beast::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason.empty() || reason.front() == '<') return "Status";
  return std::string(reason.data(), reason.size());
}

// Returns whether a reply of this status to this method carries no body.
bool bodyless(int status, const std::string& method) {
  return (status >= 100 && status < 200) || status == 204 || status == 304 || method == "HEAD";
}

// Returns a new private temporary folder; throws on failure.
std::string makeTempDir(const char* tag) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vendrel-devserver-" + tag + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("cannot create a temporary folder under " + pattern);
  return buf.data();
}

// One accepted connection: its thread and the socket's descriptor, which
// stop() shuts down to wake the thread.
struct Connection {
  locking::Mutex mutex;
  int fd GUARDED_BY(mutex) = -1;  // -1 once the thread closed the socket
  std::thread thread;
  std::atomic<bool> done{false};
};

struct ScriptEntry {
  int id = 0;
  Match match;
  ScriptedReply reply;
  std::function<void()> hold;  // set: the request is held, then the route answers
  int remaining = -1;  // -1: always
  int hits = 0;
  long long seen = 0;  // matching requests, taken or not
};

using Clock = std::chrono::steady_clock;

// The socket of one connection, read and written without blocking and with
// time limits: an optional deadline (the head of a request) and a stall limit
// (no progress for that long). A stream for Beast and for the TLS layer.
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  TimedSocket(tcp::socket& socket, std::chrono::milliseconds stall)
      : socket_(socket), fd_(socket.native_handle()), stall_(stall) {
    int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  int fd() const { return fd_; }

  void setDeadline(std::chrono::milliseconds fromNow) {
    deadline_ = Clock::now() + fromNow;
    hasDeadline_ = true;
  }
  // Starts the deadline of a request head at the first byte that arrives
  // from now on (until then only the stall limit applies: an idle wait).
  void deadlineFromFirstByte(std::chrono::milliseconds limit) {
    hasDeadline_ = false;
    armed_ = true;
    armedLimit_ = limit;
  }
  void clearDeadline() { hasDeadline_ = armed_ = false; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    iovec vec[16];
    int count = fill(vec, buffers);
    if (count == 0) {
      ec = {};
      return 0;
    }
    while (true) {
      ssize_t n = ::readv(fd_, vec, count);
      if (n > 0) {
        if (armed_) setDeadline(armedLimit_);
        armed_ = false;
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK)) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!wait(POLLIN, ec)) return 0;
    }
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    iovec vec[16];
    int count = fill(vec, buffers);
    if (count == 0) {
      ec = {};
      return 0;
    }
    msghdr message{};
    message.msg_iov = vec;
    message.msg_iovlen = static_cast<std::size_t>(count);
    while (true) {
      ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (n >= 0) {
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!wait(POLLOUT, ec)) return 0;
    }
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends `length` bytes of the file from `offset` on with sendfile;
  // returns false when the connection fails or stalls.
  bool sendFile(int file, int64_t offset, int64_t length) {
    off_t at = static_cast<off_t>(offset);
    int64_t left = length;
    boost::system::error_code ec;
    while (left > 0) {
      std::size_t piece = static_cast<std::size_t>(std::min<int64_t>(left, 1 << 30));
      ssize_t n = ::sendfile(fd_, file, &at, piece);
      if (n > 0) {
        left -= n;
        continue;
      }
      if (n == 0) return false;  // the file shrank
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait(POLLOUT, ec)) return false;
    }
    return true;
  }

 private:
  template <class Buffers>
  static int fill(iovec (&vec)[16], const Buffers& buffers) {
    int count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < 16; ++it) {
      auto buffer = *it;
      if (buffer.size() == 0) continue;
      vec[count].iov_base = const_cast<void*>(static_cast<const void*>(buffer.data()));
      vec[count].iov_len = buffer.size();
      ++count;
    }
    return count;
  }

  // Waits for the events within the stall limit and the deadline; false
  // with ec set to timed_out when neither leaves time.
  bool wait(short events, boost::system::error_code& ec) {
    while (true) {
      auto limit = stall_;
      if (hasDeadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left < limit) limit = left;
      }
      if (limit.count() <= 0) {
        ec = asio::error::timed_out;
        return false;
      }
      pollfd p{fd_, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return false;
      }
      if (n == 0) {
        ec = asio::error::timed_out;
        return false;
      }
      return true;
    }
  }

  tcp::socket& socket_;
  int fd_;
  std::chrono::milliseconds stall_;
  bool hasDeadline_ = false;
  Clock::time_point deadline_;
  bool armed_ = false;
  std::chrono::milliseconds armedLimit_{0};
};

}  // namespace

std::string patternBody(std::size_t size) {
  std::string out(size, 'a');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

std::string RecordedRequest::header(const std::string& name) const {
  const Header* found = findHeader(headers, name);
  return found != nullptr ? found->value : std::string();
}

bool RecordedRequest::hasHeader(const std::string& name) const { return findHeader(headers, name) != nullptr; }

ScriptedReply ScriptedReply::redirect(const std::string& location, int status) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers.push_back({"Location", location});
  return reply;
}

ScriptedReply ScriptedReply::redirectChain(int hops, const std::string& finalLocation, int status) {
  if (hops <= 1) return redirect(finalLocation, status);
  return redirect(std::string(kControlPrefix) + "/redirect/" + std::to_string(hops - 2) +
                      "?to=" + percentEncode(finalLocation) + "&status=" + std::to_string(status),
                  status);
}

ScriptedReply ScriptedReply::error(int status, const std::string& errorName, const std::string& message) {
  Reply built;
  built.error(status, errorName, message);
  ScriptedReply reply;
  reply.status = status;
  reply.headers = built.headers;
  reply.body = built.body;
  return reply;
}

struct DevServer::Impl {
  Options options;
  std::string caCertFile;
  std::string dataDir;
  std::vector<std::string> ownedDirs;  // temporary folders removed by the destructor

  asio::io_context io;
  std::unique_ptr<ssl::context> sslContext;
  std::unique_ptr<tcp::acceptor> acceptor;
  unsigned short port = 0;
  int wakeFd = -1;
  std::thread acceptThread;
  std::atomic<bool> running{false};

  // Stop flag and its condition, for waits inside the connection threads.
  locking::Mutex stopMutex;
  std::condition_variable stopCv;
  bool stopping GUARDED_BY(stopMutex) = false;

  locking::Mutex connectionsMutex;
  std::list<std::shared_ptr<Connection>> connections GUARDED_BY(connectionsMutex);
  std::atomic<std::size_t> activeConnections{0};
  std::atomic<std::size_t> acceptFailures{0};
  std::atomic<unsigned long long> spoolCounter{0};

  mutable locking::Mutex recordMutex;
  mutable std::condition_variable recordCv;
  std::vector<RecordedRequest> records GUARDED_BY(recordMutex);
  std::vector<Match> keepMatches GUARDED_BY(recordMutex);
  std::size_t keptBytes GUARDED_BY(recordMutex) = 0;

  mutable locking::Mutex scriptMutex;
  std::vector<ScriptEntry> scripts GUARDED_BY(scriptMutex);
  int nextScriptId GUARDED_BY(scriptMutex) = 1;

  Router router;
  ServerState state;
  // Hashes the parts of multi-part uploads, in order, as they arrive.
  PartJoiner joiner{state};

  // Waits for the duration unless the server stops; returns false when stopping.
  bool waitFor(std::chrono::milliseconds duration) {
    locking::MutexLock lock(stopMutex);
    return !stopCv.wait_for(lock.unique(), duration, [this] {
      stopMutex.assertHeld();
      return stopping;
    });
  }

  // Returns the scheme and authority under which the client reached us.
  std::string originFor(const std::string& hostHeader) const {
    std::string scheme = options.tls ? "https://" : "http://";
    if (!hostHeader.empty()) return scheme + hostHeader;
    return scheme + options.host + ":" + std::to_string(port);
  }

  // Returns whether a match takes this request.
  static bool matches(const Match& match, const std::string& method, const std::string& path,
                      const std::string& target) {
    if (!match.method.empty() && match.method != "*" && match.method != method) return false;
    const bool withQuery =
        match.matchQuery || (match.kind != MatchKind::Glob && match.pattern.find('?') != std::string::npos);
    const std::string& subject = withQuery ? target : path;
    switch (match.kind) {
      case MatchKind::Exact:
        return subject == match.pattern;
      case MatchKind::Prefix:
        return subject.compare(0, match.pattern.size(), match.pattern) == 0;
      case MatchKind::Glob:
        return ::fnmatch(match.pattern.c_str(), subject.c_str(), 0) == 0;
    }
    return false;
  }

  // Takes the newest script that matches (counting it down); returns whether one did.
  bool takeScript(const Request& request, ScriptedReply& out, std::function<void()>& hold) {
    locking::MutexLock guard(scriptMutex);
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
      if (it->remaining == 0 || !matches(it->match, request.method, request.path, request.target)) continue;
      if (it->reply.every > 1 && ++it->seen % it->reply.every != 0) continue;
      if (it->remaining > 0) --it->remaining;
      ++it->hits;
      out = it->reply;
      hold = it->hold;
      return true;
    }
    return false;
  }

  // Returns how many bytes of this request's body may be kept for its
  // record; `asked` tells whether a test asked for its body at all (only
  // then does the record get the body's SHA-1).
  std::size_t keepBudget(const Request& request, bool& asked) {
    asked = false;
    if (!options.record) return 0;
    locking::MutexLock guard(recordMutex);
    for (const Match& match : keepMatches)
      if (matches(match, request.method, request.path, request.target)) {
        asked = true;
        return options.keptBodyBytes > keptBytes ? options.keptBodyBytes - keptBytes : 0;
      }
    return 0;
  }

  // Records a request with what is known of its body.
  void record(const Request& request, const BodyReceiver* body) {
    if (!options.record) return;
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.target = request.target;
    recorded.path = request.path;
    recorded.query = request.query;
    recorded.headers = request.headers;
    recorded.tls = request.tls;
    recorded.bodySize = request.bodySize;
    {
      locking::MutexLock guard(recordMutex);
      if (body != nullptr) {
        recorded.bodySha1 = body->recordSha1();
        if (body->wholeKept() && keptBytes + body->kept().size() <= options.keptBodyBytes) {
          recorded.body = body->kept();
          recorded.bodyKept = true;
          keptBytes += recorded.body.size();
        }
      }
      records.push_back(std::move(recorded));
    }
    recordCv.notify_all();
  }

  // Runs the route of the request and returns its reply.
  Reply dispatch(Request& request, const Router::Found& found, bool pathKnown) {
    Reply reply;
    if (!found.handler) {
      if (pathKnown)
        reply.error(405, "MethodNotAllowed", request.method + " is not allowed on " + request.path);
      else
        reply.error(404, "NotFound", "no route for " + request.method + " " + request.path);
      return reply;
    }
    try {
      locking::MutexLock guard(state.mutex);
      found.handler(request, reply, state);
    } catch (const std::exception& e) {
      reply = Reply();
      reply.error(500, "InternalError", e.what());
    }
    return reply;
  }

  // Answers a connection that cannot be served (plain HTTP: 503) and closes it.
  void refuse(tcp::socket& socket) {
    if (!sslContext) {
      Reply busy;
      busy.error(503, "ServiceUnavailable", "too many connections");
      std::string bytes =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json;charset=UTF-8\r\n"
          "Content-Length: " +
          std::to_string(busy.body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + busy.body;
      ssize_t sent = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)sent;
    }
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  void acceptLoop();
  void serve(std::shared_ptr<Connection> connection, std::shared_ptr<tcp::socket> socket);
  template <class Stream>
  void serveStream(Stream& stream, TimedSocket& socket);
  template <class Stream>
  bool sendFileBody(Stream& stream, TimedSocket& socket, const FileBody& file);
};

namespace {

// Writes all bytes; returns success.
template <class Stream>
bool writeAll(Stream& stream, const std::string& bytes) {
  boost::system::error_code ec;
  asio::write(stream, asio::buffer(bytes), ec);
  return !ec;
}

// Returns the head of a reply: status line, the given headers, Date,
// Content-Length (unless given or bodyless) and Connection: close when closing.
std::string replyHead(int status, const std::vector<Header>& headers, uint64_t bodyLength, bool withLength,
                      bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  bool hasDate = false;
  bool hasLength = false;
  for (const Header& h : headers) {
    head += h.name + ": " + h.value + "\r\n";
    hasDate = hasDate || sameHeaderName(h.name, "Date");
    hasLength = hasLength || sameHeaderName(h.name, "Content-Length") || sameHeaderName(h.name, "Transfer-Encoding");
  }
  if (!hasDate) head += "Date: " + httpDate() + "\r\n";
  if (withLength && !hasLength) head += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// Writes an error reply that closes the connection.
template <class Stream>
void writeClosingError(Stream& stream, int status, const std::string& errorName, const std::string& message) {
  Reply reply;
  reply.error(status, errorName, message);
  writeAll(stream, replyHead(status, reply.headers, reply.body.size(), true, true) + reply.body);
}

// Whether the accept error means the process or system ran out of something
// that closing connections gives back (descriptors, buffers, memory).
bool exhausted(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

// Whether a read ended because the peer left, the connection stalled or the server stops.
bool connectionGone(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == ssl::error::stream_truncated ||
         ec == asio::error::operation_aborted || ec == asio::error::timed_out || ec == asio::error::broken_pipe;
}

}  // namespace

// Accepts connections until stop() wakes it; one thread per connection.
// When descriptors run out, it waits (longer each time) before trying again.
void DevServer::Impl::acceptLoop() {
  std::chrono::milliseconds backoff{0};
  while (true) {
    pollfd fds[2] = {{acceptor->native_handle(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) break;
    {
      locking::MutexLock guard(stopMutex);
      if (stopping) break;
    }
    boost::system::error_code ec;
    tcp::socket socket(io);
    acceptor->accept(socket, ec);
    if (ec) {
      if (exhausted(ec)) {
        ++acceptFailures;
        backoff = std::min<std::chrono::milliseconds>(
            std::max<std::chrono::milliseconds>(backoff * 2, std::chrono::milliseconds(10)),
            std::chrono::milliseconds(1000));
        if (!waitFor(backoff)) break;
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    locking::MutexLock guard(connectionsMutex);
    // Reap the threads of finished connections.
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    if (activeConnections >= options.maxConnections) {
      refuse(socket);
      continue;
    }
    auto connection = std::make_shared<Connection>();
    {
      locking::MutexLock fdGuard(connection->mutex);
      connection->fd = socket.native_handle();
    }
    auto owned = std::make_shared<tcp::socket>(std::move(socket));
    ++activeConnections;
    try {
      connection->thread = std::thread(&Impl::serve, this, connection, owned);
    } catch (const std::system_error&) {
      // No thread for it: answer and close here (the socket is still ours).
      --activeConnections;
      refuse(*owned);
      continue;
    }
    connections.push_back(connection);
  }
}

// Runs one connection: TLS handshake when configured, its requests, then close.
// Nothing a peer sends ends more than its own connection.
void DevServer::Impl::serve(std::shared_ptr<Connection> connection, std::shared_ptr<tcp::socket> owned) {
  tcp::socket& socket = *owned;
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  try {
    TimedSocket timed(socket, options.idleTimeout);
    if (sslContext) {
      ssl::stream<TimedSocket&> stream(timed, *sslContext);
      timed.setDeadline(options.headerTimeout);
      stream.handshake(ssl::stream_base::server, ec);
      timed.clearDeadline();
      if (!ec) serveStream(stream, timed);
    } else {
      serveStream(timed, timed);
    }
  } catch (const std::exception&) {
    // The connection ends here; the server goes on.
  } catch (...) {
  }
  {
    locking::MutexLock guard(connection->mutex);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    connection->fd = -1;
  }
  --activeConnections;
  connection->done = true;
}

// Sends a file body, file after file: straight from the file on a plain
// socket, in large reads through the TLS layer otherwise.
template <class Stream>
bool DevServer::Impl::sendFileBody(Stream& stream, TimedSocket& socket, const FileBody& file) {
  std::vector<char> chunk(sslContext ? 512 * 1024 : 0);
  int64_t skip = file.offset;  // bytes of the content before the body
  int64_t left = file.length;
  for (const FileBody::File& part : file.files) {
    if (left <= 0) break;
    if (skip >= part.size) {
      skip -= part.size;
      continue;
    }
    int64_t at = skip;
    int64_t take = std::min<int64_t>(left, part.size - skip);
    skip = 0;
    left -= take;
    if (!sslContext) {
      if (!socket.sendFile(part.fd, at, take)) return false;
      continue;
    }
    while (take > 0) {
      ssize_t n = ::pread(part.fd, chunk.data(), static_cast<std::size_t>(std::min<int64_t>(take, chunk.size())), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      boost::system::error_code ec;
      asio::write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(n)), ec);
      if (ec) return false;
      at += n;
      take -= n;
    }
  }
  return left == 0;
}

// Serves the requests of one connection until it closes or must close.
template <class Stream>
void DevServer::Impl::serveStream(Stream& stream, TimedSocket& socket) {
  beast::flat_buffer buffer;
  // Hashes the file bodies of this connection's requests as they arrive.
  DigestWorker digestWorker;
  while (true) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.headerLimit, UINT32_MAX)));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    // Waiting for the next request is limited by the idle time-out; the
    // head, from its first byte on, by the header time-out.
    socket.deadlineFromFirstByte(options.headerTimeout);
    try {
      http::read_header(stream, buffer, parser, ec);
    } catch (const std::length_error&) {
      // A single field too long for the parser's field table.
      writeClosingError(stream, 431, "RequestHeaderFieldsTooLarge", "a header field is too large");
      return;
    }
    socket.clearDeadline();
    if (connectionGone(ec)) return;
    if (ec == http::error::header_limit) {
      writeClosingError(stream, 431, "RequestHeaderFieldsTooLarge", "the request head is too large");
      return;
    }
    if (ec) {
      writeClosingError(stream, 400, "BadRequest", ec.message());
      return;
    }

    auto& message = parser.get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    std::size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    request.query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
    for (const auto& field : message)
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    request.tls = sslContext != nullptr;
    request.serverOrigin = originFor(request.header("Host"));
    const bool keepAlive = message.keep_alive();

    bool pathKnown = false;
    const Router::Found found = router.match(request, &pathKnown);
    BodyPlan plan;
    if (found.planner) {
      try {
        locking::MutexLock guard(state.mutex);
        plan = found.planner(request, state);
      } catch (const std::exception&) {
        plan = BodyPlan();
      }
    }
    const std::uint64_t limit = plan.toFile ? options.fileBodyLimit : options.memoryBodyLimit;
    const auto announced = parser.content_length();
    if (announced && *announced > limit) {
      record(request, nullptr);
      writeClosingError(
          stream, 413, "RequestEntityTooLarge",
          "the body of " + std::to_string(*announced) + " bytes is over the limit of " + std::to_string(limit));
      return;
    }

    const auto& expect = message[http::field::expect];
    if (!parser.is_done() && sameHeaderName(std::string(expect.data(), expect.size()), "100-continue")) {
      if (!writeAll(stream, std::string("HTTP/1.1 100 Continue\r\n\r\n"))) return;
    }

    std::string spoolPath;
    if (plan.toFile) spoolPath = dataDir + "/incoming-" + std::to_string(++spoolCounter);
    bool bodyAsked = false;
    const std::size_t keep = keepBudget(request, bodyAsked);
    BodyReceiver body(plan, bodyAsked, keep, spoolPath, &digestWorker);
    if (!body.open()) {
      writeClosingError(stream, 507, "InsufficientStorage", "cannot store the body");
      return;
    }
    if (!parser.is_done() && !parser.chunked() && announced) {
      // A body of known length: the bytes that came with the head, then
      // large reads straight into the receiver's buffers.
      uint64_t left = *announced;
      while (left > 0) {
        std::size_t room = 0;
        char* space = body.space(room);
        room = static_cast<std::size_t>(std::min<uint64_t>(room, left));
        std::size_t got = 0;
        if (buffer.size() > 0) {
          got = asio::buffer_copy(asio::buffer(space, room), buffer.data());
          buffer.consume(got);
        } else {
          got = stream.read_some(asio::buffer(space, room), ec);
          if (ec) return;  // the peer left or stalled mid-body
        }
        if (!body.commit(got)) {
          writeClosingError(stream, 507, "InsufficientStorage", "cannot store the body");
          return;
        }
        left -= got;
      }
    }
    while (!parser.is_done() && (parser.chunked() || !announced)) {
      std::size_t room = 0;
      char* space = body.space(room);
      message.body().data = space;
      message.body().size = room;
      http::read(stream, buffer, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return;  // the peer left or stalled mid-body
      if (!body.commit(room - message.body().size)) {
        writeClosingError(stream, 507, "InsufficientStorage", "cannot store the body");
        return;
      }
      if (body.received() > limit) {
        record(request, nullptr);
        writeClosingError(stream, 413, "RequestEntityTooLarge",
                          "the body is over the limit of " + std::to_string(limit));
        return;
      }
    }
    const bool stored = body.finish(request);
    // From here only the request holds the body's sink (when it took the
    // whole body), so that a reply not from the route lets it go at once.
    plan.sink.reset();
    body.releaseSink();
    record(request, &body);
    if (!stored) {
      if (!request.bodyFile.empty()) std::remove(request.bodyFile.c_str());
      writeClosingError(stream, 507, "InsufficientStorage", "cannot store the body");
      return;
    }

    ScriptedReply scripted;
    std::function<void()> hold;
    const bool isScripted = takeScript(request, scripted, hold);
    if (hold) hold();  // then the route answers
    if (isScripted && !hold) {
      if (!request.bodyFile.empty()) std::remove(request.bodyFile.c_str());
      request.bodySink.reset();
      if (scripted.delay.count() > 0 && !waitFor(scripted.delay)) return;
      if (scripted.drop) return;
      std::string text =
          scripted.bodySize >= 0 ? patternBody(static_cast<std::size_t>(scripted.bodySize)) : scripted.body;
      const bool noBody = bodyless(scripted.status, request.method);
      const bool closeEarly = scripted.closeAfterBytes >= 0;
      if (!writeAll(stream,
                    replyHead(scripted.status, scripted.headers, text.size(), !noBody, !keepAlive || closeEarly)))
        return;
      if (noBody) text.clear();
      if (closeEarly && static_cast<std::size_t>(scripted.closeAfterBytes) < text.size())
        text.resize(static_cast<std::size_t>(scripted.closeAfterBytes));
      if (scripted.trickleBytes > 0) {
        for (std::size_t at = 0; at < text.size(); at += scripted.trickleBytes) {
          if (at > 0 && !waitFor(scripted.trickleInterval)) return;
          if (!writeAll(stream, text.substr(at, scripted.trickleBytes))) return;
        }
      } else if (!text.empty() && !writeAll(stream, text)) {
        return;
      }
      if (!keepAlive || closeEarly) return;
      continue;
    }

    Reply reply = dispatch(request, found, pathKnown);
    if (!request.bodyFile.empty()) std::remove(request.bodyFile.c_str());  // unless the handler took it
    const bool noBody = bodyless(reply.status, request.method);
    const uint64_t length = reply.file ? static_cast<uint64_t>(reply.file->length) : reply.body.size();
    std::string bytes = replyHead(reply.status, reply.headers, length, !noBody, !keepAlive);
    if (!noBody && !reply.file) bytes += reply.body;
    if (!writeAll(stream, bytes)) return;
    if (!noBody && reply.file && !sendFileBody(stream, socket, *reply.file)) return;
    if (!keepAlive) return;
  }
}

DevServer::DevServer(Options options) : impl_(new Impl) {
  impl_->options = std::move(options);
  registerAllRoutes(impl_->router);
}

DevServer::~DevServer() {
  stop();
  std::error_code ec;
  for (const std::string& dir : impl_->ownedDirs) std::filesystem::remove_all(dir, ec);
}

void DevServer::start() {
  Impl& d = *impl_;
  if (d.running) return;
  Options& o = d.options;

  d.dataDir = o.dataDir;
  if (d.dataDir.empty()) {
    d.dataDir = makeTempDir("data");
    d.ownedDirs.push_back(d.dataDir);
  } else {
    std::error_code ec;
    std::filesystem::create_directories(d.dataDir, ec);
    if (ec) throw std::runtime_error("cannot create the data folder " + d.dataDir + ": " + ec.message());
  }
  {
    locking::MutexLock guard(d.state.mutex);
    d.state.dataDir = d.dataDir;
  }
  if (o.persist && !o.dataDir.empty()) {
    // Bodies whose requests never finished are of no use any more.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(d.dataDir, ec))
      if (entry.path().filename().string().rfind("incoming-", 0) == 0) std::filesystem::remove(entry.path(), ec);
    const std::string saved = d.dataDir + "/" + kStateFileName;
    if (std::filesystem::exists(saved, ec)) {
      std::string error;
      locking::MutexLock guard(d.state.mutex);
      if (!loadState(d.state, saved, &error)) throw std::runtime_error(error);
    }
  }

  if (o.tls) {
    std::string certFile = o.certFile;
    std::string keyFile = o.keyFile;
    d.caCertFile = o.caCertFile;
    if (certFile.empty() || keyFile.empty()) {
      std::string dir = o.certDir;
      if (dir.empty()) {
        dir = makeTempDir("certs");
        d.ownedDirs.push_back(dir);
      }
      std::string error;
      if (!generateTestCertificates(dir, &error)) throw std::runtime_error(error);
      certFile = dir + "/server.pem";
      keyFile = dir + "/server.key";
      d.caCertFile = dir + "/ca.pem";
    }
    try {
      auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
      context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      context->use_certificate_chain_file(certFile);
      context->use_private_key_file(keyFile, ssl::context::pem);
      d.sslContext = std::move(context);
    } catch (const boost::system::system_error& e) {
      throw std::runtime_error("cannot load the certificate " + certFile + " or key " + keyFile + ": " + e.what());
    }
  }

  try {
    tcp::endpoint endpoint(asio::ip::make_address(o.host), o.port);
    d.acceptor = std::make_unique<tcp::acceptor>(d.io);
    d.acceptor->open(endpoint.protocol());
    d.acceptor->set_option(tcp::acceptor::reuse_address(true));
    d.acceptor->bind(endpoint);
    d.acceptor->listen();
    d.port = d.acceptor->local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    d.acceptor.reset();
    throw std::runtime_error("cannot listen on " + o.host + ":" + std::to_string(o.port) + ": " + e.what());
  }

  d.wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (d.wakeFd < 0) {
    d.acceptor.reset();
    throw std::runtime_error("cannot create an event descriptor");
  }
  {
    locking::MutexLock guard(d.stopMutex);
    d.stopping = false;
  }
  d.joiner.start();
  d.running = true;
  d.acceptThread = std::thread(&Impl::acceptLoop, &d);
}

void DevServer::stop() {
  Impl& d = *impl_;
  if (!d.running) return;
  // Commits that wait for the joiner join their parts themselves.
  d.joiner.stop();
  {
    locking::MutexLock guard(d.stopMutex);
    d.stopping = true;
  }
  d.stopCv.notify_all();
  uint64_t one = 1;
  ssize_t written = ::write(d.wakeFd, &one, sizeof one);
  (void)written;
  if (d.acceptThread.joinable()) d.acceptThread.join();

  std::list<std::shared_ptr<Connection>> connections;
  {
    locking::MutexLock guard(d.connectionsMutex);
    connections.swap(d.connections);
  }
  for (auto& connection : connections) {
    locking::MutexLock guard(connection->mutex);
    if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
  }
  for (auto& connection : connections)
    if (connection->thread.joinable()) connection->thread.join();

  boost::system::error_code ec;
  d.acceptor->close(ec);
  d.acceptor.reset();
  ::close(d.wakeFd);
  d.wakeFd = -1;
  d.running = false;
}

bool DevServer::saveState(std::string* error) {
  Impl& d = *impl_;
  locking::MutexLock guard(d.state.mutex);
  return devserver::saveState(d.state, d.dataDir + "/" + kStateFileName, error);
}

bool DevServer::running() const { return impl_->running; }

unsigned short DevServer::port() const { return impl_->port; }

std::string DevServer::origin() const {
  const Impl& d = *impl_;
  return std::string(d.options.tls ? "https://" : "http://") + d.options.host + ":" + std::to_string(d.port);
}

std::string DevServer::baseUrl(Service service) const { return origin() + servicePrefix(service); }

std::string DevServer::caCertFile() const { return impl_->options.tls ? impl_->caCertFile : std::string(); }

std::string DevServer::dataDir() const { return impl_->dataDir; }

std::size_t DevServer::acceptFailures() const { return impl_->acceptFailures; }

Router& DevServer::router() { return impl_->router; }

ServerState& DevServer::state() { return impl_->state; }

std::vector<RecordedRequest> DevServer::requests() const {
  locking::MutexLock guard(impl_->recordMutex);
  return impl_->records;
}

void DevServer::clearRequests() {
  locking::MutexLock guard(impl_->recordMutex);
  impl_->records.clear();
  impl_->keptBytes = 0;
}

void DevServer::keepBodies(const Match& match) {
  locking::MutexLock guard(impl_->recordMutex);
  impl_->keepMatches.push_back(match);
}

bool DevServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  locking::MutexLock lock(impl_->recordMutex);
  return impl_->recordCv.wait_for(lock.unique(), timeout, [&] {
    impl_->recordMutex.assertHeld();
    return impl_->records.size() >= count;
  });
}

int DevServer::script(const Match& match, const ScriptedReply& reply, int times) {
  locking::MutexLock guard(impl_->scriptMutex);
  ScriptEntry entry;
  entry.id = impl_->nextScriptId++;
  entry.match = match;
  entry.reply = reply;
  entry.remaining = times < 0 ? -1 : times;
  impl_->scripts.push_back(entry);
  return entry.id;
}

int DevServer::hold(const Match& match, std::function<void()> hold, int times) {
  locking::MutexLock guard(impl_->scriptMutex);
  ScriptEntry entry;
  entry.id = impl_->nextScriptId++;
  entry.match = match;
  entry.hold = std::move(hold);
  entry.remaining = times < 0 ? -1 : times;
  impl_->scripts.push_back(entry);
  return entry.id;
}

void DevServer::removeScript(int id) {
  locking::MutexLock guard(impl_->scriptMutex);
  auto& scripts = impl_->scripts;
  for (auto it = scripts.begin(); it != scripts.end(); ++it) {
    if (it->id == id) {
      scripts.erase(it);
      return;
    }
  }
}

void DevServer::clearScripts() {
  locking::MutexLock guard(impl_->scriptMutex);
  impl_->scripts.clear();
}

int DevServer::scriptHits(int id) const {
  locking::MutexLock guard(impl_->scriptMutex);
  for (const ScriptEntry& entry : impl_->scripts)
    if (entry.id == id) return entry.hits;
  return 0;
}

}  // namespace devserver
