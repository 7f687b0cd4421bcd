// The transfer-task manager's life cycle, its work-mode reaction and the
// pause, resume and delete of groups.
#include "common/transfer/AsyncTaskMgrImpl.h"

#include "common/context/ConfigureMgr.h"
#include "common/context/ContextAssembly.h"
#include "common/context/OwnerContexts.h"
#include "common/context/UserContext.h"
#include "common/context/WorkModeListeners.h"
#include "common/transfer/OutlookTable.h"
#include "common/transfer/OutlookTransmitNotify.h"
#include "common/transfer/TransDataTable.h"
#include "common/transfer/TransDetailTable.h"
#include "common/transfer/TransRootTable.h"
#include "common/transfer/TransTableMgr.h"
#include "common/transfer/TransTaskScanner.h"
#include "common/transfer/TransTaskScheduler.h"
#include "common/transfer/internal/AsyncTaskMgrSupport.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/rest/Configure.h"
#include "platform/FileSystem.h"
#include "platform/WinTypes.h"

#include <utility>

using asynctasks::kLogCategory;
using asynctasks::narrow;

namespace {

// The tables of a context are kept under the user data path, in a folder named by the context id.
// For context 7 and group "g1" the detail file is 7\TransTaskTables\details\g1.db.
// existingDetailTable() builds that path by hand, so these names must agree with the layout the
// table manager uses.
const wchar_t kTablesFolder[] = L"TransTaskTables";
const wchar_t kDetailsFolder[] = L"details";
const wchar_t kVendrixFolder[] = L"C:\\.Vendrix";
// Ends with a separator because init() appends the context id directly.
const wchar_t kOutlookFolder[] = L"C:\\.Vendrix\\Outlook\\";
const wchar_t kOutlookFile[] = L"outlook.db";

// True for a file and for a folder. If the attributes cannot be read for whatever reason, the path
// counts as absent.
bool pathExists(const std::wstring& path) { return platform::GetFileAttributesW(path) != platform::INVALID_FILE_ATTRIBUTES; }

}  // namespace

// Without a context the result is still an object, not null, but its init() returns RC_FAILED.
AsyncTaskMgr* AsyncTaskMgr::create(UserContext* context) {
  if (context == nullptr) return new AsyncTaskMgrImpl(nullptr, nullptr, nullptr, nullptr, nullptr);
  return contextAssembly().makeAsyncTaskMgr(*context).manager;
}

// Only stores what it is given. The context, the configuration manager and the work-mode manager
// are kept as plain pointers and not owned; the last is used in the destructor too, so it must
// outlive this object.
AsyncTaskMgrImpl::AsyncTaskMgrImpl(UserContext* context, ConfigureMgr* configure, ShareLinkFetch shareLink,
                                   std::shared_ptr<OwnerContexts> owners, WorkModeListeners* workModes)
    : context_(context),
      configure_(configure),
      shareLink_(std::move(shareLink)),
      owners_(std::move(owners)),
      workModes_(workModes) {}

// Null when there is no owner list, as in a manager created without a context. The queueing calls
// turn a null into RC_FAILED.
UserContext* AsyncTaskMgrImpl::contextOf(int64_t userId) {
  return owners_ != nullptr ? owners_->listed(userId) : nullptr;
}

AsyncTaskMgrImpl::~AsyncTaskMgrImpl() {
  // First, without lock_: a mode change asks its listeners under the
  // work-mode manager's lock and then takes lock_ here; one under way is
  // waited for.
  if (workModes_ != nullptr) workModes_->removeListener(this);
  // The workers end and the observers go before the tables: all of them were given plain pointers
  // to the tables in init().
  uninit();
  outlook_.reset();
  delete tables_.exchange(nullptr);
  locking::MutexLock guard(notifyLock_);
  // uninit() returns early if init() never succeeded, yet addNotify() works without init(), so
  // observers may still be here.
  notifies_.clear();
}

// Returns a copy made under a lock of its own. changeWorkMode() gets here through restoreTable()
// while it holds lock_, so lock_ cannot be the one used.
std::wstring AsyncTaskMgrImpl::tablesFolder() const {
  locking::MutexLock guard(folderLock_);
  return folder_;
}

