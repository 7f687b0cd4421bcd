// Routes of logins, tokens and accounts: password, verification-code, domain,
// single-sign-on and QR-code logins, token refresh and logout, the account
// queries, the usage declaration and the health check; and the token check
// that every route of the three services runs (Accounts.h).
#include "tools/devserver/Accounts.h"

#include <json/json.h>

#include <cctype>
#include <cstdio>
#include <random>

#include "tools/devserver/Routes.h"
#include "tools/devserver/ServerState.h"

namespace devserver {

namespace {

using jsonbody::stringMember;

// Returns whether two texts are equal without regard to ASCII case.
bool equalNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Returns `count` random hexadecimal digits.
std::string randomHex(std::size_t count) {
  static std::random_device device;
  static std::mt19937_64 engine(device());
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += digits[engine() & 15];
  return text;
}

// Returns a random decimal code of six digits.
std::string randomCode() {
  static std::random_device device;
  static std::mt19937 engine(device());
  char code[8];
  std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(engine() % 1000000));
  return code;
}

// Milliseconds since 1970 of a time point.
int64_t toMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Returns the decoded value of a device header field (they travel
// percent-encoded, as they are not standard fields).
std::string deviceField(const Request& request, const char* name) { return percentDecode(request.header(name)); }

// Checks the device description that every login carries. Returns false after
// filling `reply` with 400 when "x-device-type" is missing.
bool checkDevice(const Request& request, Reply& reply) {
  if (deviceField(request, "x-device-type").empty()) {
    reply.error(400, "InvalidParameter", "the device type (x-device-type) is missing");
    return false;
  }
  return true;
}

// The JSON form of an access terminal.
Json::Value terminalJson(const AccessTerminal& t) {
  Json::Value v(Json::objectValue);
  v["deviceType"] = t.deviceType;
  v["deviceName"] = t.deviceName;
  v["deviceOS"] = t.deviceOS;
  v["deviceAgent"] = t.deviceAgent;
  v["lastAccessIP"] = t.lastAccessIP;
  v["lastAccessAt"] = static_cast<Json::Int64>(t.lastAccessAt);
  v["loginStatus"] = t.loginStatus;
  return v;
}

// Answers a successful login of `user`: new tokens, the login reply with the
// previous access terminal, and the header "x-network-type". The request's
// device becomes the user's last access terminal.
void answerLogin(const Request& request, Reply& reply, ServerState& state, Account& user) {
  TokenPair tokens = issueTokens(state, user.cloudUserId);
  Json::Value v(Json::objectValue);
  v["userId"] = static_cast<Json::Int64>(user.userId);
  v["loginName"] = user.loginName;
  v["cloudUserId"] = static_cast<Json::Int64>(user.cloudUserId);
  v["enterpriseId"] = static_cast<Json::Int64>(user.enterpriseId);
  v["accountId"] = static_cast<Json::Int64>(user.accountId);
  v["token"] = tokens.token;
  v["refreshToken"] = tokens.refreshToken;
  v["timeout"] = tokens.timeoutSeconds;
  v["uploadQos"] = static_cast<Json::Int64>(user.uploadQos);
  v["downloadQos"] = static_cast<Json::Int64>(user.downloadQos);
  v["needChangePassword"] = user.needChangePassword;
  v["needDeclaration"] = !user.declarationSigned;
  v["role"] = user.role;
  if (user.lastAccess.lastAccessAt != 0) v["lastAccessTerminal"] = terminalJson(user.lastAccess);
  reply.json(200, v);
  reply.setHeader("x-network-type", std::to_string(user.networkType));

  user.lastAccess.deviceType = deviceField(request, "x-device-type");
  user.lastAccess.deviceName = deviceField(request, "x-device-name");
  user.lastAccess.deviceOS = deviceField(request, "x-device-os");
  user.lastAccess.deviceAgent = deviceField(request, "x-client-version");
  user.lastAccess.lastAccessIP = "127.0.0.1";
  user.lastAccess.lastAccessAt = toMillis(serverNow(state));
  user.lastAccess.loginStatus = "online";
}

// Finds the user of a password login and checks the password (and the domain
// when one is given). Returns the user, or null after filling `reply`.
Account* checkPassword(const Json::Value& body, Reply& reply, ServerState& state) {
  const std::string loginName = stringMember(body, "loginName");
  const std::string password = stringMember(body, "password");
  const std::string domain = stringMember(body, "domain");
  if (loginName.empty() || password.empty()) {
    reply.error(400, "InvalidParameter", "loginName and password are required");
    return nullptr;
  }
  Account* user = findAccountByName(state, loginName);
  if (user == nullptr || user->password != password || (!domain.empty() && !equalNoCase(domain, user->domain))) {
    reply.error(403, "PasswordError", "wrong login name or password");
    return nullptr;
  }
  if (user->emailLoginOnly && !equalNoCase(loginName, user->email)) {
    reply.error(401, "UseEmailLogin", "this account logs in with its e-mail address");
    return nullptr;
  }
  return user;
}

// Returns the user whose mobile is `mobile`, or null.
Account* findByMobile(ServerState& state, const std::string& mobile) {
  for (auto& entry : state.accounts.users)
    if (!mobile.empty() && entry.second.mobile == mobile) return &entry.second;
  return nullptr;
}

// Returns the user of an id of either kind (cloudUserId or userId), or null.
Account* findById(ServerState& state, int64_t id) {
  auto found = state.accounts.users.find(id);
  if (found != state.accounts.users.end()) return &found->second;
  for (auto& entry : state.accounts.users)
    if (entry.second.userId == id) return &entry.second;
  return nullptr;
}

// Reads a decimal id; returns false for anything else.
bool parseId(const std::string& text, int64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  int64_t value = 0;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = text[0] == '-' ? -value : value;
  return true;
}

// Removes a token and its partner.
void endTokenPair(ServerState& state, const std::string& token) {
  auto found = state.accounts.tokens.find(token);
  if (found == state.accounts.tokens.end()) return;
  const std::string partner = found->second.partner;
  state.accounts.tokens.erase(found);
  state.accounts.tokens.erase(partner);
}

// POST /login: password login.
void passwordLogin(const Request& request, Reply& reply, ServerState& state) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body) || !checkDevice(request, reply)) return;
  Account* user = checkPassword(body, reply, state);
  if (user != nullptr) answerLogin(request, reply, state, *user);
}

