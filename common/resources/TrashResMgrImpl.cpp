// The trash manager's operations: one REST exchange each, a failure logged
// once under the operation's name; delete-all and restore-all start a
// server task that a poller follows (TrashTaskPolling.cpp).
#include "common/resources/TrashResMgrImpl.h"

#include <cinttypes>

#include "common/context/ContextAssembly.h"
#include "common/context/NotifyMgr.h"
#include "common/context/UserContext.h"
#include "common/resources/BorrowedClient.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/rest/RestClient.h"

namespace {

const char* const kLogCategory = "TrashResMgr";

}  // namespace

// Builds the manager with the context's managers that it uses; the
// context's accessor builds its own through this.
TrashResMgr* TrashResMgr::create(UserContext* context) {
  if (context == nullptr) return new TrashResMgrImpl(nullptr, nullptr);
  return contextAssembly().makeTrashResMgr(*context).manager;
}

TrashResMgrImpl::TrashResMgrImpl(NotifyMgr* notify, NetworkMgr* network) : notify_(notify), network_(network) {}

TrashResMgrImpl::~TrashResMgrImpl() {
  std::list<std::unique_ptr<TrashWorker>> pathWorkers;
  std::unique_ptr<TrashWorker> delPoller;
  std::unique_ptr<TrashWorker> resPoller;
  {
    locking::MutexLock guard(workersLock_);
    pathWorkers.swap(pathWorkers_);
    delPoller.swap(delPoller_);
    resPoller.swap(resPoller_);
  }
  // Every worker is asked to stop first, so they end together; then each is
  // waited for in turn.
  for (auto& worker : pathWorkers) worker->interrupt();
  if (delPoller) delPoller->interrupt();
  if (resPoller) resPoller->interrupt();
  for (auto& worker : pathWorkers) worker->join();
  if (delPoller) delPoller->join();
  if (resPoller) resPoller->join();
  locking::MutexLock guard(taskLock_);
  taskId_.clear();
}

void TrashResMgrImpl::post(int code, const std::wstring& text1, const std::wstring& text2) {
  if (notify_ == nullptr) return;
  notify_->notify(
      NOTIFY_PARAM(code, text1, text2, std::wstring(), std::wstring(), std::wstring(), std::wstring(), std::wstring()));
}

int TrashResMgrImpl::listTrashFile(int64_t ownerId, std::list<FileNodeInfo>& files, std::list<FolderNodeInfo>& folders,
                                   int64_t& total, ListParam param) {
  int rc = RC_NO_MEMORY;
  {
    BorrowedClient client(network_);
    if (client.get() != nullptr) rc = client->listTrashFile(ownerId, files, folders, total, param);
  }
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "listTrashFile of %" PRId64 " failed.", ownerId);

  // The path worker gets its own copies of whatever the lists hold now.
  std::unique_ptr<TrashWorker> worker(new TrashWorker());
  std::list<FolderNodeInfo> folderCopy = folders;
  std::list<FileNodeInfo> fileCopy = files;
  std::list<std::unique_ptr<TrashWorker>> done;
  locking::MutexLock guard(workersLock_);
  for (auto it = pathWorkers_.begin(); it != pathWorkers_.end();) {
    if ((*it)->finished()) {
      done.push_back(std::move(*it));
      it = pathWorkers_.erase(it);
    } else {
      ++it;
    }
  }
  worker->start([this, ownerId, folderCopy, fileCopy](TrashWorker& self) {
    queryTrashFilePath(self, ownerId, folderCopy, fileCopy);
  });
  pathWorkers_.push_back(std::move(worker));
  return rc;  // finished workers are joined as `done` goes
}

int TrashResMgrImpl::getFilePathNode(int64_t& ownerId, int64_t& nodeId, std::list<std::wstring>& names) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  std::vector<int64_t> ids;
  std::vector<std::string> utf8Names;
  int rc = client->getFilePath(ownerId, nodeId, ids, utf8Names);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "getFilePath failed");
    return rc;
  }
  // One name per id; a shorter name list ends the path.
  const size_t count = ids.size() < utf8Names.size() ? ids.size() : utf8Names.size();
  for (size_t i = 0; i < count; ++i) names.push_back(Utility::utf8ToWide(utf8Names[i]));
  return RC_OK;
}

int TrashResMgrImpl::getFilePath(int64_t& ownerId, int64_t& nodeId, std::wstring& path) {
  std::list<std::wstring> names;
  int rc = getFilePathNode(ownerId, nodeId, names);
  // The path lookup answers "not found" only for an item or folder that is
  // gone, whether the REST layer names the server's error or not.
  if (rc == RC_NO_SUCH_ITEM || rc == RC_NO_SUCH_PARENT || rc == RC_HTTP_NOT_FOUND) path = L"NoSuchParent";
  if (rc == RC_OK) {
    for (const std::wstring& name : names) path += name + L"/";
  }
  return rc;
}

