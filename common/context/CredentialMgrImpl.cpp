// The credential manager and the token refresh.
#include "common/context/internal/CredentialMgrImpl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/context/ConfigureMgr.h"
#include "common/context/ContextAssembly.h"
#include "common/context/NotifyMgr.h"
#include "common/context/UserContext.h"
#include "foundation/Aes.h"
#include "foundation/LogAssist.h"
#include "foundation/ProgramSettings.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/JsonParser.h"
#include "net/rest/RestClient.h"
#include "platform/Clock.h"
#include "platform/OwnerOnlyFile.h"

namespace {

const char* const kLogCategory = "CredentialMgr";
const char* const kFunction = "CredentialMgrImpl::updateCredentialInfo";

// Offsets of the shared login record that a refresh rewrites.
constexpr size_t kRecordTimeout = 0;
constexpr size_t kRecordAccessToken = 40;
constexpr size_t kRecordRefreshToken = 168;
constexpr size_t kRecordTokenSize = 128;
constexpr size_t kRecordIsInArea = 552;

// Results of a repeated login that mean the server refused the stored
// credentials (as opposed to a network or server failure): trying them again
// every minute would only lock the account.
bool isCredentialRefusal(int code) {
  switch (code) {
    case RC_INVALID_PARAM:  // no stored name or password, or no usable reply
    case RC_HTTP_UNAUTHORIZED:
    case RC_HTTP_FORBIDDEN:
    case -1006:  // SecurityMatrixForbidden
    case -1021:  // ClientUnauthorized
    case -1022:  // IPUnauthorized
    case -1024:  // PasswordError
    case -1025:  // UseEmailLogin
      return true;
    default:
      return false;
  }
}

// Whether a refresh reply carries what the refresh stores: both tokens and a
// positive lifetime.
bool isUsableRefresh(const LoginRespInfo& reply) {
  return !reply.token.empty() && !reply.refreshToken.empty() && reply.timeout > 0;
}

}  // namespace

// Builds the manager with the context's managers that it uses; the
// context's accessor builds its own through this.
CredentialMgr* CredentialMgr::create(UserContext* context) {
  if (context == nullptr) return new CredentialMgrImpl(nullptr, nullptr, nullptr);
  return contextAssembly().makeCredentialMgr(*context).manager;
}

CredentialMgrImpl::CredentialMgrImpl(ConfigureMgr* configure, NotifyMgr* notify, Relogin relogin)
    : configure_(configure), notify_(notify), relogin_(std::move(relogin)) {}

CredentialMgrImpl::~CredentialMgrImpl() = default;

TOKEN CredentialMgrImpl::getToken() {
  locking::MutexLock guard(mutex_);
  return accessToken_;
}

TOKEN CredentialMgrImpl::getRefreshToken() {
  locking::MutexLock guard(mutex_);
  return refreshToken_;
}

int CredentialMgrImpl::setToken(const TOKEN& token) {
  const uint64_t now = platform::currentClock().tickMs();
  locking::MutexLock guard(mutex_);
  accessToken_.token = token.token;
  accessToken_.lifetime = token.lifetime;
  accessToken_.issueTick = static_cast<uint32_t>(now);
  accessStamp_ = now;
  // A login stored a new token: the stored password may be tried again.
  reloginBlocked_ = false;
  return 0;
}

int CredentialMgrImpl::setRefreshToken(const TOKEN& token) {
  const uint64_t now = platform::currentClock().tickMs();
  locking::MutexLock guard(mutex_);
  refreshToken_.token = token.token;
  refreshToken_.lifetime = token.lifetime;
  refreshToken_.issueTick = static_cast<uint32_t>(now);
  refreshStamp_ = now;
  return 0;
}

int CredentialMgrImpl::updateCredentialInfo() {
  TOKEN refresh;
  {
    locking::MutexLock guard(mutex_);
    // Before the first login there is nothing to renew.
    if (accessToken_.token.empty() && refreshToken_.token.empty()) return 0;
    const int64_t now = static_cast<int64_t>(platform::currentClock().tickMs());
    const int64_t due =
        static_cast<int64_t>(accessStamp_) + static_cast<int64_t>(accessToken_.lifetime) * 60000 - kRefreshMarginMs;
    if (now < due) return 0;
    VD_LOG_AS(kFunction, LEVEL_TRACE, RC_OK, "start refresh token.");
    refresh = refreshToken_;
  }

  Configure configure;
  if (configure_ != nullptr) configure = configure_->getConfigureCopy();
  LoginRespInfo reply;
  int result;
  {
    RestClient client(refresh, configure);
    result = client.refreshToken(reply);
  }
  // The reader answers 0 for any reply; one that carries no usable token
  // pair is a refused refresh, and the tokens in use stay as they are.
  if (result == 0 && !isUsableRefresh(reply)) {
    VD_LOG_AS(kFunction, LEVEL_ERROR, RC_REPLY_MEMBER_MISSING,
              "the refresh reply holds no token pair with a lifetime (token: %d, refresh token: %d, timeout: %d).",
              reply.token.empty() ? 0 : 1, reply.refreshToken.empty() ? 0 : 1, reply.timeout);
    result = RC_REPLY_MEMBER_MISSING;
  }
  if (result != 0) return reloginAfterRefusal(result);

  VD_LOG_AS(kFunction, LEVEL_TRACE, RC_OK, "success refresh token.");
  const uint64_t now = platform::currentClock().tickMs();
  locking::MutexLock guard(mutex_);
  accessToken_.lifetime = reply.timeout / 60;
  accessToken_.token = reply.token;
  accessToken_.issueTick = static_cast<uint32_t>(now);
  accessStamp_ = now;
  refreshToken_.lifetime = reply.timeout / 60;
  refreshToken_.token = reply.refreshToken;
  refreshToken_.issueTick = static_cast<uint32_t>(now);
  refreshStamp_ = now;
  writeTokenFile(accessToken_);
  patchShareMemory(reply);
  return 0;
}

