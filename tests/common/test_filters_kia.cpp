// The content check and its gate: the content-check library double in the
// program folder, the skipped extensions, the verdicts, a missing library or
// export, and the endpoint-security probe through registry.ini.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

#include "common/context/FilterMgr.h"
#include "common/context/internal/KIAChecker.h"
#include "common/context/UserContext.h"
#include "platform/Path.h"
#include "tests/common/CommonTestSupport.h"

using namespace contexttest;
using vendrel::test::readFile;
using vendrel::test::writeFile;

namespace {

// A user-information manager that reports a network type.
class NetworkTypeUserInfoMgr : public FakeUserInfoMgr {
 public:
  explicit NetworkTypeUserInfoMgr(int type) : type_(type) {}
  int getNetworkType() { return type_; }

 private:
  int type_;
};

class ContentCheckTest : public ContextFixture {
 protected:
  void TearDown() override {
    checker.reset();
    ContextFixture::TearDown();
  }

  std::string libraryInProgramFolder() const { return drives->programDir() + "/libCheckTool.so"; }

  // Puts a double into the program folder as the content-check library.
  void installLibrary(const char* built = VENDREL_TEST_CHECKTOOL) {
    std::filesystem::copy_file(built, libraryInProgramFolder(), std::filesystem::copy_options::overwrite_existing);
  }

