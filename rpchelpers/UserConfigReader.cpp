#include "rpchelpers/UserConfigReader.h"

#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "foundation/InIHelper.h"
#include "foundation/Utility.h"

namespace UserConfigReader {

std::wstring configPath() {
  UserContext* context = UserContextMgr::getInstance()->getDefaultUserContext();
  if (context == nullptr) return std::wstring();
  UserInfoMgr* userInfo = context->getUserInfoMgr();
  if (userInfo == nullptr) return std::wstring();
  int64_t cloudUserId = userInfo->getCloudUserId();
  if (cloudUserId == 0) return std::wstring();
  std::wstring appData = Utility::getAppDataDirectory();
  if (appData.empty()) return std::wstring();
  std::wstring id = std::to_wstring(cloudUserId);
  return Utility::normalizeSeparators(appData + L"\\Vendrel\\" + L"UserData" + L"\\" + id + L"\\" + id + L"\\" +
                                      L"Config.ini");
}

int readInt(const std::wstring& section, const std::wstring& key, int defaultValue) {
  std::wstring path = configPath();
  if (path.empty()) return defaultValue;
  CInIHelper ini(path);
  return ini.GetValue<int>(section, key, defaultValue);
}

int64_t readInt64(const std::wstring& section, const std::wstring& key, int64_t defaultValue) {
  std::wstring path = configPath();
  if (path.empty()) return defaultValue;
  CInIHelper ini(path);
  return ini.GetValue<int64_t>(section, key, defaultValue);
}

bool readBool(const std::wstring& section, const std::wstring& key, bool defaultValue) {
  std::wstring path = configPath();
  if (path.empty()) return defaultValue;
  CInIHelper ini(path);
  return ini.GetValue<bool>(section, key, defaultValue);
}

std::wstring readString(const std::wstring& section, const std::wstring& key, const std::wstring& defaultValue) {
  std::wstring path = configPath();
  if (path.empty()) return defaultValue;
  CInIHelper ini(path);
  return ini.GetString(section, key, defaultValue);
}

void writeInt(const std::wstring& section, const std::wstring& key, int value) {
  std::wstring path = configPath();
  if (path.empty()) return;
  CInIHelper ini(path);
  ini.WriteValue(section, key, value);
}

void writeString(const std::wstring& section, const std::wstring& key, const std::wstring& value) {
  std::wstring path = configPath();
  if (path.empty()) return;
  CInIHelper ini(path);
  ini.WriteString(section, key, value);
}

void writeInt64(const std::wstring& section, const std::wstring& key, int64_t value) {
  std::wstring path = configPath();
  if (path.empty()) return;
  CInIHelper ini(path);
  ini.WriteValue(section, key, value);
}

}  // namespace UserConfigReader
