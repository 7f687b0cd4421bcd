// JSON codec frame: buffers, the getters' zero-value rules, conversions and
// the SAX folder-listing reader.
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

#include <gtest/gtest.h>

#include "net/records/Conversions.h"
#include "net/records/DataBuffer.h"
#include "net/records/FolderListSaxReader.h"
#include "net/records/JsonValue.h"

namespace {

// A buffer holding text as a reply: length is the number of bytes received.
struct ReplyBuffer : DATA_BUFFER_STRU {
  // A reply is filled in two steps because stringToDataBuffer sets data and size but leaves length
  // alone. For "hello" it gives size 6, counting the terminating zero, and this constructor then
  // sets length to 5.
  explicit ReplyBuffer(const std::string& text) {
    stringToDataBuffer(text, *this);
    // Must be set by hand: JsonValue treats a buffer whose length is 0 as null even when its block
    // holds valid text.
    length = static_cast<int64_t>(text.size());
  }
};

}  // namespace

TEST(DataBuffer, DefaultAndMallocBuffers) {
  DATA_BUFFER_STRU empty;
  EXPECT_EQ(nullptr, empty.data);
  EXPECT_EQ(0, empty.size);
  EXPECT_EQ(0, empty.length);
  EXPECT_EQ(nullptr, empty.file);
  EXPECT_EQ(nullptr, empty.freeFunc);

  Malloc_Buffer reply(65536);
  ASSERT_NE(nullptr, reply.data);
  EXPECT_EQ(65536, reply.size);
  EXPECT_EQ(0, reply.length);
  // The release function travels with the buffer, so a block from malloc has to be paired with
  // free here.
  EXPECT_EQ(reinterpret_cast<void*>(&std::free), reinterpret_cast<void*>(reply.freeFunc));
  // The whole block must start zeroed. ASSERT stops at the first bad byte instead of reporting up
  // to 65536 failures.
  for (int i = 0; i < 65536; ++i) {
    ASSERT_EQ('\0', reply.data[i]) << i;
  }
}

// A buffer that does not own its block leaves it alone; one that owns it
// frees it (the sanitizers check both).
TEST(DataBuffer, DestructorFreesOnlyOwnedBlocks) {
  char local[8] = "text";
  {
    // freeFunc keeps its null default, which marks the block as not owned. Freeing this stack
    // array would be invalid.
    DATA_BUFFER_STRU borrowed;
    borrowed.data = local;
    borrowed.size = 8;
  }
  EXPECT_STREQ("text", local);

  {
    // Freed by its destructor: the leak checker reports it otherwise.
    DATA_BUFFER_STRU owned;
    ASSERT_EQ(0, stringToDataBuffer("abc", owned));
    owned.length = 3;
  }
}

// The length of 7 is set beforehand to show that the call does not touch it. The comparison covers
// 6 bytes, so it includes the terminating zero after the five letters.
TEST(DataBuffer, StringToDataBufferKeepsLengthAndCountsTheZero) {
  DATA_BUFFER_STRU out;
  out.length = 7;
  ASSERT_EQ(0, stringToDataBuffer("hello", out));
  EXPECT_EQ(6, out.size);
  EXPECT_EQ(7, out.length);
  EXPECT_EQ(0, std::memcmp(out.data, "hello", 6));

  DATA_BUFFER_STRU empty;
  ASSERT_EQ(0, stringToDataBuffer("", empty));
  EXPECT_EQ(1, empty.size);
  EXPECT_EQ('\0', empty.data[0]);
}

