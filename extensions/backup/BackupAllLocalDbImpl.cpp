// The per-volume database: its file and tables, the cached counters and the
// descendant walk that several operations share.
#include "extensions/backup/BackupAllLocalDbImpl.h"

#include "extensions/backup/BackupAllLocalDbInternal.h"
#include "extensions/backup/BackupAllUtility.h"
#include "foundation/DatabaseRecovery.h"
#include "foundation/ExceptionText.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/rest/TraceObject.h"
#include "platform/FileIdentity.h"
#include "platform/FileInfo.h"
#include "platform/Path.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

using backupsql::SqlArgs;
using backupsql::SqlRows;

namespace {

const char kLocalInfo[] = "tb_LocalInfo";
const char kScanningInfo[] = "tb_ScanningInfo";
const char kPstUploadInfo[] = "tb_PstUploadInfo";
const char kIncInfo[] = "tb_IncInfo";
const char kCheckExistInfo[] = "tb_CheckExistInfo";
const char kTakenBackInfo[] = "tb_TakenBackInfo";
const char kSetAsideInfo[] = "tb_SetAsideInfo";
const char kWalkInfo[] = "tb_WalkInfo";
const char kUnlistedInfo[] = "tb_UnlistedInfo";

const char kCreateLocalInfo[] =
    "CREATE TABLE tb_LocalInfo (local_id INTEGER NOT NULL,local_parent INTEGER NOT NULL,size INTEGER NOT "
    "NULL,type INTEGER NOT NULL,path VARCHAR NOT NULL,mtime INTEGER NOT NULL,op_type INTEGER NOT NULL,remote_id "
    "INTEGER DEFAULT -1,error_code INTEGER DEFAULT 0,ctime INTEGER NOT NULL DEFAULT 0);";
// Databases written before the change time was kept get the column; their
// rows hold 0 (unknown) until a scan stores the time.
const char kSelectChangeTime[] = "SELECT ctime FROM tb_LocalInfo LIMIT 0";
const char kAddChangeTime[] = "ALTER TABLE tb_LocalInfo ADD COLUMN ctime INTEGER NOT NULL DEFAULT 0";
const char kCreateLocalIdx1[] = "CREATE INDEX tb_local_idx1 ON tb_LocalInfo(local_id);";
// The index by folder takes the name too: a file is looked up by its folder
// and name for each upload queued and each result (kSetUploading,
// kSelectNamedRows), and with the folder alone the planner took the index by
// name, which for a name such as "index.js" holds every file of that name on
// the volume (43 ms a look-up at 10,000 of them, against 0.07 ms). Every
// look-up by folder alone takes it as it took the folder's index.
const char kCreateLocalIdx2[] = "CREATE INDEX tb_local_idx2 ON tb_LocalInfo(local_parent, path);";
// A database whose index by folder has the folder alone gets the new one.
const char kSelectFolderIndex[] = "SELECT sql FROM sqlite_master WHERE type='index' AND name='tb_local_idx2'";
const char kDropFolderIndex[] = "DROP INDEX tb_local_idx2";
const char kCreateLocalIdx3[] = "CREATE INDEX tb_local_idx3 ON tb_LocalInfo(remote_id);";
const char kCreateLocalIdx4[] = "CREATE INDEX tb_local_idx4 ON tb_LocalInfo(path);";
// The index of tb_LocalInfo that a walk into an empty table defers (by
// name: its keys, the names of files, go in at random places; nothing an
// upload does during the walk looks a row up by name alone), and the
// statement that builds whichever of the four are missing (after such a
// walk, or when one was stopped before its end). The uploads that run
// beside the walk look rows up by folder and name and by server id: those
// two indexes stay, or each upload queued and each result would read the
// whole table under the lock the walk's writer waits for.
const char kDropDeferredIdx[] = "DROP INDEX IF EXISTS tb_local_idx4;";
const char kEnsureLocalIdx[] =
    "CREATE INDEX IF NOT EXISTS tb_local_idx1 ON tb_LocalInfo(local_id); "
    "CREATE INDEX IF NOT EXISTS tb_local_idx2 ON tb_LocalInfo(local_parent, path); "
    "CREATE INDEX IF NOT EXISTS tb_local_idx3 ON tb_LocalInfo(remote_id); "
    "CREATE INDEX IF NOT EXISTS tb_local_idx4 ON tb_LocalInfo(path);";
const char kCreateScanningInfo[] = "CREATE TABLE tb_ScanningInfo (local_id INTEGER NOT NULL);";
const char kCreatePstUploadInfo[] =
    "CREATE TABLE tb_PstUploadInfo (local_id INTEGER PRIMARY KEY NOT NULL, upload_time INTEGER NOT NULL);";
const char kCreatePstIdx1[] = "CREATE INDEX tb_upload_idx1 ON tb_PstUploadInfo(local_id);";
const char kCreateIncInfo[] =
    "CREATE TABLE tb_IncInfo (cnt INTEGER NOT NULL,size INTEGER NOT NULL,status INTEGER NOT NULL);";
const char kInsertIncInfo[] = "INSERT INTO tb_IncInfo(cnt,size,status) VALUES(0,0,0)";
const char kCreateCheckExistInfo[] = "CREATE TABLE tb_CheckExistInfo (path VARCHAR NOT NULL);";
// Each server object set aside, with the row it was set aside for (-1: a
// kept copy no row had) and its kind (0 a folder, 1 a file).
const char kCreateSetAsideInfo[] =
    "CREATE TABLE tb_SetAsideInfo (remote_id INTEGER PRIMARY KEY, local_id INTEGER NOT NULL DEFAULT -1, type "
    "INTEGER NOT NULL DEFAULT 0);";
// Databases written when only folders were set aside (no row noted) get the
// columns: their entries are folders.
// Each column is looked for on its own: a stop between the two additions
// leaves the first.
const char kSelectSetAsideOwner[] = "SELECT local_id FROM tb_SetAsideInfo LIMIT 0";
const char kSelectSetAsideType[] = "SELECT type FROM tb_SetAsideInfo LIMIT 0";
const char kAddSetAsideOwner[] = "ALTER TABLE tb_SetAsideInfo ADD COLUMN local_id INTEGER NOT NULL DEFAULT -1";
const char kAddSetAsideType[] = "ALTER TABLE tb_SetAsideInfo ADD COLUMN type INTEGER NOT NULL DEFAULT 0";
const char kCreateTakenBackInfo[] =
    "CREATE TABLE tb_TakenBackInfo (folder_id INTEGER NOT NULL,name VARCHAR NOT NULL,local_id INTEGER NOT NULL);";
// The start of the running (or last begun) fresh walk and of the last full
// walk that ended, each with the device of the volume's root (0: none).
const char kCreateWalkInfo[] =
    "CREATE TABLE tb_WalkInfo (walk_start INTEGER NOT NULL,walk_device INTEGER NOT NULL,ended_start INTEGER NOT "
    "NULL,ended_device INTEGER NOT NULL);";
const char kInsertWalkInfo[] = "INSERT INTO tb_WalkInfo VALUES(0,0,0,0)";
// The folders the running (or last) walk went to list and did not find
// where it looked (see hasUnlistedFolders).
const char kCreateUnlistedInfo[] = "CREATE TABLE tb_UnlistedInfo (local_id INTEGER PRIMARY KEY);";
const char kForgetUnlisted[] = "DELETE FROM tb_UnlistedInfo";
const char kNoteWalkStart[] = "UPDATE tb_WalkInfo SET walk_start=?, walk_device=?";
// A fresh walk has listed nothing yet: the folders an earlier walk left
// listed are not its broken point.
const char kForgetListing[] = "DELETE FROM tb_ScanningInfo";
const char kNoteWalkEnd[] = "UPDATE tb_WalkInfo SET ended_start=walk_start, ended_device=walk_device WHERE walk_start<>0";
const char kSelectWalkEnd[] = "SELECT ended_start, ended_device FROM tb_WalkInfo";
const char kAnyFileRow[] = "SELECT 1 FROM tb_LocalInfo WHERE type=1 LIMIT 1";
// The rows of one folder that can vouch for their files: files in the
// selection, with an id that has its sequence part and a change time known
// and more than a second before L (bound).
const char kSelectVouching[] =
    "SELECT local_id, ctime FROM tb_LocalInfo WHERE local_parent=? AND type=1 AND (op_type&1)=0 AND local_id>"
    "281474976710655 AND ctime BETWEEN 1 AND ?";
// A second in FILETIME ticks: the margin of the rule above the clock's tick.
constexpr int64_t kVouchMargin = 10000000;
// A walk commits a batch of rows every few milliseconds and an incremental
// scan commits every changed node on its own: with a write-ahead log each
// commit is an append without waiting for the disk. Committed batches survive
// a crash of the process; after a power cut the database still opens
// consistent, at worst without the last batches since the previous
// checkpoint, and the walk resumes from what tb_ScanningInfo then holds.
const char kJournalSettings[] = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

// A first walk's commits grow with the table (see the writer's batches) and
// each rewrites the index by file id, whose pages the next commits rewrite
// again: the log is copied into the database every 64 MiB of it (16,384
// pages) instead of every 1,000 pages, so that a page rewritten by several
// commits in between is copied once (the bytes written per file at a million
// files went from 1.2 to 1.03 times those at 100,000 with it). The walk's end
// copies the rest and puts SQLite's default back.
const char kFreshWalkCheckpoints[] = "PRAGMA wal_autocheckpoint=16384;";
const char kUsualCheckpoints[] = "PRAGMA wal_autocheckpoint=1000;";
// The page cache of a first walk grows with its rows (in KiB, as
// `PRAGMA cache_size` takes a negative size): the index by file id is
// about 19 bytes a row and stays in the cache with the table's last pages
// beside it, up to 256 MiB (about eight million files). From the walk cache
// of 32 MiB (markExist).
constexpr int64_t kWalkCacheBytesPerRow = 32;
constexpr int64_t kWalkCacheKib = 32768;
constexpr int64_t kMaxWalkCacheKib = 262144;
// A first walk's end builds the index it deferred by a pass over the whole
// table (three passes when it deferred three indexes). Past about 500,000
// rows the table no longer fits the walk cache, and each pass read every
// page of it back, a read call and a copy each
// (78,300 reads in a first walk of a million rows, 34,300 without them;
// 3,000 at 100,000 rows). The log is copied into the database file first,
// so that the passes find the table's pages there, and they read them
// through a mapping of the file (the system's page cache) with no call and
// no copy. The mapping goes once the indexes are built: everything else
// reads as before.
const char kCheckpointBeforeBuild[] = "PRAGMA wal_checkpoint(PASSIVE);";
const char kMappedBuild[] = "PRAGMA mmap_size=2147418112;";  // SQLite's largest
const char kUnmapped[] = "PRAGMA mmap_size=0;";
// Each build sorts one key a row, and SQLite's sorter keeps its keys in
// memory up to the connection's cache size; past that it sorts them in runs
// and merges the runs, which it keeps in a temporary file: at a million rows
// 23 MB written and read back (23 bytes a file of the 457 of a first walk's
// rows; none at 100,000, where the keys fit). The builds keep those runs in
// memory instead. A larger cache, for one run in memory, did the same for the
// bytes but cost more CPU (the end of a million rows 2.2 to 3.7 µs a row
// against 1.4 to 2.1): its pages and the longer sort's merges are fresh memory
// and miss the caches.
const char kSortsInMemory[] = "PRAGMA temp_store=MEMORY;";
const char kSortsAsUsual[] = "PRAGMA temp_store=DEFAULT;";

const char kSelectIncInfo[] = "SELECT cnt, size FROM tb_IncInfo";

// Ids stored before file ids carried a sequence part: bare inode numbers
// (below 2^48; the volume root's fixed id is above).
const char kCountBareIds[] = "SELECT COUNT(1) FROM tb_LocalInfo WHERE local_id BETWEEN 1 AND 281474976710655";
const char kSelectFolderPaths[] = "SELECT local_id, path FROM tb_LocalInfo WHERE type=0";
const char kSelectBareIds[] =
    "SELECT rowid, local_id, local_parent, type, path FROM tb_LocalInfo WHERE local_id BETWEEN 1 AND "
    "281474976710655";
const char kRekeyRow[] = "UPDATE tb_LocalInfo SET local_id=? WHERE rowid=?";
const char kRekeyParent[] = "UPDATE tb_LocalInfo SET local_parent=? WHERE local_parent=?";
const char kRekeyScanning[] = "UPDATE tb_ScanningInfo SET local_id=? WHERE local_id=?";
const char kRekeyPst[] = "UPDATE tb_PstUploadInfo SET local_id=? WHERE local_id=?";
// Ids stored in the earlier form, the sequence part above the inode number:
// any row's id between 2^48 and 2^62 other than the volume root's (the
// current form sets bit 62 on every id; half of the earlier form's ids have
// it clear).
const char kAnyEarlierFormId[] =
    "SELECT 1 FROM tb_LocalInfo WHERE local_id BETWEEN 281474976710656 AND 4611686018427387903 AND local_id<>"
    "1407374883553285 LIMIT 1";
// The rows' ids and parents are rewritten in one statement, with the two
// indexes on them dropped first and built again after (at a million rows 3
// s against 27 s for the indexes kept up to date row by row).
const char kDropIdIndexes[] = "DROP INDEX IF EXISTS tb_local_idx1; DROP INDEX IF EXISTS tb_local_idx2;";
// The other columns that hold file ids, given the current form in two steps
// (first negated, then turned back), so that no id taken in a table's key
// meets an id of the earlier form still there.
const char* const kEarlierFormColumns[][2] = {
    {"tb_ScanningInfo", "local_id"},   {"tb_PstUploadInfo", "local_id"}, {"tb_SetAsideInfo", "local_id"},
    {"tb_TakenBackInfo", "folder_id"}, {"tb_TakenBackInfo", "local_id"}, {"tb_UnlistedInfo", "local_id"},
};
const char kIdNowFunction[] = "vd_file_id_now";

void idNowOfEarlierForm(sqlite3_context* context, int, sqlite3_value** values) {
  const auto stored = static_cast<uint64_t>(sqlite3_value_int64(values[0]));
  sqlite3_result_int64(context, static_cast<int64_t>(platform::fileIdFromEarlierForm(stored)));
}
// What is left to do: every row with work that no failure settled, among
// them rows whose folder is missing here or on the server (-9021, -9520),
// which the uploader takes again. The same rows as the run's end fails
// (kFailUnfinished), and each of them is either uploading or one that
// getNextNode hands out: a row that can neither progress nor be counted
// does not exist, so a run ends when this count is 0 and not before.
const char kCountLeft[] =
    "SELECT COUNT(1), SUM(size) FROM tb_LocalInfo WHERE error_code IN(0,-9520,-9021) AND op_type>=4 AND "
    "(op_type&3)=0";
const char kCountFailed[] = "SELECT COUNT(1) FROM tb_LocalInfo WHERE " BACKUP_FAILED_ROWS;
const char kCountTotal[] = "SELECT COUNT(1), SUM(size) FROM tb_LocalInfo WHERE (op_type&3)=0";
const char kSelectChildren[] =
    "SELECT local_id, type FROM tb_LocalInfo WHERE local_parent IN(%s) AND local_id NOT IN(%s)";

}  // namespace

