// The server system configuration manager.
#include "common/context/internal/SysConfigureMgrImpl.h"

#include <cwchar>
#include <vector>

#include "common/context/ConfigureMgr.h"
#include "common/context/ContextAssembly.h"
#include "common/context/NetworkMgr.h"
#include "common/context/UserContext.h"
#include "common/context/internal/UserInfoMgrSupport.h"
#include "foundation/InIHelper.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/JsonParser.h"
#include "net/rest/RestAccountRecords.h"
#include "net/rest/RestClient.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace {

const char* const kLogCategory = "SysConfigureMgr";

// Keys of the backup-forbidden rule.
const wchar_t* const kKeyDisableAttr = L"BackupDisableAttr";
const wchar_t* const kKeyDisableSpecial = L"BackupDisableSpecial";
const wchar_t* const kKeyDisablePath = L"BackupDisablePath";
const wchar_t* const kKeyDisableSyncDir = L"BackupDisableSyncDir";
// Lookups search for a key as plain text, so no key in this group may be contained in another one;
// a lookup could otherwise stop at the wrong item.
const wchar_t* const kKeyNameFilter = L"NameFilter";
const wchar_t* const kKeyNameStartWith = L"NameStartWith";
const wchar_t* const kKeyNameEndWith = L"NameEndWith";
const wchar_t* const kPieceSeparator = L"|";

// A 32-bit process's program-files folder ends in this; the folder meant is
// the one without it.
const wchar_t* const kX86Suffix = L" (x86)";

// The product's install folder in the registry, and the key of its
// Config.ini that names the monitor root folder.
const wchar_t* const kInstallKey = L"SOFTWARE\\Brellmark\\Vendrel\\Setting";
const wchar_t* const kInstallValue = L"AppPath";
const wchar_t* const kMonitorSection = L"CONFIGURE";
const wchar_t* const kMonitorKey = L"MonitorRootPath";

// Cuts at the first occurrence and drops whatever follows it; a folder without the suffix comes
// back unchanged.
std::wstring cutX86(const std::wstring& folder) {
  size_t at = folder.find(kX86Suffix);
  return at == std::wstring::npos ? folder : folder.substr(0, at);
}

// Reads a decimal number at the start of `text` (after blanks, with a sign)
// the way _wtoi does; 0 when the text does not start with one. The second
// value tells whether digits were found.
std::pair<int, bool> leadingNumber(const std::wstring& text) {
  const wchar_t* begin = text.c_str();
  wchar_t* end = nullptr;
  long value = std::wcstol(begin, &end, 10);
  if (end == begin) return {0, false};
  // Matters where long has 64 bits: a number beyond the int range is held at the nearest limit
  // instead of wrapping in the cast.
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return {static_cast<int>(value), true};
}

std::string utf8(const std::wstring& text) { return Utility::wideToUtf8(text); }

}  // namespace

// Builds the manager with the context's managers that it uses; the
// context's accessor builds its own through this.
SysConfigureMgr* SysConfigureMgr::create(UserContext* context) {
  if (context == nullptr) return new SysConfigureMgrImpl(nullptr, nullptr);
  return contextAssembly().makeSysConfigureMgr(*context).manager;
}

// Only keeps the two pointers. The server is not asked until the first query, through ensureInit.
SysConfigureMgrImpl::SysConfigureMgrImpl(ConfigureMgr* configure, NetworkMgr* network)
    : configure_(configure), network_(network) {}

SysConfigureMgrImpl::~SysConfigureMgrImpl() = default;

// Finds the first occurrence of the key, skips one character after it and takes the text up to the
// next closing bracket. In "<NameFilter=a;b>" the key is at 1, the value starts at 1 + 10 + 1 = 12
// and the bracket is at 15, which gives "a;b". The present flag lets callers tell a missing item
// from an empty one.
SysConfigureMgrImpl::RuleItem SysConfigureMgrImpl::findItem(const std::wstring& rule, const std::wstring& key) {
  RuleItem item;
  if (key.empty()) return item;
  const size_t at = rule.find(key);
  if (at == std::wstring::npos) return item;
  item.present = true;
  const size_t end = rule.find(L'>', at);
  const size_t start = at + key.size() + 1;  // one separator character skipped
  // For "NameFilter>" the bracket is at 10 and start is 11: the check keeps the unsigned
  // subtraction from wrapping, and the item counts as present with an empty value. The same holds
  // when no bracket follows.
  if (end != std::wstring::npos && end > start) item.value = rule.substr(start, end - start);
  return item;
}

std::wstring SysConfigureMgrImpl::monitorRootPath() {
  std::wstring installFolder;
  if (!platform::readRegistryString(platform::HKEY_LOCAL_MACHINE, kInstallKey, kInstallValue, installFolder))
    return std::wstring();
  const std::wstring iniPath = Utility::normalizeSeparators(installFolder + L"\\Config.ini");
  CInIHelper ini(iniPath);
  // Trailing backslashes go because isBackupDisable compares whole strings: a folder kept as
  // "D:\Sync\" would not match "D:\Sync".
  std::wstring folder = Utility::normalizeSeparators(ini.GetString(kMonitorSection, kMonitorKey, L""));
  while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  return folder;
}

// Callers that arrive during the first run wait for it to end, so the queries can read the results
// without a lock. A request that failed is not repeated; its fallback values stay.
void SysConfigureMgrImpl::ensureInit() {
  std::call_once(once_, [this] {
    init();
    initialised_.store(true);
  });
}

