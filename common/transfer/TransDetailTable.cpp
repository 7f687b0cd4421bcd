/*
 * Keeps one row per source of a transfer group in a SQLite file and hands out what to run, scan or
 * retry next. The handle forwards to an Impl, whose helpers lock, run a body and turn exceptions
 * into results. Two bit fields steer a row: status says waiting, running, paused or failed;
 * statusEx says that it waits for its parent, needs a scan, or carries its folder's batch as
 * virtual parent. That last mark passes from sibling to sibling in a transaction. create() comes
 * first, and a registry by path decides when a released table's files are deleted.
 */
#include "common/transfer/TransDetailTable.h"

#include <functional>
#include <map>

#include "common/transfer/TransTableSql.h"
#include "foundation/CppSQLite3.h"
#include "foundation/PrintObj.h"
#include "foundation/SqlTransaction.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/Utility.h"

using transtables::SqlArgs;
using transtables::SqlRows;

namespace {

const char kLogCategory[] = "TransDetailTable";
const char kScope[] = "TransDetailTable::Impl";

const char kTableCount[] = "select count(*) from sqlite_master where type='table' and name='tb_trans_detail'";
// The source is UNIQUE, so a second row for the same one fails. No primary key is declared;
// SQLite's implicit ROWID serves the statements that need a single row or the earliest one.
const char kCreateTable[] =
    "CREATE TABLE tb_trans_detail (source TEXT NOT NULL UNIQUE,parent TEXT NOT NULL,name TEXT NOT NULL,fileType "
    "INTEGER NOT NULL,status INTEGER NOT NULL,statusEx INTEGER NOT NULL,size INTEGER DEFAULT 0 NOT "
    "NULL,errorCode INTEGER)";
const char kCreateIndex[] =
    "CREATE INDEX idx_source_status_parent_type_statusEx ON tb_trans_detail(source,status,parent,statusEx)";

// readNode reads these columns by position. The queries built from this macro, and
// kSelectSuccessor, which spells the list out, have to keep the same order.
#define DETAIL_SELECT "SELECT source,parent,name,fileType,status,statusEx,size,errorCode FROM tb_trans_detail"

// Rows ready to run: waiting (status 1) with a statusEx of exactly 0 or 8. A row with statusEx 1
// is held back, and so is one with 9 (8 and 1), because the test compares the whole value and not
// one bit.
const char kSelectTop[] = DETAIL_SELECT " WHERE status=1 AND (statusEx=0 OR statusEx=8) LIMIT 0,?";
// The size limit is exclusive: with 1000, a row of size 999 is offered and one of 1000 is not.
const char kSelectTopBelow[] = DETAIL_SELECT " WHERE status=1 AND (statusEx=0 OR statusEx=8) AND size<? LIMIT 0,?";
// A row to scan has bit 2 in statusEx, whatever its other bits, and has not failed. A paused row
// (status 8) passes too, since only bit 16 is tested.
const char kSelectTopScan[] = DETAIL_SELECT " WHERE (statusEx&2)<>0 AND (status&16)=0 LIMIT 0,1";
const char kSelectNode[] = DETAIL_SELECT " WHERE source=? LIMIT 0,1";
const char kSelectFailed[] = DETAIL_SELECT " WHERE (status&16)<>0";
const char kSelectFiles[] = DETAIL_SELECT " WHERE fileType=1";
// Compares the whole value with 1, which leaves out the row that carries the virtual-parent mark
// (8 or 9).
const char kSelectWaitingForBatch[] = DETAIL_SELECT " WHERE parent = ? and statusEx = 1 ";
// Left open here: getRepeatedNodes adds the placeholders and the closing bracket.
const char kSelectRepeated[] = DETAIL_SELECT " WHERE source IN (";
// The next carrier of the batch has to be waiting (status 1, statusEx 1) and smaller than
// 104857600 bytes, which is 100 * 1024 * 1024. As statusEx must be exactly 1, a row that has bit 8
// is not picked as its own successor.
const char kSelectSuccessor[] =
    "SELECT source,parent,name,fileType,status,statusEx,size,errorCode from tb_trans_detail where parent = ? and "
    "status = 1 and statusEx = 1 and size < 104857600 LIMIT 0,1";

#undef DETAIL_SELECT

const char kCountScan[] = "SELECT COUNT(0) FROM tb_trans_detail WHERE (statusEx&2)<>0";
// The mask is bound: 3 counts the rows of status 1 and 2, and 0 counts none.
const char kCountByStatus[] = "SELECT COUNT(0) FROM tb_trans_detail WHERE (status&?)<>0";
const char kStatusesNotWaitingForParent[] = "SELECT DISTINCT status FROM tb_trans_detail WHERE (statusEx&1)=0";
// The earliest failed row with a telling code. NULL, 0 and -1 are passed over, so failed rows with
// the codes -1, 0 and -9300 give -9300.
const char kFirstFailedCode[] =
    "SELECT errorCode FROM tb_trans_detail WHERE (status&16)<>0 AND errorCode IS NOT NULL AND errorCode NOT IN (0,-1) "
    "ORDER BY ROWID LIMIT 0,1";
const char kInsertNode[] =
    "INSERT INTO tb_trans_detail(source,parent,name,fileType,status,statusEx,size,errorCode) "
    "VALUES(?,?,?,?,?,?,?,?)";
const char kDeleteNode[] = "DELETE FROM tb_trans_detail WHERE source=?";
// The status test makes this do nothing to a row that is no longer failed, for example one set
// back to waiting for a retry.
const char kDeleteFailedNode[] = "DELETE FROM tb_trans_detail WHERE source=? AND (status&16)=16";
const char kUpdateStatus[] = "UPDATE tb_trans_detail SET status=? WHERE source=?";
// A row with any bit of the mask goes back to waiting: mask 24 takes the paused (8) and the failed
// (16) rows. The stored errorCode stays as it was.
const char kRestoreByMask[] = "UPDATE tb_trans_detail SET status=1 WHERE (status&?)<>0";
// Clears the scan bit alone: 3 becomes 1, so a row that also waits for its parent goes on waiting.
const char kRemoveStatusEx[] = "UPDATE tb_trans_detail SET statusEx=(statusEx&(~2)) WHERE source=?";
const char kUpdateStatusAndError[] = "UPDATE tb_trans_detail SET status=?, errorCode=? WHERE source=?";
// Adds to the stored size, unlike kSetSize: a negative value shrinks it, and a repeated call
// counts twice.
const char kUpdateSize[] = "UPDATE tb_trans_detail SET size=size+? WHERE source=?";
const char kRestoreRunning[] = "UPDATE tb_trans_detail SET status=1 WHERE (status&2)<>0";

// Any row of the folder with bit 8 is found here, whatever its size and its bit 1.
const char kFindVirtualParent[] = "SELECT source FROM tb_trans_detail WHERE parent = ? and (statusEx&8) <> 0 LIMIT 0,1";
// A failed row (status 16) runs no batch until a retry: it carries the
// batch's pre-upload for no waiting row. Its mark is taken away before the
// folder's waiting rows are given one that will run (it runs alone when
// retried).
const char kDropFailedVirtualParents[] =
    "UPDATE tb_trans_detail SET statusEx=(statusEx&(~8)) WHERE parent=? AND (statusEx&8)<>0 AND (status&16)<>0";
// Clears bit 8 alone: 9 becomes 1 and 8 becomes 0.
const char kClearVirtualParent[] = "UPDATE tb_trans_detail SET statusEx=(statusEx&(~8)) WHERE source=?";
// Sets the whole field, which also takes away bit 1: a sibling that waited with 1 gets 8 and
// thereby matches kSelectTop.
const char kSetVirtualParent[] = "UPDATE tb_trans_detail SET statusEx=8 WHERE source=?";
const char kDistinctParents[] = "SELECT DISTINCT parent FROM tb_trans_detail";
// Stricter than kFindVirtualParent: exactly 8 and below 104857600 bytes. A folder whose only mark
// sits on a larger file counts as having none.
const char kCountVirtualParents[] =
    "SELECT COUNT(0) FROM tb_trans_detail WHERE statusEx=8 AND parent=? AND size<104857600";
// The inner SELECT narrows the update to one ROWID; without it every waiting small row of the
// folder would take the mark.
const char kPromoteFirstWaiting[] =
    "UPDATE tb_trans_detail SET statusEx=8 WHERE ROWID=(SELECT ROWID FROM tb_trans_detail WHERE parent=? AND "
    "status=1 AND statusEx=1 AND size<104857600 LIMIT 0,1)";
const char kUpdateParent[] = "UPDATE tb_trans_detail SET parent=? WHERE parent=?";
// Frees the rows that need not wait for the batch: those of fileType 0, the virtual parent, and
// those of 104857600 bytes or more. A row of fileType 1 with statusEx 1 and a size of 5000000
// keeps waiting.
const char kReleaseForBatchUpload[] =
    "UPDATE tb_trans_detail SET status=1, statusEx=(statusEx&(~1)) WHERE parent=? AND (fileType = 0 OR "
    "(statusEx&8)<>0 OR size >= 104857600)";
// Moves the children to the new parent and ends their wait in one statement, so that no row is
// seen free under the old parent. Only statusEx changes, not status.
const char kUpdateParentAndStatus[] = "UPDATE tb_trans_detail SET parent=?, statusEx=(statusEx&(~1)) WHERE parent=?";
// A paused row stays as it is: it is held (a pause, or a re-add that
// replaces it), and a batch under way does not set it going.
const char kReleaseSource[] =
    "UPDATE tb_trans_detail SET status=1, statusEx=(statusEx&(~1)) WHERE source=? AND status<>8";
// Only the row the batch announced: one queued again meanwhile (its size is
// the caller's) waits for the batch's next pass.
const char kReleaseAnnounced[] =
    "UPDATE tb_trans_detail SET status=1, statusEx=(statusEx&(~1)) WHERE source=? AND size=? AND (statusEx&1)<>0 "
    "AND status<>8";
const char kSetSize[] = "UPDATE tb_trans_detail SET size=? WHERE source=?";
// The code -1 is one that kFirstFailedCode passes over, so a row failed here does not decide what
// failedRowsCode() returns.
const char kFailRefusedSource[] =
    "UPDATE tb_trans_detail SET parent=?, status=16, statusEx=(statusEx&(~1)), errorCode=-1 WHERE source=?";

// Result of a hand-over whose successor could not be given the role.
const int kHandOverFailed = -1;

// Sources per query of getRepeatedNodes (well below SQLite's parameter limit).
const size_t kSourcesPerQuery = 500;

using DetailPtr = std::shared_ptr<st_AsyncTransDetailNode>;
using DetailList = std::list<DetailPtr>;

// The values of the INSERT statement, with the statusEx to store.
SqlArgs insertValues(const st_AsyncTransDetailNode& n, int statusEx) {
  // The statusEx comes as an argument of its own so that checkAndAddNodes can store it with a bit
  // taken out while the caller's node keeps its value.
  return {n.source, n.parent, n.name, n.fileType, n.status, statusEx, n.size, n.errorCode};
}

std::string narrow(const std::wstring& text) { return Utility::wideToAnsi(text); }

// The tables of this process by database path, with their removal marks. A
// table made for a path takes the mark off the others there (a group back
// under its id, as the backup's fixed group, uses that database again); a
// marked table that goes while others of its path remain hands the mark to
// them, so the files go with the last of them. Any thread that makes,
// marks or releases a table uses it.
struct TablesByPath {
  locking::Mutex lock;
  // Tables are told apart by their address only; the pointers are not followed. An entry lasts
  // from the constructor to the destructor of its Impl.
  std::map<std::wstring, std::map<const void*, bool>> marks GUARDED_BY(lock);  // path: table, marked
};

// Never destroyed: a table may still be released while the process exits.
TablesByPath& tablesByPath() {
  // A function-local static is initialised once, even when several threads come here first at the
  // same time.
  static TablesByPath* const tables = new TablesByPath;
  return *tables;
}

}  // namespace

