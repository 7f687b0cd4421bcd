// Readers of shares, directory users and share links.

#include <gtest/gtest.h>

#include <tuple>

#include "test_parse_reply.h"

using namespace parsetest;

namespace {

// Checks how JSON replies become share nodes, share users and share links. A test wraps a literal
// reply in Reply, passes it to a JsonParser function together with an output, and compares the
// return code and the stored fields. Several outputs are filled beforehand, so that a field the
// reader skipped can be told from one it overwrote. The single-link test feeds one text to three
// readers, because they differ in the keys they take, in how they treat a time of 0 and in what
// they leave untouched.
TEST(ParseShareNodeList, ReadsContentsAndKeepsDefaultExtraType) {
  // The vector starts with one element, so the parsed nodes land at indexes 1 and 2. The final
  // size of 3 shows that this reader appends instead of replacing.
  std::vector<ShareNode> out(1);
  int64_t total = 9;
  Reply reply(R"({"totalCount":1,"contents":[
        {"nodeId":7,"extraType":"","type":1,"ownerId":2,"ownerName":"o","sharedUserId":3,
         "sharedUserType":"user","sharedUserName":"s","sharedUserLoginName":"sl",
         "sharedUserDescription":"sd","inodeId":4,"name":"n","departName":"dp","modifiedAt":1000,
         "modifiedBy":5,"roleName":"viewer","status":1,"size":6},
        {"extraType":"x","modifiedAt":-11644473600001}]})");
  EXPECT_EQ(0, JsonParser::parseShareNodeList(reply, out, total));
  // totalCount is stored as sent and does not limit the read: it says 1, yet both elements of
  // contents are parsed.
  EXPECT_EQ(1, total);
  ASSERT_EQ(3u, out.size());
  const ShareNode& a = out[1];
  EXPECT_EQ(7, a.nodeId);
  EXPECT_EQ("", a.extraType);
  EXPECT_EQ(1, a.type);
  EXPECT_EQ(2, a.ownerId);
  EXPECT_EQ("sl", a.sharedUserLoginName);
  EXPECT_EQ("sd", a.sharedUserDescription);
  EXPECT_EQ(4, a.inodeId);
  EXPECT_EQ("dp", a.departName);
  EXPECT_EQ(ft(1000), a.modifiedAt);
  EXPECT_EQ("viewer", a.roleName);
  EXPECT_EQ(6, a.size);
  EXPECT_EQ("x", out[2].extraType);
  // The input lies one millisecond before the point that maps to 0: (-11644473600001 +
  // 11644473600000) * 10000 gives -10000.
  EXPECT_EQ(-10000, out[2].modifiedAt);  // no rule that makes it 0 here
}

TEST(ParseMyShareNodeList, MissingNodeIdIsZero) {
  std::list<MyShareNode> out;
  int64_t total = 0;
  Reply reply(R"({"totalCount":2,"contents":[{"name":"a","size":3,"extraType":"doc"},{"nodeId":4,"linkCount":9}]})");
  EXPECT_EQ(0, JsonParser::parseMyShareNodeList(reply, out, total));
  EXPECT_EQ(2, total);
  ASSERT_EQ(2u, out.size());
  // Missing numbers are stored as 0 and replace the -1 that a new MyShareNode holds in nodeId and
  // type.
  EXPECT_EQ(0, out.front().nodeId);
  EXPECT_EQ(0, out.front().type);
  EXPECT_EQ("doc", out.front().extraType);
  EXPECT_EQ(3, out.front().size);
  EXPECT_EQ(4, out.back().nodeId);
  EXPECT_EQ(0, out.back().linkCount);  // not read by this reader
}

