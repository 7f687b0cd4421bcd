// Queueing work: single and multiple groups, groups filled in several calls.
#include <map>
#include <set>
#include <vector>

#include "common/context/UserContext.h"
#include "common/transfer/AsyncTaskMgrImpl.h"
#include "common/transfer/ITransmitNotify.h"
#include "common/transfer/TransDataTable.h"
#include "common/transfer/TransDetailTable.h"
#include "common/transfer/TransRootTable.h"
#include "common/transfer/TransTableMgr.h"
#include "common/transfer/TransTaskScheduler.h"
#include "common/transfer/internal/AsyncTaskMgrSupport.h"
#include "common/transfer/internal/RestDownloadImpl.h"
#include "common/context/FileObjectId.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"

using asynctasks::kLogCategory;
using asynctasks::narrow;

namespace asynctasks {

// Fills in what the queueing calls have in common: group, type, owner and the waiting status.
// Source, parent, name, file type and size are left to the caller. The owner is used without a
// test, so the callers here first check what contextOf() gave them.
std::shared_ptr<st_AsyncTransRootNode> newRoot(UserContext* owner, const std::wstring& group, int type) {
  auto root = std::make_shared<st_AsyncTransRootNode>();
  root->groupId = group;
  root->type = type;
  root->userId = owner->getContextId();
  root->userType = owner->getType();
  root->userName = owner->getName();
  root->status = ATS_Waiting;
  return root;
}

// The first detail row of a folder group is the folder itself, marked for scanning. The row copies
// source, parent, name and file type from the root, so these must be set on the root before the
// call.
std::shared_ptr<st_AsyncTransDetailNode> folderRow(const std::shared_ptr<st_AsyncTransRootNode>& root) {
  auto row = std::make_shared<st_AsyncTransDetailNode>();
  row->source = root->source;
  row->parent = root->parent;
  row->name = root->name;
  row->fileType = root->fileType;
  row->status = ATS_Waiting;
  row->statusEx = DETAIL_STATUSEX_SCAN;
  row->rootNode = root;
  return row;
}

// A separator is put between folder and name, so the target folder comes without a trailing one.
// removeDownloadLeftovers() calls this again with the stored group, source and folder to find what
// a deleted download left on disk; the arguments must therefore be the ones kept in the row.
std::wstring downloadTemporaryPath(const std::wstring& group, const std::wstring& source,
                                   const std::wstring& targetFolder) {
  return targetFolder + L"\\" + RestDownload::Impl::temporaryName(group, source);
}

// Same folder as downloadTemporaryPath(), but with the legacy name. When a task is deleted both
// paths are tried, so a file under either name goes.
std::wstring legacyDownloadTemporaryPath(const std::wstring& group, const std::wstring& source,
                                         const std::wstring& targetFolder) {
  return targetFolder + L"\\" + RestDownload::Impl::legacyTemporaryName(group, source);
}

}  // namespace asynctasks

namespace {

// File type 1 alone is a file; any other value counts as a folder. The 0 that beginAddAsyncTasks()
// gives its root therefore makes that group a folder too, and the resume and delete code tests for
// 1 in the same way.
bool isFolder(int fileType) { return fileType != 1; }

// Creates (or opens) the folder group's detail table and adds its first row.
int addFolderRow(TransTableMgr* tables, const std::shared_ptr<st_AsyncTransRootNode>& root, const char* function) {
  // The table object lives only for this call. A missing table manager and a table that could not
  // be created end alike, in RC_FAILED, and the function name passed in makes the log line name
  // the public call that failed.
  std::unique_ptr<TransDetailTable> detail(tables != nullptr ? tables->createDetailTable(root->groupId) : nullptr);
  if (!detail) {
    VD_LOG_AS(function, LEVEL_ERROR, RC_FAILED, "create the detail table of %s failed.", narrow(root->groupId).c_str());
    return RC_FAILED;
  }
  const int rc = detail->addNode(asynctasks::folderRow(root));
  if (rc != RC_OK) {
    VD_LOG_AS(function, LEVEL_ERROR, rc, "add detail node failed.");
  }
  return rc;
}

}  // namespace

