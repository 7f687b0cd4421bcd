#include "common/transfer/TransTaskScheduler.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/context/ConfigureMgr.h"
#include "common/context/ContextAssembly.h"
#include "common/context/NetworkMgr.h"
#include "common/context/NotifyMgr.h"
#include "common/context/OwnerContexts.h"
#include "common/context/UserContext.h"
#include "common/context/UserContextObserver.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/CommonTransmitNotify.h"
#include "common/transfer/ITransmitNotify.h"
#include "common/transfer/TaskManagers.h"
#include "common/transfer/TransCompleteTable.h"
#include "common/transfer/TransDetailTable.h"
#include "common/transfer/TransRootTable.h"
#include "common/transfer/TransTableMgr.h"
#include "common/transfer/TransTask.h"
#include "common/transfer/TransTaskRecords.h"
#include "common/transfer/RetryCodes.h"
#include "common/transfer/internal/TransferOpSupport.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/WorkerThread.h"
#include "foundation/ZOLTThreadPool.h"
#include "platform/Clock.h"
#include "platform/WinTypes.h"

namespace {

const char kLogCategory[] = "TransTaskScheduler";

// restoreBackupVirtualParent while backup tasks run.
constexpr int kBackupTasksRunning = -3;

// Passes of the schedule thread: 21 turns, the even ones (11) for the normal
// pool, the odd ones (10) for the backup pool.
constexpr int kLastTurn = 20;
// The longest wait of an idle schedule thread: rows waiting for their
// next attempt are looked at again after it.
constexpr uint32_t kIdlePauseMs = 200;

// The stalled-row check runs at most once in this many milliseconds.
constexpr uint32_t kStalledCheckMs = 60000;
// The speed notification is worked out at most once a second; unchanged
// speeds are posted again every 30th reading.
constexpr uint32_t kSpeedIntervalMs = 1000;
constexpr int kSpeedRepeat = 30;

// Every status bit, for counting all rows of a table.
constexpr int kAnyStatus = -1;

using foundation::WorkerInterrupted;
using transferops::narrow;

uint32_t nowTick() { return static_cast<uint32_t>(platform::GetTickCount()); }

bool isBackup(int type) { return (type & ATT_BackupAll) != 0; }

// The detail row a pool task carries (null for a foreign task).
std::shared_ptr<st_AsyncTransDetailNode> nodeOf(const boost::shared_ptr<CZOLTTask>& task) {
  TransTask* transTask = dynamic_cast<TransTask*>(task.get());
  return transTask != nullptr ? transTask->getDetailNode() : nullptr;
}

std::wstring groupOf(const std::shared_ptr<st_AsyncTransDetailNode>& node) {
  return node && node->rootNode ? node->rootNode->groupId : std::wstring();
}

int rootTypeOf(const std::shared_ptr<st_AsyncTransDetailNode>& node) {
  return node && node->rootNode ? node->rootNode->type : 0;
}

bool isSingleFile(const std::shared_ptr<st_AsyncTransRootNode>& root) { return root && root->fileType == 1; }


// The hub's key of the context a transfer of the group runs in.
UserContextId contextKeyOf(const st_AsyncTransRootNode& root) {
  UserContextId key;
  key.id = root.userId;
  key.parentId = 0;
  key.type = static_cast<UserContextType>(root.userType);
  key.name = root.userName;
  return key;
}

// Whether the hub makes the context of such a key when it has none yet.
bool hubMakesContext(UserContextType type) {
  return type == UserContext_Teamspace || type == UserContext_Space4 || type == UserContext_Space16;
}

}  // namespace

int wstringToInt(const std::wstring& text) {
  std::wistringstream stream(text);
  int value = 0;
  if (!(stream >> value)) return 0;
  return value;
}

// Threads: the schedule thread runs schedule() and everything it calls; the
// pool threads run the observer's TaskCompleteNotify (onTaskComplete and the
// retry list); the owner's thread runs the constructor, start, the
// interrupts and the destructor. lock_ guards what they share.
class TransTaskScheduler::Impl : public UserContextObserver {
 public:
  // The pools' observer: tells the scheduler of every completed task.
  class TransTaskNotify : public CZOLTNotify {
   public:
    TransTaskNotify(Impl* impl, const std::wstring& retryCodes)
        : codes_(transferops::parseRetryCodes(retryCodes)), impl_(impl) {}
    ~TransTaskNotify() override;

    // The scheduler goes away: later completions are ignored.
    void detach() EXCLUDES(mutex_) {
      locking::MutexLock guard(mutex_);
      impl_ = nullptr;
    }
    bool isRetryFailure(int code, const std::string& message) const {
      return transferops::isRetryFailure(codes_, code, message);
    }

   protected:
    void TaskCompleteNotify(boost::shared_ptr<CZOLTTask> task) EXCLUDES(mutex_) override;

   private:
    // Constant after construction.
    const std::vector<int> codes_;

    // Held for a whole completion, so that detach() returns only when no
    // completion is reaching into the scheduler.
    locking::Mutex mutex_;
    Impl* impl_ GUARDED_BY(mutex_);
  };

  // One failed node waiting for its next attempt.
  struct RetryEntry {
    std::shared_ptr<st_AsyncTransDetailNode> node;
    int count = 0;
    uint32_t stamp = 0;
  };

  using RootList = std::list<std::shared_ptr<st_AsyncTransRootNode>>;
  using NodeList = std::list<std::shared_ptr<st_AsyncTransDetailNode>>;

  // The own space's engine, network, notification and configuration
  // managers are taken once, here; they outlive the scheduler, which the engine owns.
  Impl(UserContext* context, TransTableMgr* tables, std::shared_ptr<OwnerContexts> owners)
      : context_(context),
        tables_(tables),
        owners_(std::move(owners)),
        engine_(context != nullptr ? context->getAsyncTaskMgr() : nullptr),
        network_(context != nullptr ? context->getNetworkMgr() : nullptr),
        notifier_(context != nullptr ? context->getNotifyMgr() : nullptr),
        configure_(context != nullptr ? context->getConfigureMgr() : nullptr) {}

  // The hub's contexts, as it lists and removes them. A removed context's
  // tasks are cancelled and waited for, and their rows wait again; when the
  // own space goes, the engine is interrupted. Never called from an engine
  // thread.
  void contextAdded(UserContext* context) override EXCLUDES(lock_);
  void contextRemoved(UserContext* context) override EXCLUDES(lock_);
  // The context of the group's rows: the first listed one with the group's
  // user id. A context the hub makes on request (a teamspace or a further
  // space) is asked of the hub, without lock_, when none is listed yet.
  UserContext* contextOfRoot(const st_AsyncTransRootNode& root) REQUIRES(lock_);
  UserContext* findContext(int64_t id) REQUIRES(lock_);

