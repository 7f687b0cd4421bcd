// The user-information manager: construction and destruction, the logins
// that run through the REST client, the processing of an accepted login
// reply and the shared login record.
#include "common/context/internal/UserInfoMgrImpl.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "common/context/ConfigureMgr.h"
#include "common/context/ContextAssembly.h"
#include "common/context/CredentialMgr.h"
#include "common/context/NetworkMgr.h"
#include "common/context/UserContext.h"
#include "common/context/internal/UserInfoMgrSupport.h"
#include "foundation/Aes.h"
#include "foundation/ExceptionText.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/rest/HttpRequest.h"
#include "net/rest/RestClient.h"
#include "net/rest/RestText.h"
#include "platform/Account.h"
#include "platform/LastError.h"
#include "platform/ShellOpen.h"
#include "platform/SharedMemory.h"

namespace {

const char* const kLogCategory = "UserInfoMgr";

// Why a login failed, in words, for its log line: the transport's own words
// for the exchange that failed on this thread (libcurl's text, the
// certificate check's reason, the HTTP status), with the name of the code
// the server's reply was read as when that differs.
std::string loginFailureReason(int result) {
  int code = 0;
  std::string reason;
  const std::string name = resultCodeName(result);
  // With no failure recorded for this thread, the name of the code is all there is to report.
  if (!lastRequestFailure(code, reason)) return name;
  // A code without a name adds nothing to the transport's text, so the text stands alone.
  // Otherwise the line reads "NAME, reason", which shows both how the reply was read and what the
  // transport saw.
  if (code == result || name == "RC_UNKNOWN") return reason;
  return name + ", " + reason;
}

// The layout of the shared login record.
constexpr size_t kRecordTimeout = 0;
// The timeout fills only four bytes at offset 0. Bytes 4 to 7 stay zero, so that the 64-bit values
// start on multiples of eight.
constexpr size_t kRecordUserId = 8;
constexpr size_t kRecordCloudUserId = 16;
constexpr size_t kRecordUploadQos = 24;
constexpr size_t kRecordDownloadQos = 32;
// From here each field starts where the one before it ends: 40 + 128 = 168, 168 + 128 = 296 and
// 296 + 256 = 552. Changing a size moves every later offset, and whoever reads the record must use
// the same layout.
constexpr size_t kRecordAccessToken = 40;
constexpr size_t kRecordRefreshToken = 168;
constexpr size_t kRecordTokenSize = 128;
constexpr size_t kRecordLoginName = 296;
constexpr size_t kRecordLoginNameSize = 256;
constexpr size_t kRecordIsInArea = 552;

// Writes sizeof(T) bytes, lowest first, whatever the byte order of the machine. An int32_t of 300
// (0x12C) becomes 2C 01 00 00, and -1 becomes four bytes of FF.
template <class T>
void putLittleEndian(unsigned char* at, T value) {
  using U = typename std::make_unsigned<T>::type;
  // The shifts work on the unsigned twin of the type, so the sign bit of a negative value is moved
  // like any other bit.
  const U bits = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<unsigned char>((bits >> (8 * i)) & 0xFF);
}

// Copies at most `size` bytes and writes no terminator. A shorter text leaves the rest of the
// field as it was, so the caller has to zero the record first. A text that fills the field has no
// zero after it, so a reader must stop at the field's size.
void putText(unsigned char* at, size_t size, const std::string& text) {
  std::memcpy(at, text.data(), std::min(text.size(), size));
}

}  // namespace

// Builds the manager with the context's managers that it uses; the
// context's accessor builds its own through this.
UserInfoMgr* UserInfoMgr::create(UserContext* context) {
  // Without a context every pointer is null. The methods that use the configuration or credential
  // manager test for this, and configure() then yields a default Configure.
  if (context == nullptr) return new UserInfoMgrImpl(nullptr, nullptr, nullptr, nullptr);
  return contextAssembly().makeUserInfoMgr(*context).manager;
}

