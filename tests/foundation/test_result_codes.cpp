/*
 * Checks two string helpers that need no fixture: the lookup from a result code to its name, where
 * an unlisted code gets one fixed name, and the cut of a compiler's function signature down to the
 * qualified name.
 */
#include <gtest/gtest.h>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"

TEST(ResultCodes, NamesKnownCodesAndFlagsUnknownOnes) {
  EXPECT_STREQ(resultCodeName(RC_OK), "RC_OK");
  EXPECT_STREQ(resultCodeName(-1000), "RC_INVALID_PARAM");
  EXPECT_STREQ(resultCodeName(-9301), "RC_TASK_NOT_FOUND");
  EXPECT_STREQ(resultCodeName(-123456), "RC_UNKNOWN");
}

// The cases hold what a cut at the first blank or parenthesis would get wrong: blanks inside
// template arguments and a lambda's own parameter list.
TEST(LogAssist, QualifiedFunctionNameCutsReturnTypeAndParameters) {
  struct Case {
    const char* pretty;
    const char* name;
  } cases[] = {
      {"int UserInfoMgrImpl::authen(const string&, int)", "UserInfoMgrImpl::authen"},
      {"RestClient::RestClient()", "RestClient::RestClient"},
      {"std::map<int, std::basic_string<char> > a::B::f(int)", "a::B::f"},
      {"const char* Foo::name() const", "Foo::name"},
      {"void Foo::run()::<lambda(int)>", "Foo::run"},
      {"static int Tmpl<std::pair<int, int> >::get(int)", "Tmpl<std::pair<int, int> >::get"},
  };
  for (const Case& c : cases) EXPECT_EQ(qualifiedFunctionName(c.pretty), c.name) << c.pretty;
}
