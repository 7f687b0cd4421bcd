// The observer of the backup's transfers: completions, batch pre-upload
// results and progress arrive on transfer-engine threads; the bytes in flight
// go to the manager's live status record, and every result to a writer
// thread that stores them in the volume databases, one batch per drive. A
// file that changed while it was sent waits on the writer's side until it
// holds still, and a failure worth another attempt waits for the delay of
// the retries (BackupRetryPace.h), without holding up the other results. The backup manager's
// threads set the status record and the hook and stop the writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/transfer/ITransmitNotify.h"
#include "extensions/VDExtensionsExport.h"
#include "extensions/backup/BackupThread.h"

class UserContext;
class AsyncTaskMgr;
class BackupAllDbMgr;
struct BackupAllTaskInfo;

// One upload's outcome.
struct BackupUploadResult {
  std::wstring path;  // local path of the file
  std::wstring name;
  int64_t size = 0;
  bool success = false;
  int errorCode = 0;
  int64_t remoteParentId = 0;
  int64_t remoteId = 0;  // success only
  bool retry = false;     // a failure another attempt may get over
  bool replaced = false;  // no result: another row's upload replaced it in the engine
};

class VDEXTENSIONS_API BackupTransNotify : public ITransmitNotify {
 public:
  // Starts the writer thread, which stores the results in the databases of
  // `dbs`; the manager must outlive the writer (stopWriting), not this
  // object, which the transfer engine may keep after the backup went.
  BackupTransNotify(UserContext* context, BackupAllDbMgr& dbs);
  // Interrupts and joins the writer; results still queued are dropped.
  ~BackupTransNotify() override;
  BackupTransNotify(const BackupTransNotify&) = delete;
  BackupTransNotify& operator=(const BackupTransNotify&) = delete;

  int notify(ITransmit* transmit, const FILE_DIR_INFO& local, const FILE_DIR_INFO& remote) override
      EXCLUDES(queueLock_, statusLock_, mapLock_);
  int batchPreuploadNotify(const std::shared_ptr<st_AsyncTransDetailNode>& parent, const std::list<UploadUrl>& urls,
                           const std::vector<FileItem>& uploaded, const std::list<FailedInfo>& failed) override
      EXCLUDES(queueLock_, statusLock_, mapLock_);
  void notifyProgress(ITransmit* transmit, int64_t transferred, int64_t increment, int64_t sizeIncrement) override
      EXCLUDES(statusLock_, mapLock_);
  // The file at `localPath` is the one the upload is for when it is the file
  // of the row the upload's result will go to (the row of that name, with
  // its upload queued, in the folder of that server folder). Once stopped,
  // the observer that took over answers, or none (nothing to tell).
  bool ownsFileAt(const std::wstring& localPath, int64_t remoteParentId, const std::wstring& name) override
      EXCLUDES(dbUseLock_, queueLock_);
  // The upload of a row was replaced in the engine by another row's,
  // queued at the path the row's file has left: the row, still uploading,
  // is pending again (from where its file is now).
  void notifyReplaced(const std::shared_ptr<st_AsyncTransDetailNode>& row) override EXCLUDES(queueLock_);

  // Stops the writer and drops the files waiting to hold still (their rows
  // stay uploading, their failed transfers in the engine: the next run takes
  // them up). The results queued and those that arrive afterwards are held
  // for the observer that takes over (handOver): the engine delivers each
  // transfer's result once, also while the backup is stopped, and a result
  // dropped then would leave its row uploading with nothing to end it, or a
  // server object made by the upload that no row knows. Returns once no
  // database write of this observer runs.
  void stopWriting() EXCLUDES(queueLock_);
  // The backup started again with `successor` as the engine's observer: the
  // results held since stopWriting, and those this observer still receives
  // (the engine may deliver to it until the successor is registered), go to
  // `successor`'s writer.
  void handOver(const std::shared_ptr<BackupTransNotify>& successor) EXCLUDES(queueLock_);

  // The results queued and not yet taken by the writer (tests).
  size_t queued() EXCLUDES(queueLock_);

  // Whether every result delivered so far is stored (none queued, being
  // written or waiting for its file to hold still): a row still marked
  // uploading then waits for a transfer the engine still holds.
  bool allStored() const;

  // The failed uploads waiting for their file to hold still or for their
  // next attempt (tests).
  size_t waitingStill() const;

  // The live status record the bytes in flight and the file being uploaded
  // go to; null (the start) counts nothing. The backup manager sets its own
  // record while it lives; a clear returns once no report touches the old
  // record.
  void setStatusRecord(BackupAllTaskInfo* info) EXCLUDES(statusLock_);

