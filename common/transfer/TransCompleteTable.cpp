/*
 * Keeps finished transfer groups in a SQLite table and gives them back singly or as a paged list.
 * The public handle forwards each call to a shared Impl, which owns the connection and the mutex.
 * Database work goes through run(), which locks, runs a body and turns an exception into a result
 * code; write() and readInto() wrap it for a changing statement and for a query. create() has to
 * succeed before the other operations, since it alone opens the database.
 */
#include "common/transfer/TransCompleteTable.h"

#include <functional>

#include "common/transfer/TransTableSql.h"
#include "foundation/CppSQLite3.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/Utility.h"
#include "platform/Clock.h"

using transtables::SqlArgs;
using transtables::SqlRows;

namespace {

const char kLogCategory[] = "TransCompleteTable";
const char kScope[] = "TransCompleteTable::Impl";

const char kTableCount[] = "select count(*) from sqlite_master where type='table' and name='tb_trans_complete'";
const char kCreateTable[] =
    "CREATE TABLE tb_trans_complete (groupId TEXT PRIMARY KEY NOT NULL,source TEXT NOT NULL,parent TEXT NOT "
    "NULL,name TEXT NOT NULL,type INTEGER NOT NULL,fileType INTEGER NOT NULL,userId INTEGER NOT NULL,userType "
    "INTEGER NOT NULL,userName TEXT,size INTEGER DEFAULT 0 NOT NULL,completeTime INTEGER)";
const char kCreateIndex[] = "CREATE INDEX idx_time ON tb_trans_complete(completeTime)";
// readNode reads these columns by position, so their order here, in kSelectNodes and in readNode
// has to change together.
const char kSelectNode[] =
    "SELECT groupId,source,parent,name,type,fileType,userId,userType,userName,size,completeTime FROM "
    "tb_trans_complete WHERE groupId=?";
// A row is listed when bit 1 or 2 of its type is set: type 2 gives 2&3=2 and shows, type 4 gives 0
// and stays out. The text ends with the ORDER BY so that getNodes can append the limit clause.
const char kSelectNodes[] =
    "SELECT groupId,source,parent,name,type,fileType,userId,userType,userName,size,completeTime FROM "
    "tb_trans_complete WHERE (type&3)<>0 ORDER BY completeTime DESC";
// A plain INSERT: a groupId already stored breaks the primary key and fails instead of overwriting
// the earlier completion.
const char kInsertNode[] =
    "INSERT INTO "
    "tb_trans_complete(groupId,source,parent,name,type,fileType,userId,userType,userName,size,completeTime) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?)";
const char kDeleteNode[] = "DELETE FROM tb_trans_complete WHERE groupId=?";
// Uses the same type mask as kSelectNodes, so clearing removes just the rows that the list can
// show.
const char kDeleteNodes[] = "DELETE FROM tb_trans_complete WHERE (type&3)<>0";

using CompletePtr = std::shared_ptr<st_AsyncTransCompleteNode>;
using CompleteList = std::list<CompletePtr>;

// A new record from the current row of a query of the columns above.
std::shared_ptr<st_AsyncTransCompleteNode> readNode(SqlRows& rows) {
  auto node = std::make_shared<st_AsyncTransCompleteNode>();
  node->groupId = rows.text(0);
  node->source = rows.text(1);
  node->parent = rows.text(2);
  node->name = rows.text(3);
  node->type = rows.integer(4);
  node->fileType = rows.integer(5);
  node->userId = rows.integer64(6);
  node->userType = rows.integer(7);
  node->userName = rows.text(8);
  node->size = rows.integer64(9);
  node->completeTime = rows.integer64(10);
  return node;
}

}  // namespace

// Any thread of the engine or of the RPC services reads and writes the table,
// one statement or transaction at a time under mutex_.
class TransCompleteTable::Impl {
 public:
  Impl(UserContext* context, const std::wstring& path);
  ~Impl();

