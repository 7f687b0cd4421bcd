// The per-volume database, first half: nodes written by the scans, the check
// marks, look-ups by id, path and parent, the next node to back up and the
// repair of folder paths.
#include "extensions/backup/BackupAllLocalDbImpl.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "extensions/backup/BackupAllLocalDbInternal.h"
#include "extensions/backup/BackupAllUtility.h"
#include "extensions/backup/BackupRowState.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/rest/TraceObject.h"
#include "platform/Text.h"

using backupsql::SqlArgs;
using backupsql::SqlRows;

namespace {

const char kInsertFull[] =
    "INSERT INTO tb_LocalInfo(local_id,local_parent,type,mtime,size,path,op_type,remote_id,error_code) "
    "VALUES(?,?,?,?,?,?,?,?,?)";
const char kInsertScanned[] =
    "INSERT INTO tb_LocalInfo(local_id,local_parent,type,mtime,size,path,op_type,ctime) VALUES(?,?,?,?,?,?,?,?)";
const char kInsertScannedWithRemote[] =
    "INSERT INTO tb_LocalInfo(local_id,local_parent,type,mtime,size,path,op_type,remote_id,ctime) "
    "VALUES(?,?,?,?,?,?,?,?,?)";
const char kInsertScanning[] = "INSERT INTO tb_ScanningInfo(local_id) VALUES(?)";
const char kDeleteScanning[] = "DELETE FROM tb_ScanningInfo";
const char kSelectUnseen[] =
    "SELECT local_id, local_parent, type, mtime, path, remote_id, op_type, rowid, ctime FROM tb_LocalInfo WHERE "
    "local_id=? AND (op_type&2)=2 LIMIT 0,1";
// Whether a row of the id and kind was met by the walk going on (or kept by
// it): not marked unseen.
const char kSelectMet[] = "SELECT 1 FROM tb_LocalInfo WHERE local_id=? AND +type=? AND (op_type&2)=0 LIMIT 1";
// The unseen file rows below one folder (through the index by parent).
const char kSelectUnseenFilesOf[] =
    "SELECT local_id, type, mtime, path, remote_id, op_type, rowid, ctime FROM tb_LocalInfo WHERE local_parent=? "
    "AND type=1 AND (op_type&2)=2";
const char kDeleteRow[] = "DELETE FROM tb_LocalInfo WHERE rowid=?";
// An unchanged row also takes the change time (a row stored without one).
const char kClearUnseenRow[] = "UPDATE tb_LocalInfo SET op_type=op_type&-3, ctime=? WHERE rowid=?";
// A run of rows that keep their change time, every rowid of it met.
const char kClearUnseenRun[] = "UPDATE tb_LocalInfo SET op_type=op_type&-3 WHERE rowid BETWEEN ? AND ?";
const char kSelectUploadingIn[] = "SELECT path FROM tb_LocalInfo WHERE local_id IN(%s) AND (op_type&4)=4";
const char kDeleteIn[] = "DELETE FROM tb_LocalInfo WHERE local_id IN(%s)";
const char kCheckFolders[] =
    "UPDATE tb_LocalInfo SET op_type=op_type|128 WHERE type=0 AND path||'\\' LIKE ? ESCAPE '/'";
const char kSelectCheckedFolders[] = "SELECT local_id FROM tb_LocalInfo WHERE type=0 AND (op_type&128)=128";
const char kCheckFilesIn[] =
    "UPDATE tb_LocalInfo SET op_type=op_type|128 WHERE type=1 AND (op_type&12)=0 AND local_parent IN(%s)";
const char kCheckAll[] = "UPDATE tb_LocalInfo SET op_type=op_type|128 WHERE (op_type&28)=0";
// The unseen mark (2) stays as the running full walk left it. A node that
// an upload did not find here (2, 3: renamed, moved or rewritten meanwhile)
// is met again, at its place: it is pending again, as a walk that writes
// the row anew leaves it, instead of staying failed for the rest of the run.
const char kUpdateNode[] =
    "UPDATE tb_LocalInfo SET local_parent=?, mtime=?, size=?, path=?, op_type=(op_type&3)|(?&~3), ctime=?, "
    "error_code=CASE WHEN error_code IN(2,3) THEN 0 ELSE error_code END WHERE local_id=?";
// The journal's change: it adds the work it saw (new content, a new name or
// place) and may take back an upload queued under the file's old name; the
// rest of the row's work is the uploader's and stays as it is. It is written
// to the row the journal read, only while that row is as it was read. A new
// name or place is also judged against the row as it is written: a server
// object the uploader's result gave the row (an upload that ended, a folder
// made) takes the row's new name and place too, instead of staying under the
// old ones (a file going up again as a second copy, a folder left where it
// was made). A folder's name is the last part of its path. The row is found
// by its file id alone (see backupIdStatements).
const char kRecordChange[] =
    "UPDATE tb_LocalInfo SET local_parent=?, mtime=?, size=?, path=?, op_type=(op_type&~(?&4))|(?&232)|"
    "(CASE WHEN remote_id<>-1 AND type=1 AND path<>? THEN 32 ELSE 0 END)|"
    "(CASE WHEN remote_id<>-1 AND type=0 AND substr(path,length(rtrim(path,replace(path,'\\','')))+1)<>? "
    "THEN 32 ELSE 0 END)|"
    "(CASE WHEN remote_id<>-1 AND local_parent<>? THEN 64 ELSE 0 END), ctime=?, "
    "error_code=CASE WHEN error_code IN(2,3) THEN 0 ELSE error_code END WHERE local_id=? AND +local_parent=? AND "
    "+path=? AND op_type=? AND IFNULL(remote_id,-1)=? AND mtime=? AND size=? AND ctime=?";
const char kReplacePath[] = "UPDATE tb_LocalInfo SET path=REPLACE(path, ?, ?) WHERE path||'\\' LIKE ? ESCAPE '/'";
// A folder whose path does not begin with its parent folder's path and "\",
// compared exactly (case and all: a case-only rename of a parent is stale
// too, and a name holding % or _ is no pattern).
const char kSelectStalePath[] =
    "SELECT a.local_id, a.path, b.path FROM tb_LocalInfo a, tb_LocalInfo b WHERE a.type=0 AND b.type=0 AND "
    "a.local_parent=b.local_id AND a.local_id<>b.local_id AND substr(a.path,1,length(b.path)+1)<>b.path||'\\' "
    "LIMIT 0,1";
// The folders right below a folder, and a folder's new path.
const char kSelectSubFolderPaths[] =
    "SELECT local_id, path FROM tb_LocalInfo WHERE local_parent=? AND type=0 AND local_id<>?";
const char kSetFolderPath[] = "UPDATE tb_LocalInfo SET path=? WHERE local_id=? AND type=0";
const char kSelectFolderPath[] = "SELECT path FROM tb_LocalInfo WHERE local_id=? AND type=0 LIMIT 0,1";
// The files of a folder whose uploads are in the transfer engine, and one
// such upload taken back: the row is pending again.
const char kSelectUploadingFilesIn[] =
    "SELECT local_id, path FROM tb_LocalInfo WHERE local_parent=? AND type=1 AND (op_type&4)=4";
const char kTakeBackUpload[] = "UPDATE tb_LocalInfo SET op_type=(op_type&~4)|8 WHERE local_id=? AND type=1 AND (op_type&4)=4";
const char kSelectListing[] = "SELECT local_id FROM tb_ScanningInfo";
const char kSelectSubFoldersIn[] =
    "SELECT local_id FROM tb_LocalInfo WHERE type=0 AND local_parent IN (%s) AND local_id NOT IN (%s)";
// The next node to back up: first one with work of any kind (never a row that
// is only marked unseen, which has none), then one of the pending or moved
// rows, with no error or one whose folder is missing here or on the server
// (a move of such a row was left by both, and the run never ended or ended
// with it failed).
const char kSelectNextWork[] =
    "SELECT local_id, local_parent, type, mtime, size, path, remote_id, op_type, error_code FROM tb_LocalInfo "
    "WHERE error_code IN(0, -9520, -9021) AND op_type>=2 AND op_type<>2 AND (op_type&65)=0 AND (op_type&4)=0 "
    "LIMIT 0,1";
const char kSelectNextPending[] =
    "SELECT local_id, local_parent, type, mtime, size, path, remote_id, op_type, error_code FROM tb_LocalInfo "
    "WHERE error_code IN(0, -9520, -9021) AND op_type>=8 AND (op_type&3)=0 AND (op_type&4)=0 LIMIT 0,1";
const char kSelectNextWorkExcept[] =
    "SELECT local_id, local_parent, type, mtime, size, path, remote_id, op_type, error_code FROM tb_LocalInfo "
    "WHERE error_code IN(0, -9520, -9021) AND op_type>=2 AND op_type<>2 AND (op_type&65)=0 AND (op_type&4)=0 "
    "AND local_id NOT IN(%s) LIMIT 0,1";
const char kSelectNextPendingExcept[] =
    "SELECT local_id, local_parent, type, mtime, size, path, remote_id, op_type, error_code FROM tb_LocalInfo "
    "WHERE error_code IN(0, -9520, -9021) AND op_type>=8 AND (op_type&3)=0 AND (op_type&4)=0 AND local_id NOT "
    "IN(%s) LIMIT 0,1";
const char kSelectById[] =
    "SELECT error_code, local_parent, type, mtime, size, path, remote_id, op_type, ctime FROM tb_LocalInfo WHERE "
    "local_id=? LIMIT 0,1";
const char kSelectByPath[] =
    "SELECT error_code, local_parent, type, mtime, size, local_id, remote_id, op_type, ctime FROM tb_LocalInfo WHERE "
    "path=? LIMIT 0,1";
const char kSelectByRemoteId[] =
    "SELECT error_code, local_parent, type, mtime, size, path, remote_id, op_type, ctime, local_id FROM tb_LocalInfo "
    "WHERE remote_id=? LIMIT 0,1";
const char kRenameAgain[] = "UPDATE tb_LocalInfo SET op_type=op_type|32 WHERE remote_id=? AND (op_type&1)=0";
// Pending file rows refused by the server for a name held by an object of
// the other kind: refused alone (-9008), or in a batch, which gives every
// file it refused -1 (the server is asked whether the name is held).
const char kSelectNameClashFiles[] =
    "SELECT local_id, local_parent, type, mtime, size, path, remote_id, op_type, error_code FROM tb_LocalInfo "
    "WHERE error_code IN(-9008, -1) AND type=1 AND (op_type&8)=8 AND (op_type&3)=0 LIMIT 0,?";
const char kRetryFailedNode[] = "UPDATE tb_LocalInfo SET error_code=0 WHERE local_id=? AND error_code<>0";
const char kMoveChildrenAlong[] =
    "UPDATE tb_LocalInfo SET op_type=op_type|64 WHERE local_parent=? AND local_id<>? AND remote_id<>-1 AND "
    "(op_type&1)=0";
const char kSelectAllById[] =
    "SELECT error_code, local_parent, type, mtime, size, path, remote_id, op_type, ctime FROM tb_LocalInfo WHERE "
    "local_id=?";
const char kSelectUnseenFiles[] =
    "SELECT local_id, remote_id, op_type, local_parent, mtime, path FROM tb_LocalInfo WHERE type = 1 AND "
    "(op_type&2)=2";
const char kSelectUnseenFolders[] =
    "SELECT local_id, op_type, local_parent, path FROM tb_LocalInfo WHERE type = 0 AND (op_type&2)=2";
const char kSelectPathById[] = "SELECT path FROM tb_LocalInfo WHERE local_id=? AND (op_type&1)=0 LIMIT 0,1";
const char kSelectRemoteId[] = "SELECT remote_id FROM tb_LocalInfo WHERE local_id=? LIMIT 0,1";
const char kSelectSubNodes[] =
    "SELECT local_id, path, type FROM tb_LocalInfo WHERE local_parent=? ORDER BY type DESC, path collate TREE ASC";
const char kSelectSubFiles[] =
    "SELECT path, size FROM tb_LocalInfo WHERE error_code IN(0, -9520, -9021) AND local_parent=? AND op_type=8 AND "
    "type=1";
const char kChangeSubFilesOp[] =
    "UPDATE tb_LocalInfo SET op_type=8|(op_type&3) WHERE local_parent=? AND type=1 AND (op_type&128)=128";

// The writers of each statement above that changes op_type (BackupRowState.h).
// The excluded bit is the selection's: a node's new place, a check's result
// and the uploader's result keep it as it is.
const BackupRowStatement kNodesRowStatements[] = {
    {BA_WRITER_WALK, "kClearUnseenRow", kClearUnseenRow, 0},
    {BA_WRITER_WALK, "kClearUnseenRun", kClearUnseenRun, 0},
    {BA_WRITER_SELECTION, "kCheckFolders", kCheckFolders, 0},
    {BA_WRITER_SELECTION, "kCheckFilesIn", kCheckFilesIn, 0},
    {BA_WRITER_SELECTION, "kCheckAll", kCheckAll, 0},
    // The uploader writes a folder's new place as the row holds it.
    {BA_WRITER_RESULT, "kUpdateNode", kUpdateNode, 0xFC},
    {BA_WRITER_JOURNAL, "kRecordChange", kRecordChange, 0xFC},
    {BA_WRITER_JOURNAL, "kTakeBackUpload", kTakeBackUpload, 0},
    {BA_WRITER_RESULT, "kRenameAgain", kRenameAgain, 0},
    {BA_WRITER_RESULT, "kMoveChildrenAlong", kMoveChildrenAlong, 0},
    {BA_WRITER_RESULT, "kChangeSubFilesOp", kChangeSubFilesOp, 0},
};

// The text after the last "."; empty when there is none.
std::wstring extensionOf(const std::wstring& name) {
  size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? std::wstring() : name.substr(dot + 1);
}

bool isMailStore(const std::wstring& name) {
  std::wstring ext = extensionOf(name);
  return ext == L"pst" || ext == L"ost" || ext == L"nsf";
}

std::string narrow(const std::wstring& text) { return Utility::wideToAnsi(text); }

// `text` as UTF-8 in `out`, whose memory is kept from row to row (most paths
// are ASCII, copied as they are).
void toUtf8Into(const std::wstring& text, std::string& out) {
  out.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (static_cast<uint32_t>(text[i]) - 1 >= 0x7F) {  // not ASCII, or a NUL
      out = platform::wideToUtf8(text.data(), text.size());
      return;
    }
    out[i] = static_cast<char>(text[i]);
  }
}

