#include "common/transfer/TransTaskScanner.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/context/FileObjectId.h"
#include "common/context/ContextAssembly.h"
#include "common/context/NotifyMgr.h"
#include "common/context/OwnerContexts.h"
#include "common/context/UserContext.h"
#include "common/context/UserContextObserver.h"
#include "common/transfer/SyncFileSystemMgr.h"
#include "common/transfer/TaskManagers.h"
#include "common/transfer/TransDetailTable.h"
#include "common/transfer/TransRootTable.h"
#include "common/transfer/TransTableMgr.h"
#include "common/transfer/TransTaskRecords.h"
#include "common/transfer/internal/TransferOpSupport.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/WorkerThread.h"

namespace {

const char kLogCategory[] = "TransTaskScanner";

// -9009: the listed object does not exist.
constexpr int kObjectMissing = RC_CONFIG_MISSING;

// The longest wait of an idle scan thread; wake() ends it at once.
constexpr uint32_t kIdlePauseMs = 2000;

// Kinds of the folder handed to the sync file-system manager.
constexpr int kLocalFolderKind = 2;
constexpr int kRemoteFolderKind = 3;

// Permission bit of an entry that may be downloaded (teamspace listings).
constexpr int kDownloadPermission = 4;

// statusEx of a new folder row (still to list, waits for its parent), of a
// file (waits for its parent) and of the batch pre-upload virtual parent.
constexpr int kFolderStatusEx = DETAIL_STATUSEX_SCAN | DETAIL_STATUSEX_WAIT_PARENT;
constexpr int kFileStatusEx = DETAIL_STATUSEX_WAIT_PARENT;
constexpr int kVirtualParentStatusEx = DETAIL_STATUSEX_VIRTUAL_PARENT | DETAIL_STATUSEX_WAIT_PARENT;

using foundation::WorkerInterrupted;
using transferops::narrow;

bool folderMissing(int code) { return code == kObjectMissing || code == RC_HTTP_NOT_FOUND; }

// Adds the rows of a listing that an earlier turn had stored already: the
// process was stopped after the rows were added and before the folder lost
// its "to list" mark, so the folder is listed again. The stored rows stay as
// they are (a batch keeps its one virtual parent) and only the entries that
// are new since then are added. `failure` is the result of the plain add,
// returned when no row of the listing was stored before.
int addAfterEarlierListing(TransDetailTable& detail,
                           const std::list<std::shared_ptr<st_AsyncTransDetailNode>>& children, int failure) {
  std::list<std::shared_ptr<st_AsyncTransDetailNode>> stored;
  if (detail.getRepeatedNodes(stored, children) != RC_OK) return failure;
  std::set<std::wstring> known;
  for (const auto& row : stored) known.insert(row->source);
  std::list<std::shared_ptr<st_AsyncTransDetailNode>> fresh;
  for (const auto& row : children) {
    if (known.count(row->source) == 0) fresh.push_back(row);
  }
  return detail.checkAndAddNodes(fresh);
}

}  // namespace

class TransTaskScanner::Impl : public UserContextObserver {
 public:
  Impl(UserContext* context, TransTableMgr* tables, std::shared_ptr<OwnerContexts> owners)
      : context_(context),
        tables_(tables),
        owners_(std::move(owners)),
        notifier_(context != nullptr ? context->getNotifyMgr() : nullptr) {}

  // A context the hub has taken out is deleted once this returns: a listing
  // in it ends first, and the scan thread takes it no more.
  void contextAdded(UserContext* context) override EXCLUDES(contextsLock_);
  void contextRemoved(UserContext* context) override EXCLUDES(contextsLock_);
  // The scan thread marks the context the hub gave it as in use while it
  // lists in it; false (nothing marked) when the hub has taken it out since.
  bool useContext(UserContext* context) EXCLUDES(contextsLock_);
  void releaseContext() EXCLUDES(contextsLock_);

  void scan();
  int scanImpl(const std::shared_ptr<st_AsyncTransRootNode>& root, TransRootTable* rootTable);
  int createChildTasks(const TaskManagers& managers, const std::shared_ptr<st_AsyncTransDetailNode>& folder,
                       std::list<std::shared_ptr<st_AsyncTransDetailNode>>& out);

