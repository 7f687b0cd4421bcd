#include "foundation/DatabaseRecovery.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/SqlBind.h"
#include "foundation/ServiceFolders.h"
#include "foundation/Utility.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/OwnerOnlyFile.h"
#include "platform/Path.h"

namespace {

const char kLogCategory[] = "DatabaseRecovery";

const char kSetAsideMarker[] = ".damaged-";
// The mend being made beside a damaged file, and the complete mend before it
// takes the damaged file's place (names that clean-ups keep, see
// isSetAsideName).
const char kMendingSuffix[] = ".damaged-mending";
const char kMendedSuffix[] = ".damaged-mended";
// A copy of the damaged file with its schema rebuilt, read by the mend (see
// SchemaCopy).
const char kSchemaCopySuffix[] = ".damaged-schema";

// The files SQLite keeps beside a database. A log left behind would be read
// into the new database of the same name, so they go with it.
const wchar_t* const kCompanionSuffixes[] = {L"-wal", L"-shm", L"-journal"};

const char kSelectTables[] = "SELECT name FROM sqlite_master WHERE type='table'";
const char kQuickCheck[] = "PRAGMA quick_check(1)";
// The bytes of the pages a database says it has.
const char kClaimedBytes[] = "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size";

// Thrown inside the check for a file that holds no usable database.
struct Damaged {
  std::string reason;
};

// True for SQLite codes that say the file's content is not a database:
// other failures (busy, locked, I/O, permissions, memory) are left to the
// owner and never cost a file.
bool isDamageCode(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT;
}

std::string narrow(const std::wstring& text) { return Utility::wideToUtf8(text); }

// ---- The bound of the work done on a file that may be damaged. ----
//
// SQLite takes every b-tree of a file for a tree. In a damaged one a child
// pointer may lead back up (a ring, which SQLite's limit of 20 levels ends
// at once) or many pointers may lead to one page: a walk of the whole tree
// then passes each page below that page once for each path to it, up to the
// fan-out to the power of the depth, which no size of the file bounds. The
// walks of a whole tree here are the schema read (page 1's tree, at the
// first statement of a connection), the reads of every row (a count, the
// checks of each row in the page check, REINDEX, the copy of a table
// without rowids, the reads of the schema and of sqlite_sequence); the
// page walk of the page check counts each page once and stops at a second
// reference, and a read of a rowid table in the mend ends at the first rowid
// that does not rise (see copyRowidTable).
//
// So each statement on a file that may be damaged is charged to the file: it
// gets kStepsPerByte of SQLite's steps for each byte of the file and its log
// (a statement that reads each row once takes a few steps for each byte of
// the row: an undamaged file never comes near), and one that goes beyond
// ends with SQLITE_INTERRUPT, as its walk went round. The work of any one
// statement is then linear in the file's size. SQLite's count of a whole
// table in one step (OP_Count, "SELECT count(*) FROM t" alone), which no
// step count sees, is not used.
//
// A mend runs many statements (a try and a lookup for each cell of the file
// and each table whose read failed, see copyRowidTable), so an allowance
// for each would not bound the mend. The statements that may walk round
// are a fixed few for the whole mend (the schema read of each connection,
// the REINDEX of the page copy, the read of sqlite_sequence, each copy of a
// table without rowids); a count is held to the cells the file has (see
// countRows), REINDEX and SQLite's read of the damaged file's schema to a
// number of steps for each of them (and each index), the check's read of
// the schema to kSchemaStepsPerByte. And the reads of the rows (the
// schema's and the tables', with their tries, lookups and counts) get
// kMendStepsPerByte together, and kMendRunsPerCell tries and lookups of
// single rows (see MendAllowance): a file with a realistic number of
// tables takes a small part of it (a try and a lookup of each cell of the
// file, a few dozen steps, for each table whose read failed), while in one
// crafted to cost more (thousands of tables over one damaged tree, each
// read and looked up cell by cell) the mend ends there, the tables and rows
// not looked at then logged.
//
// One step may copy a whole value, which a damaged cell may claim to be of
// any length over an overflow chain that goes round. No value of the file
// is longer than the file and its log, so the connection's values are held
// to that length (SQLite's length limit, plus kLengthMargin): a longer one
// ends its statement (SQLITE_TOOBIG) as unreadable, and the memory and the
// copying of any one step stay in proportion to the file.
const uint64_t kStepsPerByte = 8;
const uint64_t kMendStepsPerByte = kStepsPerByte;
// A try and a lookup of each cell of the file for 16 tables whose read
// failed.
const uint64_t kMendRunsPerCell = 32;
const uint64_t kLeastRuns = 10000;
// REINDEX takes about ten steps for each row of each index, SQLite's read
// of the schema a few for each entry.
const uint64_t kReindexStepsPerCell = 32;
const uint64_t kSchemaStepsPerCell = 32;
const uint64_t kSchemaStepsPerByte = 1;
const uint64_t kLengthMargin = 64 * 1024;
const uint64_t kLeastSteps = 1000000;
// Steps between two looks at the stop and the work done.
const int kLookSteps = 1000;

// The steps of `bytes` at `perByte` steps each, at least kLeastSteps, in
// looks (see kLookSteps).
uint64_t looksFor(uint64_t bytes, uint64_t perByte) {
  return std::max(kLeastSteps, std::min(bytes, std::numeric_limits<uint64_t>::max() / perByte) * perByte) / kLookSteps;
}

// The work of the reads of the rows of a mend, shared by the statements of
// its connections to the damaged file and its schema copy (see above). Used
// by one thread.
struct MendAllowance {
  explicit MendAllowance(uint64_t chargedBytes) : looks(looksFor(chargedBytes, kMendStepsPerByte)) {}
  uint64_t looks;
  uint64_t looked = 0;
  // The tries and lookups of single rows (see copyRowidTable), whose cost
  // is more in the run of a statement than in its steps.
  uint64_t runs = std::numeric_limits<uint64_t>::max();
  uint64_t ran = 0;
  bool spent() const { return looked > looks || ran > runs; }
};

// The size of the database at `path` with its log: what its statements'
// work is charged to.
uint64_t chargedSize(const std::wstring& path) {
  uint64_t size = 0;
  for (const std::wstring& file : {path, path + L"-wal"}) {
    const int64_t bytes = Utility::getFileSize(file);
    if (bytes > 0) size += static_cast<uint64_t>(bytes);
  }
  return size;
}

// The progress handler of a connection to a file that may be damaged: it
// ends a statement once the stop is raised, once the statement has taken
// its allowance or once the mend's allowance is spent (see above). renew()
// starts the allowance of a new statement. The stop's own handler is back
// on the connection when this goes.
class WorkLimit {
 public:
  WorkLimit(sqlite3* db, SqlStop* stop, uint64_t chargedBytes, MendAllowance* total = nullptr)
      : db_(db), stop_(stop), total_(total), looks_(looksFor(chargedBytes, kStepsPerByte)), allowed_(looks_) {
    if (db_ == nullptr) return;
    sqlite3_progress_handler(db_, kLookSteps, &WorkLimit::onSteps, this);
    const int length = sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, -1);
    const uint64_t longest = std::min<uint64_t>(chargedBytes, std::numeric_limits<int>::max()) + kLengthMargin;
    if (longest < static_cast<uint64_t>(length)) {
      length_ = sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, static_cast<int>(longest));
    }
  }
  ~WorkLimit() {
    if (db_ == nullptr) return;
    if (length_ >= 0) sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, length_);
    if (stop_ != nullptr) {
      stop_->attach(db_);
    } else {
      sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    }
  }
  WorkLimit(const WorkLimit&) = delete;
  WorkLimit& operator=(const WorkLimit&) = delete;

  // A new statement: the allowance of one, or `steps` when fewer.
  void renew(uint64_t steps = 0) {
    looked_ = 0;
    allowed_ = steps == 0 ? looks_ : std::min(looks_, std::max<uint64_t>(1, steps / kLookSteps));
  }
  bool stopped() const { return stop_ != nullptr && stop_->raised(); }
  bool spent() const { return total_ != nullptr && total_->spent(); }
  // Tries or lookups of single rows (or work as costly), charged to the
  // mend.
  void chargeRuns(uint64_t runs) {
    if (total_ != nullptr) total_->ran += runs;
  }

 private:
  static int onSteps(void* self) {
    WorkLimit* limit = static_cast<WorkLimit*>(self);
    if (limit->stopped()) return 1;
    if (limit->total_ != nullptr && ++limit->total_->looked > limit->total_->looks) return 1;
    return ++limit->looked_ > limit->allowed_ ? 1 : 0;
  }

  sqlite3* db_;
  SqlStop* stop_;
  MendAllowance* total_;
  uint64_t looks_;
  uint64_t allowed_;
  uint64_t looked_ = 0;
  int length_ = -1;  // the connection's own length limit, given back at the end
};

