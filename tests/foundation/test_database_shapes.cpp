// The shapes of damage to a database's b-tree pages, generated from seeds:
// root pages of tables, of indexes and of the schema (page 1) overwritten or
// with their cell counts or cell places out of range, interior pages whose
// children point back at the root or at each other (in a ring, or in a chain
// where each page reaches the next through every one of its children, or an
// interior page whose right child is one of its own ancestors), a table whose
// root is a page of another table, an overflow page, a trunk or a leaf page of
// the list of free pages, a root page number out of the file or at page 1, the
// list of free pages starting at a root, page 1's header (page size, reserved
// bytes, page count) out of range, a cell that claims a value far longer than
// the file over an overflow chain that goes round (also in a file cut short
// of the database its log commits), and the page SQLite keeps for its locks
// (moved into small files) reached as a root, a child or the free list, and
// schema text that would run work in the mend (statements after a table's
// or an index's CREATE, a table made from a query that never ends, an
// ATTACH), with a root overwritten
// so that the file is mended. The files have the shapes the owners use:
// several tables, indexes, AUTOINCREMENT, a table of a few thousand wide rows
// over interior pages, rows over overflow pages, free pages, pages of 1024
// and 4096 bytes.
//
// Each case opens the damaged file as its owner does, in a thread of its own:
// the open must end (a case that has not ended after a long wait is stopped
// and fails, so that a mend that goes round fails the test instead of holding
// it), never crash (under the sanitizers), hold SQLite's memory and its
// writes in proportion to the file's size, keep every row that a lookup of
// its rowid reads in the damaged file, each as it reads (the memory after
// each page the same for the open and the judge, see PageTails), and leave
// a file that passes the integrity check and, once its owner has made its
// missing tables, opens as it is the next time (an open that mends again at
// every open would go round too).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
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

// ---- The memory after each page. ----
//
// SQLite masks a cell's place to its page and reads the cell from there: a
// cell placed near the page's end is read on past the page's last byte (its
// child page number, its key, its record's header, the key of an index cell
// up to the local part of a cell, less than a page). In SQLite's own page
// cache the memory after a page's buffer holds the cache's header for the
// page, addresses that differ from one connection and one run to the next:
// whether such a cell reads, and what a lookup that passes it finds, is then
// no property of the file, and the mend and the judge may read one file
// differently (a seed whose outcome changes from run to run). So the page
// cache of this program is SQLite's own with a tail of a page's size after
// each page's buffer, which holds bytes of the seed and the page's number
// (set at each fetch; SQLite writes no further than the page): every
// connection reads a file alike, the judge as the mend, and a seed has one
// outcome in every run. SQLite takes a page cache only before it is set up:
// this one is installed as the program starts.
class PageTails {
 public:
  // Installs the page cache; false when SQLite was set up before.
  static bool install() {
    if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &base()) != SQLITE_OK) return false;
    static const sqlite3_pcache_methods2 methods = {1,          nullptr,    &init,  &shutdown, &create,
                                                    &cacheSize, &pageCount, &fetch, &unpin,    &rekey,
                                                    &truncate,  &destroy,   &shrink};
    useSeed(0);
    return sqlite3_config(SQLITE_CONFIG_PCACHE2, &methods) == SQLITE_OK;
  }
  // The tails from now on are of `seed`. Called while no connection reads.
  static void useSeed(unsigned seed) {
    std::mt19937 random(seed ^ 0x7a11b17eu);
    for (unsigned char& byte : pattern()) byte = static_cast<unsigned char>(random());
  }

 private:
  // The tails of the pages are windows of the pattern, at a place given by
  // the page's number.
  static const unsigned kPlaces = 4093;
  static std::vector<unsigned char>& pattern() {
    static std::vector<unsigned char> bytes(65536 + kPlaces);
    return bytes;
  }
  static sqlite3_pcache_methods2& base() {
    static sqlite3_pcache_methods2 methods;
    return methods;
  }
  struct Cache {
    sqlite3_pcache* inner;
    int pageSize;
  };
  static Cache* of(sqlite3_pcache* cache) { return reinterpret_cast<Cache*>(cache); }

  static int init(void*) { return base().xInit != nullptr ? base().xInit(base().pArg) : SQLITE_OK; }
  static void shutdown(void*) {
    if (base().xShutdown != nullptr) base().xShutdown(base().pArg);
  }
  static sqlite3_pcache* create(int pageSize, int extra, int purgeable) {
    sqlite3_pcache* inner = base().xCreate(2 * pageSize, extra, purgeable);
    if (inner == nullptr) return nullptr;
    Cache* cache = new (std::nothrow) Cache{inner, pageSize};
    if (cache == nullptr) base().xDestroy(inner);
    return reinterpret_cast<sqlite3_pcache*>(cache);
  }
  static void cacheSize(sqlite3_pcache* cache, int pages) { base().xCachesize(of(cache)->inner, pages); }
  static int pageCount(sqlite3_pcache* cache) { return base().xPagecount(of(cache)->inner); }
  static sqlite3_pcache_page* fetch(sqlite3_pcache* cache, unsigned key, int createFlag) {
    sqlite3_pcache_page* page = base().xFetch(of(cache)->inner, key, createFlag);
    if (page != nullptr) {
      const size_t size = static_cast<size_t>(of(cache)->pageSize);
      std::memcpy(static_cast<unsigned char*>(page->pBuf) + size, pattern().data() + key % kPlaces, size);
    }
    return page;
  }
  static void unpin(sqlite3_pcache* cache, sqlite3_pcache_page* page, int discard) {
    base().xUnpin(of(cache)->inner, page, discard);
  }
  static void rekey(sqlite3_pcache* cache, sqlite3_pcache_page* page, unsigned from, unsigned to) {
    base().xRekey(of(cache)->inner, page, from, to);
  }
  static void truncate(sqlite3_pcache* cache, unsigned limit) { base().xTruncate(of(cache)->inner, limit); }
  static void destroy(sqlite3_pcache* cache) {
    base().xDestroy(of(cache)->inner);
    delete of(cache);
  }
  static void shrink(sqlite3_pcache* cache) { base().xShrink(of(cache)->inner); }
};

const bool kPageTails = PageTails::install();

// SQLite's memory statistics, which the shapes' bound of memory reads: the
// database layer switches them off at its first open, which changes nothing
// once SQLite is set up. So they are switched on and SQLite set up here, as
// the program starts (after the page cache, which must come first).
const bool kMemoryStatistics =
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1) == SQLITE_OK && sqlite3_initialize() == SQLITE_OK;

// A connection of the judge whose statements each get a bounded number of
// SQLite's steps: a lookup in a damaged file must not hold the judge either.
class BoundedSqlite {
 public:
  explicit BoundedSqlite(const std::string& native, int flags = SQLITE_OPEN_READWRITE) {
    if (sqlite3_open_v2(native.c_str(), &db_, flags, nullptr) != SQLITE_OK) ADD_FAILURE() << native;
    sqlite3_progress_handler(db_, 1000, &BoundedSqlite::onSteps, this);
  }
  ~BoundedSqlite() { sqlite3_close_v2(db_); }
  BoundedSqlite(const BoundedSqlite&) = delete;
  BoundedSqlite& operator=(const BoundedSqlite&) = delete;

