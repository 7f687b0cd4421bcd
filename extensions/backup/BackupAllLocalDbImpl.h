// The per-volume database over one SQLite connection, with cached counters
// that spare a count over the whole table on every progress poll.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "extensions/VDExtensionsExport.h"
#include "extensions/backup/BackupAllLocalDb.h"
#include "extensions/backup/BackupSql.h"
#include "foundation/CppSQLite3.h"
#include "foundation/SqlBoundary.h"
#include "foundation/ThreadAnnotations.h"

namespace platform {
class KnownFileIds;
}

// The file rows of a volume database that vouch for their files' ids, read
// folder by folder on a read-only connection of their own (a walk's thread
// reads them ahead of the walk while its writer writes on the database's
// connection).
// See BackupAllLocalDbImpl::openStoredFiles for the rule.
class VDEXTENSIONS_API BackupAllStoredFiles {
 public:
  BackupAllStoredFiles(const std::wstring& path, int64_t trustedBefore, uint64_t volumeSerial);
  ~BackupAllStoredFiles();
  BackupAllStoredFiles(const BackupAllStoredFiles&) = delete;
  BackupAllStoredFiles& operator=(const BackupAllStoredFiles&) = delete;

  // Replaces `known` with the rows below the folder `folderId` that vouch
  // for their files; false when the folder has none or they cannot be read.
  bool read(int64_t folderId, platform::KnownFileIds& known);

 private:
  CppSQLite3DB db_;
  CppSQLite3Statement select_;
  const int64_t trustedBefore_;
  const uint64_t volumeSerial_;
  bool ready_ = false;
};

// Value of a counter that is not known; the next getTotalInfo recounts.
constexpr int kBackupCountUnknown = -1000000;

class VDEXTENSIONS_API BackupAllLocalDbImpl : public BackupAllLocalDb {
 public:
  // Opens (creating when missing) the database file at the Windows-form
  // `path`; `uploadPeriodMinutes` is the re-upload period of mail-store files.
  // Never fails: a database that cannot be opened fails every operation.
  // Once `stop` (null for none) is raised, the check and mend at open and
  // every later statement fail at once (see SqlStop).
  BackupAllLocalDbImpl(const std::wstring& path, int uploadPeriodMinutes, SqlStop* stop = nullptr);
  // Persists the run counters and closes the connection.
  ~BackupAllLocalDbImpl() EXCLUDES(mutex_) override;
  BackupAllLocalDbImpl(const BackupAllLocalDbImpl&) = delete;
  BackupAllLocalDbImpl& operator=(const BackupAllLocalDbImpl&) = delete;

  int addRootNode(const BATaskNode& node) EXCLUDES(mutex_) override;
  int addNode(const BATaskNode& node) EXCLUDES(mutex_) override;
  int addNodes(std::list<BATaskNode>& nodes, const std::set<int64_t>& listing) EXCLUDES(mutex_) override;
  int deleteNodes(std::list<int64_t>& ids, std::list<std::wstring>& uploading) EXCLUDES(mutex_) override;
  int setCheckNodes(const std::list<std::wstring>& folders) EXCLUDES(mutex_) override;
  int setAllCheck() EXCLUDES(mutex_) override;
  int updateNode(const BATaskNode& node) EXCLUDES(mutex_) override;
  int recordChange(const BATaskNode& node, const BATaskNode& seen, int takenBack) EXCLUDES(mutex_) override;
  int updatePath(const std::wstring& oldPath, const std::wstring& newPath) EXCLUDES(mutex_) override;
  int updatePath() EXCLUDES(mutex_) override;
  int getBrokenPoint(std::set<int64_t>& listing, std::set<int64_t>& subFolders) EXCLUDES(mutex_) override;
  int getNextNode(BATaskNode& node) EXCLUDES(mutex_) override;
  int getNodeById(const int64_t id, BATaskNode& node) EXCLUDES(mutex_) override;
  int getNodeByPath(const std::wstring& path, BATaskNode& node) EXCLUDES(mutex_) override;
  int getNodeByNode(const BATaskNode& key, BATaskNode& node) EXCLUDES(mutex_) override;
  int getExistNodes(std::map<int64_t, BAExistFile>& files, std::map<int64_t, BAExistFolder>& folders)
      EXCLUDES(mutex_) override;
  int getPathById(const int64_t id, std::wstring& path) EXCLUDES(mutex_) override;
  int64_t getRemoteIdById(const int64_t id) EXCLUDES(mutex_) override;
  int getSubNodes(const int64_t parentId, std::list<BATaskNode>& nodes, bool& onlyFiles) EXCLUDES(mutex_) override;
  int getSubFiles(const int64_t parentId, std::map<std::wstring, int64_t>& files) EXCLUDES(mutex_) override;
  int changeSubFilesOp(const int64_t parentId) EXCLUDES(mutex_) override;

