// Tests of the SQLite wrapper on real database files in a temporary folder:
// errors and their messages, queries, tables, statements, collations,
// transactions, busy time-out and the blob codec.

#include "foundation/CppSQLite3.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using vendrel::test::TempDir;

// Runs fn and returns the exception it throws; fails the test when it throws none.
CppSQLite3Exception Thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CppSQLite3Exception& e) {
    // Returned by value, so the caller gets its own copy. Tests that read errorMessage() straight
    // from the result compare it within the same expression, while that temporary still exists.
    return e;
  }
  // ADD_FAILURE records the failure but lets the function run on, so a value must still be
  // returned. Code -1 and the text "none" then fail the caller's comparisons as well. An exception
  // of another type is not caught here and reaches the test framework.
  ADD_FAILURE() << "no CppSQLite3Exception thrown";
  return CppSQLite3Exception(-1, "none", false);
}

// Gives each test a database file of its own with one table. The id column is an integer primary
// key, which SQLite uses as the row id, so inserts may leave it out and get 1, 2, 3 in a fresh
// table.
class SQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_path = m_dir.file("test.db");
    m_db.open(m_path.c_str());
    m_db.execDML("create table item (id integer primary key, name text, size integer, ratio real, data blob);");
  }

  // Inserts one row with the given name and size.
  void Insert(const std::string& name, int size) {
    // %Q puts the name in single quotes and doubles any quote inside it, so a test may pass any
    // text. The buffer is a named local because the formatted text must last until execDML has
    // run.
    CppSQLite3Buffer sql;
    m_db.execDML(sql.format("insert into item (name, size) values (%Q, %d);", name.c_str(), size));
  }

  // Names of the items in the order of the query.
  std::vector<std::string> Names(const char* sql) {
    std::vector<std::string> names;
    // The field's text belongs to the current row, so it is copied into a std::string before
    // nextRow moves on. The query lives in the loop header and gives up its statement when the
    // loop ends, which leaves the connection free to close.
    for (CppSQLite3Query q = m_db.execQuery(sql); !q.eof(); q.nextRow()) {
      names.push_back(q.getStringField(0));
    }
    return names;
  }

  // Members are destroyed in reverse order, so the connection goes first and the folder with the
  // database file last. Keep m_dir declared before m_db.
  TempDir m_dir;
  std::string m_path;
  CppSQLite3DB m_db;
};

}  // namespace