// Takes 1 to kMaxGroupIdLength characters: ASCII letters, digits, and - _ { } and the dot. The id
// becomes part of a file name (existingDetailTable() adds ".db" to it), so path separators,
// colons, wildcards and blanks must not pass. "{12-AB}" is accepted, "a\b" and "a b" are refused.
bool AsyncTaskMgrImpl::isValidGroupId(const std::wstring& group) {
  if (group.empty() || group.size() > kMaxGroupIdLength) {
    return false;
  }
  for (wchar_t c : group) {
    // The ranges are written out so that the answer does not depend on the locale: an accented
    // letter is refused everywhere.
    const bool allowed = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                         c == L'-' || c == L'_' || c == L'{' || c == L'}' || c == L'.';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

// Queues one local file or folder as a group of its own. Everything is checked before the first
// write; then a folder gets its detail row, and the root is added last. The group id comes from
// the caller, and repeating the call for a group that exists is no error.
int AsyncTaskMgrImpl::upload(const std::wstring& group, const FileObjectId& local, const FileObjectId& remoteParent,
                             int type) {
  // Declared before the other locals, so it is destroyed after them, on each way out, the early
  // error returns included.
  const WakeWorkersOnReturn wake{this};
  // -1 stands for an id that was not set. Both the folder and its owner are needed: the folder id
  // is stored as the parent, the owner id finds the context.
  if (local.localPath.empty() || remoteParent.id == -1 || remoteParent.ownerId == -1) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "invalid param, local path: %s, remote parent id: %" PRId64 ", user id: %" PRId64 ".",
           narrow(local.localPath).c_str(), remoteParent.id, remoteParent.ownerId);
    return RC_INVALID_PARAM;
  }
  if (!isValidGroupId(group)) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "invalid group id %s.", narrow(group).c_str());
    return RC_INVALID_PARAM;
  }
  UserContext* owner = contextOf(remoteParent.ownerId);
  if (owner == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "get user context pointer failed, user id is %" PRId64 ".", remoteParent.ownerId);
    return RC_FAILED;
  }
  auto root = asynctasks::newRoot(owner, group, type);
  root->source = local.localPath;
  // An upload reads from a path and writes to a folder id, so the source is the path and the
  // parent is the id as decimal text: 42 is stored as "42". Downloads keep the two the other way
  // round.
  root->parent = std::to_wstring(remoteParent.id);
  root->name = Utility::getFileName(local.localPath);
  root->fileType = local.fileType;
  if (isFolder(local.fileType)) {
    root->statusEx = ROOT_STATUSEX_SCAN;
    // The detail row is written before the root. In the opposite order a worker could find a root
    // waiting for its scan with no row to scan, and a failure here would leave such a root behind;
    // as it is, the call returns with no root added.
    const int rc = addFolderRow(tables(), root, "AsyncTaskMgrImpl::upload");
    if (rc != RC_OK) {
      return rc;
    }
  } else {
    // Only a single file has its size measured, from the disk at the time of queueing. For a
    // folder no size is set here.
    root->size = Utility::getFileSize(local.localPath);
  }
  TransRootTable* table = tables() != nullptr ? tables()->getRootTable(type) : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get root table.");
    return RC_FAILED;
  }
  const int rc = table->addNode(root);
  // The group is in the table already. This counts as success, so a caller may repeat a call
  // without telling a new group from a known one.
  if (rc == RC_TASK_EXISTS) {
    return RC_OK;
  }
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "add root node failed.");
  }
  return rc;
}

