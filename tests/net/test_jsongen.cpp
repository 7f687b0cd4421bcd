// Request bodies: every writer's exact text, pinned as golden text.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include "net/records/Conversions.h"
#include "net/records/JsonGeneration.h"
#include "net/rest/Configure.h"

namespace {

// Runs the JsonGeneration writers on fixed arguments and compares each body byte by byte with the
// JSON text written out beside the call. The five table functions build lists of BodyCase values,
// whose lambdas are stored first and run later, once the table function has returned. checkCases
// runs a list: it calls the writer with a fresh buffer, checks the return code, the buffer fields
// and the text, and for ASCII text also checks that the golden itself has jsoncpp's styled layout.
// The cases share no state, so their order within a table does not affect a result.
struct BodyCase {
  // Points at a string literal, which lives as long as the program, so copying a case needs no
  // ownership rule. Failure output shows this text.
  const char* name;
  // Fills the buffer and returns the writer's code; checkCases takes 0 as success. The call
  // happens after the table function has ended, so a lambda stored here must not hold references
  // to that function's locals.
  std::function<int(DATA_BUFFER_STRU&)> write;
  // The body without its terminating zero but with the final newline, which is part of the text
  // the writers produce.
  std::string expected;
};

// FILETIME of 1970 plus the given milliseconds.
int64_t fileTimeAt(int64_t ms) { return kFileTimeOf1970 + ms * 10000; }

// Sets nothing but one order entry, so the other page fields keep PageParam's defaults. Those show
// up in the bodies as limit 100 and offset 0 unless a case sets them afterwards.
PageParam pageWithOrder(const std::string& field, const std::string& direction) {
  PageParam page;
  page.order.push_back(OrderParam{field, direction});
  return page;
}

// Tells checkCases whether the jsoncpp round trip applies. An empty text counts as ASCII.
bool isAscii(const std::string& text) {
  // The bytes are read as unsigned because plain char may be signed; a UTF-8 byte such as 0xE6
  // would then be negative and the test against 0x80 would miss it.
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// jsoncpp's own styled writer applied to the golden text: for ASCII bodies
// it must give the same text back, which shows the golden is its layout.
std::string restyledByJsoncpp(const std::string& text) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::Reader reader;
  Json::Value value;
  reader.parse(text, value);
  // StyledWriter fixes the layout the goldens follow: object keys in sorted order, three blanks
  // per level, a blank on both sides of the colon and a newline at the end. A golden with keys out
  // of order would therefore not come back unchanged.
  Json::StyledWriter writer;
  return writer.write(value);
#pragma GCC diagnostic pop
}

// Bodies about login, sharing permission, user search and device switching. They also show that an
// empty text is treated differently from writer to writer: genLoginInfo drops an empty domain,
// while genLoginStatus sends it.
std::vector<BodyCase> accountCases() {
  std::vector<BodyCase> cases;
  // The domain is never set here, and its key is missing from the body rather than present with an
  // empty value.
  cases.push_back({"genLoginInfo without domain",
                   [](DATA_BUFFER_STRU& out) {
                     LoginReqInfo info;
                     info.loginName = "alice";
                     info.password = "p@ss";
                     return JsonGeneration::genLoginInfo(info, out);
                   },
                   "{\n   \"loginName\" : \"alice\",\n   \"password\" : \"p@ss\"\n}\n"});
  // The raw literal starts directly after the opening parenthesis and ends after the newline that
  // follows the last brace. Its indentation is part of the expected text, so reformatting the
  // literal breaks the case.
  cases.push_back({"genLoginInfo with domain",
                   [](DATA_BUFFER_STRU& out) {
                     LoginReqInfo info;
                     info.loginName = "alice";
                     info.password = "p@ss";
                     info.domain = "corp";
                     return JsonGeneration::genLoginInfo(info, out);
                   },
                   R"({
   "domain" : "corp",
   "loginName" : "alice",
   "password" : "p@ss"
}
)"});
  // The id -1 goes out as a plain negative number; this writer does not read it as "unset", unlike
  // the writers that drop a time of -1.
  cases.push_back({"genAllowShareInfo",
                   [](DATA_BUFFER_STRU& out) {
                     AllowShareReqInfo info;
                     info.accountId = -1;
                     info.key = "k";
                     return JsonGeneration::genAllowShareInfo(info, out);
                   },
                   "{\n   \"accountId\" : -1,\n   \"key\" : \"k\"\n}\n"});
  cases.push_back({"genLoginName", [](DATA_BUFFER_STRU& out) { return JsonGeneration::genLoginName("bob", out); },
                   "{\n   \"loginName\" : \"bob\"\n}\n"});
  // Blanks on both sides are removed, so "  ab  " becomes "ab". The caller supplies only keyword
  // and limit; offset 0 and type "auto" come from the writer.
  cases.push_back({"genListDomainUserParam trims the keyword",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genListDomainUserParam("  ab  ", 20, out); },
                   R"({
   "keyword" : "ab",
   "limit" : 20,
   "offset" : 0,
   "type" : "auto"
}
)"});
  // The counterpart to genLoginInfo without a domain: here the key stays, with an empty value.
  cases.push_back({"genLoginStatus with empty domain",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genLoginStatus("bob", "", out); },
                   "{\n   \"domain\" : \"\",\n   \"loginName\" : \"bob\"\n}\n"});
  // Both arguments are texts, so swapping them would still compile; the two distinct values make
  // the golden catch it. The mobile comes first in the call but second in the body, because keys
  // are sorted.
  cases.push_back({"genSwitchDevices",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genSwitchDevices("13800000000", "zh-CN", out); },
                   "{\n   \"language\" : \"zh-CN\",\n   \"mobile\" : \"13800000000\"\n}\n"});
  return cases;
}

