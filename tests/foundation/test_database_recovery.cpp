// Opening a module database: a file that does not read as a database (cut
// short, overwritten, its table dropped) is moved aside, logged and replaced
// by a new one; a good file, or one that is only busy, stays as it is; the
// files and folders are the owner's alone.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/DatabaseRecovery.h"
#include "foundation/LogAssist.h"
#include "foundation/ServiceFolders.h"
#include "tests/foundation/test_log_support.h"
#include "tests/support/RawDb.h"

namespace {

namespace fs = std::filesystem;
using vendrel::test::RawDb;
using vendrel::test::readFile;
using vendrel::test::TestDrives;
using vendrel::test::writeFile;

unsigned modeOf(const std::string& native) {
  struct stat st {};
  return ::stat(native.c_str(), &st) == 0 ? (st.st_mode & 0777) : 01000;
}

// The files of `folder` whose names start with `prefix`.
std::vector<std::string> filesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) found.push_back(entry.path().string());
  }
  return found;
}

class DatabaseRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(drives_.base().file("log.conf"), logtest::logConfig("DEBUG"));
    ASSERT_EQ(0, CLogAssist::InitFileLog(drives_.base().file("log.conf"), logFile()));
    fs::create_directories(folder());
  }
  void TearDown() override { CLogAssist::UnInitFileLog(); }

  std::string logFile() const { return drives_.base().file("module.log"); }
  std::string folder() const { return drives_.root('C') + "/data"; }
  std::string native() const { return folder() + "/tasks.db"; }
  static std::wstring path() { return L"C:\\data\\tasks.db"; }

  // A database with the table "tb_task" of `rows` rows over some pages, an
  // index on it and a second table.
  void makeGoodDatabase(int rows = 200) {
    RawDb db(native());
    db.exec("CREATE TABLE tb_task (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT)");
    db.exec("CREATE INDEX idx_task_body ON tb_task (body)");
    db.exec("CREATE TABLE tb_other (x INTEGER)");
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
            ") INSERT INTO tb_task (body) SELECT " + kBody + " FROM n");
  }
  // The body each row gets from its id (`i` in the statement above).
  static constexpr const char* kBody = "printf('task %08d ', i) || substr(hex(zeroblob(100)), 1, 180)";
  // The rows of tb_task whose body is still the one their id gave them.
  static long long intactRows(CppSQLite3DB& db) {
    return db
        .execQuery(
            "SELECT count(*) FROM tb_task WHERE body = printf('task %08d ', id) || substr(hex(zeroblob(100)), 1, 180)")
        .getInt64Field(0);
  }

  dbrecovery::OpenResult open(CppSQLite3DB& db) {
    return dbrecovery::openDatabase(db, path(), {"tb_task"}, "queued test tasks");
  }

  TestDrives drives_;
};

