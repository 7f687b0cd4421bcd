// Readers of the enterprise dictionary, messages, announcements, mail
// templates, zip listings and the rapidjson member readers.

#include <gtest/gtest.h>

#include "test_parse_reply.h"

using namespace parsetest;

namespace {

// The rows pin down three rules. The first entry whose accountId is the number 7 settles the
// result, so a later entry with another value changes nothing. That entry gives 0 only for the
// exact string "0"; the number 0, "00" and a missing value all give -1. A reply without such an
// entry, an object instead of an array, and an empty reply give 0.
TEST(ParseAllowShareLink, FirstMatchingEntryDecides) {
  struct Case {
    const char* reply;
    int result;
  } cases[] = {
      {R"([{"accountId":7,"value":"0"}])", 0},
      {R"([{"accountId":7,"value":"1"}])", -1},
      {R"([{"accountId":7,"value":0}])", -1},
      {R"([{"accountId":7,"value":"00"}])", -1},
      {R"([{"accountId":7}])", -1},
      {R"([{"accountId":8,"value":"1"}])", 0},
      {"[]", 0},
      {R"([{"accountId":7,"value":"0"},{"accountId":7,"value":"1"}])", 0},
      {R"([{"accountId":"7","value":"1"},{"accountId":7,"value":"1"}])", -1},
      {R"({"accountId":7,"value":"1"})", 0},
      {"", 0},
      // Text that would close a wrapping object early cannot add members.
      {R"([{"accountId":7,"value":"1"}],"keyarry":[{"accountId":7,"value":"0"}])", -1},
  };
  for (const Case& c : cases) {
    Reply reply(c.reply);
    EXPECT_EQ(c.result, JsonParser::parseAllowShareLink(reply, 7)) << c.reply;
  }
}

// Covers the list overload. A message of type "system" comes back with its id negated, so 15
// becomes -15, while the "share" message keeps 16. Times arrive in milliseconds and are stored in
// whole seconds, so 1999 becomes 1.
TEST(ParseMsgInfo, ListedMessages) {
  std::list<MsgNode> out;
  int64_t total = 0;
  Reply reply(R"({"totalCount":4,"messages":[
        {"id":15,"type":"system","status":"read","createdAt":1999,"params":{"title":"t","teamSpaceId":42}},
        {"id":16,"type":"share","status":"READ","createdAt":-1999,"expiredAt":5000,"providerId":2,
         "providerUsername":"pu","providerName":"pn","receiverId":3,"appId":"app",
         "params":{"nodeId":9,"nodeName":"f","nodeType":"file","groupId":4,"groupName":"g",
                   "originalRole":"o","currentRole":"c","content":"x","announcementId":"5"}},
        {"id":17},
        null]})");
  EXPECT_EQ(0, JsonParser::parseMsgInfo(reply, out, total));
  EXPECT_EQ(4, total);
  // This has to be an ASSERT, because the iterator below is advanced three times and dereferenced;
  // a shorter list would send it past the end.
  ASSERT_EQ(4u, out.size());
  auto it = out.begin();
  EXPECT_EQ(-15, it->id);
  EXPECT_EQ(12, it->type);
  EXPECT_EQ(2, it->status);
  EXPECT_EQ(1, it->createdAt);
  EXPECT_EQ("t", it->params.title);
  EXPECT_EQ(42, it->params.teamSpaceId);
  ++it;
  EXPECT_EQ(16, it->id);
  EXPECT_EQ(1, it->type);
  // Status text is matched by case: "read" gave 2 above, and "READ" gives 1 here.
  EXPECT_EQ(1, it->status);
  EXPECT_EQ(-1, it->createdAt);  // truncated toward zero
  EXPECT_EQ(5, it->expiredAt);
  EXPECT_EQ(2, it->providerId);
  EXPECT_EQ("pu", it->providerUsername);
  EXPECT_EQ(3, it->receiverId);
  EXPECT_EQ("app", it->appId);
  EXPECT_EQ(9, it->params.nodeId);
  EXPECT_EQ(1, it->params.nodeType);
  EXPECT_EQ(4, it->params.groupId);
  EXPECT_EQ("c", it->params.currentRole);
  EXPECT_EQ(0, it->params.announcementId);  // a number sent as text
  ++it;
  // Without "params" the ids become 0, not the constructor's -1.
  EXPECT_EQ(0, it->params.nodeId);
  EXPECT_EQ(0, it->params.teamSpaceId);
  EXPECT_EQ(0, it->params.announcementId);
  EXPECT_EQ(0, it->providerId);
  EXPECT_EQ(0, it->type);
  ++it;
  EXPECT_EQ(0, it->id);  // a null element is read like an empty object
}