// Builds the tables, the Outlook observer, the scanner and the scheduler, in that order, as each
// needs the ones before it or the tables. Neither worker is started; that happens when
// changeWorkMode() goes online. A second call does nothing, and since initialised_ is set only at
// the end, a failed call can be repeated.
int AsyncTaskMgrImpl::init() {
  bool registerListener = false;
  {
    locking::MutexLock guard(lock_);
    if (initialised_) {
      return RC_OK;
    }
    if (context_ == nullptr) {
      return RC_FAILED;
    }
    Configure* configure = configure_ != nullptr ? configure_->getConfigure() : nullptr;
    if (configure == nullptr) {
      VD_LOG(LEVEL_ERROR, RC_FAILED, "get configure failed.");
      return RC_FAILED;
    }
    const std::wstring contextId = std::to_wstring(context_->getContextId());
    const std::wstring folder = configure->userDataPath + L"\\" + contextId + L"\\" + kTablesFolder;
    {
      locking::MutexLock folderGuard(folderLock_);
      folder_ = folder;
    }

    try {
      // What a failed earlier init left goes before the tables it uses.
      std::atomic_store(&scanner_, std::shared_ptr<TransTaskScanner>());
      // Taken out of the member before it is interrupted, so nobody who loads the pointer from now
      // on gets the stale one.
      if (std::shared_ptr<TransTaskScheduler> stale =
              std::atomic_exchange(&scheduler_, std::shared_ptr<TransTaskScheduler>())) {
        stale->interrupt();
      }
      // uninit() leaves the tables open, so an init() after it also finds old ones to delete here.
      delete tables_.exchange(nullptr);
      tables_.store(new TransTableMgr(context_, folder));

      const std::wstring outlookFolder = kOutlookFolder + contextId;
      if (!pathExists(outlookFolder)) {
        // The leading dot keeps the folder hidden on this platform.
        const int rc = Utility::createDirectories(outlookFolder);
        // A failure is only logged: init() goes on without the folder.
        if (rc != 0) {
          VD_LOG(LEVEL_ERROR, rc, "create folder %s failed.", narrow(outlookFolder).c_str());
        }
        (void)kVendrixFolder;
      }
      outlook_.reset(new OutlookTable(outlookFolder + L"\\" + kOutlookFile));
      // Replaces an observer set for this type earlier. addNotify() also wakes the workers, which
      // has no effect yet because both pointers are null at this point.
      addNotify(ATT_Outlook, std::make_shared<OutlookTransmitNotify>(context_, tables(), outlook_.get(), shareLink_));

      std::atomic_store(&scanner_, std::make_shared<TransTaskScanner>(context_, tables(), owners_));
      std::atomic_store(&scheduler_, std::make_shared<TransTaskScheduler>(context_, tables(), owners_));
    } catch (const std::bad_alloc&) {
      // The members made so far stay until the next init() or the destructor clears them.
      VD_LOG(LEVEL_ERROR, RC_NO_MEMORY, "init transfer engine failed.");
      return RC_NO_MEMORY;
    }
    // lock_ is still held, so changeWorkMode() cannot start the workers before the orphans are
    // gone.
    tables()->removeOrphanDetailTables();
    initialised_ = true;
    // listening_ is not reset by uninit(). After init(), uninit(), init() the manager has
    // registered once, not twice.
    registerListener = !listening_;
    listening_ = true;
  }
  // The work-mode manager calls its listeners under its own lock: register
  // outside ours so that the two are never taken in the opposite order.
  if (registerListener && workModes_ != nullptr) workModes_->addListener(this);
  return RC_OK;
}

// Ends both workers and drops the observers. The tables and the work-mode registration stay, so
// queries still find their tables and a later init() need not register again. Without a successful
// init() there is nothing to do and the result is RC_OK.
int AsyncTaskMgrImpl::uninit() {
  locking::MutexLock guard(lock_);
  if (!initialised_) {
    return RC_OK;
  }
  // Exchanged atomically because wakeWorkers() and others load these pointers without lock_: they
  // see either the whole object or null.
  if (std::shared_ptr<TransTaskScanner> scanner =
          std::atomic_exchange(&scanner_, std::shared_ptr<TransTaskScanner>())) {
    scanner->stop();
  }
  std::shared_ptr<TransTaskScheduler> scheduler = std::atomic_exchange(&scheduler_, std::shared_ptr<TransTaskScheduler>());
  if (scheduler) {
    scheduler->interrupt();
    scheduler.reset();
  }
  {
    locking::MutexLock notifyGuard(notifyLock_);
    notifies_.clear();
  }
  initialised_ = false;
  return RC_OK;
}

// Keeps one observer per type; a new one replaces the old. The lock covers only the map and is
// released before the workers are woken.
int AsyncTaskMgrImpl::addNotify(int type, std::shared_ptr<ITransmitNotify> notify) {
  {
    locking::MutexLock guard(notifyLock_);
    notifies_[type] = std::move(notify);
  }
  // Backup tasks wait for the backup's observer.
  wakeWorkers();
  return RC_OK;
}

