// The state of a volume database's row: every statement that changes op_type
// is read, bit by bit, for what it can set and what it can clear, and checked
// against the writers that own each bit (BackupRowState.h). The sources of
// the volume database are read too, so that a statement that changes op_type
// and is missing from the list fails as well.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "extensions/backup/BackupRowState.h"
#include "foundation/CppSQLite3.h"
#include "tests/extensions/test_backupdb_support.h"

namespace {

// The outcomes of one bit of op_type after a statement, for each value the
// bit had before: bit 0 of a set stands for "may be 0", bit 1 for "may be 1".
struct BitOutcome {
  int fromClear = 0;
  int fromSet = 0;
};
using Outcomes = std::array<BitOutcome, 8>;

int combine(int left, int right, bool isOr) {
  int result = 0;
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 2; ++b) {
      if ((left & (1 << a)) != 0 && (right & (1 << b)) != 0) result |= 1 << (isOr ? (a | b) : (a & b));
    }
  }
  return result;
}

int flip(int outcomes) { return ((outcomes & 1) << 1) | ((outcomes & 2) >> 1); }

// A reader of the op_type expressions of SQLite: integers (with a leading
// minus), op_type, bound values, ~, & and | (the two from left to right),
// parentheses and CASE WHEN .. THEN .. ELSE .. END (a condition on op_type
// only as (op_type&N)=N).
class OpTypeExpression {
 public:
  OpTypeExpression(std::string text, int boundBits) : text_(std::move(text)), boundBits_(boundBits) {}

