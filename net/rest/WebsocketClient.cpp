// The websocket message client: one connection per getMsg call, driven by
// websocketpp over Boost.Asio (plain or TLS) on the calling thread, with a
// ping thread while the connection is open.
#include "net/rest/WebsocketClient.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "foundation/ExceptionText.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/ThreadAnnotations.h"
#include "net/records/JsonParser.h"
#include "net/rest/RestClient.h"
#include "net/rest/internal/CaFile.h"
#include "platform/Clock.h"

namespace {

const char kLogCategory[] = "WebsocketClient";

std::atomic<unsigned> g_pingIntervalMs{45000};

// Returns the address without its query and fragment, for log lines: the
// server may put a ticket there.
std::string loggableUri(const std::string& uri) {
  size_t cut = uri.find_first_of("?#");
  return cut == std::string::npos ? uri : uri.substr(0, cut) + "?...";
}

// Returns the host of a "ws://host:port/..." or "wss://..." address ("" when
// there is none); an IPv6 literal loses its brackets.
std::string hostOf(const std::string& uri) {
  size_t start = uri.find("://");
  if (start == std::string::npos) return std::string();
  start += 3;
  size_t end = uri.find_first_of("/?#", start);
  std::string authority = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
  }
  size_t colon = authority.find(':');
  return colon == std::string::npos ? authority : authority.substr(0, colon);
}

// Hands each line that the websocket library logs to the module's log.
class LibraryLogBuffer : public std::streambuf {
 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    if (c == '\n') {
      flushLine();
    } else {
      line_.push_back(static_cast<char>(c));
    }
    return c;
  }
  int sync() override {
    flushLine();
    return 0;
  }

 private:
  void flushLine() {
    if (!line_.empty()) {
      const std::string shown = withoutQueries(line_);
      CLogAssist::WriteLog("websocketpp", 0, kLogCategory, LEVEL_TRACE, 0, "%s", shown.c_str());
    }
    line_.clear();
  }

  // Returns `line` with every query (from "?" to the next blank or quote)
  // shortened to "?...": the library writes the channel's address, ticket
  // included, into its connection records.
  static std::string withoutQueries(const std::string& line) {
    std::string out;
    size_t at = 0;
    for (size_t mark = line.find('?'); mark != std::string::npos; mark = line.find('?', at)) {
      out.append(line, at, mark - at);
      out += "?...";
      at = line.find_first_of(" \t\r\"", mark + 1);
      if (at == std::string::npos) return out;
    }
    out.append(line, at, std::string::npos);
    return out;
  }
  std::string line_;
};

// The connection driver of one getMsg call. The calling thread runs the
// connection and its handlers; the ping thread, started when the
// connection opens, sends the pings until the connection ends.
class WebsocketImpl {
 public:
  using TlsClient = websocketpp::client<websocketpp::config::asio_tls_client>;
  using PlainClient = websocketpp::client<websocketpp::config::asio_client>;
  using MessageHandler = std::function<void(const std::string&)>;

  WebsocketImpl() : logStream_(&logBuffer_) {}

  ~WebsocketImpl() { stopPing(); }

  // Connects to `uri` and runs the connection until it ends. Returns 0, or
  // -1000 for an empty or unusable address, or the library's error code.
  int init(const std::string& uri, const Configure& configure, const MessageHandler& handler) {
    if (uri.empty()) {
      VD_LOG_AS("WebsocketImpl::init", LEVEL_ERROR, RC_INVALID_PARAM, "the websocket uri is empty.");
      return RC_INVALID_PARAM;
    }
    const std::string shown = loggableUri(uri);
    VD_LOG_AS("WebsocketImpl::init", LEVEL_TRACE, 0, "the websocket uri is %s.", shown.c_str());
    configure_ = configure;
    if (uri.find("wss:") != std::string::npos) {
      tls_ = true;
      host_ = hostOf(uri);
      return run(tlsClient_, uri, handler);
    }
    if (uri.find("ws:") != std::string::npos) {
      tls_ = false;
      return run(plainClient_, uri, handler);
    }
    VD_LOG_AS("WebsocketImpl::init", LEVEL_ERROR, RC_INVALID_PARAM, "the websocket uri: %s is invalid.", shown.c_str());
    return RC_INVALID_PARAM;
  }

