/*
 * Gives the rest of the program one abstract interface to a context's account: signing in and out,
 * the identity values kept for it, and the requests made on its behalf. Operations 1 to 56 are
 * pure virtual, so callers depend on no concrete class; the static create() hands out the
 * implementation as a pointer to this base. A UserContext keeps such a pointer in its userInfoMgr_
 * slot and returns it from getUserInfoMgr(). Results come back as return values or through
 * non-const reference parameters.
 */
#pragma once
// The user-information manager of a context: the logins of the account, what
// they return, and the account's queries on the server. Other modules call
// it by slot: the operations keep their order (numbers after each line).
#include <cstdint>
#include <string>

#include "common/VDCommonExport.h"

// Declarations are enough here because these types appear only in signatures. Code that calls an
// operation returning one by value, such as getLastAccessTerminal(), needs the full definition
// first.
class UserContext;
struct LoginSSORespInfo;
struct StorageUserInfo;
struct DownloadFile;
struct LastAccessTerminal;
struct DeclarationInfo;
struct AppUserInfo;
struct UpdateInfoNew;
// The fixed underlying type lets the enum be declared without its enumerators. The definition must
// name the same type, int, or the two declarations conflict.
enum _SERVICE_TYPE : int;

// New operations go after number 56: one inserted earlier shifts the slot of each operation behind
// it, and a module built against the old order would then call the wrong one. An added pure
// virtual must also be defined by the implementation, which otherwise becomes abstract and can't
// be instantiated.
class VDCOMMON_API UserInfoMgr {
 public:
  // With pure virtuals in the class, these constructors can run only as part of building a derived
  // object.
  UserInfoMgr();
  UserInfoMgr(const UserInfoMgr&);
  UserInfoMgr& operator=(const UserInfoMgr&);
  // Virtual because owners hold a pointer to this base: deleteAs<T> in UserContextSlots.h deletes
  // a T*, and the derived destructor must run from there.
  virtual ~UserInfoMgr();

