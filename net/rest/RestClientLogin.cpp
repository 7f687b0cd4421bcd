// Login and account operations of RestClient: password, verification-code,
// domain, single-sign-on and QR-code logins, token refresh and logout, and
// the account queries.
#include <cinttypes>
#include <sstream>

#include <json/value.h>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/records/Conversions.h"
#include "net/records/JsonGeneration.h"
#include "net/records/JsonParser.h"
#include "net/records/internal/StyledJsonWriter.h"
#include "net/rest/internal/RestExchange.h"
#include "net/rest/RestClient.h"
#include "net/rest/RestText.h"
#include "net/rest/TraceObject.h"
#include "platform/Text.h"

namespace restops {

// Turns the result of a body writer into the code an operation returns. Any non-zero `built` is
// logged under the caller's function and line and becomes RC_BUILD_BODY_FAILED, so the writer's
// own code survives only in the log.
int Exchange::useBuiltBody(int built, const char* function, int line, const char* failure) {
  if (built != 0) {
    CLogAssist::WriteLog(function, line, "RestClient", LEVEL_ERROR, built, "%s", failure);
    return RC_BUILD_BODY_FAILED;
  }
  // Reached only after a successful build, so `body` must already be filled when this method is
  // called.
  useBody();
  return 0;
}

// Writes `value` into this exchange's own `body`, then passes the outcome to useBuiltBody. The
// body is complete before useBody runs because the argument is evaluated before the call.
int Exchange::useJsonBody(const Json::Value& value, const char* function, int line, const char* failure) {
  return useBuiltBody(jsonBody(value, body), function, line, failure);
}

// Renders `value` with the styled writer and copies the text into `out`. The result is that of
// stringToDataBuffer; useBuiltBody takes 0 as success and anything else as a failed build.
int jsonBody(const Json::Value& value, DATA_BUFFER_STRU& out) {
  StyledJsonWriter writer;
  return stringToDataBuffer(writer.write(value), out);
}

// Builds the five device headers of the login calls. Each one is set even when its string is
// empty. All parameters have the same type, so a swapped pair still compiles: note that
// `clientVersion` comes before `deviceType`.
std::map<std::string, std::string> deviceHeaders(const std::string& deviceSn, const std::string& deviceOs,
                                                 const std::string& deviceName, const std::string& clientVersion,
                                                 const std::string& deviceType) {
  std::map<std::string, std::string> headers;
  headers["x-device-sn"] = deviceSn;
  headers["x-device-os"] = deviceOs;
  headers["x-device-name"] = deviceName;
  headers["x-device-type"] = deviceType;
  headers["x-client-version"] = clientVersion;
  return headers;
}

// Takes the network type from the headers of the last reply on `http`, so it has to run before the
// same object serves another request. Without the header `networkType` keeps its value, which lets
// callers set a default beforehand.
void readNetworkType(HttpRequest& http, int& networkType) {
  const std::map<std::string, std::string>& headers = http.getResponseHeaders();
  auto found = headers.find("x-network-type");
  if (found != headers.end()) networkType = stringToNumber<int>(found->second);
}

}  // namespace restops

using restops::Exchange;

namespace {

const char kLogCategory[] = "RestClient";
// Sent as "platformType" in request bodies, and as the device type by the operations that ignore
// their caller's own.
const char kPlatformType[] = "pc";
// Log text for the bodies built here through useJsonBody, whatever fields they hold; the function
// and line logged with it tell the calls apart.
const char kClientTypeBodyFailure[] = "failed to build json of client type.";
const char kLoginBodyFailure[] = "failed to build json of login information.";

// Builds the body of a password login into `out`. Returns the writer's result.
int loginBody(const std::string& domain, const std::string& loginName, const std::string& password,
              DATA_BUFFER_STRU& out) {
  LoginReqInfo request;
  request.loginName = loginName;
  request.password = password;
  request.domain = domain;
  return JsonGeneration::genLoginInfo(request, out);
}

std::string toUtf8(const std::wstring& text) { return platform::wideToUtf8(text.data(), text.size()); }

// Writes "<function> failed" to the log for a failed request of `function`
// at `line`. Returns the request's code `rc`.
int logFailure(const char* function, int line, int rc) {
  CLogAssist::WriteLog(function, line, kLogCategory, LEVEL_ERROR, rc, "%s failed", function);
  return rc;
}

// Reads a login reply into `info`, with the network type from the reply
// header when it came. Returns the reader's result.
int readLoginReply(Exchange& exchange, HttpRequest& http, LoginRespInfo& info) {
  int rc = JsonParser::parseLoginRespInfo(exchange.reply, info);
  // Runs after the parser so that a header value replaces whatever the reply body gave. It runs
  // even when the parser failed, and `rc` still reports that failure.
  restops::readNetworkType(http, info.networkType);
  return rc;
}

}  // namespace