BackupAllLocalDb::~BackupAllLocalDb() = default;

BackupAllLocalDbImpl::BackupAllLocalDbImpl(const std::wstring& path, int uploadPeriodMinutes, SqlStop* stop)
    : uploadPeriod_(uploadPeriodMinutes * 60),
      uploadingCnt_(kBackupCountUnknown),
      totalSize_(kBackupCountUnknown),
      totalCnt_(kBackupCountUnknown),
      leftSize_(kBackupCountUnknown),
      leftCnt_(kBackupCountUnknown),
      failedCnt_(kBackupCountUnknown),
      curSize_(0),
      curCnt_(0),
      scanStatus_(0) {
  run(
      [&]() REQUIRES(mutex_) {
        db_.setStop(stop);
        createTable(path);
        return RC_OK;
      },
      "createTable");
  loadIncInfo();
  scanStatus_ = getScanStatus();
}

BackupAllLocalDbImpl::~BackupAllLocalDbImpl() {
  try {
    updateIncInfo();
  } catch (...) {
    // A destructor lets nothing out: what failed is logged as what it is.
    CLogAssist::WriteLog(LD_FUNCTION("~BackupAllLocalDbImpl"), __LINE__, kLocalDbCategory, LEVEL_ERROR, RC_FAILED,
                         "%s", foundation::currentExceptionText().c_str());
  }
  run(
      [&]() REQUIRES(mutex_) {
        nodeStatements_.reset();  // finalized before the connection closes
        db_.close();
        return RC_OK;
      },
      "~BackupAllLocalDbImpl");
}