// Throws Damaged when the open database does not read as one holding
// `tables`; SQLite failures that are not about the content are rethrown.
// The page check reads every page of the file once, whatever its size:
// damage in the middle of a big table is found here, not by every later read.
// A statement that takes more than its allowance of work (see WorkLimit)
// went round in the file, and a value longer than the file (SQLITE_TOOBIG,
// see WorkLimit: the schema read meets it before any page count) is none of
// it: the file is damaged. So is a file that says it has more pages than it
// and its log hold (a log that commits a bigger
// database than the file left): the page check keeps a mark for each page
// the file says it has, which no size of the file bounds.
void checkDatabase(CppSQLite3DB& db, const std::wstring& path, const std::vector<std::string>& tables,
                   bool& pagesDamaged) {
  pagesDamaged = false;
  const uint64_t charged = chargedSize(path);
  WorkLimit limit(db.handle(), db.stop(), charged);
  try {
    // SQLite's read of the schema (at this first statement) and the list of
    // its tables take a few steps for each entry, each entry tens of bytes.
    limit.renew(looksFor(charged, kSchemaStepsPerByte) * kLookSteps);
    std::vector<std::string> present;
    for (sqlbind::SqlRows rows(db, kSelectTables); !rows.eof(); rows.next()) {
      present.push_back(rows.utf8(0));
    }
    for (const std::string& table : tables) {
      bool found = false;
      for (const std::string& name : present) found = found || name == table;
      if (!found) throw Damaged{"table " + table + " is missing"};
    }
    limit.renew();
    {
      // The file as SQLite reads it, once a log left by a write that did not
      // end has been played back at the first read.
      const uint64_t held = chargedSize(path);
      sqlbind::SqlRows pages(db, kClaimedBytes);
      const long long claimed = pages.eof() ? 0 : pages.integer64(0);
      if (claimed < 0 || static_cast<uint64_t>(claimed) > held) {
        throw Damaged{"it says it has " + std::to_string(claimed) + " bytes of pages, more than its " +
                      std::to_string(held) + " bytes of file and log"};
      }
    }
    limit.renew();
    sqlbind::SqlRows rows(db, kQuickCheck);
    const std::string verdict = rows.eof() ? std::string("no answer") : rows.utf8(0);
    if (verdict != "ok") {
      pagesDamaged = true;
      std::string line = verdict;
      for (char& c : line) c = c == '\n' ? ' ' : c;
      throw Damaged{"page check failed: " + line};
    }
  } catch (const CppSQLite3Exception& e) {
    const bool wentRound = (e.errorCode() & 0xff) == SQLITE_INTERRUPT && !limit.stopped();
    const bool tooLong = (e.errorCode() & 0xff) == SQLITE_TOOBIG;
    if (!isDamageCode(e.errorCode()) && !wentRound && !tooLong) throw;
    pagesDamaged = true;
    if (wentRound) throw Damaged{"reading it takes more work than its size allows"};
    throw Damaged{e.errorMessage() != nullptr ? e.errorMessage() : "unreadable"};
  }
}

// The name a damaged file is moved to: the time of the move, and a number
// after it when that name is taken.
std::wstring setAsidePath(const std::wstring& path) {
  const platform::SystemTime t = platform::getSystemTime();
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  const std::wstring base = path + Utility::utf8ToWide(kSetAsideMarker) + Utility::utf8ToWide(stamp);
  std::wstring candidate = base;
  for (int n = 2; Utility::pathExists(candidate) || Utility::pathExists(candidate + L"-wal"); ++n) {
    candidate = base + L"-" + std::to_wstring(n);
  }
  return candidate;
}

// Moves the database at `path` and its companions to `target`; a companion
// that cannot move is deleted, as it must not meet the new database. Returns
// 0 or the Windows code of the failure that keeps the damaged file in place.
int moveAside(const std::wstring& path, const std::wstring& target) {
  const int rc = Utility::moveFile(path, target);
  if (rc != 0) return rc;
  for (const wchar_t* suffix : kCompanionSuffixes) {
    const std::wstring companion = path + suffix;
    if (!Utility::pathExists(companion)) continue;
    if (Utility::moveFile(companion, target + suffix) != 0) {
      const int removed = Utility::deleteFileOrEmptyDir(companion);
      if (removed != 0) return removed;
    }
  }
  return 0;
}

// Creates a missing file with mode 0600 and restricts an existing one, so
// that SQLite (which gives its log files the database's mode) keeps to it.
void keepToOwner(const std::wstring& path, bool exists) {
  const bool done = exists ? platform::restrictFileToOwnerW(path) : platform::createOwnerOnlyFileW(path);
  if (!done) {
    VD_LOG(LEVEL_WARNING, static_cast<int>(platform::GetLastError()), "cannot restrict database %s to its owner.",
           narrow(path).c_str());
  }
}

// Deletes the database at `path` with its companions; 0 or a Windows code.
int removeDatabase(const std::wstring& path) {
  for (const wchar_t* suffix : kCompanionSuffixes) {
    if (!Utility::pathExists(path + suffix)) continue;
    const int rc = Utility::deleteFileOrEmptyDir(path + suffix);
    if (rc != 0) return rc;
  }
  return Utility::pathExists(path) ? Utility::deleteFileOrEmptyDir(path) : 0;
}

// Throws SQLITE_INTERRUPT once `stop` is raised.
void throwIfStopped(const SqlStop* stop) {
  if (stop != nullptr && stop->raised()) {
    throw CppSQLite3Exception(SQLITE_INTERRUPT, "database work stopped", false);
  }
}

// An open that ended between the last steps of a mend: a complete mend
// whose damaged file was already moved aside takes its place; any other
// mend left beside the file is dropped (the file is mended again).
void finishEarlierMend(const std::wstring& path, const std::wstring& mending, const std::wstring& mended) {
  if (Utility::pathExists(mended) && !Utility::pathExists(path)) {
    const int placed = Utility::moveFile(mended, path);
    VD_LOG(placed == 0 ? LEVEL_WARNING : LEVEL_ERROR, placed, "the mend of database %s takes its place%s.",
           narrow(path).c_str(), placed == 0 ? "" : ", but cannot");
  }
  for (const std::wstring& left : {mending, mended}) {
    if (Utility::pathExists(left)) removeDatabase(left);
  }
}

// ---- Mending: what can be read of a damaged file goes into a new one. ----