// The pointers are only stored here and the destructor does not delete them. It still uses
// context_ and network_, so both must outlive this object.
UserInfoMgrImpl::UserInfoMgrImpl(UserContext* context, ConfigureMgr* configure, CredentialMgr* credentials,
                                 NetworkMgr* network)
    : context_(context), configureMgr_(configure), credentials_(credentials), network_(network) {
  // Held as a member until the destructor resets it. The login record itself is written through
  // Utility::writeShareMemory, not through this member.
  shareMem_ = platform::SharedMemory::create(Utility::kShareMemName, Utility::kShareMemViewSize);
}

UserInfoMgrImpl::~UserInfoMgrImpl() {
  shareMem_.reset();
  // Only a manager whose context is the user's own space logs out; parseAuthenRsp gives the
  // context that type when it accepts a login. The null test comes first because getType() is
  // called on the context.
  if (context_ == nullptr || context_->getType() != UserContext_OwnSpace) return;
  try {
    userinfo::BorrowedClient client(network_);
    const int result = client ? client->logout() : RC_INVALID_PARAM;
    if (result != 0) VD_LOG(LEVEL_ERROR, result, "login out failed.");
  } catch (...) {
    // A destructor lets nothing out: what failed is logged as what it is.
    VD_LOG(LEVEL_ERROR, RC_FAILED, "logout at the end failed: %s", foundation::currentExceptionText().c_str());
  }
}

// ---------------------------------------------------------------------------
// Helpers

Configure UserInfoMgrImpl::configure() {
  // Returns a copy, so callers can read settings without holding a lock on the configuration.
  return configureMgr_ != nullptr ? configureMgr_->getConfigureCopy() : Configure();
}

// Undoes the encryptString() that authenLocked applies before it puts the password in the
// configuration. The plain text is produced for each call and not kept in a field.
std::wstring UserInfoMgrImpl::storedPassword() { return Utility::decryptString(configure().passWord); }

void UserInfoMgrImpl::deviceValues(std::string& deviceSn, std::string& osVersion, std::string& hostName,
                                   std::string& version) {
  // The configuration is read before mutex_ is taken, so the configuration manager is never called
  // from here with that lock held. Keep this order.
  const std::wstring clientVersion = configure().version;
  locking::MutexLock guard(mutex_);
  deviceSn = Utility::wideToUtf8(deviceSn_);
  osVersion = Utility::wideToUtf8(osVersion_);
  hostName = Utility::wideToUtf8(hostName_);
  version = Utility::wideToUtf8(clientVersion);
}

// Stricter than the check in parseAuthenRsp, which looks only at the two tokens. Here the cloud
// user id and the timeout must also be above zero and the login name must not be empty, so a reply
// with a timeout of 0 is refused before any state changes.
bool UserInfoMgrImpl::isValidReply(const LoginRespInfo& reply) {
  return reply.cloudUserId > 0 && !reply.token.empty() && !reply.refreshToken.empty() && reply.timeout > 0 &&
         !reply.loginName.empty();
}

// Accepts both slashes: "corp/ann" and "corp\ann" each give domain "corp" and name "ann". Any
// count of pieces other than two, as in "a\b\c", leaves the domain empty and takes the whole
// account, with its slashes as typed, as the name.
void UserInfoMgrImpl::splitAccountName(const std::wstring& account, std::wstring& domain, std::wstring& name) {
  std::vector<std::wstring> pieces;
  Utility::splitW(Utility::replaceAllW(account, L"/", L"\\"), pieces, L"\\");
  if (pieces.size() == 2) {
    domain = pieces[0];
    name = pieces[1];
  } else {
    domain.clear();
    name = account;
  }
}

// Takes the smaller of the two limits for each direction, where zero or less means that side sets
// no limit. User 500 with server 300 gives 300, user 200 with server 300 gives 200, user 0 with
// server 300 gives 300, and user 500 with server 0 stays 500. The limits count as enabled when
// either side enables them.
SpeedLimitInfo UserInfoMgrImpl::mergeSpeedLimits(const SpeedLimitInfo& user, const SpeedLimitInfo& server) {
  SpeedLimitInfo effective = user;
  effective.enabled = user.enabled || server.enabled;
  if (server.maxUploadSpeed > 0) {
    effective.maxUploadSpeed = user.maxUploadSpeed > 0 && user.maxUploadSpeed < server.maxUploadSpeed
                                   ? user.maxUploadSpeed
                                   : server.maxUploadSpeed;
  }
  if (server.maxDownloadSpeed > 0) {
    effective.maxDownloadSpeed = user.maxDownloadSpeed > 0 && user.maxDownloadSpeed < server.maxDownloadSpeed
                                     ? user.maxDownloadSpeed
                                     : server.maxDownloadSpeed;
  }
  return effective;
}

