// The configuration manager: the Configure record of a context from the
// program-wide Config.ini and the context's own Config.ini; and the path
// manager.
#include "common/context/internal/ConfigureMgrImpl.h"

#include <cstdlib>
#include <mutex>

#include "common/context/UserContext.h"
#include "foundation/Aes.h"
#include "foundation/InIHelper.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/ServiceFolders.h"
#include "foundation/Utility.h"
#include "platform/OwnerOnlyFile.h"

namespace {

const char* const kLogCategory = "ConfigureMgr";

// Used by both the program-wide read and the context's read when their file has no
// RetryTaskErrorCodes key.
const wchar_t* const kDefaultRetryCodes =
    L"-1500;-2006;-2007;-2023;-2026;-2028;-2035;-2052;-2055;-2056;32;-103;-9002;-9003;-1401;-1403;-1007;-1009";
const wchar_t* const kDefaultFaultReportUrl = L"https://localhost:30090";
// The device names that Windows reserves, which cannot serve as plain file names.
const wchar_t* const kDefaultNameFilter =
    L"CON;PRN;AUX;NUL;COM1;COM2;COM3;COM4;COM5;COM6;COM7;COM8;COM9;LPT1;LPT2;LPT3;LPT4;LPT5;LPT6;LPT7;LPT8;LPT9";
// The reserved names appear again with a dot because Windows also takes a name such as CON.txt for
// the device; the leading "." and "~" stand beside them as further prefixes.
const wchar_t* const kDefaultNameStart =
    L".;~;CON.;PRN.;AUX.;NUL.;COM1.;COM2.;COM3.;COM4.;COM5.;COM6.;COM7.;COM8.;COM9.;LPT1.;LPT2.;LPT3.;LPT4.;"
    L"LPT5.;LPT6.;LPT7.;LPT8.;LPT9.";

// An out-of-range value is replaced by 3, not moved to the nearest bound: 100 stays 100, while
// 101, 1 and the 0 of a missing key all become 3.
int clampProgramThreads(int value) { return value < 2 || value > 100 ? 3 : value; }
// Same range as the program-wide check, but the fallback is 2.
int clampContextThreads(int value) { return value < 2 || value > 100 ? 2 : value; }

bool readFlag(CInIHelper& ini, const wchar_t* section, const wchar_t* key, int defaultValue) {
  return ini.GetInt(section, key, defaultValue) != 0;
}

}  // namespace

// Reads "name:number" pieces separated by "|" into a map with upper-case keys, so a look-up must
// use upper case too. For "doc:100|pdf|x:abc" the result is DOC=100 and X=0; "pdf" has no colon
// and is skipped. When a name is repeated, the last number wins.
std::map<std::wstring, int64_t> parseMftMaxSize(const std::wstring& text) {
  std::map<std::wstring, int64_t> sizes;
  if (text.empty()) return sizes;
  std::vector<std::string> pieces;
  Utility::split(Utility::wideToAnsi(text), pieces, "|");
  for (const std::string& piece : pieces) {
    // The first colon divides the piece, and the number ends at its first non-digit, so "a:1:2"
    // gives A=1.
    const size_t colon = piece.find(':');
    if (colon == std::string::npos) continue;
    const std::wstring key = Utility::ansiToWide(Utility::toUpper(piece.substr(0, colon)));
    const std::string number = piece.substr(colon + 1);
    char* end = nullptr;
    long long value = std::strtoll(number.c_str(), &end, 10);
    if (end == number.c_str()) value = 0;
    sizes[key] = static_cast<int64_t>(value);
  }
  return sizes;
}

// The settings depend on the file only, not on the context.
ConfigureMgr* ConfigureMgr::create(UserContext*, const std::wstring& path) { return new ConfigureMgrImpl(path); }

// The paths are set first because readProgramRows needs them, and the program rows come before the
// context's file because loadLocked falls back on their thread counts. Without the program-wide
// file neither file is read, and the record keeps its initial values apart from the four set here.
ConfigureMgrImpl::ConfigureMgrImpl(const std::wstring& path)
    : path_(Utility::normalizeSeparators(path)), configure_(new Configure()) {
  configure_->appPath = Utility::getModuleDirectory();
  configure_->userDataPath = Utility::getAppDataDirectory() + L"\\" + L"Vendrel\\" + L"UserData";
  configure_->appConfigPath = configure_->appPath + L"Config.ini";
  configure_->maxFreeSpaceDrive = Utility::getMaxFreeSpaceDrive();
  if (!Utility::pathExists(configure_->appConfigPath)) return;
  readProgramRows();
  if (!path_.empty()) {
    locking::WriterLock guard(lock_);
    loadLocked();
  }
}

