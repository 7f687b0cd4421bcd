// Statement helpers of the backup databases: values go into statements as
// bound parameters ("?"), never into their text; log lines show a statement
// with its values filled in, so a logged statement reads like the one that ran.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "foundation/CppSQLite3.h"
#include "foundation/SqlBind.h"

namespace backupsql {

// Bound values, statements and rows (foundation/SqlBind.h).
using sqlbind::execute;
using sqlbind::openDatabase;
using sqlbind::renderSql;
using sqlbind::SqlArgs;
using sqlbind::SqlRows;
using sqlbind::SqlValue;

// True when the database has a table of that name.
bool tableExists(CppSQLite3DB& db, const char* table);

// The LIKE pattern that, tested against "<path column>||'\'" with ESCAPE '/',
// matches `folder` itself and everything below it, and nothing that merely
// shares a prefix of its name.
std::string treePattern(const std::wstring& folder);

// `format` with its "%s" marks replaced in order by `first` and `second`:
// lists of decimal ids, the only text ever placed into a statement.
std::string withIds(const char* format, const std::string& first, const std::string& second = std::string());

// The ids in the container's order in decimal, separated by ",".
std::string joinIds(const std::list<int64_t>& ids);
std::string joinIds(const std::set<int64_t>& ids);

// The log line of a failed statement ("SQLite DML ErrorCode: %d
// ErrorMessage: %s ") at level 300 with code -9300 under `function`.
void logSqliteError(const std::string& function, int line, const char* category, const CppSQLite3Exception& e);

// Writes "iModify:%d, sqlStr:%s" at level 700.
void logModify(const std::string& function, int line, const std::string& category, int changed, const std::string& sql,
               const SqlArgs& args);

}  // namespace backupsql
