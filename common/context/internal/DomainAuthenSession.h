#pragma once
// The HTTP session of the domain login: one GET request sent in rounds, the
// server answering 401 (or a proxy 407) until the request carries the
// logged-on user's credentials. The steps follow the session calls the round
// logic makes; the library's session runs on libcurl with Negotiate and NTLM
// (Basic only over TLS), and tests install a scripted session instead.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/VDCommonExport.h"

// Authentication schemes a server or proxy offers (bit values).
enum DomainAuthScheme : uint32_t {
  DOMAIN_AUTH_BASIC = 0x1,
  DOMAIN_AUTH_NTLM = 0x2,
  DOMAIN_AUTH_PASSPORT = 0x4,
  DOMAIN_AUTH_DIGEST = 0x8,
  DOMAIN_AUTH_NEGOTIATE = 0x10,
};

// Error codes of the session (the system's WinHTTP values).
constexpr int kDomainErrorTimeout = 12002;
constexpr int kDomainErrorInternal = 12004;
constexpr int kDomainErrorNameNotResolved = 12007;
constexpr int kDomainErrorInvalidUrl = 12005;
constexpr int kDomainErrorCannotConnect = 12029;
constexpr int kDomainErrorConnection = 12030;
constexpr int kDomainErrorResendRequest = 12032;
constexpr int kDomainErrorSecureFailure = 12175;

// The request's parameters.
struct DomainHttpParam {
  std::wstring host;   // host name without port
  std::wstring path;   // path and query
  std::wstring proxy;  // "server:port"
  uint16_t port = 0;
  bool secure = false;  // HTTPS
  bool useProxy = false;
  std::wstring proxyUser;
  std::wstring proxyPassword;
  std::wstring caPath;    // CA file to trust (Windows form); the system store when missing
  std::wstring user;      // the domain user's name and password when known;
  std::wstring password;  // else the integrated (Kerberos) credentials
};

class DomainHttpSession {
 public:
  virtual ~DomainHttpSession() = default;
  // Each step returns 0 or an error code.
  virtual int open(const DomainHttpParam& param) = 0;         // the session
  virtual int setSecureProtocols() = 0;                       // TLS 1.2 and later
  virtual int connect() = 0;                                  // host and port
  virtual int openRequest() = 0;                              // "GET" path
  virtual int setProxyCredentials(uint32_t scheme) = 0;       // the proxy user of the parameters
  virtual int addRequestHeader(const std::string& line) = 0;  // "name:value", replacing one of that name
  virtual int sendRequest() = 0;
  // Waits for the answer; kDomainErrorResendRequest asks for the request
  // to be sent again (the connection dropped).
  virtual int receiveResponse() = 0;
  virtual int queryStatusCode(int& status) = 0;
  // The answer's raw header lines, each ending with CR LF.
  virtual int queryRawHeaders(std::string& headers) = 0;
  // The schemes of the 401 (server) or 407 (proxy) answer.
  virtual int queryAuthSchemes(uint32_t& supported) = 0;
  // The next round answers the server's challenge with the user's credentials.
  virtual int setAutoLogon() = 0;
  // The whole body of the answer.
  virtual int readData(std::string& body) = 0;
};

// Makes the session of each domain login. An empty function restores the
// library's own (libcurl) session.
using DomainHttpSessionFactory = std::function<std::unique_ptr<DomainHttpSession>()>;
VDCOMMON_API void setDomainHttpSessionFactory(const DomainHttpSessionFactory& factory);

// A new session from the installed factory, or the library's own.
std::unique_ptr<DomainHttpSession> makeDomainHttpSession();