// ---------------------------------------------------------------------------
// Logins

int UserInfoMgrImpl::authen(const std::wstring& userName, const std::wstring& password, bool verifyCode) {
  // loginMutex_ is held for the whole login, network requests included, so password and domain
  // logins run one after another. mutex_ guards only the fields and is taken briefly inside, which
  // lets the getters answer while a login waits for the server.
  locking::MutexLock login(loginMutex_);
  return authenLocked(userName, password, verifyCode);
}

// The steps shared by authenLocked and ssoLogin. The empty checks come before the device query,
// and `domain` and `name` are written only when the result is RC_OK.
int UserInfoMgrImpl::beginPasswordLogin(const std::wstring& userName, const std::wstring& password,
                                        std::wstring& domain, std::wstring& name) {
  if (userName.empty() || password.empty()) return RC_INVALID_PARAM;
  int result = getDeviceInfo();
  if (result != 0) return result;
  splitAccountName(userName, domain, name);
  return RC_OK;
}

// Expects the caller to hold loginMutex_, as authen does.
int UserInfoMgrImpl::authenLocked(const std::wstring& userName, const std::wstring& password, bool verifyCode) {
  std::wstring domain;
  std::wstring name;
  int result = beginPasswordLogin(userName, password, domain, name);
  if (result != 0) return result;
  {
    // Stored before the request, so getTerminalInfo reports the account of the latest attempt even
    // if the server refuses it. userName_ waits for a valid reply.
    locking::MutexLock guard(mutex_);
    loginName_ = Utility::wideToUtf8(name);
    domain_ = Utility::wideToUtf8(domain);
  }
  std::string deviceSn, osVersion, hostName, version;
  deviceValues(deviceSn, osVersion, hostName, version);

  LoginRespInfo reply;
  {
    // The block ends the borrow before parseAuthenRsp runs, because that method borrows a client
    // again for its own queries.
    userinfo::BorrowedClient client(network_);
    if (!client) return RC_INVALID_PARAM;
    // Drops what an earlier request on this thread left behind, so that loginFailureReason
    // describes this login.
    clearRequestFailure();
    result = client->login(Utility::wideToUtf8(domain), Utility::wideToUtf8(name), Utility::wideToUtf8(password), reply,
                           verifyCode, deviceSn, osVersion, hostName, version, "pc");
  }
  if (result != 0) {
    VD_LOG(LEVEL_ERROR, result, "login failed: %s.", loginFailureReason(result).c_str());
    return result;
  }
  VD_LOG(LEVEL_EVENT, RC_OK, "login success.");
  if (!isValidReply(reply)) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "authen response information is invalid.");
    return RC_INVALID_PARAM;
  }
  {
    // Must come before parseAuthenRsp, which copies userName_ into the configuration. The account
    // is kept as typed, domain included, so relogin() can split it again.
    locking::MutexLock guard(mutex_);
    userName_ = userName;
  }
  // The result is held back rather than returned at once: with RC_MUST_CHANGE_PASSWORD the
  // password and login type are still saved below.
  const int parsed = parseAuthenRsp(reply);

  ConfigureMgr* configureMgr = configureMgr_;
  if (configureMgr == nullptr) return parsed != 0 ? parsed : RC_INVALID_PARAM;
  const std::wstring cipher = Utility::encryptString(password);
  // Done after parseAuthenRsp because that switches the configuration to this user and loads it.
  // Values set earlier would belong to the state before that load.
  configureMgr->updateConfigure([&](Configure& c) {
    c.passWord = cipher;
    c.loginType = 0;
  });
  const int saved = configureMgr->save();
  // The parse result wins over the save result, so the caller learns of a required password change
  // even if saving failed too.
  return parsed != 0 ? parsed : saved;
}

