// The domain login's HTTP session on libcurl, and the replaceable factory.
#include "common/context/internal/DomainAuthenSession.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "foundation/ThreadAnnotations.h"
#include "foundation/Utility.h"
#include "platform/Path.h"

namespace {

// Wraps one libcurl easy handle in the step-by-step session interface that domainAuthen drives.
// open creates the handle and must come first; connect and openRequest only set options, and
// receiveResponse is the one call that uses the network. During a transfer the callbacks collect
// rawHeaders_ and body_, which the query and read methods then serve from memory.
// makeDomainHttpSession returns this session unless a factory was installed, and both factory
// functions share one lock.
locking::Mutex& factoryLock() {
  static locking::Mutex lock;
  return lock;
}

// Holds an empty function until one is installed. The reference is to shared state, so callers
// keep factoryLock while using it.
DomainHttpSessionFactory& installedFactory() {
  static DomainHttpSessionFactory factory;
  return factory;
}

// Maps a libcurl failure to the session's error codes.
int curlError(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return 0;
    case CURLE_OPERATION_TIMEDOUT:
      return kDomainErrorTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kDomainErrorNameNotResolved;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kDomainErrorInvalidUrl;
    case CURLE_COULDNT_CONNECT:
      return kDomainErrorCannotConnect;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // The connection dropped before an answer: the request is sent again.
      return kDomainErrorResendRequest;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return kDomainErrorSecureFailure;
    // Every other libcurl failure, such as a callback that stops the transfer, is reported as a
    // general connection error and is not resent.
    default:
      return kDomainErrorConnection;
  }
}

std::string utf8(const std::wstring& text) { return Utility::wideToUtf8(text); }

// The native path of the configured CA file (in Windows form, or already
// native) when the file exists; empty otherwise, for the system store.
std::string caFile(const std::wstring& configured) {
  if (configured.empty()) return std::string();
  std::string native;
  if (configured[0] == L'/') {
    native = utf8(configured);
  } else if (!platform::toNativePath(configured, native)) {
    return std::string();
  }
  // The path is turned back to the Windows form because the existence checks are made with that
  // form, while libcurl needs the native one. A folder is refused as well, since CURLOPT_CAINFO
  // expects a file.
  const std::wstring windowsForm = platform::fromNativePath(native);
  if (windowsForm.empty() || !Utility::pathExists(windowsForm) || Utility::isDirectory(windowsForm)) {
    return std::string();
  }
  return native;
}

// Only the text is lowered, so the prefix must already be in lower case or it cannot match.
bool startsWithNoCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Serves one login. Keeping the same handle for all rounds lets libcurl reuse its connection and
// keeps options set in earlier rounds in force.
class CurlDomainSession : public DomainHttpSession {
 public:
  // Both pointers are owned here; the null tests cover a session whose open was not called or
  // failed.
  ~CurlDomainSession() override {
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }

  int open(const DomainHttpParam& param) override {
    param_ = param;
    curl_ = curl_easy_init();
    if (curl_ == nullptr) return kDomainErrorInternal;
    if (param.useProxy) {
      // libcurl copies string options, so the temporary may end with this statement. The same
      // holds for the other string options in this class.
      curl_easy_setopt(curl_, CURLOPT_PROXY, utf8(param.proxy).c_str());
    } else {
      curl_easy_setopt(curl_, CURLOPT_PROXY, "");
      // The star matches every host, so a proxy named in the environment is not used either.
      curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    }
    // Keeps libcurl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 60L);
    // The limits, 60 seconds to connect and 300 in total, apply to each transfer, so a login of
    // several rounds can take longer.
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 300L);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &CurlDomainSession::onHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlDomainSession::onBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    return 0;
  }

  int setSecureProtocols() override {
    // This value sets the lowest accepted version; newer TLS versions stay possible.
    return curl_easy_setopt(curl_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK
               ? 0
               : kDomainErrorInternal;
  }

  // Opens no connection; it checks the host and prepares certificate checking. With no usable CA
  // file, libcurl's default certificates apply.
  int connect() override {
    if (param_.host.empty()) return kDomainErrorInvalidUrl;
    if (param_.secure) {
      curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
      const std::string ca = caFile(param_.caPath);
      if (!ca.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, ca.c_str());
    }
    return 0;
  }

  int openRequest() override {
    std::string path = utf8(param_.path);
    if (path.empty() || path[0] != '/') path = "/" + path;
    url_ = std::string(param_.secure ? "https://" : "http://") + utf8(param_.host) + ":" + std::to_string(param_.port) +
           path;
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    return 0;
  }

  int setProxyCredentials(uint32_t scheme) override {
    // One bit is expected. With several set, the last matching test wins, which makes Basic the
    // final choice.
    unsigned long auth = CURLAUTH_BASIC;
    if (scheme & DOMAIN_AUTH_NEGOTIATE) auth = CURLAUTH_NEGOTIATE;
    if (scheme & DOMAIN_AUTH_NTLM) auth = CURLAUTH_NTLM;
    if (scheme & DOMAIN_AUTH_DIGEST) auth = CURLAUTH_DIGEST;
    if (scheme & DOMAIN_AUTH_BASIC) auth = CURLAUTH_BASIC;
    curl_easy_setopt(curl_, CURLOPT_PROXYAUTH, auth);
    curl_easy_setopt(curl_, CURLOPT_PROXYUSERNAME, utf8(param_.proxyUser).c_str());
    curl_easy_setopt(curl_, CURLOPT_PROXYPASSWORD, utf8(param_.proxyPassword).c_str());
    return 0;
  }

  int addRequestHeader(const std::string& line) override {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return kDomainErrorInternal;
    const std::string name = line.substr(0, colon);
    // Replace a header of the same name added in an earlier round.
    curl_slist* kept = nullptr;
    // Builds a new list without the old entry, so a second round with "deviceSN:2" replaces
    // "deviceSN:1" instead of sending both. The colon test demands the full name: "device" does
    // not match "deviceName:x".
    for (curl_slist* item = headers_; item != nullptr; item = item->next) {
      const std::string existing = item->data;
      if (existing.size() > name.size() && existing[name.size()] == ':' &&
          startsWithNoCase(existing, lower(name).c_str())) {
        continue;
      }
      kept = curl_slist_append(kept, item->data);
    }
    kept = curl_slist_append(kept, line.c_str());
    if (kept == nullptr) return kDomainErrorInternal;
    // The handle may still point to the list freed here, because libcurl does not copy header
    // lists; sendRequest must therefore follow before the next transfer.
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    headers_ = kept;
    return 0;
  }

  // Hands over the current header list; the request itself goes out in receiveResponse.
  int sendRequest() override {
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    return 0;
  }

  int receiveResponse() override {
    // Cleared first, so that a transfer dropped early does not leave the headers or body of the
    // previous round behind.
    rawHeaders_.clear();
    body_.clear();
    return curlError(curl_easy_perform(curl_));
  }

  int queryStatusCode(int& status) override {
    long code = 0;
    if (curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return kDomainErrorInternal;
    status = static_cast<int>(code);
    return 0;
  }

  int queryRawHeaders(std::string& headers) override {
    headers = rawHeaders_;
    return 0;
  }

  int queryAuthSchemes(uint32_t& supported) override {
    int status = 0;
    queryStatusCode(status);
    // The last status decides which header is read: the proxy's offer for 407, the server's
    // otherwise.
    const char* wanted = status == 407 ? "proxy-authenticate:" : "www-authenticate:";
    supported = 0;
    size_t start = 0;
    while (start < rawHeaders_.size()) {
      size_t end = rawHeaders_.find("\r\n", start);
      // A last line without CRLF ends at the text's end; start then moves past it and the loop
      // stops.
      if (end == std::string::npos) end = rawHeaders_.size();
      const std::string line = rawHeaders_.substr(start, end - start);
      start = end + 2;
      if (!startsWithNoCase(line, wanted)) continue;
      std::string value = lower(line.substr(std::string(wanted).size()));
      const size_t first = value.find_first_not_of(" \t");
      value = first == std::string::npos ? std::string() : value.substr(first);
      // Only the start of the value is compared, and each header line adds its bit: separate lines
      // "Negotiate" and "NTLM" set both.
      if (value.compare(0, 5, "basic") == 0) supported |= DOMAIN_AUTH_BASIC;
      if (value.compare(0, 4, "ntlm") == 0) supported |= DOMAIN_AUTH_NTLM;
      if (value.compare(0, 8, "passport") == 0) supported |= DOMAIN_AUTH_PASSPORT;
      if (value.compare(0, 6, "digest") == 0) supported |= DOMAIN_AUTH_DIGEST;
      if (value.compare(0, 9, "negotiate") == 0) supported |= DOMAIN_AUTH_NEGOTIATE;
    }
    return 0;
  }

  int setAutoLogon() override {
    // The integrated schemes; Basic would send the password readable, so it
    // is offered only over TLS.
    unsigned long auth = CURLAUTH_NEGOTIATE | CURLAUTH_NTLM;
    if (param_.secure) auth |= CURLAUTH_BASIC;
    curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, auth);
    // A stored account needs both parts; with either one empty the logged-on user is used.
    if (!param_.user.empty() && !param_.password.empty()) {
      curl_easy_setopt(curl_, CURLOPT_USERNAME, utf8(param_.user).c_str());
      curl_easy_setopt(curl_, CURLOPT_PASSWORD, utf8(param_.password).c_str());
    } else {
      // Negotiate with the credentials of the logged-on user (Kerberos cache).
      curl_easy_setopt(curl_, CURLOPT_USERPWD, ":");
    }
    return 0;
  }

  int readData(std::string& body) override {
    body = body_;
    return 0;
  }

 private:
  static std::string lower(std::string text) {
    // The cast matters because tolower is undefined for negative values, which a signed char gives
    // for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  // libcurl calls this once for each complete header line. Returning less than length would abort
  // the transfer.
  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* session = static_cast<CurlDomainSession*>(self);
    const size_t length = size * count;
    std::string line(data, length);
    // Each answer of an exchange (an authentication round inside one
    // transfer) starts afresh: only the last one is reported.
    if (line.compare(0, 5, "HTTP/") == 0) {
      session->rawHeaders_.clear();
      session->body_.clear();
    }
    session->rawHeaders_ += line;
    return length;
  }

  // A body may arrive in several pieces, so each is appended.
  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* session = static_cast<CurlDomainSession*>(self);
    session->body_.append(data, size * count);
    return size * count;
  }

  DomainHttpParam param_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string rawHeaders_;
  std::string body_;
};

}  // namespace

// Affects sessions made afterwards; installing an empty function brings back the libcurl session.
void setDomainHttpSessionFactory(const DomainHttpSessionFactory& factory) {
  locking::MutexLock guard(factoryLock());
  installedFactory() = factory;
}

std::unique_ptr<DomainHttpSession> makeDomainHttpSession() {
  {
    locking::MutexLock guard(factoryLock());
    // The installed factory runs while the lock is held, so it must not install another one
    // itself.
    if (installedFactory()) return installedFactory()();
  }
  return std::unique_ptr<DomainHttpSession>(new CurlDomainSession());
}