// Announcements carry no type or status, so the reader supplies 12 and 2, the same values a read
// system message gets from parseMsgInfo, and negates the id in the same way. Title and content sit
// at the top level of the announcement but end up in params.
TEST(ParseSysMsgInfo, AnnouncementsAreReadSystemMessages) {
  std::list<MsgNode> out;
  int64_t total = 0;
  Reply reply(
      R"({"totalCount":1,"announcements":[{"id":3,"title":"hello","content":"body","createdAt":4500,"expiredAt":9000}]})");
  EXPECT_EQ(0, JsonParser::parseSysMsgInfo(reply, out, total));
  EXPECT_EQ(1, total);
  ASSERT_EQ(1u, out.size());
  const MsgNode& m = out.front();
  EXPECT_EQ(-3, m.id);
  EXPECT_EQ(12, m.type);
  EXPECT_EQ(2, m.status);
  EXPECT_EQ(4, m.createdAt);
  // The reply does send 9000, which would be 9 seconds; the expected 0 shows that the expiry is
  // not taken over from an announcement.
  EXPECT_EQ(0, m.expiredAt);
  // Ids that an announcement does not supply keep -1, unlike the list form of parseMsgInfo, which
  // turns missing ids into 0.
  EXPECT_EQ(-1, m.providerId);
  EXPECT_EQ(-1, m.receiverId);
  EXPECT_EQ("hello", m.params.title);
  EXPECT_EQ("body", m.params.content);
  EXPECT_EQ(-1, m.params.teamSpaceId);
  EXPECT_EQ(-1, m.params.nodeId);
}

// The overload for one message differs from the list form: it reports a missing params object as
// an error.
TEST(ParseMsgInfo, PushedMessage) {
  MsgNode msg;
  Reply reply(R"({"id":15,"type":"system","status":"read","createdAt":2500,"providerId":-4,
        "params":{"teamSpaceId":"42","announcementId":7,"nodeId":3,"nodeType":"folder"}})");
  EXPECT_EQ(0, JsonParser::parseMsgInfo(reply, msg));
  EXPECT_EQ(-15, msg.id);
  EXPECT_EQ(0, msg.providerId);  // unsigned rule
  EXPECT_EQ(2, msg.createdAt);
  // The id was sent as the text "42" and is still converted to a number here.
  EXPECT_EQ(42, msg.params.teamSpaceId);
  EXPECT_EQ(0, msg.params.announcementId);
  EXPECT_EQ(3, msg.params.nodeId);
  EXPECT_EQ(0, msg.params.nodeType);

  MsgNode noParams;
  noParams.params.title = "keep";
  // The top-level fields are stored before the missing params is noticed, so the caller sees a
  // partly filled node along with -1003. The sign change for system messages has not happened by
  // then, and params keeps its earlier content.
  Reply without(R"({"id":15,"type":"system","status":"read"})");
  EXPECT_EQ(-1003, JsonParser::parseMsgInfo(without, noParams));
  EXPECT_EQ(15, noParams.id);  // not negated
  EXPECT_EQ(12, noParams.type);
  EXPECT_EQ(2, noParams.status);
  EXPECT_EQ("keep", noParams.params.title);

  // Text that is not JSON and a reply with no data give the same code, and neither call changes
  // the id.
  MsgNode broken;
  Reply notJson("x");
  EXPECT_EQ(-1003, JsonParser::parseMsgInfo(notJson, broken));
  Reply empty("");
  EXPECT_EQ(-1003, JsonParser::parseMsgInfo(empty, broken));
  EXPECT_EQ(0, broken.id);
}

