// Readers of uploads, downloads, locks and error names.

#include <gtest/gtest.h>

#include "test_parse_reply.h"

using namespace parsetest;

namespace {

// Exercises two ways of treating missing or wrongly typed values. parseUploadInfo and
// parsePartInfo store zero values, whereas the direct readers and parseNewDownloadInfo write a
// field only when its key has the expected type. Presets such as 9, 5 and keep make the difference
// visible. parseLockFileInfo has no output argument and reports its finding through the return
// value.
TEST(ParseUploadInfo, GetterRulesStoreZeroValues) {
  UploadInfo info{9, "old"};
  // The negative id becomes 0 and the number 7 is not taken as a text, so both old values are lost
  // although the call returns 0.
  Reply reply(R"({"fileId":-1,"uploadUrl":7})");
  EXPECT_EQ(0, JsonParser::parseUploadInfo(reply, info));
  EXPECT_EQ(0, info.fileId);
  EXPECT_EQ("", info.uploadUrl);

  Reply good(R"({"fileId":12,"uploadUrl":"http://u/1"})");
  EXPECT_EQ(0, JsonParser::parseUploadInfo(good, info));
  EXPECT_EQ(12, info.fileId);
  EXPECT_EQ("http://u/1", info.uploadUrl);
}

// Every direct reader: a key of its kind is taken, anything else leaves the
// output as it was.
TEST(ParseDirectReaders, TakeTheirKeyOnlyWithItsType) {
  struct Case {
    const char* reply;
    const char* expected;
  } cases[] = {
      {R"({"uploadUrl":"a","downloadUrl":"a","url":"a","code":"a"})", "a"},
      {R"({"uploadUrl":1,"downloadUrl":1,"url":1,"code":404})", "keep"},
      {"{}", "keep"},
      {"", "keep"},
      {"[\"a\"]", "keep"},
  };
  for (const Case& c : cases) {
    Reply reply(c.reply);
    std::string upload = "keep", download = "keep", listener = "keep", code = "keep";
    JsonParser::parseUploadUrl(reply, upload);
    EXPECT_EQ(0, JsonParser::parseDownloadInfo(reply, download));
    EXPECT_EQ(0, JsonParser::parseListenerUrl(reply, listener));
    JsonParser::getErrorMessageFromJson(reply, code);
    EXPECT_EQ(c.expected, upload) << c.reply;
    EXPECT_EQ(c.expected, download) << c.reply;
    EXPECT_EQ(c.expected, listener) << c.reply;
    EXPECT_EQ(c.expected, code) << c.reply;
  }
}

TEST(ParseDirectReaders, ErrorNameFromAServerReply) {
  std::string code;
  Reply reply(R"({"code":"Forbidden","message":"no","requestId":"r"})");
  JsonParser::getErrorMessageFromJson(reply, code);
  EXPECT_EQ("Forbidden", code);
}

TEST(ParseNewDownloadInfo, EachFieldOnlyWhenPresentWithItsType) {
  DownloadFile file{"old", 5};
  Reply urlOnly(R"({"downloadUrl":"u"})");
  EXPECT_EQ(0, JsonParser::parseNewDownloadInfo(urlOnly, file));
  EXPECT_EQ("u", file.downloadUrl);
  EXPECT_EQ(5, file.fileTotalSize);

  // A size sent as text is ignored, so the starting value of 5 survives a second call.
  Reply sizeAsText(R"({"fileTotalSize":"12"})");
  EXPECT_EQ(0, JsonParser::parseNewDownloadInfo(sizeAsText, file));
  EXPECT_EQ(5, file.fileTotalSize);

  Reply both(R"({"downloadUrl":"v","fileTotalSize":-3})");
  EXPECT_EQ(0, JsonParser::parseNewDownloadInfo(both, file));
  EXPECT_EQ("v", file.downloadUrl);
  // Negative sizes are stored as sent, unlike the fileId in parseUploadInfo.
  EXPECT_EQ(-3, file.fileTotalSize);
}

TEST(ParseDownloadPdfSize, WritesOnlyTheSize) {
  DownloadFile file{"keep", 1};
  // The reply also holds a downloadUrl, which this reader must not copy over the existing one.
  Reply reply(R"({"size":4096,"downloadUrl":"x"})");
  EXPECT_EQ(0, JsonParser::parseDownloadPdfSize(reply, file));
  EXPECT_EQ(4096, file.fileTotalSize);
  EXPECT_EQ("keep", file.downloadUrl);
}

TEST(ParsePartInfo, AppendsPartsWith32BitValues) {
  std::vector<PartInfo> parts{{9, 9}};
  Reply reply(R"({"parts":[{"partId":1,"size":5},{"partId":2},{"partId":3,"size":4294967296},null]})");
  EXPECT_EQ(0, JsonParser::parsePartInfo(reply, parts));
  // The starting part stays at index 0 and four more follow it, because the null element counts as
  // well.
  ASSERT_EQ(5u, parts.size());
  EXPECT_EQ(9, parts[0].partId);
  EXPECT_EQ(1, parts[1].partId);
  EXPECT_EQ(5, parts[1].size);
  EXPECT_EQ(2, parts[2].partId);
  EXPECT_EQ(0, parts[2].size);
  EXPECT_EQ(3, parts[3].partId);
  // 4294967296 is 2^32 and does not fit in 32 bits, so 0 is stored while the partId of the same
  // element is kept.
  EXPECT_EQ(0, parts[3].size);
  EXPECT_EQ(0, parts[4].partId);

  Reply none("{}");
  EXPECT_EQ(0, JsonParser::parsePartInfo(none, parts));
  // A reply without parts is a success that leaves the list as it was; nothing is cleared.
  EXPECT_EQ(5u, parts.size());
}

// data matters only when code is 1, and only as a JSON false: that pair gives 2, while 7 with
// false stays 7. A code that is missing, sent as text or too large gives 0. 4294967297 is 2^32 +
// 1; cut to 32 bits it would be 1 and, with false, give 2, so the expected 0 rules out such a cut.
TEST(ParseLockFileInfo, CodeRefinedByDataOnlyForOne) {
  struct Case {
    const char* reply;
    int result;
  } cases[] = {
      {R"({"code":1,"data":true})", 1},
      {R"({"code":1,"data":false})", 2},
      {R"({"code":1,"data":"false"})", 1},
      {R"({"code":1})", 1},
      {R"({"code":7,"data":false})", 7},
      {R"({"code":-2,"data":false})", -2},
      {R"({"data":true})", 0},
      {R"({"code":"1","data":false})", 0},
      {R"({"code":4294967297,"data":false})", 0},
      {"", 0},
      {"[1]", 0},
  };
  for (const Case& c : cases) {
    Reply reply(c.reply);
    EXPECT_EQ(c.result, JsonParser::parseLockFileInfo(reply)) << c.reply;
  }
}

}  // namespace
