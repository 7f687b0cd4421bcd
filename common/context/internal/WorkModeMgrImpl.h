#pragma once
// The work-mode manager: mode changes as jobs, run in the order asked on the
// manager's job thread, that ask the listeners first, notification 213 after
// each job, and the network-detection thread started by the first switch to
// online. Any thread asks for a change or reads the mode; the job thread
// runs the changes, the detection thread checks the network.
#include <condition_variable>
#include <list>

#include "common/context/Inspect.h"
#include "common/context/WorkModeListeners.h"
#include "common/context/WorkModeMgr.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/WorkerThread.h"

class CredentialMgr;
class NetworkMgr;
class NotifyMgr;

class WorkModeMgrImpl : public WorkModeMgr, public WorkModeListeners {
 public:
  // Pause between two network checks, and between two readings of a check.
  static constexpr uint32_t kDetectIntervalMs = 60000;
  static constexpr uint32_t kReadingIntervalMs = 1000;
  static constexpr int kReadings = 3;

  // `notify`, `credentials` and `network` are the notification, credential
  // and network managers of its context (not owned; they outlive this manager;
  // any may be null: nothing is posted, or every network reading fails).
  WorkModeMgrImpl(NotifyMgr* notify, CredentialMgr* credentials, NetworkMgr* network);
  // Ends the detection thread and waits for every change job still running.
  ~WorkModeMgrImpl() override;

  int setWorkMode(const int& mode) override EXCLUDES(jobsLock_);
  int getWorkMode() override EXCLUDES(mutex_);
  void addNotify(IWorkModeChangeNotify* listener) override EXCLUDES(mutex_);
  void addListener(IWorkModeChangeNotify* listener) override EXCLUDES(mutex_) { addNotify(listener); }
  // Waits for a change job that is asking the listeners (they are asked
  // under mutex_).
  void removeListener(IWorkModeChangeNotify* listener) override EXCLUDES(mutex_);

  // True while the network-detection thread runs.
  VD_INSPECTOR bool detecting() EXCLUDES(detectLock_) {
    locking::MutexLock guard(detectLock_);
    return detectRunning_;
  }

 private:
  void runJob(int mode) EXCLUDES(mutex_);
  // Asks every listener in order; true when all accepted.
  bool askListeners(int mode) REQUIRES(mutex_);
  void startDetectionLocked() REQUIRES(mutex_) EXCLUDES(detectLock_);
  void netWorkDetect() EXCLUDES(detectLock_, mutex_, jobsLock_);
  // The network check: true for a good reading (or offline, see the source),
  // false after three failing readings. Sets `interrupted` when stopped.
  bool checkNetwork(bool& interrupted);
  // Waits `ms` of the clock; true when the detection is being stopped.
  bool waitStopped(uint32_t ms);

  NotifyMgr* const notify_;
  CredentialMgr* const credentials_;
  NetworkMgr* const network_;
  locking::Mutex mutex_;  // mode, listeners, change jobs
  int mode_ GUARDED_BY(mutex_) = WorkMode_Initial;
  std::list<IWorkModeChangeNotify*> listeners_ GUARDED_BY(mutex_);

  locking::Mutex detectLock_;
  bool stopDetect_ GUARDED_BY(detectLock_) = false;  // set once the manager goes away: no detection starts
  bool detectRunning_ GUARDED_BY(detectLock_) = false;

  locking::Mutex jobsLock_;
  std::condition_variable jobsDone_;
  int runningJobs_ GUARDED_BY(jobsLock_) = 0;  // jobs asked and not yet run
  // The detection and the change jobs; declared last, so they end before
  // the state they use.
  foundation::WorkerThread detector_;
  foundation::WorkerThread jobs_;
};
