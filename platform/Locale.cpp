#include "platform/Locale.h"

#include <cstdlib>
#include <string>

namespace platform {

int GetSystemDefaultUILanguage() {
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      locale = value;
      break;
    }
  }
  // "zh_CN.UTF-8", "zh_CN@variant": the language and territory decide.
  std::string tag = locale.substr(0, locale.find_first_of(".@"));
  if (tag == "zh_CN") return LANG_ID_CHINESE_PRC;
  if (tag == "en_GB") return LANG_ID_ENGLISH_UK;
  return LANG_ID_ENGLISH_US;
}

}  // namespace platform
