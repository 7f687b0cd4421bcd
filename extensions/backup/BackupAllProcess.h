// The uploader of a backup run: one thread that walks the volume databases,
// takes every node with work pending and hands it to the node execution,
// which creates folders, renames, moves and queues the uploads into the
// backup's transfer group. The backup manager's threads start and stop it;
// scans, the journal reader and the result writer wake it from theirs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "extensions/VDExtensionsExport.h"
#include "extensions/backup/BackupAllNodes.h"
#include "extensions/backup/BackupRetryPace.h"
#include "extensions/backup/BackupThread.h"
#include "foundation/ThreadAnnotations.h"

class BackupAllMgr;
class UserContext;
class AsyncTaskMgr;
class BackupAllDbMgr;
class BackupAllLocalDb;
class BackupAllLocalFile;
class BackupAllLocalFileImpl;
class BackupAllTaskDb;
class BackupAllTransTask;

// The slot order is fixed: never insert an operation in between.
class VDEXTENSIONS_API BackupAllProcess {
 public:
  virtual ~BackupAllProcess();

  // 1: interrupts the running thread; unless `noWait`, waits for it. 0.
  virtual int stop(bool noWait) = 0;
  // 2: starts the thread unless one runs (an interrupted one is joined
  // first); with `retryFailed` the failed uploads are tried again. 0.
  virtual int start(bool retryFailed) = 0;
  // 3: the next thread opens the backup's transfer group again first.
  virtual void requestGroupStart() = 0;

  // A new uploader for the context, owned by the caller.
  static BackupAllProcess* create(UserContext* context);
};

class VDEXTENSIONS_API BackupAllProcessImpl : public BackupAllProcess {
 public:
  // Uploads go through `uploads` (kept by the caller; null: the node
  // execution makes its own). `owner` is the backup manager that made this
  // uploader (not owned; it outlives it), whose status ends the passes; an
  // uploader made on its own through the interface has none (null) and
  // makes one pass per start.
  BackupAllProcessImpl(UserContext* context, BackupAllDbMgr& dbs, BackupAllTransTask* uploads, BackupAllMgr* owner);
  ~BackupAllProcessImpl() override;
  BackupAllProcessImpl(const BackupAllProcessImpl&) = delete;
  BackupAllProcessImpl& operator=(const BackupAllProcessImpl&) = delete;

  int stop(bool noWait) override;
  int start(bool retryFailed) override EXCLUDES(startLock_);
  void requestGroupStart() override;

  // Ends the thread's current wait, and the next one when none is going on:
  // a changed selection was applied, nodes or upload results were stored, or
  // the run no longer runs. Callable from any thread.
  void wake() {
    ++changes_;
    backupthread::endWait(thread_);
  }
  // As wake(), when a walk or the journal stored nodes: a node that made no
  // progress may make some now (its path or folder was stored anew), so the
  // passes without progress are counted again from here.
  void scanStored() {
    ++stored_;
    wake();
  }

  // True while a thread was started and has not finished.
  bool isRunning() const { return running_.load(); }
  // The passes over the volumes begun and ended so far (a pass settles the
  // name clashes first, then hands out every node with work).
  uint64_t passesBegun() const { return passesBegun_.load(); }
  uint64_t passesEnded() const { return passesEnded_.load(); }
  // Runs `decide` between two passes: none is going on, and none begins,
  // while it runs. A pass gives rows their work back (a name clash it
  // settled sends its file again): the run's end decides there what is left
  // and what failed, so that a row given work after its last look is never
  // failed with no attempt made. Returns what `decide` returns. Callable
  // from any thread but the uploader's.
  bool betweenPasses(const std::function<bool()>& decide) EXCLUDES(passLock_);
  // A run begins: the name clashes of files are tried again in it (see
  // BackupAllLocalFileImpl::beginRun).
  void beginRun();
  // True when the uploader would still try the file's name clash in this run.
  bool clashOpen(int64_t localId);
  // `hook` is called when a node's folder was not found here at the path
  // its row gives (see BackupAllLocalFileImpl::setStalePathHook). Set before
  // the first start.
  void setStalePathHook(std::function<void()> hook);

  // A node handed back because its folder is missing here (renamed or moved
  // since its upload was queued) waits for the journal to be read, which
  // gives the folder its path; the uploader asks through `ask` (called on
  // its thread; set before the first start) and counts its asks.
  void setJournalAsk(std::function<void()> ask) { askJournal_ = std::move(ask); }
  uint64_t journalAsks() const { return journalAsks_.load(); }
  // A read of the journal that started once `asks` asks were made has ended.
  void journalRead(uint64_t asks) {
    journalRead_ = asks;
    wake();
  }
  // The nodes whose work failed for a reason another attempt may get over
  // (a code of RetryTaskErrorCodes) and that wait for that attempt, due
  // once the delay of their failures passed (see BackupRetryPace.h), and
  // the name clashes whose next try waits so: work left in the run, which
  // does not end before. Callable from any thread.
  // None once the thread ended: a stopped uploader tries nothing more.
  size_t retriesWaiting() const;
  // Once the engine holds no transfer of the group and every result it
  // delivered is stored, no late result comes for an upload taken back from
  // its row: the server files such uploads made are settled (see
  // BackupAllLocalFile::settleTakenBack). True when a row took work. Runs on
  // the uploader's thread at the start of a pass, and at the run's end
  // between passes (in betweenPasses' `decide`).
  bool settleTakenBack();

