// Local editing and edit locks of the shell clients: files opened for
// editing (Open, OpenAs) or fetched for the clipboard (WriteClipboard) are
// downloaded into a new folder of the cache, the editable ones registered
// with local editing; the server's edit lock of a file is read, taken and
// given back; the user's permission bits on selected files are read.
#include <cinttypes>
#include <cstdlib>
#include <list>
#include <memory>

#include "common/context/ConfigureMgr.h"
#include "common/context/NotifyMgr.h"
#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "common/resources/LocalEditInfo.h"
#include "common/resources/LocalEditMgr.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/SyncFileSystemMgr.h"
#include "common/transfer/TransTaskRecords.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "messageproxy/ThriftServiceImpl.h"
#include "platform/WinTypes.h"

namespace {

const char* const kLogCategory = "MessageProxy";

// Modes of the open routine.
enum OpenMode : int {
  OPEN_EDIT = 0,       // Open: the edit cache, registered with local editing
  OPEN_EDIT_AS = 1,    // OpenAs: an "openas" folder of the edit cache, registered
  OPEN_CLIPBOARD = 2,  // WriteClipboard: the clipboard cache, folders too
};

const wchar_t* const kEditCache = L".VendrelLocalEditCache";
const wchar_t* const kClipboardCache = L".VendrelLocalCache";
const wchar_t* const kOpenAsPrefix = L"openas";

// The notification of a queued download for the client's task view.
const int kNotifyDownloadQueued = 2071;
// Task type of the queued downloads.
const int kDownloadTaskType = 2;
// Remote-file kind of the file-system manager.
const int kRemoteFileKind = 1;
// Further time values tried when a file's folder exists already (two files
// of one call that read the same time).
const int kFolderNameRetries = 64;

// The parts of a name that would make it leave its folder, or no name.
bool isUnsafeName(const std::wstring& name) {
  return name.empty() || name == L"." || name == L".." || name.find_first_of(L"/\\") != std::wstring::npos ||
         name.find(L'\0') != std::wstring::npos;
}

// Names whose lower-case form holds one of the office and text extensions
// anywhere ("a.doc.zip" counts).
bool canEdit(const std::string& name) {
  static const char* const kEditable[] = {".doc", ".docx", ".txt", ".log", ".xls", ".xlsx", ".ppt", ".pptx"};
  const std::string lower = Utility::toLower(name);
  VD_LOG_AS("ThriftServiceImpl::canEdit", LEVEL_TRACE, 0, "--------------------------canEdit filename : %s",
            lower.c_str());
  for (const char* extension : kEditable) {
    if (lower.find(extension) != std::string::npos) {
      VD_LOG_AS("ThriftServiceImpl::canEdit", LEVEL_TRACE, 0, "--------------------------file can edit");
      return true;
    }
  }
  VD_LOG_AS("ThriftServiceImpl::canEdit", LEVEL_TRACE, 0, "--------------------------file can not edit");
  return false;
}

// A new GUID text, or empty when none could be made.
std::wstring newGroupId() {
  char* guid = Utility::createGuidString();
  if (guid == nullptr) return std::wstring();
  std::wstring text = Utility::utf8ToWide(guid);
  std::free(guid);
  return text;
}

// Creates the one folder level `folder`; true when it was made or exists.
bool ensureFolder(const std::wstring& folder) {
  const int rc = Utility::createDirectory(folder);
  return rc == 0 || rc == static_cast<int>(platform::ERROR_ALREADY_EXISTS);
}

// Creates a new folder for one file under `parent`, named by the time value
// `t` (after `prefix`); when that folder exists, the next values are tried.
// Returns the folder, with `t` set to the value that named it; empty when
// no folder could be made.
std::wstring createFileFolder(const std::wstring& parent, const std::wstring& prefix, int64_t& t) {
  for (int attempt = 0; attempt <= kFolderNameRetries; ++attempt, ++t) {
    const std::wstring folder = parent + L"\\" + prefix + std::to_wstring(t);
    const int rc = Utility::createDirectory(folder);
    if (rc == 0) return folder;
    if (rc != static_cast<int>(platform::ERROR_ALREADY_EXISTS)) return std::wstring();
  }
  VD_LOG_AS("ThriftServiceImpl::_open", LEVEL_ERROR, static_cast<int>(platform::ERROR_ALREADY_EXISTS),
            "no free folder name under %s.", Utility::wideToAnsi(parent).c_str());
  return std::wstring();
}

// The common open routine: each acceptable file of the list is queued for
// download into a new folder of the mode's cache and, for the two edit
// modes, registered with local editing. Nothing is reported to the client.
void openFiles(ThriftServiceImpl& handler, const std::vector<SevrinThriftService::Select_Files>& files, int mode) {
  UserContext* defaultContext = UserContextMgr::getInstance()->getDefaultUserContext();
  if (defaultContext == nullptr) return;
  ConfigureMgr* configureMgr = defaultContext->getConfigureMgr();
  if (configureMgr == nullptr) return;
  const std::wstring cacheRoot = configureMgr->getConfigureCopy().maxFreeSpaceDrive;

  for (const SevrinThriftService::Select_Files& file : files) {
    if (file.remoteid < 0 || file.ownerid <= 0 || file.name.empty()) continue;
    if (file.type == 0 && mode != OPEN_CLIPBOARD) continue;
    const std::wstring name = Utility::utf8ToWide(file.name);
    // The name becomes a path component of the cache: one that could name
    // another folder is refused.
    if (isUnsafeName(name) || file.name.find('\0') != std::string::npos) {
      VD_LOG_AS("ThriftServiceImpl::_open", LEVEL_ERROR, RC_INVALID_PARAM,
                "invalid file name skipped. fileid:%" PRId64 ", ownerid:%" PRId64, file.remoteid, file.ownerid);
      continue;
    }
    UserContext* context = handler.GetUserContext(file.ownerid, "_open");
    if (context == nullptr) continue;

    int64_t t = Utility::getCurrentFileTime();
    const std::wstring parent = cacheRoot + (mode == OPEN_CLIPBOARD ? kClipboardCache : kEditCache);
    if (!ensureFolder(parent)) continue;
    const std::wstring folder = createFileFolder(parent, mode == OPEN_EDIT_AS ? kOpenAsPrefix : L"", t);
    if (folder.empty()) continue;

    auto param = std::make_shared<st_AsyncDownloadTaskParamEx>();
    param->remoteId = file.remoteid;
    param->name = name;
    param->fileType = file.type != 0 ? 1 : 0;
    param->size = file.size;
    param->downloadKind = ADK_Normal;
    param->localParent = folder;
    param->groupId = newGroupId();
    SyncFileSystemMgr* fileSystem = context->getSyncFileSystemMgr();
    if (file.type != 0 && fileSystem != nullptr) {
      FileObjectId remote;
      remote.id = file.remoteid;
      remote.ownerId = file.ownerid;
      FILE_DIR_INFO info;
      if (fileSystem->getProperty(remote, info, kRemoteFileKind) == 0) param->size = info.size;
    }

    AsyncTaskMgr* engine = context->getAsyncTaskMgr();
    const int rc = engine != nullptr ? engine->downloads({param}, kDownloadTaskType, file.ownerid) : RC_INVALID_PARAM;
    if (rc == 0) {
      NotifyMgr* notifyMgr = context->getNotifyMgr();
      if (notifyMgr != nullptr) {
        notifyMgr->notify(NOTIFY_PARAM(kNotifyDownloadQueued, L"1", L"", L"", L"", L"", L"", L""));
      }
    }
    if (mode == OPEN_CLIPBOARD) continue;

    // Registered whether the download was queued or not.
    LocalEditInfo info;
    info.ownerId = file.ownerid;
    info.parentId = file.parentid;
    info.id = file.remoteid;
    info.name = name;
    info.type = file.type;
    info.size = file.size;
    info.ctime = t;
    info.mtime = t;
    info.modifyTime = t;
    info.opTime = Utility::fileTimeToString(t);
    info.localPath = folder + L"\\" + name;
    info.status = LOCALEDIT_ADDED;
    info.conflict = file.conflict;
    LocalEditMgr* localEdit = LocalEditMgr::GetInstance(context);
    if (localEdit != nullptr) localEdit->addLocalEdit(info);
  }
}

}  // namespace