// Bodies for folders, uploads, listings, search, copy or move tasks and lock status. Many calls
// pass several numbers in a row, so the cases use different values to show which argument lands
// under which key.
std::vector<BodyCase> fileCases() {
  std::vector<BodyCase> cases;
  cases.push_back({"genNewName with a CJK name (raw UTF-8)",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genNewName("文档.txt", out); },
                   "{\n   \"name\" : \"文档.txt\"\n}\n"});
  cases.push_back({"genNewName escapes quote, backslash and control bytes only",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genNewName("a\"b\\c\x01\td\x7f/é", out); },
                   "{\n   \"name\" : \"a\\\"b\\\\c\\u0001\\td\x7f/é\"\n}\n"});
  // The first number is the parent folder and the second its owner: 7 becomes destParent and 3
  // becomes destOwnerId.
  cases.push_back({"genDestFolder",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genDestFolder(7, 3, true, out); },
                   R"({
   "autoRename" : true,
   "destOwnerId" : 3,
   "destParent" : 7
}
)"});
  // Shared by the next two cases, which must give the same body. The created time fileTimeAt(1)
  // comes out as 1 and the modified time -1 as 0, and the parent 12 is sent a second time as
  // rootFolderId.
  const char* folderPlain = R"({
   "autoMerge" : false,
   "contentCreatedAt" : 1,
   "contentModifiedAt" : 0,
   "name" : "Docs",
   "parent" : 12,
   "rootFolderId" : 12
}
)";
  cases.push_back(
      {"genNewFolder kind 0, times 1 ms and -1",
       [](DATA_BUFFER_STRU& out) { return JsonGeneration::genNewFolder("Docs", 12, fileTimeAt(1), -1, 0, false, out); },
       folderPlain});
  // Kind 3 falls back to the plain body, exactly as kind 0 does; of the four kinds tested, 1 and 2
  // are the ones that add extraType.
  cases.push_back(
      {"genNewFolder kind 3 has no extraType",
       [](DATA_BUFFER_STRU& out) { return JsonGeneration::genNewFolder("Docs", 12, fileTimeAt(1), -1, 3, false, out); },
       folderPlain});
  // Two different times, 5 and 6 ms, show that created and modified are not swapped. Parent 0 is a
  // normal value here and is still repeated as rootFolderId.
  cases.push_back({"genNewFolder kind 1 (computer)",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genNewFolder("PC", 0, fileTimeAt(5), fileTimeAt(6), 1, true, out);
                   },
                   R"({
   "autoMerge" : true,
   "contentCreatedAt" : 5,
   "contentModifiedAt" : 6,
   "extraType" : "computer",
   "name" : "PC",
   "parent" : 0,
   "rootFolderId" : 0
}
)"});
  // A FILETIME of 0 lies in 1601, long before 1970, and comes out as 0 instead of a negative
  // number of milliseconds.
  cases.push_back({"genNewFolder kind 2 (disk)",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genNewFolder("D", 4, 0, 0, 2, true, out); },
                   R"({
   "autoMerge" : true,
   "contentCreatedAt" : 0,
   "contentModifiedAt" : 0,
   "extraType" : "disk",
   "name" : "D",
   "parent" : 4,
   "rootFolderId" : 4
}
)"});
  // Builds the file shared by the three genUploadReq cases. The algorithm number selects the
  // digest keys: 0 gives sha1, 1 gives md5 together with blockMD5, and 2 gives none. The modified
  // time is left at its default, which the bodies show as 0.
  auto uploadFile = [](int algorithm) {
    FileItem file;
    file.name = "a.txt";
    file.parent = 9;
    file.size = 100;
    // FILETIME counts in steps of 100 ns, so 1 ms is 10000 steps. The value here is
    // kFileTimeOf1970 + 15000000000, and the writer turns it back into 1500000.
    file.contentCreatedAt = fileTimeAt(1500000);
    file.fingerprint.algorithm = algorithm;
    // For algorithm 2 the hash stays unset, so that case covers a file which has no digest at all.
    if (algorithm != 2) file.fingerprint.hash = "h1";
    return file;
  };
  // The helper is captured by value because this lambda runs after fileCases has returned; a
  // reference to the local helper would dangle by then. The empty encryptKey is sent, whereas the
  // digest keys are missing altogether.
  cases.push_back({"genUploadReq without fingerprint",
                   [uploadFile](DATA_BUFFER_STRU& out) { return JsonGeneration::genUploadReq(uploadFile(2), "", out); },
                   R"({
   "contentCreatedAt" : 1500000,
   "contentModifiedAt" : 0,
   "encryptKey" : "",
   "name" : "a.txt",
   "parent" : 9,
   "rootFolderId" : 9,
   "size" : 100
}
)"});
  cases.push_back(
      {"genUploadReq with SHA-1",
       [uploadFile](DATA_BUFFER_STRU& out) { return JsonGeneration::genUploadReq(uploadFile(0), "key", out); },
       R"({
   "contentCreatedAt" : 1500000,
   "contentModifiedAt" : 0,
   "encryptKey" : "key",
   "name" : "a.txt",
   "parent" : 9,
   "rootFolderId" : 9,
   "sha1" : "h1",
   "size" : 100
}
)"});
  // blockMD5 was never set and is sent as an empty text next to md5. With MD5 the key is present
  // even when there is no block digest, so the two keys travel as a pair.
  cases.push_back({"genUploadReq with MD5 and empty block digest",
                   [uploadFile](DATA_BUFFER_STRU& out) { return JsonGeneration::genUploadReq(uploadFile(1), "", out); },
                   R"({
   "blockMD5" : "",
   "contentCreatedAt" : 1500000,
   "contentModifiedAt" : 0,
   "encryptKey" : "",
   "md5" : "h1",
   "name" : "a.txt",
   "parent" : 9,
   "rootFolderId" : 9,
   "size" : 100
}
)"});
  // Slashes, the question mark and the equals sign stay as they are; the URL is neither
  // percent-encoded nor given escaped slashes.
  cases.push_back({"genUploadUrl",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genUploadUrl("https://u/x?a=1", out); },
                   "{\n   \"uploadUrl\" : \"https://u/x?a=1\"\n}\n"});
  // An empty list keeps its key and is written as [] on the same line.
  cases.push_back({"genPartList empty", [](DATA_BUFFER_STRU& out) { return JsonGeneration::genPartList({}, out); },
                   "{\n   \"parts\" : []\n}\n"});
  // The ids are neither sorted nor merged: 3 stays ahead of 1. An array whose elements are filled
  // objects is spread over several lines however short it is.
  cases.push_back({"genPartList in list order",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genPartList({3, 1}, out);
                   },
                   R"({
   "parts" : [
      {
         "partId" : 3
      },
      {
         "partId" : 1
      }
   ]
}
)"});
  // Without an order entry the order key is left out, unlike in genListGroups, which sends [].
  // withExtraType is the text "true", in quotes, and not a JSON boolean.
  cases.push_back({"genListFolder without order",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genListFolder(PageParam(), out); },
                   R"({
   "limit" : 100,
   "offset" : 0,
   "withExtraType" : "true"
}
)"});
  cases.push_back({"genListFolder with order",
                   [](DATA_BUFFER_STRU& out) {
                     PageParam page = pageWithOrder("name", "asc");
                     page.offset = 200;
                     page.limit = 50;
                     // A thumbnail is set on purpose although the body has none: genListFolder
                     // does not send it, while genSearch does.
                     page.thumbnail.push_back(ThumbnailParam{1, 1});
                     return JsonGeneration::genListFolder(page, out);
                   },
                   R"({
   "limit" : 50,
   "offset" : 200,
   "order" : [
      {
         "direction" : "asc",
         "field" : "name"
      }
   ],
   "withExtraType" : "true"
}
)"});
  // The keyword is trimmed and sent under the key name. With no order, no thumbnail and a false
  // path flag, those three keys are all absent.
  cases.push_back(
      {"genSearch plain",
       [](DATA_BUFFER_STRU& out) { return JsonGeneration::genSearch(PageParam(), "  report ", false, out); },
       R"({
   "limit" : 100,
   "name" : "report",
   "offset" : 0
}
)"});
  cases.push_back({"genSearch with order, thumbnail and path",
                   [](DATA_BUFFER_STRU& out) {
                     PageParam page = pageWithOrder("modifiedAt", "desc");
                     // The first value is the height and the second the width, so {96, 64} is 96
                     // high and 64 wide. Equal values, as in the genListFolder case, could not
                     // show this.
                     page.thumbnail.push_back(ThumbnailParam{96, 64});
                     // A true path flag adds withPath as a real boolean; the plain case shows that
                     // false adds no key instead of writing false.
                     return JsonGeneration::genSearch(page, "x", true, out);
                   },
                   R"({
   "limit" : 100,
   "name" : "x",
   "offset" : 0,
   "order" : [
      {
         "direction" : "desc",
         "field" : "modifiedAt"
      }
   ],
   "thumbnail" : [
      {
         "height" : 96,
         "width" : 64
      }
   ],
   "withPath" : true
}
)"});
  // The numbers 1, 2 and 3 pin the argument order: source owner, destination owner, destination
  // folder. An empty source list is still sent as [], and autoRename is written even when false.
  cases.push_back({"genTaskInfo without sources",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genTaskInfo(1, {}, 2, 3, "copy", false, out); },
                   R"({
   "autoRename" : false,
   "destFolderId" : 3,
   "destOwnerId" : 2,
   "srcNodeList" : [],
   "srcOwnerId" : 1,
   "type" : "copy"
}
)"});
  // Every source id gets an object of its own with the key srcNodeId, in the order given.
  cases.push_back({"genTaskInfo with two sources",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genTaskInfo(1, {10, 11}, 2, 3, "move", true, out);
                   },
                   R"({
   "autoRename" : true,
   "destFolderId" : 3,
   "destOwnerId" : 2,
   "srcNodeList" : [
      {
         "srcNodeId" : 10
      },
      {
         "srcNodeId" : 11
      }
   ],
   "srcOwnerId" : 1,
   "type" : "move"
}
)"});
  // Covers one entry with almost nothing set and one with everything set. In the first, the empty
  // digests, the empty encryption key and both times are left out, so just name and size remain.
  cases.push_back({"genBatchPreUploadReq",
                   [](DATA_BUFFER_STRU& out) {
                     BatchPreUploadRequest request;
                     request.tokenTimeout = 3600;
                     request.parent = 5;
                     // Differs from the parent on purpose: the body must carry 5 under
                     // rootFolderId too, which shows that the writer repeats the parent and
                     // ignores this field.
                     request.rootFolderId = 99;
                     BatchPreUploadFile bare;
                     bare.name = "a";
                     bare.size = 1;
                     // Here -1 drops the key, in contrast to genNewFolder, which turns -1 into 0.
                     bare.contentModifiedAt = -1;
                     BatchPreUploadFile full;
                     full.name = "b";
                     full.size = 2;
                     full.md5 = "m";
                     full.blockMD5 = "bm";
                     // These times are plain numbers that pass through unchanged. Read as FILETIME
                     // values, 10 and 20 would lie before 1970 and come out as 0.
                     full.contentCreatedAt = 10;
                     full.contentModifiedAt = 20;
                     full.encryptKey = "ek";
                     request.files = {bare, full};
                     return JsonGeneration::genBatchPreUploadReq(request, out);
                   },
                   R"({
   "files" : [
      {
         "name" : "a",
         "size" : 1
      },
      {
         "blockMD5" : "bm",
         "contentCreatedAt" : 10,
         "contentModifiedAt" : 20,
         "encryptKey" : "ek",
         "md5" : "m",
         "name" : "b",
         "size" : 2
      }
   ],
   "parent" : 5,
   "rootFolderId" : 5,
   "tokenTimeout" : 3600
}
)"});
  // A default request is still a complete body: an empty files array and zeros for the three
  // numbers, with no key left out.
  cases.push_back(
      {"genBatchPreUploadReq without files",
       [](DATA_BUFFER_STRU& out) { return JsonGeneration::genBatchPreUploadReq(BatchPreUploadRequest(), out); },
       R"({
   "files" : [],
   "parent" : 0,
   "rootFolderId" : 0,
   "tokenTimeout" : 0
}
)"});
  // Empty token and object texts remove their keys. The flag is sent as the number 1 and not as
  // true, and did is 0 without any argument for it.
  cases.push_back({"genSetGWLockStatus without texts",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genSetGWLockStatus(4, "", "", true, out); },
                   R"({
   "did" : 0,
   "encryptStatus" : 1,
   "fileId" : 4
}
)"});
  // The two texts are passed as token, then object id; the golden would fail if the writer mixed
  // them up. A false flag becomes 0.
  cases.push_back(
      {"genSetGWLockStatus with texts",
       [](DATA_BUFFER_STRU& out) { return JsonGeneration::genSetGWLockStatus(4, "tok", "obj", false, out); },
       R"({
   "did" : 0,
   "encryptStatus" : 0,
   "fileId" : 4,
   "objectId" : "obj",
   "token" : "tok"
}
)"});
  cases.push_back({"genGetGWLockStatus",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genGetGWLockStatus(4, 8, out); },
                   R"({
   "did" : 0,
   "fileId" : 4,
   "parentId" : 8
}
)"});
  // This writer takes the buffer first and the value second, the reverse of most calls in this
  // table.
  cases.push_back({"genLockFileStatus", [](DATA_BUFFER_STRU& out) { return JsonGeneration::genLockFileStatus(out, 1); },
                   "{\n   \"source\" : 1\n}\n"});
  return cases;
}