// POST /verifyCodeLogin/sendVerifyCode: "sends" a code to the user's mobile
// (kept in the state, where tests read it): the mobile's fixed code when one
// is set, else a random one.
void sendVerifyCode(const Request& request, Reply& reply, ServerState& state) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body) || !checkDevice(request, reply)) return;
  const std::string mobile = stringMember(body, "mobile");
  if (findByMobile(state, mobile) == nullptr) {
    reply.error(404, "NoSuchUser", "no user has this mobile number");
    return;
  }
  auto fixed = state.accounts.fixedVerifyCodes.find(mobile);
  state.accounts.verifyCodes[mobile] = fixed != state.accounts.fixedVerifyCodes.end() ? fixed->second : randomCode();
  reply.status = 200;
}

// POST /verifyCodeLogin/verifyCodeCheck: login with a code sent to the mobile.
void verifyCodeLogin(const Request& request, Reply& reply, ServerState& state) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body) || !checkDevice(request, reply)) return;
  const std::string mobile = stringMember(body, "mobile");
  const std::string code = stringMember(body, "verifyCode");
  auto sent = state.accounts.verifyCodes.find(mobile);
  Account* user = findByMobile(state, mobile);
  if (user == nullptr || sent == state.accounts.verifyCodes.end() || code.empty() || sent->second != code) {
    reply.error(400, "verifycodeError", "wrong or expired verification code");
    return;
  }
  state.accounts.verifyCodes.erase(sent);
  answerLogin(request, reply, state, *user);
}

// Returns whether the request carries the application credential.
bool hasAppCredential(const Request& request, const ServerState& state) {
  return !state.accounts.appCredential.empty() && request.header("Authorization") == state.accounts.appCredential;
}

