#pragma once
// The work-mode manager: mode changes as jobs, run in the order asked on the
// manager's job thread, that ask the listeners first, notification 213 after
// each job, and the network-detection thread started by the first switch to
// online.
#include <condition_variable>
#include <list>
#include <mutex>

#include "common/context/Inspect.h"
#include "common/context/WorkModeListeners.h"
#include "common/context/WorkModeMgr.h"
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

  int setWorkMode(const int& mode) override;
  int getWorkMode() override;
  void addNotify(IWorkModeChangeNotify* listener) override;
  void addListener(IWorkModeChangeNotify* listener) override { addNotify(listener); }
  // Waits for a change job that is asking the listeners (they are asked
  // under mutex_).
  void removeListener(IWorkModeChangeNotify* listener) override;

  // True while the network-detection thread runs.
  VD_INSPECTOR bool detecting() {
    std::lock_guard<std::mutex> guard(detectLock_);
    return detectRunning_;
  }

 private:
  void runJob(int mode);
  // Asks every listener in order; true when all accepted. Caller holds mutex_.
  bool askListeners(int mode);
  void startDetectionLocked();
  void netWorkDetect();
  // The network check: true for a good reading (or offline, see the source),
  // false after three failing readings. Sets `interrupted` when stopped.
  bool checkNetwork(bool& interrupted);
  // Waits `ms` of the clock; true when the detection is being stopped.
  bool waitStopped(uint32_t ms);

  NotifyMgr* const notify_;
  CredentialMgr* const credentials_;
  NetworkMgr* const network_;
  int mode_ = WorkMode_Initial;
  std::mutex mutex_;  // mode, listeners, change jobs
  std::list<IWorkModeChangeNotify*> listeners_;

  std::mutex detectLock_;
  bool stopDetect_ = false;  // set once the manager goes away: no detection starts
  bool detectRunning_ = false;

  std::mutex jobsLock_;
  std::condition_variable jobsDone_;
  int runningJobs_ = 0;  // jobs asked and not yet run
  // The detection and the change jobs; declared last, so they end before
  // the state they use.
  foundation::WorkerThread detector_;
  foundation::WorkerThread jobs_;
};
