// The per-volume database, second half: the failed list, errors and their
// repair, the include and exclude selection, queued and finished uploads,
// mail-store upload times, the scan status and run counters, check paths,
// the volume counters and the progress of a folder.
#include <set>
#include <string>
#include <vector>

#include "extensions/backup/BackupAllLocalDbImpl.h"
#include "extensions/backup/BackupAllLocalDbInternal.h"
#include "extensions/backup/BackupAllMgr.h"
#include "extensions/backup/BackupAllUtility.h"
#include "extensions/backup/BackupRowState.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "platform/Clock.h"
#include "platform/WinTypes.h"

using backupsql::SqlArgs;
using backupsql::SqlRows;

namespace {

// The rows the failed count counts (see BACKUP_FAILED_ROWS).
const char kSelectFailed[] =
    "SELECT local_id, path, type, size, local_parent, op_type, error_code FROM tb_LocalInfo WHERE " BACKUP_FAILED_ROWS;
const char kFailedPage[] = " LIMIT ?, ?";
const char kSelectPathsIn[] = "SELECT local_id, path FROM tb_LocalInfo WHERE local_id IN(%s)";
const char kSetErrorIn[] = "UPDATE tb_LocalInfo SET error_code=? WHERE local_id IN(%s)";
const char kFailAllPending[] =
    "UPDATE tb_LocalInfo SET error_code=? WHERE error_code=0 AND op_type>=8 AND (op_type&3)=0 AND (op_type&4)=0";
const char kResumeFailedToUploading[] =
    "UPDATE tb_LocalInfo SET op_type=op_type|4&(~8), error_code=0 WHERE error_code NOT IN(0, -9021) AND "
    "(op_type&8)=8";
// The failed pending file rows with their folder's path, for the upload's
// full path.
const char kSelectFailedUploads[] =
    "SELECT a.ROWID, b.path, a.path FROM tb_LocalInfo a, tb_LocalInfo b WHERE a.type=1 AND "
    "a.error_code NOT IN(0, -9021) AND (a.op_type&8)=8 AND a.local_parent=b.local_id";
const char kResumeRowToUploading[] = "UPDATE tb_LocalInfo SET op_type=op_type|4&(~8), error_code=0 WHERE ROWID=?";
const char kClearPendingErrors[] = "UPDATE tb_LocalInfo SET error_code=0 WHERE error_code<>0 AND op_type>=8";
const char kClearVanishedErrors[] = "UPDATE tb_LocalInfo SET error_code=0 WHERE error_code IN(2,3)";
const char kIgnoreError[] = "UPDATE tb_LocalInfo SET error_code=?, op_type=op_type|? WHERE local_id=?";
const char kExcludeTree[] = "UPDATE tb_LocalInfo SET op_type=op_type|1 WHERE type=0 AND path||'\\' LIKE ? ESCAPE '/'";
const char kIncludeTree[] = "UPDATE tb_LocalInfo SET op_type=op_type&-2 WHERE type=0 AND path||'\\' LIKE ? ESCAPE '/'";
const char kExcludeFiles[] = "UPDATE tb_LocalInfo SET op_type=op_type|1 WHERE type=1";
const char kSelectIncludedFolders[] = "SELECT local_id FROM tb_LocalInfo WHERE type=0 AND (op_type&1)=0";
const char kForgetWalks[] = "UPDATE tb_WalkInfo SET walk_start=0, walk_device=0, ended_start=0, ended_device=0";
const char kIncludeFilesIn[] = "UPDATE tb_LocalInfo SET op_type=op_type&-2 WHERE type=1 AND local_parent IN(%s)";
const char kSelectExcludedUploading[] =
    "SELECT a.path, b.path FROM tb_LocalInfo a, tb_LocalInfo b WHERE a.type=1 AND (a.op_type&5)=5 AND "
    "a.local_parent=b.local_id";
const char kExcludedUploadingToPending[] = "UPDATE tb_LocalInfo SET op_type=op_type|8&(~4) WHERE (op_type&5)=5";
const char kSelectExcludedFailed[] =
    "SELECT a.path, b.path FROM tb_LocalInfo a, tb_LocalInfo b WHERE a.type=1 AND a.error_code<>0 AND "
    "(a.op_type&9)=9 AND a.local_parent=b.local_id";
const char kCountUploading[] = "SELECT COUNT(1) FROM tb_LocalInfo WHERE (op_type&4)=4";
// The unseen mark (2) belongs to the running full walk: the uploader's
// writes keep it as the walk left it, or the walk's end would delete a row
// it met (or write a second row of one it had not met yet).
// Queued: uploading instead of pending; work recorded meanwhile (a rename,
// a check) stays to do after the upload.
const char kSetUploading[] = "UPDATE tb_LocalInfo SET op_type=(op_type&~8)|4 WHERE local_parent=? AND path=?";
const char kSetPendingAgain[] =
    "UPDATE tb_LocalInfo SET op_type=op_type&(~4)|8 WHERE local_parent=? AND path=? AND (op_type&4)=4";
const char kUpdateExInfo[] =
    "UPDATE tb_LocalInfo SET remote_id=?, error_code=?, op_type=(op_type&3)|(?&~3) WHERE local_id=?";
// The uploader's result: of the work, only the bits it cleared and set; what
// a walk or the journal recorded meanwhile stays. A row with a server object
// is to rename or move it when its name or folder as the row has them when
// written (the journal may have given it new ones while the server was being
// asked, also before the row had a server object) are not the ones the
// uploader acted on.
const char kWriteBack[] =
    "UPDATE tb_LocalInfo SET remote_id=?, error_code=?, op_type=(op_type&~?)|?|"
    "(CASE WHEN ?<>-1 AND ((type=1 AND path<>?) OR "
    "(type=0 AND substr(path,length(rtrim(path,replace(path,'\\','')))+1)<>?)) THEN 32 ELSE 0 END)|"
    "(CASE WHEN ?<>-1 AND ?<>-1 AND local_parent<>-1 AND local_parent<>? THEN 64 ELSE 0 END) WHERE local_id=?";
const char kFailedUploadingToPending[] =
    "UPDATE tb_LocalInfo SET op_type=(op_type&~4)|8 WHERE (op_type&4)=4 AND error_code<>0 AND (op_type&3)=0";
const char kFailUnfinished[] =
    "UPDATE tb_LocalInfo SET error_code=-1 WHERE op_type>=4 AND (op_type&3)=0 AND error_code IN(0,-9520,-9021)";
const char kUploadingToPending[] = "UPDATE tb_LocalInfo SET op_type=op_type|8&(~4) WHERE (op_type&4)=4";
const char kSelectUploadingRows[] = "SELECT local_id FROM tb_LocalInfo WHERE (op_type&4)=4";
const char kUploadingRowsToPending[] =
    "UPDATE tb_LocalInfo SET op_type=(op_type&~4)|8 WHERE (op_type&4)=4 AND local_id IN(%s)";
const char kSelectFolderByRemote[] = "SELECT local_id, path FROM tb_LocalInfo WHERE remote_id=? LIMIT 0,1";
const char kSelectNamedRows[] = "SELECT ROWID, local_id FROM tb_LocalInfo WHERE local_parent=? AND path=?";
// Both rows found by file id alone (see backupIdStatements).
const char kSelectUploadOf[] =
    "SELECT 1 FROM tb_LocalInfo AS f, tb_LocalInfo AS d WHERE f.local_id=? AND +f.path=? AND (f.op_type&4)=4 "
    "AND d.local_id=f.local_parent AND +d.remote_id=? LIMIT 1";
const char kSelectNamedRowsIncluded[] =
    "SELECT ROWID, local_id FROM tb_LocalInfo WHERE local_parent=? AND (op_type&1)=0 AND path=?";
const char kDeleteByRowId[] = "DELETE FROM tb_LocalInfo WHERE ROWID=?";
const char kUploadFailed[] = "UPDATE tb_LocalInfo SET error_code=?, op_type=op_type|8&(~132) WHERE ROWID=?";
const char kUploadDone[] = "UPDATE tb_LocalInfo SET remote_id=?, error_code=0, op_type=op_type&(~132) WHERE ROWID=?";
// An upload sent by name writes into the server file of that name: another
// file row that held that server file (the two traded names, or one took
// the other's name, before its rename reached the server) has none of its
// own any more and is uploaded again (unless its upload is under way).
const char kReleaseTakenFile[] =
    "UPDATE tb_LocalInfo SET remote_id=-1, error_code=0, op_type=(op_type&3)|(CASE WHEN (op_type&4)=4 THEN 4 ELSE 8 "
    "END) WHERE remote_id=? AND type=1 AND ROWID<>? AND (op_type&1)=0";
// An upload that ended after its file took another name or folder: the file
// row takes the server object it made (binds: the object, the error, the
// name and the folder the upload went to, the row, the object again); the
// error is a wait for its folder's new path, or none. It is to go up again
// (8) into the object once the object took the row's name (32) and folder
// (64), which the row may have already; the uploading mark and a check are
// done with. A row that holds another server object keeps it.
const char kAdoptUpload[] =
    "UPDATE tb_LocalInfo SET remote_id=?, error_code=?, op_type=(op_type&~132)|8|(CASE WHEN path<>? THEN 32 ELSE 0 "
    "END)|(CASE WHEN local_parent<>? THEN 64 ELSE 0 END) WHERE ROWID=? AND type=1 AND remote_id IN(-1,?)";
const char kSelectOpTypeByRowId[] = "SELECT op_type FROM tb_LocalInfo WHERE ROWID=?";
const char kSetSettledFile[] = "UPDATE tb_LocalInfo SET size=?, mtime=?, ctime=? WHERE ROWID=? AND type=1";
const char kSelectFileRowById[] = "SELECT ROWID, op_type FROM tb_LocalInfo WHERE local_id=? AND type=1";
const char kSelectOpType[] = "SELECT op_type FROM tb_LocalInfo WHERE local_id=?";
const char kReplacePstTime[] = "REPLACE INTO tb_PstUploadInfo(local_id,upload_time) VALUES(?,?)";
const char kSelectPstTime[] = "SELECT upload_time FROM tb_PstUploadInfo WHERE local_id=?";
const char kUpdateIncStatus[] = "UPDATE tb_IncInfo SET status=?";
const char kCountPending[] = "SELECT COUNT(1), SUM(size) FROM tb_LocalInfo WHERE op_type>=4 AND (op_type&1)=0";
const char kSelectIncStatus[] = "SELECT status FROM tb_IncInfo";
const char kUpdateIncCounts[] = "UPDATE tb_IncInfo SET cnt=?, size=?";
const char kResetIncCounts[] = "UPDATE tb_IncInfo SET cnt=0, size=0";
const char kInsertCheckPath[] = "INSERT INTO tb_CheckExistInfo(path) VALUES(?)";
const char kSelectCheckPaths[] = "SELECT path FROM tb_CheckExistInfo";
const char kDeleteCheckPaths[] = "DELETE FROM tb_CheckExistInfo";
const char kMarkUnseen[] = "UPDATE tb_LocalInfo SET op_type=op_type|2 WHERE local_parent<>0";
const char kClearUnseen[] = "UPDATE tb_LocalInfo SET op_type=op_type&-3 WHERE (op_type&2)=2";
// The file rows a later walk has not met, and one of them kept.
const char kSelectFilesNotMet[] =
    "SELECT local_id, local_parent, size, mtime, path FROM tb_LocalInfo WHERE type=1 AND (op_type&2)=2 AND "
    "(op_type&1)=0";
const char kKeepFileNotMet[] =
    "UPDATE tb_LocalInfo SET op_type=op_type&-3 WHERE local_id=? AND type=1 AND (op_type&2)=2";
// A folder the walk could not read keeps its work: only its error is set.
const char kSetFolderError[] = "UPDATE tb_LocalInfo SET error_code=? WHERE local_id=?";
const char kNoteUnlisted[] = "INSERT OR IGNORE INTO tb_UnlistedInfo(local_id) VALUES(?)";
// A folder of the set whose row is still there (one the journal deleted is
// not); the set is small, each row found by its file id.
const char kSelectUnlistedFolder[] =
    "SELECT l.path FROM tb_UnlistedInfo u, tb_LocalInfo l WHERE l.local_id=u.local_id AND l.type=0 LIMIT 1";
// The rows below a folder (its files and sub-folders, all the way down) are
// no longer marked unseen.
const char kClearUnseenBelow[] =
    "WITH RECURSIVE tree(id) AS (SELECT ? UNION SELECT t.local_id FROM tb_LocalInfo t, tree WHERE "
    "t.local_parent=tree.id AND t.type=0) UPDATE tb_LocalInfo SET op_type=op_type&-3 WHERE (op_type&2)=2 AND "
    "local_parent IN tree";
// A row the uploader gives up for the run, while it is as the uploader read
// it: its work stays. Found by its file id alone (see backupIdStatements).
const char kFailNode[] =
    "UPDATE tb_LocalInfo SET error_code=? WHERE local_id=? AND +local_parent=? AND +path=? AND mtime=? AND size=? AND "
    "IFNULL(remote_id,-1)=? AND op_type=? AND error_code=?";
// The writers of each statement above that changes op_type (BackupRowState.h).
const BackupRowStatement kUploadRowStatements[] = {
    // Failed transfers the engine holds, resumed there.
    {BA_WRITER_QUEUE, "kResumeFailedToUploading", kResumeFailedToUploading, 0},
    {BA_WRITER_QUEUE, "kResumeRowToUploading", kResumeRowToUploading, 0},
    // The user's "ignore" leaves the row outside the selection (bound: 1).
    {BA_WRITER_SELECTION, "kIgnoreError", kIgnoreError, BA_OP_EXCLUDED},
    {BA_WRITER_SELECTION, "kExcludeTree", kExcludeTree, 0},
    {BA_WRITER_SELECTION, "kIncludeTree", kIncludeTree, 0},
    {BA_WRITER_SELECTION, "kExcludeFiles", kExcludeFiles, 0},
    {BA_WRITER_SELECTION, "kIncludeFilesIn", kIncludeFilesIn, 0},
    {BA_WRITER_SELECTION, "kExcludedUploadingToPending", kExcludedUploadingToPending, 0},
    {BA_WRITER_QUEUE, "kSetUploading", kSetUploading, 0},
    {BA_WRITER_QUEUE, "kSetPendingAgain", kSetPendingAgain, 0},
    // The uploader's whole result (a node it made, a node it gave up).
    {BA_WRITER_RESULT, "kUpdateExInfo", kUpdateExInfo, 0xFC},
    // Only what the uploader did: writeBack leaves bits 1 and 2 out.
    {BA_WRITER_RESULT, "kWriteBack", kWriteBack, 0xFC},
    {BA_WRITER_RUN_END, "kFailedUploadingToPending", kFailedUploadingToPending, 0},
    {BA_WRITER_RUN_START, "kUploadingToPending", kUploadingToPending, 0},
    // Uploads the engine no longer holds, as the engine's result.
    {BA_WRITER_RESULT, "kUploadingRowsToPending", kUploadingRowsToPending, 0},
    {BA_WRITER_RESULT, "kUploadFailed", kUploadFailed, 0},
    {BA_WRITER_RESULT, "kUploadDone", kUploadDone, 0},
    {BA_WRITER_RESULT, "kReleaseTakenFile", kReleaseTakenFile, 0},
    {BA_WRITER_RESULT, "kAdoptUpload", kAdoptUpload, 0},
    {BA_WRITER_WALK, "kMarkUnseen", kMarkUnseen, 0},
    {BA_WRITER_WALK, "kClearUnseen", kClearUnseen, 0},
    {BA_WRITER_WALK, "kKeepFileNotMet", kKeepFileNotMet, 0},
};
// Writes the log's commits into the database file and waits for the disk.
const char kCheckpoint[] = "PRAGMA wal_checkpoint(PASSIVE);";
// A walk's writer works with a page cache of 32 MiB instead of 2 MiB: at a
// million rows the index by file id alone is about 16 MB, and each of its
// pages that left the cache was read back for the next row it took. The
// sort that builds a first walk's deferred index at its end stays in that
// memory, on the writer's thread alone (with four helper threads the builds
// of a million rows took 15 % longer here). The cache goes back to
// the default after the walk.
const char kWalkCache[] = "PRAGMA cache_size=-32768;";
const char kUsualCache[] = "PRAGMA cache_size=-2000;";
const char kDeleteUnseen[] = "DELETE FROM tb_LocalInfo WHERE (op_type&2)=2 AND (op_type&1)=0";
const char kSelectProgress[] =
    "SELECT a.op_type, a.error_code, COUNT(1) FROM tb_LocalInfo a, tb_LocalInfo b WHERE b.type=0 AND "
    "b.path||'\\' LIKE ? ESCAPE '/' AND a.local_parent=b.local_id GROUP BY a.op_type, a.error_code";

int64_t nowSeconds() { return platform::fileTimeToUnixSeconds(platform::currentClock().nowFileTime()); }

}  // namespace