// One connection of the mending, closed with its object. The damaged file is
// only read: its log is not folded into it when the connection closes. Each
// statement is charged to `chargedBytes` (see WorkLimit), and to the mend's
// allowance `total` when given; 0 for a connection whose work is bounded by
// the rows it is given.
class Connection {
 public:
  Connection(const std::string& native, bool readOnly, SqlStop* stop, uint64_t chargedBytes = 0,
             MendAllowance* total = nullptr)
      : stop_(stop) {
    const int flags = readOnly ? SQLITE_OPEN_READWRITE : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    rc_ = sqlite3_open_v2(native.c_str(), &db_, flags, nullptr);
    if (rc_ == SQLITE_OK && stop_ != nullptr) stop_->attach(db_);
    if (rc_ == SQLITE_OK && chargedBytes > 0) limit_.reset(new WorkLimit(db_, stop_, chargedBytes, total));
    if (rc_ == SQLITE_OK && readOnly) {
      sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      sqlite3_exec(db_, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
      // A file cut short still opens: SQLite then reads the pages that are
      // there instead of refusing the whole file.
      sqlite3_exec(db_, "PRAGMA writable_schema=ON", nullptr, nullptr, nullptr);
      reading_ = true;
    }
  }
  ~Connection() {
    limit_.reset();
    if (rc_ == SQLITE_OK && stop_ != nullptr) stop_->detach(db_);
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3* handle() const { return db_; }
  int exec(const std::string& sql, uint64_t steps = 0) {
    renew(steps);
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  std::string error() const { return sqlite3_errmsg(db_); }
  // A new statement (or a statement run again): its full allowance of work,
  // or `steps` when fewer. The damaged file is read in one read transaction,
  // begun again after a statement that ended it: SQLite then neither locks
  // the file nor looks for a log beside it at each of the mend's many
  // statements (the system calls of a lookup otherwise cost more than its
  // steps).
  void renew(uint64_t steps = 0) {
    if (limit_) limit_->renew(steps);
    if (reading_ && sqlite3_get_autocommit(db_) != 0) sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  }
  bool stopped() const { return stop_ != nullptr && stop_->raised(); }
  // The mend's allowance is spent: every statement ends at once.
  bool spent() const { return limit_ && limit_->spent(); }
  // A try or a lookup of a single row (`runs` of them, or work as costly):
  // false once the mend's allowance is spent.
  bool chargeRun(uint64_t runs = 1) {
    if (limit_) limit_->chargeRuns(runs);
    return !spent();
  }

 private:
  SqlStop* stop_;
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_ERROR;
  bool reading_ = false;  // a read-only connection to the damaged file or its copy
  std::unique_ptr<WorkLimit> limit_;
};

// One prepared statement, finalized with its object.
class Statement {
 public:
  // Its work is the allowance of one statement, or `steps` when fewer (see
  // Connection::renew).
  Statement(Connection& db, const std::string& sql, uint64_t steps = 0) : db_(db) {
    db_.renew(steps);  // the schema read of a first statement is charged to it
    rc_ = sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  int step() { return sqlite3_step(stmt_); }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    db_.renew();
  }
  std::string text(int column) {
    const unsigned char* value = sqlite3_column_text(stmt_, column);
    return value != nullptr ? reinterpret_cast<const char*>(value) : std::string();
  }

  Connection& connection() const { return db_; }

 private:
  Connection& db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Stands for "the rows from the first that did not read on" where no rowids
// tell which.
const std::pair<int64_t, int64_t> kUnknownRange(std::numeric_limits<int64_t>::min(),
                                                std::numeric_limits<int64_t>::min());

// What became of one table of a damaged file.
struct TableMend {
  std::string name;
  int64_t kept = 0;
  int64_t unwritable = 0;                               // read, but refused by the new table
  int64_t counted = -1;                                 // the rows the damaged file says it has, -1 when it cannot tell
  std::vector<std::pair<int64_t, int64_t>> unreadable;  // rowid ranges that could not be read
  bool cut = false;                                     // the mend's allowance was spent before all of it was looked at
};

// Rowids are handled as their place in the order of all 64-bit rowids, an
// unsigned number from 0 (the least rowid) to 2^64 - 1 (the greatest): a
// distance between two of them, or "the next one", is then plain unsigned
// arithmetic that never overflows.
const uint64_t kSignBit = uint64_t{1} << 63;
uint64_t placeOf(int64_t rowid) { return static_cast<uint64_t>(rowid) ^ kSignBit; }
int64_t rowidAt(uint64_t place) { return static_cast<int64_t>(place ^ kSignBit); }

// The raw pages of the damaged file, read through SQLite's own handle of it
// (no second open, no lock). Every row SQLite can read lies on a table leaf
// page, so the rowids of the cells of those pages are the places where a read
// can start again after one failed. They are read once, the first time a
// table needs them, with the number of cells of every table leaf and index
// page: no read of a table or an index that does not go round returns more
// rows.
class RawPages {
 public:
  RawPages(sqlite3* db, std::function<bool()> stopped) : stopped_(std::move(stopped)) {
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file_) != SQLITE_OK || file_ == nullptr ||
        file_->pMethods == nullptr) {
      file_ = nullptr;
      return;
    }
    sqlite3_int64 size = 0;
    unsigned char header[100];
    if (file_->pMethods->xFileSize(file_, &size) != SQLITE_OK || size < 100 ||
        file_->pMethods->xRead(file_, header, sizeof(header), 0) != SQLITE_OK) {
      file_ = nullptr;
      return;
    }
    pageSize_ = (uint32_t{header[16]} << 8) | header[17];
    if (pageSize_ == 1) pageSize_ = 65536;
    if (pageSize_ < 512 || (pageSize_ & (pageSize_ - 1)) != 0 || header[20] > pageSize_ - 480) {
      file_ = nullptr;
      return;
    }
    usable_ = pageSize_ - header[20];
    pages_ = static_cast<uint64_t>(size) / pageSize_;
  }

  // False when page `number` (from 1) is not there or is no b-tree page: a
  // table whose root page it is reads nowhere.
  bool isTreePage(int64_t number) {
    if (file_ == nullptr) return true;  // cannot tell: the reads will
    if (number < 1 || static_cast<uint64_t>(number) > pages_) return false;
    std::vector<unsigned char> page(pageSize_);
    if (!read(static_cast<uint64_t>(number) - 1, page.data())) return false;
    const unsigned char type = page[number == 1 ? 100 : 0];
    return type == 0x02 || type == 0x05 || type == 0x0a || type == 0x0d;
  }

  // The rowids of the cells of every table leaf page, sorted, each once;
  // empty when the stop came first.
  const std::vector<int64_t>& leafRowids() {
    collect();
    return rowids_;
  }
  // The cells of the table leaf pages, and those of every table leaf and
  // index page; when the file cannot be read, what its size allows.
  uint64_t tableCells() {
    collect();
    return file_ != nullptr ? tableCells_ : std::numeric_limits<uint64_t>::max();
  }
  uint64_t cells() {
    collect();
    return file_ != nullptr ? cells_ : std::numeric_limits<uint64_t>::max();
  }

 private:
  void collect() {
    if (collected_ || file_ == nullptr) return;
    std::vector<unsigned char> page(pageSize_);
    // One read of each page of the file: the loop ends.
    for (uint64_t index = 0; index < pages_; ++index) {
      if ((index & 255) == 0 && stopped_()) return;
      if (read(index, page.data())) addCells(page.data(), index == 0 ? 100 : 0);
    }
    std::sort(rowids_.begin(), rowids_.end());
    rowids_.erase(std::unique(rowids_.begin(), rowids_.end()), rowids_.end());
    collected_ = true;
  }

  bool read(uint64_t index, unsigned char* into) {
    return file_->pMethods->xRead(file_, into, static_cast<int>(pageSize_),
                                  static_cast<sqlite3_int64>(index * pageSize_)) == SQLITE_OK;
  }

  // SQLite's variable-length integer at `p`, read no further than `end`:
  // returns its length in bytes, 0 when it runs past `end`.
  static int varint(const unsigned char* p, const unsigned char* end, uint64_t& value) {
    value = 0;
    for (int i = 0; i < 9 && p + i < end; ++i) {
      if (i == 8) {
        value = (value << 8) | p[i];
        return 9;
      }
      value = (value << 7) | (p[i] & 0x7f);
      if ((p[i] & 0x80) == 0) return i + 1;
    }
    return 0;
  }

  // Counts the cells of `page` when it is a table leaf or an index page (as
  // many as its cell pointers that lie on the page), and adds their rowids
  // when it is a table leaf page. A cell whose place or number runs outside
  // the page is passed over; the other cells still count (SQLite may read
  // them).
  void addCells(const unsigned char* page, uint32_t offset) {
    const unsigned char type = page[offset];
    const uint32_t cells = (uint32_t{page[offset + 3]} << 8) | page[offset + 4];
    if (type == 0x0a || type == 0x02) {
      const uint32_t first = offset + (type == 0x02 ? 12 : 8);
      cells_ += first < usable_ ? std::min<uint32_t>(cells, (usable_ - first) / 2) : 0;
    }
    if (type != 0x0d) return;
    const unsigned char* end = page + usable_;
    for (uint32_t i = 0; i < cells; ++i) {
      const uint32_t at = offset + 8 + 2 * i;
      if (at + 2 > usable_) return;
      const uint32_t cell = (uint32_t{page[at]} << 8) | page[at + 1];
      if (cell >= usable_) continue;
      uint64_t payload = 0;
      uint64_t rowid = 0;
      const int length = varint(page + cell, end, payload);
      if (length == 0 || varint(page + cell + length, end, rowid) == 0) continue;
      rowids_.push_back(static_cast<int64_t>(rowid));
      ++tableCells_;
      ++cells_;
    }
  }

  std::function<bool()> stopped_;
  sqlite3_file* file_ = nullptr;
  uint32_t pageSize_ = 0;
  uint32_t usable_ = 0;
  uint64_t pages_ = 0;
  bool collected_ = false;
  std::vector<int64_t> rowids_;
  uint64_t tableCells_ = 0;
  uint64_t cells_ = 0;
};

// Reads the rows of a rowid table in rowid order, writing each to `insert`,
// and steps over the parts of the table that do not read.
//
// A row SQLite can read lies on a table leaf page of the file, so the rowids
// of the cells of every such page (`candidates`, read from the raw file the
// first time a read fails, see RawPages) are the only places where a read
// can start again. After a failure each candidate above the last row read
// is tried in turn (a seek there, as a lookup of that rowid would do) until
// one reads; the rowids stepped over are logged as unreadable. A read may
// also pass over a row that a lookup finds (cells out of order on a page, a
// rowid that jumps ahead and ends the read), or return for a rowid another
// cell than the one a lookup finds (two cells of one rowid), so once a read
// has failed, every candidate is looked up alone (`lookup`, its rowid bound
// to ?1) and what the lookup reads is kept: added when no read returned its
// rowid, else in place of what the read returned when that differs (`same`
// counts the kept rows of the rowid ?1 whose columns are ?2...; `drop`
// removes the kept row of the rowid ?1). A row that a lookup of its rowid
// reads is thus never lost: it is a candidate and looked up itself.
//
// Why it ends, and in work linear in the file's size: the rows taken have
// strictly rising rowids (a row at or below the last one taken ends a read,
// as corrupt keys could make one go round), so the reads together return
// each rowid of the file's cells at most once, plus one failing step each.
// Every read after the first starts at a candidate, tried in rising order
// and each at most once, so there are at most candidates + 1 reads,
// candidates tries and candidates lookups; a seek passes at most SQLite's 20
// levels of pages, and each statement is charged to the file and to the
// mend (see WorkLimit): a file of many tables whose reads fail ends the mend
// when its allowance is spent. Nothing computes with a rowid but as an
// unsigned place (see `placeOf`).
void copyRowidTable(Statement& select, Statement& lookup, Statement& insert, Statement& same, Statement& drop,
                    TableMend& mend, RawPages& raw, int64_t rootPage) {
  Connection& from = select.connection();
  sqlite3_stmt* sel = select.get();
  const int columns = sqlite3_column_count(sel);
  const auto keep = [&](sqlite3_stmt* row) {
    sqlite3_reset(insert.get());
    for (int i = 0; i < columns; ++i) sqlite3_bind_value(insert.get(), i + 1, sqlite3_column_value(row, i));
    if (insert.step() == SQLITE_DONE) {
      ++mend.kept;
    } else {
      ++mend.unwritable;
    }
  };
  // A step that ends with SQLITE_INTERRUPT is a stop (the mend is dropped),
  // the end of the mend's allowance (the rest of the table is not looked
  // at), or a statement that took its own allowance of work: a read that
  // failed.
  const auto ended = [&](int rc) {
    if (rc != SQLITE_INTERRUPT || !(from.stopped() || from.spent())) return false;
    mend.cut = true;
    return true;
  };
  std::vector<uint64_t> returned;  // the places of the rows the reads returned, rising
  size_t next = 0;                 // the first candidate not yet tried
  uint64_t start = 0;
  bool failed = false;
  bool restart = true;
  while (restart) {
    restart = false;
    select.reset();
    sqlite3_bind_int64(sel, 1, rowidAt(start));
    bool any = false;
    uint64_t last = 0;
    int rc;
    while ((rc = select.step()) == SQLITE_ROW) {
      const uint64_t place = placeOf(sqlite3_column_int64(sel, 0));
      if (any ? place <= last : place < start) {
        rc = SQLITE_CORRUPT;
        break;
      }
      any = true;
      last = place;
      returned.push_back(place);
      keep(sel);
    }
    if (ended(rc)) return;
    if (rc == SQLITE_DONE) break;
    failed = true;
    if (any && last == std::numeric_limits<uint64_t>::max()) break;
    // The first place that did not read.
    const uint64_t bad = any ? last + 1 : start;
    // A table whose root page is no b-tree page reads nowhere: it ends at
    // once, with every row lost.
    if (raw.isTreePage(rootPage)) {
      const std::vector<int64_t>& candidates = raw.leafRowids();
      while (next < candidates.size() && placeOf(candidates[next]) < bad) ++next;
      for (; next < candidates.size(); ++next) {
        const uint64_t candidate = placeOf(candidates[next]);
        if (!from.chargeRun()) {
          mend.cut = true;
          return;
        }
        select.reset();
        sqlite3_bind_int64(sel, 1, candidates[next]);
        const int tried = select.step();
        if (ended(tried)) return;
        if (tried == SQLITE_ROW || tried == SQLITE_DONE) {
          if (candidate > bad) mend.unreadable.emplace_back(rowidAt(bad), rowidAt(candidate - 1));
          start = candidate;
          ++next;
          restart = true;
          break;
        }
      }
    }
    if (!restart) mend.unreadable.emplace_back(rowidAt(bad), std::numeric_limits<int64_t>::max());
  }
  select.reset();
  if (!failed || !raw.isTreePage(rootPage)) return;
  // What a lookup of each candidate reads.
  const std::vector<int64_t>& candidates = raw.leafRowids();
  sqlite3_stmt* found = lookup.get();
  size_t at = 0;
  for (const int64_t candidate : candidates) {
    const uint64_t place = placeOf(candidate);
    while (at < returned.size() && returned[at] < place) ++at;
    if (!from.chargeRun()) {
      mend.cut = true;
      return;
    }
    lookup.reset();
    sqlite3_bind_int64(found, 1, candidate);
    const int rc = lookup.step();
    if (ended(rc)) return;
    if (rc != SQLITE_ROW || sqlite3_column_int64(found, 0) != candidate) continue;
    bool refused = false;  // a read returned the rowid, and the new table refused it
    if (at < returned.size() && returned[at] == place) {
      same.reset();
      for (int i = 0; i < columns; ++i) sqlite3_bind_value(same.get(), i + 1, sqlite3_column_value(found, i));
      if (same.step() == SQLITE_ROW && sqlite3_column_int64(same.get(), 0) > 0) continue;
      drop.reset();
      sqlite3_bind_int64(drop.get(), 1, candidate);
      if (drop.step() != SQLITE_DONE) continue;
      if (sqlite3_changes(drop.connection().handle()) > 0) {
        --mend.kept;
      } else {
        refused = true;
      }
    }
    keep(found);
    if (refused) --mend.unwritable;  // the rowid counts once
  }
  lookup.reset();
  same.reset();
  drop.reset();
}

// A table without rowids is read in its key order up to the first failure.
void copyKeyedTable(Statement& select, Statement& insert, TableMend& mend) {
  const int columns = sqlite3_column_count(select.get());
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) {
    sqlite3_reset(insert.get());
    for (int i = 0; i < columns; ++i) sqlite3_bind_value(insert.get(), i + 1, sqlite3_column_value(select.get(), i));
    if (insert.step() == SQLITE_DONE) {
      ++mend.kept;
    } else {
      ++mend.unwritable;
    }
  }
  if (rc != SQLITE_DONE) mend.unreadable.push_back(kUnknownRange);
}

// The rows of `name` that SQLite's statement `from ... where` reads (in the
// table's own pages, or in one of its indexes), -1 when they do not read or
// go round: no read that does not go round returns more rows than the file
// has cells, so the count ends after that many ("LIMIT" also keeps the count
// a step for each row, see WorkLimit).
int64_t countRows(Connection& from, const std::string& fromWhere, RawPages& raw) {
  const uint64_t cells = raw.cells();
  const int64_t most = static_cast<int64_t>(std::min<uint64_t>(cells, std::numeric_limits<int64_t>::max() - 1));
  Statement count(from,
                  "SELECT count(*) FROM (SELECT 1 FROM " + fromWhere + " LIMIT " + std::to_string(most + 1) + ")");
  if (!count.ok() || count.step() != SQLITE_ROW) return -1;
  const int64_t rows = sqlite3_column_int64(count.get(), 0);
  return rows <= most ? rows : -1;
}

// Copies the readable rows of table `name` of `from`, whose root page is
// `root` and whose indexes that hold every row are `indexes`, into the same
// table, already created, of `to` (into table `into` of `to` when given).
TableMend copyTable(Connection& from, Connection& to, const std::string& name, int64_t root,
                    const std::vector<std::string>& indexes, RawPages& raw, const std::string& into = std::string()) {
  TableMend mend;
  mend.name = name;
  Statement probe(from, "SELECT rowid FROM " + quoted(name) + " LIMIT 0");
  const bool rowids = probe.ok();
  Statement select(from, rowids ? "SELECT rowid, * FROM " + quoted(name) + " WHERE rowid >= ?1 ORDER BY rowid"
                                : "SELECT * FROM " + quoted(name));
  if (!select.ok()) {
    mend.unreadable.push_back(kUnknownRange);
    mend.cut = from.spent();
    return mend;
  }
  const int columns = sqlite3_column_count(select.get());
  std::string names;
  std::string values;
  std::string equal;
  for (int i = 0; i < columns; ++i) {
    if (i > 0) {
      names += ", ";
      values += ", ";
      equal += " AND ";
    }
    const std::string column =
        (rowids && i == 0) ? std::string("_rowid_") : quoted(sqlite3_column_name(select.get(), i));
    names += column;
    values += "?";
    equal += column + " IS ?" + std::to_string(i + 1);
  }
  const std::string target = "main." + quoted(into.empty() ? name : into);
  Statement insert(to, "INSERT INTO " + target + " (" + names + ") VALUES (" + values + ")");
  if (!insert.ok()) {
    mend.unreadable.push_back(kUnknownRange);
    return mend;
  }
  if (rowids) {
    Statement lookup(from, "SELECT rowid, * FROM " + quoted(name) + " WHERE rowid = ?1");
    Statement same(to, "SELECT count(*) FROM " + target + " WHERE " + equal);
    Statement drop(to, "DELETE FROM " + target + " WHERE _rowid_ = ?1");
    if (lookup.ok() && same.ok() && drop.ok()) copyRowidTable(select, lookup, insert, same, drop, mend, raw, root);
  } else {
    copyKeyedTable(select, insert, mend);
    mend.cut = from.spent();
  }
  // A table read whole needs no count. Else an index of the table may still
  // count its rows when the table's own pages do not read.
  if (mend.unreadable.empty() || mend.cut || from.stopped()) return mend;
  std::vector<std::string> counts = {quoted(name) + " NOT INDEXED"};
  for (const std::string& index : indexes) {
    // The term on the rowid keeps SQLite from counting the table's own pages.
    counts.push_back(quoted(name) + " INDEXED BY " + quoted(index) + " WHERE +rowid IS NOT NULL");
  }
  for (const std::string& fromWhere : counts) {
    mend.counted = countRows(from, fromWhere, raw);
    if (mend.counted >= 0) break;
  }
  return mend;
}

// ---- The schema of a damaged file. ----
//
// SQLite reads a file's schema at a connection's first statement, in one
// pass over the schema table (page 1's tree), and knows the objects of the
// entries read before the first that does not read: a cell of page 1 that
// does not read hides every entry after it from that connection (whether it
// reads at all may even change from one connection to the next, as a cell
// placed at the page's end is read on past it). So the schema table is read
// as any rowid table is (see copyRowidTable, page 1 its root): the entries
// that a read or a lookup of their rowid reads, in rowid order. And the
// entries SQLite's own read knows are kept with them (a pass over page 1's
// tree in the order of its cells, whatever their rowids): entries are named,
// not keyed by their rowids, and an entry whose rowid is out of order or
// another entry's (which ends a read of rowids, or gives a lookup the other
// entry) is still an object of the file whose rows read. The tables whose
// entries the connection's own schema missed are then read from a copy of
// the file whose page 1 holds the entries alone (see SchemaCopy): every
// other page is the damaged file's.

// An entry of a schema table.
struct Entry {
  int64_t rowid = 0;
  std::string type, name, table, sql;
  bool hasSql = false;
  int64_t root = 0;
};

// The entry of the row of `rows` (its rowid, type, name, table, root page
// and text).
Entry entryOf(Statement& rows) {
  Entry entry;
  entry.rowid = sqlite3_column_int64(rows.get(), 0);
  entry.type = rows.text(1);
  entry.name = rows.text(2);
  entry.table = rows.text(3);
  entry.root = sqlite3_column_int64(rows.get(), 4);
  entry.hasSql = sqlite3_column_type(rows.get(), 5) != SQLITE_NULL;
  entry.sql = rows.text(5);
  return entry;
}

// The entries that the first statement of `from` knows (see above): page 1's
// tree in the order of its cells, read up to the first cell that does not
// read. A name met again ends the pass (a pass that goes round meets its
// entries again), and so does the number of table cells of the file; the
// pass is charged with SQLite's own read (`steps`).
std::vector<Entry> knownSchema(Connection& from, uint64_t cells, uint64_t steps) {
  std::vector<Entry> known;
  Statement rows(from,
                 "SELECT rowid, type, name, tbl_name, rootpage, sql FROM sqlite_master LIMIT " + std::to_string(cells),
                 steps);
  std::set<std::string> names;
  while (rows.ok() && rows.step() == SQLITE_ROW) {
    Entry entry = entryOf(rows);
    if (!names.insert(entry.name).second) break;
    known.push_back(std::move(entry));
  }
  return known;
}

// The entries of the schema table of `from` that read (see above), the
// entries `known` to SQLite's own read with them, each name once (the first
// in rowid order); false when the stop came, or when nothing of a schema that
// does not read was read.
bool readSchema(Connection& from, RawPages& raw, SqlStop* stop, const std::vector<Entry>& known,
                std::vector<Entry>& schema) {
  Connection entries(":memory:", false, stop);
  if (!entries.ok() || entries.exec("CREATE TABLE entries (type, name, tbl_name, rootpage, sql)") != SQLITE_OK) {
    return false;
  }
  const TableMend copied = copyTable(from, entries, "sqlite_master", 1, {}, raw, "entries");
  if (from.stopped()) return false;
  if (copied.cut) {
    VD_LOG(LEVEL_ERROR, RC_SQLITE_ERROR,
           "the mend's allowance of work was spent before the whole schema was looked at: the objects of the "
           "entries not looked at are lost.");
  }
  std::vector<Entry> read;
  {
    Statement rows(entries, "SELECT rowid, type, name, tbl_name, rootpage, sql FROM entries");
    while (rows.step() == SQLITE_ROW) read.push_back(entryOf(rows));
  }
  read.insert(read.end(), known.begin(), known.end());
  std::stable_sort(read.begin(), read.end(), [](const Entry& a, const Entry& b) { return a.rowid < b.rowid; });
  std::set<std::string> names;
  for (Entry& entry : read) {
    if (names.insert(entry.name).second) schema.push_back(std::move(entry));
  }
  return !schema.empty() || copied.unreadable.empty();
}

// A copy of the damaged file whose page 1 holds, after the file's header,
// a schema table of the entries read (see readSchema) and nothing else; its
// other pages are the damaged file's, page for page, so that its tables
// read as they do in the damaged file. Pages the new schema table needs are
// added at the end (the list of free pages is emptied: its pages may be any
// of the file's). Made at `native`, removed with the object.
class SchemaCopy {
 public:
  SchemaCopy(Connection& from, const std::wstring& path, const std::vector<Entry>& schema, SqlStop* stop,
             uint64_t chargedBytes, MendAllowance& total)
      : path_(path) {
    const std::string native = platform::toNativePath(path);
    if (removeDatabase(path_) != 0) return;
    keepToOwner(path_, false);
    {
      // The copy holds as many pages as the damaged file says it has (see
      // rebuildIndexes).
      Statement pages(from, kClaimedBytes);
      if (!pages.ok() || pages.step() != SQLITE_ROW) return;
      const sqlite3_int64 claimed = sqlite3_column_int64(pages.get(), 0);
      if (claimed < 0 || static_cast<uint64_t>(claimed) > chargedBytes) return;
    }
    {
      Connection to(native, false, stop);
      if (!to.ok()) return;
      sqlite3_backup* backup = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
      if (backup == nullptr) return;
      int stepped;
      do {
        stepped = sqlite3_backup_step(backup, 1024);
      } while (stepped == SQLITE_OK && !to.stopped());
      if (sqlite3_backup_finish(backup) != SQLITE_OK || stepped != SQLITE_DONE) return;
    }
    uint64_t size = 0;
    {
      Connection to(native, false, stop);
      if (!to.ok() || !emptySchemaPage(to.handle())) return;
      if (to.exec("PRAGMA writable_schema=ON") != SQLITE_OK || to.exec("BEGIN") != SQLITE_OK) return;
      // Rowids of its own: entries of the damaged file may share one.
      Statement insert(to, "INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) VALUES (?, ?, ?, ?, ?)");
      if (!insert.ok()) return;
      for (const Entry& entry : schema) {
        insert.reset();
        sqlite3_bind_text(insert.get(), 1, entry.type.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert.get(), 2, entry.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert.get(), 3, entry.table.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert.get(), 4, entry.root);
        if (entry.hasSql) sqlite3_bind_text(insert.get(), 5, entry.sql.c_str(), -1, SQLITE_TRANSIENT);
        if (insert.step() != SQLITE_DONE) return;
      }
      insert.reset();
      if (to.exec("COMMIT") != SQLITE_OK) return;
      sqlite3_file* file = nullptr;
      sqlite3_int64 bytes = 0;
      if (sqlite3_file_control(to.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
          file->pMethods == nullptr || file->pMethods->xFileSize(file, &bytes) != SQLITE_OK) {
        return;
      }
      size = static_cast<uint64_t>(bytes);
    }
    // Charged as the damaged file is: its pages, and the schema's added.
    connection_.reset(new Connection(native, true, stop, std::max(size, chargedBytes), &total));
    if (!connection_->ok()) {
      connection_.reset();
      return;
    }
    raw_.reset(new RawPages(connection_->handle(), [stop] { return stop != nullptr && stop->raised(); }));
  }
  ~SchemaCopy() {
    raw_.reset();
    connection_.reset();
    removeDatabase(path_);
  }
  SchemaCopy(const SchemaCopy&) = delete;
  SchemaCopy& operator=(const SchemaCopy&) = delete;

  // The copy, read only; null when it could not be made.
  Connection* connection() const { return connection_.get(); }
  RawPages& raw() const { return *raw_; }

 private:
  // Page 1 of the file of `db`, not read yet, made an empty table leaf
  // after its header; the list of free pages emptied and the file no longer
  // in WAL or auto-vacuum mode (whose pointer-map pages could be any of
  // the damaged file's pages).
  static bool emptySchemaPage(sqlite3* db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr) {
      return false;
    }
    unsigned char header[100];
    if (file->pMethods->xRead(file, header, sizeof(header), 0) != SQLITE_OK) return false;
    uint32_t pageSize = (uint32_t{header[16]} << 8) | header[17];
    if (pageSize == 1) pageSize = 65536;
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0 || header[20] > pageSize - 480) return false;
    const uint32_t usable = pageSize - header[20];
    std::vector<unsigned char> page(pageSize, 0);
    std::copy(header, header + sizeof(header), page.begin());
    page[18] = page[19] = 1;                                       // rollback journal, not WAL
    std::fill(page.begin() + 32, page.begin() + 40, 0);            // no free pages
    std::fill(page.begin() + 52, page.begin() + 56, 0);            // no auto-vacuum
    std::fill(page.begin() + 64, page.begin() + 68, 0);            // nor incremental
    page[100] = 0x0d;                                              // a table leaf of no cell
    page[105] = static_cast<unsigned char>((usable >> 8) & 0xff);  // its content from the end
    page[106] = static_cast<unsigned char>(usable & 0xff);
    return file->pMethods->xWrite(file, page.data(), static_cast<int>(pageSize), 0) == SQLITE_OK;
  }

