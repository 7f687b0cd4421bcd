// The filter manager of uploads.
#include "common/context/internal/FilterMgrImpl.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "common/context/ContextAssembly.h"
#include "common/context/internal/KIAChecker.h"
#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "platform/Registry.h"

namespace {

// Characters Windows does not allow in file names (the colon is a rule of
// its own, so that a drive's colon never counts).
const wchar_t* const kForbiddenCharacters[] = {L"\"", L"*", L"?", L"<", L">", L"|"};
const wchar_t* const kForbiddenInName = L":";

// Device names Windows reserves, alone and followed by an extension.
const wchar_t* const kReservedNames =
    L"CON;PRN;AUX;NUL;COM1;COM2;COM3;COM4;COM5;COM6;COM7;COM8;COM9;LPT1;LPT2;LPT3;LPT4;LPT5;LPT6;LPT7;LPT8;LPT9";
const wchar_t* const kReservedNamesWithExtension =
    L"CON.;PRN.;AUX.;NUL.;COM1.;COM2.;COM3.;COM4.;COM5.;COM6.;COM7.;COM8.;COM9.;LPT1.;LPT2.;LPT3.;LPT4.;LPT5.;"
    L"LPT6.;LPT7.;LPT8.;LPT9.";

// The install key of the endpoint-security client, and its 32-bit twin.
const wchar_t* const kGuardClientKey = L"SOFTWARE\\Osterlund\\EPG5.0\\Composites\\epg";
const wchar_t* const kGuardClientKeyWow64 = L"SOFTWARE\\Wow6432Node\\Osterlund\\EPG5.0\\Composites\\epg";
const wchar_t* const kGuardClientValue = L"InstallPath";
const wchar_t* const kGuardClientProgram = L"\\epg.exe";

// Network types of the login reply whose users have their uploads checked.
constexpr int kMonitoredNetworkA = 2;
constexpr int kMonitoredNetworkB = 9;

bool startsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::wstring& text, const std::wstring& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether a rule of `type` with `pattern` matches the lower-cased `name`;
// `wrapped` is the name with "\" before and after it.
bool ruleMatches(const std::wstring& name, const std::wstring& wrapped, const std::wstring& pattern, int type) {
  switch (type) {
    case FilterRule_StartWith:
      return startsWith(name, pattern);
    case FilterRule_EndWith:
      return endsWith(name, pattern);
    case FilterRule_Contains:
      return wrapped.find(pattern) != std::wstring::npos;
    case FilterRule_NameContains:
      return name.find(L'\\') == std::wstring::npos && name.find(pattern) != std::wstring::npos;
    default:
      return false;
  }
}

// The network type of the context's user; 0 (no monitored network) without a
// user-information manager.
int networkTypeOf(UserInfoMgr* userInfo) { return userInfo != nullptr ? userInfo->getNetworkType() : 0; }

// Reads the string value "InstallPath" of `subKey` the way the registry
// hands it out: into a 260-byte buffer first, again into one of the reported
// size when that is too small. False when the key or value cannot be read.
bool readInstallPath(const wchar_t* subKey, std::wstring& value) {
  platform::HKEY key = nullptr;
  if (platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, subKey, 0, platform::KEY_QUERY_VALUE, &key) !=
      static_cast<platform::LONG>(platform::ERROR_SUCCESS))
    return false;
  std::vector<wchar_t> buffer(260 / sizeof(wchar_t) + 1, L'\0');
  platform::DWORD size = 260;
  platform::DWORD type = 0;
  platform::LONG rc = platform::RegQueryValueExW(key, kGuardClientValue, nullptr, &type,
                                                 reinterpret_cast<platform::BYTE*>(buffer.data()), &size);
  if (rc == static_cast<platform::LONG>(platform::ERROR_MORE_DATA)) {
    buffer.assign(size / sizeof(wchar_t) + 1, L'\0');
    rc = platform::RegQueryValueExW(key, kGuardClientValue, nullptr, &type,
                                    reinterpret_cast<platform::BYTE*>(buffer.data()), &size);
  }
  platform::RegCloseKey(key);
  if (rc != static_cast<platform::LONG>(platform::ERROR_SUCCESS)) return false;
  value.assign(buffer.data());  // up to the first NUL
  return true;
}

}  // namespace

// Builds the manager with the context's managers that it uses; the
// context's accessor builds its own through this.
FilterMgr* FilterMgr::create(UserContext* context) {
  if (context == nullptr) return new FilterMgrImpl(nullptr, nullptr);
  return contextAssembly().makeFilterMgr(*context).manager;
}

bool FilterMgr::isGuardClientDevice() {
  std::wstring installPath;
  if (!readInstallPath(kGuardClientKey, installPath)) readInstallPath(kGuardClientKeyWow64, installPath);
  if (installPath.empty()) return false;
  return Utility::pathExists(installPath + kGuardClientProgram);
}

FilterMgrImpl::FilterMgrImpl(ConfigureMgr* configure, UserInfoMgr* userInfo)
    : userInfo_(userInfo), checker_(new KIAChecker(configure)) {
  for (const wchar_t* character : kForbiddenCharacters) addFilter(character, FilterRule_Contains);
  addFilter(kForbiddenInName, FilterRule_NameContains);
  std::vector<std::wstring> names;
  Utility::splitW(kReservedNames, names, L";");
  for (const std::wstring& name : names) addFilter(name, FilterRule_Name);
  names.clear();
  Utility::splitW(kReservedNamesWithExtension, names, L";");
  for (const std::wstring& name : names) addFilter(name, FilterRule_NameStartWith);
}

FilterMgrImpl::~FilterMgrImpl() {
  checker_.reset();
  locking::MutexLock guard(mutex_);
  rules_.clear();
}

int FilterMgrImpl::addFilter(const std::wstring& text, int type) {
  locking::MutexLock guard(mutex_);
  if (text.empty()) return 0;
  const std::wstring lower = Utility::toLowerW(text);
  switch (type) {
    case FilterRule_Name:
      rules_[L"\\" + lower + L"\\"] = FilterRule_Contains;
      break;
    case FilterRule_NameStartWith:
      rules_[L"\\" + lower] = FilterRule_Contains;
      break;
    case FilterRule_NameEndWith:
      rules_[lower + L"\\"] = FilterRule_Contains;
      break;
    case FilterRule_Extension:
      rules_[L"." + lower + L"\\"] = FilterRule_Contains;
      break;
    default:
      rules_[lower] = type;
      break;
  }
  return 0;
}

bool FilterMgrImpl::isFiltered(const std::wstring& path) {
  locking::MutexLock guard(mutex_);
  std::wstring name = Utility::getFileName(path);
  if (name.empty()) name = path;
  name = Utility::toLowerW(name);
  const std::wstring wrapped = L"\\" + name + L"\\";
  for (const auto& rule : rules_) {
    if (ruleMatches(name, wrapped, rule.first, rule.second)) return true;
  }
  return false;
}

bool FilterMgrImpl::isKIA(const std::wstring& path) {
  const int networkType = networkTypeOf(userInfo_);
  if (networkType != kMonitoredNetworkA && networkType != kMonitoredNetworkB) return false;
  if (!FilterMgr::isGuardClientDevice()) return false;
  return checker_->isKIA(path);
}

int FilterMgrImpl::checkName(const std::wstring& path) {
  if (path.empty()) return RC_NAME_INVALID;
  const std::wstring name = Utility::getFileName(path);
  if (name.empty()) return RC_NAME_INVALID;
  if (name.size() > kMaxNameLength) return RC_NAME_TOO_LONG;
  if (name.back() == L'.') return RC_NAME_INVALID;
  return 0;
}
