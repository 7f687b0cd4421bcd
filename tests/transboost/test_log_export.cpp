// The log export: the product's log files and user data gathered beside the
// program, packed into a ZIP archive and delivered to the chosen folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "foundation/ResultCodes.h"
#include "tests/support/TestSupport.h"
#include "transboost/LogExport.h"

using vendrel::test::nativeExists;
using vendrel::test::readFile;
using vendrel::test::writeFile;

namespace {

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// The output of a command (run by the test only, never by the program).
std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

const std::regex kArchiveName("Vendrel_Log[0-9]{14}\\.zip");

class LogExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drives.reset(new vendrel::test::TestDrives("CD"));
    logFolder = drives->root('C') + "/.config/Vendrel/Log";
    userData = drives->root('C') + "/.config/Vendrel/UserData";
    std::filesystem::create_directories(logFolder);
    std::filesystem::create_directories(userData + "/1001/1001");
    writeFile(logFolder + "/VendrelTransBoost.log", "service log\n");
    writeFile(logFolder + "/VendrelCommon.log", "common log\n");
    writeFile(logFolder + "/VendrelCommon.log.1", "rolled over\n");
    writeFile(logFolder + "/log4cpp.conf", "not a log\n");
    writeFile(userData + "/1001/1001/Config.ini", "[USER]\nName=sam\n");
    std::filesystem::create_directories(drives->root('D') + "/Out");
  }

  std::string exportFolder() const { return drives->programDir() + "/Vendrel_Log"; }

  // The archive delivered into the native folder `folder` (exactly one).
  std::string deliveredArchive(const std::string& folder) {
    std::vector<std::string> names = filesIn(folder);
    EXPECT_EQ(1u, names.size());
    if (names.size() != 1) return std::string();
    EXPECT_TRUE(std::regex_match(names[0], kArchiveName)) << names[0];
    return folder + "/" + names[0];
  }

  std::unique_ptr<vendrel::test::TestDrives> drives;
  std::string logFolder;
  std::string userData;
};

TEST_F(LogExportTest, LogsAndUserDataReachTheTargetAsAListableArchive) {
  ASSERT_EQ(0, exportLogs("D:\\Out"));
  const std::string archive = deliveredArchive(drives->root('D') + "/Out");
  ASSERT_FALSE(archive.empty());
  const std::string listing = commandOutput("unzip -l '" + archive + "'");
  for (const char* entry : {"logs/VendrelTransBoost.log", "logs/VendrelCommon.log", "logs/VendrelCommon.log.1",
                            "logs/UserData/1001/1001/Config.ini"}) {
    EXPECT_NE(std::string::npos, listing.find(entry)) << entry << "\n" << listing;
  }
  EXPECT_EQ(std::string::npos, listing.find("log4cpp.conf")) << listing;
  EXPECT_EQ("service log\n", commandOutput("unzip -p '" + archive + "' logs/VendrelTransBoost.log"));

  // Nothing is left beside the program: no staging folder, no second archive.
  EXPECT_FALSE(nativeExists(exportFolder()));
}