  std::wstring path_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<RawPages> raw_;
};

// Tries the cheap mend first: a page-for-page copy of the damaged file whose
// indexes are rebuilt. True when the copy then passes the page check (the
// damage was in indexes only, every row is kept).
bool rebuildIndexes(Connection& from, const std::string& target, SqlStop* stop, uint64_t chargedBytes,
                    uint64_t reindexSteps) {
  // The copy holds as many pages as the damaged file says it has: one that
  // says more than its file and log hold (see checkDatabase) would make the
  // copy that big, and a copy of pages that are not there would not pass the
  // check anyway.
  {
    Statement pages(from, kClaimedBytes);
    if (!pages.ok() || pages.step() != SQLITE_ROW) return false;
    const sqlite3_int64 claimed = sqlite3_column_int64(pages.get(), 0);
    if (claimed < 0 || static_cast<uint64_t>(claimed) > chargedBytes) return false;
  }
  // REINDEX reads every row of the copy: charged as the damaged file is,
  // and held to `reindexSteps`, in proportion to the file's rows and its
  // indexes (a table whose walk goes round makes it fail there).
  Connection to(target, false, stop, chargedBytes);
  if (!to.ok()) return false;
  sqlite3_backup* backup = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
  if (backup == nullptr) return false;
  // A few MB at a time, so that a stop is seen between them; each step
  // copies pages not copied before (the source does not change), so the loop
  // ends.
  int stepped;
  do {
    stepped = sqlite3_backup_step(backup, 1024);
  } while (stepped == SQLITE_OK && !(stop != nullptr && stop->raised()));
  if (sqlite3_backup_finish(backup) != SQLITE_OK || stepped != SQLITE_DONE) return false;
  if (to.exec("REINDEX", reindexSteps) != SQLITE_OK) return false;
  Statement check(to, kQuickCheck);
  return check.ok() && check.step() == SQLITE_ROW && check.text(0) == "ok";
}

