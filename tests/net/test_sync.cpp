// Sync status, metadata downloads and e-mail of RestClient against the fake
// server, with the metadata file in a temporary configuration folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <json/json.h>

#include "test_files_support.h"

using filestest::FileFixture;

namespace {

// Checks how the client sets sync flags, downloads metadata into a file under the configuration
// folder and sends e-mail. Each test compares the return code with the requests the server
// recorded and, for downloads, with the bytes left on disk. Downloads need an existing "SyncData"
// folder, so the tests that expect a file create it first. A download that cannot get its file
// fails with -9000 before a request goes out.
class SyncTest : public FileFixture {
 protected:
  void SetUp() override {
    FileFixture::SetUp();
    // The Windows path given to the client and the host path in configFolder must name the same
    // folder, or the file checks would look in the wrong place.
    configure.userPath = vendrel::test::TestDrives::windowsPath('C', L"profile\\cfg");
    configFolder = drives->root('C') + "/profile/cfg";
    metadataFile = configFolder + "/SyncData/syncdata.db";
    // The client is built again here, after userPath is set, so that it is created with this
    // test's configuration folder.
    rest = client(aliceToken);
  }

  std::string configFolder;
  std::string metadataFile;
};

TEST_F(SyncTest, SyncStatusAddressesFilesOrFolders) {
  int64_t folder = addFolder(0, "synced");
  int64_t file = addFile(folder, "f.txt", "x");
  ASSERT_EQ(0, rest->setSyncStatus(alice, folder, FILE_TYPE_DIR, false));
  auto put = server->requests().back();
  EXPECT_EQ("PUT", put.method);
  EXPECT_EQ(ufmPath("/folders/" + std::to_string(alice) + "/" + std::to_string(folder)), put.path);
  // The body is searched as text, so the spaces around the colon are part of what is expected.
  EXPECT_NE(std::string::npos, bodyText(put).find("\"syncStatus\" : false"));
  EXPECT_FALSE(nodeOf(folder).isSync);

  // Any kind other than 0 addresses the file path.
  ASSERT_EQ(0, rest->setSyncStatus(alice, file, static_cast<FILE_TYPE>(5), true));
  EXPECT_EQ(ufmPath("/files/" + std::to_string(alice) + "/" + std::to_string(file)), server->requests().back().path);
  EXPECT_TRUE(nodeOf(file).isSync);
}

TEST_F(SyncTest, MetadataNeedsItsFolder) {
  std::string limit = "a", current = "b";
  // An unchanged request count after the call proves that the missing folder is noticed before the
  // server is contacted.
  size_t before = server->requests().size();
  EXPECT_EQ(-9000, rest->getSyncMetadata(alice, 17, limit, current));
  EXPECT_EQ(before, server->requests().size());
  // The configuration folder is created, its "SyncData" folder is not.
  EXPECT_TRUE(std::filesystem::is_directory(configFolder));
  EXPECT_FALSE(std::filesystem::exists(configFolder + "/SyncData"));
  EXPECT_EQ("a", limit);
}

TEST_F(SyncTest, MetadataIsStreamedIntoTheFile) {
  std::filesystem::create_directories(configFolder + "/SyncData");
  vendrel::test::writeFile(metadataFile, std::string(100000, 'o'));  // an older, longer download
  int64_t folder = addFolder(0, "a");
  addFile(folder, "b.txt", "bb");
  addFile(0, "c.txt", "c");

  std::string limit = "kept", current = "kept";
  ASSERT_EQ(0, rest->getSyncMetadata(alice, 17, limit, current));
  auto request = server->requests().back();
  EXPECT_EQ(ufmPath("/metadata/" + std::to_string(alice)), request.path);
  // The version is passed on in the query, here 17. getAllMetadata below has no version and sends
  // only "zip=false".
  EXPECT_EQ("syncVersion=17&zip=false", request.query);
  // A successful download does not touch the counters; they are filled in the 412 case tested
  // below.
  EXPECT_EQ("kept", limit);
  Json::Value all;
  ASSERT_TRUE(Json::Reader().parse(vendrel::test::readFile(metadataFile), all));
  // The three entries are the folder "a", "b.txt" inside it and "c.txt" at the top level.
  EXPECT_EQ(3u, all.size());

  ASSERT_EQ(0, rest->getAllMetadata(alice, folder, limit, current));
  EXPECT_EQ("zip=false", server->requests().back().query);
  Json::Value below;
  ASSERT_TRUE(Json::Reader().parse(vendrel::test::readFile(metadataFile), below));
  // The listing starts below the given folder: the folder itself is not an entry, and "c.txt" lies
  // outside it.
  ASSERT_EQ(1u, below.size());
  EXPECT_EQ("b.txt", below[0]["name"].asString());
}

TEST_F(SyncTest, FailedMetadataDownloadHandsBackTheNodeCounters) {
  std::filesystem::create_directories(configFolder + "/SyncData");
  addFile(0, "one", "1");
  addFile(0, "two", "2");
  // Two files against a limit of one make the server refuse the download with 412.
  seed().setNodeLimit(1);
  std::string limit, current;
  // The reply body goes to the file, so no reason refines the 412.
  EXPECT_EQ(-1412, rest->getAllMetadata(alice, 0, limit, current));
  EXPECT_EQ(ufmPath("/metadata/" + std::to_string(alice) + "/0"), server->requests().back().path);
  // Both counters come back as text with a leading space, so a caller that turns them into numbers
  // has to accept it.
  EXPECT_EQ(" 1", limit);
  EXPECT_EQ(" 2", current);
  // After a failure the file holds the server's error reply instead of metadata, so the return
  // code must be checked before the file is read.
  EXPECT_NE(std::string::npos, vendrel::test::readFile(metadataFile).find("ExceedUserMaxNodeNum"));
}

TEST_F(SyncTest, FileHeldByAnotherDownloadIsNeitherOpenedNorCut) {
  std::filesystem::create_directories(configFolder + "/SyncData");
  const std::string earlier = "metadata being written by another download";
  vendrel::test::writeFile(metadataFile, earlier);
  int holder = ::open(metadataFile.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  // An flock lock belongs to the open file description, so this descriptor blocks a second open of
  // the file even within the same process. LOCK_NB makes a lock that cannot be had fail at once
  // instead of hanging the test.
  ASSERT_EQ(0, ::flock(holder, LOCK_EX | LOCK_NB));

  std::string limit, current;
  size_t before = server->requests().size();
  EXPECT_EQ(-9000, rest->getSyncMetadata(alice, 1, limit, current));
  EXPECT_EQ(before, server->requests().size());
  // The old text survives only if the lock is taken before the file is cut; truncating it on
  // opening would already have lost the content.
  EXPECT_EQ(earlier, vendrel::test::readFile(metadataFile));

  ::close(holder);
  // Closing the only descriptor released the lock, so the same call now goes through and replaces
  // the content.
  EXPECT_EQ(0, rest->getSyncMetadata(alice, 1, limit, current));
  EXPECT_NE(earlier, vendrel::test::readFile(metadataFile));
}

TEST_F(SyncTest, SendEmail) {
  EmailNode mail;
  mail.type = "link";
  mail.email = "carol@example.com";
  mail.params.linkUrl = "https://example.com/l/1";
  mail.params.message = "have a look";
  ASSERT_EQ(0, rest->sendEmail(mail));
  auto post = server->requests().back();
  EXPECT_EQ("POST", post.method);
  EXPECT_EQ("/uam/api/v1/mails", post.path);
  size_t mails = seed().sentMails().size();
  EXPECT_EQ(1u, mails);
  EXPECT_NE(std::string::npos, bodyText(post).find("carol@example.com"));

  devserver::ScriptedReply created;
  created.status = 201;
  server->script({"POST", "/uam/api/v1/mails"}, created, 1);
  // Sending mail does not accept every 2xx status: a 201 is reported as -1005.
  EXPECT_EQ(-1005, rest->sendEmail(mail));
}

}  // namespace
