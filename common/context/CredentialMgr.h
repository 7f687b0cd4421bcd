#pragma once
// The credential manager of the own space (shared by its clones): the access
// and refresh tokens of the login and their renewal before they expire.
#include "common/VDCommonExport.h"
#include "net/rest/Configure.h"

class UserContext;

class VDCOMMON_API CredentialMgr {
 public:
  CredentialMgr();
  CredentialMgr(const CredentialMgr&);
  CredentialMgr& operator=(const CredentialMgr&);
  virtual ~CredentialMgr();

  // 1, 2: copies of the access and the refresh token.
  virtual TOKEN getToken() = 0;
  virtual TOKEN getRefreshToken() = 0;
  // 3, 4: store the text and lifetime and stamp the issue tick; 0.
  virtual int setToken(const TOKEN& token) = 0;
  virtual int setRefreshToken(const TOKEN& token) = 0;
  // 5: renews the tokens when they are due; 0, or the result of the
  // repeated login.
  virtual int updateCredentialInfo() = 0;

  static CredentialMgr* create(UserContext* context);
};