// Any thread of the engine or of the RPC services reads and writes the table,
// one statement or transaction at a time under mutex_.
class TransDetailTable::Impl {
 public:
  Impl(UserContext* context, const std::wstring& path);
  ~Impl();

  int create(const std::shared_ptr<st_AsyncTransRootNode>& rootNode);
  int remove();
  void removeWhenReleased();
  int getTopNodes(DetailList& out, int64_t sizeLimit, int count);
  int getTopScanNode(DetailPtr& out);
  int getNode(const std::wstring& source, DetailPtr& out);
  int getNodes(DetailList& out, TaskPage* page);
  int getFileNodes(DetailList& out);
  int getScanNodesCount();
  int getNodesCount(int statusMask);
  bool isError();
  int failedRowsCode();
  int addNode(const DetailPtr& node);
  int addNodes(const DetailList& nodes);
  int deleteNode(const std::wstring& source);
  int deleteNodes(const std::list<std::wstring>& sources);
  int deleteFailedNode(const std::wstring& source);
  int updateStatus(const std::wstring& source, int status);
  int updateStatus(int statusMask);
  int removeStatusEx(const std::wstring& source);
  int updateStatusAndErrorCode(const std::wstring& source, int status, int errorCode);
  int updateSize(const std::wstring& source, int64_t sizeDelta);
  int setSize(const std::wstring& source, int64_t size);
  int releaseAnnounced(const std::wstring& source, int64_t size);
  bool restoreRunningTask();

