// Statement helpers shared by the task tables: every value goes into a
// statement as a bound parameter ("?"), never into its text; the log lines
// show the statement with its values filled in (texts quoted, quotes doubled),
// so a logged statement reads like the one that ran.
#pragma once

#include <cstdint>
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
// ErrorMessage: %s ") at level 300 with code -9300, under the qualified name
// of `prettyFunction`.
void logSqliteError(const char* prettyFunction, int line, const char* category, const CppSQLite3Exception& e);

// The boundary of a task-table operation, its two handlers: the SQLite
// wrapper's exception is logged and gives -9300; a record that cannot be
// allocated is logged and gives -9201. Any transaction of the operation has
// rolled back by then (SqlTransaction). Other exceptions are faults, not
// table failures: they pass on to the thread's boundary, which logs them as
// what they are.
int failed(const char* prettyFunction, int line, const char* category, const CppSQLite3Exception& e);
int noMemory(const char* prettyFunction, int line, const char* category);

// Writes "iModify:%d, sqlStr:%s" at level 700 for a changing statement.
void logModify(const char* prettyFunction, int line, const char* category, int changed, const std::string& sql,
               const SqlArgs& args);

}  // namespace transtables

// The calling operation, for the helpers above (uses `kLogCategory` in scope).
#define TT_SITE __PRETTY_FUNCTION__, __LINE__, kLogCategory

// Logs a changing statement of the calling operation.
#define TT_LOG_MODIFY(changed, sql, args) transtables::logModify(TT_SITE, (changed), (sql), (args))
