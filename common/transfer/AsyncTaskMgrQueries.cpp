// The read and clean-up operations of the transfer-task manager: root rows,
// counts, error lists and the historical list. None of them takes the
// manager's lock or changes a row's status.
#include "common/transfer/AsyncTaskMgrImpl.h"
#include "common/transfer/TransCompleteTable.h"
#include "common/transfer/TransDetailTable.h"
#include "common/transfer/TransRootTable.h"
#include "common/transfer/TransTableMgr.h"
#include "common/transfer/internal/AsyncTaskMgrSupport.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"

using asynctasks::kLogCategory;
using asynctasks::narrow;


// The caller gives only an id, so the root table is looked up by group rather than by type as in
// getTasks. Before init the table manager pointer is null, which ends in the same RC_FAILED as a
// group with no root table. The same guard opens the other queries on root and complete tables.
int AsyncTaskMgrImpl::getTask(const std::wstring& group, std::shared_ptr<st_AsyncTransRootNode>& task) {
  ASYNC_REFUSE_BAD_GROUP(group);
  TransRootTable* table = tables() != nullptr ? tables()->getRootTableOfGroup(group) : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get root table of task %s.", narrow(group).c_str());
    return RC_FAILED;
  }
  return table->getNode(group, task, false);
}

// The type is used twice: first to pick the root table, then as the filter on that table's rows,
// since one root table can hold rows of several types.
int AsyncTaskMgrImpl::getTasks(int type, std::list<std::shared_ptr<st_AsyncTransRootNode>>& tasks, TaskPage* page) {
  TransRootTable* table = tables() != nullptr ? tables()->getRootTable(type) : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get root table of type task %d.", type);
    return RC_FAILED;
  }
  return table->getNodes(type, tasks, page);
}

int AsyncTaskMgrImpl::readTaskListing(TransRootTable::ListHeadWriter writer, const std::vector<int>& typeMasks,
                                      const std::function<void(size_t, size_t)>& begin,
                                      const std::function<void(const TransRootTable::ListedTask&)>& visit) {
  // All masks are checked before the table is touched, so a list such as {ATT_Upload,
  // ATT_BackupAll} is refused whole and neither callback runs. The test is bitwise: sharing a
  // single bit with ATT_BackupAll is enough to be refused.
  for (int mask : typeMasks) {
    if ((mask & ATT_BackupAll) != 0) {
      return RC_INVALID_PARAM;
    }
  }
  // ATT_Upload only selects the common root table here; it does not limit the listing to uploads.
  // What is listed comes from typeMasks, and the loop above has made sure that none of them asks
  // for backup rows.
  TransRootTable* table = tables() != nullptr ? tables()->getRootTable(ATT_Upload) : nullptr;
  if (table == nullptr) {
    return RC_FAILED;
  }
  return table->readListing(writer, typeMasks, begin, visit);
}

// The count and the error codes share the return value. A group without a detail database gives
// RC_TASK_NOT_FOUND, not 0, and asking does not create the database.
int AsyncTaskMgrImpl::getDetailTasksCount(const std::wstring& group, int statusMask) {
  ASYNC_REFUSE_BAD_GROUP(group);
  std::shared_ptr<TransDetailTable> detail = existingDetailTable(group);
  if (!detail) {
    return RC_TASK_NOT_FOUND;
  }
  return detail->getNodesCount(statusMask);
}

// A return of -1 (RC_FAILED) means there was no table, so callers must check for it before using
// the value as a count.
int AsyncTaskMgrImpl::getTasksCount(int type) {
  TransRootTable* table = tables() != nullptr ? tables()->getRootTable(type) : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get root table of type task %d.", type);
    return RC_FAILED;
  }
  return table->getNodesCount(type);
}

// The root row decides where the answer comes from: a single-file group is answered from the root
// row itself, any other group from its detail table. That is why the root is read first, and why a
// failure to read it ends the call.
int AsyncTaskMgrImpl::getErrorTasks(const std::wstring& group, std::list<std::shared_ptr<st_AsyncTransDetailNode>>& tasks,
                                    TaskPage* page) {
  ASYNC_REFUSE_BAD_GROUP(group);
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
  if (root->fileType == 1) {
    // A single-file group has no detail rows: its root is its one entry,
    // whatever its state.
    std::shared_ptr<st_AsyncTransDetailNode> entry;
    // A failed allocation leaves as a result code instead of an exception, with the caller's list
    // still untouched.
    try {
      entry = std::make_shared<st_AsyncTransDetailNode>();
    } catch (const std::bad_alloc&) {
      return RC_NO_MEMORY;
    }
    // The entry shares ownership of the root record, while the fields below are copied so that it
    // reads like an ordinary detail row.
    entry->rootNode = root;
    entry->source = root->source;
    entry->parent = root->parent;
    entry->name = root->name;
    entry->fileType = root->fileType;
    entry->size = root->size;
    entry->status = root->status;
    entry->statusEx = root->statusEx;
    entry->errorCode = root->errorCode;
    // The entry is appended to whatever the list already holds; page is neither read nor filled on
    // this path.
    tasks.push_back(entry);
    return RC_OK;
  }
  std::shared_ptr<TransDetailTable> detail = existingDetailTable(group);
  // The root row exists but its detail database does not. This has its own code,
  // RC_CONFIG_MISSING, where the counts and deleteErrorTask return RC_TASK_NOT_FOUND.
  if (!detail) {
    return RC_CONFIG_MISSING;
  }
  return detail->getNodes(tasks, page);
}

