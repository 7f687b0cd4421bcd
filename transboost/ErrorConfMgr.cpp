#include "transboost/ErrorConfMgr.h"

#include <cstdlib>
#include <sstream>
#include <mutex>

#include "foundation/Utility.h"
#include "platform/Locale.h"
#include "platform/File.h"
#include "rpchelpers/LanguageConf.h"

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

// Codes that share the text of their family's head when the error file has
// no entry of their own: every libcurl failure reads as the network failure
// of -2000, every refused HTTP request as -1400, every server failure as
// -1500. The code itself stays in the text and in the log.
struct CodeFamily {
  int first;
  int last;
  int head;
};
constexpr CodeFamily kCodeFamilies[] = {
    {-2099, -2001, -2000},  // -2000 minus libcurl's code
    {-1499, -1401, -1400},  // -1000 minus an HTTP 4xx status
    {-1599, -1501, -1500},  // -1000 minus an HTTP 5xx status
};

// The text of `code` in `texts`: its own entry, else its family's, else
// `fallback`.
std::wstring lookUp(const std::map<int, std::wstring>& texts, int code, const std::wstring& fallback) {
  auto it = texts.find(code);
  if (it != texts.end()) return it->second;
  for (const CodeFamily& family : kCodeFamilies) {
    if (code < family.first || code > family.last) continue;
    it = texts.find(family.head);
    if (it != texts.end()) return it->second;
  }
  return fallback;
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

std::wstring ErrorConfMgrImpl::getDescription(int code) { return lookUp(descriptions_, code, defaultDescription_); }

std::wstring ErrorConfMgrImpl::getAdvice(int code) { return lookUp(advices_, code, defaultAdvice_); }

ErrorConfMgr* ErrorConfMgrImpl::getInstance() {
  static std::once_flag once;
  static ErrorConfMgr* instance = nullptr;
  std::call_once(once, [] { instance = new ErrorConfMgrImpl(); });
  return instance;
}
