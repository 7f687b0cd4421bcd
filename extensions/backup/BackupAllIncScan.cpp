#include "extensions/backup/BackupAllIncScan.h"

#include <cinttypes>
#include <map>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/context/UserContext.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupAllLocalDb.h"
#include "extensions/backup/BackupAllTaskDb.h"
#include "extensions/backup/BackupAllTransTask.h"
#include "extensions/backup/BackupAllUtility.h"
#include "extensions/backup/BackupContextAccess.h"
#include "extensions/backup/BackupThread.h"
#include "extensions/backup/MFTReader.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/rest/TraceObject.h"
#include "platform/FileInfo.h"
#include "platform/LastError.h"

namespace {

const char kLogCategory[] = "BackupAllIncScan";

const wchar_t kLongPathPrefix[] = L"\\\\?\\";

std::string narrow(const std::wstring& text) { return Utility::wideToUtf8(text); }

// Mail stores whose re-upload is spaced by the configured period; the
// extension is compared exactly.
bool isMailStore(const std::wstring& name) {
  const std::wstring extension = Utility::getFileExtension(name);
  return extension == L"pst" || extension == L"ost" || extension == L"nsf";
}

// Reads a file's information through its path; false with the Win32 error.
bool readFileInformation(const std::wstring& path, platform::FileInformation& info, int& error) {
  if (!path.empty() && platform::getFileInformationByPath(kLongPathPrefix + path, &info)) return true;
  error = path.empty() ? static_cast<int>(platform::ERROR_FILE_NOT_FOUND) : static_cast<int>(platform::GetLastError());
  return false;
}

// Another file holds the path the table gives for the file `node` (named
// `name`): the path of its folder may be stale, when the record of a rename
// or swap of a folder above it comes in a later read, or the file itself
// moved since. It is looked for below its folder as the id index knows the
// folder now, and through its own id; true, with its path and information,
// when found.
bool findThroughIds(const BATaskBaseNode& node, const std::wstring& name, std::wstring& path,
                    platform::FileInformation& info) {
  const std::wstring folder = BackupAll::getFullPathByFileId(node.localParent, path);
  const std::wstring candidates[] = {folder.empty() ? std::wstring() : folder + L"\\" + name,
                                     BackupAll::getFullPathByFileId(node.localId, path)};
  for (const std::wstring& candidate : candidates) {
    platform::FileInformation found;
    int error = 0;
    if (candidate.empty() || candidate == path || !readFileInformation(candidate, found, error) ||
        static_cast<int64_t>(found.fileId) != node.localId)
      continue;
    path = candidate;
    info = found;
    return true;
  }
  return false;
}

// The files of a folder by id, as one listing met them.
using FolderFiles = std::unordered_map<int64_t, std::wstring>;

// Looks for the file `fileId` among the files of the folder of `path` (the
// file's path as the table gives it, in a folder that is in place): renamed
// within its folder since its record, it is there under another name, which
// no record of this read gives yet and the id index may not know (it
// remembers the file at the name it had, which another file of the folder
// may hold now). Each folder is listed once for a read (`listed`): a read
// of many files deleted from one folder looks each of them up. True, with
// its path and information, when found.
bool findInItsFolder(int64_t fileId, std::wstring& path, platform::FileInformation& info,
                     std::map<std::wstring, FolderFiles>& listed) {
  const size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos) return false;
  const std::wstring folder = path.substr(0, slash);
  auto known = listed.find(folder);
  if (known == listed.end()) {
    known = listed.emplace(folder, FolderFiles()).first;
    platform::DirectoryReader reader;
    const bool root = folder.size() == 2 && folder[1] == L':';
    std::vector<platform::DirectoryEntry> entries;
    if (reader.open(kLongPathPrefix + (root ? folder + L"\\" : folder))) {
      while (reader.readBatch(entries)) {
        for (const platform::DirectoryEntry& entry : entries)
          if ((entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0)
            known->second[static_cast<int64_t>(entry.fileId)] = entry.name;
      }
    }
  }
  const auto name = known->second.find(fileId);
  if (name == known->second.end()) return false;
  const std::wstring candidate = folder + L"\\" + name->second;
  platform::FileInformation found;
  int error = 0;
  if (!readFileInformation(candidate, found, error) || static_cast<int64_t>(found.fileId) != fileId) return false;
  path = candidate;
  info = found;
  return true;
}

// True when the folder `folderId` is at the path of the folder of `path`
// (the file's path as the table gives it).
bool folderInPlace(int64_t folderId, const std::wstring& path) {
  const size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos) return false;
  std::wstring folder = path.substr(0, slash);
  if (folder.size() == 2 && folder[1] == L':') folder += L'\\';  // a volume's root
  platform::FileInformation info;
  int error = 0;
  return readFileInformation(folder, info, error) && static_cast<int64_t>(info.fileId) == folderId;
}