// POST /login/pcAutoLogin: domain login, authorised by the application credential.
void domainLogin(const Request& request, Reply& reply, ServerState& state) {
  if (!hasAppCredential(request, state)) {
    reply.error(401, "Unauthorized", "the application credential is missing or wrong");
    return;
  }
  Json::Value body;
  if (!parseJsonBody(request, reply, body) || !checkDevice(request, reply)) return;
  const std::string domain = stringMember(body, "domain");
  Account* user = findAccountByName(state, stringMember(body, "loginName"));
  if (user == nullptr || domain.empty() || !equalNoCase(domain, user->domain)) {
    reply.error(404, "NoSuchUser", "no user of this domain and name");
    return;
  }
  answerLogin(request, reply, state, *user);
}

// POST /ssologin: the single-sign-on cookie of a password login.
void ssoLogin(const Request& request, Reply& reply, ServerState& state) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body) || !checkDevice(request, reply)) return;
  if (checkPassword(body, reply, state) == nullptr) return;
  Json::Value cookie(Json::objectValue);
  cookie["name"] = "SSOSESSION";
  cookie["value"] = randomHex(32);
  cookie["domain"] = "127.0.0.1";
  cookie["version"] = "0";
  cookie["path"] = "/";
  Json::Value v(Json::objectValue);
  v["clientCookie"] = cookie;
  v["secure"] = request.tls;
  v["persistent"] = false;
  reply.json(200, v);
}

// POST /loginQRCode/getQRCodeLoginURL: starts a QR-code login; the reply text
// is the address that the QR code shows.
void qrLoginUrl(const Request& request, Reply& reply, ServerState& state) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  const std::string uuid = stringMember(body, "uuid");
  if (uuid.empty()) {
    reply.error(400, "InvalidParameter", "uuid is required");
    return;
  }
  state.accounts.qrLogins[uuid] = QrLogin();
  reply.setBody(request.serverOrigin + "/qrlogin?uuid=" + percentEncode(uuid), "text/plain;charset=UTF-8");
}

// Returns the QR-code login of the body's uuid, or null after a 404.
QrLogin* findQrLogin(const Json::Value& body, Reply& reply, ServerState& state) {
  auto found = state.accounts.qrLogins.find(stringMember(body, "uuid"));
  if (found == state.accounts.qrLogins.end()) {
    reply.error(404, "NoSuchItem", "no QR-code login of this uuid");
    return nullptr;
  }
  return &found->second;
}

// POST /loginQRCode/scanConfirm: "noScan" until the phone scanned the code.
void qrScanConfirm(const Request& request, Reply& reply, ServerState& state) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body) || !checkDevice(request, reply)) return;
  QrLogin* login = findQrLogin(body, reply, state);
  if (login == nullptr) return;
  reply.setBody(login->scanned ? "scanned" : "noScan", "text/plain;charset=UTF-8");
}

// POST /loginQRCode/confirmLoginForPC: the login of the user who confirmed the
// code on the phone.
void qrConfirmLogin(const Request& request, Reply& reply, ServerState& state) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body) || !checkDevice(request, reply)) return;
  QrLogin* login = findQrLogin(body, reply, state);
  if (login == nullptr) return;
  Account* user = login->confirmedUser != 0 ? findById(state, login->confirmedUser) : nullptr;
  if (user == nullptr) {
    reply.error(400, "InvalidParameter", "the QR code has not been confirmed");
    return;
  }
  state.accounts.qrLogins.erase(stringMember(body, "uuid"));
  answerLogin(request, reply, state, *user);
}

// POST uam /increamentService/check: the account's optional features.
void vipInfo(const Request&, Reply& reply, ServerState&, Account& user) {
  Json::Value v(Json::objectValue);
  v["packageOnlineCompressionable"] = user.packageOnlineCompressionable;
  v["PSD_CAD"] = user.psdCad;
  v["fullSearchable"] = user.fullSearchable;
  reply.json(200, v);
}

