#pragma once
// Client configuration with which every caller drives the REST client (the
// login credential and the request-side records come with it).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "net/VDNetExport.h"
#include "net/records/RequestRecords.h"

// One speed-limit block: a flag and the send and receive limits in bytes per second.
struct VDNET_API SpeedLimitInfo {
  bool enabled = true;
  int64_t maxUploadSpeed = 0;
  int64_t maxDownloadSpeed = 0;
};

// Proxy settings of the client.
struct VDNET_API ProxyInfo {
  bool useProxy = false;
  bool useProxyAuthen = false;
  std::wstring server;
  uint16_t port = 8080;
  std::wstring user;
  std::wstring password;
};

// Name filter lists, each separated by ";".
struct VDNET_API NameFilterInfo {
  std::wstring name;
  std::wstring nameStart;
  std::wstring nameEnd;
  std::wstring nameExt;
};

// The client settings: server address, TLS, proxy, time-outs and the settings
// of the other subsystems that travel with it.
class VDNET_API Configure {
 public:
  Configure();
  Configure(const Configure& other);
  Configure& operator=(const Configure& other);
  virtual ~Configure();

  std::wstring version;
  std::wstring appPath;
  std::wstring appConfigPath;
  std::wstring userDataPath;
  std::wstring serverUrl;
  bool useSSL;
  ProxyInfo proxy;
  int requestTimeOut;
  int requestLowSpeedLimit;
  int requestConnectTimeOut;
  std::wstring caPath;
  SpeedLimitInfo speedLimit;
  SpeedLimitInfo limitBlock2;
  SpeedLimitInfo limitBlock3;
  int maxAsyncTransThread;
  int maxAsyncTransTask;
  int algorithm;
  int lowMD5Size;
  int middleMD5Size;
  int64_t multiThreadsSpeedLimit;
  NameFilterInfo nameFilter;
  std::wstring userConfigPath;
  std::wstring userPath;
  std::wstring userName;
  std::wstring passWord;
  std::wstring userDomain;
  std::wstring accountGuid;
  std::wstring deviceName;
  std::wstring storageDomain;
  int loginType;
  int64_t bigFileSize;
  int64_t maxPartSize;
  int64_t minPartSize;
  int maxPartCount;
  std::wstring retryTaskErrorCodes;
  int retryTaskInterval;
  int retryTaskTimes;
  int uploadFilterPeriod;
  int delayLoading;
  int disableAttr;
  int backupPeriod;
  int64_t logSize;
  std::wstring faultReportUrl;
  int64_t backupInterval;
  std::map<std::wstring, int64_t> mftMaxSize;
  int reservedValue;
  std::wstring maxFreeSpaceDrive;
};
