/*
 * Opens and closes the library's own file log; start answers 0 or -1.
 */
#include "common/context/internal/CommonLog.h"

#include "foundation/LogAssist.h"

namespace vdcommon {

int startCommonLog() { return InitModuleLog(L"VendrelCommon.log") == 0 ? 0 : -1; }

void stopCommonLog() { CLogAssist::UnInitFileLog(); }

}  // namespace vdcommon
