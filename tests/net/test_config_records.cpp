// The client's plain records (configuration, token, request records, the
// share-link request form), the scope tracer, the text helpers of the exchange
// and the server error-name mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "net/records/DataBuffer.h"
#include "net/records/Records.h"
#include "net/rest/Configure.h"
#include "net/rest/RequestParam.h"
#include "net/rest/RestClient.h"
#include "net/rest/RestText.h"
#include "net/rest/TraceObject.h"
#include "platform/ManualClock.h"
#include "tests/support/TestSupport.h"
#include "test_rest_support.h"

// Checks the small parts the REST client is built from, without sending a request. Records are
// tested for their starting values, for copies that share nothing and for the conversion of a
// share-link form. The tracer is run under a hand-driven clock and then judged by the log file it
// wrote. The text helpers and the mapping of server error names are driven by tables of input and
// expected output, where the rejected and boundary inputs matter as much as the accepted ones.
TEST(ConfigureRecord, DefaultsAndIndependentCopies) {
  Configure configure;
  EXPECT_TRUE(configure.useSSL);
  EXPECT_EQ(8080, configure.proxy.port);
  EXPECT_FALSE(configure.proxy.useProxy);
  EXPECT_EQ(2, configure.algorithm);
  // The three blocks start enabled with both speeds at 0, so enabled alone doesn't mean that a
  // speed has been set.
  for (const SpeedLimitInfo* block : {&configure.speedLimit, &configure.limitBlock2, &configure.limitBlock3}) {
    EXPECT_TRUE(block->enabled);
    EXPECT_EQ(0, block->maxUploadSpeed);
    EXPECT_EQ(0, block->maxDownloadSpeed);
  }
  EXPECT_TRUE(configure.serverUrl.empty());
  EXPECT_TRUE(configure.caPath.empty());
  EXPECT_TRUE(configure.nameFilter.nameExt.empty());
  EXPECT_EQ(0, configure.requestTimeOut);
  EXPECT_EQ(0, configure.reservedValue);

  configure.serverUrl = L"https://a/api/v1";
  configure.mftMaxSize[L"C:"] = 5;
  // The copy is changed in a string and in an existing map key. If the map were shared, the
  // original would read 6 instead of 5.
  Configure copy(configure);
  copy.serverUrl = L"https://b/api/v1";
  copy.mftMaxSize[L"C:"] = 6;
  EXPECT_EQ(L"https://a/api/v1", configure.serverUrl);
  EXPECT_EQ(5, configure.mftMaxSize[L"C:"]);
  Configure assigned;
  assigned = copy;
  EXPECT_EQ(L"https://b/api/v1", assigned.serverUrl);
  EXPECT_EQ(6, assigned.mftMaxSize[L"C:"]);
}

TEST(RequestRecords, FreshRecordsAreClear) {
  RequestParam param;
  EXPECT_EQ(nullptr, param.writeData);
  EXPECT_EQ(nullptr, param.readData);
  EXPECT_EQ(nullptr, param.progressData);
  EXPECT_EQ(nullptr, param.headerText);
  EXPECT_EQ(nullptr, param.readFunction);
  EXPECT_EQ(nullptr, param.writeFunction);
  EXPECT_EQ(nullptr, param.progressFunction);
  // The cast allows the comparison with -1, the value the enum field holds until a method is set.
  EXPECT_EQ(-1, static_cast<int>(param.method));
  ResponseHeaderText text;
  EXPECT_FALSE(text.complete);
  TOKEN token;
  EXPECT_EQ(0, token.lifetime);
  EXPECT_EQ(0u, token.issueTick);
  LoginReqInfo login;
  EXPECT_EQ(0, login.reserved);
}

