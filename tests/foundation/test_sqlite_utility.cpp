// Tests of the SQL text escaping: quote doubling, LIKE preparation and its
// reversal, and a LIKE search over real rows.

#include "foundation/CppSQLiteUtility.h"

#include "foundation/CppSQLite3.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

// Drives the escaping helpers from three sides: fixed tables of input and expected text, random
// round trips, and a database file in a temporary directory. Inputs go in as narrow and as wide
// strings, and both must give the same narrow result. The last test joins the two kinds of
// escaping: rows are inserted with only quotes doubled, then searched with patterns that also have
// LIKE's special characters escaped.
TEST(SQLiteUtility, QuoteDoublingAndLikePreparation) {
  struct Case {
    std::string in;
    std::string format;
    std::string like;
  };
  const Case cases[] = {
      {"it's", "it''s", "it''s"},    {"''", "''''", "''''"}, {"", "", ""},
      {"50%_a", "50%_a", "50/%/_a"}, {"a/b", "a/b", "a/b"},  {"[x]^&(y)", "[x]^&(y)", "/[x/]/^/&/(y/)"},
      {"/%", "/%", "//%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.format, CppSQLiteUtility::formatSqlStr(c.in)) << c.in;
    EXPECT_EQ(c.like, CppSQLiteUtility::formaSqlLikeStr(c.in)) << c.in;
    // Widening char by char is right only because these inputs are ASCII.
    const std::wstring wide(c.in.begin(), c.in.end());
    EXPECT_EQ(c.format, CppSQLiteUtility::formatSqlStr(wide)) << c.in;
    EXPECT_EQ(c.like, CppSQLiteUtility::formaSqlLikeStr(wide)) << c.in;
  }

  struct Undo {
    std::string in;
    std::string out;
  };
  // Only a slash directly before a special character is dropped: "//%" keeps its first slash and
  // gives "/%", and "a/b" stays whole.
  const Undo undos[] = {{"50/%/_a", "50%_a"}, {"//%", "/%"}, {"it''s", "it's"}, {"a/b", "a/b"}};
  for (const Undo& u : undos) {
    EXPECT_EQ(u.out, CppSQLiteUtility::unformaSqlLikeStr(u.in)) << u.in;
    EXPECT_EQ(u.out, CppSQLiteUtility::unformaSqlLikeStr(std::wstring(u.in.begin(), u.in.end()))) << u.in;
  }

  // Wide forms give UTF-8.
  EXPECT_EQ("\xe4\xb8\xad''", CppSQLiteUtility::formatSqlStr(std::wstring(L"\x4e2d'")));
  EXPECT_EQ("\xe4\xb8\xad/%", CppSQLiteUtility::formaSqlLikeStr(std::wstring(L"\x4e2d%")));
  EXPECT_EQ("\xe4\xb8\xad%", CppSQLiteUtility::unformaSqlLikeStr(std::wstring(L"\x4e2d/%")));
}

TEST(SQLiteUtility, UnformaUndoesFormaForAnyText) {
  const std::string alphabet = "%[]^_&()'/ab\\";
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    // Lengths run from 0 to 11, so empty text is covered too.
    const int len = static_cast<int>(rng() % 12);
    for (int j = 0; j < len; ++j) {
      text += alphabet[rng() % alphabet.size()];
    }
    EXPECT_EQ(text, CppSQLiteUtility::unformaSqlLikeStr(CppSQLiteUtility::formaSqlLikeStr(text))) << text;
    const std::wstring wide(text.begin(), text.end());
    EXPECT_EQ(text, CppSQLiteUtility::unformaSqlLikeStr(CppSQLiteUtility::formaSqlLikeStr(wide))) << text;
  }
}

TEST(SQLiteUtility, LikePrefixSearchOverRealRows) {
  vendrel::test::TempDir dir;
  CppSQLite3DB db;
  db.open(dir.file("paths.db").c_str());
  db.execDML("create table files (path text);");
  // The 50x_off and 50%xoff rows would match if % or _ in the prefix acted as a wildcard.
  const std::vector<std::wstring> paths = {
      L"C:\\data\\50%_off\\a.txt", L"C:\\data\\50%_off\\sub\\b.txt", L"C:\\data\\50x_off\\c.txt",
      L"C:\\data\\50%xoff\\d.txt", L"C:\\data\\it's [x]\\e.txt",     L"C:\\data\\its [x]\\f.txt",
      L"C:\\data\\50%_off",
  };
  for (const auto& p : paths) {
    CppSQLite3Buffer sql;
    // Only quotes are doubled here; LIKE escaping would store its slashes as part of the path.
    db.execDML(sql.format("insert into files values ('%s');", CppSQLiteUtility::formatSqlStr(p).c_str()));
  }

  struct Case {
    std::wstring prefix;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {L"C:\\data\\50%_off", {"C:\\data\\50%_off\\a.txt", "C:\\data\\50%_off\\sub\\b.txt"}},
      {L"C:\\data\\it's [x]", {"C:\\data\\it's [x]\\e.txt"}},
      {L"C:\\data\\nothing", {}},
  };
  for (const Case& c : cases) {
    const std::string pattern = CppSQLiteUtility::formaSqlLikeStr(c.prefix);
    CppSQLite3Buffer sql;
    // After formatting, the pattern ends in a literal backslash and a live % wildcard. The
    // backslash keeps out the bare "C:\data\50%_off" row, and ordering fixes the sequence compared
    // below.
    sql.format("select path from files where path LIKE '%s\\%%' ESCAPE '/' order by path;", pattern.c_str());
    std::vector<std::string> found;
    for (CppSQLite3Query q = db.execQuery(sql); !q.eof(); q.nextRow()) {
      found.push_back(q.getStringField(0));
    }
    EXPECT_EQ(c.found, found) << std::string(c.prefix.begin(), c.prefix.end());
  }
}