// Counts detail rows with status ATS_Failed; the root row is not consulted.
int AsyncTaskMgrImpl::getErrorTasksCount(const std::wstring& group) {
  ASYNC_REFUSE_BAD_GROUP(group);
  std::shared_ptr<TransDetailTable> detail = existingDetailTable(group);
  if (!detail) {
    return RC_TASK_NOT_FOUND;
  }
  return detail->getNodesCount(ATS_Failed);
}

int AsyncTaskMgrImpl::deleteErrorTask(const std::wstring& group, std::wstring source) {
  ASYNC_REFUSE_BAD_GROUP(group);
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
  // For a single file the root row is the whole task, so it is deleted and source plays no part.
  // In a folder group only the detail row at source is meant, and the root row stays.
  if (root->fileType == 1) {
    rc = table->deleteNode(group);
    if (rc != RC_OK) {
      VD_LOG(LEVEL_ERROR, rc, "failed to delete root node of task %s.", narrow(group).c_str());
    } else {
      // The order matters: removeGroupData keeps the resumable states while a root row of that id
      // exists, so calling it first would delete nothing. When the row could not be deleted, its
      // states are left with it. The call returns nothing, so rc still reports the row's deletion.
      removeGroupData(group);
    }
    return rc;
  }
  std::shared_ptr<TransDetailTable> detail = existingDetailTable(group);
  if (!detail) {
    return RC_TASK_NOT_FOUND;
  }
  // Only the failed transfer: a row queued again at the source since (the
  // caller read the failure a moment ago) is another transfer, owed its
  // result.
  rc = detail->deleteFailedNode(source);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "failed to delete detail node of task %s.", narrow(source).c_str());
  }
  return rc;
}

// Clears the historical list in one call, with no filter by group or type; kHistoricalTypeMask
// below serves only the log line.
int AsyncTaskMgrImpl::deleteHistoricalTask() {
  TransCompleteTable* table = tables() != nullptr ? tables()->getCompleteTable() : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get complete table.");
    return RC_FAILED;
  }
  const int rc = table->deleteNodes();
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "failed to delete complete node of task type %d.", kHistoricalTypeMask);
  }
  return rc;
}

// Removes one group's record from the complete table; root rows, detail rows and resumable states
// are not touched.
int AsyncTaskMgrImpl::deleteHistoricalTask(const std::wstring& group) {
  ASYNC_REFUSE_BAD_GROUP(group);
  TransCompleteTable* table = tables() != nullptr ? tables()->getCompleteTable() : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get complete table.");
    return RC_FAILED;
  }
  const int rc = table->deleteNode(group);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "failed to delete complete node of task %s.", narrow(group).c_str());
  }
  return rc;
}

// Only a missing table is logged here; the result of the lookup itself goes back to the caller as
// it is.
int AsyncTaskMgrImpl::getHistoricalTask(const std::wstring& group, std::shared_ptr<st_AsyncTransCompleteNode>& task) {
  ASYNC_REFUSE_BAD_GROUP(group);
  TransCompleteTable* table = tables() != nullptr ? tables()->getCompleteTable() : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get complete table.");
    return RC_FAILED;
  }
  return table->getNode(group, task);
}

int AsyncTaskMgrImpl::getHistoricalTasks(std::list<std::shared_ptr<st_AsyncTransCompleteNode>>& tasks, TaskPage* page) {
  TransCompleteTable* table = tables() != nullptr ? tables()->getCompleteTable() : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get complete table.");
    return RC_FAILED;
  }
  return table->getNodes(tasks, page);
}

int AsyncTaskMgrImpl::addHistoricalTask(const std::shared_ptr<st_AsyncTransCompleteNode>& task) {
  // This check must come before the group check, which reads task->groupId.
  if (!task) {
    return RC_INVALID_PARAM;
  }
  ASYNC_REFUSE_BAD_GROUP(task->groupId);
  TransCompleteTable* table = tables() != nullptr ? tables()->getCompleteTable() : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get complete table.");
    return RC_FAILED;
  }
  // CommonTransmitNotify adds the records of successful single-file uploads and downloads to this
  // same table directly, not through this method, so a new rule for these records has to be
  // applied in both places.
  const int rc = table->addNode(task);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "failed to add complete node of task %s.", narrow(task->groupId).c_str());
  }
  return rc;
}

// Deletes detail rows by source without asking for a failed status, unlike deleteErrorTask. The
// root row is left alone, even when the sources named are the group's last rows.
int AsyncTaskMgrImpl::deleteTasks(const std::wstring& group, const std::list<std::wstring>& sources) {
  // An empty source list is an error here, not a request with nothing to do.
  if (group.empty() || sources.empty() || !isValidGroupId(group)) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "invalid param, group is %s.", narrow(group).c_str());
    return RC_INVALID_PARAM;
  }
  std::shared_ptr<TransDetailTable> detail = existingDetailTable(group);
  // A missing detail database gives RC_FAILED here, not the RC_TASK_NOT_FOUND of the counts.
  if (!detail) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get detail table of %s.", narrow(group).c_str());
    return RC_FAILED;
  }
  const int rc = detail->deleteNodes(sources);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "failed to delete detail nodes of %s.", narrow(group).c_str());
  }
  return rc;
}

// The status comes back through the pointer and the return value is only a result code. When no
// root table is found, *status is not written, so callers must check the code first.
int AsyncTaskMgrImpl::getTaskStatus(int type, int* status) {
  if (status == nullptr) {
    return RC_INVALID_PARAM;
  }
  TransRootTable* table = tables() != nullptr ? tables()->getRootTable(type) : nullptr;
  if (table == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get root table of %d.", type);
    return RC_FAILED;
  }
  const int rc = table->getStatus(type, status);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "failed to get status of %d.", type);
  }
  return rc;
}
