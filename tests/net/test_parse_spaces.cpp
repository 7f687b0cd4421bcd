// Readers of the batch pre-upload, teamspaces and memberships, favourites,
// the trash, trash task states, the login status and send results.

#include <gtest/gtest.h>

#include "test_parse_reply.h"

using namespace parsetest;

namespace {

// Feeds hand-written JSON replies to JsonParser and compares the return codes and the resulting
// records. Several outputs hold old values before the call, which separates readers that clear or
// overwrite from those that leave the output alone. Related readers, such as the list and single
// forms for teamspaces, get similar text because they differ in accepted signs and in the creator
// key they read. Where a table of cases is used, the output is reset for every row and the reply
// is printed when a check fails.
TEST(ParseBatchPreUploadInfo, ReplacesAllThreeLists) {
  BatchPreUploadResponse out;
  // One old element in each list makes the clearing visible: even an empty object must leave all
  // three lists empty.
  out.uploadUrlList.push_back(UploadUrl{"old", 1, "u"});
  out.uploadedList.push_back(FileItem());
  out.failedList.push_back(FailedInfo());
  Reply empty("{}");
  EXPECT_EQ(0, JsonParser::parseBatchPreUploadInfo(empty, out));
  EXPECT_TRUE(out.uploadUrlList.empty());
  EXPECT_TRUE(out.uploadedList.empty());
  EXPECT_TRUE(out.failedList.empty());

  Reply reply(R"({
        "uploadUrlList":[{"name":"a","fileId":5,"uploadUrl":"http://u/5"},{"name":"b","fileId":"6"}],
        "uploadedList":[{"id":8,"status":true,"createdAt":1000,"sha1":"s","modifiedBy":3},null],
        "failedList":[{"name":"c","exception":{"code":"ExceedQuota"}},{"name":"d"},
                      {"name":"e","exception":{"type":"t","code":"c","message":"m","requestId":"r"}}]})");
  EXPECT_EQ(0, JsonParser::parseBatchPreUploadInfo(reply, out));
  ASSERT_EQ(2u, out.uploadUrlList.size());
  EXPECT_EQ(5, out.uploadUrlList.front().fileId);
  EXPECT_EQ("http://u/5", out.uploadUrlList.front().uploadUrl);
  // The fileId of the second entry is the text "6", which is not accepted as a number and gives 0.
  EXPECT_EQ(0, out.uploadUrlList.back().fileId);

  // The null element still produces an item, filled as if all its keys were missing, so the list
  // keeps the length of the array.
  ASSERT_EQ(2u, out.uploadedList.size());
  const FileItem& f = out.uploadedList[0];
  EXPECT_EQ(8, f.id);
  // The boolean true is stored as the number 1.
  EXPECT_EQ(1, f.status);
  EXPECT_EQ(ft(1000), f.createdAt);
  EXPECT_EQ(kEpoch, f.contentCreatedAt);
  EXPECT_EQ(2, f.fingerprint.algorithm);  // not read
  // The reply's modifiedBy of 3 does not reach the item either.
  EXPECT_EQ(0, f.modifiedBy);
  EXPECT_EQ(kEpoch, out.uploadedList[1].modifiedAt);

  ASSERT_EQ(3u, out.failedList.size());
  auto it = out.failedList.begin();
  EXPECT_EQ("ExceedQuota", it->exception.code);
  EXPECT_EQ("", it->exception.type);
  ++it;
  EXPECT_EQ("d", it->name);
  // A failed entry without an exception object is kept, and its exception code is empty.
  EXPECT_EQ("", it->exception.code);
  ++it;
  EXPECT_EQ("r", it->exception.requestId);
}

