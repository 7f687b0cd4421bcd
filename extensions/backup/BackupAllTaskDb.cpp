/*
 * Keeps the state of the full backup in one SQLite file of four tables: the task, its volumes, the
 * selected and excluded paths, and the last saved progress counters. Each operation binds its
 * arguments to one of the statements below and passes through run(), either directly or by way of
 * write() and readInto(), so locking and error codes are handled alike. getInstance() must come
 * first: it builds the object, which opens the file and adds missing tables. releaseInstance()
 * ends its life, after which pointers handed out earlier must not be used.
 */
#include "extensions/backup/BackupAllTaskDb.h"

#include <functional>

#include "extensions/backup/BackupAllMgr.h"
#include "extensions/backup/BackupAllUtility.h"
#include "extensions/backup/BackupSql.h"
#include "foundation/CppSQLite3.h"
#include "foundation/DatabaseRecovery.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/SqlBoundary.h"
#include "foundation/SqlTransaction.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/Utility.h"

using backupsql::SqlArgs;
using backupsql::SqlRows;

namespace {

const char kLogCategory[] = "BackupAllTaskDb";

const char kDbName[] = "backupAllTaskInfo.db";

// The four names serve the open and the existence checks only. The statements below spell the
// names out again, so a renamed table has to be changed in both places.
const char kTaskTable[] = "tb_backupAllTaskInfo";
const char kVolumeTable[] = "tb_backupAllVolume";
const char kPathTable[] = "tb_backupAllPath";
const char kCurTable[] = "tb_backupAllCurInfo";

const char kCreateTaskTable[] =
    "CREATE TABLE tb_backupAllTaskInfo (remote_id INTEGER PRIMARY KEY NOT NULL,type INTEGER,user_define "
    "VARCHAR,next_start_time INTEGER NOT NULL,status INTEGER NOT NULL,first_start_time INTEGER NOT "
    "NULL,cur_start_time INTEGER NOT NULL,cur_run_time INTEGER NOT NULL,is_filter_change INTEGER NOT NULL);";
// The defaults matter: kInsertVolume gives just the name, so a fresh volume starts with usn 0 and
// status 0.
const char kCreateVolumeTable[] =
    "CREATE TABLE tb_backupAllVolume (volume VARCHAR PRIMARY KEY NOT NULL,usn INTEGER NOT NULL DEFAULT 0,status "
    "INTEGER NOT NULL DEFAULT 0);";
// type is 0 for a selected path and 1 for an excluded one. kInsertPath leaves local_id out, so a
// new row holds -1 until updateIdByPath() stores a real id.
const char kCreatePathTable[] =
    "CREATE TABLE tb_backupAllPath (local_path VARCHAR PRIMARY KEY NOT NULL,local_id INTEGER NOT NULL DEFAULT "
    "-1,type INTEGER NOT NULL);";
// No key limits this table to one row; addRunTime() keeps it at one by deleting before it inserts.
const char kCreateCurTable[] =
    "CREATE TABLE tb_backupAllCurInfo (total_cnt INTEGER NOT NULL,cur_cnt INTEGER NOT NULL,left_cnt INTEGER NOT "
    "NULL,failed_cnt INTEGER NOT NULL,total_size INTEGER NOT NULL,cur_size INTEGER NOT NULL,left_size INTEGER "
    "NOT NULL,left_time INTEGER NOT NULL);";

// The nine placeholders are filled by position, so the column order here and the argument order in
// addNode() must change together.
const char kInsertTask[] =
    "INSERT INTO tb_backupAllTaskInfo(remote_id,type,user_define,next_start_time,status,first_start_time,"
    "cur_start_time,cur_run_time,is_filter_change) VALUES(?,?,?,?,?,?,?,?,?)";
const char kSetStartInfo[] =
    "UPDATE tb_backupAllTaskInfo SET status=?, first_start_time=?, cur_start_time=?, cur_run_time=? WHERE "
    "remote_id=?";
const char kSetPeriodInfo[] =
    "UPDATE tb_backupAllTaskInfo SET type=?, user_define=?, next_start_time=? WHERE remote_id=?";
// This and the other task updates without a WHERE clause rely on the table holding a single task.
// With two rows, setting remote_id would give both the same primary key and fail.
const char kUpdateRemoteId[] = "UPDATE tb_backupAllTaskInfo SET remote_id=?";
const char kUpdateStatus[] = "UPDATE tb_backupAllTaskInfo SET status=?";
// Adds to the stored value, so the caller passes the seconds since the last call and not the
// total: 100 stored and 5 passed gives 105.
const char kAddRunTime[] = "UPDATE tb_backupAllTaskInfo SET cur_run_time=cur_run_time + ?";
const char kDeleteCurInfo[] = "DELETE FROM tb_backupAllCurInfo";
const char kInsertCurInfo[] =
    "INSERT INTO tb_backupAllCurInfo(total_cnt, cur_cnt, left_cnt, failed_cnt, total_size, cur_size, left_size, "
    "left_time) VALUES(?, ?, ?, ?, ?, ?, ?, ?)";
const char kUpdateNextStart[] = "UPDATE tb_backupAllTaskInfo SET user_define=?, next_start_time=? WHERE remote_id=?";
const char kSelectNextStart[] = "SELECT next_start_time FROM tb_backupAllTaskInfo WHERE remote_id=?";
const char kSelectCurInfo[] =
    "SELECT total_cnt, cur_cnt, left_cnt, failed_cnt, total_size, cur_size, left_size, left_time FROM "
    "tb_backupAllCurInfo LIMIT 0,1";
const char kUpdateFilterChange[] = "UPDATE tb_backupAllTaskInfo SET is_filter_change=?";
const char kSelectTask[] =
    "SELECT remote_id, type, user_define, next_start_time, status, first_start_time, cur_start_time, "
    "cur_run_time, is_filter_change FROM tb_backupAllTaskInfo LIMIT 0,1";
const char kSelectVolumesByStatus[] = "SELECT volume,usn FROM tb_backupAllVolume WHERE status=?";
const char kSelectVolumesNotStatus[] = "SELECT volume,usn FROM tb_backupAllVolume WHERE status<>?";
// A negative usn marks a volume whose scan is still open. The statement flips the sign and sets
// the status together, so -500 becomes 500. A second run finds no usn below 0 and changes nothing,
// and a volume still at 0 keeps its status too.
const char kScannedVolume[] = "UPDATE tb_backupAllVolume SET usn=-usn, status=? WHERE volume=? AND usn<0";
const char kUpdateVolumeUsn[] = "UPDATE tb_backupAllVolume SET usn=? WHERE volume=?";
const char kSelectPathsBelow[] =
    "SELECT local_path, type FROM tb_backupAllPath WHERE local_path||'\\' LIKE ? ESCAPE '/'";
const char kSelectPaths[] = "SELECT local_path, type FROM tb_backupAllPath";
const char kSelectPathsWithIds[] = "SELECT local_path, type, local_id FROM tb_backupAllPath ORDER BY local_path";
const char kDeletePath[] = "DELETE FROM tb_backupAllPath WHERE local_path=?";
const char kUpdateIdByPath[] = "UPDATE tb_backupAllPath SET local_id=? WHERE local_path=?";
const char kUpdatePathById[] = "UPDATE tb_backupAllPath SET local_path=? WHERE local_id=?";
const char kSelectSelectedById[] = "SELECT local_path FROM tb_backupAllPath WHERE local_id=? AND type=? LIMIT 0,1";
// The %s is replaced by the id list before the statement is prepared, since one placeholder cannot
// stand for a list. The order by path makes the choice repeatable and puts a folder ahead of the
// paths below it.
const char kSelectNextSelected[] =
    "SELECT local_path, local_id FROM tb_backupAllPath WHERE type=? AND local_id IN(%s) ORDER BY local_path "
    "LIMIT 0,1";
const char kInsertPath[] = "INSERT INTO tb_backupAllPath(local_path,type) VALUES(?,?)";
const char kDeleteAllPaths[] = "DELETE FROM tb_backupAllPath";
const char kDeleteAllVolumes[] = "DELETE FROM tb_backupAllVolume";
const char kInsertVolume[] = "INSERT INTO tb_backupAllVolume(volume) VALUES(?)";
const char kInsertVolumeWithStatus[] = "INSERT INTO tb_backupAllVolume(volume,status) VALUES(?,?)";
const char kDeleteRemovedVolumes[] = "DELETE FROM tb_backupAllVolume WHERE status=?";
const char kUpdateBackupType[] = "UPDATE tb_backupAllTaskInfo SET type=?";
const char kSelectBackupType[] = "SELECT type FROM tb_backupAllTaskInfo limit 0,1";

// The one task database of the process: the backup's threads and RPC
// threads call it at once; each call holds the lock over its statements.
class BackupAllTaskDbImpl : public BackupAllTaskDb {
 public:
  explicit BackupAllTaskDbImpl(const std::wstring& folder) { createBackupTaskTable(folder); }
  ~BackupAllTaskDbImpl() override = default;

