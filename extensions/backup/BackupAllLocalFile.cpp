#include "extensions/backup/BackupAllLocalFile.h"

#include <algorithm>
#include <cinttypes>
#include <list>
#include <set>
#include <vector>

#include "common/context/ConfigureMgr.h"
#include "common/context/FilterMgr.h"
#include "common/context/PathMgr.h"
#include "common/context/SysConfigureMgr.h"
#include "common/context/UserContext.h"
#include "common/transfer/FileObject.h"
#include "common/transfer/SyncFileSystemMgr.h"
#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupAllLocalDb.h"
#include "extensions/backup/BackupAllTaskDb.h"
#include "extensions/backup/BackupAllTransTask.h"
#include "extensions/backup/BackupAllUtility.h"
#include "extensions/backup/BackupThread.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/rest/TraceObject.h"
#include "platform/Clock.h"
#include "platform/FileIdIndex.h"
#include "platform/FileInfo.h"

namespace {

const char kLogCategory[] = "BackupAllLocalFile";

constexpr int64_t kVolumeRootId = static_cast<int64_t>(platform::kVolumeRootFileId);
// isExist's answer for a remote object that is gone.
constexpr int kRemoteMissing = RC_CONFIG_MISSING;
// The longest single wait for the uploads in flight to drop below the
// limit; the loop looks again after it, so it only bounds one call into the
// clock. What lowers the count wakes the uploader: the transfer observer
// when it stored results, the scan when it applied a selection, the
// scheduler when a run ends.
constexpr uint32_t kUploadingWaitMs = 60 * 1000;

std::string narrow(const std::wstring& text) { return Utility::wideToUtf8(text); }

bool isFolder(const BATaskNode& node) { return node.type == BA_NODE_FOLDER; }

// A node that is created or uploaded anew.
void makePending(BATaskNode& node) { node.opType = isFolder(node) ? BA_OP_FOLDER : BA_OP_UPLOAD; }

// A folder's name below its parent; empty for the backup root and a drive's
// folder, whose paths have no backslash.
std::wstring nameBelowParent(const std::wstring& path) {
  return path.find(L'\\') == std::wstring::npos ? std::wstring() : BackupAll::lastComponent(path);
}

// The context's remote file system and the path manager that names objects in
// the user's root space; ok() only when the context has both.
struct RemoteSpace {
  SyncFileSystemMgr* fs = nullptr;
  PathMgr* paths = nullptr;

  RemoteSpace(SyncFileSystemMgr* fileSystem, PathMgr* pathMgr) : fs(fileSystem), paths(pathMgr) {}
  bool ok() const { return fs != nullptr && paths != nullptr; }
  // The remote object `id` of the root space.
  FileObjectId object(int64_t id) const {
    FileObjectId object = paths->getRootPath();
    object.id = id;
    return object;
  }
};

}  // namespace

BackupAllLocalFile::~BackupAllLocalFile() = default;

BackupAllLocalFile* BackupAllLocalFile::create(UserContext* context) {
  return new BackupAllLocalFileImpl(context, *BackupAllDbMgr::getInstance(context));
}

BackupAllLocalFileImpl::BackupAllLocalFileImpl(UserContext* context, BackupAllDbMgr& dbs, BackupAllTransTask* uploads)
    : context_(context),
      dbs_(dbs),
      fileSystem_(context != nullptr ? context->getSyncFileSystemMgr() : nullptr),
      paths_(context != nullptr ? context->getPathMgr() : nullptr),
      sys_(context != nullptr ? context->getSysConfigureMgr() : nullptr),
      uploads_(uploads) {}

BackupAllTransTask* BackupAllLocalFileImpl::uploads() {
  if (uploads_ == nullptr) {
    ownUploads_.reset(new BackupAllTransTaskImpl(context_, dbs_));
    uploads_ = ownUploads_.get();
  }
  return uploads_;
}

BackupAllLocalFileImpl::~BackupAllLocalFileImpl() { delete filter_; }

uint32_t BackupAllLocalFileImpl::retryIntervalMs() const {
  ConfigureMgr* settings = context_ != nullptr ? context_->getConfigureMgr() : nullptr;
  if (settings == nullptr) return 0;
  return static_cast<uint32_t>(std::max(settings->getConfigureCopy().retryTaskInterval, 0));
}

template <class Key>
bool BackupAllLocalFileImpl::paceDue(Paces<Key> BackupAllLocalFileImpl::*paces, const Key& key) {
  locking::MutexLock guard(paceLock_);
  const Paces<Key>& of = this->*paces;
  const auto found = of.find(key);
  return found == of.end() || found->second.due();
}

template <class Key>
void BackupAllLocalFileImpl::paceOutcome(Paces<Key> BackupAllLocalFileImpl::*paces, const Key& key, bool noAnswer) {
  const uint32_t interval = noAnswer ? retryIntervalMs() : 0;
  locking::MutexLock guard(paceLock_);
  Paces<Key>& of = this->*paces;
  if (noAnswer) {
    of[key].failed(interval);
  } else {
    of.erase(key);
  }
}

FilterMgr* BackupAllLocalFileImpl::getFilterMgr() {
  if (filter_ != nullptr) return filter_;
  filter_ = FilterMgr::create(context_);
  if (filter_ != nullptr && sys_ != nullptr) {
    const SysFilter system = sys_->getSysFilter();
    const std::pair<const std::wstring*, int> lists[] = {{&system.nameFilter, FilterRule_Name},
                                                         {&system.nameStartWith, FilterRule_NameStartWith},
                                                         {&system.nameEndWith, FilterRule_NameEndWith}};
    for (const auto& list : lists) {
      std::vector<std::wstring> items;
      Utility::splitW(*list.first, items, L"|");
      for (const std::wstring& item : items) filter_->addFilter(item, list.second);
    }
  }
  return filter_;
}

