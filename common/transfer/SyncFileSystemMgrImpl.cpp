// The file-system manager: one object per call, chosen by the kind.
#include "common/transfer/SyncFileSystemMgrImpl.h"

#include <cinttypes>
#include <memory>

#include "common/context/ContextAssembly.h"
#include "common/context/FilterMgr.h"
#include "common/context/SysConfigureMgr.h"
#include "common/context/UserContext.h"
#include "common/transfer/LocalFile.h"
#include "common/transfer/LocalFolder.h"
#include "common/transfer/RestFile.h"
#include "common/transfer/RestFolder.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/JsonParser.h"

namespace {

const char kLogCategory[] = "SyncFileSystemMgr";

// -9009: the object does not exist.
constexpr int kObjectMissing = RC_CONFIG_MISSING;

// Permission bits of the online-edit levels.
constexpr int kOwnPermissions = FP_PREVIEW | FP_DOWNLOAD | FP_UPLOAD | FP_EDIT;  // 30

// The log formats print names with %s, which takes narrow text, so wide names pass through here
// first.
std::string utf8(const std::wstring& text) { return Utility::wideToUtf8(text); }

bool isFolderKind(int kind) { return kind == FileObjectKindLocalFolder || kind == FileObjectKindRestFolder; }
// A kind that fails this test counts as remote in isExist; that holds because buildObject has
// refused kinds outside 0 to 3 by then.
bool isLocalKind(int kind) { return kind == FileObjectKindLocalFile || kind == FileObjectKindLocalFolder; }

// The object of one call: a file or a folder, by kind.
struct CallObject {
  // After buildObject returns true exactly one of the two pointers is set, and callers pick the
  // branch by testing file. After false both are still null, so neither lastError nor any
  // operation may be called.
  std::unique_ptr<IFile> file;
  std::unique_ptr<IFolder> folder;

