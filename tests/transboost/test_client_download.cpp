// The client installer download against the fake cloud server: the
// progress file, the retries, the MD5 check before the installer is put in
// place, refused file names, and the private context of a logged-out
// download.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <dirent.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/context/UserContext.h"
#include "foundation/InIHelper.h"
#include "foundation/Md5.h"
#include "platform/ManualClock.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/Seeding.h"
#include "transboost/ClientDownload.h"

using vendrel::test::nativeExists;
using vendrel::test::readFile;

namespace {

const char kClientType[] = "Reroridizez";
const char kInfoPath[] = "/cloudapp/api/v1/client/info";
const char kDownloadPath[] = "/cloudapp/api/v1/client/download";

std::wstring wide(const std::string& text) { return platform::utf8ToWide(text.data(), text.size()); }

// A fixed pattern, so equal sizes give equal content. The i / 251 term keeps it from repeating
// every 256 bytes: byte 251 is (32881 + 1) & 0xFF = 114, where the product alone would give 113.
std::string installerBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

// Gives each test its own drives, program folder and local server, with a Config.ini that points
// at that server. A test publishes an installer, may script replies that take the place of the
// server's own, starts the download and then looks at the folder and the recorded requests. Tests
// with retries call useManualClock() before start(), so that the waits between attempts pass by
// advancing the clock.
class ClientDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drives.reset(new vendrel::test::TestDrives("C"));
    programData = drives->base().file("programdata");
    std::filesystem::create_directories(programData);
    // TestDrives unsets this same variable, so it is set afterwards and given back first in
    // TearDown(). Each ScopedEnv restores the state it found, which works only when they nest.
    programDataEnv.reset(new vendrel::test::ScopedEnv("programdata", programData));
    for (const char* name : {"Config.ini", "log4cpp.conf"}) {
      std::filesystem::copy_file(std::string(VENDREL_SOURCE_DIR) + "/foundation/dist/" + name,
                                 drives->programDir() + "/" + name);
    }
    devserver::Options options;
    options.certDir = drives->base().file("certs");
    server.reset(new devserver::DevServer(options));
    server->start();
    // Edits the copy in the program folder; the file in the source tree keeps its values.
    CInIHelper config(platform::fromNativePath(drives->programDir() + "/Config.ini"));
    config.WriteString(L"NETWORK", L"StorageServerURL", wide(server->baseUrl(devserver::Service::Cloudapp)));
    config.WriteString(L"NETWORK", L"CAPath", wide(server->caCertFile()));
    config.WriteString(L"NETWORK", L"UseSSL", L"1");
    config.WriteString(L"NETWORK", L"RequestConnectTimeOut", L"10");
    config.WriteString(L"NETWORK", L"RequestTimeOut", L"30");
  }

  void TearDown() override {
    // The order matters: the download goes while its server and clock still exist, and the clock
    // is uninstalled before it is destroyed, because setClock() was given a plain pointer to it.
    download.reset();
    UserContextMgr::releaseInstance();
    platform::setClock(nullptr);
    clock.reset();
    server.reset();
    programDataEnv.reset();
    drives.reset();
  }

  void publish(const std::string& bytes, const std::string& fileName = "VendrelSetup.exe") {
    devserver::ClientUpdate update;
    update.installer = bytes;
    update.fileName = fileName;
    devserver::Seeding(*server).setClientUpdate(kClientType, update);
  }

  std::string installerFolder() const { return programData + "/Vendrel/UpgradVendrel"; }

  // A folder that does not exist gives an empty list just as an empty one does, so a test that
  // expects no entries accepts both.
  std::vector<std::string> installerFolderEntries() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(installerFolder().c_str())) {
      while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
    }
    return names;
  }

  // Counts each request for the installer whatever the answer was, so failed attempts are
  // included.
  size_t downloadRequests() const {
    size_t n = 0;
    for (const auto& r : server->requests())
      if (r.path == kDownloadPath) ++n;
    return n;
  }

  // Moves the hand-moved clock on by the waits between attempts until
  // `done` holds (a move made before the thread waits is simply repeated).
  void advanceUntil(const std::function<bool()>& done) {
    // At most 300 rounds, each moving the clock 10 seconds and waiting about 100 ms of real time:
    // 3000 seconds on the clock in roughly 30 real ones. It returns silently when `done` never
    // holds, so the caller's own checks must notice that.
    for (int i = 0; i < 300 && !done(); ++i) {
      clock->advance(10000);
      vendrel::test::waitUntil(done, std::chrono::milliseconds(100));
    }
  }

  void useManualClock() {
    clock.reset(new platform::ManualClock(platform::FILETIME_UNIX_EPOCH, 1000000));
    platform::setClock(clock.get());
  }

  std::unique_ptr<vendrel::test::TestDrives> drives;
  std::unique_ptr<vendrel::test::ScopedEnv> programDataEnv;
  std::string programData;
  std::unique_ptr<devserver::DevServer> server;
  std::unique_ptr<platform::ManualClock> clock;
  // Constructed with the fixture, before SetUp() has prepared the environment and the
  // configuration; only start() and later calls run with both in place.
  std::unique_ptr<ClientInstallerDownload> download{new ClientInstallerDownload()};
};

