#pragma once
// Task thread pool: reference-counted tasks with a state machine and an
// optional observer, served by a fixed set of worker threads from a bounded
// queue.
//
// Threads. Any thread may call the pool and the tasks. A task's run() runs on
// a worker thread of the pool, without the pool lock. The state changes, and
// with them the task's hooks (doEnter...) and its observer's hooks, run on the
// thread that caused the change, after the task lock is released: on the
// caller of AddTask (queue), on the worker (running, complete), or on the
// caller of CancelAllTasks or Kill (running and complete of a queued task
// taken out). In those three calls the hooks run under the pool lock, so they
// must not call the same pool. Lock order: the pool lock, then a task's lock.

#include "foundation/FoundationExport.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/xtime.hpp>

#include "foundation/ThreadAnnotationsBoost.h"

namespace boost {
class thread;
}

class CZOLTTask;
class CZOLTThreadPool;

// Observer of a task's state changes. The pool and the task call the first
// three hooks; TaskCustomNotiry is left to subclasses. Every hook is empty
// here and runs on the thread that changed the task's state.
class VDFOUNDATION_API CZOLTNotify {
 public:
  virtual ~CZOLTNotify();

 protected:
  // The task has entered the queue (on the caller of AddTask, under the pool
  // lock).
  virtual void TaskQueueNotify(boost::shared_ptr<CZOLTTask> task);
  // The task has been taken from the queue: by a worker, or by CancelAllTasks
  // or Kill on their caller's thread, under the pool lock.
  virtual void TaskRunningNotify(boost::shared_ptr<CZOLTTask> task);
  // The task has completed (success, error or cancel), on the same thread as
  // TaskRunningNotify.
  virtual void TaskCompleteNotify(boost::shared_ptr<CZOLTTask> task);
  // Never called by the pool or the task; free for subclasses.
  virtual void TaskCustomNotiry(boost::shared_ptr<CZOLTTask> task);

  friend class CZOLTTask;
};

// Abstract unit of work run by a CZOLTThreadPool; always owned through a
// boost::shared_ptr<CZOLTTask>.
class VDFOUNDATION_API CZOLTTask : public boost::enable_shared_from_this<CZOLTTask> {
 public:
  enum TASKSTATE {
    TASK_STATE_INIT = 0,
    TASK_STATE_QUEUE = 1,
    TASK_STATE_RUNNING = 2,
    TASK_STATE_COMPLETED_SUCCESS = 3,
    TASK_STATE_COMPLETED_ERROR = 4,
    TASK_STATE_COMPLETED_CANCEL = 5
  };

  // Error code given to a cancelled task.
  static constexpr int TASK_CANCEL_CODE = -8023;

  // Makes a task in state init: code 0, no message, key or observer, not
  // cancelled, stamped with the current time.
  CZOLTTask();
  virtual ~CZOLTTask();

  // The task's work; runs on a worker thread of the pool, without the pool
  // lock. A long run looks at IsCancel() and returns once it is set; a failure
  // is reported by setting an error code (the task then completes with error).
  virtual void run() = 0;

  // Each answers whether the task's state (read under the task lock) is init
  // (never queued), queue, running, completed in any way, completed with
  // success, with error or with cancel.
  bool IsInit();
  bool IsQueue();
  bool IsRunning();
  bool IsCompleted();
  bool IsCompletedWithSuccess();
  bool IsCompletedWithError();
  bool IsCompletedWithCancel();
  // True when the task is queued or running in a pool.
  bool IsInPool();
  // Returns the task's state.
  TASKSTATE GetTaskState();

  // True once the task has been cancelled.
  bool IsCancel();
  // Cancels the task: sets the cancel flag, the code -8023 and the message
  // "user interrupt the task", and wakes every waiter of the task. A queued
  // task then never runs; a running one is expected to return from run().
  // A task whose outcome is sealed (SealOutcome) stays as it is.
  void CancelTask();
  // The task's outcome is being delivered to its observers: a CancelTask
  // from now on leaves the task as it is, so that every observer sees the
  // same outcome. False when the task was cancelled before (its outcome is
  // the cancel).
  bool SealOutcome();

  // True when the error code is not 0.
  bool IsError();
  // Returns the error code (0: none).
  int GetErrorCode();
  // Returns a copy of the error message.
  std::string GetErrorMessage();
  // Sets the error code; a code of 0 also empties the message.
  void SetErrorCode(int code);

  // Sets the key, a free text of the task's owner that the pool never reads.
  void SetTaskKey(const std::string& key);
  // Returns a copy of the key.
  std::string GetTaskKey();

  // Sets the observer that hears the task's state changes (empty: none).
  void SetTaskNotify(const boost::shared_ptr<CZOLTNotify>& notify);
  // Returns a new reference to the observer (empty when none is set).
  boost::shared_ptr<CZOLTNotify> GetTaskNotify();