  int checkAndAddNodes(const DetailList& nodes);
  int getRepeatedNodes(DetailList& out, const DetailList& nodes);
  int listFilesByStatusEx(const std::wstring& parent, TaskPage* page, DetailList& out);
  int setNextVirtualParent(const DetailPtr& current);
  int checkAndDeleteNode(const DetailPtr& current);
  bool restoreVirtualParent();
  int updateParent(const std::wstring& oldParent, const std::wstring& newParent);
  int updateStatusForBatchUpload(const std::wstring& parent);
  int updateParentAndStatus(const std::wstring& oldParent, const std::wstring& newParent);
  int batchUpdateStatus(const std::list<std::wstring>& sources);
  int batchUpdateParentAndErrorCode(const std::list<std::wstring>& sources, const std::wstring& parent);

 private:
  // A new record from the current row of a query of the detail columns.
  DetailPtr readNode(SqlRows& rows) REQUIRES(mutex_);

  // Appends every row of the query to `out`; false when there was none.
  bool readNodes(SqlRows& rows, DetailList& out) REQUIRES(mutex_);

  // The boundary of every operation: takes mutex_, runs `body` and returns
  // what it returns; an exception becomes the result that
  // transtables::runOperation gives, logged under the calling operation's
  // name and line. runInsert gives -9302 for a duplicate key; check catches
  // only the wrapper's exception and gives `fallback`.
  int run(const std::function<int()>& body, const char* operation = __builtin_FUNCTION(), int line = __builtin_LINE())
      EXCLUDES(mutex_);
  int runInsert(const std::function<int()>& body, const char* operation = __builtin_FUNCTION(),
                int line = __builtin_LINE()) EXCLUDES(mutex_);
  int check(int fallback, const std::function<int()>& body, const char* operation = __builtin_FUNCTION(),
            int line = __builtin_LINE()) EXCLUDES(mutex_);

  // Runs one changing statement and logs it; 0, also when no row matched.
  int write(const std::string& sql, const SqlArgs& args, const char* operation = __builtin_FUNCTION(),
            int line = __builtin_LINE()) EXCLUDES(mutex_);

  // Appends a record of each row of the query to `out` (the first row's to
  // `out` for a single record): 0, or -9301 when there is no row.
  int readInto(const std::string& sql, const SqlArgs& args, DetailList& out,
               const char* operation = __builtin_FUNCTION(), int line = __builtin_LINE()) EXCLUDES(mutex_);
  int readInto(const std::string& sql, const SqlArgs& args, DetailPtr& out,
               const char* operation = __builtin_FUNCTION(), int line = __builtin_LINE()) EXCLUDES(mutex_);

  // Runs one changing statement of an operation's body and logs it under
  // the operation's name; returns the rows changed.
  int change(const char* prettyFunction, int line, const std::string& sql, const SqlArgs& args) REQUIRES(mutex_);

  // The group id for log lines (empty without a root record).
  std::string groupForLog() const REQUIRES(mutex_);

  // Runs `firstSql` on `current` and hands its virtual-parent mark to the
  // next waiting sibling, in one transaction (rolled back when a statement
  // throws); logs under the calling operation's name.
  int handOverVirtualParent(const char* prettyFunction, const DetailPtr& current, const char* firstSql,
                            int notFoundCode, const char* action) REQUIRES(mutex_);

  // Runs `sql` once per source, with the arguments that `args` makes of the
  // source, in one transaction; then logs `action`, the count and the
  // sources under the calling operation's name.
  int writeEachSource(const std::list<std::wstring>& sources, const char* sql,
                      const std::function<SqlArgs(const std::wstring&)>& args, const char* action,
                      const char* operation = __builtin_FUNCTION(), int line = __builtin_LINE()) EXCLUDES(mutex_);

  UserContext* context_;
  std::wstring path_;
  locking::Mutex mutex_;
  CppSQLite3DB db_ GUARDED_BY(mutex_);
  // Set by create() and attached to each record that readNode makes, which is how a caller gets
  // from a row to its group. It also supplies the group id for the log lines.
  std::shared_ptr<st_AsyncTransRootNode> rootNode_ GUARDED_BY(mutex_);
};

TransDetailTable::Impl::Impl(UserContext* context, const std::wstring& path) : context_(context), path_(path) {
  (void)context_;
  db_.setBusyTimeout(60000);
  TablesByPath& tables = tablesByPath();
  locking::MutexLock lock(tables.lock);
  // Makes the path's entry when this is its first table. Registering happens on construction and
  // not in create(), so a table that is not open yet already counts as a user of the files.
  std::map<const void*, bool>& here = tables.marks[path_];
  for (auto& other : here) other.second = false;
  here[this] = false;
}

