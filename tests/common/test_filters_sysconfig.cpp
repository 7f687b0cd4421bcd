// The server system configuration: the once-only fetch of the
// backup-forbidden rule from the fake server, the rule parser, the attribute
// mask, the excluded folders and the name filter.
#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "common/context/ConfigureMgr.h"
#include "common/context/CredentialMgr.h"
#include "common/context/SysConfigureMgr.h"
#include "common/context/internal/SysConfigureMgrImpl.h"
#include "common/context/UserContext.h"
#include "net/rest/RestClient.h"
#include "platform/Path.h"
#include "tests/common/CommonTestSupport.h"

using namespace contexttest;
using vendrel::test::ScopedEnv;
using vendrel::test::writeFile;

namespace {

const char* const kConfigPath = "/uam/api/v1/config";

class SysConfigTest : public ContextFixture {
 protected:
  void SetUp() override {
    ContextFixture::SetUp();
    // The special folders the defaults name, on drive C:.
    env.emplace_back(new ScopedEnv("windir", "C:\\Windows"));
    env.emplace_back(new ScopedEnv("ProgramFiles", "C:\\Program Files (x86)"));
    env.emplace_back(new ScopedEnv("ProgramFiles(x86)", "C:\\Program Files (x86)"));
    startServer();
    TOKEN t;
    t.token = newUserTokens("dora").token;
    t.lifetime = 600;
    ownSpace(5)->getCredentialMgr()->setToken(t);
  }
  void TearDown() override {
    ContextFixture::TearDown();
    env.clear();
  }

  void setRule(const std::string& rule) { seed().setSystemConfig("backupForbiddenRule", rule); }
  int configRequests() {
    int n = 0;
    for (const auto& r : server->requests())
      if (r.path == kConfigPath) ++n;
    return n;
  }
  // A new manager of the own space (the context's own is kept for the hub tests).
  std::unique_ptr<SysConfigureMgr> fresh() {
    return std::unique_ptr<SysConfigureMgr>(SysConfigureMgr::create(ownSpace(5)));
  }
  static std::list<std::wstring> folders(SysConfigureMgr& mgr) {
    std::list<std::wstring> list{L"stale"};
    EXPECT_EQ(0, mgr.getBackupDisableList(list));
    return list;
  }
  VD_INSPECTOR static int mask(SysConfigureMgr& mgr) {
    mgr.isBackupDisableAttr(0);  // initialises
    return static_cast<SysConfigureMgrImpl&>(mgr).attributeMask();
  }

  std::vector<std::unique_ptr<ScopedEnv>> env;
};

const std::list<std::wstring> kDefaultFolders{L"C:\\Windows", L"C:\\Program Files", L"C:\\Program Files (x86)"};

}  // namespace

TEST_F(SysConfigTest, RuleTextGivesMaskFoldersAndNameFilter) {
  struct Case {
    std::string rule;
    int mask;
    std::list<std::wstring> folders;
    SysFilter filter;
  };
  const std::vector<Case> cases = {
      // An empty rule: the configured mask, the three default folders, no filter.
      {"", 6, kDefaultFolders, {}},
      // A special list that is present but empty adds no special folder at all.
      {"<BackupDisableSpecial:>", 6, {}, {}},
      {"<BackupDisableAttr>", 0, kDefaultFolders, {}},  // no value: nothing excluded by attribute
      {"<BackupDisableAttr:4096>", 4096, kDefaultFolders, {}},
      {"<BackupDisableAttr:abc>", 0, kDefaultFolders, {}},
      // Special folders by number; 38 loses " (x86)"; an unknown number and a
      // stray bar add nothing.
      {"<BackupDisableSpecial:26|38|42|9999|><BackupDisableAttr:2>",
       2,
       {L"C:\\.config", L"C:\\Program Files", L"C:\\Program Files (x86)"},
       {}},
      {"<BackupDisableSpecial:36><BackupDisablePath:D:\\Data|C:\\Temp Files>",
       6,
       {L"C:\\Windows", L"D:\\Data", L"C:\\Temp Files"},
       {}},
      {"<NameFilter:Thumbs.db;desktop.ini><NameStartWith:~$><NameEndWith:.tmp;.bak><BackupDisableSpecial:>",
       6,
       {},
       {L"Thumbs.db;desktop.ini", L"~$", L".tmp;.bak"}},
      // An item's value is the text after the key and any one separator, up
      // to the next ">": absent, empty, unterminated and repeated items.
      {"<NameFilter><NameStartWith:><BackupDisableSpecial:>", 6, {}, {}},
      {"<NameFilter=a;b><NameEndWith:x><BackupDisableSpecial:>", 6, {}, {L"a;b", L"", L"x"}},
      {"NameStartWith:a>NameStartWith:b><BackupDisableSpecial:>", 6, {}, {L"", L"a", L""}},
      {"<BackupDisableSpecial:><NameEndWith:.x", 6, {}, {}},
      // The monitor root only with exactly "1" (no install folder here: nothing).
      {"<BackupDisableSyncDir:1><BackupDisableSpecial:>", 6, {}, {}},
  };
  for (const Case& c : cases) {
    setRule(c.rule);
    auto mgr = fresh();
    EXPECT_EQ(c.mask, mask(*mgr)) << c.rule;
    EXPECT_EQ(c.folders, folders(*mgr)) << c.rule;
    SysFilter filter = mgr->getSysFilter();
    EXPECT_EQ(c.filter.nameFilter, filter.nameFilter) << c.rule;
    EXPECT_EQ(c.filter.nameStartWith, filter.nameStartWith) << c.rule;
    EXPECT_EQ(c.filter.nameEndWith, filter.nameEndWith) << c.rule;
  }
}

