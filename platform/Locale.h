// The user-interface language of the system, as a Windows language id.
#pragma once

namespace platform {

// Language ids the system knows by number.
constexpr int LANG_ID_CHINESE_PRC = 2052;
constexpr int LANG_ID_ENGLISH_US = 1033;
constexpr int LANG_ID_ENGLISH_UK = 2057;

// GetSystemDefaultUILanguage stand-in, from the locale of the environment
// (the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty):
// zh_CN gives 2052, en_GB 2057, anything else (or nothing) 1033.
int GetSystemDefaultUILanguage();

}  // namespace platform
