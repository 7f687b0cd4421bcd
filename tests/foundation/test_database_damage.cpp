// The damage generator of the databases the service keeps. Each database is
// built from the schema its table source creates (read from that source, so
// that a new column or index is damaged too) with realistic rows, and then
// damaged in one way at one page: garbage, zeros, the file cut at the page's
// start, the header overwritten. The judge is strict: the mend ends, the rows
// it keeps are exactly the rows a lookup of each rowid reads in the damaged
// file (compared value by value), and the mended file passes the integrity
// check and takes and gives rows as its owner uses it.
//
// A few pages of each kind run by default; with VENDREL_DAMAGE_ALL=1 every
// page of every kind of every database runs (small files, and the chosen
// pages of the large ones), and the count and the slowest case are printed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/DatabaseRecovery.h"
#include "foundation/LogAssist.h"
#include "tests/foundation/test_log_support.h"
#include "tests/support/RawDb.h"

namespace {

namespace fs = std::filesystem;
using vendrel::test::readFile;
using vendrel::test::TestDrives;
using vendrel::test::writeFile;

// A database the service keeps: its file, the source that creates its
// tables, and the table its owner requires at open.
struct KeptDatabase {
  const char* file;
  const char* source;
  const char* required;
};

const KeptDatabase kKeptDatabases[] = {
    {"root_table.db", "common/transfer/TransRootTable.cpp", "tb_trans_root"},
    {"backup_root_table.db", "common/transfer/TransRootTable.cpp", "tb_trans_root"},
    {"data_table.db", "common/transfer/TransDataTable.cpp", "tb_trans_data"},
    {"complete_table.db", "common/transfer/TransCompleteTable.cpp", "tb_trans_complete"},
    {"details.db", "common/transfer/TransDetailTable.cpp", "tb_trans_detail"},
    {"backupAllTaskInfo.db", "extensions/backup/BackupAllTaskDb.cpp", "tb_backupAllTaskInfo"},
    {"local_C.db", "extensions/backup/BackupAllLocalDbImpl.cpp", "tb_LocalInfo"},
    {"backuplog.db", "extensions/backup/BackupLogDb.cpp", "tb_backuplog"},
    {"localeditinfo_v2.db", "common/resources/LocalEditDbMgr.cpp", "tb_localeditinfo"},
    {"outlook.db", "common/transfer/OutlookTable.cpp", "tb_outlook"},
};

// The CREATE statements of a table source: the text of each constant whose
// name starts with "kCreate", its string pieces joined, split at ';'.
std::vector<std::string> readSchema(const std::string& source) {
  const std::string text = readFile(std::string(VENDREL_SOURCE_DIR) + "/" + source);
  const std::regex constant(R"re(const char kCreate\w*\[\]\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);)re");
  const std::regex piece(R"re("((?:[^"\\]|\\.)*)")re");
  std::vector<std::string> statements;
  for (std::sregex_iterator it(text.begin(), text.end(), constant), end; it != end; ++it) {
    std::string joined;
    const std::string pieces = (*it)[1].str();
    for (std::sregex_iterator p(pieces.begin(), pieces.end(), piece); p != end; ++p) {
      const std::string raw = (*p)[1].str();
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
          joined += raw[i];
          continue;
        }
        const char escaped = raw[++i];
        joined += escaped == 't' ? '\t' : escaped == 'n' ? '\n' : escaped;
      }
    }
    std::stringstream split(joined);
    std::string statement;
    while (std::getline(split, statement, ';')) {
      statement.erase(0, statement.find_first_not_of(" \n"));
      if (statement.compare(0, 6, "CREATE") == 0) statements.push_back(statement);
    }
  }
  return statements;
}

std::vector<std::string> schemaOf(const std::string& source) {
  static std::map<std::string, std::vector<std::string>> read;
  const auto found = read.find(source);
  if (found != read.end()) return found->second;
  return read[source] = readSchema(source);
}

// One connection of the judge, closed with its object.
class Sqlite {
 public:
  Sqlite(const std::string& native, int flags) {
    if (sqlite3_open_v2(native.c_str(), &db_, flags, nullptr) != SQLITE_OK) ADD_FAILURE() << native;
  }
  ~Sqlite() { sqlite3_close_v2(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;
  sqlite3* get() const { return db_; }
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

// A row as the judge compares it: every value quoted, the rowid first.
using Rows = std::map<long long, std::string>;

// The SQL expression that quotes every column of `table` of `db`.
std::string quotedRow(sqlite3* db, const std::string& table) {
  std::string expression;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, ("PRAGMA table_info(\"" + table + "\")").c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return "''";
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    if (!expression.empty()) expression += " || ',' || ";
    expression += "quote(\"" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))) + "\")";
  }
  sqlite3_finalize(stmt);
  return expression.empty() ? "''" : expression;
}

// Every row of `table`, read in one pass (the good or the mended file).
Rows allRows(sqlite3* db, const std::string& table) {
  Rows rows;
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT rowid, " + quotedRow(db, table) + " FROM \"" + table + "\"";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    rows[sqlite3_column_int64(stmt, 0)] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
  }
  EXPECT_EQ(SQLITE_DONE, rc) << table << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return rows;
}

