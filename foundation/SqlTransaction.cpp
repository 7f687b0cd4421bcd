#include "foundation/SqlTransaction.h"

SqlTransaction::SqlTransaction(CppSQLite3DB& db) : db_(db) { db_.beginTransaction(); }

SqlTransaction::~SqlTransaction() {
  if (!committed_) {
    // Gives 1 instead of throwing when there is nothing to roll back (SQLite
    // already ended the transaction after an error) or the rollback fails.
    db_.rollbackTransaction();
  }
}

void SqlTransaction::commit() {
  db_.commitTransaction();
  committed_ = true;
}