TEST(SQLiteException, CodeNamesAndMessages) {
  struct Case {
    int code;
    const char* name;
  };
  // Besides known codes, the list takes the neighbours of the known ranges: -1 before 0, 26 after
  // 25 and 1001 after 1000. Code 1000 is the wrapper's own and marks failures it detects itself,
  // without an SQLite error.
  const Case cases[] = {{0, "SQLITE_OK"},      {5, "SQLITE_BUSY"},        {25, "SQLITE_RANGE"},
                        {26, "UNKNOWN_ERROR"}, {-1, "UNKNOWN_ERROR"},     {100, "SQLITE_ROW"},
                        {101, "SQLITE_DONE"},  {1000, "CPPSQLITE_ERROR"}, {1001, "UNKNOWN_ERROR"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(c.name, CppSQLite3Exception::errorCodeAsString(c.code)) << c.code;
  }

  CppSQLite3Exception e(1000, "Database not open", false);
  EXPECT_EQ(1000, e.errorCode());
  EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Database not open", e.errorMessage());
  // A null message is accepted and leaves the text after the colon empty, while the name and
  // number are still there.
  CppSQLite3Exception nullText(5, nullptr, true);
  EXPECT_STREQ("SQLITE_BUSY[5]: ", nullText.errorMessage());

  CppSQLite3Exception copy(e);
  EXPECT_STREQ(e.errorMessage(), copy.errorMessage());
  // EXPECT_NE on two char pointers compares addresses, not texts. The copy must hold its own text
  // to stay readable after the source is gone, which Thrown depends on.
  EXPECT_NE(e.errorMessage(), copy.errorMessage());
  copy = nullText;
  EXPECT_EQ(5, copy.errorCode());
  EXPECT_STREQ("SQLITE_BUSY[5]: ", copy.errorMessage());
}

TEST(SQLiteDB, EveryOperationWithoutConnectionThrowsDatabaseNotOpen) {
  CppSQLite3DB db;
  // The connection is never opened, so these calls must be stopped by the wrapper's own check,
  // before SQLite gets a null handle. That is why the code is 1000 and not one of SQLite's.
  const std::vector<std::function<void()>> calls = {
      [&] { db.execDML("select 1;"); },
      [&] { db.execQuery("select 1;"); },
      [&] { db.execScalar("select 1;"); },
      [&] { db.getTable("select 1;"); },
      [&] { db.compileStatement("select 1;"); },
      [&] { db.tableExists("item"); },
      [&] { db.IsAutoCommitOn(); },
      [&] { db.beginTransaction(); },
  };
  for (const auto& call : calls) {
    const CppSQLite3Exception e = Thrown(call);
    EXPECT_EQ(1000, e.errorCode());
    EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Database not open", e.errorMessage());
  }
  // Rolling back does not throw without a connection; it returns 1, the same result as on an open
  // connection with no transaction active.
  EXPECT_EQ(1, db.rollbackTransaction());
  db.close();  // nothing to close
  EXPECT_STREQ("3.13.0", CppSQLite3DB::SQLiteVersion());
  EXPECT_STREQ("3.13.0", CppSQLite3DB::SQLiteHeaderVersion());
  // SQLite builds this number as major * 1000000 + minor * 1000 + patch, so 3.13.0 is 3013000. The
  // linked library must be newer than the 3.13.0 that the two calls above report, so those texts
  // do not tell which library runs.
  EXPECT_GT(CppSQLite3DB::SQLiteLibraryVersionNumber(), 3013000);
  EXPECT_STRNE("", CppSQLite3DB::SQLiteLibraryVersion());
}

TEST(SQLiteDB, OpenFailureKeepsHandleAndReportsSQLiteText) {
  TempDir dir;
  CppSQLite3DB db;
  // SQLite creates a missing database file but not missing folders, so this path cannot be opened.
  const std::string missing = dir.file("no/such/folder/x.db");
  const CppSQLite3Exception e = Thrown([&] { db.open(missing.c_str()); });
  EXPECT_EQ(14, e.errorCode());
  EXPECT_STREQ("SQLITE_CANTOPEN[14]: unable to open database file", e.errorMessage());
}

TEST_F(SQLiteTest, SqlErrorsCarrySQLiteCodeAndText) {
  CppSQLite3Exception e = Thrown([&] { m_db.execDML("bogus;"); });
  EXPECT_EQ(1, e.errorCode());
  EXPECT_STREQ("SQLITE_ERROR[1]: near \"bogus\": syntax error", e.errorMessage());

  e = Thrown([&] { m_db.execQuery("select * from missing;"); });
  EXPECT_STREQ("SQLITE_ERROR[1]: no such table: missing", e.errorMessage());

  e = Thrown([&] { m_db.getTable("select * from missing;"); });
  EXPECT_STREQ("SQLITE_ERROR[1]: no such table: missing", e.errorMessage());

  // The unique index turns the second "a" into a constraint failure. The expected code is the
  // primary 19, not SQLite's extended code for a unique constraint, 2067, whose low byte is 19.
  m_db.execDML("create unique index item_name on item(name);");
  Insert("a", 1);
  e = Thrown([&] { Insert("a", 2); });
  EXPECT_EQ(19, e.errorCode());
  EXPECT_STREQ("SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: item.name", e.errorMessage());
}

TEST_F(SQLiteTest, QueryFieldsGettersAndChecks) {
  // The first row holds a value of every storage class and the second holds NULL in all columns
  // but the id, so the same getters can be checked on both. One execDML call runs both inserts,
  // hence the last row id of 2.
  m_db.execDML(
      "insert into item (name, size, ratio, data) values ('one', 10, 1.5, x'00ff10');"
      "insert into item (name, size, ratio, data) values (NULL, NULL, NULL, NULL);");
  EXPECT_EQ(2, m_db.lastRowId());
  CppSQLite3Query q = m_db.execQuery("select id, name, size, ratio, data from item order by id;");
  ASSERT_FALSE(q.eof());
  EXPECT_EQ(5, q.numFields());
  EXPECT_EQ(2, q.fieldIndex("size"));
  EXPECT_STREQ("ratio", q.fieldName(3));
  EXPECT_STRCASEEQ("text", q.fieldDeclType(1));
  // These numbers are SQLite's storage classes: 1 integer, 2 float, 3 text, 4 blob, 5 null. They
  // describe the value in the current row, not the declared column, so size is an integer here and
  // gives 5 on the second row.
  EXPECT_EQ(1, q.fieldDataType(0));
  EXPECT_EQ(2, q.fieldDataType(3));
  EXPECT_EQ(3, q.fieldDataType(1));
  EXPECT_EQ(4, q.fieldDataType(4));
  EXPECT_STREQ("one", q.fieldValue("name"));
  EXPECT_EQ(10, q.getIntField("size"));
  EXPECT_EQ(10LL, q.getInt64Field(2));
  EXPECT_DOUBLE_EQ(1.5, q.getFloatField("ratio"));
  // The blob starts with a zero byte, so its size can come only from len and not from a search for
  // a terminator.
  int len = 0;
  const unsigned char* blob = q.getBlobField("data", len);
  ASSERT_EQ(3, len);
  EXPECT_EQ(0xff, blob[1]);

  q.nextRow();
  ASSERT_FALSE(q.eof());
  EXPECT_TRUE(q.fieldIsNull("name"));
  EXPECT_EQ(5, q.fieldDataType(2));
  EXPECT_EQ(nullptr, q.fieldValue(1));
  // For NULL the getters return the caller's default. SQLite itself would convert NULL to 0, so
  // the defaults here are values other than 0.
  EXPECT_EQ(-7, q.getIntField(2, -7));
  EXPECT_EQ(-8LL, q.getInt64Field("size", -8));
  EXPECT_DOUBLE_EQ(2.5, q.getFloatField(3, 2.5));
  EXPECT_STREQ("none", q.getStringField("name", "none"));

  // Index 5 is one past the last of the five fields. The name "Name" fails because field names are
  // matched with their case, and a null name is reported like an unknown one.
  const std::vector<std::pair<std::function<void()>, const char*>> bad = {
      {[&] { q.fieldValue(5); }, "CPPSQLITE_ERROR[1000]: Invalid field index requested"},
      {[&] { q.fieldName(-1); }, "CPPSQLITE_ERROR[1000]: Invalid field index requested"},
      {[&] { q.fieldIndex("Name"); }, "CPPSQLITE_ERROR[1000]: Invalid field name requested"},
      {[&] { q.getIntField(static_cast<const char*>(nullptr)); },
       "CPPSQLITE_ERROR[1000]: Invalid field name requested"},
  };
  for (const auto& b : bad) {
    EXPECT_STREQ(b.second, Thrown(b.first).errorMessage());
  }

  q.nextRow();
  EXPECT_TRUE(q.eof());
  // After finalize the query has no statement left, so even eof() throws instead of answering
  // true.
  q.finalize();
  EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer", Thrown([&] { q.eof(); }).errorMessage());
}

TEST_F(SQLiteTest, ScalarAndMultiStatementTexts) {
  // A result without rows is an error for execScalar, while a row holding NULL is not: that gives
  // the default passed as second argument, -1 below.
  EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Invalid scalar query",
               Thrown([&] { m_db.execScalar("select size from item;"); }).errorMessage());
  Insert("a", 4);
  m_db.execDML("update item set size = NULL;");
  EXPECT_EQ(-1, m_db.execScalar("select size from item;", -1));
  EXPECT_EQ(1, m_db.execScalar("select count(*) from item;"));

  // execQuery prepares only the first statement; execDML runs all of them.
  m_db.execQuery("insert into item (name) values ('q1'); insert into item (name) values ('q2');");
  EXPECT_EQ(2, m_db.execScalar("select count(*) from item;"));
  // The returned count is that of the last statement in the text, so two inserts give 1, while the
  // single update of four rows below gives 4. The total of 4 rows shows that both inserts ran.
  EXPECT_EQ(1, m_db.execDML("insert into item (name) values ('d1'); insert into item (name) values ('d2');"));
  EXPECT_EQ(4, m_db.execScalar("select count(*) from item;"));
  EXPECT_EQ(4, m_db.execDML("update item set size = 1;"));
}

