#include "foundation/ZOLTThreadPool.h"

#include "foundation/ExceptionText.h"
#include "foundation/LogAssist.h"
#include "platform/Clock.h"

#include <ctime>
#include <utility>

#include <boost/thread/thread.hpp>

namespace {

const char kLogCategory[] = "ThreadPool";

// Returns the current UTC time of the clock in milliseconds since 1601-01-01
// (FILETIME / 10000).
uint64_t NowMs() {
  const int64_t fileTime = platform::getSystemTimeAsFileTime();
  return fileTime > 0 ? static_cast<uint64_t>(fileTime / 10000) : 0;
}

// The pool whose worker the calling thread is (null on other threads), and
// whether that worker waits in WaitThreadsExit for the others to leave.
thread_local const CZOLTThreadPool* t_workerOf = nullptr;
thread_local bool t_waitsForOthers = false;

}  // namespace

// ---------------------------------------------------------------------------
// CZOLTNotify

CZOLTNotify::~CZOLTNotify() {}
void CZOLTNotify::TaskQueueNotify(boost::shared_ptr<CZOLTTask>) {}
void CZOLTNotify::TaskRunningNotify(boost::shared_ptr<CZOLTTask>) {}
void CZOLTNotify::TaskCompleteNotify(boost::shared_ptr<CZOLTTask>) {}
void CZOLTNotify::TaskCustomNotiry(boost::shared_ptr<CZOLTTask>) {}

// ---------------------------------------------------------------------------
// CZOLTTask

// Makes a task in state init, stamped with the current time.
CZOLTTask::CZOLTTask()
    : m_errorCode(0),
      m_state(TASK_STATE_INIT),
      m_cancel(false),
      m_timeStamp(NowMs()),
      m_queueTime(0),
      m_runningTime(0) {}

CZOLTTask::~CZOLTTask() {}

void CZOLTTask::doEnterQueue() {}
void CZOLTTask::doEnterRunning() {}
void CZOLTTask::doEnterComplete() {}

bool CZOLTTask::IsInit() { return GetTaskState() == TASK_STATE_INIT; }

bool CZOLTTask::IsQueue() { return GetTaskState() == TASK_STATE_QUEUE; }

bool CZOLTTask::IsRunning() { return GetTaskState() == TASK_STATE_RUNNING; }

bool CZOLTTask::IsCompleted() { return GetTaskState() > TASK_STATE_RUNNING; }

bool CZOLTTask::IsCompletedWithSuccess() { return GetTaskState() == TASK_STATE_COMPLETED_SUCCESS; }

bool CZOLTTask::IsCompletedWithError() { return GetTaskState() == TASK_STATE_COMPLETED_ERROR; }

bool CZOLTTask::IsCompletedWithCancel() { return GetTaskState() == TASK_STATE_COMPLETED_CANCEL; }

bool CZOLTTask::IsInPool() {
  const TASKSTATE state = GetTaskState();
  return state == TASK_STATE_QUEUE || state == TASK_STATE_RUNNING;
}

CZOLTTask::TASKSTATE CZOLTTask::GetTaskState() {
  locking::BoostMutexLock lock(m_lock);
  return m_state;
}

bool CZOLTTask::IsCancel() {
  locking::BoostMutexLock lock(m_lock);
  return m_cancel;
}

// Flags the task as cancelled with -8023 "user interrupt the task" and wakes
// every waiter of the task; nothing once its outcome is sealed.
void CZOLTTask::CancelTask() {
  locking::BoostMutexLock lock(m_lock);
  if (m_sealed) return;
  m_cancel = true;
  m_errorCode = TASK_CANCEL_CODE;
  m_errorMessage = "user interrupt the task";
  m_cond.notify_all();
}

bool CZOLTTask::SealOutcome() {
  locking::BoostMutexLock lock(m_lock);
  if (m_cancel) return false;
  m_sealed = true;
  return true;
}

bool CZOLTTask::IsError() {
  locking::BoostMutexLock lock(m_lock);
  return m_errorCode != 0;
}

int CZOLTTask::GetErrorCode() {
  locking::BoostMutexLock lock(m_lock);
  return m_errorCode;
}

