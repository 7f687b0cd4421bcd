// Server setting, client and picture download operations of RestClient
// against the fake cloud server.
#include <gtest/gtest.h>

#include <json/json.h>

#include <filesystem>
#include <string>

#include "tests/net/test_login_support.h"

using logintest::AccountFixture;
using vendrel::test::readFile;
using vendrel::test::writeFile;

namespace {

// Paths as the server records them, without the query. They serve both to script replies and to
// find the last request sent to an operation.
const char kInfoPath[] = "/cloudapp/api/v1/client/info";
const char kDownloadPath[] = "/cloudapp/api/v1/client/download";

// Returns `size` bytes in which every position holds a different pattern
// than its neighbours, so that a misplaced byte shows.
std::string installerBytes(size_t size) {
  std::string bytes(size, '\0');
  // The factor 131 changes the value from byte to byte: 0, 131, 6 for the first three. That
  // product alone would repeat after 256 bytes, so i / 251 shifts it: byte 0 is 0 but byte 256 is
  // 1. A block written at a wrong offset therefore differs from the expected text.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

// Adds one signed-in user to the account fixture. Tests seed the server's data, call an operation
// with `token`, and compare the result, the recorded request and the files on the test's own drive
// C:.
class SettingsTest : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    devserver::Account user = addUser("sam", "pw");
    token = tokensOf(user.cloudUserId).token;
    userId = user.cloudUserId;
  }

  // Publishes an installer for the client type of this client.
  void publishInstaller(const std::string& bytes) {
    devserver::ClientUpdate update;
    update.installer = bytes;
    update.fileName = "VendrelSetup-2.0.exe";
    update.version = "2.0.0.7";
    update.forceUpdate = 1;
    // The type must be the one the client sends in its requests, or the server finds no installer
    // for it.
    seed().setClientUpdate("Reroridizez", update);
  }

  // Native path and system form (drive C:) of a file in the home drive.
  std::string native(const std::string& name) const { return drives->root('C') + "/" + name; }
  // RestClient is given this form, while the test reads and writes the same file through `native`:
  // "setup.exe" is "C:\setup.exe" here and a file under the folder of drive C there.
  static std::string windows(const std::string& name) { return "C:\\" + name; }

  std::string token;
  int64_t userId = 0;
};

// Each option must fill just its own part of the record and leave the rest at its defaults. The
// rule "simple" clears `complex`, so it is false for options 0 and 5, which fetch that rule, and
// true for 1, 3 and 4.
TEST_F(SettingsTest, ServerSysConfigAsksForEachOption) {
  seed().setSystemConfig("linkAccessKeyRule", "simple");
  seed().setSystemConfig("backupAllowedRule", "*.docx");
  seed().setSystemConfig("backupForbiddenRule", "*.tmp");
  auto rc = client(token);
  struct Case {
    int option;
    const char* query;
  } cases[] = {
      {0, "option=linkAccessKeyRule"},
      {1, "option=systemMaxVersions"},
      {3, "option=backupAllowedRule"},
      {4, "option=backupForbiddenRule"},
      {5, "option=all"},
  };
  for (const Case& c : cases) {
    ServerSysConfig config;
    ASSERT_EQ(0, rc->getServerSysConfig(config, static_cast<_OPTION_TYPE>(c.option))) << c.query;
    EXPECT_EQ(c.query, server->requests().back().query);
    EXPECT_EQ("/uam/api/v1/config", server->requests().back().path);
    EXPECT_EQ(5, config.keyRuleNumber);
    EXPECT_EQ(c.option != 0 && c.option != 5, config.complex) << c.query;
    EXPECT_EQ(c.option == 3 || c.option == 5 ? "*.docx" : "", config.backupAllowedRule) << c.query;
    EXPECT_EQ(c.option == 4 || c.option == 5 ? "*.tmp" : "", config.backupForbiddenRule) << c.query;
  }
}