TEST_F(SQLiteTest, TableExistsQuotesTheName) {
  m_db.execDML("create table \"it's\" (x);");
  struct Case {
    const char* name;
    bool exists;
  };
  // If the name were pasted in without doubling its quotes, "it's" would be a syntax error, and
  // the entry with "or" would close the literal early and make the condition true.
  const Case cases[] = {{"item", true},          {"it's", true},      {"missing", false},
                        {"x' or '1'='1", false}, {"item' --", false}, {"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.exists, m_db.tableExists(c.name)) << c.name;
  }
  const std::string longName(400, 'n');
  EXPECT_FALSE(m_db.tableExists(longName.c_str()));
}

TEST_F(SQLiteTest, PinyinCollationIsNaturalAndCaseBlind) {
  // Digit runs compare as numbers, so file2 comes before file10, and letter case is ignored, so b
  // comes before File1. A bytewise order would give A, File1, b, file10, file2.
  for (const char* name : {"file10", "file2", "File1", "b", "A"}) {
    Insert(name, 0);
  }
  const std::vector<std::string> expected = {"A", "b", "File1", "file2", "file10"};
  EXPECT_EQ(expected, Names("select name from item order by name collate PINYIN;"));

  struct Case {
    const char* a;
    const char* b;
    int result;  // sign of a compared with b
  };
  const Case cases[] = {{"file2", "file10", -1}, {"abc", "ABC", 0}, {"", "zzz", 0},
                        {"zzz", "", 0},          {"b", "a", 1},     {"中文2", "中文10", -1}};
  for (const Case& c : cases) {
    CppSQLite3Buffer sql;
    // Greater-than minus less-than yields the sign of the comparison: for file2 and file10 it is 0
    // - 1 = -1, and for abc and ABC 0 - 0 = 0. The collation has to be named in both halves, since
    // each comparison picks its own.
    sql.format("select (%Q > %Q collate PINYIN) - (%Q < %Q collate PINYIN);", c.a, c.b, c.a, c.b);
    EXPECT_EQ(c.result, m_db.execScalar(sql)) << c.a << " vs " << c.b;
  }
}

TEST_F(SQLiteTest, TreeCollationIsBytewise) {
  // The bytes must compare as unsigned values: 0xC3 in the last expected name is above 'z' (0x7A),
  // while as a signed char it would sort before "ab". Capital B (0x42) comes before 'a' (0x61),
  // and a prefix before the longer name.
  for (const char* name : {"ab", "a", "B", "a\xc3\xa9", "az"}) {
    Insert(name, 0);
  }
  const std::vector<std::string> expected = {"B", "a", "ab", "az", "a\xc3\xa9"};
  EXPECT_EQ(expected, Names("select name from item order by name collate TREE;"));
  EXPECT_EQ(1, m_db.execScalar("select 'a' = 'a' collate TREE;"));
  EXPECT_EQ(0, m_db.execScalar("select 'a' = 'A' collate TREE;"));
}

TEST_F(SQLiteTest, TransactionsCommitAndRollBack) {
  EXPECT_TRUE(m_db.IsAutoCommitOn());
  EXPECT_EQ(1, m_db.rollbackTransaction());  // no transaction active

  m_db.beginTransaction();
  EXPECT_FALSE(m_db.IsAutoCommitOn());
  Insert("gone", 1);
  m_db.rollbackTransaction();
  EXPECT_TRUE(m_db.IsAutoCommitOn());
  EXPECT_EQ(0, m_db.execScalar("select count(*) from item;"));

  m_db.beginTransaction();
  Insert("kept", 1);
  Insert("kept too", 2);
  m_db.commitTransaction();
  m_db.close();

  // The rows are counted through a new connection after the first one is closed, so they must have
  // reached the file.
  CppSQLite3DB again;
  again.open(m_path.c_str());
  EXPECT_EQ(2, again.execScalar("select count(*) from item;"));
}

TEST_F(SQLiteTest, BusyDatabaseFailsAfterTheTimeOut) {
  // The fixture sets no time-out, so 60000 milliseconds is what the wrapper applies when it opens
  // a database.
  EXPECT_EQ(60000, m_db.execScalar("pragma busy_timeout;"));
  CppSQLite3DB other;
  other.setBusyTimeout(1234);  // applied by the later open
  other.open(m_path.c_str());
  EXPECT_EQ(1234, other.execScalar("pragma busy_timeout;"));
  // An immediate transaction takes the write lock at once, and it is held until the commit further
  // down.
  other.execDML("begin immediate transaction;");
  other.execDML("insert into item (name) values ('locked');");

  // The lock is released later by this same thread, so waiting could not help. With the default
  // time-out the insert below would block for a minute before failing.
  m_db.setBusyTimeout(0);
  EXPECT_EQ(0, m_db.execScalar("pragma busy_timeout;"));
  const CppSQLite3Exception e = Thrown([&] { Insert("waiting", 1); });
  EXPECT_EQ(5, e.errorCode());
  EXPECT_STREQ("SQLITE_BUSY[5]: database is locked", e.errorMessage());

  other.commitTransaction();
  Insert("after", 1);
  // The two rows are "locked" and "after"; the refused insert left nothing behind.
  EXPECT_EQ(2, m_db.execScalar("select count(*) from item;"));
}

TEST_F(SQLiteTest, StatementsBindRunAndReportErrors) {
  // Parameters count from 1 in order of appearance, named ones included: :ratio is the third and
  // @data the fourth. A name is given with its leading mark.
  CppSQLite3Statement st =
      m_db.compileStatement("insert into item (name, size, ratio, data) values (?, ?, :ratio, @data);");
  const unsigned char bytes[] = {0, 1, 39, 200};
  for (int i = 0; i < 3; ++i) {
    st.bind(1, ("row" + std::to_string(i)).c_str());
    st.bind(2, i);
    st.bind(":ratio", i * 0.5);
    st.bind("@data", bytes, sizeof(bytes));
    EXPECT_EQ(1, st.execDML());
  }
  // SQLite keeps bound values when a statement is reset, so this run still uses size 2 and ratio
  // 1.0 from the last round. Just the name and the data are replaced with NULL.
  st.bindNull(1);
  st.bindNull("@data");
  EXPECT_EQ(1, st.execDML());
  EXPECT_EQ(4, m_db.execScalar("select count(*) from item;"));
  EXPECT_EQ(1, m_db.execScalar("select count(*) from item where name is null and data is null;"));

  EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Parameter ':nope' is not valid for this statement",
               Thrown([&] { st.bind(":nope", 1); }).errorMessage());
  // An unknown name is caught by the wrapper and gets code 1000, but a position is passed on to
  // SQLite, which refuses 9 for a statement with four parameters and answers 25.
  const CppSQLite3Exception range = Thrown([&] { st.bind(9, 1); });
  EXPECT_EQ(25, range.errorCode());
  EXPECT_STREQ("SQLITE_RANGE[25]: Error binding int param", range.errorMessage());

  // A constraint failure comes back as the reset's code; the statement stays usable.
  m_db.execDML("create unique index item_name on item(name);");
  st.bind(1, "row0");
  EXPECT_EQ(19, Thrown([&] { st.execDML(); }).errorCode());
  st.bind(1, "fresh");
  EXPECT_EQ(1, st.execDML());

  CppSQLite3Statement sel = m_db.compileStatement("select name, size from item where size = ?;");
  sel.bind(1, 2);
  {
    // The query borrows the statement of sel. It ends with this block, yet sel can still be reset,
    // bound and run again.
    CppSQLite3Query q = sel.execQuery();
    ASSERT_FALSE(q.eof());
    EXPECT_STREQ("row2", q.getStringField("name"));
  }
  // SQLite refuses to bind values to a statement that has been stepped and not reset, so the reset
  // must come before the bind.
  sel.reset();
  sel.bind(1, 99);
  EXPECT_TRUE(sel.execQuery().eof());

  // A statement that yields a row is not a DML statement.
  sel.reset();
  sel.bind(1, 1);
  // Nothing failed inside SQLite: the step returned a row and the reset reports 0, which becomes
  // the exception's code. A handler must therefore not read code 0 as success.
  EXPECT_EQ(0, Thrown([&] { sel.execDML(); }).errorCode());

  sel.finalize();
  EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer", Thrown([&] { sel.bind(1, 1); }).errorMessage());
  // A statement that never came from compileStatement has no connection either, and that is
  // reported first. The finalized one above still has its connection and lacks only the virtual
  // machine.
  CppSQLite3Statement empty;
  EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Database not open", Thrown([&] { empty.execDML(); }).errorMessage());
}

