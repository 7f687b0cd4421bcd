#pragma once
// The user-information manager of a context: the logins of the account and
// what they return. Declared here as far as the hub and the account managers
// call it; the login implementation completes the table of operations after
// the last slot below.
#include <cstdint>
#include <string>

#include "common/VDCommonExport.h"
struct LoginSSORespInfo;
enum _SERVICE_TYPE : int;

class VDCOMMON_API UserInfoMgr {
 public:
  UserInfoMgr();
  UserInfoMgr(const UserInfoMgr&);
  UserInfoMgr& operator=(const UserInfoMgr&);
  virtual ~UserInfoMgr();

  virtual int authen(const std::wstring& userName, const std::wstring& password, bool verifyCode) = 0;  // 1
  virtual int loginEx(const std::wstring& credentialInfo) = 0;                                           // 2
  virtual int allowShare() = 0;                                                                          // 3
  virtual int ssoLogin(LoginSSORespInfo& cookie) = 0;                                                    // 4
  virtual int domainAuthen() = 0;                                                                        // 5
  virtual int domainAuthenEx(const std::wstring& userName) = 0;                                          // 6
  virtual int relogin() = 0;                                                                             // 7
  virtual int getBackuproot(int32_t folderId) = 0;                                                       // 8
  virtual std::wstring getServerUrl(const _SERVICE_TYPE& type) = 0;                                      // 9
  virtual void remoteLogin(const std::wstring& redirect) = 0;                                            // 10
  virtual int getPhoneOnOff() = 0;                                                                       // 11
  virtual int logout() = 0;                                                                              // 12
  virtual std::wstring getUserName() = 0;                                                                // 13
  virtual void setUserId(int64_t id) = 0;                                                                // 14
  virtual void setEnterpriseId(int64_t id) = 0;                                                          // 15
  virtual void setAccountId(int64_t id) = 0;                                                             // 16
  virtual int64_t getEnterpriseId() = 0;                                                                 // 17
  virtual int64_t getAccountId() = 0;                                                                    // 18
  virtual int64_t getUserId() = 0;                                                                       // 19
  virtual int64_t getCloudUserId() = 0;                                                                  // 20
  virtual int64_t getPersonOnoff() = 0;                                                                  // 21
  virtual std::wstring getName() = 0;                                                                    // 22
  virtual void setCloudUserId(int64_t id) = 0;                                                           // 23
  virtual void setName(const std::wstring& name) = 0;                                                    // 24
};
