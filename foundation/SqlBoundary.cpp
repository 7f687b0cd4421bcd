#include "foundation/SqlBoundary.h"

#include <new>

#include "foundation/CppSQLite3.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"

namespace sqlboundary {

void logFailure(const std::string& function, int line, const char* category) {
  try {
    throw;
  } catch (const CppSQLite3Exception& e) {
    CLogAssist::WriteLog(function, line, category, LEVEL_ERROR, RC_SQLITE_ERROR,
                         "SQLite DML ErrorCode: %d ErrorMessage: %s ", e.errorCode(), e.errorMessage());
  } catch (...) {
    CLogAssist::WriteLog(function, line, category, LEVEL_ERROR, RC_SQLITE_ERROR,
                         "the InsertSingle function occur unknown exception");
  }
}

bool handlingNoMemory() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace sqlboundary
