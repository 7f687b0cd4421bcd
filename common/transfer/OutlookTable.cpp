#include "common/transfer/OutlookTable.h"

#include <functional>

#include "common/transfer/TransTableSql.h"
#include "foundation/CppSQLite3.h"
#include "foundation/DatabaseRecovery.h"
#include "foundation/ThreadAnnotations.h"

using transtables::SqlArgs;

namespace {

const char kLogCategory[] = "OutlookTable";
const char kScope[] = "OutlookTable::Impl";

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
  ~Impl() { transtables::closeQuietly({kLogCategory, kScope, "~Impl", __LINE__}, db_); }

  int create();
  int updateShareLink(const std::wstring& groupId, const std::wstring& shareLink);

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
  return run([&]() REQUIRES(mutex_) {
    dbrecovery::openDatabase(db_, path_, {"tb_outlook"}, "share links of outlook attachments");
    if (db_.execScalar(kTableCount) > 0) {
      return RC_OK;
    }
    db_.execDML(kCreateTable);
    return RC_OK;
  });
}

// Writes the link into the group's row; 0 also when no row matched.
int OutlookTable::Impl::updateShareLink(const std::wstring& groupId, const std::wstring& shareLink) {
  return write(kUpdateShareLink, {shareLink, groupId});
}

int OutlookTable::Impl::run(const std::function<int()>& body, const char* operation, int line) {
  locking::MutexLock lock(mutex_);
  return transtables::runOperation({kLogCategory, kScope, operation, line}, body);
}

int OutlookTable::Impl::write(const std::string& sql, const SqlArgs& args, const char* operation, int line) {
  return run(
      [&]() REQUIRES(mutex_) {
        return transtables::executeLogged(db_, {kLogCategory, kScope, operation, line}, sql, args);
      },
      operation, line);
}

OutlookTable::OutlookTable(const std::wstring& path) : impl_(std::make_shared<Impl>(path)) {}

OutlookTable::~OutlookTable() = default;

int OutlookTable::updateShareLink(const std::wstring& groupId, const std::wstring& shareLink) {
  return impl_ ? impl_->updateShareLink(groupId, shareLink) : RC_NO_MEMORY;
}