void ThriftServiceImpl::Open(const std::vector<SevrinThriftService::Select_Files>& filelist,
                             const std::string& /*group*/) {
  openFiles(*this, filelist, OPEN_EDIT);
}

void ThriftServiceImpl::OpenAs(const std::vector<SevrinThriftService::Select_Files>& filelist,
                               const std::string& /*group*/) {
  openFiles(*this, filelist, OPEN_EDIT_AS);
}

void ThriftServiceImpl::WriteClipboard(const std::vector<SevrinThriftService::Select_Files>& files) {
  openFiles(*this, files, OPEN_CLIPBOARD);
}

// Reads the server's edit lock of a file and takes it for the user when the
// file is free and of an editable kind. status: the query's negative code,
// the holder's lock status, 0 (free; taken when editable) or 1 (free and
// editable, but taking it failed); name: the holder as the server names it.
void ThriftServiceImpl::GetFileLockStatus(SevrinThriftService::File_Edit_Lock& _return,
                                          const SevrinThriftService::Select_Files& file) {
  _return.status = 0;
  _return.name.clear();
  UserContext* context = UserContextMgr::getInstance()->getDefaultUserContext();
  SyncFileSystemMgr* fileSystem = context != nullptr ? context->getSyncFileSystemMgr() : nullptr;
  if (fileSystem == nullptr) return;

  FileObjectId target;
  target.id = file.remoteid;
  target.parentId = file.parentid;
  target.name = Utility::utf8ToWide(file.name);
  target.ownerId = file.ownerid;
  std::wstring holder;
  int status = fileSystem->GetEditFileLock(target, holder);
  if (status != 0) {
    VD_LOG_AS("ThriftServiceImpl::GetFileLockStatus", LEVEL_TRACE, status,
              "--------------------------not setFileLockStatus");
  } else if (canEdit(file.name)) {
    VD_LOG_AS("ThriftServiceImpl::GetFileLockStatus", LEVEL_TRACE, 0, "--------------------------setFileLockStatus");
    const int rc = fileSystem->SetEditFileLock(target);
    if (rc != 0) {
      VD_LOG_AS("ThriftServiceImpl::GetFileLockStatus", LEVEL_ERROR, rc,
                "setFileLockStatus failed! fileid:%" PRId64 ", ownerid:%" PRId64, file.remoteid, file.ownerid);
      status = 1;
    } else {
      VD_LOG_AS("ThriftServiceImpl::GetFileLockStatus", LEVEL_ERROR, 0,
                "setFileLockStatus success! fileid:%" PRId64 ", ownerid:%" PRId64, file.remoteid, file.ownerid);
    }
  } else {
    VD_LOG_AS("ThriftServiceImpl::GetFileLockStatus", LEVEL_TRACE, 0,
              "--------------------------not setFileLockStatus");
  }
  _return.status = status;
  _return.name = Utility::wideToUtf8(holder);
}

