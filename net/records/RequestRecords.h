#pragma once
// Request-side records that callers fill and the body writers read: the login
// credential, the login body and the request form of a share link.
#include <cstdint>
#include <string>
#include <vector>

#include "net/VDNetExport.h"

class ShareLinkNode;

// The login credential copied into every REST client.
struct VDNET_API TOKEN {
  std::string token;
  std::string extra;
  int lifetime = 0;
  uint32_t issueTick = 0;
};

// Body record of the password logins.
struct VDNET_API LoginReqInfo {
  LoginReqInfo();
  ~LoginReqInfo();

  int64_t reserved;
  std::string loginName;
  std::string password;
  std::string domain;
};

// Request form of a share link.
struct VDNET_API ShareLinkNodeEx {
  std::vector<std::string> identities;
  std::string plainAccessCode;
  int64_t effectiveAt = 0;
  int64_t expireAt = 0;
  std::string role;
  std::string accessCodeMode;
  int64_t downLoadTimes = 0;
  int64_t downLoadRealTimes = 0;
};

// Turns the request form of a share link into a ShareLinkNode: the access
// code, times, role, code mode and counters are copied, the identities appended
// in order; every other field keeps its default.
VDNET_API ShareLinkNode toShareLinkNode(const ShareLinkNodeEx& in);
