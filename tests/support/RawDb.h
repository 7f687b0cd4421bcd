// A test's own connection to a database file, for setting rows up and checking
// them behind the backs of the objects under test.
#pragma once

#include <fstream>
#include <string>
#include <utility>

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

  // The page in the middle of the leaf pages of table or index `name`, and
  // the rows (cells) it holds.
  std::pair<long long, long long> middleLeaf(const std::string& name) {
    const std::string where = " FROM dbstat WHERE name='" + name + "' AND pagetype='leaf'";
    const long long leaves = scalar("SELECT count(*)" + where);
    CppSQLite3Query row = db_.execQuery(
        ("SELECT pageno, ncell" + where + " ORDER BY path LIMIT 1 OFFSET " + std::to_string(leaves / 2)).c_str());
    return {row.getInt64Field(0), row.getInt64Field(1)};
  }
  long long pageSize() { return scalar("PRAGMA page_size"); }

 private:
  CppSQLite3DB db_;
};

// Overwrites page `page` (counted from 1) of the database file with bytes
// that are no page, as a bad sector or a stray write would.
inline void damagePage(const std::string& nativePath, long long page, long long pageSize) {
  std::fstream file(nativePath, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((page - 1) * pageSize);
  const std::string garbage(static_cast<size_t>(pageSize), '\x5a');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

}  // namespace test
}  // namespace vendrel
