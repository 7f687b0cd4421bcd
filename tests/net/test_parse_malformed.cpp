// Every reader against malformed and hostile replies: no exception escapes,
// nothing is read outside the reply, and the process goes on.

#include <gtest/gtest.h>

#include <functional>
#include <json/json.h>

#include "test_parse_readers.h"
#include "test_parse_reply.h"

using namespace parsetest;

namespace {

// Every key that some reader looks up.
const char* const kKeys[] = {
    "Delete",
    "PSD_CAD",
    "accessCodeMode",
    "accountId",
    "acls",
    "announcementId",
    "announcements",
    "appId",
    "attributes",
    "authorize",
    "browse",
    "checkCode",
    "clientCookie",
    "clientType",
    "cloudUserId",
    "code",
    "conflictNodes",
    "content",
    "contentCreatedAt",
    "contentModifiedAt",
    "contents",
    "copy",
    "createAt",
    "createdAt",
    "createdBy",
    "createdByName",
    "createdByUserName",
    "createedByUserName",
    "creator",
    "curNumbers",
    "currentRole",
    "data",
    "declaration",
    "delete",
    "deleteFile",
    "deleteFolder",
    "departName",
    "departmentLists",
    "desciption",
    "description",
    "deviceAgent",
    "deviceName",
    "deviceOS",
    "deviceType",
    "downLoadRealTimes",
    "downLoadTimes",
    "download",
    "downloadNumber",
    "downloadQos",
    "downloadUrl",
    "edit",
    "editFile",
    "effectiveAt",
    "email",
    "emailState",
    "encryptStatus",
    "enterpriseId",
    "exception",
    "expireAt",
    "expiredAt",
    "extraType",
    "failedList",
    "featurecode",
    "fileCount",
    "fileEditLockUser",
    "fileId",
    "fileLockedStatus",
    "fileName",
    "fileTotalSize",
    "files",
    "folderAuthorization",
    "folders",
    "forceUpdate",
    "fullSearchable",
    "group",
    "groupId",
    "groupName",
    "groupRole",
    "groups",
    "iNodeId",
    "id",
    "identities",
    "identity",
    "inodeId",
    "isEncrypt",
    "isInArea",
    "isParent",
    "isShare",
    "isSharelink",
    "isSigned",
    "isSync",
    "kiaStatus",
    "lastAccessAt",
    "lastAccessIP",
    "lastAccessTerminal",
    "linkCount",
    "links",
    "locked",
    "loginName",
    "loginStatus",
    "maxMembers",
    "maxVersions",
    "md5",
    "member",
    "memberships",
    "mender",
    "menderName",
    "message",
    "messages",
    "mobile",
    "modifiedAt",
    "modifiedBy",
    "move",
    "msg",
    "name",
    "needChangePassword",
    "needDeclaration",
    "needsigndeclare",
    "newFolder",
    "node",
    "nodeId",
    "nodeName",
    "nodeType",
    "objectId",
    "option",
    "orgName",
    "originalRole",
    "ownedBy",
    "ownedByUserName",
    "ownerId",
    "ownerName",
    "packageOnlineCompressionable",
    "params",
    "parent",
    "parentId",
    "partId",
    "parts",
    "path",
    "perSpaceSwitch",
    "permission",
    "permissions",
    "persistent",
    "plainAccessCode",
    "preview",
    "previewable",
    "providerId",
    "providerName",
    "providerUsername",
    "publishLink",
    "receiverId",
    "refreshToken",
    "regionId",
    "remainingTimes",
    "requestId",
    "resource",
    "role",
    "roleName",
    "rows",
    "secure",
    "sendResult",
    "sender",
    "serverUrl",
    "setAuthor",
    "sha1",
    "sharedUserDescription",
    "sharedUserId",
    "sharedUserLoginName",
    "sharedUserName",
    "sharedUserType",
    "size",
    "source",
    "spaceQuota",
    "spaceUsed",
    "status",
    "subject",
    "teamRole",
    "teamSpaceId",
    "teamSpaceName",
    "teamspace",
    "teamspaces",
    "thumbnailUrl",
    "thumbnailUrlList",
    "timeout",
    "title",
    "toExpiredAt",
    "token",
    "totalCount",
    "type",
    "upload",
    "uploadQos",
    "uploadUrl",
    "uploadUrlList",
    "uploadedList",
    "url",
    "user",
    "userId",
    "userLists",
    "userType",
    "username",
    "users",
    "usevirtualdisk",
    "value",
    "version",
    "versionInfo",
    "versions",
};

// Keys whose value a reader walks or descends into.
const char* const kNestedKeys[] = {
    "acls",
    "announcements",
    "attributes",
    "clientCookie",
    "conflictNodes",
    "contents",
    "departmentLists",
    "exception",
    "failedList",
    "fileEditLockUser",
    "files",
    "folders",
    "group",
    "groups",
    "identities",
    "lastAccessTerminal",
    "links",
    "member",
    "memberships",
    "messages",
    "node",
    "params",
    "parts",
    "path",
    "permission",
    "permissions",
    "resource",
    "rows",
    "teamspace",
    "teamspaces",
    "thumbnailUrlList",
    "uploadUrlList",
    "uploadedList",
    "user",
    "userLists",
    "users",
    "versions",
};

// Values of every JSON type, including numbers at and beyond the edges of
// the integer ranges.
const char* const kOddValues[] = {
    "null",
    "true",
    "false",
    "-1",
    "0",
    "1",
    "1.5",
    "-0.5",
    "4294967296",
    "18446744073709551615",
    "-9223372036854775808",
    "9223372036854775807",
    "1e300",
    "-1e300",
    "\"s\"",
    "\"\"",
    "\"12\"",
    "[]",
    "{}",
    "[1,\"x\",null,[2],{}]",
};

// Builds one object that holds the same value under each key of kKeys. The value is pasted in
// unquoted, so it must be complete JSON text: "null" gives {"Delete":null,"PSD_CAD":null,...},
// while a string has to bring its own quotes.
std::string objectWithAllKeys(const std::string& value) {
  std::string s = "{";
  for (const char* key : kKeys) {
    // The text starts with the opening brace alone, so a length above 1 means that a member is
    // already there and needs a comma after it.
    if (s.size() > 1) s += ",";
    s += "\"" + std::string(key) + "\":" + value;
  }
  return s + "}";
}

// The hostile replies: plain malformed texts, objects whose every key holds
// one odd value, the same objects as elements of every walked member, and
// nesting deep enough to exhaust a recursive reader.
std::vector<std::string> hostileReplies() {
  // Short texts that are empty, cut off in mid-structure, not valid UTF-8, or complete JSON with a
  // root that most readers do not expect. With the generated ones below, the list comes to 42
  // replies.
  std::vector<std::string> out = {"",
                                  "x",
                                  "[]",
                                  "5",
                                  "\"s\"",
                                  "null",
                                  "true",
                                  "{",
                                  "[",
                                  "{\"a\":",
                                  "{\"folders\":[{\"id\":1},",
                                  "\xff\xfe",
                                  "[null]",
                                  "[[]]",
                                  "[5]",
                                  "/* only a comment */"};
  // Neither this text nor the next is ever closed, so besides the depth a parser also meets the
  // end of the input inside an open structure.
  out.push_back(std::string(20000, '['));
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "{\"a\":";
  out.push_back(deep);
  // Each of the 20 odd values makes one flat reply. A reader then finds its keys present but
  // mostly of the wrong type or out of range, which is a different path from a missing key.
  for (const char* v : kOddValues) {
    const std::string flat = objectWithAllKeys(v);
    out.push_back(flat);
  }
  // These have an array as the root, for readers such as parseSystemRoleList and parsePhoneOnOff
  // that walk the root itself. The bare value after the object makes the last element odd as well,
  // which matters where the last element decides the result.
  for (const char* v : {"null", "-1", "\"s\""}) {
    out.push_back("[" + objectWithAllKeys(v) + "," + v + "]");
  }
  // Walked members whose elements hold odd values (one element is an
  // object whose every key holds an array of mixed elements).
  for (const char* v : {"[1,\"x\",null,[2],{}]"}) {
    // The keys of an element hold the mixed array too, so a reader that descends from an entry
    // into a member or a permission meets the wrong type one level further down.
    const std::string flat = objectWithAllKeys(v);
    std::string nested = "{";
    for (const char* key : kNestedKeys) {
      if (nested.size() > 1) nested += ",";
      // Each walked member becomes an array of three elements: the object with all keys, the mixed
      // array itself and null. A loop over the entries thus has to go on past an element that is
      // no object.
      nested += "\"" + std::string(key) + "\":[" + flat + "," + v + ",null]";
    }
    // Without a positive total, readers such as parseFileVersionInfo return before they look at an
    // entry, and the arrays above would go untested. totalCount is not among kNestedKeys, so it
    // appears once in this object.
    out.push_back(nested + ",\"totalCount\":3}");
  }
  return out;
}

TEST(ParseMalformedReplies, NoReaderThrowsOrReadsOutsideTheReply) {
  const auto readers = allReaders();
  for (const std::string& text : hostileReplies()) {
    for (const auto& reader : readers) {
      // Each reader gets a new Reply, so whatever a reader may do to its buffer cannot change what
      // the next one sees.
      Reply reply(text);
      // Results are not compared here, since they differ from reader to reader. The message is cut
      // to 60 characters because some replies run to thousands.
      EXPECT_NO_THROW(reader.second(reply)) << reader.first << " on " << text.substr(0, 60);
    }
  }
}

// Covers the two ways in which a reply can be missing: no memory behind the buffer, and memory
// with a length of 0. The second must not be taken for a text of 16 zero bytes. Both buffers are
// shared by the whole loop, unlike the Reply objects of the test above.
TEST(ParseMalformedReplies, BufferWithoutTextOrLength) {
  const auto readers = allReaders();
  DATA_BUFFER_STRU none;              // no data at all
  Malloc_Buffer nothingReceived(16);  // zero-filled, length 0
  for (const auto& reader : readers) {
    EXPECT_NO_THROW(reader.second(none)) << reader.first;
    EXPECT_NO_THROW(reader.second(nothingReceived)) << reader.first;
  }
}

TEST(ParseMalformedReplies, BuildingBlocksTakeValuesOfAnyType) {
  for (const char* odd : kOddValues) {
    Json::Value v;
    // JsonCpp's Reader accepts a bare value as the root by default, so the numbers, strings and
    // literals of kOddValues arrive with their own type and not just inside a container.
    Json::Reader().parse(odd, v);
    GroupMemberNodeInfo m;
    GroupNode g;
    Permission p;
    AccesNodeResource r;
    AccesNodeUser u;
    TeamMemberlist t;
    // These five return 0 whatever the type, null included. Their result says nothing about
    // whether a field was found, so the callers have to go by the contents.
    EXPECT_EQ(0, JsonParser::JsonToGroupMemberNodeInfo(v, m)) << odd;
    EXPECT_EQ(0, JsonParser::JsonToGroupNode(v, g)) << odd;
    EXPECT_EQ(0, JsonParser::JsonToPermissionsInfo(v, p)) << odd;
    EXPECT_EQ(0, JsonParser::JsonToResource(v, r)) << odd;
    EXPECT_EQ(0, JsonParser::JsonToUser(v, u)) << odd;
    // parseSearchName is the exception and refuses null with -1000. "null" is the one odd value
    // that parses to null, so the empty array, the empty object and the bare numbers must all give
    // 0.
    EXPECT_EQ(v.isNull() ? -1000 : 0, JsonParser::parseSearchName(v, t)) << odd;
  }
}

// Known results of the most common malformed replies.
TEST(ParseMalformedReplies, ResultCodesOfEmptyAndWrongRoots) {
  for (const char* text : {"", "x", "[]", "5", "\"s\""}) {
    // Plain pointers without an owning ItemList are enough here, because the list is expected to
    // stay empty and there is nothing to delete.
    std::list<FileItem*> items;
    int64_t total = 9;
    Reply a(text);
    const int listing = JsonParser::parseListFolderResult(a, items, total);
    // An empty or unparsable reply is refused; a root that parsed but is
    // no object reads like one without members.
    const bool nullRoot = std::string(text).empty() || std::string(text) == "x";
    EXPECT_EQ(nullRoot ? -1000 : 0, listing) << text;
    // The total was 9 before the call, so the reader resets it even when it returns -1000.
    EXPECT_EQ(0, total);
    EXPECT_TRUE(items.empty());

    std::vector<FileVersionItem> versions;
    Reply b(text);
    // The remaining readers give one code for all five texts and do not set an unparsable reply
    // apart from one that lacks the members. Here a missing total counts as 0, which gives -4 for
    // "x" just as for "[]".
    EXPECT_EQ(-4, JsonParser::parseFileVersionInfo(b, versions, total)) << text;
    std::list<TeamspaceNode> spaces;
    Reply c(text);
    // The code for the same bad reply depends on the reader: -1003 here and for parseMsgInfo, -4
    // for the versions, -1404 for the trash restore. A caller cannot test for one common value.
    EXPECT_EQ(-1003, JsonParser::parseTeamspaces(c, spaces, total)) << text;
    MsgNode msg;
    Reply d(text);
    const int pushed = JsonParser::parseMsgInfo(d, msg);
    EXPECT_EQ(-1003, pushed) << text;
    std::string ids;
    Reply e(text);
    EXPECT_EQ(-1404, JsonParser::parseTrashNodeRestoreFailedNodeIdsStr(e, ids)) << text;
  }
}

}  // namespace
