#pragma once
// The user-information manager: the logins of the account (password and
// verification code, saved reply, domain, single sign-on, QR code), the
// processing of an accepted login reply, the shared login record, the device
// description and the account's queries.
//
// Two locks: `loginMutex_` keeps the logins and the REST logout from running
// at the same time; `mutex_` guards the fields and is only ever held around
// them, never across a request, so the accessors that the RPC services call
// on every request never wait for the network. Any thread of the context
// (the RPC services', the scheduler's) calls it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/context/Inspect.h"
#include "foundation/ThreadAnnotations.h"
#include "common/context/UserInfoMgr.h"
#include "net/records/JsonParser.h"
#include "net/rest/Configure.h"

class DomainHttpSession;
class RestClient;
struct DomainHttpParam;

namespace platform {
class SharedMemory;
}

class ConfigureMgr;
class CredentialMgr;
class NetworkMgr;

class UserInfoMgrImpl : public UserInfoMgr {
 public:
  // `configure`, `credentials` and `network` are the configuration, the
  // credential and the network manager of `context` (not owned; they
  // outlive this manager, which logs out through them as it ends). Without
  // a network manager every request fails with RC_INVALID_PARAM.
  UserInfoMgrImpl(UserContext* context, ConfigureMgr* configure, CredentialMgr* credentials, NetworkMgr* network);
  ~UserInfoMgrImpl() override;

  int authen(const std::wstring& userName, const std::wstring& password, bool verifyCode) override EXCLUDES(loginMutex_);
  int loginEx(const std::wstring& credentialInfo) override;
  int allowShare() override EXCLUDES(mutex_);
  int ssoLogin(LoginSSORespInfo& cookie) override;
  int domainAuthen() override EXCLUDES(loginMutex_);
  int domainAuthenEx(const std::wstring& userName) override EXCLUDES(loginMutex_, mutex_);
  int relogin() override;
  int getBackuproot(int64_t folderId) override;
  std::wstring getServerUrl(const _SERVICE_TYPE& type) override;
  void remoteLogin(const std::wstring& redirect) override;
  int getPhoneOnOff() override;
  int logout() override EXCLUDES(loginMutex_);
  std::wstring getUserName() override EXCLUDES(mutex_);
  void setUserId(int64_t id) override EXCLUDES(mutex_);
  void setEnterpriseId(int64_t id) override EXCLUDES(mutex_);
  void setAccountId(int64_t id) override EXCLUDES(mutex_);
  int64_t getEnterpriseId() override EXCLUDES(mutex_);
  int64_t getAccountId() override EXCLUDES(mutex_);
  int64_t getUserId() override EXCLUDES(mutex_);
  int64_t getCloudUserId() override EXCLUDES(mutex_);
  int64_t getPersonOnoff() override;
  std::wstring getName() override EXCLUDES(mutex_);
  void setCloudUserId(int64_t id) override EXCLUDES(mutex_);
  void setName(const std::wstring& name) override EXCLUDES(mutex_);
  int getCurUserInfo(int64_t userId, StorageUserInfo& info) override;
  int getDownloadPdfSize(int64_t groupId, const std::wstring& objectId, DownloadFile& file) override;
  int getNewDownload(const int64_t& ownerId, const int64_t& fileId, DownloadFile& file, bool convertPdf) override;
  LastAccessTerminal getLastAccessTerminal() override EXCLUDES(mutex_);
  DeclarationInfo getDeclaration() override EXCLUDES(mutex_);
  std::wstring getDeviceName() override EXCLUDES(mutex_);
  int getNetworkType() override EXCLUDES(mutex_);
  bool isAdministratorUser() override;
  std::wstring getRole() override EXCLUDES(mutex_);
  int getCompanyLogo(const std::wstring& path) override;
  int getUserHeadPortrail(const int64_t& userId, const std::wstring& path) override;
  int getAppUserInfo(int64_t userId, AppUserInfo& info) override;
  int getOnlineEditFileType() override EXCLUDES(mutex_);
  std::wstring getPreviewFileTypes() override EXCLUDES(mutex_);
  std::wstring getPreeditFileTypes() override EXCLUDES(mutex_);
  bool isPreeditFileType(const std::wstring& extension) override EXCLUDES(mutex_);
  bool isPreviewFileType(const std::wstring& extension) override EXCLUDES(mutex_);
  int getOnlineEditMaxSize() override EXCLUDES(mutex_);
  int getPhoneMsgInfo(const std::wstring& mobile) override;
  int getQrLoginUrl(const std::string& in, std::string& url) override;
  int getQrScanConfirm(const std::string& uuid) override;
  int getQrLoginuserInfo(const std::string& uuid) override EXCLUDES(mutex_);
  int getVipFlags(bool& compression, bool& psdCad, bool& fullSearch) override EXCLUDES(mutex_);
  int getVipInfo() override;
  void setVipFlags(bool compression, bool psdCad, bool fullSearch) override EXCLUDES(mutex_);
  bool getUseVirtualDisk() override EXCLUDES(mutex_);
  int downloadClient(const std::string& path, int64_t startOffset, int64_t endOffset) override;
  int getUpdateInfo(UpdateInfoNew& info) override;
  int partUploadCancel(const std::wstring& uploadUrl) override;
  void getTerminalInfo(std::string& deviceSn, std::string& deviceType, std::string& osVersion, std::string& hostName,
                       std::string& version, std::string& lastDeviceType, std::string& lastDeviceOs,
                       std::string& lastDeviceName, std::string& lastDeviceAgent, std::string& loginName,
                       std::string& domain, std::string& loginStatus) override EXCLUDES(mutex_);
  int getUserInfo(int64_t userId, StorageUserInfo& info) override;
  std::string getCredentialInfo() override EXCLUDES(mutex_);