TEST(ParseTeamspaces, ListTotalsAndFields) {
  std::list<TeamspaceNode> out;
  int64_t total = 5;
  Reply zero(R"({"totalCount":0,"teamspaces":[{"id":1}]})");
  // A totalCount that is not positive gives -1003, even though the array has an element. For 0 the
  // total is still written, replacing the preset 5.
  EXPECT_EQ(-1003, JsonParser::parseTeamspaces(zero, out, total));
  EXPECT_EQ(0, total);
  EXPECT_TRUE(out.empty());
  Reply negative(R"({"totalCount":-2,"teamspaces":[{"id":1}]})");
  EXPECT_EQ(-1003, JsonParser::parseTeamspaces(negative, out, total));
  Reply noArray(R"({"totalCount":1})");
  // A positive count without the array is a success with nothing stored, so a result of 0 does not
  // mean that the list has elements.
  EXPECT_EQ(0, JsonParser::parseTeamspaces(noArray, out, total));
  EXPECT_TRUE(out.empty());

  Reply reply(R"({"totalCount":2,"teamspaces":[
        {"id":1,"name":"t","createdBy":-5,"createdByUserName":"c","createedByUserName":"x",
         "ownedBy":2,"ownedByUserName":"o","createdAt":1000,"spaceQuota":9,"spaceUsed":3,
         "curNumbers":4,"maxVersions":10},
        {"id":2},{"id":3}]})");
  EXPECT_EQ(0, JsonParser::parseTeamspaces(reply, out, total));
  // The totalCount of 2 does not cap the list: three array elements give three nodes.
  ASSERT_EQ(3u, out.size());
  const TeamspaceNode& a = out.front();
  EXPECT_EQ(-5, a.createdBy);
  // The list reader takes createdByUserName and ignores createedByUserName, which holds x.
  EXPECT_EQ("c", a.createdByUserName);
  EXPECT_EQ(1000, a.createdAt);  // raw milliseconds
  EXPECT_EQ(4, a.curNumbers);
  EXPECT_EQ(0, a.maxMembers);  // not the default -1
  EXPECT_EQ(0, a.status);      // not the default 2
}

TEST(ParseTeamspace, SingleUsesUnsignedNumbersAndTheOtherCreatorKey) {
  TeamspaceNode ts;
  Reply reply(R"({"id":7,"createdBy":-5,"createdByUserName":"c","createedByUserName":"x","status":1,"maxMembers":20})");
  EXPECT_EQ(0, JsonParser::parseTeamspace(reply, ts));
  EXPECT_EQ(7, ts.id);
  // The list reader keeps a createdBy of -5, but this one stores 0 for a negative number.
  EXPECT_EQ(0, ts.createdBy);
  // Here createedByUserName is the key that counts, so the result is x and not c.
  EXPECT_EQ("x", ts.createdByUserName);
  EXPECT_EQ(1, ts.status);
  EXPECT_EQ(20, ts.maxMembers);
  // The missing maxVersions is stored as 0 and replaces the record's default of -1.
  EXPECT_EQ(0, ts.maxVersions);
}

TEST(ParseTeamspaceMemberships, ListAndSingle) {
  std::list<TeamspaceMembership> out;
  int64_t total = 0;
  Reply reply(R"({"totalCount":3,"memberships":[
        {"id":1,"teamRole":"admin","role":"editor",
         "teamspace":{"id":5,"createdBy":-5,"createdByUserName":"c","createedByUserName":"x"},
         "member":{"id":"42","type":"group","name":"n","loginName":"l","description":"d","departName":"dp"}},
        {"id":2,"teamRole":"all","member":{"id":42,"type":"robot"}},
        {"id":3}]})");
  EXPECT_EQ(0, JsonParser::parseTeamspaceMemberships(reply, out, total));
  EXPECT_EQ(3, total);
  ASSERT_EQ(3u, out.size());
  auto it = out.begin();
  EXPECT_EQ(TEAMSPACE_ROLE_ADMIN, it->teamRole);
  EXPECT_EQ("editor", it->role);
  // The nested teamspace mixes the rules of the two teamspace readers: createdBy keeps its sign as
  // in the list form, while the creator name comes from createedByUserName as in the single form.
  EXPECT_EQ(-5, it->teamspace.createdBy);
  EXPECT_EQ("x", it->teamspace.createdByUserName);
  // member.id must be sent as text: "42" gives 42, while the plain number 42 in the next
  // membership gives 0.
  EXPECT_EQ(42, it->member.id);
  EXPECT_EQ(TEAMSPACE_MEMBER_GROUP, it->member.type);
  EXPECT_EQ("n", it->member.name);
  EXPECT_EQ("dp", it->member.departName);
  ++it;
  // The texts all and robot match no known role or member type and map to the UNKNOWN values.
  EXPECT_EQ(TEAMSPACE_ROLE_UNKNOWN, it->teamRole);
  EXPECT_EQ(0, it->member.id);
  EXPECT_EQ(TEAMSPACE_MEMBER_UNKNOWN, it->member.type);
  ++it;
  // A membership with nothing but an id is still stored, with an unknown role and with a teamspace
  // status of 0 instead of the default 2.
  EXPECT_EQ(TEAMSPACE_ROLE_UNKNOWN, it->teamRole);
  EXPECT_EQ(0, it->teamspace.status);

  TeamspaceMembership one;
  // The old name shows that the single reader empties the member name instead of leaving it alone.
  one.member.name = "old";
  Reply single(
      R"({"id":-9,"teamRole":"member","member":{"id":"7","type":"user","name":"n","departName":"d","loginName":"l"}})");
  EXPECT_EQ(0, JsonParser::parseTeamspaceMembership(single, one));
  // The single reader stores 0 for the negative id -9.
  EXPECT_EQ(0, one.id);
  EXPECT_EQ(TEAMSPACE_ROLE_MEMBER, one.teamRole);
  EXPECT_EQ(7, one.member.id);
  EXPECT_EQ(TEAMSPACE_MEMBER_USER, one.member.type);
  EXPECT_EQ("", one.member.name);  // not read by the single reader
  EXPECT_EQ("", one.member.departName);
  EXPECT_EQ("l", one.member.loginName);
  // The reply has no teamspace object, and the record defaults of 2 for status and -1 for
  // maxMembers are overwritten with 0.
  EXPECT_EQ(0, one.teamspace.status);
  EXPECT_EQ(0, one.teamspace.maxMembers);
}

