// The accessors of the context's managers that live in the transfer engine:
// the file-system manager (one per context), and the server-task manager and
// the transfer-task manager (the own space's, shared by every context cloned
// from it).
#include "common/context/UserContextSlots.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/RestTaskMgr.h"
#include "common/transfer/SyncFileSystemMgr.h"

SyncFileSystemMgr* UserContext::getSyncFileSystemMgr() {
  return lazy(syncFileSystemMgr_, [this] { return SyncFileSystemMgr::create(this); });
}

RestTaskMgr* UserContext::getRestTaskMgr() {
  RestTaskMgr* current = restTaskMgr_.ptr.load(std::memory_order_acquire);
  if (current != nullptr || destroying_.load()) return current;
  if (clonedFrom_ == nullptr) return lazy(restTaskMgr_, [this] { return RestTaskMgr::create(this); });
  // A clone uses the manager of the context it was cloned from, created
  // there when that context has none yet; the clone never deletes it.
  RestTaskMgr* shared = clonedFrom_->getRestTaskMgr();
  std::lock_guard<std::mutex> guard(restTaskMgr_.lock);
  if (restTaskMgr_.ptr.load() == nullptr && shared != nullptr) {
    restTaskMgr_.owned = false;
    restTaskMgr_.destroy = nullptr;
    restTaskMgr_.ptr.store(shared, std::memory_order_release);
  }
  return restTaskMgr_.ptr.load();
}

AsyncTaskMgr* UserContext::getAsyncTaskMgr() {
  AsyncTaskMgr* current = asyncTaskMgr_.ptr.load(std::memory_order_acquire);
  if (current != nullptr || destroying_.load()) return current;
  if (clonedFrom_ == nullptr) return lazy(asyncTaskMgr_, [this] { return AsyncTaskMgr::create(this); });
  // A clone uses the manager of the context it was cloned from (the own
  // space), created there when it has none yet; the clone never deletes it.
  AsyncTaskMgr* shared = clonedFrom_->getAsyncTaskMgr();
  std::lock_guard<std::mutex> guard(asyncTaskMgr_.lock);
  if (asyncTaskMgr_.ptr.load() == nullptr && shared != nullptr) {
    asyncTaskMgr_.owned = false;
    asyncTaskMgr_.destroy = nullptr;
    asyncTaskMgr_.ptr.store(shared, std::memory_order_release);
  }
  return asyncTaskMgr_.ptr.load();
}