  // Lists the folder, retrying as configured; the last listing's result.
  int listWithRetries(const TaskManagers& managers, const FileObjectId& folder, int kind, const std::string& source,
                      std::list<FILE_DIR_INFO>& entries);

  UserContext* context_;
  TransTableMgr* tables_;
  const std::shared_ptr<OwnerContexts> owners_;
  NotifyMgr* notifier_;  // the own space's, told of finished listings
  foundation::WorkerThread thread_;
  // Counts wake() calls; an idle pause ends once it differs from the count
  // taken before the pass that found nothing, so no wake is lost.
  std::atomic<uint64_t> wakes_{0};

  locking::Mutex contextsLock_;
  std::condition_variable contextReleased_;
  // The context a listing runs in, or null.
  UserContext* inUse_ GUARDED_BY(contextsLock_) = nullptr;
  // Contexts the hub has taken out (compared, never used); one made again at
  // the same address leaves the list when the hub lists it.
  std::vector<UserContext*> removed_ GUARDED_BY(contextsLock_);
};

void TransTaskScanner::Impl::contextAdded(UserContext* context) {
  locking::MutexLock guard(contextsLock_);
  removed_.erase(std::remove(removed_.begin(), removed_.end(), context), removed_.end());
}

void TransTaskScanner::Impl::contextRemoved(UserContext* context) {
  locking::MutexLock guard(contextsLock_);
  removed_.push_back(context);
  contextReleased_.wait(guard.unique(), [&] {
    contextsLock_.assertHeld();
    return inUse_ != context;
  });
}

bool TransTaskScanner::Impl::useContext(UserContext* context) {
  locking::MutexLock guard(contextsLock_);
  if (std::find(removed_.begin(), removed_.end(), context) != removed_.end()) return false;
  inUse_ = context;
  return true;
}

void TransTaskScanner::Impl::releaseContext() {
  locking::MutexLock guard(contextsLock_);
  inUse_ = nullptr;
  contextReleased_.notify_all();
}

void TransTaskScanner::Impl::scan() {
  bool idle = false;
  uint64_t seen = wakes_.load();
  try {
    for (;;) {
      // After a pass that listed a folder the next pass follows at once.
      if (idle) {
        thread_.sleep(kIdlePauseMs, [&] { return wakes_.load() != seen; });
      } else {
        thread_.checkpoint();
      }
      seen = wakes_.load();
      TransRootTable* rootTable = tables_ != nullptr ? tables_->getRootTable(ATT_Upload) : nullptr;
      if (rootTable == nullptr) {
        idle = true;
        continue;
      }
      std::shared_ptr<st_AsyncTransRootNode> root;
      const int ret = rootTable->getTopScanNode(root);
      if (ret == RC_TASK_NOT_FOUND) {
        idle = true;
        continue;
      }
      if (ret != RC_OK) {
        VD_LOG_AS("TransTaskScanner::Impl::scan", LEVEL_ERROR, ret, "get top scan node from root table failed.");
        idle = true;
        continue;
      }
      idle = scanImpl(root, rootTable) != RC_OK;
    }
  } catch (const WorkerInterrupted&) {
    VD_LOG_AS("TransTaskScanner::Impl::scan", LEVEL_EVENT, RC_STOPPED_BY_TASK,
              "async trans task scanning interrupted.");
  }
}