  sqlite3* get() const { return db_; }
  // A new statement: its full allowance.
  void renew() { looks_ = 0; }
  int exec(const std::string& sql) {
    renew();
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  // The first statement of `sql` alone, as SQLite's read of a schema takes
  // the text of an entry.
  int execFirst(const std::string& sql) {
    renew();
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    if (rc == SQLITE_OK && stmt != nullptr) rc = sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db_);
    sqlite3_finalize(stmt);
    return rc;
  }
  // The quoted values of a row of `table` (every column joined), the SQL
  // expression that gives them.
  std::string quotedRow(const std::string& table) {
    std::string expression;
    sqlite3_stmt* stmt = nullptr;
    renew();
    if (sqlite3_prepare_v2(db_, ("PRAGMA table_info(\"" + table + "\")").c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        if (!expression.empty()) expression += " || ',' || ";
        expression += "quote(\"" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))) + "\")";
      }
    }
    sqlite3_finalize(stmt);
    return expression.empty() ? "''" : expression;
  }

 private:
  static int onSteps(void* self) {
    BoundedSqlite* me = static_cast<BoundedSqlite*>(self);
    // 5 million steps: far more than any statement of the judge needs on
    // these files.
    return ++me->looks_ > 5000 ? 1 : 0;
  }

  sqlite3* db_ = nullptr;
  long long looks_ = 0;
};

using ShapeRows = std::map<long long, std::string>;

// Every row of `table` in one pass (the good or the mended file).
ShapeRows everyRow(BoundedSqlite& db, const std::string& table) {
  ShapeRows rows;
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT rowid, " + db.quotedRow(table) + " FROM \"" + table + "\"";
  db.renew();
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << table << ": " << sqlite3_errmsg(db.get());
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    rows[sqlite3_column_int64(stmt, 0)] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
  }
  EXPECT_EQ(SQLITE_DONE, rc) << table << ": " << sqlite3_errmsg(db.get());
  sqlite3_finalize(stmt);
  return rows;
}

// What a lookup of each rowid of `rowids` reads of `table` in the damaged
// file at `native`, each looked up alone: what the mend must keep. A row is
// kept as its table takes it: the values a lookup reads go into a table made
// from the damaged file's own CREATE statement (which gives each value its
// column's type, as a root at another table's page reads that table's
// values), and a row that table refuses is not expected.
ShapeRows lookedUp(const std::string& native, const std::string& table, const std::vector<long long>& rowids) {
  BoundedSqlite db(native, SQLITE_OPEN_READONLY);
  db.exec("PRAGMA writable_schema=ON");
  // A value longer than the whole file and its log is no value of it (its
  // overflow chain goes round): it does not read.
  const std::string log = native + "-wal";
  sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH,
                static_cast<int>(fs::file_size(native) + (fs::exists(log) ? fs::file_size(log) : 0)));
  BoundedSqlite taken(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  {
    sqlite3_stmt* create = nullptr;
    db.renew();
    if (sqlite3_prepare_v2(db.get(), "SELECT sql FROM sqlite_master WHERE type='table' AND name=?1", -1, &create,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(create, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(create) == SQLITE_ROW && sqlite3_column_text(create, 0) != nullptr) {
        taken.execFirst(reinterpret_cast<const char*>(sqlite3_column_text(create, 0)));
      }
    }
    sqlite3_finalize(create);
  }
  sqlite3_stmt* lookup = nullptr;
  sqlite3_stmt* insert = nullptr;
  db.renew();
  if (sqlite3_prepare_v2(db.get(), ("SELECT rowid, * FROM \"" + table + "\" WHERE rowid = ?1").c_str(), -1, &lookup,
                         nullptr) == SQLITE_OK) {
    const int columns = sqlite3_column_count(lookup);
    std::string names = "_rowid_";
    std::string values = "?";
    for (int i = 1; i < columns; ++i) {
      names += ", \"" + std::string(sqlite3_column_name(lookup, i)) + "\"";
      values += ", ?";
    }
    sqlite3_prepare_v2(taken.get(), ("INSERT INTO \"" + table + "\" (" + names + ") VALUES (" + values + ")").c_str(),
                       -1, &insert, nullptr);
    for (long long rowid : rowids) {
      if (insert == nullptr) break;
      sqlite3_reset(lookup);
      sqlite3_bind_int64(lookup, 1, rowid);
      db.renew();
      if (sqlite3_step(lookup) != SQLITE_ROW) continue;
      sqlite3_reset(insert);
      for (int i = 0; i < columns; ++i) sqlite3_bind_value(insert, i + 1, sqlite3_column_value(lookup, i));
      sqlite3_step(insert);
    }
  }
  sqlite3_finalize(lookup);
  sqlite3_finalize(insert);
  return insert != nullptr ? everyRow(taken, table) : ShapeRows();
}

// The tables of the generated files and the one their owner requires.
const char* const kShapeTables[] = {"tb_task", "tb_node", "tb_log"};
const char kShapeRequired[] = "tb_task";
const char* const kShapeSchema[] = {
    "CREATE TABLE IF NOT EXISTS tb_task (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL, size INTEGER, "
    "state INTEGER)",
    "CREATE INDEX IF NOT EXISTS idx_task_path ON tb_task (path)",
    "CREATE INDEX IF NOT EXISTS idx_task_state ON tb_task (state, size)",
    "CREATE TABLE IF NOT EXISTS tb_node (id INTEGER PRIMARY KEY, parent INTEGER, name TEXT)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_node ON tb_node (parent, name)",
    "CREATE TABLE IF NOT EXISTS tb_log (time INTEGER, line TEXT)",
};

// A b-tree page of the good file.
struct ShapePage {
  std::string tree;  // the table or index, "sqlite_master" for page 1's
  long long number;
  bool interior;
};

// A good file and what the judge knows of it.
struct ShapeFile {
  long long pageSize = 0;
  std::string bytes;
  std::vector<ShapePage> pages;
  std::map<std::string, long long> roots;  // of every table and index
  std::map<std::string, ShapeRows> rows;   // of every table
  std::map<std::string, int> columns;      // of every table's records
  std::vector<long long> overflow;         // overflow pages, of any tree
  std::vector<long long> freeTrunks;       // the free list's trunk pages
  std::vector<long long> freeLeaves;       // and its leaf pages
};

// The page SQLite keeps for its locks lies at 1 GB, past any small file: the
// shape that reaches it moves it to 64 KB (page 65 of 1024 bytes, page 17 of
// 4096) while it makes its good file and opens the damaged one. SQLite reads
// this place at each use; no connection is open across a change.
const unsigned kNearLockByte = 0x10000;
class LockByteAt {
 public:
  explicit LockByteAt(unsigned offset) : was_(place(offset)) {}
  ~LockByteAt() { place(was_); }
  LockByteAt(const LockByteAt&) = delete;
  LockByteAt& operator=(const LockByteAt&) = delete;

 private:
  static unsigned place(unsigned offset) {
    return static_cast<unsigned>(sqlite3_test_control(SQLITE_TESTCTRL_PENDING_BYTE, offset));
  }
  unsigned was_;
};

// The overflow pages, the free list's trunk and leaf pages of `bytes`.
void readChains(ShapeFile& file) {
  std::string& bytes = file.bytes;
  const long long pageCount = static_cast<long long>(bytes.size()) / file.pageSize;
  const auto get4 = [&](long long at) {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(at + i)]);
    return static_cast<long long>(value);
  };
  for (long long trunk = get4(32); trunk > 0 && trunk <= pageCount && file.freeTrunks.size() < 100;
       trunk = get4((trunk - 1) * file.pageSize)) {
    file.freeTrunks.push_back(trunk);
    const long long leaves = get4((trunk - 1) * file.pageSize + 4);
    for (long long i = 0; i < leaves && 8 + 4 * i + 4 <= file.pageSize; ++i) {
      file.freeLeaves.push_back(get4((trunk - 1) * file.pageSize + 8 + 4 * i));
    }
  }
}