// Each array element overwrites the value in turn, so a and b end as b. A last element without a
// value stores an empty text, while an empty or missing array leaves the caller's text alone.
TEST(ParseAttribute, LastElementWins) {
  struct Case {
    const char* reply;
    const char* value;
  } cases[] = {
      {R"({"attributes":[{"value":"a"},{"value":"b"}]})", "b"},
      {R"({"attributes":[{"value":"a"},{}]})", ""},
      {R"({"attributes":[]})", "keep"},
      {"{}", "keep"},
  };
  for (const Case& c : cases) {
    std::string value = "keep";
    Reply reply(c.reply);
    EXPECT_EQ(0, JsonParser::parseAttribute(reply, value));
    EXPECT_EQ(c.value, value) << c.reply;
  }
}

TEST(ParseFavorites, SingleAndListRules) {
  FavorNodeInfo fav;
  // The old param and node id show that leftovers are removed: the empty params array clears the
  // list, and the missing node object sets node.id to 0.
  fav.params.push_back(FavorParam{"old", "x"});
  fav.node.id = 4;
  Reply single(R"({"id":1,"ownedBy":-1,"type":"node","name":"n","createdAt":1000,"params":[]})");
  EXPECT_EQ(0, JsonParser::parseFavorNode(single, fav));
  // The single reader stores a negative ownedBy as 0, while the list reader below keeps -1.
  EXPECT_EQ(0, fav.ownedBy);
  EXPECT_EQ(1000, fav.createdAt);
  EXPECT_TRUE(fav.params.empty());
  EXPECT_EQ(0, fav.node.id);
  EXPECT_EQ("", fav.node.type);

  std::list<FavorNodeInfo> out;
  int64_t total = 9;
  Reply list(R"({"contents":[
        {"id":1,"ownedBy":-1,"node":{"id":7,"ownedBy":8,"type":"file"},"params":[{"name":"a","value":"1"}]},
        {"id":2,"params":[{"name":"b","value":"2"},{"name":"c"}]}]})");
  EXPECT_EQ(0, JsonParser::parseFavorNodeList(list, out, total));
  // Without totalCount the preset 9 becomes 0, yet both contents are read and the call succeeds.
  // Contrast parseTeamspaces, where a total of 0 is an error.
  EXPECT_EQ(0, total);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(-1, out.front().ownedBy);
  EXPECT_EQ(7, out.front().node.id);
  EXPECT_EQ("file", out.front().node.type);
  ASSERT_EQ(1u, out.front().params.size());
  EXPECT_EQ("a", out.front().params.front().name);
  // Params are kept per favourite: one for the first, two for the second. A param without a value
  // is stored with an empty text.
  ASSERT_EQ(2u, out.back().params.size());
  EXPECT_EQ("", out.back().params.back().value);
}