// Bodies for shares, links, mails and shared users. Much of this table pins how writers differ
// over unset times, over order and thumbnail lists, and over fields of the input that are not
// sent.
std::vector<BodyCase> shareCases() {
  std::vector<BodyCase> cases;
  // The body is a bare array without an enclosing object, so an empty list gives just [] and a
  // newline.
  cases.push_back({"genShareNodeList empty",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genShareNodeList({}, out); }, "[]\n"});
  // Every field sent has its own value in the first node, so a mix-up of two numbers such as id
  // and inodeId shows, apart from a few equal values like nodeId and type. The second node is a
  // default one and proves that zeros and empty texts are written and not dropped.
  cases.push_back({"genShareNodeList two nodes",
                   [](DATA_BUFFER_STRU& out) {
                     ShareNode node;
                     node.nodeId = 1;
                     node.inodeId = 2;
                     node.modifiedAt = fileTimeAt(2);
                     node.modifiedBy = 3;
                     node.name = "n";
                     node.ownerId = 4;
                     node.ownerName = "o";
                     node.roleName = "viewer";
                     node.sharedUserDescription = "d";
                     node.sharedUserId = 5;
                     node.sharedUserLoginName = "l";
                     node.sharedUserName = "s";
                     node.sharedUserType = "user";
                     node.size = 6;
                     node.status = 7;
                     node.type = 1;
                     // Filled in to show that the department name does not reach the body.
                     node.departName = "not sent";
                     return JsonGeneration::genShareNodeList({node, ShareNode()}, out);
                   },
                   R"([
   {
      "id" : 1,
      "inodeId" : 2,
      "modifiedAt" : 2,
      "modifiedBy" : 3,
      "name" : "n",
      "ownerId" : 4,
      "ownerName" : "o",
      "roleName" : "viewer",
      "sharedUserDescription" : "d",
      "sharedUserId" : 5,
      "sharedUserLoginName" : "l",
      "sharedUserName" : "s",
      "sharedUserType" : "user",
      "size" : 6,
      "status" : 7,
      "type" : 1
   },
   {
      "id" : 0,
      "inodeId" : 0,
      "modifiedAt" : 0,
      "modifiedBy" : 0,
      "name" : "",
      "ownerId" : 0,
      "ownerName" : "",
      "roleName" : "",
      "sharedUserDescription" : "",
      "sharedUserId" : 0,
      "sharedUserLoginName" : "",
      "sharedUserName" : "",
      "sharedUserType" : "",
      "size" : 0,
      "status" : 0,
      "type" : 0
   }
]
)"});
  // Role text is set but must not appear, since this writer sends just the user's id and type. The
  // type is not set here, and the body carries "user".
  cases.push_back({"genInviteShares",
                   [](DATA_BUFFER_STRU& out) {
                     ShareNodeEx user;
                     user.id = 42;
                     user.roleName = "not sent";
                     return JsonGeneration::genInviteShares(user, out);
                   },
                   R"({
   "sharedUser" : {
      "id" : 42,
      "type" : "user"
   }
}
)"});
  // The V2 body adds roleName beside sharedUser and keeps it even when it is empty. The type set
  // on the node, "group", is the one sent.
  cases.push_back({"genInviteSharesV2 with empty role",
                   [](DATA_BUFFER_STRU& out) {
                     ShareNodeEx user;
                     user.id = 42;
                     user.type = "group";
                     return JsonGeneration::genInviteSharesV2(user, out);
                   },
                   R"({
   "roleName" : "",
   "sharedUser" : {
      "id" : 42,
      "type" : "group"
   }
}
)"});
  // A time of -1 means unset and its key is left out. The access code has no such rule and goes
  // out empty.
  cases.push_back({"genShareLinkNode with unset times",
                   [](DATA_BUFFER_STRU& out) {
                     ShareLinkNode link;
                     link.effectiveAt = -1;
                     link.expireAt = -1;
                     return JsonGeneration::genShareLinkNode(link, out);
                   },
                   "{\n   \"plainAccessCode\" : \"\"\n}\n"});
  cases.push_back({"genShareLinkNode with times, one before 1970",
                   [](DATA_BUFFER_STRU& out) {
                     ShareLinkNode link;
                     link.effectiveAt = fileTimeAt(1000);
                     // Five steps of 100 ns after the start of 1601 is a set time, unlike -1, so
                     // the key stays. It lies before 1970 and is therefore sent as 0, not as a
                     // negative number.
                     link.expireAt = 5;
                     link.plainAccessCode = "abc";
                     return JsonGeneration::genShareLinkNode(link, out);
                   },
                   R"({
   "effectiveAt" : 1000,
   "expireAt" : 0,
   "plainAccessCode" : "abc"
}
)"});
  // Same input as for genShareLinkNode, different rule: V2 keeps the keys and sends 0 for a time
  // of -1. The other fields also appear with their empty or zero defaults.
  cases.push_back({"genShareLinkNodeV2 with unset times",
                   [](DATA_BUFFER_STRU& out) {
                     ShareLinkNode link;
                     link.effectiveAt = -1;
                     link.expireAt = -1;
                     return JsonGeneration::genShareLinkNodeV2(link, out);
                   },
                   R"({
   "accessCodeMode" : "",
   "downLoadTimes" : 0,
   "effectiveAt" : 0,
   "expireAt" : 0,
   "identities" : [],
   "plainAccessCode" : "",
   "role" : ""
}
)"});
  cases.push_back({"genShareLinkNodeV2 full",
                   [](DATA_BUFFER_STRU& out) {
                     ShareLinkNode link;
                     // Every identity becomes an object with the single key identity, in list
                     // order, and not a plain string in the array.
                     link.identities = {"a@x", "b@x"};
                     link.accessCodeMode = "mail";
                     link.downLoadTimes = 3;
                     link.role = "viewer";
                     link.plainAccessCode = "c";
                     link.effectiveAt = fileTimeAt(2);
                     link.expireAt = fileTimeAt(3);
                     return JsonGeneration::genShareLinkNodeV2(link, out);
                   },
                   R"({
   "accessCodeMode" : "mail",
   "downLoadTimes" : 3,
   "effectiveAt" : 2,
   "expireAt" : 3,
   "identities" : [
      {
         "identity" : "a@x"
      },
      {
         "identity" : "b@x"
      }
   ],
   "plainAccessCode" : "c",
   "role" : "viewer"
}
)"});
  // One user goes in, yet the body is an array with one object. Two keys differ from their fields:
  // description is sent as department and cloudUserId as id.
  cases.push_back({"genShareUserInfo",
                   [](DATA_BUFFER_STRU& out) {
                     ShareUserInfo user;
                     user.description = "Dept";
                     user.domain = "d";
                     user.email = "e";
                     user.cloudUserId = 11;
                     user.label = "l";
                     user.loginName = "ln";
                     user.name = "n";
                     user.objectSid = "sid";
                     user.recycleDays = 30;
                     user.regionId = 2;
                     user.spaceQuota = 100;
                     user.spaceUsed = 50;
                     user.status = "enable";
                     user.type = 1;
                     user.accountId = 9;
                     return JsonGeneration::genShareUserInfo(user, out);
                   },
                   R"([
   {
      "accountId" : 9,
      "department" : "Dept",
      "domain" : "d",
      "email" : "e",
      "id" : 11,
      "label" : "l",
      "loginName" : "ln",
      "name" : "n",
      "objectSid" : "sid",
      "recycleDays" : 30,
      "regionId" : 2,
      "spaceQuota" : 100,
      "spaceUsed" : 50,
      "status" : "enable",
      "type" : 1
   }
]
)"});
  // The page carries an order entry, but the body has an empty order array: this writer sends the
  // key without the page's content. The keyword is trimmed.
  cases.push_back({"genListShareParam sends an empty order",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genListShareParam("  k ", pageWithOrder("name", "asc"), out);
                   },
                   R"({
   "keyword" : "k",
   "limit" : 100,
   "offset" : 0,
   "order" : [],
   "thumbnail" : []
}
)"});
  // A semicolon follows each address, the last one included, so two addresses give "a;b;". The id
  // lists further down use commas and have none at the end.
  cases.push_back({"genSendShareLinkByEmailParam",
                   [](DATA_BUFFER_STRU& out) {
                     std::vector<std::string> emails = {"a", "b"};
                     return JsonGeneration::genSendShareLinkByEmailParam("http://l", emails, out);
                   },
                   "{\n   \"emails\" : \"a;b;\",\n   \"linkUrl\" : \"http://l\"\n}\n"});
  cases.push_back({"genSendShareLinkByEmailParam without address",
                   [](DATA_BUFFER_STRU& out) {
                     std::vector<std::string> emails;
                     return JsonGeneration::genSendShareLinkByEmailParam("http://l", emails, out);
                   },
                   "{\n   \"emails\" : \"\",\n   \"linkUrl\" : \"http://l\"\n}\n"});
  // An unset time is sent as 0 here, as in genShareLinkNodeV2, and not left out as in
  // genShareLinkNode.
  cases.push_back({"genCreateShareLink with an unset time",
                   [](DATA_BUFFER_STRU& out) {
                     ShareLinkNodeEx link;
                     link.effectiveAt = -1;
                     link.expireAt = fileTimeAt(1);
                     link.plainAccessCode = "z";
                     return JsonGeneration::genCreateShareLink("public", link, out);
                   },
                   R"({
   "access" : "public",
   "effectiveAt" : 0,
   "expireAt" : 1,
   "plainAccessCode" : "z"
}
)"});
  // Builds a mail with every parameter the cases need except the access code and the start time.
  // Each case then selects by type which of them are sent, so parameters of the other kind being
  // set must not leak into the body.
  auto mail = [](const std::string& type) {
    EmailNode node;
    node.type = type;
    node.email = "to@x";
    node.params.message = "hi";
    node.params.sender = "s";
    node.params.nodeName = "f";
    node.params.linkUrl = "http://l";
    // Sent as 5. Mail times are passed on as they are; a conversion from FILETIME would have given
    // 0.
    node.params.end = 5;
    node.params.nodeType = 1;
    node.params.ownerId = 2;
    node.params.nodeId = 3;
    return node;
  };
  // The access code and the start time are not set and have no entry. The entries sit in an array,
  // so they keep the order in which the writer adds them, in contrast to object keys, which are
  // sorted.
  cases.push_back({"genEmailNode link without code and start",
                   [mail](DATA_BUFFER_STRU& out) { return JsonGeneration::genEmailNode(mail("link"), out); },
                   R"({
   "mailTo" : [
      {
         "email" : "to@x"
      }
   ],
   "params" : [
      {
         "name" : "message",
         "value" : "hi"
      },
      {
         "name" : "sender",
         "value" : "s"
      },
      {
         "name" : "nodeName",
         "value" : "f"
      },
      {
         "name" : "linkUrl",
         "value" : "http://l"
      },
      {
         "name" : "end",
         "value" : 5
      }
   ],
   "type" : "link"
}
)"});
  // With both optional values set, the access code goes before linkUrl and the start before the
  // end. These positions are part of the golden, so moving an append in the writer fails this
  // case.
  cases.push_back({"genEmailNode link with every parameter",
                   [mail](DATA_BUFFER_STRU& out) {
                     EmailNode node = mail("link");
                     node.params.plainAccessCode = "pc";
                     node.params.start = 1;
                     return JsonGeneration::genEmailNode(node, out);
                   },
                   R"({
   "mailTo" : [
      {
         "email" : "to@x"
      }
   ],
   "params" : [
      {
         "name" : "message",
         "value" : "hi"
      },
      {
         "name" : "sender",
         "value" : "s"
      },
      {
         "name" : "nodeName",
         "value" : "f"
      },
      {
         "name" : "plainAccessCode",
         "value" : "pc"
      },
      {
         "name" : "linkUrl",
         "value" : "http://l"
      },
      {
         "name" : "start",
         "value" : 1
      },
      {
         "name" : "end",
         "value" : 5
      }
   ],
   "type" : "link"
}
)"});
  // For "share" the link parameters vanish and the node's own appear. nodeType is sent under the
  // name type, and the node id 3 is sent twice, as nodeId and as inodeId.
  cases.push_back({"genEmailNode share",
                   [mail](DATA_BUFFER_STRU& out) { return JsonGeneration::genEmailNode(mail("share"), out); },
                   R"({
   "mailTo" : [
      {
         "email" : "to@x"
      }
   ],
   "params" : [
      {
         "name" : "message",
         "value" : "hi"
      },
      {
         "name" : "sender",
         "value" : "s"
      },
      {
         "name" : "nodeName",
         "value" : "f"
      },
      {
         "name" : "type",
         "value" : 1
      },
      {
         "name" : "ownerId",
         "value" : 2
      },
      {
         "name" : "nodeId",
         "value" : 3
      },
      {
         "name" : "inodeId",
         "value" : 3
      }
   ],
   "type" : "share"
}
)"});
  cases.push_back({"genEmailNode other type, empty address",
                   [mail](DATA_BUFFER_STRU& out) {
                     // The capital letter matters: the type is compared exactly, so "Share" gets
                     // just the three common parameters, though it is still sent as the type. The
                     // cleared address still yields one mailTo entry.
                     EmailNode node = mail("Share");
                     node.email.clear();
                     return JsonGeneration::genEmailNode(node, out);
                   },
                   R"({
   "mailTo" : [
      {
         "email" : ""
      }
   ],
   "params" : [
      {
         "name" : "message",
         "value" : "hi"
      },
      {
         "name" : "sender",
         "value" : "s"
      },
      {
         "name" : "nodeName",
         "value" : "f"
      }
   ],
   "type" : "Share"
}
)"});
  // The page's order entry is replaced by an empty array, as in genListShareParam, but the
  // thumbnail is sent. The first argument goes out as ownedBy.
  cases.push_back({"genListFilesHadShareLink",
                   [](DATA_BUFFER_STRU& out) {
                     PageParam page = pageWithOrder("name", "asc");
                     page.thumbnail.push_back(ThumbnailParam{32, 16});
                     return JsonGeneration::genListFilesHadShareLink(8, page, out);
                   },
                   R"({
   "limit" : 100,
   "offset" : 0,
   "order" : [],
   "ownedBy" : 8,
   "thumbnail" : [
      {
         "height" : 32,
         "width" : 16
      }
   ]
}
)"});
  // Sender and node id are set but have no key in the body; three texts are all that is sent.
  cases.push_back({"genSetEmailInfo",
                   [](DATA_BUFFER_STRU& out) {
                     EmailInfoNode info;
                     info.sender = 1;
                     info.nodeId = 2;
                     info.message = "m";
                     info.source = "s";
                     info.subject = "t";
                     return JsonGeneration::genSetEmailInfo(info, out);
                   },
                   "{\n   \"message\" : \"m\",\n   \"source\" : \"s\",\n   \"subject\" : \"t\"\n}\n"});
  // The ids are joined into one text with commas between them, in list order: {12, 7} gives
  // "12,7". It is a JSON string and not an array of numbers.
  cases.push_back({"genAddUsers",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genAddUsers({12, 7}, out, "editor");
                   },
                   "{\n   \"roleName\" : \"editor\",\n   \"sharedUserIds\" : \"12,7\"\n}\n"});
  cases.push_back({"genAddUsers without ids",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genAddUsers({}, out, "editor"); },
                   "{\n   \"roleName\" : \"editor\",\n   \"sharedUserIds\" : \"\"\n}\n"});
  // The key is the singular userId although it holds a joined list. A negative id keeps its sign
  // in the text.
  cases.push_back({"genDeleteSharedUsers",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genDeleteSharedUsers({1, -2}, out, "user");
                   },
                   "{\n   \"type\" : \"user\",\n   \"userId\" : \"1,-2\"\n}\n"});
  return cases;
}

