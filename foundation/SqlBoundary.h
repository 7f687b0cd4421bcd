// Where a database operation's exception becomes its result. Included by the
// table source files only.
//
// An operation runs its statements in a try block and ends it with a handler
// of the wrapper's exception; anything else (a logic error, bad_alloc) passes
// on to the thread's boundary, which logs it as what it is:
//
//   try {
//     SqlTransaction transaction(db_);
//     ...
//     transaction.commit();
//     return RC_OK;
//   } catch (const CppSQLite3Exception&) {
//     return sqlboundary::fail(name, __LINE__, kLogCategory, RC_SQLITE_ERROR);
//   }
//
// A connection's boundary helpers hold that try block once for all its
// operations (sqlboundary::run below).
//
// The handler's call writes the one failure line of what was thrown (the
// wrapper's line; the unknown-exception line for anything else a handler
// hands it) and returns the operation's failure result. Any transaction guard
// in the try block has rolled back by then.
#pragma once

#include <functional>
#include <string>

#include "foundation/CppSQLite3.h"

namespace sqlboundary {

// Writes the failure line of the exception being handled, at level 300 with
// code -9300 under `function`, `line` and `category`: "SQLite DML ErrorCode:
// %d ErrorMessage: %s " for the wrapper's exception, "the InsertSingle
// function occur unknown exception" for anything else. Call it only from
// inside a catch handler.
void logFailure(const std::string& function, int line, const char* category);

// True when the exception being handled is std::bad_alloc. Call it only from
// inside a catch handler.
bool handlingNoMemory();

// Logs the exception being handled (logFailure) and returns `failure`. Call it
// only from inside a catch handler.
template <typename Result>
Result fail(const std::string& function, int line, const char* category, Result failure) {
  logFailure(function, line, category);
  return failure;
}

// The same, except that an allocation failure returns `noMemory` and writes
// no line.
template <typename Result>
Result fail(const std::string& function, int line, const char* category, Result failure, Result noMemory) {
  if (handlingNoMemory()) {
    return noMemory;
  }
  return fail(function, line, category, failure);
}

// The boundary of one database operation, for a connection's helpers (the
// one place of its lock): runs `body` and returns what it returns; the
// wrapper's exception is logged under "<scope>::<operation>" (logFailure) and
// gives `failure`. Anything else passes on.
//
// The body is a std::function, so that a lambda may carry the lock it needs
// (REQUIRES) for the thread-safety analysis; its result type is the
// failure's (not deduced from the body).
template <typename Result>
struct BodyOf {
  using type = std::function<Result()>;
};
template <typename Result>
using Body = typename BodyOf<Result>::type;

template <typename Result>
Result run(const char* scope, const char* operation, int line, const char* category, Result failure,
           const Body<Result>& body) {
  try {
    return body();
  } catch (const CppSQLite3Exception&) {
    return fail(std::string(scope) + "::" + operation, line, category, failure);
  }
}

// Runs `body`; false, with no line written, when it threw the wrapper's
// exception: for a statement whose failure is an answer (a column that is
// not there yet) or is of no consequence (a reset after a failed read).
inline bool runsThrough(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const CppSQLite3Exception&) {
    return false;
  }
}

}  // namespace sqlboundary
