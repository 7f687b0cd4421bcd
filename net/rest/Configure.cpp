#include "net/rest/Configure.h"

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