// The mirror of upload(): the source is the remote id as text, the parent is the local folder. The
// name has to come from the caller, since it cannot be derived from an id as upload() derives it
// from the path.
int AsyncTaskMgrImpl::download(const std::wstring& group, const FileObjectId& remote, const FileObjectId& localParent,
                               int64_t size, int type) {
  const WakeWorkersOnReturn wake{this};
  if (remote.id == -1 || remote.name.empty() || remote.ownerId == -1 || localParent.localPath.empty()) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM,
           "invalid param, remote id: %" PRId64 ", remote name: %s, user id: %" PRId64 ", local parent: %s.", remote.id,
           narrow(remote.name).c_str(), remote.ownerId, narrow(localParent.localPath).c_str());
    return RC_INVALID_PARAM;
  }
  if (!isValidGroupId(group)) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "invalid group id %s.", narrow(group).c_str());
    return RC_INVALID_PARAM;
  }
  UserContext* owner = contextOf(remote.ownerId);
  if (owner == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "get user context pointer failed, user id is %" PRId64 ".", remote.ownerId);
    return RC_FAILED;
  }
  auto root = asynctasks::newRoot(owner, group, type);
  root->source = std::to_wstring(remote.id);
  root->parent = localParent.localPath;
  root->name = remote.name;
  root->fileType = remote.fileType;
  if (isFolder(remote.fileType)) {
    root->statusEx = ROOT_STATUSEX_SCAN;
    const int rc = addFolderRow(tables(), root, "AsyncTaskMgrImpl::download");
    if (rc != RC_OK) {
      return rc;
    }
  } else {
    // The file is on the server, so the caller's size is used where upload() measures the file.
    // For a folder the argument is ignored.
    root->size = size;
  }
  TransRootTable* table = tables() != nullptr ? tables()->getRootTable(type) : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get root table.");
    return RC_FAILED;
  }
  const int rc = table->addNode(root);
  if (rc == RC_TASK_EXISTS) {
    return RC_OK;
  }
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "add root node failed.");
  }
  return rc;
}

// Queues several groups of one type and one owner. The roots are collected and handed over in a
// single addNodes() at the end; if a folder's detail row fails on the way, the call returns and
// none of the roots is added.
int AsyncTaskMgrImpl::uploads(const std::list<std::shared_ptr<st_AsyncUploadTaskParamEx>>& params, int type,
                              int64_t userId) {
  const WakeWorkersOnReturn wake{this};
  // Stricter than upload(), which refuses only -1: here any negative id is refused, -2 as well.
  // The test comes before the one for an empty list, so a bad id is reported even when there is
  // nothing to queue.
  if (userId < 0) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "invalid param, user id is %" PRId64 ".", userId);
    return RC_INVALID_PARAM;
  }
  if (params.empty()) {
    return RC_OK;
  }
  // The whole list is checked before anything is written: one null entry or one bad group id
  // refuses all of it, and the valid entries are not queued either.
  for (const auto& param : params) {
    if (!param || !isValidGroupId(param->groupId)) {
      VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "invalid group id %s.", param ? narrow(param->groupId).c_str() : "");
      return RC_INVALID_PARAM;
    }
  }
  UserContext* owner = contextOf(userId);
  if (owner == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "get user context pointer failed, user id is %" PRId64 ".", userId);
    return RC_FAILED;
  }
  TransRootTable* table = tables() != nullptr ? tables()->getRootTable(type) : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "get root table of type %d failed.", type);
    return RC_FAILED;
  }
  std::list<std::shared_ptr<st_AsyncTransRootNode>> roots;
  for (const auto& param : params) {
    auto root = asynctasks::newRoot(owner, param->groupId, type);
    root->source = param->localPath;
    root->parent = std::to_wstring(param->remoteParentId);
    root->name = Utility::getFileName(param->localPath);
    root->fileType = param->fileType;
    // The size is the caller's, also for a file; unlike upload(), nothing is read from the disk
    // here.
    root->size = param->size;
    if (isFolder(param->fileType)) {
      root->statusEx = ROOT_STATUSEX_SCAN;
      const int rc = addFolderRow(tables(), root, "AsyncTaskMgrImpl::uploads");
      if (rc != RC_OK) {
        return rc;
      }
    }
    roots.push_back(root);
  }
  // The result goes to the caller as it is. RC_TASK_EXISTS is not turned into success here as
  // upload() does for a single group.
  const int rc = table->addNodes(roots);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "add upload root nodes failed.");
  }
  return rc;
}

// Shares its work with downloadsback(). The last argument makes the roots show what kind of
// download they are for.
int AsyncTaskMgrImpl::downloads(const std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>>& params, int type,
                                int64_t userId) {
  return downloadsImpl(params, type, userId, true);
}