std::string CZOLTTask::GetErrorMessage() {
  locking::BoostMutexLock lock(m_lock);
  return m_errorMessage;
}

// Sets the error code; a code of 0 also empties the message.
void CZOLTTask::SetErrorCode(int code) {
  locking::BoostMutexLock lock(m_lock);
  m_errorCode = code;
  if (code == 0) {
    m_errorMessage.clear();
  }
}

void CZOLTTask::SetErrorMessage(const std::string& message) {
  locking::BoostMutexLock lock(m_lock);
  m_errorMessage = message;
}

void CZOLTTask::SetErrorAndMessage(int code, const std::string& message) {
  locking::BoostMutexLock lock(m_lock);
  m_errorCode = code;
  m_errorMessage = message;
}

void CZOLTTask::SetTaskKey(const std::string& key) {
  locking::BoostMutexLock lock(m_lock);
  m_key = key;
}

std::string CZOLTTask::GetTaskKey() {
  locking::BoostMutexLock lock(m_lock);
  return m_key;
}

void CZOLTTask::SetTaskNotify(const boost::shared_ptr<CZOLTNotify>& notify) {
  locking::BoostMutexLock lock(m_lock);
  m_notify = notify;
}

// Returns a new reference to the observer (empty when none is set).
boost::shared_ptr<CZOLTNotify> CZOLTTask::GetTaskNotify() {
  locking::BoostMutexLock lock(m_lock);
  return m_notify;
}

std::string CZOLTTask::GetTaskQueueSysBegTime() {
  locking::BoostMutexLock lock(m_lock);
  return m_queueBegTime;
}

std::string CZOLTTask::GetTaskQueueSysEndTime() {
  locking::BoostMutexLock lock(m_lock);
  return m_queueEndTime;
}

std::string CZOLTTask::GetTaskRunningSysBegTime() {
  locking::BoostMutexLock lock(m_lock);
  return m_runningBegTime;
}

std::string CZOLTTask::GetTaskRunningSysEndTime() {
  locking::BoostMutexLock lock(m_lock);
  return m_runningEndTime;
}

uint64_t CZOLTTask::GetTaskQueueTime() {
  locking::BoostMutexLock lock(m_lock);
  return m_queueTime;
}

uint64_t CZOLTTask::GetTaskRunningTime() {
  locking::BoostMutexLock lock(m_lock);
  return m_runningTime;
}

void CZOLTTask::Signal() { m_cond.notify_one(); }

void CZOLTTask::Broadcast() { m_cond.notify_all(); }

// Blocks while the task is queued or running; returns at once for a task that
// was never queued or has completed.
void CZOLTTask::WaitComplete() {
  locking::BoostMutexLock lock(m_lock);
  while (m_state == TASK_STATE_QUEUE || m_state == TASK_STATE_RUNNING) {
    m_cond.wait(lock.unique());
  }
}

// Returns the milliseconds since the task's time stamp (0 when the clock was
// set back behind it).
uint64_t CZOLTTask::GetElapsedTime() {
  const uint64_t now = NowMs();
  return now > m_timeStamp ? now - m_timeStamp : 0;
}

// Returns the current local time as "%Y-%m-%d %X" text.
std::string CZOLTTask::GetSysTimeString() {
  char buffer[260] = {0};
  const std::time_t now =
      static_cast<std::time_t>(platform::fileTimeToUnixSeconds(platform::getSystemTimeAsFileTime()));
  std::tm local;
  if (platform::localtimeLocked(&now, &local) == nullptr) {
    return std::string();
  }
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %X", &local);
  return buffer;
}

// Moves the task into state queue, then tells the task and its observer.
void CZOLTTask::EnterQueue() {
  boost::shared_ptr<CZOLTNotify> notify;
  {
    locking::BoostMutexLock lock(m_lock);
    m_state = TASK_STATE_QUEUE;
    m_queueBegTime = GetSysTimeString();
    m_timeStamp = NowMs();
    notify = m_notify;
    m_cond.notify_all();
  }
  doEnterQueue();
  if (notify) {
    notify->TaskQueueNotify(shared_from_this());
  }
}

