// The transfer keys as the shipped program-wide Config.ini sets them, for
// tests and benchmarks whose program folder has no such file.
#pragma once

#include "common/context/ConfigureMgr.h"

namespace testsupport {

inline void useShippedTransferSettings(Configure& c) {
  c.algorithm = 1;
  c.minPartSize = 5242880;
  c.maxPartSize = 524288000;
  c.maxPartCount = 10000;
  c.bigFileSize = 104857600;
  c.multiThreadsSpeedLimit = 1048576;
  c.lowMD5Size = 256;
  c.middleMD5Size = 262144;
}

}  // namespace testsupport