// Every getter against every kind of member: the value when the JSON type
// fits, the zero value otherwise, whatever the output held before.
TEST(JsonValue, GettersStoreValueOrZero) {
  // The members are chosen in near pairs: 12 as number and as text, 3.0 and 3.5 as reals, and
  // 5000000000, which fits 64 bits but not a 32-bit int.
  ReplyBuffer reply(R"({"b":true,"f":false,"i":12,"s":"12","r":3.0,"half":3.5,"neg":-5,
                          "big":5000000000,"o":{"x":1},"a":[1,2],"n":null})");
  JsonValue value(reply);
  ASSERT_TRUE(value.isObject());

  struct IntCase {
    const char* getter;
    const char* member;
    int64_t expected;
  };
  // No getter converts or truncates. The text "12" gives 0, 3.0 counts as the integer 3 while 3.5
  // gives 0, -5 does not fit getUInt64, and 5000000000 gives 0 from getInt rather than its low 32
  // bits.
  const IntCase intCases[] = {
      {"int64", "i", 12},   {"int64", "s", 0},
      {"int64", "r", 3},    {"int64", "half", 0},
      {"int64", "neg", -5}, {"int64", "big", 5000000000},
      {"int64", "b", 0},    {"int64", "missing", 0},
      {"int64", "n", 0},    {"uint64", "i", 12},
      {"uint64", "s", 0},   {"uint64", "neg", 0},
      {"uint64", "r", 3},   {"uint64", "big", 5000000000},
      {"int", "i", 12},     {"int", "s", 0},
      {"int", "r", 3},      {"int", "half", 0},
      {"int", "neg", -5},   {"int", "big", 0},
      {"int", "o", 0},
  };
  for (const IntCase& c : intCases) {
    SCOPED_TRACE(std::string(c.getter) + " " + c.member);
    // Starting from 77 exposes a getter that returns without writing its output.
    int64_t out64 = 77;
    int out32 = 77;
    int result = 0;
    if (std::string(c.getter) == "int64") {
      result = value.getInt64(c.member, out64);
    } else if (std::string(c.getter) == "uint64") {
      result = value.getUInt64(c.member, out64);
    } else {
      result = value.getInt(c.member, out32);
      // Widened so that one check below serves both the 32-bit and the 64-bit getters.
      out64 = out32;
    }
    // A missing member or a wrong type is not reported as an error; callers see only the zero
    // value.
    EXPECT_EQ(0, result);
    EXPECT_EQ(c.expected, out64);
  }

  bool flag = true;
  EXPECT_EQ(0, value.getBool("b", flag));
  EXPECT_TRUE(flag);
  // The number 12 gives false as well: only a JSON true is read as true, with no conversion of
  // non-zero values.
  for (const char* member : {"f", "i", "s", "missing"}) {
    flag = true;
    value.getBool(member, flag);
    EXPECT_FALSE(flag) << member;
  }

  std::string text = "old";
  EXPECT_EQ(0, value.getString("s", text));
  EXPECT_EQ("12", text);
  // getString hides the mismatch behind a 0 result and an empty text, while getStringChecked below
  // also empties the text but returns -1003.
  EXPECT_EQ(0, value.getString("i", text));
  EXPECT_EQ("", text);
  text = "old";
  EXPECT_EQ(0, value.getStringChecked("s", text));
  EXPECT_EQ("12", text);
  text = "old";
  EXPECT_EQ(-1003, value.getStringChecked("missing", text));
  EXPECT_EQ("", text);
  text = "old";
  EXPECT_EQ(-1003, value.getStringChecked("i", text));
  EXPECT_EQ("", text);

  // Starts as a number so that a stale value would be noticed. The calls below reuse it, so each
  // one must replace what the previous one left.
  Json::Value part(5);
  EXPECT_EQ(0, value.getObject("o", part));
  EXPECT_TRUE(part.isObject());
  EXPECT_EQ(1, part["x"].asInt());
  EXPECT_EQ(0, value.getObject("a", part));
  EXPECT_TRUE(part.isNull());
  EXPECT_EQ(0, value.getArray("a", part));
  EXPECT_EQ(2u, part.size());
  EXPECT_EQ(0, value.getArray("o", part));
  EXPECT_TRUE(part.isNull());
}

// Values that are null or not objects give every getter its zero value and
// never throw.
TEST(JsonValue, NullAndNonObjectRootsGiveZeroValues) {
  // The block holds a complete object, yet the value must be null because length says that nothing
  // was received.
  DATA_BUFFER_STRU unsent;
  ASSERT_EQ(0, stringToDataBuffer(R"({"a":1})", unsent));  // length stays 0
  const std::string roots[] = {"[1,2]", "42", "\"text\"", "", "not json"};

  // A list builds each JsonValue in place and never moves it when it grows, so the type need not
  // be movable.
  std::list<JsonValue> values;
  values.emplace_back(unsent);
  EXPECT_TRUE(values.back().isNull());
  for (const std::string& root : roots) {
    // This buffer is destroyed at the end of each pass, before the getters run in the next loop,
    // so a JsonValue must not depend on its buffer after construction.
    ReplyBuffer reply(root);
    values.emplace_back(reply);
  }
  // Covers a buffer without any block: data is null and both counts are 0.
  values.emplace_back(DATA_BUFFER_STRU());

  for (JsonValue& value : values) {
    int64_t number = 9;
    int small = 9;
    bool flag = true;
    std::string text = "x";
    Json::Value part(1);
    EXPECT_NO_THROW(value.getInt64("a", number));
    EXPECT_EQ(0, number);
    EXPECT_NO_THROW(value.getInt("a", small));
    EXPECT_EQ(0, small);
    EXPECT_NO_THROW(value.getBool("a", flag));
    EXPECT_FALSE(flag);
    // The checked getter reports a root that is not an object with the same -1003 as a missing
    // member.
    EXPECT_EQ(-1003, value.getStringChecked("a", text));
    EXPECT_EQ("", text);
    EXPECT_NO_THROW(value.getArray("a", part));
    EXPECT_TRUE(part.isNull());
  }
}

