// Shared by the source files of the per-volume database: the category of its
// failure lines and the failure clauses of its operations.
#pragma once

#include "extensions/backup/BackupSql.h"
#include "foundation/ResultCodes.h"

// Failure lines go to this category, without the drive suffix.
constexpr char kLocalDbCategory[] = "BackupAllLocalDb";

#define LD_FUNCTION(name) "BackupAllLocalDbImpl::" name

// The failure clauses of an operation without a transaction: the failure is
// logged and `failure` returned (the mutex guard releases on the way out).
#define LD_CATCH(name, failure)                                                  \
  catch (const CppSQLite3Exception& e) {                                         \
    backupsql::logSqliteError(LD_FUNCTION(name), __LINE__, kLocalDbCategory, e); \
    return failure;                                                              \
  }                                                                              \
  catch (...) {                                                                  \
    backupsql::logUnknownError(LD_FUNCTION(name), __LINE__, kLocalDbCategory);   \
    return failure;                                                              \
  }

// The same for an operation that opened a transaction: it is rolled back.
#define LD_CATCH_TX(name, failure)                                               \
  catch (const CppSQLite3Exception& e) {                                         \
    db_.rollbackTransaction();                                                   \
    backupsql::logSqliteError(LD_FUNCTION(name), __LINE__, kLocalDbCategory, e); \
    return failure;                                                              \
  }                                                                              \
  catch (...) {                                                                  \
    db_.rollbackTransaction();                                                   \
    backupsql::logUnknownError(LD_FUNCTION(name), __LINE__, kLocalDbCategory);   \
    return failure;                                                              \
  }

#define LD_CATCH_VOID(name)                                                      \
  catch (const CppSQLite3Exception& e) {                                         \
    backupsql::logSqliteError(LD_FUNCTION(name), __LINE__, kLocalDbCategory, e); \
  }                                                                              \
  catch (...) {                                                                  \
    backupsql::logUnknownError(LD_FUNCTION(name), __LINE__, kLocalDbCategory);   \
  }