ConfigureMgrImpl::~ConfigureMgrImpl() { delete configure_; }

// Called from the constructor only, before other threads can reach the manager, so it takes no
// lock.
void ConfigureMgrImpl::readProgramRows() {
  CInIHelper ini(configure_->appConfigPath);
  Configure& c = *configure_;
  c.version = ini.GetString(L"VERSION", L"Version", L"1.0.0.0");
  c.serverUrl = ini.GetString(L"NETWORK", L"StorageServerURL", L"");
  c.useSSL = readFlag(ini, L"NETWORK", L"UseSSL", 1);
  ProxyInfo proxy;
  proxy.useProxy = readFlag(ini, L"NETWORK", L"UseProxy", 0);
  proxy.useProxyAuthen = readFlag(ini, L"NETWORK", L"UseProxyAuthen", 0);
  proxy.server = ini.GetString(L"NETWORK", L"ProxyServerURL", L"");
  proxy.port = static_cast<uint16_t>(ini.GetInt(L"NETWORK", L"ProxyServerPort", 8080));
  proxy.user = ini.GetString(L"NETWORK", L"ProxyUsername", L"");
  // The proxy password is deciphered here, so the record holds it ready for use, unlike the login
  // password read in loadLocked.
  proxy.password = Utility::decryptString(ini.GetString(L"NETWORK", L"ProxyPassword", L""));
  c.proxy = proxy;
  c.requestTimeOut = ini.GetInt(L"NETWORK", L"RequestTimeOut", 180);
  c.requestLowSpeedLimit = ini.GetInt(L"NETWORK", L"RequestLowSpeedLimit", 3072);
  c.requestConnectTimeOut = ini.GetInt(L"NETWORK", L"RequestConnectTimeOut", 20);
  c.caPath = ini.GetString(L"NETWORK", L"CAPath", c.appPath + L"\\" + L"default.crt");
  c.maxAsyncTransThread = clampProgramThreads(ini.GetInt(L"TRANSTASK", L"MaxAsyncTransThread", 0));
  c.maxAsyncTransTask = clampProgramThreads(ini.GetInt(L"TRANSTASK", L"MaxAsyncTransTask", 0));
  c.bigFileSize = ini.GetValue<int64_t>(L"TRANSTASK", L"BigFileSize", 104857600);
  c.maxPartSize = ini.GetValue<int64_t>(L"TRANSTASK", L"MaxPartSize", 524288000);
  c.minPartSize = ini.GetValue<int64_t>(L"TRANSTASK", L"MinPartSize", 5242880);
  c.maxPartCount = ini.GetInt(L"TRANSTASK", L"MaxPartCount", 10000);
  c.retryTaskErrorCodes = ini.GetString(L"TRANSTASK", L"RetryTaskErrorCodes", kDefaultRetryCodes);
  c.retryTaskInterval = ini.GetInt(L"TRANSTASK", L"RetryTaskInterval", 30000);
  c.retryTaskTimes = ini.GetInt(L"TRANSTASK", L"RetryTaskTimes", 5);
  c.uploadFilterPeriod = ini.GetInt(L"CONFIGURE", L"UploadFilterPeriod", 10080);
  c.delayLoading = ini.GetInt(L"CONFIGURE", L"DelayLoading", 1000);
  c.disableAttr = ini.GetInt(L"CONFIGURE", L"DisableAttr", 6);
  c.backupPeriod = ini.GetInt(L"CONFIGURE", L"BackupPeriod", 600);
  c.logSize = ini.GetValue<int64_t>(L"FAULTREPORT", L"LogSize", 5242880);
  c.faultReportUrl = ini.GetString(L"FAULTREPORT", L"FaultReportUrl", kDefaultFaultReportUrl);
  c.backupInterval = ini.GetValue<int64_t>(L"SETTINGS", L"BackupInterval", 600);
  const std::wstring mft = ini.GetString(L"CONFIGURE", L"MFTMaxSize", L"");
  // An empty setting leaves the map as the record was constructed with it.
  if (!mft.empty()) c.mftMaxSize = parseMftMaxSize(mft);
}

