#include "common/transfer/TransTableSql.h"

#include "common/transfer/TransTaskRecords.h"

namespace transtables {

long long scalar(CppSQLite3DB& db, const std::string& sql, const SqlArgs& args) {
  SqlRows rows(db, sql, args);
  return rows.eof() ? 0 : rows.integer64(0);
}

std::string limitClause(const TaskPage* page, SqlArgs& args) {
  if (page == nullptr || page->limit <= 0) {
    return std::string();
  }
  args.emplace_back(page->offset);
  args.emplace_back(page->limit);
  return " LIMIT ?,?";
}

void logSqliteError(const char* prettyFunction, int line, const char* category, const CppSQLite3Exception& e) {
  CLogAssist::WriteLog(qualifiedFunctionName(prettyFunction), line, category, LEVEL_ERROR, RC_SQLITE_ERROR,
                       "SQLite DML ErrorCode: %d ErrorMessage: %s ", e.errorCode(), e.errorMessage());
}

void logUnknownError(const char* prettyFunction, int line, const char* category) {
  CLogAssist::WriteLog(qualifiedFunctionName(prettyFunction), line, category, LEVEL_ERROR, RC_SQLITE_ERROR,
                       "the InsertSingle function occur unknown exception");
}

void logModify(const char* prettyFunction, int line, const char* category, int changed, const std::string& sql,
               const SqlArgs& args) {
  CLogAssist::WriteLog(qualifiedFunctionName(prettyFunction), line, category, LEVEL_TRACE, RC_OK,
                       "iModify:%d, sqlStr:%s", changed, renderSql(sql, args).c_str());
}

}  // namespace transtables
