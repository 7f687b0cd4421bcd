// The background workers of the trash manager: the path worker of a listing
// and the pollers of the delete-all and restore-all server tasks. They report
// only through notifications 410 to 415.
#include <string>

#include "common/resources/BorrowedClient.h"
#include "common/resources/TrashResMgrImpl.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/rest/RestClient.h"

namespace {

const char* const kLogCategory = "TrashResMgr";

// The pollers wait one second more before each query, up to five.
const int kMaxWaitSeconds = 5;

}  // namespace

// Ignores the code of getFilePath because the path text already tells the outcome, so a failed
// lookup still posts its 410. Names A and B give "A/B/".
void TrashResMgrImpl::queryTrashFilePath(TrashWorker& worker, int64_t ownerId, const std::list<FolderNodeInfo>& folders,
                                         const std::list<FileNodeInfo>& files) {
  auto announce = [&](int64_t id) {
    if (worker.interrupted()) return false;
    // getFilePath takes its ids by non-const reference; these copies keep the posted id the listed
    // one.
    int64_t owner = ownerId;
    int64_t node = id;
    std::wstring path;
    getFilePath(owner, node, path);
    post(TRASH_NOTIFY_ITEM_PATH, std::to_wstring(id), path);
    return true;
  };
  for (const FolderNodeInfo& folder : folders) {
    if (!announce(folder.id)) return;
  }
  for (const FileNodeInfo& file : files) {
    if (!announce(file.id)) return;
  }
}

// Borrows one client for the whole follow. On true the task id is already cleared, so startAllTask
// accepts a new task even before the caller posts the outcome. On false the id stays set and new
// starts are still refused.
bool TrashResMgrImpl::pollTask(TrashWorker& worker, const char* function, std::string& status, std::string& conflicts,
                               int& failure) {
  BorrowedClient client(network_);
  // startAllTask stored the id before starting this worker and refuses another task until it is
  // cleared below, so one copy serves every query.
  const std::string taskId = currentTaskId();
  int waitSeconds = 0;
  int failures = 0;  // failed queries in a row
  failure = RC_OK;
  for (;;) {
    if (worker.interrupted()) return false;
    // The waits run 1, 2, 3, 4, then 5 seconds each: 60 failures from the first query on take 10 +
    // 56 * 5 = 290 seconds.
    if (waitSeconds < kMaxWaitSeconds) ++waitSeconds;
    if (!worker.sleep(static_cast<uint32_t>(waitSeconds) * 1000u)) return false;
    conflicts.clear();
    int rc = client.get() == nullptr ? RC_NO_MEMORY : client->queryTrashTaskStatus(taskId, status, conflicts);
    if (rc != RC_OK) {
      // A task the server does not know, or one whose status cannot be read
      // for minutes, would hold the gate until logout.
      ++failures;
      if (rc == RC_HTTP_NOT_FOUND || failures >= kMaxFailedStatusQueries) {
        failure = rc;
        break;
      }
      continue;
    }
    // One answered query restarts the count: 59 failures, a "Doing" and 59 more failures do not
    // end the task.
    failures = 0;
    if (status != "Doing") break;
  }
  if (failure != RC_OK) {
    VD_LOG_AS(function, LEVEL_ERROR, failure,
              "taskId:%s, the status query failed %d times in a row; the task ends as failed.", taskId.c_str(),
              failures);
  } else {
    VD_LOG_AS(function, LEVEL_ERROR, RC_OK, "taskId:%s, taskStatus:%s", taskId.c_str(), status.c_str());
  }
  locking::MutexLock guard(taskLock_);
  taskId_.clear();
  return true;
}

void TrashResMgrImpl::queryDelTaskStatus(TrashWorker& worker) {
  const char* function = "TrashResMgrImpl::queryDelTaskStatus";
  std::string status;
  std::string conflicts;
  int failure = RC_OK;
  if (!pollTask(worker, function, status, conflicts, failure)) {
    VD_LOG_AS(function, LEVEL_TRACE, RC_STOPPED_BY_TASK, "query Trash delete task status thread interrupted.");
    return;
  }
  if (failure != RC_OK) {
    post(TRASH_NOTIFY_DELETE_ALL_FAILED, std::to_wstring(failure));
    return;
  }
  // "NotFound" is the status text of an answered query and means the task is over; an HTTP 404
  // arrives as `failure` and was posted as failed above.
  post(status == "NotFound" ? TRASH_NOTIFY_DELETE_ALL_DONE : TRASH_NOTIFY_DELETE_ALL_FAILED);
}

void TrashResMgrImpl::queryResTaskStatus(TrashWorker& worker) {
  const char* function = "TrashResMgrImpl::queryResTaskStatus";
  std::string status;
  std::string conflicts;
  int failure = RC_OK;
  if (!pollTask(worker, function, status, conflicts, failure)) {
    VD_LOG_AS(function, LEVEL_TRACE, RC_STOPPED_BY_TASK, "query Trash restore task status thread interrupted.");
    return;
  }
  if (failure != RC_OK) {
    post(TRASH_NOTIFY_RESTORE_ALL_FAILED, std::to_wstring(failure));
  } else if (status == "NotFound") {
    post(TRASH_NOTIFY_RESTORE_ALL_DONE);
  } else if (status == "AsyncNodesConflict") {
    // The ids come from the last answer alone, since pollTask empties `conflicts` before each
    // query.
    post(TRASH_NOTIFY_RESTORE_ALL_CONFLICT, Utility::ansiToWide(conflicts));
  } else {
    post(TRASH_NOTIFY_RESTORE_ALL_FAILED);
  }
}