  int addNode(const BackupAllTaskNode& node) override EXCLUDES(mutex_);
  int setStartInfo(const BackupAllTaskNode& node) override EXCLUDES(mutex_);
  int setPeriodInfo(const BackupAllTaskNode& node) override EXCLUDES(mutex_);
  int updateRemoteId(int64_t id) override EXCLUDES(mutex_);
  int updateStatus(int status) override EXCLUDES(mutex_);
  int addRunTime(int64_t seconds, const BackupAllTaskInfo& info) override EXCLUDES(mutex_);
  int updateNextStartTime(int64_t remoteId, std::wstring period, int64_t next) override EXCLUDES(mutex_);
  int selectNextStartTime(int64_t remoteId, int64_t& next) override EXCLUDES(mutex_);
  int getTaskInfo(BackupAllTaskInfo& info) override EXCLUDES(mutex_);
  int updateFilterChange(bool changed) override EXCLUDES(mutex_);
  int getNode(BackupAllTaskNode& node) override EXCLUDES(mutex_);
  int getVolumeInfo(std::map<std::wstring, int64_t>& volumes, int status) override EXCLUDES(mutex_);
  int getVolumeInfo(std::map<std::wstring, int64_t>& volumes) override EXCLUDES(mutex_);
  int updateVolumeUsn(const std::wstring& volume) override EXCLUDES(mutex_);
  int updateVolumeUsn(const std::wstring& volume, int64_t usn) override EXCLUDES(mutex_);
  int getPathInfo(const std::wstring& folder, std::map<std::wstring, int>& paths) override EXCLUDES(mutex_);
  int getPathInfo(std::map<std::wstring, int>& paths, unsigned& maxLength) override EXCLUDES(mutex_);
  int getPathInfo(std::map<std::wstring, int64_t>& selected, std::map<std::wstring, int64_t>& excluded) override EXCLUDES(mutex_);
  int getPathInfo(std::set<std::wstring>& selected, std::set<std::wstring>& excluded) override EXCLUDES(mutex_);
  int updateIdByPath(const std::wstring& path, const int64_t& id) override EXCLUDES(mutex_);
  int updatePathById(const int64_t& id, const std::wstring& path) override EXCLUDES(mutex_);
  int getSelectPathById(const int64_t& id, std::wstring& path) override EXCLUDES(mutex_);
  int getNextSelectPath(const std::set<int64_t>& ids, BATaskNode& node) override EXCLUDES(mutex_);
  int updatePathInfo(const std::list<std::wstring>& selected, const std::list<std::wstring>& excluded,
                     const std::set<std::wstring>& oldSelected, const std::set<std::wstring>& oldExcluded) override EXCLUDES(mutex_);
  int deleteAllPathInfo() override EXCLUDES(mutex_);
  int deletePath(const std::wstring& path) override EXCLUDES(mutex_);
  int updateVolumeInfo(const std::set<std::wstring>& volumes, const std::map<std::wstring, int64_t>& removed) override EXCLUDES(mutex_);
  int deleteVolumeInfo() override EXCLUDES(mutex_);
  int updateBackupType(int type) override EXCLUDES(mutex_);
  int getBackupType(int& type) override EXCLUDES(mutex_);

