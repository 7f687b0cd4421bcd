// Readers of folder listings, file and folder objects, permissions and
// file versions.

#include <gtest/gtest.h>

#include <memory>

#include "net/records/JsonValue.h"
#include "test_parse_reply.h"

using namespace parsetest;

namespace {

// Owns the FileItem pointers that a listing reader hands out.
struct ItemList {
  // The list deletes its entries when it goes out of scope, so a test must not delete an entry
  // itself or use its pointer once the list is gone.
  std::list<FileItem*> items;
  ~ItemList() {
    for (FileItem* item : items) delete item;
  }
  // The ids come out in list order, so comparing them with a vector checks both which entries were
  // read and the order in which they were appended.
  std::vector<int64_t> ids() const {
    std::vector<int64_t> out;
    for (FileItem* item : items) out.push_back(item->id);
    return out;
  }
};

// One reply with what the listing readers must make of it. result and ids hold for both readers
// under test; total concerns parseListFolderResult alone, since parseFileFolders takes no total.
struct ListingCase {
  // Becomes the suffix of the generated test name, so it must be unique among the cases and
  // consist of letters, digits and underscores, as GoogleTest requires.
  const char* name;
  const char* reply;
  int result;
  int64_t total;
  std::vector<int64_t> ids;
};

class ListingTest : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingTest, AppendsFoldersThenFilesWithTheDocumentedResult) {
  const ListingCase& c = GetParam();
  ItemList list;
  // Starts at a value that no case expects, so an expected 0 proves that the reader wrote the
  // total, even where it refuses the reply as in EmptyReply.
  int64_t total = -7;
  Reply reply(c.reply);
  EXPECT_EQ(c.result, JsonParser::parseListFolderResult(reply, list.items, total));
  EXPECT_EQ(c.total, total);
  EXPECT_EQ(c.ids, list.ids());

  ItemList children;
  Reply again(c.reply);
  EXPECT_EQ(c.result, JsonParser::parseFileFolders(again, children.items));
  EXPECT_EQ(c.ids, children.ids());
}

// The result follows the last entry tried: [null,{"id":1}] ends in 0 and [{"id":1},null] in -1000,
// and the readable entry stays in the list both times. A failure left by the folders ends the call
// before the files, so NullLastFolderSkipsFiles yields id 1 without id 2. 4294967296 is 2^32, one
// more than 32 bits can hold, and is expected as 0. A missing member, or one that is no array,
// reads like an empty list.
INSTANTIATE_TEST_SUITE_P(
    Replies, ListingTest,
    ::testing::Values(
        ListingCase{
            "FoldersFirst", R"({"totalCount":3,"folders":[{"id":1}],"files":[{"id":2},{"id":3}]})", 0, 3, {1, 2, 3}},
        ListingCase{"TotalBeyond32Bits", R"({"totalCount":4294967296,"files":[{"id":2}]})", 0, 0, {2}},
        ListingCase{"NullLastFolderSkipsFiles", R"({"folders":[{"id":1},null],"files":[{"id":2}]})", -1000, 0, {1}},
        ListingCase{"NullFirstFolderGoesOn", R"({"folders":[null,{"id":1}],"files":[{"id":2}]})", 0, 0, {1, 2}},
        ListingCase{"NullLastFile", R"({"files":[{"id":2},null]})", -1000, 0, {2}},
        ListingCase{"NonObjectEntryRefused", R"({"files":[{"id":2},5,"x",[1]]})", -1000, 0, {2}},
        ListingCase{"EmptyReply", "", -1000, 0, {}}, ListingCase{"NotJson", "x", -1000, 0, {}},
        ListingCase{"NoMembers", "{}", 0, 0, {}},
        ListingCase{"ArraysOfWrongType", R"({"folders":{"id":1},"files":"a"})", 0, 0, {}}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return info.param.name; });