TransDetailTable::Impl::~Impl() {
  rootNode_.reset();
  {
    TablesByPath& tables = tablesByPath();
    locking::MutexLock lock(tables.lock);
    // Found without a test, because the constructor entered this table under the same path_ and
    // nothing changes path_ later.
    auto here = tables.marks.find(path_);
    const bool marked = here->second[this];
    here->second.erase(this);
    // Example: A is marked and B is not. When A goes, B takes the mark; when B goes it is the last
    // one, and the files are removed.
    for (auto& other : here->second) other.second = other.second || marked;
    const bool last = here->second.empty();
    // The path's entry goes with its last table. The erase makes `here` invalid, so nothing below
    // may use it.
    if (last) tables.marks.erase(here);
    // remove() takes mutex_ while tables.lock is held. Keep that order: code that holds mutex_
    // must not take tables.lock, or two threads could end up waiting for each other.
    if (marked && last) {
      // Under the lock, so that no table opens the files as they go.
      const int rc = remove();
      if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "failed to remove the released detail table %s.", narrow(path_).c_str());
      return;
    }
  }
  // Reached without a mark, or while other tables of the path remain: the connection closes and
  // the files stay.
  transtables::closeQuietly({kLogCategory, kScope, "~Impl", __LINE__}, db_);
}

DetailPtr TransDetailTable::Impl::readNode(SqlRows& rows) {
  auto node = std::make_shared<st_AsyncTransDetailNode>();
  node->source = rows.text(0);
  node->parent = rows.text(1);
  node->name = rows.text(2);
  node->fileType = rows.integer(3);
  node->status = rows.integer(4);
  node->statusEx = rows.integer(5);
  node->size = rows.integer64(6);
  node->errorCode = rows.integer(7);
  node->rootNode = rootNode_;
  return node;
}

bool TransDetailTable::Impl::readNodes(SqlRows& rows, DetailList& out) {
  // The test before the loop lets callers tell "no rows" from "rows appended", as `out` may hold
  // entries from before.
  if (rows.eof()) {
    return false;
  }
  for (; !rows.eof(); rows.next()) {
    out.push_back(readNode(rows));
  }
  return true;
}

int TransDetailTable::Impl::run(const std::function<int()>& body, const char* operation, int line) {
  locking::MutexLock lock(mutex_);
  return transtables::runOperation({kLogCategory, kScope, operation, line}, body);
}

int TransDetailTable::Impl::runInsert(const std::function<int()>& body, const char* operation, int line) {
  locking::MutexLock lock(mutex_);
  // Only checkAndAddNodes inserts in this mode, so its caller can tell a source that is already
  // queued from a failing database.
  return transtables::runOperation({kLogCategory, kScope, operation, line}, body,
                                   transtables::OnSqliteError::kExistsOnConstraint);
}

int TransDetailTable::Impl::check(int fallback, const std::function<int()>& body, const char* operation, int line) {
  locking::MutexLock lock(mutex_);
  // For methods whose return value has no room for a result code, such as isError(): after a
  // database failure they answer `fallback`, and only the log tells the difference.
  return transtables::runCheck({kLogCategory, kScope, operation, line}, fallback, body);
}

int TransDetailTable::Impl::write(const std::string& sql, const SqlArgs& args, const char* operation, int line) {
  return run(
      [&]() REQUIRES(mutex_) {
        // No rows changed is still a success, so callers cannot learn from the result whether the
        // source existed; releaseAnnounced counts the rows itself for that reason.
        return transtables::executeLogged(db_, {kLogCategory, kScope, operation, line}, sql, args);
      },
      operation, line);
}

int TransDetailTable::Impl::readInto(const std::string& sql, const SqlArgs& args, DetailList& out,
                                     const char* operation, int line) {
  return run(
      [&]() REQUIRES(mutex_) {
        SqlRows rows(db_, sql, args);
        return readNodes(rows, out) ? RC_OK : RC_TASK_NOT_FOUND;
      },
      operation, line);
}

int TransDetailTable::Impl::readInto(const std::string& sql, const SqlArgs& args, DetailPtr& out, const char* operation,
                                     int line) {
  return run(
      [&]() REQUIRES(mutex_) {
        SqlRows rows(db_, sql, args);
        if (rows.eof()) {
          return RC_TASK_NOT_FOUND;
        }
        out = readNode(rows);
        return RC_OK;
      },
      operation, line);
}

int TransDetailTable::Impl::change(const char* prettyFunction, int line, const std::string& sql, const SqlArgs& args) {
  // The row count goes back to the caller, as handOverVirtualParent has to see whether its
  // successor was really updated.
  const int changed = transtables::execute(db_, sql, args);
  transtables::logModify(prettyFunction, line, kLogCategory, changed, sql, args);
  return changed;
}

int TransDetailTable::Impl::writeEachSource(const std::list<std::wstring>& sources, const char* sql,
                                            const std::function<SqlArgs(const std::wstring&)>& args, const char* action,
                                            const char* operation, int line) {
  // An empty list is a success and opens no transaction.
  if (sources.empty()) {
    return RC_OK;
  }
  return run(
      [&]() REQUIRES(mutex_) {
        PrintObj items;
        SqlTransaction transaction(db_);
        for (const std::wstring& source : sources) {
          // The row count is ignored: a source without a row is no failure and still appears in
          // the log line. If a statement throws, the commit is not reached and the whole list is
          // rolled back.
          transtables::execute(db_, sql, args(source));
          items.addValue(narrow(source));
        }
        transaction.commit();
        VD_LOG_AS(std::string(kScope) + "::" + operation, LEVEL_TRACE, RC_OK, "%s, size %d, [%s]", action,
                  static_cast<int>(sources.size()), items.str().c_str());
        return RC_OK;
      },
      operation, line);
}

std::string TransDetailTable::Impl::groupForLog() const {
  return rootNode_ ? narrow(rootNode_->groupId) : std::string();
}