// ---- Making the schema's objects anew from the damaged file's text. ----
//
// The text of a schema entry is whatever the damaged file holds: it may go
// on after its CREATE statement with more statements (a query that never
// ends, an ATTACH that writes a file elsewhere), create a table from a query
// ("CREATE TABLE t AS SELECT ...", which runs the query), or create another
// kind of object than its entry says (a trigger or a virtual table in an
// entry of a table). SQLite's own read of a schema only ever takes the
// first statement of a text, and runs none of it. The mend does the same:
// the first statement alone is made, and only while it does nothing but
// create the object its entry's type names (see onlyCreating): the object
// then takes work in proportion to the rows copied, and nothing of the text
// runs.

// The action that creates an object of a schema entry's `type`; 0 for none.
int creatingAction(const std::string& type) {
  if (type == "table") return SQLITE_CREATE_TABLE;
  if (type == "index") return SQLITE_CREATE_INDEX;
  if (type == "trigger") return SQLITE_CREATE_TRIGGER;
  if (type == "view") return SQLITE_CREATE_VIEW;
  return 0;
}

// SQLite's authorizer while a schema entry is made: the creation of the kind
// of object the entry's type names (`wanted`, see creatingAction), the rows
// it writes in the schema table, the columns and functions its definition
// reads, the indexes of a table's own constraints and, for an index, the
// fill of the new index. Anything else is refused: a query (CREATE TABLE
// ... AS SELECT), ATTACH, PRAGMA, another kind of object, a temporary
// object, a virtual table (whose module would run).
int onlyCreating(void* wanted, int action, const char* object, const char*, const char*, const char*) {
  const int creates = *static_cast<const int*>(wanted);
  switch (action) {
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
      return object != nullptr && std::strcmp(object, "sqlite_master") == 0 ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_READ:
    case SQLITE_FUNCTION:
      return SQLITE_OK;
    case SQLITE_REINDEX:
      return creates == SQLITE_CREATE_INDEX ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_CREATE_INDEX:
      // A table's UNIQUE and PRIMARY KEY constraints make its own indexes.
      return creates == SQLITE_CREATE_INDEX || (creates == SQLITE_CREATE_TABLE && object != nullptr &&
                                                std::strncmp(object, "sqlite_autoindex_", 17) == 0)
                 ? SQLITE_OK
                 : SQLITE_DENY;
    default:
      return action == creates ? SQLITE_OK : SQLITE_DENY;
  }
}