void SysConfigureMgrImpl::init() {
  ServerSysConfig config;
  int rc;
  {
    // The block ends the use of the client before the rule is parsed.
    userinfo::BorrowedClient client(network_);
    rc = client ? client->getServerSysConfig(config, OPTION_BACKUP_FORBIDDEN_RULE)
                : RC_NO_MEMORY;  // no client to be had
  }
  if (rc != 0) {
    VD_LOG_AS("SysConfigureMgrImpl::init", LEVEL_ERROR, rc, "failed to get server config.");
    // With an empty rule each item counts as missing, so the attribute mask comes from the local
    // configuration, the folder list gets the standard system folders and the name filters stay
    // empty.
    config.backupForbiddenRule.clear();
  }
  // Must come before the three steps below, which all read rule_.
  rule_ = Utility::utf8ToWide(config.backupForbiddenRule);
  initBackupDisableAttr();
  initBackupDisableList();
  initSysFilter();
}

void SysConfigureMgrImpl::initBackupDisableAttr() {
  VD_LOG_AS("SysConfigureMgrImpl::initBackupDisableAttr", LEVEL_TRACE, 0, "ruleStr:%s", utf8(rule_).c_str());
  // A missing item falls back to the local configuration, while one that is present but empty
  // leaves the mask as it was. A value that does not start with a number gives 0, which excludes
  // nothing.
  const RuleItem item = findItem(rule_, kKeyDisableAttr);
  if (!item.present) {
    attributeMask_ = configure_ != nullptr ? configure_->getConfigureCopy().disableAttr : 0;
  } else if (!item.value.empty()) {
    attributeMask_ = leadingNumber(item.value).first;
  }
}

void SysConfigureMgrImpl::addFolder(const std::wstring& folder, std::wstring& logText) {
  folders_.push_back(folder);
  logText += folder + kPieceSeparator;
}

void SysConfigureMgrImpl::initBackupDisableList() {
  VD_LOG_AS("SysConfigureMgrImpl::initBackupDisableList", LEVEL_TRACE, 0, "ruleStr:%s", utf8(rule_).c_str());
  std::wstring logText = L"initBackupDisableList:";
  std::wstring folder;

  // Only a missing item brings in the default folders; one that is present but empty adds none.
  const RuleItem special = findItem(rule_, kKeyDisableSpecial);
  if (!special.present) {
    if (platform::SHGetSpecialFolderPathW(folder, platform::CSIDL_WINDOWS)) addFolder(folder, logText);
    // The suffix is cut here because the (x86) folder is added by its own lookup on the next line.
    if (platform::SHGetSpecialFolderPathW(folder, platform::CSIDL_PROGRAM_FILES)) addFolder(cutX86(folder), logText);
    if (platform::SHGetSpecialFolderPathW(folder, platform::CSIDL_PROGRAM_FILESX86)) addFolder(folder, logText);
  } else if (!special.value.empty()) {
    std::vector<std::wstring> pieces;
    // The value lists CSIDL numbers: "36|x|38" looks up folders 36 and 38 and skips the x. A
    // number whose lookup fails is passed over and the rest still count.
    Utility::splitW(special.value, pieces, kPieceSeparator);
    for (const std::wstring& piece : pieces) {
      // A piece that is no number (an empty one after a stray bar) names no
      // folder; it must not read as 0, the desktop.
      const std::pair<int, bool> csidl = leadingNumber(piece);
      if (!csidl.second) continue;
      if (!platform::SHGetSpecialFolderPathW(folder, csidl.first)) continue;
      addFolder(csidl.first == platform::CSIDL_PROGRAM_FILES ? cutX86(folder) : folder, logText);
    }
  }

  const RuleItem paths = findItem(rule_, kKeyDisablePath);
  // Here a missing item and an empty one mean the same, so the present flag is not asked.
  if (!paths.value.empty()) {
    std::vector<std::wstring> pieces;
    Utility::splitW(paths.value, pieces, kPieceSeparator);
    for (const std::wstring& piece : pieces) {
      if (!piece.empty()) addFolder(piece, logText);
    }
  }

  if (findItem(rule_, kKeyDisableSyncDir).value == L"1") {
    const std::wstring monitorRoot = monitorRootPath();
    if (!monitorRoot.empty()) addFolder(monitorRoot, logText);
  }
  VD_LOG_AS("SysConfigureMgrImpl::initBackupDisableList", LEVEL_TRACE, 0, "%s", utf8(logText).c_str());
}

void SysConfigureMgrImpl::initSysFilter() {
  filter_.nameStartWith = findItem(rule_, kKeyNameStartWith).value;
  filter_.nameEndWith = findItem(rule_, kKeyNameEndWith).value;
  filter_.nameFilter = findItem(rule_, kKeyNameFilter).value;
  VD_LOG_AS("SysConfigureMgrImpl::initSysFilter", LEVEL_TRACE, 0, "ruleStr:%s", utf8(rule_).c_str());
}

int SysConfigureMgrImpl::getBackupDisableList(std::list<std::wstring>& folders) {
  ensureInit();
  folders = folders_;
  return 0;
}

// Matches a listed folder itself, ignoring case, but nothing below it: with "C:\Windows" listed,
// "c:\windows" is true and "C:\Windows\Temp" is false.
bool SysConfigureMgrImpl::isBackupDisable(const std::wstring& path) {
  ensureInit();
  for (const std::wstring& folder : folders_) {
    if (platform::StrCmpIW(folder.c_str(), path.c_str()) == 0) return true;
  }
  return false;
}

bool SysConfigureMgrImpl::isBackupDisableAttr(int attributes) {
  ensureInit();
  // One shared bit is enough: with mask 6, attributes 34 give 2 and are excluded, while 32 gives 0
  // and is not.
  return (attributes & attributeMask_) != 0;
}

SysFilter SysConfigureMgrImpl::getSysFilter() {
  ensureInit();
  return filter_;
}