// Serves two kinds of login. With `byVerifyCode` set, `loginName` is the mobile number, `password`
// is the verification code and `domain` is not sent; otherwise the three form a normal password
// login. An empty name or password returns RC_INVALID_PARAM before anything is sent. On a failed
// request `info` is left as it was.
int RestClient::login(const std::string& domain, const std::string& loginName, const std::string& password,
                      LoginRespInfo& info, bool byVerifyCode, const std::string& deviceSn, const std::string& deviceOs,
                      const std::string& deviceName, const std::string& clientVersion, const std::string& deviceType) {
  TraceObject trace(kLogCategory, "RestClient::login");
  if (loginName.empty() || password.empty()) return RC_INVALID_PARAM;

  Exchange exchange(HTTP_METHOD_POST);
  std::string uri;
  if (byVerifyCode) {
    // This body is assembled by hand because loginBody writes the fields of a password login, not
    // the mobile number and code expected here.
    Json::Value body(Json::objectValue);
    body["mobile"] = loginName;
    body["verifyCode"] = password;
    body["platformType"] = kPlatformType;
    if (exchange.useJsonBody(body, "RestClient::login", __LINE__, kClientTypeBodyFailure) != 0)
      return RC_BUILD_BODY_FAILED;
    uri = "/verifyCodeLogin/verifyCodeCheck";
  } else {
    int rc = loginBody(domain, loginName, password, exchange.body);
    if (exchange.useBuiltBody(rc, "RestClient::login", __LINE__, kLoginBodyFailure) != 0) return RC_BUILD_BODY_FAILED;
    uri = "/login";
  }

  // Both branches meet here: they differ only in body and path, while headers, service and reply
  // handling are the same.
  int rc = request(restops::deviceHeaders(deviceSn, deviceOs, deviceName, clientVersion, deviceType), uri,
                   SERVICE_CLOUDAPP, httpRequest, exchange.param, false);
  if (rc != 0) return logFailure("RestClient::login", __LINE__, rc);
  // The reply is kept whole: it is saved and read again as one login reply.
  info.credentialInfo = exchange.replyText();
  return readLoginReply(exchange, httpRequest, info);
}

// Rebuilds a login record from reply text the caller already has, without sending a request. The
// text goes to the parser in its wide form, and its UTF-8 form is stored first, so
// `credentialInfo` is set even when parsing fails. There are no reply headers here to take a
// network type from.
int RestClient::loginEx(std::wstring reply, LoginRespInfo& info) {
  info.credentialInfo = toUtf8(reply);
  return JsonParser::parseLoginRespInfoEx(reply, info);
}

// Logs in with a body of just domain and user name, then treats the reply as login does: the raw
// text is kept in `credentialInfo` and the record is read from the same reply.
int RestClient::loginDomain(const std::string& domain, const std::string& userName, LoginRespInfo& info,
                            const std::string& deviceSn, const std::string& deviceOs, const std::string& deviceName,
                            const std::string& clientVersion, const std::string& deviceType) {
  TraceObject trace(kLogCategory, "RestClient::loginDomain");
  VD_LOG_AS("RestClient::loginDomain", LEVEL_ERROR, 0, "strDomain:%s strUserName:%s", domain.c_str(), userName.c_str());

  Exchange exchange(HTTP_METHOD_POST);
  Json::Value body(Json::objectValue);
  body["domain"] = domain;
  body["loginName"] = userName;
  if (exchange.useJsonBody(body, "RestClient::loginDomain", __LINE__, kClientTypeBodyFailure) != 0)
    return RC_BUILD_BODY_FAILED;

  int rc = request(restops::deviceHeaders(deviceSn, deviceOs, deviceName, clientVersion, deviceType),
                   "/login/pcAutoLogin", SERVICE_CLOUDAPP, httpRequest, exchange.param, true);
  if (rc != 0) return logFailure("RestClient::loginDomain", __LINE__, rc);
  info.credentialInfo = exchange.replyText();
  return readLoginReply(exchange, httpRequest, info);
}