  // Calls `hook` on the writer after each batch of results it stored (the
  // uploader waits for its uploads in flight to drop); null clears it. A
  // clear returns once no call of the old hook runs.
  void setWrittenHook(std::function<void()> hook) EXCLUDES(hookLock_);

 private:
  // A result for the writer. One of a file that changed while it was read
  // waits (parked) until the file held still, then is written with the
  // state the file settled in; a failure worth another attempt waits
  // (parked) until its attempt is due.
  struct Entry {
    BackupUploadResult result;
    bool released = false;  // its wait is over
    uint64_t retryAt = 0;   // clock tick its next attempt is due at; 0: it waits for its file to hold still
    bool readable = false;  // the file could be read until then
    uint64_t size = 0;      // the state last read
    int64_t changeTime = 0;
    int64_t lastWriteTime = 0;
    uint64_t since = 0;       // clock tick of the parking
    uint64_t stillSince = 0;  // clock tick since which the state held
  };

  void writeDbAsync() EXCLUDES(queueLock_, hookLock_);
  // Writes `entries`; returns how many of them it parked.
  size_t writeResults(std::list<Entry>& entries);
  // Parks the changed file of `entry` when it can be read (false: nothing to
  // wait for, its wait is over).
  bool park(Entry& entry);
  // Parks a failure worth another attempt until the delay of the file's
  // failures in a row passed (BackupRetryPace.h),
  // when the file has an attempt left (false: queued again or failed now).
  bool parkForRetry(Entry& entry);
  // Parks the changed file of `entry`, released once it held still, until
  // the delay of its failures in a row passed, when it failed again in the
  // state its last attempt read (false: a new state, or none to wait for).
  bool parkRepeat(Entry& entry);
  // Looks at the parked results and moves those that held still, passed the
  // bound, cannot be read any more or whose attempt is due to `released`.
  void releaseParked(std::list<Entry>& released);
  // Drops a parked result of `path`: a newer result of the file replaces it.
  void dropParked(const std::wstring& path);
  void enqueue(BackupUploadResult result) EXCLUDES(queueLock_);
  // Whether a failed upload of `path` goes back to the queue of the run
  // (writer thread only); counts the attempt. A file that changed while it
  // was read comes here once it held still (`settled`, released from
  // parking); its attempts count per settled state of the file.
  bool takeAgain(const std::wstring& path, const Entry* settled);

  UserContext* context_;
  BackupAllDbMgr& dbs_;
  AsyncTaskMgr* const transfers_;  // the context's, which outlives the writer
  // The failures worth another attempt, how many a file gets in a row, and
  // the time between a failure and the next attempt.
  const std::vector<int> retryCodes_;
  const int retryTimes_;
  const uint32_t retryIntervalMs_;
  // The attempts of a file in a row, and the state (size, change time) of
  // the file when the last one was queued.
  struct Attempts {
    int count = 0;
    uint64_t size = 0;
    int64_t changeTime = 0;
  };
  std::map<std::wstring, Attempts> retries_;  // writer thread only: by local path
  // The failed uploads waiting for their file to hold still or for their
  // next attempt, in the order they came: the writer's alone (stopWriting clears it once the writer is
  // joined). Their results count as not stored yet.
  std::list<Entry> parked_;
  std::atomic<size_t> parkedCount_{0};  // parked_.size(), for other threads
  foundation::WorkerThread writer_;
  // The results for the writer: engine threads queue, the writer takes.
  locking::Mutex queueLock_;
  std::list<BackupUploadResult> queue_ GUARDED_BY(queueLock_);
  bool closed_ GUARDED_BY(queueLock_) = false;
  // Once closed: the results held for the observer that takes over, and it.
  std::list<BackupUploadResult> held_ GUARDED_BY(queueLock_);
  std::shared_ptr<BackupTransNotify> successor_ GUARDED_BY(queueLock_);
  // Results queued and results stored (or dropped by stopWriting), so far.
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> stored_{0};
  // The bytes in flight by local path; taken inside statusLock_.
  locking::Mutex mapLock_;
  std::map<std::wstring, int64_t> inFlight_ GUARDED_BY(mapLock_);
  // Held while a report touches the status record, so that a clear waits
  // for the reports under way.
  locking::Mutex statusLock_;
  BackupAllTaskInfo* status_ GUARDED_BY(statusLock_) = nullptr;
  // Held while an upload's question reads a database, so that stopWriting
  // returns once none does (the manager may go then).
  locking::Mutex dbUseLock_;
  bool dbsGone_ GUARDED_BY(dbUseLock_) = false;
  locking::Mutex hookLock_;  // held while the hook runs
  std::function<void()> writtenHook_ GUARDED_BY(hookLock_);
};