// Makes in `to` the object of a schema entry of `type` from its text `sql`
// (see above). Returns false, with the reason in `error`, when it is not
// made.
bool makeAnew(Connection& to, const std::string& type, const std::string& sql, std::string& error) {
  int wanted = creatingAction(type);
  if (wanted == 0) {
    error = "no object of type " + type + " is made";
    return false;
  }
  to.renew();
  sqlite3_set_authorizer(to.handle(), &onlyCreating, &wanted);
  sqlite3_stmt* statement = nullptr;
  // The text after the first statement is passed over, as SQLite's own
  // read of the schema does.
  const char* rest = nullptr;
  int rc = sqlite3_prepare_v2(to.handle(), sql.c_str(), static_cast<int>(sql.size()), &statement, &rest);
  if (rc == SQLITE_OK && statement == nullptr) {
    error = "no statement";
  } else if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc != SQLITE_DONE) error = to.error();
  } else {
    error = to.error();
  }
  sqlite3_finalize(statement);
  sqlite3_set_authorizer(to.handle(), nullptr, nullptr);
  return error.empty();
}

// The outcome of mending a damaged file.
struct Mend {
  bool indexesRebuilt = false;
  std::vector<TableMend> tables;
  int64_t kept() const {
    int64_t sum = 0;
    for (const TableMend& table : tables) sum += table.kept;
    return sum;
  }
};