// 64-bit values keep every bit through a bound parameter, by position and by
// name, and select the row they were stored in.
TEST_F(SQLiteTest, Int64ParametersKeepEveryBit) {
  // The values go past what narrower paths can carry: 1 << 40 does not fit in 32 bits, and (1 <<
  // 62) + 7 would lose its 7 in a double, which has 53 significant bits. The two limits check the
  // sign bit.
  const long long values[] = {0LL, -1LL, 1LL << 40, (1LL << 62) + 7, INT64_MAX, INT64_MIN};
  CppSQLite3Statement ins = m_db.compileStatement("insert into item (name, size) values (?, :size);");
  for (long long v : values) {
    ins.bind(1, std::to_string(v).c_str());
    ins.bind(":size", v);
    EXPECT_EQ(1, ins.execDML());
  }
  CppSQLite3Statement sel = m_db.compileStatement("select name, size, typeof(size) from item where size = ?;");
  for (long long v : values) {
    sel.reset();
    sel.bind(1, v);
    CppSQLite3Query q = sel.execQuery();
    ASSERT_FALSE(q.eof()) << v;
    EXPECT_EQ(std::to_string(v), q.getStringField(0));
    EXPECT_EQ(v, q.getInt64Field(1));
    EXPECT_STREQ("integer", q.getStringField(2));
  }
  // The operand is a long long, so the 64-bit overload is chosen; its message says int64 where the
  // int overload says int.
  const CppSQLite3Exception range = Thrown([&] { ins.bind(7, 1LL << 33); });
  EXPECT_EQ(25, range.errorCode());
  EXPECT_STREQ("SQLITE_RANGE[25]: Error binding int64 param", range.errorMessage());
}

