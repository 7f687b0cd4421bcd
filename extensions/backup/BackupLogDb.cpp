/*
 * Stores and reads the records of finished runs in one SQLite table keyed by end time. The public
 * methods choose a statement, write and readInto wrap it in a body, and run executes that body
 * under the lock and turns the wrapper's exception into -1. createTable has to come before the
 * other operations, since it opens the database they share.
 */
#include "extensions/backup/BackupLogDb.h"

#include "extensions/backup/BackupSql.h"
#include "foundation/DatabaseRecovery.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/SqlBoundary.h"
#include "foundation/Utility.h"

using backupsql::SqlArgs;
using backupsql::SqlRows;

namespace {

const char kLogCategory[] = "BackupLogDb";

const char kDbName[] = "backuplog.db";
const char kTable[] = "tb_backuplog";
// Existing files carry exactly this schema text, tabs included.
const char kCreateTable[] =
    "CREATE TABLE tb_backuplog (endtime INTEGER PRIMARY KEY NOT NULL,"
    "\t\t\t\t\t\t\tremotepath INTEGER,"
    "\t\t\t\t\t\t\tlocalpath VARCHAR,"
    "\t\t\t\t\t\t\tbackuptype VARCHAR,"
    "\t\t\t\t\t\t\tbackupsize INTEGER NOT NULL,"
    "\t\t\t\t\t\t\tbackupfilecnt INTEGER NOT NULL,"
    "\t\t\t\t\t\t\tbackuptime INTEGER NOT NULL,"
    "\t\t\t\t\t\t\tstatus INTEGER NOT NULL);";
const char kCreateIndex[] = "CREATE INDEX tb_local_idx1 ON tb_backuplog(endtime);";
const char kInsert[] =
    "INSERT INTO tb_backuplog(endtime,remotepath,localpath,backuptype,backupsize,backupfilecnt,backuptime,status) "
    "VALUES(?,?,?,?,?,?,?,?)";
const char kDeleteAll[] = "DELETE FROM tb_backuplog";
const char kSelectLatest[] =
    "SELECT endtime,remotepath,localpath,backuptype,backupsize,backupfilecnt,backuptime,status FROM tb_backuplog "
    "ORDER BY endtime desc limit 10";

}  // namespace

BackupLogDb::BackupLogDb() = default;

BackupLogDb::~BackupLogDb() = default;

// The defaults of operation and line are evaluated at the call site, and write and readInto pass
// theirs on, so a failed insert is logged under addLog and not under write.
int BackupLogDb::run(const std::function<int()>& body, const char* operation, int line) {
  locking::MutexLock guard(mutex_);
  return sqlboundary::run("BackupLogDb", operation, line, kLogCategory, -1, body);
}

int BackupLogDb::write(const char* sql, const SqlArgs& args, const char* operation, int line) {
  // The thread analysis looks at a lambda on its own, so REQUIRES states the lock that run already
  // holds when it calls the body.
  return run(
      [&]() REQUIRES(mutex_) {
        backupsql::execute(db_, sql, args);
        return 0;
      },
      operation, line);
}

int BackupLogDb::readInto(const char* sql, std::vector<BackupLogInfo>& logs, const char* operation, int line) {
  return run(
      [&]() REQUIRES(mutex_) {
        // Rows are appended as they are read and logs is not cleared, so a failure partway gives
        // -1 with the earlier rows left in it.
        for (SqlRows rows(db_, sql); !rows.eof(); rows.next()) {
          BackupLogInfo info;
          info.endTime = rows.integer64(0);
          info.remotePath = rows.text(1);
          info.localPath = rows.text(2);
          info.backupType = rows.integer(3);
          info.backupSize = rows.integer64(4);
          info.backupFileCnt = rows.integer(5);
          info.backupTime = rows.integer(6);
          info.status = rows.integer(7);
          logs.push_back(info);
        }
        return 0;
      },
      operation, line);
}

int BackupLogDb::addLog(const BackupLogInfo& info) {
  // The remote path is stored as text and the type as a number, whatever the
  // declared column types say; reading gives both back as written.
  return write(kInsert, {info.endTime, info.remotePath, info.localPath, info.backupType, info.backupSize,
                         info.backupFileCnt, info.backupTime, info.status});
}

int BackupLogDb::placeholder(int) { return 0; }

int BackupLogDb::delAllLog() { return write(kDeleteAll, {}); }

int BackupLogDb::getLogs(std::vector<BackupLogInfo>& logs) { return readInto(kSelectLatest, logs); }

void BackupLogDb::createTable(const std::wstring& folder) {
  run([&]() REQUIRES(mutex_) {
    if (!Utility::isDirectory(folder) && Utility::createDirectories(folder) != 0) {
      // Thrown as the wrapper's exception so that run logs it like a database error; false says
      // that the literal message is not to be freed.
      throw CppSQLite3Exception(RC_FOLDER_CREATE_FAILED, "path create failed.", false);
    }
    dbrecovery::openDatabase(db_, folder + L"\\" + Utility::utf8ToWide(kDbName), {kTable}, "backup log entries");
    // The index is made only together with the table: a table already there keeps its rows and
    // schema, and gains no index here.
    if (!backupsql::tableExists(db_, kTable)) {
      backupsql::execute(db_, kCreateTable);
      if (backupsql::tableExists(db_, kTable)) backupsql::execute(db_, kCreateIndex);
    }
    return 0;
  });
}