TEST_F(DatabaseRecoveryTest, ADamagedFileIsMovedAsideLoggedAndMended) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& native);
    const char* reason;  // part of the logged reason
    bool rowsKept;       // some rows read and are kept, or the file starts empty
  } cases[] = {
      {"cut in half", [](const std::string& native) { fs::resize_file(native, fs::file_size(native) / 2); },
       "malformed", true},
      {"random bytes",
       [](const std::string& native) {
         std::mt19937 random(7);
         std::string bytes(8192, '\0');
         for (char& c : bytes) c = static_cast<char>(random());
         writeFile(native, bytes);
       },
       "not a database", false},
      {"schema page overwritten", [](const std::string& native) { vendrel::test::damagePage(native, 1, 4096); },
       "not a database", false},
      {"table dropped", [](const std::string& native) { RawDb(native).exec("DROP TABLE tb_task"); },
       "table tb_task is missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    makeGoodDatabase();
    c.damage(native());
    const std::string damaged = readFile(native());
    writeFile(logFile(), "");

    CppSQLite3DB db;
    ASSERT_EQ(c.rowsKept ? dbrecovery::OpenResult::Mended : dbrecovery::OpenResult::Replaced, open(db));
    const std::string log = readFile(logFile());
    if (c.rowsKept) {
      // The rows that read are kept as they were, under their ids.
      const long long kept = db.execScalar("SELECT count(*) FROM tb_task");
      EXPECT_GT(kept, 0);
      EXPECT_LT(kept, 200);
      EXPECT_EQ(kept, intactRows(db));
      EXPECT_NE(std::string::npos,
                log.find("database C:\\data\\tasks.db, table tb_task: " + std::to_string(kept) + " rows kept"))
          << log;
      EXPECT_NE(std::string::npos, log.find("its readable rows are copied into a new database")) << log;
    } else {
      // A new, empty database in its place, ready for its tables.
      EXPECT_EQ(0, db.execScalar("SELECT count(*) FROM sqlite_master"));
      db.execDML("CREATE TABLE tb_task (id INTEGER PRIMARY KEY, body TEXT)");
      db.execDML("INSERT INTO tb_task (body) VALUES ('new')");
      EXPECT_NE(std::string::npos, log.find("the queued test tasks it held are lost")) << log;
    }

    // The damaged bytes are kept aside under a name with the time.
    const std::vector<std::string> aside = filesStartingWith(folder(), "tasks.db.damaged-");
    ASSERT_EQ(1u, aside.size());
    EXPECT_TRUE(readFile(aside[0]) == damaged);
    EXPECT_TRUE(dbrecovery::isSetAsideName(fs::path(aside[0]).filename().wstring()));

    // Paths keep their Windows form in the log.
    EXPECT_NE(std::string::npos, log.find("database C:\\data\\tasks.db cannot be read as a database")) << log;
    EXPECT_NE(std::string::npos, log.find(c.reason)) << log;
    EXPECT_NE(std::string::npos, log.find("moved aside to C:\\data\\" + fs::path(aside[0]).filename().string())) << log;
  }
}

// Damage in the middle of a big table is found at open, whatever the file's
// size; the rows on the damaged page are lost, every other row is kept, and
// the mended file opens as it is the next time.
TEST_F(DatabaseRecoveryTest, ABigTableDamagedMidTableKeepsEveryReadableRow) {
  const int rows = 60000;
  makeGoodDatabase(rows);
  ASSERT_GT(fs::file_size(native()), 20u * 1000 * 1000);
  std::pair<long long, long long> leaf;
  {
    RawDb raw(native());
    leaf = raw.middleLeaf("tb_task");
    vendrel::test::damagePage(native(), leaf.first, raw.pageSize());
  }
  ASSERT_GT(leaf.second, 0);
  {
    CppSQLite3DB db;
    ASSERT_EQ(dbrecovery::OpenResult::Mended, open(db));
    EXPECT_EQ(rows - leaf.second, db.execScalar("SELECT count(*) FROM tb_task"));
    EXPECT_EQ(rows - leaf.second, intactRows(db));
    // The counter of the ids goes on from where the damaged file left it.
    db.execDML("INSERT INTO tb_task (body) VALUES ('new')");
    EXPECT_EQ(rows + 1, db.lastRowId());
    // The index is there again.
    EXPECT_EQ(1, db.execScalar("SELECT count(*) FROM sqlite_master WHERE name='idx_task_body'"));
  }
  const std::string log = readFile(logFile());
  EXPECT_NE(std::string::npos, log.find("table tb_task: " + std::to_string(rows - leaf.second) + " rows kept, " +
                                        std::to_string(leaf.second) + " rows lost"))
      << log;
  CppSQLite3DB again;
  EXPECT_EQ(dbrecovery::OpenResult::Existing, open(again));
}