// Looks for exactly this type value. The caller shares ownership, so the observer stays valid even
// if it is replaced or uninit() clears the map.
std::shared_ptr<ITransmitNotify> AsyncTaskMgrImpl::getNotify(int type) {
  locking::MutexLock guard(notifyLock_);
  auto found = notifies_.find(type);
  return found != notifies_.end() ? found->second : nullptr;
}

// Opens a group's detail table only if its file is there, so that asking for an unknown group does
// not open a table for it. The id is checked first because it becomes part of the path. Null means
// no tables, a bad id or no file.
std::shared_ptr<TransDetailTable> AsyncTaskMgrImpl::existingDetailTable(const std::wstring& group) {
  TransTableMgr* current = tables();
  if (current == nullptr || !isValidGroupId(group)) {
    return nullptr;
  }
  if (!pathExists(tablesFolder() + L"\\" + kDetailsFolder + L"\\" + group + L".db")) {
    return nullptr;
  }
  return current->getDetailTable(group, false);
}

// Run before the workers start: rows still marked running then belong to no live run, but to one
// that was cut off. The detail rows of each folder group are put back first, the roots of the
// table after them. The first failure ends it.
int AsyncTaskMgrImpl::restoreTable(TransRootTable* table) {
  std::list<std::shared_ptr<st_AsyncTransRootNode>> running;
  table->getNodes(running, nullptr);
  for (const auto& root : running) {
    if (root->fileType == 1) {
      continue;
    }
    std::shared_ptr<TransDetailTable> detail = existingDetailTable(root->groupId);
    // A group without a detail file has no rows to put back, so it is skipped; resumeTask() treats
    // the same case as an error.
    if (!detail) {
      continue;
    }
    const int rc = detail->updateStatus(ATS_Running);
    if (rc != RC_OK) {
      VD_LOG_AS("AsyncTaskMgrImpl::changeWorkMode", LEVEL_ERROR, rc, "failed to restore status of detail node of %s.",
                narrow(root->groupId).c_str());
      return rc;
    }
  }
  const int rc = table->updateStatus();
  if (rc != RC_OK) {
    VD_LOG_AS("AsyncTaskMgrImpl::changeWorkMode", LEVEL_ERROR, rc, "failed to restore status of root node.");
  }
  return rc;
}

// Takes no lock: init() reaches this through addNotify() with lock_ held. The local copies keep
// each worker alive while it is woken, and a missing worker is skipped.
void AsyncTaskMgrImpl::wakeWorkers() {
  if (std::shared_ptr<TransTaskScanner> scanner = std::atomic_load(&scanner_)) scanner->wake();
  if (std::shared_ptr<TransTaskScheduler> running = scheduler()) running->wake();
}

// Going offline stops both workers; going online puts back rows left running and then starts them.
// Any other mode is refused and changes nothing. lock_ is held throughout, so init() and uninit()
// cannot exchange the workers halfway.
int AsyncTaskMgrImpl::changeWorkMode(const int& mode) {
  locking::MutexLock guard(lock_);
  std::shared_ptr<TransTaskScheduler> scheduler = std::atomic_load(&scheduler_);
  std::shared_ptr<TransTaskScanner> scanner = std::atomic_load(&scanner_);
  if (mode == WorkMode_Offline) {
    if (scanner) {
      scanner->stop();
    }
    if (scheduler) {
      scheduler->interrupt();
    }
    return RC_OK;
  }
  if (mode != WorkMode_Online) {
    return RC_INVALID_PARAM;
  }
  // Going online needs both workers, so it fails before init() and after uninit(); going offline
  // in that state succeeds, as nothing runs.
  if (!scanner || !scheduler) {
    return RC_FAILED;
  }
  TransTableMgr* current = tables();
  // Without its backup table the backup cannot run, but uploads and
  // downloads still go online with the common table.
  TransRootTable* backup = current != nullptr ? current->getRootTable(ATT_BackupAll) : nullptr;
  if (backup == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "get root table of backup failed.");
  } else {
    // A missing backup table is passed over, but one that is there and cannot be restored ends the
    // change before any worker starts.
    const int rc = restoreTable(backup);
    if (rc != RC_OK) {
      return rc;
    }
  }
  TransRootTable* common = current != nullptr ? current->getRootTable(ATT_Upload) : nullptr;
  if (common == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "get root table failed.");
    return RC_FAILED;
  }
  int rc = restoreTable(common);
  if (rc != RC_OK) {
    return rc;
  }
  if (scanner->start() != RC_OK) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "start scanner failed.");
    return RC_FAILED;
  }
  if (scheduler->start() != RC_OK) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "start scheduler failed.");
    return RC_FAILED;
  }
  return RC_OK;
}

