// The configuration manager: the program-wide and per-context Config.ini,
// the thread-count rules, the MFTMaxSize parser and the per-context file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "common/context/ConfigureMgr.h"
#include "common/context/UserContext.h"
#include "tests/common/CommonTestSupport.h"

using namespace contexttest;

namespace {

// Checks ConfigureMgr through real files. The helpers write the program-wide Config.ini or one for
// a single context, manager() then builds a manager on them, and each test compares its copy of
// the Configure record, or a result code, with what the files should give. Files have to be in
// place before manager() runs, because settings are read while the manager is created. The later
// tests cover the explicit load, save and setUser calls, and a last one copies the record while
// another thread reloads it.
class ConfigTest : public ContextFixture {
 protected:
  // Appends `text` to the program-wide Config.ini.
  void addProgramSettings(const std::string& text) {
    const std::string path = drives->programDir() + "/Config.ini";
    // The whole file is read back and rewritten. The newline in between keeps the first section
    // header on a line of its own even if the old text ends without one.
    vendrel::test::writeFile(path, vendrel::test::readFile(path) + "\n" + text);
  }
  // Writes a per-context Config.ini at `path` (Windows form).
  void writeContextFile(const std::wstring& path, const std::string& text) {
    const std::string file = native(path);
    std::string folder = file.substr(0, file.rfind('/'));
    std::string command = "mkdir -p '" + folder + "'";
    // A failed ASSERT in a helper only leaves the helper, so the test itself would run on without
    // the file. An existing folder is fine for mkdir -p, which lets callers write the same path
    // repeatedly.
    ASSERT_EQ(0, std::system(command.c_str()));
    vendrel::test::writeFile(file, text);
  }
  std::unique_ptr<ConfigureMgr> manager(const std::wstring& path = L"") {
    return std::unique_ptr<ConfigureMgr>(ConfigureMgr::create(ownSpace(), path));
  }
  std::wstring contextFile() const { return userDataRoot() + L"\\9\\9\\Config.ini"; }
};

}  // namespace

TEST_F(ConfigTest, ProgramWideSettingsAndDefaults) {
  addProgramSettings(
      "[TRANSTASK]\nMaxAsyncTransThread=1\nMaxAsyncTransTask=100\nBigFileSize=123456789012\n"
      "[NETWORK]\nStorageServerURL=https://cloud.example/api\nProxyServerPort=70000\n"
      "[CONFIGURE]\nMFTMaxSize=c:1000|D:2000|E\n");
  auto mgr = manager();
  const Configure c = mgr->getConfigureCopy();
  // A thread count of 1 is not taken as it stands but comes back as 3, while the task count of 100
  // is kept.
  EXPECT_EQ(3, c.maxAsyncTransThread);
  EXPECT_EQ(100, c.maxAsyncTransTask);
  EXPECT_EQ(123456789012LL, c.bigFileSize);
  EXPECT_EQ(L"https://cloud.example/api", c.serverUrl);
  // The port is cut to 16 bits, not rejected: 70000 - 65536 = 4464.
  EXPECT_EQ(static_cast<uint16_t>(70000 & 0xFFFF), c.proxy.port);
  EXPECT_EQ(180, c.requestTimeOut);
  EXPECT_EQ(5242880, c.minPartSize);
  EXPECT_EQ(L"1.0.0.0", c.version);
  // Drive letters are stored in upper case, so "c" becomes "C", and the entry "E", which has no
  // size, is dropped.
  EXPECT_EQ((std::map<std::wstring, int64_t>{{L"C", 1000}, {L"D", 2000}}), c.mftMaxSize);
  EXPECT_EQ(c.appPath + L"Config.ini", c.appConfigPath);
  EXPECT_EQ(L"C:\\.config\\Vendrel\\UserData", c.userDataPath);
  EXPECT_FALSE(c.maxFreeSpaceDrive.empty());
  EXPECT_EQ(mgr->getConfigure()->serverUrl, c.serverUrl);
}

TEST_F(ConfigTest, ContextFileFollowsThePairRuleAndItsOwnDefaults) {
  addProgramSettings("[TRANSTASK]\nMaxAsyncTransThread=7\nMaxAsyncTransTask=8\nRetryTaskTimes=9\n");
  // Thread and task counts are judged as a pair. A thread count of 0 discards the valid 50 tasks
  // as well, and both values come from the program-wide 7 and 8. Counts of 1 and 101 are replaced
  // by 2 instead, and the file's task count stays.
  struct Case {
    const char* text;
    int threads;
    int tasks;
  } cases[] = {
      {"[TRANSTASK]\nMaxAsyncTransThread=101\nMaxAsyncTransTask=5\n", 2, 5},
      {"[TRANSTASK]\nMaxAsyncTransThread=0\nMaxAsyncTransTask=50\n", 7, 8},
      {"[TRANSTASK]\nMaxAsyncTransThread=1\nMaxAsyncTransTask=4\n", 2, 4},
      {"[USERINFO]\nUserName=bob\n", 7, 8},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    writeContextFile(contextFile(), test.text);
    auto mgr = manager(contextFile());
    const Configure c = mgr->getConfigureCopy();
    EXPECT_EQ(test.threads, c.maxAsyncTransThread);
    EXPECT_EQ(test.tasks, c.maxAsyncTransTask);
    // A key the context file lacks falls back to its own default, not to the
    // program-wide value.
    EXPECT_EQ(5, c.retryTaskTimes);
    EXPECT_EQ(contextFile(), c.userConfigPath);
    EXPECT_EQ(userDataRoot() + L"\\9\\9", c.userPath);
    EXPECT_EQ(L"tmp;lnk", c.nameFilter.nameExt);
  }
}