// Queues like downloads(), but the roots keep the owner's name whatever the download kind says.
int AsyncTaskMgrImpl::downloadsback(const std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>>& params, int type,
                                    int64_t userId) {
  return downloadsImpl(params, type, userId, false);
}

// The body of downloads() and downloadsback(). It follows uploads(): check the whole list, find
// owner and table, write the folder rows, then add the roots together. markKinds changes the log
// lines and the user name of some roots, nothing in the order of steps.
int AsyncTaskMgrImpl::downloadsImpl(const std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>>& params, int type,
                                    int64_t userId, bool markKinds) {
  const WakeWorkersOnReturn wake{this};
  // The log lines name the public call, not this helper. The same text goes to addFolderRow().
  const char* function = markKinds ? "AsyncTaskMgrImpl::downloads" : "AsyncTaskMgrImpl::downloadsback";
  if (userId < 0) {
    VD_LOG_AS(function, LEVEL_ERROR, RC_INVALID_PARAM, "invalid param, user id is %" PRId64 ".", userId);
    return RC_INVALID_PARAM;
  }
  if (params.empty()) {
    return RC_OK;
  }
  for (const auto& param : params) {
    if (!param || !isValidGroupId(param->groupId)) {
      VD_LOG_AS(function, LEVEL_ERROR, RC_INVALID_PARAM, "invalid group id %s.",
                param ? narrow(param->groupId).c_str() : "");
      return RC_INVALID_PARAM;
    }
  }
  UserContext* owner = contextOf(userId);
  if (markKinds) {
    VD_LOG_AS(function, LEVEL_ERROR, RC_FAILED, "get user context, userid is %" PRId64 ",usercontext:%p", userId,
              static_cast<void*>(owner));
  }
  if (owner == nullptr) {
    VD_LOG_AS(function, LEVEL_ERROR, RC_FAILED, "get user context pointer failed, user id is %" PRId64 ".", userId);
    return RC_FAILED;
  }
  TransRootTable* table = tables() != nullptr ? tables()->getRootTable(type) : nullptr;
  if (table == nullptr) {
    VD_LOG_AS(function, LEVEL_ERROR, RC_FAILED, "get root table of type %d failed.", type);
    return RC_FAILED;
  }
  std::list<std::shared_ptr<st_AsyncTransRootNode>> roots;
  for (const auto& param : params) {
    auto root = asynctasks::newRoot(owner, param->groupId, type);
    root->source = std::to_wstring(param->remoteId);
    root->parent = param->localParent;
    root->name = param->name;
    root->fileType = param->fileType;
    root->size = param->size;
    // For these two kinds the text replaces the owner's name that newRoot() stored. User id and
    // user type stay the owner's, so the owner of the task is still found by id. Any other kind
    // keeps the name.
    if (markKinds && param->downloadKind == ADK_PdfPreview) {
      root->userName = L"PDF_TEST";
    } else if (markKinds && param->downloadKind == ADK_OnlineEdit) {
      root->userName = L"EDIT_TEST";
    }
    if (isFolder(param->fileType)) {
      root->statusEx = ROOT_STATUSEX_SCAN;
      const int rc = addFolderRow(tables(), root, function);
      if (rc != RC_OK) {
        return rc;
      }
    }
    roots.push_back(root);
  }
  const int rc = table->addNodes(roots);
  if (rc != RC_OK) {
    VD_LOG_AS(function, LEVEL_ERROR, rc, "add download root nodes failed.");
  }
  return rc;
}

