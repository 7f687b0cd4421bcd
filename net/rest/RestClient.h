#pragma once
// The client of the cloud-storage server's REST API: one object per caller,
// holding the caller's credential, its own copy of the configuration, one HTTP
// exchange object and the result and duration of its last request. Every
// server call is one member operation; each runs its exchange through
// `request`.
//
// Layout: the frame first (start and stop of the layer, construction, the
// exchange, base URLs, speeds and limits, error state), then one block per
// area of operations. Each area's operations are defined in their own source
// file (RestClientLogin.cpp, RestClientShare.cpp, ...).
//
// Texts placed in a URL path segment or query value go through
// encodeUrlComponent (net/rest/RestText.h); ids are written as plain decimal.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "net/VDNetExport.h"
#include "net/rest/Configure.h"
#include "net/rest/HttpRequest.h"
#include "net/rest/RestAccountRecords.h"
#include "net/rest/RequestParam.h"

struct Malloc_Buffer;

// The services of the cloud server: 0 the configured server address, 1 the
// user-management service "uam", 2 the file service "ufm".
enum _SERVICE_TYPE : int { SERVICE_CLOUDAPP = 0, SERVICE_UAM = 1, SERVICE_UFM = 2 };

class VDNET_API RestClient {
 public:
  // ---------------------------------------------------------------------
  // Frame: start and stop of the REST layer, the object, the exchange.
  // ---------------------------------------------------------------------

  // Reference-counted start of the layer: the first call starts VDNet's file
  // log and libcurl's global state. Returns 0, or -1 when that fails (the
  // count is then as before the call).
  static int initialize();
  // Balances one successful initialize; the last one stops libcurl's global
  // state, clears the cache of service base URLs and stops the file log.
  static void deinitialize();

  explicit RestClient(const TOKEN& token);
  RestClient(const TOKEN& token, const Configure& configure);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Copies the four fields of the credential.
  void setToken(const TOKEN& token);
  // Copy-assigns the configuration.
  void setConfigure(const Configure& configure);

  // Runs one exchange with the service's base URL, the standard header fields
  // ("Date", "Authorization" with the token or, with `useAppCredential`, the
  // application credential, "Content-Type" application/json) over `headers`,
  // and maps the outcome to a result code refined from the reply text.
  // Returns 0, -1005 (HTTP 201) or a failure code.
  int request(const std::map<std::string, std::string>& headers, const std::string& uri,
              const _SERVICE_TYPE& service, HttpRequest& http, RequestParam& param, bool useAppCredential);
  // The same with the "Authorization" and "Content-Type" values given by the
  // caller; its refinements are those of the fault-report path.
  int request(const std::map<std::string, std::string>& headers, const std::string& uri,
              const _SERVICE_TYPE& service, HttpRequest& http, RequestParam& param, std::string authorization,
              std::string contentType, bool useAppCredential);

  // Gives the base URL of a service: the configured server URL for cloudapp;
  // for uam and ufm the address the server names, fetched once per configured
  // server and then cached. Returns 0, -1000 for an unknown service, or the
  // failure code of the fetch.
  int getServerUrl(const _SERVICE_TYPE& service, std::string& out);

  // Speeds of the current or last transfer in bytes per second (0 without a handle).
  int64_t getUploadSpeed();
  int64_t getDownloadSpeed();
  // Send and receive limits in bytes per second; 0 or less changes nothing.
  // Returns libcurl's code of the setting, or 0.
  int setUploadSpeedLimit(int64_t bytesPerSecond);
  int setDownloadSpeedLimit(int64_t bytesPerSecond);

  // The result of the last request made with the token.
  int getErrorCode();
  // The error text (no operation fills it).
  std::string getErrorMsg();
  // Milliseconds the last request took.
  unsigned getRequstTime();

  // The application credential sent instead of the token by the requests that
  // ask for it, from the program-wide Config.ini ("RESTCLIENT",
  // "AppCredential"); empty when the setting is missing. Never logged.
  static std::string applicationCredential();
  // The token of the server health check, from the program-wide Config.ini
  // ("RESTCLIENT", "HealthCheckToken"); empty when missing. Never logged.
  static std::string healthCheckToken();

  // ---------------------------------------------------------------------
  // Login and account
  // ---------------------------------------------------------------------