int BackupAllLocalFileImpl::createRemoteFolder(const int64_t& remoteParentId, BATaskNode& node) {
  std::wstring name = nameBelowParent(node.path);
  int extraType = BA_FOLDER_PLAIN;
  if (!name.empty()) {
    FilterMgr* filter = getFilterMgr();
    if (filter != nullptr && filter->isFiltered(name)) {
      node.errorCode = RC_NAME_FILTERED;
      return RC_NAME_FILTERED;
    }
  } else {
    // The backup root (under the user's root) or a drive's folder, named by
    // its letter.
    name = node.path;
    extraType = BA_FOLDER_COMPUTER;
    if (remoteParentId != 0) {
      size_t colon = name.find(L':');
      if (colon == std::wstring::npos) return RC_INVALID_PARAM;
      name = name.substr(0, colon);
      extraType = BA_FOLDER_DISK;
    }
  }
  const RemoteSpace remote(fileSystem_, paths_);
  if (!remote.ok()) {
    node.errorCode = RC_NO_MEMORY;
    return RC_NO_MEMORY;
  }
  FILE_DIR_INFO entry;
  int rc = remote.fs->create(remote.object(remoteParentId), name, entry, FileObjectKindRestFolder, extraType, 1);
  node.remoteId = entry.id;
  node.errorCode = rc == RC_HTTP_NOT_FOUND ? RC_PARENT_MISSING : rc;
  return node.errorCode;
}

bool BackupAllLocalFileImpl::checkRemote(BATaskNode& node) {
  if ((node.opType & (BA_OP_UPLOADING | BA_OP_UPLOAD | BA_OP_FOLDER)) != 0 || node.remoteId == -1) return true;
  const RemoteSpace remote(fileSystem_, paths_);
  if (!remote.ok()) return true;
  int rc = remote.fs->isExist(remote.object(node.remoteId),
                              isFolder(node) ? FileObjectKindRestFolder : FileObjectKindRestFile);
  if (rc != kRemoteMissing) return true;
  node.remoteId = -1;
  makePending(node);
  return false;
}

bool BackupAllLocalFileImpl::serverObjectGone(const BATaskNode& node) {
  if (node.remoteId == -1) return true;
  const RemoteSpace remote(fileSystem_, paths_);
  if (!remote.ok()) return false;
  return remote.fs->isExist(remote.object(node.remoteId),
                            isFolder(node) ? FileObjectKindRestFolder : FileObjectKindRestFile) == kRemoteMissing;
}

bool BackupAllLocalFileImpl::serverFolderGone(const BATaskNode& folder) {
  if (folder.remoteId == -1) return true;
  const RemoteSpace remote(fileSystem_, paths_);
  if (!remote.ok()) return true;
  return remote.fs->isExist(remote.object(folder.remoteId), FileObjectKindRestFolder) == kRemoteMissing;
}

int BackupAllLocalFileImpl::renameRemote(BATaskNode& node) {
  const std::wstring last = BackupAll::lastComponent(node.path);
  FilterMgr* filter = getFilterMgr();
  if (filter != nullptr && filter->isFiltered(last)) {
    node.errorCode = RC_NAME_FILTERED;
    return RC_NAME_FILTERED;
  }
  const RemoteSpace remote(fileSystem_, paths_);
  if (!remote.ok()) {
    node.errorCode = RC_NO_MEMORY;
    return RC_NO_MEMORY;
  }
  const FileObjectId object = remote.object(node.remoteId);
  if (isFolder(node)) {
    node.errorCode = remote.fs->rename(object, last, FileObjectKindRestFolder);
  } else {
    node.errorCode = remote.fs->rename(object, node.path, FileObjectKindRestFile);
  }
  return node.errorCode;
}

int BackupAllLocalFileImpl::moveRemote(int64_t parentRemoteId, BATaskNode& node) {
  const RemoteSpace remote(fileSystem_, paths_);
  if (!remote.ok()) {
    node.errorCode = RC_NO_MEMORY;
    return RC_NO_MEMORY;
  }
  node.errorCode = remote.fs->move(remote.object(node.remoteId), remote.object(parentRemoteId), 0,
                                   isFolder(node) ? FileObjectKindRestFolder : FileObjectKindRestFile);
  return node.errorCode;
}

std::wstring BackupAllLocalFileImpl::remoteName(const BATaskNode& node) const {
  return isFolder(node) ? BackupAll::lastComponent(node.path) : node.path;
}

bool BackupAllLocalFileImpl::heldByOtherRow(BackupAllLocalDb* db, const BATaskNode& node) {
  if (db == nullptr || node.remoteId == -1) return false;
  BATaskNode other;
  return db->getNodeByRemoteId(node.remoteId, other) == 0 && other.localId != node.localId;
}

bool BackupAllLocalFileImpl::setAsideHolder(BackupAllLocalDb* db, const BATaskNode& node, int64_t serverParent) {
  return freeNameFor(db, node, serverParent) == NameHolder::kSetAside;
}

bool BackupAllLocalFileImpl::wantsName(BackupAllLocalDb* db, const BATaskNode& other, int64_t serverParent,
                                       const std::wstring& name) const {
  if ((other.opType & (BA_OP_RENAME | BA_OP_MOVE)) == 0) return true;
  // A rename or move still to do: to this very name and folder (a node set
  // aside and told to take its name again), or elsewhere.
  if (remoteName(other) != name) return false;
  BATaskNode parent;
  return db->getNodeById(other.localParent, parent) != 0 || parent.remoteId == serverParent;
}