// Bodies for messages, groups and access rights. The message cases show that the same state can
// have a different text depending on the writer.
std::vector<BodyCase> groupCases() {
  std::vector<BodyCase> cases;
  // The cast makes a state that the writer has no text for. The key status stays with an empty
  // value, and the call still returns 0. The limit of 100 is not an argument.
  cases.push_back({"genMsgStartId with an unknown state",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genMsgStartId(5, MsgStatus(3), out); },
                   "{\n   \"limit\" : 100,\n   \"startId\" : 5,\n   \"status\" : \"\"\n}\n"});
  cases.push_back({"genMsgStartId all",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genMsgStartId(5, MSG_STATUS_ALL, out); },
                   "{\n   \"limit\" : 100,\n   \"startId\" : 5,\n   \"status\" : \"all\"\n}\n"});
  cases.push_back({"genMsgOffset unread",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genMsgOffset(10, MSG_STATUS_UNREAD, out); },
                   "{\n   \"limit\" : 100,\n   \"offset\" : 10,\n   \"status\" : \"unread\"\n}\n"});
  cases.push_back({"genMsgOffset read",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genMsgOffset(10, MSG_STATUS_READ, out); },
                   "{\n   \"limit\" : 100,\n   \"offset\" : 10,\n   \"status\" : \"read\"\n}\n"});
  cases.push_back({"genSysMsgOffset", [](DATA_BUFFER_STRU& out) { return JsonGeneration::genSysMsgOffset(20, out); },
                   "{\n   \"limit\" : 100,\n   \"offset\" : 20\n}\n"});
  // MSG_STATUS_ALL gives "all" in genMsgStartId but an empty text here, so the two writers cannot
  // share one state-to-text mapping.
  cases.push_back({"genMsgStatus all has no text",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genMsgStatus(MSG_STATUS_ALL, out); },
                   "{\n   \"status\" : \"\"\n}\n"});
  cases.push_back({"genMsgStatus unread",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genMsgStatus(MSG_STATUS_UNREAD, out); },
                   "{\n   \"status\" : \"unread\"\n}\n"});
  cases.push_back({"genMsgStatus read",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genMsgStatus(MSG_STATUS_READ, out); },
                   "{\n   \"status\" : \"read\"\n}\n"});
  // The page has no order, yet the key is sent as []. The keyword loses its blanks, unlike in
  // genGroupParam.
  cases.push_back(
      {"genListGroups trims, empty order",
       [](DATA_BUFFER_STRU& out) { return JsonGeneration::genListGroups("  g ", "private", PageParam(), out); },
       R"({
   "keyword" : "g",
   "limit" : 100,
   "offset" : 0,
   "order" : [],
   "type" : "private"
}
)"});
  // Blanks around the keyword are kept, and the page's order entry is sent. The buffer sits in the
  // middle of the arguments, followed by keyword, type and role.
  cases.push_back({"genGroupParam keeps blanks",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genGroupParam(pageWithOrder("name", "asc"), out, " kw ", "all", "owner");
                   },
                   R"({
   "keyword" : " kw ",
   "limit" : 100,
   "listRole" : "owner",
   "offset" : 0,
   "order" : [
      {
         "direction" : "asc",
         "field" : "name"
      }
   ],
   "type" : "all"
}
)"});
  // Empty texts and an empty order all keep their keys, so this body has the same six keys
  // whatever the input of these two cases.
  cases.push_back({"genGroupParam empty order",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genGroupParam(PageParam(), out, "", "", ""); },
                   R"({
   "keyword" : "",
   "limit" : 100,
   "listRole" : "",
   "offset" : 0,
   "order" : [],
   "type" : ""
}
)"});
  // The order entry's key is "filed" here and "field" in genGroupParam, so the two expected order
  // blocks are not interchangeable.
  cases.push_back({"genGroupListMemberInfoParam uses filed",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genGroupListMemberInfoParam(pageWithOrder("name", "asc"), out, " kw",
                                                                        "member");
                   },
                   R"({
   "groupRole" : "member",
   "keyword" : " kw",
   "limit" : 100,
   "offset" : 0,
   "order" : [
      {
         "direction" : "asc",
         "filed" : "name"
      }
   ]
}
)"});
  // Name and description are sent even when empty, as the description is here, while empty status
  // and type texts remove their keys.
  cases.push_back({"genGroupInfo without status and type",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genGroupInfo("g", "", "", "", out); },
                   "{\n   \"description\" : \"\",\n   \"name\" : \"g\"\n}\n"});
  cases.push_back(
      {"genGroupInfo full",
       [](DATA_BUFFER_STRU& out) { return JsonGeneration::genGroupInfo("g", "d", "enable", "public", out); },
       R"({
   "description" : "d",
   "name" : "g",
   "status" : "enable",
   "type" : "public"
}
)"});
  // The id and type of the member go into a nested object, and the role stays outside it.
  cases.push_back({"genGroupMember",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genGroupMember("user", 77, "member", out); },
                   R"({
   "groupRole" : "member",
   "member" : {
      "userId" : 77,
      "userType" : "user"
   }
}
)"});
  cases.push_back({"genGroupMemberInfo",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genGroupMemberInfo("admin", out); },
                   "{\n   \"groupRole\" : \"admin\"\n}\n"});
  // The three leading numbers are owner, user and node, in that order. One resource and one user
  // are each wrapped in an array of their own.
  cases.push_back(
      {"genAddAccessNode",
       [](DATA_BUFFER_STRU& out) { return JsonGeneration::genAddAccessNode(1, 2, 3, "user", "viewer", out); },
       R"({
   "resource" : [
      {
         "nodeId" : 3,
         "ownerId" : 1
      }
   ],
   "role" : "viewer",
   "user" : [
      {
         "id" : 2,
         "type" : "user"
      }
   ]
}
)"});
  cases.push_back({"genUpdateAccessNode",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genUpdateAccessNode("editor", out); },
                   "{\n   \"role\" : \"editor\"\n}\n"});
  // An offset of -1 is passed on unchanged. The arguments are node, offset, limit, whereas the
  // teamspace listings take the limit before the offset.
  cases.push_back({"genListAccessNode with offset -1",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genListAccessNode(9, -1, 10, out); },
                   "{\n   \"limit\" : 10,\n   \"nodeId\" : 9,\n   \"offset\" : -1\n}\n"});
  return cases;
}

