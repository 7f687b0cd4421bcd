/*
 * Opens and deletes the SQLite files of the task tables and gives their statements one place for
 * logging and error codes. A table operation passes its body to runOperation or runCheck, which
 * run it and turn a wrapper exception into a return value. Inside such a body, executeLogged runs
 * a statement and logs it. Nothing is kept between calls: the connection, the arguments and the
 * Operation naming the log lines come from the caller.
 */
#include "common/transfer/TransTableSql.h"

#include <new>

#include "common/transfer/TransTaskRecords.h"
#include "foundation/DatabaseRecovery.h"
#include "foundation/SqlBoundary.h"
#include "foundation/Utility.h"

namespace {

const char kLogCategory[] = "TransTableSql";

const char kJournalModeWal[] = "PRAGMA journal_mode=WAL";
const char kSynchronousNormal[] = "PRAGMA synchronous=NORMAL";

// The files SQLite keeps beside a database, log and index first: a database
// whose deletion is cut short leaves no log that a new database of the same
// name would read.
const wchar_t* const kCompanionSuffixes[] = {L"-wal", L"-shm", L"-journal"};

}  // namespace

namespace transtables {

void openTaskDatabase(CppSQLite3DB& db, const std::wstring& path, const char* table) {
  dbrecovery::openDatabase(db, path, {table}, "queued transfer tasks");
  // The mode is stored in the database, so this changes something only on
  // its first open; synchronous is a setting of the connection.
  std::string mode;
  {
    CppSQLite3Query rows = db.execQuery(kJournalModeWal);
    if (!rows.eof()) {
      const char* text = rows.getStringField(0);
      mode = text != nullptr ? text : "";
    }
  }
  // The early return keeps synchronous at the connection's own setting: with a rollback journal,
  // NORMAL gives up some protection against a power cut that it keeps with the log.
  if (mode != "wal") {
    VD_LOG(LEVEL_WARNING, RC_OK, "database %s stays in journal mode %s.", Utility::wideToAnsi(path).c_str(),
           mode.c_str());
    return;
  }
  db.execDML(kSynchronousNormal);
}

// For "g.db" the order is "g.db-wal", "g.db-shm", "g.db-journal", then "g.db". A file that does
// not exist counts as deleted, so the call can be repeated after a partial failure.
int deleteTaskDatabase(const std::wstring& path) {
  // A log that cannot go keeps its database too: the pair stays consistent
  // and the next start removes it as an orphan.
  for (const wchar_t* suffix : kCompanionSuffixes) {
    const std::wstring companion = path + suffix;
    if (Utility::pathExists(companion)) {
      const int rc = Utility::deleteFileOrEmptyDir(companion);
      if (rc != 0) return rc;
    }
  }
  return Utility::pathExists(path) ? Utility::deleteFileOrEmptyDir(path) : 0;
}

long long scalar(CppSQLite3DB& db, const std::string& sql, const SqlArgs& args) {
  SqlRows rows(db, sql, args);
  return rows.eof() ? 0 : rows.integer64(0);
}

std::string limitClause(const TaskPage* page, SqlArgs& args) {
  if (page == nullptr || page->limit <= 0) {
    return std::string();
  }
  // SQLite reads "LIMIT x,y" as offset, then count, so the offset is bound first. Offset 40 with
  // limit 20 skips 40 rows and returns at most 20. Both values go behind those already in `args`,
  // so the clause must follow every other "?" of the statement.
  args.emplace_back(page->offset);
  args.emplace_back(page->limit);
  return " LIMIT ?,?";
}

void logModify(const char* prettyFunction, int line, const char* category, int changed, const std::string& sql,
               const SqlArgs& args) {
  CLogAssist::WriteLog(qualifiedFunctionName(prettyFunction), line, category, LEVEL_TRACE, RC_OK,
                       "iModify:%d, sqlStr:%s", changed, renderSql(sql, args).c_str());
}

namespace {

std::string nameOf(const Operation& operation) { return std::string(operation.scope) + "::" + operation.name; }

void logSqliteError(const Operation& operation, const CppSQLite3Exception& e) {
  // The line carries RC_SQLITE_ERROR even when runOperation then returns RC_TASK_EXISTS; SQLite's
  // own code is in the text.
  CLogAssist::WriteLog(nameOf(operation), operation.line, operation.category, LEVEL_ERROR, RC_SQLITE_ERROR,
                       "SQLite DML ErrorCode: %d ErrorMessage: %s ", e.errorCode(), e.errorMessage());
}

int noMemory(const Operation& operation) {
  CLogAssist::WriteLog(nameOf(operation), operation.line, operation.category, LEVEL_ERROR, RC_NO_MEMORY,
                       "out of memory");
  return RC_NO_MEMORY;
}

}  // namespace

void logModify(const Operation& operation, int changed, const std::string& sql, const SqlArgs& args) {
  CLogAssist::WriteLog(nameOf(operation), operation.line, operation.category, LEVEL_TRACE, RC_OK,
                       "iModify:%d, sqlStr:%s", changed, renderSql(sql, args).c_str());
}

int executeLogged(CppSQLite3DB& db, const Operation& operation, const std::string& sql, const SqlArgs& args) {
  // The statement runs while the arguments are evaluated, so one that throws leaves no "iModify"
  // line.
  logModify(operation, execute(db, sql, args), sql, args);
  return RC_OK;
}

int runOperation(const Operation& operation, const std::function<int()>& body, OnSqliteError onSqliteError) {
  try {
    return body();
  } catch (const CppSQLite3Exception& e) {
    logSqliteError(operation, e);
    // Code 19 gives RC_TASK_EXISTS only if the caller asked for it; with kFail the same duplicate
    // key gives RC_SQLITE_ERROR.
    const bool exists = onSqliteError == OnSqliteError::kExistsOnConstraint && e.errorCode() == kSqliteConstraint;
    return exists ? RC_TASK_EXISTS : RC_SQLITE_ERROR;
  } catch (const std::bad_alloc&) {
    return noMemory(operation);
  }
}

// Unlike runOperation, this lets std::bad_alloc pass to the caller, so `fallback` stands only for
// a database failure.
int runCheck(const Operation& operation, int fallback, const std::function<int()>& body) {
  try {
    return body();
  } catch (const CppSQLite3Exception& e) {
    logSqliteError(operation, e);
    return fallback;
  }
}

// Both exceptions end here because one that leaves a destructor would terminate the program.
void closeQuietly(const Operation& operation, CppSQLite3DB& db) {
  try {
    db.close();
  } catch (const CppSQLite3Exception& e) {
    logSqliteError(operation, e);
  } catch (const std::bad_alloc&) {
    noMemory(operation);
  }
}

}  // namespace transtables