BackupAllLocalFileImpl::NameHolder BackupAllLocalFileImpl::freeNameFor(BackupAllLocalDb* db, const BATaskNode& node,
                                                                       int64_t serverParent) {
  const RemoteSpace remote(fileSystem_, paths_);
  const std::wstring name = remoteName(node);
  if (db == nullptr || !remote.ok() || name.empty() || (serverParent == -1 && node.remoteId == -1))
    return NameHolder::kUnknown;
  const int kind = isFolder(node) ? FileObjectKindRestFolder : FileObjectKindRestFile;
  if (serverParent == -1) {
    FILE_DIR_INFO self;
    if (remote.fs->getProperty(remote.object(node.remoteId), self, kind) != 0 || self.parent == -1)
      return NameHolder::kUnknown;
    serverParent = self.parent;
  }
  FileObjectId byName = remote.object(-1);
  byName.parentId = serverParent;
  byName.name = name;
  byName.fileType = isFolder(node) ? 0 : 1;
  int holderKind = kind;
  FILE_DIR_INFO holder;
  int rc = remote.fs->getRemoteInfoByName(byName, holder);
  if (rc == RC_NAME_CONFLICT) {
    // Held by an object of the other kind.
    byName.fileType = 1 - byName.fileType;
    holderKind = isFolder(node) ? FileObjectKindRestFile : FileObjectKindRestFolder;
    holder = FILE_DIR_INFO();
    rc = remote.fs->getRemoteInfoByName(byName, holder);
  }
  if (rc == RC_HTTP_NOT_FOUND || (rc == 0 && (holder.id == -1 || holder.id == node.remoteId)))
    return NameHolder::kFree;
  if (rc != 0) return NameHolder::kUnknown;
  // A node of the volume that keeps the name keeps it. An object that no
  // row has any more is a kept copy of something deleted here: it stays on
  // the server under a free name.
  BATaskNode other;
  int found = db->getNodeByRemoteId(holder.id, other);
  if (found == RC_TASK_NOT_FOUND && holderKind == FileObjectKindRestFile &&
      db->keepLateUpload(serverParent, name, holder.id, 0, true)) {
    // A file no row has, of the name and folder of an upload taken back from
    // a row (its file got another name or folder while the upload was
    // queued): that upload reached the server and its result was lost (the
    // service was killed first). The file is that row's, which renames it
    // to its name; taken for a kept copy, it stayed under a free name beside
    // the file the row uploaded anew.
    VD_LOG(LEVEL_TRACE, RC_OK, "kept by the row its upload was taken back from:%s", narrow(name).c_str());
    found = db->getNodeByRemoteId(holder.id, other);
  }
  if (found == RC_TASK_NOT_FOUND || (found == 0 && other.localId == node.localId && other.type != node.type)) {
    // No row has it, or the row of what this node replaced here (a file
    // that took a deleted folder's number, or the reverse): a kept copy.
    other.localId = -1;
  } else if (found != 0 || other.localId == node.localId) {
    return NameHolder::kUnknown;
  } else if (wantsName(db, other, serverParent, name) && (!leftItsNameHere(db, other) || leftItsNameHere(db, node))) {
    // A node that wants the name too (its row names it in this folder)
    // keeps it while its object is there here. One that left it (a folder
    // that traded places with this one while the service was down, not yet
    // met by the walk) goes to a free name and takes its own name again
    // once its row has it: this node moves as a whole, instead of being
    // made anew with its content moved piece by piece out of a server folder
    // that nothing would remove. Between two nodes that want the name, it
    // goes to the one whose object is at that path here: a node whose own
    // object is not there either (its row is behind a change still to be
    // recorded) takes nothing from the holder. Two rows behind each other's
    // changes took the name from each other at every pass, with a new
    // folder set aside each time, and the run did not end.
    return NameHolder::kKept;
  }
  if (other.localId == -1 && isFolder(node) && holderKind == FileObjectKindRestFolder &&
      whatIsBelow(db, holder.id) == Below::kNothingKept) {
    // A server folder no row has, with nothing below it that was backed up
    // (as one made for a folder already deleted here, before the journal's
    // record of the deletion took its row away): it keeps nothing, so it
    // goes, rather than staying as an empty folder under a free name that
    // no folder here ever had.
    rc = remote.fs->remove(remote.object(holder.id), FileObjectKindRestFolder);
    VD_LOG(LEVEL_TRACE, rc, "removed an empty folder no row has:%s", narrow(name).c_str());
    if (rc == 0) return NameHolder::kSetAside;
  }
  std::wstring freeName = name;
  if (remote.fs->getNewName(byName, freeName) != 0 || freeName == name) return NameHolder::kUnknown;
  rc = remote.fs->rename(remote.object(holder.id), freeName, holderKind);
  VD_LOG(LEVEL_TRACE, rc, "set aside:%s as %s", narrow(name).c_str(), narrow(freeName).c_str());
  if (rc != 0) return NameHolder::kUnknown;
  if (other.localId != -1) db->renameAgain(holder.id);
  // Noted for the passes to settle (settleSetAside). A kept file no row had
  // stays under its free name: nothing is owed for it.
  if (holderKind == FileObjectKindRestFolder || other.localId != -1) {
    BackupSetAside entry;
    entry.remoteId = holder.id;
    entry.localId = other.localId;
    entry.type = holderKind == FileObjectKindRestFolder ? BA_NODE_FOLDER : BA_NODE_FILE;
    db->noteSetAside(entry);
  }
  return NameHolder::kSetAside;
}

void BackupAllLocalFileImpl::backup(BackupAllLocalDb* db, BATaskNode& node) {
  if (db == nullptr) return;
  if (isFolder(node) && (node.opType & (BA_OP_RENAME | BA_OP_MOVE)) != 0) db->updatePath();
  // Until the uploads in flight drop to the limit: the wait ends on each
  // wake of the uploader (a wake that came first ends it at once).
  while (db->getUploadingCnt() > kBackupMaxUploading) backupthread::sleepMs(kUploadingWaitMs);

  if (node.errorCode == RC_NO_SUCH_PARENT || node.errorCode == RC_PARENT_MISSING) {
    // The node's folder is missing: on the server (its folder is created
    // again, then the node), or here, when an upload found no local folder
    // of the file (renamed or moved since: the node is read again at the
    // path the walk gives it). A server folder that still exists is never
    // replaced by a new one: its sub-folders and its own move or rename
    // stay with it.
    BATaskNode parent;
    if (db->getNodeById(node.localParent, parent) != 0) return;
    const bool serverGone = serverFolderGone(parent);
    if (!serverGone && node.errorCode == RC_PARENT_MISSING && !isFolder(node) && folderGoneHere(parent)) {
      // The upload found no folder here at the path the row gives: renamed
      // or moved since the walk or the journal read last. Queued again at
      // that path it fails again at once, over and over, and keeps the
      // uploads of every other node waiting: it is left for the pass, and
      // the journal is read for its new path.
      // Once for each folder and path: a journal that did not give the
      // folder another path has nothing more to say about it.
      if (stalePathsAsked_.emplace(parent.localId, parent.path).second) {
        VD_LOG(LEVEL_EVENT, node.errorCode, "folder not here, read the journal:%s", narrow(parent.path).c_str());
        if (stalePathHook_) stalePathHook_();
      }
      return;
    }
    if (serverGone) {
      const BATaskNode parentHanded = parent;
      parent.opType = BA_OP_FOLDER;
      parent.remoteId = -1;
      if (execute(db, parent)) writeBack(db, parent, parentHanded);
    }
    const BATaskNode handed = node;
    node.errorCode = 0;
    // A node that has a server object and is to rename or move it does so
    // (into its folder made again, if need be); any other is made or
    // uploaded again.
    if (node.remoteId == -1 || (node.opType & (BA_OP_RENAME | BA_OP_MOVE)) == 0) {
      node.remoteId = -1;
      makePending(node);
    }
    if (execute(db, node)) writeBack(db, node, handed);
    return;
  }

  const BATaskNode handed = node;
  const bool renamedOrMoved = (node.opType & (BA_OP_RENAME | BA_OP_MOVE)) != 0;
  if (!execute(db, node)) return;
  if (node.errorCode == RC_NAME_CONFLICT && leftItsNameHere(db, node)) {
    // Refused for a name another node keeps, and its own object is not at
    // its path here: its row is behind a change the journal has yet to give
    // (renamed or moved again since). Made anew, it would leave its server
    // object, with what is below it, at a name and place that nothing
    // changes any more; it waits for the journal, as a node whose folder is
    // not here, and its work is done at the path the journal gives.
    node.errorCode = RC_PARENT_MISSING;
    VD_LOG(LEVEL_TRACE, node.errorCode, "not at its path here, wait for the journal:%s", narrow(node.path).c_str());
  } else if (node.errorCode == RC_NAME_CONFLICT && renamedOrMoved) {
    // The server refused the new name or place: create or upload it anew.
    makePending(node);
    VD_LOG(LEVEL_TRACE, node.errorCode, "change op to %d", node.opType);
    execute(db, node);
  }
  writeBack(db, node, handed);
  if (node.errorCode == RC_NODE_LIMIT_EXCEEDED || node.errorCode == RC_QUOTA_EXCEEDED) {
    db->updateAllFailed(node.errorCode);
  }
}

