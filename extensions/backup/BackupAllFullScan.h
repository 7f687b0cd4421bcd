// The full walk of one volume: records every folder and file that the backup
// selection covers in the volume's database, keyed by file id. The change
// journal's position is stored before the walk so that the next run can read
// the changes from there; an interrupted walk resumes from the folders it had
// not finished. A writer thread stores the nodes in batches while the walk
// goes on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "extensions/VDExtensionsExport.h"
#include "extensions/backup/BackupAllNodes.h"
#include "extensions/backup/BackupListingAhead.h"
#include "extensions/backup/BackupThread.h"
#include "foundation/ThreadAnnotations.h"

class UserContext;
class BackupAllDbMgr;
class SysConfigureMgr;
class BackupAllFilterMgr;
class BackupAllLocalDb;
class BackupAllTaskDb;

class BackupAllLocalDbImpl;
class BackupAllStoredFiles;
class BackupStoredFilesAhead;

namespace platform {
class ChangeJournalWalkFeed;
struct DirectoryEntry;
class FolderFileIds;
class KnownFileIds;
}

// Called with a folder's path on the thread that lists the folder (the
// walk's, or one listing ahead of it) before it lists it (every folder below
// the first level of a selected one), until reset with an empty one: a test
// holds the walk there. No call is made while none is set.
using BackupWalkFolderHook = std::function<void(const std::wstring& path)>;
VDEXTENSIONS_API void setBackupWalkFolderHookForTests(BackupWalkFolderHook hook);
// The same, called once a folder's listing was read to its end.
VDEXTENSIONS_API void setBackupWalkFolderReadHookForTests(BackupWalkFolderHook hook);

// The slot order is fixed: never insert an operation in between.
class VDEXTENSIONS_API BackupAllFullScan {
 public:
  virtual ~BackupAllFullScan();

  // 1: walks `volume` ("C:"). `usn` is the volume's stored journal position
  // (0: a fresh walk; negative: resume an interrupted one) and `remoteRootId`
  // the task's remote root folder. Returns when the walk and every write are
  // done, or the calling thread was interrupted. True when the walk's end is
  // recorded (the volume stored as scanned); false when a write of the walk
  // failed (a stopped database among others): the volume then keeps the
  // position of the walk's start, and the next walk resumes it.
  virtual bool backupDisk(const std::wstring& volume, int64_t* usn, int64_t* remoteRootId) = 0;

  // A new walk for the context, owned by the caller; one per volume walk.
  static BackupAllFullScan* create(UserContext* context);
};

class VDEXTENSIONS_API BackupAllFullScanImpl : public BackupAllFullScan {
 public:
  // The databases are those of `dbs`; `onStored` (may be null) runs on the
  // writer after each batch of nodes it stored.
  BackupAllFullScanImpl(UserContext* context, BackupAllDbMgr& dbs, std::function<void()> onStored = nullptr);
  // Interrupts and joins the writer thread (which then skips its closing
  // steps) and deletes the filter.
  ~BackupAllFullScanImpl() override;
  BackupAllFullScanImpl(const BackupAllFullScanImpl&) = delete;
  BackupAllFullScanImpl& operator=(const BackupAllFullScanImpl&) = delete;

  bool backupDisk(const std::wstring& volume, int64_t* usn, int64_t* remoteRootId) override;

  // The rows of the writer's next batch (one commit) once `stored` rows are
  // stored; `fresh`: a first walk, into a table without the tree's rows.
  static size_t batchRowsAfter(size_t stored, bool fresh);
  // The pending nodes above which the walk waits for the writer, while the
  // writer's batches are `batchRows` rows.
  static size_t backPressure(size_t batchRows);