TEST(ParseTrashLists, FilesAndFolders) {
  std::list<FileNodeInfo> files;
  int64_t total = 9;
  Reply reply(R"({"totalCount":0,
        "files":[{"id":1,"type":1,"name":"f","md5":"m","createdAt":1000,"previewable":true,"kiaStatus":2,
                  "thumbnailUrlList":[{"thumbnailUrl":"t1"},{"other":1}],"linkCount":3},{"id":2}],
        "folders":[{"id":3,"extraType":"x","isShare":true},{}]})");
  // A totalCount of 0 does not stop this reader: both files are stored. The folders in the same
  // reply are not added to the file list.
  EXPECT_EQ(0, JsonParser::parseTrashNodeFileList(reply, files, total));
  EXPECT_EQ(0, total);
  ASSERT_EQ(2u, files.size());
  const FileNodeInfo& f = files.front();
  EXPECT_EQ(1000, f.createdAt);
  EXPECT_TRUE(f.previewable);
  EXPECT_EQ(2, f.kiaStatus);
  EXPECT_EQ(3, f.linkCount);
  // A thumbnail entry without the expected key still adds an empty string, so the list is as long
  // as the array.
  EXPECT_EQ((std::list<std::string>{"t1", ""}), f.thumbnailUrlList);
  // This overwrites the record's default type of 1.
  EXPECT_EQ(0, files.back().type);  // a missing type stores 0

  std::list<FolderNodeInfo> folders;
  Reply again(R"({"totalCount":2,"folders":[{"id":3,"extraType":"x","isShare":true,"parent":-1},{}]})");
  EXPECT_EQ(0, JsonParser::parseTrashNodeFolderList(again, folders, total));
  EXPECT_EQ(2, total);
  ASSERT_EQ(2u, folders.size());
  EXPECT_EQ("x", folders.front().extraType);
  EXPECT_TRUE(folders.front().isShare);
  // The parent keeps its sign, so -1 is stored as sent.
  EXPECT_EQ(-1, folders.front().parent);
}

// Ids are appended to the caller's text only when the status is AsyncNodesConflict and
// conflictNodes is an array. The ids 7 and 9 turn pre into pre7,9: commas stand between ids, but
// none follows the old text. An id that is missing or sent as text is added as 0. A status that is
// not text leaves both outputs unchanged.
TEST(ParseTrashTaskStatus, StatusAndConflicts) {
  struct Case {
    const char* reply;
    const char* status;
    const char* ids;
  } cases[] = {
      {R"({"status":"AsyncNodesConflict","conflictNodes":[{"id":7},{"id":9}]})", "AsyncNodesConflict", "pre7,9"},
      {R"({"status":"AsyncNodesConflict","conflictNodes":[]})", "AsyncNodesConflict", "pre"},
      {R"({"status":"AsyncNodesConflict","conflictNodes":[{"id":"7"},{}]})", "AsyncNodesConflict", "pre0,0"},
      {R"({"status":"AsyncNodesConflict","conflictNodes":{"id":7}})", "AsyncNodesConflict", "pre"},
      {R"({"status":"Success","conflictNodes":[{"id":7}]})", "Success", "pre"},
      {R"({"status":3,"conflictNodes":[{"id":7}]})", "keep", "pre"},
      {"", "keep", "pre"},
  };
  for (const Case& c : cases) {
    std::string status = "keep", ids = "pre";
    Reply reply(c.reply);
    EXPECT_EQ(0, JsonParser::parseTrashTaskStatus(reply, status, ids));
    EXPECT_EQ(c.status, status) << c.reply;
    EXPECT_EQ(c.ids, ids) << c.reply;
  }
}

// The result tells whether ids were found. It is 0 only when code is NoSuchParent and message is
// text, and then message is copied whole; otherwise it is -1404 and the output keeps its old
// value.
TEST(ParseTrashRestore, OnlyTheNoSuchParentErrorCarriesIds) {
  struct Case {
    const char* reply;
    int result;
    const char* ids;
  } cases[] = {
      {R"({"code":"NoSuchParent","message":"12,13"})", 0, "12,13"},
      {R"({"code":"NoSuchItem","message":"x"})", -1404, "keep"},
      {R"({"code":"NoSuchParent","message":12})", -1404, "keep"},
      {"", -1404, "keep"},
  };
  for (const Case& c : cases) {
    std::string ids = "keep";
    Reply reply(c.reply);
    EXPECT_EQ(c.result, JsonParser::parseTrashNodeRestoreFailedNodeIdsStr(reply, ids)) << c.reply;
    EXPECT_EQ(c.ids, ids) << c.reply;
  }
}

TEST(ParseStatusTexts, LoginStatusAndSendResult) {
  std::string login = "keep", send = "keep";
  Reply a(R"({"loginStatus":"online","sendResult":"ok"})");
  EXPECT_EQ(0, JsonParser::parseLoginStatus(a, login));
  EXPECT_EQ(0, JsonParser::parseSendResult(a, send));
  EXPECT_EQ("online", login);
  EXPECT_EQ("ok", send);
  // A number and a null are not text, so the values from the first reply remain. Both calls still
  // return 0, which means the result does not tell a caller that nothing was read.
  Reply b(R"({"loginStatus":1,"sendResult":null})");
  EXPECT_EQ(0, JsonParser::parseLoginStatus(b, login));
  EXPECT_EQ(0, JsonParser::parseSendResult(b, send));
  EXPECT_EQ("online", login);
  EXPECT_EQ("ok", send);
}

}  // namespace
