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

struct TaskPage;

namespace transtables {

// One bound value: UTF-8 text, a 64-bit integer or NULL.
class SqlValue {
public:
    enum Kind { Null, Integer, Text };

    SqlValue();  // NULL
    SqlValue(int value);
    SqlValue(long value);
    SqlValue(long long value);
    SqlValue(const std::wstring& text);  // converted to UTF-8
    SqlValue(const std::string& utf8);
    SqlValue(const char* utf8);          // NULL for a null pointer

    Kind kind() const { return kind_; }
    long long integer() const { return integer_; }
    const std::string& text() const { return text_; }

private:
    Kind kind_;
    long long integer_;
    std::string text_;
};

using SqlArgs = std::vector<SqlValue>;

// SQLite's code of a constraint violation (a duplicate key).
constexpr int kSqliteConstraint = 19;

// Opens `db` on the database file at the Windows-form `path` (mapped to its
// native path). A path without a native form throws SQLITE_CANTOPEN.
void openDatabase(CppSQLite3DB& db, const std::wstring& path);

// Compiles `sql` and binds `args` to its parameters in order.
CppSQLite3Statement prepare(CppSQLite3DB& db, const std::string& sql, const SqlArgs& args);

// Runs one changing statement; returns the rows changed.
int execute(CppSQLite3DB& db, const std::string& sql, const SqlArgs& args = SqlArgs());

// The rows of one query with bound values. The statement lives as long as the
// cursor over it.
class SqlRows {
public:
    SqlRows(CppSQLite3DB& db, const std::string& sql, const SqlArgs& args = SqlArgs());
    SqlRows(const SqlRows&) = delete;
    SqlRows& operator=(const SqlRows&) = delete;

    bool eof() { return query_.eof(); }
    void next() { query_.nextRow(); }
    CppSQLite3Query& row() { return query_; }

    // Column as wide text (NULL reads as empty) or integer (NULL reads as 0).
    std::wstring text(int column);
    std::string utf8(int column);
    int integer(int column);
    long long integer64(int column);

private:
    CppSQLite3Statement statement_;
    CppSQLite3Query query_;
};

// Runs a query whose first column of the first row is an integer; 0 when the
// query gives no row or NULL.
long long scalar(CppSQLite3DB& db, const std::string& sql, const SqlArgs& args = SqlArgs());

// Returns " LIMIT ?,?" and appends the page's offset and limit to `args` for a
// page with a limit above 0; else an empty text and nothing appended.
std::string limitClause(const TaskPage* page, SqlArgs& args);

// The statement with every parameter replaced by its value, for log lines.
std::string renderSql(const std::string& sql, const SqlArgs& args);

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
#define TT_CATCH_OTHERS_RETURN(rollbackDb)                            \
    catch (const std::bad_alloc&) {                                   \
        transtables::rollbackIf(rollbackDb);                          \
        return RC_NO_MEMORY;                                          \
    }                                                                 \
    catch (...) {                                                     \
        transtables::rollbackIf(rollbackDb);                          \
        transtables::logUnknownError(TT_SITE);                        \
        return RC_SQLITE_ERROR;                                       \
    }

#define TT_CATCH_RETURN(rollbackDb)                                   \
    catch (const CppSQLite3Exception& e) {                            \
        transtables::rollbackIf(rollbackDb);                          \
        transtables::logSqliteError(TT_SITE, e);                      \
        return RC_SQLITE_ERROR;                                       \
    }                                                                 \
    TT_CATCH_OTHERS_RETURN(rollbackDb)

namespace transtables {

// Rolls back the open transaction of `db` (nothing for null).
inline void rollbackIf(CppSQLite3DB* db)
{
    if (db != nullptr) {
        db->rollbackTransaction();
    }
}

}  // namespace transtables