// A text that does not parse keeps what was read before the error; a text
// longer than length is read to its terminating zero; deep nesting does not
// end the process.
TEST(JsonValue, PartialLongAndDeepTexts) {
  ReplyBuffer broken(R"({"a":1,"b":)");
  JsonValue partial(broken);
  int64_t a = 0;
  partial.getInt64("a", a);
  EXPECT_EQ(1, a);

  DATA_BUFFER_STRU longer;
  ASSERT_EQ(0, stringToDataBuffer(R"({"a":2})", longer));
  // One is far less than the 7 characters of text. A non-zero length lets parsing start but does
  // not cut the text short.
  longer.length = 1;
  JsonValue whole(longer);
  // The variable still holds 1 from the partial text, so reading 2 proves that this call wrote it.
  // The later check for 3 works the same way.
  whole.getInt64("a", a);
  EXPECT_EQ(2, a);

  // A block of exactly its text, without a terminating zero, whose length
  // claims more than the block holds: the text ends with the block.
  const std::string exact = R"({"a":3})";
  DATA_BUFFER_STRU unterminated;
  unterminated.data = static_cast<char*>(std::malloc(exact.size()));
  std::memcpy(unterminated.data, exact.data(), exact.size());
  // Here size is 7 with no room for a zero, so it is the only limit that keeps the parser inside
  // the block; length claims 100.
  unterminated.size = static_cast<int64_t>(exact.size());
  unterminated.length = 100;
  // Hands ownership to the buffer, whose destructor then frees the block.
  unterminated.freeFunc = std::free;
  JsonValue bounded(unterminated);
  bounded.getInt64("a", a);
  EXPECT_EQ(3, a);

  // Any exception the parser raises over 5000 levels must be handled inside the constructor.
  ReplyBuffer deep(std::string(5000, '[') + std::string(5000, ']'));
  EXPECT_NO_THROW({ JsonValue nested(deep); });

  Json::Value object(Json::objectValue);
  object["name"] = "n";
  // A JsonValue can also wrap an already parsed value, and the getters then work as they do on a
  // reply.
  JsonValue element(object);
  std::string name;
  EXPECT_EQ(0, element.getStringChecked("name", name));
  EXPECT_EQ("n", name);
}

TEST(Conversions, NumbersAndTexts) {
  struct ToText {
    int64_t value;
    const char* text;
  };
  // INT64_MIN is included because its magnitude does not fit int64_t, so negating it before
  // printing would overflow.
  for (const ToText& c : {ToText{-1, "-1"}, ToText{0, "0"}, ToText{1234567890123LL, "1234567890123"},
                          ToText{INT64_MIN, "-9223372036854775808"}}) {
    EXPECT_EQ(c.text, numberToString(c.value));
  }

  struct FromText {
    const char* text;
    int64_t value;
  };
  // Leading blanks and a sign are accepted, reading stops at the first other character, and no
  // digits gives 0. The last number is 2^53 + 1, which a double cannot hold, so a detour through
  // double would return 9007199254740992.
  for (const FromText& c : {FromText{"abc", 0}, FromText{"12ab", 12}, FromText{"  -7", -7}, FromText{"+5", 5},
                            FromText{"", 0}, FromText{"9007199254740993", 9007199254740993LL}}) {
    EXPECT_EQ(c.value, stringToNumber<int64_t>(c.text)) << c.text;
  }
  EXPECT_EQ(3, stringToNumber<int>("3g"));
  EXPECT_EQ(0, stringToNumber<int>("g3"));
}

