// Settings of the program-wide "Config.ini" in the program folder (keys and
// credentials the system has always used live there, not in the code).
#pragma once

#include <string>

namespace Utility {

// Returns the Windows-form path of the program-wide Config.ini: "Config.ini"
// in the program folder (Utility::getModuleDirectory; VENDREL_PROGRAM_DIR
// when set).
std::wstring programConfigPath();

// Reads `key` of `section` from the program-wide Config.ini into `value`.
// Returns false, and writes an error record to the module's log naming the
// setting and the file, when the setting is missing or empty.
bool readProgramSetting(const std::wstring& section, const std::wstring& key, std::wstring& value);

}  // namespace Utility