  virtual int authen(const std::wstring& userName, const std::wstring& password, bool verifyCode) = 0;    // 1
  virtual int loginEx(const std::wstring& credentialInfo) = 0;                                            // 2
  virtual int allowShare() = 0;                                                                           // 3
  virtual int ssoLogin(LoginSSORespInfo& cookie) = 0;                                                     // 4
  virtual int domainAuthen() = 0;                                                                         // 5
  virtual int domainAuthenEx(const std::wstring& userName) = 0;                                           // 6
  virtual int relogin() = 0;                                                                              // 7
  virtual int getBackuproot(int64_t folderId) = 0;                                                        // 8
  virtual std::wstring getServerUrl(const _SERVICE_TYPE& type) = 0;                                       // 9
  virtual void remoteLogin(const std::wstring& redirect) = 0;                                             // 10
  virtual int getPhoneOnOff() = 0;                                                                        // 11
  virtual int logout() = 0;                                                                               // 12
  virtual std::wstring getUserName() = 0;                                                                 // 13
  // The user, enterprise, account and cloud user ids have separate setters and getters but share
  // the type int64_t, so the compiler won't notice one passed for another. The getters don't
  // follow the order of the setters: setUserId is 14, getUserId is 19.
  virtual void setUserId(int64_t id) = 0;                                                                 // 14
  virtual void setEnterpriseId(int64_t id) = 0;                                                           // 15
  virtual void setAccountId(int64_t id) = 0;                                                              // 16
  virtual int64_t getEnterpriseId() = 0;                                                                  // 17
  virtual int64_t getAccountId() = 0;                                                                     // 18
  virtual int64_t getUserId() = 0;                                                                        // 19
  virtual int64_t getCloudUserId() = 0;                                                                   // 20
  virtual int64_t getPersonOnoff() = 0;                                                                   // 21
  virtual std::wstring getName() = 0;                                                                     // 22
  virtual void setCloudUserId(int64_t id) = 0;                                                            // 23
  virtual void setName(const std::wstring& name) = 0;                                                     // 24
  virtual int getCurUserInfo(int64_t userId, StorageUserInfo& info) = 0;                                  // 25
  // The ids are taken by const reference here and by value in 26; an override must repeat the
  // exact form, or it declares a different function and leaves this one pure.
  virtual int getDownloadPdfSize(int64_t groupId, const std::wstring& objectId, DownloadFile& file) = 0;  // 26
  virtual int getNewDownload(const int64_t& ownerId, const int64_t& fileId, DownloadFile& file,
                             bool convertPdf) = 0;                                                  // 27
  // Returned by value, so the caller gets its own object and has no error code to check.
  virtual LastAccessTerminal getLastAccessTerminal() = 0;                                           // 28
  virtual DeclarationInfo getDeclaration() = 0;                                                     // 29
  virtual std::wstring getDeviceName() = 0;                                                         // 30
  virtual int getNetworkType() = 0;                                                                 // 31
  virtual bool isAdministratorUser() = 0;                                                           // 32
  virtual std::wstring getRole() = 0;                                                               // 33
  virtual int getCompanyLogo(const std::wstring& path) = 0;                                         // 34
  virtual int getUserHeadPortrail(const int64_t& userId, const std::wstring& path) = 0;             // 35
  virtual int getAppUserInfo(int64_t userId, AppUserInfo& info) = 0;                                // 36
  virtual int getOnlineEditFileType() = 0;                                                          // 37
  virtual std::wstring getPreviewFileTypes() = 0;                                                   // 38
  virtual std::wstring getPreeditFileTypes() = 0;                                                   // 39
  virtual bool isPreeditFileType(const std::wstring& extension) = 0;                                // 40
  virtual bool isPreviewFileType(const std::wstring& extension) = 0;                                // 41
  virtual int getOnlineEditMaxSize() = 0;                                                           // 42
  virtual int getPhoneMsgInfo(const std::wstring& mobile) = 0;                                      // 43
  virtual int getQrLoginUrl(const std::string& in, std::string& url) = 0;                           // 44
  virtual int getQrScanConfirm(const std::string& uuid) = 0;                                        // 45
  virtual int getQrLoginuserInfo(const std::string& uuid) = 0;                                      // 46
  // The three flags have the same order as in setVipFlags (49). All are bool, so swapped arguments
  // compile silently.
  virtual int getVipFlags(bool& compression, bool& psdCad, bool& fullSearch) = 0;                   // 47
  virtual int getVipInfo() = 0;                                                                     // 48
  virtual void setVipFlags(bool compression, bool psdCad, bool fullSearch) = 0;                     // 49
  virtual bool getUseVirtualDisk() = 0;                                                             // 50
  // The offsets are 64-bit, so positions beyond 2 GB fit.
  virtual int downloadClient(const std::string& path, int64_t startOffset, int64_t endOffset) = 0;  // 51
  virtual int getUpdateInfo(UpdateInfoNew& info) = 0;                                               // 52
  virtual int partUploadCancel(const std::wstring& uploadUrl) = 0;                                  // 53
  // Twelve outputs of one type are told apart by position alone: the first five concern the
  // device, the next four carry the "last" prefix, and the final three are login values. Nothing
  // is returned, so a caller gets no status.
  virtual void getTerminalInfo(std::string& deviceSn, std::string& deviceType, std::string& osVersion,
                               std::string& hostName, std::string& version, std::string& lastDeviceType,
                               std::string& lastDeviceOs, std::string& lastDeviceName, std::string& lastDeviceAgent,
                               std::string& loginName, std::string& domain,
                               std::string& loginStatus) = 0;          // 54
  virtual int getUserInfo(int64_t userId, StorageUserInfo& info) = 0;  // 55
  // Yields a narrow string, whereas loginEx (2) takes a wide one, so passing this value there
  // needs a conversion.
  virtual std::string getCredentialInfo() = 0;                         // 56

  // A new manager for `context` (its implementation, owned by the caller).
  static UserInfoMgr* create(UserContext* context);
};
