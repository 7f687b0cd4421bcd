/*
 * Handles login, logout and the automatic login at start for the UI's Thrift service. Every login
 * follows one path: end the present session, create a context, authenticate, start the proxy, then
 * let finishLogin start the engine and the managers. The context pointer lives in session_, which
 * the call guard shares; logins and logouts change it under the exclusive session lock. The
 * auto-login thread uses the same public login methods as the UI, so a login has to stop that
 * thread before it takes the lock.
 */
#include "transboost/VendrelTransThriftService.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context/ConfigureMgr.h"
#include "common/context/CredentialMgr.h"
#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "common/context/WorkModeMgr.h"
#include "common/resources/LocalEditMgr.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "extensions/backup/BackupAllMgr.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "messageproxy/MessageProxy.h"
#include "platform/Clock.h"
#include "platform/DriveCheck.h"
#include "transboost/ConsolePrintf.h"
#include "transboost/LogExport.h"
#include "transboost/LoginFiles.h"
#include "transboost/ServerSetting.h"
#include "transboost/ServiceTrace.h"
#include "rpchelpers/ServiceUtility.h"

namespace {

const char* const kLogCategory = "VendrelThransService";

// The id with which a login creates its user context.
constexpr int64_t kLoginContextId = -1000;

// Logs why a login in the new `context` cannot reach a server, when its
// configuration names none (the login then fails like a refused one).
void logMissingServer(const char* function, UserContext* context) {
  ConfigureMgr* configureMgr = context != nullptr ? context->getConfigureMgr() : nullptr;
  if (configureMgr == nullptr) return;
  const Configure configure = configureMgr->getConfigureCopy();
  const std::string reason = transboost::missingServerReason(configure.serverUrl, configure.appConfigPath);
  if (!reason.empty()) VD_LOG_AS(function, LEVEL_ERROR, RC_CONFIG_MISSING, "no server to log in to: %s", reason.c_str());
}

// Starts the program's log and reports there each drive of the drive table
// that cannot be used; when the log cannot start (its folder lies on C:),
// that and the drive problems go to standard error instead.
void startLogReportingDrives() {
  static const char kFunction[] = "VendrelTransThriftService::VendrelTransThriftService";
  // Collected before the log is opened, because both outcomes below report the same list.
  const std::vector<std::string> problems = platform::driveTableProblems();
  if (InitModuleLog(L"VendrelTransBoost.log") == 0) {
    for (const std::string& problem : problems)
      VD_LOG_AS(kFunction, LEVEL_ERROR, RC_CONFIG_MISSING, "%s", problem.c_str());
    return;
  }
  const std::string folder = Utility::wideToUtf8(Utility::getAppDataDirectory() + L"\\Vendrel\\Log\\");
  std::fprintf(stderr, "VendrelTransBoost: the log cannot be started in %s; nothing is logged.\n", folder.c_str());
  for (const std::string& problem : problems) std::fprintf(stderr, "VendrelTransBoost: %s\n", problem.c_str());
  std::fflush(stderr);
}

}  // namespace

VendrelTransThriftService::VendrelTransThriftService()
    : session_(std::make_shared<LoginSession>()), callGuard_(std::make_shared<SessionCallGuard>(session_)) {
  // Comes first because the server setting below is reported through this log.
  startLogReportingDrives();
  {
    const transboost::ServerSetting server = transboost::readServerSetting();
    VD_LOG_AS("VendrelTransThriftService::VendrelTransThriftService", server.url.empty() ? LEVEL_ERROR : LEVEL_EVENT,
              server.url.empty() ? RC_CONFIG_MISSING : RC_OK, "%s", transboost::describeServerSetting(server).c_str());
    const std::string caProblem = transboost::describeMissingCaFile(server);
    if (!caProblem.empty()) {
      VD_LOG_AS("VendrelTransThriftService::VendrelTransThriftService", LEVEL_ERROR, RC_CONFIG_MISSING, "%s",
                caProblem.c_str());
    }
  }
  // Started last: the thread may log in at once and needs the session and the log in place.
  autoLogin_.start([this] { autologinthread(); });
}

VendrelTransThriftService::~VendrelTransThriftService() {
  CLogAssist::UnInitFileLog();
  // Must precede the final Logout; otherwise the thread could log in again after it.
  stopAutoLogin();
  // Background threads end before the logout takes their user away.
  {
    locking::MutexLock lock(deletionThreadsLock_);
    for (DeletionThread& deletion : deletionThreads_) {
      if (deletion.thread.joinable()) {
        // The interrupt ends a thread's wait at its next interruption point, and the join then
        // waits until it has really finished. The lock is held meanwhile, so a deletion thread
        // must not need it in order to end.
        deletion.thread.interrupt();
        deletion.thread.join();
      }
    }
    deletionThreads_.clear();
  }
  Logout();
}