TEST_F(SQLiteTest, TablesHoldTheWholeResult) {
  Insert("a", 1);
  Insert("b", 2);
  m_db.execDML("insert into item (name, size) values (NULL, NULL);");
  CppSQLite3Table t = m_db.getTable("select name, size from item order by id;");
  EXPECT_EQ(2, t.numFields());
  EXPECT_EQ(3, t.numRows());
  EXPECT_STREQ("size", t.fieldName(1));
  // A new table stands on row 0, so values can be read before any setRow. Rows count from 0, which
  // makes 2 the last valid row here and 3 the first refused one.
  EXPECT_STREQ("a", t.fieldValue(0));
  t.setRow(1);
  EXPECT_EQ(2, t.getIntField("size"));
  EXPECT_DOUBLE_EQ(2.0, t.getFloatField(1));
  EXPECT_STREQ("b", t.getStringField("name"));
  t.setRow(2);
  EXPECT_TRUE(t.fieldIsNull("name"));
  EXPECT_EQ(-1, t.getIntField(1, -1));
  EXPECT_STREQ("null", t.getStringField(0, "null"));

  const std::vector<std::pair<std::function<void()>, const char*>> bad = {
      {[&] { t.fieldValue(2); }, "CPPSQLITE_ERROR[1000]: Invalid field index requested"},
      {[&] { t.fieldValue("nope"); }, "CPPSQLITE_ERROR[1000]: Invalid field name requested"},
      {[&] { t.setRow(3); }, "CPPSQLITE_ERROR[1000]: Invalid row index requested"},
      {[&] { t.setRow(-1); }, "CPPSQLITE_ERROR[1000]: Invalid row index requested"},
  };
  for (const auto& b : bad) {
    EXPECT_STREQ(b.second, Thrown(b.first).errorMessage());
  }

  // Copying moves the results.
  CppSQLite3Table moved(t);
  EXPECT_EQ(3, moved.numRows());
  EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Null Results pointer", Thrown([&] { t.numRows(); }).errorMessage());
  // Assignment hands the results over just as copying does, so t owns them again. The
  // self-assignment after it must not release them first, or the row count would be lost.
  t = moved;
  t = t;
  EXPECT_EQ(3, t.numRows());
  t.finalize();
  EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Null Results pointer", Thrown([&] { t.fieldValue(0); }).errorMessage());
}