  int init();
  // Stops the thread and shuts the pools down; the destructor's work.
  void shutdown() EXCLUDES(lock_);

  // The schedule thread's body. Each pass runs with lock_ held, except
  // where it asks the hub to make a context, waits for room in a pool or pauses.
  void schedule() EXCLUDES(lock_);
  int scheduleImpl(CZOLTThreadPool* pool, int type) REQUIRES(lock_);
  // Whether the backup's observer is registered (true without an engine to ask).
  bool backupObserved();
  int queueNode(const std::shared_ptr<st_AsyncTransDetailNode>& node, TransRootTable* rootTable, CZOLTThreadPool* pool,
                int type) REQUIRES(lock_);
  void markFailed(const std::shared_ptr<st_AsyncTransDetailNode>& node, TransRootTable* rootTable,
                  TransDetailTable* detail, int code);
  void addToPool(CZOLTThreadPool* pool, const boost::shared_ptr<CZOLTTask>& task, int type) REQUIRES(lock_);

  int getDetailNodes(NodeList& out, TransRootTable* rootTable, RootList& roots, int type, size_t free)
      REQUIRES(lock_);
  int getDetailNodesByRetryTasks(NodeList& out, RootList& roots, int type, size_t free) REQUIRES(lock_);
  int getDetailNodesDefault(NodeList& out, TransRootTable* rootTable, RootList& roots, size_t free)
      REQUIRES(lock_);
  int getDetailNodesByRunningTasks(NodeList& out, TransRootTable* rootTable, RootList& roots, size_t free)
      REQUIRES(lock_);
  void finishGroup(const std::shared_ptr<st_AsyncTransRootNode>& root, TransRootTable* rootTable,
                   std::shared_ptr<TransDetailTable>& detail) REQUIRES(lock_);

  // Sets the detail row of a task that was stopped before its end back to
  // waiting; `function` names the caller in the log.
  void rowWaitsAgain(const char* function, const st_AsyncTransDetailNode& node);
  int checkStalledRows() REQUIRES(lock_);
  // At the first start of the process: rows an earlier process left
  // running (it ended without finishing them, and nothing here runs them)
  // wait again at once, rather than after the stalled-row checks, which come
  // a minute apart and only while the pool of their type is idle.
  void restoreLeftByAnEarlierProcess() REQUIRES(lock_);
  int restoreRunningTasks(int type, TransRootTable* rootTable, const RootList& roots) REQUIRES(lock_);
  int restoreBackupVirtualParent(const std::wstring& groupId) REQUIRES(lock_);
  void notifySpeed();
  void post(const NOTIFY_PARAM& param);

  // Pool threads, under the observer's lock.
  void onTaskComplete(const boost::shared_ptr<CZOLTTask>& task) EXCLUDES(lock_);
  // Counts a change and ends the schedule thread's idle pause: a task
  // finished, or rows were added or set waiting.
  void wakeSchedule();
  void addRetryTask(const boost::shared_ptr<CZOLTTask>& task) EXCLUDES(lock_);
  void removeRetryTask(const boost::shared_ptr<CZOLTTask>& task) EXCLUDES(lock_);

  // interrupt() and start() follow one another: the owner and a removal of
  // the own space (contextRemoved) may both stop the engine.
  int interrupt() EXCLUDES(lock_, runLock_);
  int interruptLocked() REQUIRES(runLock_) EXCLUDES(lock_);
  void start() EXCLUDES(lock_, runLock_);
  // The interrupts by group, type or source share one road: `match` picks
  // the running tasks, `stopFirst` stops at the first one.
  int interruptMatching(const std::function<bool(const std::shared_ptr<st_AsyncTransDetailNode>&)>& match,
                        bool stopFirst, std::vector<boost::shared_ptr<CZOLTTask>>& collected) REQUIRES(lock_);
  static void cancelAndWait(const std::vector<boost::shared_ptr<CZOLTTask>>& tasks);

  unsigned threadsOf(int type) const { return isBackup(type) ? backupThreads_ : normalThreads_; }
  int& runningOf(int type) REQUIRES(lock_) { return isBackup(type) ? backupRunning_ : normalRunning_; }
  bool groupRunning(const std::wstring& groupId) REQUIRES(lock_);

  // Constant after construction (the pools and the observer are made by
  // init() in the constructor and dropped by shutdown() in the destructor).
  UserContext* const context_;
  TransTableMgr* const tables_;
  const std::shared_ptr<OwnerContexts> owners_;
  AsyncTaskMgr* const engine_;
  NetworkMgr* const network_;
  NotifyMgr* const notifier_;
  ConfigureMgr* const configure_;
  // The schedule thread; it has its own lock.
  foundation::WorkerThread thread_;
  std::unique_ptr<CZOLTThreadPool> normalPool_;
  std::unique_ptr<CZOLTThreadPool> backupPool_;
  // Thread counts of the pools, read without the pools' own locks.
  unsigned normalThreads_ = 0;
  unsigned backupThreads_ = 0;
  boost::shared_ptr<TransTaskNotify> notify_;

  // Held by interrupt() and start() for their whole run.
  locking::Mutex runLock_;
  // Shared by the schedule thread, the pool threads and the owner.
  locking::Mutex lock_;
  std::list<boost::shared_ptr<CZOLTTask>> running_ GUARDED_BY(lock_);
  // The size of each running task's row when it was queued. The row's
  // record belongs to its task while it runs (an upload that finds its file
  // changed sets the new size under its own lock), so the scheduler looks
  // only at this copy.
  std::map<const CZOLTTask*, int64_t> queuedSizes_ GUARDED_BY(lock_);
  std::list<RetryEntry> retries_ GUARDED_BY(lock_);
  // The hub's contexts in their order. One leaves before it is deleted, and
  // a context is used only while it is listed or by the tasks queued with it,
  // which end before the hub deletes it (contextRemoved).
  std::vector<UserContext*> contexts_ GUARDED_BY(lock_);
  int normalRunning_ GUARDED_BY(lock_) = 0;
  int backupRunning_ GUARDED_BY(lock_) = 0;
  // Changes that may let a pool start something: tasks that left the
  // running list, and rows added or set waiting (wake). Each ends the
  // schedule thread's idle pause.
  std::atomic<uint64_t> changes_{0};

  // State of the schedule thread only.
  bool speedStarted_ = false;
  uint32_t speedTick_ = 0;
  int64_t lastUpload_ = 0;
  int64_t lastDownload_ = 0;
  int unchangedSpeeds_ = 0;
  bool normalTableMissingLogged_ = false;
  bool backupTableMissingLogged_ = false;
  bool stalledStarted_ = false;
  bool leftRunningRestored_ = false;
  uint32_t stalledTick_ = 0;
  int stalledCounter_ = 0;
};