  // Processes an accepted login reply: tokens to the credential manager, the
  // context made the own space of the user, its own Config.ini, the speed
  // limits, the declaration and the shared login record. 0, -1000 for a reply
  // without tokens, -1017 when the password must be changed.
  int parseAuthenRsp(LoginRespInfo& reply) EXCLUDES(mutex_);

  // Reads the device serial, host name and OS version from the device
  // library of the program folder. 0, -9103 without the library, -1000 for
  // an empty value, or the system error code of a failed call.
  int getDeviceInfo() EXCLUDES(mutex_);

  // True for a reply that can log in: a positive cloud user id, both tokens,
  // a positive lifetime and a login name.
  static bool isValidReply(const LoginRespInfo& reply);

  // Splits "domain\name" or "domain/name" into its two parts; any other
  // form gives an empty domain and the name as given.
  static void splitAccountName(const std::wstring& account, std::wstring& domain, std::wstring& name);

  // The address that remoteLogin opens: `base` + "remotelogin?" + the query
  // of the cookie and the redirect, every value percent-encoded. Empty when
  // `redirect` holds a quote or a control character.
  static std::string remoteLoginAddress(const std::string& base, const LoginSSORespInfo& cookie,
                                        const std::wstring& redirect);

  // The reply-header map of the domain login: the raw header text split at
  // every CR and LF; a piece with ":" gives the name before the first ":" and
  // the rest as the value, untrimmed.
  static std::map<std::string, std::string> parseRawHeaders(const std::string& raw);

  // The effective speed-limit block of a user block and a server block.
  static SpeedLimitInfo mergeSpeedLimits(const SpeedLimitInfo& user, const SpeedLimitInfo& server);

 private:
  int authenLocked(const std::wstring& userName, const std::wstring& password, bool verifyCode)
      REQUIRES(loginMutex_) EXCLUDES(mutex_);
  // The start of a login with a name and password: RC_INVALID_PARAM when
  // either is empty, else the device values are read (their failure is
  // returned) and `userName` is split into `domain` and `name`.
  int beginPasswordLogin(const std::wstring& userName, const std::wstring& password, std::wstring& domain,
                         std::wstring& name);
  // Builds the domain login's request parameters from the configuration.
  // 0, or -1000 when the server address cannot be parsed.
  int makeWinHttpParam(DomainHttpParam& param);
  // Adds the device headers to the domain login's request.
  int makeRequestHeaders(DomainHttpSession& session) EXCLUDES(mutex_);
  // Reads and processes the 200 reply of the domain login.
  int readDomainReply(DomainHttpSession& session, const std::map<std::string, std::string>& headers) EXCLUDES(mutex_);
  // Writes the 560-byte login record of an accepted reply.
  void writeLoginRecord(const LoginRespInfo& reply);
  // The device values and the client version, in UTF-8.
  void deviceValues(std::string& deviceSn, std::string& osVersion, std::string& hostName, std::string& version) EXCLUDES(mutex_);
  // Copies of the configuration record.
  Configure configure();
  // The decrypted stored password.
  std::wstring storedPassword();

  UserContext* context_;
  ConfigureMgr* const configureMgr_;
  CredentialMgr* const credentials_;
  NetworkMgr* const network_;
  // Keeps the logins and the REST logout from running at the same time;
  // taken before mutex_.
  locking::Mutex loginMutex_ ACQUIRED_BEFORE(mutex_);
  locking::Mutex mutex_;
  std::wstring userName_ GUARDED_BY(mutex_);
  int64_t userId_ GUARDED_BY(mutex_) = 0;
  int64_t cloudUserId_ GUARDED_BY(mutex_) = 0;
  int64_t enterpriseId_ GUARDED_BY(mutex_) = 0;
  int64_t accountId_ GUARDED_BY(mutex_) = 0;
  std::string token_ GUARDED_BY(mutex_);
  std::wstring name_ GUARDED_BY(mutex_);
  std::wstring deviceSn_ GUARDED_BY(mutex_);
  std::wstring osVersion_ GUARDED_BY(mutex_);
  std::wstring hostName_ GUARDED_BY(mutex_);
  LastAccessTerminal lastAccessTerminal_ GUARDED_BY(mutex_);
  DeclarationInfo declaration_ GUARDED_BY(mutex_);
  int networkType_ GUARDED_BY(mutex_) = 0;
  std::wstring previewFileTypes_ GUARDED_BY(mutex_);
  std::wstring preeditFileTypes_ GUARDED_BY(mutex_);
  int onlineEditMaxSize_ GUARDED_BY(mutex_) = 0;
  bool onlineEditEnabled_ GUARDED_BY(mutex_) = false;
  std::wstring role_ GUARDED_BY(mutex_);
  std::string loginName_ GUARDED_BY(mutex_);
  std::string domain_ GUARDED_BY(mutex_);
  LoginRespInfo loginReply_ GUARDED_BY(mutex_);
  bool vipFlags_[3] GUARDED_BY(mutex_) = {false, false, false};
  std::unique_ptr<platform::SharedMemory> shareMem_;
};
