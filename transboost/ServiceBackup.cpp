// Backup control of the UI service: the backup setting, the state gates of
// start, pause, resume, close and stop, the failed list and its export, the
// status, the run log and the remote root check, and the clearing of the
// backup databases.
#include "transboost/ServiceBackup.h"

#include <json/json.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "extensions/backup/BackupAllMgr.h"
#include "foundation/LogAssist.h"
#include "foundation/TimeValue.h"
#include "foundation/Utility.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "transboost/ConsolePrintf.h"
#include "transboost/ErrorConfMgr.h"
#include "transboost/ServiceJson.h"
#include "transboost/ServiceTrace.h"
#include "transboost/VendrelTransThriftService.h"
#include "rpchelpers/LanguageConf.h"
#include "rpchelpers/ServiceUtility.h"
#include "rpchelpers/UserConfigReader.h"

namespace {

const char* const kLogCategory = "VendrelThransService";

// Pauses of the clearing around the deletion of the databases.
constexpr uint32_t kClearCloseWaitMs = 800;
constexpr uint32_t kClearRecreateWaitMs = 1500;

// Transfer type of the backup's uploads in the transfer engine.
constexpr int kBackupTransferType = 64;

// Parses `json`; false when it is not JSON.
bool parseJson(const std::string& json, Json::Value& root) {
  // The reader's default settings accept a bare value such as 5 or null at the root, so success
  // does not promise an object. Callers test the root's type before they look up keys. The error
  // text is dropped.
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(json.data(), json.data() + json.size(), &root, &errors);
}

// jsonPath runs this before the JSON escaping, so that only the path's own backslashes turn and
// not those that an escape adds: D:\a becomes D:/a.
std::wstring slashed(const std::wstring& path) { return Utility::replaceAllW(path, L"\\", L"/"); }

// A path with "\" turned into "/", as the inside of a JSON string.
std::wstring jsonPath(const std::wstring& path) { return transboost::jsonText(slashed(path)); }

// The user's text for a backup error code: its value, cause and, when the
// error table has one, the advice.
std::wstring backupErrorText(int code) {
  ErrorConfMgr* errors = ErrorConfMgrImpl::getInstance();
  std::wstring text = getLocalString(L"backUpError_Value") + std::to_wstring(code) + L" " +
                      getLocalString(L"backUpError_Cause") + errors->getDescription(code);
  const std::wstring advice = errors->getAdvice(code);
  if (!advice.empty()) text += L" " + getLocalString(L"backUpError_Propose") + advice;
  return text;
}

// The label of the failed operation of a node's opType.
std::wstring operationLabel(int opType) {
  // opType is a set of bits and the first match in this order wins: 0x18 holds both 0x10 and 0x8
  // and is labelled as a create, not an upload. With none of the four bits the label is empty, and
  // the export then shows the error text alone.
  if (opType & 0x10) return getLocalString(L"backUpError_Create");
  if (opType & 0x20) return getLocalString(L"backUpError_Rename");
  if (opType & 0x40) return getLocalString(L"backUpError_Move");
  if (opType & 0x8) return getLocalString(L"backUpError_Upload");
  return std::wstring();
}

// One quoted field of the export file; a quote inside is doubled.
std::string quotedField(const std::wstring& text) {
  // The quotes keep a comma inside a name from starting a new column; a"b is written as "a""b".
  return "\"" + Utility::replaceAll(Utility::wideToUtf8(text), "\"", "\"\"") + "\"";
}

// A copy of the manager's status record, taken under the record's lock while
// the backup threads go on writing it.
BackupAllTaskInfo taskInfoOf(BackupAllMgr* mgr) { return mgr->getTaskInfoSnapshot(); }

// The backup status, or -1 without a manager.
int backupStatusOf(BackupAllMgr* mgr) { return mgr != nullptr ? taskInfoOf(mgr).status.load() : -1; }

// Deletes the native files of `pattern` (a folder, "\" and a name pattern);
// returns how many matched.
int deleteMatching(const std::wstring& folder, const std::wstring& namePattern) {
  platform::FileFinder finder;
  platform::FindData entry;
  std::list<std::wstring> names;
  // The names are collected first and the files deleted after the search is closed, so that the
  // deletions do not disturb the running enumeration. Folders that match the pattern are left out
  // of both the deletion and the count.
  if (finder.findFirst(folder + L"\\" + namePattern, entry)) {
    do {
      if ((entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0) names.push_back(entry.name);
    } while (finder.findNext(entry));
  }
  finder.close();
  for (const std::wstring& name : names) platform::DeleteFileW(folder + L"\\" + name);
  // The count is of matches, not of successful deletions: the result of each DeleteFileW is
  // ignored.
  return static_cast<int>(names.size());
}

// Deletes a SQLite database with the journal files SQLite keeps beside it,
// so that no stale journal is ever applied to a new database of that name.
void deleteDatabase(const std::wstring& path) {
  // The empty suffix stands for the database itself. Results are ignored because a journal file
  // often does not exist.
  for (const wchar_t* suffix : {L"", L"-journal", L"-wal", L"-shm"}) platform::DeleteFileW(path + suffix);
}

}  // namespace

namespace transboost {

int parseBackupSetting(const std::string& json, BackupSettingParam& param) {
  Json::Value root;
  if (!parseJson(json, root)) return -1;
  // Looking up a key in an array, a number or a string is an error in JsonCpp, so these roots are
  // refused here. Both failures return before `param` is touched; the caller's record is reset
  // only after them.
  if (!root.isObject() && !root.isNull()) return -1;
  param = BackupSettingParam();
  // A JSON null counts as an empty object: it gives 0 and a setting made of defaults. Since `root`
  // is not const, looking up a missing key yields a null value, which fails the type tests below
  // and leaves the default in place.
  if (root.isNull()) root = Json::Value(Json::objectValue);
  const Json::Value& remoteRoot = root["remoteroot"];
  if (remoteRoot.isString()) param.remoteRoot = Utility::utf8ToWide(remoteRoot.asString());
  const Json::Value& time = root["time"];
  if (time.isString()) param.time = Utility::utf8ToWide(time.asString());
  std::wstring filter;
  const Json::Value& filterValue = root["filter"];
  if (filterValue.isString()) filter = Utility::utf8ToWide(filterValue.asString());
  std::vector<std::wstring> pieces;
  // The folders arrive as one text with "|" between them: "D:\a|D:\b" gives the two entries D:\a
  // and D:\b.
  Utility::splitW(filter, pieces, L"|");
  param.filter.assign(pieces.begin(), pieces.end());
  const Json::Value& isClear = root["isClear"];
  // Only a JSON true or false counts. The text "true" or the number 1 leaves isClear false, so
  // neither starts a deletion of the databases.
  if (isClear.isBool()) param.isClear = isClear.asBool();
  const Json::Value& backType = root["backtype"];
  if (backType.isString()) {
    const std::string type = Utility::toLower(backType.asString());
    // Case does not matter: "Week" gives 2. Any other text gives 0, the interval type, as does a
    // missing key through the default.
    param.periodType = type == "day" ? 1 : type == "week" ? 2 : type == "month" ? 3 : 0;
  }
  const Json::Value& paths = root["rootpathlist"];
  if (paths.isArray()) {
    for (const Json::Value& element : paths) {
      // An array or an object inside the list is skipped, since asString would throw on it. A
      // number passes and is taken as its text.
      if (!element.isConvertibleTo(Json::stringValue)) continue;
      std::wstring path = Utility::utf8ToWide(element.asString());
      if (!path.empty() && path.back() == L'\\') path.pop_back();
      param.rootPathList.push_back(path);
    }
  }
  return 0;
}

std::wstring backupPeriodText(const BackupSettingParam& param) {
  if (param.periodType == 0) return std::wstring();
  // A colon anywhere is enough, the time itself is not checked: "08:30" is passed on as it is,
  // while "0830" or an empty time becomes "12:00".
  return param.time.find(L':') != std::wstring::npos ? param.time : L"12:00";
}

}  // namespace transboost

// Callers hold usersLock, shared or exclusive, from before this call until they are done with the
// pointer, because a clearing may release the manager once the lock is free. They also allow for a
// null result.
BackupAllMgr* VendrelTransThriftService::backupMgr() { return BackupAllMgr::getInstance(currentContext()); }

// Called with usersLock held exclusively, so that no call still works with a pointer it got from
// backupMgr().
void VendrelTransThriftService::releaseBackupMgr() { BackupAllMgr::releaseInstance(); }

// Applies the UI's setting in a fixed order: parse, lock, clear if asked, work out the period and
// the remote folder's name, then hand everything to the manager. Returns the manager's result, -1
// for a bad setting or a missing manager, and 0 when nobody is logged in or the text is empty.
int32_t VendrelTransThriftService::SetBackupSetting(const std::string& settingJson) {
  UserContext* context = currentContext();
  if (context == nullptr || settingJson.empty()) return 0;
  VD_LOG_AS("VendrelTransThriftService::SetBackupSetting", LEVEL_TRACE, 0, "SetBackupSetting:%s", settingJson.c_str());
  transboost::BackupSettingParam param;
  // Parsed before any lock is taken and before any clearing, so a malformed setting leaves the
  // running backup and its databases as they are.
  if (transboost::parseBackupSetting(settingJson, param) != 0) return -1;
  // A clearing replaces the manager and deletes its databases: no other
  // user of the manager, in this service or the shell proxy, reaches it
  // until the new manager has the new setting.
  std::unique_lock<locking::SharedMutex> replacing(BackupAllMgr::usersLock(), std::defer_lock);
  // Both locks start out unlocked and exactly one is taken below: exclusive for a clearing, shared
  // otherwise. Whichever it is stays held until the method returns, past setBackupTask.
  std::shared_lock<locking::SharedMutex> using_(BackupAllMgr::usersLock(), std::defer_lock);
  if (param.isClear) {
    replacing.lock();
    // The task is closed before its manager is released, and the databases are deleted after that
    // and a pause, so that the manager's connections are gone by then. The two pauses add up to
    // 800 + 1500 = 2300 ms, during which the other backup calls wait for the lock.
    if (BackupAllMgr* mgr = backupMgr()) mgr->closeBackupTask();
    releaseBackupMgr();
    platform::currentClock().sleepMs(kClearCloseWaitMs);
    clearBackupdb();
    platform::currentClock().sleepMs(kClearRecreateWaitMs);
  } else {
    using_.lock();
  }
  const std::wstring period = transboost::backupPeriodText(param);
  std::wstring rootName = param.remoteRoot;
  // A name sent by the UI wins. Otherwise the name is built from the device name and a localized
  // label.
  if (rootName.empty()) {
    UserInfoMgr* userInfoMgr = context->getUserInfoMgr();
    const std::wstring device = userInfoMgr != nullptr ? userInfoMgr->getDeviceName() : std::wstring();
    const std::wstring label = getLocalString(L"myspace_backup_folder_name");
    // 2052 is the Windows language id of Simplified Chinese, where device and label are joined
    // without a space. In other languages the label comes first: "Backup" and "PC1" give "Backup
    // PC1".
    rootName = currentLanguage() == 2052 ? device + label : label + L" " + device;
  }
  // Fetched only now, because a clearing has released the earlier manager; a pointer kept from
  // before would be stale.
  BackupAllMgr* mgr = backupMgr();
  if (mgr == nullptr) return -1;
  return mgr->setBackupTask(param.rootPathList, param.filter, param.periodType, period, rootName);
}

int32_t VendrelTransThriftService::StartBackup() {
  if (currentContext() == nullptr) return 0;
  locking::ReaderLock guard(BackupAllMgr::usersLock());
  BackupAllMgr* mgr = backupMgr();
  const int status = backupStatusOf(mgr);
  // The range test relies on the numeric order of the status values: whatever lies from
  // BA_STATUS_PAUSED to BA_STATUS_OFFLINE can be restarted. Without a manager the status is -1,
  // which has to stay below that range, since it is what keeps `mgr` from being used as null.
  if (status >= BA_STATUS_PAUSED && status <= BA_STATUS_OFFLINE) mgr->restartBackupTask();
  return 0;
}

int32_t VendrelTransThriftService::PauseBackup() {
  if (currentContext() == nullptr) return 0;
  locking::ReaderLock guard(BackupAllMgr::usersLock());
  BackupAllMgr* mgr = backupMgr();
  // The status comes from a snapshot, so the backup threads may have moved on by the time of the
  // call. In any state but running, the request is dropped and the reply is still 0.
  if (backupStatusOf(mgr) == BA_STATUS_RUNNING) mgr->pauseBackupTask();
  return 0;
}

int32_t VendrelTransThriftService::ResumeBackup() {
  if (currentContext() == nullptr) return 0;
  locking::ReaderLock guard(BackupAllMgr::usersLock());
  BackupAllMgr* mgr = backupMgr();
  // Resumes a paused backup only; the other states that StartBackup restarts are left alone here.
  if (backupStatusOf(mgr) == BA_STATUS_PAUSED) mgr->resumeBackupTask();
  return 0;
}

int32_t VendrelTransThriftService::CloseBackup() {
  if (currentContext() == nullptr) return 0;
  locking::ReaderLock guard(BackupAllMgr::usersLock());
  BackupAllMgr* mgr = backupMgr();
  const int status = backupStatusOf(mgr);
  // -1 stands for no manager and must be excluded before `mgr` is used. Unlike start, pause,
  // resume and stop, closing passes the manager's own result to the UI.
  if (status != -1 && status != BA_STATUS_CLOSED) return mgr->closeBackupTask();
  return 0;
}

int32_t VendrelTransThriftService::StopBackup() {
  if (currentContext() == nullptr) return 0;
  locking::ReaderLock guard(BackupAllMgr::usersLock());
  BackupAllMgr* mgr = backupMgr();
  // A paused backup is not stopped by this call; the gate lets only the running state through.
  if (backupStatusOf(mgr) == BA_STATUS_RUNNING) mgr->stopBackupTask(false);
  return 0;
}

void VendrelTransThriftService::GetFailedList(std::string& _return) {
  int result = 0;
  std::list<BATaskNode> nodes;
  if (currentContext() != nullptr) {
    locking::ReaderLock guard(BackupAllMgr::usersLock());
    // The nodes are copied out under the lock and the reply is built after its release, so that
    // formatting and error lookups do not hold up a clearing.
    if (BackupAllMgr* mgr = backupMgr()) result = mgr->getFailedList(nodes, 0, 100);
  }
  std::wstring reply = L"{\"failedlist\":[";
  // A failure leaves the array empty and shows in "return". Without a user or a manager the result
  // stays 0, and the reply is {"failedlist":[],"return":0}.
  if (result == 0) {
    bool first = true;
    for (const BATaskNode& node : nodes) {
      if (!first) reply += L",";
      first = false;
      // Ids, sizes and times go out as JSON numbers and the error as ready text. DeleteFailedList
      // reads the same keys back, except errorMsg, so a renamed key has to change in both places.
      reply += L"{\"localId\":" + std::to_wstring(node.localId) + L",\"localParent\":" +
               std::to_wstring(node.localParent) + L",\"type\":" + std::to_wstring(node.type) + L",\"path\":\"" +
               jsonPath(node.path) + L"\",\"mtime\":" + std::to_wstring(node.mtime) + L",\"size\":" +
               std::to_wstring(node.size) + L",\"opType\":" + std::to_wstring(node.opType) + L",\"errorMsg\":\"" +
               transboost::jsonText(backupErrorText(node.errorCode)) + L"\",\"remoteId\":" +
               std::to_wstring(node.remoteId) + L"}";
    }
  }
  reply += L"],\"return\":" + std::to_wstring(result) + L"}";
  _return = Utility::wideToUtf8(reply);
}

int32_t VendrelTransThriftService::ExportFailedList(const std::string& filePath) {
  if (currentContext() == nullptr) return 0;
  std::list<BATaskNode> nodes;
  {
    locking::ReaderLock guard(BackupAllMgr::usersLock());
    // Takes the list with -1 where GetFailedList passes 100. The lock ends with this block, before
    // any file is opened or measured.
    if (BackupAllMgr* mgr = backupMgr()) mgr->getFailedList(nodes, 0, -1);
  }
  // Binary mode keeps the "\r\n" line ends as written on any platform. An existing file of that
  // name is emptied by the opening.
  FILE* file = platform::openFileW(Utility::utf8ToWide(filePath), "wb");
  if (file == nullptr) {
    VD_LOG_AS("VendrelTransThriftService::ExportFailedList", LEVEL_ERROR, -1, "Export errorList failed.");
    return -1;
  }
  // The UTF-8 byte order mark, by which spreadsheet programs recognize the encoding of the names.
  std::string text = "\xEF\xBB\xBF";
  for (const BATaskNode& node : nodes) {
    // The size is read from the disk at the time of the export, not taken from the node, so it can
    // differ from the size GetFailedList reports. Folders show "--".
    const std::wstring size =
        node.type != BA_NODE_FOLDER ? Utility::formatFileSize(Utility::getFileSize(node.path)) : L"--";
    // One row holds the file name, its parent folder, the size, and the operation's label joined
    // with the error text. The rows have no heading line above them.
    text += quotedField(Utility::getFileName(node.path)) + "," + quotedField(Utility::getParentPath(node.path)) + "," +
            Utility::wideToUtf8(size) + "," +
            quotedField(operationLabel(node.opType) + backupErrorText(node.errorCode)) + "\r\n";
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose stands first in the test so that the file is closed after a short write too. Its own
  // result counts because buffered text may reach the disk, and fail to, only at the closing.
  if (std::fclose(file) != 0 || !written) {
    VD_LOG_AS("VendrelTransThriftService::ExportFailedList", LEVEL_ERROR, -1, "Export errorList failed.");
    return -1;
  }
  return 0;
}

// Takes entries in the form that GetFailedList sends and has the manager ignore each one. The
// whole list is read before the manager is touched, so a bad element late in the list does not
// leave the earlier ones already ignored.
int32_t VendrelTransThriftService::DeleteFailedList(const std::string& failedListJson) {
  if (currentContext() == nullptr || failedListJson.empty()) return -1;
  Json::Value root;
  if (!parseJson(failedListJson, root)) return -1;
  if (!root.isObject() && !root.isNull()) return -1;
  std::list<BATaskNode> nodes;
  // A null root, a missing "failedlist" or one that is no array gives no nodes, and the call ends
  // with 0 without changing anything.
  const Json::Value list = root.isObject() ? root["failedlist"] : Json::Value();
  if (list.isArray()) {
    for (const Json::Value& element : list) {
      if (!element.isObject() && !element.isNull()) return -1;  // nothing is changed
      BATaskNode node;
      auto int64Of = [&element](const char* key, int64_t fallback) {
        const Json::Value& v = element.isObject() ? element[key] : Json::Value::nullSingleton();
        // JsonCpp also takes a number such as 5.0 as an integer here; the text "5" or a fraction
        // gets the fallback instead.
        return v.isInt64() ? static_cast<int64_t>(v.asInt64()) : fallback;
      };
      auto intOf = [&element](const char* key) {
        const Json::Value& v = element.isObject() ? element[key] : Json::Value::nullSingleton();
        return v.isInt() ? v.asInt() : 0;
      };
      // A missing id becomes -1 rather than 0, so that it is not mistaken for an id that was sent.
      // A null element passes the check above and becomes a node made of fallbacks.
      node.localId = int64Of("localId", -1);
      node.localParent = int64Of("localParent", -1);
      node.remoteId = int64Of("remoteId", -1);
      node.mtime = int64Of("mtime", 0);
      node.size = int64Of("size", 0);
      node.type = intOf("type");
      node.opType = intOf("opType");
      if (element.isObject() && element["path"].isString()) node.path = Utility::utf8ToWide(element["path"].asString());
      // The UI was given the error as text, not as a code, so there is none to read back.
      node.errorCode = 0;
      nodes.push_back(node);
    }
  }
  // Taken after the parsing, so the lock covers just the work with the manager.
  locking::ReaderLock guard(BackupAllMgr::usersLock());
  BackupAllMgr* mgr = backupMgr();
  if (mgr == nullptr) return 0;
  for (const BATaskNode& node : nodes) mgr->ignoreFailedNode(node);
  return 0;
}

void VendrelTransThriftService::GetBackupStatus(std::string& _return) {
  transboost::TraceObject trace(kLogCategory, "VendrelTransThriftService::GetBackupStatus");
  // The reply stays an empty object, which is still valid JSON, when nobody is logged in or there
  // is no manager.
  _return = "{}";
  if (currentContext() == nullptr) return;
  locking::ReaderLock guard(BackupAllMgr::usersLock());
  BackupAllMgr* mgr = backupMgr();
  if (mgr == nullptr) return;
  // All counters in the reply come from this one copy, so they belong to the same moment. The
  // backup type is not part of the record and is asked from the manager separately.
  const BackupAllTaskInfo info = taskInfoOf(mgr);
  const int backupType = mgr->getBackupType();
  std::wostringstream reply;
  // curUpload is a local path and gets its backslashes turned; remotePath is escaped but otherwise
  // sent as recorded.
  reply << L"{\"status\":" << info.status << L",\"remotePath\":\"" << transboost::jsonText(info.getRemotePath())
        << L"\",\"curUpload\":\"" << jsonPath(info.getCurUpload()) << L"\",\"totalCnt\":" << info.totalCnt
        << L",\"curCnt\":" << info.curCnt << L",\"leftCnt\":" << info.leftCnt << L",\"failedCnt\":" << info.failedCnt
        << L",\"totalSize\":" << info.totalSize << L",\"curSize\":" << info.curSize << L",\"leftSize\":"
        << info.leftSize << L",\"transSize\":" << info.transSize << L",\"curRunTime\":" << info.curRunTime
        << L",\"leftTime\":" << info.leftTime << L",\"curStartTime\":" << info.curStartTime << L",\"totalDay\":"
        << info.totalDay << L",\"remoteId\":" << info.remoteId << L",\"backupType\":" << backupType << L"}";
  _return = Utility::wideToUtf8(reply.str());
}

void VendrelTransThriftService::GetBackupLogs(std::string& _return) {
  // Nobody logged in gives an empty text, while a user without a manager or without runs gets
  // {"backupLogs":[]}.
  _return.clear();
  if (currentContext() == nullptr) return;
  std::vector<BackupLogInfo> logs;
  {
    locking::ReaderLock guard(BackupAllMgr::usersLock());
    if (BackupAllMgr* mgr = backupMgr()) logs = mgr->getLogs();
  }
  std::wostringstream reply;
  reply << L"{\"backupLogs\":[";
  bool first = true;
  for (const BackupLogInfo& log : logs) {
    if (!first) reply << L",";
    first = false;
    TimeValue end(log.endTime, TimeValue::UnixSeconds);
    // completeTime is formatted for locale 2052, Simplified Chinese, whatever the UI's language.
    // "timestamp" carries the same moment as plain Unix seconds for a caller that formats it
    // itself.
    end.setLcid(2052);
    reply << L"{\"status\":" << log.status << L",\"remotePath\":\"" << jsonPath(log.remotePath)
          << L"\",\"localPath\":\"" << jsonPath(log.localPath) << L"\",\"backupType\":" << log.backupType
          << L",\"timestamp\":" << log.endTime << L",\"completeTime\":\"" << end.toString() << L"\",\"backupSize\":"
          << log.backupSize << L",\"backupTime\":" << log.backupTime << L",\"backupFileCnt\":" << log.backupFileCnt
          << L"}";
  }
  reply << L"]}";
  _return = Utility::wideToUtf8(reply.str());
}

int32_t VendrelTransThriftService::GetBackupRoot() {
  UserContext* context = currentContext();
  if (context == nullptr) return -1;
  {
    locking::ReaderLock guard(BackupAllMgr::usersLock());
    // The lock covers just this status test. The root check below works on the user info manager
    // and runs without it, so it does not hold up a clearing.
    if (backupStatusOf(backupMgr()) == BA_STATUS_CLOSED) {
      transboost::TraceObject trace(kLogCategory, "GetBackupRoot status is stop");
      return -1;
    }
  }
  // The backup manager records the folder's id as the 64-bit number it is.
  const int64_t rootId = UserConfigReader::readInt64(L"SETTINGS", L"BackupRoot", 0);
  VD_LOG_AS("VendrelTransThriftService::GetBackupRoot", LEVEL_EVENT, 0,
            "VendrelTransThriftService::GetBackupRoot rootid:%" PRId64 ",", rootId);
  UserInfoMgr* userInfoMgr = context->getUserInfoMgr();
  // 0 means that the check succeeded. A root that was never recorded is passed on as 0, and a
  // missing user info manager counts as a failure with -1.
  const int result = userInfoMgr != nullptr ? userInfoMgr->getBackuproot(rootId) : -1;
  if (result == 0) return 0;
  VD_LOG_AS("VendrelTransThriftService::GetBackupRoot", LEVEL_ERROR, result, "GetBackupRoot failed");
  return result;
}

// Runs as the middle step of a clearing, with usersLock held exclusively and the backup manager
// already released. It removes the backup's own databases as files, then has the transfer engine
// drop its backup rows, or deletes those tables as files when no engine exists.
void VendrelTransThriftService::clearBackupdb() {
  UserContext* context = currentContext();
  if (context == nullptr) return;
  transboost::TraceObject trace(kLogCategory, "clearBackupdb");
  UserInfoMgr* userInfoMgr = context->getUserInfoMgr();
  const std::wstring id = std::to_wstring(userInfoMgr != nullptr ? userInfoMgr->getCloudUserId() : 0);
  const std::wstring userData = Utility::getAppDataDirectory() + L"\\Vendrel\\UserData\\" + id + L"\\";
  // The backup's own connections were closed when its manager was released.
  if (Utility::isDirectory(userData)) {
    const std::wstring folder = userData + id;
    deleteDatabase(folder + L"\\backupAllTaskInfo.db");
    if (deleteMatching(folder, L"local_*.db") == 0) {
      VD_LOG_AS("VendrelTransThriftService::clearBackupdb", LEVEL_TRACE, 0, "clearBackupdb %d", 0);
    }
    // The journals are matched by patterns of their own, not derived from the .db names, so one
    // whose database is already gone is removed too.
    deleteMatching(folder, L"local_*.db-journal");
    deleteMatching(folder, L"local_*.db-wal");
    deleteMatching(folder, L"local_*.db-shm");
  }
  // The transfer engine keeps its backup tables open while it runs: it drops
  // the backup's rows and detail databases itself, since a file deleted
  // under it would take every later write with it.
  AsyncTaskMgr* engine = context->getAsyncTaskMgr();
  if (engine != nullptr) {
    const int result = engine->deleteTask(kBackupTransferType);
    if (result != 0) {
      VD_LOG_AS("VendrelTransThriftService::clearBackupdb", LEVEL_ERROR, result,
                "the transfer engine could not drop the backup tasks.");
    }
  } else {
    // No engine means that nothing in this session holds the tables open, so they can be deleted
    // as files. Each folder is tested first because it may not have been created yet.
    const std::wstring tables = userData + L"TransTaskTables";
    if (Utility::isDirectory(tables)) deleteDatabase(tables + L"\\backup_root_table.db");
    if (Utility::isDirectory(tables + L"\\details")) deleteDatabase(tables + L"\\details\\backup_all_group.db");
  }
  ConsolePrintf("clear db is ok \r\n");
}
