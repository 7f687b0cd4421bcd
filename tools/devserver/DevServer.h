// The fake cloud server: answers the cloud server's REST API for the tests and
// the demo, on one port for the services "cloudapp", "uam" and "ufm"
// ("/<service>/api/v1/..."), over HTTPS with a generated CA or plain HTTP.
//
// Use in a test:
//
//     devserver::Options options;           // port 0, TLS, certificates generated
//     options.certDir = tempDir;            // ca.pem, server.pem, server.key go here
//     devserver::DevServer server(options);
//     server.start();
//     std::string url = server.baseUrl(devserver::Service::Cloudapp);
//     ... // point the client at url, trust server.caCertFile()
//     auto seen = server.requests();
//     devserver::Seeding seed(server);       // users, files, settings: Seeding.h
//
// Scripting a reply (a fault) for a route:
//
//     devserver::ScriptedReply reply;
//     reply.status = 503;
//     reply.body = R"({"code":"ServiceUnavailable"})";
//     server.script({"GET", "/ufm/api/v1/folders/*", devserver::MatchKind::Glob}, reply, 2);
//
// Adding routes (later areas of the API):
//  1. Create tools/devserver/routes_<area>.cpp with one function
//     `void register<Area>Routes(Router& router)` that calls router.add(method,
//     pattern, handler) for each operation of the area (wrap the handler in
//     withToken, Accounts.h, when the route needs a logged-in user). The
//     transport reads the request (its body into memory; a route that takes
//     large bodies passes a BodyPlanner to router.add, and its handler finds
//     the body in Request::bodyFile), then calls the handler with the parsed
//     Request, a Reply to fill and the ServerState with its mutex held. Answer
//     failures with reply.error(status, "<ErrorName>", message), the server's
//     error form that the client maps; answer file contents with
//     reply.setFileBody, which is sent after the mutex is released.
//  2. Declare the function in tools/devserver/Routes.h and call it from
//     registerAllRoutes in tools/devserver/Routes.cpp (routes are tried in
//     the order added: more specific paths first).
//  3. Put the area's data in a header of its own (std types only, like
//     Accounts.h or FileStore.h), add it as a member of ServerState, and give
//     tests their ways in through Seeding.h.
//  New files are picked up by the build (sources are globbed).
//
// Plain C++ with std types only: no Boost or OpenSSL headers here.
#pragma once

#include "tools/devserver/Router.h"
#include "tools/devserver/ServerState.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace devserver {

// How the server is started.
struct Options {
  std::string host = "127.0.0.1";  // address to listen on
  unsigned short port = 0;         // 0: an ephemeral port
  bool tls = true;                 // HTTPS when true, plain HTTP when false
  // TLS material. When certFile/keyFile are empty, certificates are generated
  // into certDir (a temporary folder of the server when certDir is empty too).
  std::string certDir;
  std::string caCertFile;
  std::string certFile;
  std::string keyFile;
  // Folder for file contents (empty: a temporary folder of the server).
  std::string dataDir;
  // With a dataDir: start() reads the lasting state (ids, users, tokens,
  // folders and files, space members) that saveState() left there.
  bool persist = false;

  // Limits of every connection. A request head larger than headerLimit
  // gets 431; a body larger than its limit gets 413 (bodies of upload
  // routes go into files and may be as large as fileBodyLimit, every other
  // body is held in memory up to memoryBodyLimit). Either closes the connection.
  std::size_t headerLimit = 256 * 1024;
  std::uint64_t memoryBodyLimit = 256ull << 20;
  std::uint64_t fileBodyLimit = 64ull << 30;
  // A request head must arrive within headerTimeout of its first byte; a
  // connection waiting for its next request, and any read or write that
  // makes no progress, is closed after idleTimeout.
  std::chrono::milliseconds headerTimeout{30000};
  std::chrono::milliseconds idleTimeout{120000};
  // Connections served at once; a further one gets 503 (plain HTTP) and is
  // closed, as is one whose thread cannot be started.
  std::size_t maxConnections = 1024;

  // Whether requests are recorded for requests(). Records keep the method,
  // target, headers and the body's size; the body's SHA-1 and the whole
  // body only for the requests named by keepBodies(), whole bodies at most
  // keptBodyBytes in total.
  bool record = true;
  std::size_t keptBodyBytes = 64u << 20;
};

// One request as received, for the tests to inspect.
struct RecordedRequest {
  std::string method;
  std::string target;           // raw: path and query exactly as received
  std::string path;             // raw path (target before "?")
  std::string query;            // raw query (after "?")
  std::vector<Header> headers;  // names and values as received, in order
  std::string body;             // raw body, when kept (see DevServer::keepBodies)
  bool bodyKept = false;        // whether `body` holds the whole body
  int64_t bodySize = 0;         // bytes of the body as received
  std::string bodySha1;         // lower-case hex SHA-1 of the body, when its body was asked for
  bool tls = false;

  // Returns the first value of a header (name compared without case), or "".
  std::string header(const std::string& name) const;
  // Returns whether a header of that name (compared without case) was sent.
  bool hasHeader(const std::string& name) const;
};

// How a scripted reply picks its requests.
enum class MatchKind {
  Exact,   // the path equals the pattern
  Prefix,  // the path begins with the pattern
  Glob,    // shell-style: "*" any run of characters ("/" included), "?" one character
};