bool isNotFound(int error) {
  return error == static_cast<int>(platform::ERROR_FILE_NOT_FOUND) ||
         error == static_cast<int>(platform::ERROR_PATH_NOT_FOUND);
}

}  // namespace

BackupAllIncScan::~BackupAllIncScan() = default;

BackupAllIncScan* BackupAllIncScan::create(UserContext* context) {
  return new BackupAllIncScanImpl(context, *BackupAllDbMgr::getInstance(context));
}

BackupAllIncScanImpl::BackupAllIncScanImpl(UserContext* context, BackupAllDbMgr& dbs, std::function<void()> onStored)
    : context_(context),
      dbs_(dbs),
      transfers_(context != nullptr ? context->getAsyncTaskMgr() : nullptr),
      sys_(context != nullptr ? context->getSysConfigureMgr() : nullptr),
      onStored_(std::move(onStored)) {}

BackupAllIncScanImpl::~BackupAllIncScanImpl() = default;

int BackupAllIncScanImpl::incBackup(const std::wstring& volume, int64_t* usn) {
  TraceObject trace(kLogCategory, "incBackup " + narrow(volume));
  if (usn == nullptr) return RC_FAILED;
  volume_ = volume;
  localDb_ = !volume.empty() ? dbs_.getLocalDb(volume) : nullptr;
  taskDb_ = dbs_.getTaskDb();
  std::unique_ptr<MFTReader> reader(MFTReader::create(context_, volume));
  int64_t next = 0;
  int rc = reader->getNextUsn(next);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "getNextUsn failed.");
    return rc;
  }
  if (next < *usn) {
    // The journal was deleted and created again.
    VD_LOG(LEVEL_ERROR, RC_FAILED, "getNextUsn failed.lastUsn: %" PRId64 ", nextUsn: %" PRId64, *usn, next);
    return RC_FAILED;
  }
  rc = reader->readUsnJournal(
      [this](std::list<BATaskBaseNode>& nodes, std::set<int64_t>& created) { return addIncNodes(nodes, created); },
      usn);
  // A folder the last walk could not list (renamed or moved while it ran)
  // held files that no listing read and no record tells of: the journal
  // brought its row to its new place, and only a walk takes its content in.
  // The position stays, as for any journal that cannot bring the volume up
  // to date.
  if (rc == 0 && localDb_ != nullptr && localDb_->hasUnlistedFolders()) rc = RC_FAILED;
  if (rc == 0) {
    if (taskDb_ != nullptr) taskDb_->updateVolumeUsn(volume, next);
    *usn = next;
  }
  return rc;
}

void BackupAllIncScanImpl::sortParentsFirst(std::list<BATaskBaseNode>& nodes, std::list<BATaskBaseNode>& ordered) {
  std::unordered_set<int64_t> waiting;
  for (const BATaskBaseNode& node : nodes) waiting.insert(node.localId);
  while (!nodes.empty()) {
    backupthread::interruptionPoint();
    size_t moved = 0;
    for (auto it = nodes.begin(); it != nodes.end();) {
      // A node that names itself as its parent (a volume's root) waits for
      // nothing.
      if (it->localParent == it->localId || waiting.count(it->localParent) == 0) {
        waiting.erase(it->localId);
        ordered.splice(ordered.end(), nodes, it++);
        ++moved;
      } else {
        ++it;
      }
    }
    // Nodes that name each other as parents never leave: they follow in list
    // order.
    if (moved == 0) ordered.splice(ordered.end(), nodes);
  }
}

