// The websocket message channel of the fake cloud server, on Boost.Beast: one
// io thread runs the acceptor and every session; pushes and closes are posted
// onto it.
#include "tools/devserver/WebsocketEndpoint.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tools/devserver/DevServer.h"
#include "tools/devserver/Messages.h"
#include "tools/devserver/Messages.h"
#include "tools/devserver/ServerState.h"

namespace devserver {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Returns the folder part of a path ("" when it has none).
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// One open (or opening) session, whatever its stream.
struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void send(std::string bytes, bool binary) = 0;
  virtual void close() = 0;
  int64_t userId = 0;
};

struct WebsocketEndpoint::Impl {
  Impl(DevServer& server, WebsocketOptions options)
      : server(server), options(std::move(options)), context(ssl::context::tls_server), acceptor(io) {}

  DevServer& server;
  WebsocketOptions options;
  ssl::context context;  // outlives the sessions, which io destroys
  net::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
  std::string url;
  bool started = false;

  mutable locking::Mutex mutex;  // guards the sessions and the counters
  mutable std::condition_variable changed;
  std::map<SessionBase*, std::weak_ptr<SessionBase>> sessions GUARDED_BY(mutex);
  std::size_t accepted GUARDED_BY(mutex) = 0;
  std::size_t refused GUARDED_BY(mutex) = 0;
  std::size_t pings GUARDED_BY(mutex) = 0;

  void accept();
  // Takes a one-time ticket of the request target; returns the user, or 0.
  int64_t takeTicket(const std::string& target);
  void opened(const std::shared_ptr<SessionBase>& session) {
    locking::MutexLock lock(mutex);
    sessions[session.get()] = session;
    ++accepted;
    changed.notify_all();
  }
  void ended(SessionBase* session) {
    locking::MutexLock lock(mutex);
    sessions.erase(session);
    changed.notify_all();
  }
  void refusedOne() {
    locking::MutexLock lock(mutex);
    ++refused;
    changed.notify_all();
  }
  void pinged() {
    locking::MutexLock lock(mutex);
    ++pings;
    changed.notify_all();
  }
};

namespace {

// A session over `Stream` (beast::tcp_stream or beast::ssl_stream of it).
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(WebsocketEndpoint::Impl& owner, Args&&... args) : owner_(owner), ws_(std::forward<Args>(args)...) {}

  // TLS handshake (when TLS), then the upgrade request.
  void start() {
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
    handshake(std::integral_constant<bool, !std::is_same<Stream, beast::tcp_stream>::value>());
  }

  void send(std::string bytes, bool binary) override {
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self, bytes = std::move(bytes), binary]() mutable {
      self->queue_.emplace_back(std::move(bytes), binary);
      if (self->queue_.size() == 1) self->writeNext();
    });
  }

  void close() override {
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self] {
      if (!self->open_) return;
      self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {});
    });
  }

 private:
  void handshake(std::true_type) {
    auto self = this->shared_from_this();
    ws_.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
      if (ec) return self->owner_.refusedOne();
      self->readRequest();
    });
  }
  void handshake(std::false_type) { readRequest(); }

  void readRequest() {
    auto self = this->shared_from_this();
    http::async_read(ws_.next_layer(), buffer_, request_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->owner_.refusedOne();
      self->upgrade();
    });
  }

  // Accepts the upgrade for a valid ticket, else answers 401.
  void upgrade() {
    auto self = this->shared_from_this();
    const std::string target(request_.target());
    const std::string path = target.substr(0, target.find('?'));
    userId = websocket::is_upgrade(request_) && path == owner_.options.path ? owner_.takeTicket(target) : 0;
    if (userId == 0) {
      owner_.refusedOne();
      auto response =
          std::make_shared<http::response<http::string_body>>(http::status::unauthorized, request_.version());
      response->set(http::field::content_type, "application/json");
      response->body() = R"({"code":"Unauthorized","message":"no valid ticket"})";
      response->keep_alive(false);
      response->prepare_payload();
      http::async_write(ws_.next_layer(), *response, [self, response](beast::error_code, std::size_t) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
      return;
    }
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    WebsocketEndpoint::Impl* owner = &owner_;  // not the session: the stream keeps the callback
    ws_.control_callback([owner](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) owner->pinged();
    });
    ws_.async_accept(request_, [self](beast::error_code ec) {
      if (ec) return self->owner_.refusedOne();
      self->open_ = true;
      self->owner_.opened(self);
      self->readNext();
    });
  }

  // Reads (and drops) what the client sends until the session ends.
  void readNext() {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
      if (ec) {
        self->open_ = false;
        self->owner_.ended(self.get());
        return;
      }
      self->buffer_.consume(self->buffer_.size());
      self->readNext();
    });
  }

  void writeNext() {
    auto self = this->shared_from_this();
    ws_.binary(queue_.front().second);
    ws_.async_write(net::buffer(queue_.front().first), [self](beast::error_code ec, std::size_t) {
      self->queue_.pop_front();
      if (!ec && !self->queue_.empty()) self->writeNext();
    });
  }

  WebsocketEndpoint::Impl& owner_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::deque<std::pair<std::string, bool>> queue_;
  bool open_ = false;
};

}  // namespace