// The UTF-8 text of `length` bytes at `text` as wide text in `out` (same).
void toWideInto(const char* text, size_t length, std::wstring& out) {
  out.resize(length);
  for (size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(text[i]) - 1u >= 0x7Fu) {  // (same)
      out = platform::utf8ToWide(text, length);
      return;
    }
    out[i] = static_cast<wchar_t>(text[i]);
  }
}

// Reads the nine columns of the next-node queries.
void readNextNode(SqlRows& rows, BATaskNode& node) {
  node.localId = rows.integer64(0);
  node.localParent = rows.integer64(1);
  node.type = rows.integer(2);
  node.mtime = rows.integer64(3);
  node.size = rows.integer64(4);
  node.path = rows.text(5);
  node.remoteId = rows.integer64(6);
  node.opType = rows.integer(7);
  node.errorCode = rows.integer(8);
}

// Reads the columns the lookups by id or by path share (error_code,
// local_parent, type, mtime, size, remote_id, op_type, ctime); column 5
// holds the path or the id, whichever was not the key, and is left to the
// caller.
void readLookupNode(SqlRows& rows, BATaskNode& node) {
  node.errorCode = rows.integer(0);
  node.localParent = rows.integer64(1);
  node.type = rows.integer(2);
  node.mtime = rows.integer64(3);
  node.size = rows.integer64(4);
  node.remoteId = rows.integer64(6);
  node.opType = rows.integer(7);
  node.ctime = rows.integer64(8);
}

}  // namespace

