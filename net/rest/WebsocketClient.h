#pragma once
// The client of the server's websocket message channel: asks the server for
// the channel's address, connects (plain or TLS), keeps the connection alive
// with pings and hands every message that arrives to the caller's callback.
// The websocket library stays inside WebsocketClient.cpp.
#include <functional>
#include <memory>

#include "net/VDNetExport.h"
#include "net/rest/Configure.h"

struct MsgNode;

class VDNET_API WebsocketClient {
 public:
  class Impl;

  // Keeps copies of the credential (used only to ask for the channel's
  // address) and of the configuration (server, TLS CA file).
  WebsocketClient(const TOKEN& token, const Configure& configure);
  // Copies share the same state; a moved-from handle is empty and must not
  // be used for getMsg.
  WebsocketClient(const WebsocketClient& other);
  WebsocketClient& operator=(const WebsocketClient& other);
  WebsocketClient(WebsocketClient&& other) noexcept;
  WebsocketClient& operator=(WebsocketClient&& other) noexcept;
  ~WebsocketClient();

  // Fetches the channel's address, connects and runs the connection on the
  // calling thread until it ends, handing every message to `callback` (on
  // this thread). Returns 0 when the connection ended without an error, the
  // code of the address request when it failed, -1000 for an empty or
  // unusable address, or the websocket library's error code.
  int getMsg(std::function<int(const MsgNode&)> callback);

 private:
  friend class WebsocketClientTestPeer;

  // Milliseconds between two pings of an open connection (45000 unless a
  // test changed it).
  static void setPingInterval(unsigned milliseconds);
  static unsigned pingInterval();

  std::shared_ptr<Impl> impl;
};
