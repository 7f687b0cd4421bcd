// The per-volume backup database "local_<letter>.db": every folder and file
// of a volume that a scan has met, keyed by its file id, with what the backup
// still has to do for it, its server id and its last error.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "extensions/VDExtensionsExport.h"
#include "extensions/backup/BackupAllNodes.h"

struct BackupAllTaskInfo;

// A server object set aside to a free name (see noteSetAside): the row it
// was set aside for (-1: a kept copy that no row had) and its kind.
struct BackupSetAside {
  int64_t remoteId = -1;
  int64_t localId = -1;
  int type = BA_NODE_FOLDER;
};

// An upload taken back from its row (see keepLateUpload): the folder and the
// name it was queued under, that folder's server folder (-1 when it has
// none) and the row's file id.
struct BackupTakenBack {
  int64_t folderId = -1;
  int64_t folderRemoteId = -1;
  std::wstring name;
  int64_t localId = -1;
};

// The scan state a volume database stores when it was found damaged at open
// and mended or made anew: records of the volume may be lost, so the next
// scan walks the whole volume instead of reading the change journal, and
// sends what has no record any more.
constexpr int kBackupScanWalkAgain = 4;

// recordChange's result when the row changed since the journal read it.
constexpr int kBackupRowChanged = 1;

// Operations return 0 on success, -9301 when no row is where one was wanted
// and -9300 after a database failure, unless stated otherwise. The slot order
// is fixed: never insert an operation in between.
class VDEXTENSIONS_API BackupAllLocalDb {
 public:
  virtual ~BackupAllLocalDb();

  // Nodes, scan bookkeeping, tree look-ups and paths.
  virtual int addRootNode(const BATaskNode& node) = 0;                                        // 1
  virtual int addNode(const BATaskNode& node) = 0;                                            // 2
  virtual int addNodes(std::list<BATaskNode>& nodes, const std::set<int64_t>& listing) = 0;   // 3
  virtual int deleteNodes(std::list<int64_t>& ids, std::list<std::wstring>& uploading) = 0;   // 4
  virtual int setCheckNodes(const std::list<std::wstring>& folders) = 0;                      // 5
  virtual int setAllCheck() = 0;                                                              // 6
  virtual int updateNode(const BATaskNode& node) = 0;                                         // 7
  virtual int updatePath(const std::wstring& oldPath, const std::wstring& newPath) = 0;       // 8
  virtual int updatePath() = 0;                                                               // 9
  virtual int getBrokenPoint(std::set<int64_t>& listing, std::set<int64_t>& subFolders) = 0;  // 10
  virtual int getNextNode(BATaskNode& node) = 0;                                              // 11
  virtual int getNodeById(const int64_t id, BATaskNode& node) = 0;                            // 12
  virtual int getNodeByPath(const std::wstring& path, BATaskNode& node) = 0;                  // 13
  virtual int getNodeByNode(const BATaskNode& key, BATaskNode& node) = 0;                     // 14
  virtual int getExistNodes(std::map<int64_t, BAExistFile>& files,
                            std::map<int64_t, BAExistFolder>& folders) = 0;                            // 15
  virtual int getPathById(const int64_t id, std::wstring& path) = 0;                                   // 16
  virtual int64_t getRemoteIdById(const int64_t id) = 0;                                               // 17
  virtual int getSubNodes(const int64_t parentId, std::list<BATaskNode>& nodes, bool& onlyFiles) = 0;  // 18
  virtual int getSubFiles(const int64_t parentId, std::map<std::wstring, int64_t>& files) = 0;         // 19
  virtual int changeSubFilesOp(const int64_t parentId) = 0;                                            // 20