// POST ufm /accounts/getEnterpriseDict/{accountId}/{key}: the dictionary
// entries of a key.
void enterpriseDict(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  int64_t accountId = 0;
  const std::string key = request.param("key");
  if (!parseId(request.param("accountId"), accountId) || !body["accountId"].isIntegral() ||
      body["accountId"].asInt64() != accountId || stringMember(body, "key") != key) {
    reply.error(400, "InvalidParameter", "the body must name the account and key of the path");
    return;
  }
  if (accountId != user.accountId) {
    reply.error(403, "Forbidden", "not your account");
    return;
  }
  Json::Value entries(Json::arrayValue);
  auto found = state.accounts.enterpriseDict.find(key);
  if (found != state.accounts.enterpriseDict.end()) {
    for (const auto& entry : found->second) {
      Json::Value e(Json::objectValue);
      e["accountId"] = static_cast<Json::Int64>(entry.first);
      e["key"] = key;
      e["value"] = entry.second;
      entries.append(e);
    }
  }
  reply.json(200, entries);
}

// GET ufm /accounts/{userId}: an application user.
void appUser(const Request& request, Reply& reply, ServerState& state, Account&) {
  int64_t id = 0;
  Account* user = parseId(request.param("userId"), id) ? findById(state, id) : nullptr;
  if (user == nullptr) {
    reply.error(404, "NoSuchUser", "no such user");
    return;
  }
  Json::Value v(Json::objectValue);
  v["id"] = static_cast<Json::Int64>(user->userId);
  v["cloudUserId"] = static_cast<Json::Int64>(user->cloudUserId);
  v["loginName"] = user->loginName;
  v["name"] = user->name;
  v["email"] = user->email;
  reply.json(200, v);
}

// DELETE uam /token: ends the caller's token pair.
void deleteToken(const Request& request, Reply& reply, ServerState& state, Account&) {
  endTokenPair(state, request.header("Authorization"));
  reply.status = 200;
}

// PUT uam /token: a refresh token buys a new token pair; the old pair ends.
void refreshToken(const Request& request, Reply& reply, ServerState& state) {
  const std::string presented = request.header("Authorization");
  auto found = state.accounts.tokens.find(presented);
  if (presented.empty() || found == state.accounts.tokens.end() || !found->second.refresh) {
    reply.error(401, "Unauthorized", "a valid refresh token is required");
    return;
  }
  if (found->second.expiresAt <= serverNow(state)) {
    reply.error(401, "Unauthorized", "the refresh token has expired");
    return;
  }
  Account* user = findById(state, found->second.cloudUserId);
  if (user == nullptr) {
    reply.error(401, "Unauthorized", "the user of this token no longer exists");
    return;
  }
  endTokenPair(state, presented);
  TokenPair tokens = issueTokens(state, user->cloudUserId);
  Json::Value v(Json::objectValue);
  v["userId"] = static_cast<Json::Int64>(user->userId);
  v["loginName"] = user->loginName;
  v["cloudUserId"] = static_cast<Json::Int64>(user->cloudUserId);
  v["enterpriseId"] = static_cast<Json::Int64>(user->enterpriseId);
  v["accountId"] = static_cast<Json::Int64>(user->accountId);
  v["token"] = tokens.token;
  v["refreshToken"] = tokens.refreshToken;
  v["timeout"] = tokens.timeoutSeconds;
  v["uploadQos"] = static_cast<Json::Int64>(user->uploadQos);
  v["downloadQos"] = static_cast<Json::Int64>(user->downloadQos);
  v["needChangePassword"] = user->needChangePassword;
  v["needDeclaration"] = !user->declarationSigned;
  v["role"] = user->role;
  reply.json(200, v);
}

// POST uam /token/getLastAccessTerminal: the account's last access terminal.
void lastAccessTerminal(const Request&, Reply& reply, ServerState&, Account& user) {
  Json::Value v(Json::objectValue);
  v["userId"] = static_cast<Json::Int64>(user.userId);
  v["loginName"] = user.loginName;
  v["cloudUserId"] = static_cast<Json::Int64>(user.cloudUserId);
  v["lastAccessTerminal"] = terminalJson(user.lastAccess);
  reply.json(200, v);
}

