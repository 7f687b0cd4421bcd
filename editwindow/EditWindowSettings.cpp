/*
 * Starts from a default-constructed object and overwrites a member only when its key is read and
 * passes its check.
 */
#include "editwindow/EditWindowSettings.h"

#include <cwchar>

#include "foundation/IniFile.h"
#include "foundation/ProgramSettings.h"
#include "foundation/Utility.h"

namespace {

const wchar_t kSection[] = L"EditWindow";
// The longest wait that still fits the millisecond counter.
constexpr long kMaxWaitMinutes = 24L * 60L;

}  // namespace

EditWindowSettings EditWindowSettings::load() {
  EditWindowSettings settings;
  const std::wstring path = Utility::programConfigPath();
  std::wstring value;
  if (IniFile::readKey(path, kSection, L"OpenWithProgram", value))
    settings.openWithProgram = Utility::wideToUtf8(value);
  if (IniFile::readKey(path, kSection, L"EditorWaitMinutes", value) && !value.empty()) {
    wchar_t* end = nullptr;
    long minutes = std::wcstol(value.c_str(), &end, 10);
    // The whole value must be a number from 1 to 1440: "45" gives 2700000 ms, while "45m", "0" and
    // "1441" leave the 30 minutes in place.
    if (end != value.c_str() && *end == L'\0' && minutes > 0 && minutes <= kMaxWaitMinutes)
      settings.editorWaitMs = static_cast<uint32_t>(minutes) * 60u * 1000u;
  }
  return settings;
}