// Moves the task into state running, recording its time in the queue, then
// tells the task and its observer.
void CZOLTTask::EnterRunning() {
  boost::shared_ptr<CZOLTNotify> notify;
  {
    locking::BoostMutexLock lock(m_lock);
    m_state = TASK_STATE_RUNNING;
    m_queueTime = GetElapsedTime();
    m_queueEndTime = GetSysTimeString();
    m_runningBegTime = m_queueEndTime;
    m_timeStamp = NowMs();
    notify = m_notify;
    m_cond.notify_all();
  }
  doEnterRunning();
  if (notify) {
    notify->TaskRunningNotify(shared_from_this());
  }
}

// Completes the task: cancelled when flagged, else error when a code is set,
// else success; records its running time, then tells the task and its observer.
void CZOLTTask::EnterComplete() {
  boost::shared_ptr<CZOLTNotify> notify;
  {
    locking::BoostMutexLock lock(m_lock);
    if (m_cancel) {
      m_state = TASK_STATE_COMPLETED_CANCEL;
    } else if (m_errorCode != 0) {
      m_state = TASK_STATE_COMPLETED_ERROR;
    } else {
      m_state = TASK_STATE_COMPLETED_SUCCESS;
    }
    m_runningEndTime = GetSysTimeString();
    m_runningTime = GetElapsedTime();
    notify = m_notify;
    m_cond.notify_all();
  }
  doEnterComplete();
  if (notify) {
    notify->TaskCompleteNotify(shared_from_this());
  }
}

// ---------------------------------------------------------------------------
// CZOLTThreadPool

CZOLTThreadPool::CZOLTThreadPool()
    : m_workingCount(0),
      m_runningThreads(0),
      m_threadNumber(0),
      m_capacity(0),
      m_killed(false),
      m_hangup(false),
      m_exitWaiters(0),
      m_started(false) {}

// Stops the workers and joins them before any state of the pool is released.
CZOLTThreadPool::~CZOLTThreadPool() {
  // A destructor lets nothing out: each step runs, and what failed is logged
  // as what it is.
  const auto logFailure = [](const char* step) {
    VD_LOG_AS("CZOLTThreadPool::~CZOLTThreadPool", LEVEL_ERROR, -1, "%s failed: %s", step,
              foundation::currentExceptionText().c_str());
  };
  try {
    Kill();
  } catch (...) {
    logFailure("Kill");
  }
  try {
    WaitThreadsExit();
  } catch (...) {
    logFailure("WaitThreadsExit");
  }
  try {
    JoinThreads();
  } catch (...) {
    logFailure("JoinThreads");
  }
}

// Starts threadNumber workers with room for max(capacity, threadNumber) tasks.
// Returns 0, or -1 when the pool is started or either count is 0.
int CZOLTThreadPool::Startup(unsigned threadNumber, unsigned capacity) {
  if (m_started || threadNumber == 0 || capacity == 0) {
    return -1;
  }
  // Workers of an earlier run have left their loop; release them first.
  JoinThreads();
  {
    locking::BoostMutexLock lock(m_lock);
    m_workingCount = 0;
    m_runningThreads = 0;
    m_threadNumber = 0;
    m_capacity = 0;
    m_killed = false;
    m_hangup = false;
    m_exitWaiters = 0;
    m_started = false;
    m_queueList.clear();
    m_runningList.clear();
  }
  {
    locking::BoostMutexLock lock(m_lock);
    m_threadNumber = threadNumber;
    m_capacity = capacity > threadNumber ? capacity : threadNumber;
  }
  {
    locking::BoostMutexLock threadsLock(m_threadsLock);
    for (unsigned i = 0; i < threadNumber; ++i) {
      m_threads.emplace_back(new boost::thread(&CZOLTThreadPool::ThreadWorker, this));
    }
  }
  locking::BoostMutexLock lock(m_lock);
  while (m_runningThreads < m_threadNumber) {
    m_condThreads.wait(lock.unique());
  }
  return 0;
}