// Logs in with ready credential information instead of a name and password. The reply is processed
// only when the request succeeded, while the configuration is saved in both cases. A request error
// is returned ahead of a parse error.
int UserInfoMgrImpl::loginEx(const std::wstring& credentialInfo) {
  if (credentialInfo.empty()) return RC_INVALID_PARAM;
  LoginRespInfo reply;
  int result;
  {
    userinfo::BorrowedClient client(network_);
    if (!client) return RC_INVALID_PARAM;
    result = client->loginEx(credentialInfo, reply);
  }
  int parsed = 0;
  ConfigureMgr* configureMgr = configureMgr_;
  if (result == 0) {
    parsed = parseAuthenRsp(reply);
    if (configureMgr != nullptr) configureMgr->updateConfigure([](Configure& c) { c.loginType = 0; });
  }
  if (configureMgr != nullptr) configureMgr->save();
  return result != 0 ? result : parsed;
}

int UserInfoMgrImpl::domainAuthenEx(const std::wstring& userName) {
  locking::MutexLock login(loginMutex_);
  int result = getDeviceInfo();
  if (result != 0) return result;

  // The domain comes from the computer, not from the user name, which is sent whole without being
  // split.
  const std::wstring domain = platform::computerDnsDomain();
  const std::string loginName = Utility::wideToUtf8(userName);
  const std::string domainText = Utility::wideToUtf8(domain);
  {
    locking::MutexLock guard(mutex_);
    loginName_ = loginName;
    domain_ = domainText;
  }
  std::string deviceSn, osVersion, hostName, version;
  deviceValues(deviceSn, osVersion, hostName, version);

  LoginRespInfo reply;
  {
    userinfo::BorrowedClient client(network_);
    if (!client) return RC_INVALID_PARAM;
    clearRequestFailure();
    result = client->loginDomain(domainText, loginName, reply, deviceSn, osVersion, hostName, version, "pc");
  }
  if (result != 0) {
    VD_LOG(LEVEL_ERROR, result, "authenDomain failed: %s.", loginFailureReason(result).c_str());
    VD_LOG(LEVEL_ERROR, result, "authenDomain failed domain is %s", Utility::wideToAnsi(domain).c_str());
    VD_LOG(LEVEL_ERROR, result, "authenDomain failed username is %s", Utility::wideToAnsi(userName).c_str());
    return result;
  }
  if (!isValidReply(reply)) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "authen response information is invalid.");
    return RC_INVALID_PARAM;
  }
  const int parsed = parseAuthenRsp(reply);
  ConfigureMgr* configureMgr = configureMgr_;
  const int saved = configureMgr != nullptr ? configureMgr->save() : RC_INVALID_PARAM;
  // Same precedence as in authenLocked: parse error first, then save error. No password passes
  // through this login, so none is stored.
  return parsed != 0 ? parsed : saved;
}

// Repeats the password login from the remembered account and the stored password. If either is
// empty, beginPasswordLogin answers RC_INVALID_PARAM and nothing is sent.
int UserInfoMgrImpl::relogin() { return authen(getUserName(), storedPassword(), false); }

// Obtains a cookie for the web client and nothing more. The reply does not go through
// parseAuthenRsp, so tokens, ids and context stay as the last login left them.
int UserInfoMgrImpl::ssoLogin(LoginSSORespInfo& cookie) {
  const std::wstring userName = getUserName();
  const std::wstring password = storedPassword();
  std::wstring domain;
  std::wstring name;
  int result = beginPasswordLogin(userName, password, domain, name);
  if (result != 0) return result;
  std::string deviceSn, osVersion, hostName, version;
  deviceValues(deviceSn, osVersion, hostName, version);
  userinfo::BorrowedClient client(network_);
  if (!client) return RC_INVALID_PARAM;
  clearRequestFailure();
  result = client->ssoLogin(Utility::wideToUtf8(domain), Utility::wideToUtf8(name), Utility::wideToUtf8(password),
                            cookie, deviceSn, osVersion, hostName, version, "pc");
  if (result != 0) VD_LOG(LEVEL_ERROR, result, "login failed: %s.", loginFailureReason(result).c_str());
  return result;
}