  // A counter of the double loaded from the program folder.
  int count(int which) {
    void* handle = dlopen(libraryInProgramFolder().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return -1;
    auto fn = reinterpret_cast<int (*)(int)>(dlsym(handle, "CheckToolDoubleCount"));
    int value = fn != nullptr ? fn(which) : -1;
    dlclose(handle);
    return value;
  }

  // A file on drive C: with `content`; its Windows-form path.
  std::wstring file(const std::string& name, const std::string& content) {
    writeFile(drives->root('C') + "/" + name, content);
    return L"C:\\" + wide(name);
  }

  // The lines of the library's log that contain `text`.
  int logLines(const std::string& text) {
    std::string log = readFile(drives->root('C') + "/.config/Vendrel/Log/VendrelCommon.log");
    int lines = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++lines;
    return lines;
  }

  // Writes registry.ini with the endpoint-security install folder under `key`.
  void registerGuardClient(const std::string& key, const std::string& installPath) {
    std::filesystem::create_directories(platform::configFolderNative());
    writeFile(platform::configFolderNative() + "/registry.ini",
              "[HKEY_LOCAL_MACHINE\\" + key + "]\nInstallPath=" + installPath + "\n");
  }

  std::unique_ptr<KIAChecker> checker;
};

const char* const kGuardKey = "SOFTWARE\\Osterlund\\EPG5.0\\Composites\\epg";
const char* const kGuardKeyWow64 = "SOFTWARE\\Wow6432Node\\Osterlund\\EPG5.0\\Composites\\epg";

}  // namespace

TEST_F(ContentCheckTest, VerdictsOfTheLibraryAndTheSkippedExtensions) {
  installLibrary();
  checker.reset(new KIAChecker(ownSpace(5)));
  ASSERT_TRUE(checker->isReady());
  EXPECT_EQ(1, count(0));  // SetCheckEnv once

  struct Case {
    const char* name;
    const char* content;
    bool sensitive;
    bool checked;
  };
  const Case cases[] = {
      {"report.PDF", "SENSITIVE-MARKER", true, true},
      {"plain.txt", "nothing to see", false, true},
      {"noextension", "xx SENSITIVE-MARKER xx", true, true},
      {"photo.jpg", "SENSITIVE-MARKER", false, false},  // skipped
      {"photo.JPG", "SENSITIVE-MARKER", true, true},    // compared exactly: checked
      {"book.ePub", "SENSITIVE-MARKER", false, false},
      {"book.epub", "SENSITIVE-MARKER", true, true},
      {"mail.pst", "SENSITIVE-MARKER", false, false},
      {"lib.a", "SENSITIVE-MARKER", false, false},
      {"empty.doc", "NULL-RESULT", false, true},  // a null result: not sensitive
  };
  int checks = 0;
  for (const Case& c : cases) {
    const std::wstring path = file(c.name, c.content);
    EXPECT_EQ(c.sensitive, checker->isKIA(path)) << c.name;
    if (c.checked) ++checks;
    EXPECT_EQ(checks, count(1)) << c.name;
  }
  // Every result was given back, and a null result needs no giving back.
  EXPECT_EQ(checks - 1, count(2));
  EXPECT_EQ(0, count(3));
}

TEST_F(ContentCheckTest, MissingLibraryFailsOpenWithOneLogLine) {
  FilterMgr* filter = ownSpace(5)->getFilterMgr();
  ASSERT_NE(nullptr, filter);
  EXPECT_EQ(1, logLines("load dll failed."));

  checker.reset(new KIAChecker(ownSpace(5)));
  EXPECT_FALSE(checker->isReady());
  EXPECT_EQ(2, logLines("load dll failed."));
  EXPECT_FALSE(checker->isKIA(file("report.txt", "SENSITIVE-MARKER")));
  EXPECT_EQ(2, logLines("load dll failed."));  // no further attempt
}

TEST_F(ContentCheckTest, LibraryWithoutSetCheckEnvIsUnloadedAndPasses) {
  installLibrary(VENDREL_TEST_CHECKTOOL_NOENV);
  checker.reset(new KIAChecker(ownSpace(5)));
  EXPECT_FALSE(checker->isReady());
  EXPECT_EQ(1, logLines("load dll function failed."));
  EXPECT_EQ(-1, count(1));  // not loaded any more
  EXPECT_FALSE(checker->isKIA(file("report.txt", "SENSITIVE-MARKER")));
}

TEST_F(ContentCheckTest, GuardClientIsFoundThroughEitherInstallKey) {
  const std::string installFolder = drives->root('C') + "/EPG";
  std::filesystem::create_directories(installFolder);
  const std::string longFolder = drives->root('C') + "/" + std::string(120, 'g');
  std::filesystem::create_directories(longFolder);

  EXPECT_FALSE(FilterMgr::isGuardClientDevice());  // no registry.ini at all

  registerGuardClient(kGuardKey, "C:\\EPG");
  EXPECT_FALSE(FilterMgr::isGuardClientDevice());  // registered, epg.exe missing
  writeFile(installFolder + "/epg.exe", "");
  EXPECT_TRUE(FilterMgr::isGuardClientDevice());

  registerGuardClient(kGuardKeyWow64, "C:\\EPG");
  EXPECT_TRUE(FilterMgr::isGuardClientDevice());

  registerGuardClient(kGuardKey, "");  // empty value
  EXPECT_FALSE(FilterMgr::isGuardClientDevice());

  // A value longer than the first buffer is read again in full.
  writeFile(longFolder + "/epg.exe", "");
  registerGuardClient(kGuardKey, "C:\\" + std::string(120, 'g'));
  EXPECT_TRUE(FilterMgr::isGuardClientDevice());
}

TEST_F(ContentCheckTest, FilterChecksContentOnlyForMonitoredNetworksWithTheGuardClient) {
  installLibrary();
  std::filesystem::create_directories(drives->root('C') + "/EPG");
  writeFile(drives->root('C') + "/EPG/epg.exe", "");
  registerGuardClient(kGuardKey, "C:\\EPG");
  const std::wstring sensitive = file("report.txt", "SENSITIVE-MARKER");

  // Before a login the network type is 0.
  FilterMgr* filter = ownSpace(5)->getFilterMgr();
  EXPECT_FALSE(filter->isKIA(sensitive));
  EXPECT_EQ(0, count(1));

  struct Case {
    int networkType;
    bool guardInstalled;
    bool expected;
  };
  const Case cases[] = {{0, true, false}, {1, true, false},  {2, true, true},
                        {9, true, true},  {2, false, false}, {9, false, false}};
  int id = 100;
  for (const Case& c : cases) {
    UserContext* context = hub->createUserContext(++id);
    UserContextTestAccess::setUserInfoMgr(*context, new NetworkTypeUserInfoMgr(c.networkType));
    if (c.guardInstalled) {
      registerGuardClient(kGuardKey, "C:\\EPG");
    } else {
      std::filesystem::remove(platform::configFolderNative() + "/registry.ini");
    }
    std::unique_ptr<FilterMgr> mgr(FilterMgr::create(context));
    EXPECT_EQ(c.expected, mgr->isKIA(sensitive)) << c.networkType << " " << c.guardInstalled;
    EXPECT_FALSE(mgr->isKIA(file("clean.txt", "nothing"))) << c.networkType;
  }
}
