// Readers of server tasks, paths, declarations, members and locks.

#include <gtest/gtest.h>

#include <json/json.h>

#include "test_parse_reply.h"

using namespace parsetest;

namespace {

// Runs JsonParser readers on literal replies and checks the result code together with the outputs.
// Input that is missing or of the wrong type often still returns 0, so outputs are preset to show
// whether a reader left, reset or replaced them. The path readers differ from the rest:
// parseFilePath adds a closing entry of its own, parseFilePathError searches the raw text, and
// parsePathInfo adds to a map that may already hold entries and can stop halfway with an error.
TEST(ParseTaskReplies, TextMembersOnly) {
  struct Case {
    const char* reply;
    const char* id;
    const char* status;
  } cases[] = {
      {R"({"id":17,"status":3})", "keep", "keep"},
      {R"({"id":"17","status":"Running"})", "17", "Running"},
      {"", "keep", "keep"},
      {"[\"17\"]", "keep", "keep"},
  };
  // Numbers are not converted here: an id of 17 leaves keep, while "17" is stored. The calls
  // return 0 even for empty text or a top-level array, so an unchanged output is the only sign
  // that nothing was read.
  for (const Case& c : cases) {
    std::string a = "keep", b = "keep", s = "keep";
    Reply r1(c.reply), r2(c.reply), r3(c.reply);
    EXPECT_EQ(0, JsonParser::parseTaskInfo(r1, a));
    EXPECT_EQ(0, JsonParser::parseTrashNodeTask(r2, b));
    EXPECT_EQ(0, JsonParser::parseTaskStatus(r3, s));
    EXPECT_EQ(c.id, a) << c.reply;
    EXPECT_EQ(c.id, b) << c.reply;
    EXPECT_EQ(c.status, s) << c.reply;
  }
}

TEST(ParseFilePath, AlwaysEndsWithTheClosingPair) {
  std::vector<int64_t> ids;
  std::vector<std::string> names;
  Reply reply(R"([{"id":1,"name":"a"},{"id":2.9,"name":5},{"id":"x","name":[1]},{"id":true,"name":false}])");
  EXPECT_EQ(0, JsonParser::parseFilePath(reply, ids, names));
  // Numbers are converted loosely: 2.9 is cut to 2, the text x gives 0 and true gives 1. The last
  // 0 is the closing id, not an element of the reply.
  EXPECT_EQ((std::vector<int64_t>{1, 2, 0, 1, 0}), ids);
  // Names are loose as well: 5 and false become text, and an array becomes an empty string. Each
  // element adds to both vectors, so an id and its name share an index.
  EXPECT_EQ((std::vector<std::string>{"a", "5", "", "false", ""}), names);

  std::vector<int64_t> ids2;
  std::vector<std::string> names2;
  Reply empty("");
  // Even an empty reply adds the closing pair, so neither vector is empty afterwards.
  EXPECT_EQ(0, JsonParser::parseFilePath(empty, ids2, names2));
  EXPECT_EQ(std::vector<int64_t>{0}, ids2);
  EXPECT_EQ(std::vector<std::string>{""}, names2);
}

// The names are looked for in the raw text, so the reply need not be valid JSON. NoSuchParent
// takes precedence: the first row contains both names and gives -9520, not -9512. With neither
// name present the code stays 5 and the call still returns 0.
TEST(ParseFilePathError, SearchesTheWholeText) {
  struct Case {
    const char* reply;
    int code;
  } cases[] = {
      {R"({"code":"NoSuchItem","message":"NoSuchParent"})", -9520},
      {R"({"code":"NoSuchItem"})", -9512},
      {"NoSuchItem but not json", -9512},
      {"{}", 5},
      {"", 5},
  };
  for (const Case& c : cases) {
    int code = 5;
    Reply reply(c.reply);
    EXPECT_EQ(0, JsonParser::parseFilePathError(reply, code));
    EXPECT_EQ(c.code, code) << c.reply;
  }

  // A name that lies past the reply's length is not seen.
  Malloc_Buffer buffer(64);
  // Fourteen bytes are copied, but length is then set to 2 and covers just the braces. A search
  // that ran past length would find NoSuchParent and change the code to -9520.
  std::memcpy(buffer.data, "{}NoSuchParent", 14);
  buffer.length = 2;
  int code = 5;
  EXPECT_EQ(0, JsonParser::parseFilePathError(buffer, code));
  EXPECT_EQ(5, code);
}

TEST(ParsePathInfo, BuildsTheHoldingFolderPaths) {
  // The map already has a text for id 9. The reply's folder 9 must not replace it, because
  // existing entries win over new ones.
  std::map<int64_t, std::wstring> paths{{9, L"/caller/"}};
  Reply reply(R"({"folders":[{"id":5,"parent":0},{"id":9,"parent":0}],
        "files":[{"id":6,"parent":5,"path":[{"name":"x"}]},{"id":7,"parent":5,"path":[{"name":"A"},{"name":"B\u00e9"}]},
                 {"id":5,"parent":3,"path":[{"name":"later"}]},{"id":8,"parent":2,"path":[]}]})");
  EXPECT_EQ(0, JsonParser::parsePathInfo(reply, paths));
  // Id 5 occurs as a folder and again as a file with the path later. The folder is handled first,
  // so its text is the one kept.
  EXPECT_EQ(L"/", paths[5]);  // the first text stays
  EXPECT_EQ(L"/x/", paths[6]);
  EXPECT_EQ(L"/B\u00e9/A/", paths[7]);
  EXPECT_EQ(L"/", paths[8]);
  EXPECT_EQ(L"/caller/", paths[9]);
}