int64_t WebsocketEndpoint::Impl::takeTicket(const std::string& target) {
  size_t at = target.find("ticket=");
  if (at == std::string::npos) return 0;
  std::string ticket = target.substr(at + 7);
  ticket = ticket.substr(0, ticket.find('&'));
  return server.withState([&](ServerState& state) -> int64_t {
    auto found = state.messaging.listenerTickets.find(ticket);
    if (found == state.messaging.listenerTickets.end()) return 0;
    int64_t user = found->second;
    state.messaging.listenerTickets.erase(found);
    return user;
  });
}

void WebsocketEndpoint::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed
    if (options.tls) {
      auto session = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket), context);
      session->start();
    } else {
      auto session = std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket));
      session->start();
    }
    accept();
  });
}

WebsocketEndpoint::WebsocketEndpoint(DevServer& server, WebsocketOptions options)
    : impl_(std::make_shared<Impl>(server, std::move(options))) {}

WebsocketEndpoint::~WebsocketEndpoint() { stop(); }

void WebsocketEndpoint::start() {
  Impl& d = *impl_;
  if (d.started) return;
  if (d.options.tls) {
    std::string cert = d.options.certFile;
    std::string key = d.options.keyFile;
    if (cert.empty() || key.empty()) {
      const std::string folder = folderOf(d.server.caCertFile());
      if (folder.empty()) throw std::runtime_error("websocket endpoint: no certificate for TLS");
      cert = folder + "/server.pem";
      key = folder + "/server.key";
    }
    try {
      d.context.use_certificate_chain_file(cert);
      d.context.use_private_key_file(key, ssl::context::pem);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("websocket endpoint: ") + e.what());
    }
  }
  beast::error_code ec;
  tcp::endpoint where(net::ip::make_address(d.options.host, ec), d.options.port);
  if (ec) throw std::runtime_error("websocket endpoint: bad host " + d.options.host);
  d.acceptor.open(where.protocol(), ec);
  if (!ec) d.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) d.acceptor.bind(where, ec);
  if (!ec) d.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("websocket endpoint: cannot listen: " + ec.message());
  d.url = std::string(d.options.tls ? "wss://" : "ws://") + d.options.host + ":" +
          std::to_string(d.acceptor.local_endpoint().port()) + d.options.path;
  d.accept();
  d.thread = std::thread([&d] { d.io.run(); });
  d.started = true;
  const std::string url = d.url;
  d.server.withState([&](ServerState& state) { state.messaging.listenerUrl = url; });
}

void WebsocketEndpoint::stop() {
  Impl& d = *impl_;
  if (!d.started) return;
  d.started = false;
  closeAll();
  net::post(d.io, [&d] {
    beast::error_code ignored;
    d.acceptor.close(ignored);
  });
  d.io.stop();
  if (d.thread.joinable()) d.thread.join();
}

std::string WebsocketEndpoint::url() const { return impl_->url; }

std::size_t WebsocketEndpoint::push(int64_t cloudUserId, const std::string& text) {
  std::size_t count = 0;
  locking::MutexLock lock(impl_->mutex);
  for (auto& entry : impl_->sessions) {
    std::shared_ptr<SessionBase> session = entry.second.lock();
    if (!session || session->userId != cloudUserId) continue;
    session->send(text, false);
    ++count;
  }
  return count;
}

std::size_t WebsocketEndpoint::pushBinary(int64_t cloudUserId, const std::string& bytes) {
  std::size_t count = 0;
  locking::MutexLock lock(impl_->mutex);
  for (auto& entry : impl_->sessions) {
    std::shared_ptr<SessionBase> session = entry.second.lock();
    if (!session || session->userId != cloudUserId) continue;
    session->send(bytes, true);
    ++count;
  }
  return count;
}

void WebsocketEndpoint::closeAll() {
  locking::MutexLock lock(impl_->mutex);
  for (auto& entry : impl_->sessions)
    if (std::shared_ptr<SessionBase> session = entry.second.lock()) session->close();
}

std::size_t WebsocketEndpoint::openSessions() const {
  locking::MutexLock lock(impl_->mutex);
  return impl_->sessions.size();
}

std::size_t WebsocketEndpoint::acceptedSessions() const {
  locking::MutexLock lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t WebsocketEndpoint::refusedSessions() const {
  locking::MutexLock lock(impl_->mutex);
  return impl_->refused;
}

std::size_t WebsocketEndpoint::pingsReceived() const {
  locking::MutexLock lock(impl_->mutex);
  return impl_->pings;
}

bool WebsocketEndpoint::waitForOpenSessions(std::size_t count, std::chrono::milliseconds timeout) const {
  locking::MutexLock lock(impl_->mutex);
  return impl_->changed.wait_for(lock.unique(), timeout, [&] {
    impl_->mutex.assertHeld();
    return impl_->sessions.size() >= count;
  });
}

bool WebsocketEndpoint::waitForPings(std::size_t count, std::chrono::milliseconds timeout) const {
  locking::MutexLock lock(impl_->mutex);
  return impl_->changed.wait_for(lock.unique(), timeout, [&] {
    impl_->mutex.assertHeld();
    return impl_->pings >= count;
  });
}

}  // namespace devserver
