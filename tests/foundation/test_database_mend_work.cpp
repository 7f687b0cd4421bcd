// The work of the open of a damaged database against the file's size. A
// database shaped like the backup's volume database (the wide rows of its
// file table over a few levels of interior pages, two of its indexes, a
// table of upload times of a quarter of as many rows, a few small tables)
// is made at several numbers of rows; a root page (of the file table, of
// an index, of the schema on page 1) is damaged in each of the shapes of a
// damaged root (garbage, cell counts and places, children that lead back
// up, round, into one subtree or into another tree, keys out of order, a
// root at another tree's page, ...), and the file is opened as its owner
// opens it. SQLite's work on every connection of the open (the steps of its
// statements, the pages they fetch) is counted, and must stay within a
// constant times the file's pages at every size: work that grows faster
// than the file (a lookup of each cell of the file for each of many reads,
// a statement's allowance of work spent once for each of many statements)
// looks like a loop on a big file.
//
// VENDREL_MEND_WORK_ROWS=10000,100000,1000000 (and, to pick cases,
// VENDREL_MEND_WORK_SHAPES=name,... and VENDREL_MEND_WORK_TREES=...) prints
// the figures of each case at those sizes (the time too: build Release for
// it) instead of checking them; VENDREL_MEND_WORK_CAP=<steps per page>
// stops a case whose work goes past that, and VENDREL_MEND_WORK_VERBOSE=1
// prints each statement of more than ten million steps.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/DatabaseRecovery.h"
#include "foundation/LogAssist.h"
#include "tests/foundation/test_log_support.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// ---- SQLite's work on the connections of an open. ----

// Counts the work of every connection opened while it lives (the open's
// connections run on one thread): at the end of each statement (SQLite's
// profile trace, which also comes for a statement that failed or was
// interrupted) its virtual machine's steps and the pages its connection
// fetched since the last statement's end (from its cache or the file). The schema read of a connection's first
// statement is not a statement of its own: its pages count with the statement. Once the steps pass `stopAt`, `stop` is
// raised, so that work that would go on for ever ends the open.
class MendWorkCount {
 public:
  MendWorkCount(SqlStop* stop, unsigned long long stopAt) : stop_(stop), stopAt_(stopAt) {
    current_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&MendWorkCount::onOpen));
  }
  ~MendWorkCount() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&MendWorkCount::onOpen));
    current_ = nullptr;
  }
  MendWorkCount(const MendWorkCount&) = delete;
  MendWorkCount& operator=(const MendWorkCount&) = delete;

  unsigned long long steps() const { return steps_.load(); }
  unsigned long long pages() const { return pages_.load(); }
  bool stopped() const { return stopped_.load(); }

 private:
  static int onOpen(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &MendWorkCount::onTrace, nullptr);
    return SQLITE_OK;
  }
  static int onTrace(unsigned, void*, void* statement, void*) {
    MendWorkCount* self = current_;
    if (self == nullptr) return 0;
    sqlite3_stmt* stmt = static_cast<sqlite3_stmt*>(statement);
    // The statement's count goes on over its runs (SQLite's progress
    // handler, which the open's work limit is, counts on it): the steps of
    // this run are those since the last one ended. A statement made at the
    // place of a finalized one starts below it.
    const uint32_t now = static_cast<uint32_t>(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0));
    uint32_t& before = self->ended_[stmt];
    const uint32_t steps = now >= before ? now - before : now;
    before = now;
    self->steps_ += steps;
    if (steps > 10000000 && std::getenv("VENDREL_MEND_WORK_VERBOSE") != nullptr) {
      std::printf("  %u steps: %s\n", steps, sqlite3_sql(stmt));
    }
    for (int op : {SQLITE_DBSTATUS_CACHE_HIT, SQLITE_DBSTATUS_CACHE_MISS}) {
      int fetched = 0;
      int highest = 0;
      sqlite3_db_status(sqlite3_db_handle(stmt), op, &fetched, &highest, 1);
      self->pages_ += static_cast<uint32_t>(fetched);
    }
    if (self->stop_ != nullptr && self->steps_.load() > self->stopAt_ && !self->stopped_.exchange(true)) {
      self->stop_->raise();
    }
    return 0;
  }

  static MendWorkCount* current_;
  SqlStop* stop_;
  unsigned long long stopAt_;
  std::atomic<unsigned long long> steps_{0};
  std::atomic<unsigned long long> pages_{0};
  std::atomic<bool> stopped_{false};
  std::map<sqlite3_stmt*, uint32_t> ended_;  // the steps of each statement when its last run ended
};
MendWorkCount* MendWorkCount::current_ = nullptr;