 private:
  // The boundary of every operation, the one place of the lock and of the
  // handler: takes the lock, runs `body` and returns what it returns; the
  // wrapper's exception is logged under the calling operation's name and
  // line and gives -9300. Other exceptions are faults and pass on.
  int run(const std::function<int()>& body, const char* operation = __builtin_FUNCTION(), int line = __builtin_LINE())
      EXCLUDES(mutex_);
  // Runs one changing statement through the boundary; 0, or -9300.
  int write(const char* sql, const SqlArgs& args, const char* operation = __builtin_FUNCTION(),
            int line = __builtin_LINE()) EXCLUDES(mutex_);
  // Hands each row of the query to `read` through the boundary; 0, or -9300.
  int readInto(const std::string& sql, const SqlArgs& args, const std::function<void(SqlRows&)>& read,
               const char* operation = __builtin_FUNCTION(), int line = __builtin_LINE()) EXCLUDES(mutex_);

  void createBackupTaskTable(const std::wstring& folder) EXCLUDES(mutex_);
  // Runs one changing statement and logs it with the rows it changed.
  int modify(const char* function, const std::string& sql, const SqlArgs& args) REQUIRES(mutex_);

  locking::Mutex mutex_;
  CppSQLite3DB db_ GUARDED_BY(mutex_);
};

// `body` runs with the lock held, so it must use db_ directly: calling another operation of this
// class from inside would take the same mutex again. A body's own code, such as RC_TASK_NOT_FOUND,
// reaches the caller unchanged.
int BackupAllTaskDbImpl::run(const std::function<int()>& body, const char* operation, int line) {
  // Taken outside the boundary call, so the statements and row readers local to `body` are gone
  // before the lock is released.
  locking::MutexLock guard(mutex_);
  return sqlboundary::run("BackupAllTaskDbImpl", operation, line, kLogCategory, static_cast<int>(RC_SQLITE_ERROR),
                          body);
}

// Hands on the operation and line it was given; without them the defaults of run() would name
// write() in the log instead of the public method.
int BackupAllTaskDbImpl::write(const char* sql, const SqlArgs& args, const char* operation, int line) {
  return run(
      [&]() REQUIRES(mutex_) {
        // The number of changed rows is dropped here, so an update whose WHERE matches nothing
        // still returns RC_OK.
        backupsql::execute(db_, sql, args);
        return RC_OK;
      },
      operation, line);
}

int BackupAllTaskDbImpl::readInto(const std::string& sql, const SqlArgs& args,
                                  const std::function<void(SqlRows&)>& read, const char* operation, int line) {
  return run(
      [&]() REQUIRES(mutex_) {
        // `read` is called under the lock and must not call back into this object. If a later row
        // fails, what the earlier rows put into the caller's container stays there, so the result
        // is complete only when the code is RC_OK.
        for (SqlRows rows(db_, sql, args); !rows.eof(); rows.next()) read(rows);
        return RC_OK;
      },
      operation, line);
}

// Prepares the folder, opens the file and then adds the tables, in that order, because SQLite does
// not create missing folders and the checks need an open database.
void BackupAllTaskDbImpl::createBackupTaskTable(const std::wstring& folder) {
  run([&]() REQUIRES(mutex_) {
    if (!Utility::isDirectory(folder) && Utility::createDirectories(folder) != 0) {
      // Raised as the wrapper's exception so that a folder failure takes the same path through the
      // boundary as a failed statement. The false says that the message is a literal and must not
      // be freed.
      throw CppSQLite3Exception(RC_FOLDER_CREATE_FAILED, "path create failed.", false);
    }
    dbrecovery::openDatabase(db_, folder + L"\\" + Utility::utf8ToWide(kDbName), {kTaskTable}, "backup tasks");
    const std::pair<const char*, const char*> tables[] = {{kTaskTable, kCreateTaskTable},
                                                          {kVolumeTable, kCreateVolumeTable},
                                                          {kPathTable, kCreatePathTable},
                                                          {kCurTable, kCreateCurTable}};
    // Each table is checked by itself, so existing rows survive a restart and a file with only
    // some of the tables is completed. An existing table is left as it is: editing a CREATE text
    // above does not change the columns of files already in use.
    for (const auto& t : tables) {
      if (!backupsql::tableExists(db_, t.first)) backupsql::execute(db_, t.second);
    }
    return RC_OK;
  });
}

// A failing statement throws out of execute(), so only statements that ran are logged here. The
// logged line number is the one in this method, which is why callers pass their own name to be
// told apart.
int BackupAllTaskDbImpl::modify(const char* function, const std::string& sql, const SqlArgs& args) {
  int changed = backupsql::execute(db_, sql, args);
  backupsql::logModify(function, __LINE__, kLogCategory, changed, sql, args);
  return changed;
}

// The closing 0 is is_filter_change: a new task starts with the flag down, whatever the node says.
// Adding a remote id that is already stored breaks the primary key and returns the error code.
int BackupAllTaskDbImpl::addNode(const BackupAllTaskNode& node) {
  return write(kInsertTask, {node.remoteId, node.type, node.userDefine, node.nextStartTime, node.status,
                             node.firstStartTime, node.curStartTime, node.curRunTime, 0});
}

// The remote id comes last because its placeholder stands in the WHERE clause. The period columns
// stay as they are; setPeriodInfo() is the counterpart that writes those.
int BackupAllTaskDbImpl::setStartInfo(const BackupAllTaskNode& node) {
  return write(kSetStartInfo, {node.status, node.firstStartTime, node.curStartTime, node.curRunTime, node.remoteId});
}

int BackupAllTaskDbImpl::setPeriodInfo(const BackupAllTaskNode& node) {
  return write(kSetPeriodInfo, {node.type, node.userDefine, node.nextStartTime, node.remoteId});
}

int BackupAllTaskDbImpl::updateRemoteId(int64_t id) {
  return run([&]() REQUIRES(mutex_) {
    modify("BackupAllTaskDbImpl::updateRemoteId", kUpdateRemoteId, {id});
    return RC_OK;
  });
}

int BackupAllTaskDbImpl::updateStatus(int status) {
  return run([&]() REQUIRES(mutex_) {
    modify("BackupAllTaskDbImpl::updateStatus", kUpdateStatus, {status});
    return RC_OK;
  });
}

// Saves the progress of a running backup: the run time grows by `seconds`, and the counters
// replace the row that getTaskInfo() reads back.
int BackupAllTaskDbImpl::addRunTime(int64_t seconds, const BackupAllTaskInfo& info) {
  return run([&]() REQUIRES(mutex_) {
    backupsql::execute(db_, kAddRunTime, {seconds});
    // Must come before the insert. Otherwise rows would pile up, and the LIMIT in kSelectCurInfo
    // could return an old one.
    backupsql::execute(db_, kDeleteCurInfo);
    backupsql::execute(db_, kInsertCurInfo,
                       {info.totalCnt.load(), info.curCnt.load(), info.leftCnt.load(), info.failedCnt.load(), info.totalSize.load(), info.curSize.load(),
                        info.leftSize.load(), info.leftTime.load()});
    return RC_OK;
  });
}

// Moves the schedule on, storing the period text along with the time; unlike setPeriodInfo() it
// leaves the type alone.
int BackupAllTaskDbImpl::updateNextStartTime(int64_t remoteId, std::wstring period, int64_t next) {
  return write(kUpdateNextStart, {period, next, remoteId});
}

int BackupAllTaskDbImpl::selectNextStartTime(int64_t remoteId, int64_t& next) {
  return run([&]() REQUIRES(mutex_) {
    SqlRows rows(db_, kSelectNextStart, {remoteId});
    // With no row for the id, `next` keeps the caller's value and the result is still RC_OK, so
    // the caller should set it beforehand.
    if (!rows.eof()) next = rows.integer64(0);
    return RC_OK;
  });
}

// Gives RC_TASK_NOT_FOUND, with `info` untouched, as long as addRunTime() has not yet saved any
// counters. The column numbers follow the order in kSelectCurInfo; counts are read as int and
// sizes as 64-bit.
int BackupAllTaskDbImpl::getTaskInfo(BackupAllTaskInfo& info) {
  return run([&]() REQUIRES(mutex_) {
    SqlRows rows(db_, kSelectCurInfo);
    if (rows.eof()) return RC_TASK_NOT_FOUND;
    info.totalCnt = rows.integer(0);
    info.curCnt = rows.integer(1);
    info.leftCnt = rows.integer(2);
    info.failedCnt = rows.integer(3);
    info.totalSize = rows.integer64(4);
    info.curSize = rows.integer64(5);
    info.leftSize = rows.integer64(6);
    info.leftTime = rows.integer64(7);
    return RC_OK;
  });
}

int BackupAllTaskDbImpl::updateFilterChange(bool changed) {
  return run([&]() REQUIRES(mutex_) {
    modify("BackupAllTaskDbImpl::updateFilterChange", kUpdateFilterChange, {changed ? 1 : 0});
    return RC_OK;
  });
}

// `node` is filled only if a task row exists; otherwise it stays as it was and RC_TASK_NOT_FOUND
// tells the caller that no backup is set up.
int BackupAllTaskDbImpl::getNode(BackupAllTaskNode& node) {
  return run([&]() REQUIRES(mutex_) {
    SqlRows rows(db_, kSelectTask);
    if (rows.eof()) return RC_TASK_NOT_FOUND;
    node.remoteId = rows.integer64(0);
    node.type = rows.integer(1);
    node.userDefine = rows.text(2);
    node.nextStartTime = rows.integer64(3);
    node.status = rows.integer(4);
    node.firstStartTime = rows.integer64(5);
    node.curStartTime = rows.integer64(6);
    node.curRunTime = rows.integer64(7);
    node.isFilterChange = rows.integer(8) == 1;
    return RC_OK;
  });
}

int BackupAllTaskDbImpl::getVolumeInfo(std::map<std::wstring, int64_t>& volumes, int status) {
  // Emptied before the query, so a failed read cannot leave volumes from an earlier call in the
  // map.
  volumes.clear();
  return readInto(kSelectVolumesByStatus, {status}, [&](SqlRows& rows) { volumes[rows.text(0)] = rows.integer64(1); });
}

// Returns the volumes of every status except the removed ones, which the overload with a status
// can fetch on their own.
int BackupAllTaskDbImpl::getVolumeInfo(std::map<std::wstring, int64_t>& volumes) {
  volumes.clear();
  return readInto(kSelectVolumesNotStatus, {BA_VOLUME_REMOVED},
                  [&](SqlRows& rows) { volumes[rows.text(0)] = rows.integer64(1); });
}

// Closes the scan of a volume by turning its negative usn positive; see kScannedVolume for why a
// repeated call does no harm.
int BackupAllTaskDbImpl::updateVolumeUsn(const std::wstring& volume) {
  return run([&]() REQUIRES(mutex_) {
    modify("BackupAllTaskDbImpl::updateVolumeUsn", kScannedVolume, {BA_VOLUME_SCANNED, volume});
    return RC_OK;
  });
}

// Stores the usn exactly as given, sign included, and leaves the status alone. A negative value is
// what lets the overload above recognise the volume later.
int BackupAllTaskDbImpl::updateVolumeUsn(const std::wstring& volume, int64_t usn) {
  return run([&]() REQUIRES(mutex_) {
    modify("BackupAllTaskDbImpl::updateVolumeUsn", kUpdateVolumeUsn, {usn, volume});
    return RC_OK;
  });
}

// Adds to `paths` without clearing it, so calls for several folders can collect into one map. The
// mapped value is the type, 0 for selected and 1 for excluded.
int BackupAllTaskDbImpl::getPathInfo(const std::wstring& folder, std::map<std::wstring, int>& paths) {
  return readInto(kSelectPathsBelow, {backupsql::treePattern(folder)},
                  [&](SqlRows& rows) { paths[rows.text(0)] = rows.integer(1); });
}

// Like the overload above, this one does not clear `paths`.
int BackupAllTaskDbImpl::getPathInfo(std::map<std::wstring, int>& paths, unsigned& maxLength) {
  maxLength = 0;
  return readInto(kSelectPaths, {}, [&](SqlRows& rows) {
    std::wstring path = rows.text(0);
    // Length is counted in wchar_t units without a terminator: C:\a and D:\docs give 7, and an
    // empty table gives 0.
    if (path.size() > maxLength) maxLength = static_cast<unsigned>(path.size());
    paths[path] = rows.integer(1);
  });
}

// Splits the rows by type, 0 into `selected` and anything else into `excluded`. The mapped value
// is the local id, which is -1 where none has been stored yet.
int BackupAllTaskDbImpl::getPathInfo(std::map<std::wstring, int64_t>& selected,
                                     std::map<std::wstring, int64_t>& excluded) {
  selected.clear();
  excluded.clear();
  return readInto(kSelectPathsWithIds, {}, [&](SqlRows& rows) {
    (rows.integer(1) == 0 ? selected : excluded)[rows.text(0)] = rows.integer64(2);
  });
}

int BackupAllTaskDbImpl::getPathInfo(std::set<std::wstring>& selected, std::set<std::wstring>& excluded) {
  selected.clear();
  excluded.clear();
  return readInto(kSelectPaths, {},
                  [&](SqlRows& rows) { (rows.integer(1) == 0 ? selected : excluded).insert(rows.text(0)); });
}

int BackupAllTaskDbImpl::updateIdByPath(const std::wstring& path, const int64_t& id) {
  return run([&]() REQUIRES(mutex_) {
    // An id of -1 means that the path no longer has an item, so its row is deleted instead of
    // being updated.
    if (id == -1) {
      modify("BackupAllTaskDbImpl::updateIdByPath", kDeletePath, {path});
    } else {
      modify("BackupAllTaskDbImpl::updateIdByPath", kUpdateIdByPath, {id, path});
    }
    return RC_OK;
  });
}

// The reverse of updateIdByPath(), for an item that kept its id but has a new path. The path is
// the primary key, so a new path already held by another row makes the update fail.
int BackupAllTaskDbImpl::updatePathById(const int64_t& id, const std::wstring& path) {
  return run([&]() REQUIRES(mutex_) {
    modify("BackupAllTaskDbImpl::updatePathById", kUpdatePathById, {path, id});
    return RC_OK;
  });
}

int BackupAllTaskDbImpl::getSelectPathById(const int64_t& id, std::wstring& path) {
  return run([&]() REQUIRES(mutex_) {
    // The 0 limits the search to selected paths; the id of an excluded path gives
    // RC_TASK_NOT_FOUND and leaves `path` alone.
    SqlRows rows(db_, kSelectSelectedById, {id, 0});
    if (rows.eof()) return RC_TASK_NOT_FOUND;
    path = rows.text(0);
    return RC_OK;
  });
}

// Picks the selected path that sorts first among the given ids. Which one is next therefore
// depends on the set passed in: nothing is marked here, and the caller has to drop finished ids to
// move on.
int BackupAllTaskDbImpl::getNextSelectPath(const std::set<int64_t>& ids, BATaskNode& node) {
  return run([&]() REQUIRES(mutex_) {
    // An empty set gives an empty IN list, which SQLite accepts and matches nothing.
    SqlRows rows(db_, backupsql::withIds(kSelectNextSelected, BackupAll::joinIds(ids)), {0});
    if (rows.eof()) return RC_TASK_NOT_FOUND;
    node.path = rows.text(0);
    node.localId = rows.integer64(1);
    return RC_OK;
  });
}

// Swaps the old path lists for the new ones in one transaction. Rows named in neither old list
// stay. A path that is in both an old and a new list is deleted and inserted again, so its local
// id goes back to -1.
int BackupAllTaskDbImpl::updatePathInfo(const std::list<std::wstring>& selected,
                                        const std::list<std::wstring>& excluded,
                                        const std::set<std::wstring>& oldSelected,
                                        const std::set<std::wstring>& oldExcluded) {
  return run([&]() REQUIRES(mutex_) {
    // Made inside the body so that it also ends under the lock. An exception from any statement
    // below skips commit(), so a half-changed list is not committed.
    SqlTransaction transaction(db_);
    // Both deletes come before the inserts because the path is the primary key: moving D:\docs
    // from selected to excluded would otherwise collide with its old row.
    for (const auto& path : oldSelected) backupsql::execute(db_, kDeletePath, {path});
    for (const auto& path : oldExcluded) backupsql::execute(db_, kDeletePath, {path});
    for (const auto& path : selected) backupsql::execute(db_, kInsertPath, {path, 0});
    for (const auto& path : excluded) backupsql::execute(db_, kInsertPath, {path, 1});
    transaction.commit();
    return RC_OK;
  });
}

int BackupAllTaskDbImpl::deleteAllPathInfo() { return write(kDeleteAllPaths, {}); }

int BackupAllTaskDbImpl::deletePath(const std::wstring& path) { return write(kDeletePath, {path}); }

// Rebuilds the volume table from scratch, so usn and status of all volumes start again at their
// defaults, except that the removed ones get their own status. A volume named in both arguments
// would collide on the primary key, and the commit would not be reached.
int BackupAllTaskDbImpl::updateVolumeInfo(const std::set<std::wstring>& volumes,
                                          const std::map<std::wstring, int64_t>& removed) {
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    backupsql::execute(db_, kDeleteAllVolumes);
    for (const auto& volume : volumes) backupsql::execute(db_, kInsertVolume, {volume});
    for (const auto& volume : removed) {
      backupsql::execute(db_, kInsertVolumeWithStatus, {volume.first, BA_VOLUME_REMOVED});
    }
    transaction.commit();
    return RC_OK;
  });
}

