// The websocket message channel of the fake cloud server, on Boost.Beast: one
// io thread runs the acceptor and every session; pushes and closes are posted
// onto it.
#include "tools/devserver/WebsocketEndpoint.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "tools/devserver/DevServer.h"
#include "tools/devserver/ServerState.h"
#include "tools/devserver/internal/WebsocketSession.h"

namespace devserver {

namespace {

using namespace websocket_internal;

// Returns the folder part of a path ("" when it has none).
std::string folderOf(const std::string& path) {
  // A path such as "certs/ca.pem" gives "certs", and "ca.pem" gives "", which start() treats as
  // having no folder to take a certificate from.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// Redeems the ticket in a connection's request target and returns its user id, or 0 when the
// target has no ticket or the ticket is unknown.
int64_t WebsocketEndpoint::Impl::takeTicket(const std::string& target) {
  size_t at = target.find("ticket=");
  if (at == std::string::npos) return 0;
  // 7 is the length of "ticket=". For "/ws?ticket=abc&x=1" the first cut leaves "abc&x=1" and the
  // next "abc"; without an '&' the rest of the target is the ticket.
  std::string ticket = target.substr(at + 7);
  ticket = ticket.substr(0, ticket.find('&'));
  // Lookup and erase happen in one withState call, so two connections with the same ticket cannot
  // both get the user. The explicit return type is needed because the returns mix int and int64_t.
  return server.withState([&](ServerState& state) -> int64_t {
    auto found = state.messaging.listenerTickets.find(ticket);
    if (found == state.messaging.listenerTickets.end()) return 0;
    int64_t user = found->second;
    state.messaging.listenerTickets.erase(found);
    return user;
  });
}

// Keeps one accept pending: the handler hands the socket to a session, then calls accept() again.
// An error ends this chain, since nothing is queued after it.
void WebsocketEndpoint::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed
    if (options.tls) {
      startTlsSession(*this, std::move(socket), context);
    } else {
      startPlainSession(*this, std::move(socket));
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
    // Certificate and key must belong together, so if either is missing both are replaced by the
    // pair beside the server's CA file.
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
  // make_address parses only literal IP addresses, so a host name such as "localhost" ends in the
  // "bad host" error.
  tcp::endpoint where(net::ip::make_address(d.options.host, ec), d.options.port);
  if (ec) throw std::runtime_error("websocket endpoint: bad host " + d.options.host);
  d.acceptor.open(where.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first failure when it
  // is reported. The reuse option must be set before bind to have an effect.
  if (!ec) d.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) d.acceptor.bind(where, ec);
  if (!ec) d.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("websocket endpoint: cannot listen: " + ec.message());
  d.url = std::string(d.options.tls ? "wss://" : "ws://") + d.options.host + ":" +
          std::to_string(d.acceptor.local_endpoint().port()) + d.options.path;
  // Queued before the thread starts, so that run() has work from the outset; it returns once it
  // has none.
  d.accept();
  d.thread = std::thread([&d] { d.io.run(); });
  d.started = true;
  // The address is published last, when the socket is already listening, so a client that receives
  // it can connect at once.
  const std::string url = d.url;
  d.server.withState([&](ServerState& state) { state.messaging.listenerUrl = url; });
}

void WebsocketEndpoint::stop() {
  Impl& d = *impl_;
  // Makes a repeated stop harmless, including the destructor's after an explicit one, and covers
  // an endpoint that never started.
  if (!d.started) return;
  d.started = false;
  closeAll();
  net::post(d.io, [&d] {
    beast::error_code ignored;
    d.acceptor.close(ignored);
  });
  d.io.stop();
  // Waits for the io thread to leave run(), so stop() must not be called from a handler on that
  // thread: it would be joining itself.
  if (d.thread.joinable()) d.thread.join();
}

std::string WebsocketEndpoint::url() const { return impl_->url; }

std::size_t WebsocketEndpoint::push(int64_t cloudUserId, const std::string& text) {
  std::size_t count = 0;
  locking::MutexLock lock(impl_->mutex);
  for (auto& entry : impl_->sessions) {
    // The map holds weak pointers; locking one keeps the session alive during send() and skips a
    // session that is already gone.
    std::shared_ptr<SessionBase> session = entry.second.lock();
    if (!session || session->userId != cloudUserId) continue;
    // false marks a text message. A user with two open sessions gets the text on both, and the
    // result is 2.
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
    // true marks a binary message; sessions are chosen as in push().
    session->send(bytes, true);
    ++count;
  }
  return count;
}

// Asks each live session to close; the loop itself removes no entry from the map.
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
  // Returns at once if the count is already reached, and otherwise releases the mutex while
  // waiting. The test is "at least", so a count of 0 cannot be used to wait for sessions to end.
  return impl_->changed.wait_for(lock.unique(), timeout, [&] {
    impl_->mutex.assertHeld();
    return impl_->sessions.size() >= count;
  });
}

bool WebsocketEndpoint::waitForPings(std::size_t count, std::chrono::milliseconds timeout) const {
  locking::MutexLock lock(impl_->mutex);
  // The count is a running total, not the pings since this call: after 3 pings, pass 4 to wait for
  // the next one.
  return impl_->changed.wait_for(lock.unique(), timeout, [&] {
    impl_->mutex.assertHeld();
    return impl_->pings >= count;
  });
}

}  // namespace devserver