 private:
  template <class Client>
  int run(Client& client, const std::string& uri, const MessageHandler& handler) {
    const std::string shown = loggableUri(uri);
    client.set_access_channels(websocketpp::log::alevel::all);
    client.set_error_channels(websocketpp::log::elevel::all);
    client.get_alog().set_ostream(&logStream_);
    client.get_elog().set_ostream(&logStream_);
    client.init_asio();
    setHandlers(client, handler);

    websocketpp::lib::error_code ec;
    typename Client::connection_ptr connection = client.get_connection(uri, ec);
    if (ec) {
      VD_LOG_AS("WebsocketImpl::init", LEVEL_ERROR, ec.value(),
                "websocket client failed to create the connection, uri: %s", shown.c_str());
      return ec.value() != 0 ? ec.value() : RC_INVALID_PARAM;
    }
    client.connect(connection);
    client.run();  // until the connection has closed or failed

    stopPing();
    ec = connection->get_ec();
    if (ec) {
      VD_LOG_AS("WebsocketImpl::init", LEVEL_ERROR, ec.value(),
                "request the websocket uri: %s failed, error code: %d, error message: %s.", shown.c_str(), ec.value(),
                ec.message().c_str());
      return ec.value();
    }
    return 0;
  }

  void setHandlers(PlainClient& client, const MessageHandler& handler) {
    using websocketpp::connection_hdl;
    client.set_socket_init_handler([](connection_hdl, websocketpp::lib::asio::ip::tcp::socket&) {});
    client.set_message_handler(
        [handler](connection_hdl, PlainClient::message_ptr message) { handler(message->get_payload()); });
    client.set_open_handler([this, &client](connection_hdl hdl) { on_open(client, hdl); });
    client.set_close_handler([this](connection_hdl) { on_close(); });
    client.set_fail_handler([this, &client](connection_hdl hdl) { on_fail(client, hdl); });
  }

  void setHandlers(TlsClient& client, const MessageHandler& handler) {
    using websocketpp::connection_hdl;
    client.set_socket_init_handler(
        [](connection_hdl, websocketpp::lib::asio::ssl::stream<websocketpp::lib::asio::ip::tcp::socket>&) {});
    client.set_tls_init_handler([this](connection_hdl hdl) { return on_tls_init(hdl); });
    client.set_message_handler(
        [handler](connection_hdl, TlsClient::message_ptr message) { handler(message->get_payload()); });
    client.set_open_handler([this, &client](connection_hdl hdl) { on_open(client, hdl); });
    client.set_close_handler([this](connection_hdl) { on_close(); });
    client.set_fail_handler([this, &client](connection_hdl hdl) { on_fail(client, hdl); });
  }

  // Builds the TLS context of a connection: a TLS 1.2 client that verifies
  // the server's certificate against the configured CA file (else the
  // system's store) and its host name. A context that cannot be set up fails
  // the connection.
  websocketpp::lib::shared_ptr<websocketpp::lib::asio::ssl::context> on_tls_init(websocketpp::connection_hdl) {
    namespace ssl = websocketpp::lib::asio::ssl;
    auto context = websocketpp::lib::make_shared<ssl::context>(ssl::context::tlsv12_client);
    try {
      context->set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
      context->set_verify_mode(ssl::verify_peer);
      const std::string caFile = restops::configuredCaFile(configure_);
      if (!caFile.empty()) {
        context->load_verify_file(caFile);
      } else {
        context->set_default_verify_paths();
      }
      context->set_verify_callback(ssl::host_name_verification(host_));
    } catch (const std::exception& e) {
      VD_LOG_AS("WebsocketImpl::on_tls_init", LEVEL_ERROR, -1, "%s", e.what());
      return nullptr;
    }
    return context;
  }

  template <class Client>
  void on_open(Client& client, websocketpp::connection_hdl hdl) {
    stopPing();
    running_ = true;
    pingThread_ = std::thread([this, &client, hdl] { ping(client, hdl); });
  }

  void on_close() { stopPing(); }

  template <class Client>
  void on_fail(Client& client, websocketpp::connection_hdl hdl) {
    websocketpp::lib::error_code lookup;
    typename Client::connection_ptr connection = client.get_con_from_hdl(hdl, lookup);
    if (!connection) return;
    websocketpp::lib::error_code ec = connection->get_ec();
    VD_LOG_AS("WebsocketImpl::on_fail", LEVEL_ERROR, -1, "websocket failed, error code: %d, error message: %s",
              ec.value(), ec.message().c_str());
  }