TEST(ShareLinkRequest, ConvertsToShareLinkNode) {
  // The numbers all differ, so a conversion that swapped two fields, such as the two times or the
  // two download counts, would fail.
  ShareLinkNodeEx in;
  in.identities = {"a@x", "b@x"};
  in.plainAccessCode = "1234";
  in.effectiveAt = 11;
  in.expireAt = 22;
  in.role = "viewer";
  in.accessCodeMode = "static";
  in.downLoadTimes = 3;
  in.downLoadRealTimes = 4;
  ShareLinkNode node = toShareLinkNode(in);
  EXPECT_EQ((std::vector<std::string>{"a@x", "b@x"}), node.identities);
  EXPECT_EQ("1234", node.plainAccessCode);
  EXPECT_EQ(11, node.effectiveAt);
  EXPECT_EQ(22, node.expireAt);
  EXPECT_EQ("viewer", node.role);
  EXPECT_EQ("static", node.accessCodeMode);
  EXPECT_EQ(3, node.downLoadTimes);
  EXPECT_EQ(4, node.downLoadRealTimes);
  // The form supplies none of these four, so they must come out empty or zero.
  EXPECT_TRUE(node.id.empty());
  EXPECT_TRUE(node.url.empty());
  EXPECT_EQ(0, node.createdAt);
  EXPECT_EQ(0, node.modifiedAt);
}

TEST(TraceObjectLog, WritesEntryAndExitWithElapsedMilliseconds) {
  resttest::TestTree tree;
  ASSERT_EQ(0, RestClient::initialize());
  {
    // Order matters in this scope: the trace is declared last and so destroyed first, while the
    // manual clock is still in use. Its exit line therefore measures exactly the 150 ms advanced
    // below.
    platform::ManualClock manual(platform::FILETIME_UNIX_EPOCH, 5000);
    vendrel::test::ScopedClock useManual(manual);
    TraceObject trace("RestClient", "RestClient::listFolder");
    manual.advance(150);
  }
  RestClient::deinitialize();
  // Read only after the scope has closed, because the exit line is written by the destructor.
  std::string log = resttest::readFile(tree.logFile());
  EXPECT_NE(std::string::npos, log.find("[TraceObject::TraceObject,")) << log;
  EXPECT_NE(std::string::npos, log.find("RestClient::listFolder Entered[0]")) << log;
  std::smatch exit;
  // The other two numbers are matched by form only; the captured group is the elapsed time.
  ASSERT_TRUE(std::regex_search(log, exit,
                                std::regex("\\[TraceObject::~TraceObject,[0-9]+\\]: \\( *[0-9]+\\) "
                                           "RestClient::listFolder Exited \\| ([0-9]+) ms\\[0\\]")))
      << log;
  EXPECT_EQ(150, std::stoi(exit[1].str()));
}