BackupAllLocalFileImpl::Below BackupAllLocalFileImpl::whatIsBelow(BackupAllLocalDb* db, int64_t folder) {
  const RemoteSpace remote(fileSystem_, paths_);
  if (db == nullptr || !remote.ok()) return Below::kUnknown;
  Below found = Below::kNothingKept;
  std::vector<int64_t> pending{folder};
  for (size_t looked = 0; !pending.empty(); ++looked) {
    if (looked == kEmptyTreeFolders) return Below::kUnknown;
    const int64_t id = pending.back();
    pending.pop_back();
    std::list<FILE_DIR_INFO> children;
    if (remote.fs->listFolder(remote.object(id), children, FileObjectKindRestFolder) != 0) return Below::kUnknown;
    for (const FILE_DIR_INFO& child : children) {
      BATaskNode owner;
      const int rc = db->getNodeByRemoteId(child.id, owner);
      if (rc == 0) {
        found = Below::kRowsObject;
      } else if (rc != RC_TASK_NOT_FOUND) {
        return Below::kUnknown;
      } else if (child.type != FILE_TYPE_DIR) {
        return Below::kKeptFile;
      } else {
        pending.push_back(child.id);
      }
    }
  }
  return found;
}

void BackupAllLocalFileImpl::settleSetAside(BackupAllLocalDb* db) {
  std::list<BackupSetAside> entries;
  if (db->getSetAside(entries) != RC_OK || entries.empty()) return;
  const RemoteSpace remote(fileSystem_, paths_);
  if (!remote.ok()) return;
  std::set<int64_t> settled;
  // What became of an entry at this look.
  enum class Look {
    kSettled,   // forgotten
    kWaits,     // for its rows (a rename, objects to move out of it)
    kNoAnswer,  // the server (or the database) could not say
  };
  for (const BackupSetAside& entry : entries) {
    const int64_t id = entry.remoteId;
    if (!paceDue(&BackupAllLocalFileImpl::setAsidePace_, id)) continue;
    const bool folder = entry.type == BA_NODE_FOLDER;
    const int kind = folder ? FileObjectKindRestFolder : FileObjectKindRestFile;
    const Look look = [&] {
      BATaskNode owner;
      const int found = db->getNodeByRemoteId(id, owner);
      if (found == 0) {
        // A row has it (the one it was set aside for, or one whose upload
        // went into it since): taken back once that row gave it its own
        // name. A row with no rename left to do whose object still has
        // another name lost its rename (its row was written anew
        // meanwhile): it is told again.
        if ((owner.opType & (BA_OP_RENAME | BA_OP_MOVE)) != 0) return Look::kWaits;
        if ((owner.opType & BA_OP_EXCLUDED) != 0 || owner.type != entry.type) return Look::kSettled;
        FILE_DIR_INFO info;
        if (remote.fs->getProperty(remote.object(id), info, kind) != 0)
          return remote.fs->isExist(remote.object(id), kind) == kRemoteMissing ? Look::kSettled : Look::kNoAnswer;
        if (info.name == remoteName(owner)) return Look::kSettled;
        VD_LOG(LEVEL_TRACE, RC_OK, "set aside, its row renames it again:%s", narrow(info.name).c_str());
        db->renameAgain(id);
        return Look::kWaits;
      }
      if (found != RC_TASK_NOT_FOUND) return Look::kNoAnswer;
      const int exists = remote.fs->isExist(remote.object(id), kind);
      if (exists == kRemoteMissing) return Look::kSettled;
      if (!folder) {
        // No row has it. Its row still here went up anew (it was written
        // anew meanwhile, or made again after its rename was refused): this
        // one is a leftover of it, and goes. A file whose row went is a
        // kept copy of a file deleted here.
        BATaskNode row;
        if (entry.localId != -1 && db->getNodeById(entry.localId, row) == 0 && row.type == BA_NODE_FILE &&
            (row.opType & BA_OP_EXCLUDED) == 0) {
          const int rc = remote.fs->remove(remote.object(id), FileObjectKindRestFile);
          VD_LOG(LEVEL_TRACE, rc, "removed a file set aside that its row left:%" PRId64, id);
          return rc == 0 ? Look::kSettled : Look::kNoAnswer;
        }
        return Look::kSettled;
      }
      switch (whatIsBelow(db, id)) {
        case Below::kNothingKept: {
          const int rc = remote.fs->remove(remote.object(id), FileObjectKindRestFolder);
          VD_LOG(LEVEL_TRACE, rc, "removed a folder set aside that keeps nothing:%" PRId64, id);
          return rc == 0 ? Look::kSettled : Look::kNoAnswer;
        }
        case Below::kKeptFile:
          // A kept copy of something deleted here, with its content.
          return Look::kSettled;
        case Below::kRowsObject:
          // Objects of rows still to move out of it: looked at again by the
          // next pass.
          return Look::kWaits;
        default:
          return Look::kNoAnswer;
      }
    }();
    if (look == Look::kSettled) settled.insert(id);
    paceOutcome(&BackupAllLocalFileImpl::setAsidePace_, id, look == Look::kNoAnswer);
  }
  db->forgetSetAside(settled);
}

