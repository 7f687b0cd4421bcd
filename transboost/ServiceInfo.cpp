// The information queries of the UI service: language and version, drives,
// folder listings, the user's credential and token texts, transfer speeds,
// the device, network paths and the program's own paths.
#include "transboost/ServiceInfo.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/context/CredentialMgr.h"
#include "common/context/NetworkMgr.h"
#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "foundation/Aes.h"
#include "foundation/InIHelper.h"
#include "foundation/LogAssist.h"
#include "foundation/ProgramSettings.h"
#include "foundation/TimeValue.h"
#include "foundation/Utility.h"
#include "platform/DynamicLibrary.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/Locale.h"
#include "platform/Path.h"
#include "rpchelpers/RpcPoolServer.h"
#include "transboost/ServiceJson.h"
#include "transboost/TransBoostUtility.h"
#include "transboost/VendrelTransThriftService.h"
#include "rpchelpers/LanguageConf.h"
#include "rpchelpers/ServiceUtility.h"

namespace {

const char* const kLogCategory = "VendrelThransService";

// The device library's one export: the property's text into the buffer.
typedef int (*DezuDeviceGetInfo)(const char* property, char* buffer, int bufferSize, int* out);
// Size of the buffer that GetDeviceInfo lends to the library. Its last byte is kept for the
// terminator, so a property can be up to 1023 characters long.
constexpr int kDeviceBufferSize = 1024;

// The ciphertext, as lower-case hex, with which the UI receives the user's
// credential and tokens: AES-128-CBC under the token files' key.
std::string encryptForUi(const std::string& text) {
  std::wstring key;
  // Without the key setting the result is an empty text instead of unencrypted data.
  if (!Utility::readProgramSetting(L"Security", L"TokenFileKey", key)) return std::string();
  CAes aes(Utility::wideToUtf8(key));
  return aes.EncryptCbcHex(text.data(), static_cast<int>(text.size()));
}

}  // namespace

namespace transboost {

// Where the installed version is recorded. GetSystemLanguage looks for it under the machine's root
// first and then under the user's.
const wchar_t* const kMainVersionKey = L"SOFTWARE\\Brellmark\\VendrelApp\\Vendrel\\Setting";
const wchar_t* const kMainVersionValue = L"MainVersion";

// Returns 0 or the Windows error code. The text is appended to `out`, not assigned, and a failure
// leaves `out` as it was, so a caller can try one root after another with the same string.
int readRegistryString(platform::HKEY root, const std::wstring& keyPath, const std::wstring& valueName,
                       std::wstring& out) {
  platform::HKEY key = nullptr;
  // KEY_WOW64_64KEY selects the 64-bit view of the registry, so that 32-bit and 64-bit programs
  // find the same key.
  platform::LONG result =
      platform::RegOpenKeyExW(root, keyPath, 0, platform::KEY_QUERY_VALUE | platform::KEY_WOW64_64KEY, &key);
  if (result != platform::ERROR_SUCCESS) return result;
  std::vector<platform::BYTE> buffer(260, 0);
  platform::DWORD size = static_cast<platform::DWORD>(buffer.size());
  platform::DWORD type = 0;
  result = platform::RegQueryValueExW(key, valueName.c_str(), nullptr, &type, buffer.data(), &size);
  // The first 260 bytes suffice for short values. For a longer one, say 600 bytes, the query
  // stores the needed size in `size`, and the second call reads it into a buffer of that length.
  if (result == platform::ERROR_MORE_DATA) {
    buffer.assign(size, 0);
    result = platform::RegQueryValueExW(key, valueName.c_str(), nullptr, &type, buffer.data(), &size);
  }
  platform::RegCloseKey(key);
  if (result != platform::ERROR_SUCCESS) return result;
  // The value is wide text; the buffer may hold less than a whole character
  // at its end, which the text never reaches.
  const size_t chars = std::min<size_t>(size, buffer.size()) / sizeof(wchar_t);
  std::wstring text(reinterpret_cast<const wchar_t*>(buffer.data()), chars);
  // Registry text may be stored with or without its terminator. Cutting at the first zero handles
  // both: "1.2" stored as four characters yields three, and without a zero the whole text is kept.
  out += text.substr(0, text.find(L'\0'));
  return 0;
}

// File names are appended straight to programFolder(), which therefore has to end with a
// separator.
std::wstring getDeviceIniPath() { return programFolder() + L"Device.ini"; }

}  // namespace transboost

