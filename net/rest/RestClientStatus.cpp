// Login-status and device-switch operations of RestClient: two requests of
// the account service that describe the calling device in their headers.
#include <string>

#include "net/records/JsonGeneration.h"
#include "net/records/JsonParser.h"
#include "net/rest/internal/RestExchange.h"
#include "net/rest/RestClient.h"

using restops::Exchange;

// Sends login name and domain in the body and the device values as headers. Returns 0 after a
// successful request, else the request's code with `loginStatus` untouched.
int RestClient::GetLoginStatus(std::string loginName, std::string domain, std::string deviceSn, std::string deviceType,
                               std::string deviceOs, std::string deviceName, std::string clientVersion,
                               std::string& loginStatus) {
  // An empty domain goes out as the literal text "empty"; the parameter is a copy, so the caller's
  // string keeps its value.
  if (domain.empty()) domain = "empty";
  Exchange exchange(HTTP_METHOD_POST);
  JsonGeneration::genLoginStatus(loginName, domain, exchange.body);
  exchange.useBody();
  // The device type goes last here but follows the serial number in the signature; all are
  // strings, so a swap would still compile.
  int rc = request(restops::deviceHeaders(deviceSn, deviceOs, deviceName, clientVersion, deviceType), "/loginStatus",
                   SERVICE_UAM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  JsonParser::parseLoginStatus(exchange.reply, loginStatus);
  return 0;
}

// Only `mobile` and `language` reach the body; `unused` is ignored.
int RestClient::SwitchDevices(std::string mobile, std::string unused, std::string deviceSn, std::string deviceType,
                              std::string deviceOs, std::string deviceName, std::string clientVersion,
                              std::string language, std::string& sendResult) {
  (void)unused;
  Exchange exchange(HTTP_METHOD_POST);
  JsonGeneration::genSwitchDevices(mobile, language, exchange.body);
  exchange.useBody();
  int rc = request(restops::deviceHeaders(deviceSn, deviceOs, deviceName, clientVersion, deviceType),
                   "/users/switchDevices", SERVICE_UAM, httpRequest, exchange.param, false);
  // Any nonzero code, -1005 for HTTP 201 included, returns before `sendResult` is written.
  if (rc != 0) return rc;
  JsonParser::parseSendResult(exchange.reply, sendResult);
  return 0;
}
