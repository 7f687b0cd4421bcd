// The server-side task manager: one submission at a time, polled on the
// manager's worker thread.
#include "common/transfer/RestTaskMgr.h"

#include <mutex>

#include "common/context/ContextAssembly.h"
#include "common/context/NetworkMgr.h"
#include "common/context/NotifyMgr.h"
#include "common/context/UserContext.h"
#include "common/transfer/internal/RestClientLoan.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/Utility.h"
#include "foundation/WorkerThread.h"
#include "net/rest/RestClient.h"

namespace {

const char kLogCategory[] = "RestTaskMgr";

// The longest wait between two status queries, in seconds.
constexpr int kLongestWaitSeconds = 5;

std::wstring wide(const std::string& text) { return Utility::utf8ToWide(text); }
std::wstring decimal(int64_t value) { return std::to_wstring(value); }

}  // namespace

// Any thread of the context adds a task and reads the last type; the poller
// thread polls the accepted task until it ends.
class RestTaskMgr::Impl {
 public:
  // The context's notification and network managers, given when it is
  // built: they outlive this manager, which the context holds after them.
  Impl(NotifyMgr* notify, NetworkMgr* network_) : notifyMgr(notify), network(network_) { poller.start(); }
  // Ends a wait of the polling at once and joins the worker. The manager is
  // never destroyed on its worker: the notifications it posts are delivered
  // on the notification manager's own thread.
  ~Impl() {
    locking::MutexLock submitGuard(submitMutex);
    poller.stop();
  }

  int addRestTask(int64_t srcOwnerId, int64_t srcParentId, const std::list<int64_t>& nodeIds, int64_t destOwnerId,
                  int64_t destParentId, const std::string& type, bool autoRename, bool reportFlag);
  std::string getLastType() EXCLUDES(stateMutex) {
    locking::MutexLock guard(stateMutex);
    return lastType;
  }

 private:
  // The values the final notification reports, taken with the task id.
  struct Snapshot {
    std::string lastType;
    int64_t srcOwnerId, srcParentId, destOwnerId, destParentId;
    bool reportFlag;
  };

  // Polls the task until it ends; runs as a task posted to the worker.
  void queryTaskStatus();
  void post(const NOTIFY_PARAM& param);

  NotifyMgr* const notifyMgr;  // not owned; null without a context
  NetworkMgr* const network;   // not owned; null without a context
  // Makes the test of the task id and the submission one step; it guards
  // no member of its own and is taken before stateMutex.
  locking::Mutex submitMutex ACQUIRED_BEFORE(stateMutex);
  locking::Mutex stateMutex;
  std::string taskId GUARDED_BY(stateMutex);  // the task being polled; empty when none runs
  std::string lastType GUARDED_BY(stateMutex);
  int64_t srcOwnerId GUARDED_BY(stateMutex) = 0;
  int64_t srcParentId GUARDED_BY(stateMutex) = 0;
  int64_t destOwnerId GUARDED_BY(stateMutex) = 0;
  int64_t destParentId GUARDED_BY(stateMutex) = 0;
  bool reportFlag GUARDED_BY(stateMutex) = false;
  // Runs the polling of each accepted task; its waits end at once on a stop.
  foundation::WorkerThread poller;
};

int RestTaskMgr::Impl::addRestTask(int64_t srcOwner, int64_t srcParent, const std::list<int64_t>& nodeIds,
                                   int64_t destOwner, int64_t destParent, const std::string& type, bool autoRename,
                                   bool report) {
  locking::MutexLock submitGuard(submitMutex);
  {
    locking::MutexLock guard(stateMutex);
    if (!taskId.empty()) return RC_SERVER_TASK_RUNNING;
  }
  if (poller.stopping()) return RC_NO_MEMORY;

  const std::string sent = type == "save" ? "copy" : type;
  std::string newTaskId;
  int rc;
  {
    RestClientLoan client(network, RestClient_Other);
    if (!client) {
      rc = RC_NO_MEMORY;
    } else {
      rc = client->addRestTask(srcOwner, nodeIds, destOwner, destParent, sent, autoRename, newTaskId);
      // A reply without a task id leaves nothing that could be polled.
      if (rc == 0 && newTaskId.empty()) rc = RC_REPLY_MEMBER_MISSING;
    }
  }
  if (rc != 0) {
    VD_LOG_AS("RestTaskMgr::addRestTask", LEVEL_ERROR, rc, "addTask %s failed.", type.c_str());
    return rc;
  }

  locking::MutexLock guard(stateMutex);
  taskId = newTaskId;
  lastType = type;
  srcOwnerId = srcOwner;
  srcParentId = srcParent;
  destOwnerId = destOwner;
  destParentId = destParent;
  reportFlag = report;
  // The gate stays closed until the polling ends, so no other polling is
  // queued or running; a refused post means the manager is going away.
  if (!poller.post([this] { queryTaskStatus(); })) taskId.clear();
  return 0;
}