  int getFailedNodes(std::list<BATaskNode>& nodes, int offset, int limit) EXCLUDES(mutex_) override;
  int updateParentError(const int64_t folderId, int error) EXCLUDES(mutex_) override;
  int updateAllFailed(int error) EXCLUDES(mutex_) override;
  int resumeError(bool toUploading) EXCLUDES(mutex_) override;
  int reUploadErrorPath() EXCLUDES(mutex_) override;
  int updateStatus(const std::map<std::wstring, int>& paths) EXCLUDES(mutex_) override;
  int getFilterUploading(std::list<std::wstring>& paths) EXCLUDES(mutex_) override;
  int getUploadingCnt() EXCLUDES(mutex_) override;
  int updateSubFilesOp(const int64_t parentId, const std::set<std::wstring>& names) EXCLUDES(mutex_) override;
  int updateExInfo(const BATaskNode& node) EXCLUDES(mutex_) override;
  int resumeUpload() EXCLUDES(mutex_) override;
  int markExist(bool mark) EXCLUDES(mutex_) override;
  int deleteMarkNodes() EXCLUDES(mutex_) override;
  int ignoreError(const int64_t id) EXCLUDES(mutex_) override;
  int64_t getRowId(const int64_t parentRemoteId, const std::wstring& name, std::wstring& parentPath, bool withExcluded,
                   int64_t& fileId) EXCLUDES(mutex_) override;
  int updateUploadFailed(const std::map<int64_t, int>& failures, int64_t bytes) EXCLUDES(mutex_) override;
  int recordSettledFiles(const std::map<int64_t, BATaskBaseNode>& states) EXCLUDES(mutex_) override;
  int noteSetAside(const BackupSetAside& entry) EXCLUDES(mutex_) override;
  int getSetAside(std::list<BackupSetAside>& entries) EXCLUDES(mutex_) override;
  int forgetSetAside(const std::set<int64_t>& remoteIds) EXCLUDES(mutex_) override;
  bool isUploadOf(int64_t fileId, int64_t parentRemoteId, const std::wstring& name) EXCLUDES(mutex_) override;
  int updateUploadInfo(const std::map<int64_t, int64_t>& successes, int64_t bytes) EXCLUDES(mutex_) override;
  int getTotalInfo(BackupAllTaskInfo& info, bool refresh) EXCLUDES(mutex_) override;
  bool isFilter(const int64_t id) EXCLUDES(mutex_) override;
  int updatePstTime(const int64_t id) EXCLUDES(mutex_) override;
  bool isNeedSkip(const BATaskNode& node) EXCLUDES(mutex_) override;
  int updateScanStatus(int status) EXCLUDES(mutex_) override;
  int getScanStatus() EXCLUDES(mutex_) override;
  int resetTotalInfo() EXCLUDES(mutex_) override;
  int updateIncInfo() EXCLUDES(mutex_) override;
  int initIncInfo() EXCLUDES(mutex_) override;
  int addCheckPath(const std::list<std::wstring>& paths) EXCLUDES(mutex_) override;
  int getCheckPath(std::list<std::wstring>& paths) EXCLUDES(mutex_) override;
  int deleteCheckPath() EXCLUDES(mutex_) override;
  std::wstring getProgress(const std::wstring& folder) EXCLUDES(mutex_) override;
  int initUploadingCnt() EXCLUDES(mutex_) override;
  int pendSubFiles(const int64_t parentId, const std::set<std::wstring>& names) EXCLUDES(mutex_) override;
  int failUnfinished() EXCLUDES(mutex_) override;
  int getNextNodeExcept(BATaskNode& node, const std::set<int64_t>& skipped) EXCLUDES(mutex_) override;
  int getNodeByRemoteId(const int64_t remoteId, BATaskNode& node) EXCLUDES(mutex_) override;
  int renameAgain(const int64_t remoteId) EXCLUDES(mutex_) override;
  int getNameClashFiles(std::list<BATaskNode>& nodes, int limit) EXCLUDES(mutex_) override;
  int retryFailedNode(const int64_t localId) EXCLUDES(mutex_) override;
  int resumeFailed(const std::set<std::wstring>& failedUploads) EXCLUDES(mutex_) override;
  int moveChildrenAlong(const int64_t folderId) EXCLUDES(mutex_) override;
  int writeBack(const BATaskNode& node, int handedOpType) EXCLUDES(mutex_) override;
  int getUploadingRows(std::set<int64_t>& ids) EXCLUDES(mutex_) override;
  int pendUploadingRows(const std::set<int64_t>& ids) EXCLUDES(mutex_) override;
  int recordWalkFailure(const BATaskNode& node) EXCLUDES(mutex_) override;
  int failNode(const BATaskNode& seen, int errorCode) EXCLUDES(mutex_) override;
  bool hasUnlistedFolders() EXCLUDES(mutex_) override;
  int getTakenBack(std::list<BackupTakenBack>& notes) EXCLUDES(mutex_) override;
  int forgetTakenBack(const BackupTakenBack& note) EXCLUDES(mutex_) override;
  int getUnseenFiles(std::list<BATaskNode>& rows) EXCLUDES(mutex_) override;
  int keepUnseenFiles(const std::set<int64_t>& ids) EXCLUDES(mutex_) override;
  bool keepLateUpload(const int64_t parentRemoteId, const std::wstring& name, const int64_t remoteId,
                      int errorCode, bool takenBackOnly) EXCLUDES(mutex_) override;

