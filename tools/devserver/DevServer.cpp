// The fake cloud server's transport: listening, TLS, reading requests with
// Boost.Beast, recording them, scripted replies and route dispatch.
//
// One accept thread and one thread per connection, all blocking I/O; stop()
// wakes them by shutting their sockets down.
#include "tools/devserver/DevServer.h"

#include "tools/devserver/Routes.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fnmatch.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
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
    std::mutex mutex;
    int fd = -1;  // -1 once the thread closed the socket
    std::thread thread;
    std::atomic<bool> done{false};
};

struct ScriptEntry {
    int id = 0;
    Match match;
    ScriptedReply reply;
    int remaining = -1;  // -1: always
    int hits = 0;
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
    std::mutex stopMutex;
    std::condition_variable stopCv;
    bool stopping = false;

    std::mutex connectionsMutex;
    std::list<std::shared_ptr<Connection>> connections;

    mutable std::mutex recordMutex;
    mutable std::condition_variable recordCv;
    std::vector<RecordedRequest> records;

    mutable std::mutex scriptMutex;
    std::vector<ScriptEntry> scripts;
    int nextScriptId = 1;

    Router router;
    ServerState state;

    // Waits for the duration unless the server stops; returns false when stopping.
    bool waitFor(std::chrono::milliseconds duration) {
        std::unique_lock<std::mutex> lock(stopMutex);
        return !stopCv.wait_for(lock, duration, [this] { return stopping; });
    }

    // Returns the scheme and authority under which the client reached us.
    std::string originFor(const std::string& hostHeader) const {
        std::string scheme = options.tls ? "https://" : "http://";
        if (!hostHeader.empty()) return scheme + hostHeader;
        return scheme + options.host + ":" + std::to_string(port);
    }

    // Returns whether a script's match takes this request.
    static bool matches(const Match& match, const RecordedRequest& request) {
        if (!match.method.empty() && match.method != "*" && match.method != request.method) return false;
        const bool withQuery =
            match.matchQuery || (match.kind != MatchKind::Glob && match.pattern.find('?') != std::string::npos);
        const std::string& subject = withQuery ? request.target : request.path;
        switch (match.kind) {
            case MatchKind::Exact: return subject == match.pattern;
            case MatchKind::Prefix: return subject.compare(0, match.pattern.size(), match.pattern) == 0;
            case MatchKind::Glob: return ::fnmatch(match.pattern.c_str(), subject.c_str(), 0) == 0;
        }
        return false;
    }

    // Takes the newest script that matches (counting it down); returns whether one did.
    bool takeScript(const RecordedRequest& request, ScriptedReply& out) {
        std::lock_guard<std::mutex> guard(scriptMutex);
        for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
            if (it->remaining == 0 || !matches(it->match, request)) continue;
            if (it->remaining > 0) --it->remaining;
            ++it->hits;
            out = it->reply;
            return true;
        }
        return false;
    }

    void record(const RecordedRequest& request) {
        {
            std::lock_guard<std::mutex> guard(recordMutex);
            records.push_back(request);
        }
        recordCv.notify_all();
    }

    // Runs the route of the request and returns its reply.
    Reply dispatch(Request& request) {
        Reply reply;
        bool pathKnown = false;
        Handler handler = router.find(request, &pathKnown);
        if (!handler) {
            if (pathKnown)
                reply.error(405, "MethodNotAllowed", request.method + " is not allowed on " + request.path);
            else
                reply.error(404, "NotFound", "no route for " + request.method + " " + request.path);
            return reply;
        }
        try {
            std::lock_guard<std::mutex> guard(state.mutex);
            handler(request, reply, state);
        } catch (const std::exception& e) {
            reply = Reply();
            reply.error(500, "InternalError", e.what());
        }
        return reply;
    }

    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection, tcp::socket socket);
    template <class Stream>
    void serveStream(Stream& stream);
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
std::string replyHead(int status, const std::vector<Header>& headers, std::size_t bodyLength, bool withLength,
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

}  // namespace

