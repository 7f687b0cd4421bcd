// Request, reply builder and router of the fake cloud server.
//
// Plain C++ with std types only: route files and tests include it without
// pulling in Boost.Beast or jsoncpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ThreadAnnotations.h"

namespace Json {
class Value;
}

namespace devserver {

class ServerState;

// One header field, name and value exactly as written on the wire.
struct Header {
  std::string name;
  std::string value;
};

// Returns whether two header names are equal, ignoring ASCII case.
bool sameHeaderName(const std::string& a, const std::string& b);

// Returns the first field of `headers` named `name` (compared without case),
// or null when there is none.
const Header* findHeader(const std::vector<Header>& headers, const std::string& name);

// The services of the cloud server, all reached on the same port under
// "/<service>/api/v1".
enum class Service { Cloudapp = 0, Uam = 1, Ufm = 2 };

// Returns the service's name ("cloudapp", "uam" or "ufm").
const char* serviceName(Service service);

// Returns the path prefix of the service's API, e.g. "/ufm/api/v1".
std::string servicePrefix(Service service);

// Returns the decoded form of a percent-encoded text ("+" stays as it is).
std::string percentDecode(const std::string& text);

// Returns the text with every byte outside the unreserved set percent-encoded.
std::string percentEncode(const std::string& text);

// Takes the bytes of a request body as they arrive, on a thread of the
// transport (see BodyPlan::sink). The transport drops its references after
// the reply, never with the server state's mutex held.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void update(const char* data, std::size_t size) = 0;
};

// A request as a handler sees it.
struct Request {
  std::string method;           // "GET", "PUT", ...
  std::string target;           // raw request target: path and query as received
  std::string path;             // raw path (target before "?")
  std::string query;            // raw query (after "?"), empty when none
  std::vector<Header> headers;  // in the order received
  std::string body;             // raw body, unless it went into bodyFile
  // Native path of the received body when the route's body plan took it into
  // a file of the data folder. The handler may move the file away (rename);
  // whatever is left there is removed after the reply.
  std::string bodyFile;
  int64_t bodySize = 0;      // bytes of the body, in either form
  std::string bodyMd5;       // lower-case hex, when the body plan asked for it
  std::string bodySha1;      // lower-case hex, when the body plan asked for it
  // The body plan's sink, once every byte of the body went into it.
  std::shared_ptr<BodySink> bodySink;
  std::string serverOrigin;  // this server's origin, e.g. "https://127.0.0.1:4433"
  bool tls = false;          // whether it arrived over TLS

  // Filled by the router from the matched pattern:
  std::map<std::string, std::string> params;  // "{name}" captures, percent-decoded

  // Returns the first value of a header (name compared without case), or "" when absent.
  std::string header(const std::string& name) const;
  // Returns whether a header of that name (compared without case) was sent.
  bool hasHeader(const std::string& name) const;
  // Returns the percent-decoded value of a query parameter, or "" when absent.
  std::string queryParam(const std::string& name) const;
  // Returns whether the query holds that parameter.
  bool hasQueryParam(const std::string& name) const;
  // Returns the value of a "{name}" capture, or "" when absent.
  std::string param(const std::string& name) const;
};

// Open files whose bytes, one file after the other, make a content; the
// bytes from `offset` on, `length` of them, are the body of a reply. The
// descriptors are closed with the object.
struct FileBody {
  struct File {
    int fd = -1;
    int64_t size = 0;
  };
  std::vector<File> files;
  int64_t offset = 0;
  int64_t length = 0;

  FileBody() = default;
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  // Bytes of all the files together.
  int64_t total() const;
};

// Opens `length` bytes of the file at `path` from `offset` on (length -1: to
// the end). Returns null when the file cannot be opened or is shorter.
std::shared_ptr<FileBody> openFileBody(const std::string& path, int64_t offset = 0, int64_t length = -1);
// The same over the files of `paths` read one after the other as one content.
std::shared_ptr<FileBody> openFileBody(const std::vector<std::string>& paths, int64_t offset = 0,
                                       int64_t length = -1);