  int create();
  int getNode(const std::wstring& groupId, std::shared_ptr<st_AsyncTransCompleteNode>& node);
  int getNodes(std::list<std::shared_ptr<st_AsyncTransCompleteNode>>& nodes, TaskPage* page);
  int addNode(const std::shared_ptr<st_AsyncTransCompleteNode>& node);
  int deleteNode(const std::wstring& groupId);
  int deleteNodes();

 private:
  // The boundary of every operation: takes mutex_, runs `body` and returns
  // what it returns; an exception becomes the result that
  // transtables::runOperation gives, logged under the calling operation's
  // name and line.
  int run(const std::function<int()>& body, const char* operation = __builtin_FUNCTION(), int line = __builtin_LINE())
      EXCLUDES(mutex_);

  // Runs one changing statement and logs it; 0, also when no row matched.
  int write(const std::string& sql, const SqlArgs& args, const char* operation = __builtin_FUNCTION(),
            int line = __builtin_LINE()) EXCLUDES(mutex_);

  // Appends a record of each row of the query to `out` (the first row's to
  // `out` for a single record): 0, or -9301 when there is no row.
  int readInto(const std::string& sql, const SqlArgs& args, CompleteList& out,
               const char* operation = __builtin_FUNCTION(), int line = __builtin_LINE()) EXCLUDES(mutex_);
  int readInto(const std::string& sql, const SqlArgs& args, CompletePtr& out,
               const char* operation = __builtin_FUNCTION(), int line = __builtin_LINE()) EXCLUDES(mutex_);

  UserContext* owner_;
  std::wstring path_;
  locking::Mutex mutex_;
  CppSQLite3DB db_ GUARDED_BY(mutex_);
};

TransCompleteTable::Impl::Impl(UserContext* context, const std::wstring& path) : owner_(context), path_(path) {
  (void)owner_;
  // Wait up to 60 seconds for a lock that another connection holds before a statement fails as
  // busy.
  db_.setBusyTimeout(60000);
}

// Copied handles share the Impl, so the connection closes only when the last of them is gone.
TransCompleteTable::Impl::~Impl() { transtables::closeQuietly({kLogCategory, kScope, "~Impl", __LINE__}, db_); }

int TransCompleteTable::Impl::run(const std::function<int()>& body, const char* operation, int line) {
  // Held for the whole body. A body must therefore use db_ directly and not call write(),
  // readInto() or another operation, which would take mutex_ again.
  locking::MutexLock lock(mutex_);
  return transtables::runOperation({kLogCategory, kScope, operation, line}, body);
}

// The two default arguments are evaluated where write() is called, so they hold the operation's
// own name and line. Passing them on to run() keeps a failure logged under that operation and not
// under the helper.
int TransCompleteTable::Impl::write(const std::string& sql, const SqlArgs& args, const char* operation, int line) {
  return run(
      [&]() REQUIRES(mutex_) {
        return transtables::executeLogged(db_, {kLogCategory, kScope, operation, line}, sql, args);
      },
      operation, line);
}

int TransCompleteTable::Impl::readInto(const std::string& sql, const SqlArgs& args, CompleteList& out,
                                       const char* operation, int line) {
  return run(
      [&]() REQUIRES(mutex_) {
        SqlRows rows(db_, sql, args);
        // An empty result is told apart before the loop, so `out` is untouched then; otherwise the
        // rows go behind whatever the list already holds.
        if (rows.eof()) {
          return RC_TASK_NOT_FOUND;
        }
        for (; !rows.eof(); rows.next()) {
          out.push_back(readNode(rows));
        }
        return RC_OK;
      },
      operation, line);
}