// Sends the same body as a password login, but to the single-sign-on path and with a different
// reply record. Neither the raw reply text nor the network type header is stored here. An empty
// name or password is refused before the request.
int RestClient::ssoLogin(const std::string& domain, const std::string& loginName, const std::string& password,
                         LoginSSORespInfo& info, const std::string& deviceSn, const std::string& deviceOs,
                         const std::string& deviceName, const std::string& clientVersion,
                         const std::string& deviceType) {
  TraceObject trace(kLogCategory, "RestClient::login");
  if (loginName.empty() || password.empty()) return RC_INVALID_PARAM;

  Exchange exchange(HTTP_METHOD_POST);
  int rc = loginBody(domain, loginName, password, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::ssoLogin", __LINE__, kLoginBodyFailure) != 0) return RC_BUILD_BODY_FAILED;

  rc = request(restops::deviceHeaders(deviceSn, deviceOs, deviceName, clientVersion, deviceType), "/ssologin",
               SERVICE_CLOUDAPP, httpRequest, exchange.param, false);
  if (rc != 0) return logFailure("RestClient::ssoLogin", __LINE__, rc);
  return JsonParser::parseLoginSSORespInfo(exchange.reply, info);
}

// Asks the server to send a verification code to `mobile`. The reply's content is not read, so 0
// means only that the request succeeded. The code the user receives is then passed to login as
// `password` with `byVerifyCode` set.
int RestClient::getPhoneMsgInfo(std::wstring mobile, const std::string& deviceSn, const std::string& deviceOs,
                                const std::string& deviceName, const std::string& clientVersion,
                                const std::string& /*unused*/) {
  TraceObject trace(kLogCategory, "RestClient::getPhoneMsgInfo");
  Exchange exchange(HTTP_METHOD_POST);
  Json::Value body(Json::objectValue);
  body["mobile"] = toUtf8(mobile);
  if (exchange.useJsonBody(body, "RestClient::getPhoneMsgInfo", __LINE__, kClientTypeBodyFailure) != 0)
    return RC_BUILD_BODY_FAILED;

  int rc = request(restops::deviceHeaders(deviceSn, deviceOs, deviceName, clientVersion, kPlatformType),
                   "/verifyCodeLogin/sendVerifyCode", SERVICE_CLOUDAPP, httpRequest, exchange.param, false);
  if (rc != 0) logFailure("RestClient::getPhoneMsgInfo", __LINE__, rc);
  return rc;
}

// Fetches the login URL for a QR code. The caller chooses `uuid`, and the same value has to go to
// getQrScanConfirm and getQrLoginuserInfo, since it is what ties the three calls to one login.
// `out` receives the reply text unparsed and is not touched on failure.
int RestClient::getQrLoginUrl(const std::string& uuid, std::string& out) {
  TraceObject trace(kLogCategory, "RestClient::getQrLoginUrl");
  Exchange exchange(HTTP_METHOD_POST);
  Json::Value body(Json::objectValue);
  body["platformType"] = kPlatformType;
  body["uuid"] = uuid;
  if (exchange.useJsonBody(body, "RestClient::getQrLoginUrl", __LINE__, kClientTypeBodyFailure) != 0)
    return RC_BUILD_BODY_FAILED;

  int rc = request(std::map<std::string, std::string>(), "/loginQRCode/getQRCodeLoginURL", SERVICE_CLOUDAPP,
                   httpRequest, exchange.param, false);
  if (rc != 0) return logFailure("RestClient::getQrLoginUrl", __LINE__, rc);
  out = exchange.replyText();
  return 0;
}

// Asks whether the QR code of `uuid` has been scanned. The result has three meanings: 0 for
// scanned, 1 for not yet scanned, and any other value for a failure, so callers must not treat
// every non-zero result as an error.
int RestClient::getQrScanConfirm(const std::string& uuid, const std::string& deviceSn, const std::string& deviceOs,
                                 const std::string& deviceName, const std::string& clientVersion,
                                 const std::string& /*unused*/) {
  TraceObject trace(kLogCategory, "RestClient::getQrScanConfirm");
  Exchange exchange(HTTP_METHOD_POST);
  Json::Value body(Json::objectValue);
  body["platformType"] = kPlatformType;
  body["uuid"] = uuid;
  if (exchange.useJsonBody(body, "RestClient::getQrScanConfirm", __LINE__, kClientTypeBodyFailure) != 0)
    return RC_BUILD_BODY_FAILED;

  int rc = request(restops::deviceHeaders(deviceSn, deviceOs, deviceName, clientVersion, kPlatformType),
                   "/loginQRCode/scanConfirm", SERVICE_CLOUDAPP, httpRequest, exchange.param, false);
  if (rc != 0) return logFailure("RestClient::getQrScanConfirm", __LINE__, rc);
  // The comparison is exact: the reply noScan gives 1, while any other text, an empty reply
  // included, gives 0.
  return exchange.replyText() == "noScan" ? 1 : 0;
}

// Completes a QR-code login and fills `info` through the same reader as login, network type header
// included. Unlike login, it does not store the raw reply text in `credentialInfo` itself.
int RestClient::getQrLoginuserInfo(const std::string& uuid, LoginRespInfo& info, const std::string& deviceSn,
                                   const std::string& deviceOs, const std::string& deviceName,
                                   const std::string& clientVersion, const std::string& /*unused*/) {
  TraceObject trace(kLogCategory, "RestClient::getQrLoginInfo");
  Exchange exchange(HTTP_METHOD_POST);
  Json::Value body(Json::objectValue);
  body["uuid"] = uuid;
  if (exchange.useJsonBody(body, "RestClient::getQrLoginuserInfo", __LINE__, kClientTypeBodyFailure) != 0)
    return RC_BUILD_BODY_FAILED;

  int rc = request(restops::deviceHeaders(deviceSn, deviceOs, deviceName, clientVersion, kPlatformType),
                   "/loginQRCode/confirmLoginForPC", SERVICE_CLOUDAPP, httpRequest, exchange.param, false);
  if (rc != 0) return logFailure("RestClient::getQrLoginuserInfo", __LINE__, rc);
  return readLoginReply(exchange, httpRequest, info);
}

// A POST without a body: useBody is not called. `info` is filled only when the request succeeds,
// and a failure is returned without a log line from this method.
int RestClient::getVipInfo(VipRespInfo& info) {
  TraceObject trace(kLogCategory, "RestClient::getVipInfo");
  Exchange exchange(HTTP_METHOD_POST);
  int rc = request(std::map<std::string, std::string>(), "/increamentService/check", SERVICE_UAM, httpRequest,
                   exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseVipRespInfo(exchange.reply, info);
}

// Sends the account id and key twice, in the JSON body and in the path. There is no output
// parameter, so the returned code is the whole answer: the request's code if that failed,
// otherwise the parser's.
int RestClient::AllowShare(const std::string& /*unused1*/, const std::string& key, int64_t accountId,
                           const std::string& /*unused2*/, const std::string& /*unused3*/,
                           const std::string& /*unused4*/, const std::string& /*unused5*/,
                           const std::string& /*unused6*/) {
  TraceObject trace(kLogCategory, "RestClient::AllowShare");
  Exchange exchange(HTTP_METHOD_POST);
  AllowShareReqInfo body;
  body.accountId = accountId;
  body.key = key;
  int rc = JsonGeneration::genAllowShareInfo(body, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::AllowShare", __LINE__, kLoginBodyFailure) != 0)
    return RC_BUILD_BODY_FAILED;

  std::ostringstream uri;
  // The key is free text used as a single path segment, so it is encoded; a raw slash or question
  // mark would change the path. Account 7 with key abc gives /accounts/getEnterpriseDict/7/abc.
  uri << "/accounts/getEnterpriseDict/" << accountId << "/" << encodeUrlComponent(key);
  rc = request(std::map<std::string, std::string>(), uri.str(), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return logFailure("RestClient::AllowShare", __LINE__, rc);
  return JsonParser::parseAllowShareLink(exchange.reply, accountId);
}

int RestClient::GetAppUserInfo(int64_t userId, AppUserInfo& /*info*/) {
  // Large enough for any id: the fixed text takes 31 characters, a 64-bit number at most 20 with
  // its sign, and the terminator one, 52 in all.
  char name[96];
  boundedFormat(name, sizeof(name), sizeof(name) - 1, "RestClient::GetUserInfo userid:%" PRId64, userId);
  TraceObject trace(kLogCategory, name);
  Exchange exchange(HTTP_METHOD_GET);
  std::ostringstream uri;
  uri << "/accounts/" << userId;
  int rc = request(std::map<std::string, std::string>(), uri.str(), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::GetAppUserInfo", LEVEL_ERROR, rc, "RestClient::GetUserInfo userid:%" PRId64, userId);
  }
  return rc;
}

// Ends the login with a DELETE on /token. refreshToken uses the same path and service with PUT, so
// the HTTP method alone separates the two.
int RestClient::logout() {
  TraceObject trace(kLogCategory, "RestClient::logout");
  Exchange exchange(HTTP_METHOD_DELETE);
  int rc = request(std::map<std::string, std::string>(), "/token", SERVICE_UAM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::logout", LEVEL_ERROR, rc, "RestClient::logout ret:%d", rc);
  }
  return rc;
}

// Renews the login with a PUT that has no body and reads the reply as a login record. The raw text
// is not stored here as login does, and `info` stays unchanged when the request fails.
int RestClient::refreshToken(LoginRespInfo& info) {
  TraceObject trace(kLogCategory, "RestClient::refreshToken");
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = request(std::map<std::string, std::string>(), "/token", SERVICE_UAM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseLoginRespInfo(exchange.reply, info);
}

// The reply is read with the login record parser, so the answer arrives in the fields of a
// LoginRespInfo.
int RestClient::getAccessTerminal(LoginRespInfo& info) {
  TraceObject trace(kLogCategory, "RestClient::getAccessTerminal");
  Exchange exchange(HTTP_METHOD_POST);
  int rc = request(std::map<std::string, std::string>(), "/token/getLastAccessTerminal", SERVICE_UAM, httpRequest,
                   exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseLoginRespInfo(exchange.reply, info);
}

// Checks the server's health and returns the request's code; the reply's content is not looked at.
// The call has a lasting side effect: it shortens the configured server address itself, not a
// copy.
int RestClient::checkHealthy() {
  // The health check lives on the server's address without its API path.
  // Only that path is cut, so a second call leaves the address as it is.
  static const std::wstring kApiPath = L"/api/v1";
  {
    // Guards the change to the shared configuration. The block ends before the request, so this
    // guard is not held during network traffic.
    locking::MutexLock guard(lock);
    std::wstring& url = configure.serverUrl;
    // The size test must come first, because the unsigned subtraction would wrap for an address
    // shorter than the path. For server/api/v1, 13 characters less 7 gives position 6, the tail
    // matches and server remains. With a slash after v1 the tail differs and nothing is cut.
    if (url.size() >= kApiPath.size() && url.compare(url.size() - kApiPath.size(), kApiPath.size(), kApiPath) == 0) {
      url.erase(url.size() - kApiPath.size());
    }
  }
  RequestParam param;
  param.method = HTTP_METHOD_GET;
  return request(std::map<std::string, std::string>(),
                 "/checkRealServerHealth." + encodeUrlComponent(healthCheckToken()), SERVICE_CLOUDAPP, httpRequest,
                 param, true);
}

// Asks for events from `syncVersion` on and stores the number the server replies with in `out`. On
// a failed request `out` keeps its value, so the caller can repeat the call with the version it
// had.
int RestClient::listen(int syncVersion, int& out) {
  // The fixed text takes 31 characters, an int at most 11 with its sign and the terminator one, so
  // 43 of the 64 bytes are the most ever needed.
  char name[64];
  boundedFormat(name, sizeof(name), sizeof(name) - 1, "RestClient::listen syncVersion:%d", syncVersion);
  TraceObject trace(kLogCategory, name);
  Exchange exchange(HTTP_METHOD_GET);
  std::ostringstream uri;
  uri << "/event/listen?syncVersion=" << syncVersion;
  int rc = request(std::map<std::string, std::string>(), uri.str(), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  // The reply is a bare number rather than JSON, so it is converted directly without a parser.
  out = stringToNumber<int>(exchange.replyText());
  return 0;
}