  // The full walk's start and end, which decide which rows vouch for their
  // files' ids. A fresh walk (not one resumed) notes its start, the time of
  // the system's clock before it lists anything, and the device of the
  // volume's root; the end of a walk that went through keeps that start as
  // L, the start of the last full walk that ended. A change of the
  // selection forgets both (rows outside it are kept without being met, and
  // may come back in).
  // The start also forgets the folders an earlier walk left listed (its
  // broken point), before the walk's position is stored as one to resume.
  int noteWalkStart(int64_t startFileTime, uint64_t volumeSerial) EXCLUDES(mutex_);
  int noteWalkEnd() EXCLUDES(mutex_);
  // True while the running walk started on a table without rows below the
  // roots (markExist found none to mark): every row it writes is new.
  bool walkIsFresh() EXCLUDES(mutex_);
  // Told by such a walk's writer after each batch, with the rows stored so
  // far: the page cache grows to keep the index by file id in it.
  void walkStored(size_t rows) EXCLUDES(mutex_);
  // The reader of the rows that vouch for their files in a walk of the
  // volume whose root is on `volumeSerial`; null when none can (no walk
  // ended yet, another device, no file rows: a first walk has nothing to
  // read and drops the index by parent until its end).
  //
  // The rule: a file row holds the id and the change time T read from the
  // file when the row was last confirmed, at a time W no earlier than L
  // (that walk met every row it kept, and the scans since confirmed theirs
  // later). A file given the row's inode number after the row's file was
  // removed was born after W, and a change time is never before the birth
  // and cannot be set back. So an entry below the row's folder with the
  // row's inode number and exactly its change time, where T is more than a
  // second before L (a margin far above the file system's clock tick), is
  // the row's file, and its id is the row's. Rows outside the selection are
  // not read (they are kept without being met).
  std::unique_ptr<BackupAllStoredFiles> openStoredFiles(uint64_t volumeSerial) EXCLUDES(mutex_);

  // A copy of the cached counters.
  struct Counters {
    int uploadingCnt;
    int64_t totalSize;
    int totalCnt;
    int64_t leftSize;
    int leftCnt;
    int failedCnt;
    int64_t curSize;
    int curCnt;
    int scanStatus;
  };
  Counters counters() const;

  // The category of the normal-path log lines ("BackupAllLocalDb_C").
  const std::string& logCategory() const { return logCategory_; }

 private:
  // The boundary of every operation on the connection, the one place of its
  // lock and of its handler: takes mutex_, runs `body` and returns what it
  // returns; the wrapper's exception is logged under the operation's name
  // and line ("BackupAllLocalDbImpl::<operation>", category
  // "BackupAllLocalDb") and gives `failure` (-9300 for run). Any transaction
  // of the body has rolled back by then. Other exceptions are faults and
  // pass on. (Defined in BackupAllLocalDbInternal.h.)
  template <typename Result>
  Result runOr(Result failure, const sqlboundary::Body<Result>& body, const char* operation = __builtin_FUNCTION(),
               int line = __builtin_LINE()) EXCLUDES(mutex_);
  int run(const std::function<int()>& body, const char* operation = __builtin_FUNCTION(), int line = __builtin_LINE())
      EXCLUDES(mutex_);
  // Runs one changing statement through the boundary; 0, or -9300.
  int write(const std::string& sql, const backupsql::SqlArgs& args, const char* operation = __builtin_FUNCTION(),
            int line = __builtin_LINE()) EXCLUDES(mutex_);
  // Hands each row of the query to `read` through the boundary; 0, or -9300.
  int readInto(const std::string& sql, const backupsql::SqlArgs& args,
               const std::function<void(backupsql::SqlRows&)>& read, const char* operation = __builtin_FUNCTION(),
               int line = __builtin_LINE()) EXCLUDES(mutex_);

