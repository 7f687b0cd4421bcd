/*
 * Reads and writes one key at a time in an INI file chosen by the cloud user id of the default
 * user context. Each reader, and writeText behind the typed writers, first calls configPath(); an
 * empty path is the sign that there is no user file, so readers hand back the caller's default and
 * the writer logs a warning and stops. Nothing is kept between calls, so two calls in a row
 * address different files when the user changes between them.
 */
#include "rpchelpers/UserConfigReader.h"

#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "foundation/InIHelper.h"
#include "foundation/LogAssist.h"
#include "foundation/Utility.h"
#include "platform/LastError.h"

namespace UserConfigReader {

// Each lookup guards the next, and the first that yields nothing ends in an empty path. The id
// names two nested folders: id 42 gives \Vendrel\UserData\42\42\Config.ini below the application
// data, before the separators are normalized. Only 0 counts as no user.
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

// The early return keeps the INI helper from being constructed with an empty path; the other
// readers follow the same pattern.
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

namespace {

// The service's log, which the writes' callers log to as well.
const char* const kLogCategory = "VendrelThransService";

// Stores one key's text; a failed write is logged with its reason, since the
// callers answer their clients as before.
void writeText(const std::wstring& section, const std::wstring& key, const std::wstring& text) {
  // Resolved once, so that the error message names the file the write was tried on, even if the
  // user changes meanwhile.
  const std::wstring path = configPath();
  if (path.empty()) {
    VD_LOG_AS("UserConfigReader::write", LEVEL_WARNING, -1, "no per-user Config.ini to write %s/%s to.",
              Utility::wideToUtf8(section).c_str(), Utility::wideToUtf8(key).c_str());
    return;
  }
  CInIHelper ini(path);
  if (ini.WriteString(section, key, text)) return;
  // Taken directly after the failed write, before the text conversions and the logging can replace
  // it.
  const unsigned long error = platform::GetLastError();
  VD_LOG_AS("UserConfigReader::write", LEVEL_ERROR, -1, "%s/%s was not written to %s (error %lu).",
            Utility::wideToUtf8(section).c_str(), Utility::wideToUtf8(key).c_str(), Utility::wideToUtf8(path).c_str(),
            error);
}

}  // namespace

void writeInt(const std::wstring& section, const std::wstring& key, int value) {
  writeText(section, key, ToWString(value));
}

void writeString(const std::wstring& section, const std::wstring& key, const std::wstring& value) {
  writeText(section, key, value);
}

// Numbers go through writeText as text, so a missing path and a failed write are handled in one
// place.
void writeInt64(const std::wstring& section, const std::wstring& key, int64_t value) {
  writeText(section, key, ToWString(value));
}

}  // namespace UserConfigReader