int CredentialMgrImpl::reloginAfterRefusal(int refreshResult) {
  VD_LOG_AS(kFunction, LEVEL_ERROR, refreshResult, "refresh token failed, try to relogin.");
  {
    locking::MutexLock guard(mutex_);
    if (reloginBlocked_) {
      VD_LOG_AS(kFunction, LEVEL_WARNING, refreshResult,
                "the stored password was refused before; no automatic login until the next login.");
      return refreshResult;
    }
  }
  int result = refreshResult;
  if (!relogin_ || !relogin_(result)) return refreshResult;
  if (result != 0 && isCredentialRefusal(result)) {
    {
      locking::MutexLock guard(mutex_);
      reloginBlocked_ = true;
    }
    VD_LOG_AS(kFunction, LEVEL_ERROR, result, "relogin refused; automatic logins stop until the next login.");
    if (notify_ != nullptr) {
      notify_->notify(NOTIFY_PARAM(NOTIFY_CREDENTIAL_REFUSED, std::to_wstring(result), L"", L"", L"", L"", L"", L""));
    }
  }
  return result;
}

std::string CredentialMgrImpl::tokenFileBytes(const std::string& token, uint32_t issueTick, const std::string& key) {
  CAes aes(key);
  unsigned char* cipher = nullptr;
  int cipherLen = 0;
  if (aes.Encrypt(&cipher, &cipherLen, reinterpret_cast<const unsigned char*>(token.data()),
                  static_cast<int>(token.size())) != 0 ||
      cipher == nullptr) {
    return std::string();
  }
  std::string bytes(reinterpret_cast<const char*>(cipher), static_cast<size_t>(cipherLen));
  std::free(cipher);
  bytes += "\r\n";
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((issueTick >> (8 * i)) & 0xFF));
  return bytes;
}

void CredentialMgrImpl::writeTokenFile(const TOKEN& token) {
  std::wstring key;
  if (!Utility::readProgramSetting(L"Security", L"TokenFileKey", key)) return;
  const std::string bytes = tokenFileBytes(token.token, token.issueTick, Utility::wideToAnsi(key));
  if (bytes.empty()) return;
  if (bytes.size() >= kTokenFileLimit) {
    // Its reader would refuse the file; an unreadable file helps no one.
    VD_LOG_AS(kFunction, LEVEL_ERROR, RC_INVALID_PARAM, "token too long for the token file: %zu bytes.", bytes.size());
    return;
  }
  const std::wstring path = Utility::getModuleDirectory() + L"tkinfo.dat";
  FILE* file = platform::openOwnerOnlyFileW(path, "wb+");
  if (file == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fflush(file);
  std::fclose(file);
}

void CredentialMgrImpl::patchShareMemory(const LoginRespInfo& reply) {
  unsigned char record[Utility::kShareMemRecordSize] = {0};
  if (!Utility::readShareMemory(record)) {
    VD_LOG_AS(kFunction, LEVEL_TRACE, RC_OK, "authenRsp read share memcpy failed: %d", 0);
    return;
  }
  const int32_t timeout = reply.timeout;
  for (int i = 0; i < 4; ++i) record[kRecordTimeout + i] = static_cast<unsigned char>((timeout >> (8 * i)) & 0xFF);
  record[kRecordIsInArea] = reply.isInArea ? 1 : 0;
  std::memset(record + kRecordAccessToken, 0, kRecordTokenSize);
  std::memset(record + kRecordRefreshToken, 0, kRecordTokenSize);
  std::memcpy(record + kRecordAccessToken, reply.token.data(), std::min(reply.token.size(), kRecordTokenSize));
  std::memcpy(record + kRecordRefreshToken, reply.refreshToken.data(),
              std::min(reply.refreshToken.size(), kRecordTokenSize));
  if (!Utility::writeShareMemory(record)) {
    VD_LOG_AS(kFunction, LEVEL_TRACE, RC_OK, "authenRsp write share memcpy failed: %d", 0);
  }
}