  int lastError() const { return file ? file->lastError : folder->lastError; }
};

// Builds the object of `kind` for `id`; false for a kind that is not 0 to 3.
bool buildObject(const FileObjectId& id, int kind, UserContext* context, uint32_t excludedAttributes, CallObject& out) {
  // Only the local folder takes the excluded attributes; the other kinds ignore them. For an
  // unknown kind `out` stays untouched, and the callers turn the false into RC_INVALID_PARAM.
  switch (kind) {
    case FileObjectKindLocalFile:
      out.file.reset(new LocalFile(id, context));
      return true;
    case FileObjectKindRestFile:
      out.file.reset(new RestFile(id, context));
      return true;
    case FileObjectKindLocalFolder:
      out.folder.reset(new LocalFolder(id, context, excludedAttributes));
      return true;
    case FileObjectKindRestFolder:
      out.folder.reset(new RestFolder(id, context));
      return true;
    default:
      return false;
  }
}

// The record of a new folder `name` under `parent`.
FileObjectId childRecord(const FileObjectId& parent, const std::wstring& name, int kind) {
  FileObjectId child;
  // The folder does not exist yet, so it has no id of its own; the parent's id and owner place it.
  child.id = -1;
  child.parentId = parent.id;
  child.name = name;
  child.ownerId = parent.ownerId;
  child.fileType = 0;
  // Only a local folder is found by path: parent path "D:\work" and name "new" give "D:\work\new".
  // This plain joining relies on checkName having refused separators in the name.
  if (kind == FileObjectKindLocalFolder) child.localPath = parent.localPath + L"\\" + name;
  return child;
}

// Whether `item` of a ";"-separated type list names the extension `ext`
// (given without its dot): whole items only, compared without case; an item
// may carry the dot itself.
bool listHoldsExtension(const std::wstring& list, const std::wstring& ext) {
  // A name that ends in a dot, such as "report.", yields an empty extension and matches nothing.
  if (ext.empty()) return false;
  const std::wstring wanted = Utility::toLowerW(ext);
  std::vector<std::wstring> items;
  Utility::splitW(list, items, L";");
  // Each item is a copy, so dropping its dot leaves the split list alone. With the list
  // ".DOCX;pdf", "docx" matches the first item, while "doc" matches none.
  for (std::wstring item : items) {
    if (!item.empty() && item[0] == L'.') item.erase(0, 1);
    if (!item.empty() && Utility::toLowerW(item) == wanted) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// SyncFileSystemMgr

SyncFileSystemMgr::SyncFileSystemMgr() = default;
SyncFileSystemMgr::SyncFileSystemMgr(const SyncFileSystemMgr&) = default;
SyncFileSystemMgr& SyncFileSystemMgr::operator=(const SyncFileSystemMgr&) = default;
SyncFileSystemMgr::~SyncFileSystemMgr() = default;

SyncFileSystemMgr* SyncFileSystemMgr::create(UserContext* context) {
  // Without a context there is no filter and no server configuration to ask, so checkName refuses
  // only separators and excludedAttributes gives 0.
  if (context == nullptr) return new SyncFileSystemMgrImpl(nullptr, nullptr, nullptr);
  return contextAssembly().makeSyncFileSystemMgr(*context).manager;
}

// ---------------------------------------------------------------------------
// SyncFileSystemMgrImpl

SyncFileSystemMgrImpl::SyncFileSystemMgrImpl(UserContext* context, FilterMgr* filter, SysConfigureMgr* sysConfigure)
    : context_(context), filter_(filter), sysConfigure_(sysConfigure) {}

// The context, filter and settings belong to others, so nothing is released here and all three
// must outlive the manager.
SyncFileSystemMgrImpl::~SyncFileSystemMgrImpl() = default;

int SyncFileSystemMgrImpl::checkName(const std::wstring& name) {
  // A name is a single path component. This test comes first and also holds without a filter;
  // otherwise "a\b" would place a new local folder one level deeper than its parent.
  if (name.find_first_of(L"\\/") != std::wstring::npos) return RC_NAME_FILTERED;
  if (filter_ != nullptr && filter_->isFiltered(name)) return RC_NAME_FILTERED;
  return 0;
}

uint32_t SyncFileSystemMgrImpl::excludedAttributes() {
  if (sysConfigure_ == nullptr) return 0;
  // The manager answers whether attributes share a bit with its mask; one
  // question per bit gives the mask.
  uint32_t mask = 0;
  // A configured mask of 6 answers yes for the values 2 and 4 only, which add up to 6 again. The
  // mask is rebuilt on each call, so a listing follows the settings as they are at that moment.
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t value = 1u << bit;
    if (sysConfigure_->isBackupDisableAttr(static_cast<int>(value))) mask |= value;
  }
  return mask;
}

int SyncFileSystemMgrImpl::create(const FileObjectId& parent, const std::wstring& name, FILE_DIR_INFO& out, int kind,
                                  int extraType, int autoMerge) {
  if (parent.id == -1 || name.empty()) return RC_INVALID_PARAM;
  // Only the plain type 0 goes through checkName; a folder with any other extra type takes its
  // name as given.
  int rc = extraType == 0 ? checkName(name) : 0;
  if (rc == 0 && kind != FileObjectKindRestFolder) rc = RC_INVALID_PARAM;
  if (rc == 0) {
    RestFolder folder(childRecord(parent, name, kind), context_);
    rc = folder.create(extraType, autoMerge != 0);
    if (rc == 0) {
      // `out` is filled only after the server has made the folder; on failure the caller's record
      // is left as it was.
      out = folder.getInfo(FileInfoMaskAll);
      return 0;
    }
  }
  VD_LOG_AS("SyncFileSystemMgrImpl::create", LEVEL_ERROR, rc, "create file/folder %" PRId64 ":%s failed.", parent.id,
            utf8(name).c_str());
  return rc;
}

int SyncFileSystemMgrImpl::create(const FileObjectId& parent, const std::wstring& name, FILE_DIR_INFO& out, int kind) {
  if (parent.id == -1 || name.empty()) return RC_INVALID_PARAM;
  int rc = checkName(name);
  CallObject object;
  // The name is judged first, so a refused name reports its own code even when the kind is wrong
  // too. Testing isFolderKind before building keeps file kinds out, which guarantees that
  // object.folder is set below.
  if (rc == 0 && (!isFolderKind(kind) || !buildObject(childRecord(parent, name, kind), kind, context_, 0, object))) {
    rc = RC_INVALID_PARAM;
  }
  if (rc == 0) {
    rc = object.folder->create();
    if (rc == 0) {
      out = object.folder->getInfo(FileInfoMaskAll);
      return 0;
    }
  }
  // Refused names, wrong kinds and failed creations all end up here; only the missing parent or
  // empty name at the top returns without a log entry.
  VD_LOG_AS("SyncFileSystemMgrImpl::create", LEVEL_ERROR, rc, "create file/folder %" PRId64 ":%s failed.", parent.id,
            utf8(name).c_str());
  return rc;
}

int SyncFileSystemMgrImpl::remove(const FileObjectId& object, int kind) {
  // This applies to local kinds as well: a local record with id -1 is refused even when its path
  // is filled, so callers must set some other id.
  if (object.id == -1) return RC_INVALID_PARAM;
  CallObject target;
  // The starting value is the answer for an unknown kind; when buildObject succeeds, the
  // operation's own result replaces it. The methods below use the same pattern.
  int rc = RC_INVALID_PARAM;
  if (buildObject(object, kind, context_, 0, target))
    rc = target.file ? target.file->remove() : target.folder->remove();
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "remove file/folder %" PRId64 ":%s failed.", object.id, utf8(object.name).c_str());
  }
  return rc;
}