bool BackupAllLocalFileImpl::takeFreeNameAt(BackupAllLocalDb* db, const BATaskNode& node, int64_t serverParent) {
  const RemoteSpace remote(fileSystem_, paths_);
  if (!remote.ok() || node.remoteId == -1) return false;
  const int kind = isFolder(node) ? FileObjectKindRestFolder : FileObjectKindRestFile;
  FILE_DIR_INFO self;
  if (remote.fs->getProperty(remote.object(node.remoteId), self, kind) != 0 || self.name.empty()) return false;
  FileObjectId byName = remote.object(-1);
  byName.parentId = serverParent;
  byName.name = self.name;
  byName.fileType = isFolder(node) ? 0 : 1;
  std::wstring freeName = self.name;
  if (remote.fs->getNewName(byName, freeName) != 0 || freeName == self.name) return false;
  const int rc = remote.fs->rename(remote.object(node.remoteId), freeName, kind);
  VD_LOG(LEVEL_TRACE, rc, "through a free name:%s as %s", narrow(self.name).c_str(), narrow(freeName).c_str());
  if (rc != 0) return false;
  // Its row is to give it its name at the new place; noted until it did.
  BackupSetAside entry;
  entry.remoteId = node.remoteId;
  entry.localId = node.localId;
  entry.type = node.type;
  db->noteSetAside(entry);
  return true;
}

