/*
 * Helpers shared by code that runs SQL on the backup databases: a schema look-up, the building of
 * statement text and patterns, and the logging of errors and changes.
 */
#include "extensions/backup/BackupSql.h"

#include <sstream>

#include "extensions/backup/BackupAllUtility.h"
#include "foundation/CppSQLiteUtility.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"

namespace backupsql {

bool tableExists(CppSQLite3DB& db, const char* table) {
  // The count gives one row even when nothing matches, so its value decides; the type condition
  // keeps an index or view of that name from counting.
  SqlRows rows(db, "select count(*) from sqlite_master where type='table' and name=?", {SqlValue(table)});
  return !rows.eof() && rows.integer(0) > 0;
}

std::string treePattern(const std::wstring& folder) {
  // The escaping doubles single quotes for a quoted literal; a bound value
  // carries them as they are.
  return Utility::replaceAll(CppSQLiteUtility::formaSqlLikeStr(folder), "''", "'") + "\\%";
}

std::string withIds(const char* format, const std::string& first, const std::string& second) {
  std::string sql = format;
  const std::string* parts[] = {&first, &second};
  size_t at = 0;
  for (const std::string* part : parts) {
    at = sql.find("%s", at);
    if (at == std::string::npos) break;
    sql.replace(at, 2, *part);
    // The search goes on behind the inserted text, so a "%s" inside the first part is not filled
    // by the second. With "a in (%s) or b in (%s)", "1,2" and "3" give "a in (1,2) or b in (3)".
    at += part->size();
  }
  return sql;
}

std::string joinIds(const std::list<int64_t>& ids) { return BackupAll::joinIds(ids); }

std::string joinIds(const std::set<int64_t>& ids) { return BackupAll::joinIds(ids); }

void logSqliteError(const std::string& function, int line, const char* category, const CppSQLite3Exception& e) {
  CLogAssist::WriteLog(function, line, category, LEVEL_ERROR, RC_SQLITE_ERROR,
                       "SQLite DML ErrorCode: %d ErrorMessage: %s ", e.errorCode(), e.errorMessage());
}

void logModify(const std::string& function, int line, const std::string& category, int changed, const std::string& sql,
               const SqlArgs& args) {
  // The statement is rendered with its values before WriteLog is entered, so each call pays for
  // that whatever the log level.
  CLogAssist::WriteLog(function, line, category, LEVEL_TRACE, RC_OK, "iModify:%d, sqlStr:%s", changed,
                       renderSql(sql, args).c_str());
}

}  // namespace backupsql