  // The ping loop of an open connection: waits the ping interval, which the
  // end of the connection interrupts, then sends an empty ping.
  template <class Client>
  void ping(Client& client, websocketpp::connection_hdl hdl) {
    for (;;) {
      {
        locking::MutexLock guard(waitMutex_);
        platform::currentClock().waitFor(wake_, guard.unique(), g_pingIntervalMs.load(),
                                         [this] { return !running_.load(); });
      }
      if (!running_.load()) {
        VD_LOG_AS("WebsocketImpl::ping", LEVEL_EVENT, -100, "ping interrupt");
        return;
      }
      websocketpp::lib::error_code ec;
      client.ping(hdl, std::string(), ec);
      if (ec) {
        VD_LOG_AS("WebsocketImpl::ping", LEVEL_ERROR, -1, "%s", ec.message().c_str());
        return;
      }
    }
  }

  // Ends the ping loop and waits for its thread.
  void stopPing() EXCLUDES(waitMutex_) {
    {
      locking::MutexLock guard(waitMutex_);
      running_ = false;
    }
    wake_.notify_all();
    if (pingThread_.joinable()) pingThread_.join();
  }

  bool tls_ = true;
  TlsClient tlsClient_;
  PlainClient plainClient_;
  std::thread pingThread_;
  std::atomic<bool> running_{true};
  Configure configure_;
  std::string host_;
  // Orders the end of the connection against the ping loop's wait, so that
  // the wake is not lost between the loop's look at running_ and its wait;
  // it guards no member (running_ is atomic).
  locking::Mutex waitMutex_;
  std::condition_variable wake_;
  LibraryLogBuffer logBuffer_;
  std::ostream logStream_;
};

}  // namespace

class WebsocketClient::Impl {
 public:
  Impl(const TOKEN& token, const Configure& configure) : token(token), configure(configure) {}

  // Asks for the channel's address and runs one connection to it.
  int getMsg(const std::function<int(const MsgNode&)>& callback) {
    std::string url;
    {
      RestClient rest(token, configure);
      int rc = rest.getMsgListener(url);
      if (rc != 0) return rc;
    }
    if (url.empty()) return RC_INVALID_PARAM;
    WebsocketImpl driver;
    return driver.init(url, configure,
                       [this, callback](const std::string& payload) { on_getMsg_message(payload, callback); });
  }

  // Reads one pushed message and hands it to the callback; a message that
  // does not read, or a callback that throws, is logged and the connection
  // goes on.
  void on_getMsg_message(const std::string& payload, const std::function<int(const MsgNode&)>& callback) {
    try {
      VD_LOG_AS("WebsocketClient::Impl::on_getMsg_message", LEVEL_TRACE, 0, "msg: %s", payload.c_str());
      DATA_BUFFER_STRU buffer;  // borrows the payload's zero-terminated text
      buffer.data = const_cast<char*>(payload.c_str());
      buffer.size = static_cast<int64_t>(payload.size()) + 1;
      buffer.length = static_cast<int64_t>(payload.size());
      MsgNode message;
      int rc = JsonParser::parseMsgInfo(buffer, message);
      buffer.data = nullptr;
      if (rc != 0) {
        VD_LOG_AS("WebsocketClient::Impl::on_getMsg_message", LEVEL_TRACE, 0, "failed to parse message json: %s",
                  payload.c_str());
        return;
      }
      callback(message);
    } catch (...) {
      // The connection's thread goes on whatever the reader or the callback
      // threw (an empty callback too); the second line names it.
      VD_LOG_AS("WebsocketClient::Impl::on_getMsg_message", LEVEL_TRACE, 0, "the websocket is interrupted.");
      VD_LOG_AS("WebsocketClient::Impl::on_getMsg_message", LEVEL_TRACE, 0, "%s",
                foundation::currentExceptionText().c_str());
    }
  }

  const TOKEN token;
  const Configure configure;
};

WebsocketClient::WebsocketClient(const TOKEN& token, const Configure& configure)
    : impl(std::make_shared<Impl>(token, configure)) {}

WebsocketClient::WebsocketClient(const WebsocketClient& other) = default;
WebsocketClient& WebsocketClient::operator=(const WebsocketClient& other) = default;
WebsocketClient::WebsocketClient(WebsocketClient&& other) noexcept = default;
WebsocketClient& WebsocketClient::operator=(WebsocketClient&& other) noexcept = default;
WebsocketClient::~WebsocketClient() = default;

int WebsocketClient::getMsg(std::function<int(const MsgNode&)> callback) {
  if (!impl) return RC_INVALID_PARAM;
  return impl->getMsg(callback);
}

void WebsocketClient::setPingInterval(unsigned milliseconds) { g_pingIntervalMs = milliseconds; }

unsigned WebsocketClient::pingInterval() { return g_pingIntervalMs.load(); }
