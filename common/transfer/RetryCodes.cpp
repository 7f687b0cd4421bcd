/*
 * Turns a semicolon-separated setting into result codes, then decides from those codes, the fixed
 * retry message and the system's open-file limit whether a failed transfer runs again.
 */
#include "common/transfer/RetryCodes.h"

#include <algorithm>

#include "common/transfer/TransTaskScheduler.h"
#include "platform/WinTypes.h"

namespace transferops {

std::vector<int> parseRetryCodes(const std::wstring& text) {
  std::vector<int> codes;
  std::wstring::size_type start = 0;
  // The bound includes the size: after a trailing ";" the last piece is empty and skipped, and end
  // + 1 then ends the loop.
  while (start <= text.size()) {
    std::wstring::size_type end = text.find(L';', start);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring piece = text.substr(start, end - start);
    if (!piece.empty()) codes.push_back(wstringToInt(piece));
    start = end + 1;
  }
  return codes;
}

bool isRetryCode(const std::vector<int>& codes, int code) {
  return code == static_cast<int>(platform::ERROR_TOO_MANY_OPEN_FILES) ||
         std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool isRetryFailure(const std::vector<int>& codes, int code, const std::string& message) {
  return message == kRetryTask || isRetryCode(codes, code);
}

}  // namespace transferops