int TransTaskScanner::Impl::scanImpl(const std::shared_ptr<st_AsyncTransRootNode>& root, TransRootTable* rootTable) {
  if (!root || rootTable == nullptr) return RC_INVALID_PARAM;
  std::shared_ptr<TransDetailTable> detail = tables_->getDetailTable(root->groupId, true);
  if (!detail) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get detail table, root group id is %s.", narrow(root->groupId).c_str());
    return RC_FAILED;  // nothing listed: the thread waits before it tries again
  }
  std::shared_ptr<st_AsyncTransDetailNode> folder;
  int ret = detail->getTopScanNode(folder);
  if (ret == RC_TASK_NOT_FOUND) {
    if (detail->getScanNodesCount() == 0) {
      rootTable->removeStatusEx(root->groupId, ROOT_STATUSEX_SCAN);
      return RC_OK;
    }
    return RC_TASK_NOT_FOUND;  // only failed folders are left unlisted
  }
  if (ret != RC_OK) {
    VD_LOG(LEVEL_ERROR, ret, "get scan node from detail table failed.");
    return ret;
  }

  UserContextId key;
  key.id = root->userId;
  key.parentId = 0;
  key.type = static_cast<UserContextType>(root->userType);
  key.name = root->userName;
  UserContext* context = owners_ != nullptr ? owners_->obtain(key) : nullptr;
  // Taken out by the hub since it answered: asked again at the next turn.
  if (context != nullptr && !useContext(context)) return RC_OK;
  struct Release {
    Impl* impl;
    bool held;
    ~Release() {
      if (held) impl->releaseContext();
    }
  } release{this, context != nullptr};
  if (context == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_NO_MEMORY, "get user conetext of %" PRId64 " failed.", root->userId);
    detail->updateStatusAndErrorCode(folder->source, ATS_Failed, RC_NO_MEMORY);
    return RC_OK;
  }

  // What the listing uses of the owner's context is taken once, here.
  const TaskManagers managers = TaskManagers::forListing(context);
  std::list<std::shared_ptr<st_AsyncTransDetailNode>> children;
  ret = createChildTasks(managers, folder, children);
  if (ret != RC_OK) {
    VD_LOG(LEVEL_ERROR, ret, "create child tasks of %s failed.", narrow(folder->source).c_str());
    detail->updateStatusAndErrorCode(folder->source, ATS_Failed, ret);
    return RC_OK;
  }
  ret = detail->addNodes(children);
  if (ret != RC_OK) ret = addAfterEarlierListing(*detail, children, ret);
  if (ret != RC_OK) {
    VD_LOG(LEVEL_ERROR, ret, "failed to add child nodes of %s.", narrow(folder->source).c_str());
    detail->updateStatusAndErrorCode(folder->source, ATS_Failed, ret);
    return RC_OK;
  }

  detail->removeStatusEx(folder->source);
  // The listed files count towards the group's size once their rows are
  // stored, so a failed or interrupted listing never counts twice. The root
  // table adds it under its own lock: the record is shared with the
  // transfer threads.
  int64_t added = 0;
  for (const auto& child : children) {
    if (child->fileType == 1) added += child->size;
  }
  int64_t groupSize = 0;
  rootTable->addSize(root->groupId, added, &groupSize);
  if (notifier_ != nullptr) {
    notifier_->notify(NOTIFY_PARAM(NOTIFY_SCAN_DONE, root->groupId, std::to_wstring(root->type),
                                  std::to_wstring(groupSize), L"", L"", L"", L""));
  }
  return RC_OK;
}

int TransTaskScanner::Impl::listWithRetries(const TaskManagers& managers, const FileObjectId& folder, int kind,
                                            const std::string& source, std::list<FILE_DIR_INFO>& entries) {
  SyncFileSystemMgr* files = managers.files;
  if (files == nullptr) return RC_NO_MEMORY;
  int ret = files->listFolder(folder, entries, kind);
  if (ret == RC_OK || folderMissing(ret)) return ret;

  const Configure config = transferops::configureOf(managers.configure);
  if (config.retryTaskTimes < 1) {
    VD_LOG_AS("TransTaskScanner::Impl::createChildTasks", LEVEL_ERROR, ret, "list folder of %s failed when scanning.",
              source.c_str());
    return ret;
  }
  const uint32_t pause = config.retryTaskInterval > 0 ? static_cast<uint32_t>(config.retryTaskInterval) : 0;
  for (int attempt = 0; attempt < config.retryTaskTimes; ++attempt) {
    thread_.sleep(pause);
    entries.clear();
    ret = files->listFolder(folder, entries, kind);
    if (ret == RC_OK || folderMissing(ret)) return ret;
  }
  VD_LOG_AS("TransTaskScanner::Impl::createChildTasks", LEVEL_ERROR, ret, "list folder of %s failed when scanning.",
            source.c_str());
  return ret;
}