// The node starts with old values to show that nothing survives a call: the missing subject
// becomes empty, and the sender of -1 becomes 0 instead of leaving the old 5.
TEST(ParseEmailInfoNode, EveryFieldReplaced) {
  EmailInfoNode node;
  node.subject = "old";
  node.sender = 5;
  Reply reply(R"({"source":"share","ownedBy":2,"nodeId":3,"message":"m","sender":-1})");
  EXPECT_EQ(0, JsonParser::parseEmailInfoNode(reply, node));
  EXPECT_EQ(0, node.sender);
  EXPECT_EQ("share", node.source);
  EXPECT_EQ(2, node.ownedBy);
  EXPECT_EQ(3, node.nodeId);
  EXPECT_EQ("", node.subject);
  EXPECT_EQ("m", node.message);
}

TEST(ParseZipInnerInfo, RowsWithTheirDefaults) {
  std::list<FILE_DIR_INFO> out;
  Reply reply(R"({"rows":[{"name":"a\u00e9.txt","size":12},{"name":"dir","type":0,"locked":"yes"}]})");
  EXPECT_EQ(0, JsonParser::parseZipInnerInfo(reply, out));
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(L"a\u00e9.txt", out.front().name);
  EXPECT_EQ(12, out.front().size);
  EXPECT_EQ(0, out.front().type);
  EXPECT_EQ(L"", out.front().locked);
  EXPECT_EQ(-1, out.front().id);
  EXPECT_EQ(-1, out.front().parent);
  EXPECT_EQ(L"yes", out.back().locked);
}

// A lookup that finds no member of the wanted type returns 0 or an empty string, so callers cannot
// tell a missing member from a stored zero. For the repeated key "a" the first value, 5, wins.
TEST(RapidjsonMemberReaders, TypedLookups) {
  const std::string json = R"({"a":5,"s":"text","a":6,"f":1.5,"big":18446744073709551615})";
  EXPECT_EQ(5, JsonParser::getInt64FromJson(json, "a"));
  EXPECT_EQ(0, JsonParser::getInt64FromJson(json, "b"));
  EXPECT_EQ(0, JsonParser::getInt64FromJson(json, "s"));
  EXPECT_EQ(0, JsonParser::getInt64FromJson(json, "f"));
  // The value is 2^64 - 1, above the int64_t maximum, and it yields 0 instead of wrapping to -1.
  EXPECT_EQ(0, JsonParser::getInt64FromJson(json, "big"));
  EXPECT_EQ("text", JsonParser::getStringFromJson(json, "s"));
  EXPECT_EQ("", JsonParser::getStringFromJson(json, "a"));
  EXPECT_EQ(0, JsonParser::getInt64FromJson("not json", "a"));
  // The whole text must be one strict JSON object: trailing text or a comment spoils even a member
  // that was already complete, and other root types hold no members.
  EXPECT_EQ(0, JsonParser::getInt64FromJson(R"({"a":5} x)", "a"));
  EXPECT_EQ(0, JsonParser::getInt64FromJson(R"({"a":5 /* c */})", "a"));
  EXPECT_EQ(0, JsonParser::getInt64FromJson("[5]", "a"));
  EXPECT_EQ("", JsonParser::getStringFromJson("\"a\"", "a"));
  // A parser that recursed for each bracket could use up the stack at this depth; the call has to
  // come back with 0.
  EXPECT_EQ(0, JsonParser::getInt64FromJson(std::string(200000, '['), "a"));
}

}  // namespace