std::shared_ptr<apache::thrift::TProcessorEventHandler> VendrelTransThriftService::callGuard() const {
  return callGuard_;
}

// ---------------------------------------------------------------------------
// The auto-login thread

void VendrelTransThriftService::stopAutoLogin() {
  // LoginEx and Login also run on the worker itself, called from autologinthread; there a stop
  // would make the thread wait for its own end.
  if (autoLogin_.onWorker()) return;
  // Lets one caller at a time stop and join the worker, as several logins can arrive together.
  locking::MutexLock join(autoLoginJoinLock_);
  autoLogin_.stop();
}

// Tries the saved account first and turns to the saved login information with its token only when
// no account can be read. The files are read anew on each attempt, and the first successful login
// ends the loop.
void VendrelTransThriftService::autologinthread() {
  ConsolePrintf("auto login start!\r\n");
  try {
    for (int attempt = 1; attempt <= kAutoLoginAttempts; ++attempt) {
      autoLogin_.checkpoint();
      std::string account;
      std::string password;
      std::string info;
      std::string savedToken;
      uint32_t savedTick = 0;
      if (LoginFiles::readAccountFile(account, password)) {
        const int32_t result = LoginEx(account, password, 0, true);
        ConsolePrintf("auto login error=%d!\r\n", result);
        if (result == 0) {
          ConsolePrintf("auto login OK!\r\n");
          break;
        }
      } else if (LoginFiles::readLoginInfoFile(info) == 0 && LoginFiles::readTokenFile(savedToken, savedTick) == 0) {
        // The token was read into savedToken beforehand, which matters because Login overwrites
        // the token file with the token of the new login.
        const int32_t result = Login(info);
        if (result != 0) {
          ConsolePrintf("auto loginex failed error=%d", result);
        } else {
          // The token of the saved file replaces the one of the login
          // information, as long as the user is still logged in.
          boost::shared_lock<boost::shared_mutex> guard(session_->lock);
          // Login has released its exclusive lock by now, so a logout may have come in between;
          // the context is therefore read again under the shared lock and may be null.
          if (UserContext* context = session_->context) {
            if (CredentialMgr* credentialMgr = context->getCredentialMgr()) {
              const TOKEN current = credentialMgr->getToken();
              TOKEN restored;
              // Only the token text comes from the file, while the lifetime is that of the fresh
              // login. An empty saved text keeps the current token.
              restored.token = savedToken.empty() ? current.token : savedToken;
              restored.lifetime = current.lifetime;
              credentialMgr->setToken(restored);
            }
          }
          ConsolePrintf("auto loginex OK!\r\n");
          break;
        }
      } else if (attempt == 1) {
        // Why nothing is logged in at start (a file that exists but cannot
        // be used has said why already).
        VD_LOG_AS("VendrelTransThriftService::autologinthread", LEVEL_EVENT, RC_OK,
                  "no auto-login: no usable saved account (%s) and no usable saved token (%s, %s)",
                  Utility::wideToUtf8(LoginFiles::accountFilePath()).c_str(),
                  Utility::wideToUtf8(LoginFiles::loginInfoFilePath()).c_str(),
                  Utility::wideToUtf8(LoginFiles::tokenFilePath()).c_str());
      }
      // No wait follows the last attempt, so three attempts, for example, would have two waits
      // between them.
      if (attempt == kAutoLoginAttempts) break;
      autoLogin_.sleep(kAutoLoginWaitMs);
    }
  } catch (...) {
    // An interruption by stopAutoLogin arrives here as an exception. Catching everything also
    // keeps a failure in an attempt from leaving the thread function, which would end the process.
    ConsolePrintf("autologinthread interrupt!\r\n ");
  }
  ConsolePrintf("auto login exit!\r\n");
}

// ---------------------------------------------------------------------------
// Login and logout

int VendrelTransThriftService::startProxy() { return startService(); }

int VendrelTransThriftService::stopProxy() { return stopService(); }

// Undoes a login that failed after its context was created; the caller holds the session lock
// exclusively. proxyStarted is true only once startProxy has succeeded. The session pointer is
// cleared because the context goes away with its manager. Unlike logoutLocked, this leaves the
// saved login files alone.
void VendrelTransThriftService::releaseFailedLogin(bool proxyStarted) {
  if (proxyStarted) stopProxy();
  UserContextMgr::releaseInstance();
  session_->context = nullptr;
}

