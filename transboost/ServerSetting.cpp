/*
 * Reads which cloud server the service uses and turns that setting into lines for the console and
 * the log. readServerSetting fills a ServerSetting from the program-wide Config.ini; the two
 * describe functions work on that record and do not read the ini file again. missingServerReason
 * needs no record: it takes the address a login was given and looks at the disk only when that
 * address is empty.
 */
#include "transboost/ServerSetting.h"

#include "foundation/InIHelper.h"
#include "foundation/ProgramSettings.h"
#include "foundation/Utility.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/Path.h"

namespace transboost {

namespace {

const char* const kKeyText = "[NETWORK] StorageServerURL";

// A path as the user finds it on this machine (its Windows form when it
// has no native one).
std::string shownPath(const std::wstring& path) {
  std::string native = platform::toNativePath(path);
  return native.empty() ? Utility::wideToUtf8(path) : native;
}

}  // namespace

ServerSetting readServerSetting() {
  ServerSetting setting;
  const std::wstring path = Utility::programConfigPath();
  setting.configFile = shownPath(path);
  setting.configFileExists = Utility::pathExists(path);
  // Without the file, url and caPath stay empty, so describeServerSetting tests configFileExists
  // first to tell a missing file from a missing key.
  if (setting.configFileExists) {
    CInIHelper ini(path);
    setting.url = ini.GetString(L"NETWORK", L"StorageServerURL", L"");
    setting.caPath = ini.GetString(L"NETWORK", L"CAPath", L"");
  }
  return setting;
}

std::string describeServerSetting(const ServerSetting& setting) {
  if (!setting.configFileExists) {
    return "no server: " + setting.configFile + " does not exist; it must set " + kKeyText;
  }
  if (setting.url.empty()) {
    return std::string("no server: ") + kKeyText + " is not set in " + setting.configFile +
           "; every login fails until it is";
  }
  return "server: " + Utility::wideToUtf8(setting.url) + " (" + kKeyText + " in " + setting.configFile + ")";
}

std::string describeMissingCaFile(const ServerSetting& setting) {
  if (setting.caPath.empty()) return std::string();
  // The REST layer reads the setting the same way (a Windows-form or a
  // native path).
  std::string native;
  // When the path cannot be mapped, `native` is not used and the message shows the configured text
  // instead.
  const bool mapped = platform::nativePathOf(setting.caPath, native);
  if (mapped && platform::isRegularFile(native)) return std::string();
  return "[NETWORK] CAPath in " + setting.configFile + " names " +
         (mapped ? native : Utility::wideToUtf8(setting.caPath)) +
         ", which is no file; the system's certificate store checks the server instead";
}

std::string missingServerReason(const std::wstring& serverUrl, const std::wstring& configFile) {
  if (!serverUrl.empty()) return std::string();
  // The order matters: a missing file would otherwise be reported as a missing key.
  if (!Utility::pathExists(configFile)) return shownPath(configFile) + " does not exist";
  return std::string(kKeyText) + " is not set in " + shownPath(configFile);
}

}  // namespace transboost