int TransTaskScanner::Impl::createChildTasks(const TaskManagers& managers,
                                             const std::shared_ptr<st_AsyncTransDetailNode>& folderRow,
                                             std::list<std::shared_ptr<st_AsyncTransDetailNode>>& out) {
  if (!folderRow || folderRow->fileType == 1) return RC_INVALID_PARAM;
  const std::shared_ptr<st_AsyncTransRootNode>& root = folderRow->rootNode;
  const int rootType = root ? root->type : 0;
  const bool download = rootType == ATT_Download;

  FileObjectId folder = transferops::rootIdOf(managers.paths);
  int kind = kLocalFolderKind;
  if (download) {
    folder.id = transferops::parseId(folderRow->source);
    kind = kRemoteFolderKind;
  } else {
    folder.localPath = folderRow->source;
  }

  std::list<FILE_DIR_INFO> entries;
  const int ret = listWithRetries(managers, folder, kind, narrow(folderRow->source), entries);
  if (folderMissing(ret)) {
    VD_LOG(LEVEL_EVENT, RC_OK, "the folder of %s is not exist.", narrow(folderRow->source).c_str());
    return RC_OK;
  }
  if (ret != RC_OK) return ret;

  const bool teamspaceDownload = download && root && root->userType == UserContext_Teamspace;
  const bool batchUpload = rootType == ATT_Upload;
  bool virtualParentSet = false;
  for (const FILE_DIR_INFO& entry : entries) {
    thread_.checkpoint();
    if (teamspaceDownload && (entry.permissions & kDownloadPermission) == 0) continue;
    auto row = std::make_shared<st_AsyncTransDetailNode>();
    if (download) {
      row->source = std::to_wstring(entry.id);
      row->parent = folderRow->source;
    } else {
      row->source = folderRow->source + L"\\" + entry.name;
      row->parent = folderRow->source;
    }
    row->name = entry.name;
    row->fileType = entry.type;
    row->size = entry.type == 1 ? entry.size : 0;
    row->status = ATS_Waiting;
    row->rootNode = root;
    if (entry.type != 1) {
      row->statusEx = kFolderStatusEx;
    } else {
      row->statusEx = kFileStatusEx;
      if (batchUpload && !virtualParentSet && entry.size < kBatchUploadSizeLimit) {
        virtualParentSet = true;
        row->statusEx = kVirtualParentStatusEx;
        VD_LOG(LEVEL_EVENT, RC_OK, "Set batch preupload virtual parent: %s", narrow(row->source).c_str());
      }
    }
    out.push_back(row);
  }
  return RC_OK;
}

TransTaskScanner::TransTaskScanner(UserContext* context, TransTableMgr* tables, std::shared_ptr<OwnerContexts> owners)
    : impl_(std::make_shared<Impl>(context, tables, std::move(owners))) {
  usercontexts::addObserver(impl_.get());
}

TransTaskScanner::TransTaskScanner(UserContext* context, TransTableMgr* tables)
    : TransTaskScanner(context, tables, context != nullptr ? contextAssembly().ownersOf(*context) : nullptr) {}

TransTaskScanner::~TransTaskScanner() {
  usercontexts::removeObserver(impl_.get());
  stop();
}

int TransTaskScanner::start() {
  stop();
  Impl* impl = impl_.get();
  impl_->thread_.start([impl] { impl->scan(); });
  return RC_OK;
}

void TransTaskScanner::wake() {
  ++impl_->wakes_;
  impl_->thread_.wake();
}

int TransTaskScanner::stop() {
  try {
    impl_->thread_.stop();
  } catch (const std::system_error& e) {
    // A failed join leaves nothing to undo.
    VD_LOG(LEVEL_ERROR, RC_FAILED, "the scan thread could not be joined: %s", e.what());
  }
  return RC_OK;
}