int ConfigureMgrImpl::load() {
  locking::WriterLock guard(lock_);
  return loadLocked();
}

// The caller holds lock_ for writing; this lets setUser run the load under the lock it already
// has. Both checks come before the first assignment, so a refused load leaves the record
// unchanged. Apart from the thread counts, a key missing here takes the built-in default rather
// than the program-wide value: with RetryTaskTimes 9 in the program's file and none in the
// context's, the record ends with 5.
int ConfigureMgrImpl::loadLocked() {
  if (path_.empty()) return RC_INVALID_PARAM;
  if (!Utility::pathExists(path_)) return RC_CONFIG_MISSING;
  Configure& c = *configure_;
  c.userConfigPath = path_;
  c.userPath = Utility::getParentPath(path_);
  CInIHelper ini(path_);

  int threads = ini.GetInt(L"TRANSTASK", L"MaxAsyncTransThread", 0);
  int tasks = ini.GetInt(L"TRANSTASK", L"MaxAsyncTransTask", 0);
  // The two counts are taken as a pair: with 8 threads but no task count, the 8 is dropped as well
  // and both come from the record. A pair of 1 and 5 passes this test, and the clamp below then
  // turns it into 2 and 5.
  if (threads < 1 || tasks < 1) {
    threads = c.maxAsyncTransThread;
    tasks = c.maxAsyncTransTask;
  }
  c.maxAsyncTransThread = clampContextThreads(threads);
  c.maxAsyncTransTask = clampContextThreads(tasks);

  c.multiThreadsSpeedLimit = ini.GetValue<int64_t>(L"TRANSTASK", L"MultiThreadsSpeedLimit", 1048576);
  c.retryTaskErrorCodes = ini.GetString(L"TRANSTASK", L"RetryTaskErrorCodes", kDefaultRetryCodes);
  c.retryTaskInterval = ini.GetInt(L"TRANSTASK", L"RetryTaskInterval", 30000);
  c.retryTaskTimes = ini.GetInt(L"TRANSTASK", L"RetryTaskTimes", 5);
  c.algorithm = ini.GetInt(L"TRANSTASK", L"Algorithm", 1);
  c.lowMD5Size = ini.GetInt(L"TRANSTASK", L"LowMD5Size", 256);
  c.middleMD5Size = ini.GetInt(L"TRANSTASK", L"MiddleMD5Size", 262144);

  SpeedLimitInfo user;
  user.enabled = readFlag(ini, L"NETWORK", L"UseSpeedLimit", 0);
  user.maxUploadSpeed = ini.GetValue<int64_t>(L"NETWORK", L"MaxUploadSpeed", 0);
  user.maxDownloadSpeed = ini.GetValue<int64_t>(L"NETWORK", L"MaxDownloadSpeed", 0);
  c.speedLimit = user;

  c.uploadFilterPeriod = ini.GetInt(L"CONFIGURE", L"UploadFilterPeriod", 10080);
  c.delayLoading = ini.GetInt(L"CONFIGURE", L"DelayLoading", 1000);
  c.disableAttr = ini.GetInt(L"CONFIGURE", L"DisableAttr", 6);
  c.backupPeriod = ini.GetInt(L"CONFIGURE", L"BackupPeriod", 600);

  c.userName = ini.GetString(L"USERINFO", L"UserName", L"");
  // Kept in the form the file has it, since saveLocked writes the same text back.
  c.passWord = ini.GetString(L"USERINFO", L"PassWord", L"");
  c.accountGuid = ini.GetString(L"USERINFO", L"AccountGuid", L"");
  c.userDomain = ini.GetString(L"USERINFO", L"UserDomain", L"");
  c.deviceName = ini.GetString(L"USERINFO", L"DeviceName", L"");
  c.storageDomain = ini.GetString(L"USERINFO", L"StorageDomain", L"");
  c.loginType = ini.GetInt(L"USERINFO", L"LoginType", 0);

  NameFilterInfo filter;
  filter.name = ini.GetString(L"FILTER", L"Name", kDefaultNameFilter);
  filter.nameStart = ini.GetString(L"FILTER", L"NameStart", kDefaultNameStart);
  filter.nameEnd = ini.GetString(L"FILTER", L"NameEnd", L".");
  filter.nameExt = ini.GetString(L"FILTER", L"NameExt", L"tmp;lnk");
  c.nameFilter = filter;
  return RC_OK;
}

