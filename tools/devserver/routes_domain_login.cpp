// The domain login without a password: "GET /cloudapp" (the server address
// without its API path) answers 401 with an authentication challenge until
// the request carries the credentials of a domain user, then the login reply
// of that user. The integrated schemes of a real server (Negotiate, NTLM) are
// played by Basic: "DOMAIN\user:password", "user@domain:password" or
// "user:password" of an account that has a domain.
#include <json/json.h>

#include <cctype>

#include "tools/devserver/Accounts.h"
#include "tools/devserver/Routes.h"
#include "tools/devserver/ServerState.h"

namespace devserver {

namespace {

const char kChallenge[] = "Basic realm=\"Vendrel domain login\"";

// Decodes standard base64; returns false for anything else.
bool decodeBase64(const std::string& text, std::string& out) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.clear();
  unsigned bits = 0;
  int count = 0;
  size_t padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding != 0) return false;
    const size_t value = kAlphabet.find(c);
    if (value == std::string::npos) return false;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return padding <= 2;
}

bool equalNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The domain user named by the request's Basic credentials, or null.
Account* domainUser(const Request& request, ServerState& state) {
  const std::string authorization = request.header("Authorization");
  static const std::string kBasic = "Basic ";
  if (authorization.size() <= kBasic.size() || !equalNoCase(authorization.substr(0, kBasic.size()), kBasic))
    return nullptr;
  std::string pair;
  if (!decodeBase64(authorization.substr(kBasic.size()), pair)) return nullptr;
  const size_t colon = pair.find(':');
  if (colon == std::string::npos) return nullptr;
  std::string name = pair.substr(0, colon);
  const std::string password = pair.substr(colon + 1);
  std::string domain;
  const size_t slash = name.find_first_of("\\/");
  const size_t at = name.find('@');
  if (slash != std::string::npos) {
    domain = name.substr(0, slash);
    name = name.substr(slash + 1);
  } else if (at != std::string::npos) {
    domain = name.substr(at + 1);
    name = name.substr(0, at);
  }
  Account* user = findAccountByName(state, name);
  if (user == nullptr || user->domain.empty() || password.empty() || user->password != password) return nullptr;
  if (!domain.empty() && !equalNoCase(domain, user->domain)) return nullptr;
  return user;
}

// GET /cloudapp: the challenge, or the login reply of the domain user. The
// reply names the ids the other way round ("cloudUserId" is the account
// service's id, "userId" the storage id) and gives the token lifetime in
// milliseconds ("toExpiredAt").
void domainLogin(const Request& request, Reply& reply, ServerState& state) {
  Account* user = domainUser(request, state);
  if (user == nullptr) {
    reply.error(401, "Unauthorized", "domain credentials are required");
    reply.setHeader("WWW-Authenticate", kChallenge);
    return;
  }
  const TokenPair tokens = issueTokens(state, user->cloudUserId);
  Json::Value v(Json::objectValue);
  v["cloudUserId"] = static_cast<Json::Int64>(user->userId);
  v["userId"] = static_cast<Json::Int64>(user->cloudUserId);
  v["username"] = user->loginName;
  v["token"] = tokens.token;
  v["refreshToken"] = tokens.refreshToken;
  v["toExpiredAt"] = static_cast<Json::Int64>(tokens.timeoutSeconds) * 1000;
  v["uploadQos"] = static_cast<Json::Int64>(user->uploadQos);
  v["downloadQos"] = static_cast<Json::Int64>(user->downloadQos);
  v["needChangePassword"] = user->needChangePassword;
  v["needsigndeclare"] = !user->declarationSigned;
  reply.json(200, v);
  reply.setHeader("x-network-type", std::to_string(user->networkType));

  user->lastAccess.deviceType = request.header("deviceType");
  user->lastAccess.deviceName = request.header("deviceName");
  user->lastAccess.deviceOS = request.header("deviceOS");
  user->lastAccess.deviceAgent = request.header("deviceAgent");
  user->lastAccess.lastAccessIP = "127.0.0.1";
  user->lastAccess.lastAccessAt =
      std::chrono::duration_cast<std::chrono::milliseconds>(serverNow(state).time_since_epoch()).count();
  user->lastAccess.loginStatus = "online";
}

}  // namespace

void registerDomainLoginRoutes(Router& router) { router.add("GET", "/cloudapp", domainLogin); }

}  // namespace devserver
