// The scan stage of a backup run: one thread that brings the selection up to
// date, applies a changed selection to the volume databases and then, volume
// by volume, walks the volume (new fixed volumes and network drives) or
// reads its change journal, walking it when the journal cannot be used.
// The backup manager's threads (its run, RPC threads) start, stop and
// refresh it; the scan's own thread runs the stage.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "extensions/VDExtensionsExport.h"
#include "extensions/backup/BackupThread.h"
#include "foundation/ThreadAnnotations.h"

class BackupAllMgr;
class UserContext;
class AsyncTaskMgr;
class BackupAllDbMgr;
class BackupAllFilterMgr;
class BackupAllLocalDb;
class BackupAllTaskDb;

// The slot order is fixed: never insert an operation in between.
class VDEXTENSIONS_API BackupAllScan {
 public:
  virtual ~BackupAllScan();

  // 1: starts the scan thread unless one runs (a thread left winding down by
  // a stop without waiting is joined first). 0; -1 when no task is set up;
  // the task database's error when the task cannot be read.
  virtual int start() = 0;
  // 2: interrupts a running thread; unless `noWait`, waits for it. 0.
  virtual int stop(bool noWait) = 0;
  // 3: true from start until the thread's end.
  virtual bool isRunning() = 0;
  // 4: brings the selection's stored paths in step with the file system. 0.
  virtual int refreshFilter() = 0;

  // A new scan for the context, owned by the caller.
  static BackupAllScan* create(UserContext* context);
};

class VDEXTENSIONS_API BackupAllScanImpl : public BackupAllScan {
 public:
  // The databases are those of `dbs`. `onChange` (may be null) runs on the
  // scan's thread once a changed selection is applied and when the thread
  // ends: the owner wakes the threads that wait for either. `onStored` (may
  // be null) runs whenever the scan stored nodes (on the scan's thread or
  // the writer of a walk). `owner` (may be null) is the backup manager that
  // made this scan; its filter tells it when nothing selected is left.
  BackupAllScanImpl(UserContext* context, BackupAllDbMgr& dbs, std::function<void()> onChange,
                    std::function<void()> onStored, BackupAllMgr* owner);
  // Stops the thread and waits for it, then deletes the filter.
  ~BackupAllScanImpl() override;
  BackupAllScanImpl(const BackupAllScanImpl&) = delete;
  BackupAllScanImpl& operator=(const BackupAllScanImpl&) = delete;

  int start() override EXCLUDES(control_);
  int stop(bool noWait) override;
  bool isRunning() override;
  int refreshFilter() override;

 private:
  using VolumeMap = std::map<std::wstring, int64_t>;

  // The thread body: filter refresh and change, then the volumes.
  void startAsync(int64_t remoteRootId, bool filterChanged);
  // Walks each volume of `volumes` in name order.
  void fullScanVolumes(const VolumeMap& volumes, int64_t remoteRootId);
  // Reads the journal of each kept-up-to-date volume, walking it on failure.
  void incScanVolumes(int64_t remoteRootId);
  // Brings `volume` up to date from its journal, read from `usn`, or by a
  // walk when the journal cannot (or `walkAgain`); true when it was.
  bool journalOrWalk(const std::wstring& volume, int64_t usn, bool walkAgain, int64_t remoteRootId);
  // After a walk (`brought`: it ended) that could not list folders renamed
  // or moved while it ran, reads the journal since it began and walks again,
  // a bounded number of times; whether the volume was brought up to date.
  bool takeInUnlisted(const std::wstring& volume, BackupAllLocalDb* db, bool brought, int64_t remoteRootId);
  // Moves the volumes whose drive type is `driveType` from `from` to `to`.
  static void takeVolumesOfType(VolumeMap& from, VolumeMap& to, unsigned driveType);

  UserContext* context_;
  BackupAllDbMgr& dbs_;
  AsyncTaskMgr* const transfers_;  // the context's, which outlives this object
  BackupAllTaskDb* taskDb_;
  BackupAllFilterMgr* filter_;
  foundation::WorkerThread thread_;
  // Guards no member (the flags below are atomic): it serialises two starts.
  // Never held by a stop, which the thread itself may call.
  locking::Mutex control_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopPending_{false};
  const std::function<void()> onChange_;
  const std::function<void()> onStored_;
};