void BackupAllLocalDbImpl::createTable(const std::wstring& path) {
  path_ = path;
  logCategory_ = kLocalDbCategory;
  if (path.size() > 5) logCategory_ += Utility::wideToAnsi(path.substr(path.size() - 5, 2));
  db_.openWithoutConnectionMutex();  // every use holds mutex_
  const dbrecovery::OpenResult opened =
      dbrecovery::openDatabase(db_, path, {kLocalInfo}, "backup records of the volume");
  db_.execDML(kJournalSettings);
  if (!backupsql::tableExists(db_, kLocalInfo)) {
    backupsql::execute(db_, kCreateLocalInfo);
    backupsql::execute(db_, kCreateLocalIdx1);
    backupsql::execute(db_, kCreateLocalIdx2);
    backupsql::execute(db_, kCreateLocalIdx3);
    backupsql::execute(db_, kCreateLocalIdx4);
  } else {
    bool folderAlone = false;
    {
      SqlRows index(db_, kSelectFolderIndex);
      folderAlone = !index.eof() && index.utf8(0).find("path") == std::string::npos;
    }
    if (folderAlone) backupsql::execute(db_, kDropFolderIndex);
    db_.execDML(kEnsureLocalIdx);  // that one, or a walk stopped with its indexes deferred
  }
  if (!sqlboundary::runsThrough([&]() REQUIRES(mutex_) { db_.execQuery(kSelectChangeTime); })) {
    backupsql::execute(db_, kAddChangeTime);
  }
  if (!backupsql::tableExists(db_, kScanningInfo)) backupsql::execute(db_, kCreateScanningInfo);
  if (!backupsql::tableExists(db_, kPstUploadInfo)) {
    backupsql::execute(db_, kCreatePstUploadInfo);
    backupsql::execute(db_, kCreatePstIdx1);
  }
  if (!backupsql::tableExists(db_, kIncInfo)) {
    backupsql::execute(db_, kCreateIncInfo);
    backupsql::execute(db_, kInsertIncInfo);
  }
  if (!backupsql::tableExists(db_, kCheckExistInfo)) backupsql::execute(db_, kCreateCheckExistInfo);
  // A few thousand rows at most, read by a late result: no index.
  if (!backupsql::tableExists(db_, kTakenBackInfo)) backupsql::execute(db_, kCreateTakenBackInfo);
  if (!backupsql::tableExists(db_, kSetAsideInfo)) {
    backupsql::execute(db_, kCreateSetAsideInfo);
  } else {
    if (!sqlboundary::runsThrough([&]() REQUIRES(mutex_) { db_.execQuery(kSelectSetAsideOwner); }))
      backupsql::execute(db_, kAddSetAsideOwner);
    if (!sqlboundary::runsThrough([&]() REQUIRES(mutex_) { db_.execQuery(kSelectSetAsideType); }))
      backupsql::execute(db_, kAddSetAsideType);
  }
  if (!backupsql::tableExists(db_, kWalkInfo)) {
    backupsql::execute(db_, kCreateWalkInfo);
    backupsql::execute(db_, kInsertWalkInfo);
  }
  if (!backupsql::tableExists(db_, kUnlistedInfo)) backupsql::execute(db_, kCreateUnlistedInfo);
  if (opened == dbrecovery::OpenResult::Mended || opened == dbrecovery::OpenResult::Replaced) {
    backupsql::execute(db_, "UPDATE tb_IncInfo SET status=?", {kBackupScanWalkAgain});
  }
  rekeyEarlierFormIds();
  rekeyBareIds();
}