// Last stage of all three logins. It expects the exclusive session lock, a context in the session
// and a running proxy. When the engine fails to start, it takes everything back itself, proxy
// included, so callers only pass the result on.
int VendrelTransThriftService::finishLogin(const char* function) {
  UserContext* context = session_->context;
  if (AsyncTaskMgr* engine = context->getAsyncTaskMgr()) {
    const int result = engine->init();
    if (result != 0) {
      VD_LOG_AS(function, LEVEL_ERROR, result, "transfer engine failed to start.");
      releaseFailedLogin(true);
      return result;
    }
  } else {
    // A missing engine does not fail the login; upload and download requests with items then
    // answer -1.
    VD_LOG_AS(function, LEVEL_WARNING, RC_NO_MEMORY, "transfer engine not available.");
  }
  if (WorkModeMgr* workModeMgr = context->getWorkmodeMgr()) {
    const int online = WorkMode_Online;
    workModeMgr->setWorkMode(online);
  }
  LocalEditMgr::GetInstance(context)->start();
  {
    locking::ReaderLock usingBackup(BackupAllMgr::usersLock());
    // Called for its effect alone; releaseBackupMgr in logoutLocked is the counterpart. The reader
    // lock keeps that release out while the manager is in use here.
    backupMgr();
  }
  return 0;
}

int32_t VendrelTransThriftService::LoginEx(const std::string& account, const std::string& password, const int32_t mode,
                                           const bool /*reserved*/) {
  // Must happen before the session lock is taken: the worker may be waiting for that same lock
  // inside its own login, and joining it while holding the lock would block both for good.
  stopAutoLogin();
  ConsolePrintf("LoginEx Begin!username:%s mode:%d \r\n", account.c_str(), mode);
  boost::unique_lock<boost::shared_mutex> guard(session_->lock);
  const std::wstring userName = Utility::utf8ToWide(account);
  if (UserContext* current = session_->context) {
    // An empty account matches no one (a token login keeps no user name).
    UserInfoMgr* userInfoMgr = current->getUserInfoMgr();
    // A repeated login under the same name keeps the running session with its transfers; any other
    // name ends it first.
    if (!userName.empty() && userInfoMgr != nullptr && userInfoMgr->getUserName() == userName) return 0;
    // Logout would take the session lock a second time and block on itself, hence the variant for
    // callers that already hold it.
    logoutLocked();
  }
  UserContext* context = UserContextMgr::getInstance()->createUserContext(kLoginContextId);
  session_->context = context;
  logMissingServer("VendrelTransThriftService::LoginEx", context);
  UserInfoMgr* userInfoMgr = context != nullptr ? context->getUserInfoMgr() : nullptr;
  int result = userInfoMgr != nullptr ? userInfoMgr->authen(userName, Utility::utf8ToWide(password), mode != 0)
                                      : RC_INVALID_PARAM;
  if (result != 0) {
    releaseFailedLogin(false);
    ConsolePrintf("LoginEx End! ret %d!username:%s\r\n", 1, account.c_str());
    // Whatever code the authentication gave, the caller gets 1, whereas Login and LoginDomain
    // return the code itself.
    return 1;
  }
  // Written only after the server has accepted the pair, so a refused password does not replace
  // the one saved for the auto-login.
  LoginFiles::writeAccountFile(account, password);
  result = startProxy();
  if (result != 0) {
    VD_LOG_AS("VendrelTransThriftService::LoginEx", LEVEL_ERROR, result, "startService fail");
    // False because the proxy never came up; the context is all there is to release.
    releaseFailedLogin(false);
    return result;
  }
  result = finishLogin("VendrelTransThriftService::LoginEx");
  // finishLogin has already released the session at this point, so a second cleanup would be wrong
  // here.
  if (result != 0) return result;
  ConsolePrintf("LoginEx End! ret %d!username:%s\r\n", 0, account.c_str());
  return 0;
}

// Logs in with a login information text instead of a name and password. There is no name to
// compare, so a present session is always ended, even one of the same user.
int32_t VendrelTransThriftService::Login(const std::string& loginInfo) {
  transboost::TraceObject trace(kLogCategory, "VendrelTransThriftService::Login!");
  stopAutoLogin();
  ConsolePrintf("Login Begin! %d!\r\n", static_cast<int>(loginInfo.size()));
  boost::unique_lock<boost::shared_mutex> guard(session_->lock);
  if (session_->context != nullptr) logoutLocked();
  UserContext* context = UserContextMgr::getInstance()->createUserContext(kLoginContextId);
  session_->context = context;
  logMissingServer("VendrelTransThriftService::Login", context);
  UserInfoMgr* userInfoMgr = context != nullptr ? context->getUserInfoMgr() : nullptr;
  // A missing context or user info manager becomes an error code here, so past the check below
  // both pointers can be used without another test.
  int result = userInfoMgr != nullptr ? userInfoMgr->loginEx(Utility::utf8ToWide(loginInfo)) : RC_INVALID_PARAM;
  if (result != 0) {
    releaseFailedLogin(false);
    ConsolePrintf("Login End! ret %d!\r\n", result);
    return result;
  }
  // Saves what the manager holds after the login, not the text passed in. This has to come after
  // logoutLocked above, which deletes the token files of the previous session.
  LoginFiles::writeLoginInfoFile(userInfoMgr->getCredentialInfo());
  if (CredentialMgr* credentialMgr = context->getCredentialMgr()) {
    const TOKEN token = credentialMgr->getToken();
    // Together with the login information this forms the pair that autologinthread needs when no
    // account file can be read.
    LoginFiles::writeTokenFile(token.token, token.issueTick);
  }
  result = startProxy();
  if (result != 0) {
    releaseFailedLogin(false);
    return result;
  }
  result = finishLogin("VendrelTransThriftService::Login");
  if (result != 0) {
    ConsolePrintf("Login End! ret %d!\r\n", result);
    return result;
  }
  VD_LOG_AS("VendrelTransThriftService::Login", LEVEL_TRACE, 0, "usevirtualdisk is %s",
            userInfoMgr->getUseVirtualDisk() ? "true" : "false");
  ConsolePrintf("Login End! ret %d!\r\n", 0);
  return 0;
}

