#include "net/rest/HttpRequest.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/ExceptionText.h"
#include "foundation/InIHelper.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/ThreadAnnotations.h"
#include "net/records/DataBuffer.h"
#include "net/rest/Configure.h"
#include "net/rest/internal/CaFile.h"
#include "net/rest/internal/HandlePool.h"
#include "net/rest/RestText.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Text.h"

// The owner's thread performs the transfer and runs libcurl's callbacks;
// any thread sets limits and reads the speeds.
struct HttpRequest::TransferState {
  locking::Mutex lock;
  bool performing GUARDED_BY(lock) = false;
  int64_t wantedUpload GUARDED_BY(lock) = 0;
  int64_t wantedDownload GUARDED_BY(lock) = 0;
  std::atomic<bool> limitsChanged{false};
  std::atomic<int64_t> uploadSpeed{0};
  std::atomic<int64_t> downloadSpeed{0};
  // The transfer's own: set by the performing thread before the transfer
  // and read by the callbacks that run on it.
  RequestParam* param = nullptr;
  // The easy handle of the transfer that runs; null between transfers.
  CURL* handle = nullptr;
  // Body bytes the read callback handed to libcurl in the current transfer.
  int64_t bodyBytesRead = 0;

  // Records `bytesPerSecond` as the wanted upload or download limit; a
  // transfer that runs takes the limit up, the next one starts with it.
  void setLimit(bool upload, int64_t bytesPerSecond) EXCLUDES(lock) {
    locking::MutexLock guard(lock);
    (upload ? wantedUpload : wantedDownload) = bytesPerSecond;
    limitsChanged = true;
  }

  // Applies the wanted limits to the handle; the caller is the only user of
  // the handle at this moment. Returns the first failing code.
  CURLcode applyLimits() REQUIRES(lock) {
    CURLcode rc = CURLE_OK;
    if (wantedUpload > 0) rc = curl_easy_setopt(handle, CURLOPT_MAX_SEND_SPEED_LARGE, (curl_off_t)wantedUpload);
    if (wantedDownload > 0) {
      CURLcode r2 = curl_easy_setopt(handle, CURLOPT_MAX_RECV_SPEED_LARGE, (curl_off_t)wantedDownload);
      if (rc == CURLE_OK) rc = r2;
    }
    limitsChanged = false;
    return rc;
  }

  // The download limit wanted for the next transfer (0: none).
  int64_t downloadLimit() EXCLUDES(lock) {
    locking::MutexLock guard(lock);
    return wantedDownload;
  }

  // Notes the handle's current average speeds for the getters of other threads.
  void noteSpeeds() {
    curl_off_t up = 0;
    curl_off_t down = 0;
    if (curl_easy_getinfo(handle, CURLINFO_SPEED_UPLOAD_T, &up) == CURLE_OK) uploadSpeed = up;
    if (curl_easy_getinfo(handle, CURLINFO_SPEED_DOWNLOAD_T, &down) == CURLE_OK) downloadSpeed = down;
  }
};

