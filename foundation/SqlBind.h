// Statement helpers for the module databases: every value goes into a
// statement as a bound parameter ("?"), never into its text; log lines show
// the statement with its values filled in (texts quoted, quotes doubled), so a
// logged statement reads like the one that ran.
#pragma once

#include <string>
#include <vector>

#include "foundation/CppSQLite3.h"

namespace sqlbind {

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
  SqlValue(const char* utf8);  // NULL for a null pointer

  Kind kind() const { return kind_; }
  long long integer() const { return integer_; }
  const std::string& text() const { return text_; }

 private:
  Kind kind_;
  long long integer_;
  std::string text_;
};

using SqlArgs = std::vector<SqlValue>;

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
  bool isNull(int column) { return query_.fieldIsNull(column); }

  // Column as wide text (NULL reads as empty) or integer (NULL reads as 0).
  std::wstring text(int column);
  std::string utf8(int column);
  int integer(int column);
  long long integer64(int column);

 private:
  CppSQLite3Statement statement_;
  CppSQLite3Query query_;
};

// The statement with every parameter replaced by its value, for log lines.
std::string renderSql(const std::string& sql, const SqlArgs& args);

}  // namespace sqlbind