// Clears only the volumes marked as removed; the others stay.
int BackupAllTaskDbImpl::deleteVolumeInfo() { return write(kDeleteRemovedVolumes, {BA_VOLUME_REMOVED}); }

int BackupAllTaskDbImpl::updateBackupType(int type) {
  return run([&]() REQUIRES(mutex_) {
    modify("BackupAllTaskDbImpl::updateBackupType", kUpdateBackupType, {type});
    return RC_OK;
  });
}

int BackupAllTaskDbImpl::getBackupType(int& type) {
  return run([&]() REQUIRES(mutex_) {
    SqlRows rows(db_, kSelectBackupType);
    // Without a task row `type` keeps the value it came in with, and the result is RC_OK.
    if (!rows.eof()) type = rows.integer(0);
    return RC_OK;
  });
}

// Guards only the pointer below. The database has its own lock in the object, so a long query does
// not hold up callers that merely fetch the instance.
locking::Mutex g_instanceLock;
BackupAllTaskDb* g_instance GUARDED_BY(g_instanceLock) = nullptr;

}  // namespace

BackupAllTaskDb::~BackupAllTaskDb() = default;

// `folder` counts only for the call that creates the object; until releaseInstance() later calls
// get the same database, whatever folder they name. Creation happens under the lock, so a second
// thread waits until the constructor has opened the file and been through the tables.
BackupAllTaskDb* BackupAllTaskDb::getInstance(const std::wstring& folder) {
  locking::MutexLock guard(g_instanceLock);
  if (g_instance == nullptr) g_instance = new BackupAllTaskDbImpl(folder);
  return g_instance;
}

// Detaches the pointer under the lock and deletes the object after letting go, so closing the
// database does not block getInstance(). All users must be finished with the old pointer by then.
// A call with no instance does nothing, because deleting a null pointer has no effect.
void BackupAllTaskDb::releaseInstance() {
  BackupAllTaskDb* old = nullptr;
  {
    locking::MutexLock guard(g_instanceLock);
    old = g_instance;
    g_instance = nullptr;
  }
  delete old;
}
