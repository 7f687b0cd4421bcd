// The user-information manager's accessors and account queries. Accessors
// hold the manager's lock around the fields only; no request runs under it.
#include <vector>

#include "common/context/ConfigureMgr.h"
#include "common/context/UserContext.h"
#include "common/context/internal/UserInfoMgrImpl.h"
#include "common/context/internal/UserInfoMgrSupport.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/Records.h"
#include "net/rest/RestClient.h"
#include "platform/Account.h"

namespace {

const char* const kLogCategory = "UserInfoMgr";

// True when one ";"-separated piece of `list` equals `extension` exactly.
bool listHolds(const std::wstring& list, const std::wstring& extension) {
  // Whole pieces are compared instead of searching the text, so with "docx;pdf" the extension
  // "doc" is not found. Case counts: "PDF" does not match "pdf".
  std::vector<std::wstring> pieces;
  Utility::splitW(list, pieces, L";");
  for (const std::wstring& piece : pieces) {
    if (piece == extension) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Accessors

std::wstring UserInfoMgrImpl::getUserName() {
  // Like the other getters, this returns a copy made under the lock, so a login that replaces the
  // field later does not affect the caller's value. It is the account as typed for the last
  // accepted password login, domain included.
  locking::MutexLock guard(mutex_);
  return userName_;
}

// Like the other setters here, this changes the field alone. The configuration, the context and
// the shared login record are not updated, and the next accepted login overwrites the value.
void UserInfoMgrImpl::setUserId(int64_t id) {
  locking::MutexLock guard(mutex_);
  userId_ = id;
}

void UserInfoMgrImpl::setEnterpriseId(int64_t id) {
  locking::MutexLock guard(mutex_);
  enterpriseId_ = id;
}

void UserInfoMgrImpl::setAccountId(int64_t id) {
  locking::MutexLock guard(mutex_);
  accountId_ = id;
}

int64_t UserInfoMgrImpl::getEnterpriseId() {
  locking::MutexLock guard(mutex_);
  return enterpriseId_;
}

int64_t UserInfoMgrImpl::getAccountId() {
  locking::MutexLock guard(mutex_);
  return accountId_;
}

// The id used for account queries such as getPersonOnoff. It is separate from the cloud user id,
// so the two must not be swapped.
int64_t UserInfoMgrImpl::getUserId() {
  locking::MutexLock guard(mutex_);
  return userId_;
}

// The id that parseAuthenRsp also gives to the context and the configuration, and that
// getBackuproot passes as the owner of a folder.
int64_t UserInfoMgrImpl::getCloudUserId() {
  locking::MutexLock guard(mutex_);
  return cloudUserId_;
}

// The name that parseAuthenRsp takes from the storage user query, or one given to setName. It is
// not the account name used to log in.
std::wstring UserInfoMgrImpl::getName() {
  locking::MutexLock guard(mutex_);
  return name_;
}

void UserInfoMgrImpl::setCloudUserId(int64_t id) {
  locking::MutexLock guard(mutex_);
  cloudUserId_ = id;
}

void UserInfoMgrImpl::setName(const std::wstring& name) {
  locking::MutexLock guard(mutex_);
  name_ = name;
}

LastAccessTerminal UserInfoMgrImpl::getLastAccessTerminal() {
  locking::MutexLock guard(mutex_);
  return lastAccessTerminal_;
}

// Sends no request. The value is replaced only when a login reply asks for a declaration and
// fetching it succeeds, so it may come from an earlier login.
DeclarationInfo UserInfoMgrImpl::getDeclaration() {
  locking::MutexLock guard(mutex_);
  return declaration_;
}

std::wstring UserInfoMgrImpl::getDeviceName() {
  locking::MutexLock guard(mutex_);
  return hostName_;
}

// Set in the last step of parseAuthenRsp, so a login that ends with RC_MUST_CHANGE_PASSWORD leaves
// the former value.
int UserInfoMgrImpl::getNetworkType() {
  locking::MutexLock guard(mutex_);
  return networkType_;
}

std::wstring UserInfoMgrImpl::getRole() {
  locking::MutexLock guard(mutex_);
  return role_;
}

// Returns the ";"-separated list from the last successful getOnlineEditFileType, without asking
// the server.
std::wstring UserInfoMgrImpl::getPreviewFileTypes() {
  locking::MutexLock guard(mutex_);
  return previewFileTypes_;
}

std::wstring UserInfoMgrImpl::getPreeditFileTypes() {
  locking::MutexLock guard(mutex_);
  return preeditFileTypes_;
}

bool UserInfoMgrImpl::isPreeditFileType(const std::wstring& extension) {
  locking::MutexLock guard(mutex_);
  // The switch and the list are read under one lock, and getOnlineEditFileType writes them under
  // one lock, so the answer never mixes two server replies. With the switch off, every extension
  // is answered with false and the list is not split.
  return onlineEditEnabled_ && listHolds(preeditFileTypes_, extension);
}

bool UserInfoMgrImpl::isPreviewFileType(const std::wstring& extension) {
  locking::MutexLock guard(mutex_);
  // Preview depends on the same onlineEditEnabled_ switch as editing, so turning that off disables
  // both checks.
  return onlineEditEnabled_ && listHolds(previewFileTypes_, extension);
}

int UserInfoMgrImpl::getOnlineEditMaxSize() {
  locking::MutexLock guard(mutex_);
  return onlineEditMaxSize_;
}

// Reads the three flags under one lock, so they come from the same setVipFlags call. The positions
// 0, 1 and 2 must match the order used there. The result is always 0.
int UserInfoMgrImpl::getVipFlags(bool& compression, bool& psdCad, bool& fullSearch) {
  locking::MutexLock guard(mutex_);
  compression = vipFlags_[0];
  psdCad = vipFlags_[1];
  fullSearch = vipFlags_[2];
  return 0;
}

void UserInfoMgrImpl::setVipFlags(bool compression, bool psdCad, bool fullSearch) {
  locking::MutexLock guard(mutex_);
  vipFlags_[0] = compression;
  vipFlags_[1] = psdCad;
  vipFlags_[2] = fullSearch;
}

// Answered from the reply stored at the very end of parseAuthenRsp. A login that stopped earlier,
// for instance for a password change, does not alter it.
bool UserInfoMgrImpl::getUseVirtualDisk() {
  locking::MutexLock guard(mutex_);
  return loginReply_.usevirtualdisk;
}

std::string UserInfoMgrImpl::getCredentialInfo() {
  locking::MutexLock guard(mutex_);
  return loginReply_.credentialInfo;
}

void UserInfoMgrImpl::getTerminalInfo(std::string& deviceSn, std::string& deviceType, std::string& osVersion,
                                      std::string& hostName, std::string& version, std::string& lastDeviceType,
                                      std::string& lastDeviceOs, std::string& lastDeviceName,
                                      std::string& lastDeviceAgent, std::string& loginName, std::string& domain,
                                      std::string& loginStatus) {
  // Read before the lock is taken, as in deviceValues, so the configuration manager is not called
  // while mutex_ is held.
  const std::wstring clientVersion = configure().version;
  locking::MutexLock guard(mutex_);
  deviceSn = Utility::wideToUtf8(deviceSn_);
  deviceType = "pc";
  osVersion = Utility::wideToUtf8(osVersion_);
  hostName = Utility::wideToUtf8(hostName_);
  version = Utility::wideToUtf8(clientVersion);
  // These come from the last accepted reply, while loginName_ and domain_ are stored before the
  // request is sent. After a refused login the two groups can therefore describe different
  // attempts.
  lastDeviceType = lastAccessTerminal_.deviceType;
  lastDeviceOs = lastAccessTerminal_.deviceOS;
  lastDeviceName = lastAccessTerminal_.deviceName;
  lastDeviceAgent = lastAccessTerminal_.deviceAgent;
  loginName = loginName_;
  domain = domain_;
  loginStatus = lastAccessTerminal_.loginStatus;
}

// Asks the platform about the rights of the local user. It has nothing to do with role_, which the
// server assigns.
bool UserInfoMgrImpl::isAdministratorUser() { return platform::IsUserAnAdmin(); }

// ---------------------------------------------------------------------------
// Queries

int UserInfoMgrImpl::allowShare() {
  int result = getDeviceInfo();
  if (result != 0) return result;
  std::string deviceSn, osVersion, hostName, version;
  deviceValues(deviceSn, osVersion, hostName, version);
  std::string token;
  int64_t accountId;
  {
    // Token and account id are copied under a single lock, then used after it is released, so the
    // request itself does not hold up other threads.
    locking::MutexLock guard(mutex_);
    token = token_;
    accountId = accountId_;
  }
  userinfo::BorrowedClient client(network_);
  if (!client) return RC_INVALID_PARAM;
  return client->AllowShare(token, "all", accountId, deviceSn, osVersion, hostName, version, "pc");
}

// The result is 0 only when the server reports that the folder does not exist. Everything else
// gives -1: a folder id of 0, no client, another error, and also a folder that was found. Callers
// must not read 0 as "the folder is there".
int UserInfoMgrImpl::getBackuproot(int64_t folderId) {
  if (folderId == 0) return -1;
  const int64_t ownerId = getCloudUserId();
  FileItem item;
  int result;
  {
    // `item` only receives the details the request returns; the decision below rests on the result
    // code alone.
    userinfo::BorrowedClient client(network_);
    if (!client) return -1;
    result = client->getFileInfoEx(ownerId, folderId, FILE_TYPE_DIR, item);
  }
  // Two codes count as "does not exist", and both are logged as RC_CONFIG_MISSING.
  if (result == RC_HTTP_NOT_FOUND || result == RC_CONFIG_MISSING) {
    VD_LOG(LEVEL_ERROR, RC_CONFIG_MISSING, "Backuproot noexist.");
    return 0;
  }
  return -1;
}

// An empty string is the only sign of failure. A request error is logged, while a missing client
// returns without a log line.
std::wstring UserInfoMgrImpl::getServerUrl(const _SERVICE_TYPE& type) {
  std::string url;
  int result;
  {
    userinfo::BorrowedClient client(network_);
    if (!client) return std::wstring();
    result = client->getServerUrl(type, url);
  }
  if (result != 0) {
    VD_LOG(LEVEL_ERROR, result, "getServerUrl failed.");
    return std::wstring();
  }
  return Utility::utf8ToWide(url);
}

int UserInfoMgrImpl::getPhoneOnOff() {
  userinfo::BorrowedClient client(network_);
  if (!client) return RC_INVALID_PARAM;
  const int result = client->getPhoneOnOff();
  if (result != 0) VD_LOG(LEVEL_ERROR, result, "getPhoneOnOff failed.");
  return result;
}

int64_t UserInfoMgrImpl::getPersonOnoff() {
  StorageUserInfo info;
  // Set before the query so that 1 remains if the reply does not fill in the switch. A failed
  // query returns the same 1, so callers cannot tell a default from a server's answer.
  info.perSpaceSwitch = 1;
  if (getCurUserInfo(getUserId(), info) != 0) return 1;
  return info.perSpaceSwitch;
}

// parseAuthenRsp calls this in the middle of a login, when authen or domainAuthenEx holds
// loginMutex_. Taking that lock here could make the thread wait for itself.
int UserInfoMgrImpl::getCurUserInfo(int64_t userId, StorageUserInfo& info) {
  userinfo::BorrowedClient client(network_);
  if (!client) return RC_INVALID_PARAM;
  const int result = client->GetCurUserInfo(userId, info);
  if (result != 0) VD_LOG(LEVEL_ERROR, result, "GetCurUserInfo failed.");
  return result;
}

// Sends the same request as getCurUserInfo; only the log text differs. In this and the similar
// queries below, RC_INVALID_PARAM with no log line can mean that no client was available and
// nothing was sent.
int UserInfoMgrImpl::getUserInfo(int64_t userId, StorageUserInfo& info) {
  userinfo::BorrowedClient client(network_);
  if (!client) return RC_INVALID_PARAM;
  const int result = client->GetCurUserInfo(userId, info);
  if (result != 0) VD_LOG(LEVEL_ERROR, result, "getUserInfo failed.");
  return result;
}

int UserInfoMgrImpl::getDownloadPdfSize(int64_t groupId, const std::wstring& objectId, DownloadFile& file) {
  userinfo::BorrowedClient client(network_);
  if (!client) return RC_INVALID_PARAM;
  const int result = client->GetDownloadPdfSize(groupId, objectId, file);
  if (result != 0) VD_LOG(LEVEL_ERROR, result, "getDownloadPdfSize failed.");
  return result;
}

// Fills `file` with the server's answer for one file of one owner. `convertPdf` is passed through
// and changes nothing else here.
int UserInfoMgrImpl::getNewDownload(const int64_t& ownerId, const int64_t& fileId, DownloadFile& file,
                                    bool convertPdf) {
  userinfo::BorrowedClient client(network_);
  if (!client) return RC_INVALID_PARAM;
  const int result = client->getNewDownloadUrl(ownerId, fileId, file, convertPdf);
  if (result != 0) VD_LOG(LEVEL_ERROR, result, "getNewDownloadUrl failed.");
  return result;
}

int UserInfoMgrImpl::getCompanyLogo(const std::wstring& path) {
  userinfo::BorrowedClient client(network_);
  if (!client) return RC_INVALID_PARAM;
  const int result = client->downloadLogo(Utility::wideToUtf8(path));
  if (result != 0) VD_LOG(LEVEL_ERROR, result, "getCompanyLogo failed.");
  return result;
}

int UserInfoMgrImpl::getUserHeadPortrail(const int64_t& userId, const std::wstring& path) {
  userinfo::BorrowedClient client(network_);
  if (!client) return RC_INVALID_PARAM;
  const int result = client->downloadUserHeadPortrail(userId, Utility::wideToUtf8(path));
  if (result != 0) VD_LOG(LEVEL_ERROR, result, "getUserHeadPortrail failed.");
  return result;
}

int UserInfoMgrImpl::getAppUserInfo(int64_t userId, AppUserInfo& info) {
  userinfo::BorrowedClient client(network_);
  if (!client) return RC_INVALID_PARAM;
  const int result = client->GetAppUserInfo(userId, info);
  if (result != 0) VD_LOG(LEVEL_ERROR, result, "getAppUserInfo failed.");
  return result;
}

int UserInfoMgrImpl::getOnlineEditFileType() {
  // The reply is collected in locals, so a failed query leaves the lists, size and switch of the
  // last successful one in use.
  std::wstring preview;
  std::wstring preedit;
  int maxSize = 0;
  bool canEdit = false;
  int result;
  {
    userinfo::BorrowedClient client(network_);
    if (!client) return RC_INVALID_PARAM;
    result = client->getOnlineEditEnable(preview, preedit, maxSize, canEdit);
  }
  if (result != 0) {
    VD_LOG(LEVEL_ERROR, result, "getOnlineEditFileType failed.");
    return result;
  }
  // Taken only after the request has finished. All four values change together, which
  // isPreeditFileType and isPreviewFileType rely on.
  locking::MutexLock guard(mutex_);
  previewFileTypes_ = preview;
  preeditFileTypes_ = preedit;
  onlineEditMaxSize_ = maxSize;
  onlineEditEnabled_ = canEdit;
  return 0;
}

int UserInfoMgrImpl::getPhoneMsgInfo(const std::wstring& mobile) {
  // Uses the device values as they stand; unlike getQrLoginUrl, this method does not call
  // getDeviceInfo() first.
  std::string deviceSn, osVersion, hostName, version;
  deviceValues(deviceSn, osVersion, hostName, version);
  userinfo::BorrowedClient client(network_);
  if (!client) return RC_INVALID_PARAM;
  const int result = client->getPhoneMsgInfo(mobile, deviceSn, osVersion, hostName, version, "pc");
  if (result != 0) VD_LOG(LEVEL_ERROR, result, "getPhoneMsgInfo failed.");
  return result;
}

// The first step of a QR login, and the only one that runs getDeviceInfo(). getQrScanConfirm and
// getQrLoginuserInfo send the stored device values without that call, so this step belongs before
// them.
int UserInfoMgrImpl::getQrLoginUrl(const std::string& in, std::string& url) {
  const int device = getDeviceInfo();
  if (device != 0) return device;
  userinfo::BorrowedClient client(network_);
  if (!client) return RC_INVALID_PARAM;
  const int result = client->getQrLoginUrl(in, url);
  if (result != 0) VD_LOG(LEVEL_ERROR, result, "getQrLoginUrl failed.");
  return result;
}

// Hands back the client's result without logging it, so the caller has to deal with every code.
int UserInfoMgrImpl::getQrScanConfirm(const std::string& uuid) {
  std::string deviceSn, osVersion, hostName, version;
  deviceValues(deviceSn, osVersion, hostName, version);
  userinfo::BorrowedClient client(network_);
  if (!client) return RC_INVALID_PARAM;
  return client->getQrScanConfirm(uuid, deviceSn, osVersion, hostName, version, "pc");
}

// The last step of a QR login, which can be repeated until the phone has confirmed. It returns 1
// while the reply has no token. Once there is one, the reply goes through parseAuthenRsp like that
// of any other login.
int UserInfoMgrImpl::getQrLoginuserInfo(const std::string& uuid) {
  std::string deviceSn, osVersion, hostName, version;
  deviceValues(deviceSn, osVersion, hostName, version);
  LoginRespInfo reply;
  int result;
  {
    userinfo::BorrowedClient client(network_);
    if (!client) return RC_INVALID_PARAM;
    result = client->getQrLoginuserInfo(uuid, reply, deviceSn, osVersion, hostName, version, "pc");
  }
  // Only these two codes are passed on directly. For any other result the token decides, so a
  // different error with an empty token is also answered with 1.
  if (result == RC_CLIENT_UNAUTHORIZED || result == RC_IP_UNAUTHORIZED) return result;
  if (reply.token.empty()) return 1;  // not confirmed on the phone yet

  {
    // No name was typed for this login, so the one in the reply is stored for getTerminalInfo.
    // parseAuthenRsp does not set loginName_ itself.
    locking::MutexLock guard(mutex_);
    loginName_ = reply.loginName;
  }
  int parsed = parseAuthenRsp(reply);
  ConfigureMgr* configureMgr = configureMgr_;
  if (configureMgr == nullptr) return parsed != 0 ? parsed : RC_INVALID_PARAM;
  // Records 2 as the login type, where the password login records 0. It follows parseAuthenRsp
  // because loading the user's settings there could replace a value set earlier.
  configureMgr->updateConfigure([](Configure& c) { c.loginType = 2; });
  // Unlike authenLocked, this saves only after a clean parse. With RC_MUST_CHANGE_PASSWORD the
  // login type is changed in memory, but this call does not write it out.
  if (parsed == 0) parsed = configureMgr->save();
  return parsed;
}

int UserInfoMgrImpl::getVipInfo() {
  VipRespInfo info;
  int result;
  {
    userinfo::BorrowedClient client(network_);
    if (!client) return RC_INVALID_PARAM;
    result = client->getVipInfo(info);
  }
  // A failed query resets the flags to the defaults of VipRespInfo instead of keeping those of an
  // earlier query. A missing client returns above and leaves the flags alone.
  if (result != 0) info = VipRespInfo();
  setVipFlags(info.packageOnlineCompressionable, info.PSD_CAD, info.fullSearchable);
  return result;
}

// Fetches one range of the client package. Both offsets are passed on as given, so their meaning
// and limits are those of the REST client.
int UserInfoMgrImpl::downloadClient(const std::string& path, int64_t startOffset, int64_t endOffset) {
  userinfo::BorrowedClient client(network_);
  if (!client) return RC_INVALID_PARAM;
  const int result = client->downloadClient(path, startOffset, endOffset);
  if (result != 0) VD_LOG(LEVEL_ERROR, result, "downloadClient failed.");
  return result;
}

int UserInfoMgrImpl::getUpdateInfo(UpdateInfoNew& info) {
  userinfo::BorrowedClient client(network_);
  if (!client) return RC_INVALID_PARAM;
  const int result = client->getUpdateInfo(info);
  if (result != 0) VD_LOG(LEVEL_ERROR, result, "getUpdateInfo failed.");
  return result;
}

// The upload is identified by its address alone, converted to UTF-8 for the client. Nothing in
// this object changes, whatever the result.
int UserInfoMgrImpl::partUploadCancel(const std::wstring& uploadUrl) {
  userinfo::BorrowedClient client(network_);
  if (!client) return RC_INVALID_PARAM;
  const int result = client->partUploadCancel(Utility::wideToUtf8(uploadUrl));
  if (result != 0) VD_LOG(LEVEL_ERROR, result, "partUploadCancel failed.");
  return result;
}