// Builds a new database at `target` (an empty file) from what reads of the
// damaged one at `source`: the schema, then every readable row of each
// table, then the indexes, triggers and views. `pagesDamaged` says the page
// check failed, so that rebuilding the indexes may be enough.
Mend mendInto(const std::string& source, const std::wstring& targetPath, const std::wstring& schemaCopyPath,
              bool pagesDamaged, SqlStop* stop, uint64_t chargedBytes) {
  Mend mend;
  const std::string target = platform::toNativePath(targetPath);
  MendAllowance total(chargedBytes);
  Connection from(source, true, stop, chargedBytes, &total);
  if (!from.ok()) return mend;
  // The schema first: a file whose schema does not read holds no row that
  // reads, and every later statement would read it again. Every entry that
  // reads is kept (see readSchema), each name once.
  RawPages raw(from.handle(), [stop] { return stop != nullptr && stop->raised(); });
  // SQLite's own read of the schema, at the connection's first statement,
  // takes a few steps for each entry, and entries are cells of the file: a
  // read that goes round ends there (the connection then knows the entries
  // read before, see readSchema). The entries it knows are read with it.
  const uint64_t tableCells = std::min<uint64_t>(raw.tableCells(), std::numeric_limits<uint32_t>::max());
  const std::vector<Entry> ownSchema = knownSchema(from, tableCells, kLeastSteps + kSchemaStepsPerCell * tableCells);
  // The mend's allowance is for the reads of the rows, from here on.
  total.looked = 0;
  total.runs = kLeastRuns + kMendRunsPerCell * tableCells;
  std::vector<Entry> entries;
  if (!readSchema(from, raw, stop, ownSchema, entries)) return mend;
  std::vector<Entry> schema;
  uint64_t indexCount = 0;
  // The indexes of each table that hold every row of it (a partial one
  // holds some).
  std::map<std::string, std::vector<std::string>> wholeIndexes;
  for (const Entry& entry : entries) {
    if (entry.hasSql) schema.push_back(entry);
    if (entry.type != "index") continue;
    ++indexCount;
    std::string sql = entry.sql;
    for (char& c : sql) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (sql.find(" where ") == std::string::npos) wholeIndexes[entry.table].push_back(entry.name);
  }
  if (pagesDamaged) {
    // REINDEX reads each row of the file once for each index.
    const uint64_t perIndex =
        kReindexStepsPerCell * std::min<uint64_t>(raw.tableCells(), std::numeric_limits<uint32_t>::max());
    const uint64_t indexes = std::max<uint64_t>(1, indexCount);
    const uint64_t steps = perIndex > std::numeric_limits<uint64_t>::max() / indexes / 2
                               ? std::numeric_limits<uint64_t>::max() / 2
                               : kLeastSteps + perIndex * indexes;
    if (rebuildIndexes(from, target, stop, chargedBytes, steps)) {
      mend.indexesRebuilt = true;
      return mend;
    }
  }
  // The page copy did not mend the file: the rows are copied into a new one.
  if (removeDatabase(targetPath) != 0) return mend;
  keepToOwner(targetPath, false);
  Connection to(target, false, stop);
  if (!to.ok()) return mend;
  if (to.exec("BEGIN") != SQLITE_OK) return mend;
  // Made the first time a table is missing from the connection's schema.
  std::unique_ptr<SchemaCopy> copy;
  // SQLite reads the whole schema of the new file again at each object
  // made: each is charged a run for each object made before it.
  uint64_t made = 0;
  for (const Entry& entry : schema) {
    if (stop != nullptr && stop->raised()) return mend;
    if (entry.type != "table" || entry.name.compare(0, 7, "sqlite_") == 0) continue;
    if (!from.chargeRun(made)) {
      TableMend notRead;
      notRead.name = entry.name;
      notRead.cut = true;
      mend.tables.push_back(notRead);
      continue;
    }
    std::string error;
    if (!makeAnew(to, entry.type, entry.sql, error)) {
      VD_LOG(LEVEL_WARNING, RC_SQLITE_ERROR, "table %s cannot be made anew: %s.", entry.name.c_str(), error.c_str());
      continue;
    }
    ++made;
    const std::vector<std::string>& indexes = wholeIndexes[entry.name];
    {
      Statement known(from, "SELECT 1 FROM " + quoted(entry.name) + " LIMIT 0");
      if (known.ok()) {
        mend.tables.push_back(copyTable(from, to, entry.name, entry.root, indexes, raw));
        continue;
      }
    }
    if (!copy) copy.reset(new SchemaCopy(from, schemaCopyPath, entries, stop, chargedBytes, total));
    if (copy->connection() != nullptr) {
      mend.tables.push_back(copyTable(*copy->connection(), to, entry.name, entry.root, indexes, copy->raw()));
    } else {
      mend.tables.push_back(copyTable(from, to, entry.name, entry.root, indexes, raw));
    }
  }
  copy.reset();
  // The counters of AUTOINCREMENT tables never go back below what the
  // damaged file had handed out.
  {
    Statement old(from, "SELECT name, seq FROM sqlite_sequence");
    Statement raise(to, "UPDATE sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1");
    if (old.ok() && raise.ok()) {
      while (old.step() == SQLITE_ROW) {
        raise.reset();
        sqlite3_bind_value(raise.get(), 1, sqlite3_column_value(old.get(), 0));
        sqlite3_bind_value(raise.get(), 2, sqlite3_column_value(old.get(), 1));
        raise.step();
      }
    }
  }
  for (const char* type : {"index", "trigger", "view"}) {
    for (const Entry& entry : schema) {
      if (entry.type != type) continue;
      if (!from.chargeRun(made)) {
        VD_LOG(LEVEL_ERROR, RC_SQLITE_ERROR, "%s %s is not made: the mend's allowance of work was spent.", type,
               entry.name.c_str());
        continue;
      }
      ++made;
      std::string error;
      if (!makeAnew(to, entry.type, entry.sql, error)) {
        VD_LOG(LEVEL_WARNING, RC_SQLITE_ERROR, "%s %s cannot be made anew: %s.", type, entry.name.c_str(),
               error.c_str());
      }
    }
  }
  if (to.exec("COMMIT") != SQLITE_OK) mend.tables.clear();
  return mend;
}