// Opens a group that is filled in several calls. The order is beginAddAsyncTasks(), then any
// number of addAsyncUploadTasks() or addAsyncDownloadTasks() with the same group, then
// endAddAsyncTasks(), which takes the adding mark off the root. No detail table is made here; the
// adding calls create it.
int AsyncTaskMgrImpl::beginAddAsyncTasks(const std::wstring& group, int64_t userId, int type) {
  const WakeWorkersOnReturn wake{this};
  if (group.empty() || userId == -1 || !isValidGroupId(group)) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "invalid param, group is %s, user id is %" PRId64 ".", narrow(group).c_str(),
           userId);
    return RC_INVALID_PARAM;
  }
  UserContext* owner = contextOf(userId);
  if (owner == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "get user context pointer failed, user id is %" PRId64 ".", userId);
    return RC_FAILED;
  }
  TransRootTable* table = tables() != nullptr ? tables()->getRootTable(type) : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get root table.");
    return RC_FAILED;
  }
  auto root = asynctasks::newRoot(owner, group, type);
  // The group has no single source, so source, parent and name are not set. Type 0 is not 1, which
  // makes it a folder group: resuming and deleting it go through its detail table.
  root->fileType = 0;
  root->size = 0;
  root->statusEx = ROOT_STATUSEX_ADDING;
  root->priority = 4;
  int rc = table->addNode(root);
  if (rc == RC_TASK_EXISTS) {
    // A known group is opened again for more rows. The mark is set before the status: the other
    // way round, the group would for a moment be waiting without the mark and look completely
    // filled. If the mark cannot be set, the status is left as it was.
    rc = table->addStatusEx(group);
    if (rc != RC_OK) {
      VD_LOG(LEVEL_ERROR, rc, "add root node adding tasks statusEx failed.");
      return rc;
    }
    rc = table->updateStatus(group, ATS_Waiting);
    if (rc != RC_OK) {
      VD_LOG(LEVEL_ERROR, rc, "add root node update status to waiting failed.");
    }
    return rc;
  }
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "add root node failed.");
  }
  return rc;
}

// Finds the scheduler and the observer that belong to the group and leaves the work to
// addUploadRows(). The root is not required: without one the rows are still added, only without an
// observer.
int AsyncTaskMgrImpl::addAsyncUploadTasks(const std::wstring& group,
                                          const std::list<std::shared_ptr<st_AsyncUploadTaskParam>>& params) {
  const WakeWorkersOnReturn wake{this};
  if (!isValidGroupId(group)) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "invalid param, group is %s.", narrow(group).c_str());
    return RC_INVALID_PARAM;
  }
  // This copy keeps the scheduler alive until the call ends, even if uninit() takes it out of the
  // manager meanwhile; addUploadRows() gets a plain pointer. The observer below is held in the
  // same way.
  std::shared_ptr<TransTaskScheduler> running = scheduler();
  // The observer of the group's type hears of the rows a new one replaces.
  std::shared_ptr<ITransmitNotify> observer;
  // The call is given no type, so it is read from the stored root.
  TransRootTable* roots = tables() != nullptr ? tables()->getRootTableOfGroup(group) : nullptr;
  std::shared_ptr<st_AsyncTransRootNode> root;
  if (roots != nullptr && roots->getNode(group, root, false) == RC_OK && root) observer = getNotify(root->type);
  return asynctasks::addUploadRows(tables(), running.get(), group, params, observer.get());
}