TEST_F(SQLiteTest, CloseRefusedWhileAQueryHoldsItsStatement) {
  Insert("a", 1);
  Insert("b", 2);
  {
    CppSQLite3Query q = m_db.execQuery("select name from item;");
    // SQLite will not close a connection that has unfinished statements. The wrapper must keep its
    // handle after the refusal, as the query that follows still uses it.
    EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Unable to close database", Thrown([&] { m_db.close(); }).errorMessage());
    EXPECT_EQ(2, m_db.execScalar("select count(*) from item;"));  // still open

    // Assigning over a query finalizes its previous statement.
    CppSQLite3Query other = m_db.execQuery("select size from item order by size;");
    q = other;
    // The assignment moved the statement into q and left other empty, so one statement is not
    // finalized twice. Assigning q to itself must keep it, and the rows then read are sizes 1 and
    // 2.
    EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer", Thrown([&] { other.eof(); }).errorMessage());
    q = q;
    EXPECT_EQ(1, q.getIntField(0));
    q.nextRow();
    EXPECT_EQ(2, q.getIntField(0));
  }
  // Leaving the block destroyed both queries and with them the open statement, so the close now
  // succeeds.
  m_db.close();
  EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Database not open", Thrown([&] { m_db.execDML("select 1;"); }).errorMessage());
}