TransTaskScheduler::Impl::TransTaskNotify::~TransTaskNotify() = default;

void TransTaskScheduler::Impl::TransTaskNotify::TaskCompleteNotify(boost::shared_ptr<CZOLTTask> task) {
  locking::MutexLock guard(mutex_);
  if (impl_ == nullptr || !task) return;
  impl_->onTaskComplete(task);
  if (task->IsCompletedWithSuccess()) {
    impl_->removeRetryTask(task);
  } else if (task->IsCompletedWithError() && !isBackup(rootTypeOf(nodeOf(task)))) {  // backups retry on their own
    if (isRetryFailure(task->GetErrorCode(), task->GetErrorMessage())) {
      impl_->addRetryTask(task);
    } else {
      impl_->removeRetryTask(task);
    }
  }
  // Only now, with the retry list up to date, may the schedule thread look.
  impl_->wakeSchedule();
}

// ---------------------------------------------------------------------------
// Life cycle

int TransTaskScheduler::Impl::init() {
  for (auto* pool : {&normalPool_, &backupPool_}) {
    if (*pool) (*pool)->Shutdown();
    pool->reset();
  }
  const Configure config = transferops::configureOf(configure_);
  const unsigned threads = config.maxAsyncTransThread > 0 ? static_cast<unsigned>(config.maxAsyncTransThread) : 0;
  const unsigned capacity = config.maxAsyncTransTask > 0 ? static_cast<unsigned>(config.maxAsyncTransTask) : 0;

  std::unique_ptr<CZOLTThreadPool> normal(new (std::nothrow) CZOLTThreadPool());
  if (!normal) return RC_NO_MEMORY;
  int ret = normal->Startup(threads, capacity);
  if (ret != RC_OK) {
    VD_LOG_AS("TransTaskScheduler::Impl::init", LEVEL_ERROR, ret, "start async trans task thread pool failed.");
    return ret;
  }
  normalThreads_ = normal->GetThreadsNumber();
  normal->SetRoomNotify([this] { thread_.wake(); });  // ends addToPool's wait
  normalPool_ = std::move(normal);

  std::unique_ptr<CZOLTThreadPool> backup(new (std::nothrow) CZOLTThreadPool());
  if (!backup) return RC_NO_MEMORY;
  ret = backup->Startup(threads, capacity);
  if (ret != RC_OK) {
    VD_LOG_AS("TransTaskScheduler::Impl::init", LEVEL_ERROR, ret, "start async backup trans task thread pool failed.");
    return ret;
  }
  backupThreads_ = backup->GetThreadsNumber();
  backup->SetRoomNotify([this] { thread_.wake(); });  // ends addToPool's wait
  backupPool_ = std::move(backup);

  notify_.reset(new (std::nothrow) TransTaskNotify(this, config.retryTaskErrorCodes));
  return notify_ ? RC_OK : RC_NO_MEMORY;
}

void TransTaskScheduler::Impl::shutdown() {
  thread_.stop();
  for (auto* pool : {&backupPool_, &normalPool_}) {
    if (*pool) (*pool)->Shutdown();
    pool->reset();
  }
  if (notify_) notify_->detach();
  locking::MutexLock guard(lock_);
  running_.clear();
  queuedSizes_.clear();
  retries_.clear();
  normalRunning_ = backupRunning_ = 0;
}

// ---------------------------------------------------------------------------
// The schedule thread

void TransTaskScheduler::Impl::schedule() {
  bool normalIdle = false;
  bool backupIdle = false;
  // For each pool, the count of changes seen when its last turn found
  // nothing to start (no work, or no free thread); kBusy after a turn that
  // started tasks. Once both pools are idle the long pause applies only
  // while neither pool can have anything new: a finished task frees a
  // thread and may have left rows to run, and new or resumed rows may run,
  // so either ends the pause.
  constexpr uint64_t kBusy = ~uint64_t(0);
  uint64_t normalQuietAt = kBusy;
  uint64_t backupQuietAt = kBusy;
  int counter = 0;
  if (!leftRunningRestored_) {
    leftRunningRestored_ = true;
    locking::MutexLock lock(lock_);
    restoreLeftByAnEarlierProcess();
  }
  try {
    for (;;) {
      thread_.checkpoint();
      notifySpeed();
      const int turn = counter > kLastTurn ? 0 : counter;
      counter = turn + 1;
      const int type = (turn % 2) != 0 ? ATT_BackupAll : ATT_Upload;
      uint64_t& quietAt = isBackup(type) ? backupQuietAt : normalQuietAt;
      CZOLTThreadPool* pool = isBackup(type) ? backupPool_.get() : normalPool_.get();
      int ret = RC_INVALID_PARAM;
      const uint64_t seen = changes_.load();
      if (pool != nullptr) {
        locking::MutexLock lock(lock_);
        if (static_cast<unsigned>(runningOf(type)) >= threadsOf(type)) {
          quietAt = seen;
          // No free thread: the other pool's turn follows at once, unless
          // that pool too found nothing to start since the last change.
          // Then nothing can start before a task finishes or rows come, and
          // the thread waits as when idle.
          if (normalQuietAt == seen && backupQuietAt == seen) {
            lock.unlock();
            thread_.sleep(kIdlePauseMs, [&] { return changes_.load() != seen; });
          }
          continue;
        }
        ret = scheduleImpl(pool, type);
      }
      quietAt = ret != RC_OK ? seen : kBusy;
      if (ret != RC_OK) (isBackup(type) ? backupIdle : normalIdle) = true;
      // After a turn that found work the next turn follows at once.
      if (normalIdle && backupIdle && normalQuietAt == seen && backupQuietAt == seen) {
        thread_.sleep(kIdlePauseMs, [&] { return changes_.load() != seen; });
      }
    }
  } catch (const WorkerInterrupted&) {
    post(NOTIFY_PARAM(NOTIFY_TRANS_SPEED, L"0", L"0", L"", L"", L"", L"", L""));
    VD_LOG_AS("TransTaskScheduler::Impl::schedule", LEVEL_EVENT, RC_STOPPED_BY_TASK,
              "async trans task schedule interrupted.");
  }
}

