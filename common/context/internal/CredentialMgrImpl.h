#pragma once
// The credential manager: the access and refresh tokens of the login, their
// renewal five minutes before the access token expires, the token file and
// the shared login record. Any thread of the context reads and stores the
// tokens; the renewal runs on the thread that asks for it (the scheduler's).
#include <cstdint>
#include <functional>
#include <string>

#include "common/context/Inspect.h"
#include "foundation/ThreadAnnotations.h"
#include "common/context/CredentialMgr.h"

struct LoginRespInfo;

class ConfigureMgr;
class NotifyMgr;

class CredentialMgrImpl : public CredentialMgr {
 public:
  // Tokens are renewed this long before they expire.
  static constexpr int64_t kRefreshMarginMs = 300000;
  // The token file's reader takes files shorter than this.
  static constexpr size_t kTokenFileLimit = 1024;

  // The repeated login with the stored password, made by the context's
  // user-information manager: false when the context has none, else true
  // with the login's result in `result`. The user-information manager uses
  // this one and is built after it, so the assembly hands over this call
  // instead of the manager.
  using Relogin = std::function<bool(int& result)>;

  // `configure` and `notify` are the configuration and the notification
  // manager of the context (not owned; they outlive this manager; either may
  // be null). Without `relogin` a refused refresh stays refused.
  CredentialMgrImpl(ConfigureMgr* configure, NotifyMgr* notify, Relogin relogin);
  ~CredentialMgrImpl() override;

  TOKEN getToken() override EXCLUDES(mutex_);
  TOKEN getRefreshToken() override EXCLUDES(mutex_);
  int setToken(const TOKEN& token) override EXCLUDES(mutex_);
  int setRefreshToken(const TOKEN& token) override EXCLUDES(mutex_);
  int updateCredentialInfo() override EXCLUDES(mutex_);

  // True once the stored password was refused: automatic logins stay off
  // until a login stores a new token.
  VD_INSPECTOR bool reloginBlocked() EXCLUDES(mutex_) {
    locking::MutexLock guard(mutex_);
    return reloginBlocked_;
  }

  // The bytes of the token file for a token and its issue tick: the cipher
  // of the token under `key`, CR LF, the tick (4 bytes, little-endian).
  // Empty when the token cannot be enciphered.
  static std::string tokenFileBytes(const std::string& token, uint32_t issueTick, const std::string& key);

 private:
  // Writes "tkinfo.dat" in the program folder (mode 0600).
  void writeTokenFile(const TOKEN& token) REQUIRES(mutex_);
  // Patches the token fields of the shared login record.
  void patchShareMemory(const LoginRespInfo& reply) REQUIRES(mutex_);
  // Handles a refused refresh: the repeated login, unless the stored
  // password was refused before.
  int reloginAfterRefusal(int refreshResult) EXCLUDES(mutex_);

  ConfigureMgr* const configure_;
  NotifyMgr* const notify_;
  const Relogin relogin_;
  locking::Mutex mutex_;
  TOKEN accessToken_ GUARDED_BY(mutex_);
  TOKEN refreshToken_ GUARDED_BY(mutex_);
  // Monotonic 64-bit ticks at which each token was stored: the due time is
  // computed from these, never from the 32-bit issue tick, which wraps.
  uint64_t accessStamp_ GUARDED_BY(mutex_) = 0;
  uint64_t refreshStamp_ GUARDED_BY(mutex_) = 0;
  bool reloginBlocked_ GUARDED_BY(mutex_) = false;
};