int TransDetailTable::Impl::create(const std::shared_ptr<st_AsyncTransRootNode>& rootNode) {
  if (path_.empty()) {
    return RC_INVALID_PARAM;
  }
  return run([&]() REQUIRES(mutex_) {
    // SQLite creates a missing file but not a missing folder, so the folder is made first. A path
    // without a folder part skips this step.
    const std::wstring folder = Utility::getParentPath(path_);
    if (!folder.empty() && !Utility::isDirectory(folder) && Utility::createDirectories(folder) != 0) {
      return RC_FOLDER_CREATE_FAILED;
    }
    transtables::openTaskDatabase(db_, path_, "tb_trans_detail");
    if (db_.execScalar(kTableCount) <= 0) {
      db_.execDML(kCreateTable);
      db_.execDML(kCreateIndex);
    }
    // Set last, so that the root record is replaced only once the database is open and has its
    // table.
    rootNode_ = rootNode;
    return RC_OK;
  });
}

int TransDetailTable::Impl::remove() {
  if (path_.empty()) {
    return RC_INVALID_PARAM;
  }
  return run([&]() REQUIRES(mutex_) {
    // A file that is already gone counts as removed.
    if (!Utility::pathExists(path_)) {
      return RC_OK;
    }
    // The connection has to let go of the file first, since Windows generally refuses to delete an
    // open one. After this the table needs create() before it can be used again.
    db_.close();
    return transtables::deleteTaskDatabase(path_);
  });
}

void TransDetailTable::Impl::removeWhenReleased() {
  TablesByPath& tables = tablesByPath();
  locking::MutexLock lock(tables.lock);
  // Only sets the mark; the database stays usable, and the destructor of the path's last table
  // does the deleting.
  tables.marks[path_][this] = true;
}

int TransDetailTable::Impl::getTopNodes(DetailList& out, int64_t sizeLimit, int count) {
  SqlArgs args;
  const char* sql = kSelectTop;
  // A limit of 0 or less means no limit. The arguments follow the placeholders, first the size and
  // then the count: a limit of 1000 with a count of 5 runs as size<1000 LIMIT 0,5.
  if (sizeLimit > 0) {
    sql = kSelectTopBelow;
    args.emplace_back(static_cast<long long>(sizeLimit));
  }
  args.emplace_back(count);
  return readInto(sql, args, out);
}

int TransDetailTable::Impl::getTopScanNode(DetailPtr& out) { return readInto(kSelectTopScan, SqlArgs(), out); }

int TransDetailTable::Impl::getNode(const std::wstring& source, DetailPtr& out) {
  // An empty source gets the same answer as an unknown one, without a query.
  if (source.empty()) {
    return RC_TASK_NOT_FOUND;
  }
  return readInto(kSelectNode, {source}, out);
}

int TransDetailTable::Impl::getNodes(DetailList& out, TaskPage* page) {
  SqlArgs args;
  // Despite the general name, only failed rows are listed, one page of them.
  const std::string sql = kSelectFailed + transtables::limitClause(page, args);
  return readInto(sql, args, out);
}

int TransDetailTable::Impl::getFileNodes(DetailList& out) { return readInto(kSelectFiles, SqlArgs(), out); }

int TransDetailTable::Impl::getScanNodesCount() {
  return run([&]() REQUIRES(mutex_) {
    const long long count = transtables::scalar(db_, kCountScan);
    // The count shares its int with the result codes, so a caller has to take a negative value as
    // a failure and not as a number of rows.
    return static_cast<int>(count);
  });
}

int TransDetailTable::Impl::getNodesCount(int statusMask) {
  return run([&]() REQUIRES(mutex_) {
    const long long count = transtables::scalar(db_, kCountByStatus, {statusMask});
    return static_cast<int>(count);
  });
}

int TransDetailTable::Impl::failedRowsCode() {
  // RC_FAILED stands for several cases here: no failed row, failed rows whose codes say nothing,
  // and a database failure.
  return check(RC_FAILED, [&]() REQUIRES(mutex_) {
    SqlRows rows(db_, kFirstFailedCode);
    return rows.eof() ? RC_FAILED : static_cast<int>(rows.integer(0));
  });
}

bool TransDetailTable::Impl::isError() {
  return check(0, [&]() REQUIRES(mutex_) {
           int statuses = 0;
           for (SqlRows rows(db_, kStatusesNotWaitingForParent); !rows.eof(); rows.next()) {
             // The distinct statuses are joined with OR and compared as a whole. Failed alone
             // (16), or failed and paused (16|8=24), is an error; a single waiting row makes it
             // 17, and the group still has work. Without rows the value stays 0, which is no
             // error, and a database failure answers false too.
             statuses |= rows.integer(0);
           }
           return statuses == ATS_Failed || statuses == (ATS_Failed | ATS_Paused) ? 1 : 0;
         }) != 0;
}

int TransDetailTable::Impl::addNode(const DetailPtr& node) {
  if (!node) {
    return RC_INVALID_PARAM;
  }
  return run([&]() REQUIRES(mutex_) {
    // Runs under run() and not runInsert(), so a source that is already in the table does not get
    // the separate duplicate code that checkAndAddNodes gives.
    change(__PRETTY_FUNCTION__, __LINE__, kInsertNode, insertValues(*node, node->statusEx));
    VD_LOG(LEVEL_TRACE, RC_OK, "add detail node. [%s]", (groupForLog() + " " + narrow(node->source)).c_str());
    return RC_OK;
  });
}

int TransDetailTable::Impl::addNodes(const DetailList& nodes) {
  if (nodes.empty()) {
    return RC_OK;
  }
  return run([&]() REQUIRES(mutex_) {
    PrintObj items;
    items.addValue(groupForLog());
    // All or nothing: a source that is already stored makes its INSERT throw, and the rows
    // inserted before it are rolled back.
    SqlTransaction transaction(db_);
    for (const DetailPtr& node : nodes) {
      if (!node) {
        continue;
      }
      transtables::execute(db_, kInsertNode, insertValues(*node, node->statusEx));
      items.addKey(narrow(node->source));
      items.addValue(narrow(node->parent));
    }
    transaction.commit();
    VD_LOG(LEVEL_TRACE, RC_OK, "add detail nodes. size:%d, [%s]", static_cast<int>(nodes.size()), items.str().c_str());
    return RC_OK;
  });
}