int TransTaskScheduler::Impl::scheduleImpl(CZOLTThreadPool* pool, int type) {
  if (pool == nullptr) return RC_INVALID_PARAM;
  // The backup records what its uploads did through its observer. After a
  // restart the engine resumes the backup's queued files before the backup
  // has registered that observer again: a file sent then would be on the
  // server with nothing recorded, and the backup would send it once more.
  // Its tasks wait for the observer (registering one wakes this thread).
  if (isBackup(type) && !backupObserved()) return RC_TASK_NOT_FOUND;
  const unsigned threads = threadsOf(type);
  const int running = runningOf(type);
  const size_t free = running < static_cast<int>(threads) ? threads - static_cast<unsigned>(running) : 0;

  TransRootTable* rootTable = tables_ != nullptr ? tables_->getRootTable(type) : nullptr;
  if (rootTable == nullptr) {
    // A table that failed to open stays missing: said once, not every pass.
    bool& logged = isBackup(type) ? backupTableMissingLogged_ : normalTableMissingLogged_;
    if (!logged) VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get root node, task type is %d.", type);
    logged = true;
    return RC_FAILED;
  }
  RootList roots;
  int ret = rootTable->getTopNodes(roots, threads);
  if (ret != RC_OK && ret != RC_TASK_NOT_FOUND) {
    VD_LOG(LEVEL_ERROR, ret, "get trans task from root table failed, task type is %d.", type);
    return ret;
  }
  NodeList nodes;
  ret = getDetailNodes(nodes, rootTable, roots, type, free);
  if (ret != RC_OK) return ret;
  if (nodes.empty()) return checkStalledRows() != RC_OK ? RC_TASK_NOT_FOUND : RC_OK;

  for (const auto& node : nodes) {
    ret = queueNode(node, rootTable, pool, type);
    if (ret != RC_OK) return ret;
  }
  return RC_OK;
}

void TransTaskScheduler::Impl::markFailed(const std::shared_ptr<st_AsyncTransDetailNode>& node,
                                          TransRootTable* rootTable, TransDetailTable* detail, int code) {
  const std::shared_ptr<st_AsyncTransRootNode>& root = node->rootNode;
  if (isSingleFile(root)) {
    rootTable->updateStatusAndErrorCode(root->groupId, ATS_Failed, code);
  } else if (detail != nullptr) {
    detail->updateStatusAndErrorCode(node->source, ATS_Failed, code);
  } else {
    rootTable->updateStatus(root->groupId, ATS_Failed);
  }
}

bool TransTaskScheduler::Impl::backupObserved() {
  return engine_ == nullptr || engine_->getNotify(ATT_BackupAll) != nullptr;
}

int TransTaskScheduler::Impl::queueNode(const std::shared_ptr<st_AsyncTransDetailNode>& node, TransRootTable* rootTable,
                                        CZOLTThreadPool* pool, int type) {
  const std::shared_ptr<st_AsyncTransRootNode>& root = node->rootNode;
  if (!root) return RC_INVALID_PARAM;
  std::shared_ptr<TransDetailTable> detail;
  if (!isSingleFile(root)) {
    detail = tables_->getDetailTable(root->groupId, true);
    if (!detail) {
      markFailed(node, rootTable, nullptr, RC_NO_MEMORY);
      return RC_NO_MEMORY;
    }
  }
  UserContext* nodeContext = contextOfRoot(*root);
  if (nodeContext == nullptr) {
    markFailed(node, rootTable, detail.get(), RC_FAILED);
    return RC_FAILED;
  }

  std::list<std::shared_ptr<ITransmitNotify>> observers;
  observers.push_back(std::make_shared<CommonTransmitNotify>(tables_, TaskManagers::of(context_)));
  if (engine_ != nullptr) {
    std::shared_ptr<ITransmitNotify> typeObserver = engine_->getNotify(root->type);
    if (typeObserver) observers.push_back(typeObserver);
  }
  std::shared_ptr<st_AsyncTransDetailNode> taskNode = node;
  boost::shared_ptr<CZOLTTask> task(
      new TransTaskImpl(nodeContext, taskNode, tables_->getDataTable(), observers, notify_));

  int ret = rootTable->updateStatus(root->groupId, ATS_Running);
  if (ret != RC_OK) {
    rootTable->updateStatusAndErrorCode(root->groupId, ATS_Failed, ret);
    return ret;
  }
  if (detail) {
    ret = detail->updateStatus(node->source, ATS_Running);
    if (ret != RC_OK) {
      markFailed(node, rootTable, detail.get(), ret);
      return ret;
    }
  }
  addToPool(pool, task, type);
  return RC_OK;
}

void TransTaskScheduler::Impl::contextAdded(UserContext* context) {
  locking::MutexLock guard(lock_);
  contexts_.push_back(context);
}

// The hub calls this with none of its locks held and deletes the context
// once it returns, so the context's tasks end here first. The own space
// going takes the whole engine with it.
void TransTaskScheduler::Impl::contextRemoved(UserContext* context) {
  std::vector<boost::shared_ptr<CZOLTTask>> tasks;
  {
    locking::MutexLock guard(lock_);
    contexts_.erase(std::remove(contexts_.begin(), contexts_.end(), context), contexts_.end());
    if (context != context_) {
      // Every task that may use the context is in the running list: a task
      // is built with a listed context and listed before lock_ is let go.
      for (const auto& task : running_) {
        auto* transTask = dynamic_cast<TransTaskImpl*>(task.get());
        if (transTask != nullptr && transTask->getUserContext() == context && !task->IsCompleted()) {
          tasks.push_back(task);
        }
      }
    }
  }
  if (context == context_) {
    interrupt();
    return;
  }
  // Cancelled, a queued task never runs, and a running one ends its
  // operation (and its use of the context) before it completes. One still
  // on its way into the pool never runs either.
  for (const auto& task : tasks) task->CancelTask();
  for (const auto& task : tasks) task->WaitComplete();
  // The rows of the tasks that did not finish wait again; the next pass asks
  // the hub for their context anew.
  locking::MutexLock guard(lock_);
  for (const auto& task : tasks) {
    if (task->IsCompletedWithSuccess() || task->IsCompletedWithError()) continue;
    std::shared_ptr<st_AsyncTransDetailNode> node = nodeOf(task);
    if (!node || !node->rootNode || tables_ == nullptr) continue;
    const std::wstring& group = node->rootNode->groupId;
    if (isSingleFile(node->rootNode)) {
      TransRootTable* rootTable = tables_->getRootTableOfGroup(group);
      if (rootTable != nullptr) rootTable->updateStatus(group, ATS_Waiting);
      continue;
    }
    rowWaitsAgain("TransTaskScheduler::Impl::contextRemoved", *node);
  }
}