// The good file of `variant`: pages of 1024 or 4096 bytes, 2000 or 3500
// wide rows in tb_task; with 4, made with the lock page at kNearLockByte
// (the caller has moved it there).
const ShapeFile& goodShapeFile(unsigned variant, const std::string& scratch) {
  static std::map<unsigned, ShapeFile> made;
  const auto found = made.find(variant);
  if (found != made.end()) return found->second;
  ShapeFile& file = made[variant];
  file.pageSize = (variant & 1) != 0 ? 1024 : 4096;
  const int tasks = (variant & 2) != 0 ? 3500 : 2000;
  fs::remove(scratch);
  {
    BoundedSqlite db(scratch, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec("PRAGMA page_size=" + std::to_string(file.pageSize));
    for (const char* statement : kShapeSchema) EXPECT_EQ(SQLITE_OK, db.exec(statement)) << statement;
    db.exec("BEGIN");
    EXPECT_EQ(
        SQLITE_OK,
        db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(tasks) +
                ") INSERT INTO tb_task (path, size, state) SELECT printf('C:\\Users\\someone\\"
                "Documents\\folder %05d\\report %d ', i % 97, i * 7919) || substr(hex(zeroblob(120)), 1, "
                "60 + i % 180)"
                ", i * 4099, i % 7 FROM n"));
    EXPECT_EQ(SQLITE_OK, db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                                 "INSERT INTO tb_node (id, parent, name) SELECT i * 1000003, i / 10, "
                                 "printf('node %d of %d', i, i / 10) FROM n"));
    EXPECT_EQ(SQLITE_OK, db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
                                 "INSERT INTO tb_log (time, line) SELECT 1700000000 + i, 'line ' || i FROM n"));
    // Lines over overflow pages (of 3800 to 12600 bytes).
    EXPECT_EQ(SQLITE_OK,
              db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12) "
                      "INSERT INTO tb_log (time, line) SELECT 1700001000 + i, substr(replace(hex(zeroblob(7000)), "
                      "'00', printf('long line %d ', i)), 1, 3000 + 800 * i) FROM n"));
    // Free pages (a trunk and its leaves), so that the list of free pages is
    // not empty: a third of the lines go, the long ones' overflow pages too.
    EXPECT_EQ(SQLITE_OK, db.exec("DELETE FROM tb_log WHERE time % 3 = 0"));
    db.exec("COMMIT");
    for (const char* table : kShapeTables) {
      file.rows[table] = everyRow(db, table);
      file.columns[table] = 0;
      db.renew();
      sqlite3_stmt* info = nullptr;
      sqlite3_prepare_v2(db.get(), (std::string("PRAGMA table_info(") + table + ")").c_str(), -1, &info, nullptr);
      while (sqlite3_step(info) == SQLITE_ROW) ++file.columns[table];
      sqlite3_finalize(info);
    }
    file.columns["sqlite_master"] = 5;
    sqlite3_stmt* stmt = nullptr;
    db.renew();
    sqlite3_prepare_v2(db.get(), "SELECT name, pageno, pagetype FROM dbstat", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const char* type = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
      if (std::strcmp(type, "overflow") == 0) {
        file.overflow.push_back(sqlite3_column_int64(stmt, 1));
        continue;
      }
      file.pages.push_back({reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), sqlite3_column_int64(stmt, 1),
                            std::strcmp(type, "internal") == 0});
    }
    sqlite3_finalize(stmt);
    sqlite3_prepare_v2(db.get(), "SELECT name, rootpage FROM sqlite_master WHERE rootpage > 0", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      file.roots[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] = sqlite3_column_int64(stmt, 1);
    }
    sqlite3_finalize(stmt);
  }
  file.roots["sqlite_master"] = 1;
  for (ShapePage& page : file.pages) {
    if (page.tree == "sqlite_schema") page.tree = "sqlite_master";
  }
  file.bytes = readFile(scratch);
  readChains(file);
  EXPECT_FALSE(file.overflow.empty());
  EXPECT_FALSE(file.freeTrunks.empty());
  EXPECT_FALSE(file.freeLeaves.empty());
  return file;
}

// The bytes of a b-tree page: its header starts at 100 on page 1.
class PageBytes {
 public:
  PageBytes(std::string& bytes, long long pageSize, long long number)
      : bytes_(bytes),
        start_(static_cast<size_t>((number - 1) * pageSize)),
        header_(number == 1 ? 100 : 0),
        size_(static_cast<size_t>(pageSize)) {}

  unsigned char at(size_t offset) const { return static_cast<unsigned char>(bytes_[start_ + offset]); }
  void set(size_t offset, unsigned char value) { bytes_[start_ + offset] = static_cast<char>(value); }
  unsigned get2(size_t offset) const { return (unsigned{at(offset)} << 8) | at(offset + 1); }
  void put2(size_t offset, unsigned value) {
    set(offset, static_cast<unsigned char>(value >> 8));
    set(offset + 1, static_cast<unsigned char>(value));
  }
  void put4(size_t offset, unsigned value) {
    for (int i = 0; i < 4; ++i) set(offset + static_cast<size_t>(i), static_cast<unsigned char>(value >> (24 - 8 * i)));
  }
  unsigned get4(size_t offset) const { return (get2(offset) << 16) | get2(offset + 2); }

  bool interior() const { return at(header_) == 0x05 || at(header_) == 0x02; }
  unsigned cells() const { return get2(header_ + 3); }
  size_t pointers() const { return header_ + (interior() ? 12 : 8); }
  // Every child pointer of an interior page (the cells' and the right one)
  // made to point at the page `to(i)` gives for the i-th.
  template <typename To>
  void pointChildren(To to) {
    if (!interior()) return;
    const unsigned count = cells();
    for (unsigned i = 0; i < count; ++i) {
      const unsigned cell = get2(pointers() + 2 * i);
      if (cell + 4 <= size_) put4(cell, to(i));
    }
    put4(header_ + 8, to(count));
  }
  // The children of an interior page, the right one last.
  std::vector<long long> children() const {
    std::vector<long long> out;
    if (!interior()) return out;
    for (unsigned i = 0; i < cells(); ++i) {
      const unsigned cell = get2(pointers() + 2 * i);
      if (cell + 4 <= size_) out.push_back(get4(cell));
    }
    out.push_back(get4(header_ + 8));
    return out;
  }
  // The b-tree area of this page made the bytes of page `number` from its
  // start (on page 1: the header kept, page `number` read as page 1's tree).
  void takeBytesOf(const std::string& from, long long number) {
    const size_t at = static_cast<size_t>(number - 1) * size_;
    for (size_t i = header_; i < size_; ++i) set(i, static_cast<unsigned char>(from[at + i - header_]));
  }
  void randomize(size_t from, size_t to, std::mt19937& random) {
    for (size_t i = from; i < to && i < size_; ++i) set(i, static_cast<unsigned char>(random()));
  }
  size_t header() const { return header_; }
  size_t size() const { return size_; }

 private:
  std::string& bytes_;
  size_t start_;
  size_t header_;
  size_t size_;
};

