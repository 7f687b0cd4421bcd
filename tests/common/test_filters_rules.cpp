// The filter manager's name rules and name checks: the default rules, every
// rule type and the length and trailing-dot checks.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/context/FilterMgr.h"
#include "common/context/internal/FilterMgrImpl.h"
#include "common/context/UserContext.h"
#include "foundation/ResultCodes.h"
#include "tests/common/CommonTestSupport.h"

using namespace contexttest;

namespace {

// Checks FilterMgr from both sides: tables of paths go through isFiltered and checkName, while
// rulesOf shows the pattern-to-type map that addFilter fills. Tests that only ask use the own
// space's manager through filter(). Tests that add rules one by one create a manager of their own,
// so an added rule cannot decide a later case. The last test has threads add and query on the
// shared manager at once.
class FilterRulesTest : public ContextFixture {
 protected:
  FilterMgr* filter() { return ownSpace(5)->getFilterMgr(); }
  // The cast is unchecked and holds only while the manager really is a FilterMgrImpl. The map
  // comes back by value, so a result does not follow later additions.
  VD_INSPECTOR static std::map<std::wstring, int> rulesOf(FilterMgr* mgr) {
    return static_cast<FilterMgrImpl*>(mgr)->rules();
  }
};

struct PathCase {
  const wchar_t* path;
  bool filtered;
};

}  // namespace

TEST_F(FilterRulesTest, DefaultRulesRefuseReservedNamesAndForbiddenCharacters) {
  // The name is matched as if it stood between two backslashes: "con" becomes "\con\" and hits the
  // rule of that text, "CON.txt" hits "\con.", and "\console.txt\" holds neither. In the same way
  // "\com1." matches com1.tar.gz but not com10.
  const PathCase cases[] = {
      {L"C:\\data\\report.txt", false},
      {L"C:\\data\\con", true},           // a reserved device name
      {L"C:\\data\\CON.txt", true},       // a reserved name with an extension
      {L"C:\\data\\console.txt", false},  // only begins like one
      {L"C:\\data\\xcon", false},
      {L"C:\\data\\Lpt9", true},
      {L"C:\\data\\com1.tar.gz", true},
      {L"C:\\data\\com10", false},
      {L"C:\\data\\nul.", true},
      {L"C:\\data\\a?b", true},  // the question mark
      {L"C:\\data\\a*b", true},
      {L"C:\\data\\\"quoted\"", true},
      {L"C:\\data\\a<b", true},
      {L"C:\\data\\a>b", true},
      {L"C:\\data\\a|b", true},
      {L"C:\\data\\a:b", true},  // a colon in the name (type 8)
      {L"C:\\data\\ab", false},  // the drive's colon is not part of the name
      {L"aux", true},            // no "\": the whole path is the name
      {L"C:\\data\\", false},    // no name: the whole path, whose colon sits beside a "\"
  };
  for (const PathCase& c : cases) EXPECT_EQ(c.filtered, filter()->isFiltered(c.path)) << narrow(c.path);
}

TEST_F(FilterRulesTest, EachRuleTypeMatchesTheLowerCasedName) {
  struct RuleCase {
    const wchar_t* text;
    int type;
    std::vector<PathCase> paths;
  };
  // Pattern and path are both lower-cased, so ".PART" finds movie.part. Folders do not count, even
  // for FilterRule_Contains: "C:\secret\plan" passes because its last part is only "plan".
  const RuleCase cases[] = {
      {L"~$", FilterRule_StartWith, {{L"C:\\x\\~$doc.docx", true}, {L"C:\\x\\a~$", false}, {L"C:\\x\\~", false}}},
      {L".PART", FilterRule_EndWith, {{L"C:\\x\\movie.part", true}, {L"C:\\x\\a.part.1", false}, {L"C:\\x\\t", false}}},
      {L"secret", FilterRule_Contains, {{L"C:\\x\\my secret plan", true}, {L"C:\\secret\\plan", false}}},
      {L"Thumbs.db",
       FilterRule_Name,
       {{L"C:\\x\\thumbs.db", true},
        {L"C:\\x\\THUMBS.DB", true},
        {L"C:\\x\\thumbs.db.bak", false},
        {L"C:\\x\\old thumbs.db", false}}},
      {L"draft", FilterRule_NameStartWith, {{L"C:\\x\\Draft-1.txt", true}, {L"C:\\x\\my draft", false}}},
      {L".orig", FilterRule_NameEndWith, {{L"C:\\x\\a.c.ORIG", true}, {L"C:\\x\\a.orig.c", false}}},
      {L"tmp", FilterRule_Extension, {{L"C:\\x\\a.tmp", true}, {L"C:\\x\\tmpfile", false}, {L"C:\\x\\atmp", false}}},
      {L"#", FilterRule_NameContains, {{L"C:\\x\\a#b", true}, {L"C:\\x\\ab", false}}},
      {L"zz", 3, {{L"C:\\x\\zz", false}, {L"C:\\x\\azzb", false}}},  // an unknown type never matches
  };
  for (const RuleCase& c : cases) {
    // Rules pile up in a manager, so each case gets a new one; otherwise a rule from an earlier
    // row could match a path that is expected to pass.
    std::unique_ptr<FilterMgr> mgr(FilterMgr::create(ownSpace(5)));
    // Type 3 is accepted with 0 as well; it is only in matching that it has no effect.
    EXPECT_EQ(0, mgr->addFilter(c.text, c.type));
    for (const PathCase& p : c.paths)
      EXPECT_EQ(p.filtered, mgr->isFiltered(p.path))
          << "rule " << narrow(c.text) << " type " << c.type << ": " << narrow(p.path);
  }
}