 private:
  // The writer thread: stores the pending nodes in batches, then closes the
  // walk (unseen rows deleted, the position made positive).
  void writeDbAsync();
  // The rows a later walk did not meet are deleted only when their files
  // are gone from the selection. One whose file or folder is still in it
  // under the same id was moved while the walk ran, out of a place the walk
  // had yet to list into one it had listed already: it keeps its row and its
  // server object (deleted, it would come back as a new one and go up anew,
  // its old server object deleted). The journal since the walk began tells
  // which those are: the recorder takes every change before it is asked
  // (the id index it fills lags behind it), and a change inside the walked
  // folders since the walk began is in it, unless it lost some (then the id
  // index is all there is, and the run walks again).
  //
  // Walk thread, once every selected folder was listed: reads the journal
  // since the walk began. A folder with a row that the walk did not meet,
  // placed by the journal in a folder it walked, is walked there now, with
  // what it holds; one placed elsewhere, or not found, keeps its rows as a
  // folder the walk could not list (the journal puts or deletes it, and a
  // walk lists it). The files the journal places are kept by the writer.
  void takeInMovedMeanwhile();
  // Writer thread, before the rows the walk did not meet are deleted: keeps
  // the file rows of files the journal placed since the walk began; when
  // the journal lost changes, those the id index finds on the volume (the
  // same id at a path, the same size and time).
  int keepFilesMovedMeanwhile();
  // Takes in the folder `id` that the walk did not meet: walked where it is
  // now when `inWalkedFolder` (the journal placed it in a folder the walk
  // walked) and the folder there is one the walk goes into; otherwise kept
  // as a folder the walk could not list. Nothing when its row is not one
  // this walk would delete.
  void takeInFolder(int64_t id, bool inWalkedFolder);
  // Whether this walk listed the folder `folderId` (a folder it went into,
  // or the volume's root it listed). Walk thread.
  bool listedByWalk(int64_t folderId) const;
  // Lists the volume's root, opening each entry.
  void listFromRoot(const BATaskNode& root);
  // Lists one folder in batches and walks its sub-folders depth first;
  // `ticket` is the folder's among those listed ahead (0: none). False when
  // the folder could not be listed (the failure is recorded).
  bool listLocal(const BATaskNode& folder, uint64_t ticket = 0);
  // Reads the folder `id` at `path` into `entries` a batch at a time, each
  // batch given to `batch`: the test hook first, then the folder's watch and
  // the hand-over of each batch to the journal recorder (when it is fed).
  // Any thread.
  BackupListingAhead::End readFolder(int64_t id, const std::wstring& path, const platform::KnownFileIds* known,
                                     std::vector<platform::DirectoryEntry>& entries,
                                     const BackupListingAhead::Batch& batch);
  // Whether the walk goes into the entry `entry` of `parent` (its full path
  // `path`): a folder of the volume's file system, not a link, not one a
  // resumed walk finished, not excluded.
  bool walksInto(const BATaskNode& parent, const std::wstring& path, const platform::DirectoryEntry& entry);
  // Handles one entry of a listed folder; `path` is its full path, `ids`
  // remembers the file ids of the folder's entries; `walk` is walksInto's
  // answer for a folder, `ticket` that of a sub-folder listed ahead (0:
  // none).
  void addChild(const BATaskNode& parent, const std::wstring& path, platform::FolderFileIds& ids,
                std::list<BATaskNode>& files, const platform::DirectoryEntry& entry, bool walk, uint64_t ticket);
  // Appends a folder to the pending list and its id to the pending set,
  // unless the id is already pending; false when it was.
  bool addPendingFolder(const BATaskNode& folder);
  // Moves `files` to the end of the pending list and ends the folder's listing.
  void finishFolder(int64_t folderId, std::list<BATaskNode>& files);
  // Records that a folder could not be listed (written once its row is) and
  // ends its listing.
  void recordFailure(const BATaskNode& folder, int error);
  // Waits while the writer is behind by more than the back-pressure limit.
  void waitForWriter();
  // Waits until the writer has marked the stored rows unseen (a fresh walk).
  void waitForMark();
  bool isBackupDisable(const std::wstring& path);
  bool isBackupDisableAttr(uint32_t attributes);