enum class Shape {
  RootGarbage,       // random bytes over a root page (its header kept on page 1)
  RootCellsGarbage,  // a root's type kept, the rest random
  CellCount,         // a root's or an interior page's cell count out of range
  CellPointers,      // cell pointers of a root or an interior page out of range
  ChildrenAtRoot,    // an interior page's children all point back at the root
  InteriorRing,      // interior pages' children point at random interior pages of the tree
  InteriorChain,     // interior pages in a chain, each reaching the next through every child
  SchemaChain,       // page 1 made an interior page over a chain of a table's interior pages
  RootOfAnother,     // a table's or index's root is a page of another tree
  RootOutOfFile,     // a root page number past the end, zero, negative or huge
  RootAtPageOne,     // a table's or index's root is page 1
  FreelistAtRoot,    // the list of free pages starts at a root page
  RootBytesFlipped,  // a few bytes of a root page changed
  RootAtOverflow,    // a root is an overflow page (page 1 holds one's bytes)
  RootAtFreeTrunk,   // a root is a trunk page of the free list
  RootAtFreeLeaf,    // a root is a leaf page of the free list
  RightChildUp,      // interior pages whose right child is one of their ancestors
  HeaderOutOfRange,  // page 1's page size, reserved bytes or page count out of range
  HugeValueLoop,     // a cell claims a value far longer than the file, over an overflow ring
  NearLockPage,      // the lock page or its neighbours as a root, a child or the free list
  SchemaText,        // a root's garbage, and schema text that would run: statements after a
                     // table's or an index's CREATE, a table made from a query, an ATTACH
  kCount
};

const char* shapeName(Shape shape) {
  static const char* const names[] = {
      "root garbage",      "root cells garbage", "cell count",          "cell pointers",    "children at root",
      "interior ring",     "interior chain",     "schema chain",        "root of another",  "root out of file",
      "root at page 1",    "freelist at root",   "root bytes flipped",  "root at overflow", "root at free trunk",
      "root at free leaf", "right child up",     "header out of range", "huge value loop",  "near lock page",
      "schema text"};
  return names[static_cast<int>(shape)];
}

// A log (a WAL file) of `pages` of `pageSize` bytes, each (its number and
// bytes) a frame; the last one commits a database of `databasePages` pages.
std::string walOf(const std::vector<std::pair<unsigned, std::string>>& pages, unsigned pageSize,
                  unsigned databasePages) {
  std::string out;
  const auto set4 = [&](size_t at, unsigned value) {
    for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
  };
  const auto put4 = [&](unsigned value) {
    out.append(4, '\0');
    set4(out.size() - 4, value);
  };
  // The log's running checksum, on big-endian words (the magic ending in 3).
  unsigned s0 = 0;
  unsigned s1 = 0;
  const auto sum = [&](size_t from, size_t to) {
    const auto word = [&](size_t at) {
      unsigned value = 0;
      for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(out[at + i]);
      return value;
    };
    for (size_t at = from; at < to; at += 8) {
      s0 += word(at) + s1;
      s1 += word(at + 4) + s0;
    }
  };
  const unsigned salt1 = 0x5a17e0d1;
  const unsigned salt2 = 0x0badcafe;
  for (unsigned value : {0x377f0683u, 3007000u, pageSize, 0u, salt1, salt2}) put4(value);
  sum(0, 24);
  put4(s0);
  put4(s1);
  for (size_t i = 0; i < pages.size(); ++i) {
    const size_t frame = out.size();
    for (unsigned value : {pages[i].first, i + 1 == pages.size() ? databasePages : 0u, salt1, salt2, 0u, 0u}) {
      put4(value);
    }
    out += pages[i].second;
    sum(frame, frame + 8);
    sum(frame + 24, out.size());
    set4(frame + 16, s0);
    set4(frame + 20, s1);
  }
  return out;
}

