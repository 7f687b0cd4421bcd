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

namespace backupsql {

// One bound value: UTF-8 text, a 64-bit integer or NULL.
class SqlValue {
 public:
  enum Kind { Null, Integer, Text };

  SqlValue() : kind_(Null) {}
  SqlValue(int value) : kind_(Integer), integer_(value) {}
  SqlValue(long value) : kind_(Integer), integer_(value) {}
  SqlValue(long long value) : kind_(Integer), integer_(value) {}
  SqlValue(const std::wstring& text);  // converted to UTF-8
  SqlValue(const std::string& utf8) : kind_(Text), text_(utf8) {}
  SqlValue(const char* utf8) : kind_(Text), text_(utf8 ? utf8 : "") {}

  Kind kind() const { return kind_; }
  long long integer() const { return integer_; }
  const std::string& text() const { return text_; }

 private:
  Kind kind_;
  long long integer_ = 0;
  std::string text_;
};

using SqlArgs = std::vector<SqlValue>;

// Opens `db` on the database file at the Windows-form `path` (mapped to its
// native path). A path without a native form throws SQLITE_CANTOPEN.
void openDatabase(CppSQLite3DB& db, const std::wstring& path);

// Runs one changing statement with its values; returns the rows changed.
int execute(CppSQLite3DB& db, const std::string& sql, const SqlArgs& args = SqlArgs());

// The rows of one query with bound values.
class SqlRows {
 public:
  SqlRows(CppSQLite3DB& db, const std::string& sql, const SqlArgs& args = SqlArgs());
  SqlRows(const SqlRows&) = delete;
  SqlRows& operator=(const SqlRows&) = delete;

  bool eof() { return query_.eof(); }
  void next() { query_.nextRow(); }
  bool isNull(int column) { return query_.fieldIsNull(column); }
  // Column as wide text (NULL reads as empty) or integer (NULL reads as 0).
  std::wstring text(int column);
  int integer(int column) { return query_.getIntField(column, 0); }
  long long integer64(int column) { return query_.getInt64Field(column, 0); }

 private:
  CppSQLite3Statement statement_;
  CppSQLite3Query query_;
};

// True when the database has a table of that name.
bool tableExists(CppSQLite3DB& db, const char* table);

// The statement with every parameter replaced by its value, for log lines.
std::string renderSql(const std::string& sql, const SqlArgs& args);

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

// The log lines of a failed statement ("SQLite DML ErrorCode: %d
// ErrorMessage: %s ", or the line of an unknown failure) at level 300 with
// code -9300 under `function`.
void logSqliteError(const std::string& function, int line, const char* category, const CppSQLite3Exception& e);
void logUnknownError(const std::string& function, int line, const char* category);

// Writes "iModify:%d, sqlStr:%s" at level 700.
void logModify(const std::string& function, int line, const std::string& category, int changed,
               const std::string& sql, const SqlArgs& args);

}  // namespace backupsql
