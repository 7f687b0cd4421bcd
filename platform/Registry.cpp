// Registry values read from registry.ini.
#include "platform/Registry.h"

#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/Text.h"

namespace platform {

// Serves registry reads from an ini file. Opening a key parses registry.ini afresh and copies the
// values of the matching section into a heap-allocated RegistryKey, so later queries never touch
// the file and don't see edits made to it meanwhile. Paths and value names are brought to one form
// both when stored and when asked for, which makes plain map and string comparison enough. The two
// predefined roots are static objects that only supply a path prefix; their flag keeps them from
// being queried or deleted. An opened key belongs to the caller until RegCloseKey frees it.
struct RegistryKey {
  std::wstring path;                            // full key path, "\" separated, no trailing "\"
  std::map<std::wstring, std::wstring> values;  // lower-cased value name -> text
  bool predefined = false;
};

namespace {

RegistryKey g_localMachine{L"HKEY_LOCAL_MACHINE", {}, true};
RegistryKey g_currentUser{L"HKEY_CURRENT_USER", {}, true};

std::wstring lowered(const std::wstring& text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = toLowerChar(c);
  return out;
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// A key path in the form sections are compared in: "\" separators, no
// leading or trailing separator, lower case.
std::wstring keyForm(const std::wstring& path) {
  std::wstring out;
  for (wchar_t c : path) out.push_back(c == L'/' ? L'\\' : c);
  while (!out.empty() && out.back() == L'\\') out.pop_back();
  // Leading separators go as well: "/HKEY_CURRENT_USER/Software/" ends up as
  // "hkey_current_user\software", and a path of nothing but separators as empty text.
  size_t start = out.find_first_not_of(L'\\');
  return lowered(start == std::wstring::npos ? std::wstring() : out.substr(start));
}

std::wstring wideOf(const std::string& text) { return utf8ToWide(text.data(), text.size()); }

// Reads the values of the section `wantedKey` (in key form) from
// registry.ini; false when the file has no such section or cannot be read.
bool loadSection(const std::wstring& wantedKey, std::map<std::wstring, std::wstring>& values) {
  std::ifstream in(configFolderNative() + "/registry.ini", std::ios::binary);
  if (!in) return false;
  bool found = false;
  bool inSection = false;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // A byte order mark left in place would keep a section header on the first line from starting
    // with "[".
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    // Also drops the "\r" of CRLF line ends, which getline leaves on the line.
    line = trimmed(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      inSection = keyForm(wideOf(line.substr(1, line.size() - 2))) == wantedKey;
      // Stays true once set, so a path that heads several sections gets the values of all of them.
      found = found || inSection;
      continue;
    }
    if (!inSection) continue;
    // Splits at the first "=", so "a = b=c" stores "b=c" under "a"; a value name cannot contain
    // "=".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::wstring name = lowered(wideOf(trimmed(line.substr(0, eq))));
    values.emplace(name, wideOf(trimmed(line.substr(eq + 1))));  // the first definition wins
  }
  return found;
}

}  // namespace

HKEY const HKEY_LOCAL_MACHINE = &g_localMachine;
HKEY const HKEY_CURRENT_USER = &g_currentUser;

LONG RegOpenKeyExW(HKEY root, const std::wstring& subKey, DWORD, DWORD samDesired, HKEY* result) {
  if (result == nullptr) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  if (root != HKEY_LOCAL_MACHINE && root != HKEY_CURRENT_USER) return static_cast<LONG>(ERROR_INVALID_HANDLE);
  // Only reading is offered: any right beyond reading is refused.
  if ((samDesired & ~(KEY_READ | KEY_WOW64_64KEY | 0x0200u)) != 0) return static_cast<LONG>(ERROR_ACCESS_DENIED);
  std::unique_ptr<RegistryKey> key(new RegistryKey);
  // With an empty subKey the path ends in "\", which keyForm strips, so the section of the root
  // itself is opened.
  key->path = root->path + L"\\" + subKey;
  if (!loadSection(keyForm(key->path), key->values)) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
  *result = key.release();
  return static_cast<LONG>(ERROR_SUCCESS);
}

LONG RegQueryValueExW(HKEY key, const wchar_t* valueName, DWORD*, DWORD* type, BYTE* data, DWORD* cbData) {
  if (key == nullptr || key->predefined) return static_cast<LONG>(ERROR_INVALID_HANDLE);
  if (data != nullptr && cbData == nullptr) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  // A null name looks up the empty name, which a line such as "=text" defines.
  auto found = key->values.find(lowered(valueName != nullptr ? std::wstring(valueName) : std::wstring()));
  if (found == key->values.end()) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
  if (type != nullptr) *type = REG_SZ;
  // Counted in bytes with the NUL: "abc" takes 16 where wchar_t has 4 bytes.
  const DWORD needed = static_cast<DWORD>((found->second.size() + 1) * sizeof(wchar_t));
  if (cbData == nullptr) return static_cast<LONG>(ERROR_SUCCESS);
  if (data == nullptr) {
    *cbData = needed;
    return static_cast<LONG>(ERROR_SUCCESS);
  }
  if (*cbData < needed) {
    *cbData = needed;
    return static_cast<LONG>(ERROR_MORE_DATA);
  }
  std::memcpy(data, found->second.c_str(), needed);
  *cbData = needed;
  return static_cast<LONG>(ERROR_SUCCESS);
}

LONG RegCloseKey(HKEY key) {
  if (key != nullptr && !key->predefined) delete key;
  return static_cast<LONG>(ERROR_SUCCESS);
}

bool readRegistryString(HKEY root, const std::wstring& subKey, const std::wstring& valueName, std::wstring& value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subKey, 0, KEY_QUERY_VALUE, &key) != static_cast<LONG>(ERROR_SUCCESS)) return false;
  std::map<std::wstring, std::wstring>::const_iterator found = key->values.find(lowered(valueName));
  const bool ok = found != key->values.end();
  // Copied before the close, which destroys the map; `value` is left alone when nothing is found.
  if (ok) value = found->second;
  RegCloseKey(key);
  return ok;
}

}  // namespace platform