// A table whose first read already fails (its root page overwritten or
// zeroed, or cut off with the second half of the file) holds nothing that
// reads: the mend ends at once, counts its rows lost and keeps the rows of
// the other tables.
TEST_F(DatabaseRecoveryTest, ATableWhoseFirstReadFailsEndsAtOnceAndTheOtherTablesAreKept) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& native, long long root, long long pageSize);
  } cases[] = {
      {"root page garbage", [](const std::string& native, long long root,
                               long long pageSize) { vendrel::test::damagePage(native, root, pageSize); }},
      {"root page zeroed",
       [](const std::string& native, long long root, long long pageSize) {
         std::fstream file(native, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp((root - 1) * pageSize);
         const std::string zeros(static_cast<size_t>(pageSize), '\0');
         file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
       }},
      {"cut before the root page",
       [](const std::string& native, long long root, long long pageSize) {
         fs::resize_file(native, static_cast<uintmax_t>((root - 1) * pageSize));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    long long root = 0;
    long long pageSize = 0;
    {
      // The other table first, so that the root of tb_task lies in the
      // second half of the file, then rows of tb_task with any rowids.
      RawDb db(native());
      db.exec("CREATE TABLE tb_other (x INTEGER)");
      db.exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
          "INSERT INTO tb_other (x) SELECT i FROM n");
      db.exec("CREATE TABLE tb_task (id INTEGER PRIMARY KEY, body TEXT)");
      db.exec(
          "INSERT INTO tb_task VALUES (-9223372036854775808, 'least'), (-5, 'a'), (7, 'b'), "
          "(9223372036854775807, 'greatest')");
      root = db.scalar("SELECT rootpage FROM sqlite_master WHERE name='tb_task'");
      pageSize = db.pageSize();
    }
    c.damage(native(), root, pageSize);
    writeFile(logFile(), "");

    CppSQLite3DB db;
    ASSERT_EQ(dbrecovery::OpenResult::Mended, open(db));
    EXPECT_EQ(0, db.execScalar("SELECT count(*) FROM tb_task"));
    EXPECT_EQ(3000, db.execScalar("SELECT count(*) FROM tb_other"));
    const std::string log = readFile(logFile());
    EXPECT_NE(std::string::npos, log.find("table tb_task: 0 rows kept")) << log;
    EXPECT_NE(std::string::npos, log.find("table tb_other: 3000 rows kept, 0 rows lost")) << log;
  }
}

// Damage in an index costs no row: every row reads, the index is made again.
// A cell of page 1 that does not read (its SQL text runs on over an
// overflow page that is not in the file) ends SQLite's read of the schema: a
// connection then knows none of the entries after it. An entry after it that
// a lookup of its rowid reads is still mended, its table's rows too.
TEST_F(DatabaseRecoveryTest, AnUnreadableCellOfTheSchemaHidesNoTableAfterIt) {
  makeGoodDatabase();
  {
    RawDb db(native());
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
        "INSERT INTO tb_other (x) SELECT i * 7 FROM n");
    // tb_task 1, sqlite_sequence 2, idx_task_body 3, tb_other 4.
    ASSERT_EQ(4, db.scalar("SELECT rowid FROM sqlite_master WHERE name = 'tb_other'"));
    ASSERT_EQ(3, db.scalar("SELECT rowid FROM sqlite_master WHERE name = 'idx_task_body'"));
    ASSERT_EQ(4096, db.pageSize());
  }
  std::string bytes = readFile(native());
  const auto get2 = [&](size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 8) |
           static_cast<unsigned char>(bytes[at + 1]);
  };
  ASSERT_EQ(0x0d, static_cast<unsigned char>(bytes[100]));  // page 1 a leaf of the 4 entries
  ASSERT_EQ(4u, get2(103));
  // The third cell (rowid 3) placed in the free space before the cells: a
  // record of 90024 bytes (489 on the page, then overflow page 0xffffffff):
  // "index", "index", "index", 1, and an SQL text of 90000 bytes.
  const size_t cell = get2(105) - 600;
  std::string crafted = {'\x85', '\xbf', '\x28', '\x03', '\x08', '\x17',
                         '\x17', '\x17', '\x01', '\x8a', '\xff', '\x2d'};
  crafted += "indexindexindex\x01";
  crafted.resize(3 + 1 + 489, 'x');
  crafted += std::string(4, '\xff');
  bytes.replace(cell, crafted.size(), crafted);
  bytes[108 + 2 * 2] = static_cast<char>(cell >> 8);
  bytes[108 + 2 * 2 + 1] = static_cast<char>(cell & 0xff);
  writeFile(native(), bytes);
  {
    // A connection's schema ends before tb_other; a lookup of its entry reads.
    RawDb db(native());
    EXPECT_THROW(db.exec("SELECT 1 FROM tb_other"), CppSQLite3Exception);
  }

  CppSQLite3DB db;
  ASSERT_EQ(dbrecovery::OpenResult::Mended, open(db));
  EXPECT_EQ(200, db.execScalar("SELECT count(*) FROM tb_task"));
  EXPECT_EQ(200, intactRows(db));
  EXPECT_EQ(50, db.execScalar("SELECT count(*) FROM tb_other WHERE x = rowid * 7"));
  EXPECT_STREQ("ok", db.execQuery("PRAGMA integrity_check").getStringField(0));
  db.close();
  // Nothing of the mend is left beside the file, and the next open keeps it.
  EXPECT_TRUE(filesStartingWith(folder(), "tasks.db.damaged-schema").empty());
  CppSQLite3DB again;
  EXPECT_EQ(dbrecovery::OpenResult::Existing, open(again));
}

