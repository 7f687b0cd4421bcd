// The websocket message channel of the fake cloud server: a websocket server
// (plain or TLS) on its own loopback port that pushes messages to the users
// connected to it.
//
// Starting it points the server's "/messages/listener" route at it; each
// address handed out there carries a one-time ticket that names the user, and
// a connection without a valid ticket is refused with 401. Tests push message
// texts (messageJson of Messages.h, or any text) to a user's open sessions,
// wait for sessions and pings, and close the sessions from the server side.
//
//     devserver::WebsocketEndpoint channel(server, options);  // options.tls, cert and key
//     channel.start();
//     ... client connects ...
//     channel.waitForSessions(1);
//     channel.push(userId, text);
//     channel.closeAll();
//
// Plain C++ with std types only: Boost.Beast stays in WebsocketEndpoint.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace devserver {

class DevServer;

struct WebsocketOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 0;  // 0: an ephemeral port
  bool tls = true;
  // Certificate chain and key of a TLS endpoint (PEM files). Empty: the
  // server certificate that the DevServer generated beside its CA.
  std::string certFile;
  std::string keyFile;
  // Path of the channel (the listener address is "<scheme>://host:port<path>").
  std::string path = "/ws";
};

class WebsocketEndpoint {
 public:
  WebsocketEndpoint(DevServer& server, WebsocketOptions options = WebsocketOptions());
  ~WebsocketEndpoint();  // stops it
  WebsocketEndpoint(const WebsocketEndpoint&) = delete;
  WebsocketEndpoint& operator=(const WebsocketEndpoint&) = delete;

  // Binds, listens, starts its io thread and sets the server's listener
  // address to url(). Throws std::runtime_error when that fails.
  void start();
  // Closes every session and stops. Idempotent.
  void stop();

  // "wss://127.0.0.1:PORT/ws" (or "ws://...").
  std::string url() const;

  // Sends `text` as one text message to every open session of the user.
  // Returns how many sessions it was queued for.
  std::size_t push(int64_t cloudUserId, const std::string& text);
  // Sends `text` as one binary message to every open session of the user.
  std::size_t pushBinary(int64_t cloudUserId, const std::string& bytes);
  // Closes every open session with a normal close frame.
  void closeAll();

  // Number of sessions open now, accepted so far, refused so far.
  std::size_t openSessions() const;
  std::size_t acceptedSessions() const;
  std::size_t refusedSessions() const;
  // Number of ping frames received so far.
  std::size_t pingsReceived() const;
  // Wait until the counts reach `count`; false on timeout.
  bool waitForOpenSessions(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  bool waitForPings(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // The endpoint's internals (WebsocketEndpoint.cpp).
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace devserver
