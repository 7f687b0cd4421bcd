// The UI language of a service module: Chinese (2052) or English (2057),
// fixed when the object is built, and the language file that goes with it.
// Each module (the program and the proxy library) keeps its own instance
// behind its own module-wide pointer.
#pragma once

#include <string>

class LanguageConf {
 public:
  // Reads "Language" of section "SETTINGS" of the per-user Config.ini
  // (default -1); -1 gives the system's UI language; anything but 2052 and
  // 2057 then gives 2057.
  LanguageConf();

  // The full path of the language file: the program folder followed by
  // "Language\Chinese.ini" for 2052, else "Language\English.ini".
  std::wstring getLanguageFile() const;

  int language;
};

// The module's LanguageConf; null while none exists.
extern LanguageConf* g_languageConf;

// The language of the module's LanguageConf; 2057 while none exists.
int currentLanguage();

// Creates the module's LanguageConf when none exists.
void createLanguageConf();

// Deletes the module's LanguageConf and clears the pointer.
void deleteLanguageConf();

// The program folder with its trailing backslash (the running program's
// folder, also for code inside a library).
std::wstring programFolder();

// The text of `key` in section "COMMON" of the module's language file;
// empty when the key or the file is missing.
std::wstring getLocalString(const std::wstring& key);
