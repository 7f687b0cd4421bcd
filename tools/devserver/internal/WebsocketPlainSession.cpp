// The websocket endpoint's sessions over plain connections.
#include "tools/devserver/internal/WebsocketSession.h"

namespace devserver {
namespace websocket_internal {

void startPlainSession(WebsocketEndpoint::Impl& owner, tcp::socket socket) {
  std::make_shared<Session<beast::tcp_stream>>(owner, std::move(socket))->start();
}

}  // namespace websocket_internal
}  // namespace devserver