namespace {

// The calling thread's last failed exchange (see lastRequestFailure).
struct RequestFailure {
  int code = 0;
  std::string reason;
};
thread_local RequestFailure tLastFailure;

void noteFailure(int code, std::string reason) {
  tLastFailure.code = code;
  tLastFailure.reason = std::move(reason);
}

const char kLogCategory[] = "HttpRequest";

// libcurl's receive buffer: large, so that a download takes few reads.
const long kReceiveBufferSize = 512L * 1024;
// libcurl's send buffer for bodies of at least kLargeBodySize bytes.
const long kUploadBufferSize = 512L * 1024;
const int64_t kLargeBodySize = 1024 * 1024;
// Under a receive limit libcurl paces whole reads, so a read holds at most
// this fraction of a second's worth, and never less than libcurl's default.
const long kLimitedReadsPerSecond = 32;
const long kSmallestReceiveBuffer = 16L * 1024;

// The receive buffer for a transfer under the download limit `limit` in
// bytes per second (0 or less: none).
long receiveBufferSize(int64_t limit) {
  if (limit <= 0 || limit / kLimitedReadsPerSecond >= kReceiveBufferSize) return kReceiveBufferSize;
  return limit / kLimitedReadsPerSecond < kSmallestReceiveBuffer ? kSmallestReceiveBuffer
                                                                 : static_cast<long>(limit / kLimitedReadsPerSecond);
}

// Header names sent as they are; every other name and value is percent-encoded.
const std::set<std::string>& standardHeaders() {
  static const std::set<std::string> names = {"Content-Type",      "Date",  "Authorization", "Content-Length", "Vary",
                                              "Transfer-Encoding", "Range", "Connection"};
  return names;
}

// Maps an HTTP status to the system's result code.
int mapHttpStatus(long status) {
  switch (status) {
    case 0:
    case 100:
    case 200:
    case 204:
    case 206:
      return 0;
    case 201:
      return RC_HTTP_CREATED;
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 409:
    case 412:
    case 417:
    case 423:
    case 500:
    case 502:
    case 503:
    case 507:
      return -(1000 + static_cast<int>(status));
    default:
      return static_cast<int>(status);
  }
}

// The CA bundle that libcurl uses when none is configured.
const char* defaultCaInfo() {
  static std::string path;
  static bool known = false;
  static std::once_flag once;
  std::call_once(once, [] {
    CURL* probe = curl_easy_init();
    if (probe == nullptr) return;
    char* value = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr) {
      path = value;
      known = true;
    }
    curl_easy_cleanup(probe);
  });
  return known ? path.c_str() : nullptr;
}

// Easy handles of finished requests, kept with their open connections and
// TLS sessions, so that the next request (often from a freshly borrowed
// client) reuses a warm connection instead of a new TCP and TLS handshake.
// libcurl only reuses a connection whose host, port, proxy and TLS settings
// (CA file, verification) match the new request, and checks that it is
// still alive first; a dead one is closed and a new one opened. All handles
// share one cache of TLS sessions and DNS answers, so a new connection
// resumes its TLS session. Connections themselves are not shared between
// handles: each stays with the one handle that opened it. Every thread that
// makes a request takes a handle and gives it back.
class HandlePool {
 public:
  static HandlePool& instance() {
    // Never destroyed: handles may come back while the process ends.
    static HandlePool* pool = new HandlePool;
    return *pool;
  }