// Accepts connections until stop() wakes it; one thread per connection.
void DevServer::Impl::acceptLoop() {
    while (true) {
        pollfd fds[2] = {{acceptor->native_handle(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) break;
        {
            std::lock_guard<std::mutex> guard(stopMutex);
            if (stopping) break;
        }
        boost::system::error_code ec;
        tcp::socket socket(io);
        acceptor->accept(socket, ec);
        if (ec) continue;
        auto connection = std::make_shared<Connection>();
        connection->fd = socket.native_handle();
        std::lock_guard<std::mutex> guard(connectionsMutex);
        // Reap the threads of finished connections.
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        connection->thread = std::thread(&Impl::serve, this, connection, std::move(socket));
        connections.push_back(connection);
    }
}

// Runs one connection: TLS handshake when configured, its requests, then close.
void DevServer::Impl::serve(std::shared_ptr<Connection> connection, tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (sslContext) {
        ssl::stream<tcp::socket&> stream(socket, *sslContext);
        stream.handshake(ssl::stream_base::server, ec);
        if (!ec) serveStream(stream);
    } else {
        serveStream(socket);
    }
    {
        std::lock_guard<std::mutex> guard(connection->mutex);
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        connection->fd = -1;
    }
    connection->done = true;
}

// Serves the requests of one connection until it closes or must close.
template <class Stream>
void DevServer::Impl::serveStream(Stream& stream) {
    beast::flat_buffer buffer;
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(1024 * 1024);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        boost::system::error_code ec;
        http::read_header(stream, buffer, parser, ec);
        if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == ssl::error::stream_truncated || ec == asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            Reply bad;
            bad.error(400, "BadRequest", ec.message());
            writeAll(stream, replyHead(400, bad.headers, bad.body.size(), true, true) + bad.body);
            return;
        }
        const auto& expect = parser.get()[http::field::expect];
        if (sameHeaderName(std::string(expect.data(), expect.size()), "100-continue")) {
            if (!writeAll(stream, std::string("HTTP/1.1 100 Continue\r\n\r\n"))) return;
        }
        if (!parser.is_done()) http::read(stream, buffer, parser, ec);
        if (ec) return;

        const http::request<http::string_body>& message = parser.get();
        Request request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        std::size_t q = request.target.find('?');
        request.path = request.target.substr(0, q);
        request.query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
        for (const auto& field : message)
            request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        request.body = message.body();
        request.tls = sslContext != nullptr;
        request.serverOrigin = originFor(request.header("Host"));
        const bool keepAlive = message.keep_alive();

        RecordedRequest recorded;
        recorded.method = request.method;
        recorded.target = request.target;
        recorded.path = request.path;
        recorded.query = request.query;
        recorded.headers = request.headers;
        recorded.body = request.body;
        recorded.tls = request.tls;
        record(recorded);

        ScriptedReply scripted;
        if (takeScript(recorded, scripted)) {
            if (scripted.delay.count() > 0 && !waitFor(scripted.delay)) return;
            if (scripted.drop) return;
            std::string body = scripted.bodySize >= 0 ? patternBody(static_cast<std::size_t>(scripted.bodySize))
                                                      : scripted.body;
            const bool noBody = bodyless(scripted.status, request.method);
            const bool closeEarly = scripted.closeAfterBytes >= 0;
            if (!writeAll(stream, replyHead(scripted.status, scripted.headers, body.size(), !noBody,
                                            !keepAlive || closeEarly)))
                return;
            if (noBody) body.clear();
            if (closeEarly && static_cast<std::size_t>(scripted.closeAfterBytes) < body.size())
                body.resize(static_cast<std::size_t>(scripted.closeAfterBytes));
            if (scripted.trickleBytes > 0) {
                for (std::size_t at = 0; at < body.size(); at += scripted.trickleBytes) {
                    if (at > 0 && !waitFor(scripted.trickleInterval)) return;
                    if (!writeAll(stream, body.substr(at, scripted.trickleBytes))) return;
                }
            } else if (!body.empty() && !writeAll(stream, body)) {
                return;
            }
            if (!keepAlive || closeEarly) return;
            continue;
        }

        Reply reply = dispatch(request);
        const bool noBody = bodyless(reply.status, request.method);
        std::string bytes = replyHead(reply.status, reply.headers, reply.body.size(), !noBody, !keepAlive);
        if (!noBody) bytes += reply.body;
        if (!writeAll(stream, bytes) || !keepAlive) return;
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
        std::lock_guard<std::mutex> guard(d.state.mutex);
        d.state.dataDir = d.dataDir;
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
            context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                 ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            context->use_certificate_chain_file(certFile);
            context->use_private_key_file(keyFile, ssl::context::pem);
            d.sslContext = std::move(context);
        } catch (const boost::system::system_error& e) {
            throw std::runtime_error("cannot load the certificate " + certFile + " or key " + keyFile + ": " +
                                     e.what());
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
        std::lock_guard<std::mutex> guard(d.stopMutex);
        d.stopping = false;
    }
    d.running = true;
    d.acceptThread = std::thread(&Impl::acceptLoop, &d);
}

