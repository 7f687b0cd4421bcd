/*
 * Runs a client's REST exchanges and turns their outcome, HTTP status plus reply text, into one
 * result code. Both `request` overloads lead to `exchange`, which asks `getServerUrl` for the base
 * address before it sends. For "uam" and "ufm" a cache miss makes `getServerUrl` call `request`
 * again, but for the cloudapp service, whose base is the configured URL itself, so the recursion
 * ends after one level. The start count and the base cache belong to the whole process; the
 * configuration, last result and duration belong to the object and sit behind its `lock`.
 */
#include "net/rest/RestClient.h"

#include <curl/curl.h>

#include <memory>

#include "foundation/InIHelper.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/ThreadAnnotations.h"
#include "net/records/DataBuffer.h"
#include "net/records/JsonParser.h"
#include "net/rest/internal/HandlePool.h"
#include "net/rest/internal/RestExchange.h"
#include "net/rest/RestText.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace {

const char kLogCategory[] = "RestClient";

// Number of outstanding successful initialize calls, and its lock.
int refCount = 0;
locking::Mutex& refCountLock() {
  static locking::Mutex lock;
  return lock;
}

// The base URLs of "uam" and "ufm", keyed by the configured server URL and the
// service name, so that a change of server never reuses the old server's bases.
locking::Mutex& baseCacheLock() {
  static locking::Mutex lock;
  return lock;
}
// Callers hold baseCacheLock for as long as they use the returned reference.
std::map<std::string, std::string>& baseCache() {
  static std::map<std::string, std::string> cache;
  return cache;
}

std::string toUtf8(const std::wstring& text) { return platform::wideToUtf8(text.data(), text.size()); }

bool contains(const std::string& text, const char* needle) { return text.find(needle) != std::string::npos; }

// Starts VDNet's file log ("VendrelSDK.log") in the roaming application-data
// folder. Returns 0 or -1.
int startLayerLog() { return InitModuleLog(L"VendrelSDK.log") == 0 ? 0 : -1; }

// Reads one secret of the REST layer from the program-wide Config.ini and
// registers it so that it never shows in a log line.
std::string readSecretSetting(const wchar_t* key) {
  CInIHelper ini(platform::programFolder() + L"\\Config.ini");
  std::string value = toUtf8(ini.GetString(L"RESTCLIENT", key, L""));
  if (value.empty()) {
    VD_LOG_AS("RestClient::readSecretSetting", LEVEL_ERROR, RC_INVALID_PARAM,
              "setting RESTCLIENT/%ls is missing in the program's Config.ini", key);
  }
  registerLogSecret(value);
  return value;
}

}  // namespace

// The lock is held through the whole start, so a second caller waits until log and libcurl are up
// instead of returning 0 too early.
int RestClient::initialize() {
  locking::MutexLock guard(refCountLock());
  // The test sees the count before the increment: the first call finds 0 and goes on with the
  // count at 1, a second finds 1 and returns with it at 2.
  if (refCount++ != 0) return 0;
  if (startLayerLog() != 0) {
    --refCount;
    return -1;
  }
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    // Undoes this call's own log start; with the count back at 0 the next initialize tries the
    // whole start again.
    CLogAssist::UnInitFileLog();
    --refCount;
    return -1;
  }
  return 0;
}

void RestClient::deinitialize() {
  locking::MutexLock guard(refCountLock());
  // A surplus call must not take the count below zero: at -1 the next initialize would see a
  // non-zero count and skip the start.
  if (refCount <= 0) return;
  if (--refCount != 0) return;
  // Idle easy handles have to go first, because libcurl's global state must not be torn down while
  // handles are still open.
  restops::releaseIdleHandles();
  curl_global_cleanup();
  {
    locking::MutexLock cacheGuard(baseCacheLock());
    baseCache().clear();
  }
  CLogAssist::UnInitFileLog();
}

RestClient::RestClient(const TOKEN& token) : credential(token), lastError(0), requestTime(0) {}

RestClient::RestClient(const TOKEN& token, const Configure& configure)
    : credential(token), configure(configure), lastError(0), requestTime(0) {}

RestClient::~RestClient() = default;

// Takes no lock, as `exchange` reads the token without one; call it on the thread that runs the
// operations.
void RestClient::setToken(const TOKEN& token) {
  credential.token = token.token;
  credential.extra = token.extra;
  credential.lifetime = token.lifetime;
  credential.issueTick = token.issueTick;
}

void RestClient::setConfigure(const Configure& other) {
  locking::MutexLock guard(lock);
  configure = other;
}

// Handing out a copy keeps `lock` free during the transfer, so setConfigure never waits for one; a
// new configuration counts from the next exchange on.
Configure RestClient::currentConfigure() {
  locking::MutexLock guard(lock);
  return configure;
}