void TransTaskScheduler::Impl::rowWaitsAgain(const char* function, const st_AsyncTransDetailNode& node) {
  std::shared_ptr<TransDetailTable> detail =
      tables_ != nullptr ? tables_->getDetailTable(node.rootNode->groupId, true) : nullptr;
  if (!detail) {
    VD_LOG_AS(function, LEVEL_ERROR, RC_FAILED, "failed to get detail table of task %s.", narrow(node.source).c_str());
    return;
  }
  const int ret = detail->updateStatus(node.source, ATS_Waiting);
  if (ret != RC_OK) {
    VD_LOG_AS(function, LEVEL_ERROR, ret, "failed to update detail table status to cancel, task source is %s.",
              narrow(node.source).c_str());
  }
}

UserContext* TransTaskScheduler::Impl::findContext(int64_t id) {
  for (UserContext* context : contexts_) {
    if (context->getContextId() == id) return context;
  }
  return nullptr;
}

UserContext* TransTaskScheduler::Impl::contextOfRoot(const st_AsyncTransRootNode& root) {
  if (UserContext* listed = findContext(root.userId)) return listed;
  const UserContextId key = contextKeyOf(root);
  if (contexts_.empty() || !hubMakesContext(key.type)) return nullptr;
  {
    // The hub holds its own lock while it removes a context, and tells this
    // scheduler under it: it is asked without lock_.
    locking::MutexUnlock unlocked(lock_);
    if (owners_ != nullptr) owners_->obtain(key);
  }
  // An engine stopped meanwhile (its own space went) ends the pass here:
  // the hub's answer then says nothing about the group.
  thread_.checkpoint();
  // What the hub made is listed here by now, unless it went again meanwhile.
  return findContext(root.userId);
}

// Hands the task to its pool without the scheduler's lock, which it takes
// again before it returns (also when the stop below ends it, for the
// caller's guard to give back). The wait for room in a full pool ends when
// the thread is asked to stop: the task is then completed as cancelled (so
// it leaves the running list and nobody waits on it for ever) and its
// folder row is waiting again.
void TransTaskScheduler::Impl::addToPool(CZOLTThreadPool* pool, const boost::shared_ptr<CZOLTTask>& task, int type) {
  ++runningOf(type);
  running_.push_back(task);
  // Read before the pool has the task: nothing else touches the row yet.
  std::shared_ptr<st_AsyncTransDetailNode> queuedNode = nodeOf(task);
  queuedSizes_[task.get()] = queuedNode ? queuedNode->size : 0;
  locking::MutexUnlock unlocked(lock_);
  try {
    // The pool wakes the thread each time a task left it.
    while (pool->IsFull()) thread_.sleep(kIdlePauseMs, [pool] { return !pool->IsFull(); });
  } catch (const WorkerInterrupted&) {
    task->CancelTask();
    task->EnterComplete();
    std::shared_ptr<st_AsyncTransDetailNode> node = nodeOf(task);
    if (node && node->rootNode && !isSingleFile(node->rootNode)) {
      std::shared_ptr<TransDetailTable> detail = tables_->getDetailTable(node->rootNode->groupId, true);
      if (detail) detail->updateStatus(node->source, ATS_Waiting);
    }
    throw;
  }
  pool->AddTask(task);
}

// ---------------------------------------------------------------------------
// Picking detail nodes

int TransTaskScheduler::Impl::getDetailNodes(NodeList& out, TransRootTable* rootTable, RootList& roots, int type,
                                             size_t free) {
  int ret = getDetailNodesByRetryTasks(out, roots, type, free);
  if (out.size() < free) {
    ret = getDetailNodesDefault(out, rootTable, roots, free);
    if (ret == RC_OK && out.size() < free) ret = getDetailNodesByRunningTasks(out, rootTable, roots, free);
  }
  // Nothing found by the last step is not an error of the pass.
  return ret == RC_TASK_NOT_FOUND ? RC_OK : ret;
}

bool TransTaskScheduler::Impl::groupRunning(const std::wstring& groupId) {
  for (const auto& task : running_) {
    if (groupOf(nodeOf(task)) == groupId) return true;
  }
  return false;
}

int TransTaskScheduler::Impl::getDetailNodesByRetryTasks(NodeList& out, RootList& roots, int type, size_t free) {
  if (retries_.empty()) return RC_TASK_NOT_FOUND;
  RetryEntry& entry = retries_.front();
  const Configure config = transferops::configureOf(configure_);
  const uint32_t now = nowTick();
  if (now - entry.stamp < static_cast<uint32_t>(std::max(config.retryTaskInterval, 0))) return RC_TASK_NOT_FOUND;
  const std::shared_ptr<st_AsyncTransRootNode> root = entry.node->rootNode;
  if (!root || isBackup(root->type) != isBackup(type)) return RC_TASK_NOT_FOUND;

  // The group's current root row decides: paused, or gone (deleted), drops
  // the retry.
  TransRootTable* rootTable = tables_ != nullptr ? tables_->getRootTable(root->type) : nullptr;
  std::shared_ptr<st_AsyncTransRootNode> current;
  const int found = rootTable != nullptr ? rootTable->getNode(root->groupId, current, false) : RC_NO_MEMORY;
  // Only the copy is read: failure handling changes the shared record's
  // status under the table's lock.
  if (found == RC_TASK_NOT_FOUND || (current && current->status == ATS_Paused)) {
    retries_.pop_front();
    return RC_TASK_NOT_FOUND;
  }
  if (groupRunning(root->groupId)) return RC_TASK_NOT_FOUND;

  if (roots.size() >= free) {
    auto giveUp = std::find_if(roots.begin(), roots.end(), [&](const auto& r) { return r->groupId == root->groupId; });
    if (giveUp == roots.end()) {
      auto last = std::find_if(roots.rbegin(), roots.rend(), [](const auto& r) { return r->status == ATS_Waiting; });
      if (last == roots.rend()) return RC_TASK_NOT_FOUND;
      giveUp = std::prev(last.base());
    }
    roots.erase(giveUp);
  }

  bool picked = false;
  if (isSingleFile(root)) {
    out.push_back(entry.node);
    picked = true;
  } else {
    std::shared_ptr<TransDetailTable> detail = tables_->getDetailTable(root->groupId, true);
    if (detail) {
      std::shared_ptr<st_AsyncTransDetailNode> fresh;
      const int ret = detail->getNode(entry.node->source, fresh);
      if (ret == RC_OK && fresh) {
        out.push_back(fresh);
        picked = true;
      } else {
        VD_LOG(LEVEL_ERROR, ret, "failed to get detail node of %s.", narrow(entry.node->source).c_str());
      }
    }
  }
  entry.stamp = now;
  retries_.splice(retries_.end(), retries_, retries_.begin());
  return picked ? RC_OK : RC_TASK_NOT_FOUND;
}