void BackupAllLocalDbImpl::rekeyEarlierFormIds() {
  {
    SqlRows any(db_, kAnyEarlierFormId);
    if (any.eof()) return;
  }
  sqlite3* const handle = db_.handle();
  if (sqlite3_create_function_v2(handle, kIdNowFunction, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 idNowOfEarlierForm, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw CppSQLite3Exception(sqlite3_errcode(handle), sqlite3_errmsg(handle), false);
  }
  struct Unregister {
    sqlite3* handle;
    ~Unregister() {
      sqlite3_create_function_v2(handle, kIdNowFunction, 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                                 nullptr);
    }
  } unregister{handle};
  SqlTransaction transaction(db_);
  db_.execDML(kDropIdIndexes);
  const std::string idNow = kIdNowFunction;
  backupsql::execute(db_, "UPDATE tb_LocalInfo SET local_id=" + idNow + "(local_id), local_parent=" + idNow +
                              "(local_parent)");
  db_.execDML(kEnsureLocalIdx);
  for (const auto& column : kEarlierFormColumns) {
    const std::string table = column[0];
    const std::string name = column[1];
    backupsql::execute(db_, "UPDATE " + table + " SET " + name + "=-" + idNow + "(" + name + ") WHERE " +
                                name + ">281474976710655 AND " + name + "<>1407374883553285");
    backupsql::execute(db_, "UPDATE " + table + " SET " + name + "=-" + name + " WHERE " + name +
                                "<=-4611686018427387904");
  }
  transaction.commit();
  CLogAssist::WriteLog(LD_FUNCTION("rekeyEarlierFormIds"), __LINE__, logCategory_, LEVEL_EVENT, RC_OK,
                       "file ids of the earlier form given the current one");
}

void BackupAllLocalDbImpl::rekeyBareIds() {
  {
    SqlRows count(db_, kCountBareIds);
    if (count.eof() || count.integer64(0) == 0) return;
  }
  std::map<int64_t, std::wstring> folders;  // stored id -> folder path
  for (SqlRows rows(db_, kSelectFolderPaths); !rows.eof(); rows.next())
    folders.emplace(rows.integer64(0), rows.text(1));
  struct Rekey {
    int64_t rowid;
    int64_t oldId;
    int64_t newId;
  };
  std::vector<Rekey> rekeys;
  for (SqlRows rows(db_, kSelectBareIds); !rows.eof(); rows.next()) {
    const int64_t oldId = rows.integer64(1);
    std::wstring path = rows.text(4);
    if (rows.integer(3) != 0) {
      auto parent = folders.find(rows.integer64(2));
      if (parent == folders.end()) continue;
      path = parent->second + L"\\" + path;
    }
    platform::FileInformation info;
    if (!platform::getFileInformationByPath(L"\\\\?\\" + path, &info)) continue;
    // A file that took the number of the one recorded is another file: its
    // row stays as it is and the next walk finds it gone.
    if (!platform::fileIdNames(static_cast<uint64_t>(oldId), info.fileId)) continue;
    rekeys.push_back({rows.integer64(0), oldId, static_cast<int64_t>(info.fileId)});
  }
  SqlTransaction transaction(db_);
  for (const Rekey& r : rekeys) {
    backupsql::execute(db_, kRekeyRow, {r.newId, r.rowid});
    backupsql::execute(db_, kRekeyParent, {r.newId, r.oldId});
    backupsql::execute(db_, kRekeyScanning, {r.newId, r.oldId});
    backupsql::execute(db_, kRekeyPst, {r.newId, r.oldId});
  }
  transaction.commit();
  CLogAssist::WriteLog(LD_FUNCTION("rekeyBareIds"), __LINE__, logCategory_, LEVEL_EVENT, RC_OK,
                       "file ids given their sequence part: %d rows", static_cast<int>(rekeys.size()));
}

int BackupAllLocalDbImpl::loadIncInfo() {
  return run([&]() REQUIRES(mutex_) {
    SqlRows rows(db_, kSelectIncInfo);
    if (!rows.eof()) {
      curCnt_ = rows.integer(0);
      curSize_ = rows.integer64(1);
    }
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::initTotalInfo() {
  TraceObject trace(logCategory_, "initTotalInfo");
  return run([&]() REQUIRES(mutex_) {
    {
      SqlRows rows(db_, kCountLeft);
      leftCnt_ = rows.eof() ? 0 : rows.integer(0);
      leftSize_ = rows.eof() ? 0 : rows.integer64(1);
    }
    {
      SqlRows rows(db_, kCountFailed);
      failedCnt_ = rows.eof() ? 0 : rows.integer(0);
    }
    {
      SqlRows rows(db_, kCountTotal);
      totalCnt_ = rows.eof() ? 0 : rows.integer(0);
      totalSize_ = rows.eof() ? 0 : rows.integer64(1);
    }
    return RC_OK;
  });
}

void BackupAllLocalDbImpl::getChildren(std::list<int64_t>& ids, std::string& idText) {
  std::string joined = BackupAll::joinIds(ids);
  ids.clear();
  // Within an operation's boundary: a failed step ends the walk where it is,
  // with its line, and the operation goes on with the ids collected so far.
  const bool read = sqlboundary::run(
      "BackupAllLocalDbImpl", "getChildren", __LINE__, kLocalDbCategory, false, [&]() REQUIRES(mutex_) {
        for (SqlRows rows(db_, backupsql::withIds(kSelectChildren, joined, joined)); !rows.eof(); rows.next()) {
          int64_t id = rows.integer64(0);
          idText += ",";
          idText += std::to_string(id);
          if (rows.isNull(1) || rows.integer(1) == BA_NODE_FOLDER) ids.push_back(id);
        }
        return true;
      });
  if (!read) ids.clear();
}

std::string BackupAllLocalDbImpl::collectDescendants(const std::list<int64_t>& start) {
  std::list<int64_t> ids = start;
  std::string idText = BackupAll::joinIds(ids);
  while (!ids.empty()) getChildren(ids, idText);
  return idText;
}

int BackupAllLocalDbImpl::run(const std::function<int()>& body, const char* operation, int line) {
  return runOr<int>(RC_SQLITE_ERROR, body, operation, line);
}

int BackupAllLocalDbImpl::write(const std::string& sql, const SqlArgs& args, const char* operation, int line) {
  return run(
      [&]() REQUIRES(mutex_) {
        backupsql::execute(db_, sql, args);
        return RC_OK;
      },
      operation, line);
}

int BackupAllLocalDbImpl::readInto(const std::string& sql, const SqlArgs& args,
                                   const std::function<void(SqlRows&)>& read, const char* operation, int line) {
  return run(
      [&]() REQUIRES(mutex_) {
        for (SqlRows rows(db_, sql, args); !rows.eof(); rows.next()) read(rows);
        return RC_OK;
      },
      operation, line);
}

int BackupAllLocalDbImpl::modify(const std::string& function, const std::string& sql, const SqlArgs& args) {
  int changed = backupsql::execute(db_, sql, args);
  backupsql::logModify(function, __LINE__, logCategory_, changed, sql, args);
  return changed;
}

void BackupAllLocalDbImpl::deferIndexesNoLock() {
  db_.execDML(kDropDeferredIdx);
  db_.execDML(kFreshWalkCheckpoints);
  freshWalk_ = true;
  walkCacheKib_ = 0;
}

void BackupAllLocalDbImpl::ensureIndexesNoLock() {
  const bool fresh = freshWalk_;
  if (fresh) db_.execDML(kUsualCheckpoints);
  freshWalk_ = false;
  if (!fresh) {
    db_.execDML(kEnsureLocalIdx);
    return;
  }
  // The table's pages into the database file first, then read through a
  // mapping while the indexes are built (see kCheckpointBeforeBuild).
  db_.execDML(kCheckpointBeforeBuild);
  db_.execDML(kMappedBuild);
  struct Unmap {
    CppSQLite3DB& db;
    ~Unmap() {
      sqlboundary::runsThrough([&] { db.execDML(kUnmapped); });
    }
  } unmap{db_};
  db_.execDML(kSortsInMemory);
  struct SortsBack {
    CppSQLite3DB& db;
    ~SortsBack() {
      sqlboundary::runsThrough([&] { db.execDML(kSortsAsUsual); });
    }
  } sortsBack{db_};
  db_.execDML(kEnsureLocalIdx);
}

bool BackupAllLocalDbImpl::walkIsFresh() {
  return runOr<bool>(false, [&]() REQUIRES(mutex_) { return freshWalk_; });
}

void BackupAllLocalDbImpl::walkStored(size_t rows) {
  run([&]() REQUIRES(mutex_) {
    if (!freshWalk_) return RC_OK;
    const int64_t kib = std::min(kMaxWalkCacheKib, static_cast<int64_t>(rows) * kWalkCacheBytesPerRow / 1024);
    if (kib <= std::max(walkCacheKib_, kWalkCacheKib)) return RC_OK;
    // Grown by a quarter at a time at least: a new setting is one statement.
    walkCacheKib_ = std::min(kMaxWalkCacheKib, std::max(kib, walkCacheKib_ + walkCacheKib_ / 4));
    db_.execDML(("PRAGMA cache_size=-" + std::to_string(walkCacheKib_) + ";").c_str());
    return RC_OK;
  });
}

BackupAllLocalDbImpl::Counters BackupAllLocalDbImpl::counters() const {
  return Counters{uploadingCnt_, totalSize_, totalCnt_, leftSize_,  leftCnt_,
                  failedCnt_,    curSize_,   curCnt_,   scanStatus_};
}

int BackupAllLocalDbImpl::noteWalkStart(int64_t startFileTime, uint64_t volumeSerial) {
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    backupsql::execute(db_, kNoteWalkStart, {startFileTime, static_cast<int64_t>(volumeSerial)});
    backupsql::execute(db_, kForgetListing);
    backupsql::execute(db_, kForgetUnlisted);
    transaction.commit();
    return RC_OK;
  });
}

int BackupAllLocalDbImpl::noteWalkEnd() { return write(kNoteWalkEnd, {}); }

std::unique_ptr<BackupAllStoredFiles> BackupAllLocalDbImpl::openStoredFiles(uint64_t volumeSerial) {
  // The end of the last full walk of this volume, when a file row is there
  // to vouch; else 0.
  const int64_t ended = runOr<int64_t>(0, [&]() REQUIRES(mutex_) -> int64_t {
    SqlRows rows(db_, kSelectWalkEnd);
    if (rows.eof() || static_cast<uint64_t>(rows.integer64(1)) != volumeSerial) return 0;
    const int64_t end = rows.integer64(0);
    SqlRows any(db_, kAnyFileRow);
    return any.eof() ? 0 : end;
  });
  if (ended <= kVouchMargin) return nullptr;
  std::unique_ptr<BackupAllStoredFiles> files(new BackupAllStoredFiles(path_, ended - kVouchMargin, volumeSerial));
  return files;
}

BackupAllStoredFiles::BackupAllStoredFiles(const std::wstring& path, int64_t trustedBefore, uint64_t volumeSerial)
    : trustedBefore_(trustedBefore), volumeSerial_(volumeSerial) {
  // One thread at a time reads through it (the walk's reader ahead): the
  // connection has no lock of its own, and its boundary is the calls below.
  ready_ = sqlboundary::run("BackupAllLocalDbImpl", "BackupAllStoredFiles", __LINE__, kLocalDbCategory, false, [&] {
    db_.openReadOnly(platform::toNativePath(path).c_str());
    select_ = db_.compileStatement(kSelectVouching);
    return true;
  });
}

BackupAllStoredFiles::~BackupAllStoredFiles() {
  sqlboundary::run("BackupAllLocalDbImpl", "~BackupAllStoredFiles", __LINE__, kLocalDbCategory, false, [&] {
    select_.finalize();  // before the connection closes
    db_.close();
    return true;
  });
}

bool BackupAllStoredFiles::read(int64_t folderId, platform::KnownFileIds& known) {
  known.reset(volumeSerial_);
  if (!ready_) return false;
  const bool read =
      sqlboundary::run("BackupAllLocalDbImpl", "BackupAllStoredFiles::read", __LINE__, kLocalDbCategory, false, [&] {
        select_.bind(1, static_cast<long long>(folderId));
        select_.bind(2, static_cast<long long>(trustedBefore_));
        CppSQLite3Query rows = select_.execQuery();
        for (; !rows.eof(); rows.nextRow())
          known.add(static_cast<uint64_t>(rows.getInt64Field(0, 0)), rows.getInt64Field(1, 0));
        select_.reset();  // ends the read: the log's checkpoints are not held back
        return true;
      });
  if (!read) {
    known.reset(volumeSerial_);
    sqlboundary::runsThrough([&] { select_.reset(); });
    return false;
  }
  known.seal();
  return !known.empty();
}
