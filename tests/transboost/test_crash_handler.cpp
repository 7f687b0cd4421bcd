// The crash handlers, through a helper program that installs them and then
// meets one fatal condition: each leaves exactly one dump in the program
// folder and ends with exit code 1.
#include <gtest/gtest.h>

#include <dirent.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/transboost/TransboostTestSupport.h"

namespace {

// The sanitizers of the test build keep out of the way of the program's own
// handlers (the sanitizer's operator new never calls the new-handler; the
// helper calls it itself in such a build).
const std::vector<std::string> kSanitizerQuiet = {
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
    "detect_leaks=0:allow_user_segv_handler=1",
    "UBSAN_OPTIONS=print_stacktrace=0",
};

std::vector<std::string> dumpsIn(const std::string& folder) {
  std::vector<std::string> dumps;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return dumps;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0) dumps.push_back(name);
  }
  closedir(dir);
  return dumps;
}

int crash(const std::string& mode, const std::string& programDir) {
  std::vector<std::string> env = kSanitizerQuiet;
  env.push_back("VENDREL_PROGRAM_DIR=" + programDir);
  return tbtest::runChild({VENDREL_TEST_CRASH_HELPER, mode}, env);
}

struct CrashCase {
  const char* mode;
  const char* signalLine;  // what the dump says of the condition
};

// Names the case by its mode in test names and messages.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.mode; }

class CrashHandlerTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashHandlerTest, LeavesOneDumpAndExitsWithOne) {
  vendrel::test::TempDir programDir;
  ASSERT_EQ(1, crash(GetParam().mode, programDir.path()));
  std::vector<std::string> dumps = dumpsIn(programDir.path());
  ASSERT_EQ(1u, dumps.size());
  EXPECT_TRUE(std::regex_match(dumps[0], std::regex("[0-9]+\\.dmp"))) << dumps[0];
  const std::string dump = vendrel::test::readFile(programDir.file(dumps[0]));
  EXPECT_NE(std::string::npos, dump.find(GetParam().signalLine)) << dump;
  EXPECT_NE(std::string::npos, dump.find("\nthread: ")) << dump;
  EXPECT_NE(std::string::npos, dump.find("\nbacktrace:\n")) << dump;
  // The backtrace has frames after its heading.
  EXPECT_GT(dump.size(), dump.find("\nbacktrace:\n") + 12) << dump;
}

INSTANTIATE_TEST_SUITE_P(Conditions, CrashHandlerTest,
                         ::testing::Values(CrashCase{"segv", "exception code: 0xc0000005\n"},
                                           CrashCase{"fpe", "exception code: 0xc000008e\n"},
                                           CrashCase{"ill", "exception code: 0xc000001d\n"},
                                           CrashCase{"abort", "signal: 6 (SIGABRT)\n"},
                                           CrashCase{"terminate", "exception code: 0x0\n"},
                                           CrashCase{"pure_virtual", "exception code: 0x0\n"},
                                           CrashCase{"bad_alloc", "exception code: 0x0\n"}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.mode); });

TEST(CrashHandlerFolder, FaultAddressOfASegmentationFaultIsRecorded) {
  vendrel::test::TempDir programDir;
  ASSERT_EQ(1, crash("segv", programDir.path()));
  std::vector<std::string> dumps = dumpsIn(programDir.path());
  ASSERT_EQ(1u, dumps.size());
  const std::string dump = vendrel::test::readFile(programDir.file(dumps[0]));
  EXPECT_NE(std::string::npos, dump.find("fault address: 0x10\n")) << dump;
  EXPECT_NE(std::string::npos, dump.find("signal: 11 (SIGSEGV)\n")) << dump;
}

TEST(CrashHandlerFolder, AFolderThatCannotBeWrittenStillEndsWithOne) {
  vendrel::test::TempDir base;
  // No dump can be created in a folder that does not exist (the tests may
  // run as root, for whom permissions are no obstacle).
  const std::string missing = base.file("no-such-folder");
  EXPECT_EQ(1, crash("abort", missing));
  EXPECT_EQ(1, crash("segv", missing));
  EXPECT_FALSE(vendrel::test::nativeExists(missing));
}

}  // namespace