// Queues the task, blocking while the pool is full. A task given to a pool
// that is not started, or is killed, is not queued and keeps its state.
void CZOLTThreadPool::AddTask(const boost::shared_ptr<CZOLTTask>& task) {
  if (!task || !m_started) {
    return;
  }
  locking::BoostMutexLock lock(m_lock);
  for (;;) {
    if (m_killed) {
      return;
    }
    if (m_queueList.size() + m_runningList.size() < m_capacity) {
      m_queueList.push_back(task);
      task->EnterQueue();
      m_condTaskAvailable.notify_one();
      return;
    }
    m_condNotFull.wait(lock.unique());
  }
}

// Completes every queued task as cancelled and flags every running one.
// The caller holds the pool lock.
void CZOLTThreadPool::CancelTasksLocked() {
  for (const auto& task : m_queueList) {
    task->CancelTask();
    task->EnterRunning();
    task->EnterComplete();
  }
  m_queueList.clear();
  for (const auto& task : m_runningList) {
    task->CancelTask();
  }
}

// Cancels the queued and the running tasks.
void CZOLTThreadPool::CancelAllTasks() {
  std::function<void()> room;
  {
    locking::BoostMutexLock lock(m_lock);
    CancelTasksLocked();
    m_condIdle.notify_all();
    m_condNotFull.notify_all();
    room = m_roomNotify;
  }
  if (room) room();
}

void CZOLTThreadPool::SetRoomNotify(std::function<void()> notify) {
  locking::BoostMutexLock lock(m_lock);
  m_roomNotify = std::move(notify);
}

// Cancels every task and tells the workers to leave once their current task
// has finished.
void CZOLTThreadPool::Kill() {
  if (!m_started) {
    return;
  }
  locking::BoostMutexLock lock(m_lock);
  CancelTasksLocked();
  m_killed = true;
  m_condTaskAvailable.notify_all();
  m_condNotFull.notify_all();
  m_condIdle.notify_all();
}

// Waits until every worker has left its loop, then joins the worker threads.
// A worker of the pool (one that stops it from its task) waits only for the
// others: it is counted among the workers that wait, and leaves its own loop
// once its task is done; JoinThreads leaves its thread to the pool's next join
// from another thread (Startup, WaitThreadsExit, the destructor).
void CZOLTThreadPool::WaitThreadsExit() {
  if (m_started) {
    locking::BoostMutexLock lock(m_lock);
    if (t_workerOf == this) {
      if (!t_waitsForOthers) {
        t_waitsForOthers = true;
        ++m_exitWaiters;
        m_condThreads.notify_all();
      }
      while (m_runningThreads > m_exitWaiters) {
        m_condThreads.wait(lock.unique());
      }
    } else {
      while (m_runningThreads > 0) {
        m_condThreads.wait(lock.unique());
      }
    }
  }
  JoinThreads();
}

// Joins and releases the worker threads that have been started. A worker that
// calls this for its own pool cannot join itself: its thread stays with the
// pool, and the next call from another thread (Startup, WaitThreadsExit, the
// destructor) joins it.
void CZOLTThreadPool::JoinThreads() {
  locking::BoostMutexLock threadsLock(m_threadsLock);
  {
    // Only workers that have left their loop are joined.
    locking::BoostMutexLock lock(m_lock);
    if (m_runningThreads > 0) {
      return;
    }
  }
  const boost::thread::id self = boost::this_thread::get_id();
  std::vector<std::unique_ptr<boost::thread>> kept;
  for (auto& thread : m_threads) {
    if (thread->get_id() == self) {
      kept.push_back(std::move(thread));
    } else if (thread->joinable()) {
      thread->join();
    }
  }
  m_threads.swap(kept);
}

// Kill, then WaitThreadsExit.
void CZOLTThreadPool::Shutdown() {
  Kill();
  WaitThreadsExit();
}

// Blocks until no task is queued or running, or the pool is killed.
void CZOLTThreadPool::WaitIdle() {
  if (!m_started) {
    return;
  }
  locking::BoostMutexLock lock(m_lock);
  while ((!m_queueList.empty() || !m_runningList.empty()) && !m_killed) {
    m_condIdle.wait(lock.unique());
  }
}

