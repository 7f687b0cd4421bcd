#include "rpchelpers/ServiceUtility.h"

#include <cwchar>

namespace Utility {

std::wstring formatFileSize(int64_t size) {
  if (size < 0) return L"- -";
  if (size < 1024) return std::to_wstring(size) + L" B";
  // The scales are exact powers of two in single precision, as is the
  // product's rounding: 1048575 bytes print as 1024.00 KB.
  const float bytes = static_cast<float>(size);
  float value;
  const wchar_t* unit;
  if (size < 1048576LL) {
    value = bytes * (1.0f / 1024.0f);
    unit = L"KB";
  } else if (size < 1073741824LL) {
    value = bytes * (1.0f / 1048576.0f);
    unit = L"MB";
  } else if (size < 1099511627776LL) {
    value = bytes * (1.0f / 1073741824.0f);
    unit = L"GB";
  } else {
    value = bytes * (1.0f / 1099511627776.0f);
    unit = L"TB";
  }
  wchar_t text[64];
  std::swprintf(text, sizeof text / sizeof text[0], L"%0.2f %ls", static_cast<double>(value), unit);
  return text;
}

}  // namespace Utility