// The rows of `table` of the damaged file that a lookup of their own rowid
// reads, each looked up alone: what the mend must keep.
Rows readableRows(const std::string& damagedNative, const std::string& table, const Rows& original) {
  Rows rows;
  Sqlite db(damagedNative, SQLITE_OPEN_READONLY);
  db.exec("PRAGMA writable_schema=ON");
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT " + quotedRow(db.get(), table) + " FROM \"" + table + "\" WHERE rowid = ?1";
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return rows;
  for (const auto& row : original) {
    sqlite3_reset(stmt);
    sqlite3_bind_int64(stmt, 1, row.first);
    if (sqlite3_step(stmt) == SQLITE_ROW) rows[row.first] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return rows;
}

// Realistic values for a column: ids and times that rise, sizes, small
// status numbers, paths and names of every length up to several pages.
class RowMaker {
 public:
  explicit RowMaker(unsigned seed) : random_(seed) {}

  void fill(sqlite3* db, const std::string& table, int rows) {
    struct Column {
      std::string name, type;
      bool key;
    };
    std::vector<Column> columns;
    sqlite3_stmt* info = nullptr;
    sqlite3_prepare_v2(db, ("PRAGMA table_info(\"" + table + "\")").c_str(), -1, &info, nullptr);
    while (sqlite3_step(info) == SQLITE_ROW) {
      columns.push_back({reinterpret_cast<const char*>(sqlite3_column_text(info, 1)),
                         reinterpret_cast<const char*>(sqlite3_column_text(info, 2)),
                         sqlite3_column_int(info, 5) != 0});
    }
    sqlite3_finalize(info);
    std::string names, values;
    for (size_t i = 0; i < columns.size(); ++i) {
      names += (i ? "," : "") + ("\"" + columns[i].name + "\"");
      values += i ? ",?" : "?";
    }
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(SQLITE_OK,
              sqlite3_prepare_v2(db, ("INSERT INTO \"" + table + "\" (" + names + ") VALUES (" + values + ")").c_str(),
                                 -1, &insert, nullptr))
        << sqlite3_errmsg(db);
    // Integer keys rise by ones (ids), by a minute (times) or by large steps
    // (remote ids).
    const long long keyBase = std::uniform_int_distribution<long long>(1, 1LL << 40)(random_);
    const long long keyStep = std::vector<long long>{1, 60000, 1LL << 20}[random_() % 3];
    for (int n = 0; n < rows; ++n) {
      for (size_t i = 0; i < columns.size(); ++i) {
        const Column& c = columns[i];
        const int at = static_cast<int>(i) + 1;
        if (c.type.find("INT") != std::string::npos) {
          long long value;
          if (c.key) {
            value = keyBase + n * keyStep;
          } else if (c.name.find("size") != std::string::npos || c.name.find("Size") != std::string::npos) {
            value = std::uniform_int_distribution<long long>(0, 1LL << 36)(random_);
          } else if (c.name.find("id") != std::string::npos || c.name.find("Id") != std::string::npos) {
            value = std::uniform_int_distribution<long long>(1, 1LL << 50)(random_);
          } else {
            value = random_() % 9;
          }
          sqlite3_bind_int64(insert, at, value);
        } else {
          sqlite3_bind_text(insert, at, text(c.name, n).c_str(), -1, SQLITE_TRANSIENT);
        }
      }
      ASSERT_EQ(SQLITE_DONE, sqlite3_step(insert)) << table << ": " << sqlite3_errmsg(db);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  }

 private:
  // A path-like text, unique in its column; now and then one longer than a
  // page, which goes on overflow pages.
  std::string text(const std::string& column, int n) {
    std::string value = "C:\\Users\\someone\\Documents\\" + column + " " + std::to_string(n);
    const unsigned depth = random_() % 6;
    for (unsigned i = 0; i < depth; ++i) value += "\\folder " + std::to_string(random_() % 1000);
    if (random_() % 40 == 0) value += "\\" + std::string(5000 + random_() % 3000, 'x');
    return value + "\\report " + std::to_string(random_() % 100000) + ".docx";
  }

  std::mt19937 random_;
};

enum class Damage { Garbage, Zeros, Cut, Header };
const char* nameOf(Damage kind) {
  switch (kind) {
    case Damage::Garbage:
      return "garbage page";
    case Damage::Zeros:
      return "zero page";
    case Damage::Cut:
      return "cut at page";
    case Damage::Header:
      return "header";
  }
  return "";
}

// `bytes` with damage of `kind` at page `page` (from 1).
std::string damaged(std::string bytes, Damage kind, long long page, long long pageSize, unsigned seed) {
  std::mt19937 random(seed);
  const size_t at = static_cast<size_t>((page - 1) * pageSize);
  switch (kind) {
    case Damage::Garbage:
      for (size_t i = at; i < at + static_cast<size_t>(pageSize) && i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(random());
      }
      break;
    case Damage::Zeros:
      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + static_cast<size_t>(pageSize))),
                '\0');
      break;
    case Damage::Cut:
      bytes.resize(at);
      break;
    case Damage::Header:
      for (size_t i = 0; i < 100 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(random());
      break;
  }
  return bytes;
}

class DatabaseDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(drives_.base().file("log.conf"), logtest::logConfig("DEBUG"));
    ASSERT_EQ(0, CLogAssist::InitFileLog(drives_.base().file("log.conf"), drives_.base().file("module.log")));
    all_ = std::getenv("VENDREL_DAMAGE_ALL") != nullptr;
  }
  void TearDown() override {
    CLogAssist::UnInitFileLog();
    if (all_) {
      std::printf("%s: %d cases, the slowest %.2f s (%s)\n",
                  ::testing::UnitTest::GetInstance()->current_test_info()->name(), cases_, slowest_,
                  slowestCase_.c_str());
    }
  }

  std::string folder() const { return drives_.root('C') + "/damage"; }

  // Builds `kept` with `rows` rows in each of its tables (`largest` in the
  // first); returns its bytes.
  std::string build(const KeptDatabase& kept, int rows, int largest, unsigned seed) {
    fs::remove_all(folder());
    fs::create_directories(folder());
    const std::string native = folder() + "/" + kept.file;
    {
      Sqlite db(native, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      for (const std::string& statement : schemaOf(kept.source)) {
        // A source may create an index twice (IF NOT EXISTS).
        const int rc = db.exec(statement);
        EXPECT_TRUE(rc == SQLITE_OK || statement.find("INDEX") != std::string::npos)
            << statement << ": " << sqlite3_errmsg(db.get());
      }
      EXPECT_EQ(SQLITE_OK, db.exec("BEGIN"));
      RowMaker maker(seed);
      bool first = true;
      for (const std::string& table : tablesOf(db.get())) {
        maker.fill(db.get(), table, first ? largest : rows);
        first = false;
      }
      EXPECT_EQ(SQLITE_OK, db.exec("COMMIT"));
    }
    return readFile(native);
  }

  static std::vector<std::string> tablesOf(sqlite3* db) {
    std::vector<std::string> tables;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(
        db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY rootpage", -1,
        &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW)
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return tables;
  }

  // One case: the damaged bytes are opened as `kept` at its path; the mend
  // must keep exactly the readable rows and leave a file that serves.
  void runCase(const KeptDatabase& kept, const std::string& good, std::map<std::string, Rows>& original,
               const std::vector<std::string>& tables, Damage kind, long long page, unsigned seed) {
    const std::string label =
        std::string(kept.file) + ", " + nameOf(kind) + " " + std::to_string(page) + ", seed " + std::to_string(seed);
    SCOPED_TRACE(label);
    fs::remove_all(folder());
    fs::create_directories(folder());
    const std::string native = folder() + "/" + kept.file;
    const std::string judgeNative = drives_.base().file("judge.db");
    const std::vector<std::string> schema = schemaOf(kept.source);

    const long long pageSize = 4096;
    const std::string bytes = damaged(good, kind, page, pageSize, seed);
    std::map<std::string, Rows> readable;
    writeFile(judgeNative, bytes);
    if (!bytes.empty()) {
      for (const std::string& table : tables) readable[table] = readableRows(judgeNative, table, original[table]);
    }
    writeFile(native, bytes);

    const auto start = std::chrono::steady_clock::now();
    CppSQLite3DB db;
    const std::wstring path = L"C:\\damage\\" + std::wstring(kept.file, kept.file + std::strlen(kept.file));
    dbrecovery::OpenResult result = dbrecovery::OpenResult::Existing;
    try {
      result = dbrecovery::openDatabase(db, path, {kept.required}, "test rows");
    } catch (const CppSQLite3Exception& e) {
      FAIL() << "the open threw " << e.errorCode() << " " << (e.errorMessage() ? e.errorMessage() : "");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++cases_;
    if (seconds > slowest_) {
      slowest_ = seconds;
      slowestCase_ = label;
    }
    db.close();

    // Exactly the readable rows, each as it was read.
    {
      Sqlite mended(native, SQLITE_OPEN_READWRITE);
      for (const std::string& table : tables) {
        const Rows kept = allRows(mended.get(), table);
        const Rows& expected = readable[table];
        EXPECT_EQ(expected.size(), kept.size())
            << table << " of " << original[table].size() << " rows, result " << static_cast<int>(result);
        for (const auto& row : expected) {
          const auto found = kept.find(row.first);
          if (found == kept.end()) {
            ADD_FAILURE() << table << ": readable row " << row.first << " is not kept";
            break;
          }
          EXPECT_EQ(row.second, found->second) << table << " row " << row.first;
        }
        for (const auto& row : kept) {
          if (expected.count(row.first) == 0) {
            ADD_FAILURE() << table << ": row " << row.first << " is kept but a lookup does not read it"
                          << (original[table].count(row.first) ? " (a row of the good file)" : " (no row of it)");
            break;
          }
        }
      }
    }
    // The next open finds a good file, and the owner makes its missing
    // tables and uses them.
    CppSQLite3DB again;
    const dbrecovery::OpenResult next = dbrecovery::openDatabase(again, path, {}, "test rows");
    EXPECT_TRUE(next == dbrecovery::OpenResult::Existing || next == dbrecovery::OpenResult::Created);
    for (const std::string& statement : schema) {
      try {
        again.execDML(statement.c_str());
      } catch (const CppSQLite3Exception&) {
        // already there
      }
    }
    // A file the page check passes is kept as it is, also when a zeroed last
    // page of an overflow chain changed a row (only the full check, too slow
    // for every open, holds rows against their indexes); a mended file passes
    // the full check.
    const bool mended = result == dbrecovery::OpenResult::Mended || result == dbrecovery::OpenResult::Replaced;
    EXPECT_STREQ("ok", again.execQuery(mended ? "PRAGMA integrity_check" : "PRAGMA quick_check").getStringField(0));
    again.close();
    Sqlite served(native, SQLITE_OPEN_READWRITE);
    RowMaker maker(seed + 1000);
    EXPECT_EQ(SQLITE_OK, served.exec("BEGIN"));
    for (const std::string& table : tables) {
      // New rows with keys far above the old ones.
      served.exec("DELETE FROM \"" + table + "\"");
      maker.fill(served.get(), table, 3);
      EXPECT_EQ(3u, allRows(served.get(), table).size()) << table;
    }
    EXPECT_EQ(SQLITE_OK, served.exec("ROLLBACK"));
  }

  // The pages a case damages: every page with VENDREL_DAMAGE_ALL, else the
  // first, the root of the largest table, a middle and the last one.
  std::vector<long long> pagesOf(const std::string& good, bool every) {
    const long long pages = static_cast<long long>(good.size() / 4096);
    std::vector<long long> chosen;
    if (every) {
      for (long long p = 1; p <= pages; ++p) chosen.push_back(p);
      return chosen;
    }
    std::set<long long> set = {1, pages / 2, pages};
    {
      writeFile(drives_.base().file("judge.db"), good);
      vendrel::test::RawDb raw(drives_.base().file("judge.db"));
      const std::string first = raw.text(
          "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
          "'sqlite_%' ORDER BY rootpage LIMIT 1");
      set.insert(raw.scalar("SELECT rootpage FROM sqlite_master WHERE name='" + first + "'"));
      const std::string where = " FROM dbstat WHERE name='" + first + "' AND pagetype='leaf'";
      if (raw.scalar("SELECT count(*)" + where) > 0) {
        set.insert(raw.scalar("SELECT min(pageno)" + where));
        set.insert(raw.scalar("SELECT max(pageno)" + where));
      }
    }
    set.erase(0);
    return {set.begin(), set.end()};
  }

  void runAll(const KeptDatabase& kept, int rows, int largest, unsigned seed, bool everyPage) {
    const std::string good = build(kept, rows, largest, seed);
    std::map<std::string, Rows> original;
    std::vector<std::string> tables;
    {
      writeFile(drives_.base().file("judge.db"), good);
      Sqlite db(drives_.base().file("judge.db"), SQLITE_OPEN_READONLY);
      tables = tablesOf(db.get());
      for (const std::string& table : tables) original[table] = allRows(db.get(), table);
    }
    for (Damage kind : {Damage::Garbage, Damage::Zeros, Damage::Cut}) {
      for (long long page : pagesOf(good, everyPage)) {
        runCase(kept, good, original, tables, kind, page, seed + static_cast<unsigned>(page));
      }
    }
    runCase(kept, good, original, tables, Damage::Header, 1, seed);
  }

  TestDrives drives_;
  bool all_ = false;
  int cases_ = 0;
  double slowest_ = 0;
  std::string slowestCase_;
};

// Every database's schema is found in its source.
TEST_F(DatabaseDamageTest, EverySourceGivesItsSchema) {
  for (const KeptDatabase& kept : kKeptDatabases) {
    bool found = false;
    for (const std::string& statement : schemaOf(kept.source)) {
      found = found || statement.find(std::string("CREATE TABLE ") + kept.required + " ") == 0;
    }
    EXPECT_TRUE(found) << kept.file;
  }
}

class DatabaseDamageOfEach : public DatabaseDamageTest, public ::testing::WithParamInterface<size_t> {};

// A small file: chosen pages of each kind, every page of every kind with
// VENDREL_DAMAGE_ALL (and three seeds).
TEST_P(DatabaseDamageOfEach, SmallFileKeepsExactlyTheReadableRows) {
  const unsigned seeds = all_ ? 3 : 1;
  for (unsigned seed = 1; seed <= seeds; ++seed) runAll(kKeptDatabases[GetParam()], 20, 60, seed * 7919, all_);
}

// A large file: the first page, the root, the first and last leaf of its
// largest table, the middle and the last page, of each kind.
TEST_P(DatabaseDamageOfEach, LargeFileKeepsExactlyTheReadableRows) {
  const KeptDatabase& kept = kKeptDatabases[GetParam()];
  if (!all_ && std::string(kept.file) != "local_C.db") GTEST_SKIP() << "with VENDREL_DAMAGE_ALL only";
  runAll(kept, 200, all_ ? 4000 : 1500, 17, false);
}

INSTANTIATE_TEST_SUITE_P(KeptDatabases, DatabaseDamageOfEach,
                         ::testing::Range(size_t{0}, sizeof(kKeptDatabases) / sizeof(kKeptDatabases[0])),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = kKeptDatabases[info.param].file;
                           name = name.substr(0, name.find('.'));
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