// Gives the server's edit lock of a file back; a failure is only logged.
void ThriftServiceImpl::ReleaseFileLockStatus(const int64_t fileid, const int64_t ownerid, const int64_t parentid,
                                              const std::string& name) {
  UserContext* context = UserContextMgr::getInstance()->getDefaultUserContext();
  SyncFileSystemMgr* fileSystem = context != nullptr ? context->getSyncFileSystemMgr() : nullptr;
  if (fileSystem == nullptr) return;
  FileObjectId target;
  target.id = fileid;
  target.parentId = parentid;
  target.name = Utility::utf8ToWide(name);
  target.ownerId = ownerid;
  const int rc = fileSystem->ReleaseEditFileLock(target);
  if (rc != 0) {
    VD_LOG_AS("ThriftServiceImpl::ReleaseFileLockStatus", LEVEL_ERROR, rc,
              "ReleaseFileLockStatus failed! fileid:%" PRId64 ", ownerid:%" PRId64, fileid, ownerid);
  }
}

// The user's permission bits on each file, all asked through the context of
// the first file's owner; a file whose query fails is left out.
void ThriftServiceImpl::GetFilePermission(std::vector<SevrinThriftService::File_Permission>& _return,
                                          const std::vector<SevrinThriftService::Select_Files>& files) {
  if (files.empty()) return;
  UserContext* context = GetUserContext(files.front().ownerid, "GetFilePermission");
  if (context == nullptr) return;
  UserContext* defaultContext = UserContextMgr::getInstance()->getDefaultUserContext();
  UserInfoMgr* userInfo = defaultContext != nullptr ? defaultContext->getUserInfoMgr() : nullptr;
  SyncFileSystemMgr* fileSystem = context->getSyncFileSystemMgr();
  if (userInfo == nullptr || fileSystem == nullptr) return;
  const int64_t userId = userInfo->getUserId();
  for (const SevrinThriftService::Select_Files& file : files) {
    FileObjectId target;
    target.id = file.remoteid;
    target.parentId = file.parentid;
    target.ownerId = file.ownerid;
    target.fileType = file.type != 0 ? 1 : 0;
    int permission = 0;
    if (fileSystem->getFilePermissions(target, userId, permission) != 0) continue;
    SevrinThriftService::File_Permission entry;
    entry.remoteid = file.remoteid;
    entry.parentid = file.parentid;
    entry.ownerid = file.ownerid;
    entry.permission = permission;
    _return.push_back(entry);
  }
}