// Adds upload rows to a group's detail table. The plain attempt comes first. If the table already
// holds some of the sources, the stored rows are read, their tasks held, their kept data and the
// rows themselves deleted, the observer told of those that ended without a result, and the new
// rows added again. Scheduler and observer may be null; their steps are then left out.
int asynctasks::addUploadRows(TransTableMgr* tables, TransTaskScheduler* scheduler, const std::wstring& group,
                              const std::list<std::shared_ptr<st_AsyncUploadTaskParam>>& params,
                              ITransmitNotify* observer) {
  if (params.empty()) {
    return RC_OK;
  }
  std::unique_ptr<TransDetailTable> detail(tables != nullptr ? tables->createDetailTable(group) : nullptr);
  if (!detail) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "create the detail table of %s failed.", narrow(group).c_str());
    return RC_FAILED;
  }
  std::list<std::shared_ptr<st_AsyncTransDetailNode>> rows;
  // Starts anew with each call, so each call makes a batch of its own. With a small file, a large
  // one, another small one and a folder, in this order, the rows become virtual parent, ready,
  // wait for parent and scan. A single small file becomes a parent with nobody waiting for it.
  bool batchParentSet = false;
  for (const auto& param : params) {
    // A null entry is passed over, where uploads() would refuse the whole list.
    if (!param) {
      continue;
    }
    auto row = std::make_shared<st_AsyncTransDetailNode>();
    row->source = param->localPath;
    row->parent = std::to_wstring(param->remoteParentId);
    row->name = Utility::getFileName(param->localPath);
    row->fileType = param->fileType;
    row->size = param->size;
    row->status = ATS_Waiting;
    row->statusEx = isFolder(param->fileType) ? DETAIL_STATUSEX_SCAN : DETAIL_STATUSEX_READY;
    // Small files travel in batches: the first of the call carries the
    // batch's pre-upload, the others wait for it. A folder is never part
    // of a batch (it would wait for a file forever).
    if (!isFolder(param->fileType) && param->size < kBatchUploadSizeLimit) {
      if (!batchParentSet) {
        row->statusEx = DETAIL_STATUSEX_VIRTUAL_PARENT;
        batchParentSet = true;
        VD_LOG(LEVEL_EVENT, RC_OK, "Set batch preupload virtual parent: %s", narrow(row->source).c_str());
      } else {
        row->statusEx = DETAIL_STATUSEX_WAIT_PARENT;
      }
    }
    rows.push_back(row);
  }
  int rc = detail->checkAndAddNodes(rows);
  if (rc == RC_TASK_EXISTS) {
    // Sources the group holds already (left from before a restart, failed,
    // or still on their way): the new rows replace them. Their tasks end
    // first, and none starts meanwhile; a run whose result was already
    // being delivered ends with it.
    std::list<std::shared_ptr<st_AsyncTransDetailNode>> repeated;
    // Reads the stored rows for the sources in the new list. The new rows supply only the sources;
    // the parents and names compared below are those of the earlier tasks.
    rc = detail->getRepeatedNodes(repeated, rows);
    if (rc != RC_OK) {
      VD_LOG(LEVEL_ERROR, rc, "failed to get repeated ndoes from detail table of %s.", narrow(group).c_str());
      return rc;
    }
    // The set names each source once. It decides what is held, whose kept data goes and which rows
    // are deleted, so these three steps cover the same rows.
    std::set<std::wstring> held;
    for (const auto& row : repeated) held.insert(row->source);
    // A row for another server folder or name is another task at the same
    // source (a backup's file that left the path, and another took it): the
    // new row's run gives no result of it. Unless it had its result already
    // (it failed), or gets it as it is held, it ends as replaced.
    std::map<std::wstring, std::shared_ptr<st_AsyncTransDetailNode>> owed;
    if (observer != nullptr) {
      std::map<std::wstring, std::shared_ptr<st_AsyncTransDetailNode>> added;
      // Indexed by source; if the list names a source twice, the later row is the one compared.
      for (const auto& row : rows) added[row->source] = row;
      for (const auto& row : repeated) {
        auto now = added.find(row->source);
        // The status is tested as a bit mask. A failed row has given its result already and is
        // owed none.
        if (now == added.end() || (row->status & ATS_Failed) != 0) continue;
        // If "a.txt" is stored for parent "7" and now comes for parent "9", the old row is owed a
        // notice. If parent and name are both unchanged, the new run's result answers for the old
        // row as well, and a notice would be one result too many.
        if (now->second->parent != row->parent || now->second->name != row->name) owed[row->source] = row;
      }
    }
    if (scheduler != nullptr) {
      // Nothing has been deleted yet, so a failure here leaves the stored rows and their data in
      // place.
      rc = scheduler->holdRows(group, held);
      if (rc != RC_OK) {
        VD_LOG(LEVEL_ERROR, rc, "failed to hold the repeated rows of group %s.", narrow(group).c_str());
        return rc;
      }
    }
    if (!owed.empty()) {
      // A run whose result was already being delivered ended with it: its
      // row is gone (a success) or failed.
      std::list<std::shared_ptr<st_AsyncTransDetailNode>> left;
      // The table is read again because holding may have let a run finish. If the read fails, the
      // list is emptied and no row is reported: without it, nobody can tell which rows have had
      // their result.
      if (detail->getRepeatedNodes(left, rows) != RC_OK) left.clear();
      std::map<std::wstring, std::shared_ptr<st_AsyncTransDetailNode>> still;
      for (const auto& row : left) {
        auto found = owed.find(row->source);
        // Both conditions are needed: a row that has gone is not in this list, and one that failed
        // meanwhile is in it with the failed bit set. The row kept is the copy read before the
        // hold.
        if (found != owed.end() && (row->status & ATS_Failed) == 0) still.insert(*found);
      }
      owed.swap(still);
    }
    // What an earlier run kept for a replaced row (an upload address and
    // the size it announced, a block plan) belongs to the file as it was
    // then: the new row announces the file as its upload finds it.
    TransDataTable* data = tables->getDataTable();
    // The table manager cannot be null at this point, since the detail table was created through
    // it.
    for (const std::wstring& source : held) {
      if (data != nullptr) data->deleteNode(group, source);
    }
    rc = detail->deleteNodes(std::list<std::wstring>(held.begin(), held.end()));
    if (rc != RC_OK) {
      VD_LOG(LEVEL_ERROR, rc, "failed to delete repeated detail nodes in detail table of %s.", narrow(group).c_str());
      return rc;
    }
    // Told only after the rows are deleted: if deleting fails, the call has returned above and no
    // row that still exists was announced as replaced. The observer needs no test in the loop,
    // because the map is filled only when there is one.
    for (const auto& row : owed) {
      VD_LOG(LEVEL_EVENT, RC_OK, "%s queued again for another server folder, the row for %s ended as replaced.",
             narrow(row.first).c_str(), narrow(row.second->parent).c_str());
      observer->notifyReplaced(row.second);
    }
    // The second attempt is the last. If a source is in the table again by now, RC_TASK_EXISTS is
    // logged and returned like any other failure.
    rc = detail->checkAndAddNodes(rows);
  }
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "add detail nodes failed.");
  }
  return rc;
}

