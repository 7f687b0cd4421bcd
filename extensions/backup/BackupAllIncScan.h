// The incremental update of one volume from its change journal: the changes
// since the stored position, reduced to the newest state of each entry and
// ordered parents first, are added to, updated in or deleted from the
// volume's database (with their queued uploads). The new position is stored
// only when all of that succeeded; any failure makes the caller walk the
// volume instead.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <string>

#include "extensions/VDExtensionsExport.h"
#include "extensions/backup/BackupAllNodes.h"

class SysConfigureMgr;
class UserContext;
class AsyncTaskMgr;
class BackupAllDbMgr;
class BackupAllLocalDb;
class BackupAllTaskDb;

// The slot order is fixed: never insert an operation in between.
class VDEXTENSIONS_API BackupAllIncScan {
 public:
  virtual ~BackupAllIncScan();

  // 1: updates the database of `volume` ("C:") from the journal records
  // after *usn and stores the journal's next position. 0; otherwise the
  // failure (the journal's, the update's, or -1).
  virtual int incBackup(const std::wstring& volume, int64_t* usn) = 0;

  // A new update for the context, owned by the caller; one per volume.
  static BackupAllIncScan* create(UserContext* context);
};

class VDEXTENSIONS_API BackupAllIncScanImpl : public BackupAllIncScan {
 public:
  // The databases are those of `dbs`; `onStored` (may be null) runs after
  // each batch of changes it stored.
  BackupAllIncScanImpl(UserContext* context, BackupAllDbMgr& dbs, std::function<void()> onStored = nullptr);
  ~BackupAllIncScanImpl() override;
  BackupAllIncScanImpl(const BackupAllIncScanImpl&) = delete;
  BackupAllIncScanImpl& operator=(const BackupAllIncScanImpl&) = delete;

  int incBackup(const std::wstring& volume, int64_t* usn) override;

  // The journal reader's callback: applies the changes read. 0 or the
  // first failure.
  int addIncNodes(std::list<BATaskBaseNode>& nodes, std::set<int64_t>& createdFolders);
  // Adds or updates one changed node (its path a full path for a folder,
  // the name for a file). `unread`: the file could not be read where it was
  // looked for; its row keeps its size and times and its content is sent
  // again. 0 or the database's failure; -1 for a folder that came in from
  // outside the backed-up folders.
  // A row that another writer changes at each of kRecordAttempts reads
  // fails the batch.
  int updateLocal(BATaskBaseNode& node, const std::set<int64_t>& createdFolders, bool unread = false);
  static constexpr int kRecordAttempts = 64;

  // Orders `nodes` parents first: a node comes after the node of its parent
  // when both are in the list. Passes end when one moves nothing (a
  // self-parented node or a cycle); the rest follow in list order. Each pass
  // is an interruption point.
  static void sortParentsFirst(std::list<BATaskBaseNode>& nodes, std::list<BATaskBaseNode>& ordered);

 private:
  // One read of the row, the judgement and the write: kBackupRowChanged when
  // the row changed in between.
  int recordLocal(BATaskBaseNode& node, const std::set<int64_t>& createdFolders, bool unread);

  UserContext* context_;
  BackupAllDbMgr& dbs_;
  AsyncTaskMgr* const transfers_;  // the context's, which outlives this object
  SysConfigureMgr* const sys_;     // the context's, which outlives this object
  const std::function<void()> onStored_;
  BackupAllLocalDb* localDb_ = nullptr;
  BackupAllTaskDb* taskDb_ = nullptr;
  std::wstring volume_;
};
