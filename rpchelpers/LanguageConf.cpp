/*
 * Picks one of two UI languages from the user's settings or the system and looks up texts in the
 * matching ini file through a module-wide instance.
 */
#include "rpchelpers/LanguageConf.h"

#include "foundation/InIHelper.h"
#include "foundation/Utility.h"
#include "platform/Locale.h"
#include "rpchelpers/UserConfigReader.h"

LanguageConf* g_languageConf = nullptr;

LanguageConf::LanguageConf() {
  int value = UserConfigReader::readInt(L"SETTINGS", L"Language", -1);
  if (value == -1) value = platform::GetSystemDefaultUILanguage();
  // The system's language passes through this test too, so 1033 ends as 2057.
  if (value != platform::LANG_ID_CHINESE_PRC && value != platform::LANG_ID_ENGLISH_UK) {
    value = platform::LANG_ID_ENGLISH_UK;
  }
  language = value;
}

std::wstring LanguageConf::getLanguageFile() const {
  return programFolder() +
         (language == platform::LANG_ID_CHINESE_PRC ? L"Language\\Chinese.ini" : L"Language\\English.ini");
}

int currentLanguage() { return g_languageConf != nullptr ? g_languageConf->language : platform::LANG_ID_ENGLISH_UK; }

void createLanguageConf() {
  if (g_languageConf == nullptr) g_languageConf = new LanguageConf();
}

void deleteLanguageConf() {
  delete g_languageConf;
  g_languageConf = nullptr;
}

std::wstring programFolder() { return Utility::getModuleDirectory(); }

std::wstring getLocalString(const std::wstring& key) {
  // With no module instance a temporary one reads the settings for this call, so the text may be
  // Chinese while currentLanguage() reports English.
  std::wstring file = g_languageConf != nullptr ? g_languageConf->getLanguageFile() : LanguageConf().getLanguageFile();
  CInIHelper ini(Utility::normalizeSeparators(file));
  return ini.GetString(L"COMMON", key, L"");
}