// The reply a handler builds. Status 200 with an empty body by default.
class Reply {
 public:
  int status = 200;
  std::vector<Header> headers;  // sent in this order; Content-Length and Date are added
  std::string body;
  // When set, the body is these bytes of a file, sent straight from it
  // (`body` is then ignored). Handlers open it with the state locked and the
  // transport sends it after the lock is released.
  std::shared_ptr<FileBody> file;

  // Sets the status and returns this reply.
  Reply& setStatus(int code);
  // Adds a header field (a later one of the same name replaces it) and returns this reply.
  Reply& setHeader(const std::string& name, const std::string& value);
  // Sets a body with its content type and returns this reply.
  Reply& setBody(std::string text, const std::string& contentType);
  // Sets a file body with its content type and returns this reply.
  Reply& setFileBody(std::shared_ptr<FileBody> bytes, const std::string& contentType);
  // Sets a JSON body text (already written) with the status and returns this reply.
  Reply& json(int code, std::string jsonText);
  // Writes the value as compact JSON into the body with the status and returns this reply.
  Reply& json(int code, const Json::Value& value);
  // Sets the server's error form {"code","message","requestId","type"} and returns this reply.
  Reply& error(int code, const std::string& errorName, const std::string& message);
  // Returns the value of a header that was set, or "" when absent (name compared without case).
  std::string headerValue(const std::string& name) const;
};

// A route handler. It runs with the server state's mutex held, so it may read
// and change the state freely but must not block; long file work runs inside
// a StateUnlock (ServerState.h) and looks its records up again afterwards.
using Handler = std::function<void(const Request&, Reply&, ServerState&)>;

// How the transport receives a request body before the handler runs.
struct BodyPlan {
  bool toFile = false;  // into a file of the data folder (Request::bodyFile) instead of Request::body
  bool md5 = false;     // compute Request::bodyMd5 while receiving
  bool sha1 = false;    // compute Request::bodySha1 while receiving
  // Also hands every byte of the body, in order, to this sink while
  // receiving; the request carries it (Request::bodySink) when the whole body
  // went in.
  std::shared_ptr<BodySink> sink;
};

// Decides the body plan of a request from its head (method, target, headers,
// params); runs with the server state's mutex held, before the body is read.
using BodyPlanner = std::function<BodyPlan(const Request&, ServerState&)>;

// Method + path pattern -> handler.
//
// A pattern is matched against the raw request path, segment by segment:
// a literal segment matches itself, "{name}" captures one segment and
// "{name*}" as the last segment captures the rest of the path (possibly
// empty). Example: "/ufm/api/v1/nodes/{ownerId}/{nodeId}".
// A method of "*" accepts any method. Routes are tried in the order added.
class Router {
 public:
  // A route found for a request.
  struct Found {
    Handler handler;      // empty when nothing matches
    BodyPlanner planner;  // empty: the body is read into memory
  };

  // Adds a route whose request bodies are read into memory.
  void add(const std::string& method, const std::string& pattern, Handler handler);
  // Adds a route whose request bodies are received as `planner` decides
  // (large uploads go straight into files).
  void add(const std::string& method, const std::string& pattern, Handler handler, BodyPlanner planner);

  // Finds the route for the request; fills request.params and returns the
  // handler, or an empty handler when nothing matches. When given, pathKnown
  // is set to whether some route (of any method) matches the path.
  Handler find(Request& request, bool* pathKnown = nullptr) const;
  // Same as find, with the route's body planner.
  Found match(Request& request, bool* pathKnown = nullptr) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    BodyPlanner planner;
  };
  mutable locking::Mutex mutex_;
  std::vector<Route> routes_ GUARDED_BY(mutex_);
};

}  // namespace devserver