  void createTable(const std::wstring& path) REQUIRES(mutex_);
  // Gives every id stored in the earlier form (the sequence part above the
  // inode number) the current form of the same id, in every table at once:
  // a pure rewrite, no file is looked at. A database that holds no such id
  // is left alone.
  void rekeyEarlierFormIds() REQUIRES(mutex_);
  // Gives the rows whose id is a bare inode number (stored before ids had a
  // sequence part) the id their file has now, in the rows that name them as
  // parent and in the side tables too; a row whose path no longer holds that
  // inode keeps its id (the next walk finds it gone).
  void rekeyBareIds() REQUIRES(mutex_);
  int loadIncInfo() EXCLUDES(mutex_);
  int initTotalInfo() EXCLUDES(mutex_);
  // One step of the descendant walk: the children of the folders in `ids`
  // are appended to `idText`; the folders among them replace `ids`.
  void getChildren(std::list<int64_t>& ids, std::string& idText) REQUIRES(mutex_);
  // Collects the ids of `start` and all their descendants, breadth first.
  std::string collectDescendants(const std::list<int64_t>& start) REQUIRES(mutex_);
  bool setOpType(const BATaskNode& stored, BATaskNode& scanned) REQUIRES(mutex_);
  bool isNeedSkipNoLock(const BATaskNode& node) REQUIRES(mutex_);
  int updatePathNoLock(const std::wstring& oldPath, const std::wstring& newPath) REQUIRES(mutex_);
  // The next node to back up, not one of `skipped` (none when empty).
  int getNextNodeNoLock(BATaskNode& node, const std::set<int64_t>& skipped) REQUIRES(mutex_);
  // The walk's and the journal's change of a node's row (`sql` with `args`),
  // with its folder's sub-folders repathed when its path changed.
  // The journal's change (`takeBackBelow`) also takes back the uploads of
  // the files below a folder that took another path. `written`, when given,
  // runs in the same transaction once `sql` changed a row; returns the rows
  // `sql` changed, or a negative failure.
  int changeNode(const BATaskNode& node, const char* sql, const backupsql::SqlArgs& args, const char* operation,
                 bool takeBackBelow = false, const std::function<void()>& written = nullptr) EXCLUDES(mutex_);
  // Gives the folders below `folderId` the paths that follow from `path`
  // and their own names, by id; within the caller's transaction. Returns
  // the folders of the tree, `folderId` among them.
  std::set<int64_t> repathTreeNoLock(int64_t folderId, const std::wstring& path) REQUIRES(mutex_);
  // Takes back the uploads of the files right in `folders` (pending again,
  // each noted for its late result); returns how many.
  int takeBackUploadsInNoLock(const std::set<int64_t>& folders) REQUIRES(mutex_);
  // Notes that the upload of the file `name` in `folderId` was taken back
  // from row `localId` (one note per folder and name).
  void noteTakenBackNoLock(int64_t folderId, const std::wstring& name, int64_t localId) REQUIRES(mutex_);
  // Runs `sql` once for each id (its one bound value), all in one
  // transaction; 0, or -9300.
  int forEachId(const char* sql, const std::set<int64_t>& ids) EXCLUDES(mutex_);
  // Runs one changing statement and logs it with the rows it changed.
  int modify(const std::string& function, const std::string& sql, const backupsql::SqlArgs& args) REQUIRES(mutex_);
  // Inserts a node with the seven scanned columns (and, when given, the
  // remote id) and counts it as a new node of the run.
  void insertScanned(const BATaskNode& node, const int64_t* remoteId) REQUIRES(mutex_);
  void countNew(const BATaskNode& node);
  // Moves the live counters for a row the uploader wrote back: done or
  // failed leaves the count of rows left, one whose folder is missing stays
  // (it is taken again after a journal read).
  void countWritten(const BATaskNode& node, bool nowUploading);
  // A walk into a table without rows below the volume roots adds every row
  // new: the look-ups by parent, server id and path are left without their
  // indexes until the walk ends, which then builds each index once instead of
  // inserting into it row by row (the path index takes the names in no
  // order, a page written per row and commit). The index by file id stays.
  void deferIndexesNoLock() REQUIRES(mutex_);
  // Builds the indexes that are missing and ends a deferral.
  void ensureIndexesNoLock() REQUIRES(mutex_);