std::vector<BackupRowStatement> backupNodesRowStatements() {
  return {std::begin(kNodesRowStatements), std::end(kNodesRowStatements)};
}

std::vector<BackupIdStatement> backupNodesIdStatements() {
  return {{"kSelectUnseen", kSelectUnseen},       {"kSelectMet", kSelectMet},
          {"kUpdateNode", kUpdateNode},
          {"kRecordChange", kRecordChange},       {"kSetFolderPath", kSetFolderPath},
          {"kSelectFolderPath", kSelectFolderPath}, {"kTakeBackUpload", kTakeBackUpload},
          {"kSelectById", kSelectById},           {"kRetryFailedNode", kRetryFailedNode},
          {"kSelectAllById", kSelectAllById},     {"kSelectPathById", kSelectPathById},
          {"kSelectRemoteId", kSelectRemoteId},   {"kSelectUploadingIn", kSelectUploadingIn},
          {"kDeleteIn", kDeleteIn}};
}

void BackupAllLocalDbImpl::countNew(const BATaskNode& node) {
  totalCnt_ += 1;
  curCnt_ += 1;
  leftCnt_ += 1;
  if (node.size > 0) {
    totalSize_ += node.size;
    curSize_ += node.size;
    leftSize_ += node.size;
  }
}

void BackupAllLocalDbImpl::insertScanned(const BATaskNode& node, const int64_t* remoteId) {
  SqlArgs args{node.localId, node.localParent, node.type, node.mtime, node.size, node.path, node.opType};
  if (remoteId != nullptr) {
    args.emplace_back(*remoteId);
    args.emplace_back(node.ctime);
    backupsql::execute(db_, kInsertScannedWithRemote, args);
  } else {
    args.emplace_back(node.ctime);
    backupsql::execute(db_, kInsertScanned, args);
  }
}

