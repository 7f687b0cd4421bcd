// Readers of server settings, client updates, feature codes, service
// addresses and regions.

#include <gtest/gtest.h>

#include "test_parse_reply.h"

using namespace parsetest;

namespace {

// The flags and the number are the opposite of, or differ from, what the reader must set, so a
// value it forgot to write shows up. The two rule strings are recognisable marks that tell an
// untouched field from one that was emptied.
ServerSysConfig staleConfig() {
  ServerSysConfig c;
  c.keyRuleFlag1 = false;
  c.keyRuleFlag2 = true;
  c.complex = false;
  c.keyRuleNumber = 9;
  c.backupAllowedRule = "allowed-before";
  c.backupForbiddenRule = "forbidden-before";
  return c;
}

// Fixed values are written first and the entries are applied afterwards, in order, so the last
// linkAccessKeyRule wins. Only the exact text "complex" gives true; "Complex" gives false, and
// having no such entry leaves the fixed true. A backup rule is replaced only if its entry is
// present, and the number 5 as its value empties it. Unusable replies still return 0.
TEST(ParseServerSysConfig, FixedValuesThenEntries) {
  struct Case {
    const char* reply;
    bool complex;
    const char* allowed;
    const char* forbidden;
  } cases[] = {
      {R"([{"option":"linkAccessKeyRule","value":"simple"},{"option":"backupAllowedRule","value":"*.doc"}])", false,
       "*.doc", "forbidden-before"},
      {"[]", true, "allowed-before", "forbidden-before"},
      {R"([{"option":"linkAccessKeyRule","value":"Complex"}])", false, "allowed-before", "forbidden-before"},
      {R"([{"option":"linkAccessKeyRule","value":"simple"},{"option":"linkAccessKeyRule","value":"complex"}])", true,
       "allowed-before", "forbidden-before"},
      {R"([{"option":"backupForbiddenRule","value":5},{"option":"other","value":"x"},7])", true, "allowed-before", ""},
      {R"({"option":"linkAccessKeyRule","value":"simple"})", true, "allowed-before", "forbidden-before"},
      {"x", true, "allowed-before", "forbidden-before"},
  };
  for (const Case& c : cases) {
    // A new stale config for each row keeps one row's result from hiding a mistake in the next.
    ServerSysConfig config = staleConfig();
    Reply reply(c.reply);
    EXPECT_EQ(0, JsonParser::parseServerSysConfig(reply, config)) << c.reply;
    EXPECT_TRUE(config.keyRuleFlag1);
    EXPECT_FALSE(config.keyRuleFlag2);
    EXPECT_EQ(5, config.keyRuleNumber);
    EXPECT_EQ(c.complex, config.complex) << c.reply;
    EXPECT_EQ(c.allowed, config.backupAllowedRule) << c.reply;
    EXPECT_EQ(c.forbidden, config.backupForbiddenRule) << c.reply;
  }
}

// The object starts with an old md5 and size, and a reply without them must reset both. The
// negative forceUpdate is stored as 0.
TEST(ParseUpdateInfo, ZeroValuesForMissingAndNegative) {
  UpdateInfoNew info;
  info.md5 = "old";
  info.size = 4;
  Reply neg(R"({"forceUpdate":-1})");
  EXPECT_EQ(0, JsonParser::parseUpdateInfo(neg, info));
  EXPECT_EQ(0, info.forceUpdate);
  EXPECT_EQ(0, info.size);
  EXPECT_EQ("", info.md5);

  Reply full(R"({"type":"t","downloadUrl":"d","versionInfo":"vi","fileName":"f.exe","version":"1.2",
        "checkCode":"c","md5":"m","forceUpdate":1,"size":1024})");
  EXPECT_EQ(0, JsonParser::parseUpdateInfo(full, info));
  EXPECT_EQ("f.exe", info.fileName);
  EXPECT_EQ("m", info.md5);
  EXPECT_EQ("1.2", info.version);
  EXPECT_EQ("vi", info.versionInfo);
  EXPECT_EQ(1, info.forceUpdate);
  EXPECT_EQ(1024, info.size);
}

// A numeric feature code is ignored and the old text stays, yet the call returns 0, so the return
// value does not tell whether a code was found.
TEST(ParseFeatureCodeAndServerUrl, TakenOnlyAsStrings) {
  std::string code = "keep";
  Reply numeric(R"({"featurecode":12})");
  EXPECT_EQ(0, JsonParser::parseFeatureCode(numeric, code));
  EXPECT_EQ("keep", code);
  Reply text(R"({"featurecode":"abc"})");
  EXPECT_EQ(0, JsonParser::parseFeatureCode(text, code));
  EXPECT_EQ("abc", code);

  // The string goes in as a path and comes out with the server address in front of it. Without a
  // serverUrl member the path stays as it was.
  std::string url = "/api/v2";
  Reply withUrl(R"({"serverUrl":"https://uam.example:8443"})");
  EXPECT_EQ(0, JsonParser::parseServerUrl(withUrl, url));
  EXPECT_EQ("https://uam.example:8443/api/v2", url);
  std::string path = "/api/v2";
  Reply without(R"({"url":"x"})");
  EXPECT_EQ(0, JsonParser::parseServerUrl(without, path));
  EXPECT_EQ("/api/v2", path);
}

// The vector starts with one element, and the reply adds four, since {} and null also produce an
// entry: 1 + 4 = 5. An id sent as the text "4" becomes 0.
TEST(ParseRegionInfo, AppendsEveryElement) {
  std::vector<RegionIdInfo> out(1);
  Reply reply(R"([{"id":3,"name":"n"},{},null,{"id":"4","description":"d"}])");
  EXPECT_EQ(0, JsonParser::parseRegionInfo(reply, out));
  ASSERT_EQ(5u, out.size());
  EXPECT_EQ(3, out[1].id);
  EXPECT_EQ("n", out[1].name);
  EXPECT_EQ("", out[1].description);
  EXPECT_EQ(0, out[2].id);
  EXPECT_EQ(0, out[4].id);
  EXPECT_EQ("d", out[4].description);

  // An object at the top level is not an error, but it adds nothing, so the size stays at 5.
  Reply object(R"({"id":3})");
  EXPECT_EQ(0, JsonParser::parseRegionInfo(object, out));
  EXPECT_EQ(5u, out.size());
}

}  // namespace
