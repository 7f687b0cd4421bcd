// The work-mode manager and the network detection.
#include "common/context/internal/WorkModeMgrImpl.h"

#include <string>

#include "common/context/ContextAssembly.h"
#include "common/context/CredentialMgr.h"
#include "common/context/NetworkMgr.h"
#include "common/context/NotifyMgr.h"
#include "common/context/UserContext.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"

namespace {

const char* const kLogCategory = "WorkModeMgr";

}  // namespace

// Builds the manager with the context's managers that it uses; the
// context's accessor builds its own through this.
WorkModeMgr* WorkModeMgr::create(UserContext* context) {
  // Without a context the manager still changes modes and asks its listeners, but posts no
  // notification and has no network status to read.
  if (context == nullptr) return new WorkModeMgrImpl(nullptr, nullptr, nullptr);
  return contextAssembly().makeWorkModeMgr(*context).manager;
}

WorkModeMgrImpl::WorkModeMgrImpl(NotifyMgr* notify, CredentialMgr* credentials, NetworkMgr* network)
    : notify_(notify), credentials_(credentials), network_(network) {
  jobs_.start();
}

// The order matters: stopDetect_ keeps a job still running from starting detection again, and
// detection ends before the jobs are waited for because it posts jobs itself. detector_.stop()
// runs without detectLock_, which netWorkDetect takes on its way out.
WorkModeMgrImpl::~WorkModeMgrImpl() {
  {
    locking::MutexLock guard(detectLock_);
    stopDetect_ = true;
  }
  detector_.stop();
  locking::MutexLock jobs(jobsLock_);
  jobsDone_.wait(jobs.unique(), [this] {
    jobsLock_.assertHeld();
    return runningJobs_ == 0;
  });
  jobs.unlock();
  jobs_.stop();
  locking::MutexLock guard(mutex_);
  listeners_.clear();
}

int WorkModeMgrImpl::setWorkMode(const int& mode) {
  if (mode < WorkMode_Online || mode > WorkMode_Pause) return RC_INVALID_PARAM;
  {
    // Counted before the post, so the destructor's wait cannot miss a job that is queued but not
    // yet running.
    locking::MutexLock jobs(jobsLock_);
    ++runningJobs_;
  }
  // The job runs after this call has returned, when the caller's variable behind the reference may
  // be gone.
  const int target = mode;
  auto finished = [this] {
    // Notifying under jobsLock_ keeps the destructor from going on while this lambda still uses
    // the members.
    locking::MutexLock jobs(jobsLock_);
    --runningJobs_;
    jobsDone_.notify_all();
  };
  if (!jobs_.post([this, target, finished] {
        runJob(target);
        finished();
      })) {
    finished();  // the manager is being destroyed: the change is not made
  }
  // 0 means only that the value was valid; a refusal shows in the notification that runJob posts.
  return 0;
}

int WorkModeMgrImpl::getWorkMode() {
  locking::MutexLock guard(mutex_);
  return mode_;
}

void WorkModeMgrImpl::addNotify(IWorkModeChangeNotify* listener) {
  if (listener == nullptr) return;
  locking::MutexLock guard(mutex_);
  listeners_.push_back(listener);
}

void WorkModeMgrImpl::removeListener(IWorkModeChangeNotify* listener) {
  // runJob holds mutex_ while it asks the listeners, so this waits for a change in progress.
  locking::MutexLock guard(mutex_);
  listeners_.remove(listener);
}

// Stops at the first refusal: listeners after it are not asked, and those that accepted are not
// told that the mode stays.
bool WorkModeMgrImpl::askListeners(int mode) {
  // With no listener nothing refuses: the change takes effect.
  for (IWorkModeChangeNotify* listener : listeners_) {
    if (listener->changeWorkMode(mode) != 0) return false;
  }
  return true;
}