  // Password or verification-code login: POST "/login" with the login body,
  // or, with `byVerifyCode`, POST "/verifyCodeLogin/verifyCodeCheck" with the
  // phone number (`loginName`) and the code (`password`); the five device
  // header values go out as "x-device-*" and "x-client-version". On success
  // `credentialInfo` holds the reply text, the reply fills `info` and
  // "x-network-type" its `networkType`. Returns 0, -1000 for an empty name or
  // password, -1002 when the body cannot be built, or the request's code.
  int login(const std::string& domain, const std::string& loginName, const std::string& password,
            LoginRespInfo& info, bool byVerifyCode, const std::string& deviceSn, const std::string& deviceOs,
            const std::string& deviceName, const std::string& clientVersion, const std::string& deviceType);
  // Reads a saved login reply (no request): `credentialInfo` becomes its
  // UTF-8 text. Returns the reader's result.
  int loginEx(std::wstring reply, LoginRespInfo& info);
  // Domain login with the application credential: POST "/login/pcAutoLogin".
  // On success `credentialInfo` holds the reply text, the reply fills `info`
  // and "x-network-type" its `networkType`. Returns 0, -1002 or the request's code.
  int loginDomain(const std::string& domain, const std::string& userName, LoginRespInfo& info,
                  const std::string& deviceSn, const std::string& deviceOs, const std::string& deviceName,
                  const std::string& clientVersion, const std::string& deviceType);
  // Single sign-on: POST "/ssologin" with the login body; the reply's client
  // cookie fills `info`. Returns 0, -1000, -1002 or the request's code.
  int ssoLogin(const std::string& domain, const std::string& loginName, const std::string& password,
               LoginSSORespInfo& info, const std::string& deviceSn, const std::string& deviceOs,
               const std::string& deviceName, const std::string& clientVersion, const std::string& deviceType);
  // Asks the server to send a login code to a mobile phone. Returns 0, -1002
  // or the request's code.
  int getPhoneMsgInfo(std::wstring mobile, const std::string& deviceSn, const std::string& deviceOs,
                      const std::string& deviceName, const std::string& clientVersion, const std::string& unused);
  // Fetches the address of a QR-code login into `out` (the reply text).
  // Returns 0, -1002 or the request's code.
  int getQrLoginUrl(const std::string& uuid, std::string& out);
  // Asks whether the QR code was scanned. Returns 1 when the reply is
  // "noScan", 0 for any other success, -1002 or the request's code.
  int getQrScanConfirm(const std::string& uuid, const std::string& deviceSn, const std::string& deviceOs,
                       const std::string& deviceName, const std::string& clientVersion, const std::string& unused);
  // Completes a QR-code login: the reply fills `info` and "x-network-type"
  // its `networkType`. Returns 0, -1002 or the request's code.
  int getQrLoginuserInfo(const std::string& uuid, LoginRespInfo& info, const std::string& deviceSn,
                         const std::string& deviceOs, const std::string& deviceName,
                         const std::string& clientVersion, const std::string& unused);
  // Reads the account's optional features. Returns 0 or the request's code.
  int getVipInfo(VipRespInfo& info);
  // Asks the enterprise dictionary whether `accountId` may share (`key`
  // names the entry). Returns 0 when allowed, -1 when not, -1002 or the
  // request's code.
  int AllowShare(const std::string& unused1, const std::string& key, int64_t accountId,
                 const std::string& unused2, const std::string& unused3, const std::string& unused4,
                 const std::string& unused5, const std::string& unused6);
  // Asks the account service about an application user; the reply is not
  // read and `info` is left as it was. Returns 0 or the request's code.
  int GetAppUserInfo(int64_t userId, AppUserInfo& info);
  // Ends the token on the server: DELETE "/token". Returns 0 or the request's code.
  int logout();
  // Issues new tokens for the refresh token this client was built from:
  // PUT "/token"; the reply fills `info`. Returns 0 or the request's code.
  int refreshToken(LoginRespInfo& info);
  // Reads the terminal of the account's last access into `info`. Returns 0
  // or the request's code.
  int getAccessTerminal(LoginRespInfo& info);
  // Checks the server's health with the application credential and the
  // health-check token, on the server address without its API path (this
  // client's configured address is shortened for good). Returns 0 when the
  // server answers with success, or the request's code.
  int checkHealthy();
  // Waits for the server's next event after `syncVersion`; `out` receives the
  // reply read as a decimal number. Returns 0 or the request's code.
  int listen(int syncVersion, int& out);

  // ---------------------------------------------------------------------
  // Shares and directory users
  // ---------------------------------------------------------------------

