#include "common/transfer/OutlookTable.h"

#include <mutex>
#include <new>

#include "common/transfer/TransTableSql.h"
#include "foundation/CppSQLite3.h"
#include "foundation/DatabaseRecovery.h"
#include "foundation/ThreadAnnotations.h"

using transtables::SqlArgs;

namespace {

const char kLogCategory[] = "OutlookTable";

const char kTableCount[] = "select count(*) from sqlite_master where type='table' and name='tb_outlook'";
const char kCreateTable[] =
    "CREATE TABLE tb_outlook (emailId TEXT NOT NULL ,groupId TEXT PRIMARY KEY NOT NULL ,localpath TEXT NOT NULL "
    ",shareLink TEXT DEFAULT '')";
const char kUpdateShareLink[] = "UPDATE tb_outlook SET shareLink=? WHERE groupId=?";

}  // namespace

// Any thread of the engine or of the RPC services reads and writes the table,
// one statement or transaction at a time under mutex_.
class OutlookTable::Impl {
 public:
  explicit Impl(const std::wstring& path) : path_(path) {
    db_.setBusyTimeout(60000);
    create();
  }
  ~Impl() {
    try {
      db_.close();
    } catch (const CppSQLite3Exception& e) {
      transtables::logSqliteError(TT_SITE, e);
    } catch (const std::bad_alloc&) {
      transtables::noMemory(TT_SITE);
    }
  }

  int create();
  int updateShareLink(const std::wstring& groupId, const std::wstring& shareLink);

 private:
  std::wstring path_;
  locking::Mutex mutex_;
  CppSQLite3DB db_ GUARDED_BY(mutex_);
};

// Opens the database and creates the table when it has none (an existing
// table of any layout is kept). 0, -1000 for an empty path, -9300 on failure.
int OutlookTable::Impl::create() {
  if (path_.empty()) {
    return RC_INVALID_PARAM;
  }
  locking::MutexLock lock(mutex_);
  try {
    dbrecovery::openDatabase(db_, path_, {"tb_outlook"}, "share links of outlook attachments");
    if (db_.execScalar(kTableCount) > 0) {
      return RC_OK;
    }
    db_.execDML(kCreateTable);
    return RC_OK;
  } catch (const CppSQLite3Exception& e) {
    return transtables::failed(__PRETTY_FUNCTION__, __LINE__, kLogCategory, e);
  } catch (const std::bad_alloc&) {
    return transtables::noMemory(__PRETTY_FUNCTION__, __LINE__, kLogCategory);
  }
}

// Writes the link into the group's row; 0 also when no row matched.
int OutlookTable::Impl::updateShareLink(const std::wstring& groupId, const std::wstring& shareLink) {
  locking::MutexLock lock(mutex_);
  try {
    const SqlArgs args = {shareLink, groupId};
    const int changed = transtables::execute(db_, kUpdateShareLink, args);
    TT_LOG_MODIFY(changed, kUpdateShareLink, args);
    return RC_OK;
  } catch (const CppSQLite3Exception& e) {
    return transtables::failed(__PRETTY_FUNCTION__, __LINE__, kLogCategory, e);
  } catch (const std::bad_alloc&) {
    return transtables::noMemory(__PRETTY_FUNCTION__, __LINE__, kLogCategory);
  }
}

OutlookTable::OutlookTable(const std::wstring& path) : impl_(std::make_shared<Impl>(path)) {}

OutlookTable::~OutlookTable() = default;

int OutlookTable::updateShareLink(const std::wstring& groupId, const std::wstring& shareLink) {
  return impl_ ? impl_->updateShareLink(groupId, shareLink) : RC_NO_MEMORY;
}
