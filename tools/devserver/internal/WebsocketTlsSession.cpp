// The websocket endpoint's sessions over TLS connections.
#include "tools/devserver/internal/WebsocketSession.h"

namespace devserver {
namespace websocket_internal {

void startTlsSession(WebsocketEndpoint::Impl& owner, tcp::socket socket, ssl::context& context) {
  std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(owner, std::move(socket), context)->start();
}

}  // namespace websocket_internal
}  // namespace devserver
