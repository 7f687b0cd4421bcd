#pragma once
// Records that the login, account and server-setting operations of RestClient
// take from their callers.
#include <cstdint>
#include <string>

#include "net/VDNetExport.h"

// Which entry of the server's system configuration getServerSysConfig asks
// for. Each value names one option text; 2 names none and is refused.
enum _OPTION_TYPE : int {
  OPTION_LINK_ACCESS_KEY_RULE = 0,   // "linkAccessKeyRule"
  OPTION_SYSTEM_MAX_VERSIONS = 1,    // "systemMaxVersions"
  OPTION_NONE = 2,                   // not a valid option
  OPTION_BACKUP_ALLOWED_RULE = 3,    // "backupAllowedRule"
  OPTION_BACKUP_FORBIDDEN_RULE = 4,  // "backupForbiddenRule"
  OPTION_ALL = 5                     // "all"
};

// An application user as the account service knows it. GetAppUserInfo asks
// the server about one but fills nothing in: the record keeps what the caller
// put into it.
struct VDNET_API AppUserInfo {
  int64_t id = 0;
  std::string loginName;
  std::string name;
};

// Reply records of the login and setting operations (net/records/JsonParser.h).
struct LoginRespInfo;
struct LoginSSORespInfo;
struct VipRespInfo;
class ServerSysConfig;
struct UpdateInfoNew;