TEST_F(DatabaseRecoveryTest, IndexOnlyDamageKeepsEveryRow) {
  makeGoodDatabase(2000);
  {
    RawDb raw(native());
    const std::pair<long long, long long> leaf = raw.middleLeaf("idx_task_body");
    vendrel::test::damagePage(native(), leaf.first, raw.pageSize());
  }
  {
    CppSQLite3DB db;
    ASSERT_EQ(dbrecovery::OpenResult::Mended, open(db));
    EXPECT_EQ(2000, intactRows(db));
    EXPECT_EQ("ok", std::string(db.execQuery("PRAGMA integrity_check").getStringField(0)));
    EXPECT_EQ(1,
              db.execScalar("SELECT count(*) FROM tb_task INDEXED BY idx_task_body WHERE body LIKE 'task 00000007 %'"));
  }
  EXPECT_NE(std::string::npos, readFile(logFile()).find("table tb_task: 2000 rows kept, 0 rows lost"))
      << readFile(logFile());
  EXPECT_EQ(1u, filesStartingWith(folder(), "tasks.db.damaged-").size());
}

// A stop raised while a damaged file is checked or mended ends the open
// with SQLITE_INTERRUPT and leaves the damaged file as it was at its path,
// with nothing beside it; the next open mends it and keeps the same rows.
// A mend complete when its damaged file had been moved aside takes its place
// at the next open.
TEST_F(DatabaseRecoveryTest, AStopDuringTheCheckOrTheMendLeavesTheDamagedFileForTheNextOpen) {
  const int rows = 30000;
  makeGoodDatabase(rows);
  {
    RawDb raw(native());
    vendrel::test::damagePage(native(), raw.middleLeaf("tb_task").first, raw.pageSize());
  }
  const std::string damaged = readFile(native());
  const auto onlyTheDamagedFile = [&] {
    EXPECT_TRUE(readFile(native()) == damaged);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"tasks.db"}, names);
  };
  const auto interrupted = [&](SqlStop& stop) {
    CppSQLite3DB db;
    db.setStop(&stop);
    try {
      open(db);
      ADD_FAILURE() << "the open was not stopped";
    } catch (const CppSQLite3Exception& e) {
      EXPECT_EQ(SQLITE_INTERRUPT, e.errorCode());
    }
  };
  {
    SCOPED_TRACE("stop before the check");
    SqlStop stop;
    stop.raise();
    interrupted(stop);
    onlyTheDamagedFile();
  }
  {
    SCOPED_TRACE("stop in the middle of the mend");
    SqlStop stop;
    // Raised once the mend has written a few MB of its 11 MB.
    std::thread stopper([&] {
      vendrel::test::waitUntil(
          [&] {
            std::error_code ec;
            const auto size = fs::file_size(native() + ".damaged-mending", ec);
            return !ec && size > 2u * 1000 * 1000;
          },
          std::chrono::seconds(120));
      stop.raise();
    });
    interrupted(stop);
    stopper.join();
    onlyTheDamagedFile();
    EXPECT_NE(std::string::npos, readFile(logFile()).find("its mend was stopped, the file stays as it is"));
  }
  long long kept = 0;
  {
    SCOPED_TRACE("the next open");
    CppSQLite3DB db;
    ASSERT_EQ(dbrecovery::OpenResult::Mended, open(db));
    kept = db.execScalar("SELECT count(*) FROM tb_task");
    EXPECT_GT(kept, rows - 200);
    EXPECT_EQ(kept, intactRows(db));
  }
  {
    SCOPED_TRACE("a complete mend whose damaged file was moved aside");
    const std::string mendedBytes = readFile(native());
    fs::remove_all(folder());
    fs::create_directories(folder());
    writeFile(native() + ".damaged-mended", mendedBytes);
    CppSQLite3DB db;
    EXPECT_EQ(dbrecovery::OpenResult::Existing, open(db));
    EXPECT_EQ(kept, db.execScalar("SELECT count(*) FROM tb_task"));
    EXPECT_FALSE(fs::exists(native() + ".damaged-mended"));
  }
}

