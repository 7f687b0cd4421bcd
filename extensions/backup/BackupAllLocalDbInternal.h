// Shared by the source files of the per-volume database: the category of its
// failure lines and the failure results of its operations.
#pragma once

#include <string>

#include "extensions/backup/BackupSql.h"
#include "foundation/ResultCodes.h"
#include "foundation/SqlBoundary.h"
#include "foundation/SqlTransaction.h"

// Failure lines go to this category, without the drive suffix.
constexpr char kLocalDbCategory[] = "BackupAllLocalDb";

#define LD_FUNCTION(name) "BackupAllLocalDbImpl::" name

namespace localdb {

// The result of an operation that failed with the exception being handled,
// for its handler: the failure line under the operation's name, then
// `failure`. A transaction of the operation (SqlTransaction) has rolled back
// and the mutex guard releases on the way out.
template <typename Result>
Result failed(const char* operation, int line, Result failure) {
  return sqlboundary::fail(std::string("BackupAllLocalDbImpl::") + operation, line, kLocalDbCategory, failure);
}

// The failure line alone, for an operation without a result.
inline void logFailure(const char* operation, int line) {
  sqlboundary::logFailure(std::string("BackupAllLocalDbImpl::") + operation, line, kLocalDbCategory);
}

}  // namespace localdb