// ---- The files. ----

int execOn(sqlite3* db, const std::string& sql) {
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  return rc;
}

// A b-tree page of a good file.
struct WorkPage {
  std::string tree;
  long long number;
  bool interior;
};

struct WorkFile {
  std::string native;
  long long rows = 0;
  long long pageSize = 4096;
  long long pageCount = 0;
  std::map<std::string, long long> roots;  // every table's and index's, sqlite_master's (1)
  std::vector<WorkPage> pages;
};

// The backup's volume database in miniature: its file table and two of its
// indexes, and a table of upload times keyed by the file's id.
const char* const kWorkSchema[] = {
    "CREATE TABLE tb_LocalInfo (local_id INTEGER NOT NULL,local_parent INTEGER NOT NULL,size INTEGER NOT "
    "NULL,type INTEGER NOT NULL,path VARCHAR NOT NULL,mtime INTEGER NOT NULL,op_type INTEGER NOT NULL,remote_id "
    "INTEGER DEFAULT -1,error_code INTEGER DEFAULT 0,ctime INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX tb_local_idx2 ON tb_LocalInfo(local_parent, path)",
    "CREATE INDEX tb_local_idx4 ON tb_LocalInfo(path)",
    "CREATE TABLE tb_ScanningInfo (local_id INTEGER NOT NULL)",
    "CREATE TABLE tb_PstUploadInfo (local_id INTEGER PRIMARY KEY NOT NULL, upload_time INTEGER NOT NULL)",
    "CREATE TABLE tb_IncInfo (cnt INTEGER NOT NULL,size INTEGER NOT NULL,status INTEGER NOT NULL)",
    "CREATE TABLE tb_WalkInfo (walk_start INTEGER NOT NULL,walk_device INTEGER NOT NULL,ended_start INTEGER NOT "
    "NULL,ended_device INTEGER NOT NULL)",
    "CREATE TABLE tb_UnlistedInfo (local_id INTEGER PRIMARY KEY)",
};

void makeWorkFile(WorkFile& file, long long rows) {
  file.rows = rows;
  fs::remove(file.native);
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(file.native.c_str(), &db));
  execOn(db, "PRAGMA page_size=" + std::to_string(file.pageSize));
  for (const char* statement : kWorkSchema) execOn(db, statement);
  execOn(db, "BEGIN");
  const std::string count = std::to_string(rows);
  execOn(db,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + count +
             ") INSERT INTO tb_LocalInfo (local_id, local_parent, size, type, path, mtime, op_type, remote_id, "
             "error_code, ctime) SELECT i, i / 100, i * 7, 1, printf('C:\\Users\\someone\\folder %06d\\file %08d "
             "%s.docx', i / 100, i, substr(hex(randomblob(16)), 1, 4 + i % 27)), 1700000000 + i, 0, 5000000 + i, 0, "
             "1700000000 + i FROM n");
  execOn(db, "INSERT INTO tb_PstUploadInfo SELECT local_id, mtime + 60 FROM tb_LocalInfo WHERE local_id % 4 = 0");
  execOn(db, "INSERT INTO tb_ScanningInfo VALUES (1), (2), (3)");
  execOn(db, "INSERT INTO tb_IncInfo VALUES (0, 0, 0)");
  execOn(db, "INSERT INTO tb_WalkInfo VALUES (1700000000, 2049, 1690000000, 2049)");
  execOn(db, "INSERT INTO tb_UnlistedInfo VALUES (42)");
  execOn(db, "COMMIT");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, pageno, pagetype FROM dbstat ORDER BY name, path", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const std::string type = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
    if (type == "overflow") continue;
    std::string tree = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (tree == "sqlite_schema") tree = "sqlite_master";
    file.pages.push_back({tree, sqlite3_column_int64(stmt, 1), type == "internal"});
  }
  sqlite3_finalize(stmt);
  sqlite3_prepare_v2(db, "SELECT name, rootpage FROM sqlite_master WHERE rootpage > 0", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    file.roots[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] = sqlite3_column_int64(stmt, 1);
  }
  sqlite3_finalize(stmt);
  file.roots["sqlite_master"] = 1;
  sqlite3_close(db);
  file.pageCount = static_cast<long long>(fs::file_size(file.native)) / file.pageSize;
}

