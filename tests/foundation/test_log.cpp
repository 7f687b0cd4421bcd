// Tests of the module log: the record head and multi-line records byte for
// byte, the banners, threshold filtering, repeated and failed set-ups,
// re-initialisation after shut-down, the configuration rewrite, the module
// log set-up in the roaming application data, and PrintObj's lines.

#include "foundation/LogAssist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "foundation/PrintObj.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "tests/foundation/test_log_support.h"

namespace {

using logtest::readFile;
using logtest::readLines;

// True when this process holds the file at `path` open.
bool fileIsOpen(const std::string& path) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(entry.path(), linkError) == path) return true;
  }
  return false;
}

// Each test has its own folder and configuration; the module log is shut
// down after every test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.path().empty());
    logtest::writeFile(conf(), logtest::logConfig("INFO"));
  }
  void TearDown() override { CLogAssist::UnInitFileLog(); }

  std::string conf() const { return m_dir.file("log4cpp.conf"); }
  std::string log(const char* name = "module.log") const { return m_dir.file(name); }

  // Returns the lines of the log file without the seven banner lines.
  std::vector<std::string> records(const std::string& path) const {
    std::vector<std::string> lines = readLines(path);
    EXPECT_GE(lines.size(), 7u);
    if (lines.size() >= 7) lines.erase(lines.begin(), lines.begin() + 7);
    return lines;
  }

  std::string head(const char* category, const char* level, const char* function, int line) const {
    char text[256];
    std::snprintf(text, sizeof(text), "[%12s] [%7s] [%s,%d]: (%5lu) ", category, level, function, line,
                  static_cast<unsigned long>(platform::GetCurrentThreadId()));
    return text;
  }

  logtest::TempFolder m_dir;
};

TEST_F(LogTest, StartBannerAndRecordHeadByteForByte) {
  ASSERT_EQ(0, CLogAssist::InitFileLog(conf(), log()));
  CLogAssist::WriteLog("RestClient::login", 42, "RestClient", LEVEL_EVENT, 0, "user %s, %d tries", "alice", 3);
  CLogAssist::WriteLog("TransDataTable::Impl::flushCache", 7, "TransDataTable", LEVEL_ERROR, -5, "a\n\nb\r\n");
  CLogAssist::WriteLog("F", 1, "C", LEVEL_ERROR, 9, "\n\n");  // writes nothing

  std::vector<std::string> lines = readLines(log());
  ASSERT_EQ(10u, lines.size());
  const std::string hashes(62, '#');
  // The banner's source line is the set-up's own; compare around it.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\[     LogInfo\] \[  EVENT\] \[CLogAssist::InitFileLog,\d+\]: \( *\d+\) #{62}\[0\])")))
      << lines[0];
  const std::string prefix = lines[0].substr(0, lines[0].size() - 62 - 3);
  EXPECT_EQ(prefix + "#" + std::string(61, ' '), lines[1]);
  EXPECT_EQ(prefix + "#                    [startup log service]                    ", lines[2]);
  EXPECT_TRUE(
      std::regex_match(lines[3].substr(prefix.size()), std::regex(R"(# {20}\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\]  {18})")))
      << lines[3];
  EXPECT_EQ(prefix + "#                    [level: UNKNOWN       ]       ", lines[4]);  // INFO is 600
  EXPECT_EQ(prefix + "#" + std::string(61, ' '), lines[5]);
  EXPECT_EQ(prefix + hashes, lines[6]);

  EXPECT_EQ(head("RestClient", "EVENT", "RestClient::login", 42) + "user alice, 3 tries[0]", lines[7]);
  EXPECT_EQ(head("TransDataTable", "ERROR", "TransDataTable::Impl::flushCache", 7) + "a[-5]", lines[8]);
  EXPECT_EQ(head("TransDataTable", "ERROR", "TransDataTable::Impl::flushCache", 7) + "b\r", lines[9]);
}

TEST_F(LogTest, LongMessagesAndHeadsAreKept) {
  ASSERT_EQ(0, CLogAssist::InitFileLog(conf(), log()));
  const std::string big(5000, 'm');
  CLogAssist::WriteLog("F", 1, "Cat", LEVEL_EVENT, 1, "%s|%s", big.c_str(), big.c_str());
  const std::string longFunction(300, 'f');
  CLogAssist::WriteLog(longFunction, 2, "Cat", LEVEL_EVENT, 2, "short");
  std::vector<std::string> lines = records(log());
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(head("Cat", "EVENT", "F", 1) + big + "|" + big + "[1]", lines[0]);
  // A head longer than the 256-character buffer is cut to 255 characters.
  EXPECT_EQ(head("Cat", "EVENT", longFunction.c_str(), 2).substr(0, 255) + "short[2]", lines[1]);
}