int TransTaskScheduler::Impl::getDetailNodesDefault(NodeList& out, TransRootTable* rootTable, RootList& roots,
                                                    size_t free) {
  for (auto it = roots.begin(); it != roots.end() && out.size() < free;) {
    std::shared_ptr<st_AsyncTransRootNode> root = *it;
    if (root->status != ATS_Waiting) {
      ++it;
      continue;
    }
    it = roots.erase(it);
    if (isSingleFile(root)) {
      auto node = std::make_shared<st_AsyncTransDetailNode>();
      node->source = root->source;
      node->parent = root->parent;
      node->name = root->name;
      node->fileType = root->fileType;
      node->size = root->size;
      node->status = root->status;
      node->statusEx = root->statusEx;
      node->rootNode = root;
      out.push_back(node);
      continue;
    }
    std::shared_ptr<TransDetailTable> detail = tables_->getDetailTable(root->groupId, true);
    if (!detail) {
      VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get detail table of %s.", narrow(root->groupId).c_str());
      return RC_FAILED;
    }
    NodeList top;
    const int ret = detail->getTopNodes(top, 0, 1);
    if (ret == RC_TASK_NOT_FOUND) {
      finishGroup(root, rootTable, detail);
      continue;
    }
    if (ret != RC_OK) {
      VD_LOG(LEVEL_ERROR, ret, "failed to get detail nodes from detail table %s.", narrow(root->groupId).c_str());
      return ret;
    }
    out.insert(out.end(), top.begin(), top.end());
  }
  return RC_OK;
}

int TransTaskScheduler::Impl::getDetailNodesByRunningTasks(NodeList& out, TransRootTable* rootTable, RootList& roots,
                                                           size_t free) {
  const int64_t bigFileSize = transferops::configureOf(configure_).bigFileSize;
  const size_t remaining = free > out.size() ? free - out.size() : 0;
  bool first = true;
  for (auto it = roots.rbegin(); it != roots.rend() && out.size() < free; ++it) {
    const std::shared_ptr<st_AsyncTransRootNode> root = *it;
    const bool lastRoot = first;
    first = false;
    if (isSingleFile(root)) continue;

    bool groupBusy = false;
    bool bigRunning = false;
    for (const auto& task : running_) {
      TransTask* transTask = dynamic_cast<TransTask*>(task.get());
      if (transTask == nullptr) return RC_FAILED;
      const std::shared_ptr<st_AsyncTransDetailNode>& node = transTask->getDetailNode();
      if (groupOf(node) != root->groupId) continue;
      groupBusy = true;
      auto queued = queuedSizes_.find(task.get());
      if (queued != queuedSizes_.end() && queued->second >= bigFileSize) {
        bigRunning = true;
        break;
      }
    }
    std::shared_ptr<TransDetailTable> detail = tables_->getDetailTable(root->groupId, true);
    if (!detail) {
      VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get detail table of %s.", narrow(root->groupId).c_str());
      return RC_FAILED;
    }
    NodeList read;
    int ret = RC_OK;
    if (lastRoot) {
      if (remaining == 0) continue;
      ret = detail->getTopNodes(read, bigRunning ? bigFileSize : 0, static_cast<int>(remaining));
      if (ret == RC_OK && !bigRunning) {
        for (auto node = read.begin(); node != read.end();) {
          if ((*node)->size < bigFileSize) {
            ++node;
          } else if (!bigRunning) {
            bigRunning = true;
            ++node;
          } else {
            node = read.erase(node);
          }
        }
      }
    } else {
      if (groupBusy) continue;
      ret = detail->getTopNodes(read, 0, 1);
    }
    if (ret == RC_TASK_NOT_FOUND) {
      finishGroup(root, rootTable, detail);
      continue;
    }
    if (ret != RC_OK) {
      VD_LOG(LEVEL_ERROR, ret, "failed to get detail nodes from detail table %s.", narrow(root->groupId).c_str());
      return ret;
    }
    out.insert(out.end(), read.begin(), read.end());
  }
  return RC_OK;
}

void TransTaskScheduler::Impl::finishGroup(const std::shared_ptr<st_AsyncTransRootNode>& root,
                                           TransRootTable* rootTable, std::shared_ptr<TransDetailTable>& detail) {
  if ((root->statusEx & ROOT_STATUSEX_ADDING) != 0) return;
  if (detail && detail->getNodesCount(kAnyStatus) == 0) {
    if (root->type == ATT_Upload || root->type == ATT_Download) {
      auto complete = std::make_shared<st_AsyncTransCompleteNode>();
      static_cast<st_AsyncTransRootNodeBase&>(*complete) = static_cast<const st_AsyncTransRootNodeBase&>(*root);
      TransCompleteTable* completeTable = tables_->getCompleteTable();
      if (completeTable != nullptr) completeTable->addNode(complete);
      const std::wstring path = root->type == ATT_Download ? root->parent + L"\\" + root->name : root->source;
      post(NOTIFY_PARAM(NOTIFY_TRANS_COMPLETE, root->groupId, std::to_wstring(root->type), path, L"", L"", L"", L""));
    }
    rootTable->deleteNode(root->groupId);
    // The database goes when the last holder of the table lets it go.
    detail.reset();
    tables_->removeDetailTable(root->groupId);
    return;
  }
  if (detail && !detail->isError()) return;
  // A failed row that is still on the retry list is not the group's end.
  for (const RetryEntry& entry : retries_) {
    if (groupOf(entry.node) == root->groupId) return;
  }
  // The group shows the code of a file that failed (a full disk, a file in
  // use), so its list entry says why; -1 when no file has a code of its own.
  rootTable->updateStatusAndErrorCode(root->groupId, ATS_Failed, detail ? detail->failedRowsCode() : RC_FAILED);
  post(NOTIFY_PARAM(NOTIFY_TRANS_FAILED, root->groupId, std::to_wstring(root->type), L"", L"", L"", L"", L""));
}

// ---------------------------------------------------------------------------
// Stalled rows and the speed notification