  // Uploads, failures, filters, counters and progress.
  virtual int getFailedNodes(std::list<BATaskNode>& nodes, int offset, int limit) = 0;            // 21
  virtual int updateParentError(const int64_t folderId, int error) = 0;                           // 22
  virtual int updateAllFailed(int error) = 0;                                                     // 23
  virtual int resumeError(bool toUploading) = 0;                                                  // 24
  virtual int reUploadErrorPath() = 0;                                                            // 25
  virtual int updateStatus(const std::map<std::wstring, int>& paths) = 0;                         // 26
  virtual int getFilterUploading(std::list<std::wstring>& paths) = 0;                             // 27
  virtual int getUploadingCnt() = 0;                                                              // 28
  virtual int updateSubFilesOp(const int64_t parentId, const std::set<std::wstring>& names) = 0;  // 29
  virtual int updateExInfo(const BATaskNode& node) = 0;                                           // 30
  virtual int resumeUpload() = 0;                                                                 // 31
  virtual int markExist(bool mark) = 0;                                                           // 32
  virtual int deleteMarkNodes() = 0;                                                              // 33
  virtual int ignoreError(const int64_t id) = 0;                                                  // 34
  virtual int64_t getRowId(const int64_t parentRemoteId, const std::wstring& name, std::wstring& parentPath,
                           bool withExcluded, int64_t& fileId) = 0;                              // 35
  virtual int updateUploadFailed(const std::map<int64_t, int>& failures, int64_t bytes) = 0;     // 36
  virtual int updateUploadInfo(const std::map<int64_t, int64_t>& successes, int64_t bytes) = 0;  // 37
  virtual int getTotalInfo(BackupAllTaskInfo& info, bool refresh) = 0;                           // 38
  virtual bool isFilter(const int64_t id) = 0;                                                   // 39
  virtual int updatePstTime(const int64_t id) = 0;                                               // 40
  virtual bool isNeedSkip(const BATaskNode& node) = 0;                                           // 41
  virtual int updateScanStatus(int status) = 0;                                                  // 42
  virtual int getScanStatus() = 0;                                                               // 43
  virtual int resetTotalInfo() = 0;                                                              // 44
  virtual int updateIncInfo() = 0;                                                               // 45
  virtual int initIncInfo() = 0;                                                                 // 46
  virtual int addCheckPath(const std::list<std::wstring>& paths) = 0;                            // 47
  virtual int getCheckPath(std::list<std::wstring>& paths) = 0;                                  // 48
  virtual int deleteCheckPath() = 0;                                                             // 49
  virtual std::wstring getProgress(const std::wstring& folder) = 0;                              // 50
  virtual int initUploadingCnt() = 0;                                                            // 51
  // Files of a folder marked uploading whose uploads could not be queued
  // become pending again.
  virtual int pendSubFiles(const int64_t parentId, const std::set<std::wstring>& names) = 0;  // 52
  // At the end of a run: every row that still has work (a missing server
  // parent, an upload that carries an error, work that no pass took) is a
  // failure of the run, counted and listed; uploading rows that carry an
  // error are pending again, for the next run to take.
  virtual int failUnfinished() = 0;  // 53
  // As getNextNode, leaving out the rows of the ids in `skipped` (nodes that
  // made no progress in the uploader's current pass).
  virtual int getNextNodeExcept(BATaskNode& node, const std::set<int64_t>& skipped) = 0;  // 54
  // The row of the server object `remoteId` (-9301 when none has it).
  virtual int getNodeByRemoteId(const int64_t remoteId, BATaskNode& node) = 0;  // 55
  // The row of the server object `remoteId` is to give it its name again
  // (it was moved out of the way under another name).
  virtual int renameAgain(const int64_t remoteId) = 0;  // 56
  // The rows below the folder `folderId` that have server objects are to
  // move them into the folder's server folder (made anew: they are under
  // the folder's earlier one, or wherever an earlier pass put them).
  virtual int moveChildrenAlong(const int64_t folderId) = 0;  // 57
  // The pending file rows whose upload the server refused, perhaps for a
  // name held by an object of the other kind: alone (-9008) or in a batch
  // (-1, the code of every file a batch refused), at most `limit`.
  virtual int getNameClashFiles(std::list<BATaskNode>& nodes, int limit) = 0;  // 58
  // The failed row `localId` is pending again, its failure no longer counted.
  virtual int retryFailedNode(const int64_t localId) = 0;  // 59
  // As resumeError(true) for the failed pending file rows whose upload
  // (the folder row's path and the name) is in `failedUploads`, the failed
  // transfers the engine holds and resumes; every other failed row is
  // pending again, to be queued anew (its transfer is gone: waiting for it
  // as an upload in flight, the row was taken again only when the run
  // stalled).
  virtual int resumeFailed(const std::set<std::wstring>& failedUploads) = 0;  // 60
  // The uploader's result for a node it took with the work `handedOpType`:
  // the server id and the error as `node` holds them, and of the work only
  // the bits the uploader cleared or set (what it did). Work recorded by a
  // walk or the journal while the server was being asked (a new content, a
  // rename) stays to do. A row with a server object whose name or folder, as
  // the row has them when written, differ from `node`'s is to rename or move
  // it.
  virtual int writeBack(const BATaskNode& node, int handedOpType) = 0;  // 60
  // The ids of the rows marked uploading (their upload is in the engine).
  virtual int getUploadingRows(std::set<int64_t>& ids) = 0;  // 61
  // The rows of `ids` still marked uploading are pending again (their
  // transfer is gone: no result will come for them); the rows changed.
  virtual int pendUploadingRows(const std::set<int64_t>& ids) = 0;  // 62
  // The walk could not read the folder of `node`: the row takes `node`'s
  // error and keeps its work (a failure of the walk is no result of the
  // uploader's).
  virtual int recordWalkFailure(const BATaskNode& node) = 0;  // 63
  // The journal's change of a stored row: the row takes `node`'s place,
  // times, size and path, and of the work only what the journal saw change:
  // the bits of `node.opType` are added (new content, a new name or place),
  // and `takenBack` (the uploading bit or nothing) is cleared: an upload
  // queued under a name the file no longer has is pending again. Work the
  // uploader did or recorded meanwhile stays as it wrote it.
  // What the journal adds depends on the row (an upload queued, a server
  // object made), so it is written only while the row is still as the
  // journal read it (`seen`: its folder, name, times, size, server object
  // and work); a row another writer changed since is left as it is and
  // kBackupRowChanged returned, for the journal to read it again.
  virtual int recordChange(const BATaskNode& node, const BATaskNode& seen, int takenBack) = 0;  // 64
  // An upload that succeeded under the name `name` in the server folder
  // `parentRemoteId` after its file took another name or folder here (or its
  // folder traded places with another): the server object `remoteId` it
  // made (or gave a new version) holds the file's content, and the file row
  // it was queued for takes it as its own, found by that name or, once the
  // journal gave the row its new name or folder, by the upload the journal
  // took back. The object takes the row's name and place in the next pass
  // (rename, move) and the file goes up into it again, as what the upload
  // read may be another file's. Another row that held the object has none
  // any more and goes up again. False when no row takes it: none was queued
  // under that name, or the row holds another server object. The row's
  // error becomes `errorCode` (RC_PARENT_MISSING: it waits for its folder's
  // new path). `takenBackOnly`: no row has that name there (known to the
  // caller), only an upload taken back can take it.
  virtual bool keepLateUpload(const int64_t parentRemoteId, const std::wstring& name, const int64_t remoteId,
                              int errorCode, bool takenBackOnly) = 0;  // 65
  // The state a file changed while it was sent settled in (its size and
  // times, read once it held still), for the file rows (by ROWID) queued
  // again: the upload announces the size the row holds, and one announced
  // with the size read before the change would find the file changed again
  // at once, for every attempt.
  virtual int recordSettledFiles(const std::map<int64_t, BATaskBaseNode>& states) = 0;  // 66
  // The server objects set aside to a free name for the rows of this volume
  // (a name clash settled through a free name), swept by the uploader's
  // passes until each is settled: noted when set aside, read by a pass,
  // forgotten once settled. Kept in the file, so that an object set aside
  // before a stop is swept after it. A note of an object noted before
  // replaces that one.
  virtual int noteSetAside(const BackupSetAside& entry) = 0;           // 67
  virtual int getSetAside(std::list<BackupSetAside>& entries) = 0;     // 68
  virtual int forgetSetAside(const std::set<int64_t>& remoteIds) = 0;  // 69
  // Whether the file `fileId` has a row named `name`, with its upload queued,
  // in the folder whose server folder is `parentRemoteId`: the row an upload
  // of that name into that server folder is for. A file the journal gave
  // that name since (moved there from another folder) has a row of that
  // name too, with its own server file: an upload is not its. Reads only.
  virtual bool isUploadOf(int64_t fileId, int64_t parentRemoteId, const std::wstring& name) = 0;  // 70
  // The uploader gives up the row it read as `seen` for this run (it made
  // no progress): the row takes `errorCode` and keeps its work. Only while
  // the row is still as read (its folder, name, times, size, server object,
  // work and error): a row a walk, the journal or a result changed since may
  // progress now, and is left as it is (kBackupRowChanged) to be handed out
  // again.
  virtual int failNode(const BATaskNode& seen, int errorCode) = 0;  // 71
  // Whether a folder the last walk went to list and did not find where it
  // looked (renamed or moved while the walk ran) still has its row. What it
  // held when the walk began was read by no listing, and no record tells of
  // it: only another walk can take it in. A folder whose row went since (the
  // journal told of its deletion) no longer counts. A walk that starts
  // afresh forgets the folders of the walks before it; only the walk adds
  // to them (recordWalkFailure with a not-found error).
  virtual bool hasUnlistedFolders() = 0;  // 72
  // The notes of the uploads taken back from their rows, read once the
  // engine holds no transfer of the backup: no late result comes for any
  // of them then, and the uploader settles the server file each may have
  // made (taken by its row, or removed). A note is forgotten once settled,
  // only while it is still the one read (a later take-back of that name
  // replaces it).
  virtual int getTakenBack(std::list<BackupTakenBack>& notes) = 0;  // 73
  virtual int forgetTakenBack(const BackupTakenBack& note) = 0;     // 74
  // The file rows a later walk has not met (still marked unseen, inside the
  // selection), read before the walk deletes them: each file id, parent,
  // name, size and time.
  virtual int getUnseenFiles(std::list<BATaskNode>& rows) = 0;  // 75
  // The file rows of `ids` are no longer marked unseen: files the walk did
  // not meet that are still on the volume (moved while it ran, to a place
  // it had listed already or did not list), which the journal read after
  // the walk gives their new places.
  virtual int keepUnseenFiles(const std::set<int64_t>& ids) = 0;  // 76
};
