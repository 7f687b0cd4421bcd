#include "transboost/ErrorConfMgr.h"

#include <cstdlib>
#include <sstream>
#include <mutex>

#include "foundation/Utility.h"
#include "platform/Locale.h"
#include "platform/File.h"
#include "transboost/helpers/LanguageConf.h"

namespace {

// The value of attribute `name` in `line`: the text between the first double
// quote after the first occurrence of the name and the next double quote;
// empty when the name or such a pair is missing.
std::string attributeValue(const std::string& line, const char* name) {
  size_t at = line.find(name);
  if (at == std::string::npos) return std::string();
  size_t open = line.find('"', at);
  if (open == std::string::npos) return std::string();
  size_t close = line.find('"', open + 1);
  if (close == std::string::npos) return std::string();
  return line.substr(open + 1, close - open - 1);
}

}  // namespace

ErrorConfMgr::~ErrorConfMgr() = default;

ErrorConfMgrImpl::ErrorConfMgrImpl() { load(); }

std::wstring ErrorConfMgrImpl::errorFilePath() {
  return programFolder() + (currentLanguage() == platform::LANG_ID_CHINESE_PRC ? L"Language\\ChineseError.ini"
                                                                               : L"Language\\EnglishError.ini");
}

int ErrorConfMgrImpl::load() {
  std::wstring path = errorFilePath();
  if (!Utility::pathExists(path)) return -1;
  std::string bytes;
  platform::File file;
  if (file.open(path, platform::kFileRead)) {
    char buffer[16384];
    size_t got = 0;
    while (file.read(buffer, sizeof buffer, &got) && got > 0) bytes.append(buffer, got);
  }
  std::istringstream in(bytes);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("<ErrorMsg") == std::string::npos) continue;
    int code = static_cast<int>(std::strtol(attributeValue(line, "cd").c_str(), nullptr, 10));
    std::wstring description = Utility::utf8ToWide(attributeValue(line, "des"));
    std::wstring advice = Utility::utf8ToWide(attributeValue(line, "advice"));
    descriptions_.emplace(code, description);
    advices_.emplace(code, advice);
    if (code == -1) {
      defaultDescription_ = description;
      defaultAdvice_ = advice;
    }
  }
  return 0;
}

std::wstring ErrorConfMgrImpl::getDescription(int code) {
  auto it = descriptions_.find(code);
  return it != descriptions_.end() ? it->second : defaultDescription_;
}

std::wstring ErrorConfMgrImpl::getAdvice(int code) {
  auto it = advices_.find(code);
  return it != advices_.end() ? it->second : defaultAdvice_;
}

ErrorConfMgr* ErrorConfMgrImpl::getInstance() {
  static std::once_flag once;
  static ErrorConfMgr* instance = nullptr;
  std::call_once(once, [] { instance = new ErrorConfMgrImpl(); });
  return instance;
}