// Bodies for teamspaces, their members and the trash. It also pins where jsoncpp's layout switches
// a number array from one line to several.
std::vector<BodyCase> teamspaceCases() {
  std::vector<BodyCase> cases;
  // An empty keyword removes its key, but empty sort texts do not remove the order: one entry with
  // two empty values is still sent.
  cases.push_back({"genListTeamspacesParam without keyword",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genListTeamspacesParam("", 10, 0, "", "", out); },
                   R"({
   "limit" : 10,
   "offset" : 0,
   "order" : [
      {
         "direction" : "",
         "field" : ""
      }
   ]
}
)"});
  // The keyword is dropped when empty but not trimmed, so " t " keeps its blanks. Limit 10 and
  // offset 30 differ to pin their argument order.
  cases.push_back(
      {"genListTeamspacesParam keeps the keyword",
       [](DATA_BUFFER_STRU& out) { return JsonGeneration::genListTeamspacesParam(" t ", 10, 30, "name", "asc", out); },
       R"({
   "keyword" : " t ",
   "limit" : 10,
   "offset" : 30,
   "order" : [
      {
         "direction" : "asc",
         "field" : "name"
      }
   ]
}
)"});
  cases.push_back(
      {"genListTeamspaceByUserParam",
       [](DATA_BUFFER_STRU& out) { return JsonGeneration::genListTeamspaceByUserParam(3, 20, 40, "name", "asc", out); },
       R"({
   "limit" : 20,
   "offset" : 40,
   "order" : [
      {
         "direction" : "asc",
         "field" : "name"
      }
   ],
   "userId" : 3
}
)"});
  // A region of -1 and an empty description both lose their keys. Status 0 is a real value and
  // stays, and 10 and 20 show that versions come before members in the call.
  cases.push_back({"genCreateOrUpdateTeamspaceParam region -1, no description",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genCreateOrUpdateTeamspaceParam("T", "", 1024, TeamspaceStatus(0), 10, 20,
                                                                            -1, out);
                   },
                   R"({
   "maxMembers" : 20,
   "maxVersions" : 10,
   "name" : "T",
   "spaceQuota" : 1024,
   "status" : 0
}
)"});
  // Region 0 is sent, so -1 is the value that leaves it out, and not 0. The quota and both
  // maximums have no such rule: their -1 goes out as a number. The default status is sent as 2.
  cases.push_back({"genCreateOrUpdateTeamspaceParam region 0",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genCreateOrUpdateTeamspaceParam("T", "D", -1, TEAMSPACE_STATUS_DEFAULT, -1,
                                                                            -1, 0, out);
                   },
                   R"({
   "description" : "D",
   "maxMembers" : -1,
   "maxVersions" : -1,
   "name" : "T",
   "regionId" : 0,
   "spaceQuota" : -1,
   "status" : 2
}
)"});
  cases.push_back(
      {"genSetTeamspaceExtAttributeParam",
       [](DATA_BUFFER_STRU& out) { return JsonGeneration::genSetTeamspaceExtAttributeParam("color", "red", out); },
       "{\n   \"name\" : \"color\",\n   \"value\" : \"red\"\n}\n"});
  cases.push_back({"genAddTeamspaceMemberParam all, group",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genAddTeamspaceMemberParam(TEAMSPACE_ROLE_ALL, "viewer", 5,
                                                                       TEAMSPACE_MEMBER_GROUP, out);
                   },
                   R"({
   "member" : {
      "id" : 5,
      "type" : "group"
   },
   "role" : "viewer",
   "teamRole" : "all"
}
)"});
  // A role or member type without a text gives an empty value rather than a missing key or an
  // error code.
  cases.push_back({"genAddTeamspaceMemberParam unknown role and type",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genAddTeamspaceMemberParam(TeamspaceRoleType(7), "", 5,
                                                                       TEAMSPACE_MEMBER_SYSTEM, out);
                   },
                   R"({
   "member" : {
      "id" : 5,
      "type" : ""
   },
   "role" : "",
   "teamRole" : ""
}
)"});
  // These ids are sent as a real number array, unlike the joined texts of genAddUsers and
  // genTrashFileBatch. A short array of numbers stays on one line, with a blank inside each
  // bracket.
  cases.push_back({"genAddTeamspaceMembers",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genAddTeamspaceMembers("editor", {5, 9}, out);
                   },
                   "{\n   \"role\" : \"editor\",\n   \"userIds\" : [ 5, 9 ]\n}\n"});
  cases.push_back({"genAddTeamspaceMembers without ids",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genAddTeamspaceMembers("editor", {}, out); },
                   "{\n   \"role\" : \"editor\",\n   \"userIds\" : []\n}\n"});
  // StyledWriter breaks an array once its line length reaches 74. Six ids of ten digits count 60,
  // the five separators 10 and the brackets with their blanks 4, which makes exactly 74, so each
  // id gets its own line.
  cases.push_back({"genAddTeamspaceMembers beyond the right margin",
                   [](DATA_BUFFER_STRU& out) {
                     std::vector<int64_t> ids;
                     for (int64_t i = 0; i < 6; ++i) ids.push_back(1000000000 + i);
                     return JsonGeneration::genAddTeamspaceMembers("r", ids, out);
                   },
                   R"({
   "role" : "r",
   "userIds" : [
      1000000000,
      1000000001,
      1000000002,
      1000000003,
      1000000004,
      1000000005
   ]
}
)"});
  // Five ids count 50 + 8 + 4 = 62, below 74, so the array stays on one line. Together with the
  // case above this pins both sides of the switch for ten-digit ids.
  cases.push_back({"genAddTeamspaceMembers just within the right margin",
                   [](DATA_BUFFER_STRU& out) {
                     std::vector<int64_t> ids;
                     for (int64_t i = 0; i < 5; ++i) ids.push_back(1000000000 + i);
                     return JsonGeneration::genAddTeamspaceMembers("r", ids, out);
                   },
                   "{\n   \"role\" : \"r\",\n   \"userIds\" : [ 1000000000, 1000000001, 1000000002, 1000000003, "
                   "1000000004 ]\n}\n"});
  // The braces hold one id with the value 1, as the expected array shows, and do not stand for a
  // size. The ids go under memberIds here, but under userIds when members are added.
  cases.push_back(
      {"genChangeTeamspaceMembersRole",
       [](DATA_BUFFER_STRU& out) { return JsonGeneration::genChangeTeamspaceMembersRole("viewer", {1}, out); },
       "{\n   \"memberIds\" : [ 1 ],\n   \"role\" : \"viewer\"\n}\n"});
  cases.push_back({"genDeleteTeamspaceMembers",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genDeleteTeamspaceMembers({2, 3}, out);
                   },
                   "{\n   \"memberIds\" : [ 2, 3 ]\n}\n"});
  cases.push_back({"genUpdateTeamspaceMemberParam",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genUpdateTeamspaceMemberParam(TEAMSPACE_ROLE_MANAGER, "r", out);
                   },
                   "{\n   \"role\" : \"r\",\n   \"teamRole\" : \"manager\"\n}\n"});
  // The method "dept" is set by the writer and is not an argument. The keyword is empty and has no
  // key.
  cases.push_back({"genListTeamspacesMembersParam",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genListTeamspacesMembersParam("", TEAMSPACE_ROLE_MEMBER, 50, 0, "name",
                                                                          "asc", out);
                   },
                   R"({
   "limit" : 50,
   "method" : "dept",
   "offset" : 0,
   "order" : [
      {
         "direction" : "asc",
         "field" : "name"
      }
   ],
   "teamRole" : "member"
}
)"});
  // The values 1 and 2 pin limit before offset, and "f" and "d" pin field before direction, which
  // the sorted keys in the body would otherwise hide.
  cases.push_back({"genListTeamspacesMembersParam with keyword",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genListTeamspacesMembersParam("x", TEAMSPACE_ROLE_ADMIN, 1, 2, "f", "d",
                                                                          out);
                   },
                   R"({
   "keyword" : "x",
   "limit" : 1,
   "method" : "dept",
   "offset" : 2,
   "order" : [
      {
         "direction" : "d",
         "field" : "f"
      }
   ],
   "teamRole" : "admin"
}
)"});
  cases.push_back({"genListSharedepat", [](DATA_BUFFER_STRU& out) { return JsonGeneration::genListSharedepat(out); },
                   "{\n   \"method\" : \"dept\"\n}\n"});
  cases.push_back(
      {"genListTrashFileParam",
       [](DATA_BUFFER_STRU& out) { return JsonGeneration::genListTrashFileParam(100, 0, "name", "asc", out); },
       R"({
   "limit" : 100,
   "offset" : 0,
   "order" : [
      {
         "direction" : "asc",
         "field" : "name"
      }
   ]
}
)"});
  // A false flag leaves autoRename out altogether, unlike in genTaskInfo, which writes false. The
  // ids are joined into one text.
  cases.push_back({"genTrashFileBatch without auto-rename",
                   [](DATA_BUFFER_STRU& out) {
                     return JsonGeneration::genTrashFileBatch({1, 2, 3}, out, false);
                   },
                   "{\n   \"nodeIds\" : \"1,2,3\"\n}\n"});
  cases.push_back({"genTrashFileBatch with auto-rename",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genTrashFileBatch({1}, out, true); },
                   "{\n   \"autoRename\" : true,\n   \"nodeIds\" : \"1\"\n}\n"});
  cases.push_back({"genTrashFileBatch without ids",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genTrashFileBatch({}, out, false); },
                   "{\n   \"nodeIds\" : \"\"\n}\n"});
  // The caller passes the ids already joined, and the text goes out as given. autoRename is true
  // without an argument for it.
  cases.push_back({"genTrashFileBatchToDestFolder",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genTrashFileBatchToDestFolder("4,5", 6, out); },
                   "{\n   \"autoRename\" : true,\n   \"destFolderId\" : 6,\n   \"nodeIds\" : \"4,5\"\n}\n"});
  cases.push_back({"genTrashFileTask sends the owner as text",
                   [](DATA_BUFFER_STRU& out) { return JsonGeneration::genTrashFileTask("123", "cleanTrash", out); },
                   "{\n   \"srcOwnerId\" : \"123\",\n   \"type\" : \"cleanTrash\"\n}\n"});
  return cases;
}

