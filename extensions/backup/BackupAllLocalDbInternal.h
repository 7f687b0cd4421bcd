// Shared by the source files of the per-volume database: the category of its
// failure lines and the boundary of its operations.
#pragma once

#include <string>

#include "extensions/backup/BackupAllLocalDbImpl.h"
#include "extensions/backup/BackupSql.h"
#include "foundation/ResultCodes.h"
#include "foundation/SqlBoundary.h"
#include "foundation/SqlTransaction.h"

// Failure lines go to this category, without the drive suffix.
constexpr char kLocalDbCategory[] = "BackupAllLocalDb";

#define LD_FUNCTION(name) "BackupAllLocalDbImpl::" name

template <typename Result>
Result BackupAllLocalDbImpl::runOr(Result failure, const sqlboundary::Body<Result>& body, const char* operation,
                                   int line) {
  locking::MutexLock guard(mutex_);
  return sqlboundary::run("BackupAllLocalDbImpl", operation, line, kLocalDbCategory, failure, body);
}