// Adds download rows to a group opened with beginAddAsyncTasks(). Simpler than the upload side:
// there are no batches, and rows the group holds already are not looked up or replaced here; what
// addNodes() says of them is the result.
int AsyncTaskMgrImpl::addAsyncDownloadTasks(const std::wstring& group,
                                            const std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>>& params) {
  const WakeWorkersOnReturn wake{this};
  if (!isValidGroupId(group)) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "invalid param, group is %s.", narrow(group).c_str());
    return RC_INVALID_PARAM;
  }
  if (params.empty()) {
    return RC_OK;
  }
  std::unique_ptr<TransDetailTable> detail(tables() != nullptr ? tables()->createDetailTable(group) : nullptr);
  if (!detail) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "create the detail table of %s failed.", narrow(group).c_str());
    return RC_FAILED;
  }
  std::list<std::shared_ptr<st_AsyncTransDetailNode>> rows;
  for (const auto& param : params) {
    // As with uploads, a null entry is skipped and the rest is queued.
    if (!param) {
      continue;
    }
    auto row = std::make_shared<st_AsyncTransDetailNode>();
    row->source = std::to_wstring(param->remoteId);
    row->parent = param->localParent;
    row->name = param->name;
    row->fileType = param->fileType;
    row->size = param->size;
    row->status = ATS_Waiting;
    // A folder must be scanned for its content first; a file can be fetched at once, whatever its
    // size.
    row->statusEx = isFolder(param->fileType) ? DETAIL_STATUSEX_SCAN : DETAIL_STATUSEX_READY;
    rows.push_back(row);
  }
  const int rc = detail->addNodes(rows);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "add detail nodes failed.");
  }
  return rc;
}

// Closes what beginAddAsyncTasks() opened. Only the adding mark is removed; the root's status and
// its detail rows are not touched. The type chooses the root table, so it must lead to the table
// the group was opened in.
int AsyncTaskMgrImpl::endAddAsyncTasks(const std::wstring& group, int type) {
  const WakeWorkersOnReturn wake{this};
  if (!isValidGroupId(group)) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "invalid param, group is %s.", narrow(group).c_str());
    return RC_INVALID_PARAM;
  }
  TransRootTable* table = tables() != nullptr ? tables()->getRootTable(type) : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get root table.");
    return RC_FAILED;
  }
  const int rc = table->removeStatusEx(group, ROOT_STATUSEX_ADDING);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "remove root node adding tasks statusEx failed.");
  }
  return rc;
}
