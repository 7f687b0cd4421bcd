// Accounts and tokens of the fake cloud server, and the token check that
// every route of the three services runs.
//
// Users log in with a password, a verification code sent to their mobile, a
// confirmed QR code, their Windows domain (with the application credential)
// or single sign-on. A login issues an access token and a refresh token with
// a lifetime; "PUT /token" with the refresh token issues a new pair,
// "DELETE /token" ends the pair. A user may first have to sign the usage
// declaration: until then every call but the declaration, token and login
// routes gets 401 "NeedSignDeclaration".
//
// Route areas check the caller like this:
//
//     router.add("GET", prefix + "/things/{id}",
//                withToken([](const Request& rq, Reply& reply, ServerState& s, Account& user) { ... }));
//
// or, inside a handler, `Account* user = authenticate(request, reply, state);`
// (null when the reply already holds the 401).
//
// Tests prepare users and tokens through the seeding interface (Seeding.h):
//
//     devserver::Seeding seed(server);
//     devserver::Account alice = seed.addUser("alice", "secret");
//     devserver::TokenPair tokens = seed.issueTokens(alice.cloudUserId);
//
// Plain C++ with std types only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "tools/devserver/Router.h"

namespace devserver {

class ServerState;

// The terminal of an account's last access, as the login replies report it.
struct AccessTerminal {
  std::string deviceType;
  std::string deviceName;
  std::string deviceOS;
  std::string deviceAgent;
  std::string lastAccessIP;
  int64_t lastAccessAt = 0;  // milliseconds since 1970
  std::string loginStatus;
};

// One user of the server.
struct Account {
  int64_t userId = 0;       // the account service's id
  int64_t cloudUserId = 0;  // the storage service's id: owner id of the user's nodes
  int64_t enterpriseId = 1;
  int64_t accountId = 1;
  std::string loginName;
  std::string password;
  std::string domain;  // Windows domain of a domain user ("" for none)
  std::string name;    // display name
  std::string email;
  std::string mobile;  // phone number for verification-code logins
  std::string role = "user";
  bool needChangePassword = false;  // reported by every login reply
  bool declarationSigned = true;    // false: the usage declaration must be signed first
  bool emailLoginOnly = false;      // a login by a name that is not the e-mail gets 401 "UseEmailLogin"
  int64_t uploadQos = 0;            // KB/s, 0 none
  int64_t downloadQos = 0;
  int networkType = 1;  // sent in the reply header "x-network-type"
  bool packageOnlineCompressionable = false;
  bool psdCad = false;
  bool fullSearchable = false;
  std::string headImage;      // bytes of the head portrait ("" for none)
  AccessTerminal lastAccess;  // updated by every login
};

// One issued token.
struct TokenRecord {
  int64_t cloudUserId = 0;
  bool refresh = false;  // a refresh token (only good for "PUT /token")
  std::string partner;   // the other token of the pair
  std::chrono::system_clock::time_point expiresAt;
};

// The tokens that one login or refresh issues.
struct TokenPair {
  std::string token;
  std::string refreshToken;
  int timeoutSeconds = 0;
};

// A QR-code login in progress.
struct QrLogin {
  bool scanned = false;
  int64_t confirmedUser = 0;  // cloudUserId of the user who confirmed it on the phone; 0 until then
};

// Accounts, tokens and the login helpers' state, a member of ServerState.
struct AccountsState {
  std::map<int64_t, Account> users;                     // by cloudUserId
  std::map<std::string, TokenRecord> tokens;            // by token text
  std::map<std::string, std::string> verifyCodes;       // mobile -> code sent and not yet used
  std::map<std::string, std::string> fixedVerifyCodes;  // mobile -> the code always sent to it
  std::map<std::string, QrLogin> qrLogins;              // by uuid
  std::chrono::seconds tokenLifetime{3600};             // of access tokens ("timeout" of the replies)
  std::chrono::seconds refreshLifetime{86400};          // of refresh tokens
  std::chrono::seconds clockOffset{0};                  // moves the server's clock (tests expire tokens)
  // The application credential that the domain login and the health check
  // must carry; empty: both are refused. Tests set it to the client's setting.
  std::string appCredential;
  // The token part of the health-check path ("/checkRealServerHealth.<token>").
  std::string healthCheckToken;
  // The usage declaration to sign.
  std::string declarationId = "1";
  std::string declarationText = "Terms of use of the cloud storage service.";
  // The enterprise dictionary: key -> accountId -> value ("0": allowed).
  std::map<std::string, std::map<int64_t, std::string>> enterpriseDict;
  // The event counter answered by "/event/listen".
  int64_t syncVersion = 0;
  // How many tokens were issued so far (makes token texts unique).
  int64_t issued = 0;
};

// Returns the server's current time (the system clock moved by clockOffset).
std::chrono::system_clock::time_point serverNow(const ServerState& state);

// Adds a user with new ids and returns it. Call with the state's mutex held.
Account& addAccount(ServerState& state, const std::string& loginName, const std::string& password);

// Returns the user of that login name (compared without ASCII case), or null.
Account* findAccountByName(ServerState& state, const std::string& loginName);

// Issues a new access and refresh token for a user. Call with the mutex held.
TokenPair issueTokens(ServerState& state, int64_t cloudUserId);

// Checks the request's "Authorization" token: a known, unexpired access token
// of an existing user. Returns the user, or null after filling `reply` with
// 401 "Unauthorized". With `declarationNeeded`, a user who has not signed the
// usage declaration gets 401 "NeedSignDeclaration".
Account* authenticate(const Request& request, Reply& reply, ServerState& state, bool declarationNeeded = true);

// A handler that runs for an authenticated user.
using AccountHandler = std::function<void(const Request&, Reply&, ServerState&, Account&)>;

// Wraps a handler in the token check of authenticate().
Handler withToken(AccountHandler handler, bool declarationNeeded = true);

// Parses a request body as JSON (a trailing zero byte and white space are
// allowed). Returns false after filling `reply` with 400 "InvalidParameter"
// when the body is not a JSON object.
bool parseJsonBody(const Request& request, Reply& reply, Json::Value& out);

// Readers of the members of a parsed body.
namespace jsonbody {

// Returns an integer member of `value`, or `fallback` when it is missing or
// no integer.
int64_t int64Member(const Json::Value& value, const char* key, int64_t fallback = 0);

// Returns a text member of `value`, or "" when it is missing or no text.
std::string stringMember(const Json::Value& value, const char* key);

}  // namespace jsonbody

}  // namespace devserver