int TransTaskScheduler::Impl::checkStalledRows() {
  const uint32_t now = nowTick();
  if (!stalledStarted_) {
    stalledStarted_ = true;
    stalledTick_ = now;
    return RC_TASK_NOT_FOUND;
  }
  if (now - stalledTick_ <= kStalledCheckMs) return RC_TASK_NOT_FOUND;
  stalledTick_ = now;
  const int check = stalledCounter_++;
  const int type = (check % 2) != 0 ? ATT_Upload : ATT_BackupAll;
  if (tables_ == nullptr) return RC_INVALID_PARAM;
  TransRootTable* rootTable = tables_->getRootTable(type);
  if (rootTable == nullptr) return RC_NO_MEMORY;
  const int running = runningOf(type);
  const unsigned threads = threadsOf(type);
  const unsigned free = running < static_cast<int>(threads) ? threads - static_cast<unsigned>(running) : 0;
  RootList roots;
  int ret = rootTable->getTopNodes(roots, free);
  if (ret != RC_OK && ret != RC_TASK_NOT_FOUND) return ret;
  ret = restoreRunningTasks(type, rootTable, roots);
  if (ret == RC_OK || type == ATT_Upload) return RC_OK;
  if (roots.empty()) return RC_INVALID_PARAM;
  return restoreBackupVirtualParent(roots.front()->groupId);
}

void TransTaskScheduler::Impl::restoreLeftByAnEarlierProcess() {
  if (tables_ == nullptr) return;
  for (int type : {ATT_BackupAll, ATT_Upload}) {
    TransRootTable* rootTable = tables_->getRootTable(type);
    if (rootTable == nullptr || runningOf(type) > 0) continue;
    RootList roots;
    if (rootTable->getTopNodes(roots, threadsOf(type)) == RC_OK) restoreRunningTasks(type, rootTable, roots);
  }
}

int TransTaskScheduler::Impl::restoreRunningTasks(int type, TransRootTable* rootTable, const RootList& roots) {
  if (roots.empty()) return RC_INVALID_PARAM;
  if (runningOf(type) > 0) return RC_TASK_NOT_FOUND;
  bool changed = false;
  for (const auto& root : roots) {
    if (isSingleFile(root)) {
      VD_LOG(LEVEL_EVENT, RC_OK, "restore running task of %s.", narrow(root->groupId).c_str());
      if (rootTable->restoreRunningTask(root->groupId)) changed = true;
      continue;
    }
    std::shared_ptr<TransDetailTable> detail = tables_->getDetailTable(root->groupId, false);
    if (!detail) {
      VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get detail table of %s.", narrow(root->groupId).c_str());
      continue;
    }
    if (detail->restoreRunningTask()) {
      VD_LOG(LEVEL_EVENT, RC_OK, "restore running task of %s.", narrow(root->groupId).c_str());
      changed = true;
    }
  }
  return changed ? RC_OK : RC_TASK_NOT_FOUND;
}

int TransTaskScheduler::Impl::restoreBackupVirtualParent(const std::wstring& groupId) {
  if (groupId.empty()) return RC_INVALID_PARAM;
  if (backupRunning_ > 0) return kBackupTasksRunning;
  std::shared_ptr<TransDetailTable> detail = tables_->getDetailTable(groupId, true);
  if (!detail) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get detail table of %s.", narrow(groupId).c_str());
    return RC_FAILED;
  }
  return detail->restoreVirtualParent() ? RC_OK : RC_TASK_NOT_FOUND;
}

void TransTaskScheduler::Impl::notifySpeed() {
  const uint32_t now = nowTick();
  if (!speedStarted_) {
    speedStarted_ = true;
    speedTick_ = now;
  }
  if (now < speedTick_) {  // the tick count wrapped
    speedTick_ = now;
    return;
  }
  if (now - speedTick_ < kSpeedIntervalMs) return;
  speedTick_ = now;
  if (network_ == nullptr) return;
  const int64_t upload = network_->getUploadSpeed();
  const int64_t download = network_->getDownloadSpeed();
  if (upload == lastUpload_ && download == lastDownload_) {
    if (++unchangedSpeeds_ < kSpeedRepeat) return;
  }
  unchangedSpeeds_ = 0;
  lastUpload_ = upload;
  lastDownload_ = download;
  post(NOTIFY_PARAM(NOTIFY_TRANS_SPEED, std::to_wstring(upload), std::to_wstring(download), L"", L"", L"", L"", L""));
}

void TransTaskScheduler::Impl::post(const NOTIFY_PARAM& param) {
  if (notifier_ != nullptr) notifier_->notify(param);
}

// ---------------------------------------------------------------------------
// Completion and the retry list

void TransTaskScheduler::Impl::onTaskComplete(const boost::shared_ptr<CZOLTTask>& task) {
  locking::MutexLock guard(lock_);
  auto it = std::find(running_.begin(), running_.end(), task);
  if (it == running_.end()) return;
  --runningOf(rootTypeOf(nodeOf(task)));
  running_.erase(it);
  queuedSizes_.erase(task.get());
}

void TransTaskScheduler::wake() { impl_->wakeSchedule(); }

void TransTaskScheduler::Impl::wakeSchedule() {
  ++changes_;
  thread_.wake();
}

void TransTaskScheduler::Impl::addRetryTask(const boost::shared_ptr<CZOLTTask>& task) {
  std::shared_ptr<st_AsyncTransDetailNode> node = nodeOf(task);
  if (!node) return;
  const int limit = transferops::configureOf(configure_).retryTaskTimes;
  locking::MutexLock guard(lock_);
  const std::wstring group = groupOf(node);
  for (auto it = retries_.begin(); it != retries_.end(); ++it) {
    if (groupOf(it->node) != group || it->node->source != node->source) continue;
    if (++it->count > limit) {
      retries_.erase(it);
    } else {
      it->stamp = nowTick();
    }
    return;
  }
  RetryEntry entry;
  entry.node = node;
  entry.stamp = nowTick();
  retries_.push_back(entry);
}

void TransTaskScheduler::Impl::removeRetryTask(const boost::shared_ptr<CZOLTTask>& task) {
  std::shared_ptr<st_AsyncTransDetailNode> node = nodeOf(task);
  if (!node) return;
  locking::MutexLock guard(lock_);
  const std::wstring group = groupOf(node);
  retries_.remove_if([&](const RetryEntry& e) { return groupOf(e.node) == group && e.node->source == node->source; });
}

// ---------------------------------------------------------------------------
// Interrupts

int TransTaskScheduler::Impl::interrupt() {
  locking::MutexLock run(runLock_);
  return interruptLocked();
}

void TransTaskScheduler::Impl::start() {
  locking::MutexLock run(runLock_);
  interruptLocked();
  thread_.start([this] { schedule(); });
}

int TransTaskScheduler::Impl::interruptLocked() {
  thread_.stop();
  {
    locking::MutexLock guard(lock_);
    for (const auto& task : running_) {
      if (task->IsCompleted()) continue;
      // A task whose result is already being delivered keeps it and
      // settles its row itself; the others give none and their rows wait.
      task->CancelTask();
      if (!task->IsCancel()) continue;
      std::shared_ptr<st_AsyncTransDetailNode> node = nodeOf(task);
      if (!node || !node->rootNode || isSingleFile(node->rootNode)) continue;
      rowWaitsAgain("TransTaskScheduler::Impl::interrupt", *node);
    }
  }
  for (CZOLTThreadPool* pool : {backupPool_.get(), normalPool_.get()}) {
    if (pool == nullptr) continue;
    pool->CancelAllTasks();
    pool->WaitIdle();
  }
  return RC_OK;
}

