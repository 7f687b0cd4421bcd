#include "foundation/SqlBoundary.h"

#include <new>

#include "foundation/CppSQLite3.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"

namespace sqlboundary {

namespace {

enum class Handled { Wrapper, NoMemory, Other };

// The kind of the exception being handled, found by rethrowing it; `wrapper`
// points at the wrapper's exception, which lives as long as the caller's
// handler. The table files catch only the wrapper's exception, so Other and
// NoMemory come from callers that chose to hand on something else: the
// system's line for those names no type, and one classification holds the
// one handler for everything.
Handled handled(const CppSQLite3Exception*& wrapper) {
  try {
    throw;
  } catch (const CppSQLite3Exception& e) {
    wrapper = &e;
    return Handled::Wrapper;
  } catch (const std::bad_alloc&) {
    return Handled::NoMemory;
  } catch (...) {
    return Handled::Other;
  }
}

}  // namespace

void logFailure(const std::string& function, int line, const char* category) {
  const CppSQLite3Exception* wrapper = nullptr;
  if (handled(wrapper) == Handled::Wrapper) {
    CLogAssist::WriteLog(function, line, category, LEVEL_ERROR, RC_SQLITE_ERROR,
                         "SQLite DML ErrorCode: %d ErrorMessage: %s ", wrapper->errorCode(), wrapper->errorMessage());
  } else {
    CLogAssist::WriteLog(function, line, category, LEVEL_ERROR, RC_SQLITE_ERROR,
                         "the InsertSingle function occur unknown exception");
  }
}

bool handlingNoMemory() {
  const CppSQLite3Exception* wrapper = nullptr;
  return handled(wrapper) == Handled::NoMemory;
}

}  // namespace sqlboundary