// The damaged bytes of `good` for `seed`; `what` says what was done; `wal`
// the log beside them, when the shape has one.
std::string damageShape(const ShapeFile& good, unsigned seed, const std::string& scratch, std::string& what,
                        std::string& wal) {
  std::mt19937 random(seed);
  const Shape shape = static_cast<Shape>(seed % static_cast<unsigned>(Shape::kCount));
  std::string bytes = good.bytes;
  const long long pageSize = good.pageSize;
  const long long pageCount = static_cast<long long>(bytes.size()) / pageSize;
  // The tree damaged: any table or index, the big table and its path index
  // more often (they have interior pages).
  // The shapes of interior pages take a tree that has some besides its root.
  const bool ofInterior = shape == Shape::ChildrenAtRoot || shape == Shape::InteriorRing ||
                          shape == Shape::InteriorChain || shape == Shape::RightChildUp;
  std::vector<std::string> trees;
  for (const auto& root : good.roots) {
    bool interiorBelowRoot = false;
    for (const ShapePage& page : good.pages) {
      interiorBelowRoot = interiorBelowRoot || (page.tree == root.first && page.interior && page.number != root.second);
    }
    if (!ofInterior || interiorBelowRoot) trees.push_back(root.first);
  }
  if (!ofInterior) {
    trees.push_back("tb_task");
    trees.push_back("idx_task_path");
  }
  std::string tree = trees[random() % trees.size()];
  std::vector<long long> interior;
  for (const ShapePage& page : good.pages) {
    if (page.tree == tree && page.interior && page.number != good.roots.at(tree)) interior.push_back(page.number);
  }
  const long long root = good.roots.at(tree);
  what = std::string(shapeName(shape)) + " of " + tree + " (root " + std::to_string(root) + ")";
  const auto anyInteriorOrRoot = [&]() -> long long {
    return interior.empty() || random() % 3 == 0 ? root : interior[random() % interior.size()];
  };
  // The schema gives table or index `name` the root page `to`.
  const auto moveRoot = [&](const std::string& name, long long to) {
    writeFile(scratch, bytes);
    {
      BoundedSqlite db(scratch);
      db.exec("PRAGMA writable_schema=ON");
      EXPECT_EQ(SQLITE_OK,
                db.exec("UPDATE sqlite_master SET rootpage=" + std::to_string(to) + " WHERE name='" + name + "'"))
          << sqlite3_errmsg(db.get());
    }
    bytes = readFile(scratch);
  };
  switch (shape) {
    case Shape::RootGarbage: {
      PageBytes page(bytes, pageSize, root);
      page.randomize(page.header(), page.size(), random);
      break;
    }
    case Shape::RootCellsGarbage: {
      PageBytes page(bytes, pageSize, root);
      page.randomize(page.header() + 1, page.size(), random);
      break;
    }
    case Shape::CellCount: {
      const long long number = anyInteriorOrRoot();
      PageBytes page(bytes, pageSize, number);
      const unsigned counts[] = {0, 1, page.cells() + 1, page.cells() * 2 + 7, 0x7fff, 0xffff};
      page.put2(page.header() + 3, counts[random() % 6]);
      what += ", page " + std::to_string(number);
      break;
    }
    case Shape::CellPointers: {
      const long long number = anyInteriorOrRoot();
      PageBytes page(bytes, pageSize, number);
      const unsigned count = page.cells();
      for (unsigned i = 0; i < count; ++i) {
        if (random() % 3 != 0) continue;
        const unsigned values[] = {0,
                                   1,
                                   static_cast<unsigned>(page.header()),
                                   static_cast<unsigned>(page.size()) - 1,
                                   static_cast<unsigned>(page.size()),
                                   0xffff,
                                   static_cast<unsigned>(random() & 0xffff)};
        page.put2(page.pointers() + 2 * i, values[random() % 7]);
      }
      what += ", page " + std::to_string(number);
      break;
    }
    case Shape::ChildrenAtRoot: {
      const long long number = anyInteriorOrRoot();
      PageBytes page(bytes, pageSize, number);
      const bool all = random() % 2 == 0;
      page.pointChildren([&](unsigned i) { return all || i % 2 == 0 ? static_cast<unsigned>(root) : 0u; });
      // A child of 0 is no page: the children left as they were instead.
      if (!all) {
        std::string originalBytes = good.bytes;
        PageBytes original(originalBytes, pageSize, number);
        const unsigned count = page.cells();
        for (unsigned i = 1; i < count; i += 2) {
          const unsigned cell = page.get2(page.pointers() + 2 * i);
          if (cell + 4 <= page.size()) {
            for (unsigned b = 0; b < 4; ++b) page.set(cell + b, original.at(cell + b));
          }
        }
      }
      what += ", page " + std::to_string(number) + (all ? ", every child" : ", every other child");
      break;
    }
    case Shape::InteriorRing: {
      std::vector<long long> ring = interior;
      ring.push_back(root);
      for (long long number : ring) {
        PageBytes page(bytes, pageSize, number);
        page.pointChildren([&](unsigned) { return static_cast<unsigned>(ring[random() % ring.size()]); });
      }
      break;
    }
    case Shape::InteriorChain: {
      std::vector<long long> chain = {root};
      chain.insert(chain.end(), interior.begin(), interior.end());
      for (size_t i = 0; i + 1 < chain.size(); ++i) {
        PageBytes page(bytes, pageSize, chain[i]);
        page.pointChildren([&](unsigned) { return static_cast<unsigned>(chain[i + 1]); });
      }
      what += ", " + std::to_string(chain.size()) + " pages";
      break;
    }
    case Shape::SchemaChain: {
      std::vector<long long> chain;
      for (const ShapePage& page : good.pages) {
        if (page.tree == "tb_task" && page.interior) chain.push_back(page.number);
      }
      if (chain.empty()) break;
      // Page 1 takes the first page's header, cell pointers and cells.
      PageBytes first(bytes, pageSize, chain[0]);
      PageBytes one(bytes, pageSize, 1);
      const size_t cellStart = first.get2(5) == 0 ? 65536 : first.get2(5);
      if (cellStart < 112 + 2 * first.cells()) break;
      for (size_t i = 0; i < 12 + 2 * first.cells(); ++i) one.set(100 + i, first.at(i));
      for (size_t i = cellStart; i < one.size(); ++i) one.set(i, first.at(i));
      chain[0] = 1;
      for (size_t i = 0; i + 1 < chain.size(); ++i) {
        PageBytes page(bytes, pageSize, chain[i]);
        page.pointChildren([&](unsigned) { return static_cast<unsigned>(chain[i + 1]); });
      }
      what = std::string(shapeName(shape)) + " over tb_task, " + std::to_string(chain.size()) + " pages";
      break;
    }
    case Shape::RootOfAnother:
    case Shape::RootOutOfFile:
    case Shape::RootAtPageOne: {
      if (tree == "sqlite_master") tree = "tb_task";
      long long to = 1;
      if (shape == Shape::RootOfAnother) {
        std::vector<long long> others;
        for (const ShapePage& page : good.pages) {
          if (page.tree != tree) others.push_back(page.number);
        }
        to = others[random() % others.size()];
      } else if (shape == Shape::RootOutOfFile) {
        const long long values[] = {pageCount + 1, pageCount + 1000, 0, -1, 2147483647LL, 4294967296LL};
        to = values[random() % 6];
      }
      moveRoot(tree, to);
      what = std::string(shapeName(shape)) + ": " + tree + " at page " + std::to_string(to);
      break;
    }
    case Shape::FreelistAtRoot: {
      // The header's first trunk page of the free list, and its count.
      PageBytes one(bytes, pageSize, 1);
      one.put4(32, static_cast<unsigned>(root));
      const unsigned counts[] = {1, 2, 1000, 0x7fffffff};
      one.put4(36, counts[random() % 4]);
      break;
    }
    case Shape::RootBytesFlipped: {
      PageBytes page(bytes, pageSize, root);
      for (int n = 0; n < 4; ++n) {
        const size_t at = page.header() + random() % (page.size() - page.header());
        page.set(at, static_cast<unsigned char>(page.at(at) ^ (1u << (random() % 8))));
      }
      break;
    }
    case Shape::RootAtOverflow:
    case Shape::RootAtFreeTrunk:
    case Shape::RootAtFreeLeaf: {
      const std::vector<long long>& pages = shape == Shape::RootAtOverflow    ? good.overflow
                                            : shape == Shape::RootAtFreeTrunk ? good.freeTrunks
                                                                              : good.freeLeaves;
      const long long to = pages[random() % pages.size()];
      if (tree == "sqlite_master") {
        PageBytes(bytes, pageSize, 1).takeBytesOf(good.bytes, to);
      } else {
        moveRoot(tree, to);
      }
      what = std::string(shapeName(shape)) + ": " + tree + " at page " + std::to_string(to);
      break;
    }
    case Shape::RightChildUp: {
      // The parent of each interior page of the tree, from the root down.
      std::map<long long, long long> parent;
      std::vector<long long> order = {root};
      for (size_t i = 0; i < order.size(); ++i) {
        for (long long child : PageBytes(bytes, pageSize, order[i]).children()) {
          if (child <= 1 || child > pageCount || child == root || parent.count(child) != 0) continue;
          if (!PageBytes(bytes, pageSize, child).interior()) continue;
          parent[child] = order[i];
          order.push_back(child);
        }
      }
      const auto ancestors = [&](long long number) {
        std::vector<long long> up;  // the parent first, the root last
        for (auto it = parent.find(number); it != parent.end(); it = parent.find(it->second)) up.push_back(it->second);
        return up;
      };
      const unsigned mode = random() % 3;
      if (mode == 0) {
        const long long number = order[1 + random() % (order.size() - 1)];
        const std::vector<long long> up = ancestors(number);
        const long long to = up[random() % up.size()];
        PageBytes page(bytes, pageSize, number);
        page.put4(page.header() + 8, static_cast<unsigned>(to));
        what += ", page " + std::to_string(number) + " to " + std::to_string(to);
      } else {
        for (size_t i = 1; i < order.size(); ++i) {
          const std::vector<long long> up = ancestors(order[i]);
          PageBytes page(bytes, pageSize, order[i]);
          page.put4(page.header() + 8, static_cast<unsigned>(mode == 1 ? up.front() : up.back()));
        }
        what += std::string(mode == 1 ? ", each to its parent" : ", each to the root") + ", " +
                std::to_string(order.size() - 1) + " pages";
      }
      break;
    }
    case Shape::HeaderOutOfRange: {
      PageBytes one(bytes, pageSize, 1);
      const unsigned field = random() % 4;
      what = shapeName(shape);
      if (field == 0 || field == 3) {
        const unsigned sizes[] = {0,
                                  1,
                                  256,
                                  511,
                                  513,
                                  512,
                                  2048,
                                  8192,
                                  32768,
                                  static_cast<unsigned>(pageSize) * 2,
                                  static_cast<unsigned>(pageSize) / 2,
                                  0xffff};
        const unsigned size = sizes[random() % 12];
        one.put2(16, size);
        what += ", page size " + std::to_string(size);
      }
      if (field == 1 || field == 3) {
        const unsigned reserved[] = {1, 8, 32, 64, 200, 255};
        const unsigned bytesReserved = reserved[random() % 6];
        one.set(20, static_cast<unsigned char>(bytesReserved));
        what += ", reserved " + std::to_string(bytesReserved);
      }
      if (field == 2 || field == 3) {
        const long long counts[] = {0,          1,           pageCount / 2, pageCount - 1, pageCount + 1, pageCount * 2,
                                    0x7fffffff, 0xffffffffLL};
        const long long count = counts[random() % 8];
        one.put4(28, static_cast<unsigned>(count));
        what += ", page count " + std::to_string(count);
      }
      // The count is believed only while the change counter matches its copy.
      if (random() % 2 == 0) {
        one.put4(92, one.get4(24) + 1);
        what += ", count not believed";
      }
      break;
    }
    case Shape::HugeValueLoop: {
      // A leaf cell of a table (the long lines' table more often) claims a
      // value of about `wanted` bytes in its last column: its local part is
      // the least SQLite keeps, and its first overflow page is one of the
      // file, whose chain is made a ring of one or two pages.
      const char* const tables[] = {"tb_log", "tb_log", "tb_task", "tb_node", "sqlite_master"};
      tree = tables[random() % 5];
      std::vector<long long> leaves;
      for (const ShapePage& page : good.pages) {
        if (page.tree == tree && !page.interior) leaves.push_back(page.number);
      }
      const long long number = leaves[random() % leaves.size()];
      PageBytes page(bytes, pageSize, number);
      const unsigned long long usable =
          static_cast<unsigned long long>(pageSize) - static_cast<unsigned char>(good.bytes[20]);
      const unsigned long long least = (usable - 12) * 32 / 255 - 23;
      const unsigned round = seed / static_cast<unsigned>(Shape::kCount);
      // Just below SQLite's own limit of a value's length first.
      const unsigned long long claims[] = {999000000ULL, 2ULL * bytes.size(), 0x7ff00000ULL, 0xfff00000ULL};
      const unsigned long long wanted = claims[(round + round / 4) % 4];
      const unsigned long long payload = least + (wanted - least) / (usable - 4) * (usable - 4);
      const auto varint5 = [](unsigned long long value) {
        std::string out;
        for (int shift = 28; shift >= 0; shift -= 7) {
          out += static_cast<char>(((value >> shift) & 0x7f) | (shift > 0 ? 0x80 : 0));
        }
        return out;
      };
      const size_t pointer = page.pointers() + 2 * (random() % page.cells());
      const unsigned cell = page.get2(pointer);
      size_t at = cell;
      while (at < page.size() && (page.at(at) & 0x80) != 0) ++at;  // past the payload's size
      const size_t rowidAt = ++at;
      while (at < page.size() && (page.at(at) & 0x80) != 0) ++at;
      std::string out = varint5(payload);
      for (size_t i = rowidAt; i <= at && i < page.size(); ++i) out += static_cast<char>(page.at(i));
      const int columns = good.columns.at(tree);
      const unsigned long long header = 1 + (columns - 1) + 5;
      std::string record(1, static_cast<char>(header));
      record.append(static_cast<size_t>(columns - 1), '\0');  // NULLs before it
      record += varint5(2 * (payload - header) + 13);         // text of payload - header bytes
      record.resize(static_cast<size_t>(least), 'v');
      out += record;
      // A cell too near the page's end starts earlier, over its neighbours.
      const size_t place = std::min<size_t>(cell, page.size() - out.size() - 4);
      page.put2(pointer, static_cast<unsigned>(place));
      for (size_t i = 0; i < out.size(); ++i) page.set(place + i, static_cast<unsigned char>(out[i]));
      const long long first = good.overflow[random() % good.overflow.size()];
      page.put4(place + out.size(), static_cast<unsigned>(first));
      const long long second = random() % 2 == 0 ? first : good.overflow[random() % good.overflow.size()];
      PageBytes(bytes, pageSize, first).put4(0, static_cast<unsigned>(second));
      PageBytes(bytes, pageSize, second).put4(0, static_cast<unsigned>(first));
      what = std::string(shapeName(shape)) + " in " + tree + " page " + std::to_string(number) + ", " +
             std::to_string(payload) + " bytes over pages " + std::to_string(first) + " and " + std::to_string(second);
      if (round % 2 == 0) {
        // The file is cut short of the 1 GB (or of the most pages SQLite
        // takes) its log says it holds: SQLite takes each value up to that
        // length for one of the file.
        const unsigned pages = round / 2 % 2 == 0
                                   ? static_cast<unsigned>((1ULL << 30) / static_cast<unsigned long long>(pageSize))
                                   : 0x3fffffffu;
        bytes[18] = bytes[19] = 2;  // in WAL mode
        std::string one = bytes.substr(0, static_cast<size_t>(pageSize));
        PageBytes(one, pageSize, 1).put4(28, pages);
        wal = walOf({{1u, one}}, static_cast<unsigned>(pageSize), pages);
        what += ", in a file its log says is of " + std::to_string(pages) + " pages";
      }
      break;
    }
    case Shape::NearLockPage: {
      const long long lock = kNearLockByte / pageSize + 1;
      const unsigned mode = random() % 3;
      if (mode == 0) {
        if (tree == "sqlite_master") tree = "tb_task";
        const long long to = lock - 1 + static_cast<long long>(random() % 3);
        moveRoot(tree, to);
        what = std::string(shapeName(shape)) + ": " + tree + " at page " + std::to_string(to);
      } else if (mode == 1) {
        // A child of an interior page of the tree (of tb_task's when it has
        // none) is the lock page, which holds the bytes of the child it was.
        std::vector<long long> parents;
        for (const std::string& of : {tree, std::string("tb_task")}) {
          for (const ShapePage& page : good.pages) {
            if (page.tree == of && page.interior) parents.push_back(page.number);
          }
          if (!parents.empty()) break;
        }
        const long long number = parents[random() % parents.size()];
        PageBytes page(bytes, pageSize, number);
        const std::vector<long long> children = page.children();
        const unsigned index = static_cast<unsigned>(random() % children.size());
        PageBytes(bytes, pageSize, lock).takeBytesOf(good.bytes, children[index]);
        page.put4(index < page.cells() ? page.get2(page.pointers() + 2 * index) : page.header() + 8,
                  static_cast<unsigned>(lock));
        what = std::string(shapeName(shape)) + ": child " + std::to_string(children[index]) + " of page " +
               std::to_string(number) + " moved to page " + std::to_string(lock);
      } else {
        // The free list starts at the lock page, which holds its trunk's bytes.
        PageBytes one(bytes, pageSize, 1);
        PageBytes(bytes, pageSize, lock).takeBytesOf(good.bytes, one.get4(32));
        one.put4(32, static_cast<unsigned>(lock));
        what = std::string(shapeName(shape)) + ": the free list at page " + std::to_string(lock);
      }
      break;
    }
    case Shape::SchemaText: {
      // A table's entry in the schema, and a root page (of any tree but the
      // schema's) overwritten so that the file is mended.
      const std::string table = kShapeTables[random() % 3];
      const std::string forEver = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT ";
      const unsigned mode = random() % 5;
      writeFile(scratch, bytes);
      {
        BoundedSqlite db(scratch);
        db.exec("PRAGMA writable_schema=ON");
        std::string change;
        if (mode == 0) {
          what = std::string(shapeName(shape)) + ": " + table + "'s text goes on with a query that never ends";
          change =
              "UPDATE sqlite_master SET sql = sql || '; " + forEver + "count(*) FROM c' WHERE name = '" + table + "'";
        } else if (mode == 1) {
          what = std::string(shapeName(shape)) + ": " + table + "'s text goes on with a table made from such a query";
          change = "UPDATE sqlite_master SET sql = sql || '; CREATE TABLE planted AS " + forEver +
                   "x FROM c' WHERE name = '" + table + "'";
        } else if (mode == 2) {
          what = std::string(shapeName(shape)) + ": " + table + " is a table made from a query that never ends";
          change = "UPDATE sqlite_master SET sql = 'CREATE TABLE " + table + " AS " + forEver +
                   "x FROM c' WHERE name = '" + table + "'";
        } else if (mode == 3) {
          // A file beside the damaged one, which the mend must not make.
          what = std::string(shapeName(shape)) + ": " + table + "'s text goes on with an ATTACH";
          const std::string planted = (fs::path(scratch).parent_path() / "planted.db").string();
          change = "UPDATE sqlite_master SET sql = sql || '; ATTACH ''" + planted +
                   "'' AS planted; CREATE TABLE planted.t (x)' WHERE name = '" + table + "'";
        } else {
          // An index's text: made after the rows are copied.
          const std::string index = table == "tb_task"   ? "idx_task_path"
                                    : table == "tb_node" ? "idx_node"
                                                         : "idx_task_state";
          what = std::string(shapeName(shape)) + ": " + index + "'s text goes on with a query that never ends";
          change =
              "UPDATE sqlite_master SET sql = sql || '; " + forEver + "count(*) FROM c' WHERE name = '" + index + "'";
        }
        EXPECT_EQ(SQLITE_OK, db.exec(change)) << change << ": " << sqlite3_errmsg(db.get());
      }
      bytes = readFile(scratch);
      std::vector<std::string> others;
      for (const auto& other : good.roots) {
        if (other.first != "sqlite_master") others.push_back(other.first);
      }
      const std::string garbled = others[random() % others.size()];
      PageBytes page(bytes, pageSize, good.roots.at(garbled));
      page.randomize(0, page.size(), random);
      what += ", root of " + garbled + " garbage";
      break;
    }
    case Shape::kCount:
      break;
  }
  return bytes;
}