int SyncFileSystemMgrImpl::move(const FileObjectId& object, const FileObjectId& targetFolder, int flag, int kind) {
  if (object.id == -1 || targetFolder.id == -1) return RC_INVALID_PARAM;
  CallObject target;
  int rc = RC_INVALID_PARAM;
  if (buildObject(object, kind, context_, 0, target)) {
    // The flag goes unchanged to the object, which alone gives it a meaning; the manager checks
    // only the two ids and the kind.
    rc = target.file ? target.file->move(targetFolder, flag) : target.folder->move(targetFolder, flag);
  }
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "move file/folder %" PRId64 ":%s failed.", object.id, utf8(targetFolder.name).c_str());
  }
  return rc;
}

int SyncFileSystemMgrImpl::copy(const FileObjectId& object, const FileObjectId& targetFolder, int flag, int kind) {
  if (object.id == -1 || targetFolder.id == -1) return RC_INVALID_PARAM;
  CallObject target;
  int rc = RC_INVALID_PARAM;
  if (buildObject(object, kind, context_, 0, target)) {
    rc = target.file ? target.file->copy(targetFolder, flag) : target.folder->copy(targetFolder, flag);
  }
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "copy file/folder %" PRId64 ":%s failed.", object.id, utf8(targetFolder.name).c_str());
  }
  return rc;
}

int SyncFileSystemMgrImpl::rename(const FileObjectId& object, const std::wstring& newName, int kind) {
  if (object.id == -1 || newName.empty()) return RC_INVALID_PARAM;
  int rc = checkName(newName);
  CallObject target;
  if (rc == 0) {
    // checkName left 0 here, so the code is set again for the case that buildObject refuses the
    // kind.
    rc = RC_INVALID_PARAM;
    if (buildObject(object, kind, context_, 0, target)) {
      rc = target.file ? target.file->rename(newName) : target.folder->rename(newName);
    }
  }
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "rename file/folder %" PRId64 ":%s failed.", object.id, utf8(object.name).c_str());
  }
  return rc;
}

int SyncFileSystemMgrImpl::getProperty(const FileObjectId& object, FILE_DIR_INFO& out, int kind) {
  // Each file kind is checked for what identifies it: a path for local, an id for remote. A local
  // file with id -1 is therefore accepted here, unlike in remove or rename. Folder kinds reach
  // their object without a check.
  if (kind == FileObjectKindLocalFile && object.localPath.empty()) return RC_INVALID_PARAM;
  if (kind == FileObjectKindRestFile && object.id == -1) return RC_INVALID_PARAM;
  CallObject target;
  int rc = RC_INVALID_PARAM;
  if (buildObject(object, kind, context_, 0, target)) {
    rc =
        target.file ? target.file->getProperty(out, FileInfoMaskAll) : target.folder->getProperty(out, FileInfoMaskAll);
  }
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "get property of file/folder %" PRId64 ":%s failed.", object.id, utf8(object.name).c_str());
  }
  return rc;
}

int SyncFileSystemMgrImpl::isExist(const FileObjectId& object, int kind) {
  if (object.id == -1) return RC_INVALID_PARAM;
  CallObject target;
  if (!buildObject(object, kind, context_, 0, target)) return RC_INVALID_PARAM;
  const bool exists = target.file ? target.file->isExist() : target.folder->isExist();
  if (exists) return 0;
  // A local object that is absent gives the fixed -9009. For a remote one the reason is read from
  // the same object that just ran isExist, so the target must not be rebuilt in between. Nothing
  // is logged, as absence is an ordinary answer.
  return isLocalKind(kind) ? kObjectMissing : target.lastError();
}