void RestTaskMgr::Impl::post(const NOTIFY_PARAM& param) {
  if (notifyMgr != nullptr) notifyMgr->notify(param);
}

void RestTaskMgr::Impl::queryTaskStatus() {
  RestClientLoan client(network, RestClient_Other);
  int wait = 0;
  bool firstProgress = true;
  std::string status;
  int failures = 0;  // failed queries in a row
  int failure = 0;   // the code that ended the polling; 0 when the server answered
  for (;;) {
    if (wait < kLongestWaitSeconds) ++wait;
    try {
      poller.sleep(static_cast<uint32_t>(wait) * 1000u);
    } catch (const foundation::WorkerInterrupted&) {
      VD_LOG_AS("RestTaskMgr::queryTaskStatus", LEVEL_TRACE, RC_STOPPED_BY_TASK,
                "query rest task status thread interrupted.");
      throw;
    }
    std::string id;
    std::string type;
    {
      locking::MutexLock guard(stateMutex);
      id = taskId;
      type = lastType;
    }
    const int rc = client ? client->queryTaskStatus(id, status) : RC_NO_MEMORY;
    if (rc != 0) {
      // A task the server does not know, or one whose status cannot be read
      // for minutes, would hold the gate until logout.
      ++failures;
      if (rc == RC_HTTP_NOT_FOUND || failures >= RestTaskMgr::kMaxFailedStatusQueries) {
        failure = rc;
        break;
      }
      continue;
    }
    failures = 0;
    VD_LOG_AS("RestTaskMgr::queryTaskStatus", LEVEL_TRACE, 0, "task %s: %s", id.c_str(), status.c_str());
    if (status != "Doing") break;
    if (firstProgress) {
      post(NOTIFY_PARAM(NOTIFY_SERVER_TASK_RUNNING, wide(type), L"", L"", L"", L"", L"", L""));
      firstProgress = false;
    }
  }

  Snapshot done;
  std::string id;
  {
    locking::MutexLock guard(stateMutex);
    id = taskId;
    done = Snapshot{lastType, srcOwnerId, srcParentId, destOwnerId, destParentId, reportFlag};
  }
  if (failure != 0) {
    VD_LOG_AS("RestTaskMgr::queryTaskStatus", LEVEL_ERROR, failure,
              "taskId:%s, the status query failed %d times in a row; the task ends as failed.", id.c_str(),
              failures);
    status = std::to_string(failure);
  } else {
    VD_LOG_AS("RestTaskMgr::queryTaskStatus", LEVEL_ERROR, 0, "taskId:%s, taskStatus:%s", id.c_str(), status.c_str());
  }
  {
    // From here a new task may be added.
    locking::MutexLock guard(stateMutex);
    taskId.clear();
  }
  if (failure == 0 && status == "NotFound") {
    post(NOTIFY_PARAM(NOTIFY_SERVER_TASK_DONE, wide(done.lastType), decimal(done.srcOwnerId), decimal(done.srcParentId),
                      decimal(done.destOwnerId), decimal(done.destParentId), done.reportFlag ? L"1" : L"0", L""));
  } else {
    post(NOTIFY_PARAM(NOTIFY_SERVER_TASK_FAILED, wide(done.lastType), decimal(done.srcOwnerId),
                      decimal(done.srcParentId), decimal(done.destOwnerId), decimal(done.destParentId), wide(status),
                      L""));
  }
}

// ---------------------------------------------------------------------------

RestTaskMgr::RestTaskMgr(NotifyMgr* notify, NetworkMgr* network) : impl_(std::make_shared<Impl>(notify, network)) {}

RestTaskMgr::RestTaskMgr(const RestTaskMgr& other) = default;

RestTaskMgr& RestTaskMgr::operator=(const RestTaskMgr& other) = default;

RestTaskMgr::~RestTaskMgr() = default;

// Built as the context's accessor builds its own: through the assembly.
RestTaskMgr* RestTaskMgr::create(UserContext* context) {
  if (context == nullptr) return new RestTaskMgr(nullptr, nullptr);
  return contextAssembly().makeRestTaskMgr(*context).manager;
}

RestTaskMgr* RestTaskMgr::create(NotifyMgr* notify, NetworkMgr* network) { return new RestTaskMgr(notify, network); }

int RestTaskMgr::addRestTask(int64_t srcOwnerId, int64_t srcParentId, const std::list<int64_t>& nodeIds,
                             int64_t destOwnerId, int64_t destParentId, const std::string& type, bool autoRename,
                             bool reportFlag) {
  if (!impl_) return RC_NO_MEMORY;
  return impl_->addRestTask(srcOwnerId, srcParentId, nodeIds, destOwnerId, destParentId, type, autoRename, reportFlag);
}

std::string RestTaskMgr::getLastType() const {
  if (!impl_) return std::string();
  return impl_->getLastType();
}
