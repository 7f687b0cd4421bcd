// Statement helpers shared by the task tables: every value goes into a
// statement as a bound parameter ("?"), never into its text; the log lines
// show the statement with its values filled in (texts quoted, quotes doubled),
// so a logged statement reads like the one that ran.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "foundation/CppSQLite3.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/SqlBind.h"

struct TaskPage;

namespace transtables {

// Bound values, statements and rows (foundation/SqlBind.h).
using sqlbind::execute;
using sqlbind::openDatabase;
using sqlbind::prepare;
using sqlbind::renderSql;
using sqlbind::SqlArgs;
using sqlbind::SqlRows;
using sqlbind::SqlValue;

// SQLite's code of a constraint violation (a duplicate key).
constexpr int kSqliteConstraint = 19;

// Opens a task database at `path` through dbrecovery::openDatabase (a file
// that does not read as a database holding `table` is moved aside and
// replaced by a new one, and the log says its tasks are lost), then puts it
// in write-ahead-log mode with synchronous
// NORMAL: a commit costs no disk sync (the log is synced when it is copied
// back into the database), every committed transaction survives a crash of
// the process, and a power cut can lose only the last commits, never leave
// a damaged table. When the file system cannot keep the log (no shared
// memory), the database stays in its rollback-journal mode with full syncs.
// Throws CppSQLite3Exception when the database cannot be opened.
void openTaskDatabase(CppSQLite3DB& db, const std::wstring& path, const char* table);

// Deletes a closed task database with the files SQLite keeps beside it
// ("-wal", "-shm", "-journal"): a log left behind would be read into a new
// database of the same name. A companion that cannot be deleted ends the
// call with its failure (Win32 code) and keeps the database; else 0.
int deleteTaskDatabase(const std::wstring& path);

// Runs a query whose first column of the first row is an integer; 0 when the
// query gives no row or NULL.
long long scalar(CppSQLite3DB& db, const std::string& sql, const SqlArgs& args = SqlArgs());

// Returns " LIMIT ?,?" and appends the page's offset and limit to `args` for a
// page with a limit above 0; else an empty text and nothing appended.
std::string limitClause(const TaskPage* page, SqlArgs& args);

// Writes the log line of a failed statement ("SQLite DML ErrorCode: %d
// ErrorMessage: %s ", or the line of an unknown failure) at level 300 with
// code -9300, under the qualified name of `prettyFunction`.
void logSqliteError(const char* prettyFunction, int line, const char* category, const CppSQLite3Exception& e);
void logUnknownError(const char* prettyFunction, int line, const char* category);

// Writes "iModify:%d, sqlStr:%s" at level 700 for a changing statement.
void logModify(const char* prettyFunction, int line, const char* category, int changed, const std::string& sql,
               const SqlArgs& args);

}  // namespace transtables

// The calling operation, for the helpers above (uses `kLogCategory` in scope).
#define TT_SITE __PRETTY_FUNCTION__, __LINE__, kLogCategory

// Logs a changing statement of the calling operation.
#define TT_LOG_MODIFY(changed, sql, args) transtables::logModify(TT_SITE, (changed), (sql), (args))

// The failure clauses of an operation's try block: an SQLite failure or any
// other exception is logged, the open transaction of `rollbackDb` (a
// CppSQLite3DB*, or nullptr) is rolled back and -9300 returned; a record that
// cannot be allocated returns -9201. TT_CATCH_OTHERS_RETURN leaves out the
// SQLite clause for operations that map SQLite codes themselves.
#define TT_CATCH_OTHERS_RETURN(rollbackDb) \
  catch (const std::bad_alloc&) {          \
    transtables::rollbackIf(rollbackDb);   \
    return RC_NO_MEMORY;                   \
  }                                        \
  catch (...) {                            \
    transtables::rollbackIf(rollbackDb);   \
    transtables::logUnknownError(TT_SITE); \
    return RC_SQLITE_ERROR;                \
  }

#define TT_CATCH_RETURN(rollbackDb)          \
  catch (const CppSQLite3Exception& e) {     \
    transtables::rollbackIf(rollbackDb);     \
    transtables::logSqliteError(TT_SITE, e); \
    return RC_SQLITE_ERROR;                  \
  }                                          \
  TT_CATCH_OTHERS_RETURN(rollbackDb)

namespace transtables {

// Rolls back the open transaction of `db` (nothing for null).
inline void rollbackIf(CppSQLite3DB* db) {
  if (db != nullptr) {
    db->rollbackTransaction();
  }
}

}  // namespace transtables