bool BackupAllLocalFileImpl::leftItsNameHere(BackupAllLocalDb* db, const BATaskNode& other) {
  std::wstring path = other.path;
  if (!isFolder(other)) {
    BATaskNode parent;
    if (db->getNodeById(other.localParent, parent) != 0 || parent.path.empty()) return false;
    path = parent.path + L"\\" + other.path;
  }
  platform::FileInformation info;
  if (!platform::fileIdOfPath(L"\\\\?\\" + path, &info)) return true;
  // An object of the other kind that took its number replaced it.
  const bool folderThere = (info.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
  return static_cast<int64_t>(info.fileId) != other.localId || folderThere != isFolder(other);
}

bool BackupAllLocalFileImpl::nearestMovingFolder(BackupAllLocalDb* db, const BATaskNode& node, BATaskNode& mover) {
  int64_t id = node.localParent;
  for (int depth = 0; depth < kMovesFirstDepth && id != -1 && id != 0 && id != node.localId; ++depth) {
    BATaskNode folder;
    if (db->getNodeById(id, folder) != 0 || !isFolder(folder)) return false;
    if ((folder.opType & BA_OP_MOVE) != 0 && folder.remoteId != -1) {
      mover = folder;
      return true;
    }
    if (folder.localParent == id) return false;
    id = folder.localParent;
  }
  return false;
}

bool BackupAllLocalFileImpl::placeFoldersAbove(BackupAllLocalDb* db, const BATaskNode& node) {
  if (movesFirst_ >= kMovesFirstDepth) return false;
  std::vector<int64_t> toPlace;  // nearest first
  int64_t id = node.localParent;
  for (int depth = 0; depth < kMovesFirstDepth && id != -1 && id != 0 && id != node.localId; ++depth) {
    BATaskNode folder;
    if (db->getNodeById(id, folder) != 0 || !isFolder(folder)) break;
    // One whose change failed is not tried again for each object below it.
    if ((folder.opType & (BA_OP_RENAME | BA_OP_MOVE)) != 0 && folder.remoteId != -1 && folder.errorCode == 0)
      toPlace.push_back(id);
    if (folder.localParent == id) break;
    id = folder.localParent;
  }
  bool placed = false;
  for (auto it = toPlace.rbegin(); it != toPlace.rend(); ++it) {
    BATaskNode folder;
    if (db->getNodeById(*it, folder) != 0 || (folder.opType & (BA_OP_RENAME | BA_OP_MOVE)) == 0) continue;
    folder.localId = *it;
    ++movesFirst_;
    backup(db, folder);
    --movesFirst_;
    placed = true;
  }
  return placed;
}

bool BackupAllLocalFileImpl::folderGoneHere(const BATaskNode& folder) {
  platform::FileInformation info;
  if (!platform::getFileInformationByPath(L"\\\\?\\" + folder.path, &info)) return true;
  return static_cast<int64_t>(info.fileId) != folder.localId;
}

void BackupAllLocalFileImpl::writeBack(BackupAllLocalDb* db, BATaskNode& node, const BATaskNode& handed) {
  // A walk or the journal may have recorded work on the row while the server
  // was being asked: only the bits of what was done here change, so that a
  // new content (or any other work) recorded meanwhile stays to do. A rename
  // or move recorded meanwhile may repeat one just done (a rename made while
  // down, met by the walk while the folder was made under its old name): the
  // server object is to follow the row as it stands, or it keeps the old
  // name with nothing left to change it. The row is compared as it is
  // written, in the same statement: a journal write between a read and the
  // write would be lost.
  db->writeBack(node, handed.opType);
}

bool BackupAllLocalFileImpl::execute(BackupAllLocalDb* db, BATaskNode& node) {
  bool result = false;
  if ((node.opType & BA_OP_CHECK) != 0) {
    if (checkRemote(node)) {
      node.opType &= ~BA_OP_CHECK;
    } else {
      VD_LOG(LEVEL_TRACE, node.errorCode, "checkRemote failed, new op:%d", node.opType);
      if (!isFolder(node) && node.opType == BA_OP_UPLOAD) {
        // The files of its folder are queued again together.
        db->changeSubFilesOp(node.localParent);
        return false;
      }
    }
    result = true;
  }

  // A rename whose name is held by a node that moves on itself frees the
  // name first. A node that also moves is moved first and renamed at its new
  // place: the names that count are those of its new folder, and a name it
  // took in its old folder could hold up another node moving in there.
  bool renameAfterMove = false;
  if ((node.opType & BA_OP_RENAME) != 0) {
    if (node.remoteId == -1) {
      makePending(node);
    } else if ((node.opType & BA_OP_MOVE) != 0 && (node.opType & BA_OP_FOLDER) == 0) {
      renameAfterMove = true;
    } else {
      if (renameRemote(node) == RC_NAME_CONFLICT && setAsideHolder(db, node, -1)) renameRemote(node);
      if (node.errorCode == 0) {
        node.opType &= ~BA_OP_RENAME;
      } else if (node.errorCode == RC_NAME_CONFLICT && (node.opType & BA_OP_MOVE) != 0) {
        node.errorCode = 0;
        renameAfterMove = true;
      }
    }
    VD_LOG(LEVEL_TRACE, node.errorCode, "rename:%s", narrow(node.path).c_str());
    result = true;
  }

  if ((node.opType & (BA_OP_UPLOAD | BA_OP_FOLDER | BA_OP_MOVE)) == 0) return result;

  BATaskNode parent;
  int rc = node.localParent == -1 ? RC_TASK_NOT_FOUND : db->getNodeById(node.localParent, parent);
  if (rc == RC_TASK_NOT_FOUND) {
    int64_t localParent = node.localParent;
    // A file row holds its name alone: without its folder's row its place on
    // the volume is unknown.
    rc = isFolder(node) ? buildPathFromRoot(node.path, localParent) : -1;
    node.errorCode = rc;
    if (rc != 0) {
      node.localParent = -1;
      VD_LOG(LEVEL_TRACE, node.errorCode, "create:%s", narrow(node.path).c_str());
      return true;
    }
    node.localParent = localParent;
    db->getNodeById(localParent, parent);
    db->updateNode(node);
  }

  if ((node.opType & (BA_OP_FOLDER | BA_OP_UPLOAD)) != 0 && placeFoldersAbove(db, node) &&
      db->getNodeById(node.localParent, parent) != 0) {
    return result;
  }

  if (parent.remoteId == -1) {
    node.errorCode = parent.errorCode == RC_NAME_FILTERED ? RC_NAME_FILTERED : RC_PARENT_MISSING;
    VD_LOG(LEVEL_TRACE, node.errorCode, "parent error:%s", narrow(node.path).c_str());
    db->updateParentError(node.localParent, node.errorCode);
    return result;
  }

  if ((node.opType & BA_OP_FOLDER) != 0) {
    const int64_t earlier = node.remoteId;
    // A kept copy of something deleted here (a file of the folder's name)
    // goes to a free name.
    if (createRemoteFolder(parent.remoteId, node) == RC_NAME_CONFLICT && setAsideHolder(db, node, parent.remoteId)) {
      createRemoteFolder(parent.remoteId, node);
    } else if (node.errorCode == 0 && heldByOtherRow(db, node)) {
      // The server merged the creation into a folder that another row of the
      // volume holds (a folder renamed away from this name, not yet renamed
      // there): unless that folder keeps the name, it goes to a free name and
      // is renamed again by its own row; this one gets a folder of its own.
      node.remoteId = -1;
      if (setAsideHolder(db, node, parent.remoteId)) {
        createRemoteFolder(parent.remoteId, node);
        if (node.errorCode == 0 && heldByOtherRow(db, node)) node.errorCode = RC_NAME_CONFLICT;
      } else {
        node.errorCode = RC_NAME_CONFLICT;
      }
      if (node.errorCode != 0) node.remoteId = -1;
    }
    if (node.errorCode == 0) {
      node.opType &= ~BA_OP_FOLDER;
      // A folder made again on the server (its row was written anew by a
      // walk that met it at another place, or a rename came while it was
      // being made) takes along what is below it and already has a server
      // object: that is under the earlier server folder, where no other
      // change would ever reach it, since its own folder did not change here.
      if (node.remoteId != earlier) db->moveChildrenAlong(node.localId);
    }
    VD_LOG(LEVEL_TRACE, node.errorCode, "create:%s", narrow(node.path).c_str());
    return true;
  }

  if ((node.opType & BA_OP_MOVE) != 0) {
    if (node.remoteId == -1) {
      makePending(node);
    } else {
      if (moveRemote(parent.remoteId, node) == RC_NAME_CONFLICT) {
        // The name it has on the server is taken at the new place: by a node
        // that left it (or a kept copy), which goes to a free name, or, when
        // the node is to be renamed there anyway, by anything: the node goes
        // through a name free there.
        if (renameAfterMove ? takeFreeNameAt(db, node, parent.remoteId) : setAsideHolder(db, node, parent.remoteId))
          moveRemote(parent.remoteId, node);
      }
      // Its new folder, or a folder above that, has a move of its own to make
      // first: a folder moved here into one that was below it (or below one
      // that was) is refused by the server (a folder cannot move into itself)
      // until that one has moved out. Each such move is made, nearest first,
      // and the folder's move tried again after it.
      BATaskNode mover;
      int64_t lastMover = -1;
      while (node.errorCode != 0 && node.errorCode != RC_NAME_CONFLICT && isFolder(node) &&
             movesFirst_ < kMovesFirstDepth && nearestMovingFolder(db, node, mover) && mover.localId != lastMover) {
        lastMover = mover.localId;
        ++movesFirst_;
        backup(db, mover);
        --movesFirst_;
        if (db->getNodeById(node.localParent, parent) != 0 || parent.remoteId == -1) break;
        moveRemote(parent.remoteId, node);
      }
      if (node.errorCode == 0) {
        node.opType &= ~BA_OP_MOVE;
        if (renameAfterMove) {
          if (renameRemote(node) == RC_NAME_CONFLICT && setAsideHolder(db, node, parent.remoteId)) renameRemote(node);
          if (node.errorCode == 0) node.opType &= ~BA_OP_RENAME;
        }
      } else if (node.errorCode != RC_NAME_CONFLICT && serverObjectGone(node)) {
        // Its server object went with a folder deleted there (a folder made
        // again takes along what is below it): it is made or uploaded again
        // at its place.
        node.errorCode = 0;
        node.remoteId = -1;
        makePending(node);
      }
    }
    VD_LOG(LEVEL_TRACE, node.errorCode, "move:%s", narrow(node.path).c_str());
    result = true;
  }
  if ((node.opType & BA_OP_UPLOAD) != 0) uploadSubFiles(db, parent);
  return result;
}

void BackupAllLocalFileImpl::beginRun() {
  locking::MutexLock guard(clashLock_);
  clashTries_.clear();
  clashesClosed_.clear();
  clashPace_.clear();
}

bool BackupAllLocalFileImpl::clashDue(int64_t localId) {
  locking::MutexLock guard(clashLock_);
  const auto found = clashPace_.find(localId);
  return found == clashPace_.end() || found->second.due();
}

size_t BackupAllLocalFileImpl::clashesWaiting() {
  // A try whose time came is the next pass's (the run's end asks for passes
  // for the clashes still open); one that pass does not make (the file is
  // no clash any more) is owed nothing.
  const uint64_t now = platform::currentClock().tickMs();
  locking::MutexLock guard(clashLock_);
  size_t waiting = 0;
  for (const auto& pace : clashPace_)
    if (pace.second.dueMs() > now && clashOpenNoLock(pace.first)) ++waiting;
  return waiting;
}

uint64_t BackupAllLocalFileImpl::nextDueMs() {
  const uint64_t now = platform::currentClock().tickMs();
  uint64_t next = 0;
  const auto consider = [&](const BackupRetryPace& pace) {
    if (pace.dueMs() > now && (next == 0 || pace.dueMs() < next)) next = pace.dueMs();
  };
  {
    locking::MutexLock guard(clashLock_);
    for (const auto& pace : clashPace_)
      if (clashOpenNoLock(pace.first)) consider(pace.second);
  }
  locking::MutexLock guard(paceLock_);
  for (const auto& pace : setAsidePace_) consider(pace.second);
  for (const auto& pace : takenBackPace_) consider(pace.second);
  return next;
}

bool BackupAllLocalFileImpl::clashOpen(int64_t localId) {
  locking::MutexLock guard(clashLock_);
  return clashOpenNoLock(localId);
}

bool BackupAllLocalFileImpl::clashOpenNoLock(int64_t localId) {
  if (clashesClosed_.count(localId) != 0) return false;
  auto it = clashTries_.find(localId);
  return it == clashTries_.end() || it->second < kClashTries;
}

void BackupAllLocalFileImpl::settleNameClashes(BackupAllLocalDb* db) {
  if (db == nullptr) return;
  settleSetAside(db);
  std::list<BATaskNode> clashes;
  size_t closed = 0;
  {
    locking::MutexLock guard(clashLock_);
    closed = clashesClosed_.size() + clashTries_.size();
  }
  // More than the ones tried, so that one not yet tried is among them.
  if (db->getNameClashFiles(clashes, static_cast<int>(closed) + 16) != 0) return;
  const uint32_t interval = retryIntervalMs();
  for (BATaskNode& node : clashes) {
    // A try the server did not answer waits for its delay: the passes in
    // between (many, on wakes) leave the clash alone.
    if (!clashOpen(node.localId) || !clashDue(node.localId)) continue;
    BATaskNode parent;
    NameHolder holder = NameHolder::kKept;
    if (db->getNodeById(node.localParent, parent) == 0 && parent.remoteId != -1)
      holder = freeNameFor(db, node, parent.remoteId);
    {
      locking::MutexLock guard(clashLock_);
      if (holder == NameHolder::kKept) {
        // A real reason: its failure stands for the run.
        clashesClosed_.insert(node.localId);
        clashPace_.erase(node.localId);
        continue;
      }
      // A try either way: the name freed (or found free) sends the file
      // again, a server that could not say leaves it for the first pass
      // after the delay of its tries so far.
      ++clashTries_[node.localId];
      if (holder == NameHolder::kUnknown) {
        clashPace_[node.localId].failed(interval);
      } else {
        clashPace_.erase(node.localId);
      }
    }
    if (holder == NameHolder::kUnknown) continue;
    VD_LOG(LEVEL_EVENT, RC_OK, "name %s on the server, upload again:%s",
           holder == NameHolder::kFree ? "free again" : "held by a kept item", narrow(node.path).c_str());
    db->retryFailedNode(node.localId);
  }
}

bool BackupAllLocalFileImpl::settleTakenBack(BackupAllLocalDb* db) {
  std::list<BackupTakenBack> notes;
  if (db == nullptr || db->getTakenBack(notes) != RC_OK || notes.empty()) return false;
  const RemoteSpace remote(fileSystem_, paths_);
  if (!remote.ok()) return false;
  // What became of a note at this look.
  enum class Look {
    kSettled,   // forgotten
    kTaken,     // its row took the server file (and has work now)
    kNoAnswer,  // the server (or the database) could not say: kept
  };
  bool work = false;
  for (const BackupTakenBack& note : notes) {
    const TakenBackKey key(note.folderRemoteId, note.name, note.localId);
    // A note the server did not answer about waits for its delay.
    if (!paceDue(&BackupAllLocalFileImpl::takenBackPace_, key)) continue;
    const Look look = [&] {
      if (note.folderRemoteId == -1) {
        // No server folder (any more): nothing can be found under it.
        db->forgetTakenBack(note);
        return Look::kSettled;
      }
      FileObjectId byName = remote.object(-1);
      byName.parentId = note.folderRemoteId;
      byName.name = note.name;
      byName.fileType = 1;
      FILE_DIR_INFO found;
      const int rc = remote.fs->getRemoteInfoByName(byName, found);
      if (rc != 0 && rc != RC_HTTP_NOT_FOUND && rc != RC_NAME_CONFLICT) return Look::kNoAnswer;
      BATaskNode owner;
      const int owned = rc == 0 && found.id > 0 ? db->getNodeByRemoteId(found.id, owner) : 0;
      if (owned != 0 && owned != RC_TASK_NOT_FOUND) return Look::kNoAnswer;
      BATaskNode row;
      // Nothing the upload made is there (it never reached the server, or a
      // row has the file since), or it is not the row's: the size of another
      // content, more than one version (the upload added to a file that was
      // there), or a row that went (what is left is a kept copy of a file
      // deleted here).
      if (owned == 0 || found.versions != 1 || db->getNodeById(note.localId, row) != 0 ||
          row.type != BA_NODE_FILE || (row.opType & BA_OP_EXCLUDED) != 0 || row.size != found.size) {
        db->forgetTakenBack(note);
        return Look::kSettled;
      }
      if (row.remoteId == -1) {
        // Taken as a late result of the upload would be.
        if (db->keepLateUpload(note.folderRemoteId, note.name, found.id, 0, true)) {
          VD_LOG(LEVEL_EVENT, RC_OK, "server file of an upload taken back, kept by its row:%s",
                 narrow(note.name).c_str());
          return Look::kTaken;
        }
        db->forgetTakenBack(note);
        return Look::kSettled;
      }
      // The row went up anew into a file of its own: the one left under the
      // old name goes when it holds the same content (a file whose content
      // the server cannot tell stays).
      FILE_DIR_INFO own;
      if (remote.fs->getProperty(remote.object(row.remoteId), own, FileObjectKindRestFile) != 0)
        return Look::kNoAnswer;
      const bool same = own.size == found.size && !own.fingerprint.hash.empty() &&
                        own.fingerprint.algorithm == found.fingerprint.algorithm &&
                        own.fingerprint.hash == found.fingerprint.hash;
      if (same) {
        const int removed = remote.fs->remove(remote.object(found.id), FileObjectKindRestFile);
        VD_LOG(LEVEL_EVENT, removed, "server file of an upload taken back, its row went up anew, removed:%s",
               narrow(note.name).c_str());
        if (removed != 0) return Look::kNoAnswer;
      }
      db->forgetTakenBack(note);
      return Look::kSettled;
    }();
    if (look == Look::kTaken) work = true;
    paceOutcome(&BackupAllLocalFileImpl::takenBackPace_, key, look == Look::kNoAnswer);
  }
  return work;
}

void BackupAllLocalFileImpl::uploadSubFiles(BackupAllLocalDb* db, const BATaskNode& parent) {
  std::map<std::wstring, int64_t> files;
  db->getSubFiles(parent.localId, files);
  if (files.empty()) {
    VD_LOG_AS("BackupAllLocalFileImpl::execute", LEVEL_ERROR, -1, "upload failed, path:%s",
              narrow(parent.path).c_str());
    return;
  }
  FilterMgr* filter = getFilterMgr();
  std::map<int64_t, int> failed;
  int64_t failedBytes = 0;
  for (auto it = files.begin(); it != files.end();) {
    if (filter != nullptr && filter->isFiltered(parent.path + L"\\" + it->first)) {
      std::wstring parentPath;
      int64_t fileId = -1;
      int64_t row = db->getRowId(parent.remoteId, it->first, parentPath, false, fileId);
      if (row > 0) {
        failed[row] = RC_NAME_FILTERED;
        failedBytes += it->second;
        it = files.erase(it);
        continue;
      }
    }
    ++it;
  }
  if (!failed.empty()) db->updateUploadFailed(failed, failedBytes);

  // The files are marked uploading before they are queued: an upload may end
  // (and its result be written) before the queueing call returns, and a mark
  // set after the result would leave the file uploading for ever.
  std::set<std::wstring> names;
  for (const auto& file : files) names.insert(file.first);
  db->updateSubFilesOp(parent.localId, names);
  int rc = uploads()->uploadFiles(parent, files);
  if (rc != 0) db->pendSubFiles(parent.localId, names);
  VD_LOG_AS("BackupAllLocalFileImpl::execute", LEVEL_TRACE, rc, "upload subFiles:%s", narrow(parent.path).c_str());
}

int BackupAllLocalFileImpl::buildPathFromRoot(const std::wstring& path, int64_t& localParent) {
  TraceObject trace(kLogCategory, "buildPathFromRoot curPath:" + narrow(path));
  if (path.size() < 2 || path[1] != L':') return -1;
  BackupAllLocalDb* db = dbs_.getLocalDb(path);
  if (db == nullptr) return -1;
  localParent = kVolumeRootId;
  const std::wstring drive = path.substr(0, 2);

  int64_t remote = db->getRemoteIdById(kVolumeRootId);
  if (remote == -1) {
    BATaskNode root;
    root.localId = kVolumeRootId;
    root.localParent = 0;
    root.type = BA_NODE_FOLDER;
    root.path = drive;
    root.opType = path.size() > 3 ? BA_OP_EXCLUDED : BA_OP_NONE;
    BackupAllTaskNode task;
    BackupAllTaskDb* taskDb = dbs_.getTaskDb();
    if (taskDb == nullptr || taskDb->getNode(task) != 0) return -1;
    if (createRemoteFolder(task.remoteId, root) != 0) return -1;
    // A root row left without a server id is completed, never doubled.
    BATaskNode stored;
    if (db->getNodeById(kVolumeRootId, stored) == 0) {
      db->updateExInfo(root);
    } else {
      db->addRootNode(root);
    }
    remote = root.remoteId;
  }

  for (size_t slash = path.find(L'\\', 3); slash != std::wstring::npos; slash = path.find(L'\\', slash + 1)) {
    const std::wstring ancestor = path.substr(0, slash);
    const int64_t id = BackupAll::getIdByPathWith(sys_, ancestor);
    if (id == -1) return -1;
    BATaskNode node;
    int rc = db->getNodeById(id, node);
    if (rc == RC_TASK_NOT_FOUND) {
      node = BATaskNode();
      node.localId = id;
      node.localParent = localParent;
      node.type = BA_NODE_FOLDER;
      node.path = ancestor;
      node.opType = BA_OP_EXCLUDED;
      db->addNode(node);
      createRemoteFolder(remote, node);
      db->updateExInfo(node);
    } else if (rc != 0) {
      return rc;
    } else if (node.opType == BA_OP_EXCLUDED) {
      createRemoteFolder(remote, node);
      db->updateExInfo(node);
    } else {
      bool changed = false;
      if (node.localParent != localParent) {
        node.localParent = localParent;
        if (node.remoteId != -1) {
          node.opType |= BA_OP_MOVE;
          changed = true;
        }
      }
      if (Utility::getFileName(node.path) != Utility::getFileName(ancestor)) {
        node.path = ancestor;
        if (node.remoteId != -1) {
          node.opType |= BA_OP_RENAME;
          changed = true;
        }
      }
      if (changed) db->updateNode(node);
      backup(db, node);
    }
    if (node.remoteId == -1) return -1;
    remote = node.remoteId;
    localParent = id;
  }
  return 0;
}
