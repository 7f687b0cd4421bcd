#include "net/rest/Configure.h"

#include "net/records/Records.h"

// Sets every field to its default: TLS on, proxy port 8080, algorithm 2,
// every speed-limit block enabled with no limits, all numbers 0, texts empty.
Configure::Configure()
    : useSSL(true),
      requestTimeOut(0),
      requestLowSpeedLimit(0),
      requestConnectTimeOut(0),
      maxAsyncTransThread(0),
      maxAsyncTransTask(0),
      algorithm(2),
      lowMD5Size(0),
      middleMD5Size(0),
      multiThreadsSpeedLimit(0),
      loginType(0),
      bigFileSize(0),
      maxPartSize(0),
      minPartSize(0),
      maxPartCount(0),
      retryTaskInterval(0),
      retryTaskTimes(0),
      uploadFilterPeriod(0),
      delayLoading(0),
      disableAttr(0),
      backupPeriod(0),
      logSize(0),
      backupInterval(0),
      reservedValue(0) {}

// Copies every field of `other`.
Configure::Configure(const Configure& other) = default;

// Copies every field of `other`, member by member; returns this record.
Configure& Configure::operator=(const Configure& other) = default;

Configure::~Configure() = default;

// A fresh login body: no reserved value, all texts empty.
LoginReqInfo::LoginReqInfo() : reserved(0) {}

LoginReqInfo::~LoginReqInfo() = default;

// Builds the ShareLinkNode that the link writers send from its request form.
ShareLinkNode toShareLinkNode(const ShareLinkNodeEx& in) {
  ShareLinkNode node;
  node.plainAccessCode = in.plainAccessCode;
  node.effectiveAt = in.effectiveAt;
  node.expireAt = in.expireAt;
  node.role = in.role;
  node.accessCodeMode = in.accessCodeMode;
  node.downLoadTimes = in.downLoadTimes;
  node.downLoadRealTimes = in.downLoadRealTimes;
  for (const std::string& identity : in.identities) node.identities.push_back(identity);
  return node;
}