// One page of a file on disk, read, changed and written back. Its b-tree
// header starts at 100 on page 1.
class DiskPage {
 public:
  DiskPage(const std::string& native, long long pageSize, long long number)
      : native_(native), at_((number - 1) * pageSize), header_(number == 1 ? 100 : 0), bytes_(pageSize, '\0') {
    std::ifstream in(native_, std::ios::binary);
    in.seekg(at_);
    in.read(&bytes_[0], static_cast<std::streamsize>(bytes_.size()));
  }
  void write() {
    std::fstream out(native_, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(at_);
    out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
  }

  unsigned char at(size_t offset) const { return static_cast<unsigned char>(bytes_[offset]); }
  void set(size_t offset, unsigned char value) { bytes_[offset] = static_cast<char>(value); }
  unsigned get2(size_t offset) const { return (unsigned{at(offset)} << 8) | at(offset + 1); }
  void put2(size_t offset, unsigned value) {
    set(offset, static_cast<unsigned char>(value >> 8));
    set(offset + 1, static_cast<unsigned char>(value));
  }
  unsigned get4(size_t offset) const { return (get2(offset) << 16) | get2(offset + 2); }
  void put4(size_t offset, unsigned value) {
    put2(offset, value >> 16);
    put2(offset + 2, value & 0xffff);
  }
  bool interior() const { return at(header_) == 0x05 || at(header_) == 0x02; }
  unsigned cells() const { return get2(header_ + 3); }
  size_t pointers() const { return header_ + (interior() ? 12 : 8); }
  size_t header() const { return header_; }
  size_t size() const { return bytes_.size(); }
  // The i-th child pointer's place; the right child's for i == cells().
  size_t childAt(unsigned i) const { return i < cells() ? get2(pointers() + 2 * i) : header_ + 8; }
  template <typename To>
  void pointChildren(To to) {
    if (!interior()) return;
    for (unsigned i = 0; i <= cells(); ++i) {
      if (childAt(i) + 4 <= size()) put4(childAt(i), to(i));
    }
  }
  void randomize(size_t from, std::mt19937& random) {
    for (size_t i = from; i < size(); ++i) set(i, static_cast<unsigned char>(random()));
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string native_;
  long long at_;
  size_t header_;
  std::string bytes_;
};

enum class WorkShape {
  Garbage,              // random bytes over the root (page 1's header kept)
  CellsGarbage,         // the root's type kept, the rest random
  CellCount,            // the root's cell count of 0xffff
  CellPointers,         // the root's cell pointers random
  KeysOutOfOrder,       // the root's cells in the reverse order of their keys
  BytesFlipped,         // a few bits of the root flipped
  ChildrenAtRoot,       // every child of the root is the root
  ChildrenAtOne,        // every child of the root is its first child, a big subtree
  InteriorRing,         // the root's and interior pages' children random interior pages of the tree
  InteriorChain,        // the root and the interior pages a chain, each the child of the one before
  RightChildUp,         // the right child of every interior page is the root
  RightChildElsewhere,  // the root's right child is the root of another big tree
  RootOfAnother,        // the root is another big tree's root (page 1 holds its bytes)
  RootAtPageOne,        // the schema gives the tree page 1
  FreelistAtRoot,       // the list of free pages starts at the root
  SchemaChain,          // page 1 an interior page over the chain of the file table's interior pages
  ShortChain,           // the root and a few interior pages a chain of less than SQLite's 20 levels,
                        // each reaching the next through every child: a walk goes round
  SchemaShortChain,     // page 1 an interior page over such a chain of the file table's pages
  ManyTables,           // a table for each 20 rows, each at the root of the tree, its cells garbage
  kCount
};

const char* workShapeName(WorkShape shape) {
  static const char* const names[] = {"garbage",         "cells_garbage",  "cell_count",     "cell_pointers",
                                      "keys_reversed",   "bytes_flipped",  "children_root",  "children_one",
                                      "interior_ring",   "interior_chain", "right_child_up", "right_elsewhere",
                                      "root_of_another", "root_at_page_1", "freelist_root",  "schema_chain",
                                      "short_chain",     "schema_short",   "many_tables"};
  return names[static_cast<int>(shape)];
}

// The trees a shape is tried on.
const char* const kWorkTrees[] = {"tb_LocalInfo", "tb_local_idx4", "sqlite_master"};

// Another big tree of the same kind as `tree`.
std::string otherTree(const std::string& tree) {
  if (tree == "tb_LocalInfo") return "tb_PstUploadInfo";
  if (tree == "tb_local_idx4") return "tb_local_idx2";
  return "tb_LocalInfo";
}

// The pages of a short chain: a walk passes the last one's children once
// for each of the fan-out to the power of the chain's length paths to them.
const size_t kShortChain = 6;

// Damages the copy at `native` of `good` in `shape` at `tree`; false when
// the shape does not apply to the tree.
bool damageWorkFile(const WorkFile& good, const std::string& native, WorkShape shape, const std::string& tree) {
  std::mt19937 random(static_cast<unsigned>(static_cast<int>(shape) * 131 + tree.size()));
  const long long root = good.roots.at(tree);
  std::vector<long long> interior;
  for (const WorkPage& page : good.pages) {
    if (page.tree == tree && page.interior && page.number != root) interior.push_back(page.number);
  }
  DiskPage page(native, good.pageSize, root);
  const bool schema = tree == "sqlite_master";
  const auto setRoot = [&](long long to) {
    sqlite3* db = nullptr;
    sqlite3_open(native.c_str(), &db);
    execOn(db, "PRAGMA writable_schema=ON");
    execOn(db, "UPDATE sqlite_master SET rootpage=" + std::to_string(to) + " WHERE name='" + tree + "'");
    sqlite3_close(db);
  };
  switch (shape) {
    case WorkShape::Garbage:
      page.randomize(page.header(), random);
      break;
    case WorkShape::CellsGarbage:
      page.randomize(page.header() + 1, random);
      break;
    case WorkShape::CellCount:
      page.put2(page.header() + 3, 0xffff);
      break;
    case WorkShape::CellPointers:
      for (unsigned i = 0; i < page.cells(); ++i) page.put2(page.pointers() + 2 * i, random() & 0xffff);
      break;
    case WorkShape::KeysOutOfOrder: {
      const unsigned count = page.cells();
      for (unsigned i = 0; i < count / 2; ++i) {
        const unsigned a = page.get2(page.pointers() + 2 * i);
        page.put2(page.pointers() + 2 * i, page.get2(page.pointers() + 2 * (count - 1 - i)));
        page.put2(page.pointers() + 2 * (count - 1 - i), a);
      }
      break;
    }
    case WorkShape::BytesFlipped:
      for (int n = 0; n < 4; ++n) {
        const size_t at = page.header() + random() % (page.size() - page.header());
        page.set(at, static_cast<unsigned char>(page.at(at) ^ (1u << (random() % 8))));
      }
      break;
    case WorkShape::ChildrenAtRoot:
      if (!page.interior()) return false;
      page.pointChildren([&](unsigned) { return static_cast<unsigned>(root); });
      break;
    case WorkShape::ChildrenAtOne: {
      if (!page.interior()) return false;
      const unsigned first = page.get4(page.childAt(0));
      page.pointChildren([&](unsigned) { return first; });
      break;
    }
    case WorkShape::InteriorRing: {
      if (interior.empty()) return false;
      std::vector<long long> ring = interior;
      ring.push_back(root);
      for (long long number : ring) {
        DiskPage each(native, good.pageSize, number);
        each.pointChildren([&](unsigned) { return static_cast<unsigned>(ring[random() % ring.size()]); });
        each.write();
      }
      return true;
    }
    case WorkShape::InteriorChain: {
      if (interior.empty()) return false;
      std::vector<long long> chain = {root};
      chain.insert(chain.end(), interior.begin(), interior.end());
      for (size_t i = 0; i + 1 < chain.size(); ++i) {
        DiskPage each(native, good.pageSize, chain[i]);
        each.pointChildren([&](unsigned) { return static_cast<unsigned>(chain[i + 1]); });
        each.write();
      }
      return true;
    }
    case WorkShape::RightChildUp: {
      if (interior.empty()) return false;
      for (long long number : interior) {
        DiskPage each(native, good.pageSize, number);
        each.put4(each.header() + 8, static_cast<unsigned>(root));
        each.write();
      }
      return true;
    }
    case WorkShape::RightChildElsewhere:
      if (!page.interior()) return false;
      page.put4(page.header() + 8, static_cast<unsigned>(good.roots.at(otherTree(tree))));
      break;
    case WorkShape::RootOfAnother:
      if (!schema) {
        setRoot(good.roots.at(otherTree(tree)));
        return true;
      } else {
        // Page 1 takes the bytes of the file table's root after its header.
        DiskPage from(native, good.pageSize, good.roots.at("tb_LocalInfo"));
        for (size_t i = 100; i < page.size(); ++i) page.set(i, from.at(i - 100));
        // The cells' places stay those of the other page: its cells from 100 bytes on are lost.
      }
      break;
    case WorkShape::RootAtPageOne:
      if (schema) return false;
      setRoot(1);
      return true;
    case WorkShape::FreelistAtRoot: {
      DiskPage one(native, good.pageSize, 1);
      one.put4(32, static_cast<unsigned>(root));
      one.put4(36, 1000);
      one.write();
      return true;
    }
    case WorkShape::SchemaChain:
    case WorkShape::SchemaShortChain: {
      if (!schema) return false;
      std::vector<long long> chain;
      for (const WorkPage& each : good.pages) {
        if (each.tree == "tb_LocalInfo" && each.interior) chain.push_back(each.number);
      }
      if (shape == WorkShape::SchemaShortChain) {
        if (chain.size() < 3) return false;
        chain.resize(std::min<size_t>(chain.size(), kShortChain));
      }
      if (chain.empty()) return false;
      // Page 1 takes the first page's header, cell pointers and cells.
      DiskPage first(native, good.pageSize, chain[0]);
      const size_t cellStart = first.get2(5) == 0 ? 65536 : first.get2(5);
      if (cellStart < 112 + 2 * first.cells()) return false;
      for (size_t i = 0; i < 12 + 2 * first.cells(); ++i) page.set(100 + i, first.at(i));
      for (size_t i = cellStart; i < page.size(); ++i) page.set(i, first.at(i));
      page.write();
      chain[0] = 1;
      for (size_t i = 0; i + 1 < chain.size(); ++i) {
        DiskPage each(native, good.pageSize, chain[i]);
        each.pointChildren([&](unsigned) { return static_cast<unsigned>(chain[i + 1]); });
        each.write();
      }
      return true;
    }
    case WorkShape::ShortChain: {
      if (interior.size() < 2) return false;
      std::vector<long long> chain = {root};
      chain.insert(chain.end(), interior.begin(),
                   interior.begin() + std::min<size_t>(interior.size(), kShortChain - 1));
      for (size_t i = 0; i + 1 < chain.size(); ++i) {
        DiskPage each(native, good.pageSize, chain[i]);
        each.pointChildren([&](unsigned) { return static_cast<unsigned>(chain[i + 1]); });
        each.write();
      }
      return true;
    }
    case WorkShape::ManyTables: {
      if (tree != "tb_LocalInfo") return false;
      page.randomize(page.header() + 1, random);
      page.write();
      sqlite3* db = nullptr;
      sqlite3_open(native.c_str(), &db);
      execOn(db, "PRAGMA writable_schema=ON");
      execOn(db, "BEGIN");
      for (long long i = 0; i < good.rows / 20; ++i) {
        const std::string name = "tb_Copy" + std::to_string(i);
        execOn(db, "INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) VALUES ('table', '" + name +
                       "', '" + name + "', " + std::to_string(root) + ", 'CREATE TABLE " + name +
                       " (local_id INTEGER NOT NULL, local_parent INTEGER NOT NULL, size INTEGER NOT NULL)')");
      }
      execOn(db, "COMMIT");
      sqlite3_close(db);
      return true;
    }
    case WorkShape::kCount:
      return false;
  }
  page.write();
  return true;
}

// The outcome of one open of a damaged file.
struct WorkFigures {
  unsigned long long steps = 0;
  unsigned long long pages = 0;
  double seconds = 0;
  bool stopped = false;
  dbrecovery::OpenResult result = dbrecovery::OpenResult::Existing;
  std::string thrown;
};

std::vector<std::string> splitList(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

bool listed(const std::vector<std::string>& list, const std::string& name) {
  return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
}

class DatabaseMendWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vendrel::test::writeFile(drives_.base().file("log.conf"), logtest::logConfig("WARN"));
    ASSERT_EQ(0, CLogAssist::InitFileLog(drives_.base().file("log.conf"), drives_.base().file("module.log")));
    fs::create_directories(drives_.root('C') + "/data");
  }
  void TearDown() override { CLogAssist::UnInitFileLog(); }

  // Opens a copy of `good` damaged in `shape` at `tree` as the owner does,
  // counting its work; false when the shape does not apply.
  bool openDamaged(const WorkFile& good, WorkShape shape, const std::string& tree, unsigned long long stopAt,
                   WorkFigures& figures) {
    const std::string native = drives_.root('C') + "/data/local_C.db";
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(native + suffix);
    for (const auto& entry : fs::directory_iterator(drives_.root('C') + "/data")) fs::remove_all(entry.path());
    fs::copy_file(good.native, native);
    if (!damageWorkFile(good, native, shape, tree)) return false;
    vendrel::test::writeFile(logFile(), "");
    SqlStop stop;
    CppSQLite3DB db;
    db.setStop(&stop);
    const auto start = std::chrono::steady_clock::now();
    {
      MendWorkCount count(&stop, stopAt);
      try {
        figures.result = dbrecovery::openDatabase(db, L"C:\\data\\local_C.db", {"tb_LocalInfo"}, "file records");
      } catch (const CppSQLite3Exception& e) {
        figures.thrown = std::to_string(e.errorCode()) + " " + (e.errorMessage() != nullptr ? e.errorMessage() : "");
      }
      figures.steps = count.steps();
      figures.pages = count.pages();
      figures.stopped = count.stopped();
    }
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    db.close();
    return true;
  }

  std::string logFile() const { return drives_.base().file("module.log"); }
  std::string goodPath(long long rows) const { return drives_.base().file("good-" + std::to_string(rows) + ".db"); }

  vendrel::test::TestDrives drives_;
};

// SQLite's steps and page fetches of an open, for each page of the file. A
// mend takes about a thousand steps for each page (each row is read, looked
// up, written and indexed anew) and a few dozen fetches, and a lookup of
// each cell of the file for each table whose read failed: a few thousand
// steps for each page with a realistic number of tables. A file crafted
// with a table for every few rows over one damaged tree costs more: the
// mend's allowance for its reads of rows (8 steps for each byte) bounds it.
// Work that grows with the square of the file's size passes these at a few
// thousand rows, as would a statement that spends its allowance of work
// (8 steps for each byte) walking round.
const unsigned long long kStepsPerPage = 6000;
const unsigned long long kFetchesPerPage = 1000;
const unsigned long long kCraftedStepsPerPage = 40000;
const unsigned long long kCraftedFetchesPerPage = 16000;
// Besides what any open takes, whatever the file's size.
const unsigned long long kFixedSteps = 2000000;
const unsigned long long kFixedFetches = 200000;

class DatabaseMendWorkOfSize : public DatabaseMendWorkTest, public ::testing::WithParamInterface<long long> {};

// Every shape at three sizes of file (one case each): the work of the open
// stays within a constant times the file's pages.
TEST_P(DatabaseMendWorkOfSize, WorkOfTheMendStaysLinearInTheFileSize) {
  if (std::getenv("VENDREL_MEND_WORK_ROWS") != nullptr) GTEST_SKIP() << "the figures are printed instead";
  const long long rows = GetParam();
  WorkFile good;
  good.native = goodPath(rows);
  makeWorkFile(good, rows);
  const unsigned long long pages = static_cast<unsigned long long>(good.pageCount);
  for (const char* tree : kWorkTrees) {
    for (int s = 0; s < static_cast<int>(WorkShape::kCount); ++s) {
      const WorkShape shape = static_cast<WorkShape>(s);
      const bool crafted = shape == WorkShape::ManyTables;
      const unsigned long long mostSteps = kFixedSteps + (crafted ? kCraftedStepsPerPage : kStepsPerPage) * pages;
      const unsigned long long mostFetches =
          kFixedFetches + (crafted ? kCraftedFetchesPerPage : kFetchesPerPage) * pages;
      const std::string label = std::string(workShapeName(shape)) + " of " + tree + ", " + std::to_string(rows) +
                                " rows, " + std::to_string(pages) + " pages";
      SCOPED_TRACE(label);
      WorkFigures figures;
      // The open is stopped at twice the most it may take.
      if (!openDamaged(good, shape, tree, 2 * mostSteps, figures)) continue;
      EXPECT_FALSE(figures.stopped) << "stopped past " << 2 * mostSteps << " steps";
      EXPECT_LE(figures.steps, mostSteps);
      EXPECT_LE(figures.pages, mostFetches);
      if (!figures.stopped) {
        EXPECT_EQ("", figures.thrown);
      }
      if (crafted) {
        // The tables not all looked at are named.
        EXPECT_NE(std::string::npos,
                  vendrel::test::readFile(logFile()).find(
                      "the mend's allowance of work was spent before the rest of the table was looked at"));
      }
    }
  }
  fs::remove(good.native);
}

INSTANTIATE_TEST_SUITE_P(Rows, DatabaseMendWorkOfSize, ::testing::Values(1000LL, 4000LL, 12000LL));

// The figures at the sizes of VENDREL_MEND_WORK_ROWS (see the top).
TEST_F(DatabaseMendWorkTest, FiguresOfTheMendAtEachSize) {
  const std::vector<std::string> sizes = splitList(std::getenv("VENDREL_MEND_WORK_ROWS"));
  if (sizes.empty()) GTEST_SKIP() << "VENDREL_MEND_WORK_ROWS gives the sizes";
  const std::vector<std::string> shapes = splitList(std::getenv("VENDREL_MEND_WORK_SHAPES"));
  const std::vector<std::string> trees = splitList(std::getenv("VENDREL_MEND_WORK_TREES"));
  const char* cap = std::getenv("VENDREL_MEND_WORK_CAP");
  const unsigned long long capPerPage = cap != nullptr ? std::strtoull(cap, nullptr, 10) : 0;
  std::printf("%-16s %-14s %8s %8s %14s %8s %12s %7s %8s %s\n", "shape", "tree", "rows", "pages", "steps", "st/page",
              "fetches", "f/page", "seconds", "result");
  for (const std::string& size : sizes) {
    WorkFile good;
    good.native = goodPath(std::stoll(size));
    makeWorkFile(good, std::stoll(size));
    const unsigned long long pages = static_cast<unsigned long long>(good.pageCount);
    for (const char* tree : kWorkTrees) {
      if (!listed(trees, tree)) continue;
      for (int s = 0; s < static_cast<int>(WorkShape::kCount); ++s) {
        const WorkShape shape = static_cast<WorkShape>(s);
        if (!listed(shapes, workShapeName(shape))) continue;
        WorkFigures figures;
        const unsigned long long stopAt = capPerPage > 0 ? capPerPage * pages : ~0ULL;
        if (!openDamaged(good, shape, tree, stopAt, figures)) continue;
        const char* results[] = {"existing", "created", "replaced", "mended"};
        std::printf("%-16s %-14s %8lld %8llu %14llu %8.0f %12llu %7.1f %8.2f %s%s%s\n", workShapeName(shape), tree,
                    good.rows, pages, figures.steps, static_cast<double>(figures.steps) / pages, figures.pages,
                    static_cast<double>(figures.pages) / pages, figures.seconds,
                    figures.stopped          ? "STOPPED at the cap"
                    : figures.thrown.empty() ? results[static_cast<int>(figures.result)]
                                             : "threw ",
                    figures.stopped ? "" : figures.thrown.c_str(), "");
        std::fflush(stdout);
      }
    }
    fs::remove(good.native);
  }
}

}  // namespace