  int uploadPeriod_;
  std::wstring path_;  // the database file, set before another thread sees it
  // Every use of the connection, of its statements and of the rows read
  // through it holds this lock: the connection is opened without SQLite's
  // own mutex (which a walk's writer otherwise took at every bind, step,
  // reset and column read), so no two threads may reach it at once.
  locking::Mutex mutex_;
  CppSQLite3DB db_ GUARDED_BY(mutex_);
  std::string logCategory_;  // (set like path_)
  // Single values that readers outside the mutex may see between two
  // changes of one operation.
  std::atomic<int> uploadingCnt_;
  std::atomic<int64_t> totalSize_;
  std::atomic<int> totalCnt_;
  std::atomic<int64_t> leftSize_;
  std::atomic<int> leftCnt_;
  std::atomic<int> failedCnt_;
  std::atomic<int64_t> curSize_;
  std::atomic<int> curCnt_;
  std::atomic<int> scanStatus_;
  // The running walk started on a table without rows below the roots: no
  // row is marked unseen, so a scanned node never meets a stored one, and
  // the secondary indexes wait for the walk's end. Under the mutex.
  bool freshWalk_ GUARDED_BY(mutex_) = false;
  // The page cache such a walk set last, in KiB (0: the walk cache of
  // markExist).
  int64_t walkCacheKib_ GUARDED_BY(mutex_) = 0;
  // The statements of addNodes, compiled at its first batch and kept while
  // the connection is open (SQLite compiles one again by itself after a
  // change of the schema). Under the mutex.
  struct NodeStatements {
    CppSQLite3Statement selectUnseen;
    CppSQLite3Statement selectMet;
    CppSQLite3Statement selectUnseenFiles;
    CppSQLite3Statement insert;
    CppSQLite3Statement insertWithRemote;
    CppSQLite3Statement deleteRow;
    CppSQLite3Statement clearUnseen;
    CppSQLite3Statement clearUnseenRun;
    CppSQLite3Statement deleteScanning;
    CppSQLite3Statement insertScanning;
  };
  std::unique_ptr<NodeStatements> nodeStatements_ GUARDED_BY(mutex_);

  // The uploads the journal took back from a file that took another name or
  // folder while it was sent are noted in tb_TakenBackInfo: (folder id, name
  // it was queued under) -> file id. The engine's result still comes under
  // the old name and folder (keepLateUpload), also after a restart; the
  // oldest notes beyond this many go.
  static constexpr int64_t kMaxTakenBackUploads = 4096;

  // A later full walk meets nearly every stored row again, in the order it
  // lists the folders. Each batch reads the unseen file rows of the folders
  // its files are in (one range of the index by parent per folder, a walk's
  // folder comes in one batch) and matches its files among them; a folder,
  // and a file not found below its parent (moved, or new), is looked up by
  // id. The rows are read on the writer's own connection inside the batch's
  // transaction, so they are the table as it stands, whatever else wrote
  // before; the memory is the batch's.
  struct UnseenRow {
    int64_t localId, localParent, mtime, remoteId, rowid, ctime;
    uint32_t pathAt, pathLength;  // in UnseenRows::paths
    int type, opType;
    bool taken;  // cleared, replaced or deleted by this batch
  };
  struct UnseenRows {
    std::vector<UnseenRow> rows;  // by parent, local id, then rowid
    std::string paths;            // the rows' paths, UTF-8, one after another
  };
  static bool byParentIdRowid(const UnseenRow& a, const UnseenRow& b);
  // Reads the unseen file rows of every parent of a file in `nodes`.
  void readUnseenFilesNoLock(const std::list<BATaskNode>& nodes, UnseenRows& read) REQUIRES(mutex_);
  // The first row not taken with that parent and local id; null when none.
  static UnseenRow* findUnseen(UnseenRows& read, int64_t localParent, int64_t localId);
  // The row of that parent, local id and rowid, if read; null when not.
  static UnseenRow* findRow(UnseenRows& read, int64_t localParent, int64_t localId, int64_t rowid);
};