void VendrelTransThriftService::GetSystemLanguage(std::string& _return) {
  const std::string language = platform::GetSystemDefaultUILanguage() == platform::LANG_ID_ENGLISH_UK ? "en" : "zh-ch";
  std::wstring version;
  if (transboost::readRegistryString(platform::HKEY_LOCAL_MACHINE, transboost::kMainVersionKey,
                                     transboost::kMainVersionValue, version) != 0 &&
      transboost::readRegistryString(platform::HKEY_CURRENT_USER, transboost::kMainVersionKey,
                                     transboost::kMainVersionValue, version) != 0) {
    version = L"1.0.0.0";
  }
  _return =
      "{\"langue\":\"" + language + "\",\"version\":\"" + Utility::wideToUtf8(transboost::jsonText(version)) + "\"}";
}

void VendrelTransThriftService::GetDriverInfo(std::string& _return) {
  _return.clear();
  char roots[256] = {0};
  const platform::DWORD length = platform::GetLogicalDriveStringsA(sizeof roots, roots);
  // A length above the buffer's size is the size that would be needed, not the size of a usable
  // list, so the reply stays empty.
  if (length == 0 || length > sizeof roots) return;
  std::string reply = "{\"drivers\":[";
  bool first = true;
  // The roots lie one after another, each with its own terminator, and an empty string ends the
  // list. "C:\" takes four bytes, so the next root starts at offset 4.
  for (const char* root = roots; *root != 0; root += std::strlen(root) + 1) {
    if (!first) reply += ",";
    first = false;
    reply += "{\"driver\": \"";
    reply += root;
    reply += "\"";
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    // A drive whose space cannot be read, such as one without a medium, stays in the list with its
    // "driver" key alone.
    if (platform::getDiskFreeSpace(Utility::ansiToWide(root), &freeBytes, &totalBytes)) {
      // A GB here is 2^30 bytes: 536870912 free bytes are shown as "0.50 GB".
      const float gib = 1073741824.0f;
      const float freeGb = static_cast<float>(freeBytes) / gib;
      const float totalGb = static_cast<float>(totalBytes) / gib;
      reply += Utility::formatString(", \"Free\":\"%0.2f GB\", \"Total\":\"%0.2f GB\"", static_cast<double>(freeGb),
                                     static_cast<double>(totalGb));
    }
    reply += "}";
  }
  reply += "]}";
  // The roots were put in unescaped, and the backslash of "C:\" would escape the quote behind it.
  // Turning it into "C:/" is what makes the reply valid JSON, so this step cannot be dropped.
  _return = Utility::replaceAll(reply, "\\", "/");
}