int TransDetailTable::Impl::deleteNode(const std::wstring& source) { return write(kDeleteNode, {source}); }

int TransDetailTable::Impl::deleteFailedNode(const std::wstring& source) {
  return write(kDeleteFailedNode, {source});
}

int TransDetailTable::Impl::deleteNodes(const std::list<std::wstring>& sources) {
  return writeEachSource(
      sources, kDeleteNode, [](const std::wstring& source) { return SqlArgs{source}; }, "delete detail nodes");
}

int TransDetailTable::Impl::updateStatus(const std::wstring& source, int status) {
  return write(kUpdateStatus, {status, source});
}

// Told apart from the other overload by its single argument: this one takes a mask and sets each
// matching row to waiting, while the other gives one source the status passed in.
int TransDetailTable::Impl::updateStatus(int statusMask) {
  return write(kRestoreByMask, {sqlbind::SqlValue(statusMask)});
}

int TransDetailTable::Impl::removeStatusEx(const std::wstring& source) { return write(kRemoveStatusEx, {source}); }

int TransDetailTable::Impl::updateStatusAndErrorCode(const std::wstring& source, int status, int errorCode) {
  return write(kUpdateStatusAndError, {status, errorCode, source});
}

int TransDetailTable::Impl::updateSize(const std::wstring& source, int64_t sizeDelta) {
  return write(kUpdateSize, {sizeDelta, source});
}

int TransDetailTable::Impl::setSize(const std::wstring& source, int64_t size) {
  return write(kSetSize, {size, source});
}

int TransDetailTable::Impl::releaseAnnounced(const std::wstring& source, int64_t size) {
  return run([&]() REQUIRES(mutex_) {
    const SqlArgs args = {source, size};
    const int changed = transtables::execute(db_, kReleaseAnnounced, args);
    TT_LOG_MODIFY(changed, kReleaseAnnounced, args);
    // 1 means that the row was released; 0 means that it is gone, has another size, no longer
    // waits or is paused. A database failure comes as a result code instead, so callers must not
    // read this value as a plain success or error.
    return changed > 0 ? 1 : 0;
  });
}

bool TransDetailTable::Impl::restoreRunningTask() {
  return check(0, [&]() REQUIRES(mutex_) {
           const int changed = transtables::execute(db_, kRestoreRunning);
           // True is reported only when a row was really found running; the caller cannot tell
           // "none" from a failed statement.
           if (changed == 0) {
             return 0;
           }
           TT_LOG_MODIFY(changed, kRestoreRunning, SqlArgs());
           return 1;
         }) != 0;
}

// ---------------------------------------------------------------------------
// Pending parents and batch pre-upload.

int TransDetailTable::Impl::checkAndAddNodes(const DetailList& nodes) {
  if (nodes.empty()) {
    return RC_OK;
  }
  return runInsert([&]() REQUIRES(mutex_) {
    // Dropping old marks and inserting belong to one transaction, so a duplicate source undoes the
    // dropping as well.
    SqlTransaction transaction(db_);
    int mask = 0;
    // The first node's folder stands for the whole list: the mark is looked up for that parent
    // only, so the nodes of one call have to be siblings. A null first node gives an empty parent.
    const std::wstring firstParent = nodes.front() ? nodes.front()->parent : std::wstring();
    // Has to run before the look-up below. Otherwise the mark of a failed row would be found, the
    // new rows would lose theirs, and no row that runs would carry the folder's batch.
    transtables::execute(db_, kDropFailedVirtualParents, {firstParent});
    {
      SqlRows existing(db_, kFindVirtualParent, {firstParent});
      if (!existing.eof()) {
        VD_LOG(LEVEL_EVENT, RC_OK, "Virtual parent node is already exist. %s", existing.utf8(0).c_str());
        mask = DETAIL_STATUSEX_VIRTUAL_PARENT;
      }
    }
    PrintObj items;
    items.addValue(groupForLog());
    for (const DetailPtr& node : nodes) {
      if (!node) {
        continue;
      }
      // With a carrier in the folder, the mark is taken out of each new row, so that no second one
      // appears: 8 is stored as 0, and 9 as 1. Without a carrier the mask is 0 and the value is
      // stored unchanged.
      transtables::execute(db_, kInsertNode, insertValues(*node, node->statusEx & ~mask));
      items.addKey(narrow(node->source));
      items.addValue(narrow(node->parent));
    }
    transaction.commit();
    VD_LOG(LEVEL_TRACE, RC_OK, "add detail nodes. size:%d, [%s]", static_cast<int>(nodes.size()), items.str().c_str());
    return RC_OK;
  });
}

int TransDetailTable::Impl::getRepeatedNodes(DetailList& out, const DetailList& nodes) {
  if (nodes.empty()) {
    return RC_TASK_NOT_FOUND;
  }
  return run([&]() REQUIRES(mutex_) {
    bool found = false;
    auto next = nodes.begin();
    while (next != nodes.end()) {
      // One query per slice of sources: "IN (?,?,...)".
      SqlArgs args;
      std::string sql = kSelectRepeated;
      // 1200 sources make queries of 500, 500 and 200. Null nodes are passed over and do not
      // count.
      for (; next != nodes.end() && args.size() < kSourcesPerQuery; ++next) {
        if (!*next) {
          continue;
        }
        sql += args.empty() ? "?" : ",?";
        args.emplace_back((*next)->source);
      }
      // Empty only when the nodes that were left are null; `next` is then at the end, so the loop
      // stops without running a query that has no sources.
      if (args.empty()) {
        continue;
      }
      sql += ")";
      SqlRows rows(db_, sql, args);
      // readNodes stands on the left so that it runs for each slice; the other way round, the
      // first hit would keep later slices from being read.
      found = readNodes(rows, out) || found;
    }
    return found ? RC_OK : RC_TASK_NOT_FOUND;
  });
}

