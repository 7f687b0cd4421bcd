// The domain login without a password: one GET request to the server's
// address, answered in rounds of authentication challenges until the server
// accepts the logged-on user, and the login reply of its 200 answer.
#include <cstdlib>
#include <cwctype>
#include <vector>

#include "common/context/ConfigureMgr.h"
#include "common/context/internal/DomainAuthenSession.h"
#include "common/context/UserContext.h"
#include "common/context/internal/UserInfoMgrImpl.h"
#include "foundation/Aes.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/DataBuffer.h"

namespace {

// Runs a blocking request loop over a DomainHttpSession, then turns the final answer into stored
// login state. domainAuthen fills a DomainHttpParam from the configuration, reads the device
// fields, prepares the session and repeats send and receive until a round ends in 200 or an error.
// Each round adds the proxy credentials and the device headers again, and a 401 or 407 changes
// what the next round sends. readDomainReply handles the 200 body and hands it on to
// parseAuthenRsp. Device fields and the user name are shared under mutex_, while loginMutex_ keeps
// two domain logins from overlapping.
const char* const kLogCategory = "NTLMDOMAINAUTHEN";
const char* const kFunction = "UserInfoMgrImpl::domainAuthen";

// The length of "/api/v1", which the server address ends with.
constexpr size_t kApiSuffixLength = 7;
// A connection that keeps dropping is given up after this many resends.
constexpr int kMaxResends = 5;
// The schemes a 401 may offer; an answer with none of these bits ends the login before credentials
// are enabled.
constexpr uint32_t kAnyServerScheme =
    DOMAIN_AUTH_BASIC | DOMAIN_AUTH_NTLM | DOMAIN_AUTH_PASSPORT | DOMAIN_AUTH_DIGEST | DOMAIN_AUTH_NEGOTIATE;

// Splits an address into scheme, host, port and path (with the query).
// Returns false when it has no "http" or "https" scheme, no host or a bad port.
bool crackUrl(const std::wstring& address, std::wstring& host, uint16_t& port, std::wstring& path) {
  const size_t separator = address.find(L"://");
  if (separator == std::wstring::npos) return false;
  std::wstring scheme = address.substr(0, separator);
  for (wchar_t& c : scheme) c = static_cast<wchar_t>(std::towlower(c));
  uint16_t defaultPort;
  if (scheme == L"https") {
    defaultPort = 443;
  } else if (scheme == L"http") {
    defaultPort = 80;
  } else {
    return false;
  }
  const std::wstring rest = address.substr(separator + 3);
  const size_t pathStart = rest.find_first_of(L"/?#");
  const std::wstring hostPort = pathStart == std::wstring::npos ? rest : rest.substr(0, pathStart);
  path = pathStart == std::wstring::npos ? std::wstring() : rest.substr(pathStart);
  const size_t colon = hostPort.find(L':');
  // Without a colon the count is npos, so substr keeps the whole text as the host.
  host = hostPort.substr(0, colon);
  if (host.empty()) return false;
  port = defaultPort;
  if (colon != std::wstring::npos) {
    const std::wstring digits = hostPort.substr(colon + 1);
    // Five digits are enough for 65535, and the limit keeps value at 99999 or less, so the sum
    // below cannot overflow.
    if (digits.empty() || digits.size() > 5) return false;
    unsigned long value = 0;
    for (wchar_t c : digits) {
      if (c < L'0' || c > L'9') return false;
      value = value * 10 + static_cast<unsigned long>(c - L'0');
    }
    // Catches what the digit count lets through, such as 70000, before the cast to 16 bits would
    // wrap it to 4464.
    if (value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
  }
  return true;
}

// The proxy scheme answered with the configured proxy user: the first
// offered of Basic, Negotiate, NTLM, Passport and Digest; 0 for none.
uint32_t chooseProxyScheme(uint32_t offered) {
  // The order of this list is the preference: an offer of NTLM and Negotiate together returns
  // Negotiate. Exactly one bit is returned, which setProxyCredentials relies on to pick one
  // method.
  for (uint32_t scheme :
       {DOMAIN_AUTH_BASIC, DOMAIN_AUTH_NEGOTIATE, DOMAIN_AUTH_NTLM, DOMAIN_AUTH_PASSPORT, DOMAIN_AUTH_DIGEST}) {
    if (offered & scheme) return scheme;
  }
  return 0;
}

}  // namespace

// Splits at each CR or LF, so a CRLF pair yields an empty piece between lines, which has no colon
// and is dropped like the status line "HTTP/1.1 200 OK". Names keep their case and values keep
// their leading blank: "a: 1" is stored as "a" with " 1". A repeated name keeps its last value.
std::map<std::string, std::string> UserInfoMgrImpl::parseRawHeaders(const std::string& raw) {
  std::map<std::string, std::string> headers;
  size_t start = 0;
  for (;;) {
    const size_t end = raw.find_first_of("\r\n", start);
    const std::string piece = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t colon = piece.find(':');
    if (colon != std::string::npos) headers[piece.substr(0, colon)] = piece.substr(colon + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return headers;
}

// Works on one copy of the configuration, so all fields come from the same state. Only an address
// that cannot be split fails here.
int UserInfoMgrImpl::makeWinHttpParam(DomainHttpParam& param) {
  const Configure c = configure();
  std::wstring address = c.serverUrl;
  address.resize(address.size() >= kApiSuffixLength ? address.size() - kApiSuffixLength : 0);
  if (!crackUrl(address, param.host, param.port, param.path)) {
    VD_LOG_AS("MakeWinHttpParam", LEVEL_ERROR, RC_INVALID_PARAM, "ParseUrl of %s failed.",
              Utility::wideToAnsi(address).c_str());
    return RC_INVALID_PARAM;
  }
  param.proxy = c.proxy.server + L":" + std::to_wstring(c.proxy.port);
  // The session takes its scheme from this flag, while the default port in param.port came from
  // the scheme written in the address.
  param.secure = c.useSSL;
  param.useProxy = c.proxy.useProxy;
  param.proxyUser = c.proxy.user;
  param.proxyPassword = c.proxy.password;
  param.caPath = c.caPath;
  // The account of the last password login, when one is stored; otherwise the
  // session answers with the integrated credentials of the logged-on user.
  param.user = c.userName;
  param.password = Utility::decryptString(c.passWord);
  return 0;
}

int UserInfoMgrImpl::makeRequestHeaders(DomainHttpSession& session) {
  const std::wstring version = configure().version;
  std::wstring hostName, osVersion, deviceSn;
  {
    // The three values are copied under the lock and used after its release, so the lock is not
    // held while session calls run.
    locking::MutexLock guard(mutex_);
    hostName = hostName_;
    osVersion = osVersion_;
    deviceSn = deviceSn_;
  }
  const std::pair<const char*, std::wstring> headers[] = {
      {"deviceAgent", version}, {"deviceName", hostName}, {"deviceOS", osVersion},
      {"deviceSN", deviceSn},   {"deviceType", L"1"},
  };
  for (const auto& header : headers) {
    // An empty value is left out rather than sent as a header without content.
    if (header.second.empty()) continue;
    const int result = session.addRequestHeader(std::string(header.first) + ":" + Utility::wideToAnsi(header.second));
    if (result != 0) {
      VD_LOG_AS("MakeRequestHeaders", LEVEL_ERROR, result, "WinHttpAddRequestHeaders failed.");
      return result;
    }
  }
  return 0;
}

// Returns 0 on success, otherwise a session code, a result code, -1 or the HTTP status that ended
// the login, such as 401 or 403. The session is owned here and released on every return.
int UserInfoMgrImpl::domainAuthen() {
  // Held for the whole exchange, network waits included, so a second domain login waits until this
  // one ends.
  locking::MutexLock login(loginMutex_);
  DomainHttpParam param;
  if (makeWinHttpParam(param) != 0) {
    VD_LOG_AS(kFunction, LEVEL_ERROR, -1, "MakeWinHttpParam failed.");
    return -1;
  }
  // Must run before the loop, because makeRequestHeaders reads the host name, system version and
  // device id stored by this call.
  int result = getDeviceInfo();
  if (result != 0) return result;

  std::unique_ptr<DomainHttpSession> session = makeDomainHttpSession();
  if ((result = session->open(param)) != 0) {
    VD_LOG_AS(kFunction, LEVEL_ERROR, result, "WinHttpOpen failed.");
    return result;
  }
  if (param.secure && (result = session->setSecureProtocols()) != 0) {
    VD_LOG_AS(kFunction, LEVEL_ERROR, result, "WinHttpSetOption set TLS version failed.");
    return result;
  }
  if ((result = session->connect()) != 0) {
    VD_LOG_AS(kFunction, LEVEL_ERROR, result, "WinHttpConnect failed.");
    return result;
  }
  if ((result = session->openRequest()) != 0) {
    VD_LOG_AS(kFunction, LEVEL_ERROR, result, "WinHttpOpenRequest failed.");
    return result;
  }

  // Zero until a 407 has been answered; from then on each round sets the chosen proxy credentials.
  uint32_t proxyScheme = 0;
  int previousStatus = 0;
  int resends = 0;
  for (;;) {
    if (proxyScheme != 0 && (result = session->setProxyCredentials(proxyScheme)) != 0) {
      VD_LOG_AS(kFunction, LEVEL_ERROR, result, "WinHttpSetCredentials failed.");
      return result;
    }
    // Repeated in each round; the libcurl session replaces headers of the same name, so they do
    // not pile up.
    if ((result = makeRequestHeaders(*session)) != 0) {
      VD_LOG_AS(kFunction, LEVEL_ERROR, result, "MakeRequestHeaders failed.");
      return result;
    }
    if ((result = session->sendRequest()) != 0) {
      VD_LOG_AS(kFunction, LEVEL_ERROR, result, "WinHttpSendRequest failed.");
      return result;
    }
    result = session->receiveResponse();
    // The count is shared by all rounds of this login and grows only on a dropped connection. Five
    // drops are resent; the sixth makes the second test false and falls into the error return
    // below.
    if (result == kDomainErrorResendRequest && ++resends <= kMaxResends) continue;
    if (result != 0) {
      VD_LOG_AS(kFunction, LEVEL_ERROR, result, "WinHttpReceiveResponse failed.");
      return result;
    }

    int status = 0;
    if ((result = session->queryStatusCode(status)) != 0) {
      VD_LOG_AS(kFunction, LEVEL_ERROR, result, "WinHttpQueryHeaders failed.");
      return result;
    }
    std::string raw;
    if ((result = session->queryRawHeaders(raw)) != 0) {
      VD_LOG_AS(kFunction, LEVEL_ERROR, result, "WinHttpQueryHeaders failed.");
      return result;
    }
    const std::map<std::string, std::string> headers = parseRawHeaders(raw);

    if (status == 200) return readDomainReply(*session, headers);

    if (status == 401 || status == 407) {
      // Example of a refused login: the first 401 enables the logon and stores 401 in
      // previousStatus, the next round is answered 401 again, and the check below returns 401. A
      // 407 followed by a 401 is not a repeat, since the proxy and the server are answered
      // separately.
      uint32_t offered = 0;
      if ((result = session->queryAuthSchemes(offered)) != 0) {
        VD_LOG_AS(kFunction, LEVEL_ERROR, result, "WinHttpQueryAuthSchemes failed.");
        return result;
      }
      if (status == 401) {
        if ((offered & kAnyServerScheme) == 0) {
          VD_LOG_AS(kFunction, LEVEL_ERROR, status, "the server offers no known authentication scheme.");
          return status;
        }
        if ((result = session->setAutoLogon()) != 0) {
          VD_LOG_AS(kFunction, LEVEL_ERROR, result, "WinHttpSetOption failed.");
          return result;
        }
      } else {
        proxyScheme = chooseProxyScheme(offered);
      }
      // A second refusal in a row: the credentials were refused, no login.
      if (previousStatus == status) {
        VD_LOG_AS(kFunction, LEVEL_ERROR, status, "authentication refused twice in a row.");
        return status;
      }
      previousStatus = status;
      continue;
    }

    // Reached by any status other than 200, 401 and 407. The body is read only for the log, so a
    // failed read does not change the returned status.
    VD_LOG_AS(kFunction, LEVEL_ERROR, status, "Error occur.");
    std::string body;
    session->readData(body);
    VD_LOG_AS(kFunction, LEVEL_ERROR, status, "%s", body.c_str());
    return status;
  }
}

// The stages depend on each other: the reply is parsed and checked first, then completed from the
// headers, then given to parseAuthenRsp, and only after that succeeds is the login type saved.
int UserInfoMgrImpl::readDomainReply(DomainHttpSession& session, const std::map<std::string, std::string>& headers) {
  std::string body;
  int result = session.readData(body);
  if (result != 0) {
    VD_LOG_AS(kFunction, LEVEL_ERROR, result, "WinHttpReadData failed.");
    return result;
  }
  LoginRespInfo reply;
  {
    DATA_BUFFER_STRU buffer;
    if (stringToDataBuffer(body, buffer) != 0) return -1;
    buffer.length = static_cast<int64_t>(body.size());
    JsonParser::parseLoginRespInfoEx(buffer, reply);
  }
  if (!isValidReply(reply)) {
    // The text may hold a token: only its size is logged.
    VD_LOG_AS(kFunction, LEVEL_ERROR, -1, "authen response information is invalid, response message: %s.",
              ("<" + std::to_string(body.size()) + " bytes>").c_str());
    return -1;
  }
  // Integer division drops the remainder, so 1999 becomes 1. It must happen once, before
  // parseAuthenRsp receives the reply.
  reply.timeout /= 1000;
  {
    locking::MutexLock guard(mutex_);
    userName_ = Utility::utf8ToWide(reply.loginName);
  }
  // The header, when present, overrides the network type from the body. strtol skips the blank
  // that parseRawHeaders leaves before the number and gives 0 for text without digits.
  auto networkType = headers.find("x-network-type");
  if (networkType != headers.end()) {
    reply.networkType = static_cast<int>(std::strtol(networkType->second.c_str(), nullptr, 10));
  }
  result = parseAuthenRsp(reply);
  if (result != 0) return result;
  if (configureMgr_ == nullptr) return RC_INVALID_PARAM;
  // The login type changes only after the reply was accepted, and the result of save becomes the
  // result of the whole login.
  configureMgr_->updateConfigure([](Configure& c) { c.loginType = 1; });
  return configureMgr_->save();
}