int TransCompleteTable::Impl::readInto(const std::string& sql, const SqlArgs& args, CompletePtr& out,
                                       const char* operation, int line) {
  return run(
      [&]() REQUIRES(mutex_) {
        SqlRows rows(db_, sql, args);
        if (rows.eof()) {
          return RC_TASK_NOT_FOUND;
        }
        // The caller's pointer is replaced only once a row was found. getNode, which uses this
        // overload, matches by primary key, so no second row is left unread.
        out = readNode(rows);
        return RC_OK;
      },
      operation, line);
}

int TransCompleteTable::Impl::create() {
  if (path_.empty()) {
    return RC_INVALID_PARAM;
  }
  return run([&]() REQUIRES(mutex_) {
    transtables::openTaskDatabase(db_, path_, "tb_trans_complete");
    // The count is 0 on a fresh file and 1 once the table is there. The index is made only
    // together with the table, so a later start runs neither statement.
    if (db_.execScalar(kTableCount) <= 0) {
      db_.execDML(kCreateTable);
      db_.execDML(kCreateIndex);
    }
    return RC_OK;
  });
}

int TransCompleteTable::Impl::getNode(const std::wstring& groupId, std::shared_ptr<st_AsyncTransCompleteNode>& node) {
  return readInto(kSelectNode, {groupId}, node);
}

int TransCompleteTable::Impl::getNodes(std::list<std::shared_ptr<st_AsyncTransCompleteNode>>& nodes, TaskPage* page) {
  SqlArgs args;
  // limitClause gets `args` for the values of its own placeholders; kSelectNodes has none, so
  // nothing else is bound.
  const std::string sql = kSelectNodes + transtables::limitClause(page, args);
  return readInto(sql, args, nodes);
}

int TransCompleteTable::Impl::addNode(const std::shared_ptr<st_AsyncTransCompleteNode>& node) {
  if (!node) {
    return RC_INVALID_PARAM;
  }
  // The completion time is taken here in Unix seconds. node->completeTime is neither used nor
  // updated, so a caller that needs the stored time has to read the row back.
  const long long now = platform::fileTimeToUnixSeconds(platform::currentClock().nowFileTime());
  return write(kInsertNode, {node->groupId, node->source, node->parent, node->name, node->type, node->fileType,
                             node->userId, node->userType, node->userName, node->size, now});
}

int TransCompleteTable::Impl::deleteNode(const std::wstring& groupId) { return write(kDeleteNode, {groupId}); }

int TransCompleteTable::Impl::deleteNodes() { return write(kDeleteNodes, SqlArgs()); }

// ---------------------------------------------------------------------------
// The handle.

TransCompleteTable::TransCompleteTable() = default;

// Nothing is opened yet; that waits for create().
TransCompleteTable::TransCompleteTable(UserContext* context, const std::wstring& path)
    : impl_(std::make_shared<Impl>(context, path)) {}

TransCompleteTable::~TransCompleteTable() = default;

// Without an Impl, as after the default constructor, each forwarder answers RC_NO_MEMORY and
// touches nothing.
int TransCompleteTable::create() { return impl_ ? impl_->create() : RC_NO_MEMORY; }

int TransCompleteTable::getNode(const std::wstring& groupId, std::shared_ptr<st_AsyncTransCompleteNode>& node) {
  return impl_ ? impl_->getNode(groupId, node) : RC_NO_MEMORY;
}

int TransCompleteTable::getNodes(std::list<std::shared_ptr<st_AsyncTransCompleteNode>>& nodes, TaskPage* page) {
  return impl_ ? impl_->getNodes(nodes, page) : RC_NO_MEMORY;
}

int TransCompleteTable::addNode(const std::shared_ptr<st_AsyncTransCompleteNode>& node) {
  return impl_ ? impl_->addNode(node) : RC_NO_MEMORY;
}

int TransCompleteTable::deleteNode(const std::wstring& groupId) {
  return impl_ ? impl_->deleteNode(groupId) : RC_NO_MEMORY;
}

int TransCompleteTable::deleteNodes() { return impl_ ? impl_->deleteNodes() : RC_NO_MEMORY; }