std::string UserInfoMgrImpl::remoteLoginAddress(const std::string& base, const LoginSSORespInfo& cookie,
                                                const std::wstring& redirect) {
  for (wchar_t c : redirect) {
    // Quotes and control characters are refused rather than encoded. The empty string is a clear
    // sign of refusal, since a finished address holds at least the fixed text below.
    if (c == L'"' || c == L'\'' || c < 0x20 || c == 0x7F) return std::string();
  }
  // Each text value is encoded on its own, so that an "&" or "=" inside a cookie is not taken for
  // a separator. `base` must already end in a slash, because "remotelogin" is appended directly.
  return base + "remotelogin?name=" + encodeUrlComponent(cookie.name) + "&value=" + encodeUrlComponent(cookie.value) +
         "&path=" + encodeUrlComponent(cookie.path) + "&domain=" + encodeUrlComponent(cookie.domain) +
         "&secure=" + (cookie.secure ? "true" : "false") + "&redirect=" + encodeUrlComponent(redirect);
}

void UserInfoMgrImpl::remoteLogin(const std::wstring& redirect) {
  std::wstring server = configure().serverUrl;
  // Cuts the last six characters off the configured address, so 30 characters become 24. A shorter
  // address is left whole, which also keeps the unsigned subtraction from wrapping.
  if (server.size() >= 6) server.resize(server.size() - 6);
  LoginSSORespInfo cookie;
  ssoLogin(cookie);
  const std::string address = remoteLoginAddress(Utility::wideToUtf8(server), cookie, redirect);
  if (address.empty()) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "the redirect address holds a quote or a control character.");
    return;
  }
  const platform::DWORD opened = platform::shellOpen(address);
  if (opened != 0) VD_LOG(LEVEL_ERROR, static_cast<int>(opened), "failed to open the web client.");
}

// Takes loginMutex_ so that it cannot fall into the middle of a login made through authen or
// domainAuthenEx. The ids and token held in this object are not cleared.
int UserInfoMgrImpl::logout() {
  locking::MutexLock login(loginMutex_);
  userinfo::BorrowedClient client(network_);
  if (!client) return RC_INVALID_PARAM;
  const int result = client->logout();
  if (result != 0) VD_LOG(LEVEL_ERROR, result, "login out failed.");
  return result;
}

// ---------------------------------------------------------------------------
// The accepted reply