TEST(ParseFilesHadShareLink, TotalAndFolderFileRules) {
  std::list<MyShareNode> out;
  int64_t total = 5;
  // A totalCount of 0 makes the call fail with -4 even though files has an element. The total is
  // still written, so the preset 5 becomes 0.
  Reply zero(R"({"totalCount":0,"files":[{"id":1}]})");
  EXPECT_EQ(-4, JsonParser::parseFilesHadShareLink(zero, out, total));
  EXPECT_EQ(0, total);
  EXPECT_TRUE(out.empty());

  Reply reply(R"({"totalCount":2,"files":[{"id":2,"extraType":"y","linkCount":3}],
        "folders":[{"id":1,"extraType":"x","type":0}]})");
  EXPECT_EQ(0, JsonParser::parseFilesHadShareLink(reply, out, total));
  ASSERT_EQ(2u, out.size());
  // Folders are placed before files, although the reply names files first. extraType is taken for
  // the folder but stays empty for the file, whose reply value is y.
  EXPECT_EQ(1, out.front().nodeId);
  EXPECT_EQ("x", out.front().extraType);
  EXPECT_EQ(2, out.back().nodeId);
  EXPECT_EQ("", out.back().extraType);
  EXPECT_EQ(3, out.back().linkCount);
}

TEST(ParseShareUsers, UserAndSystemUserListsReadTheSameKeys) {
  const char* text = R"({"users":[{"description":"d","email":"e","cloudUserId":-2,"loginName":"l",
        "name":"n","regionId":3,"spaceQuota":4,"spaceUsed":5,"status":"enable","accountId":6,
        "role":"editor","domain":"dom"}]})";
  std::vector<ShareUserInfo> users;
  Reply a(text);
  EXPECT_EQ(0, JsonParser::parseShareUserInfoList(a, users));
  std::vector<SystemUserInfo> sys;
  Reply b(text);
  EXPECT_EQ(0, JsonParser::parseSystemUserInfoList(b, sys));
  ASSERT_EQ(1u, users.size());
  ASSERT_EQ(1u, sys.size());
  // Both record types are reduced to a tuple of the same four fields, so one set of expectations
  // covers them.
  for (auto check : {std::make_tuple(users[0].cloudUserId, users[0].status, users[0].role, users[0].domain),
                     std::make_tuple(sys[0].cloudUserId, sys[0].status, sys[0].role, sys[0].domain)}) {
    EXPECT_EQ(-2, std::get<0>(check));
    EXPECT_EQ("enable", std::get<1>(check));
    // role and domain are present in the reply but not taken: role keeps its default instead of
    // becoming editor.
    EXPECT_EQ("viewer", std::get<2>(check));
    EXPECT_EQ("", std::get<3>(check));
  }
  EXPECT_EQ(6, users[0].accountId);
  EXPECT_EQ("d", sys[0].description);

  int64_t id = 5;
  Reply created(R"({"cloudUserId":-3})");
  EXPECT_EQ(0, JsonParser::parseShareUserId(created, id));
  // The negative id is stored as 0 here, while the user lists above keep a negative cloudUserId of
  // -2.
  EXPECT_EQ(0, id);
}