// GET ufm /event/listen?syncVersion=N: the server's current event counter.
void listenEvents(const Request& request, Reply& reply, ServerState& state, Account&) {
  int64_t version = 0;
  if (!parseId(request.queryParam("syncVersion"), version)) {
    reply.error(400, "InvalidParameter", "syncVersion must be a number");
    return;
  }
  reply.setBody(std::to_string(state.accounts.syncVersion), "text/plain;charset=UTF-8");
}

// GET uam /declaration/{clientType}: the usage declaration to sign.
void getDeclaration(const Request& request, Reply& reply, ServerState& state, Account&) {
  Json::Value v(Json::objectValue);
  v["id"] = state.accounts.declarationId;
  v["appId"] = "VendrelApp";
  v["clientType"] = request.param("clientType");
  v["createAt"] = static_cast<Json::Int64>(1700000000000LL);
  v["declaration"] = state.accounts.declarationText;
  reply.json(200, v);
}

// PUT uam /declaration/sign: signs the declaration of the body's id.
void signDeclaration(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  if (stringMember(body, "id") != state.accounts.declarationId) {
    reply.error(404, "NoSuchItem", "no declaration of this id");
    return;
  }
  user.declarationSigned = true;
  Json::Value v(Json::objectValue);
  v["isSigned"] = true;
  reply.json(200, v);
}

// GET /cloudapp/checkRealServerHealth.<token>: answers "OK" to a caller with
// the application credential and the right health-check token.
void healthCheck(const Request& request, Reply& reply, ServerState& state) {
  static const std::string kPrefix = "checkRealServerHealth.";
  const std::string segment = request.param("check");
  if (request.method != "GET" || segment.compare(0, kPrefix.size(), kPrefix) != 0) {
    reply.error(404, "NotFound", "no route for " + request.method + " " + request.path);
    return;
  }
  if (!hasAppCredential(request, state)) {
    reply.error(401, "Unauthorized", "the application credential is missing or wrong");
    return;
  }
  if (state.accounts.healthCheckToken.empty() || segment.substr(kPrefix.size()) != state.accounts.healthCheckToken) {
    reply.error(404, "NotFound", "unknown health check");
    return;
  }
  reply.setBody("OK", "text/plain;charset=UTF-8");
}

}  // namespace

std::chrono::system_clock::time_point serverNow(const ServerState& state) {
  return std::chrono::system_clock::now() + state.accounts.clockOffset;
}

Account& addAccount(ServerState& state, const std::string& loginName, const std::string& password) {
  Account account;
  account.userId = state.nextId();
  account.cloudUserId = state.nextId();
  account.loginName = loginName;
  account.password = password;
  account.name = loginName;
  account.email = loginName + "@example.com";
  Account& stored = state.accounts.users[account.cloudUserId];
  stored = account;
  return stored;
}

Account* findAccountByName(ServerState& state, const std::string& loginName) {
  if (loginName.empty()) return nullptr;
  for (auto& entry : state.accounts.users) {
    if (equalNoCase(entry.second.loginName, loginName) || equalNoCase(entry.second.email, loginName))
      return &entry.second;
  }
  return nullptr;
}

TokenPair issueTokens(ServerState& state, int64_t cloudUserId) {
  AccountsState& accounts = state.accounts;
  const auto now = serverNow(state);
  TokenPair pair;
  const std::string serial = std::to_string(++accounts.issued);
  pair.token = "at" + serial + randomHex(40);
  pair.refreshToken = "rt" + serial + randomHex(40);
  pair.timeoutSeconds = static_cast<int>(accounts.tokenLifetime.count());

  TokenRecord access;
  access.cloudUserId = cloudUserId;
  access.partner = pair.refreshToken;
  access.expiresAt = now + accounts.tokenLifetime;
  TokenRecord refresh;
  refresh.cloudUserId = cloudUserId;
  refresh.refresh = true;
  refresh.partner = pair.token;
  refresh.expiresAt = now + accounts.refreshLifetime;
  accounts.tokens[pair.token] = access;
  accounts.tokens[pair.refreshToken] = refresh;
  return pair;
}