// Runs `work` in a thread of its own. A work that has not ended after a long
// wait (far more than any case needs) fails the test and is stopped with
// `stop`; one that does not end even then ends the test program, as a test
// that holds would hold its whole run.
template <typename Work>
bool endsInTime(SqlStop& stop, Work work, const std::string& label) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread runner([&] {
    work();
    std::lock_guard<std::mutex> guard(mutex);
    done = true;
    changed.notify_all();
  });
  bool inTime;
  {
    std::unique_lock<std::mutex> lock(mutex);
    inTime = changed.wait_for(lock, std::chrono::seconds(120), [&] { return done; });
    if (!inTime) {
      stop.raise();
      if (!changed.wait_for(lock, std::chrono::seconds(120), [&] { return done; })) {
        std::fprintf(stderr, "%s: the open does not end even when stopped\n", label.c_str());
        std::abort();
      }
    }
  }
  runner.join();
  return inTime;
}

// SQLite's memory that any open may take besides what its file's size
// allows, and the bytes it may write.
const long long kShapeMemory = 32LL << 20;
const long long kShapeWrites = 16LL << 20;

// The bytes this process has written so far (its writes to files, sockets
// and pipes), -1 where the system does not tell.
long long bytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

class DatabaseShapesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(drives_.base().file("log.conf"), logtest::logConfig("DEBUG"));
    ASSERT_EQ(0, CLogAssist::InitFileLog(drives_.base().file("log.conf"), drives_.base().file("module.log")));
  }
  void TearDown() override { CLogAssist::UnInitFileLog(); }

  std::string folder() const { return drives_.root('C') + "/shapes"; }

  void runSeed(unsigned seed) {
    ASSERT_TRUE(kPageTails) << "SQLite was set up before the test's page cache";
    PageTails::useSeed(seed);
    const Shape shape = static_cast<Shape>(seed % static_cast<unsigned>(Shape::kCount));
    std::unique_ptr<LockByteAt> lockByte;
    if (shape == Shape::NearLockPage) lockByte.reset(new LockByteAt(kNearLockByte));
    const ShapeFile& good =
        goodShapeFile(seed / static_cast<unsigned>(Shape::kCount) % 4 + (shape == Shape::NearLockPage ? 4 : 0),
                      drives_.base().file("good.db"));
    std::string what;
    std::string wal;
    const std::string bytes = damageShape(good, seed, drives_.base().file("scratch.db"), what, wal);
    runFile(good, bytes, wal,
            "seed " + std::to_string(seed) + ": " + what + ", pages of " + std::to_string(good.pageSize));
  }

  // Opens the damaged `bytes` of `good` (with the log `wal` beside them when
  // not empty) and judges the open.
  void runFile(const ShapeFile& good, const std::string& bytes, const std::string& wal, const std::string& label) {
    SCOPED_TRACE(label);
    fs::remove_all(folder());
    fs::remove(drives_.base().file("planted.db"));
    fs::create_directories(folder());
    const std::string native = folder() + "/shapes.db";
    const std::string judgeNative = drives_.base().file("judge.db");
    writeFile(judgeNative, bytes);
    fs::remove(judgeNative + "-wal");
    fs::remove(judgeNative + "-shm");
    if (!wal.empty()) {
      writeFile(judgeNative + "-wal", wal);
      writeFile(native + "-wal", wal);
    }
    writeFile(native, bytes);
    writeFile(drives_.base().file("module.log"), "");

    const std::wstring path = L"C:\\shapes\\shapes.db";
    SqlStop stop;
    CppSQLite3DB db;
    db.setStop(&stop);
    dbrecovery::OpenResult result = dbrecovery::OpenResult::Existing;
    std::string thrown;
    sqlite3_memory_highwater(1);
    const long long writtenBefore = bytesWritten();
    const bool inTime = endsInTime(
        stop,
        [&] {
          try {
            result = dbrecovery::openDatabase(db, path, {kShapeRequired}, "test rows");
          } catch (const CppSQLite3Exception& e) {
            thrown = std::to_string(e.errorCode()) + " " + (e.errorMessage() ? e.errorMessage() : "");
          }
        },
        label);
    ASSERT_TRUE(inTime) << "the open did not end; the log:\n" << readFile(drives_.base().file("module.log"));
    EXPECT_FALSE(fs::exists(drives_.base().file("planted.db"))) << "the open ran a statement of the schema's text";
    ASSERT_EQ("", thrown) << "the open threw";
    db.close();
    // SQLite's memory stays in proportion to the file: its page caches and
    // a few copies of the file's values.
    const long long memory = sqlite3_memory_highwater(0);
    ASSERT_TRUE(kMemoryStatistics && memory > 0) << "SQLite's memory statistics are off";
    const long long size = static_cast<long long>(bytes.size() + wal.size());
    EXPECT_LT(memory, kShapeMemory + 16 * size) << "memory used by the open";
    // And it writes in proportion to it: the mend, a copy of its pages, the
    // logs of both.
    const long long written = bytesWritten() - writtenBefore;
    if (writtenBefore >= 0) {
      EXPECT_LT(written, kShapeWrites + 16 * size) << "bytes written by the open";
    }

    // Every row a lookup of its rowid reads is kept as it reads (a row that
    // only a pass over the table reads, its page's cells out of order, may be
    // kept too).
    {
      BoundedSqlite mended(native);
      for (const char* table : kShapeTables) {
        bool present = false;
        {
          BoundedSqlite probe(native, SQLITE_OPEN_READONLY);
          present = probe.exec(std::string("SELECT 1 FROM \"") + table + "\" LIMIT 0") == SQLITE_OK;
        }
        const ShapeRows kept = present ? everyRow(mended, table) : ShapeRows();
        std::vector<long long> rowids;
        for (const auto& row : good.rows.at(table)) rowids.push_back(row.first);
        for (const auto& row : kept) rowids.push_back(row.first);
        const ShapeRows readable = lookedUp(judgeNative, table, rowids);
        for (const auto& row : readable) {
          const auto found = kept.find(row.first);
          if (found == kept.end()) {
            ADD_FAILURE() << table << ": readable row " << row.first << " is not kept (" << kept.size() << " of "
                          << readable.size() << " readable rows kept, result " << static_cast<int>(result) << ")";
            break;
          }
          if (found->second != row.second) {
            ADD_FAILURE() << table << " row " << row.first << " kept as " << found->second << ", reads as "
                          << row.second;
            break;
          }
        }
      }
    }
    // The owner makes its missing tables; the file then passes the full
    // check when it was mended, and the next open keeps it as it is.
    {
      CppSQLite3DB again;
      const dbrecovery::OpenResult next = dbrecovery::openDatabase(again, path, {}, "test rows");
      EXPECT_TRUE(next == dbrecovery::OpenResult::Existing || next == dbrecovery::OpenResult::Created)
          << static_cast<int>(next);
      for (const char* statement : kShapeSchema) {
        try {
          again.execDML(statement);
        } catch (const CppSQLite3Exception&) {
          // A schema whose text was damaged, kept as it reads.
        }
      }
      if (result != dbrecovery::OpenResult::Existing) {
        EXPECT_STREQ("ok", again.execQuery("PRAGMA integrity_check").getStringField(0));
      }
    }
    CppSQLite3DB third;
    EXPECT_EQ(dbrecovery::OpenResult::Existing, dbrecovery::openDatabase(third, path, {kShapeRequired}, "test rows"))
        << readFile(drives_.base().file("module.log"));
  }

  TestDrives drives_;
};