// Changes no rows itself; the work is the scheduler's. Without one, before init() or after
// uninit(), the result is RC_FAILED.
int AsyncTaskMgrImpl::pauseTask(int type) {
  std::shared_ptr<TransTaskScheduler> running = scheduler();
  const int rc = running ? running->interruptRunningTask(type) : RC_FAILED;
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "interrupt running task of type %d failed.", type);
  }
  return rc;
}

int AsyncTaskMgrImpl::pauseTask(const std::wstring& group) {
  ASYNC_REFUSE_BAD_GROUP(group);
  std::shared_ptr<TransTaskScheduler> running = scheduler();
  const int rc = running ? running->interruptRunningTask(group) : RC_FAILED;
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "interrupt running task of %s failed.", narrow(group).c_str());
  }
  return rc;
}

// Puts a paused or failed group back to waiting, first its detail rows, then its root. With the
// root first, a worker could take up the group while its rows were still paused or failed; and if
// the rows cannot be updated, the root keeps its old status.
int AsyncTaskMgrImpl::resumeTask(const std::wstring& group) {
  ASYNC_REFUSE_BAD_GROUP(group);
  const WakeWorkersOnReturn wake{this};
  TransRootTable* table = tables() != nullptr ? tables()->getRootTableOfGroup(group) : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get root table of task %s.", narrow(group).c_str());
    return RC_FAILED;
  }
  std::shared_ptr<st_AsyncTransRootNode> root;
  int rc = table->getNode(group, root, false);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "failed to get root node of task %s.", narrow(group).c_str());
    return rc;
  }
  if (root->fileType != 1) {
    std::shared_ptr<TransDetailTable> detail = existingDetailTable(group);
    if (!detail) {
      VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get detail table of task %s.", narrow(group).c_str());
      return RC_FAILED;
    }
    // The two bits are combined so that one call covers the rows in either state.
    rc = detail->updateStatus(ATS_Paused | ATS_Failed);
    if (rc != RC_OK) {
      return rc;
    }
  }
  rc = table->updateStatus(group, ATS_Waiting);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "failed to update root table status of task %s.", narrow(group).c_str());
  }
  return rc;
}

// Does for the groups of a type what the other overload does for one. The detail tables are
// handled group by group, the roots afterwards in a single call for the type. If one detail table
// fails, no root has been changed yet.
int AsyncTaskMgrImpl::resumeTask(int type) {
  const WakeWorkersOnReturn wake{this};
  TransRootTable* table = tables() != nullptr ? tables()->getRootTable(type) : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get root table of type task %d.", type);
    return RC_FAILED;
  }
  std::list<std::shared_ptr<st_AsyncTransRootNode>> roots;
  int rc = table->getNodes(type, roots, nullptr);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "failed to get root nodes of type task %d.", type);
    return rc;
  }
  for (const auto& root : roots) {
    // Single files have no detail table, and groups neither paused nor failed have nothing to
    // resume in theirs.
    if ((root->status & (ATS_Paused | ATS_Failed)) == 0 || root->fileType == 1) {
      continue;
    }
    std::shared_ptr<TransDetailTable> detail = existingDetailTable(root->groupId);
    if (!detail) {
      VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get detail table of task %s.", narrow(root->groupId).c_str());
      return RC_FAILED;
    }
    rc = detail->updateStatus(ATS_Paused | ATS_Failed);
    if (rc != RC_OK) {
      return rc;
    }
  }
  rc = table->updateStatus(type, ATS_Waiting);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "failed to update root table status of task type %d.", type);
  }
  return rc;
}

