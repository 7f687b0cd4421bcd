// Request helpers, the reply builder and the router of the fake cloud server.
#include "tools/devserver/Router.h"

#include <json/json.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devserver {

namespace {

// Returns the value of a hex digit, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a path into its segments ("/a/b/" gives "a", "b", "").
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> out;
  // At most one leading slash is dropped, so "a/b" and "/a/b" split alike, while an empty path
  // still gives one empty segment.
  std::size_t start = (!path.empty() && path[0] == '/') ? 1 : 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Walks the query's "name=value" pairs; stops when f returns true.
template <class F>
void forEachQueryPair(const std::string& query, F f) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!pair.empty()) {
      // The pair is cut at its first '=' before anything is decoded, so "a=b%26c=d" yields the
      // name "a" and the value "b&c=d". A pair without '=' gets an empty value, and '+' stays a
      // plus sign.
      std::size_t eq = pair.find('=');
      std::string name = percentDecode(pair.substr(0, eq));
      std::string value = eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1));
      if (f(name, value)) return;
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
}

// Shared by all error replies of the process; atomic so that replies built on different threads at
// once still get different ids.
std::atomic<unsigned long long> requestCounter{0};

}  // namespace

const char* serviceName(Service service) {
  switch (service) {
    case Service::Cloudapp:
      return "cloudapp";
    case Service::Uam:
      return "uam";
    case Service::Ufm:
      return "ufm";
  }
  return "";
}

std::string servicePrefix(Service service) { return std::string("/") + serviceName(service) + "/api/v1"; }

std::string percentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. "%2F" becomes 2 * 16 + 15 = 47, a slash; a '%' that is
    // cut short or followed by other characters is copied as it is, and scanning goes on right
    // after it.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string percentEncode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because a negative char would be invalid for isalnum and would
  // index outside `hex`. The UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool sameHeaderName(const std::string& a, const std::string& b) {
  // The sizes are compared first, since strncasecmp looks only at the given number of characters
  // and would accept a mere prefix.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const Header* findHeader(const std::vector<Header>& headers, const std::string& name) {
  for (const Header& h : headers)
    if (sameHeaderName(h.name, name)) return &h;
  return nullptr;
}

std::string Request::header(const std::string& name) const {
  // An absent header and an empty one both give ""; hasHeader tells them apart.
  const Header* found = findHeader(headers, name);
  return found != nullptr ? found->value : std::string();
}

bool Request::hasHeader(const std::string& name) const { return findHeader(headers, name) != nullptr; }

std::string Request::queryParam(const std::string& name) const {
  std::string found;
  // The first pair with the name wins; returning true ends the walk, so later duplicates are
  // ignored.
  forEachQueryPair(query, [&](const std::string& n, const std::string& v) {
    if (n != name) return false;
    found = v;
    return true;
  });
  return found;
}

bool Request::hasQueryParam(const std::string& name) const {
  bool found = false;
  forEachQueryPair(query, [&](const std::string& n, const std::string&) {
    found = (n == name);
    return found;
  });
  return found;
}

std::string Request::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

Reply& Reply::setStatus(int code) {
  status = code;
  return *this;
}

Reply& Reply::setHeader(const std::string& name, const std::string& value) {
  // Replaces the value of an existing header whatever its letter case, keeping the spelling it was
  // first added with, so no second one is appended.
  for (Header& h : headers) {
    if (sameHeaderName(h.name, name)) {
      h.value = value;
      return *this;
    }
  }
  headers.push_back({name, value});
  return *this;
}

Reply& Reply::setBody(std::string text, const std::string& contentType) {
  body = std::move(text);
  // An empty content type leaves a Content-Type set earlier in place.
  if (!contentType.empty()) setHeader("Content-Type", contentType);
  return *this;
}

// The body owns its descriptors, so they stay open until the last shared pointer to it is gone.
FileBody::~FileBody() {
  for (const File& f : files)
    if (f.fd >= 0) ::close(f.fd);
}

int64_t FileBody::total() const {
  int64_t sum = 0;
  for (const File& f : files) sum += f.size;
  return sum;
}

std::shared_ptr<FileBody> openFileBody(const std::string& path, int64_t offset, int64_t length) {
  return openFileBody(std::vector<std::string>{path}, offset, length);
}