// The first entry sends a value for nearly every field, while the second leaves most out and so
// shows what a missing key stores.
TEST(ParseListing, EntryFieldsAndTheirZeroValues) {
  ItemList list;
  int64_t total = 0;
  Reply reply(R"({"files":[
        {"id":9,"type":1,"name":"a.txt","menderName":"m","parent":3,"ownedBy":4,"size":10,
         "createdAt":1000,"modifiedAt":2000,"objectId":"o","versions":2,"isShare":true,
         "isSync":true,"setAuthor":true,"isEncrypt":true,"isSharelink":true,"modifiedBy":6,
         "status":3,"fileLockedStatus":1,"sha1":"s","md5":"m5","extraType":"x",
         "description":"d","createdBy":8,"contentCreatedAt":5,
         "permission":{"browse":1,"download":1,"move":1,"newFolder":1,"preview":true,"upload":2}},
        {"ownerId":7,"md5":12,"extraType":"","createdAt":-11644473600001}
    ]})");
  ASSERT_EQ(0, JsonParser::parseListFolderResult(reply, list.items, total));
  ASSERT_EQ(2u, list.items.size());
  const FileItem& a = *list.items.front();
  EXPECT_EQ(9, a.id);
  EXPECT_EQ(1, a.type);
  EXPECT_EQ("a.txt", a.name);
  EXPECT_EQ("m", a.menderName);
  EXPECT_EQ(3, a.parent);
  EXPECT_EQ(4, a.ownedBy);
  EXPECT_EQ(10, a.size);
  EXPECT_EQ(ft(1000), a.createdAt);
  EXPECT_EQ(ft(2000), a.modifiedAt);
  EXPECT_EQ("o", a.objectId);
  EXPECT_EQ(2, a.versions);
  EXPECT_TRUE(a.isShare && a.isSync && a.setAuthor && a.isEncrypt && a.isSharelink);
  EXPECT_EQ(6, a.modifiedBy);
  EXPECT_EQ(3, a.status);
  EXPECT_EQ(1, a.fileLockedStatus);
  // The entry sends both sha1 and md5, and sha1 wins with algorithm 0. The second entry has md5
  // alone and gets algorithm 1.
  EXPECT_EQ(0, a.fingerprint.algorithm);
  EXPECT_EQ("s", a.fingerprint.hash);
  EXPECT_EQ("x", a.extraType);
  // A permission sets its bit when its value is the number 1. Here preview is true and upload is
  // 2, so neither adds a bit.
  EXPECT_EQ(FP_BROWSE | FP_DOWNLOAD | FP_MOVE | FP_NEW_FOLDER, a.permissions);
  // Keys a listing entry does not read keep the defaults.
  EXPECT_EQ("", a.description);
  EXPECT_EQ(0, a.createdBy);
  EXPECT_EQ(-1, a.contentCreatedAt);
  EXPECT_EQ(-1, a.contentModifiedAt);

  const FileItem& b = *list.items.back();
  EXPECT_EQ(0, b.ownedBy);  // "ownerId" is not "ownedBy"
  EXPECT_EQ(1, b.fingerprint.algorithm);
  EXPECT_EQ("12", b.fingerprint.hash);  // any value but null, as text
  EXPECT_EQ("", b.extraType);
  // FILETIME counts 100 ns steps from 1601, which is 11644473600000 ms before 1970. The reply's
  // time lies 1 ms earlier still, so the conversion would give -1 * 10000 = -10000.
  EXPECT_EQ(0, b.createdAt);        // negative FILETIME stored as 0
  EXPECT_EQ(kEpoch, b.modifiedAt);  // missing time
  EXPECT_EQ(0, b.permissions);
}

// folderAuthorization is enough to set FP_AUTHORIZE. The second entry sends editFile next to edit
// and must end with exactly FP_EDIT, so editFile adds no further bit there.
TEST(ParseListing, AuthorizeBitFromEitherKey) {
  ItemList list;
  int64_t total = 0;
  Reply reply(R"({"files":[{"permission":{"folderAuthorization":1}},{"permission":{"editFile":1,"edit":1}}]})");
  ASSERT_EQ(0, JsonParser::parseListFolderResult(reply, list.items, total));
  EXPECT_EQ(FP_AUTHORIZE, list.items.front()->permissions);
  EXPECT_EQ(FP_EDIT, list.items.back()->permissions);
}

// The entry put in beforehand has the default id 0 and must still come first, so a caller that
// wants a fresh listing has to empty the list itself.
TEST(ParseListing, AppendsWithoutClearing) {
  ItemList list;
  list.items.push_back(new FileItem());
  int64_t total = 0;
  Reply reply(R"({"files":[{"id":2}]})");
  ASSERT_EQ(0, JsonParser::parseListFolderResult(reply, list.items, total));
  EXPECT_EQ((std::vector<int64_t>{0, 2}), list.ids());
}