int BackupAllIncScanImpl::addIncNodes(std::list<BATaskBaseNode>& nodes, std::set<int64_t>& createdFolders) {
  if (nodes.empty()) return 0;
  if (localDb_ == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "pLocalDb_ is null in addIncNodes function");
    return RC_FAILED;
  }
  // The newest record of each entry survives, at its own place.
  {
    std::unordered_set<int64_t> seen;
    for (auto it = nodes.end(); it != nodes.begin();) {
      --it;
      if (!seen.insert(it->localId).second) it = nodes.erase(it);
    }
  }
  VD_LOG(LEVEL_TRACE, RC_OK, "addIncNodes size: %d", static_cast<int>(nodes.size()));

  std::list<BATaskBaseNode> ordered;
  sortParentsFirst(nodes, ordered);
  std::wstring text;
  for (const BATaskBaseNode& node : ordered) text += std::to_wstring(node.localId) + L"-" + node.path + L",";
  VD_LOG(LEVEL_TRACE, RC_OK, "addIncNodes [%s]", narrow(text).c_str());

  // Folders first, each written before the next one's path is read: a
  // folder's path is its parent's path as the table holds it after the
  // earlier records of the batch (a renamed folder takes its sub-folders
  // along), so a change followed by a rename of a folder above it ends under
  // the folder's new path. The files follow, read at their folders' paths.
  std::list<int64_t> deleteIds;
  bool counted = false;
  auto store = [&](BATaskBaseNode& node, bool unread) {
    if (!counted) {
      localDb_->initIncInfo();
      counted = true;
    }
    return updateLocal(node, createdFolders, unread);
  };
  // The path of `node` from its parent's row, or from the selection when it
  // is a selected folder; false when its parent is not backed up.
  auto pathOf = [&](const BATaskBaseNode& node, std::wstring& path) -> int {
    std::wstring selected;
    if (taskDb_ != nullptr && taskDb_->getSelectPathById(node.localId, selected) == 0) {
      path = selected;
      return 0;
    }
    std::wstring parentPath;
    int rc = localDb_->getPathById(node.localParent, parentPath);
    if (rc != 0) return rc;
    path = parentPath + L"\\" + node.path;
    return 0;
  };
  size_t stored = 0;
  for (auto it = ordered.begin(); it != ordered.end();) {
    backupthread::interruptionPoint();
    BATaskBaseNode& node = *it;
    if (node.type != BA_NODE_FOLDER) {
      ++it;
      continue;
    }
    std::wstring path;
    int rc = pathOf(node, path);
    if (rc == RC_TASK_NOT_FOUND) {
      // Gone, or outside the backed-up folders.
      deleteIds.push_back(node.localId);
      it = ordered.erase(it);
      continue;
    }
    if (rc != 0) return rc;
    node.path = path;
    rc = store(node, false);
    if (rc != 0) return rc;
    ++stored;
    ++it;
  }

  std::map<std::wstring, FolderFiles> listed;  // the folders listed to find a renamed file
  for (auto it = ordered.begin(); it != ordered.end();) {
    backupthread::interruptionPoint();
    BATaskBaseNode& node = *it;
    if (node.type == BA_NODE_FOLDER) {
      ++it;
      continue;
    }
    const std::wstring name = node.path;
    std::wstring path;
    int rc = pathOf(node, path);
    if (rc == RC_TASK_NOT_FOUND) {
      deleteIds.push_back(node.localId);
      it = ordered.erase(it);
      continue;
    }
    if (rc != 0) return rc;

    platform::FileInformation info;
    int error = 0;
    const bool opened = readFileInformation(path, info, error);
    bool placed = opened && static_cast<int64_t>(info.fileId) == node.localId;
    // Another file, or none, at the table's path: it may have moved (looked
    // up through its folder's id and its own).
    if (!placed && (opened || isNotFound(error))) placed = findThroughIds(node, name, path, info);
    bool folderHere = false;
    if (!placed && (opened || isNotFound(error)) && folderInPlace(node.localParent, path)) {
      folderHere = true;
      placed = findInItsFolder(node.localId, path, info, listed);
    }
    const bool unread = !placed;
    if (!placed && folderHere) {
      // Its folder is where the table puts it, and neither the name there
      // nor any other of the folder holds the file: it was replaced, removed
      // or moved since (a move of its own comes with its own record).
      deleteIds.push_back(node.localId);
      VD_LOG(LEVEL_ERROR, RC_FAILED, "%s id change.", narrow(path).c_str());
      it = ordered.erase(it);
      continue;
    }
    if (placed && backupctx::isBackupDisableAttr(sys_, info.attributes)) {
      deleteIds.push_back(node.localId);
      VD_LOG(LEVEL_ERROR, RC_FAILED, "%s is DisableAttr.", narrow(path).c_str());
      it = ordered.erase(it);
      continue;
    }
    if (placed) {
      node.size = static_cast<int64_t>(info.size);
      node.mtime = info.lastWriteTime;
      node.ctime = info.changeTime;
    } else if (opened || isNotFound(error)) {
      // Not at the table's path, whose folder is another one or none by now,
      // nor where the id index last met it: a change made after this read
      // moved a folder above it (a swap, a rename), and neither its record
      // nor the index has its new path yet. That is no deletion, and that
      // later record is of the folder only: the row stays, with its upload,
      // and that read gives it the path where its content is.
      VD_LOG(LEVEL_EVENT, RC_OK, "%s not found now, its folder moved: kept.", narrow(path).c_str());
    } else {
      VD_LOG(LEVEL_ERROR, error, "%s CreateFile failed.", narrow(path.empty() ? name : path).c_str());
    }
    rc = store(node, unread);
    if (rc != 0) return rc;
    ++stored;
    ++it;
  }
  VD_LOG(LEVEL_TRACE, RC_OK, "addIncNodes stored: %d", static_cast<int>(stored));

  std::list<std::wstring> uploading;
  localDb_->deleteNodes(deleteIds, uploading);
  if (!uploading.empty()) {
    AsyncTaskMgr* tasks = transfers_;
    if (tasks != nullptr) tasks->deleteTasks(kBackupGroup, uploading);
  }
  if (!ordered.empty() && onStored_) onStored_();
  return 0;
}