int SyncFileSystemMgrImpl::listFolder(const FileObjectId& folder, std::list<FILE_DIR_INFO>& out, int kind) {
  if (kind == FileObjectKindLocalFolder && folder.localPath.empty()) return RC_INVALID_PARAM;
  if (kind == FileObjectKindRestFolder && folder.id == -1) return RC_INVALID_PARAM;
  CallObject target;
  int rc = RC_INVALID_PARAM;
  if (isFolderKind(kind)) {
    // Only a local listing needs the mask, so a remote one is spared the 32 questions to the
    // configuration.
    const uint32_t excluded = kind == FileObjectKindLocalFolder ? excludedAttributes() : 0;
    // The result can be ignored: isFolderKind lets through only kinds 2 and 3, and buildObject
    // handles both.
    buildObject(folder, kind, context_, excluded, target);
    rc = target.folder->listFolder(out);
  }
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "list folder %" PRId64 ":%s failed.", folder.id, utf8(folder.name).c_str());
  }
  return rc;
}

int SyncFileSystemMgrImpl::listPage(const FileObjectId& folder, std::list<FILE_DIR_INFO>& out, const PageParam& page,
                                    int64_t& total) {
  if (folder.id == -1) return RC_INVALID_PARAM;
  // Paging exists for remote folders only, so there is no kind to choose by and the object is
  // built directly.
  RestFolder target(folder, context_);
  int rc = target.listPage(out, page, total);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "list folder %" PRId64 ":%s failed.", folder.id, utf8(folder.name).c_str());
  }
  return rc;
}

int SyncFileSystemMgrImpl::listFileVersion(const FileObjectId& file, std::vector<FileVersionRecord>& out, int kind) {
  // A kind other than remote file keeps this code and is logged, whereas a remote file with id -1
  // returns at once without a log entry.
  int rc = RC_INVALID_PARAM;
  if (kind == FileObjectKindRestFile) {
    if (file.id == -1) return RC_INVALID_PARAM;
    RestFile target(file, context_);
    rc = target.listFileVersion(out);
  }
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "list folder %" PRId64 ":%s failed.", file.id, utf8(file.name).c_str());
  }
  return rc;
}

int SyncFileSystemMgrImpl::getRemoteInfoByName(const FileObjectId& object, FILE_DIR_INFO& out) {
  // The id is not checked, because the look-up goes by parent and name; the log entry names the
  // same two values.
  RestFolder target(object, context_);
  int rc = target.getRemoteInfoByName(object, out);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "getRemoteInfoByName parent:%" PRId64 ", name:%s failed.", object.parentId,
           utf8(object.name).c_str());
  }
  return rc;
}

int SyncFileSystemMgrImpl::getNewName(const FileObjectId& object, std::wstring& name) {
  RestFolder target(object, context_);
  int rc = target.getNewName(object, name);
  if (rc != 0) {
    // `name` is passed by reference, so the entry shows what it holds after the call, which may
    // differ from what the caller gave.
    VD_LOG(LEVEL_ERROR, rc, "getNewName parent:%" PRId64 ", name:%s failed.", object.parentId, utf8(name).c_str());
  }
  return rc;
}

int SyncFileSystemMgrImpl::getFilePermissions(const FileObjectId& object, const int64_t& userId, int& permissions) {
  RestFolder target(object, context_);
  int rc = target.getFilePermissions(object, userId, permissions);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "getFilePermissions id:%" PRId64 ", user_id:%" PRId64 " failed.", object.id, userId);
  }
  return rc;
}

// Permissions and file type must both allow the use. An empty name, a failed permission query,
// type lists not yet loaded, a name without a dot or an unlisted extension each give -1.
int SyncFileSystemMgrImpl::onlineEditLevel(const FileObjectId& file, int64_t userId) {
  if (file.name.empty()) return -1;
  int bits = 0;
  if (file.ownerId == userId) {
    // An owner holds all four bits, so no permission query is made and only the type can still
    // refuse the file.
    bits = kOwnPermissions;
  } else {
    RestFile target(file, context_);
    if (target.getFilePermissions(file, userId, bits) != 0) return -1;
  }
  std::wstring preview;
  {
    // The list is copied out so that the lock is not held while it is split and compared.
    locking::MutexLock guard(typeListsMutex_);
    // Both lists start empty and are filled by getOnlineEditUri after a successful check, so
    // before the first one every file gets -1.
    if (previewTypes_.empty() && preeditTypes_.empty()) return -1;
    preview = previewTypes_;
  }
  const size_t dot = file.name.find_last_of(L'.');
  // A name without a dot has no type the server could open.
  if (dot == std::wstring::npos) return -1;
  // The last dot counts: "plan.v2.DOCX" is looked up as "DOCX" and matches an item "docx". The
  // preview list alone decides, for editing too.
  if (!listHoldsExtension(preview, file.name.substr(dot + 1))) return -1;
  // Download and upload together count as editing even without the edit bit. Download alone or
  // preview alone gives 0, and upload alone gives -1.
  if ((bits & FP_EDIT) != 0 || ((bits & FP_DOWNLOAD) != 0 && (bits & FP_UPLOAD) != 0)) return 1;
  if ((bits & (FP_PREVIEW | FP_DOWNLOAD)) != 0) return 0;
  return -1;
}