// The encoded text starts with an offset that is subtracted from every byte modulo 256. Results of
// 0, 1 and 39 (the single quote) are written as 1 followed by 1, 2 or 3, and a zero ends the text.
// With offset 1, "abc" becomes 0x60 0x61 0x62 and a zero byte becomes 0xFF. Empty input is encoded
// as a lone 'x'.
TEST(SQLiteBinary, EncodingCases) {
  struct Case {
    const char* name;
    std::vector<unsigned char> in;
    std::vector<unsigned char> out;
  };
  std::vector<unsigned char> all(256);
  for (int i = 0; i < 256; ++i) {
    all[i] = static_cast<unsigned char>(i);
  }
  std::vector<unsigned char> allEncoded = {1, 0xff};  // offset 1; byte 0 becomes 0xFF
  for (int i = 1; i < 256; ++i) {
    const int c = i - 1;
    if (c == 0) {
      allEncoded.insert(allEncoded.end(), {1, 1});
    } else if (c == 1) {
      allEncoded.insert(allEncoded.end(), {1, 2});
    } else if (c == 39) {
      allEncoded.insert(allEncoded.end(), {1, 3});
    } else {
      allEncoded.push_back(static_cast<unsigned char>(c));
    }
  }
  const Case cases[] = {
      {"empty", {}, {'x'}},
      {"abc", {'a', 'b', 'c'}, {0x01, 0x60, 0x61, 0x62}},
      {"zeros", {0, 0, 0}, {0x01, 0xff, 0xff, 0xff}},
      {"all", all, allEncoded},
  };
  for (const Case& c : cases) {
    // The size leaves room for the offset, the escapes and the terminator: 256 bytes give 3 + 259
    // + 1 = 263, and 261 are needed. The 0xAA filling ensures that the zero checked at buffer[n]
    // was written by the encoder.
    std::vector<unsigned char> buffer(3 + 257 * c.in.size() / 254 + 1, 0xAA);
    // An empty vector may return a null data pointer, and null input is a separate case tested at
    // the end. The buffer's address stands in so that length 0 is what gets tested.
    const int n = CppSQLite3Binary::encodeBinary(c.in.data() ? c.in.data() : buffer.data(),
                                                 static_cast<int>(c.in.size()), buffer.data());
    ASSERT_EQ(static_cast<int>(c.out.size()), n) << c.name;
    EXPECT_EQ(c.out, std::vector<unsigned char>(buffer.begin(), buffer.begin() + n)) << c.name;
    EXPECT_EQ(0, buffer[n]) << c.name;

    // One extra byte keeps the output pointer non-null for the empty case.
    std::vector<unsigned char> decoded(c.in.size() + 1);
    EXPECT_EQ(static_cast<int>(c.in.size()), CppSQLite3Binary::decodeBinary(buffer.data(), decoded.data()));
    EXPECT_EQ(c.in, std::vector<unsigned char>(decoded.begin(), decoded.begin() + c.in.size())) << c.name;
  }
  // The offset takes 1 byte, 253 values take one byte and the three escaped ones two: 1 + 253 + 6
  // = 260.
  EXPECT_EQ(260, static_cast<int>(allEncoded.size()));
  EXPECT_EQ(0, CppSQLite3Binary::encodeBinary(nullptr, 3, nullptr));
  EXPECT_EQ(0, CppSQLite3Binary::decodeBinary(nullptr, nullptr));
}