TEST(RestText, EncodeHeaderTextKeepsOnlyItsSet) {
  // Tab, carriage return and line feed each turn into %20, not into their own codes, while other
  // bytes outside the set are encoded by value. The case with a zero byte passes its length, since
  // a plain literal would end at that byte.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a b", "a%20b"},
      {"a\tb\r\n", "a%20b%20%20"},
      {"~/-_.!*'()", "~/-_.!*'()"},
      {"100%", "100%25"},
      {"a+b:c", "a%2Bb%3Ac"},
      {"", ""},
      {std::string("\xFF"), "%FF"},
      {std::string("\xC3\xA9"), "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, encodeHeaderText(c.in)) << c.in;
}

TEST(RestText, EncodeUrlComponentLeavesOnlyUnreservedBytes) {
  // Stricter than the header form: the slash and the characters '()*! are encoded here too, so a
  // value can't split a path or a query.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a&b c", "a%26b%20c"},
      {"x/y?z=1#f", "x%2Fy%3Fz%3D1%23f"},
      {"A-z_0.9~", "A-z_0.9~"},
      {"+%'()*!", "%2B%25%27%28%29%2A%21"},
      {std::string("\xE4\xB8\xAD"), "%E4%B8%AD"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, encodeUrlComponent(c.in)) << c.in;
  // The wide overload encodes the UTF-8 bytes: U+00E9 becomes C3 A9 and so %C3%A9.
  EXPECT_EQ("%C3%A9t%C3%A9%201", encodeUrlComponent(std::wstring(L"\u00e9t\u00e9 1")));
}

TEST(RestText, CurrentHttpDateIsAnRfcDateInGmt) {
  std::string date = currentHttpDate();
  // Checks the form only, not that the weekday fits the date. The seconds may start with 6, which
  // lets a leap second pass.
  std::regex form(
      "(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-3][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT");
  EXPECT_TRUE(std::regex_match(date, form)) << date;
}

TEST(RestText, BoundedFormatWritesAtMostCount) {
  char buffer[8];
  // The first number is the buffer size, the second the most characters to write. One character in
  // a size of 2 just leaves room for the terminator.
  EXPECT_EQ(1, boundedFormat(buffer, 2, 2, "%c", 'x'));
  EXPECT_STREQ("x", buffer);
  EXPECT_EQ(3, boundedFormat(buffer, 4, 4, "%%%X%X", 0xA, 0x5));
  EXPECT_STREQ("%A5", buffer);
  // Cut by the count: the result is -1, but the first three characters stay and are terminated.
  EXPECT_EQ(-1, boundedFormat(buffer, 8, 3, "%s", "abcdef"));
  EXPECT_STREQ("abc", buffer);
  // Here the size is the limit, not the count: six characters don't fit into 4, and the buffer is
  // left as an empty string instead of a cut one.
  EXPECT_EQ(-1, boundedFormat(buffer, 4, 10, "%s", "abcdef"));
  EXPECT_STREQ("", buffer);
}

TEST(ServerErrorNames, DispatchMapsWholeNamesOfTheStatusTable) {
  TOKEN token;
  RestClient client(token);
  // A result of 0 means the name was mapped and code replaced; -1 means code keeps its 77. Names
  // count only under their own status: NoSuchFile maps under -1404 but not under -1400 or -1409.
  // Case, a trailing space or an extra letter also prevent a match.
  struct Case {
    const char* reply;
    int status;
    int result;
    int code;
  } cases[] = {
      {"{\"code\":\"NoSuchFile\"}", -1404, 0, -9514},
      {"{\"code\":\"NoSuchClient\"}", -1404, 0, -9537},
      {"{\"code\":\"ObjectNotFound\"}", -1404, 0, -9536},
      {"{\"code\":\"InvalidParameter\"}", -1400, 0, -9501},
      {"{\"code\":\"UnmatchedDownloadUrl\"}", -1400, 0, -9508},
      {"{\"code\":\"NoSuchFile\"}", -1400, -1, 77},
      {"{\"code\":\"InvalidRange\"}", -1404, -1, 77},
      {"{\"code\":\"nosuchfile\"}", -1404, -1, 77},
      {"{\"code\":\"NoSuchFile \"}", -1404, -1, 77},
      {"{\"code\":\"NoSuchFiles\"}", -1404, -1, 77},
      {"{\"code\":404}", -1404, -1, 77},
      {"not json", -1404, -1, 77},
      {"{\"code\":\"NoSuchFile\"}", -1409, -1, 77},
  };
  for (const Case& c : cases) {
    Malloc_Buffer reply(256);
    memcpy(reply.data, c.reply, strlen(c.reply));
    // The copy above leaves out the terminator, so the length alone tells where the reply ends.
    reply.length = static_cast<int64_t>(strlen(c.reply));
    int code = 77;
    EXPECT_EQ(c.result, RestClientTestPeer::dispatch(client, code, c.status, reply)) << c.reply;
    EXPECT_EQ(c.code, code) << c.reply;
  }
  // An empty name falls back to the plain status code -1412, while a known name gets a code of its
  // own.
  EXPECT_EQ(-1412, RestClientTestPeer::precondition(client, ""));
  EXPECT_EQ(-1015, RestClientTestPeer::precondition(client, "FileConvertNotSupport"));
}