int SyncFileSystemMgrImpl::getOnlineEditUri(const FileObjectId& file, int64_t userId, std::wstring& uri,
                                            const int& mode, int& sizeMax) {
  RestFile target(file, context_);
  std::wstring preview, preedit;
  {
    // The check works on copies, so the lock is free while it runs and other threads can still
    // read the stored lists.
    locking::MutexLock guard(typeListsMutex_);
    preview = previewTypes_;
    preedit = preeditTypes_;
  }
  bool canEdit = false;
  int rc = target.getOnlineEditEnable(preview, preedit, sizeMax, canEdit);
  // A failed check returns before anything is stored, so the lists of the last successful one stay
  // in use.
  if (rc != 0) return rc;
  {
    locking::MutexLock guard(typeListsMutex_);
    // This must come before onlineEditLevel, which reads the members and not these copies;
    // otherwise the first call would find empty lists and hand out no address. When two calls
    // overlap, the later store wins for both lists.
    previewTypes_ = preview;
    preeditTypes_ = preedit;
  }
  const int level = onlineEditLevel(file, userId);
  // Level 0 with mode 1 stops here, while level 1 with mode 0 goes on, as editing includes
  // viewing. A refusal also returns 0, so the caller has to look at `uri` to tell the two apart.
  if (level == -1 || level < mode) return 0;
  return target.getOnLineEditUri(mode, file.id, file.ownerId, uri);
}

int SyncFileSystemMgrImpl::listZipFileItem(const FileObjectId& folder, int64_t fileId, int64_t ownerId,
                                           std::string parentId, int pageSize, int offset,
                                           std::list<FILE_DIR_INFO>& out) {
  // The folder record only sets up the object and the log entry; the archive itself is named by
  // fileId and ownerId.
  RestFolder target(folder, context_);
  int rc = target.listZipFileItem(fileId, ownerId, parentId, pageSize, offset, out);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "listZipFileItem parent:%" PRId64 ", name:%s failed.", folder.id,
           utf8(folder.name).c_str());
  }
  return rc;
}

int SyncFileSystemMgrImpl::unZipRemoteFile(const FileObjectId& folder, int64_t fileId, int64_t ownerId, int64_t parent,
                                           std::string password, std::string ids) {
  RestFolder target(folder, context_);
  int rc = target.UnzipOnlineFile(fileId, ownerId, parent, password, ids);
  if (rc != 0) {
    // The entry names the folder only; the password and the ids are kept out of the log.
    VD_LOG_AS("SyncFileSystemMgrImpl::unZipRemoteFile", LEVEL_ERROR, rc,
              "UnZipFile parent:%" PRId64 ", name:%s failed.", folder.id, utf8(folder.name).c_str());
  }
  return rc;
}

int SyncFileSystemMgrImpl::getDownloadNumber(const FileObjectId& object, int64_t accountId, int64_t userId,
                                             DownloadTimesInfo& out) {
  // The record goes into the object, while the account and user are passed separately and are the
  // two values the log shows.
  RestFolder target(object, context_);
  int rc = target.getDownloadNumber(accountId, userId, out);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "getDownloadNumber id:%" PRId64 ", user_id:%" PRId64 " failed.", accountId, userId);
  }
  return rc;
}

int SyncFileSystemMgrImpl::GetEditFileLock(const FileObjectId& file, std::wstring& lockInfo) {
  // The three lock calls log nothing and pass the code straight on. Each builds its own RestFile,
  // so only the file record and the context connect setting a lock with releasing it.
  RestFile target(file, context_);
  return target.GetEditFileLock(lockInfo);
}

int SyncFileSystemMgrImpl::SetEditFileLock(const FileObjectId& file) {
  RestFile target(file, context_);
  return target.SetEditFileLock();
}

int SyncFileSystemMgrImpl::ReleaseEditFileLock(const FileObjectId& file) {
  RestFile target(file, context_);
  return target.ReleaseEditFileLock();
}