int TransTaskScheduler::Impl::interruptMatching(
    const std::function<bool(const std::shared_ptr<st_AsyncTransDetailNode>&)>& match, bool stopFirst,
    std::vector<boost::shared_ptr<CZOLTTask>>& collected) {
  for (const auto& task : running_) {
    if (task->IsCompleted()) continue;
    std::shared_ptr<st_AsyncTransDetailNode> node = nodeOf(task);
    if (!node || !node->rootNode || !match(node)) continue;
    collected.push_back(task);
    // One whose result is already being delivered is waited for, and its
    // row is left to it.
    task->CancelTask();
    if (task->IsCancel() && !isSingleFile(node->rootNode)) {
      std::shared_ptr<TransDetailTable> detail =
          tables_ != nullptr ? tables_->getDetailTable(node->rootNode->groupId, true) : nullptr;
      if (!detail) {
        VD_LOG_AS("TransTaskScheduler::Impl::interruptRunningTask", LEVEL_ERROR, RC_FAILED,
                  "failed to get detail table of task %s.", narrow(node->source).c_str());
        return RC_FAILED;
      }
      const int ret = detail->updateStatus(node->source, ATS_Paused);
      if (ret != RC_OK) {
        VD_LOG_AS("TransTaskScheduler::Impl::interruptRunningTask", LEVEL_ERROR, ret,
                  "failed to update detail table status to cancel, task source is %s.", narrow(node->source).c_str());
        return ret;
      }
    }
    if (stopFirst) break;
  }
  return RC_OK;
}

void TransTaskScheduler::Impl::cancelAndWait(const std::vector<boost::shared_ptr<CZOLTTask>>& tasks) {
  for (const auto& task : tasks) {
    if (task->IsCompleted()) continue;
    task->CancelTask();
    task->WaitComplete();
  }
}

// ---------------------------------------------------------------------------
// TransTaskScheduler

TransTaskScheduler::TransTaskScheduler(UserContext* context, TransTableMgr* tables,
                                       std::shared_ptr<OwnerContexts> owners)
    : impl_(std::make_shared<Impl>(context, tables, std::move(owners))) {
  impl_->init();
  usercontexts::addObserver(impl_.get());
}

TransTaskScheduler::TransTaskScheduler(UserContext* context, TransTableMgr* tables)
    : TransTaskScheduler(context, tables, context != nullptr ? contextAssembly().ownersOf(*context) : nullptr) {}

TransTaskScheduler::~TransTaskScheduler() {
  usercontexts::removeObserver(impl_.get());
  impl_->shutdown();
}

int TransTaskScheduler::start() {
  impl_->start();
  return RC_OK;
}

int TransTaskScheduler::interrupt() { return impl_->interrupt(); }

int TransTaskScheduler::interruptRunningTask(const std::wstring& groupId) {
  std::vector<boost::shared_ptr<CZOLTTask>> collected;
  {
    locking::MutexLock lock(impl_->lock_);
    int ret = impl_->interruptMatching([&](const auto& node) { return node->rootNode->groupId == groupId; }, false,
                                       collected);
    if (ret != RC_OK) return ret;
    TransRootTable* rootTable = impl_->tables_ != nullptr ? impl_->tables_->getRootTableOfGroup(groupId) : nullptr;
    if (rootTable == nullptr) {
      VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "failed to get root table of group task %s.", narrow(groupId).c_str());
      return RC_INVALID_PARAM;
    }
    ret = rootTable->updateStatus(groupId, ATS_Paused);
    if (ret != RC_OK) {
      VD_LOG(LEVEL_ERROR, ret, "failed to update root table status to cancel, task group is %s.",
             narrow(groupId).c_str());
      return ret;
    }
  }
  Impl::cancelAndWait(collected);
  return RC_OK;
}

int TransTaskScheduler::interruptRunningTask(int type) {
  std::vector<boost::shared_ptr<CZOLTTask>> collected;
  {
    locking::MutexLock lock(impl_->lock_);
    int ret = impl_->interruptMatching([&](const auto& node) { return (node->rootNode->type & type) != 0; }, false,
                                       collected);
    if (ret != RC_OK) return ret;
    TransRootTable* rootTable = impl_->tables_ != nullptr ? impl_->tables_->getRootTable(type) : nullptr;
    if (rootTable == nullptr) {
      VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "failed to get root table of type task %d.", type);
      return RC_INVALID_PARAM;
    }
    ret = rootTable->updateStatus(type, ATS_Paused);
    if (ret != RC_OK) {
      VD_LOG(LEVEL_ERROR, ret, "failed to update root table status to cancel, task type is %d.", type);
      return ret;
    }
  }
  Impl::cancelAndWait(collected);
  return RC_OK;
}

int TransTaskScheduler::holdRows(const std::wstring& groupId, const std::set<std::wstring>& sources) {
  std::vector<boost::shared_ptr<CZOLTTask>> collected;
  {
    locking::MutexLock lock(impl_->lock_);
    std::shared_ptr<TransDetailTable> detail =
        impl_->tables_ != nullptr ? impl_->tables_->getDetailTable(groupId, true) : nullptr;
    if (!detail) {
      VD_LOG(LEVEL_ERROR, RC_FAILED, "failed to get detail table of %s.", narrow(groupId).c_str());
      return RC_FAILED;
    }
    // Paused under the lock of the schedule pass: no task starts for them.
    for (const std::wstring& source : sources) {
      const int ret = detail->updateStatus(source, ATS_Paused);
      if (ret != RC_OK) return ret;
    }
    const int ret = impl_->interruptMatching(
        [&](const auto& node) { return node->rootNode->groupId == groupId && sources.count(node->source) != 0; },
        false, collected);
    if (ret != RC_OK) return ret;
  }
  Impl::cancelAndWait(collected);
  return RC_OK;
}

int TransTaskScheduler::interruptRunningTask(const std::wstring& groupId, const std::wstring& source) {
  std::vector<boost::shared_ptr<CZOLTTask>> collected;
  {
    locking::MutexLock lock(impl_->lock_);
    const int ret = impl_->interruptMatching(
        [&](const auto& node) { return node->rootNode->groupId == groupId && node->source == source; }, true,
        collected);
    if (ret != RC_OK) return ret;
  }
  Impl::cancelAndWait(collected);
  return RC_OK;
}