// Negative numbers separate the rules: parent -1 becomes 0 while size -9 is kept. extraType and
// permissions are preset and absent from the reply, and must survive, whereas the missing
// contentCreatedAt is overwritten with the time of 0 ms.
TEST(ParseFileObj, ReadsEveryKeyWithItsRule) {
  FileItem item;
  item.extraType = "keep";
  item.permissions = 5;
  Reply reply(R"({"id":5,"type":1,"name":"n","description":"d","parent":-1,"ownedBy":2,
        "createdBy":3,"modifiedBy":4,"size":-9,"status":1,"createdAt":-1,"modifiedAt":1000,
        "contentModifiedAt":2000,"objectId":"o","versions":3,"isShare":true,"md5":"abc"})");
  ASSERT_EQ(0, JsonParser::parseFileObj(reply, item));
  EXPECT_EQ(5, item.id);
  EXPECT_EQ(0, item.parent);  // unsigned rule
  EXPECT_EQ(2, item.ownedBy);
  EXPECT_EQ(3, item.createdBy);
  EXPECT_EQ(4, item.modifiedBy);
  EXPECT_EQ(-9, item.size);  // signed rule
  EXPECT_EQ("d", item.description);
  EXPECT_EQ(kEpoch, item.createdAt);  // -1 ms counts as 0 ms
  EXPECT_EQ(ft(1000), item.modifiedAt);
  EXPECT_EQ(kEpoch, item.contentCreatedAt);  // missing
  EXPECT_EQ(ft(2000), item.contentModifiedAt);
  EXPECT_EQ(1, item.fingerprint.algorithm);
  EXPECT_EQ("abc", item.fingerprint.hash);
  EXPECT_TRUE(item.isShare);
  EXPECT_EQ("keep", item.extraType);
  EXPECT_EQ(5, item.permissions);
}

// A sha1 that is present but no string still replaces the whole fingerprint: the algorithm becomes
// 2, and the old hash and blockMD5 are cleared. A listing entry differs, as it takes the number 12
// as the text "12".
TEST(ParseFileObj, FingerprintNeedsAStringHash) {
  FileItem item;
  item.fingerprint.algorithm = 0;
  item.fingerprint.hash = "old";
  item.fingerprint.blockMD5 = "blk";
  Reply reply(R"({"sha1":5})");
  ASSERT_EQ(0, JsonParser::parseFileObj(reply, item));
  EXPECT_EQ(2, item.fingerprint.algorithm);
  EXPECT_EQ("", item.fingerprint.hash);
  EXPECT_EQ("", item.fingerprint.blockMD5);
}

// Status 4 makes the reader return -1404 with the item half filled. The id, the status and the
// size (0, as it is missing) are already stored by then, but createdAt keeps its preset 77
// although the reply sends 1. A caller must not take the times from such an item.
TEST(ParseFileObj, StatusFourStopsBeforeTheTimes) {
  FileItem item;
  item.createdAt = 77;
  item.size = 12;
  Reply reply(R"({"id":5,"status":4,"createdAt":1})");
  EXPECT_EQ(-1404, JsonParser::parseFileObj(reply, item));
  EXPECT_EQ(5, item.id);
  EXPECT_EQ(4, item.status);
  EXPECT_EQ(0, item.size);
  EXPECT_EQ(77, item.createdAt);
}

// The reply sends modifiedBy, objectId and extraType too, with values other than the preset ones,
// which proves that a folder object does not take them over.
TEST(ParseFolderObj, ReadsItsKeysAndLeavesTheRest) {
  FileItem item;
  item.modifiedBy = 9;
  item.objectId = "obj";
  item.extraType = "keep";
  Reply reply(R"({"id":5,"size":-3,"parent":2,"createdAt":1000,"modifiedBy":4,"objectId":"x","extraType":""})");
  ASSERT_EQ(0, JsonParser::parseFolderObj(reply, item));
  EXPECT_EQ(5, item.id);
  EXPECT_EQ(0, item.size);  // unsigned rule for folders
  EXPECT_EQ(2, item.parent);
  EXPECT_EQ(ft(1000), item.createdAt);
  EXPECT_EQ(9, item.modifiedBy);
  EXPECT_EQ("obj", item.objectId);
  EXPECT_EQ("keep", item.extraType);

  FileItem stopped;
  Reply four(R"({"id":6,"size":8,"status":4,"parent":2})");
  EXPECT_EQ(-1404, JsonParser::parseFolderObj(four, stopped));
  // The size is stored before status 4 ends the call, while parent comes after it and keeps its
  // default although the reply sends 2.
  EXPECT_EQ(8, stopped.size);
  EXPECT_EQ(0, stopped.parent);
}

// Unlike the file and folder readers, this one keeps a negative id, stores a time before 1970 as
// it is, and neither stores status nor stops on 4. A sha1 of null counts as absent, so md5
// supplies the fingerprint.
TEST(ParseExistFileObj, SignedRulesAndNoStatus) {
  FileItem item;
  item.status = 3;
  item.description = "d";
  Reply reply(R"({"id":-2,"status":4,"createdAt":-1,"contentCreatedAt":1000,"sha1":null,"md5":"m"})");
  EXPECT_EQ(0, JsonParser::parseExistFileObj(reply, item));
  EXPECT_EQ(-2, item.id);
  EXPECT_EQ(3, item.status);
  EXPECT_EQ("d", item.description);
  EXPECT_EQ(ft(-1), item.createdAt);
  EXPECT_EQ(ft(1000), item.contentCreatedAt);
  EXPECT_EQ(kEpoch, item.contentModifiedAt);
  EXPECT_EQ(1, item.fingerprint.algorithm);
  EXPECT_EQ("m", item.fingerprint.hash);
}

