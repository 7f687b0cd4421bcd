#pragma once
// The notification manager: notifications posted to one worker thread and
// handled there in order, the explorer messages for the shell-integration clients, the
// listener windows and the uploads in parts that stopped on the server.
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <vector>

#include "common/context/Inspect.h"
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
  void addNotify(int64_t window) override;
  void removeNotify(int64_t window) override;
  int getPartUploads(std::vector<PartUploadItem>& items) override;
  void removePartUpload(std::wstring uploadAddress, bool all) override;
  void stop() override;
  std::vector<ExplorerMsgItem*> getExplorerMsg() override;

  // The listener windows, in the order added.
  VD_INSPECTOR std::vector<int64_t> listeners() {
    std::lock_guard<std::mutex> guard(listenerLock_);
    return std::vector<int64_t>(listeners_.begin(), listeners_.end());
  }
  // Notifications handled so far by the thread.
  VD_INSPECTOR uint64_t handledCount() const { return handled_.load(); }

 private:
  // Acts on one notification; runs on the thread with no lock held.
  void handle(const NOTIFY_PARAM& param);
  // Queues an explorer message; the caller holds ringLock_.
  void putExplorerMsgLocked(int code, const std::wstring& text);
  void putExplorerMsg(int code, const std::wstring& text);
  void addPartUpload(const NOTIFY_PARAM& param);
  // Drops every listener whose window is gone.
  void pruneListeners();

  NotifyRelay* const relay_;
  std::mutex listenerLock_;
  std::list<int64_t> listeners_;
  std::vector<PartUploadItem> partUploads_;  // guarded by listenerLock_
  std::mutex ringLock_;
  std::deque<ExplorerMsgItem*> explorer_;
  std::atomic<uint64_t> handled_{0};
  // Declared last: it ends before the state its tasks use goes away.
  foundation::WorkerThread worker_;
};