std::vector<BackupRowStatement> backupUploadRowStatements() {
  return {std::begin(kUploadRowStatements), std::end(kUploadRowStatements)};
}

std::vector<BackupIdStatement> backupUploadIdStatements() {
  return {{"kIgnoreError", kIgnoreError},
          {"kUpdateExInfo", kUpdateExInfo},
          {"kWriteBack", kWriteBack},
          {"kSelectUploadOf", kSelectUploadOf},
          {"kSelectFileRowById", kSelectFileRowById},
          {"kSelectOpType", kSelectOpType},
          {"kSetFolderError", kSetFolderError},
          {"kFailNode", kFailNode},
          {"kSelectPathsIn", kSelectPathsIn},
          {"kSetErrorIn", kSetErrorIn},
          {"kUploadingRowsToPending", kUploadingRowsToPending},
          {"kKeepFileNotMet", kKeepFileNotMet}};
}

int BackupAllLocalDbImpl::getFailedNodes(std::list<BATaskNode>& nodes, int offset, int limit) {
  return run([&]() REQUIRES(mutex_) {
    std::string sql = kSelectFailed;
    SqlArgs args;
    if (limit != -1) {
      sql += kFailedPage;
      args = {offset, limit};
    }
    std::list<BATaskNode*> files;
    std::set<int64_t> parents;
    for (SqlRows rows(db_, sql, args); !rows.eof(); rows.next()) {
      BATaskNode node;
      node.localId = rows.integer64(0);
      node.path = rows.text(1);
      node.type = rows.integer(2);
      node.size = rows.integer64(3);
      node.localParent = rows.integer64(4);
      node.opType = rows.integer(5);
      node.errorCode = rows.integer(6);
      nodes.push_back(node);
      if (node.type != BA_NODE_FOLDER) {
        files.push_back(&nodes.back());
        parents.insert(node.localParent);
      }
    }
    if (!parents.empty()) {
      std::map<int64_t, std::wstring> folders;
      for (SqlRows rows(db_, backupsql::withIds(kSelectPathsIn, BackupAll::joinIds(parents))); !rows.eof();
           rows.next()) {
        folders.emplace(rows.integer64(0), rows.text(1));
      }
      for (BATaskNode* file : files) {
        auto folder = folders.find(file->localParent);
        if (folder != folders.end()) file->path = folder->second + L"\\" + file->path;
      }
    }
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::updateParentError(const int64_t folderId, int error) {
  return run([&]() REQUIRES(mutex_) {
    const std::string idText = collectDescendants({folderId});
    size_t comma = idText.find(',');
    if (comma == std::string::npos) return RC_OK;
    const std::string descendants = idText.substr(comma + 1);
    backupsql::execute(db_, backupsql::withIds(kSetErrorIn, descendants), {error});
    totalCnt_ = kBackupCountUnknown;
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::updateAllFailed(int error) {
  return run([&]() REQUIRES(mutex_) {
    backupsql::execute(db_, kFailAllPending, {error});
    totalCnt_ = kBackupCountUnknown;
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::resumeError(bool toUploading) {
  return run([&]() REQUIRES(mutex_) {
    if (toUploading) {
      int changed = backupsql::execute(db_, kResumeFailedToUploading);
      CLogAssist::WriteLog(LD_FUNCTION("resumeError"), __LINE__, logCategory_, LEVEL_TRACE, RC_OK,
                           "iModify:%d, sqlStr:%s, uploadingCnt:%d", changed, kResumeFailedToUploading,
                           uploadingCnt_.load());
      uploadingCnt_ = -1;
    }
    modify(LD_FUNCTION("resumeError"), kClearPendingErrors, {});
    totalCnt_ = kBackupCountUnknown;
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::resumeFailed(const std::set<std::wstring>& failedUploads) {
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    int resumed = 0;
    if (!failedUploads.empty()) {
      std::vector<int64_t> rows;
      for (SqlRows found(db_, kSelectFailedUploads); !found.eof(); found.next()) {
        if (failedUploads.count(found.text(1) + L"\\" + found.text(2)) != 0) rows.push_back(found.integer64(0));
      }
      for (const int64_t row : rows) resumed += backupsql::execute(db_, kResumeRowToUploading, {row});
    }
    modify(LD_FUNCTION("resumeFailed"), kClearPendingErrors, {});
    transaction.commit();
    CLogAssist::WriteLog(LD_FUNCTION("resumeFailed"), __LINE__, logCategory_, LEVEL_TRACE, RC_OK,
                         "resumed as uploading:%d of %d failed transfers, uploadingCnt:%d", resumed,
                         static_cast<int>(failedUploads.size()), uploadingCnt_.load());
    if (resumed > 0) uploadingCnt_ = -1;
    totalCnt_ = kBackupCountUnknown;
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::reUploadErrorPath() {
  return run([&]() REQUIRES(mutex_) {
    int changed = backupsql::execute(db_, kClearVanishedErrors);
    if (changed > 0) {
      totalCnt_ = kBackupCountUnknown;
      backupsql::logModify(LD_FUNCTION("reUploadErrorPath"), __LINE__, logCategory_, changed, kClearVanishedErrors, {});
    }
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::ignoreError(const int64_t id) {
  return run([&]() REQUIRES(mutex_) {
    int changed = modify(LD_FUNCTION("ignoreError"), kIgnoreError, {0, BA_OP_EXCLUDED, id});
    failedCnt_ -= changed;
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::updateStatus(const std::map<std::wstring, int>& paths) {
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    for (const auto& entry : paths) {
      modify(LD_FUNCTION("updateStatus"), entry.second == 1 ? kExcludeTree : kIncludeTree,
             {backupsql::treePattern(entry.first)});
    }
    modify(LD_FUNCTION("updateStatus"), kExcludeFiles, {});
    // Rows outside the selection were kept without being met: until a full
    // walk has met them again, no row vouches for its file.
    modify(LD_FUNCTION("updateStatus"), kForgetWalks, {});
    std::list<int64_t> included;
    for (SqlRows rows(db_, kSelectIncludedFolders); !rows.eof(); rows.next()) included.push_back(rows.integer64(0));
    if (!included.empty()) {
      modify(LD_FUNCTION("updateStatus"), backupsql::withIds(kIncludeFilesIn, BackupAll::joinIds(included)), {});
    }
    transaction.commit();
    totalCnt_ = kBackupCountUnknown;
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::getFilterUploading(std::list<std::wstring>& paths) {
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    for (SqlRows rows(db_, kSelectExcludedUploading); !rows.eof(); rows.next()) {
      paths.push_back(rows.text(1) + L"\\" + rows.text(0));
    }
    int changed = backupsql::execute(db_, kExcludedUploadingToPending);
    uploadingCnt_ -= changed;
    CLogAssist::WriteLog(LD_FUNCTION("getFilterUploading"), __LINE__, logCategory_, LEVEL_TRACE, RC_OK,
                         "iModify:%d, sqlStr:%s, uploadingCnt:%d", changed, kExcludedUploadingToPending,
                         uploadingCnt_.load());
    for (SqlRows rows(db_, kSelectExcludedFailed); !rows.eof(); rows.next()) {
      paths.push_back(rows.text(1) + L"\\" + rows.text(0));
    }
    transaction.commit();
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::getUploadingCnt() {
  if (uploadingCnt_ < 0) initUploadingCnt();
  return uploadingCnt_;
}

int BackupAllLocalDbImpl::initUploadingCnt() {
  return run([&]() REQUIRES(mutex_) {
    SqlRows rows(db_, kCountUploading);
    uploadingCnt_ = rows.eof() ? 0 : rows.integer(0);
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::updateSubFilesOp(const int64_t parentId, const std::set<std::wstring>& names) {
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    for (const std::wstring& name : names) backupsql::execute(db_, kSetUploading, {parentId, name});
    transaction.commit();
    uploadingCnt_ += static_cast<int>(names.size());
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::failUnfinished() {
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    const int failed = modify(LD_FUNCTION("failUnfinished"), kFailUnfinished, {});
    const int pended = modify(LD_FUNCTION("failUnfinished"), kFailedUploadingToPending, {});
    transaction.commit();
    if (pended > 0) uploadingCnt_ = kBackupCountUnknown;
    if (failed > 0 || pended > 0) totalCnt_ = kBackupCountUnknown;
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::pendSubFiles(const int64_t parentId, const std::set<std::wstring>& names) {
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    int changed = 0;
    for (const std::wstring& name : names) changed += backupsql::execute(db_, kSetPendingAgain, {parentId, name});
    transaction.commit();
    uploadingCnt_ -= changed;
    return RC_OK;
  });
}

namespace {
// Handed back, or its folder is missing: the row is taken again.
bool stillLeft(int errorCode) {
  return errorCode == 0 || errorCode == RC_PARENT_MISSING || errorCode == RC_NO_SUCH_PARENT;
}
}  // namespace

void BackupAllLocalDbImpl::countWritten(const BATaskNode& node, bool nowUploading) {
  if (nowUploading) uploadingCnt_ += 1;
  if (node.opType == 0 || !stillLeft(node.errorCode)) {
    leftCnt_ -= 1;
    if (node.size > 0) leftSize_ -= node.size;
  }
  if (isBackupFailureCode(node.errorCode)) failedCnt_ += 1;
}

int BackupAllLocalDbImpl::updateExInfo(const BATaskNode& node) {
  return run([&]() REQUIRES(mutex_) {
    int changed = backupsql::execute(db_, kUpdateExInfo, {node.remoteId, node.errorCode, node.opType, node.localId});
    if (changed > 0) countWritten(node, (node.opType & BA_OP_UPLOADING) != 0);
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::failNode(const BATaskNode& seen, int errorCode) {
  return run([&]() REQUIRES(mutex_) {
    const int changed = backupsql::execute(db_, kFailNode,
                                           {errorCode, seen.localId, seen.localParent, seen.path, seen.mtime, seen.size,
                                            seen.remoteId, seen.opType, seen.errorCode});
    if (changed == 0) return kBackupRowChanged;
    BATaskNode failed = seen;
    failed.errorCode = errorCode;
    countWritten(failed, false);
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::recordWalkFailure(const BATaskNode& node) {
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    int changed = backupsql::execute(db_, kSetFolderError, {node.errorCode, node.localId});
    // A folder the walk could not list tells nothing of what it holds: the
    // rows below it stay as they were instead of going with the rows the
    // walk did not meet (a folder above it renamed meanwhile keeps its
    // content, and the journal's record of that rename takes the rows to
    // the new path). A first walk marked none.
    if (!freshWalk_) backupsql::execute(db_, kClearUnseenBelow, {node.localId});
    // Not found where the walk looked: renamed or moved while it ran (or
    // deleted), its content unread; see hasUnlistedFolders.
    if (node.errorCode == static_cast<int>(platform::ERROR_FILE_NOT_FOUND) ||
        node.errorCode == static_cast<int>(platform::ERROR_PATH_NOT_FOUND))
      backupsql::execute(db_, kNoteUnlisted, {node.localId});
    transaction.commit();
    if (changed > 0) countWritten(node, false);
    return RC_OK;
  });
}

bool BackupAllLocalDbImpl::hasUnlistedFolders() {
  return runOr<bool>(true, [&]() REQUIRES(mutex_) {
    SqlRows rows(db_, kSelectUnlistedFolder);
    if (rows.eof()) return false;
    CLogAssist::WriteLog(LD_FUNCTION("hasUnlistedFolders"), __LINE__, logCategory_, LEVEL_EVENT, RC_OK,
                         "the walk could not list %s (renamed or moved while it ran): a walk takes its content in",
                         rows.utf8(0).c_str());
    return true;
  });
}

int BackupAllLocalDbImpl::recordSettledFiles(const std::map<int64_t, BATaskBaseNode>& states) {
  if (states.empty()) return RC_OK;
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    for (const auto& state : states)
      backupsql::execute(db_, kSetSettledFile, {state.second.size, state.second.mtime, state.second.ctime, state.first});
    transaction.commit();
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::noteSetAside(const BackupSetAside& entry) {
  return run([&]() REQUIRES(mutex_) {
    backupsql::execute(db_, kNoteSetAside, {entry.remoteId, entry.localId, entry.type});
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::getSetAside(std::list<BackupSetAside>& entries) {
  entries.clear();
  return readInto(kSelectSetAside, {}, [&](SqlRows& rows) {
    BackupSetAside entry;
    entry.remoteId = rows.integer64(0);
    entry.localId = rows.integer64(1);
    entry.type = rows.integer(2);
    entries.push_back(entry);
  });
}

int BackupAllLocalDbImpl::forEachId(const char* sql, const std::set<int64_t>& ids) {
  if (ids.empty()) return RC_OK;
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    for (const int64_t id : ids) backupsql::execute(db_, sql, {id});
    transaction.commit();
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::forgetSetAside(const std::set<int64_t>& remoteIds) {
  return forEachId(kForgetSetAside, remoteIds);
}

bool BackupAllLocalDbImpl::isUploadOf(int64_t fileId, int64_t parentRemoteId, const std::wstring& name) {
  bool found = false;
  // A database that cannot be read tells nothing against the upload.
  const int rc = readInto(kSelectUploadOf, {fileId, name, parentRemoteId}, [&](SqlRows&) { found = true; });
  return found || rc != RC_OK;
}

int BackupAllLocalDbImpl::writeBack(const BATaskNode& node, int handedOpType) {
  // The unseen mark belongs to the running walk, the excluded bit to the
  // selection.
  const int cleared = handedOpType & ~node.opType & ~(BA_OP_UNSEEN | BA_OP_EXCLUDED);
  const int set = node.opType & ~handedOpType & ~(BA_OP_UNSEEN | BA_OP_EXCLUDED);
  return run([&]() REQUIRES(mutex_) {
    const std::wstring name = BackupAll::lastComponent(node.path);
    int changed = backupsql::execute(db_, kWriteBack,
                                     {node.remoteId, node.errorCode, cleared, set, node.remoteId, node.path, name,
                                      node.remoteId, node.localParent, node.localParent, node.localId});
    if (changed <= 0) return RC_OK;
    // A rename or move the row's name or folder left to do is work the
    // live counts keep as left.
    BATaskNode counted = node;
    if (node.remoteId != -1) {
      SqlRows rows(db_, kSelectOpType, {node.localId});
      if (!rows.eof()) counted.opType |= static_cast<int>(rows.integer64(0)) & (BA_OP_RENAME | BA_OP_MOVE);
    }
    countWritten(counted, (set & BA_OP_UPLOADING) != 0);
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::getUploadingRows(std::set<int64_t>& ids) {
  ids.clear();
  return readInto(kSelectUploadingRows, {}, [&](SqlRows& rows) { ids.insert(rows.integer64(0)); });
}

int BackupAllLocalDbImpl::pendUploadingRows(const std::set<int64_t>& ids) {
  if (ids.empty()) return 0;
  return run([&]() REQUIRES(mutex_) {
    const int changed = backupsql::execute(db_, backupsql::withIds(kUploadingRowsToPending, backupsql::joinIds(ids)));
    if (changed > 0) uploadingCnt_ = kBackupCountUnknown;
    return changed;
  });
}

int BackupAllLocalDbImpl::resumeUpload() {
  return run([&]() REQUIRES(mutex_) {
    int changed = backupsql::execute(db_, kUploadingToPending);
    CLogAssist::WriteLog(LD_FUNCTION("resumeUpload"), __LINE__, logCategory_, LEVEL_TRACE, RC_OK,
                         "iModify:%d, sqlStr:%s, uploadingCnt:%d", changed, kUploadingToPending, uploadingCnt_.load());
    uploadingCnt_ = 0;
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::markExist(bool mark) {
  return run([&]() REQUIRES(mutex_) {
    if (mark) {
      db_.execDML(kWalkCache);
      const int changed = modify(LD_FUNCTION("markExist"), kMarkUnseen, {});
      if (changed == 0) {
        deferIndexesNoLock();  // a first walk: every row will be new
      } else {
        ensureIndexesNoLock();  // none, whatever a first walk stopped on this connection left
      }
    } else {
      if (!freshWalk_) modify(LD_FUNCTION("markExist"), kClearUnseen, {});  // a first walk marked none
      ensureIndexesNoLock();
      // The end of a walk: its rows reach the disk before the caller stores
      // the volume as walked.
      db_.execDML(kCheckpoint);
      db_.execDML(kUsualCache);
    }
    totalCnt_ = kBackupCountUnknown;
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::getUnseenFiles(std::list<BATaskNode>& rows) {
  rows.clear();
  return readInto(kSelectFilesNotMet, {}, [&](SqlRows& read) {
    BATaskNode row;
    row.localId = read.integer64(0);
    row.localParent = read.integer64(1);
    row.type = BA_NODE_FILE;
    row.size = read.integer64(2);
    row.mtime = read.integer64(3);
    row.path = read.text(4);
    rows.push_back(row);
  });
}

int BackupAllLocalDbImpl::keepUnseenFiles(const std::set<int64_t>& ids) { return forEachId(kKeepFileNotMet, ids); }

int BackupAllLocalDbImpl::deleteMarkNodes() {
  return run([&]() REQUIRES(mutex_) {
    modify(LD_FUNCTION("deleteMarkNodes"), kDeleteUnseen, {});
    totalCnt_ = kBackupCountUnknown;
    return RC_OK;
  });
}

int64_t BackupAllLocalDbImpl::getRowId(const int64_t parentRemoteId, const std::wstring& name, std::wstring& parentPath,
                                       bool withExcluded, int64_t& fileId) {
  // A failure once the row is known (deleting a duplicate) still gives it.
  int64_t taken = -1;
  int64_t result = -1;
  const int rc = run([&]() REQUIRES(mutex_) {
    int64_t folderId = 0;
    {
      SqlRows rows(db_, kSelectFolderByRemote, {parentRemoteId});
      if (rows.eof()) return RC_OK;
      folderId = rows.integer64(0);
      parentPath = rows.text(1);
    }
    std::list<std::pair<int64_t, int64_t>> found;  // rowid, file id
    for (SqlRows rows(db_, withExcluded ? kSelectNamedRows : kSelectNamedRowsIncluded, {folderId, name}); !rows.eof();
         rows.next()) {
      found.emplace_back(rows.integer64(0), rows.integer64(1));
    }
    if (found.empty()) return RC_OK;
    // The last row takes the result. An earlier row of the same file is a
    // duplicate and goes; a row of another file only shares the name for a
    // while (two files that traded names, with the records of the trade not
    // all applied yet) and stays, or that file would never be backed up.
    taken = found.back().first;
    fileId = found.back().second;
    found.pop_back();
    for (const auto& row : found) {
      if (row.second == fileId) modify(LD_FUNCTION("getRowId"), kDeleteByRowId, {row.first});
    }
    result = taken;
    return RC_OK;
  });
  return rc == RC_OK ? result : taken;
}

bool BackupAllLocalDbImpl::keepLateUpload(const int64_t parentRemoteId, const std::wstring& name,
                                          const int64_t remoteId, int errorCode, bool takenBackOnly) {
  if (remoteId == -1) return false;
  bool kept = false;
  bool wasUploading = false;
  run([&]() REQUIRES(mutex_) {
    // Most results without a row of their name are of files deleted here,
    // with no upload taken back: nothing to read.
    if (takenBackOnly) {
      SqlRows any(db_, kAnyTakenBack);
      if (any.eof()) return RC_OK;
    }
    int64_t folderId = 0;
    {
      SqlRows rows(db_, kSelectFolderByRemote, {parentRemoteId});
      if (rows.eof()) return RC_OK;
      folderId = rows.integer64(0);
    }
    int64_t rowId = -1;
    int opType = 0;
    {
      // A row of that name (the last, as for any result), else the row whose
      // upload under that name the journal took back.
      if (!takenBackOnly) {
        SqlRows rows(db_, kSelectNamedRows, {folderId, name});
        for (; !rows.eof(); rows.next()) rowId = rows.integer64(0);
      }
    }
    if (rowId != -1) {
      SqlRows rows(db_, kSelectOpTypeByRowId, {rowId});
      if (rows.eof()) return RC_OK;
      opType = rows.integer(0);
    } else {
      int64_t fileId = 0;
      {
        SqlRows noted(db_, kSelectTakenBack, {folderId, name});
        if (noted.eof()) return RC_OK;
        fileId = noted.integer64(0);
      }
      backupsql::execute(db_, kForgetTakenBack, {folderId, name});
      SqlRows rows(db_, kSelectFileRowById, {fileId});
      if (rows.eof()) return RC_OK;
      rowId = rows.integer64(0);
      opType = rows.integer(1);
    }
    SqlTransaction transaction(db_);
    if (backupsql::execute(db_, kAdoptUpload, {remoteId, errorCode, name, folderId, rowId, remoteId}) == 0) return RC_OK;
    if (backupsql::execute(db_, kReleaseTakenFile, {remoteId, rowId}) > 0) {
      CLogAssist::WriteLog(LD_FUNCTION("keepLateUpload"), __LINE__, logCategory_, LEVEL_EVENT, RC_OK,
                           "server file %lld taken by another row's upload: its former row goes up again",
                           static_cast<long long>(remoteId));
    }
    transaction.commit();
    kept = true;
    wasUploading = (opType & BA_OP_UPLOADING) != 0;
    return RC_OK;
  });
  if (kept && wasUploading) uploadingCnt_ -= 1;
  return kept;
}

int BackupAllLocalDbImpl::getTakenBack(std::list<BackupTakenBack>& notes) {
  notes.clear();
  return readInto(kSelectTakenBackNotes, {}, [&](SqlRows& rows) {
    BackupTakenBack note;
    note.folderId = rows.integer64(0);
    note.folderRemoteId = rows.integer64(1);
    note.name = rows.text(2);
    note.localId = rows.integer64(3);
    notes.push_back(note);
  });
}

int BackupAllLocalDbImpl::forgetTakenBack(const BackupTakenBack& note) {
  return run([&]() REQUIRES(mutex_) {
    backupsql::execute(db_, kForgetTakenBackNote, {note.folderId, note.name, note.localId});
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::updateUploadFailed(const std::map<int64_t, int>& failures, int64_t bytes) {
  if (failures.empty()) return RC_OK;
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    for (const auto& entry : failures) backupsql::execute(db_, kUploadFailed, {entry.second, entry.first});
    transaction.commit();
    uploadingCnt_ -= static_cast<int>(failures.size());
    leftSize_ -= bytes;
    for (const auto& entry : failures) {
      if (stillLeft(entry.second)) continue;
      leftCnt_ -= 1;
      if (isBackupFailureCode(entry.second)) failedCnt_ += 1;
    }
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::updateUploadInfo(const std::map<int64_t, int64_t>& successes, int64_t bytes) {
  if (successes.empty()) return RC_OK;
  leftCnt_ -= static_cast<int>(successes.size());
  leftSize_ -= bytes;
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    for (const auto& entry : successes) {
      if (entry.second != -1 && backupsql::execute(db_, kReleaseTakenFile, {entry.second, entry.first}) > 0) {
        CLogAssist::WriteLog(LD_FUNCTION("updateUploadInfo"), __LINE__, logCategory_, LEVEL_EVENT, RC_OK,
                             "server file %lld taken by another row's upload: its former row goes up again",
                             static_cast<long long>(entry.second));
      }
      backupsql::execute(db_, kUploadDone, {entry.second, entry.first});
    }
    transaction.commit();
    uploadingCnt_ -= static_cast<int>(successes.size());
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::getTotalInfo(BackupAllTaskInfo& info, bool refresh) {
  const bool consistent = totalCnt_ > 0 && totalSize_ >= 0 && leftCnt_ >= 0 && leftSize_ >= 0 && failedCnt_ >= 0 &&
                          totalCnt_ >= leftCnt_ && totalCnt_ >= failedCnt_ && totalSize_ >= leftSize_;
  if (refresh || !consistent) {
    int rc = initTotalInfo();
    if (rc != RC_OK) return rc;
  }
  info.totalSize = totalSize_.load();
  info.totalCnt = totalCnt_.load();
  info.leftSize = leftSize_.load();
  info.leftCnt = leftCnt_.load();
  info.failedCnt = failedCnt_.load();
  if (curCnt_ < leftCnt_) {
    curCnt_ = leftCnt_.load();
    curSize_ = leftSize_.load();
  }
  info.curCnt = (totalCnt_ >= 0 && totalCnt_ < curCnt_) ? totalCnt_.load() : curCnt_.load();
  info.curSize = totalSize_ < curSize_ ? totalSize_.load() : curSize_.load();
  return RC_OK;
}

bool BackupAllLocalDbImpl::isFilter(const int64_t id) {
  return runOr<bool>(true, [&]() REQUIRES(mutex_) -> bool {
    SqlRows rows(db_, kSelectOpType, {id});
    if (rows.eof()) return true;
    return (rows.integer(0) & BA_OP_EXCLUDED) != 0;
  });
}

int BackupAllLocalDbImpl::updatePstTime(const int64_t id) {
  return run([&]() REQUIRES(mutex_) {
    modify(LD_FUNCTION("updatePstTime"), kReplacePstTime, {id, nowSeconds()});
    return RC_OK;
  });
}

bool BackupAllLocalDbImpl::isNeedSkipNoLock(const BATaskNode& node) {
  // Within the caller's operation (a scan's node): a failed read is logged
  // and the node is not skipped.
  return sqlboundary::run<bool>("BackupAllLocalDbImpl", "isNeedSkip", __LINE__, kLocalDbCategory, false,
                                [&]() REQUIRES(mutex_) {
                                  SqlRows rows(db_, kSelectPstTime, {node.localId});
                                  if (rows.eof()) return false;
                                  return nowSeconds() < rows.integer64(0) + uploadPeriod_;
                                });
}

bool BackupAllLocalDbImpl::isNeedSkip(const BATaskNode& node) {
  return runOr<bool>(false, [&]() REQUIRES(mutex_) { return isNeedSkipNoLock(node); });
}

int BackupAllLocalDbImpl::updateScanStatus(int status) {
  const int rc = run([&]() REQUIRES(mutex_) {
    modify(LD_FUNCTION("updateScanStatus"), kUpdateIncStatus, {status});
    scanStatus_ = status;
    if (status == 1) {
      SqlRows rows(db_, kCountPending);
      curCnt_ = rows.eof() ? 0 : rows.integer(0);
      curSize_ = rows.eof() ? 0 : rows.integer64(1);
    }
    return RC_OK;
  });
  if (rc != RC_OK) return rc;
  if (status != 0) updateIncInfo();
  return RC_OK;
}

int BackupAllLocalDbImpl::getScanStatus() {
  return runOr<int>(0, [&]() REQUIRES(mutex_) -> int {
    SqlRows rows(db_, kSelectIncStatus);
    return rows.eof() ? 0 : rows.integer(0);
  });
}

int BackupAllLocalDbImpl::resetTotalInfo() {
  initTotalInfo();
  curCnt_ = totalCnt_.load();
  curSize_ = totalSize_.load();
  return RC_OK;
}

int BackupAllLocalDbImpl::updateIncInfo() {
  if (curCnt_ == 0) {
    loadIncInfo();
    return RC_OK;
  }
  return run([&]() REQUIRES(mutex_) {
    modify(LD_FUNCTION("updateIncInfo"), kUpdateIncCounts, {curCnt_.load(), static_cast<long long>(curSize_)});
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::initIncInfo() {
  return run([&]() REQUIRES(mutex_) {
    curCnt_ = 0;
    curSize_ = 0;
    modify(LD_FUNCTION("initIncInfo"), kResetIncCounts, {});
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::addCheckPath(const std::list<std::wstring>& paths) {
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    for (const std::wstring& path : paths) backupsql::execute(db_, kInsertCheckPath, {path});
    transaction.commit();
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::getCheckPath(std::list<std::wstring>& paths) {
  paths.clear();
  return readInto(kSelectCheckPaths, {}, [&](SqlRows& rows) { paths.push_back(rows.text(0)); });
}

int BackupAllLocalDbImpl::deleteCheckPath() { return write(kDeleteCheckPaths, {}); }

std::wstring BackupAllLocalDbImpl::getProgress(const std::wstring& folder) {
  return runOr<std::wstring>(std::wstring(), [&]() REQUIRES(mutex_) -> std::wstring {
    long long done = 0;
    long long failed = 0;
    long long total = 0;
    std::string trace;
    for (SqlRows rows(db_, kSelectProgress, {backupsql::treePattern(folder)}); !rows.eof(); rows.next()) {
      int op = rows.integer(0);
      int error = rows.integer(1);
      long long count = rows.integer64(2);
      if (op == 0) done += count;
      if (isBackupFailure(error, op)) failed += count;
      total += count;
      trace += "[" + std::to_string(op) + "," + std::to_string(error) + "," + std::to_string(count) + "]";
    }
    CLogAssist::WriteLog(LD_FUNCTION("getProgress"), __LINE__, logCategory_, LEVEL_TRACE, RC_OK, "%s", trace.c_str());
    return std::to_wstring(done) + L"/" + std::to_wstring(failed) + L"/" + std::to_wstring(total);
  });
}
