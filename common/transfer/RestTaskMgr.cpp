// The server-side task manager: one submission at a time and its polling thread.
#include "common/transfer/RestTaskMgr.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/context/NetworkMgr.h"
#include "common/context/NotifyMgr.h"
#include "common/context/UserContext.h"
#include "common/transfer/internal/RestClientLoan.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/rest/RestClient.h"
#include "platform/Clock.h"

namespace {

const char kLogCategory[] = "RestTaskMgr";

// The longest wait between two status queries, in seconds.
constexpr int kLongestWaitSeconds = 5;

std::wstring wide(const std::string& text) { return Utility::utf8ToWide(text); }
std::wstring decimal(int64_t value) { return std::to_wstring(value); }

}  // namespace

class RestTaskMgr::Impl {
 public:
  explicit Impl(UserContext* context) : context(context) {}
  ~Impl() {
    {
      std::lock_guard<std::mutex> guard(stateMutex);
      stopping = true;
    }
    wake.notify_all();
    std::lock_guard<std::mutex> submitGuard(submitMutex);
    joinPoller();
  }

  int addRestTask(int64_t srcOwnerId, int64_t srcParentId, const std::list<int64_t>& nodeIds, int64_t destOwnerId,
                  int64_t destParentId, const std::string& type, bool autoRename, bool reportFlag);
  std::string getLastType() {
    std::lock_guard<std::mutex> guard(stateMutex);
    return lastType;
  }

 private:
  // The values the final notification reports, taken with the task id.
  struct Snapshot {
    std::string lastType;
    int64_t srcOwnerId, srcParentId, destOwnerId, destParentId;
    bool reportFlag;
  };

  void queryTaskStatus();
  // Waits `seconds` of the clock; false when the manager is being destroyed.
  bool pause(int seconds);
  void post(const NOTIFY_PARAM& param);
  // Joins a poller that has finished its task (or is finishing it).
  void joinPoller() {
    if (!poller.joinable()) return;
    if (poller.get_id() == std::this_thread::get_id()) {
      poller.detach();
    } else {
      poller.join();
    }
  }

  UserContext* context;  // not owned
  std::string taskId;    // the task being polled; empty when none runs
  std::string lastType;
  int64_t srcOwnerId = 0;
  int64_t srcParentId = 0;
  int64_t destOwnerId = 0;
  int64_t destParentId = 0;
  bool reportFlag = false;
  std::thread poller;

  // Makes the test of the task id and the submission one step.
  std::mutex submitMutex;
  // Guards the fields above (but the thread handle) and the stop flag.
  std::mutex stateMutex;
  std::condition_variable wake;
  bool stopping = false;
};

int RestTaskMgr::Impl::addRestTask(int64_t srcOwner, int64_t srcParent, const std::list<int64_t>& nodeIds,
                                   int64_t destOwner, int64_t destParent, const std::string& type, bool autoRename,
                                   bool report) {
  std::lock_guard<std::mutex> submitGuard(submitMutex);
  {
    std::lock_guard<std::mutex> guard(stateMutex);
    if (!taskId.empty()) return RC_SERVER_TASK_RUNNING;
    if (stopping) return RC_NO_MEMORY;
  }
  joinPoller();

  const std::string sent = type == "save" ? "copy" : type;
  std::string newTaskId;
  int rc;
  {
    RestClientLoan client(context, RestClient_Other);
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

  std::lock_guard<std::mutex> guard(stateMutex);
  taskId = newTaskId;
  lastType = type;
  srcOwnerId = srcOwner;
  srcParentId = srcParent;
  destOwnerId = destOwner;
  destParentId = destParent;
  reportFlag = report;
  poller = std::thread([this] { queryTaskStatus(); });
  return 0;
}

bool RestTaskMgr::Impl::pause(int seconds) {
  std::unique_lock<std::mutex> lock(stateMutex);
  if (stopping) return false;
  platform::currentClock().waitFor(wake, lock, static_cast<uint32_t>(seconds) * 1000u, [this] { return stopping; });
  return !stopping;
}

void RestTaskMgr::Impl::post(const NOTIFY_PARAM& param) {
  NotifyMgr* notifyMgr = context != nullptr ? context->getNotifyMgr() : nullptr;
  if (notifyMgr != nullptr) notifyMgr->notify(param);
}

void RestTaskMgr::Impl::queryTaskStatus() {
  RestClientLoan client(context, RestClient_Other);
  int wait = 0;
  bool firstProgress = true;
  std::string status;
  int failures = 0;  // failed queries in a row
  int failure = 0;   // the code that ended the polling; 0 when the server answered
  for (;;) {
    if (wait < kLongestWaitSeconds) ++wait;
    if (!pause(wait)) {
      VD_LOG_AS("RestTaskMgr::queryTaskStatus", LEVEL_TRACE, RC_STOPPED_BY_TASK,
                "query rest task status thread interrupted.");
      return;
    }
    std::string id;
    std::string type;
    {
      std::lock_guard<std::mutex> guard(stateMutex);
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
    std::lock_guard<std::mutex> guard(stateMutex);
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
    std::lock_guard<std::mutex> guard(stateMutex);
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

RestTaskMgr::RestTaskMgr(UserContext* context) : impl_(std::make_shared<Impl>(context)) {}

RestTaskMgr::RestTaskMgr(const RestTaskMgr& other) = default;

RestTaskMgr& RestTaskMgr::operator=(const RestTaskMgr& other) = default;

RestTaskMgr::~RestTaskMgr() = default;

RestTaskMgr* RestTaskMgr::create(UserContext* context) { return new RestTaskMgr(context); }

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