// Deletes the partly downloaded files of a task. The paths are not stored but rebuilt from the
// rows, so this must run before the root and the detail table are deleted. The type is tested as a
// bit mask; other tasks are left alone.
void AsyncTaskMgrImpl::removeDownloadLeftovers(const std::shared_ptr<st_AsyncTransRootNode>& root) {
  if (!root || (root->type & ATT_Download) == 0) {
    return;
  }
  std::list<std::wstring> leftovers;
  auto both = [&](const std::wstring& source, const std::wstring& folder) {
    leftovers.push_back(asynctasks::downloadTemporaryPath(root->groupId, source, folder));
    leftovers.push_back(asynctasks::legacyDownloadTemporaryPath(root->groupId, source, folder));
  };
  // A single file is described by the root itself; for a folder each file row has its own source
  // and folder.
  if (root->fileType == 1) {
    both(root->source, root->parent);
  } else if (std::shared_ptr<TransDetailTable> detail = existingDetailTable(root->groupId)) {
    std::list<std::shared_ptr<st_AsyncTransDetailNode>> files;
    detail->getFileNodes(files);
    for (const auto& file : files) {
      both(file->source, file->parent);
    }
  }
  for (const std::wstring& path : leftovers) {
    // A file that cannot be deleted is logged and left behind; it does not keep the task from
    // being deleted.
    if (pathExists(path) && !platform::DeleteFileW(path)) {
      VD_LOG_AS("AsyncTaskMgrImpl::deleteTask", LEVEL_WARNING, RC_FAILED, "failed to delete temporary file %s.",
                narrow(path).c_str());
    }
  }
}

// Deletes the data rows of a group once no root uses them. Both root tables are asked, because
// data rows are found by group alone: if "g1" is deleted from one table but is still in the other,
// its data stays. Call it after the root is deleted, or it finds that root and does nothing.
void AsyncTaskMgrImpl::removeGroupData(const std::wstring& group) {
  TransTableMgr* manager = tables();
  if (manager == nullptr) {
    return;
  }
  for (int type : {static_cast<int>(ATT_Upload), static_cast<int>(ATT_BackupAll)}) {
    TransRootTable* table = manager->getRootTable(type);
    std::shared_ptr<st_AsyncTransRootNode> live;
    if (table != nullptr && table->getNode(group, live, false) == RC_OK) {
      return;
    }
  }
  TransDataTable* data = manager->getDataTable();
  const int rc = data != nullptr ? data->deleteGroup(group) : RC_NO_MEMORY;
  if (rc != RC_OK) {
    VD_LOG(LEVEL_WARNING, rc, "failed to delete the data rows of task %s.", narrow(group).c_str());
  }
}

// Stops the group's task, then removes leftover files, root, data rows and detail table, in that
// order. If the task cannot be interrupted, nothing is removed. Without a scheduler this step is
// skipped, where pauseTask() would fail.
int AsyncTaskMgrImpl::deleteTask(const std::wstring& group) {
  ASYNC_REFUSE_BAD_GROUP(group);
  if (std::shared_ptr<TransTaskScheduler> running = scheduler()) {
    const int rc = running->interruptRunningTask(group);
    if (rc != RC_OK) {
      VD_LOG(LEVEL_ERROR, rc, "interrupt running task of %s failed.", narrow(group).c_str());
      return rc;
    }
  }
  TransRootTable* table = tables() != nullptr ? tables()->getRootTableOfGroup(group) : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get root table of task %s.", narrow(group).c_str());
    return RC_FAILED;
  }
  std::shared_ptr<st_AsyncTransRootNode> root;
  // The root is needed only to find the leftovers, so failing to read it does not end the call.
  if (table->getNode(group, root, false) == RC_OK) {
    removeDownloadLeftovers(root);
  }
  int rc = table->deleteNode(group);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "failed to delete root table of task %s.", narrow(group).c_str());
    return rc;
  }
  removeGroupData(group);
  // Last, because the leftovers of a folder download are found through this table.
  return tables()->removeDetailTable(group);
}

int AsyncTaskMgrImpl::deleteTask(int type) {
  if (std::shared_ptr<TransTaskScheduler> running = scheduler()) {
    const int rc = running->interruptRunningTask(type);
    if (rc != RC_OK) {
      VD_LOG(LEVEL_ERROR, rc, "interrupt running task of type %d failed.", type);
      return rc;
    }
  }
  TransRootTable* table = tables() != nullptr ? tables()->getRootTable(type) : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get root table of type task %d.", type);
    return RC_FAILED;
  }
  std::list<std::shared_ptr<st_AsyncTransRootNode>> roots;
  // Read before the roots are deleted: afterwards this list is the only record of which groups
  // need their data and detail tables removed.
  table->getNodes(type, roots, nullptr);
  for (const auto& root : roots) {
    removeDownloadLeftovers(root);
  }
  int rc = table->deleteNodes(type);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "failed to delete root table of task type %d.", type);
    return rc;
  }
  for (const auto& root : roots) {
    removeGroupData(root->groupId);
    const int removed = tables()->removeDetailTable(root->groupId);
    // Keeps the first failure but goes on with the other groups: results of OK, failed, OK give
    // failed, and all three were tried.
    if (rc == RC_OK) {
      rc = removed;
    }
  }
  return rc;
}
