#pragma once
// The notification manager: notifications posted to one worker thread and
// handled there in order, the explorer messages for the shell-integration clients, the
// listener windows and the uploads in parts that stopped on the server.
// Any thread posts and reads; the manager's worker thread handles the
// notifications.
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <vector>

#include "common/context/Inspect.h"
#include "foundation/ThreadAnnotations.h"
#include "common/context/NotifyMgr.h"
#include "foundation/WorkerThread.h"

class NotifyRelay;

class VDCOMMON_API NotifyMgrImpl : public NotifyMgr {
 public:
  // How many explorer messages wait at most; a new one beyond replaces the oldest.
  static constexpr size_t kExplorerCapacity = 10000;

  // Registers `creationId` as the first listener and starts the thread;
  // `relay` (not owned; it outlives the manager; null: nothing is handed on
  // and refresh messages name window 0) takes what is handed on.
  NotifyMgrImpl(NotifyRelay* relay, int64_t creationId);
  ~NotifyMgrImpl() override;

  int notify(const NOTIFY_PARAM& param) override;
  void addNotify(int64_t window) override EXCLUDES(listenerLock_);
  void removeNotify(int64_t window) override EXCLUDES(listenerLock_);
  int getPartUploads(std::vector<PartUploadItem>& items) override EXCLUDES(listenerLock_);
  void removePartUpload(std::wstring uploadAddress, bool all) override EXCLUDES(listenerLock_);
  void stop() override;
  std::vector<ExplorerMsgItem*> getExplorerMsg() override EXCLUDES(ringLock_);

  // The listener windows, in the order added.
  VD_INSPECTOR std::vector<int64_t> listeners() EXCLUDES(listenerLock_) {
    locking::MutexLock guard(listenerLock_);
    return std::vector<int64_t>(listeners_.begin(), listeners_.end());
  }
  // Notifications handled so far by the thread.
  VD_INSPECTOR uint64_t handledCount() const { return handled_.load(); }

 private:
  // Acts on one notification; runs on the thread with no lock held.
  void handle(const NOTIFY_PARAM& param);
  // Queues an explorer message.
  void putExplorerMsgLocked(int code, const std::wstring& text) REQUIRES(ringLock_);
  void putExplorerMsg(int code, const std::wstring& text) EXCLUDES(ringLock_);
  void addPartUpload(const NOTIFY_PARAM& param) EXCLUDES(listenerLock_);
  // Drops every listener whose window is gone.
  void pruneListeners() EXCLUDES(listenerLock_);

  NotifyRelay* const relay_;
  locking::Mutex listenerLock_;
  std::list<int64_t> listeners_ GUARDED_BY(listenerLock_);
  std::vector<PartUploadItem> partUploads_ GUARDED_BY(listenerLock_);
  locking::Mutex ringLock_;
  std::deque<ExplorerMsgItem*> explorer_ GUARDED_BY(ringLock_);
  std::atomic<uint64_t> handled_{0};
  // Declared last: it ends before the state its tasks use goes away.
  foundation::WorkerThread worker_;
};