// Which requests a scripted reply takes. The pattern is compared with the raw
// path; when the pattern holds a "?" outside Glob, or matchQuery is set, it is
// compared with the whole raw target (path and query) instead.
struct Match {
  std::string method;  // "GET", ...; "" or "*" for any method
  std::string pattern;
  MatchKind kind = MatchKind::Exact;
  bool matchQuery = false;
};

// A reply given in place of the route's own answer.
struct ScriptedReply {
  int status = 200;
  std::vector<Header> headers;  // sent as given (Content-Length is added unless given)
  std::string body;
  // Wait this long after the request was read, before anything is sent.
  std::chrono::milliseconds delay{0};
  // Close the connection without any reply (after the delay).
  bool drop = false;
  // When >= 0: the body is exactly this many bytes (patternBody), replacing `body`.
  long long bodySize = -1;
  // Slow body: when trickleBytes > 0, the body is sent trickleBytes at a
  // time with trickleInterval between the pieces (headers go out at once).
  std::size_t trickleBytes = 0;
  std::chrono::milliseconds trickleInterval{0};
  // When >= 0: announce the whole body, send only this many bytes of it,
  // then close the connection.
  long long closeAfterBytes = -1;
  // When above 1: the script takes only every `every`-th matching request
  // (the others get the older scripts' or the route's answer); only the
  // taken ones count towards the script's times.
  int every = 1;

  // Returns a redirect reply (status 302 by default) to `location`.
  static ScriptedReply redirect(const std::string& location, int status = 302);
  // Returns a reply that starts a chain of `hops` redirects in a row
  // (this reply counts as the first) ending at `finalLocation`
  // (an absolute URL or a path of this server).
  static ScriptedReply redirectChain(int hops, const std::string& finalLocation, int status = 302);
  // Returns a reply of `status` with the server's JSON error form.
  static ScriptedReply error(int status, const std::string& errorName, const std::string& message = std::string());
};

// Returns `size` bytes of the letters "a" to "z" repeated: the body of a
// scripted reply of an exact size.
std::string patternBody(std::size_t size);

// Writes a CA certificate (ca.pem) and a server certificate for 127.0.0.1 and
// localhost signed by it (server.pem, and its key server.key, mode 0600) into
// `dir`, creating the folder. The CA's key is not kept.
// Returns true on success; on failure returns false and sets *error.
bool generateTestCertificates(const std::string& dir, std::string* error = nullptr);

class DevServer {
 public:
  explicit DevServer(Options options = Options());
  ~DevServer();  // stops the server
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Generates or loads the certificates, binds, listens and starts the io
  // threads. Throws std::runtime_error when that fails.
  void start();
  // Stops accepting, closes every connection and joins the threads. Idempotent.
  void stop();
  // Writes the lasting state into the data folder, for a later start with
  // Options::persist. Returns false and sets *error on failure.
  bool saveState(std::string* error = nullptr);
  bool running() const;

  // Returns the port it listens on (valid after start()).
  unsigned short port() const;
  // Returns "https://127.0.0.1:PORT" (or "http://..." without TLS).
  std::string origin() const;
  // Returns the base URL of a service: origin() + "/<service>/api/v1".
  std::string baseUrl(Service service) const;
  // Returns the CA certificate's path (empty without TLS).
  std::string caCertFile() const;
  // Returns the folder of file contents.
  std::string dataDir() const;
  // Returns how many times accepting a connection failed for lack of
  // descriptors or memory (each failure waits before the next try).
  std::size_t acceptFailures() const;

  // Routes: areas register theirs at construction; tests may add more.
  Router& router();

  // Returns a copy of every request recorded so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Forgets the recorded requests (and frees the kept bodies' budget).
  void clearRequests();
  // Keeps the whole bodies of the requests that match from now on (every
  // request when called without a match), within Options::keptBodyBytes,
  // and the SHA-1 of each of their bodies (also beyond that budget).
  void keepBodies(const Match& match = Match{"*", "/", MatchKind::Prefix, false});
  // Waits until at least `count` requests are recorded; returns false on timeout.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Scripts the reply of the matching requests, for the next `times` of
  // them (-1: always). The newest script that matches wins. Returns its id.
  int script(const Match& match, const ScriptedReply& reply, int times = -1);
  // Holds the next `times` matching requests (-1: all): `hold` is called on
  // the connection's thread once such a request was read, before anything
  // is sent, and the route's own answer follows when it returns (a test acts
  // in it while the client waits for the answer). Removed as a script is.
  int hold(const Match& match, std::function<void()> hold, int times = 1);
  // Removes one script.
  void removeScript(int id);
  // Removes every script.
  void clearScripts();
  // Returns how many requests a script has answered so far.
  int scriptHits(int id) const;

 private:
  // The seeding interface and the server's own parts reach the state only
  // through withState; tests and benchmarks use Seeding.
  friend class Seeding;
  friend class WebsocketEndpoint;  // takes tickets and announces its address

  // Runs f with the server state locked and returns its result.
  template <class F>
  auto withState(F&& f) -> decltype(f(std::declval<ServerState&>())) {
    locking::MutexLock guard(state().mutex);
    return f(state());
  }
  ServerState& state();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devserver