TEST_F(ClientDownloadTest, LoggedOutDownloadReportsGrowingSizesAndPutsTheCheckedInstallerInPlace) {
  useManualClock();
  const std::string bytes = installerBytes(400000);
  publish(bytes);
  // A progress file of an earlier download.
  std::filesystem::create_directories(programData + "/Vendrel");
  vendrel::test::writeFile(programData + "/Vendrel/size.ini", "[com]\nsize=77\n");
  // The first attempt's connection ends after part of the body: the progress
  // it left stands still while the download waits to try again, so the test
  // sees it whatever the machine's load.
  devserver::ScriptedReply cut;
  cut.headers.push_back({"Content-Type", "application/octet-stream"});
  cut.body = bytes;
  cut.closeAfterBytes = 160000;
  // The 1 limits the cut reply to the first request; the retry gets the published installer.
  server->script({"GET", kDownloadPath}, cut, 1);

  ASSERT_EQ(0, download->start(nullptr));
  // The earlier download's progress is gone.
  EXPECT_NE("77", ClientInstallerDownload::downloadedSize());
  // A sleeper on the manual clock means the first attempt is over. Its wait cannot run out until
  // the test advances the clock, so the size read next stands still.
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return clock->sleepers() > 0; })) << "the first attempt does not end";
  const std::string part = ClientInstallerDownload::downloadedSize();
  ASSERT_FALSE(part.empty()) << "no progress while the bytes came";
  EXPECT_GT(std::stoll(part), 0);
  EXPECT_LE(std::stoll(part), 160000);
  const std::string full = std::to_string(bytes.size());
  advanceUntil([&] { return nativeExists(installerFolder() + "/VendrelSetup.exe"); });
  // The installer can appear before the download's thread has finished, so the final size and
  // check() are looked at only after this.
  download->waitIdle();

  EXPECT_EQ(bytes, readFile(installerFolder() + "/VendrelSetup.exe"));
  // The exact list also shows that no partial file stayed beside the installer.
  EXPECT_EQ(std::vector<std::string>{"VendrelSetup.exe"}, installerFolderEntries());
  struct stat st;
  ASSERT_EQ(0, stat(installerFolder().c_str(), &st));
  // The mask includes the setuid, setgid and sticky bits, so none of them may be set either.
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_EQ(full, ClientInstallerDownload::downloadedSize());
  EXPECT_EQ(0, download->check(nullptr));
  // The download's context stayed its own: the hub holds none.
  EXPECT_EQ(nullptr, UserContextMgr::getInstance()->getDefaultUserContext());
}