TEST(ParseShareLinks, SingleLinkFormsAndTheirTimeRules) {
  const char* text = R"({"id":"code","iNodeId":5,"nodeId":6,"ownedBy":7,"url":"u","plainAccessCode":"p",
        "accessCodeMode":"m","effectiveAt":0,"expireAt":2000,"modifiedAt":1000,"createdBy":3,
        "modifiedBy":4,"creator":"c","role":"viewer","downLoadTimes":-1,
        "identities":[{"identity":"a"},{"x":1},5]})";
  ShareLinkNode first;
  // These presets show that parseShareLinkNode touches neither field, although the text contains
  // both keys.
  first.accessCodeMode = "keep";
  first.identities = {"old"};
  Reply a(text);
  EXPECT_EQ(0, JsonParser::parseShareLinkNode(a, first));
  EXPECT_EQ("code", first.id);
  EXPECT_EQ(5, first.iNodeId);
  EXPECT_EQ(0, first.effectiveAt);  // zero rule
  EXPECT_EQ(ft(2000), first.expireAt);
  EXPECT_EQ(kEpoch, first.createdAt);  // missing, converted
  EXPECT_EQ(ft(1000), first.modifiedAt);
  EXPECT_EQ(3, first.createdBy);
  EXPECT_EQ(4, first.modifiedBy);
  EXPECT_EQ(0, first.downLoadTimes);  // unsigned rule
  EXPECT_EQ("keep", first.accessCodeMode);
  EXPECT_EQ(std::vector<std::string>{"old"}, first.identities);

  ShareLinkNode second;
  second.identities = {"old"};
  Reply b(text);
  EXPECT_EQ(0, JsonParser::parseShareLinkNodeV2(b, second));
  EXPECT_EQ(6, second.iNodeId);  // "nodeId"; "iNodeId" is ignored
  EXPECT_EQ("m", second.accessCodeMode);
  EXPECT_EQ("viewer", second.role);
  EXPECT_EQ(3, second.createdBy);
  EXPECT_EQ(4, second.modifiedBy);
  // New identities are added behind the old one. An object without the identity key and the plain
  // number 5 each add an empty string, which makes four entries.
  EXPECT_EQ((std::vector<std::string>{"old", "a", "", ""}), second.identities);

  ShareLinkNode byCode;
  byCode.createdBy = 9;
  byCode.role = "keep";
  FileItem unused;
  Reply c(text);
  EXPECT_EQ(0, JsonParser::parseFileInfoByShareLink(c, byCode, unused));
  EXPECT_EQ(kEpoch, byCode.effectiveAt);  // no zero rule
  EXPECT_EQ(5, byCode.iNodeId);
  // createdBy and role keep their presets although the text holds 3 and viewer, while modifiedBy
  // is taken.
  EXPECT_EQ(9, byCode.createdBy);
  EXPECT_EQ(4, byCode.modifiedBy);
  EXPECT_EQ("keep", byCode.role);
  EXPECT_EQ(0, byCode.downLoadTimes);
}

TEST(ParseShareLinks, ListReadsSignedValues) {
  std::vector<ShareLinkNode> out;
  int64_t total = 0;
  Reply reply(R"({"totalCount":2,"links":[
        {"id":"a","iNodeId":-5,"downLoadTimes":-1,"downLoadRealTimes":8,"effectiveAt":0,
         "expireAt":-11644473600001,"createdAt":-11644473600001,"createdBy":3,"modifiedBy":4,
         "identities":[{"identity":"i"}]},
        {"id":"b","effectiveAt":"5","expireAt":1000}]})");
  EXPECT_EQ(0, JsonParser::parseShareLinkNodeList(reply, out, total));
  EXPECT_EQ(2, total);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(-5, out[0].iNodeId);
  // The list reader keeps the -1 that parseShareLinkNode stores as 0.
  EXPECT_EQ(-1, out[0].downLoadTimes);
  EXPECT_EQ(8, out[0].downLoadRealTimes);
  EXPECT_EQ(0, out[0].effectiveAt);
  EXPECT_EQ(0, out[0].expireAt);  // negative result stored as 0
  EXPECT_EQ(0, out[0].createdAt);
  // The missing modifiedAt is converted as if it were 0, whereas the explicit effectiveAt of 0
  // above stays 0.
  EXPECT_EQ(kEpoch, out[0].modifiedAt);
  EXPECT_EQ(3, out[0].createdBy);
  EXPECT_EQ(4, out[0].modifiedBy);
  EXPECT_EQ(std::vector<std::string>{"i"}, out[0].identities);
  // A time sent as the text "5" does not count as a number, so 0 is stored.
  EXPECT_EQ(0, out[1].effectiveAt);
  EXPECT_EQ(ft(1000), out[1].expireAt);
  EXPECT_TRUE(out[1].identities.empty());
}

}  // namespace