int ConfigureMgrImpl::save() {
  locking::WriterLock guard(lock_);
  return saveLocked();
}

// The caller holds lock_ for writing. Only these five keys go to the file; changes to other
// members of the record last no longer than the record or the next load.
int ConfigureMgrImpl::saveLocked() {
  if (path_.empty()) return RC_INVALID_PARAM;
  // The folders come first because the file cannot be created without them. If either step fails,
  // none of the keys is written.
  if (!Utility::pathExists(path_)) {
    // The file holds the enciphered password: it is created readable by its
    // owner only, and later rewrites keep that mode.
    if (Utility::createServiceDirectories(Utility::getParentPath(path_)) != 0 ||
        !platform::createOwnerOnlyFileW(path_)) {
      VD_LOG(LEVEL_ERROR, RC_FOLDER_CREATE_FAILED, "cannot create %s", Utility::wideToUtf8(path_).c_str());
      return RC_FOLDER_CREATE_FAILED;
    }
  }
  const Configure& c = *configure_;
  CInIHelper ini(path_);
  ini.WriteValue(L"TRANSTASK", L"MaxAsyncTransThread", c.maxAsyncTransThread);
  ini.WriteValue(L"TRANSTASK", L"MaxAsyncTransTask", c.maxAsyncTransTask);
  ini.WriteString(L"USERINFO", L"UserName", c.userName);
  ini.WriteString(L"USERINFO", L"PassWord", c.passWord);
  ini.WriteValue(L"USERINFO", L"LoginType", c.loginType);
  return RC_OK;
}

// The manager keeps ownership, and the pointer stays valid until its destruction because loads
// fill the same record in place. No lock is held for the caller, so code running beside a load or
// update should use getConfigureCopy or updateConfigure.
Configure* ConfigureMgrImpl::getConfigure() { return configure_; }

// For id 42 and parentId 7 the file is userDataPath\7\42\Config.ini. One lock covers the change of
// path and the load or save, so no other caller can load or save between them. The new path stays
// set even when that second step fails.
int ConfigureMgrImpl::setUser(int64_t id, int64_t parentId) {
  if (id <= 0) return RC_INVALID_PARAM;
  locking::WriterLock guard(lock_);
  path_ = configure_->userDataPath + L"\\" + std::to_wstring(parentId) + L"\\" + std::to_wstring(id) + L"\\" +
          L"Config.ini";
  // A missing file is created with the five saved keys from the record's present values.
  return Utility::pathExists(path_) ? loadLocked() : saveLocked();
}

// The copy is complete before the guard releases the lock, so the caller can use it without
// locking.
Configure ConfigureMgrImpl::getConfigureCopy() {
  locking::ReaderLock guard(lock_);
  return *configure_;
}

// The change runs with the lock held for writing, so it should be short and must not call this
// manager's load, save, setUser or getConfigureCopy, which take the same lock. Nothing is written
// to the file; that takes a separate save.
void ConfigureMgrImpl::updateConfigure(const std::function<void(Configure&)>& change) {
  locking::WriterLock guard(lock_);
  change(*configure_);
}

PathMgr* PathMgr::create(UserContext* context) { return new PathMgrImpl(context); }

// The context is borrowed, so it must outlive this manager's use of it.
PathMgrImpl::PathMgrImpl(UserContext* context) : context_(context) {}

PathMgrImpl::~PathMgrImpl() { context_ = nullptr; }

// The root has no entry of its own, so its ids are -1 and its name and path are empty. The owner
// is asked of the context on each call, and is -1 without a context.
FileObjectId PathMgrImpl::getRootPath() {
  FileObjectId root;
  root.id = -1;
  root.parentId = -1;
  root.name.clear();
  root.localPath.clear();
  root.fileType = 0;
  root.ownerId = context_ != nullptr ? context_->getContextId() : -1;
  return root;
}