bool CZOLTThreadPool::IsStartup() { return m_started; }

bool CZOLTThreadPool::IsKilled() {
  locking::BoostMutexLock lock(m_lock);
  return m_killed;
}

bool CZOLTThreadPool::IsHangup() {
  locking::BoostMutexLock lock(m_lock);
  return m_hangup;
}

unsigned CZOLTThreadPool::GetQueueTaskNumber() {
  locking::BoostMutexLock lock(m_lock);
  return static_cast<unsigned>(m_queueList.size());
}

unsigned CZOLTThreadPool::GetRunningTaskNumber() {
  locking::BoostMutexLock lock(m_lock);
  return static_cast<unsigned>(m_runningList.size());
}

unsigned CZOLTThreadPool::GetPoolCapacity() {
  locking::BoostMutexLock lock(m_lock);
  return m_capacity;
}

unsigned CZOLTThreadPool::GetThreadsNumber() {
  locking::BoostMutexLock lock(m_lock);
  return m_threadNumber;
}

unsigned CZOLTThreadPool::GetRunningThreads() {
  locking::BoostMutexLock lock(m_lock);
  return m_runningThreads;
}

unsigned CZOLTThreadPool::GetWorkingThreads() {
  locking::BoostMutexLock lock(m_lock);
  return m_workingCount;
}

// True when queued plus running tasks reach the capacity.
bool CZOLTThreadPool::IsFull() {
  locking::BoostMutexLock lock(m_lock);
  return m_queueList.size() + m_runningList.size() >= m_capacity;
}

bool CZOLTThreadPool::IsEmpty() {
  locking::BoostMutexLock lock(m_lock);
  return m_queueList.empty() && m_runningList.empty();
}

// True when some worker is not inside a task's run.
bool CZOLTThreadPool::IsIdle() {
  locking::BoostMutexLock lock(m_lock);
  return m_workingCount < m_runningThreads;
}

// Wakes every waiter of the pool's four conditions.
void CZOLTThreadPool::Broadcast() {
  m_condThreads.notify_all();
  m_condTaskAvailable.notify_all();
  m_condNotFull.notify_all();
  m_condIdle.notify_all();
}

// Returns the current UTC time plus the given seconds, nanoseconds 0.
boost::xtime CZOLTThreadPool::GetAbsoluteTime(unsigned seconds) {
  boost::xtime xt;
  const int64_t nowSeconds = platform::fileTimeToUnixSeconds(platform::getSystemTimeAsFileTime());
  xt.sec = static_cast<boost::xtime::xtime_sec_t>(nowSeconds);
  xt.sec += seconds;
  xt.nsec = 0;
  return xt;
}

// Counts the worker in; the last one to arrive marks the pool started.
void CZOLTThreadPool::OnThreadEnter() {
  locking::BoostMutexLock lock(m_lock);
  ++m_runningThreads;
  if (m_runningThreads == m_threadNumber) {
    m_started = true;
    m_condThreads.notify_all();
  }
}

// Called when a worker has left its loop; the last one marks the pool stopped.
void CZOLTThreadPool::OnThreadLeave() {
  locking::BoostMutexLock lock(m_lock);
  if (m_runningThreads == 0) {
    m_started = false;
    m_condThreads.notify_all();
  }
}

// Waits for a queued task and moves it to the running list. Returns an empty
// pointer once the pool is killed; the worker is then counted out.
boost::shared_ptr<CZOLTTask> CZOLTThreadPool::GetNextTask() {
  locking::BoostMutexLock lock(m_lock);
  bool interrupted = false;
  try {
    while (m_queueList.empty() && !m_killed) {
      m_condTaskAvailable.wait(lock.unique());
    }
  } catch (const boost::thread_interrupted&) {
    // The worker's wait was interrupted: it leaves the pool like on a kill.
    interrupted = true;
  }
  if (m_killed || interrupted) {
    if (m_threadNumber > 0) {
      --m_threadNumber;
    }
    if (m_runningThreads > 0) {
      --m_runningThreads;
    }
    if (t_waitsForOthers) {
      t_waitsForOthers = false;
      --m_exitWaiters;
    }
    // A worker that waits for the others in WaitThreadsExit counts them.
    m_condThreads.notify_all();
    return boost::shared_ptr<CZOLTTask>();
  }
  boost::shared_ptr<CZOLTTask> task = m_queueList.front();
  m_queueList.pop_front();
  m_runningList.push_back(task);
  return task;
}