  Outcomes read() {
    Outcomes value = binary();
    skipSpace();
    if (pos_ != text_.size()) throw std::runtime_error("unread: " + text_.substr(pos_));
    return value;
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  bool take(const std::string& word) {
    skipSpace();
    if (text_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }
  void expect(const std::string& word) {
    if (!take(word)) throw std::runtime_error("expected " + word + " at: " + text_.substr(pos_));
  }

  Outcomes binary() {
    Outcomes value = unary();
    for (;;) {
      bool isOr = false;
      if (take("|")) {
        isOr = true;
      } else if (!take("&")) {
        return value;
      }
      const Outcomes right = unary();
      for (int bit = 0; bit < 8; ++bit) {
        value[bit].fromClear = combine(value[bit].fromClear, right[bit].fromClear, isOr);
        value[bit].fromSet = combine(value[bit].fromSet, right[bit].fromSet, isOr);
      }
    }
  }

  static Outcomes constant(long long number) {
    Outcomes value;
    for (int bit = 0; bit < 8; ++bit) {
      const int outcome = ((number >> bit) & 1) != 0 ? 2 : 1;
      value[bit] = {outcome, outcome};
    }
    return value;
  }

  long long number() {
    skipSpace();
    bool negative = take("-");
    size_t end = pos_;
    while (end < text_.size() && std::isdigit(static_cast<unsigned char>(text_[end])) != 0) ++end;
    if (end == pos_) throw std::runtime_error("expected a number at: " + text_.substr(pos_));
    long long number = std::stoll(text_.substr(pos_, end - pos_));
    pos_ = end;
    return negative ? -number : number;
  }

  Outcomes unary() {
    if (take("~")) {
      Outcomes value = unary();
      for (BitOutcome& bit : value) bit = {flip(bit.fromClear), flip(bit.fromSet)};
      return value;
    }
    if (take("(")) {
      Outcomes value = binary();
      expect(")");
      return value;
    }
    if (take("op_type")) {
      Outcomes value;
      for (BitOutcome& bit : value) bit = {1, 2};
      return value;
    }
    if (take("?")) {
      Outcomes value;
      for (int bit = 0; bit < 8; ++bit) {
        const int outcome = (boundBits_ & (1 << bit)) != 0 ? 3 : 1;
        value[bit] = {outcome, outcome};
      }
      return value;
    }
    if (take("CASE WHEN")) {
      skipSpace();
      if (text_.compare(pos_, 9, "(op_type&") != 0) {
        // A condition on other columns: either branch, whatever op_type is.
        const size_t then = text_.find(" THEN ", pos_);
        if (then == std::string::npos) throw std::runtime_error("expected THEN at: " + text_.substr(pos_));
        if (text_.substr(pos_, then - pos_).find("op_type") != std::string::npos)
          throw std::runtime_error("CASE WHEN tests (op_type&N)=N only");
        pos_ = then;
        expect("THEN");
        const Outcomes then_ = binary();
        expect("ELSE");
        const Outcomes otherwise = binary();
        expect("END");
        Outcomes value;
        for (int bit = 0; bit < 8; ++bit) {
          value[bit].fromClear = then_[bit].fromClear | otherwise[bit].fromClear;
          value[bit].fromSet = then_[bit].fromSet | otherwise[bit].fromSet;
        }
        return value;
      }
      expect("(op_type&");
      const long long mask = number();
      expect(")=");
      if (number() != mask) throw std::runtime_error("CASE WHEN tests (op_type&N)=N only");
      expect("THEN");
      const Outcomes then = binary();
      expect("ELSE");
      const Outcomes otherwise = binary();
      expect("END");
      // For a bit of the mask its own value decides when the mask is that
      // bit alone; every other bit may meet either branch.
      Outcomes value;
      for (int bit = 0; bit < 8; ++bit) {
        const bool decides = mask == (1LL << bit);
        value[bit].fromClear = otherwise[bit].fromClear | ((mask & (1LL << bit)) != 0 ? 0 : then[bit].fromClear);
        value[bit].fromSet = then[bit].fromSet | (decides ? 0 : otherwise[bit].fromSet);
      }
      return value;
    }
    return constant(number());
  }

  std::string text_;
  int boundBits_;
  size_t pos_ = 0;
};

// The bits a statement can set and clear.
struct BitsWritten {
  int set = 0;
  int cleared = 0;
};

// The op_type expression of an UPDATE statement ("" when it does not change
// op_type), and the bits its WHERE clause fixes: (op_type&N)=N and
// (op_type&N)=0 joined by AND only.
std::string opTypeExpression(const std::string& sql, int& fixedClear, int& fixedSet) {
  fixedClear = 0;
  fixedSet = 0;
  const size_t set = sql.find(" SET ");
  if (sql.rfind("UPDATE ", 0) != 0 || set == std::string::npos) return std::string();
  size_t where = sql.find(" WHERE ", set);
  const std::string assignments = sql.substr(set + 5, where == std::string::npos ? std::string::npos : where - set - 5);
  size_t at = std::string::npos;
  for (size_t from = 0; (from = assignments.find("op_type=", from)) != std::string::npos; from += 8) {
    if (from == 0 || assignments[from - 1] == ' ' || assignments[from - 1] == ',') {
      at = from;
      break;
    }
  }
  if (at == std::string::npos) return std::string();
  // Up to the next assignment at depth 0, or the end.
  int depth = 0;
  size_t end = at + 8;
  for (; end < assignments.size(); ++end) {
    if (assignments[end] == '(') ++depth;
    if (assignments[end] == ')') --depth;
    if (assignments[end] == ',' && depth == 0) break;
  }
  if (where != std::string::npos) {
    const std::string condition = sql.substr(where + 7);
    if (condition.find(" OR ") == std::string::npos) {
      for (size_t from = 0; (from = condition.find("(op_type&", from)) != std::string::npos; ++from) {
        size_t close = condition.find(")=", from);
        if (close == std::string::npos) break;
        const int mask = std::stoi(condition.substr(from + 9, close - from - 9));
        const int value = std::stoi(condition.substr(close + 2));
        if (value == 0) fixedClear |= mask;
        if (value == mask && (mask & (mask - 1)) == 0) fixedSet |= mask;
      }
    }
  }
  return assignments.substr(at + 8, end - at - 8);
}

BitsWritten bitsWritten(const std::string& sql, int boundBits) {
  int fixedClear = 0;
  int fixedSet = 0;
  const std::string expression = opTypeExpression(sql, fixedClear, fixedSet);
  BitsWritten written;
  if (expression.empty()) return written;
  const Outcomes outcomes = OpTypeExpression(expression, boundBits).read();
  for (int bit = 0; bit < 8; ++bit) {
    const int mask = 1 << bit;
    if ((fixedSet & mask) == 0 && (outcomes[bit].fromClear & 2) != 0) written.set |= mask;
    if ((fixedClear & mask) == 0 && (outcomes[bit].fromSet & 1) != 0) written.cleared |= mask;
  }
  return written;
}

const BackupRowBit* rowBit(int mask) {
  for (const BackupRowBit& bit : kBackupRowBits) {
    if (bit.bit == mask) return &bit;
  }
  return nullptr;
}

// The faults of one statement against the table, one line each.
std::vector<std::string> checkStatement(const BackupRowStatement& statement) {
  std::vector<std::string> faults;
  const BitsWritten written = bitsWritten(statement.sql, statement.boundBits);
  for (int bit = 0; bit < 8; ++bit) {
    const int mask = 1 << bit;
    const BackupRowBit* owner = rowBit(mask);
    if (owner == nullptr) {
      faults.push_back(std::string(statement.name) + " writes bit " + std::to_string(mask) + " of no meaning");
      continue;
    }
    if ((written.set & mask) != 0 && (statement.writers & ~owner->setBy) != 0)
      faults.push_back(std::string(statement.name) + " sets bit " + std::to_string(mask) + " (" + owner->meaning +
                       ") for a writer that does not own setting it");
    if ((written.cleared & mask) != 0 && (statement.writers & ~owner->clearedBy) != 0)
      faults.push_back(std::string(statement.name) + " clears bit " + std::to_string(mask) + " (" + owner->meaning +
                       ") for a writer that does not own clearing it");
  }
  return faults;
}

// The string constants "const char kName[] = "..." ...;" of a source file,
// their literals joined, by name.
std::map<std::string, std::string> stringConstants(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string source = buffer.str();
  std::map<std::string, std::string> constants;
  const std::string head = "const char k";
  for (size_t at = 0; (at = source.find(head, at)) != std::string::npos; ++at) {
    const size_t bracket = source.find("[] =", at);
    const size_t semicolon = source.find(';', at);
    if (bracket == std::string::npos || semicolon == std::string::npos || bracket > semicolon) continue;
    const std::string name = source.substr(at + 11, bracket - at - 11);
    std::string text;
    for (size_t i = bracket; i < semicolon; ++i) {
      if (source[i] != '"') continue;
      for (++i; i < semicolon && source[i] != '"'; ++i) {
        if (source[i] == '\\') ++i;
        text += source[i];
      }
    }
    constants[name] = text;
  }
  return constants;
}

// The string constants of the volume database's sources, by name.
std::map<std::string, std::string> volumeDbConstants() {
  const char* sources[] = {"BackupAllLocalDbImpl.cpp", "BackupAllLocalDbNodes.cpp", "BackupAllLocalDbUpload.cpp"};
  std::map<std::string, std::string> all;
  for (const char* source : sources) {
    const std::string path = std::string(VENDREL_SOURCE_DIR) + "/extensions/backup/" + source;
    const std::map<std::string, std::string> constants = stringConstants(path);
    if (constants.empty()) ADD_FAILURE() << "no string constants read from " << path;
    for (const auto& constant : constants) {
      if (!all.insert(constant).second) ADD_FAILURE() << constant.first << " is named in two sources";
    }
  }
  return all;
}

// Every string constant of the volume database's sources that `belongs`
// takes is in `listed` with the same text, and `listed` holds no other.
void expectListedAsInSources(const std::map<std::string, std::string>& listed,
                             const std::function<bool(const std::string&)>& belongs, const char* fault) {
  size_t found = 0;
  for (const auto& constant : volumeDbConstants()) {
    if (!belongs(constant.second)) continue;
    ++found;
    auto it = listed.find(constant.first);
    if (it == listed.end()) {
      ADD_FAILURE() << constant.first << " " << fault << ": " << constant.second;
    } else {
      EXPECT_EQ(constant.second, it->second) << constant.first;
    }
  }
  EXPECT_EQ(listed.size(), found);
}

// The steps of the statement's plan on the schema of `volume`'s database.
std::vector<std::string> planOf(backuptest::LocalDbTest& volume, const std::string& sql) {
  std::vector<std::string> plan;
  for (CppSQLite3Query rows = volume.raw().db().execQuery(("EXPLAIN QUERY PLAN " + sql).c_str()); !rows.eof();
       rows.nextRow())
    plan.push_back(rows.getStringField(3, ""));
  return plan;
}

}  // namespace

// The reading of op_type expressions, on the forms the statements use.
TEST(BackupRowState, ReadsWhatAnExpressionSetsAndClears) {
  struct Case {
    const char* sql;
    int bound;
    int set;
    int cleared;
  };
  const Case cases[] = {
      {"UPDATE t SET op_type=op_type|128 WHERE type=0", 0, 128, 0},
      {"UPDATE t SET op_type=op_type&-3 WHERE rowid=?", 0, 0, 2},
      {"UPDATE t SET op_type=op_type|4&(~8), error_code=0 WHERE ROWID=?", 0, 4, 8},
      {"UPDATE t SET error_code=?, op_type=op_type|8&(~132) WHERE ROWID=?", 0, 8, 132},
      {"UPDATE t SET op_type=(op_type&3)|(?&~3) WHERE local_id=?", 0xFC, 0xFC, 0xFC},
      {"UPDATE t SET op_type=(op_type&~?)|? WHERE local_id=?", 0x30, 0x30, 0x30},
      // The WHERE clause fixes the bits it tests.
      {"UPDATE t SET op_type=op_type|8&(~4) WHERE (op_type&4)=4", 0, 8, 4},
      {"UPDATE t SET op_type=8|(op_type&2) WHERE (op_type&1)=0", 0, 8, 0xF4},
      {"UPDATE t SET op_type=(op_type&3)|(CASE WHEN (op_type&4)=4 THEN 4 ELSE 8 END) WHERE x=?", 0, 8, 0xF8},
      {"UPDATE t SET error_code=? WHERE (op_type&4)=4", 0, 0, 0},
      // A condition on other columns may take either branch.
      {"UPDATE t SET op_type=(op_type&~132)|8|(CASE WHEN path<>? THEN 32 ELSE 0 END) WHERE ROWID=?", 0, 40, 132},
      {"UPDATE t SET op_type=(CASE WHEN x=1 THEN op_type|64 ELSE op_type&~64 END) WHERE ROWID=?", 0, 64, 64},
  };
  for (const Case& c : cases) {
    const BitsWritten written = bitsWritten(c.sql, c.bound);
    EXPECT_EQ(c.set, written.set) << c.sql;
    EXPECT_EQ(c.cleared, written.cleared) << c.sql;
  }
}

// Every statement that changes op_type sets and clears only bits its writers
// own; a statement planted for a writer that does not own a bit fails.
TEST(BackupRowState, EveryStatementKeepsToItsWritersBits) {
  const std::vector<BackupRowStatement> statements = backupRowStatements();
  ASSERT_FALSE(statements.empty());
  for (const BackupRowStatement& statement : statements) {
    EXPECT_NE(0, statement.writers) << statement.name;
    for (const std::string& fault : checkStatement(statement)) ADD_FAILURE() << fault << ": " << statement.sql;
  }

  struct Planted {
    BackupRowStatement statement;
    const char* fault;
  };
  const Planted planted[] = {
      // The run's end dropping work still to do.
      {{BA_WRITER_RUN_END, "planted", "UPDATE tb_LocalInfo SET op_type=op_type&~8 WHERE error_code<>0", 0},
       "planted clears bit 8"},
      // The uploader's queueing forgetting the excluded bit.
      {{BA_WRITER_QUEUE, "planted", "UPDATE tb_LocalInfo SET op_type=4|(op_type&2) WHERE local_id=?", 0},
       "planted clears bit 1"},
      // The walk recording work.
      {{BA_WRITER_WALK, "planted", "UPDATE tb_LocalInfo SET op_type=op_type|64 WHERE rowid=?", 0},
       "planted sets bit 64"},
  };
  for (const Planted& p : planted) {
    const std::vector<std::string> faults = checkStatement(p.statement);
    bool found = false;
    for (const std::string& fault : faults) found = found || fault.rfind(p.fault, 0) == 0;
    EXPECT_TRUE(found) << p.statement.sql;
  }
}

// Every statement of the volume database's sources that changes op_type is
// listed, with its text as it runs.
TEST(BackupRowState, EveryStatementThatChangesOpTypeIsListed) {
  std::map<std::string, std::string> listed;
  for (const BackupRowStatement& statement : backupRowStatements()) listed[statement.name] = statement.sql;
  expectListedAsInSources(
      listed,
      [](const std::string& sql) {
        int fixedClear = 0;
        int fixedSet = 0;
        return !opTypeExpression(sql, fixedClear, fixedSet).empty();
      },
      "changes op_type and has no writer");
}

namespace {

// Whether the statement names rows of the volume table, and no other table,
// by file id: `local_id=?` or `local_id IN(%s)` after its WHERE, of the table
// or of an alias of it.
bool namesRowsById(const std::string& sql) {
  static const std::regex otherTable("tb_(?!LocalInfo\\b)[A-Za-z]+");
  static const std::regex byId("(^|[^A-Za-z_.])([A-Za-z]+\\.)?local_id(=\\?| IN\\(%s\\))");
  const size_t where = sql.find(" WHERE ");
  if (sql.find("tb_LocalInfo") == std::string::npos || where == std::string::npos) return false;
  if (std::regex_search(sql, otherTable)) return false;
  return std::regex_search(sql.substr(where), byId);
}

}  // namespace

// Every statement of the volume database's sources that names rows by file
// id is listed, with its text as it runs.
TEST(BackupIdStatements, EveryStatementThatNamesRowsByFileIdIsListed) {
  std::map<std::string, std::string> listed;
  for (const BackupIdStatement& statement : backupIdStatements()) listed[statement.name] = statement.sql;
  expectListedAsInSources(listed, namesRowsById, "names rows by file id and is not listed");
}

// Each of them finds its rows through the index by file id and no other, on
// the schema the volume database makes. A statement that also named a file
// by its name took the index by name: a change recorded by the journal, or a
// node given up by the uploader, looked at every file of that name on the
// volume (at a million files, 10,000 rows for a name such as "f1.txt").
TEST(BackupIdStatements, EachFindsItsRowsThroughTheIndexByFileIdAlone) {
  backuptest::LocalDbTest volume;
  volume.db();  // the schema
  for (const BackupIdStatement& statement : backupIdStatements()) {
    std::string sql = statement.sql;
    const size_t list = sql.find("%s");
    if (list != std::string::npos) sql.replace(list, 2, "1,2");
    const std::vector<std::string> plan = planOf(volume, sql);
    ASSERT_FALSE(plan.empty()) << statement.name;
    for (const std::string& step : plan) {
      EXPECT_TRUE(std::regex_match(step, std::regex("SEARCH [A-Za-z_]+ USING INDEX tb_local_idx1 \\(local_id=\\?\\)")))
          << statement.name << ": " << step;
    }
  }
}

// A look-up of a file by its folder and name (each upload queued, each
// result) takes the index by folder and name, and a look-up by server id
// (the folder of each result, a server file another row held) the index by
// server id: on the schema the volume database makes, and while a first walk
// fills an empty table (its uploads run beside it). With the folder alone
// indexed the planner took the index by name, which holds every file of that
// name on the volume; with the indexes left for the walk's end, each upload
// queued and each result read the whole table under the lock the walk's
// writer waits for (58 ms a look-up at a million rows).
TEST(BackupIdStatements, LookUpsByFolderAndNameOrByServerIdTakeTheirIndexAlsoDuringAFirstWalk) {
  struct Kind {
    const char* what;
    std::regex pattern;
    const char* plan;
    int atLeast;
  };
  const Kind kinds[] = {
      {"by folder and name", std::regex("(^|[^A-Za-z_.+])local_parent=\\?.*[^A-Za-z_.+]path=\\?"),
       "SEARCH tb_LocalInfo USING INDEX tb_local_idx2 (local_parent=? AND path=?)",
       4},  // queued, queued again, and the two look-ups of a result
      {"by server id", std::regex("(^|[^A-Za-z_.+])remote_id=\\?"),
       "SEARCH tb_LocalInfo USING INDEX tb_local_idx3 (remote_id=?)", 3},
  };
  for (const bool walking : {false, true}) {
    backuptest::LocalDbTest volume;
    volume.db();  // the schema
    if (walking) {
      ASSERT_EQ(0, volume.db().markExist(true));  // a first walk: the table is empty
      ASSERT_TRUE(volume.db().walkIsFresh());
    }
    for (const Kind& kind : kinds) {
      int found = 0;
      for (const auto& constant : volumeDbConstants()) {
        const size_t where = constant.second.find(" WHERE ");
        if (where == std::string::npos || !std::regex_search(constant.second.substr(where), kind.pattern)) continue;
        ++found;
        const std::vector<std::string> plan = planOf(volume, constant.second);
        ASSERT_FALSE(plan.empty()) << constant.first;
        EXPECT_EQ(kind.plan, plan.front()) << constant.first << (walking ? ", during a first walk" : "");
      }
      EXPECT_GE(found, kind.atLeast) << kind.what;
    }
  }
}