 private:
  void processDiff(bool retryFailed) EXCLUDES(startLock_, passLock_);
  // True when `node` (handed back: its folder is missing here) is to wait
  // for a read of the journal; asks for one when it has not yet.
  bool waitsForJournal(BackupAllLocalDb* db, BATaskNode& node);
  // After a pass of a running run that handed out `handed` nodes: rows
  // marked uploading whose transfer the engine no longer holds are pending
  // again (true when any was). See the definition.
  bool requeueLostUploads(const std::map<std::wstring, int64_t>& volumes, int handed);
  // Rows marked uploading before this uploader's first pass were queued by
  // the service before it stopped: once the engine holds no transfer of the
  // group and every result it delivered is stored, those still uploading
  // are pending again (true when any was).
  bool pendEarlierUploads();
  // True when the engine holds no transfer of the backup group and every
  // result it delivered is stored.
  bool engineIdle();
  // After `node` of volume `volume` was handed to the node execution: a
  // failure worth another attempt, with attempts left, waits for it.
  void noteOutcome(const std::wstring& volume, BackupAllLocalDb* db, const BATaskNode& node);
  // True when a folder above `node` (of volume `volume`) waits for another
  // attempt at its work.
  bool folderAwaitsRetry(const std::wstring& volume, BackupAllLocalDb* db, const BATaskNode& node);
  // Makes the nodes of `volume` whose attempt is due pending again.
  void pendDueRetries(const std::wstring& volume, BackupAllLocalDb* db);
  // The wait until the next attempt is due, at most `longest`.
  uint32_t untilNextRetry(uint32_t longest) const;

  UserContext* context_;
  BackupAllDbMgr& dbs_;
  AsyncTaskMgr* const transfers_;  // the context's, which outlives this object
  BackupAllMgr* const owner_;      // null for an uploader made on its own: one pass
  BackupAllLocalFileImpl* localFile_;
  BackupAllTaskDb* taskDb_;
  foundation::WorkerThread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> groupStart_{true};
  // A start while the thread ran: its pass, and its retry of failed nodes.
  locking::Mutex startLock_;
  bool startAsked_ GUARDED_BY(startLock_) = false;
  std::atomic<bool> retryAsked_{false};
  std::atomic<uint64_t> changes_{0};  // the wakes so far
  std::atomic<uint64_t> stored_{0};   // the scan's stores so far
  std::atomic<uint64_t> passesBegun_{0};
  std::atomic<uint64_t> passesEnded_{0};
  // Held by a pass from its beginning to its end.
  locking::Mutex passLock_;
  // The tries of a node that made no progress, counted at the pace of the
  // retries (see BackupRetryPace.h): passes and journal reads may follow
  // each other within a moment, and a node whose lack of progress passes
  // (an engine busy for a while, a folder whose new path the journal gives
  // a little later) would fail after tries that all met the same moment.
  using Tries = BackupRetryPace;
  // Counts a try of `tries` when the delay of the tries counted so far
  // passed (or none was counted); true when it counted.
  bool countTry(Tries& tries) const;
  // Of the process thread alone: the passes in which each node made no
  // progress, since the thread started.
  std::map<int64_t, Tries> stuckPasses_;
  std::function<void()> askJournal_;
  std::atomic<uint64_t> journalAsks_{0};
  std::atomic<uint64_t> journalRead_{0};
  // Of the process thread alone: for each node whose folder is missing
  // here, the ask it waits for (0 once read) and the tries after a read.
  std::map<int64_t, uint64_t> journalWait_;
  std::map<int64_t, Tries> folderMissingTries_;
  // Of the process thread alone: per volume, the rows marked uploading at
  // every look since the engine held no transfer of the group and no pass
  // handed out a node, and per row the times its transfer was found gone in
  // this thread.
  std::map<std::wstring, std::set<int64_t>> idleUploading_;
  std::map<std::wstring, uint64_t> idleSince_;  // the clock's tick of the first of those looks
  std::map<int64_t, int> lostUploads_;
  // Of the process thread alone: the rows marked uploading when this
  // uploader's first pass began, per volume, until they are settled.
  bool earlierRead_ = false;
  std::map<std::wstring, std::set<int64_t>> earlierUploads_;
  // Of the process thread alone: the nodes whose work failed with a code
  // worth another attempt, by volume and id: the failures counted (each
  // after the first was an attempt) and the clock's tick the next attempt
  // is due at (none when none waits). The attempts of a node count from its
  // first such failure to its next success, in one thread; the settings are
  // read at its start.
  std::map<std::pair<std::wstring, int64_t>, BackupRetryPace> retries_;
  std::atomic<size_t> retriesWaiting_{0};
  std::vector<int> retryCodes_;
  int retryTimes_ = 0;
  uint32_t retryIntervalMs_ = 0;
};