std::string RestClient::applicationCredential() { return readSecretSetting(L"AppCredential"); }

std::string RestClient::healthCheckToken() { return readSecretSetting(L"HealthCheckToken"); }

int RestClient::request(const std::map<std::string, std::string>& headers, const std::string& uri,
                        const _SERVICE_TYPE& service, HttpRequest& http, RequestParam& param, bool useAppCredential) {
  return exchange(headers, uri, service, http, param, credential.token, "application/json", useAppCredential,
                  REFINE_STANDARD);
}

int RestClient::request(const std::map<std::string, std::string>& headers, const std::string& uri,
                        const _SERVICE_TYPE& service, HttpRequest& http, RequestParam& param, std::string authorization,
                        std::string contentType, bool useAppCredential) {
  return exchange(headers, uri, service, http, param, authorization, contentType, useAppCredential,
                  REFINE_FAULT_REPORT);
}

int RestClient::exchange(const std::map<std::string, std::string>& headers, const std::string& uri,
                         const _SERVICE_TYPE& service, HttpRequest& http, RequestParam& param,
                         const std::string& authorization, const std::string& contentType, bool useAppCredential,
                         RefineRules rules) {
  std::string base;
  // The base must be resolved before method and URL are set: the lookup may run its own GET on the
  // same HttpRequest object and would overwrite them.
  int rc = getServerUrl(service, base);
  if (rc != 0) return rc;

  http.setHttpMethod(param.method);
  http.setUri(base, uri);

  // The three standard fields replace entries of the same name from the caller. Keys compare by
  // case, so "date" would stay beside "Date".
  std::map<std::string, std::string> fields(headers);
  fields["Date"] = currentHttpDate();
  fields["Authorization"] = useAppCredential ? applicationCredential() : authorization;
  fields["Content-Type"] = contentType;

  // A request without its own reply sink gets a receive buffer for this call.
  std::unique_ptr<Malloc_Buffer> ownReply;
  if (param.writeFunction == nullptr) {
    ownReply.reset(new Malloc_Buffer(restops::kReplyBufferSize));
    if (ownReply->data != nullptr) {
      param.writeFunction = appendToBuffer;
      param.writeData = ownReply.get();
    }
  }

  uint32_t start = platform::GetTickCount();
  rc = http.requestPerform(param, currentConfigure(), fields);

  if (rc != 0 && rc != RC_HTTP_CREATED) {
    std::string text;
    const DATA_BUFFER_STRU* reply = static_cast<const DATA_BUFFER_STRU*>(param.writeData);
    // The reply is read through `writeData` as a DATA_BUFFER_STRU, so a caller with its own write
    // function must still pass such a record. Without usable bytes `text` stays empty.
    if (reply != nullptr && reply->data != nullptr && reply->length > 0 && reply->length <= reply->size) {
      text.assign(reply->data, static_cast<size_t>(reply->length));
    }
    // Logged before the refinement below, so the line shows the code as requestPerform gave it.
    VD_LOG_AS("RestClient::request", LEVEL_ERROR, rc, "writeData:%s", maskLogSecrets(text).c_str());
    if (rules == REFINE_STANDARD) {
      if (rc == RC_HTTP_FORBIDDEN && contains(text, "SecurityMatrixForbidden")) {
        rc = RC_SECURITY_MATRIX_FORBIDDEN;
      } else if (rc == RC_HTTP_UNAUTHORIZED) {
        if (contains(text, "ClientUnauthorized")) {
          rc = RC_CLIENT_UNAUTHORIZED;
        } else if (contains(text, "IPUnauthorized")) {
          rc = RC_IP_UNAUTHORIZED;
        } else if (contains(text, "NeedSignDeclaration")) {
          rc = -1020;
        } else if (contains(text, "UseEmailLogin")) {
          rc = RC_EMAIL_LOGIN_REQUIRED;
        }
      } else if (rc == RC_HTTP_BAD_REQUEST && contains(text, "verifycodeError")) {
        rc = RC_VERIFY_CODE_WRONG;
      } else if (rc == RC_HTTP_PRECONDITION_FAILED) {
        rc = getHttpPerconditionErrorCode(text);
      }
      // Tests the code as refined so far: a 403 reply holding both names has already become the
      // security-matrix code and is not turned into a wrong password.
      if (rc == RC_HTTP_FORBIDDEN && contains(text, "PasswordError")) rc = RC_PASSWORD_WRONG;
      if (rc == RC_HTTP_CONFLICT && contains(text, "filesLockConflict")) rc = RC_FILES_LOCK_CONFLICT;
    } else {
      if (rc == RC_HTTP_FORBIDDEN && contains(text, "SecurityMatrixForbidden")) {
        rc = RC_SECURITY_MATRIX_FORBIDDEN;
      } else if (rc == RC_HTTP_UNAUTHORIZED) {
        // This also matches "ClientUnauthorized" and "IPUnauthorized", which the standard rules
        // tell apart.
        if (contains(text, "Unauthorized")) {
          rc = RC_UNAUTHORIZED;
        } else if (contains(text, "NeedSignDeclaration")) {
          rc = -1020;
        }
      } else if (rc == RC_HTTP_PRECONDITION_FAILED) {
        rc = getHttpPerconditionErrorCode(text);
      }
    }
  }

  {
    locking::MutexLock guard(lock);
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32 ms.
    requestTime = platform::GetTickCount() - start;
    // Requests with the application credential leave the token's last result as it was, though
    // their duration is recorded.
    if (!useAppCredential) lastError = rc;
  }

  if (ownReply) {
    // The caller's record must not keep pointing at the released buffer.
    if (param.writeData == ownReply.get()) {
      param.writeData = nullptr;
      param.writeFunction = nullptr;
    }
  }
  return rc;
}