TEST_F(FilterRulesTest, RulesAreStoredOnceInTheirMatchingForm) {
  std::unique_ptr<FilterMgr> mgr(FilterMgr::create(ownSpace(5)));
  // Reads the map anew at each use, because a copy taken once would miss the rules added below.
  auto rules = [&] { return rulesOf(mgr.get()); };
  const size_t defaults = rules().size();
  // The sum is 51: the six forbidden characters of the default table, the colon, and 22 reserved
  // names stored twice, once closed by a backslash and once by a dot.
  EXPECT_EQ(6u + 1u + 22u + 22u, defaults);
  EXPECT_EQ(FilterRule_Contains, rules().at(L"\\con\\"));
  EXPECT_EQ(FilterRule_Contains, rules().at(L"\\lpt1."));
  EXPECT_EQ(FilterRule_NameContains, rules().at(L":"));

  EXPECT_EQ(0, mgr->addFilter(L"", FilterRule_Name));  // nothing added
  EXPECT_EQ(defaults, rules().size());
  mgr->addFilter(L"Thumbs.db", FilterRule_Name);
  mgr->addFilter(L"tmp", FilterRule_Extension);
  mgr->addFilter(L"Draft", FilterRule_NameStartWith);
  mgr->addFilter(L".Orig", FilterRule_NameEndWith);
  // The name types are turned into plain FilterRule_Contains rules whose backslashes mark where
  // the name begins or ends. "tmp" as an extension becomes ".tmp\", which "\a.tmp\" contains and
  // "\atmp\" does not.
  EXPECT_EQ(FilterRule_Contains, rules().at(L"\\thumbs.db\\"));
  EXPECT_EQ(FilterRule_Contains, rules().at(L".tmp\\"));
  EXPECT_EQ(FilterRule_Contains, rules().at(L"\\draft"));
  EXPECT_EQ(FilterRule_Contains, rules().at(L".orig\\"));

  // Adding a pattern again replaces its type.
  mgr->addFilter(L"abc", FilterRule_StartWith);
  EXPECT_TRUE(mgr->isFiltered(L"C:\\x\\abcd"));
  // Lower-casing makes "ABC" the same key as "abc", so the start rule is gone afterwards and abcd
  // passes.
  mgr->addFilter(L"ABC", FilterRule_EndWith);
  EXPECT_EQ(FilterRule_EndWith, rules().at(L"abc"));
  EXPECT_FALSE(mgr->isFiltered(L"C:\\x\\abcd"));
  EXPECT_TRUE(mgr->isFiltered(L"C:\\x\\dabc"));
  // Four name patterns and "abc", which counts once although it was added twice.
  EXPECT_EQ(defaults + 5, rules().size());
}

TEST_F(FilterRulesTest, CheckNameRefusesEmptyLongAndDottedNames) {
  struct NameCase {
    std::wstring path;
    int expected;
  };
  // The limit of 246 characters applies to the name, not the path. A path without a backslash has
  // no name here, whereas isFiltered takes the whole path as the name.
  const NameCase cases[] = {
      {L"C:\\x\\" + std::wstring(246, L'a'), 0},
      {L"C:\\x\\" + std::wstring(247, L'a'), RC_NAME_TOO_LONG},
      {L"C:\\x\\" + std::wstring(300, L'a') + L".", RC_NAME_TOO_LONG},  // the length is checked first
      {L"C:\\x\\report.", RC_NAME_INVALID},
      {L"C:\\x\\report.txt", 0},
      {L"C:\\x\\", RC_NAME_INVALID},
      {L"report.txt", RC_NAME_INVALID},  // no "\": no name
      {L"", RC_NAME_INVALID},
      {L"C:\\x\\.hidden", 0},
  };
  for (const NameCase& c : cases) EXPECT_EQ(c.expected, filter()->checkName(c.path)) << narrow(c.path);
}

// Transfer threads ask while rules are being added.
TEST_F(FilterRulesTest, ConcurrentQueriesAndAdditions) {
  FilterMgr* mgr = filter();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([mgr, t] {
      for (int i = 0; i < 200; ++i) {
        // The numbers of two threads never meet: thread 0 uses 0 to 199, thread 3 uses 3000 to
        // 3199. Each query for a name can therefore succeed only through the rule its own thread
        // has just added.
        mgr->addFilter(L"name" + std::to_wstring(t * 1000 + i), FilterRule_Name);
        EXPECT_TRUE(mgr->isFiltered(L"C:\\x\\NAME" + std::to_wstring(t * 1000 + i)));
        EXPECT_FALSE(mgr->isFiltered(L"C:\\x\\report.txt"));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}