TEST_F(ConfigTest, LoadAndSaveNeedAFile) {
  auto empty = manager();
  EXPECT_EQ(-1000, empty->load());
  EXPECT_EQ(-1000, empty->save());
  // A first id of 0 or below is refused with the same code as a missing path.
  EXPECT_EQ(-1000, empty->setUser(0, 7));
  EXPECT_EQ(-1000, empty->setUser(-3, 7));

  auto missing = manager(L"C:/nowhere/Config.ini");
  EXPECT_EQ(-9009, missing->load());
}

TEST_F(ConfigTest, WithoutProgramFileAPathIsNotLoadedUntilAsked) {
  std::remove((drives->programDir() + "/Config.ini").c_str());
  writeContextFile(contextFile(), "[TRANSTASK]\nMaxAsyncTransThread=9\nMaxAsyncTransTask=9\n");
  auto mgr = manager(contextFile());
  // Nothing has been read yet, so the count is a bare 0 and not a default such as 3. The path is
  // still remembered, since load() below needs no argument to find the file.
  EXPECT_EQ(0, mgr->getConfigureCopy().maxAsyncTransThread);
  EXPECT_TRUE(mgr->getConfigureCopy().userConfigPath.empty());
  EXPECT_EQ(0, mgr->load());
  EXPECT_EQ(9, mgr->getConfigureCopy().maxAsyncTransThread);
}

TEST_F(ConfigTest, SetUserCreatesTheContextFileWithTheFiveSavedKeysOwnerOnly) {
  auto mgr = manager();
  mgr->updateConfigure([](Configure& c) {
    c.userName = L"alice";
    c.passWord = L"ABCDEF0123";
    c.loginType = 2;
  });
  EXPECT_EQ(0, mgr->setUser(5, 7));
  // The second argument of setUser is the outer folder and the first the inner one: setUser(5, 7)
  // gives \7\5.
  const std::string file = native(userDataRoot() + L"\\7\\5\\Config.ini");
  ASSERT_TRUE(vendrel::test::nativeExists(file));
  const std::string text = vendrel::test::readFile(file);
  EXPECT_NE(std::string::npos, text.find("[TRANSTASK]"));
  EXPECT_NE(std::string::npos, text.find("MaxAsyncTransThread=3"));
  EXPECT_NE(std::string::npos, text.find("MaxAsyncTransTask=3"));
  EXPECT_NE(std::string::npos, text.find("UserName=alice"));
  EXPECT_NE(std::string::npos, text.find("PassWord=ABCDEF0123"));
  EXPECT_NE(std::string::npos, text.find("LoginType=2"));
  EXPECT_EQ(std::string::npos, text.find("[NETWORK]"));
  EXPECT_EQ(std::string::npos, text.find("[FILTER]"));
  struct stat st;
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // A second setUser finds the file and loads it; save keeps its mode.
  auto again = manager();
  // This manager starts without the name, so "alice" can only have come from the file.
  EXPECT_EQ(0, again->setUser(5, 7));
  EXPECT_EQ(L"alice", again->getConfigureCopy().userName);
  EXPECT_EQ(0, again->save());
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

// load rewrites the record's texts while other threads copy it: the copies
// are taken under the record's lock (a race here shows under the sanitizers).
TEST_F(ConfigTest, ConcurrentLoadAndReaders) {
  writeContextFile(contextFile(),
                   "[USERINFO]\nUserName=a-rather-long-user-name-that-is-not-inline\n"
                   "[TRANSTASK]\nRetryTaskErrorCodes=-1;-2;-3;-4;-5;-6;-7;-8;-9;-10;-11;-12\n");
  auto mgr = manager(contextFile());
  std::atomic<bool> done{false};
  std::thread loader([&] {
    for (int i = 0; i < 200; ++i) mgr->load();
    done = true;
  });
  size_t reads = 0;
  while (!done) {
    const Configure copy = mgr->getConfigureCopy();
    // The file never changes, so each copy must hold the full name; a cleared or half-loaded
    // record must not be visible between two loads.
    EXPECT_EQ(L"a-rather-long-user-name-that-is-not-inline", copy.userName);
    ++reads;
  }
  // The thread uses mgr and done by reference and must end before they go out of scope.
  loader.join();
  EXPECT_GT(reads, 0u);
}
