/*
 * Carries typed values into SQLite statements and reads result columns back. Both execute and
 * SqlRows go through prepare, which compiles the text and binds the values by position; renderSql
 * walks the same text and values separately, only to produce readable text.
 */
#include "foundation/SqlBind.h"

#include "foundation/Utility.h"
#include "platform/Path.h"

#include <sqlite3.h>

namespace sqlbind {

SqlValue::SqlValue() : kind_(Null), integer_(0) {}
SqlValue::SqlValue(int value) : kind_(Integer), integer_(value) {}
SqlValue::SqlValue(long value) : kind_(Integer), integer_(value) {}
SqlValue::SqlValue(long long value) : kind_(Integer), integer_(value) {}
SqlValue::SqlValue(const std::wstring& text) : kind_(Text), integer_(0), text_(Utility::wideToUtf8(text)) {}
SqlValue::SqlValue(const std::string& utf8) : kind_(Text), integer_(0), text_(utf8) {}
// Both initialisers test the pointer, because building a std::string from null is undefined.
SqlValue::SqlValue(const char* utf8) : kind_(utf8 ? Text : Null), integer_(0), text_(utf8 ? utf8 : "") {}

void openDatabase(CppSQLite3DB& db, const std::wstring& path) {
  const std::string native = platform::toNativePath(path);
  if (native.empty()) {
    // The false tells the exception not to free its message, which is a literal here.
    throw CppSQLite3Exception(SQLITE_CANTOPEN, "unable to open database file", false);
  }
  db.open(native.c_str());
}

CppSQLite3Statement prepare(CppSQLite3DB& db, const std::string& sql, const SqlArgs& args) {
  CppSQLite3Statement statement = db.compileStatement(sql.c_str());
  // SQLite numbers parameters from 1, not 0.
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
        // Passed as a C string, so the bound text ends at its first NUL.
        statement.bind(index, value.text().c_str());
        break;
    }
    ++index;
  }
  return statement;
}

int execute(CppSQLite3DB& db, const std::string& sql, const SqlArgs& args) {
  CppSQLite3Statement statement = prepare(db, sql, args);
  return statement.execDML();
}

SqlRows::SqlRows(CppSQLite3DB& db, const std::string& sql, const SqlArgs& args) : statement_(prepare(db, sql, args)) {
  // Running the query steps to the first row, so callers test eof() before reading and call next()
  // after each row.
  query_ = statement_.execQuery();
}

std::string SqlRows::utf8(int column) { return query_.getStringField(column, ""); }

std::wstring SqlRows::text(int column) { return Utility::utf8ToWide(utf8(column)); }

int SqlRows::integer(int column) { return query_.getIntField(column, 0); }

long long SqlRows::integer64(int column) { return query_.getInt64Field(column, 0); }

std::string renderSql(const std::string& sql, const SqlArgs& args) {
  std::string out;
  out.reserve(sql.size() + 32);
  size_t next = 0;
  bool inLiteral = false;
  for (char c : sql) {
    if (c == '\'') {
      // A doubled quote inside a literal flips this twice and so leaves the state unchanged.
      inLiteral = !inLiteral;
    }
    // For "a='?' AND b=?" with the value 5, the quoted mark stays and the result ends in "b=5".
    // Marks left over once the values run out are copied as they are.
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

}  // namespace sqlbind
