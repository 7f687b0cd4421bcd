// The websocket endpoint's internals, shared by WebsocketEndpoint.cpp and the
// two units that each build the session for one stream type (plain and TLS):
// the session template is heavy to compile, and one unit per stream type lets
// the build compile both at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/ThreadAnnotations.h"
#include "tools/devserver/WebsocketEndpoint.h"

namespace devserver {

class DevServer;

namespace websocket_internal {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

}  // namespace websocket_internal

// One open (or opening) session, whatever its stream.
struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void send(std::string bytes, bool binary) = 0;
  virtual void close() = 0;
  int64_t userId = 0;
};

struct WebsocketEndpoint::Impl {
  using tcp = websocket_internal::tcp;

  Impl(DevServer& server, WebsocketOptions options)
      : server(server),
        options(std::move(options)),
        context(websocket_internal::ssl::context::tls_server),
        acceptor(io) {}

  DevServer& server;
  WebsocketOptions options;
  websocket_internal::ssl::context context;  // outlives the sessions, which io destroys
  websocket_internal::net::io_context io;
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

namespace websocket_internal {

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

// A session of a plain (WebsocketPlainSession.cpp) or TLS
// (WebsocketTlsSession.cpp) connection, started: it keeps itself alive
// through the handlers it has queued on the endpoint's io context.
void startPlainSession(WebsocketEndpoint::Impl& owner, tcp::socket socket);
void startTlsSession(WebsocketEndpoint::Impl& owner, tcp::socket socket, ssl::context& context);

}  // namespace websocket_internal
}  // namespace devserver
