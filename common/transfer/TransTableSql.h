// Statement helpers shared by the task tables: every value goes into a
// statement as a bound parameter ("?"), never into its text; the log lines
// show the statement with its values filled in (texts quoted, quotes doubled),
// so a logged statement reads like the one that ran.
#pragma once

#include <cstdint>
#include <functional>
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

// Writes "iModify:%d, sqlStr:%s" at level 700 for a changing statement,
// under the qualified name of `prettyFunction` (in an operation's body, a
// lambda's, that of the operation).
void logModify(const char* prettyFunction, int line, const char* category, int changed, const std::string& sql,
               const SqlArgs& args);

// The operation that a boundary's log lines name: the table's log category,
// its class ("TransDetailTable::Impl"), the operation's name and the line of
// its call. A table's boundary helpers take the name and the line as default
// arguments (__builtin_FUNCTION(), __builtin_LINE()), so that an operation
// calls them with its statement alone.
struct Operation {
  const char* category;
  const char* scope;
  const char* name;
  int line;
};

// Writes "iModify:%d, sqlStr:%s" at level 700 for a changing statement
// that `operation` ran.
void logModify(const Operation& operation, int changed, const std::string& sql, const SqlArgs& args);

// Runs the changing statement `sql` with `args` on `db`, logs it as
// logModify does for `operation` and returns RC_OK; the wrapper's exception
// passes on to the operation's boundary.
int executeLogged(CppSQLite3DB& db, const Operation& operation, const std::string& sql, const SqlArgs& args);

// What an operation gives for the SQLite wrapper's exception.
enum class OnSqliteError {
  kFail,                // -9300
  kExistsOnConstraint,  // -9302 for SQLite's constraint code (a duplicate key), else -9300
};

// The boundary of a task-table operation, the one place of its handlers:
// runs `body` (the caller holds the table's lock) and returns what it
// returns. The SQLite wrapper's exception is logged ("SQLite DML ErrorCode:
// %d ErrorMessage: %s ", level 300, -9300) and gives -9300 (see
// `onSqliteError`); a record that cannot be allocated is logged ("out of
// memory", -9201) and gives -9201. Any transaction of the body has rolled
// back by then (SqlTransaction). Other exceptions are faults, not table
// failures: they pass on to the thread's boundary, which logs them as what
// they are.
int runOperation(const Operation& operation, const std::function<int()>& body,
                 OnSqliteError onSqliteError = OnSqliteError::kFail);

// The boundary of a check whose answer has no failure code (a flag, a code
// read from the rows): only the wrapper's exception is caught; it is logged
// as above and gives `fallback`.
int runCheck(const Operation& operation, int fallback, const std::function<int()>& body);

// Closes a table's connection as its owner goes (`operation`, its
// destructor); a failure is logged as above and goes no further.
void closeQuietly(const Operation& operation, CppSQLite3DB& db);

}  // namespace transtables

// The calling function, for logModify (uses `kLogCategory` in scope).
#define TT_SITE __PRETTY_FUNCTION__, __LINE__, kLogCategory

// Logs a changing statement of the calling operation.
#define TT_LOG_MODIFY(changed, sql, args) transtables::logModify(TT_SITE, (changed), (sql), (args))