void DevServer::stop() {
    Impl& d = *impl_;
    if (!d.running) return;
    {
        std::lock_guard<std::mutex> guard(d.stopMutex);
        d.stopping = true;
    }
    d.stopCv.notify_all();
    uint64_t one = 1;
    ssize_t written = ::write(d.wakeFd, &one, sizeof one);
    (void)written;
    if (d.acceptThread.joinable()) d.acceptThread.join();

    std::list<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> guard(d.connectionsMutex);
        connections.swap(d.connections);
    }
    for (auto& connection : connections) {
        std::lock_guard<std::mutex> guard(connection->mutex);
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

bool DevServer::running() const { return impl_->running; }

unsigned short DevServer::port() const { return impl_->port; }

std::string DevServer::origin() const {
    const Impl& d = *impl_;
    return std::string(d.options.tls ? "https://" : "http://") + d.options.host + ":" + std::to_string(d.port);
}

std::string DevServer::baseUrl(Service service) const { return origin() + servicePrefix(service); }

std::string DevServer::caCertFile() const { return impl_->options.tls ? impl_->caCertFile : std::string(); }

std::string DevServer::dataDir() const { return impl_->dataDir; }

Router& DevServer::router() { return impl_->router; }

ServerState& DevServer::state() { return impl_->state; }

std::vector<RecordedRequest> DevServer::requests() const {
    std::lock_guard<std::mutex> guard(impl_->recordMutex);
    return impl_->records;
}

void DevServer::clearRequests() {
    std::lock_guard<std::mutex> guard(impl_->recordMutex);
    impl_->records.clear();
}

bool DevServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->recordMutex);
    return impl_->recordCv.wait_for(lock, timeout, [&] { return impl_->records.size() >= count; });
}

int DevServer::script(const Match& match, const ScriptedReply& reply, int times) {
    std::lock_guard<std::mutex> guard(impl_->scriptMutex);
    ScriptEntry entry;
    entry.id = impl_->nextScriptId++;
    entry.match = match;
    entry.reply = reply;
    entry.remaining = times < 0 ? -1 : times;
    impl_->scripts.push_back(entry);
    return entry.id;
}

void DevServer::removeScript(int id) {
    std::lock_guard<std::mutex> guard(impl_->scriptMutex);
    auto& scripts = impl_->scripts;
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
        if (it->id == id) {
            scripts.erase(it);
            return;
        }
    }
}

void DevServer::clearScripts() {
    std::lock_guard<std::mutex> guard(impl_->scriptMutex);
    impl_->scripts.clear();
}

int DevServer::scriptHits(int id) const {
    std::lock_guard<std::mutex> guard(impl_->scriptMutex);
    for (const ScriptEntry& entry : impl_->scripts)
        if (entry.id == id) return entry.hits;
    return 0;
}

}  // namespace devserver