Account* authenticate(const Request& request, Reply& reply, ServerState& state, bool declarationNeeded) {
  const std::string token = request.header("Authorization");
  auto found = state.accounts.tokens.find(token);
  if (token.empty() || found == state.accounts.tokens.end()) {
    reply.error(401, "Unauthorized", "unknown token");
    return nullptr;
  }
  if (found->second.refresh) {
    reply.error(401, "Unauthorized", "a refresh token only buys new tokens");
    return nullptr;
  }
  if (found->second.expiresAt <= serverNow(state)) {
    reply.error(401, "Unauthorized", "the token has expired");
    return nullptr;
  }
  Account* user = findById(state, found->second.cloudUserId);
  if (user == nullptr) {
    reply.error(401, "Unauthorized", "the user of this token no longer exists");
    return nullptr;
  }
  if (declarationNeeded && !user->declarationSigned) {
    reply.error(401, "NeedSignDeclaration", "the usage declaration must be signed first");
    return nullptr;
  }
  return user;
}

Handler withToken(AccountHandler handler, bool declarationNeeded) {
  return [handler, declarationNeeded](const Request& request, Reply& reply, ServerState& state) {
    Account* user = authenticate(request, reply, state, declarationNeeded);
    if (user != nullptr) handler(request, reply, state, *user);
  };
}

bool parseJsonBody(const Request& request, Reply& reply, Json::Value& out) {
  std::string text = request.body;
  while (!text.empty() && (text.back() == '\0' || std::isspace(static_cast<unsigned char>(text.back()))))
    text.pop_back();
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  if (text.empty() || !reader->parse(text.data(), text.data() + text.size(), &value, &errors) || !value.isObject()) {
    reply.error(400, "InvalidParameter", "the body must be a JSON object");
    return false;
  }
  out = value;
  return true;
}

namespace jsonbody {

int64_t int64Member(const Json::Value& value, const char* key, int64_t fallback) {
  const Json::Value& member = value[key];
  return member.isIntegral() ? member.asInt64() : fallback;
}

std::string stringMember(const Json::Value& value, const char* key) {
  const Json::Value& member = value[key];
  return member.isString() ? member.asString() : std::string();
}

}  // namespace jsonbody

void registerAccountRoutes(Router& router) {
  const std::string cloudapp = servicePrefix(Service::Cloudapp);
  const std::string uam = servicePrefix(Service::Uam);
  const std::string ufm = servicePrefix(Service::Ufm);

  // Logins: no token yet.
  router.add("POST", cloudapp + "/login", passwordLogin);
  router.add("POST", cloudapp + "/verifyCodeLogin/sendVerifyCode", sendVerifyCode);
  router.add("POST", cloudapp + "/verifyCodeLogin/verifyCodeCheck", verifyCodeLogin);
  router.add("POST", cloudapp + "/login/pcAutoLogin", domainLogin);
  router.add("POST", cloudapp + "/ssologin", ssoLogin);
  router.add("POST", cloudapp + "/loginQRCode/getQRCodeLoginURL", qrLoginUrl);
  router.add("POST", cloudapp + "/loginQRCode/scanConfirm", qrScanConfirm);
  router.add("POST", cloudapp + "/loginQRCode/confirmLoginForPC", qrConfirmLogin);
  // Any method, so that other paths of this shape stay unknown (404).
  router.add("*", "/cloudapp/{check}", healthCheck);

  // Tokens: refresh and logout work before the declaration is signed.
  router.add("PUT", uam + "/token", refreshToken);
  router.add("DELETE", uam + "/token", withToken(deleteToken, false));
  router.add("POST", uam + "/token/getLastAccessTerminal", withToken(lastAccessTerminal));

  // The usage declaration.
  router.add("GET", uam + "/declaration/{clientType}", withToken(getDeclaration, false));
  router.add("PUT", uam + "/declaration/sign", withToken(signDeclaration, false));

  // Account queries.
  router.add("POST", uam + "/increamentService/check", withToken(vipInfo));
  router.add("POST", ufm + "/accounts/getEnterpriseDict/{accountId}/{key}", withToken(enterpriseDict));
  router.add("GET", ufm + "/accounts/{userId}", withToken(appUser));
  router.add("GET", ufm + "/event/listen", withToken(listenEvents));
}

}  // namespace devserver