// Removes the task from the running list and wakes one producer, and every
// idle waiter once the pool holds no task.
void CZOLTThreadPool::RemoveRunningTask(const boost::shared_ptr<CZOLTTask>& task) {
  locking::BoostMutexLock lock(m_lock);
  for (auto it = m_runningList.begin(); it != m_runningList.end(); ++it) {
    if (*it == task) {
      m_runningList.erase(it);
      break;
    }
  }
  m_condNotFull.notify_one();
  if (m_queueList.empty() && m_runningList.empty()) {
    m_condIdle.notify_all();
  }
}

// Completes a task whose run threw with the given code and message, and logs it.
void CZOLTThreadPool::FailTask(const boost::shared_ptr<CZOLTTask>& task, int code, const std::string& message,
                               const std::string& thrown) {
  task->SetErrorAndMessage(code, message);
  VD_LOG_AS(__FUNCTION__, LEVEL_ERROR, code, "task [%s] threw: %s", task->GetTaskKey().c_str(),
            (thrown.empty() ? message : thrown).c_str());
}

// Runs one task taken from the queue. Whatever run throws, the task is
// completed: an interruption completes it as cancelled, any other exception
// with an error. The pool's bookkeeping always follows.
void CZOLTThreadPool::ProcessTask(const boost::shared_ptr<CZOLTTask>& task) {
  bool working = false;
  try {
    task->EnterRunning();
  } catch (...) {
    // A throwing hook does not stop the task's way through the pool; it is
    // logged as what it is.
    VD_LOG_AS(__FUNCTION__, LEVEL_ERROR, -1, "task [%s] running hook threw: %s", task->GetTaskKey().c_str(),
              foundation::currentExceptionText().c_str());
  }
  if (!task->IsCancel()) {
    {
      locking::BoostMutexLock lock(m_lock);
      ++m_workingCount;
    }
    working = true;
    try {
      task->run();
    } catch (const boost::thread_interrupted&) {
      task->CancelTask();
      VD_LOG_AS(__FUNCTION__, LEVEL_WARNING, CZOLTTask::TASK_CANCEL_CODE, "task [%s] was interrupted",
                task->GetTaskKey().c_str());
    } catch (const CZOLTException& e) {
      FailTask(task, e.code() != 0 ? e.code() : -1, e.what());
    } catch (const std::exception& e) {
      FailTask(task, -1, e.what(), foundation::exceptionText(e));
    } catch (...) {
      // The task's message stays the pool's own; the log names what came.
      FailTask(task, -1, "unknown exception in task", foundation::currentExceptionText());
    }
  }
  try {
    task->EnterComplete();
  } catch (...) {
    VD_LOG_AS(__FUNCTION__, LEVEL_ERROR, -1, "task [%s] completion hook threw: %s", task->GetTaskKey().c_str(),
              foundation::currentExceptionText().c_str());
  }
  RemoveRunningTask(task);
  std::function<void()> room;
  {
    locking::BoostMutexLock lock(m_lock);
    if (working) --m_workingCount;
    room = m_roomNotify;
  }
  if (room) room();
}

// Body of every worker thread: serve tasks until the pool is killed.
void CZOLTThreadPool::ThreadWorker() {
  t_workerOf = this;
  OnThreadEnter();
  for (;;) {
    boost::shared_ptr<CZOLTTask> task = GetNextTask();
    if (!task) {
      break;
    }
    ProcessTask(task);
  }
  OnThreadLeave();
  t_workerOf = nullptr;
}

// ---------------------------------------------------------------------------
// CZOLTThread

CZOLTThread::CZOLTThread()
    : m_errorCode(0),
      m_started(false),
      m_killed(false),
      m_state(static_cast<THREADSTATE>(0)),
      m_startTime(0),
      m_runningTime(0) {}

CZOLTThread::~CZOLTThread() {}