TEST_F(LogTest, ThresholdFollowsTheConfiguredPriority) {
  logtest::writeFile(conf(), logtest::logConfig("NOTICE"));  // 500
  ASSERT_EQ(0, CLogAssist::InitFileLog(conf(), log()));
  CLogAssist::WriteLog("F", 1, "C", LEVEL_TRACE, 0, "trace");
  CLogAssist::WriteLog("F", 2, "C", 600, 0, "info");
  CLogAssist::WriteLog("F", 3, "C", LEVEL_EVENT, 0, "event");
  CLogAssist::WriteLog("F", 4, "C", LEVEL_WARNING, 0, "warning");
  CLogAssist::WriteLog("F", 5, "C", 123, 0, "odd");
  std::vector<std::string> lines = readLines(log());
  ASSERT_EQ(10u, lines.size());
  EXPECT_NE(std::string::npos, lines[4].find("[level: EVENT       ]"));
  EXPECT_EQ(head("C", "EVENT", "F", 3) + "event[0]", lines[7]);
  EXPECT_EQ(head("C", "WARNING", "F", 4) + "warning[0]", lines[8]);
  EXPECT_EQ(head("C", "UNKNOWN", "F", 5) + "odd[0]", lines[9]);
}

TEST_F(LogTest, NothingIsWrittenBeforeSetUpOrAfterShutDown) {
  CLogAssist::WriteLog("F", 1, "C", LEVEL_EMERG, 0, "before");
  ASSERT_EQ(0, CLogAssist::InitFileLog(conf(), log()));
  EXPECT_TRUE(fileIsOpen(log()));
  CLogAssist::WriteLog("F", 2, "C", LEVEL_EMERG, 0, "during");
  CLogAssist::UnInitFileLog();
  CLogAssist::WriteLog("F", 3, "C", LEVEL_EMERG, 0, "after");
  CLogAssist::UnInitFileLog();  // a second shut-down does nothing

  std::vector<std::string> lines = readLines(log());
  ASSERT_EQ(15u, lines.size());
  EXPECT_EQ(head("C", "EMERG", "F", 2) + "during[0]", lines[7]);
  EXPECT_NE(std::string::npos, lines[10].find("#                    [shutdown log service]                   "));
  EXPECT_EQ(std::string::npos, readFile(log()).find("before"));
  EXPECT_EQ(std::string::npos, readFile(log()).find("after"));
  EXPECT_FALSE(std::ifstream(conf() + ".tmp").good());  // the temporary copy is gone
  EXPECT_FALSE(fileIsOpen(log()));                      // the shut-down closed the file
}

TEST_F(LogTest, SecondSetUpKeepsTheFirstLogAndReinitialisationReadsTheConfigurationAnew) {
  ASSERT_EQ(0, CLogAssist::InitFileLog(conf(), log("first.log")));
  EXPECT_EQ(0, CLogAssist::InitFileLog(conf(), log("second.log")));
  CLogAssist::WriteLog("F", 1, "C", LEVEL_EVENT, 0, "one");
  EXPECT_EQ(8u, readLines(log("first.log")).size());  // one banner only
  EXPECT_FALSE(std::ifstream(log("second.log")).good());

  CLogAssist::UnInitFileLog();
  logtest::writeFile(conf(), logtest::logConfig("ERROR"));
  ASSERT_EQ(0, CLogAssist::InitFileLog(conf(), log("second.log")));
  CLogAssist::WriteLog("F", 2, "C", LEVEL_EVENT, 0, "dropped");
  CLogAssist::WriteLog("F", 3, "C", LEVEL_ERROR, 0, "two");
  // At ERROR the banners (EVENT) are dropped as well.
  std::vector<std::string> lines = readLines(log("second.log"));
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(head("C", "ERROR", "F", 3) + "two[0]", lines[0]);
  EXPECT_EQ(15u, readLines(log("first.log")).size());  // record + shutdown banner, nothing more
}

