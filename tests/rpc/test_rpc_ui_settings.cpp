// The UI's transfer settings through a real Thrift client: what Setting
// writes to the per-user Config.ini and the context's record, and what
// GetSetting reports back.
#include <gtest/gtest.h>

#include <thrift/TApplicationException.h>

#include "common/context/ConfigureMgr.h"
#include "common/context/UserContext.h"
#include "foundation/InIHelper.h"
#include "foundation/Utility.h"
#include "platform/Path.h"
#include "tests/rpc/UiTransferSupport.h"
#include "tests/support/TestSupport.h"

namespace {

// Gives each test three views of one setting: the text in the user's ini file, the record held by
// the context and the reply of GetSetting. They can differ on purpose, for the file may keep a
// number that the record has clamped.
class UiSettingsTest : public uitest::UiFixture {
 protected:
  // The fallback "<absent>" keeps a missing key apart from a key stored with an empty value, which
  // the download path test relies on.
  std::wstring ini(const std::wstring& section, const std::wstring& key) {
    CInIHelper file(platform::fromNativePath(userConfig()));
    return file.GetString(section, key, L"<absent>");
  }
  // The whole file, shown when a check of it fails.
  std::string configText() { return vendrel::test::readFile(userConfig()); }
  // The session lock is held while the context is followed, and the result is a copy, so callers
  // can compare it after the lock is gone.
  Configure configure() {
    boost::shared_lock<boost::shared_mutex> guard(handler->session()->lock);
    return handler->session()->context->getConfigureMgr()->getConfigureCopy();
  }
  // Needs a logged-in user: without one the reply is an empty text and there is no JSON to parse.
  Json::Value setting() {
    std::string reply;
    (*client())->GetSetting(reply);
    return parsed(reply)["setting"];
  }
};

TEST_F(UiSettingsTest, NobodyLoggedInChangesNothing) {
  auto ui = client();
  EXPECT_EQ((*ui)->Setting("{\"setting\":{\"maxtranstask\":5}}"), 0);
  // Starts non-empty, so that the empty text below must have come from the call.
  std::string reply = "x";
  (*ui)->GetSetting(reply);
  EXPECT_EQ(reply, "");
}

TEST_F(UiSettingsTest, EmptySettingWritesZeroLimitsAndLeavesTheRest) {
  login();
  auto ui = client();
  // Both values differ from what an empty setting would leave, so the loop below can show that
  // they survive it.
  ASSERT_EQ((*ui)->Setting("{\"setting\":{\"maxtranstask\":7,\"downloaddefaultpath\":\"D:\\\\Files\"}}"), 0);
  EXPECT_EQ(ini(L"SETTINGS", L"DownloadPath"), L"D:\\Files") << "right after the call that sets it\n" << configText();
  // Three ways of naming no setting: an empty object, a missing member and a JSON null. Each one
  // still writes the three NETWORK keys as 0, while the task count and the path stay.
  for (const char* text : {"{\"setting\":{}}", "{}", "null"}) {
    ASSERT_EQ((*ui)->Setting(text), 0) << text;
    EXPECT_EQ(ini(L"NETWORK", L"UseSpeedLimit"), L"0") << text;
    EXPECT_EQ(ini(L"NETWORK", L"MaxDownloadSpeed"), L"0");
    EXPECT_EQ(ini(L"NETWORK", L"MaxUploadSpeed"), L"0");
    EXPECT_EQ(ini(L"TRANSTASK", L"MaxAsyncTransTask"), L"7");
    EXPECT_EQ(ini(L"SETTINGS", L"DownloadPath"), L"D:\\Files") << configText();
    EXPECT_FALSE(configure().speedLimit.enabled);
  }
  std::string reply;
  (*ui)->GetSetting(reply);
  // Compared as whole text, so the order and spelling of the members count too. The stored
  // D:\Files comes back with a forward slash.
  EXPECT_EQ(reply,
            "{\"setting\":{\"downloaddefaultpath\":\"D:/Files\",\"maxtranstask\":7,\"limituploadspeed\":0,"
            "\"limitedownloadspeed\":0,\"usetranslimite\":0}}");
  EXPECT_EQ((*ui)->Setting("not json"), -1);
  EXPECT_EQ((*ui)->Setting(""), 0);
}

TEST_F(UiSettingsTest, TaskCountsAreClampedByTheReload) {
  login();
  auto ui = client();
  // The rows build on each other. 1 and 150 reach the file as given, but the reloaded record
  // reports 2 for both. 9.0 is taken as 9; the 0, -3 and the string "4" after it write nothing, so
  // the file and the record still show that 9.
  struct Case {
    const char* json;
    const wchar_t* stored;  // TRANSTASK MaxAsyncTransTask afterwards
    int reported;
  } cases[] = {
      {"{\"setting\":{\"maxtranstask\":1}}", L"1", 2},   {"{\"setting\":{\"maxtranstask\":150}}", L"150", 2},
      {"{\"setting\":{\"maxtranstask\":9.0}}", L"9", 9}, {"{\"setting\":{\"maxtranstask\":0}}", L"9", 9},
      {"{\"setting\":{\"maxtranstask\":-3}}", L"9", 9},  {"{\"setting\":{\"maxtranstask\":\"4\"}}", L"9", 9},
  };
  for (const Case& c : cases) {
    ASSERT_EQ((*ui)->Setting(c.json), 0) << c.json;
    EXPECT_EQ(ini(L"TRANSTASK", L"MaxAsyncTransTask"), c.stored) << c.json;
    EXPECT_EQ(ini(L"TRANSTASK", L"MaxAsyncTransThread"), c.stored) << c.json;
    EXPECT_EQ(setting()["maxtranstask"].asInt(), c.reported) << c.json;
    EXPECT_EQ(configure().maxAsyncTransThread, c.reported) << c.json;
  }
}

TEST_F(UiSettingsTest, SpeedLimitsRoundTripAsSixtyFourBitNumbers) {
  login();
  auto ui = client();
  // 5000000000 is above 4294967296, so a 32-bit step anywhere on the way would turn it into
  // 705032704. The -5 shows that a negative limit is neither refused nor raised to 0.
  ASSERT_EQ((*ui)->Setting("{\"setting\":{\"limituploadspeed\":5000000000,\"limitedownloadspeed\":-5,"
                           "\"usetranslimite\":1}}"),
            0);
  EXPECT_EQ(ini(L"NETWORK", L"MaxUploadSpeed"), L"5000000000");
  EXPECT_EQ(ini(L"NETWORK", L"MaxDownloadSpeed"), L"-5");
  const Json::Value reported = setting();
  EXPECT_EQ(reported["limituploadspeed"].asInt64(), 5000000000LL);
  EXPECT_EQ(reported["limitedownloadspeed"].asInt64(), -5);
  EXPECT_EQ(reported["usetranslimite"].asInt(), 1);
  const Configure c = configure();
  EXPECT_TRUE(c.speedLimit.enabled);
  EXPECT_EQ(c.speedLimit.maxUploadSpeed, 5000000000LL);

  // A flag given as a JSON boolean counts as absent: the limits go off.
  ASSERT_EQ((*ui)->Setting("{\"setting\":{\"usetranslimite\":true}}"), 0);
  EXPECT_EQ(ini(L"NETWORK", L"UseSpeedLimit"), L"0");
  EXPECT_FALSE(configure().speedLimit.enabled);
}

TEST_F(UiSettingsTest, DownloadPathsKeepTheirFormAndComeBackAsValidJson) {
  login();
  auto ui = client();
  ASSERT_EQ((*ui)->Setting("{\"setting\":{\"downloaddefaultpath\":\"D:/in/x\"}}"), 0);
  EXPECT_EQ(ini(L"SETTINGS", L"DownloadPath"), L"D:/in/x");
  // A name the JSON reserves characters in stays readable in the reply.
  ASSERT_EQ((*ui)->Setting("{\"setting\":{\"downloaddefaultpath\":\"C:\\\\say \\\"hi\\\"\"}}"), 0);
  EXPECT_EQ(setting()["downloaddefaultpath"].asString(), "C:/say \"hi\"");
  // A native path of this platform is stored in its Windows form.
  const std::string native = drives.root('C') + "/Downloads";
  // The test's folder for drive C stands at the front of this path, so it is replaced by "C:" and
  // the rest gets backslashes.
  ASSERT_EQ((*ui)->Setting("{\"setting\":{\"downloaddefaultpath\":\"" + native + "\"}}"), 0);
  EXPECT_EQ(ini(L"SETTINGS", L"DownloadPath"), L"C:\\Downloads");
  // An empty path counts as given, unlike a missing one: it overwrites C:\Downloads and leaves the
  // key present but empty.
  ASSERT_EQ((*ui)->Setting("{\"setting\":{\"downloaddefaultpath\":\"\"}}"), 0);
  EXPECT_EQ(ini(L"SETTINGS", L"DownloadPath"), L"");
}

TEST_F(UiSettingsTest, ANonObjectSettingEndsInAnApplicationException) {
  login();
  auto ui = client();
  // The 3 serves as a marker. A request that got as far as writing without the flag would store 0,
  // so finding 3 at the end proves that both failing calls stopped earlier.
  ASSERT_EQ((*ui)->Setting("{\"setting\":{\"usetranslimite\":3}}"), 0);
  // A Thrift server answers an exception the interface does not declare with a
  // TApplicationException, and the same client can go on to make the next call.
  EXPECT_THROW((*ui)->Setting("[1,2]"), apache::thrift::TApplicationException);
  EXPECT_THROW((*ui)->Setting("{\"setting\":5}"), apache::thrift::TApplicationException);
  EXPECT_EQ(ini(L"NETWORK", L"UseSpeedLimit"), L"3") << "nothing was written";
}

}  // namespace