void CZOLTThread::doEnterThreadWorker() {}
void CZOLTThread::doLeaveThreadWorker() {}

// Runs the thread's body on the calling thread, recording its state and
// running time.
void CZOLTThread::ManualExecute() {
  {
    locking::BoostMutexLock lock(m_lock);
    m_state = THREAD_STATE_RUNNING;
    m_started = true;
    m_cond.notify_all();
  }
  m_startTime = NowMs();
  doEnterThreadWorker();
  doThreadWorker();
  {
    locking::BoostMutexLock lock(m_lock);
    if (m_killed) {
      m_state = THREAD_STATE_COMPLETED_CANCEL;
    } else if (m_errorCode != 0) {
      m_state = THREAD_STATE_COMPLETED_ERROR;
    } else {
      m_state = THREAD_STATE_COMPLETED_SUCCESS;
    }
    m_started = false;
    m_killed = true;
    m_cond.notify_all();
  }
  doLeaveThreadWorker();
  locking::BoostMutexLock lock(m_lock);
  m_runningTime = NowMs() - m_startTime;
}

bool CZOLTThread::IsStartup() {
  locking::BoostMutexLock lock(m_lock);
  return m_started;
}

bool CZOLTThread::IsKilled() {
  locking::BoostMutexLock lock(m_lock);
  return m_killed;
}

bool CZOLTThread::IsError() {
  locking::BoostMutexLock lock(m_lock);
  return m_errorCode != 0;
}

bool CZOLTThread::IsRunning() { return GetThreadState() == THREAD_STATE_RUNNING; }

bool CZOLTThread::IsCompleted() { return GetThreadState() > THREAD_STATE_RUNNING; }

bool CZOLTThread::IsCompletedWithSuccess() { return GetThreadState() == THREAD_STATE_COMPLETED_SUCCESS; }

bool CZOLTThread::IsCompletedWithError() { return GetThreadState() == THREAD_STATE_COMPLETED_ERROR; }

bool CZOLTThread::IsCompletedWithCancel() { return GetThreadState() == THREAD_STATE_COMPLETED_CANCEL; }

CZOLTThread::THREADSTATE CZOLTThread::GetThreadState() {
  locking::BoostMutexLock lock(m_lock);
  return m_state;
}

int CZOLTThread::GetErrorCode() {
  locking::BoostMutexLock lock(m_lock);
  return m_errorCode;
}

std::string CZOLTThread::GetErrorMessage() {
  locking::BoostMutexLock lock(m_lock);
  return m_errorMessage;
}

void CZOLTThread::SetErrorMessage(const std::string& message) {
  locking::BoostMutexLock lock(m_lock);
  m_errorMessage = message;
}

void CZOLTThread::SetErrorAndMessage(int code, const std::string& message) {
  locking::BoostMutexLock lock(m_lock);
  m_errorCode = code;
  m_errorMessage = message;
}

uint64_t CZOLTThread::GetRuningTime() {
  locking::BoostMutexLock lock(m_lock);
  return m_runningTime;
}

void CZOLTThread::Broadcast() { m_cond.notify_all(); }

// ---------------------------------------------------------------------------
// CZOLTException

CZOLTException::CZOLTException() : m_code(0) {}

CZOLTException::CZOLTException(int code, const std::string& message) : m_message(message), m_code(code) {}

CZOLTException::CZOLTException(const CZOLTException& other)
    : std::exception(other), m_message(other.m_message), m_code(other.m_code) {}

CZOLTException& CZOLTException::operator=(const CZOLTException& other) {
  m_message = other.m_message;
  m_code = other.m_code;
  return *this;
}

CZOLTException::~CZOLTException() noexcept {}

const char* CZOLTException::what() const noexcept { return m_message.c_str(); }

int CZOLTException::code() const { return m_code; }

// Sets the code; a code of 0 also empties the message.
void CZOLTException::code(int code) {
  m_code = code;
  if (code == 0) {
    m_message.clear();
  }
}

void CZOLTException::what(const std::string& message) { m_message = message; }

void CZOLTException::clear() {
  m_code = 0;
  m_message.clear();
}
