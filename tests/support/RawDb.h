// A test's own connection to a database file, for setting rows up and checking
// them behind the backs of the objects under test.
#pragma once

#include <string>

#include "foundation/CppSQLite3.h"

namespace vendrel {
namespace test {

class RawDb {
 public:
  explicit RawDb(const std::string& nativePath) { db_.open(nativePath.c_str()); }
  long long scalar(const std::string& sql) { return db_.execQuery(sql.c_str()).getInt64Field(0); }
  std::string text(const std::string& sql) { return db_.execQuery(sql.c_str()).getStringField(0); }
  int exec(const std::string& sql) { return db_.execDML(sql.c_str()); }
  CppSQLite3DB& db() { return db_; }

 private:
  CppSQLite3DB db_;
};

}  // namespace test
}  // namespace vendrel
