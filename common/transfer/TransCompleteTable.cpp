#include "common/transfer/TransCompleteTable.h"

#include <mutex>
#include <new>

#include "common/transfer/TransTableSql.h"
#include "foundation/CppSQLite3.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/Utility.h"
#include "platform/Clock.h"

using transtables::SqlArgs;
using transtables::SqlRows;

namespace {

const char kLogCategory[] = "TransCompleteTable";

const char kTableCount[] = "select count(*) from sqlite_master where type='table' and name='tb_trans_complete'";
const char kCreateTable[] =
    "CREATE TABLE tb_trans_complete (groupId TEXT PRIMARY KEY NOT NULL,source TEXT NOT NULL,parent TEXT NOT "
    "NULL,name TEXT NOT NULL,type INTEGER NOT NULL,fileType INTEGER NOT NULL,userId INTEGER NOT NULL,userType "
    "INTEGER NOT NULL,userName TEXT,size INTEGER DEFAULT 0 NOT NULL,completeTime INTEGER)";
const char kCreateIndex[] = "CREATE INDEX idx_time ON tb_trans_complete(completeTime)";
const char kSelectNode[] =
    "SELECT groupId,source,parent,name,type,fileType,userId,userType,userName,size,completeTime FROM "
    "tb_trans_complete WHERE groupId=?";
const char kSelectNodes[] =
    "SELECT groupId,source,parent,name,type,fileType,userId,userType,userName,size,completeTime FROM "
    "tb_trans_complete WHERE (type&3)<>0 ORDER BY completeTime DESC";
const char kInsertNode[] =
    "INSERT INTO "
    "tb_trans_complete(groupId,source,parent,name,type,fileType,userId,userType,userName,size,completeTime) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?)";
const char kDeleteNode[] = "DELETE FROM tb_trans_complete WHERE groupId=?";
const char kDeleteNodes[] = "DELETE FROM tb_trans_complete WHERE (type&3)<>0";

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
  UserContext* owner_;
  std::wstring path_;
  locking::Mutex mutex_;
  CppSQLite3DB db_ GUARDED_BY(mutex_);
};

TransCompleteTable::Impl::Impl(UserContext* context, const std::wstring& path) : owner_(context), path_(path) {
  (void)owner_;
  db_.setBusyTimeout(60000);
}

TransCompleteTable::Impl::~Impl() {
  try {
    db_.close();
  } catch (const CppSQLite3Exception& e) {
    transtables::logSqliteError(TT_SITE, e);
  } catch (const std::bad_alloc&) {
    transtables::noMemory(TT_SITE);
  }
}

int TransCompleteTable::Impl::create() {
  if (path_.empty()) {
    return RC_INVALID_PARAM;
  }
  locking::MutexLock lock(mutex_);
  try {
    transtables::openTaskDatabase(db_, path_, "tb_trans_complete");
    if (db_.execScalar(kTableCount) <= 0) {
      db_.execDML(kCreateTable);
      db_.execDML(kCreateIndex);
    }
    return RC_OK;
  } catch (const CppSQLite3Exception& e) {
    return transtables::failed(__PRETTY_FUNCTION__, __LINE__, kLogCategory, e);
  } catch (const std::bad_alloc&) {
    return transtables::noMemory(__PRETTY_FUNCTION__, __LINE__, kLogCategory);
  }
}

int TransCompleteTable::Impl::getNode(const std::wstring& groupId, std::shared_ptr<st_AsyncTransCompleteNode>& node) {
  locking::MutexLock lock(mutex_);
  try {
    SqlRows rows(db_, kSelectNode, {groupId});
    if (rows.eof()) {
      return RC_TASK_NOT_FOUND;
    }
    node = readNode(rows);
    return RC_OK;
  } catch (const CppSQLite3Exception& e) {
    return transtables::failed(__PRETTY_FUNCTION__, __LINE__, kLogCategory, e);
  } catch (const std::bad_alloc&) {
    return transtables::noMemory(__PRETTY_FUNCTION__, __LINE__, kLogCategory);
  }
}

int TransCompleteTable::Impl::getNodes(std::list<std::shared_ptr<st_AsyncTransCompleteNode>>& nodes, TaskPage* page) {
  locking::MutexLock lock(mutex_);
  try {
    SqlArgs args;
    const std::string sql = kSelectNodes + transtables::limitClause(page, args);
    SqlRows rows(db_, sql, args);
    if (rows.eof()) {
      return RC_TASK_NOT_FOUND;
    }
    for (; !rows.eof(); rows.next()) {
      nodes.push_back(readNode(rows));
    }
    return RC_OK;
  } catch (const CppSQLite3Exception& e) {
    return transtables::failed(__PRETTY_FUNCTION__, __LINE__, kLogCategory, e);
  } catch (const std::bad_alloc&) {
    return transtables::noMemory(__PRETTY_FUNCTION__, __LINE__, kLogCategory);
  }
}

int TransCompleteTable::Impl::addNode(const std::shared_ptr<st_AsyncTransCompleteNode>& node) {
  if (!node) {
    return RC_INVALID_PARAM;
  }
  locking::MutexLock lock(mutex_);
  try {
    const long long now = platform::fileTimeToUnixSeconds(platform::currentClock().nowFileTime());
    const SqlArgs args = {node->groupId, node->source,   node->parent,   node->name, node->type, node->fileType,
                          node->userId,  node->userType, node->userName, node->size, now};
    const int changed = transtables::execute(db_, kInsertNode, args);
    TT_LOG_MODIFY(changed, kInsertNode, args);
    return RC_OK;
  } catch (const CppSQLite3Exception& e) {
    return transtables::failed(__PRETTY_FUNCTION__, __LINE__, kLogCategory, e);
  } catch (const std::bad_alloc&) {
    return transtables::noMemory(__PRETTY_FUNCTION__, __LINE__, kLogCategory);
  }
}

int TransCompleteTable::Impl::deleteNode(const std::wstring& groupId) {
  locking::MutexLock lock(mutex_);
  try {
    const SqlArgs args = {groupId};
    const int changed = transtables::execute(db_, kDeleteNode, args);
    TT_LOG_MODIFY(changed, kDeleteNode, args);
    return RC_OK;
  } catch (const CppSQLite3Exception& e) {
    return transtables::failed(__PRETTY_FUNCTION__, __LINE__, kLogCategory, e);
  } catch (const std::bad_alloc&) {
    return transtables::noMemory(__PRETTY_FUNCTION__, __LINE__, kLogCategory);
  }
}

int TransCompleteTable::Impl::deleteNodes() {
  locking::MutexLock lock(mutex_);
  try {
    const int changed = transtables::execute(db_, kDeleteNodes);
    TT_LOG_MODIFY(changed, kDeleteNodes, SqlArgs());
    return RC_OK;
  } catch (const CppSQLite3Exception& e) {
    return transtables::failed(__PRETTY_FUNCTION__, __LINE__, kLogCategory, e);
  } catch (const std::bad_alloc&) {
    return transtables::noMemory(__PRETTY_FUNCTION__, __LINE__, kLogCategory);
  }
}

// ---------------------------------------------------------------------------
// The handle.

TransCompleteTable::TransCompleteTable() = default;

TransCompleteTable::TransCompleteTable(UserContext* context, const std::wstring& path)
    : impl_(std::make_shared<Impl>(context, path)) {}

TransCompleteTable::~TransCompleteTable() = default;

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