TEST(Conversions, ServerTimes) {
  struct TimeCase {
    int64_t milliseconds;
    int64_t filetime;
  };
  // One millisecond is 10000 file time units, counted from 116444736000000000 for 1970. Thus
  // -11644473600000 ms lands exactly on 0, and anything earlier stays at 0 instead of going
  // negative.
  for (const TimeCase& c : {TimeCase{0, 116444736000000000LL}, TimeCase{1, 116444736000010000LL},
                            TimeCase{-11644473600000LL, 0}, TimeCase{-11644473600001LL, 0}}) {
    EXPECT_EQ(c.filetime, serverTimeToFileTime(c.milliseconds)) << c.milliseconds;
  }
  EXPECT_GT(serverTimeToFileTime(INT64_MAX), 0);  // clamped, no overflow

  // The way back drops fractions of a millisecond, so 9999 units past 1970 give 0. Times before
  // 1970 also give 0, so the two conversions are not inverses there.
  for (const TimeCase& c :
       {TimeCase{1, 116444736000010000LL}, TimeCase{0, 116444736000000000LL}, TimeCase{0, 116444736000009999LL},
        TimeCase{0, 116444735999990000LL}, TimeCase{0, -1}, TimeCase{0, INT64_MIN}}) {
    EXPECT_EQ(c.milliseconds, fileTimeToServerTime(c.filetime)) << c.filetime;
  }
}

TEST(Conversions, EnumerationTexts) {
  EXPECT_EQ("admin", teamspaceRoleToString(TEAMSPACE_ROLE_ADMIN));
  EXPECT_EQ("manager", teamspaceRoleToString(TEAMSPACE_ROLE_MANAGER));
  EXPECT_EQ("member", teamspaceRoleToString(TEAMSPACE_ROLE_MEMBER));
  EXPECT_EQ("all", teamspaceRoleToString(TEAMSPACE_ROLE_ALL));
  EXPECT_EQ("", teamspaceRoleToString(TEAMSPACE_ROLE_UNKNOWN));
  EXPECT_EQ("user", teamspaceMemberTypeToString(TEAMSPACE_MEMBER_USER));
  EXPECT_EQ("group", teamspaceMemberTypeToString(TEAMSPACE_MEMBER_GROUP));
  // The system type has no text in this direction, although "system" is read back as 2 below.
  EXPECT_EQ("", teamspaceMemberTypeToString(TEAMSPACE_MEMBER_SYSTEM));

  EXPECT_EQ(TEAMSPACE_ROLE_ADMIN, teamspaceRoleFromString("admin"));
  EXPECT_EQ(TEAMSPACE_ROLE_MANAGER, teamspaceRoleFromString("manager"));
  EXPECT_EQ(TEAMSPACE_ROLE_MEMBER, teamspaceRoleFromString("member"));
  EXPECT_EQ(4, teamspaceRoleFromString("all"));
  // Matching is case-sensitive, and "Admin" gets the same 4 as "all".
  EXPECT_EQ(4, teamspaceRoleFromString("Admin"));
  EXPECT_EQ(0, teamspaceMemberTypeFromString("user"));
  EXPECT_EQ(1, teamspaceMemberTypeFromString("group"));
  EXPECT_EQ(2, teamspaceMemberTypeFromString("system"));
  EXPECT_EQ(3, teamspaceMemberTypeFromString(""));

  // The order is significant: a text's position plus one is its expected number, from 1 for
  // "share" to 12 for "system".
  const char* types[] = {
      "share",           "deleteShare",    "teamspaceUpload",   "teamspaceAddMember", "teamspaceDeleteMember",
      "leaveTeamspace",  "groupAddMember", "groupDeleteMember", "leaveGroup",         "teamspaceRoleUpdate",
      "groupRoleUpdate", "system"};
  // The bound is a literal, so a text added to the table is tested only if this count grows too.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(i + 1, messageTypeFromString(types[i])) << types[i];
  }
  // Zero stands for an unrecognised text, which is why the known types start at 1.
  EXPECT_EQ(0, messageTypeFromString("System"));
  EXPECT_EQ(0, messageTypeFromString(""));
}

TEST(RapidjsonParser, ReadsFoldersAndFilesInDocumentOrder) {
  // The file entry has no type member, yet it must come out as type 1. A sha1 member gives
  // fingerprint algorithm 0, and md5 gives 1 in the next test.
  ReplyBuffer reply(R"({"totalCount":2,"folders":[{"id":5,"type":0,"name":"a"}],)"
                    R"("files":[{"id":6,"size":10,"isShare":true,"sha1":"x"}]})");
  std::list<FILE_DIR_INFO> out;
  int64_t total = -1;
  ASSERT_EQ(0, RapidjsonParser::parseListFolderResult(reply, out, total));
  EXPECT_EQ(2, total);
  // Asserted rather than expected, since front() and back() on an empty list would be undefined.
  ASSERT_EQ(2u, out.size());
  const FILE_DIR_INFO& folder = out.front();
  EXPECT_EQ(5, folder.id);
  EXPECT_EQ(0, folder.type);
  EXPECT_EQ(L"a", folder.name);
  const FILE_DIR_INFO& file = out.back();
  EXPECT_EQ(6, file.id);
  EXPECT_EQ(1, file.type);
  EXPECT_EQ(10, file.size);
  EXPECT_EQ(FILE_DIR_FLAG_SHARE, file.flags);
  EXPECT_EQ(0, file.fingerprint.algorithm);
  EXPECT_EQ("x", file.fingerprint.hash);
}