  // Return the local times, as "%Y-%m-%d %X" text, at which the task entered
  // the queue, left it, started to run and completed (empty until then).
  // Written under the task lock by the state changes, read without it.
  std::string GetTaskQueueSysBegTime();
  std::string GetTaskQueueSysEndTime();
  std::string GetTaskRunningSysBegTime();
  std::string GetTaskRunningSysEndTime();
  // Returns the milliseconds the task spent in the queue (0 until it leaves).
  uint64_t GetTaskQueueTime();
  // Returns the milliseconds the task spent running (0 until it completes).
  uint64_t GetTaskRunningTime();

  // Wakes one waiter of the task's condition.
  void Signal();
  // Wakes every waiter of the task's condition.
  void Broadcast();
  // Blocks the calling thread while the task is queued or running; returns at
  // once for a task that was never queued or has completed.
  void WaitComplete();

  // The state changes, called by the pool on the thread that causes them.
  // Each takes the task lock, sets the state and the times and wakes every
  // waiter, releases the lock, then calls the task's hook and the observer's.
  // EnterQueue: state queue, stamps the queue's start.
  void EnterQueue();
  // EnterRunning: state running, records the time spent in the queue.
  void EnterRunning();
  // EnterComplete: state cancel when cancelled, else error when a code is set,
  // else success; records the running time.
  void EnterComplete();

 protected:
  // Hooks of subclasses for each state change, empty here. Each runs on the
  // thread that changed the state, without the task lock, before the
  // observer hears of the change.
  virtual void doEnterQueue();
  virtual void doEnterRunning();
  virtual void doEnterComplete();

  // Sets the error message, keeping the code.
  void SetErrorMessage(const std::string& message);
  // Sets the error code and the message together.
  void SetErrorAndMessage(int code, const std::string& message);

  // Returns the milliseconds since the task's time stamp (its creation, its
  // entry into the queue or its start, whichever came last).
  uint64_t GetElapsedTime() REQUIRES(m_lock);
  // Returns the current local time as "%Y-%m-%d %X" text.
  static std::string GetSysTimeString();

 private:
  CZOLTTask(const CZOLTTask&);
  CZOLTTask& operator=(const CZOLTTask&);

  // The task lock, and everything it guards.
  locking::BoostMutex m_lock;
  int m_errorCode GUARDED_BY(m_lock);
  std::string m_errorMessage GUARDED_BY(m_lock);
  TASKSTATE m_state GUARDED_BY(m_lock);
  std::string m_key GUARDED_BY(m_lock);
  bool m_cancel GUARDED_BY(m_lock);
  bool m_sealed GUARDED_BY(m_lock) = false;
  uint64_t m_timeStamp GUARDED_BY(m_lock);
  std::string m_queueBegTime GUARDED_BY(m_lock);
  std::string m_queueEndTime GUARDED_BY(m_lock);
  std::string m_runningBegTime GUARDED_BY(m_lock);
  std::string m_runningEndTime GUARDED_BY(m_lock);
  uint64_t m_queueTime GUARDED_BY(m_lock);
  uint64_t m_runningTime GUARDED_BY(m_lock);
  boost::shared_ptr<CZOLTNotify> m_notify GUARDED_BY(m_lock);
  boost::condition_variable m_cond;

  friend class CZOLTThreadPool;
};

// Bounded queue of tasks served by a fixed number of worker threads.
//
// Threads. The pool owns its workers: Startup creates them, each runs
// ThreadWorker (take the oldest queued task, run it, complete it) until Kill;
// WaitThreadsExit and the destructor wait for them and join them. Producers
// (any thread) call AddTask and block there while the pool is full. Any
// thread may cancel, kill or wait; none of these may be called from a task's
// or an observer's hook that runs under the pool lock (see the file comment).
class VDFOUNDATION_API CZOLTThreadPool {
 public:
  // Makes a pool that is not started: no workers, no tasks, counts 0.
  CZOLTThreadPool();
  // Kills the pool and waits for its workers to leave and be joined; any
  // exception on the way is ignored.
  virtual ~CZOLTThreadPool();