int UserInfoMgrImpl::parseAuthenRsp(LoginRespInfo& reply) {
  // Checked before anything is changed, so a reply without tokens leaves credentials, fields,
  // context and configuration untouched.
  if (reply.token.empty() || reply.refreshToken.empty()) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "authen failed, invalid userId or token.");
    return RC_INVALID_PARAM;
  }
  // The credentials are replaced first because getCurUserInfo and the declaration query below send
  // further requests. Both tokens get the same lifetime, by whole-number division: a timeout of
  // 3600 gives 60, and one below 60 gives 0.
  if (credentials_ != nullptr) {
    TOKEN access;
    access.token = reply.token;
    access.lifetime = reply.timeout / 60;
    credentials_->setToken(access);
    TOKEN refresh;
    refresh.token = reply.refreshToken;
    refresh.lifetime = reply.timeout / 60;
    credentials_->setRefreshToken(refresh);
  }
  int64_t userId;
  {
    locking::MutexLock guard(mutex_);
    cloudUserId_ = reply.cloudUserId;
    userId_ = reply.userId;
    enterpriseId_ = reply.enterpriseId;
    accountId_ = reply.accountId;
    token_ = reply.token;
    userId = userId_;
  }

  StorageUserInfo storage;
  // Runs outside mutex_, hence the local copy of the id. A failure is logged there and does not
  // fail the login.
  getCurUserInfo(userId, storage);
  {
    locking::MutexLock guard(mutex_);
    name_ = Utility::utf8ToWide(storage.name);
  }

  // The accepted login turns the context into this user's own space. The destructor later tests
  // this type to decide whether to log out.
  context_->setContextId(reply.cloudUserId);
  context_->setParentId(0);
  context_->setType(UserContext_OwnSpace);
  context_->setName(std::wstring());

  std::wstring userName;
  std::wstring hostName;
  {
    locking::MutexLock guard(mutex_);
    role_ = Utility::utf8ToWide(reply.role);
    userName = userName_;
    hostName = hostName_;
  }

  if (ConfigureMgr* configureMgr = configureMgr_) {
    // The order matters: choose the user, load that user's settings, then lay the values of this
    // login over them. Loading later could replace the new values, and the merge below needs the
    // loaded speedLimit.
    configureMgr->setUser(reply.cloudUserId, reply.cloudUserId);
    configureMgr->load();
    SpeedLimitInfo server;
    // The reply's rates are scaled by 1024, so 2 becomes 2048. One positive rate is enough to
    // enable the server's limits.
    server.maxUploadSpeed = reply.uploadQos * 1024;
    server.maxDownloadSpeed = reply.downloadQos * 1024;
    server.enabled = reply.uploadQos > 0 || reply.downloadQos > 0;
    configureMgr->updateConfigure([&](Configure& c) {
      c.userName = userName;
      c.deviceName = hostName;
      // The server's limits and the merged result go into separate blocks, which leaves the user's
      // own speedLimit unchanged for the next merge.
      c.limitBlock2 = server;
      c.limitBlock3 = mergeSpeedLimits(c.speedLimit, server);
    });
  }
  {
    locking::MutexLock guard(mutex_);
    lastAccessTerminal_ = reply.lastAccessTerminal;
  }
  if (ConfigureMgr* configureMgr = configureMgr_) configureMgr->save();

  // An optional step: if no client is available or the query fails, declaration_ keeps its former
  // value and the login goes on.
  if (reply.declarationInfo.needDeclaration) {
    DeclarationInfo declaration;
    int result = RC_INVALID_PARAM;
    {
      userinfo::BorrowedClient client(network_);
      if (client) result = client->getDeclaration("pc", declaration);
    }
    if (result == 0) {
      // Set by hand because `declaration` was filled by the separate query, while the need for it
      // was stated in the login reply.
      declaration.needDeclaration = true;
      locking::MutexLock guard(mutex_);
      declaration_ = declaration;
    }
  }

  // By now tokens, context and configuration are in place, but networkType_, loginReply_ and the
  // shared record still hold what they held before. Steps added below this return are skipped for
  // such users.
  if (reply.needChangePassword) {
    VD_LOG(LEVEL_EVENT, RC_MUST_CHANGE_PASSWORD, "user should change the password.");
    return RC_MUST_CHANGE_PASSWORD;
  }

  {
    locking::MutexLock guard(mutex_);
    networkType_ = reply.networkType;
    loginReply_ = reply;
  }
  VD_LOG(LEVEL_EVENT, RC_OK, "authenRsp.networkType: %d.", reply.networkType);
  writeLoginRecord(reply);
  return 0;
}

void UserInfoMgrImpl::writeLoginRecord(const LoginRespInfo& reply) {
  // Zeroed first, so that short texts end in zeros and the gaps between fields hold no leftovers.
  // The size must be at least 553 bytes, since the last flag sits at offset 552.
  unsigned char record[Utility::kShareMemRecordSize] = {0};
  putLittleEndian<int32_t>(record + kRecordTimeout, reply.timeout);
  putLittleEndian<int64_t>(record + kRecordUserId, reply.userId);
  putLittleEndian<int64_t>(record + kRecordCloudUserId, reply.cloudUserId);
  putLittleEndian<int64_t>(record + kRecordUploadQos, reply.uploadQos);
  putLittleEndian<int64_t>(record + kRecordDownloadQos, reply.downloadQos);
  putText(record + kRecordAccessToken, kRecordTokenSize, reply.token);
  putText(record + kRecordRefreshToken, kRecordTokenSize, reply.refreshToken);
  putText(record + kRecordLoginName, kRecordLoginNameSize, reply.loginName);
  record[kRecordIsInArea] = reply.isInArea ? 1 : 0;
  if (!Utility::writeShareMemory(record)) {
    VD_LOG(LEVEL_ERROR, static_cast<int>(platform::GetLastError()), "authenRsp write share memcpy failed: %d",
           static_cast<int>(platform::GetLastError()));
  }
}
