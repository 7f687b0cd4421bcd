#pragma once
// Task thread pool: reference-counted tasks with a state machine and an
// optional observer, served by a fixed set of worker threads from a bounded
// queue.

#include "foundation/FoundationExport.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/xtime.hpp>

namespace boost {
class thread;
}

class CZOLTTask;
class CZOLTThreadPool;

// Observer of a task's state changes. The pool and the task call the first
// three hooks; TaskCustomNotiry is left to subclasses.
class VDFOUNDATION_API CZOLTNotify {
 public:
  virtual ~CZOLTNotify();

 protected:
  virtual void TaskQueueNotify(boost::shared_ptr<CZOLTTask> task);
  virtual void TaskRunningNotify(boost::shared_ptr<CZOLTTask> task);
  virtual void TaskCompleteNotify(boost::shared_ptr<CZOLTTask> task);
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

  CZOLTTask();
  virtual ~CZOLTTask();

  // The task's work; runs on a worker thread of the pool.
  virtual void run() = 0;

  bool IsInit();
  bool IsQueue();
  bool IsRunning();
  bool IsCompleted();
  bool IsCompletedWithSuccess();
  bool IsCompletedWithError();
  bool IsCompletedWithCancel();
  bool IsInPool();
  TASKSTATE GetTaskState();

  bool IsCancel();
  void CancelTask();

  bool IsError();
  int GetErrorCode();
  std::string GetErrorMessage();
  void SetErrorCode(int code);

  void SetTaskKey(const std::string& key);
  std::string GetTaskKey();

  void SetTaskNotify(const boost::shared_ptr<CZOLTNotify>& notify);
  boost::shared_ptr<CZOLTNotify> GetTaskNotify();

  std::string GetTaskQueueSysBegTime();
  std::string GetTaskQueueSysEndTime();
  std::string GetTaskRunningSysBegTime();
  std::string GetTaskRunningSysEndTime();
  uint64_t GetTaskQueueTime();
  uint64_t GetTaskRunningTime();

  void Signal();
  void Broadcast();
  void WaitComplete();

  void EnterQueue();
  void EnterRunning();
  void EnterComplete();

 protected:
  virtual void doEnterQueue();
  virtual void doEnterRunning();
  virtual void doEnterComplete();

  void SetErrorMessage(const std::string& message);
  void SetErrorAndMessage(int code, const std::string& message);

  uint64_t GetElapsedTime();
  static std::string GetSysTimeString();

 private:
  CZOLTTask(const CZOLTTask&);
  CZOLTTask& operator=(const CZOLTTask&);

  int m_errorCode;
  std::string m_errorMessage;
  TASKSTATE m_state;
  std::string m_key;
  bool m_cancel;
  uint64_t m_timeStamp;
  std::string m_queueBegTime;
  std::string m_queueEndTime;
  std::string m_runningBegTime;
  std::string m_runningEndTime;
  uint64_t m_queueTime;
  uint64_t m_runningTime;
  boost::shared_ptr<CZOLTNotify> m_notify;
  boost::mutex m_lock;
  boost::condition_variable m_cond;

  friend class CZOLTThreadPool;
};

// Bounded queue of tasks served by a fixed number of worker threads.
class VDFOUNDATION_API CZOLTThreadPool {
 public:
  CZOLTThreadPool();
  virtual ~CZOLTThreadPool();

  int Startup(unsigned threadNumber, unsigned capacity);
  void AddTask(const boost::shared_ptr<CZOLTTask>& task);
  void CancelAllTasks();
  void Kill();
  void WaitThreadsExit();
  void Shutdown();
  void WaitIdle();

  bool IsStartup();
  bool IsHangup();
  unsigned GetQueueTaskNumber();
  unsigned GetRunningTaskNumber();
  unsigned GetPoolCapacity();
  unsigned GetThreadsNumber();
  unsigned GetRunningThreads();
  unsigned GetWorkingThreads();
  bool IsFull();
  bool IsEmpty();
  bool IsIdle();
  void Broadcast();

  static boost::xtime GetAbsoluteTime(unsigned seconds);

 private:
  CZOLTThreadPool(const CZOLTThreadPool&);
  CZOLTThreadPool& operator=(const CZOLTThreadPool&);

  bool IsKilled();
  void ThreadWorker();
  void OnThreadEnter();
  void OnThreadLeave();
  boost::shared_ptr<CZOLTTask> GetNextTask();
  void ProcessTask(const boost::shared_ptr<CZOLTTask>& task);
  void FailTask(const boost::shared_ptr<CZOLTTask>& task, int code, const std::string& message);
  void RemoveRunningTask(const boost::shared_ptr<CZOLTTask>& task);
  void CancelTasksLocked();
  void JoinThreads();

  unsigned m_workingCount;
  unsigned m_runningThreads;
  unsigned m_threadNumber;
  unsigned m_capacity;
  bool m_killed;
  bool m_hangup;
  std::atomic<bool> m_started;
  // Worker threads; joined before the pool's state is released.
  std::vector<std::unique_ptr<boost::thread>> m_threads;
  boost::mutex m_threadsLock;
  std::list<boost::shared_ptr<CZOLTTask>> m_queueList;
  std::list<boost::shared_ptr<CZOLTTask>> m_runningList;
  boost::mutex m_lock;
  boost::condition_variable m_condThreads;
  boost::condition_variable m_condTaskAvailable;
  boost::condition_variable m_condNotFull;
  boost::condition_variable m_condIdle;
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

  CZOLTThread();
  virtual ~CZOLTThread();

  void ManualExecute();

  bool IsStartup();
  bool IsKilled();
  bool IsError();
  bool IsRunning();
  bool IsCompleted();
  bool IsCompletedWithSuccess();
  bool IsCompletedWithError();
  bool IsCompletedWithCancel();
  THREADSTATE GetThreadState();
  int GetErrorCode();
  std::string GetErrorMessage();
  uint64_t GetRuningTime();
  void Broadcast();

 protected:
  virtual void doThreadWorker() = 0;
  virtual void doEnterThreadWorker();
  virtual void doLeaveThreadWorker();

  void SetErrorMessage(const std::string& message);
  void SetErrorAndMessage(int code, const std::string& message);

 private:
  CZOLTThread(const CZOLTThread&);
  CZOLTThread& operator=(const CZOLTThread&);

  int m_errorCode;
  std::string m_errorMessage;
  bool m_started;
  bool m_killed;
  THREADSTATE m_state;
  uint64_t m_startTime;
  uint64_t m_runningTime;
  boost::mutex m_lock;
  boost::condition_variable m_cond;
};

// Exception with a code and a message.
class VDFOUNDATION_API CZOLTException : public std::exception {
 public:
  CZOLTException();
  CZOLTException(int code, const std::string& message);
  CZOLTException(const CZOLTException& other);
  CZOLTException& operator=(const CZOLTException& other);
  virtual ~CZOLTException() noexcept;

  virtual const char* what() const noexcept;
  int code() const;
  void code(int code);
  void what(const std::string& message);
  void clear();

 private:
  std::string m_message;
  int m_code;
};