int TransDetailTable::Impl::listFilesByStatusEx(const std::wstring& parent, TaskPage* page, DetailList& out) {
  SqlArgs args = {parent};
  // `args` already holds the parent, whose placeholder comes first; the limit clause and its
  // values have to follow it.
  const std::string sql = kSelectWaitingForBatch + transtables::limitClause(page, args);
  const int rc = readInto(sql, args, out);
  // A folder without waiting rows, or a page past the end, is a normal answer here: RC_OK with
  // nothing appended.
  return rc == RC_TASK_NOT_FOUND ? RC_OK : rc;
}

int TransDetailTable::Impl::setNextVirtualParent(const DetailPtr& current) {
  if (!current) {
    return RC_INVALID_PARAM;
  }
  return run([&]() REQUIRES(mutex_) {
    // The row stays and only loses its mark. If the chosen sibling cannot be marked, the result is
    // RC_TASK_NOT_FOUND, where checkAndDeleteNode gives kHandOverFailed.
    return handOverVirtualParent(__PRETTY_FUNCTION__, current, kClearVirtualParent, RC_TASK_NOT_FOUND,
                                 "Remove virtual parent node");
  });
}

int TransDetailTable::Impl::checkAndDeleteNode(const DetailPtr& current) {
  if (!current) {
    return RC_INVALID_PARAM;
  }
  return run([&]() REQUIRES(mutex_) {
    // Deleting the carrier alone would leave its waiting siblings without a row to run their
    // batch, hence the delete and the hand-over in one step.
    return handOverVirtualParent(__PRETTY_FUNCTION__, current, kDeleteNode, kHandOverFailed, "Delete detail node");
  });
}

int TransDetailTable::Impl::handOverVirtualParent(const char* prettyFunction, const DetailPtr& current,
                                                  const char* firstSql, int notFoundCode, const char* action) {
  DetailPtr successor;
  {
    // The successor is read in a block of its own, so the query is closed before the transaction
    // starts. mutex_ is held throughout, so no other operation of this table changes the row in
    // between.
    SqlRows rows(db_, kSelectSuccessor, {current->parent});
    if (!rows.eof()) {
      successor = readNode(rows);
    }
  }
  SqlTransaction transaction(db_);
  change(prettyFunction, __LINE__, firstSql, SqlArgs{current->source});
  // No small waiting sibling is left, so the first statement stands alone and is committed.
  if (!successor) {
    transaction.commit();
    return RC_OK;
  }
  if (change(prettyFunction, __LINE__, kSetVirtualParent, SqlArgs{successor->source}) == 0) {
    // The guard rolls the first statement back on the way out.
    VD_LOG_AS(qualifiedFunctionName(prettyFunction), LEVEL_ERROR, kHandOverFailed,
              "Set new virtual parent failed. Source: %s, modified: %d", narrow(successor->source).c_str(), 0);
    return notFoundCode;
  }
  transaction.commit();
  VD_LOG_AS(qualifiedFunctionName(prettyFunction), LEVEL_EVENT, RC_OK,
            "%s: %s, and set the next virtual parent node: %s.", action, narrow(current->source).c_str(),
            narrow(successor->source).c_str());
  return RC_OK;
}

bool TransDetailTable::Impl::restoreVirtualParent() {
  return check(0, [&]() REQUIRES(mutex_) {
           // The parents are collected first, so that the query over the table is finished before
           // its rows are changed.
           std::list<std::string> parents;
           for (SqlRows rows(db_, kDistinctParents); !rows.eof(); rows.next()) {
             parents.push_back(rows.utf8(0));
           }
           for (auto it = parents.begin(); it != parents.end();) {
             // Marks on failed rows go first, as in checkAndAddNodes, so that they are not counted
             // below. A folder that still has a usable carrier then leaves the list; what remains
             // needs a new one.
             transtables::execute(db_, kDropFailedVirtualParents, {*it});
             if (transtables::scalar(db_, kCountVirtualParents, {*it}) >= 1) {
               it = parents.erase(it);
             } else {
               ++it;
             }
           }
           bool promoted = false;
           for (const std::string& parent : parents) {
             const SqlArgs args = {parent};
             // Example: of two waiting rows with statusEx 1 and sizes 200000000 and 5000, the
             // second gets the mark. A folder without such a row changes nothing and does not
             // count as promoted.
             const int changed = transtables::execute(db_, kPromoteFirstWaiting, args);
             if (changed > 0) {
               TT_LOG_MODIFY(changed, kPromoteFirstWaiting, args);
               promoted = true;
             }
           }
           // No transaction spans the loops, so after a failure the folders handled earlier keep
           // their new marks although the answer is false.
           return promoted ? 1 : 0;
         }) != 0;
}

int TransDetailTable::Impl::updateParent(const std::wstring& oldParent, const std::wstring& newParent) {
  // Refused before any statement runs, as an empty old parent would match rows that are stored
  // with an empty parent.
  if (oldParent.empty() || newParent.empty()) {
    return RC_INVALID_PARAM;
  }
  return write(kUpdateParent, {newParent, oldParent});
}

int TransDetailTable::Impl::updateStatusForBatchUpload(const std::wstring& parent) {
  if (parent.empty()) {
    return RC_INVALID_PARAM;
  }
  return write(kReleaseForBatchUpload, {parent});
}

int TransDetailTable::Impl::updateParentAndStatus(const std::wstring& oldParent, const std::wstring& newParent) {
  if (oldParent.empty() || newParent.empty()) {
    return RC_INVALID_PARAM;
  }
  return write(kUpdateParentAndStatus, {newParent, oldParent});
}

int TransDetailTable::Impl::batchUpdateStatus(const std::list<std::wstring>& sources) {
  return writeEachSource(
      sources, kReleaseSource, [](const std::wstring& source) { return SqlArgs{source}; },
      "Batch update files status to waiting");
}

int TransDetailTable::Impl::batchUpdateParentAndErrorCode(const std::list<std::wstring>& sources,
                                                          const std::wstring& parent) {
  return writeEachSource(
      sources, kFailRefusedSource,
      [&](const std::wstring& source) {
        // The order follows the placeholders of kFailRefusedSource: the parent, which is the same
        // for the whole list, then the source.
        return SqlArgs{parent, source};
      },
      "Update detail node status to error");
}