TEST_F(DatabaseRecoveryTest, GoodNewAndBusyFilesStayAndAreTheOwnersAlone) {
  // A new file: created with mode 0600, and its folder restricted to 0700.
  ::chmod(folder().c_str(), 0755);
  {
    CppSQLite3DB db;
    EXPECT_EQ(dbrecovery::OpenResult::Created, open(db));
    db.execDML("CREATE TABLE tb_task (id INTEGER PRIMARY KEY, body TEXT)");
    db.execDML("PRAGMA journal_mode=WAL");
    db.execDML("INSERT INTO tb_task (body) VALUES ('kept')");
    EXPECT_EQ(0600u, modeOf(native()));
    EXPECT_EQ(0600u, modeOf(native() + "-wal")) << "SQLite gives its log the database's mode";
    EXPECT_EQ(0700u, modeOf(folder()));
  }

  // A good file readable by others: kept with its rows and restricted.
  ::chmod(native().c_str(), 0644);
  {
    CppSQLite3DB db;
    EXPECT_EQ(dbrecovery::OpenResult::Existing, open(db));
    EXPECT_EQ(1, db.execScalar("SELECT count(*) FROM tb_task"));
    EXPECT_EQ(0600u, modeOf(native()));
  }

  // A file another connection holds locked is busy, not damaged: the open
  // fails and the file stays where it is.
  RawDb holder(native());
  holder.exec("PRAGMA journal_mode=DELETE");
  holder.exec("BEGIN EXCLUSIVE");
  CppSQLite3DB db;
  db.setBusyTimeout(50);
  try {
    open(db);
    ADD_FAILURE() << "a busy database opened";
  } catch (const CppSQLite3Exception& e) {
    EXPECT_EQ(5, e.errorCode() & 0xff) << e.errorMessage();
  }
  holder.exec("ROLLBACK");
  EXPECT_TRUE(filesStartingWith(folder(), "tasks.db.damaged-").empty());
  EXPECT_EQ(1, RawDb(native()).scalar("SELECT count(*) FROM tb_task"));
}

// The product's folders are the owner's alone from the product folder down,
// existing ones too; a folder elsewhere is restricted at its last level only.
TEST_F(DatabaseRecoveryTest, ServiceFoldersAreTheOwnersAlone) {
  const std::string config = drives_.root('C') + "/.config";
  fs::create_directories(config + "/Vendrel");
  ::chmod((config + "/Vendrel").c_str(), 0755);
  ::chmod(config.c_str(), 0755);
  ASSERT_EQ(0, Utility::createServiceDirectories(L"C:\\.config\\Vendrel\\UserData\\7\\TransTaskTables\\"));
  for (const char* level :
       {"/Vendrel", "/Vendrel/UserData", "/Vendrel/UserData/7", "/Vendrel/UserData/7/TransTaskTables"}) {
    EXPECT_EQ(0700u, modeOf(config + level)) << level;
  }
  EXPECT_EQ(0755u, modeOf(config)) << "above the product folder nothing changes";

  ASSERT_EQ(0, Utility::createServiceDirectories(L"C:\\elsewhere\\deep"));
  EXPECT_EQ(0700u, modeOf(drives_.root('C') + "/elsewhere/deep"));
  EXPECT_NE(0700u, modeOf(drives_.root('C') + "/elsewhere"));
}

// The module log is the owner's alone from its first line.
TEST_F(DatabaseRecoveryTest, TheLogFileIsTheOwnersAlone) { EXPECT_EQ(0600u, modeOf(logFile())); }

}  // namespace