TEST(SQLiteBinary, MalformedTextFailsToDecode) {
  // After the escape byte 1 only 1, 2 and 3 are valid, so the 4 stops the decoding. In the second
  // text the terminator follows the escape.
  const unsigned char escapeThenFour[] = {5, 'a', 1, 4, 'b', 0};
  const unsigned char escapeAtEnd[] = {5, 'a', 1, 0};
  unsigned char out[8];
  EXPECT_EQ(-1, CppSQLite3Binary::decodeBinary(escapeThenFour, out));
  EXPECT_EQ(-1, CppSQLite3Binary::decodeBinary(escapeAtEnd, out));

  CppSQLite3Binary blob;
  // Malformed text is accepted here and fails when the bytes or their length are first asked for,
  // so callers must expect the exception from the getters.
  blob.setEncoded(escapeThenFour);
  const CppSQLite3Exception e = Thrown([&] { blob.getBinary(); });
  EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Cannot decode binary", e.errorMessage());
  EXPECT_THROW(blob.getBinaryLength(), CppSQLite3Exception);
}

TEST_F(SQLiteTest, BinaryRoundTripsThroughATextColumn) {
  // The fixed seed repeats the same bytes on every run. At least a quarter of them are forced to
  // zero, which would each need an escape if the encoder did not choose a suitable offset.
  std::mt19937 rng(1234);
  for (int size : {0, 1, 39, 254, 255, 1000, 70000}) {
    std::vector<unsigned char> raw(static_cast<size_t>(size));
    for (auto& b : raw) {
      b = static_cast<unsigned char>(rng() % 4 == 0 ? 0 : rng());
    }
    CppSQLite3Binary in;
    in.setBinary(raw.data(), size);
    const unsigned char* encoded = in.getEncoded();
    // Encoded text has no single quote, so the insert below can put it between quotes with plain
    // %s.
    ASSERT_EQ(nullptr, std::strchr(reinterpret_cast<const char*>(encoded), '\''));
    CppSQLite3Buffer sql;
    // The sizes differ, so size + 1 is a distinct id in each round, and the select further down
    // finds exactly this round's row.
    m_db.execDML(
        sql.format("insert into item (id, name) values (%d, '%s');", size + 1, reinterpret_cast<const char*>(encoded)));
    EXPECT_EQ(raw, std::vector<unsigned char>(in.getBinary(), in.getBinary() + in.getBinaryLength()));

    CppSQLite3Query q = m_db.execQuery(sql.format("select name from item where id = %d;", size + 1));
    CppSQLite3Binary out;
    out.setEncoded(reinterpret_cast<const unsigned char*>(q.getStringField(0)));
    ASSERT_EQ(size, out.getBinaryLength()) << size;
    EXPECT_EQ(raw, std::vector<unsigned char>(out.getBinary(), out.getBinary() + size)) << size;
  }

  CppSQLite3Binary filled;
  // The caller fills the returned memory directly, and getEncoded then encodes those 3 bytes:
  // offset 1, followed by each letter less one, gives 0x01, a backquote, a and b.
  unsigned char* target = filled.allocBuffer(3);
  std::memcpy(target, "abc", 3);
  EXPECT_STREQ(
      "\x01"
      "`ab",
      reinterpret_cast<const char*>(filled.getEncoded()));
  filled.clear();
}
