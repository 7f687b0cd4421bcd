// Tests of the scoped transaction and of the failure boundary of database
// operations, on real database files: what a guard leaves behind after a
// commit, an early return, an exception, a failed commit and a nested begin;
// which result and which log line each kind of exception becomes.

#include "foundation/SqlTransaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/SqlBoundary.h"
#include "tests/foundation/test_log_support.h"

namespace {

class SqlTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("guard.db");
    db_.open(path_.c_str());
    db_.execDML("create table item (name text primary key);");
  }

  void insert(const std::string& name) {
    CppSQLite3Buffer sql;
    db_.execDML(sql.format("insert into item values (%Q);", name.c_str()));
  }

  // Rows as another connection sees them: only what was committed.
  int committedRows() {
    CppSQLite3DB other;
    other.open(path_.c_str());
    return other.execScalar("select count(*) from item;");
  }

  logtest::TempFolder dir_;
  std::string path_;
  CppSQLite3DB db_;
};

TEST_F(SqlTransactionTest, CommitKeepsTheRows) {
  {
    SqlTransaction transaction(db_);
    EXPECT_FALSE(db_.IsAutoCommitOn());
    insert("a");
    insert("b");
    EXPECT_EQ(0, committedRows());
    transaction.commit();
    EXPECT_TRUE(transaction.committed());
  }
  EXPECT_TRUE(db_.IsAutoCommitOn());
  EXPECT_EQ(2, committedRows());
}

// Every way out of the scope before commit() undoes the statements of the
// transaction, and the connection is usable again afterwards.
TEST_F(SqlTransactionTest, LeavingWithoutCommitRollsBack) {
  insert("before");
  auto earlyReturn = [&] {
    SqlTransaction transaction(db_);
    insert("a");
    if (db_.execScalar("select count(*) from item;") > 0) return;
    transaction.commit();
  };
  auto wrapperThrows = [&] {
    SqlTransaction transaction(db_);
    insert("a");
    insert("before");  // duplicate key
    transaction.commit();
  };
  auto otherThrows = [&] {
    SqlTransaction transaction(db_);
    insert("a");
    throw std::runtime_error("not a database failure");
  };
  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {{"early return", earlyReturn}, {"wrapper exception", wrapperThrows}, {"other exception", otherThrows}};
  for (const Case& c : cases) {
    try {
      c.run();
    } catch (...) {
    }
    EXPECT_TRUE(db_.IsAutoCommitOn()) << c.name;
    EXPECT_EQ(1, db_.execScalar("select count(*) from item;")) << c.name;
    EXPECT_EQ(1, committedRows()) << c.name;
  }
}

// A commit that SQLite refuses leaves the transaction open; the guard then
// rolls it back instead of leaving the connection inside it.
TEST_F(SqlTransactionTest, FailedCommitRollsBack) {
  db_.execDML("pragma foreign_keys=ON;");
  db_.execDML("create table child (name text references item(name) deferrable initially deferred);");
  {
    SqlTransaction transaction(db_);
    db_.execDML("insert into child values ('orphan');");
    EXPECT_THROW(transaction.commit(), CppSQLite3Exception);
    EXPECT_FALSE(transaction.committed());
    EXPECT_FALSE(db_.IsAutoCommitOn());
  }
  EXPECT_TRUE(db_.IsAutoCommitOn());
  EXPECT_EQ(0, db_.execScalar("select count(*) from child;"));
}

// SQLite has no nested BEGIN: a second guard on the same connection fails to
// begin, rolls nothing back, and the outer transaction goes on.
TEST_F(SqlTransactionTest, NestedGuardIsRejectedAndLeavesTheOuterOne) {
  {
    SqlTransaction outer(db_);
    insert("outer");
    EXPECT_THROW(SqlTransaction inner(db_), CppSQLite3Exception);
    EXPECT_FALSE(db_.IsAutoCommitOn());
    insert("after");
    outer.commit();
  }
  EXPECT_EQ(2, committedRows());
}

TEST_F(SqlTransactionTest, BeginOnAClosedConnectionThrows) {
  db_.close();
  EXPECT_THROW(SqlTransaction transaction(db_), CppSQLite3Exception);
}

// The boundary: what a handler returns and logs for each kind of exception.
class SqlBoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logtest::writeFile(dir_.file("log4cpp.conf"), logtest::logConfig("DEBUG"));
    ASSERT_EQ(0, CLogAssist::InitFileLog(dir_.file("log4cpp.conf"), dir_.file("table.log")));
  }
  void TearDown() override { CLogAssist::UnInitFileLog(); }

  // The records after the start banner (seven lines).
  std::vector<std::string> records() {
    std::vector<std::string> lines = logtest::readLines(dir_.file("table.log"));
    if (lines.size() >= 7) lines.erase(lines.begin(), lines.begin() + 7);
    return lines;
  }

  logtest::TempFolder dir_;
};

TEST_F(SqlBoundaryTest, EachExceptionBecomesItsResultAndLine) {
  const std::string sqliteLine = "SQLite DML ErrorCode: 19 ErrorMessage: SQLITE_CONSTRAINT[19]: duplicate ";
  const std::string unknownLine = "the InsertSingle function occur unknown exception";
  struct Case {
    const char* name;
    std::function<void()> thrower;
    bool withNoMemory;
    int result;
    std::string line;  // empty: no line
  } cases[] = {
      {"wrapper", [] { throw CppSQLite3Exception(19, "duplicate", false); }, true, -9300, sqliteLine},
      {"std::exception", [] { throw std::runtime_error("x"); }, true, -9300, unknownLine},
      {"anything", [] { throw 7; }, false, -9300, unknownLine},
      {"no memory", [] { throw std::bad_alloc(); }, true, -9201, ""},
      {"no memory, no own result", [] { throw std::bad_alloc(); }, false, -9300, unknownLine},
  };
  for (const Case& c : cases) {
    const size_t before = records().size();
    int result = 0;
    try {
      c.thrower();
    } catch (...) {
      result = c.withNoMemory ? sqlboundary::fail("Table::op", 42, "Table", -9300, -9201)
                              : sqlboundary::fail("Table::op", 42, "Table", -9300);
    }
    EXPECT_EQ(c.result, result) << c.name;
    const std::vector<std::string> lines = records();
    if (c.line.empty()) {
      EXPECT_EQ(before, lines.size()) << c.name;
      continue;
    }
    ASSERT_EQ(before + 1, lines.size()) << c.name;
    const std::string& line = lines.back();
    EXPECT_NE(std::string::npos, line.find("[       Table] [  ERROR] [Table::op,42]: ")) << line;
    const std::string tail = c.line + "[-9300]";  // the message and the record's code
    EXPECT_EQ(tail, line.substr(line.size() - std::min(line.size(), tail.size()))) << line;
  }
}

}  // namespace