  UserContext* context_;
  BackupAllDbMgr& dbs_;
  SysConfigureMgr* const sys_;  // the context's, which outlives this object
  const std::function<void()> onStored_;
  BackupAllFilterMgr* filter_;
  BackupAllTaskDb* taskDb_ = nullptr;
  BackupAllLocalDb* localDb_ = nullptr;
  std::wstring volume_;
  std::set<int64_t> pendingFolders_ GUARDED_BY(mutex_);
  std::set<int64_t> finishedFolders_;   // the walk's thread only
  // Every folder this walk went into; the walk's thread only. A folder met
  // again (moved ahead of the walk) is not stored or listed twice: its row
  // and its content are those of its first meeting, and its move is in the
  // journal since the walk began.
  std::unordered_set<int64_t> walkedFolders_;
  std::set<int64_t> selectedFolders_;   // pending selected folders whose row is not written yet; the walk's thread only
  // The journal's position when the walk began (the walk resumed: when the
  // walk it goes on with began), and whether the walk listed the volume's
  // root (its files too unless excluded).
  int64_t walkStartUsn_ = 0;
  bool rootListed_ = false;
  bool rootExcluded_ = false;
  // The files the journal places since the walk began (takeInMovedMeanwhile),
  // handed to the writer; null when the journal could not tell.
  std::unique_ptr<std::unordered_set<int64_t>> placedFiles_ GUARDED_BY(mutex_);
  std::list<BATaskNode> pendingNodes_ GUARDED_BY(mutex_);
  size_t pendingCount_ GUARDED_BY(mutex_) = 0;  // size of pendingNodes_, kept beside it
  // The writer stores a batch once more nodes than this are pending; it
  // grows with the rows the walk has stored (see writeDbAsync).
  size_t batchRows_ GUARDED_BY(mutex_) = 0;
  std::list<BATaskNode> failedFolders_ GUARDED_BY(mutex_);  // folders that could not be listed
  // Nodes the writer stored, handed back for the walk's next files (their
  // names keep their memory): a walk allocates no node for each file.
  std::list<BATaskNode> spareNodes_ GUARDED_BY(mutex_);
  // Those the walk's thread took from spareNodes_ and has not used yet.
  std::list<BATaskNode> freeNodes_;
  uint64_t rootSerial_ = 0;             // device of the volume's root
  // The listed entries, one list for each depth of the walk (a folder's
  // sub-folders are walked while its entries are gone through), kept from
  // folder to folder so that the entries' names keep their memory. The
  // walk's thread only.
  std::vector<std::unique_ptr<std::vector<platform::DirectoryEntry>>> entriesByDepth_;
  // The volume's database as such (null when it is another kind), for the
  // walk's start and end and the rows that vouch for their files.
  BackupAllLocalDbImpl* localDbImpl_ = nullptr;
  // The stored file rows of each folder (null when no row can vouch), read
  // ahead of the walk by storedAhead_ on its own thread, and the ids they
  // vouch for in the folder being listed. The walk's thread only.
  std::unique_ptr<BackupAllStoredFiles> storedFiles_;
  std::unique_ptr<BackupStoredFilesAhead> storedAhead_;  // goes before storedFiles_
  std::unique_ptr<platform::KnownFileIds> knownIds_;
  std::vector<int64_t> subFolders_;  // those of the batch being listed
  // Lists the folders ahead of a walk that reads no stored rows (a first
  // walk, above all), each folder's watch and hand-over to the recorder
  // included; null while there is none. Set and ended by backupDisk, which
  // ends it before the feed.
  std::unique_ptr<BackupListingAhead> listingAhead_;
  // Hands each folder's listing to the volume's journal recorder when the
  // recorder starts during the walk (see ChangeJournalWalkFeed). The walk's
  // thread only.
  std::unique_ptr<platform::ChangeJournalWalkFeed> feed_;
  size_t depth_ = 0;
  // Guards the pending lists and sets, the spare nodes and the flags below; changed_ tells
  // the walk and the writer that one of them moved.
  locking::Mutex mutex_;
  std::condition_variable changed_;
  foundation::WorkerThread writer_;
  bool scanning_ GUARDED_BY(mutex_) = false;
  bool writerRunning_ GUARDED_BY(mutex_) = false;
  bool abort_ GUARDED_BY(mutex_) = false;
  bool marked_ GUARDED_BY(mutex_) = false;  // the stored rows are marked unseen (or need not be)
  // The writer recorded the walk's end: every write of the walk went through.
  bool recorded_ GUARDED_BY(mutex_) = false;
};