TEST_F(LogTest, RewriteConfigReplacesTheWholeFileNameLine) {
  logtest::writeFile(conf(),
                     "# head\n"
                     "log4cpp.appender.file.fileName=old.log\n"
                     "  x appender.file.fileName=other\n"
                     "log4cpp.appender.file.maxFileSize=10\n");
  ASSERT_TRUE(CLogAssist::RewriteConfig(conf(), "/var/x/module.log"));
  EXPECT_EQ(
      "# head\n"
      "appender.file.fileName=/var/x/module.log\n"
      "appender.file.fileName=/var/x/module.log\n"
      "log4cpp.appender.file.maxFileSize=10\n",
      readFile(conf() + ".tmp"));
}

TEST_F(LogTest, FailedSetUpsReportOnStandardOutput) {
  const std::string missing = m_dir.file("missing.conf");
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, CLogAssist::InitFileLog(missing, log()));
  EXPECT_EQ("can not open configure file of " + missing + ".\ncan not modify configure file of " + missing + ".\n",
            testing::internal::GetCapturedStdout());

  // No root category. The appender is given a file in the test's folder:
  // log4cpp's FileAppender opens one named "foobar" in the working directory
  // otherwise.
  logtest::writeFile(conf(), "log4cpp.appender.file=FileAppender\nlog4cpp.appender.file.fileName=" + log() + "\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, CLogAssist::InitFileLog(conf(), log()));
  EXPECT_EQ("unkown error occur on init log file of " + conf() + ".\n", testing::internal::GetCapturedStdout());
  EXPECT_TRUE(std::ifstream(conf() + ".tmp").good());  // left on disk after a failure

  // A failed set-up leaves the module usable for the next one.
  logtest::writeFile(conf(), logtest::logConfig("INFO"));
  ASSERT_EQ(0, CLogAssist::InitFileLog(conf(), log()));
  CLogAssist::WriteLog("F", 1, "C", LEVEL_EVENT, 0, "ok");
  EXPECT_EQ(8u, readLines(log()).size());
}

TEST_F(LogTest, ModuleLogIsSetUpInTheRoamingApplicationDataFromTheShippedConfiguration) {
  const std::string shipped = VENDREL_SOURCE_DIR "/foundation/dist";
  logtest::ScopedEnv drives("VENDREL_DRIVES", ("C=" + m_dir.path() + ";Z=/").c_str());
  logtest::ScopedEnv program("VENDREL_PROGRAM_DIR", shipped.c_str());
  platform::reloadDriveTable();
  ASSERT_EQ(0, InitModuleLog(L"VDTest.log"));
  CLogAssist::WriteLog("F", 1, "C", LEVEL_EVENT, 0, "hello");
  CLogAssist::UnInitFileLog();
  platform::reloadDriveTable();

  const std::string folder = m_dir.file(".config/Vendrel/Log/");
  EXPECT_EQ(readFile(shipped + "/log4cpp.conf"), readFile(folder + "log4cpp.conf"));  // copied
  std::vector<std::string> lines = readLines(folder + "VDTest.log");
  ASSERT_EQ(15u, lines.size());
  // The shipped layout puts the date and time in front of each record.
  const std::string record = head("C", "EVENT", "F", 1) + "hello[0]";
  EXPECT_TRUE(std::regex_match(lines[7], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} .*)"))) << lines[7];
  EXPECT_EQ(record, lines[7].substr(lines[7].size() - std::min(record.size(), lines[7].size())));
}

TEST(PrintObjTest, ItemsAreLaidOutInLinesOfAtMost200Characters) {
  auto item = [](size_t length) {  // key "k", "-", value, "," = length characters
    return std::string(length - 3, 'v');
  };
  // Returns the text of two items of the given lengths.
  auto twoItems = [&item](size_t first, size_t second) {
    PrintObj obj;
    obj.addKey("k");
    obj.addValue(item(first));
    obj.addKey("k");
    obj.addValue(item(second));
    return obj.str();
  };
  EXPECT_EQ("k-" + item(120) + ",\nk-" + item(90) + ",", twoItems(120, 90));

  const std::string oneLine = twoItems(120, 80);
  EXPECT_EQ("k-" + item(120) + ",k-" + item(80) + ",", oneLine);
  EXPECT_EQ(200u, oneLine.size());

  EXPECT_EQ("\nk-" + item(201) + ",\nk-" + item(10) + ",", twoItems(201, 10));
}

}  // namespace
