// Text helpers of the two service modules.
#pragma once

#include <cstdint>
#include <string>

namespace Utility {

// The size text shown to users: "- -" below 0, "<n> B" below 1024, else the
// count in KB, MB, GB or TB with two decimals ("1.50 KB"), the quotient taken
// in single precision.
std::wstring formatFileSize(int64_t size);

}  // namespace Utility
