#include "extensions/backup/BackupSql.h"

#include <sqlite3.h>

#include <sstream>

#include "extensions/backup/BackupAllUtility.h"
#include "foundation/CppSQLiteUtility.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "platform/Path.h"

namespace backupsql {

SqlValue::SqlValue(const std::wstring& text) : kind_(Text), text_(Utility::wideToUtf8(text)) {}

void openDatabase(CppSQLite3DB& db, const std::wstring& path) {
  const std::string native = platform::toNativePath(path);
  if (native.empty()) {
    throw CppSQLite3Exception(SQLITE_CANTOPEN, "unable to open database file", false);
  }
  db.open(native.c_str());
}

namespace {

CppSQLite3Statement prepare(CppSQLite3DB& db, const std::string& sql, const SqlArgs& args) {
  CppSQLite3Statement statement = db.compileStatement(sql.c_str());
  int index = 1;
  for (const SqlValue& value : args) {
    switch (value.kind()) {
      case SqlValue::Null:
        statement.bindNull(index);
        break;
      case SqlValue::Integer:
        statement.bind(index, value.integer());
        break;
      case SqlValue::Text:
        statement.bind(index, value.text().c_str());
        break;
    }
    ++index;
  }
  return statement;
}

}  // namespace

int execute(CppSQLite3DB& db, const std::string& sql, const SqlArgs& args) {
  CppSQLite3Statement statement = prepare(db, sql, args);
  return statement.execDML();
}

SqlRows::SqlRows(CppSQLite3DB& db, const std::string& sql, const SqlArgs& args)
    : statement_(prepare(db, sql, args)) {
  query_ = statement_.execQuery();
}

std::wstring SqlRows::text(int column) { return Utility::utf8ToWide(query_.getStringField(column, "")); }

bool tableExists(CppSQLite3DB& db, const char* table) {
  SqlRows rows(db, "select count(*) from sqlite_master where type='table' and name=?", {SqlValue(table)});
  return !rows.eof() && rows.integer(0) > 0;
}

std::string renderSql(const std::string& sql, const SqlArgs& args) {
  std::string out;
  out.reserve(sql.size() + 32);
  size_t next = 0;
  bool inLiteral = false;
  for (char c : sql) {
    if (c == '\'') inLiteral = !inLiteral;
    if (c != '?' || inLiteral || next >= args.size()) {
      out += c;
      continue;
    }
    const SqlValue& value = args[next++];
    switch (value.kind()) {
      case SqlValue::Null:
        out += "NULL";
        break;
      case SqlValue::Integer:
        out += std::to_string(value.integer());
        break;
      case SqlValue::Text:
        out += '\'';
        out += Utility::replaceAll(value.text(), "'", "''");
        out += '\'';
        break;
    }
  }
  return out;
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

void logUnknownError(const std::string& function, int line, const char* category) {
  CLogAssist::WriteLog(function, line, category, LEVEL_ERROR, RC_SQLITE_ERROR,
                       "the InsertSingle function occur unknown exception");
}

void logModify(const std::string& function, int line, const std::string& category, int changed,
               const std::string& sql, const SqlArgs& args) {
  CLogAssist::WriteLog(function, line, category, LEVEL_TRACE, RC_OK, "iModify:%d, sqlStr:%s", changed,
                       renderSql(sql, args).c_str());
}

}  // namespace backupsql