// A cell placed at the end of its page is read on past the page (SQLite
// masks a cell's place to the page, then reads its child page number and its
// key, or its record's header, from there). The judge's verdict on a file
// must not depend on what lies in memory after a page, or a seed's outcome
// changes from one run to the next: every connection of the judge reads the
// file alike, whatever else the process has allocated. Here a cell of each
// interior page of tb_task below its root is moved to the page's last four
// bytes (its child page number), so that its key is the first byte after
// the page.
TEST_F(DatabaseShapesTest, ACellAtAPagesEndReadsAlikeInEveryConnection) {
  ASSERT_TRUE(kPageTails) << "SQLite was set up before the test's page cache";
  const ShapeFile& good = goodShapeFile(1, drives_.base().file("good.db"));
  std::string bytes = good.bytes;
  int moved = 0;
  for (const ShapePage& shapePage : good.pages) {
    if (shapePage.tree != "tb_task" || !shapePage.interior || shapePage.number == good.roots.at("tb_task")) continue;
    PageBytes page(bytes, good.pageSize, shapePage.number);
    if (page.cells() < 3) continue;
    const size_t pointer = page.pointers() + 2 * (page.cells() / 2);
    const unsigned child = page.get4(page.get2(pointer));
    const unsigned last = static_cast<unsigned>(page.size()) - 4;
    page.put4(last, child);
    page.put2(pointer, last);
    ++moved;
  }
  ASSERT_GT(moved, 0);
  const std::string native = drives_.base().file("end.db");
  writeFile(native, bytes);
  std::vector<long long> rowids;
  for (const auto& row : good.rows.at("tb_task")) rowids.push_back(row.first);
  const ShapeRows first = lookedUp(native, "tb_task", rowids);
  std::vector<std::unique_ptr<char[]>> elsewhere;
  for (int connection = 1; connection < 16; ++connection) {
    // The next connection's pages at other places in memory.
    elsewhere.emplace_back(new char[static_cast<size_t>(connection) * 4099]);
    const ShapeRows again = lookedUp(native, "tb_task", rowids);
    EXPECT_TRUE(again == first) << "connection " << connection << " reads " << again.size() << " rows, the first "
                                << first.size();
  }
}