  // An idle handle (the one given back last, its connections the warmest),
  // else a new one; null when libcurl has none.
  CURL* take() EXCLUDES(mutex_, shareMutex_) {
    {
      locking::MutexLock guard(mutex_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    CURL* handle = curl_easy_init();
    if (handle != nullptr) {
      CURLSH* shared = share();
      if (shared != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, shared);
    }
    return handle;
  }

  // Takes `handle` back: its options are reset (its connections, the share
  // and its caches stay); beyond kMaxIdle idle handles it is closed.
  void give(CURL* handle) EXCLUDES(mutex_) {
    if (handle == nullptr) return;
    curl_easy_reset(handle);
    {
      locking::MutexLock guard(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  // Closes the idle handles, and the share when no handle uses it any more.
  void clear() EXCLUDES(mutex_, shareMutex_) {
    std::vector<CURL*> closing;
    {
      locking::MutexLock guard(mutex_);
      closing.swap(idle_);
    }
    for (CURL* handle : closing) curl_easy_cleanup(handle);
    locking::MutexLock guard(shareMutex_);
    if (share_ != nullptr && curl_share_cleanup(share_) == CURLSHE_OK) share_ = nullptr;
  }

 private:
  static constexpr size_t kMaxIdle = 32;

  HandlePool() = default;

  // The share of TLS sessions and DNS answers, made on first use.
  CURLSH* share() EXCLUDES(shareMutex_) {
    locking::MutexLock guard(shareMutex_);
    if (share_ != nullptr) return share_;
    CURLSH* made = curl_share_init();
    if (made == nullptr) return nullptr;
    if (curl_share_setopt(made, CURLSHOPT_LOCKFUNC, lockData) != CURLSHE_OK ||
        curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, unlockData) != CURLSHE_OK ||
        curl_share_setopt(made, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
        curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
        curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
      curl_share_cleanup(made);
      return nullptr;
    }
    share_ = made;
    return share_;
  }

  // libcurl takes a data lock in one call and gives it back in another,
  // which the analysis cannot pair.
  static void lockData(CURL*, curl_lock_data data, curl_lock_access, void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<HandlePool*>(self)->dataLock(data).lock();
  }
  static void unlockData(CURL*, curl_lock_data data, void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<HandlePool*>(self)->dataLock(data).unlock();
  }
  locking::Mutex& dataLock(curl_lock_data data) {
    size_t index = static_cast<size_t>(data);
    return dataLocks_[index < kDataLocks ? index : 0];
  }

  static constexpr size_t kDataLocks = CURL_LOCK_DATA_LAST;
  locking::Mutex mutex_;
  std::vector<CURL*> idle_ GUARDED_BY(mutex_);
  locking::Mutex shareMutex_;
  CURLSH* share_ GUARDED_BY(shareMutex_) = nullptr;
  // Taken and given back by libcurl (the share's lock functions) around its
  // use of the share's TLS sessions and DNS answers, one lock per kind of
  // data; they guard nothing of this class.
  locking::Mutex dataLocks_[kDataLocks];
};

std::string toUtf8(const std::wstring& text) { return platform::wideToUtf8(text.data(), text.size()); }

size_t writeWrapper(char* bytes, size_t size, size_t count, void* userData) {
  RequestParam* param = static_cast<RequestParam*>(userData);
  if (param == nullptr || param->writeFunction == nullptr) return 0;
  int taken = param->writeFunction(bytes, static_cast<unsigned>(size * count), param->writeData);
  return taken <= 0 ? 0 : static_cast<size_t>(taken);
}

size_t readWrapper(char* buffer, size_t size, size_t count, void* userData) {
  HttpRequest::TransferState* state = static_cast<HttpRequest::TransferState*>(userData);
  RequestParam* param = state->param;
  if (param == nullptr || param->readFunction == nullptr) return 0;
  int given = param->readFunction(buffer, static_cast<unsigned>(size * count), param->readData);
  if (given <= 0) return 0;
  state->bodyBytesRead += given;
  return static_cast<size_t>(given);
}

// Moves the body back for a resend (a redirect, or a retry on a fresh
// connection after a kept one turned out closed). Only a body of our own
// buffer can move; a body of another read function keeps its own position,
// so it "moves" only to where it already is.
int seekWrapper(void* userData, curl_off_t offset, int origin) {
  HttpRequest::TransferState* state = static_cast<HttpRequest::TransferState*>(userData);
  RequestParam* param = state->param;
  if (param == nullptr || param->readData == nullptr) return CURL_SEEKFUNC_CANTSEEK;
  if (param->readFunction != readFromBuffer) {
    return origin == SEEK_SET && offset == state->bodyBytesRead ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
  }
  DATA_BUFFER_STRU* body = param->readData;
  int64_t position;
  switch (origin) {
    case SEEK_SET:
      position = offset;
      break;
    case SEEK_CUR:
      position = body->length + offset;
      break;
    case SEEK_END:
      position = body->size + offset;
      break;
    default:
      return CURL_SEEKFUNC_CANTSEEK;
  }
  if (position < 0 || position > body->size) return CURL_SEEKFUNC_FAIL;
  body->length = position;
  return CURL_SEEKFUNC_OK;
}

// Nothing may leave this callback into libcurl: a header that cannot be kept
// (out of memory) fails the transfer as a write error, with its reason logged
// when the log can take it.
size_t headerWrapper(char* line, size_t size, size_t count, void* userData) noexcept {
  RequestParam* param = static_cast<RequestParam*>(userData);
  size_t length = size * count;
  if (param == nullptr || param->headerText == nullptr) return 0;
  if (param->headerText->complete) return length;
  try {
    param->headerText->text.append(line, length);
  } catch (const std::exception& error) {
    try {
      VD_LOG_AS("HttpRequest::headerWrapper", LEVEL_ERROR, RC_NO_MEMORY, "the reply's header could not be kept: %s",
                foundation::exceptionText(error).c_str());
    } catch (const std::exception&) {
      // The log itself is out of memory.
    }
    return 0;
  }
  return length;
}

// Notes the speeds, applies limits changed by another thread, and hands the
// figures to the request's own progress function when it has one.
int progressWrapper(void* userData, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                    curl_off_t uploadNow) {
  HttpRequest::TransferState* state = static_cast<HttpRequest::TransferState*>(userData);
  state->noteSpeeds();
  if (state->limitsChanged) {
    locking::MutexLock guard(state->lock);
    state->applyLimits();
  }
  RequestParam* param = state->param;
  if (param != nullptr && param->progressFunction != nullptr) {
    return param->progressFunction(param->progressData, downloadTotal, downloadNow, uploadTotal, uploadNow);
  }
  return 0;
}

}  // namespace

HttpRequest::HttpRequest() : HttpRequest(HTTP_METHOD_NONE) {}

// The easy handle is taken from the idle ones for each exchange and given back
// after it, so that the next exchange, of this object or of another, finds
// the connection warm.
HttpRequest::HttpRequest(_HttpMethod m)
    : method(m), lastStatus(0), headerList(nullptr), handle(nullptr), transferState(new TransferState) {
  defaultCaInfo();
}

HttpRequest::HttpRequest(const HttpRequest& other) : HttpRequest(other.method) { copyFrom(other); }

HttpRequest& HttpRequest::operator=(const HttpRequest& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

void HttpRequest::copyFrom(const HttpRequest& other) {
  method = other.method;
  url = other.url;
  lastStatus = other.lastStatus;
  responseHeaders = other.responseHeaders;
  int64_t upload;
  int64_t download;
  {
    locking::MutexLock guard(other.transferState->lock);
    upload = other.transferState->wantedUpload;
    download = other.transferState->wantedDownload;
  }
  setSpeedLimit(true, upload, download);
}

HttpRequest::~HttpRequest() {
  freeHeaderList();
  delete transferState;
}

void HttpRequest::setUri(const std::string& base, const std::string& uri) {
  if (uri.compare(0, 7, "http://") == 0 || uri.compare(0, 8, "https://") == 0) {
    url = uri;
  } else {
    url = base + uri;
  }
}

void HttpRequest::setHttpMethod(const _HttpMethod& m) { method = m; }

std::map<std::string, std::string>& HttpRequest::getResponseHeaders() { return responseHeaders; }

void HttpRequest::freeHeaderList() {
  if (headerList != nullptr) {
    if (handle != nullptr) curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_HTTPHEADER, (curl_slist*)nullptr);
    curl_slist_free_all(headerList);
    headerList = nullptr;
  }
}

int HttpRequest::requestPerform(RequestParam& param, const Configure& configure,
                                const std::map<std::string, std::string>& headers) {
  CURL* curl = HandlePool::instance().take();
  if (curl == nullptr) return RC_NO_CURL_HANDLE;
  handle = curl;
  int rc = performOnHandle(param, configure, headers);
  freeHeaderList();
  handle = nullptr;
  HandlePool::instance().give(curl);
  return rc;
}

int HttpRequest::performOnHandle(RequestParam& param, const Configure& configure,
                                 const std::map<std::string, std::string>& headers) {
  CURL* curl = static_cast<CURL*>(handle);

  int setupResult = setupCurl(param, configure);
  if (setupResult != CURLE_OK) {
    int rc = RC_TRANSPORT_BASE - setupResult;
    const char* reason = curl_easy_strerror(static_cast<CURLcode>(setupResult));
    VD_LOG_AS("HttpRequest::requestPerform", LEVEL_ERROR, rc, "request url: %s, %s", maskLogSecrets(url).c_str(),
              reason);
    noteFailure(rc, reason);
    return rc;
  }
  int headerResult = setHeaders(headers);
  if (headerResult != 0) {
    freeHeaderList();
    return headerResult;
  }

  {
    locking::MutexLock guard(transferState->lock);
    transferState->performing = true;
    transferState->handle = curl;
    transferState->param = &param;
    transferState->bodyBytesRead = 0;
    CURLcode limited = transferState->applyLimits();
    if (limited != CURLE_OK) {
      transferState->performing = false;
      transferState->handle = nullptr;
      transferState->param = nullptr;
      int rc = RC_TRANSPORT_BASE - static_cast<int>(limited);
      VD_LOG_AS("HttpRequest::requestPerform", LEVEL_ERROR, rc, "request url: %s", maskLogSecrets(url).c_str());
      return rc;
    }
  }
  transferState->uploadSpeed = 0;
  transferState->downloadSpeed = 0;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  // errno as the exchange leaves it tells a step that found no free
  // descriptor (libcurl answers that with the code of the step).
  errno = 0;
  CURLcode code = curl_easy_perform(curl);
  const int performErrno = errno;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  transferState->noteSpeeds();
  {
    locking::MutexLock guard(transferState->lock);
    transferState->performing = false;
    transferState->handle = nullptr;
    transferState->param = nullptr;
  }

  if (param.headerText != nullptr && !param.headerText->complete) param.headerText->complete = true;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

  if (code != CURLE_OK) {
    freeHeaderList();
    // libcurl's own words: its detailed text when it left one (for a TLS
    // failure the certificate check's reason), else the text of its code.
    std::string reason = errorText[0] != 0 ? errorText : curl_easy_strerror(code);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    int rc = transportFailure(static_cast<int>(code), performErrno, reason);
    VD_LOG_AS("HttpRequest::requestPerform", LEVEL_ERROR, rc, "request url: %s, %s", maskLogSecrets(url).c_str(),
              reason.c_str());
    noteFailure(rc, std::move(reason));
    return rc;
  }

  int parsed = parseHeaders(&param);
  freeHeaderList();
  lastStatus = mapHttpStatus(status);
  int rc = lastStatus != 0 ? lastStatus : parsed;
  if (rc != 0 && rc != RC_HTTP_CREATED) {
    std::string reason = "HTTP status " + std::to_string(status);
    VD_LOG_AS("HttpRequest::requestPerform", LEVEL_ERROR, rc, "request url: %s, %s", maskLogSecrets(url).c_str(),
              reason.c_str());
    noteFailure(rc, std::move(reason));
  } else {
    noteFailure(0, std::string());
  }
  return rc;
}

#define VD_SETOPT(option, value)                            \
  do {                                                      \
    CURLcode setRc = curl_easy_setopt(curl, option, value); \
    if (setRc != CURLE_OK) return static_cast<int>(setRc);  \
  } while (0)

int HttpRequest::setupCurl(RequestParam& param, const Configure& configure) {
  CURL* curl = static_cast<CURL*>(handle);
  VD_SETOPT(CURLOPT_URL, url.c_str());
  VD_SETOPT(CURLOPT_NOSIGNAL, 1L);
  VD_SETOPT(CURLOPT_NOPROGRESS, 1L);
  VD_SETOPT(CURLOPT_TCP_NODELAY, 1L);
  VD_SETOPT(CURLOPT_NETRC, (long)CURL_NETRC_IGNORED);
  VD_SETOPT(CURLOPT_TCP_KEEPALIVE, 1L);
  // The receive buffer is a tuning only. libcurl refuses a new size while
  // the handle still holds the buffer of an earlier transfer (one that ended
  // in a failed name lookup keeps it): the handle then keeps its size rather
  // than failing this and every later request made on it.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receiveBufferSize(transferState->downloadLimit()));

  // TLS: the server's certificate and host name are always verified, against
  // the configured CA file when it exists, else the system store.
  VD_SETOPT(CURLOPT_SSLVERSION, configure.useSSL ? (long)CURL_SSLVERSION_TLSv1_2 : (long)CURL_SSLVERSION_DEFAULT);
  VD_SETOPT(CURLOPT_SSL_VERIFYPEER, 1L);
  VD_SETOPT(CURLOPT_SSL_VERIFYHOST, 2L);
  std::string caFile = restops::configuredCaFile(configure);
  VD_SETOPT(CURLOPT_CAINFO, caFile.empty() ? defaultCaInfo() : caFile.c_str());

  VD_SETOPT(CURLOPT_FOLLOWLOCATION, 1L);
  VD_SETOPT(CURLOPT_MAXREDIRS, 10L);

  // Nothing of an earlier request's method or body stays on the handle.
  VD_SETOPT(CURLOPT_CUSTOMREQUEST, (char*)nullptr);
  VD_SETOPT(CURLOPT_HTTPGET, 1L);
  static const char kEmptyBody[] = "";
  DATA_BUFFER_STRU* body = param.readData;
  bool hasBody = body != nullptr && body->data != nullptr;
  switch (method) {
    case HTTP_METHOD_GET:
      break;
    case HTTP_METHOD_PUT:
      VD_SETOPT(CURLOPT_UPLOAD, 1L);
      // Without a body the length is an explicit 0, never a chunked body.
      VD_SETOPT(CURLOPT_INFILESIZE_LARGE, (curl_off_t)(body != nullptr ? body->size : 0));
      // A large body is read in large pieces: fewer reads and sends per byte.
      if (body != nullptr && body->size >= kLargeBodySize) VD_SETOPT(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
      break;
    case HTTP_METHOD_POST:
      VD_SETOPT(CURLOPT_POST, 1L);
      VD_SETOPT(CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)(hasBody ? body->size : 0));
      VD_SETOPT(CURLOPT_POSTFIELDS, hasBody ? static_cast<const char*>(body->data) : kEmptyBody);
      break;
    case HTTP_METHOD_DELETE:
      VD_SETOPT(CURLOPT_CUSTOMREQUEST, "DELETE");
      if (hasBody) {
        VD_SETOPT(CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body->size);
        VD_SETOPT(CURLOPT_POSTFIELDS, static_cast<const char*>(body->data));
      }
      break;
    default:
      break;
  }

  // The progress function also notes the speeds and applies limits that
  // another thread changed during the transfer.
  VD_SETOPT(CURLOPT_XFERINFOFUNCTION, progressWrapper);
  VD_SETOPT(CURLOPT_XFERINFODATA, transferState);
  VD_SETOPT(CURLOPT_NOPROGRESS, 0L);

  VD_SETOPT(CURLOPT_READDATA, transferState);
  VD_SETOPT(CURLOPT_READFUNCTION, readWrapper);
  VD_SETOPT(CURLOPT_WRITEDATA, &param);
  VD_SETOPT(CURLOPT_WRITEFUNCTION, writeWrapper);
  VD_SETOPT(CURLOPT_SEEKDATA, transferState);
  VD_SETOPT(CURLOPT_SEEKFUNCTION, seekWrapper);

  if (param.headerText != nullptr) {
    VD_SETOPT(CURLOPT_HEADERDATA, &param);
    VD_SETOPT(CURLOPT_HEADERFUNCTION, headerWrapper);
  } else {
    VD_SETOPT(CURLOPT_HEADERFUNCTION, (curl_write_callback) nullptr);
    VD_SETOPT(CURLOPT_HEADERDATA, (void*)nullptr);
  }

  VD_SETOPT(CURLOPT_CONNECTTIMEOUT, (long)configure.requestConnectTimeOut);
  if (configure.requestTimeOut != 0) {
    VD_SETOPT(CURLOPT_LOW_SPEED_LIMIT, (long)configure.requestLowSpeedLimit);
    VD_SETOPT(CURLOPT_LOW_SPEED_TIME, (long)configure.requestTimeOut);
  } else {
    VD_SETOPT(CURLOPT_LOW_SPEED_LIMIT, 0L);
    VD_SETOPT(CURLOPT_LOW_SPEED_TIME, 0L);
  }

  if (configure.proxy.useProxy) {
    VD_SETOPT(CURLOPT_PROXYAUTH, (long)CURLAUTH_ANY);
    std::string proxy = toUtf8(configure.proxy.server) + ":" + std::to_string(configure.proxy.port);
    VD_SETOPT(CURLOPT_PROXY, proxy.c_str());
    VD_SETOPT(CURLOPT_PROXYTYPE, (long)CURLPROXY_HTTP);
    if (configure.proxy.useProxyAuthen) {
      std::string credentials = toUtf8(configure.proxy.user) + ":" + toUtf8(configure.proxy.password);
      VD_SETOPT(CURLOPT_PROXYUSERPWD, credentials.c_str());
    } else {
      VD_SETOPT(CURLOPT_PROXYUSERPWD, (char*)nullptr);
    }
  } else {
    VD_SETOPT(CURLOPT_PROXY, (char*)nullptr);
    VD_SETOPT(CURLOPT_PROXYUSERPWD, (char*)nullptr);
  }

  VD_SETOPT(CURLOPT_HEADER, 0L);
  return CURLE_OK;
}

#undef VD_SETOPT

int HttpRequest::setHeaders(const std::map<std::string, std::string>& headers) {
  freeHeaderList();
  CURL* curl = static_cast<CURL*>(handle);
  const std::set<std::string>& standard = standardHeaders();
  for (const auto& field : headers) {
    std::string line;
    if (standard.count(field.first) != 0) {
      line = field.first + ":" + field.second;
    } else {
      line = encodeHeaderText(field.first) + ":" + encodeHeaderText(field.second);
    }
    curl_slist* grown = curl_slist_append(headerList, line.c_str());
    if (grown == nullptr) return static_cast<int>(CURLE_OUT_OF_MEMORY);
    headerList = grown;
  }
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
  return static_cast<int>(rc);
}

int HttpRequest::parseHeaders(RequestParam* param) {
  if (param == nullptr) return RC_INVALID_PARAM;
  if (param->headerText == nullptr || !param->headerText->complete) return 0;
  responseHeaders.clear();
  const std::string& text = param->headerText->text;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    size_t colon = piece.find(':');
    if (colon != std::string::npos) {
      responseHeaders[piece.substr(0, colon)] = piece.substr(colon + 1);
    }
    start = end + 1;
  }
  return 0;
}

int HttpRequest::setSpeedLimit(bool enable, int64_t upload, int64_t download) {
  if (!enable) return 0;
  if (upload > 0) setUploadSpeedLimit(upload);
  if (download > 0) setDownloadSpeedLimit(download);
  return 0;
}

int HttpRequest::setUploadSpeedLimit(int64_t bytesPerSecond) {
  if (bytesPerSecond <= 0) return 0;
  transferState->setLimit(true, bytesPerSecond);
  return 0;
}

int HttpRequest::setDownloadSpeedLimit(int64_t bytesPerSecond) {
  if (bytesPerSecond <= 0) return 0;
  transferState->setLimit(false, bytesPerSecond);
  return 0;
}

double HttpRequest::getUploadSpeed() { return static_cast<double>(transferState->uploadSpeed.load()); }

double HttpRequest::getDownloadSpeed() { return static_cast<double>(transferState->downloadSpeed.load()); }

void clearRequestFailure() { noteFailure(0, std::string()); }

int transportFailure(int curlCode, int err, std::string& reason) {
  if (err != EMFILE && err != ENFILE) return RC_TRANSPORT_BASE - curlCode;
  reason = std::string(err == EMFILE ? "the process has no free file descriptor (Too many open files)"
                                     : "the system has no free file descriptor (Too many open files in system)") +
           (reason.empty() ? std::string() : ": " + reason);
  return static_cast<int>(platform::errnoToWin32(err));
}

bool lastRequestFailure(int& code, std::string& reason) {
  code = tLastFailure.code;
  reason = tLastFailure.reason;
  return code != 0;
}

namespace restops {

void releaseIdleHandles() { HandlePool::instance().clear(); }

}  // namespace restops

int appendToBuffer(const void* bytes, unsigned count, void* writeData) {
  if (bytes == nullptr || writeData == nullptr) return RC_INVALID_PARAM;
  DATA_BUFFER_STRU* buffer = static_cast<DATA_BUFFER_STRU*>(writeData);
  if (buffer->data == nullptr) return 0;
  // Room for the bytes and one terminating zero after them.
  if (buffer->size - buffer->length < static_cast<int64_t>(count) + 1) {
    int64_t newSize = 2 * buffer->size + 2 * static_cast<int64_t>(count);
    if (newSize < buffer->length + static_cast<int64_t>(count) + 1) newSize = buffer->length + count + 1;
    char* grown = static_cast<char*>(calloc(static_cast<size_t>(newSize), 1));
    if (grown == nullptr) return RC_NO_MEMORY;
    memcpy(grown, buffer->data, static_cast<size_t>(buffer->length));
    if (buffer->freeFunc != nullptr) buffer->freeFunc(buffer->data);
    buffer->data = grown;
    buffer->size = newSize;
    buffer->freeFunc = free;
  }
  memcpy(buffer->data + buffer->length, bytes, count);
  buffer->length += count;
  buffer->data[buffer->length] = '\0';
  return static_cast<int>(count);
}

int readFromBuffer(void* buffer, unsigned capacity, void* readData) {
  if (buffer == nullptr || readData == nullptr) return RC_INVALID_PARAM;
  DATA_BUFFER_STRU* body = static_cast<DATA_BUFFER_STRU*>(readData);
  if (body->data == nullptr || body->length >= body->size) return 0;
  int64_t left = body->size - body->length;
  size_t count = left < static_cast<int64_t>(capacity) ? static_cast<size_t>(left) : capacity;
  memcpy(buffer, body->data + body->length, count);
  body->length += static_cast<int64_t>(count);
  return static_cast<int>(count);
}

int writeToFile(const void* bytes, unsigned count, void* writeData) {
  if (bytes == nullptr || writeData == nullptr) return RC_INVALID_PARAM;
  DATA_BUFFER_STRU* buffer = static_cast<DATA_BUFFER_STRU*>(writeData);
  if (buffer->file == nullptr) return 0;
  return static_cast<int>(fwrite(bytes, 1, count, buffer->file));
}

int appendToBufferAndRecordSize(const void* bytes, unsigned count, void* writeData) {
  int rc = appendToBuffer(bytes, count, writeData);
  if (rc > 0 && getenv("programdata") != nullptr) {
    const DATA_BUFFER_STRU* buffer = static_cast<const DATA_BUFFER_STRU*>(writeData);
    std::wstring iniPath = platform::programDataFolder() + L"\\Vendrel\\size.ini";
    CInIHelper ini(iniPath);
    int32_t recorded = static_cast<int32_t>(static_cast<uint32_t>(buffer->length & 0xFFFFFFFF));
    ini.WriteString(L"com", L"size", std::to_wstring(recorded));
  }
  return rc;
}