TEST(ParsePathInfo, StopsAtANodeWithoutPath) {
  std::map<int64_t, std::wstring> paths;
  Reply reply(
      R"({"folders":[{"id":5,"parent":0},{"id":7,"parent":5},{"id":8,"parent":0}],"files":[{"id":6,"parent":0}]})");
  // Folder 5 has parent 0 and needs no path array. Folder 7 has another parent and no path, which
  // ends the read with -4 before folder 8 and file 6 are added. The entry for 5 remains, so a
  // failed call can leave a partly filled map.
  EXPECT_EQ(-4, JsonParser::parsePathInfo(reply, paths));
  EXPECT_EQ((std::map<int64_t, std::wstring>{{5, L"/"}}), paths);

  std::map<int64_t, std::wstring> other;
  // A path that is an object instead of an array fails in the same way as a missing one.
  Reply object(R"({"files":[{"id":7,"parent":5,"path":{"name":"x"}}]})");
  EXPECT_EQ(-4, JsonParser::parsePathInfo(object, other));
  Reply empty("");
  EXPECT_EQ(0, JsonParser::parsePathInfo(empty, other));
  EXPECT_TRUE(other.empty());
}

TEST(ParseDeclarations, DeclarationAndSignature) {
  DeclarationInfo info;
  // The reply has no key for this flag, and the reader must leave the caller's value in place.
  info.needDeclaration = true;
  Reply reply(R"({"id":"d1","appId":"app","clientType":"pc","createAt":1700000000000,"declaration":"text"})");
  EXPECT_EQ(0, JsonParser::parseDeclarationInfo(reply, info));
  EXPECT_TRUE(info.needDeclaration);
  EXPECT_EQ("d1", info.id);
  EXPECT_EQ(1700000000000, info.createAt);
  EXPECT_EQ("text", info.declaration);

  for (auto c : {std::make_pair(R"({"isSigned":true})", true), std::make_pair(R"({"isSigned":"true"})", false),
                 std::make_pair(R"({"isSigned":1})", false), std::make_pair("", false)}) {
    // The flag starts as the opposite of the expected value, so a reader that wrote nothing would
    // fail on every row. The number 1, the text "true" and an empty reply must all store false.
    bool isSigned = !c.second;
    Reply r(c.first);
    EXPECT_EQ(0, JsonParser::parseSignDeclaration(r, isSigned));
    EXPECT_EQ(c.second, isSigned) << c.first;
  }
}