TEST_F(LogExportTest, TheArchiveIsTheUsersAloneWhateverTheUmask) {
  // The archive holds the user's databases: even a process that lets every
  // new file be read by all delivers it readable by its owner only.
  const mode_t previous = ::umask(0);
  const int rc = exportLogs("D:\\Out");
  ::umask(previous);
  ASSERT_EQ(0, rc);
  const std::string archive = deliveredArchive(drives->root('D') + "/Out");
  ASSERT_FALSE(archive.empty());
  struct stat st {};
  ASSERT_EQ(0, ::stat(archive.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_FALSE(nativeExists(exportFolder()));
}

TEST_F(LogExportTest, TargetWithOrWithoutTrailingBackslashGetsTheSameName) {
  for (const char* target : {"D:\\Out", "D:\\Out\\"}) {
    std::filesystem::remove_all(drives->root('D') + "/Out");
    std::filesystem::create_directories(drives->root('D') + "/Out");
    ASSERT_EQ(0, exportLogs(target)) << target;
    EXPECT_FALSE(deliveredArchive(drives->root('D') + "/Out").empty()) << target;
    // Nothing landed beside the folder under a joined name.
    for (const std::string& name : filesIn(drives->root('D'))) EXPECT_EQ("Out", name) << target;
  }
}

TEST_F(LogExportTest, AnEmptyTargetCopiesNothingAndLeavesNothing) {
  ASSERT_EQ(0, exportLogs(""));
  EXPECT_TRUE(filesIn(drives->root('D') + "/Out").empty());
  EXPECT_FALSE(nativeExists(exportFolder()));
}

TEST_F(LogExportTest, AnEarlierExportIsRemovedFirst) {
  // Left by an earlier export, open to all.
  std::filesystem::create_directories(exportFolder() + "/logs");
  std::filesystem::permissions(exportFolder(), std::filesystem::perms::all);
  writeFile(exportFolder() + "/Vendrel_Log20200101000000.zip", "old archive");
  writeFile(exportFolder() + "/logs/stale.log", "left by an earlier export");
  ASSERT_EQ(0, exportLogs("D:\\Out"));
  EXPECT_FALSE(nativeExists(exportFolder()));
  const std::string archive = deliveredArchive(drives->root('D') + "/Out");
  ASSERT_FALSE(archive.empty());
  EXPECT_EQ(std::string::npos, archive.find("20200101000000"));
  const std::string listing = commandOutput("unzip -l '" + archive + "'");
  EXPECT_EQ(std::string::npos, listing.find("stale.log")) << listing;
}

TEST_F(LogExportTest, AnUndeliveredArchiveAnswersNonZero) {
  // A target folder that does not exist, and a drive that does not exist.
  EXPECT_NE(0, exportLogs("D:\\Missing"));
  EXPECT_NE(0, exportLogs("Q:\\Out"));
  EXPECT_FALSE(nativeExists(drives->root('D') + "/Missing"));
  // The undelivered archive is not kept beside the program either.
  EXPECT_FALSE(nativeExists(exportFolder()));
}

TEST_F(LogExportTest, WithoutLogFilesTheSearchErrorIsAnswered) {
  // An empty log folder: file not found; no log folder at all: path not found.
  for (const char* name : {"VendrelTransBoost.log", "VendrelCommon.log", "VendrelCommon.log.1"})
    std::filesystem::remove(logFolder + "/" + std::string(name));
  EXPECT_EQ(2, exportLogs("D:\\Out"));
  std::filesystem::remove_all(logFolder);
  EXPECT_EQ(3, exportLogs("D:\\Out"));
  EXPECT_TRUE(filesIn(drives->root('D') + "/Out").empty());
  // The copied user data does not stay behind.
  EXPECT_FALSE(nativeExists(exportFolder()));
}

TEST_F(LogExportTest, WithoutUserDataTheLogsAreStillExported) {
  std::filesystem::remove_all(userData);
  ASSERT_EQ(0, exportLogs("D:\\Out"));
  const std::string archive = deliveredArchive(drives->root('D') + "/Out");
  const std::string listing = commandOutput("unzip -l '" + archive + "'");
  EXPECT_NE(std::string::npos, listing.find("logs/VendrelTransBoost.log")) << listing;
  EXPECT_EQ(std::string::npos, listing.find("UserData")) << listing;
}

TEST(CopyFolderContentsTest, CopiesNestedFoldersAndRefusesNull) {
  vendrel::test::TestDrives drives("C");
  const std::string c = drives.root('C');
  std::filesystem::create_directories(c + "/from/a/b");
  writeFile(c + "/from/top.txt", "top");
  writeFile(c + "/from/a/b/deep.txt", "deep");
  writeFile(c + "/to-existing.txt", "x");
  EXPECT_EQ(0, copyFolderContents(L"C:\\from", L"C:\\to\\copy"));
  EXPECT_EQ("top", readFile(c + "/to/copy/top.txt"));
  EXPECT_EQ("deep", readFile(c + "/to/copy/a/b/deep.txt"));
  EXPECT_EQ(RC_INVALID_PARAM, copyFolderContents(nullptr, L"C:\\to"));
  EXPECT_EQ(RC_INVALID_PARAM, copyFolderContents(L"C:\\from", nullptr));
  EXPECT_NE(0, copyFolderContents(L"C:\\missing", L"C:\\to"));
}

}  // namespace