  // ---------------------------------------------------------------------
  // Share links
  // ---------------------------------------------------------------------

  // ---------------------------------------------------------------------
  // Server settings and client downloads
  // ---------------------------------------------------------------------

  // Reads one option of the server's system configuration into `config`.
  // Returns the reader's result, -1000 for an option that names nothing
  // (nothing is sent), or the request's code.
  int getServerSysConfig(ServerSysConfig& config, const _OPTION_TYPE& option);
  // Reads the client update on offer. Returns 0, -1002, a -95xx code for a
  // known error name of a 400 or 404 reply, or the request's code.
  int getUpdateInfo(UpdateInfoNew& info);
  // Downloads the client installer from `startOffset` on ("Range"), keeps the
  // running byte count in "size.ini" and then writes the received bytes to
  // `path` (from the start, or after the first `startOffset` bytes already
  // there when the server sent that range). `endOffset` is not used. Returns
  // 0, -9003 when the file cannot be written, or the request's code (the
  // file is then not touched).
  int downloadClient(std::string path, int64_t startOffset, int64_t endOffset);
  // Downloads the enterprise logo into `path` (no file for an empty reply).
  // Returns 0, -9003 or the request's code.
  int downloadLogo(std::string path);
  // Downloads a user's head portrait into `path` (no file for an empty
  // reply). Returns 0, -9003 or the request's code.
  int downloadUserHeadPortrail(const int64_t& userId, std::string path);
  // Reads the feature code named by the two texts into `featureCode`.
  // Returns 0 or the request's code.
  int getFeatureCode(const std::string& first, const std::string& second, std::string& featureCode);
  // Returns the server's mobile-phone login switch (1 on), or the request's code.
  int getPhoneOnOff();

  // ---------------------------------------------------------------------
  // Mail, groups, server tasks, roles, declarations
  // ---------------------------------------------------------------------

  // ---------------------------------------------------------------------
  // Teamspaces
  // ---------------------------------------------------------------------

  // ---------------------------------------------------------------------
  // Teamspace members
  // ---------------------------------------------------------------------

  // ---------------------------------------------------------------------
  // File locks
  // ---------------------------------------------------------------------

  // ---------------------------------------------------------------------
  // Fault reports
  // ---------------------------------------------------------------------

  // ---------------------------------------------------------------------
  // Favourites, trash, virus files
  // ---------------------------------------------------------------------

  // ---------------------------------------------------------------------
  // Login status
  // ---------------------------------------------------------------------

  // ---------------------------------------------------------------------
  // Uploads
  // ---------------------------------------------------------------------

  // ---------------------------------------------------------------------
  // Downloads
  // ---------------------------------------------------------------------

  // ---------------------------------------------------------------------
  // Files and folders
  // ---------------------------------------------------------------------

  // ---------------------------------------------------------------------
  // Sync status and metadata
  // ---------------------------------------------------------------------

  // ---------------------------------------------------------------------
  // Users, regions, versions, messages, online edit
  // ---------------------------------------------------------------------

  // ---------------------------------------------------------------------
  // Groups and roles
  // ---------------------------------------------------------------------

  // ---------------------------------------------------------------------
  // Access control
  // ---------------------------------------------------------------------

 private:
  friend class RestClientTestPeer;

  // Maps the server's error name in a failed reply to a -95xx code: with
  // status -1400 from the invalid-argument table, with -1404 from the
  // missing-object table. Returns 0 and stores the code when found, else -1.
  int errorCodeDispatch(int& code, int status, const Malloc_Buffer& reply) const;
  // Refines an HTTP 412 reply by the reason named in its text; -1412 when none.
  int getHttpPerconditionErrorCode(const std::string& body) const;

  // Which reply-text refinements an exchange applies.
  enum RefineRules { REFINE_STANDARD, REFINE_FAULT_REPORT };
  // The common course of both request overloads.
  int exchange(const std::map<std::string, std::string>& headers, const std::string& uri,
               const _SERVICE_TYPE& service, HttpRequest& http, RequestParam& param,
               const std::string& authorization, const std::string& contentType, bool useAppCredential,
               RefineRules rules);

  static const std::map<std::string, int> badRequestCodes_;
  static const std::map<std::string, int> notFoundCodes_;

  TOKEN credential;
  Configure configure;
  HttpRequest httpRequest;
  int lastError;
  std::string errorMsg;
  uint32_t requestTime;
  std::mutex lock;
};