// Reads the bits from the permission member and returns 0 even for an empty reply. newFolder adds
// no bit here, though it does in a listing entry, and true, "1" and 1.5 do not count as the number
// 1. Keys at the root, such as a bare browse, are ignored.
TEST(ParseFilePermissions, NodeKeysOnly) {
  struct Case {
    const char* reply;
    int bits;
  } cases[] = {
      {R"({"permission":{"edit":1,"editFile":1}})", FP_EDIT},
      {R"({"permission":{"browse":1,"delete":1,"deleteFolder":1,"renameFolder":1,"newFolder":1}})",
       FP_BROWSE | FP_DELETE | FP_DELETE_FOLDER | FP_RENAME_FOLDER},
      {R"({"permission":{"browse":true,"preview":"1","download":1.5}})", 0},
      {R"({"browse":1})", 0},
      {"", 0},
      {"[1]", 0},
  };
  for (const Case& c : cases) {
    // Starting with every bit set shows that the reader replaces the value instead of adding to
    // it, also where the reply has no permission at all.
    File_Permissions p = static_cast<File_Permissions>(-1);
    Reply reply(c.reply);
    EXPECT_EQ(0, JsonParser::parseFilePermissions(reply, p)) << c.reply;
    EXPECT_EQ(c.bits, p) << c.reply;
  }
}

// A total of 0, sent or missing, ends the call with -4 before the versions are looked at, so the
// listed entry with id 1 is not appended. A positive total without versions is a success that
// appends nothing.
TEST(ParseFileVersionInfo, TotalGatesAndEveryFieldIsWritten) {
  std::vector<FileVersionItem> out(1);
  int64_t total = 5;
  Reply zero(R"({"totalCount":0,"versions":[{"id":1}]})");
  EXPECT_EQ(-4, JsonParser::parseFileVersionInfo(zero, out, total));
  EXPECT_EQ(0, total);
  EXPECT_EQ(1u, out.size());

  Reply missing(R"({"versions":[{"id":1}]})");
  EXPECT_EQ(-4, JsonParser::parseFileVersionInfo(missing, out, total));

  Reply noVersions(R"({"totalCount":2})");
  EXPECT_EQ(0, JsonParser::parseFileVersionInfo(noVersions, out, total));
  EXPECT_EQ(1u, out.size());

  Reply reply(R"({"totalCount":2,"versions":[
        {"id":1,"name":"v1","createdByName":"c","type":1,"createdAt":-1,"sha1":"s",
         "contentCreatedAt":5,"createdBy":3,"modifiedBy":-4,"status":2,"isEncrypt":true},
        {"id":2,"md5":"m"}]})");
  ASSERT_EQ(0, JsonParser::parseFileVersionInfo(reply, out, total));
  EXPECT_EQ(2, total);
  // One element was there before and two are appended, so the reply's first version is out[1] and
  // its second out[2].
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ(ft(-1), out[1].createdAt);  // 10000 below the FILETIME of 0 ms
  EXPECT_EQ(kEpoch - 10000, out[1].createdAt);
  EXPECT_EQ(ft(5), out[1].contentCreatedAt);
  EXPECT_EQ(-4, out[1].modifiedBy);
  EXPECT_EQ("c", out[1].createdByName);
  EXPECT_EQ(0, out[1].fingerprint.algorithm);
  EXPECT_TRUE(out[1].isEncrypt);
  // The second entry inherits nothing from the first.
  EXPECT_EQ("", out[2].name);
  EXPECT_FALSE(out[2].isEncrypt);
  EXPECT_EQ(kEpoch, out[2].contentCreatedAt);
  EXPECT_EQ(1, out[2].fingerprint.algorithm);
}

}  // namespace

namespace {

// The member reader on its own follows the same rule as the listings: a null entry is left out,
// the result is that of the last entry, and an empty array or a missing member gives 0. An empty
// reply gives -1000.
TEST(JsonValueFileItemList, SkipsRefusedEntriesAndReportsTheLast) {
  struct Case {
    const char* reply;
    int result;
    std::vector<int64_t> ids;
  } cases[] = {
      {R"({"files":[{"id":1},null]})", -1000, {1}},
      {R"({"files":[null,{"id":1}]})", 0, {1}},
      {R"({"files":[]})", 0, {}},
      {R"({"other":[{"id":1}]})", 0, {}},
      {"", -1000, {}},
  };
  for (const Case& c : cases) {
    Reply reply(c.reply);
    JsonValue value(reply);
    ItemList list;
    EXPECT_EQ(c.result, value.getFileItemList("files", list.items)) << c.reply;
    EXPECT_EQ(c.ids, list.ids()) << c.reply;
  }
}

}  // namespace
