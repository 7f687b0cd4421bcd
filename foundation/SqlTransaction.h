// A scoped transaction on one connection of the SQLite wrapper.
#pragma once

#include "foundation/CppSQLite3.h"

// Begins a transaction on `db` when constructed and rolls it back when
// destroyed, unless commit() succeeded first: an early return or an exception
// between the two leaves the database as it was. A failed begin throws from
// the constructor, so no guard exists and nothing is rolled back; this is also
// what a nested guard on the same connection gets (SQLite has no nested
// BEGIN), and the outer transaction stays open and untouched.
//
// Declare the guard after the lock that serialises the connection, so that
// the rollback runs before the lock is released.
class SqlTransaction {
 public:
  // Throws CppSQLite3Exception when the transaction cannot begin.
  explicit SqlTransaction(CppSQLite3DB& db);
  // Rolls back unless committed; never throws.
  ~SqlTransaction();

  SqlTransaction(const SqlTransaction&) = delete;
  SqlTransaction& operator=(const SqlTransaction&) = delete;

  // Commits the transaction. Throws CppSQLite3Exception when the commit
  // fails; the transaction then stays open and the destructor rolls it back.
  void commit();

  // True once commit() succeeded.
  bool committed() const { return committed_; }

 private:
  CppSQLite3DB& db_;
  bool committed_ = false;
};