int RestClient::getServerUrl(const _SERVICE_TYPE& service, std::string& out) {
  std::string serverUrl;
  {
    // Held only for the copy, since the fetch below runs `exchange`, which takes `lock` itself.
    locking::MutexLock guard(lock);
    serverUrl = toUtf8(configure.serverUrl);
  }
  // `out` keeps the configured URL on every failure return, so callers must go by the code, not by
  // the text.
  out = serverUrl;
  int kind = static_cast<int>(service);
  if (kind < 0 || kind > 2) return RC_INVALID_PARAM;
  if (kind == SERVICE_CLOUDAPP) return 0;

  const char* typeName = kind == SERVICE_UAM ? "uam" : "ufm";
  // The newline keeps the two parts of the key apart, as a URL holds none.
  std::string key = serverUrl + '\n' + typeName;
  {
    // The cache lock is not held during the fetch, so two threads that both miss may both ask the
    // server; each then stores its answer.
    locking::MutexLock guard(baseCacheLock());
    auto found = baseCache().find(key);
    if (found != baseCache().end() && !found->second.empty()) {
      out = found->second;
      return 0;
    }
  }

  restops::Exchange exchange(HTTP_METHOD_GET);
  std::map<std::string, std::string> noHeaders;
  int rc = request(noHeaders, std::string("/serverurl?type=") + typeName, SERVICE_CLOUDAPP, httpRequest, exchange.param,
                   false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::getServerUrl", LEVEL_ERROR, rc, "RestClient::getServerUrl type:%s", typeName);
    return rc;
  }

  // The base is the address the server names followed by the API path of the
  // configured URL (its last seven characters, "/api/v1").
  std::string apiPath = serverUrl.size() > 7 ? serverUrl.substr(serverUrl.size() - 7) : serverUrl;
  // `base` starts as the bare path, and finding it unchanged after the parse is the sign that the
  // reply named no address. An address A with the path "/api/v1" gives A followed by "/api/v1".
  std::string base = apiPath;
  JsonParser::parseServerUrl(exchange.reply, base);
  if (base == apiPath) {
    // A reply that names no address is reported and not cached.
    rc = RC_REPLY_MEMBER_MISSING;
    VD_LOG_AS("RestClient::getServerUrl", LEVEL_ERROR, rc, "RestClient::getServerUrl type:%s", typeName);
    return rc;
  }
  {
    locking::MutexLock guard(baseCacheLock());
    baseCache()[key] = base;
  }
  out = base;
  return 0;
}

// The speeds and limits here concern the member `httpRequest` only, not another HttpRequest that a
// caller passes to `request`. Fractions are cut off.
int64_t RestClient::getUploadSpeed() { return static_cast<int64_t>(httpRequest.getUploadSpeed()); }

int64_t RestClient::getDownloadSpeed() { return static_cast<int64_t>(httpRequest.getDownloadSpeed()); }

int RestClient::setUploadSpeedLimit(int64_t bytesPerSecond) { return httpRequest.setUploadSpeedLimit(bytesPerSecond); }

int RestClient::setDownloadSpeedLimit(int64_t bytesPerSecond) {
  return httpRequest.setDownloadSpeedLimit(bytesPerSecond);
}

// When the base lookup fails, this is the lookup's code, since the intended request was never
// sent.
int RestClient::getErrorCode() {
  locking::MutexLock guard(lock);
  return lastError;
}

std::string RestClient::getErrorMsg() {
  locking::MutexLock guard(lock);
  return errorMsg;
}

// Covers the transfer itself; a base lookup made before it is not included.
unsigned RestClient::getRequstTime() {
  locking::MutexLock guard(lock);
  return requestTime;
}