// Two entries of the schema with one rowid (a cell's rowid damaged into
// another's): SQLite's own read of the schema, in the order of page 1's
// cells, knows both, and so do the tables' rows. Each table's entry is given
// the rowid of each other entry in turn.
TEST_F(DatabaseShapesTest, SchemaEntriesOfOneRowidAreEachMended) {
  ASSERT_TRUE(kPageTails) << "SQLite was set up before the test's page cache";
  PageTails::useSeed(0);
  const ShapeFile& good = goodShapeFile(0, drives_.base().file("good.db"));
  std::map<std::string, long long> rowidOf;
  writeFile(drives_.base().file("scratch.db"), good.bytes);
  {
    BoundedSqlite db(drives_.base().file("scratch.db"), SQLITE_OPEN_READONLY);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT name, rowid FROM sqlite_master", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rowidOf[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] = sqlite3_column_int64(stmt, 1);
    }
    sqlite3_finalize(stmt);
  }
  // The place of the rowid of each cell of page 1 (a leaf, rowids of one
  // byte).
  std::string bytes = good.bytes;
  const PageBytes one(bytes, good.pageSize, 1);
  ASSERT_FALSE(one.interior());
  std::map<long long, size_t> rowidAt;
  for (unsigned i = 0; i < one.cells(); ++i) {
    size_t at = one.get2(one.pointers() + 2 * i);
    while ((one.at(at) & 0x80) != 0) ++at;  // the payload's length
    ++at;
    ASSERT_LT(one.at(at), 0x80);
    rowidAt[one.at(at)] = at;
  }
  ASSERT_EQ(rowidOf.size(), rowidAt.size());
  for (const char* table : kShapeTables) {
    for (const auto& other : rowidOf) {
      if (other.first == table) continue;
      std::string damagedBytes = good.bytes;
      PageBytes(damagedBytes, good.pageSize, 1)
          .set(rowidAt.at(rowidOf.at(table)), static_cast<unsigned char>(other.second));
      runFile(good, damagedBytes, "", std::string("the entry of ") + table + " given the rowid of " + other.first);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

class DatabaseShapeOfDamage : public DatabaseShapesTest, public ::testing::WithParamInterface<int> {};

// Each shape on the files of pages of 4096 and 1024 bytes (seeds `shape` and
// `shape` + the number of shapes); VENDREL_SHAPE_ROUNDS=N runs N seeds of
// each shape, going round the four files, from the round
// VENDREL_SHAPE_FROM (0 by default); VENDREL_SHAPE_SEED=N the seed N alone
// (in the test of its shape).
TEST_P(DatabaseShapeOfDamage, EndsAndKeepsEveryRowThatReads) {
  const unsigned shapes = static_cast<unsigned>(Shape::kCount);
  const unsigned shape = static_cast<unsigned>(GetParam());
  const char* one = std::getenv("VENDREL_SHAPE_SEED");
  if (one != nullptr) {
    const unsigned seed = static_cast<unsigned>(std::atoi(one));
    if (seed % shapes != shape) GTEST_SKIP() << "seed " << seed << " is of another shape";
    runSeed(seed);
    return;
  }
  const char* rounds = std::getenv("VENDREL_SHAPE_ROUNDS");
  const unsigned count = rounds != nullptr ? static_cast<unsigned>(std::atoi(rounds)) : 2;
  const char* from = std::getenv("VENDREL_SHAPE_FROM");
  const unsigned first = from != nullptr ? static_cast<unsigned>(std::atoi(from)) : 0;
  for (unsigned round = first; round < first + count; ++round) {
    runSeed(shape + round * shapes);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DatabaseShapeOfDamage, ::testing::Range(0, static_cast<int>(Shape::kCount)),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string name = shapeName(static_cast<Shape>(info.param));
                           for (char& c : name) c = c == ' ' ? '_' : c;
                           return name;
                         });

}  // namespace