TEST(ParseMembers, TreeAndSearchReadOrgNameAndIdsDifferently) {
  const char* user = R"({"id":1,"cloudUserId":4294967297,"parentId":2,"name":"n","orgName":"org",
        "mobile":"m","email":"e","isParent":true,"enterpriseId":3})";
  std::list<std::shared_ptr<TeamMemberlist>> users, departments;
  Reply tree(std::string(R"({"userLists":[)") + user + R"(],"departmentLists":[{"id":10},{"id":11}]})");
  EXPECT_EQ(0, JsonParser::parseMemberList(tree, users, departments));
  ASSERT_EQ(1u, users.size());
  ASSERT_EQ(2u, departments.size());
  // 4294967297 is 2^32 + 1 and does not fit in 32 bits. The tree reader gives 1, which equals its
  // low 32 bits, while the search reader below gives 0 for the same text.
  EXPECT_EQ(1, users.front()->cloudUserId);
  // The orgName key lands in treeOrgName here and in orgName for the search reader; the other
  // field stays empty in both cases.
  EXPECT_EQ("org", users.front()->treeOrgName);
  EXPECT_EQ("", users.front()->orgName);
  EXPECT_TRUE(users.front()->isParent);
  // enterpriseId is 3 in the text but is not taken by the tree reader. The search reader skips
  // isParent in the same way.
  EXPECT_EQ(0, users.front()->enterpriseId);
  EXPECT_EQ(11, departments.back()->id);

  std::vector<TeamMemberlist> found;
  Reply search(std::string("[") + user + R"(,{"id":4294967296}])");
  EXPECT_EQ(0, JsonParser::parseSearchMemberList(search, found));
  ASSERT_EQ(2u, found.size());
  EXPECT_EQ(0, found[0].cloudUserId);
  EXPECT_EQ("org", found[0].orgName);
  EXPECT_EQ("", found[0].treeOrgName);
  EXPECT_FALSE(found[0].isParent);
  EXPECT_EQ(2, found[0].parentId);
  EXPECT_EQ(0, found[1].id);

  TeamMemberlist enterprise;
  // The preset id shows that only the name is taken from the reply, whose id is 9.
  enterprise.id = 5;
  Reply name(R"({"name":"ACME","id":9})");
  EXPECT_EQ(0, JsonParser::parseEnterpriseName(name, enterprise));
  EXPECT_EQ("ACME", enterprise.name);
  EXPECT_EQ(5, enterprise.id);
}

TEST(ParseMembers, SearchNameOfOneMemberObject) {
  TeamMemberlist m;
  m.id = 5;
  // A null value is refused with -1000, unlike the empty replies above, which succeed.
  EXPECT_EQ(-1000, JsonParser::parseSearchName(Json::Value(), m));
  Json::Value v(Json::objectValue);
  v["name"] = "n";
  v["id"] = 9;
  EXPECT_EQ(0, JsonParser::parseSearchName(v, m));
  EXPECT_EQ("n", m.name);
  EXPECT_EQ(5, m.id);
  // In JsonCpp the non-const operator[] creates a missing member, so a lookup made that way on the
  // caller's value would leave an email key behind.
  EXPECT_FALSE(v.isMember("email"));  // the value is not changed
}

TEST(ParseLocks, EncryptionAndEditLock) {
  for (auto c : {std::make_pair(R"({"encryptStatus":1})", true), std::make_pair(R"({"encryptStatus":0})", false),
                 std::make_pair(R"({"encryptStatus":"1"})", false), std::make_pair("", false)}) {
    // As with isSigned, starting from the opposite value proves that false is written too. Only
    // the number 1 counts as encrypted; the text "1" does not.
    bool encrypted = !c.second;
    Reply r(c.first);
    EXPECT_EQ(0, JsonParser::parseGetGWLockStatus(r, encrypted));
    EXPECT_EQ(c.second, encrypted) << c.first;
  }

  int status = 9;
  std::string user = "u", message = "m";
  Reply only(R"({"status":1})");
  EXPECT_EQ(0, JsonParser::parseEditFileLockStatus(only, status, user, message));
  EXPECT_EQ(1, status);
  // The old user and message are emptied when their keys are missing, so no text from an earlier
  // call survives.
  EXPECT_EQ("", user);
  EXPECT_EQ("", message);

  Reply full(R"({"status":2,"fileEditLockUser":{"name":"alice"},"message":"locked"})");
  EXPECT_EQ(0, JsonParser::parseEditFileLockStatus(full, status, user, message));
  EXPECT_EQ(2, status);
  EXPECT_EQ("alice", user);
  EXPECT_EQ("locked", message);

  Reply numberName(R"({"fileEditLockUser":{"name":12}})");
  EXPECT_EQ(0, JsonParser::parseEditFileLockStatus(numberName, status, user, message));
  // A numeric name is converted to text here, while the task readers ignore a number in place of
  // text.
  EXPECT_EQ("12", user);
}

}  // namespace