  // Starts threadNumber workers with room for max(capacity, threadNumber)
  // queued and running tasks, and waits until every worker runs. Returns 0, or
  // -1 (nothing changed) when the pool is started or either count is 0. A
  // killed pool whose workers have left may be started again.
  int Startup(unsigned threadNumber, unsigned capacity);
  // Queues the task on the caller's thread (its queue hooks run there) and
  // wakes a worker; blocks while queued plus running tasks fill the capacity.
  // A task given to a pool that is not started, or is killed meanwhile, is
  // not queued and stays in state init. No result.
  void AddTask(const boost::shared_ptr<CZOLTTask>& task);
  // Cancels every task on the caller's thread: each queued task is cancelled
  // and taken through running to completed with cancel (its hooks run here),
  // each running task is only flagged and completes on its worker. Wakes the
  // waiters of WaitIdle and AddTask.
  void CancelAllTasks();
  // On a started pool: cancels every task as CancelAllTasks does and marks
  // the pool killed, so blocked producers return and each worker leaves once
  // its current task has completed. Does not wait; nothing on a pool that is
  // not started.
  void Kill();
  // Blocks until every worker has left its loop (at once on a pool that is
  // not started), then joins the workers. Called by a worker of the pool
  // (from its task), it waits for every other worker instead (those that
  // called it too excepted) and joins none: the workers that called it leave
  // once their task is done, and the pool's next join from another thread
  // (Startup, WaitThreadsExit, the destructor) joins them.
  void WaitThreadsExit();
  // Kill, then WaitThreadsExit (also from a worker of the pool).
  void Shutdown();
  // Blocks until no task is queued or running, or the pool is killed; returns
  // at once on a pool that is not started.
  void WaitIdle();

  // True once every worker of the last Startup runs, until the last has left.
  bool IsStartup();
  // Always false: nothing sets the hang-up flag.
  bool IsHangup();
  // Returns the number of queued tasks.
  unsigned GetQueueTaskNumber();
  // Returns the number of tasks taken by a worker and not yet completed.
  unsigned GetRunningTaskNumber();
  // Returns the most tasks the pool holds queued and running together.
  unsigned GetPoolCapacity();
  // Returns the number of workers asked for (less once workers leave).
  unsigned GetThreadsNumber();
  // Returns the number of workers alive in their loop.
  unsigned GetRunningThreads();
  // Returns the number of workers inside a task's run().
  unsigned GetWorkingThreads();
  // True when queued plus running tasks reach the capacity.
  bool IsFull();
  // True when no task is queued or running.
  bool IsEmpty();
  // True when some worker is not inside a task's run().
  bool IsIdle();
  // Wakes every waiter of the pool's four conditions (without the pool lock).
  void Broadcast();
  // Sets (null: clears) what the pool calls each time tasks left it (IsFull
  // is false by then unless others came in): on the worker after a task
  // completed, on the caller after CancelAllTasks. Called without the pool
  // lock, so a producer that waits elsewhere than in AddTask can be woken.
  void SetRoomNotify(std::function<void()> notify);

  // Returns the current UTC time plus the given seconds, nanoseconds 0. The
  // pool itself never uses it.
  static boost::xtime GetAbsoluteTime(unsigned seconds);

 private:
  CZOLTThreadPool(const CZOLTThreadPool&);
  CZOLTThreadPool& operator=(const CZOLTThreadPool&);

  // True once Kill has run (until the next Startup).
  bool IsKilled();
  // The body of every worker thread: counts itself in, serves tasks until the
  // pool is killed, counts itself out.
  void ThreadWorker();
  // On a worker: counts it in; the last to arrive marks the pool started and
  // wakes Startup.
  void OnThreadEnter();
  // On a worker that has left its loop: the last one marks the pool stopped
  // and wakes WaitThreadsExit.
  void OnThreadLeave();
  // On a worker: waits for a queued task and moves it to the running list.
  // Returns it, or an empty pointer once the pool is killed (or the wait is
  // interrupted), the worker then being counted out.
  boost::shared_ptr<CZOLTTask> GetNextTask();
  // On a worker, without the pool lock: takes the task through running, its
  // run() unless it was cancelled, and complete; whatever run() throws, the
  // task completes (an interruption as cancelled, anything else with an
  // error) and leaves the running list.
  void ProcessTask(const boost::shared_ptr<CZOLTTask>& task);
  // On a worker: gives a task whose run() threw the code and message, and
  // logs it; the log line names `thrown` (what was caught, type and text)
  // when given, else the message.
  void FailTask(const boost::shared_ptr<CZOLTTask>& task, int code, const std::string& message,
                const std::string& thrown = std::string());
  // On a worker: removes the completed task from the running list, wakes one
  // blocked producer, and every WaitIdle once the pool holds no task.
  void RemoveRunningTask(const boost::shared_ptr<CZOLTTask>& task);
  // Completes every queued task as cancelled and flags every running one.
  // The caller holds the pool lock.
  void CancelTasksLocked() REQUIRES(m_lock);
  // Joins and releases the workers once none is left in its loop (else does
  // nothing); a worker joining its own pool leaves its own thread to the
  // pool's next join from another thread. Takes the threads' lock, then the
  // pool lock.
  void JoinThreads() EXCLUDES(m_threadsLock, m_lock);