// Has to return void, because the ASSERT macros leave the function with a plain return.
void checkCases(const std::vector<BodyCase>& cases) {
  for (const BodyCase& c : cases) {
    // Adds the case name to a failure message; without it a failure would point at a line in this
    // loop and not tell which body was wrong.
    SCOPED_TRACE(c.name);
    DATA_BUFFER_STRU out;
    // A failed ASSERT leaves checkCases, so the remaining cases of this table do not run. This
    // keeps the checks below from reading a buffer that was not filled.
    ASSERT_EQ(0, c.write(out));
    ASSERT_NE(nullptr, out.data);
    // The body is the text plus its terminating zero.
    EXPECT_EQ(static_cast<int64_t>(c.expected.size() + 1), out.size);
    // The last byte counted by size has to be the zero, since the comparison below reads data as a
    // C string.
    EXPECT_EQ('\0', out.data[out.size - 1]);
    // The writers report the body in size and leave length at 0; one that stored the text length
    // here would fail.
    EXPECT_EQ(0, out.length);
    // The string ends at the first zero byte. A stray zero inside the body would cut it short and
    // show up as a difference.
    EXPECT_EQ(c.expected, std::string(out.data));
    if (isAscii(c.expected)) {
      // Checks the golden and not the writer: a body can match a golden that was typed with the
      // wrong layout, and this comparison reveals that.
      EXPECT_EQ(c.expected, restyledByJsoncpp(c.expected)) << "golden is not jsoncpp's styled layout";
    }
  }
}

}  // namespace

// Each table has its own test, so a case that stops checkCases early does not keep the other
// tables from running.
TEST(JsonGeneration, AccountBodies) { checkCases(accountCases()); }
TEST(JsonGeneration, FileBodies) { checkCases(fileCases()); }
TEST(JsonGeneration, ShareBodies) { checkCases(shareCases()); }
TEST(JsonGeneration, GroupBodies) { checkCases(groupCases()); }
TEST(JsonGeneration, TeamspaceAndTrashBodies) { checkCases(teamspaceCases()); }

// Arguments are not changed by the writers that take them by reference.
TEST(JsonGeneration, ArgumentsStayUnchanged) {
  std::vector<std::string> emails = {"a", "b"};
  DATA_BUFFER_STRU out;
  ASSERT_EQ(0, JsonGeneration::genSendShareLinkByEmailParam("u", emails, out));
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces. The check matters for this writer because it joins the addresses into one text and
  // could alter the caller's strings while doing so.
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), emails);
}