// The value 2 lies between valid options yet has no query name, so it is refused like 6 and -1.
TEST_F(SettingsTest, ServerSysConfigRefusesOptionsThatNameNothing) {
  auto rc = client(token);
  // Requests recorded up to here are dropped, so the final check covers the refused calls alone.
  server->clearRequests();
  for (int option : {2, 6, -1}) {
    ServerSysConfig config;
    // A marker value shows that a refused call does not reset the caller's record.
    config.backupAllowedRule = "untouched";
    EXPECT_EQ(-1000, rc->getServerSysConfig(config, static_cast<_OPTION_TYPE>(option))) << option;
    EXPECT_EQ("untouched", config.backupAllowedRule);
    EXPECT_FALSE(config.keyRuleFlag1);
  }
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(SettingsTest, UpdateInformationAndItsErrorNames) {
  const std::string bytes = installerBytes(1000);
  publishInstaller(bytes);
  auto rc = client(token);
  UpdateInfoNew info;
  ASSERT_EQ(0, rc->getUpdateInfo(info));
  EXPECT_EQ("Reroridizez", info.type);
  EXPECT_EQ("VendrelSetup-2.0.exe", info.fileName);
  EXPECT_EQ("2.0.0.7", info.version);
  EXPECT_EQ(1000, info.size);
  EXPECT_EQ(1, info.forceUpdate);
  EXPECT_EQ(32u, info.md5.size());
  EXPECT_EQ(server->origin() + kDownloadPath + "?type=Reroridizez", info.downloadUrl);
  devserver::RecordedRequest sent = lastRequestTo(kInfoPath);
  EXPECT_EQ("POST", sent.method);
  // The body is compared as exact text, so the indentation and the final newline of the JSON
  // writer are part of what is checked.
  EXPECT_EQ("{\n   \"type\" : \"Reroridizez\"\n}\n", bodyText(sent));

  // The server's error names of 404 and 400 replies become -95xx codes;
  // a name that the tables lack keeps the status code.
  seed().clearClientUpdates();
  EXPECT_EQ(-9537, rc->getUpdateInfo(info));  // NoSuchClient
  server->script({"POST", kInfoPath}, devserver::ScriptedReply::error(404, "NoSuchInstaller"), 1);
  EXPECT_EQ(-1404, rc->getUpdateInfo(info));
  server->script({"POST", kInfoPath}, devserver::ScriptedReply::error(400, "InvalidParameter"), 1);
  EXPECT_EQ(-9501, rc->getUpdateInfo(info));
  server->script({"POST", kInfoPath}, devserver::ScriptedReply::error(400, "NoSuchClient"), 1);
  // Each status has its own table: NoSuchClient gives -9537 with 404 but is not known for 400, so
  // the plain status code comes back.
  EXPECT_EQ(-1400, rc->getUpdateInfo(info));
}

TEST_F(SettingsTest, InstallerDownloadFromTheStartRecordsItsSize) {
  // The size record is written below the folder named by this variable, so it must point into the
  // test's tree while the download runs.
  vendrel::test::ScopedEnv programData("programdata", drives->base().file("programdata"));
  std::filesystem::create_directories(drives->base().file("programdata/Vendrel"));
  // Larger than the first receive buffer, so the buffer grows on the way.
  const std::string bytes = installerBytes(200000);
  publishInstaller(bytes);
  // The old file is 100000 bytes longer than the new one; without truncation those bytes would
  // remain at its end.
  writeFile(native("setup.exe"), std::string(300000, 'x'));  // an older, longer file is replaced

  auto rc = client(token);
  ASSERT_EQ(0, rc->downloadClient(windows("setup.exe"), 0, 5000));
  EXPECT_EQ(bytes, readFile(native("setup.exe")));
  devserver::RecordedRequest sent = lastRequestTo(kDownloadPath);
  EXPECT_EQ("GET", sent.method);
  EXPECT_EQ("type=Reroridizez", sent.query);
  EXPECT_EQ("bytes=0-", sent.header("Range"));
  std::string sizeIni = readFile(drives->base().file("programdata/Vendrel/size.ini"));
  EXPECT_NE(std::string::npos, sizeIni.find("size=200000")) << sizeIni;
}

TEST_F(SettingsTest, InstallerDownloadFromALaterOffsetContinuesTheFile) {
  vendrel::test::ScopedEnv programData("programdata", drives->base().file("programdata"));
  std::filesystem::create_directories(drives->base().file("programdata/Vendrel"));
  const std::string bytes = installerBytes(100000);
  publishInstaller(bytes);
  // The first 1024 bytes are right and the rest is wrong, so the full comparison below shows that
  // writing began exactly at the offset and replaced the tail.
  writeFile(native("setup.exe"), bytes.substr(0, 1024) + "stale tail of an earlier attempt");

  auto rc = client(token);
  ASSERT_EQ(0, rc->downloadClient(windows("setup.exe"), 1024, 0));
  EXPECT_EQ("bytes=1024-", lastRequestTo(kDownloadPath).header("Range"));
  EXPECT_EQ(bytes, readFile(native("setup.exe")));
  std::string sizeIni = readFile(drives->base().file("programdata/Vendrel/size.ini"));
  // The recorded size is what this download received, 100000 - 1024 = 98976, and not the size of
  // the whole installer.
  EXPECT_NE(std::string::npos, sizeIni.find("size=98976")) << sizeIni;

  // A file shorter than the offset cannot be continued and stays as it was.
  writeFile(native("short.exe"), "abc");
  // With 3 bytes present, writing at 1024 would leave a gap, so the call is refused with -9003.
  EXPECT_EQ(-9003, rc->downloadClient(windows("short.exe"), 1024, 0));
  EXPECT_EQ("abc", readFile(native("short.exe")));
}

// The old installer must survive a failed reply, so the target may not be emptied before the reply
// is known to be good.
TEST_F(SettingsTest, FailedDownloadsLeaveTheTargetAsItWas) {
  writeFile(native("setup.exe"), "previous installer");
  auto rc = client(token);
  // No installer published: 404 NoSuchClient.
  EXPECT_EQ(-1404, rc->downloadClient(windows("setup.exe"), 0, 0));
  EXPECT_EQ("previous installer", readFile(native("setup.exe")));

  // With an installer published the server can answer, so the failure below comes from the missing
  // folder, which must not be created either.
  publishInstaller(installerBytes(10));
  EXPECT_EQ(-9003, rc->downloadClient(windows("no-such-folder\\setup.exe"), 0, 0));
  EXPECT_FALSE(vendrel::test::nativeExists(native("no-such-folder")));
}

// The same empty reply is handled in two ways: the installer download succeeds and empties the
// existing file, while the logo download succeeds without creating one.
TEST_F(SettingsTest, EmptyRepliesMakeAnEmptyInstallerButNoLogo) {
  devserver::ScriptedReply empty;
  empty.headers.push_back({"Content-Type", "application/octet-stream"});
  server->script({"GET", kDownloadPath}, empty, 1);
  writeFile(native("setup.exe"), "old");
  auto rc = client(token);
  ASSERT_EQ(0, rc->downloadClient(windows("setup.exe"), 0, 0));
  EXPECT_TRUE(vendrel::test::nativeExists(native("setup.exe")));
  EXPECT_EQ("", readFile(native("setup.exe")));

  ASSERT_EQ(0, rc->downloadLogo(windows("logo.png")));  // the server has no logo
  EXPECT_FALSE(vendrel::test::nativeExists(native("logo.png")));
}

TEST_F(SettingsTest, LogoAndHeadPortraitDownloads) {
  const std::string logo = installerBytes(70000);
  seed().setLogo(logo);
  // The first byte is outside ASCII, so the picture has to be stored as raw bytes without any text
  // conversion.
  seed().changeUser(userId, [](devserver::Account& a) { a.headImage = "\x89PNG portrait"; });
  auto rc = client(token);
  ASSERT_EQ(0, rc->downloadLogo(windows("logo.png")));
  EXPECT_EQ(logo, readFile(native("logo.png")));
  EXPECT_EQ("type=pc", lastRequestTo("/uam/api/v1/accounts/logo").query);

  ASSERT_EQ(0, rc->downloadUserHeadPortrail(userId, windows("me.png")));
  EXPECT_EQ("\x89PNG portrait", readFile(native("me.png")));
  EXPECT_EQ("id=" + std::to_string(userId), lastRequestTo("/uam/api/v1/users/image").query);

  // No user has this id; the 404 must not leave an empty picture file behind.
  EXPECT_EQ(-1404, rc->downloadUserHeadPortrail(424242, windows("other.png")));
  EXPECT_FALSE(vendrel::test::nativeExists(native("other.png")));
  EXPECT_EQ(-9003, rc->downloadLogo(windows("missing\\logo.png")));
  EXPECT_EQ(-1401, client("stale token")->downloadLogo(windows("logo2.png")));
}

TEST_F(SettingsTest, FeatureCodeAndPhoneSwitch) {
  // The key joins the two arguments with "/". In the request that slash stays a separator, while
  // the space and "&" inside the second argument are encoded.
  seed().setFeatureCode("win/a b&c", "FC-1");
  auto rc = client(token);
  std::string code;
  ASSERT_EQ(0, rc->getFeatureCode("win", "a b&c", code));
  EXPECT_EQ("FC-1", code);
  EXPECT_EQ("/cloudapp/api/v1/client/featurecode/win/a%20b%26c", server->requests().back().path);
  EXPECT_EQ(-1404, rc->getFeatureCode("win", "other", code));
  // A failed lookup leaves the caller's text as the earlier success set it.
  EXPECT_EQ("FC-1", code);

  // The return value is the switch itself and not just a result code: 1 means on, and the 0 below
  // means off.
  EXPECT_EQ(1, rc->getPhoneOnOff());
  seed().setMobileOpen("0");
  EXPECT_EQ(0, rc->getPhoneOnOff());
  EXPECT_EQ("/cloudapp/api/v1/systemConfig", server->requests().back().path);
}

}  // namespace