// Checks the step against the current mode, asks the listeners, then stores the mode, all under
// mutex_. The notification goes out even when nothing changed and carries the mode in force: Pause
// (3) requested while Offline (1) is not allowed, so "1" is posted.
void WorkModeMgrImpl::runJob(int target) {
  locking::MutexLock guard(mutex_);
  bool allowed = false;
  const char* function = "";
  const char* line = "";
  switch (target) {
    case WorkMode_Online:
      allowed = mode_ != WorkMode_Online;
      function = "WorkModeMgrImpl::setOnlineMode";
      line = "go to online mode.";
      break;
    case WorkMode_Offline:
      allowed = mode_ == WorkMode_Online || mode_ == WorkMode_Pause;
      function = "WorkModeMgrImpl::setOfflineMode";
      line = "go to offline mode.";
      break;
    case WorkMode_Error:
      allowed = mode_ == WorkMode_Initial;
      function = "WorkModeMgrImpl::setErrorMode";
      line = "go to error mode.";
      break;
    case WorkMode_Pause:
      allowed = mode_ == WorkMode_Online;
      function = "WorkModeMgrImpl::setPauseMode";
      line = "go to pause mode.";
      break;
    default:
      break;
  }
  // The error mode is entered without asking, so no listener can refuse it.
  if (allowed && (target == WorkMode_Error || askListeners(target))) {
    VD_LOG_AS(function, LEVEL_EVENT, RC_OK, "%s", line);
    // Must come before the assignment below, which overwrites the Initial mode tested here.
    if (target == WorkMode_Online && mode_ == WorkMode_Initial) startDetectionLocked();
    mode_ = target;
  }
  if (notify_ != nullptr) {
    notify_->notify(NOTIFY_PARAM(NOTIFY_WORK_MODE, std::to_wstring(mode_), L"", L"", L"", L"", L"", L""));
  }
}

void WorkModeMgrImpl::startDetectionLocked() {
  locking::MutexLock guard(detectLock_);
  if (detectRunning_ || stopDetect_) return;
  detectRunning_ = true;
  detector_.start([this] { netWorkDetect(); });
}

// Turns the interruption of the detector's sleep into a result: true when interrupted, false after
// the full wait.
bool WorkModeMgrImpl::waitStopped(uint32_t ms) {
  try {
    detector_.sleep(ms);
  } catch (const foundation::WorkerInterrupted&) {
    return true;
  }
  return false;
}

void WorkModeMgrImpl::netWorkDetect() {
  for (;;) {
    if (waitStopped(kDetectIntervalMs)) break;
    bool interrupted = false;
    const bool good = checkNetwork(interrupted);
    // Tested before the result, since an interrupted check also returns false and would otherwise
    // request Offline.
    if (interrupted) break;
    if (!good) {
      setWorkMode(WorkMode_Offline);
    } else if (getWorkMode() != WorkMode_Online) {
      setWorkMode(WorkMode_Online);
    }
  }
  VD_LOG_AS("WorkModeMgrImpl::netWorkDetect", LEVEL_EVENT, RC_STOPPED_BY_TASK, "network detect thread interrupted.");
  locking::MutexLock guard(detectLock_);
  detectRunning_ = false;
}

// Returns true at the first status other than 2. The mode is read anew for each attempt, and after
// the last one that attempt's mode decides the result. The caller must pass interrupted as false,
// because it is only ever set here.
bool WorkModeMgrImpl::checkNetwork(bool& interrupted) {
  bool offline = false;
  for (int attempt = 0; attempt < kReadings; ++attempt) {
    offline = getWorkMode() == WorkMode_Offline;
    if (!offline) {
      if (credentials_ != nullptr) credentials_->updateCredentialInfo();
      if (network_ != nullptr && network_->getNetworkStatus() != 2) return true;
    }
    if (waitStopped(kReadingIntervalMs)) {
      interrupted = true;
      return false;
    }
  }
  // Offline, nothing was read: the context tries online again, and the next
  // round's readings decide whether it stays there. Three failing readings
  // mean the network is down.
  return offline;
}