int TrashResMgrImpl::deleteTrashFile(int64_t& ownerId, int64_t& nodeId) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->deleteTrashFile(ownerId, nodeId);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "deleteTrashFile of %" PRId64 " failed.", nodeId);
  return rc;
}

int TrashResMgrImpl::deleteTrashFileAll(int64_t& ownerId, std::string& taskId) {
  return startAllTask(AllTask::Delete, ownerId, taskId);
}

int TrashResMgrImpl::deleteTrashFileBatch(int64_t& ownerId, std::vector<int64_t> nodeIds) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->deleteTrashFileBatch(ownerId, nodeIds);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "deleteTrashFileBatch failed.");
  return rc;
}

int TrashResMgrImpl::restoreTrashFile(int64_t& ownerId, int64_t& nodeId) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->restoreTrashFile(ownerId, nodeId);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "restoreTrashFile of %" PRId64 " failed.", nodeId);
  return rc;
}

int TrashResMgrImpl::restoreTrashFileAll(int64_t& ownerId, std::string& taskId) {
  return startAllTask(AllTask::Restore, ownerId, taskId);
}

int TrashResMgrImpl::restoreTrashFileBatch(int64_t& ownerId, std::vector<int64_t> nodeIds, std::string& failedIds) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->restoreTrashFileBatch(ownerId, nodeIds, failedIds);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "restoreTrashFileBatch failed.");
  return rc;
}

int TrashResMgrImpl::restoreTrashFileBatchToDestFolder(int64_t ownerId, int64_t destFolderId,
                                                       const std::string& nodeIds) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->restoreTrashFileBatchToDestFolder(ownerId, destFolderId, nodeIds);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "restoreTrashFileBatchToDestFolder failed.");
  return rc;
}

int TrashResMgrImpl::recoverVirusFile(int64_t& ownerId, std::vector<int64_t> nodeIds, std::wstring& fileName,
                                      std::wstring& loginName, int64_t userId) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->recoverVirusFile(ownerId, nodeIds, fileName, loginName, userId);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "recoverVirusFile failed.");
  return rc;
}

// Starts delete-all or restore-all: refused with -9450 while a task is
// followed; the check and the storing of the new task's id are one step under
// the task lock, so two calls at once cannot both start one. A refusal by the
// server is announced (415 or 412) besides the returned code; a started task
// gets its poller, which clears the id when the task has ended.
int TrashResMgrImpl::startAllTask(AllTask kind, int64_t ownerId, std::string& taskId) {
  const bool restore = kind == AllTask::Restore;
  const char* function = restore ? "TrashResMgrImpl::restoreTrashFileAll" : "TrashResMgrImpl::deleteTrashFileAll";
  int rc = RC_OK;
  {
    locking::MutexLock guard(taskLock_);
    if (!taskId_.empty()) return RC_SERVER_TASK_RUNNING;
    BorrowedClient client(network_);
    if (client.get() == nullptr) {
      rc = RC_NO_MEMORY;
    } else {
      rc = restore ? client->restoreTrashFileAll(ownerId, taskId_) : client->deleteTrashFileAll(ownerId, taskId_);
      // Without a task id there is nothing to follow: the start failed.
      if (rc == RC_OK && taskId_.empty()) rc = RC_REPLY_MEMBER_MISSING;
    }
    taskId = taskId_;
    if (rc != RC_OK) taskId_.clear();
  }
  if (rc != RC_OK) {
    VD_LOG_AS(function, LEVEL_ERROR, rc, "%s of %" PRId64 " failed.",
              restore ? "restoreTrashFileAll" : "deleteTrashFileAll", ownerId);
    post(restore ? TRASH_NOTIFY_RESTORE_ALL_FAILED : TRASH_NOTIFY_DELETE_ALL_FAILED);
    return rc;
  }

  std::unique_ptr<TrashWorker> poller(new TrashWorker());
  std::unique_ptr<TrashWorker> previous;
  locking::MutexLock guard(workersLock_);
  std::unique_ptr<TrashWorker>& handle = restore ? resPoller_ : delPoller_;
  // The poller this one replaces has cleared its task id: it is past its
  // loop and ends at once.
  previous.swap(handle);
  if (restore) {
    poller->start([this](TrashWorker& self) { queryResTaskStatus(self); });
  } else {
    poller->start([this](TrashWorker& self) { queryDelTaskStatus(self); });
  }
  handle = std::move(poller);
  return RC_OK;
}