TEST_F(ClientDownloadTest, AFailedFirstAttemptIsRetriedAfterTheWait) {
  useManualClock();
  const std::string bytes = installerBytes(5000);
  publish(bytes);
  server->script({"GET", kDownloadPath}, devserver::ScriptedReply::error(500, "ServerError"), 1);
  ASSERT_EQ(0, download->start(nullptr));
  advanceUntil([&] { return nativeExists(installerFolder() + "/VendrelSetup.exe"); });
  download->waitIdle();
  EXPECT_EQ(bytes, readFile(installerFolder() + "/VendrelSetup.exe"));
  // One request met the scripted 500 and the second got the installer.
  EXPECT_EQ(2u, downloadRequests());
  EXPECT_EQ(std::to_string(bytes.size()), ClientInstallerDownload::downloadedSize());
}

TEST_F(ClientDownloadTest, AnInstallerThatDoesNotMatchItsMd5IsNeverPutInPlace) {
  useManualClock();
  const std::string bytes = installerBytes(5000);
  publish(bytes);
  devserver::ScriptedReply tampered;
  tampered.headers.push_back({"Content-Type", "application/octet-stream"});
  // The length stays 5000, so only the content gives it away: the last byte is '!' (33) where the
  // published one is (4999 * 131 + 19) & 0xFF = 40.
  tampered.body = installerBytes(4999) + "!";
  // Without a count the reply serves the retries as well, so no attempt gets the right bytes.
  server->script({"GET", kDownloadPath}, tampered);
  ASSERT_EQ(0, download->start(nullptr));
  // The clock stands still after the third request. waitIdle() can return because the download
  // gives up there and does not wait for a fourth attempt.
  advanceUntil([&] { return downloadRequests() >= 3; });
  download->waitIdle();
  EXPECT_EQ(3u, downloadRequests());
  EXPECT_TRUE(installerFolderEntries().empty());
  EXPECT_EQ(-1, download->check(nullptr));
}

// The first attempt is meant to succeed, so this test needs no manual clock.
TEST_F(ClientDownloadTest, TheAnnouncedMd5IsComparedWithoutRegardToCase) {
  const std::string bytes = installerBytes(3000);
  publish(bytes);
  Md5 md5;
  md5.update(bytes.data(), bytes.size());
  std::string upper = md5.hexDigest();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  devserver::ScriptedReply info;
  info.headers.push_back({"Content-Type", "application/json"});
  // Scripted by hand to announce the digest in upper case. The installer itself still comes from
  // publish(), so name, size and content agree with this reply.
  info.body = std::string("{\"type\":\"") + kClientType +
              "\",\"fileName\":\"VendrelSetup.exe\",\"checkCode\":\"\",\"version\":\"2.0.0.1\","
              "\"downloadUrl\":\"\",\"versionInfo\":\"\",\"md5\":\"" +
              upper + "\",\"size\":" + std::to_string(bytes.size()) + ",\"forceUpdate\":0}";
  server->script({"POST", kInfoPath}, info);
  ASSERT_EQ(0, download->start(nullptr));
  download->waitIdle();
  EXPECT_EQ(bytes, readFile(installerFolder() + "/VendrelSetup.exe"));
  EXPECT_EQ(0, download->check(nullptr));
}

TEST_F(ClientDownloadTest, NamesThatLeaveTheInstallerFolderAreRefused) {
  // Each name would lead out of the folder or names no file in it. "../x" would end up as
  // Vendrel/x, which is looked for below; the backslash and the colon matter as Windows path
  // syntax.
  for (const char* name : {"../x", "..", ".", "a/b", "a\\b", "C:x", ""}) {
    publish(installerBytes(100), name);
    EXPECT_EQ(-1, download->start(nullptr)) << name;
  }
  download->waitIdle();
  EXPECT_FALSE(nativeExists(programData + "/Vendrel/x"));
  // start() itself refuses the name, so the installer is not even requested.
  EXPECT_EQ(0u, downloadRequests());
}

TEST_F(ClientDownloadTest, WithoutUpdateInformationNothingStarts) {
  // Nothing was published, so start() has no installer to fetch and fails before any download
  // request. The progress stays empty too, as no size was recorded.
  EXPECT_EQ(-1, download->start(nullptr));
  download->waitIdle();
  EXPECT_EQ(0u, downloadRequests());
  EXPECT_NE(0, download->check(nullptr));
  EXPECT_EQ("", ClientInstallerDownload::downloadedSize());
}

}  // namespace