// ---------------------------------------------------------------------------
// The handle.

TransDetailTable::TransDetailTable() = default;

// Making a handle already registers the path, and so takes the removal marks off other tables
// there, even before create() opens anything.
TransDetailTable::TransDetailTable(UserContext* context, const std::wstring& path)
    : impl_(std::make_shared<Impl>(context, path)) {}

TransDetailTable::~TransDetailTable() = default;

// For the methods that return int. Those that return bool are written out, because RC_NO_MEMORY is
// not zero and would turn into true.
#define DETAIL_FORWARD(call) return impl_ ? impl_->call : RC_NO_MEMORY

int TransDetailTable::create(const std::shared_ptr<st_AsyncTransRootNode>& rootNode) {
  DETAIL_FORWARD(create(rootNode));
}
int TransDetailTable::remove() { DETAIL_FORWARD(remove()); }
void TransDetailTable::removeWhenReleased() {
  if (impl_) impl_->removeWhenReleased();
}
int TransDetailTable::getTopNodes(DetailList& out, int64_t sizeLimit, int count) {
  DETAIL_FORWARD(getTopNodes(out, sizeLimit, count));
}
int TransDetailTable::getTopScanNode(DetailPtr& out) { DETAIL_FORWARD(getTopScanNode(out)); }
int TransDetailTable::getNode(const std::wstring& source, DetailPtr& out) { DETAIL_FORWARD(getNode(source, out)); }
int TransDetailTable::getNodes(DetailList& out, TaskPage* page) { DETAIL_FORWARD(getNodes(out, page)); }
int TransDetailTable::getFileNodes(DetailList& out) { DETAIL_FORWARD(getFileNodes(out)); }
int TransDetailTable::getScanNodesCount() { DETAIL_FORWARD(getScanNodesCount()); }
int TransDetailTable::getNodesCount(int statusMask) { DETAIL_FORWARD(getNodesCount(statusMask)); }
bool TransDetailTable::isError() { return impl_ ? impl_->isError() : false; }
// Without a table the answer is the one that Impl gives when no failed row has a telling code.
int TransDetailTable::failedRowsCode() { return impl_ ? impl_->failedRowsCode() : RC_FAILED; }
int TransDetailTable::addNode(const DetailPtr& node) { DETAIL_FORWARD(addNode(node)); }
int TransDetailTable::addNodes(const DetailList& nodes) { DETAIL_FORWARD(addNodes(nodes)); }
int TransDetailTable::deleteNode(const std::wstring& source) { DETAIL_FORWARD(deleteNode(source)); }
int TransDetailTable::deleteNodes(const std::list<std::wstring>& sources) { DETAIL_FORWARD(deleteNodes(sources)); }
int TransDetailTable::deleteFailedNode(const std::wstring& source) { DETAIL_FORWARD(deleteFailedNode(source)); }
int TransDetailTable::updateStatus(const std::wstring& source, int status) {
  DETAIL_FORWARD(updateStatus(source, status));
}
int TransDetailTable::updateStatus(int statusMask) { DETAIL_FORWARD(updateStatus(statusMask)); }
int TransDetailTable::removeStatusEx(const std::wstring& source) { DETAIL_FORWARD(removeStatusEx(source)); }
int TransDetailTable::updateStatusAndErrorCode(const std::wstring& source, int status, int errorCode) {
  DETAIL_FORWARD(updateStatusAndErrorCode(source, status, errorCode));
}
int TransDetailTable::updateSize(const std::wstring& source, int64_t sizeDelta) {
  DETAIL_FORWARD(updateSize(source, sizeDelta));
}
int TransDetailTable::setSize(const std::wstring& source, int64_t size) { DETAIL_FORWARD(setSize(source, size)); }
// Only 1 means released here: without a table the result is RC_NO_MEMORY, which a test for "not 0"
// would mistake for a release.
int TransDetailTable::releaseAnnounced(const std::wstring& source, int64_t size) {
  DETAIL_FORWARD(releaseAnnounced(source, size));
}
bool TransDetailTable::restoreRunningTask() { return impl_ ? impl_->restoreRunningTask() : false; }
int TransDetailTable::checkAndAddNodes(const DetailList& nodes) { DETAIL_FORWARD(checkAndAddNodes(nodes)); }
int TransDetailTable::getRepeatedNodes(DetailList& out, const DetailList& nodes) {
  DETAIL_FORWARD(getRepeatedNodes(out, nodes));
}
int TransDetailTable::listFilesByStatusEx(const std::wstring& parent, TaskPage* page, DetailList& out) {
  DETAIL_FORWARD(listFilesByStatusEx(parent, page, out));
}
int TransDetailTable::setNextVirtualParent(const DetailPtr& current) { DETAIL_FORWARD(setNextVirtualParent(current)); }
int TransDetailTable::checkAndDeleteNode(const DetailPtr& current) { DETAIL_FORWARD(checkAndDeleteNode(current)); }
bool TransDetailTable::restoreVirtualParent() { return impl_ ? impl_->restoreVirtualParent() : false; }
int TransDetailTable::updateParent(const std::wstring& oldParent, const std::wstring& newParent) {
  DETAIL_FORWARD(updateParent(oldParent, newParent));
}
int TransDetailTable::updateStatusForBatchUpload(const std::wstring& parent) {
  DETAIL_FORWARD(updateStatusForBatchUpload(parent));
}
int TransDetailTable::updateParentAndStatus(const std::wstring& oldParent, const std::wstring& newParent) {
  DETAIL_FORWARD(updateParentAndStatus(oldParent, newParent));
}
int TransDetailTable::batchUpdateStatus(const std::list<std::wstring>& sources) {
  DETAIL_FORWARD(batchUpdateStatus(sources));
}
int TransDetailTable::batchUpdateParentAndErrorCode(const std::list<std::wstring>& sources,
                                                    const std::wstring& parent) {
  DETAIL_FORWARD(batchUpdateParentAndErrorCode(sources, parent));
}

#undef DETAIL_FORWARD
