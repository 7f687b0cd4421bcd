// What the service keeps under the configuration folder is its owner's alone,
// the log holds no user record, and start-up problems that used to pass in
// silence are logged (or printed, when the log itself is out of reach): an
// unusable account file, drives of the drive table that cannot be used.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "foundation/Utility.h"
#include "tests/rpc/LoginTestSupport.h"
#include "transboost/LoginFiles.h"
#include "transboost/VendrelTransThriftService.h"

using vendrel::test::readFile;
using vendrel::test::ScopedEnv;
using vendrel::test::waitUntil;
using vendrel::test::writeFile;

namespace {

namespace fs = std::filesystem;

// Builds the service handler inside the test process, on the fixture's drive table, and then
// checks what it left on disk or printed. The helpers derive the configuration folder and main log
// from the root of C:, so a test that remaps C: can no longer read the log through them. Since
// log() reads the file afresh on every call, a test can poll it while the service is still
// writing.
class PrivateFilesTest : public rpctest::LoginServerFixture {
 protected:
  std::string configFolder() const { return drives.root('C') + "/.config/Vendrel"; }
  std::string log() const { return readFile(configFolder() + "/Log/VendrelTransBoost.log"); }
};

// The size check comes first because the unsigned subtraction would wrap for a name shorter than
// the ending. SQLite's side files count too, as they can hold the same records as the database.
bool isDatabaseOrLog(const std::string& name) {
  for (const char* ending : {".db", ".db-wal", ".db-shm", ".db-journal", ".log"}) {
    const std::string e(ending);
    if (name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

TEST_F(PrivateFilesTest, AfterALoginFoldersDatabasesAndLogsAreTheOwnersAlone) {
  addUser("kim", "pw");
  VendrelTransThriftService handler;
  ASSERT_EQ(0, handler.LoginEx("kim", "pw", 0, false));

  size_t databases = 0;
  size_t folders = 0;
  struct stat st {};
  ASSERT_EQ(0, ::stat(configFolder().c_str(), &st));
  // The mask keeps the group and other bits: 0700 gives 0, 0750 gives 050. This folder needs its
  // own check because the iterator below does not yield its starting folder.
  EXPECT_EQ(0u, st.st_mode & 077) << configFolder();
  for (const auto& entry : fs::recursive_directory_iterator(configFolder())) {
    const std::string path = entry.path().string();
    // lstat judges a symbolic link itself instead of the file it points to.
    ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    if (S_ISDIR(st.st_mode)) {
      ++folders;
      EXPECT_EQ(0700u, st.st_mode & 0777) << path;
    } else if (isDatabaseOrLog(entry.path().filename().string())) {
      ++databases;
      EXPECT_EQ(0u, st.st_mode & 077) << path;
    }
  }
  // Without these lower bounds the loop would also pass if it had found nothing to check.
  EXPECT_GE(folders, 4u) << "the log, user-data and task-table folders at least";
  EXPECT_GE(databases, 5u) << "the task databases and the log at least";

  // The login asked for the user's record; it is in none of the logs.
  EXPECT_EQ(0, handler.Logout());
  std::string text;
  for (const auto& entry : fs::directory_iterator(configFolder() + "/Log")) {
    if (entry.path().extension() == ".log") text += readFile(entry.path().string());
  }
  // The quotes restrict the match to JSON keys, so the bare word in a log line does no harm.
  EXPECT_EQ(std::string::npos, text.find("\"email\"")) << text;
  EXPECT_EQ(std::string::npos, text.find("\"mobile\"")) << text;
  EXPECT_EQ(std::string::npos, text.find("getCurUserInfo, jsonStr")) << text;
}

TEST_F(PrivateFilesTest, AnAccountFileThatCannotBeUsedIsLoggedWithItsReason) {
  const std::string account = drives.programDir() + "/login.dat";
  const std::string key = configFolder() + "/login.key";
  struct Case {
    const char* name;
    void (*spoil)(const std::string& account, const std::string& key);
    const char* reason;
  } cases[] = {
      {"a changed byte",
       [](const std::string& account, const std::string&) {
         std::string bytes = readFile(account);
         // Flipping one bit keeps the length, so only a check of the content can notice the
         // change.
         bytes[bytes.size() / 2] ^= 1;
         writeFile(account, bytes);
       },
       "it does not open with its key"},
      {"no key", [](const std::string&, const std::string& key) { fs::remove(key); }, "is missing or damaged"},
      {"too long", [](const std::string& account, const std::string&) { writeFile(account, std::string(5000, 'x')); },
       "longer than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round needs a fresh account file because the previous one spoiled it. The old log goes
    // before the handler starts, or an earlier round's line would satisfy the wait.
    LoginFiles::writeAccountFile("kim", "pw");
    c.spoil(account, key);
    fs::remove(configFolder() + "/Log/VendrelTransBoost.log");
    VendrelTransThriftService handler;
    const std::string expected =
        "login file " + Utility::wideToUtf8(LoginFiles::accountFilePath()) + " cannot be used (";
    ASSERT_TRUE(waitUntil([&] { return log().find(expected) != std::string::npos; })) << log();
    EXPECT_NE(std::string::npos, log().find(c.reason)) << log();
  }
}

TEST_F(PrivateFilesTest, DrivesThatCannotBeUsedAreReported) {
  const std::string missing = drives.base().file("no-such-folder");
  // Copied before ScopedEnv changes the variable, which may invalidate getenv's pointer.
  const std::string table = std::getenv("VENDREL_DRIVES");
  const std::string problem = "maps drive D: to " + missing + ", which cannot be used (No such file or directory)";
  {
    // D: is appended to the working table, so C: and its log stay reachable.
    ScopedEnv drivesEnv("VENDREL_DRIVES", table + ";D=" + missing);
    VendrelTransThriftService handler;
    EXPECT_NE(std::string::npos, log().find("VENDREL_DRIVES " + problem)) << log();
  }
  // With C: gone the log is out of reach: the lines go to standard error.
  {
    // This replaces the whole table, leaving C: on the missing folder.
    ScopedEnv drivesEnv("VENDREL_DRIVES", "C=" + missing + ";Z=/");
    ::testing::internal::CaptureStderr();
    { VendrelTransThriftService handler; }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("the log cannot be started in C:\\.config\\Vendrel\\Log\\")) << err;
    EXPECT_NE(std::string::npos,
              err.find("VENDREL_DRIVES maps drive C: to " + missing +
                       ", which cannot be used (No such file or directory); the configuration and log folders on "
                       "C: are unreachable"))
        << err;
  }
}

}  // namespace