  // The pool lock, and everything it guards.
  locking::BoostMutex m_lock;
  unsigned m_workingCount GUARDED_BY(m_lock);
  unsigned m_runningThreads GUARDED_BY(m_lock);
  unsigned m_threadNumber GUARDED_BY(m_lock);
  unsigned m_capacity GUARDED_BY(m_lock);
  bool m_killed GUARDED_BY(m_lock);
  bool m_hangup GUARDED_BY(m_lock);
  // Workers that wait in WaitThreadsExit for the others (they stopped their
  // own pool); each leaves the count as it leaves its loop.
  unsigned m_exitWaiters GUARDED_BY(m_lock);
  std::list<boost::shared_ptr<CZOLTTask>> m_queueList GUARDED_BY(m_lock);
  std::list<boost::shared_ptr<CZOLTTask>> m_runningList GUARDED_BY(m_lock);
  // Copied out and called without the lock.
  std::function<void()> m_roomNotify GUARDED_BY(m_lock);
  boost::condition_variable m_condThreads;
  boost::condition_variable m_condTaskAvailable;
  boost::condition_variable m_condNotFull;
  boost::condition_variable m_condIdle;
  // Read without the lock by the fast checks of AddTask, Startup and Kill;
  // written under it.
  std::atomic<bool> m_started;
  // Worker threads; joined before the pool's state is released. Taken
  // before the pool lock, never after it.
  locking::BoostMutex m_threadsLock;
  std::vector<std::unique_ptr<boost::thread>> m_threads GUARDED_BY(m_threadsLock);
};

// Worker-thread base of the exported interface; no module creates one.
class VDFOUNDATION_API CZOLTThread {
 public:
  enum THREADSTATE {
    THREAD_STATE_RUNNING = 1,
    THREAD_STATE_COMPLETED_SUCCESS = 2,
    THREAD_STATE_COMPLETED_ERROR = 3,
    THREAD_STATE_COMPLETED_CANCEL = 4
  };

  // Makes a thread object that has not run: code 0, not started or killed.
  CZOLTThread();
  virtual ~CZOLTThread();

  // Runs the body on the calling thread (no thread is created): state
  // running, doEnterThreadWorker, doThreadWorker, then state cancel when
  // killed, else error when a code is set, else success (and the object is
  // marked killed), doLeaveThreadWorker; records the running time.
  void ManualExecute();

  // True while ManualExecute runs.
  bool IsStartup();
  // True once ManualExecute has finished.
  bool IsKilled();
  // True when the error code is not 0.
  bool IsError();
  // Each answers whether the state is running, completed in any way,
  // completed with success, with error or with cancel.
  bool IsRunning();
  bool IsCompleted();
  bool IsCompletedWithSuccess();
  bool IsCompletedWithError();
  bool IsCompletedWithCancel();
  // Returns the state (0 before the first run).
  THREADSTATE GetThreadState();
  // Returns the error code (0: none).
  int GetErrorCode();
  // Returns a copy of the error message.
  std::string GetErrorMessage();
  // Returns the milliseconds the last run took.
  uint64_t GetRuningTime();
  // Wakes every waiter of the object's condition.
  void Broadcast();

 protected:
  // The body, run by ManualExecute on its caller's thread.
  virtual void doThreadWorker() = 0;
  // Called before and after the body; empty here.
  virtual void doEnterThreadWorker();
  virtual void doLeaveThreadWorker();

  // Sets the error message, keeping the code.
  void SetErrorMessage(const std::string& message);
  // Sets the error code and the message together.
  void SetErrorAndMessage(int code, const std::string& message);

 private:
  CZOLTThread(const CZOLTThread&);
  CZOLTThread& operator=(const CZOLTThread&);

  locking::BoostMutex m_lock;
  int m_errorCode GUARDED_BY(m_lock);
  std::string m_errorMessage GUARDED_BY(m_lock);
  bool m_started GUARDED_BY(m_lock);
  bool m_killed GUARDED_BY(m_lock);
  THREADSTATE m_state GUARDED_BY(m_lock);
  uint64_t m_startTime;  // of the thread in ManualExecute only
  uint64_t m_runningTime GUARDED_BY(m_lock);
  boost::condition_variable m_cond;
};

// Exception with a code and a message.
class VDFOUNDATION_API CZOLTException : public std::exception {
 public:
  // Makes an exception with code 0 and no message.
  CZOLTException();
  // Makes an exception with the code and the message.
  CZOLTException(int code, const std::string& message);
  // Copies the code and the message.
  CZOLTException(const CZOLTException& other);
  CZOLTException& operator=(const CZOLTException& other);
  virtual ~CZOLTException() noexcept;

  // Returns the message text.
  virtual const char* what() const noexcept;
  // Returns the code.
  int code() const;
  // Sets the code; a code of 0 also empties the message.
  void code(int code);
  // Sets the message.
  void what(const std::string& message);
  // Sets the code to 0 and empties the message.
  void clear();

 private:
  std::string m_message;
  int m_code;
};