// Opens the files as one run of bytes and selects a range that may cross file borders. A negative
// length means up to the end: with files of 10 and 5 bytes, offset 12 and length -1 select the
// last 3 bytes. Returns null for an empty list, a file that cannot be opened or a range outside
// the total.
std::shared_ptr<FileBody> openFileBody(const std::vector<std::string>& paths, int64_t offset, int64_t length) {
  if (paths.empty()) return nullptr;
  auto bytes = std::make_shared<FileBody>();
  for (const std::string& path : paths) {
    FileBody::File file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return nullptr;
    // Handed over before fstat, so that the destructor closes this descriptor too when a later
    // step returns early.
    bytes->files.push_back(file);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return nullptr;
    bytes->files.back().size = info.st_size;
  }
  const int64_t size = bytes->total();
  if (offset < 0 || offset > size) return nullptr;
  if (length < 0) length = size - offset;
  // Compared with the remaining bytes instead of adding offset and length, which could overflow
  // for a huge length.
  if (length > size - offset) return nullptr;
  bytes->offset = offset;
  bytes->length = length;
  return bytes;
}

Reply& Reply::setFileBody(std::shared_ptr<FileBody> bytes, const std::string& contentType) {
  body.clear();
  file = std::move(bytes);
  if (!contentType.empty()) setHeader("Content-Type", contentType);
  return *this;
}

Reply& Reply::json(int code, std::string jsonText) {
  status = code;
  return setBody(std::move(jsonText), "application/json;charset=UTF-8");
}

Reply& Reply::json(int code, const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return json(code, Json::writeString(builder, value));
}

Reply& Reply::error(int code, const std::string& errorName, const std::string& message) {
  char id[32];
  // Sixteen hex digits, padded with zeros: the first error gets "0000000000000001".
  std::snprintf(id, sizeof id, "%016llx", ++requestCounter);
  Json::Value value(Json::objectValue);
  value["type"] = "error";
  value["code"] = errorName;
  value["message"] = message;
  value["requestId"] = id;
  return json(code, value);
}

std::string Reply::headerValue(const std::string& name) const {
  for (const Header& h : headers)
    if (sameHeaderName(h.name, name)) return h.value;
  return std::string();
}

void Router::add(const std::string& method, const std::string& pattern, Handler handler) {
  add(method, pattern, std::move(handler), BodyPlanner());
}

void Router::add(const std::string& method, const std::string& pattern, Handler handler, BodyPlanner planner) {
  locking::MutexLock guard(mutex_);
  routes_.push_back({method, splitPath(pattern), std::move(handler), std::move(planner)});
}

Handler Router::find(Request& request, bool* pathKnown) const { return match(request, pathKnown).handler; }

// Tries the routes in the order they were added and takes the first that fits both path and
// method, so a specific pattern must be added before a capturing one that also covers it.
Router::Found Router::match(Request& request, bool* pathKnown) const {
  locking::MutexLock guard(mutex_);
  if (pathKnown) *pathKnown = false;
  const std::vector<std::string> segments = splitPath(request.path);
  for (const Route& route : routes_) {
    std::map<std::string, std::string> params;
    bool matched = true;
    std::size_t i = 0;
    for (; i < route.segments.size(); ++i) {
      const std::string& pat = route.segments[i];
      bool capture = pat.size() >= 2 && pat.front() == '{' && pat.back() == '}';
      // A last segment such as "{path*}" takes all remaining segments, possibly none. Under
      // "/files/{path*}", the request "/files/a/b%20c" gives path = "a/b c". Setting `i` to the
      // segment count lets the length check after the loop pass.
      if (capture && pat.size() > 3 && pat[pat.size() - 2] == '*' && i + 1 == route.segments.size()) {
        std::string rest;
        for (std::size_t j = i; j < segments.size(); ++j) {
          if (j > i) rest += '/';
          rest += segments[j];
        }
        params[pat.substr(1, pat.size() - 3)] = percentDecode(rest);
        i = segments.size();
        break;
      }
      if (i >= segments.size()) {
        matched = false;
        break;
      }
      if (capture) {
        // A plain capture needs text, so "/a/" does not match "/a/{id}". As the path was split
        // before decoding, an encoded slash stays within its capture.
        if (segments[i].empty()) {
          matched = false;
          break;
        }
        params[pat.substr(1, pat.size() - 2)] = percentDecode(segments[i]);
      } else if (pat != segments[i]) {
        matched = false;
        break;
      }
    }
    // The second test rejects requests with more segments than the pattern.
    if (!matched || i != segments.size()) continue;
    // Set before the method is compared, so a caller can tell an unknown path from a known one
    // with another method.
    if (pathKnown) *pathKnown = true;
    if (route.method != "*" && route.method != request.method) continue;
    // Filled only on a full match; a failed search leaves the request's params untouched.
    request.params = std::move(params);
    return Found{route.handler, route.planner};
  }
  return Found();
}

}  // namespace devserver