void VendrelTransThriftService::ListFolder(std::string& _return, const std::string& folderPath) {
  _return.clear();
  if (folderPath.empty()) return;
  std::wstring pattern = Utility::utf8ToWide(folderPath);
  // Both "D:\docs" and "D:\docs\" become the search pattern "D:\docs\*".
  if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  platform::FileFinder finder;
  platform::FindData entry;
  // A folder that cannot be searched gives an empty text, whereas one with nothing but "." and
  // ".." gives {"files":[]}.
  if (!finder.findFirst(pattern, entry)) return;
  // Written as UTF-8 entry by entry: a listing of tens of thousands of
  // entries is megabytes, four times as many as wide text.
  std::string reply = "{\"files\":[";
  bool first = true;
  do {
    // Skipped before the comma is written, so that these two entries leave no stray separator. In
    // a do loop, `continue` goes on to the findNext test, so the search still advances.
    if (entry.name == L"." || entry.name == L"..") continue;
    if (!first) reply += ",";
    first = false;
    const bool folder = (entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool hidden = (entry.attributes & platform::FILE_ATTRIBUTE_HIDDEN) != 0;
    TimeValue modified(entry.lastWriteTime, TimeValue::FileTime);
    modified.setLcid(2052);
    // The date is text in the form of locale 2052. A folder reports size 0, whatever its entry
    // holds.
    reply += "{\"name\":\"" + Utility::wideToUtf8(transboost::jsonText(entry.name)) + "\",\"type\":\"" +
             (folder ? "dir" : "file") + "\",\"ishide\":\"" + (hidden ? "true" : "false") +
             "\",\"modfidate\":\"" + Utility::wideToUtf8(modified.toString()) +
             "\",\"size\":" + std::to_string(folder ? 0 : entry.size) + "}";
  } while (finder.findNext(entry));
  finder.close();
  reply += "]}";
  // Swapping hands over the finished buffer without copying what may be megabytes.
  _return.swap(reply);
  donateRpcReply(_return);
}

void VendrelTransThriftService::GetUserCredentialInfo(std::string& _return) {
  _return.clear();
  UserContext* context = currentContext();
  if (context == nullptr) return;
  UserInfoMgr* userInfoMgr = context->getUserInfoMgr();
  if (userInfoMgr == nullptr) return;
  // Encrypted before it leaves the service. An empty reply means that there is no user, no user
  // info manager or no key setting.
  _return = encryptForUi(userInfoMgr->getCredentialInfo());
}

void VendrelTransThriftService::GetUserToken(std::string& _return) {
  _return.clear();
  UserContext* context = currentContext();
  if (context == nullptr) return;
  CredentialMgr* credentialMgr = context->getCredentialMgr();
  if (credentialMgr == nullptr) return;
  const std::string token = encryptForUi(credentialMgr->getToken().token);
  const std::string refresh = encryptForUi(credentialMgr->getRefreshToken().token);
  // The encrypted texts are hex digits and need no JSON escaping. Without a user the reply is
  // empty; with a user but no key setting both fields are present and empty.
  _return = "{\"token\":\"" + token + "\",\"refreshtoken\":\"" + refresh + "\"}";
}

void VendrelTransThriftService::GetTransSpeed(std::string& _return) {
  int64_t up = 0;
  int64_t down = 0;
  // Without a user or a network manager both speeds stay 0, so the UI gets a complete reply in
  // every case.
  if (UserContext* context = currentContext()) {
    if (NetworkMgr* networkMgr = context->getNetworkMgr()) {
      up = networkMgr->getUploadSpeed();
      down = networkMgr->getDownloadSpeed();
    }
  }
  _return = Utility::wideToUtf8(L"{\"uploadspeed\":\"" + Utility::formatFileSize(up) + L"/s\",\"downloadspeed\":\"" +
                                Utility::formatFileSize(down) + L"/s\"}");
}

// Loads the device library for this one call, asks it for id, name and system version, and unloads
// it on each way out. The reply is written only after all three questions succeeded; a failure of
// any of them leaves it empty rather than partly filled.
void VendrelTransThriftService::GetDeviceInfo(std::string& _return) {
  _return.clear();
  const char* const function = "VendrelTransThriftService::GetDeviceInfo";
  platform::HMODULE library = platform::LoadLibraryW(programFolder() + L"DezuMiniLib.dll");
  if (library == nullptr) {
    VD_LOG_AS(function, LEVEL_ERROR, static_cast<int>(platform::GetLastError()), "load dll  function failed.");
    return;
  }
  auto getInfo = reinterpret_cast<DezuDeviceGetInfo>(platform::GetProcAddress(library, "dezu_device_get_info"));
  if (getInfo == nullptr) {
    VD_LOG_AS(function, LEVEL_ERROR, static_cast<int>(platform::GetLastError()), "load dll  function failed.");
    platform::FreeLibrary(library);
    return;
  }
  std::vector<char> buffer(kDeviceBufferSize, 0);
  int length = 0;
  // Asks one property; false (logged with `failure`) when the library fails.
  auto ask = [&](const char* property, const char* failure, std::string& value) {
    // Cleared before each question, so that no rest of the previous property's text can show up in
    // this one.
    std::fill(buffer.begin(), buffer.end(), 0);
    // This library reports failure with 0, the reverse of the 0-for-success results elsewhere in
    // the service.
    if (getInfo(property, buffer.data(), kDeviceBufferSize, &length) == 0) {
      VD_LOG_AS(function, LEVEL_ERROR, static_cast<int>(platform::GetLastError()), "%s", failure);
      return false;
    }
    // Ends the text even when the library fills all 1024 bytes without a terminator.
    buffer[kDeviceBufferSize - 1] = 0;
    value = buffer.data();
    return true;
  };
  std::string sn;
  std::string name;
  std::string os;
  if (!ask("dezu_device_id", "get DEZU_DEVICE_PROP_DEVICE_ID failed.", sn)) {
    platform::FreeLibrary(library);
    return;
  }
  // An empty id is not a failure: a replacement is looked up in Device.ini and created when that
  // holds none either. The name and the version have no replacement and are sent empty.
  if (sn.empty()) {
    CInIHelper deviceIni(transboost::getDeviceIniPath());
    sn = Utility::wideToAnsi(deviceIni.GetString(L"Device", L"sn", L""));
    if (sn.empty()) {
      sn = Utility::replaceAll(Utility::createUuid(), "-", "");
      // Stored so that the next call finds the same value; otherwise the device would appear under
      // a new serial number with each query.
      deviceIni.WriteString(L"Device", L"sn", Utility::ansiToWide(sn));
    }
    VD_LOG_AS(function, LEVEL_ERROR, 0, "device id is empty.");
  }
  if (!ask("dezu_device_name", "get DEZU_DEVICE_PROP_HOST_NAME failed.", name)) {
    platform::FreeLibrary(library);
    return;
  }
  if (name.empty()) VD_LOG_AS(function, LEVEL_ERROR, 0, "host name is empty.");
  if (!ask("dezu_device_os_version", "get DEZU_DEVICE_PROP_OS_VERSION failed.", os)) {
    platform::FreeLibrary(library);
    return;
  }
  if (os.empty()) VD_LOG_AS(function, LEVEL_ERROR, 0, "os version is empty.");
  // The three values are copies in strings of their own, so the library can go before the reply is
  // built.
  platform::FreeLibrary(library);
  _return = "{\"devicename\":\"" + transboost::jsonText(name) + "\",\"deviceos\":\"" + transboost::jsonText(os) +
            "\",\"devicesn\":\"" + transboost::jsonText(sn) + "\"}";
}

// Replies with an empty text in every state, logged in or not.
void VendrelTransThriftService::GetDacsPath(std::string& _return) { _return.clear(); }

bool VendrelTransThriftService::IsNetPath(const std::string& path) {
  const std::wstring wide = Utility::utf8ToWide(path);
  const std::string ansi = Utility::wideToAnsi(wide);
  // In a path such as \\server\share the second character is a backslash, so it is recognized by
  // its form alone. Other paths, such as one on a drive letter, are left to
  // Utility::isNetworkPath.
  if (ansi.size() >= 2 && ansi[1] == '\\') return true;  // a UNC path
  return Utility::isNetworkPath(wide);
}

void VendrelTransThriftService::getServiceFullPath(std::string& _return) {
  _return = Utility::wideToUtf8(programFolder());
}

void VendrelTransThriftService::GetLocalEditProcess(std::string& _return) {
  // The edit window program of this platform carries no ".exe".
  _return = Utility::wideToUtf8(programFolder() + L"WardleEditWindow");
}
