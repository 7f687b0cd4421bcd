// Helpers shared by the transfer operations.
#include "common/transfer/internal/TransferOpSupport.h"

#include "common/context/ConfigureMgr.h"
#include "common/context/FilterMgr.h"
#include "common/context/NetworkMgr.h"
#include "common/context/NotifyMgr.h"
#include "common/context/PathMgr.h"
#include "common/context/UserContext.h"
#include "common/transfer/SyncFileSystemMgr.h"
#include "common/transfer/TaskManagers.h"
#include "common/transfer/ITransmit.h"
#include "common/transfer/ITransmitNotify.h"
#include "common/transfer/TransTask.h"
#include "foundation/ResultCodes.h"
#include "platform/Path.h"

// A null context gives the default-constructed set. `files` is left at its default here too; only
// forListing asks for the file-system manager, which the context creates on first use.
TaskManagers TaskManagers::of(UserContext* context) {
  TaskManagers managers;
  if (context == nullptr) return managers;
  managers.configure = context->getConfigureMgr();
  managers.paths = context->getPathMgr();
  managers.filter = context->getFilterMgr();
  managers.network = context->getNetworkMgr();
  managers.notify = context->getNotifyMgr();
  return managers;
}

TaskManagers TaskManagers::forListing(UserContext* context) {
  TaskManagers managers;
  if (context == nullptr) return managers;
  managers.configure = context->getConfigureMgr();
  managers.paths = context->getPathMgr();
  managers.files = context->getSyncFileSystemMgr();
  return managers;
}

namespace transferops {

// Accepts `name` only if the joined native path lies directly in the folder. With folder `/d/in`,
// a target `/d/in/a/b` is cut at its last slash into holder `/d/in/a` and leaf `b`; the holder
// differs, so the answer is false. A path that cannot be converted is refused as well.
bool staysUnder(const std::wstring& parent, const std::wstring& name) {
  std::string folder;
  std::string target;
  if (!platform::toNativePath(parent, folder) || !platform::toNativePath(parent + L"\\" + name, target)) {
    return false;
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos) return false;
  std::string holder = target.substr(0, slash);
  // For a target such as `/x` the cut leaves an empty holder, while the trimming loop above keeps
  // a root folder as `/`; without this line nothing directly under the root would match.
  if (holder.empty()) holder = "/";
  const std::string leaf = target.substr(slash + 1);
  return holder == folder && !leaf.empty() && leaf != "." && leaf != "..";
}

// The first refusal decides: the name filter, then isKIA, then checkName, whose code is passed on
// unchanged. A drive root or a missing filter gives 0 before any of them is asked.
int checkLocalFilters(FilterMgr* filter, const std::wstring& path) {
  if (Utility::isDriveRoot(path)) return 0;
  if (filter == nullptr) return 0;
  if (filter->isFiltered(path)) return RC_NAME_FILTERED;
  if (filter->isKIA(path)) return RC_CONTENT_REFUSED;
  return filter->checkName(path);
}

void notifyAll(ITransmit* operation, TransTask* task, const FILE_DIR_INFO& local, const FILE_DIR_INFO& remote) {
  for (const std::shared_ptr<ITransmitNotify>& observer : operation->getNotifies()) {
    if (!observer) continue;
    int rc = observer->notify(operation, local, remote);
    // A failing observer does not end the loop, so those after it still get the result.
    if (rc != 0) setFirstError(task, rc);
  }
  // Every observer has the result: only now may its row leave the tables.
  if (task != nullptr) task->runHeldSteps();
}

// One refusal is enough for false. Empty entries are skipped, so a list without observers gives
// true.
bool observersOwnFileAt(const std::list<std::shared_ptr<ITransmitNotify>>& observers, const std::wstring& localPath,
                        int64_t remoteParentId, const std::wstring& name) {
  for (const std::shared_ptr<ITransmitNotify>& observer : observers) {
    if (observer && !observer->ownsFileAt(localPath, remoteParentId, name)) return false;
  }
  return true;
}

}  // namespace transferops
