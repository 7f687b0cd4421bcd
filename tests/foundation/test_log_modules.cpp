// Two modules, each with its own copy of the foundation, log side by side in
// one process: each writes only to its own file with its own threshold, and
// stopping one leaves the other (and this test binary's own log) writing.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/LogAssist.h"
#include "tests/foundation/test_log_support.h"

namespace {

// One loaded module library and its three log functions.
class LogModule {
 public:
  explicit LogModule(const char* name) {
    m_handle =
        dlopen((std::string(VENDREL_TEST_LOG_MODULE_DIR) + "/lib" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) return;
    init = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(m_handle, "logModuleInit"));
    write = reinterpret_cast<void (*)(const char*)>(dlsym(m_handle, "logModuleWrite"));
    shutdown = reinterpret_cast<void (*)()>(dlsym(m_handle, "logModuleShutdown"));
  }
  // The libraries stay loaded until the process ends, as modules do.
  bool loaded() const { return init != nullptr && write != nullptr && shutdown != nullptr; }

  int (*init)(const char*, const char*) = nullptr;
  void (*write)(const char*) = nullptr;
  void (*shutdown)() = nullptr;

 private:
  void* m_handle = nullptr;
};

std::string recordsOf(const std::string& path) {
  std::string out;
  for (const std::string& line : logtest::readLines(path)) {
    size_t at = line.find("]: (");
    size_t text = line.find(") ", at);
    if (line.find("LogModule::write") != std::string::npos || line.find("[Self::write") != std::string::npos)
      out += line.substr(text + 2) + ";";
  }
  return out;
}

TEST(LogModulesTest, StoppingOneModuleLeavesTheOthersWriting) {
  logtest::TempFolder dir;
  LogModule a("testlogmoduleA");
  LogModule b("testlogmoduleB");
  ASSERT_TRUE(a.loaded()) << dlerror();
  ASSERT_TRUE(b.loaded()) << dlerror();
  // Module B logs at a stricter level from its own copy of the configuration.
  logtest::writeFile(dir.file("a.conf"), logtest::logConfig("INFO"));
  logtest::writeFile(dir.file("b.conf"), logtest::logConfig("WARN"));
  logtest::writeFile(dir.file("self.conf"), logtest::logConfig("INFO"));

  ASSERT_EQ(0, a.init(dir.file("a.conf").c_str(), dir.file("a.log").c_str()));
  ASSERT_EQ(0, b.init(dir.file("b.conf").c_str(), dir.file("b.log").c_str()));
  ASSERT_EQ(0, CLogAssist::InitFileLog(dir.file("self.conf"), dir.file("self.log")));

  a.write("a1");
  b.write("b1");  // EVENT is above B's threshold
  CLogAssist::WriteLog("Self::write", 1, "Self", LEVEL_EVENT, 0, "s1");

  a.shutdown();
  a.write("a2");
  b.write("b2");
  CLogAssist::WriteLog("Self::write", 2, "Self", LEVEL_EVENT, 0, "s2");

  // Starting A again reads its configuration anew and leaves B alone.
  ASSERT_EQ(0, a.init(dir.file("a.conf").c_str(), dir.file("a2.log").c_str()));
  a.write("a3");
  CLogAssist::WriteLog("Self::write", 3, "Self", LEVEL_EVENT, 0, "s3");
  a.shutdown();
  b.shutdown();
  CLogAssist::UnInitFileLog();

  EXPECT_EQ("a1[0];", recordsOf(dir.file("a.log")));
  EXPECT_EQ("a3[0];", recordsOf(dir.file("a2.log")));
  EXPECT_EQ("s1[0];s2[0];s3[0];", recordsOf(dir.file("self.log")));
  EXPECT_EQ("", logtest::readFile(dir.file("b.log")));  // WARN drops the EVENT banners and records
  // Each file holds its own module's records only.
  EXPECT_EQ(std::string::npos, logtest::readFile(dir.file("self.log")).find("LogModule"));
  EXPECT_EQ(std::string::npos, logtest::readFile(dir.file("a.log")).find("Self"));
}

TEST(LogModulesTest, ModulesStartingTogetherFromOneConfigurationEachGetTheirOwnFile) {
  logtest::TempFolder dir;
  LogModule a("testlogmoduleA");
  LogModule b("testlogmoduleB");
  ASSERT_TRUE(a.loaded() && b.loaded()) << dlerror();
  // Both modules use the log folder's one configuration and its temporary copy.
  logtest::writeFile(dir.file("log4cpp.conf"), logtest::logConfig("INFO"));
  const std::string conf = dir.file("log4cpp.conf");
  for (int round = 0; round < 20; ++round) {
    const std::string aLog = dir.file("a" + std::to_string(round) + ".log");
    const std::string bLog = dir.file("b" + std::to_string(round) + ".log");
    int aResult = -2, bResult = -2;
    std::thread ta([&] {
      aResult = a.init(conf.c_str(), aLog.c_str());
      a.write("from A");
    });
    std::thread tb([&] {
      bResult = b.init(conf.c_str(), bLog.c_str());
      b.write("from B");
    });
    ta.join();
    tb.join();
    a.shutdown();
    b.shutdown();
    ASSERT_EQ(0, aResult) << "round " << round;
    ASSERT_EQ(0, bResult) << "round " << round;
    ASSERT_EQ("from A[0];", recordsOf(aLog)) << "round " << round;
    ASSERT_EQ("from B[0];", recordsOf(bLog)) << "round " << round;
  }
}

}  // namespace