TEST(RapidjsonParser, EntryMembersTimesFlagsAndNesting) {
  ReplyBuffer reply(R"({"files":[{"id":7,"parent":-1,"createdAt":0,"modifiedAt":1000,"versions":3,)"
                    R"("isEncrypt":true,"isSharelink":true,"isSync":true,"isShare":false,"md5":"m",)"
                    R"("name":"文档","menderName":"张三","objectId":"o","extraType":"e","ownedBy":8,)"
                    R"("modifiedBy":9,"size":1.5,"tags":[1,2],"sub":{"ownedBy":11}}],"totalCount":-3})");
  // Parsed entries are appended, so one existing element plus one file makes 2, and back() is the
  // parsed one.
  std::list<FILE_DIR_INFO> out(1);  // not cleared first
  int64_t total = 99;
  ASSERT_EQ(0, RapidjsonParser::parseListFolderResult(reply, out, total));
  // The negative count of -3 is stored as 0, replacing the earlier 99.
  EXPECT_EQ(0, total);
  ASSERT_EQ(2u, out.size());
  const FILE_DIR_INFO& e = out.back();
  EXPECT_EQ(7, e.id);
  EXPECT_EQ(-1, e.parent);
  EXPECT_EQ(kFileTimeOf1970, e.createdAt);
  // 1000 ms times 10000 units is the 10000000 added here.
  EXPECT_EQ(kFileTimeOf1970 + 10000000, e.modifiedAt);
  EXPECT_EQ(3, e.versions);
  // isShare is present but false, so its flag must stay clear.
  EXPECT_EQ(FILE_DIR_FLAG_ENCRYPT | FILE_DIR_FLAG_SHARELINK | FILE_DIR_FLAG_SYNC, e.flags);
  EXPECT_EQ(1, e.fingerprint.algorithm);
  EXPECT_EQ("m", e.fingerprint.hash);
  EXPECT_EQ(L"文档", e.name);
  EXPECT_EQ(L"张三", e.menderName);
  EXPECT_EQ(L"o", e.objectId);
  EXPECT_EQ(L"e", e.extraType);
  // The entry's own ownedBy of 8 comes first in the text and is overwritten by the nested 11.
  EXPECT_EQ(11, e.ownedBy);  // a nested object's member lands in the entry
  EXPECT_EQ(9, e.modifiedBy);
  // 1.5 is not an integer, so size becomes 0 rather than 1.
  EXPECT_EQ(0, e.size);
}

TEST(RapidjsonParser, ErrorsKeepCompletedEntries) {
  // The same list runs through every call in this test, so the final count of 1 also shows that
  // the calls after the cut reply added nothing.
  std::list<FILE_DIR_INFO> out;
  int64_t total = 5;
  ReplyBuffer empty("");
  EXPECT_EQ(1, RapidjsonParser::parseListFolderResult(empty, out, total));
  // The total is reset even when there is nothing to parse; it was 5 before the call.
  EXPECT_EQ(0, total);
  EXPECT_EQ(1, RapidjsonParser::parseListFolderResult(DATA_BUFFER_STRU(), out, total));

  // The text stops before the second entry's closing brace. Only the first entry is complete and
  // kept, and the total of 4 survives because it was read before the cut.
  ReplyBuffer cut(R"({"totalCount":4,"files":[{"id":1},{"id":2)");
  EXPECT_GT(RapidjsonParser::parseListFolderResult(cut, out, total), 0);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(1, out.front().id);
  EXPECT_EQ(4, total);

  ReplyBuffer twoRoots("{} {}");
  // A second root after a complete one is an error of its own, with code 2, while a malformed
  // literal gives 3.
  EXPECT_EQ(2, RapidjsonParser::parseListFolderResult(twoRoots, out, total));

  ReplyBuffer invalid(R"({"files":[{"id":tru}]})");
  EXPECT_EQ(3, RapidjsonParser::parseListFolderResult(invalid, out, total));

  // Nesting far deeper than any listing neither overflows the stack nor
  // adds entries.
  ReplyBuffer deep(R"({"files":)" + std::string(200000, '[') + std::string(200000, ']') + "}");
  // The nesting is well-formed JSON, so the result is 0 and not an error.
  EXPECT_EQ(0, RapidjsonParser::parseListFolderResult(deep, out, total));
  EXPECT_EQ(1u, out.size());
}