int BackupAllLocalDbImpl::addRootNode(const BATaskNode& node) {
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    backupsql::execute(db_, kInsertFull,
                       {node.localId, node.localParent, node.type, node.mtime, node.size, node.path, node.opType,
                        node.remoteId, node.errorCode});
    if (node.localId != -1) backupsql::execute(db_, kInsertScanning, {node.localId});
    transaction.commit();
    if ((node.opType & BA_OP_EXCLUDED) == 0) {
      totalCnt_ += 1;
      curCnt_ += 1;
      leftCnt_ += 1;
    }
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::addNode(const BATaskNode& node) {
  return run([&]() REQUIRES(mutex_) {
    insertScanned(node, nullptr);
    if ((node.opType & BA_OP_EXCLUDED) == 0) countNew(node);
    return RC_OK;
  });
}

bool BackupAllLocalDbImpl::setOpType(const BATaskNode& stored, BATaskNode& scanned) {
  const bool sameParent = stored.localParent == scanned.localParent;
  const bool samePath = stored.path == scanned.path;
  // The content changed when either time moved, compared at full
  // resolution; a change time of 0 is unknown (a row stored without one).
  const bool sameTimes = stored.mtime == scanned.mtime &&
                         (stored.ctime == 0 || scanned.ctime == 0 || stored.ctime == scanned.ctime ||
                          scanned.type == BA_NODE_FOLDER);
  if (sameParent && samePath && sameTimes) {
    scanned.opType = stored.opType & ~(BA_OP_EXCLUDED | BA_OP_UNSEEN);
    return false;
  }
  if (stored.remoteId == -1) {
    scanned.opType = scanned.type == BA_NODE_FOLDER ? BA_OP_FOLDER : BA_OP_UPLOAD;
    return true;
  }
  scanned.opType = stored.opType & ~(BA_OP_EXCLUDED | BA_OP_UNSEEN);
  if (!sameParent) scanned.opType |= BA_OP_MOVE;
  if (scanned.type != BA_NODE_FOLDER) {
    if (!samePath) scanned.opType |= BA_OP_RENAME;
    if (!sameTimes) {
      if (isMailStore(scanned.path) && isNeedSkipNoLock(scanned)) {
        CLogAssist::WriteLog(LD_FUNCTION("setOpType"), __LINE__, logCategory_, LEVEL_ERROR, RC_OK, "%s skip upload.",
                             narrow(scanned.path).c_str());
        if (sameParent && samePath) return false;
        scanned.mtime = stored.mtime;  // a later scan meets the difference again
        scanned.ctime = stored.ctime;
        return true;
      }
      scanned.opType |= BA_OP_UPLOAD;
    }
    return true;
  }
  if (BackupAll::lastComponent(stored.path) != BackupAll::lastComponent(scanned.path)) scanned.opType |= BA_OP_RENAME;
  return true;
}

bool BackupAllLocalDbImpl::byParentIdRowid(const UnseenRow& a, const UnseenRow& b) {
  if (a.localParent != b.localParent) return a.localParent < b.localParent;
  return a.localId != b.localId ? a.localId < b.localId : a.rowid < b.rowid;
}

void BackupAllLocalDbImpl::readUnseenFilesNoLock(const std::list<BATaskNode>& nodes, UnseenRows& read) {
  std::vector<int64_t> parents;
  for (const BATaskNode& node : nodes) {
    if (node.type == BA_NODE_FILE && (parents.empty() || parents.back() != node.localParent)) {
      parents.push_back(node.localParent);
    }
  }
  std::sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  CppSQLite3Statement& select = nodeStatements_->selectUnseenFiles;
  for (int64_t parent : parents) {
    select.bind(1, static_cast<long long>(parent));
    CppSQLite3Query rows = select.execQuery();
    for (; !rows.eof(); rows.nextRow()) {
      const char* path = rows.getStringField(3, "");
      const size_t length = std::strlen(path);
      UnseenRow row;
      row.localId = rows.getInt64Field(0, 0);
      row.localParent = parent;
      row.type = BA_NODE_FILE;
      row.mtime = rows.getInt64Field(2, 0);
      row.pathAt = static_cast<uint32_t>(read.paths.size());
      row.pathLength = static_cast<uint32_t>(length);
      row.remoteId = rows.getInt64Field(4, 0);
      row.opType = rows.getIntField(5, 0);
      row.rowid = rows.getInt64Field(6, 0);
      row.ctime = rows.getInt64Field(7, 0);
      row.taken = false;
      read.paths.append(path, length);
      read.rows.push_back(row);
    }
    select.reset();
  }
  std::sort(read.rows.begin(), read.rows.end(), byParentIdRowid);
}

BackupAllLocalDbImpl::UnseenRow* BackupAllLocalDbImpl::findUnseen(UnseenRows& read, int64_t localParent,
                                                                  int64_t localId) {
  auto it = std::lower_bound(read.rows.begin(), read.rows.end(), std::make_pair(localParent, localId),
                             [](const UnseenRow& row, const std::pair<int64_t, int64_t>& key) {
                               return row.localParent != key.first ? row.localParent < key.first
                                                                   : row.localId < key.second;
                             });
  for (; it != read.rows.end() && it->localParent == localParent && it->localId == localId; ++it) {
    if (!it->taken) return &*it;
  }
  return nullptr;
}

BackupAllLocalDbImpl::UnseenRow* BackupAllLocalDbImpl::findRow(UnseenRows& read, int64_t localParent,
                                                               int64_t localId, int64_t rowid) {
  auto it = std::lower_bound(read.rows.begin(), read.rows.end(), std::make_pair(localParent, localId),
                             [](const UnseenRow& row, const std::pair<int64_t, int64_t>& key) {
                               return row.localParent != key.first ? row.localParent < key.first
                                                                   : row.localId < key.second;
                             });
  for (; it != read.rows.end() && it->localParent == localParent && it->localId == localId; ++it) {
    if (it->rowid == rowid) return &*it;
  }
  return nullptr;
}

int BackupAllLocalDbImpl::addNodes(std::list<BATaskNode>& nodes, const std::set<int64_t>& listing) {
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    // A walk writes its nodes in many batches: each statement is compiled
    // once for all of them and run for every node.
    if (!nodeStatements_) {
      std::unique_ptr<NodeStatements> compiled(new NodeStatements());
      compiled->selectUnseen = db_.compileStatement(kSelectUnseen);
      compiled->selectMet = db_.compileStatement(kSelectMet);
      compiled->selectUnseenFiles = db_.compileStatement(kSelectUnseenFilesOf);
      compiled->insert = db_.compileStatement(kInsertScanned);
      compiled->insertWithRemote = db_.compileStatement(kInsertScannedWithRemote);
      compiled->deleteRow = db_.compileStatement(kDeleteRow);
      compiled->clearUnseen = db_.compileStatement(kClearUnseenRow);
      compiled->clearUnseenRun = db_.compileStatement(kClearUnseenRun);
      compiled->deleteScanning = db_.compileStatement(kDeleteScanning);
      compiled->insertScanning = db_.compileStatement(kInsertScanning);
      nodeStatements_ = std::move(compiled);
    }
    // A failed batch may leave a statement half run: the next one compiles
    // them afresh.
    struct DropOnFailure {
      std::unique_ptr<NodeStatements>& statements;
      bool done;
      ~DropOnFailure() {
        if (!done) statements.reset();
      }
    } dropOnFailure{nodeStatements_, false};
    // A fresh walk has no unseen row to meet.
    UnseenRows read;
    if (!freshWalk_) readUnseenFilesNoLock(nodes, read);
    CppSQLite3Statement& selectUnseen = nodeStatements_->selectUnseen;
    CppSQLite3Statement& insert = nodeStatements_->insert;
    CppSQLite3Statement& insertWithRemote = nodeStatements_->insertWithRemote;
    CppSQLite3Statement& deleteRow = nodeStatements_->deleteRow;
    CppSQLite3Statement& clearUnseen = nodeStatements_->clearUnseen;
    // A walk that meets an unchanged tree meets its rows in the order they
    // were stored: the matched rows (only those, thanks to the taken flags)
    // that keep their change time are cleared a run of rowids at a time.
    int64_t runFirst = 0, runLast = -1;
    CppSQLite3Statement& run = nodeStatements_->clearUnseenRun;
    auto clearRun = [&] {
      if (runLast < runFirst) return;
      run.bind(1, static_cast<long long>(runFirst));
      run.bind(2, static_cast<long long>(runLast));
      run.execDML();
      runLast = runFirst - 1;
    };
    std::string path;  // the row's path as UTF-8, its memory kept
    // The counters of the rows stored new, added once the batch is in.
    struct {
      int count = 0;
      int64_t size = 0;
    } added;
    int takenBack = 0;  // uploads taken back from rows met under another path
    auto countAdded = [&](const BATaskNode& node) {
      added.count += 1;
      if (node.size > 0) added.size += node.size;
    };
    auto insertNode = [&](const BATaskNode& node, const int64_t* remoteId) {
      CppSQLite3Statement& statement = remoteId != nullptr ? insertWithRemote : insert;
      toUtf8Into(node.path, path);
      statement.bind(1, static_cast<long long>(node.localId));
      statement.bind(2, static_cast<long long>(node.localParent));
      statement.bind(3, node.type);
      statement.bind(4, static_cast<long long>(node.mtime));
      statement.bind(5, static_cast<long long>(node.size));
      statement.bind(6, path.c_str());
      statement.bind(7, node.opType);
      if (remoteId != nullptr) statement.bind(8, static_cast<long long>(*remoteId));
      statement.bind(remoteId != nullptr ? 9 : 8, static_cast<long long>(node.ctime));
      statement.execDML();
    };
    BATaskNode stored;  // its path's memory kept from row to row
    for (BATaskNode& node : nodes) {
      int64_t rowid = -1;
      bool found = false;
      bool inRun = false;  // may be cleared with a run of rowids
      UnseenRow* row = node.type == BA_NODE_FILE ? findUnseen(read, node.localParent, node.localId) : nullptr;
      if (row != nullptr) {
        found = true;
        inRun = true;
        row->taken = true;  // cleared or replaced below
        stored.localId = node.localId;
        stored.localParent = row->localParent;
        stored.type = row->type;
        stored.mtime = row->mtime;
        toWideInto(read.paths.data() + row->pathAt, row->pathLength, stored.path);
        stored.remoteId = row->remoteId;
        stored.opType = row->opType;
        rowid = row->rowid;
        stored.ctime = row->ctime;
      } else if (!freshWalk_) {
        // A folder, or a file not below the parent it had (moved) or new:
        // the first unseen row of its id, as the table stands (the run met
        // so far cleared first).
        clearRun();
        selectUnseen.bind(1, static_cast<long long>(node.localId));
        CppSQLite3Query rows = selectUnseen.execQuery();
        if (!rows.eof()) {
          found = true;
          stored.localId = node.localId;
          stored.localParent = rows.getInt64Field(1, 0);
          stored.type = rows.getIntField(2, 0);
          stored.mtime = rows.getInt64Field(3, 0);
          stored.path = Utility::utf8ToWide(rows.getStringField(4, ""));
          stored.remoteId = rows.getInt64Field(5, 0);
          stored.opType = rows.getIntField(6, 0);
          rowid = rows.getInt64Field(7, 0);
          stored.ctime = rows.getInt64Field(8, 0);
          // A row read below another parent of this batch is met here.
          if (UnseenRow* other = findRow(read, stored.localParent, stored.localId, rowid)) other->taken = true;
        }
      }
      selectUnseen.reset();
      if (!found && !freshWalk_ && node.type == BA_NODE_FILE) {
        // A file met a second time by this walk: it moved ahead of the walk,
        // out of a folder listed already into one listed later. It keeps the
        // row of its first meeting, as a folder does (the walk goes into a
        // folder once); the journal since the walk began has its move, and
        // its read after the walk puts the row at the file's path. A second
        // row would stand for the same file, and go up as a new one.
        CppSQLite3Statement& selectMet = nodeStatements_->selectMet;
        selectMet.bind(1, static_cast<long long>(node.localId));
        selectMet.bind(2, node.type);
        const bool met = !selectMet.execQuery().eof();
        selectMet.reset();
        if (met) continue;
      }
      if (!found) {
        node.opType = node.type == BA_NODE_FOLDER ? BA_OP_FOLDER : BA_OP_UPLOAD;
        insertNode(node, nullptr);
        countAdded(node);
        continue;
      }
      if (stored.type != node.type) {
        // The id now names an object of the other kind (a folder replaced by
        // a file of its name, which took its number): the stored row and its
        // server object are the old one's, the new one is new.
        node.opType = node.type == BA_NODE_FOLDER ? BA_OP_FOLDER : BA_OP_UPLOAD;
        insertNode(node, nullptr);
        deleteRow.bind(1, static_cast<long long>(rowid));
        deleteRow.execDML();
        countAdded(node);
        continue;
      }
      if (setOpType(stored, node)) {
        // An upload reads and ends under the path its file had when it was
        // queued: a file met under another name or folder while its upload
        // is in the engine takes it back, as the journal does (pending
        // again, its late result found through the note).
        const bool fileTakenBack = node.type != BA_NODE_FOLDER && (stored.opType & BA_OP_UPLOADING) != 0 &&
                                   (stored.localParent != node.localParent || stored.path != node.path);
        if (fileTakenBack) {
          node.opType = (node.opType & ~BA_OP_UPLOADING) | BA_OP_UPLOAD;
          noteTakenBackNoLock(stored.localParent, stored.path, node.localId);
          takenBack += 1;
        }
        insertNode(node, &stored.remoteId);
        deleteRow.bind(1, static_cast<long long>(rowid));
        deleteRow.execDML();
        // A folder met under another path takes its sub-folders along at
        // once: the uploader reads their paths before the walk meets them.
        // The uploads queued below it under the old path are taken back.
        if (node.type == BA_NODE_FOLDER && stored.path != node.path)
          takenBack += takeBackUploadsInNoLock(repathTreeNoLock(node.localId, node.path));
        countAdded(node);
        continue;
      }
      if (inRun && (node.ctime == 0 || node.ctime == stored.ctime)) {
        if (rowid != runLast + 1) {
          clearRun();
          runFirst = rowid;
        }
        runLast = rowid;
      } else {
        clearUnseen.bind(1, static_cast<long long>(node.ctime != 0 ? node.ctime : stored.ctime));
        clearUnseen.bind(2, static_cast<long long>(rowid));
        clearUnseen.execDML();
      }
      if (scanStatus_ == 3 || (stored.opType & BA_OP_CHECK) != 0) {
        totalCnt_ += 1;
        curCnt_ += 1;
        totalSize_ += node.size;
        curSize_ += node.size;
        if (node.opType > 3) {
          leftCnt_ += 1;
          leftSize_ += node.size;
        }
      }
    }
    clearRun();
    if (takenBack > 0) backupsql::execute(db_, kTrimTakenBack, {kMaxTakenBackUploads});
    CLogAssist::WriteLog(LD_FUNCTION("addNodes"), __LINE__, logCategory_, LEVEL_TRACE, RC_OK, "replaceNodes. size:%d",
                         static_cast<int>(nodes.size()));
    nodeStatements_->deleteScanning.execDML();
    CppSQLite3Statement& insertScanning = nodeStatements_->insertScanning;
    for (int64_t id : listing) {
      insertScanning.bind(1, static_cast<long long>(id));
      insertScanning.execDML();
    }
    transaction.commit();
    dropOnFailure.done = true;
    if (takenBack > 0) uploadingCnt_ = kBackupCountUnknown;
    if (added.count != 0) {
      totalCnt_ += added.count;
      curCnt_ += added.count;
      leftCnt_ += added.count;
      totalSize_ += added.size;
      curSize_ += added.size;
      leftSize_ += added.size;
    }
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::deleteNodes(std::list<int64_t>& ids, std::list<std::wstring>& uploading) {
  if (ids.empty()) return RC_OK;
  return run([&]() REQUIRES(mutex_) {
    const std::string idText = collectDescendants(ids);
    ids.clear();
    for (SqlRows rows(db_, backupsql::withIds(kSelectUploadingIn, idText)); !rows.eof(); rows.next()) {
      uploading.push_back(rows.text(0));
    }
    int deleted = backupsql::execute(db_, backupsql::withIds(kDeleteIn, idText));
    totalCnt_ = kBackupCountUnknown;
    CLogAssist::WriteLog(LD_FUNCTION("deleteNodes"), __LINE__, logCategory_, LEVEL_TRACE, RC_OK, "iModify:%d", deleted);
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::setCheckNodes(const std::list<std::wstring>& folders) {
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    for (const std::wstring& folder : folders) {
      modify(LD_FUNCTION("setCheckNodes"), kCheckFolders, {backupsql::treePattern(folder)});
    }
    std::list<int64_t> checked;
    for (SqlRows rows(db_, kSelectCheckedFolders); !rows.eof(); rows.next()) checked.push_back(rows.integer64(0));
    if (!checked.empty()) {
      modify(LD_FUNCTION("setCheckNodes"), backupsql::withIds(kCheckFilesIn, BackupAll::joinIds(checked)), {});
    }
    transaction.commit();
    totalCnt_ = kBackupCountUnknown;
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::setAllCheck() {
  return run([&]() REQUIRES(mutex_) {
    int changed = backupsql::execute(db_, kCheckAll);
    CLogAssist::WriteLog(LD_FUNCTION("setAllCheck"), __LINE__, logCategory_, LEVEL_TRACE, RC_OK, "iModify:%d", changed);
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::updateNode(const BATaskNode& node) {
  const int changed = changeNode(
      node, kUpdateNode, {node.localParent, node.mtime, node.size, node.path, node.opType, node.ctime, node.localId},
      "updateNode");
  return changed < 0 ? changed : RC_OK;
}

int BackupAllLocalDbImpl::recordChange(const BATaskNode& node, const BATaskNode& seen, int takenBack) {
  const std::wstring name = BackupAll::lastComponent(node.path);
  const int changed = changeNode(
      node, kRecordChange,
      {node.localParent, node.mtime, node.size, node.path, takenBack, node.opType, node.path, name, node.localParent,
       node.ctime, node.localId, seen.localParent, seen.path, seen.opType, seen.remoteId, seen.mtime, seen.size,
       seen.ctime},
      "recordChange", true, [&]() REQUIRES(mutex_) {
        // The upload queued under the old name or folder still ends under
        // them: its result finds the row through this note.
        if ((takenBack & BA_OP_UPLOADING) == 0) return;
        noteTakenBackNoLock(seen.localParent, seen.path, node.localId);
        backupsql::execute(db_, kTrimTakenBack, {kMaxTakenBackUploads});
      });
  if (changed < 0) return changed;
  return changed > 0 ? RC_OK : kBackupRowChanged;
}

int BackupAllLocalDbImpl::changeNode(const BATaskNode& node, const char* sql, const SqlArgs& args,
                                     const char* operation, bool takeBackBelow,
                                     const std::function<void()>& written) {
  int changed = 0;
  const int rc = run(
      [&]() REQUIRES(mutex_) {
        // A folder that takes another path takes its sub-folders along, by id:
        // a file's place is its folder's path, read at its upload.
        bool moved = false;
        if (node.type == BA_NODE_FOLDER) {
          SqlRows rows(db_, kSelectFolderPath, {node.localId});
          moved = !rows.eof() && rows.text(0) != node.path;
        }
        SqlTransaction transaction(db_);
        changed = backupsql::execute(db_, sql, args);
        int takenBack = 0;
        if (changed > 0) {
          if (written) written();
          if (moved) {
            const std::set<int64_t> tree = repathTreeNoLock(node.localId, node.path);
            if (takeBackBelow) takenBack = takeBackUploadsInNoLock(tree);
          }
        }
        transaction.commit();
        if (takenBack > 0) uploadingCnt_ = kBackupCountUnknown;
        if (changed > 0) {
          curCnt_ += 1;
          curSize_ += node.size;
          totalCnt_ = kBackupCountUnknown;
          backupsql::logModify(std::string(LD_FUNCTION("")) + operation, __LINE__, logCategory_, changed, sql, args);
        }
        return RC_OK;
      },
      operation);
  return rc != RC_OK ? rc : changed;
}

void BackupAllLocalDbImpl::noteTakenBackNoLock(int64_t folderId, const std::wstring& name, int64_t localId) {
  backupsql::execute(db_, kForgetTakenBack, {folderId, name});
  backupsql::execute(db_, kNoteTakenBack, {folderId, name, localId});
}

int BackupAllLocalDbImpl::takeBackUploadsInNoLock(const std::set<int64_t>& folders) {
  // Each upload was queued under the path its file had then, and reads and
  // ends under it: at a path that is now another folder's, or none. Two
  // rows could then be queued under one path (the folders swapped), one
  // upload for both, and one row would stay uploading with nothing to end
  // it. As for a file that took another name: the row is pending again,
  // under its new path, and its late result finds it through the note.
  int takenBack = 0;
  for (const int64_t folder : folders) {
    std::vector<std::pair<int64_t, std::wstring>> files;
    for (SqlRows rows(db_, kSelectUploadingFilesIn, {folder}); !rows.eof(); rows.next())
      files.emplace_back(rows.integer64(0), rows.text(1));
    for (const auto& file : files) {
      if (backupsql::execute(db_, kTakeBackUpload, {file.first}) <= 0) continue;
      noteTakenBackNoLock(folder, file.second, file.first);
      ++takenBack;
    }
  }
  if (takenBack > 0) backupsql::execute(db_, kTrimTakenBack, {kMaxTakenBackUploads});
  return takenBack;
}

std::set<int64_t> BackupAllLocalDbImpl::repathTreeNoLock(int64_t folderId, const std::wstring& path) {
  std::vector<std::pair<int64_t, std::wstring>> todo{{folderId, path}};
  std::set<int64_t> done;
  while (!todo.empty()) {
    const std::pair<int64_t, std::wstring> folder = std::move(todo.back());
    todo.pop_back();
    if (!done.insert(folder.first).second) continue;
    std::vector<std::pair<int64_t, std::wstring>> below;
    for (SqlRows rows(db_, kSelectSubFolderPaths, {folder.first, folder.first}); !rows.eof(); rows.next()) {
      const std::wstring old = rows.text(1);
      const std::wstring now = folder.second + L"\\" + BackupAll::lastComponent(old);
      if (old != now) backupsql::execute(db_, kSetFolderPath, {now, rows.integer64(0)});
      below.emplace_back(rows.integer64(0), now);
    }
    for (auto& entry : below) todo.push_back(std::move(entry));
  }
  return done;
}

int BackupAllLocalDbImpl::updatePathNoLock(const std::wstring& oldPath, const std::wstring& newPath) {
  return modify(LD_FUNCTION("updatePath"), kReplacePath, {oldPath, newPath, backupsql::treePattern(oldPath)});
}

int BackupAllLocalDbImpl::updatePath(const std::wstring& oldPath, const std::wstring& newPath) {
  return run([&]() REQUIRES(mutex_) {
    updatePathNoLock(oldPath, newPath);
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::updatePath() {
  TraceObject trace(logCategory_, "updatePath");
  // Each stale folder takes its parent's path and its own name, and its
  // sub-folders follow by id (never by a prefix of the path: after a swap
  // of two names the old prefix of one is the new one of the other). One
  // folder a step, each step an operation of its own.
  constexpr int kRepaired = 1;
  std::set<int64_t> repaired;
  for (;;) {
    const int rc = run([&]() REQUIRES(mutex_) -> int {
      int64_t child = -1;
      std::wstring childPath;
      std::wstring parentPath;
      {
        SqlRows rows(db_, kSelectStalePath);
        if (rows.eof()) return RC_TASK_NOT_FOUND;
        child = rows.integer64(0);
        childPath = rows.text(1);
        parentPath = rows.text(2);
      }
      if (!repaired.insert(child).second) {
        // Its repair changed nothing (rows of one id that disagree): stop
        // instead of meeting it again forever.
        CLogAssist::WriteLog(LD_FUNCTION("updatePath"), __LINE__, logCategory_, LEVEL_WARNING, RC_TASK_NOT_FOUND,
                             "path not repaired. path:%s parent:%s", narrow(childPath).c_str(),
                             narrow(parentPath).c_str());
        return RC_TASK_NOT_FOUND;
      }
      const std::wstring now = parentPath + L"\\" + BackupAll::lastComponent(childPath);
      SqlTransaction transaction(db_);
      backupsql::execute(db_, kSetFolderPath, {now, child});
      repathTreeNoLock(child, now);
      transaction.commit();
      return kRepaired;
    });
    if (rc != kRepaired) return rc;
  }
}

int BackupAllLocalDbImpl::getBrokenPoint(std::set<int64_t>& listing, std::set<int64_t>& subFolders) {
  return run([&]() REQUIRES(mutex_) {
    listing.clear();
    subFolders.clear();
    ensureIndexesNoLock();  // a walk stopped before its end is resumed with them
    std::list<int64_t> ids;
    for (SqlRows rows(db_, kSelectListing); !rows.eof(); rows.next()) {
      listing.insert(rows.integer64(0));
      ids.push_back(rows.integer64(0));
    }
    if (!ids.empty()) {
      std::string text = BackupAll::joinIds(ids);
      for (SqlRows rows(db_, backupsql::withIds(kSelectSubFoldersIn, text, text)); !rows.eof(); rows.next()) {
        subFolders.insert(rows.integer64(0));
      }
    }
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::getNextNode(BATaskNode& node) {
  return run([&]() REQUIRES(mutex_) { return getNextNodeNoLock(node, {}); });
}

int BackupAllLocalDbImpl::getNextNodeExcept(BATaskNode& node, const std::set<int64_t>& skipped) {
  return run([&]() REQUIRES(mutex_) { return getNextNodeNoLock(node, skipped); });
}

int BackupAllLocalDbImpl::getNextNodeNoLock(BATaskNode& node, const std::set<int64_t>& skipped) {
  const bool all = skipped.empty();
  const std::string ids = all ? std::string() : backupsql::joinIds(skipped);
  bool found = false;
  {
    SqlRows rows(db_, all ? std::string(kSelectNextWork) : backupsql::withIds(kSelectNextWorkExcept, ids));
    if (!rows.eof()) {
      readNextNode(rows, node);
      found = true;
    }
  }
  if (!found) {
    SqlRows rows(db_, all ? std::string(kSelectNextPending) : backupsql::withIds(kSelectNextPendingExcept, ids));
    if (rows.eof()) return RC_TASK_NOT_FOUND;
    readNextNode(rows, node);
  }
  if (all) {
    CLogAssist::WriteLog(LD_FUNCTION("getNextNode"), __LINE__, logCategory_, LEVEL_TRACE, RC_OK,
                         "get node! id: %llu otype: %d. path:%s", static_cast<unsigned long long>(node.localId),
                         node.opType, narrow(node.path).c_str());
  }
  return RC_OK;
}

int BackupAllLocalDbImpl::getNodeById(const int64_t id, BATaskNode& node) {
  return run([&]() REQUIRES(mutex_) {
    SqlRows rows(db_, kSelectById, {id});
    if (rows.eof()) return RC_TASK_NOT_FOUND;
    node.localId = id;
    readLookupNode(rows, node);
    node.path = rows.text(5);
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::getNodeByRemoteId(const int64_t remoteId, BATaskNode& node) {
  return run([&]() REQUIRES(mutex_) {
    SqlRows rows(db_, kSelectByRemoteId, {remoteId});
    if (rows.eof()) return RC_TASK_NOT_FOUND;
    readLookupNode(rows, node);
    node.path = rows.text(5);
    node.localId = rows.integer64(9);
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::getNameClashFiles(std::list<BATaskNode>& nodes, int limit) {
  nodes.clear();
  // The rows are read by a walk of the table: not while no failure is known.
  if (failedCnt_.load() == 0) return RC_OK;
  return readInto(kSelectNameClashFiles, {limit}, [&](SqlRows& rows) {
    BATaskNode node;
    readNextNode(rows, node);
    nodes.push_back(node);
  });
}

int BackupAllLocalDbImpl::retryFailedNode(const int64_t localId) {
  return run([&]() REQUIRES(mutex_) {
    const int changed = modify(LD_FUNCTION("retryFailedNode"), kRetryFailedNode, {localId});
    if (changed > 0) {
      failedCnt_ -= changed;
      leftCnt_ += changed;
    }
    return changed > 0 ? RC_OK : RC_TASK_NOT_FOUND;
  });
}

int BackupAllLocalDbImpl::renameAgain(const int64_t remoteId) {
  return run([&]() REQUIRES(mutex_) {
    return backupsql::execute(db_, kRenameAgain, {remoteId}) > 0 ? RC_OK : RC_TASK_NOT_FOUND;
  });
}

int BackupAllLocalDbImpl::moveChildrenAlong(const int64_t folderId) {
  return run([&]() REQUIRES(mutex_) {
    modify(LD_FUNCTION("moveChildrenAlong"), kMoveChildrenAlong, {folderId, folderId});
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::getNodeByPath(const std::wstring& path, BATaskNode& node) {
  return run([&]() REQUIRES(mutex_) {
    SqlRows rows(db_, kSelectByPath, {path});
    if (rows.eof()) return RC_TASK_NOT_FOUND;
    node.path = path;
    readLookupNode(rows, node);
    node.localId = rows.integer64(5);
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::getNodeByNode(const BATaskNode& key, BATaskNode& node) {
  return run([&]() REQUIRES(mutex_) {
    std::list<BATaskNode> candidates;
    for (SqlRows rows(db_, kSelectAllById, {key.localId}); !rows.eof(); rows.next()) {
      BATaskNode row;
      row.localId = key.localId;
      readLookupNode(rows, row);
      row.path = rows.text(5);
      candidates.push_back(row);
      if (row.localParent == key.localParent && row.path == key.path) break;
    }
    if (candidates.empty()) return RC_TASK_NOT_FOUND;
    const BATaskNode* chosen = &candidates.front();
    if (candidates.back().localParent == key.localParent && candidates.back().path == key.path) {
      chosen = &candidates.back();
    } else {
      for (const BATaskNode& row : candidates) {
        if (row.localParent == key.localParent) {
          chosen = &row;
          break;
        }
      }
    }
    node = *chosen;
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::getExistNodes(std::map<int64_t, BAExistFile>& files,
                                        std::map<int64_t, BAExistFolder>& folders) {
  TraceObject trace(logCategory_, "getExistNodes");
  return run([&]() REQUIRES(mutex_) {
    files.clear();
    folders.clear();
    for (SqlRows rows(db_, kSelectUnseenFiles); !rows.eof(); rows.next()) {
      BAExistFile file;
      int64_t remoteId = rows.integer64(1);
      file.opType = remoteId == -1 ? BA_OP_FOLDER : rows.integer(2);
      file.localParent = rows.integer64(3);
      file.mtime = rows.integer64(4);
      file.path = rows.text(5);
      files.emplace(rows.integer64(0), file);
    }
    for (SqlRows rows(db_, kSelectUnseenFolders); !rows.eof(); rows.next()) {
      BAExistFolder folder;
      folder.opType = rows.integer(1);
      folder.localParent = rows.integer64(2);
      std::wstring path = rows.text(3);
      size_t slash = path.rfind(L'\\');
      folder.name = slash == std::wstring::npos ? std::wstring() : path.substr(slash + 1);
      folders.emplace(rows.integer64(0), folder);
    }
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::getPathById(const int64_t id, std::wstring& path) {
  return run([&]() REQUIRES(mutex_) {
    SqlRows rows(db_, kSelectPathById, {id});
    if (rows.eof()) return RC_TASK_NOT_FOUND;
    path = rows.text(0);
    return RC_OK;
  });
}

int64_t BackupAllLocalDbImpl::getRemoteIdById(const int64_t id) {
  return runOr<int64_t>(-1, [&]() REQUIRES(mutex_) -> int64_t {
    SqlRows rows(db_, kSelectRemoteId, {id});
    if (rows.eof()) return -1;
    return rows.integer64(0);
  });
}

int BackupAllLocalDbImpl::getSubNodes(const int64_t parentId, std::list<BATaskNode>& nodes, bool& onlyFiles) {
  onlyFiles = true;
  return readInto(kSelectSubNodes, {parentId}, [&](SqlRows& rows) {
    BATaskNode node;
    node.localId = rows.integer64(0);
    node.path = rows.text(1);
    node.type = rows.integer(2);
    if (rows.isNull(2) || node.type == BA_NODE_FOLDER) onlyFiles = false;
    nodes.push_back(node);
  });
}

int BackupAllLocalDbImpl::getSubFiles(const int64_t parentId, std::map<std::wstring, int64_t>& files) {
  return readInto(kSelectSubFiles, {parentId}, [&](SqlRows& rows) { files.emplace(rows.text(0), rows.integer64(1)); });
}

int BackupAllLocalDbImpl::changeSubFilesOp(const int64_t parentId) { return write(kChangeSubFilesOp, {parentId}); }
