/*
 * Looks settings up in the program folder's Config.ini and logs each lookup that yields nothing
 * usable.
 */
#include "foundation/ProgramSettings.h"

#include "foundation/IniFile.h"
#include "foundation/LogAssist.h"
#include "foundation/Utility.h"

namespace {

const char kLogCategory[] = "Config";

}  // namespace

namespace Utility {

std::wstring programConfigPath() { return getModuleDirectory() + L"Config.ini"; }

bool readProgramSetting(const std::wstring& section, const std::wstring& key, std::wstring& value) {
  const std::wstring path = programConfigPath();
  // Reading into a local first leaves the caller's value untouched when the lookup fails, so a
  // default set beforehand survives.
  std::wstring found;
  if (!IniFile::readKey(path, section, key, found) || found.empty()) {
    VD_LOG_AS("Utility::readProgramSetting", LEVEL_ERROR, -1, "setting [%s] %s is missing in %s",
              wideToUtf8(section).c_str(), wideToUtf8(key).c_str(), wideToUtf8(path).c_str());
    return false;
  }
  value = found;
  return true;
}

}  // namespace Utility