// Follows the same stages as the other logins but writes neither an account nor a token file, so
// it leaves nothing new for an automatic login.
int32_t VendrelTransThriftService::LoginDomain(const std::string& account, const bool /*reserved*/) {
  transboost::TraceObject trace(kLogCategory, "VendrelTransThriftService::Logindomain!%s");
  boost::unique_lock<boost::shared_mutex> guard(session_->lock);
  if (session_->context != nullptr) logoutLocked();
  UserContext* context = UserContextMgr::getInstance()->createUserContext(kLoginContextId);
  session_->context = context;
  logMissingServer("VendrelTransThriftService::LoginDomain", context);
  UserInfoMgr* userInfoMgr = context != nullptr ? context->getUserInfoMgr() : nullptr;
  int result = userInfoMgr != nullptr ? userInfoMgr->domainAuthenEx(Utility::utf8ToWide(account)) : RC_INVALID_PARAM;
  if (result != 0) {
    releaseFailedLogin(false);
    return result;
  }
  result = startProxy();
  if (result != 0) {
    releaseFailedLogin(false);
    return result;
  }
  return finishLogin("VendrelTransThriftService::LoginDomain");
}

int32_t VendrelTransThriftService::Logout() {
  transboost::TraceObject trace(kLogCategory, "VendrelTransThriftService::Logout!");
  boost::unique_lock<boost::shared_mutex> guard(session_->lock);
  return logoutLocked();
}

// The caller holds the session lock exclusively. The order runs from users to what they use:
// proxy, local edit, backup and engine are shut down while the context still exists, and only then
// is the context released. Without a session it returns 0 and touches nothing.
int32_t VendrelTransThriftService::logoutLocked() {
  UserContext* context = session_->context;
  if (context == nullptr) return 0;
  UserInfoMgr* userInfoMgr = context->getUserInfoMgr();
  // Copied now because the user info manager belongs to the context released below.
  const std::string userName = userInfoMgr != nullptr ? Utility::wideToAnsi(userInfoMgr->getUserName()) : std::string();
  VD_LOG_AS("VendrelTransThriftService::Logout", LEVEL_TRACE, 0, "Logout!username:%s", userName.c_str());
  ConsolePrintf("Logout!username:%s\r\n", userName.c_str());
  stopProxy();
  LocalEditMgr::UnInstance();
  {
    // Not while the shell proxy still uses it.
    locking::WriterLock releasing(BackupAllMgr::usersLock());
    releaseBackupMgr();  // its threads must not outlive the user's context
  }
  // The engine is reached through the context, so it has to be shut down before the context
  // manager goes.
  if (AsyncTaskMgr* engine = context->getAsyncTaskMgr()) engine->uninit();
  UserContextMgr::releaseInstance();
  session_->context = nullptr;
  // Reached only when a user was logged in; the early return above leaves saved files as they are.
  LoginFiles::deleteTokenFiles();
  return 0;
}


int32_t VendrelTransThriftService::ExportLog(const std::string& targetPath) { return exportLogs(targetPath); }

int32_t VendrelTransThriftService::ReportLog() { return 0; }


int32_t VendrelTransThriftService::ClientDownload() { return clientDownload_.start(currentContext()); }

// Thrift hands a string result back through this reference. The size comes from a static function,
// so neither a login nor the clientDownload_ object is consulted.
void VendrelTransThriftService::GetDownloadSize(std::string& _return) {
  _return = ClientInstallerDownload::downloadedSize();
}


// Takes the context of the moment, which need not be the one ClientDownload started with if a
// login or logout came in between.
int VendrelTransThriftService::checkdownloadclient() { return clientDownload_.check(currentContext()); }
