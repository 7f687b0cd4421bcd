// Which failed transfers are worth another attempt: the operation asked for
// one (its task's message), or its code is among the configured ones.
#pragma once

#include <string>
#include <vector>

#include "common/VDCommonExport.h"

namespace transferops {

// The message that asks for the failed task to be run again, whatever its
// code.
constexpr const char kRetryTask[] = "retry task";

// The codes of a configured list ("-1500;-2006;..."), empty pieces skipped.
VDCOMMON_API std::vector<int> parseRetryCodes(const std::wstring& text);

// The listed codes, and a process out of descriptors (its files' or the
// system's): that passes as the transfers and connections that hold them end.
VDCOMMON_API bool isRetryCode(const std::vector<int>& codes, int code);

// A failure the transfer may get over when run again.
VDCOMMON_API bool isRetryFailure(const std::vector<int>& codes, int code, const std::string& message);

}  // namespace transferops