TEST_F(SysConfigTest, MaskFallsBackToTheConfiguredDisableAttr) {
  ownSpace(5)->getConfigureMgr()->updateConfigure([](Configure& c) { c.disableAttr = 0x22; });
  setRule("<BackupDisablePath:D:\\x>");
  auto mgr = fresh();
  EXPECT_TRUE(mgr->isBackupDisableAttr(0x20));
  EXPECT_TRUE(mgr->isBackupDisableAttr(0x02 | 0x80));
  EXPECT_FALSE(mgr->isBackupDisableAttr(0x01 | 0x10));
}

TEST_F(SysConfigTest, FolderTestIgnoresCaseButNotSubFolders) {
  setRule("<BackupDisablePath:D:\\Data\\Ärger|E:\\x>");
  auto mgr = fresh();
  EXPECT_TRUE(mgr->isBackupDisable(L"d:\\DATA\\ärger"));
  EXPECT_TRUE(mgr->isBackupDisable(L"C:\\WINDOWS"));
  EXPECT_FALSE(mgr->isBackupDisable(L"D:\\Data\\Ärger\\sub"));
  EXPECT_FALSE(mgr->isBackupDisable(L"D:\\Data"));
  EXPECT_FALSE(mgr->isBackupDisable(L"E:\\x\\"));
}

TEST_F(SysConfigTest, MonitorRootComesFromTheInstallFolderWithoutTrailingSeparators) {
  const std::string install = drives->root('C') + "/Vendrel";
  std::filesystem::create_directories(install);
  writeFile(install + "/Config.ini", "[CONFIGURE]\nMonitorRootPath=D:/Sync/Root\\\\\n");
  std::filesystem::create_directories(platform::configFolderNative());
  writeFile(platform::configFolderNative() + "/registry.ini",
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brellmark\\Vendrel\\Setting]\nAppPath=C:/Vendrel\n");
  setRule("<BackupDisableSyncDir:1><BackupDisableSpecial:>");
  EXPECT_EQ(std::list<std::wstring>{L"D:\\Sync\\Root"}, folders(*fresh()));
  setRule("<BackupDisableSyncDir:11><BackupDisableSpecial:>");
  EXPECT_TRUE(folders(*fresh()).empty());
  setRule("<BackupDisableSyncDir:0><BackupDisableSpecial:>");
  EXPECT_TRUE(folders(*fresh()).empty());
}

TEST_F(SysConfigTest, FailedFetchIsNotRetriedAndLeavesTheDefaults) {
  setRule("<BackupDisableAttr:1><BackupDisableSpecial:>");
  server->script({"GET", kConfigPath}, devserver::ScriptedReply::error(500, "InternalError"), 1);
  auto mgr = fresh();
  EXPECT_EQ(kDefaultFolders, folders(*mgr));
  EXPECT_EQ(6, mask(*mgr));
  EXPECT_TRUE(mgr->isBackupDisable(L"c:\\windows"));
  EXPECT_EQ(1, configRequests());
}

TEST_F(SysConfigTest, ConcurrentFirstQueriesFetchOnce) {
  setRule("<BackupDisableAttr:8><BackupDisablePath:D:\\Only>");
  SysConfigureMgr* mgr = ownSpace(5)->getSysConfigureMgr();
  ASSERT_NE(nullptr, mgr);
  EXPECT_EQ(mgr, ownSpace(5)->getSysConfigureMgr());
  EXPECT_EQ(0, configRequests());  // nothing before the first query

  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([mgr, i] {
      switch (i % 4) {
        case 0:
          EXPECT_TRUE(mgr->isBackupDisable(L"D:\\only"));
          break;
        case 1:
          EXPECT_TRUE(mgr->isBackupDisableAttr(8));
          break;
        case 2:
          EXPECT_TRUE(mgr->getSysFilter().nameFilter.empty());
          break;
        default: {
          std::list<std::wstring> list;
          mgr->getBackupDisableList(list);
          EXPECT_EQ(4u, list.size());
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(1, configRequests());
  setRule("<BackupDisableAttr:1>");
  EXPECT_FALSE(mgr->isBackupDisableAttr(1));  // answered from memory
  EXPECT_EQ(1, configRequests());
}