int BackupAllIncScanImpl::updateLocal(BATaskBaseNode& node, const std::set<int64_t>& createdFolders, bool unread) {
  if (localDb_ == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "pLocalDb_ is null in updateLocal function");
    return RC_FAILED;
  }
  // What the journal adds depends on the row as it reads it (an upload in
  // the engine, a server object); the uploader may change the row between
  // that read and the write (queue its upload, store its result), and then
  // the row is read and judged again.
  const BATaskBaseNode met = node;
  for (int attempt = 1;; ++attempt) {
    node = met;
    const int rc = recordLocal(node, createdFolders, unread);
    if (rc != kBackupRowChanged) return rc;
    if (attempt == kRecordAttempts) {
      VD_LOG(LEVEL_ERROR, RC_FAILED, "%s changed by another writer at each of %d attempts to record it.",
             narrow(met.path).c_str(), attempt);
      return RC_FAILED;
    }
  }
}

int BackupAllIncScanImpl::recordLocal(BATaskBaseNode& node, const std::set<int64_t>& createdFolders, bool unread) {
  BATaskNode changed;
  static_cast<BATaskBaseNode&>(changed) = node;
  BATaskNode stored;
  int rc = node.type == BA_NODE_FILE ? localDb_->getNodeByNode(changed, stored)
                                     : localDb_->getNodeById(node.localId, stored);
  if (rc == 0 && unread && stored.type == node.type) {
    // Nothing of the file was read: the row keeps its size and times, and
    // the content goes up again (read when its upload starts).
    node.size = stored.size;
    node.mtime = stored.mtime;
    node.ctime = stored.ctime;
    changed.size = stored.size;
    changed.mtime = stored.mtime;
    changed.ctime = stored.ctime;
  }
  if (rc == 0 && stored.type != node.type) {
    // The id now names an object of the other kind (a folder replaced by a
    // file of its name took its number): the rows of the old one go, with
    // its upload if one is queued, and the new one is new.
    std::list<int64_t> ids{node.localId};
    std::list<std::wstring> uploading;
    localDb_->deleteNodes(ids, uploading);
    if (!uploading.empty() && transfers_ != nullptr) transfers_->deleteTasks(kBackupGroup, uploading);
    rc = RC_TASK_NOT_FOUND;
  }
  if (rc == RC_TASK_NOT_FOUND) {
    changed.remoteId = -1;
    changed.errorCode = 0;
    if (node.type == BA_NODE_FILE) {
      changed.opType = BA_OP_UPLOAD;
      return localDb_->addNode(changed);
    }
    if (createdFolders.count(node.localId) != 0) {
      changed.opType = BA_OP_FOLDER;
      return localDb_->addNode(changed);
    }
    // Came in from outside the backed-up folders: nothing of its content is
    // stored, so only a full walk can take it in.
    VD_LOG(LEVEL_ERROR, RC_FAILED, "%s is move to create", narrow(node.path).c_str());
    return RC_FAILED;
  }

  // The work the journal saw: it adds it to the row, whose other work is
  // the uploader's.
  int flags = 0;
  int takenBack = 0;
  if (rc == 0) {
    // An upload queued under the name or folder the file no longer has ends
    // with no row of that name to take its result, and the row would stay
    // uploading for ever: it is pending again, under its new name.
    if (node.type == BA_NODE_FILE && (stored.opType & BA_OP_UPLOADING) != 0 &&
        (stored.path != node.path || stored.localParent != node.localParent)) {
      takenBack = BA_OP_UPLOADING;
      flags |= BA_OP_UPLOAD;
    }
    // Either time moving is a new content, compared at full resolution; a
    // change time of 0 is unknown.
    const bool ctimeMoved = stored.ctime != 0 && node.ctime != 0 && stored.ctime != node.ctime;
    const bool newContent = unread || stored.mtime != node.mtime || ctimeMoved;
    if (stored.remoteId == -1 && node.type == BA_NODE_FILE && (stored.opType & BA_OP_UPLOADING) != 0 &&
        newContent) {
      // Its first upload is in flight and may have read the content before
      // this change: the file goes up again once that upload ended, or the
      // server keeps the earlier content for good.
      flags |= BA_OP_UPLOAD;
    }
    if (stored.remoteId != -1) {
      if (stored.localParent != node.localParent) flags |= BA_OP_MOVE;
      if (node.type == BA_NODE_FOLDER) {
        if (BackupAll::lastComponent(stored.path) != BackupAll::lastComponent(node.path)) flags |= BA_OP_RENAME;
      } else {
        if (stored.path != node.path) flags |= BA_OP_RENAME;
        if (newContent) {
          if (isMailStore(node.path) && localDb_->isNeedSkip(changed)) {
            node.mtime = stored.mtime;
            changed.mtime = stored.mtime;
            node.ctime = stored.ctime;
            changed.ctime = stored.ctime;
            VD_LOG(LEVEL_ERROR, RC_OK, "%s skip upload.", narrow(node.path).c_str());
          } else {
            flags |= BA_OP_UPLOAD;
          }
        }
      }
    }
  }
  if (flags == 0 && (stored.opType & ~BA_OP_EXCLUDED) == 0) {
    VD_LOG(LEVEL_ERROR, RC_OK, "%s noChange", narrow(node.path).c_str());
    return 0;
  }
  node.opType = (stored.opType & ~(BA_OP_EXCLUDED | takenBack)) | flags;
  changed.opType = flags;
  return localDb_->recordChange(changed, stored, takenBack);
}
