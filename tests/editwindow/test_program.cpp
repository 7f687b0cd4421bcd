// The program as a process against the scripted proxy service.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "tests/editwindow/EditWindowTestSupport.h"

extern char** environ;

namespace {

// Runs the program with `arguments`; returns its exit code, -1 when it did
// not end normally within `timeoutSeconds` (it is then killed).
int runProgram(const std::vector<std::string>& arguments, int timeoutSeconds) {
  std::vector<char*> argv;
  std::string program = VENDREL_TEST_EDITWINDOW_PROGRAM;
  argv.push_back(&program[0]);
  std::vector<std::string> copies(arguments);
  for (std::string& argument : copies) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  bool ended = vendrel::test::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                        std::chrono::seconds(timeoutSeconds));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Download, start, no editor window to watch (no display), the unchanged
// file is not uploaded, the lock is released and the program ends with 0.
TEST(EditWindowProgramTest, EndsWithZeroAfterTheLockIsReleased) {
  vendrel::test::TestDrives drives("C", false);
  const std::string programDir = edittest::makeProgramDir(drives);
  vendrel::test::ScopedEnv programEnv("VENDREL_PROGRAM_DIR", programDir);
  // The shipped configuration with trace records let through.
  std::string config = vendrel::test::readFile(std::string(VENDREL_TEST_PROGRAM_DIR) + "/log4cpp.conf");
  const size_t level = config.find("rootCategory=INFO");
  ASSERT_NE(level, std::string::npos);
  config.replace(level, 17, "rootCategory=DEBUG");
  vendrel::test::writeFile(programDir + "/log4cpp.conf", config);
  vendrel::test::ScopedEnv platformEnv("QT_QPA_PLATFORM", "offscreen");
  vendrel::test::ScopedEnv noDisplay("DISPLAY");
  vendrel::test::ScopedEnv opener("VENDREL_OPEN_PROGRAM", "true");
  edittest::FakeProxy proxy;
  proxy.handler().scriptDownload({{0, 9, 0}, {9, 9, 0}}, "contents");

  EXPECT_EQ(runProgram({"101", "202", "303", "报告 v2.docx", "4"}, 120), 0);
  ASSERT_EQ(proxy.handler().count("downloadFile"), 1);
  EXPECT_EQ(proxy.handler().calls("downloadFile")[0].target, "报告 v2.docx");
  EXPECT_EQ(proxy.handler().count("upload"), 0);
  auto release = proxy.handler().calls("ReleaseFileLockStatus");
  ASSERT_EQ(release.size(), 1u);
  EXPECT_EQ(release[0].fileId, 101);
  EXPECT_EQ(release[0].ownerId, 202);
  EXPECT_EQ(release[0].parentId, 303);
  EXPECT_EQ(release[0].target, "报告 v2.docx");
  const std::string log = vendrel::test::readFile(programDir + "/WardleEditWindow.log");
  EXPECT_NE(log.find("input paramsize:6, fileid:101 ownerid:202 parentid:303 name:报告 v2.docx usertype:4"),
            std::string::npos)
      << log;
}

TEST(EditWindowProgramTest, FewerThanFiveValuesEndAtOnce) {
  vendrel::test::TestDrives drives("C", false);
  const std::string programDir = edittest::makeProgramDir(drives);
  vendrel::test::ScopedEnv programEnv("VENDREL_PROGRAM_DIR", programDir);
  vendrel::test::writeFile(programDir + "/log4cpp.conf",
                           vendrel::test::readFile(std::string(VENDREL_TEST_PROGRAM_DIR) + "/log4cpp.conf"));
  // No display and no platform named: a dialog could not even be created.
  vendrel::test::ScopedEnv noPlatform("QT_QPA_PLATFORM");
  vendrel::test::ScopedEnv noDisplay("DISPLAY");
  EXPECT_EQ(runProgram({"101", "202", "303", "name"}, 60), 0);
  const std::string log = vendrel::test::readFile(programDir + "/WardleEditWindow.log");
  EXPECT_NE(log.find("invalid param! paramsize:5"), std::string::npos) << log;
}