// "rowids 5-9, 40-" for the log.
std::string describeRanges(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  std::string text;
  for (const auto& range : ranges) {
    if (!text.empty()) text += ", ";
    if (range == kUnknownRange) {
      text += "from the first unreadable row on";
      continue;
    }
    text += std::to_string(range.first) + "-";
    if (range.second != std::numeric_limits<int64_t>::max()) text += std::to_string(range.second);
  }
  return text;
}

}  // namespace

namespace dbrecovery {

OpenResult openDatabase(CppSQLite3DB& db, const std::wstring& path, const std::vector<std::string>& requiredTables,
                        const char* contents) {
  const char* what = contents != nullptr ? contents : "data";
  SqlStop* const stop = db.stop();
  // The folder is the owner's alone; a missing one is not made here (the
  // open below fails and its owner reports it).
  const std::wstring folder = Utility::getParentPath(path);
  if (Utility::isDirectory(folder)) Utility::createServiceDirectories(folder);
  const std::wstring mending = path + Utility::utf8ToWide(kMendingSuffix);
  const std::wstring mended = path + Utility::utf8ToWide(kMendedSuffix);
  const std::wstring schemaCopy = path + Utility::utf8ToWide(kSchemaCopySuffix);
  finishEarlierMend(path, mending, mended);
  removeDatabase(schemaCopy);
  const int64_t size = Utility::getFileSize(path);
  keepToOwner(path, size >= 0);
  sqlbind::openDatabase(db, path);
  if (size <= 0) {
    if (size == 0) {
      VD_LOG(LEVEL_WARNING, RC_OK, "database %s is an empty file: its tables are created afresh.",
             narrow(path).c_str());
    }
    return OpenResult::Created;
  }

  std::string reason;
  bool pagesDamaged = false;
  try {
    throwIfStopped(stop);
    checkDatabase(db, path, requiredTables, pagesDamaged);
    return OpenResult::Existing;
  } catch (const Damaged& damaged) {
    reason = damaged.reason;
  } catch (const CppSQLite3Exception&) {
    // A stop or a failure that says nothing about the file: no connection
    // is left on a file that was not checked.
    db.close();
    throw;
  }
  db.close();

  // The mend is made beside the damaged file, which stays at its path until
  // the mend is complete: a stop (or a kill) in the middle leaves the
  // damaged file in place and the next open mends it again.
  if (removeDatabase(mending) != 0 || removeDatabase(mended) != 0) {
    throw CppSQLite3Exception(SQLITE_CANTOPEN, "an earlier mend of the damaged database cannot be removed", false);
  }
  keepToOwner(mending, false);
  // Reading the damaged file may make SQLite's companion files beside it; the
  // ones it did not have before go again.
  std::vector<std::wstring> madeBeside;
  for (const wchar_t* suffix : kCompanionSuffixes) {
    if (!Utility::pathExists(path + suffix)) madeBeside.push_back(path + suffix);
  }
  const Mend mend = mendInto(platform::toNativePath(path), mending, schemaCopy, pagesDamaged, stop, chargedSize(path));
  removeDatabase(schemaCopy);
  for (const std::wstring& companion : madeBeside) {
    if (Utility::pathExists(companion)) Utility::deleteFileOrEmptyDir(companion);
  }
  if (stop != nullptr && stop->raised()) {
    removeDatabase(mending);
    VD_LOG(LEVEL_WARNING, RC_SQLITE_ERROR,
           "database %s cannot be read as a database (%s); its mend was stopped, the file stays as it is and is "
           "mended at the next open.",
           narrow(path).c_str(), reason.c_str());
    throwIfStopped(stop);
  }
  const bool anyKept = mend.indexesRebuilt || mend.kept() > 0;
  // The complete mend takes its final name beside the damaged file first:
  // from then on an open that finds no file at the path takes the mend.
  if (anyKept && Utility::moveFile(mending, mended) != 0) {
    removeDatabase(mending);
    throw CppSQLite3Exception(SQLITE_CANTOPEN, "the mend of a damaged database cannot be kept", false);
  }
  if (!anyKept) removeDatabase(mending);

  const std::wstring target = setAsidePath(path);
  const int moved = moveAside(path, target);
  if (moved != 0) {
    VD_LOG(LEVEL_ERROR, moved, "database %s cannot be read as a database (%s) and cannot be moved aside to %s.",
           narrow(path).c_str(), reason.c_str(), narrow(target).c_str());
    removeDatabase(mended);
    throw CppSQLite3Exception(SQLITE_CANTOPEN, "damaged database cannot be moved aside", false);
  }
  if (anyKept) {
    const int placed = Utility::moveFile(mended, path);
    if (placed != 0) {
      VD_LOG(LEVEL_ERROR, placed, "the mend of database %s cannot take its place.", narrow(path).c_str());
      throw CppSQLite3Exception(SQLITE_CANTOPEN, "the mend of a damaged database cannot take its place", false);
    }
  }
  if (mend.indexesRebuilt) {
    VD_LOG(LEVEL_ERROR, RC_SQLITE_ERROR,
           "database %s cannot be read as a database (%s): moved aside to %s; its indexes were rebuilt in a copy "
           "and every row is kept.",
           narrow(path).c_str(), reason.c_str(), narrow(target).c_str());
    sqlbind::openDatabase(db, path);
    return OpenResult::Mended;
  }
  if (mend.kept() > 0) {
    VD_LOG(LEVEL_ERROR, RC_SQLITE_ERROR,
           "database %s cannot be read as a database (%s): moved aside to %s; its readable rows are copied into a "
           "new database, the %s of the rest are lost.",
           narrow(path).c_str(), reason.c_str(), narrow(target).c_str(), what);
    for (const TableMend& table : mend.tables) {
      std::string lost;
      if (table.counted >= table.kept + table.unwritable) {
        lost = std::to_string(table.counted - table.kept);
      } else if (table.cut) {
        lost = "an unknown number of";
      } else if (table.unreadable.empty()) {
        lost = std::to_string(table.unwritable);
      } else {
        // At most the rowids that were stepped over.
        uint64_t most = static_cast<uint64_t>(table.unwritable);
        bool bounded = true;
        for (const auto& range : table.unreadable) {
          // Disjoint ranges between the least and the greatest rowid: the
          // sum stays below 2^64.
          bounded = bounded && range.first != std::numeric_limits<int64_t>::min() &&
                    range.second != std::numeric_limits<int64_t>::max();
          if (bounded) most += placeOf(range.second) - placeOf(range.first) + 1;
        }
        lost = bounded ? "at most " + std::to_string(most) : std::string("an unknown number of");
      }
      std::string detail;
      if (!table.unreadable.empty()) detail += "; unreadable rowids " + describeRanges(table.unreadable);
      if (table.unwritable > 0) detail += "; " + std::to_string(table.unwritable) + " rows refused by the new table";
      if (table.cut) detail += "; the mend's allowance of work was spent before the rest of the table was looked at";
      VD_LOG(table.unreadable.empty() && table.unwritable == 0 && !table.cut ? LEVEL_EVENT : LEVEL_ERROR,
             RC_SQLITE_ERROR, "database %s, table %s: %lld rows kept, %s rows lost%s.", narrow(path).c_str(),
             table.name.c_str(), static_cast<long long>(table.kept), lost.c_str(), detail.c_str());
    }
    sqlbind::openDatabase(db, path);
    return OpenResult::Mended;
  }

  // Nothing could be read: the owner starts with an empty database.
  const int removed = removeDatabase(path);
  if (removed != 0) {
    VD_LOG(LEVEL_ERROR, removed, "database %s cannot be made anew.", narrow(path).c_str());
    throw CppSQLite3Exception(SQLITE_CANTOPEN, "damaged database cannot be made anew", false);
  }
  VD_LOG(LEVEL_ERROR, RC_SQLITE_ERROR,
         "database %s cannot be read as a database (%s): moved aside to %s and created afresh; the %s it held are "
         "lost.",
         narrow(path).c_str(), reason.c_str(), narrow(target).c_str(), what);
  keepToOwner(path, false);
  sqlbind::openDatabase(db, path);
  return OpenResult::Replaced;
}

bool isSetAsideName(const std::wstring& name) {
  return name.find(Utility::utf8ToWide(kSetAsideMarker)) != std::wstring::npos;
}

}  // namespace dbrecovery
