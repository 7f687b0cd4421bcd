// The systemd user unit the build writes into the program folder: it runs
// the program of that folder with "start", stops it with SIGTERM alone and
// restarts it after a failure; systemd's own checker accepts it where
// systemd-analyze is installed.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/support/TestSupport.h"

using vendrel::test::readFile;
using vendrel::test::TempDir;
using vendrel::test::writeFile;

namespace {

const std::string kProgramDir = VENDREL_TEST_PROGRAM_DIR;
const std::string kUnit = kProgramDir + "/vendrel-transboost.service";

// The unit's settings: "Section/Key" -> value (the last one of a key wins).
std::map<std::string, std::string> settingsOf(const std::string& text) {
  std::map<std::string, std::string> settings;
  std::istringstream in(text);
  std::string line;
  std::string section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq != std::string::npos) settings[section + "/" + line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

// Runs `command` through the shell; returns its exit status and, in
// `output`, what it wrote to both streams.
int runCapturing(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t got = 0;
  while ((got = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The checker of a user unit, run without a user manager: its runtime
// folder is a private one.
int verifyUserUnit(const TempDir& runtime, const std::string& unit, std::string& output) {
  return runCapturing("XDG_RUNTIME_DIR='" + runtime.path() + "' systemd-analyze verify --user '" + unit + "'", output);
}

TEST(ServiceUnit, RunsTheProgramOfItsFolderAndRestartsItAfterAFailure) {
  const std::string text = readFile(kUnit);
  ASSERT_FALSE(text.empty()) << kUnit;
  EXPECT_EQ(text.find('@'), std::string::npos) << "a placeholder is left";
  std::map<std::string, std::string> s = settingsOf(text);
  EXPECT_FALSE(s["Unit/Description"].empty());
  EXPECT_EQ(s["Service/Type"], "simple");
  EXPECT_EQ(s["Service/ExecStart"], "\"" + kProgramDir + "/VendrelTransBoost\" start");
  // No ExecStop: it would return before the service has ended, and the
  // SIGTERM that systemd sends next would fall into the stop.
  EXPECT_EQ(s.count("Service/ExecStop"), 0u);
  EXPECT_EQ(s["Service/KillSignal"], "SIGTERM");
  EXPECT_EQ(s["Service/Restart"], "on-failure");
  EXPECT_EQ(s["Install/WantedBy"], "default.target");
  EXPECT_EQ(::access((kProgramDir + "/VendrelTransBoost").c_str(), X_OK), 0);
}

TEST(ServiceUnit, SystemdAcceptsIt) {
  std::string output;
  if (runCapturing("command -v systemd-analyze", output) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  const int status = verifyUserUnit(runtime, kUnit, output);
  if (output.find("Failed to initialize manager") != std::string::npos) {
    GTEST_SKIP() << "systemd-analyze cannot check user units here: " << output;
  }
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "") << "warnings about the unit";

  // The checker does find faults: a relative program and an unknown key.
  TempDir folder;
  const std::string broken = folder.file("vendrel-broken.service");
  writeFile(broken, "[Service]\nExecStart=VendrelTransBoost start\nRestartOn=failure\n");
  EXPECT_NE(verifyUserUnit(runtime, broken, output), 0);
  EXPECT_NE(output.find("RestartOn"), std::string::npos) << output;
}

}  // namespace
