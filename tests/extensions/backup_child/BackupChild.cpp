// A process that runs the whole-disk backup for the kill tests: the backup
// manager with the real transfer engine against the fake server, over the
// drives of the test's environment, with the backup databases in C:\user.
//
//   backup_child <server url> <CA file> <token> <user id> select|resume [<held file>]
//
// "select" stores a selection of C:\Data and C:\Docs (C:\Data\Skip excluded)
// and so starts a first run; "resume" only creates the manager, which goes on
// with the stored task. The program prints RUNNING once the manager exists and
// then runs until it is killed (an interval task runs again every second).
//
// With a held file, the run stops for good at a fixed point and creates the
// file there, so that the test kills it at that point and no other: "select"
// holds the walk as it opens the 13th folder C:\Data\Fnn (12 listed, so the
// writer has taken a batch of more than 500 nodes and folders remain);
// "resume" holds the uploads as they queue those of the 9th such folder.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "common/context/ConfigureMgr.h"
#include "common/context/CredentialMgr.h"
#include "common/context/SysConfigureMgr.h"
#include "common/context/UserContext.h"
#include "common/context/WorkModeMgr.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupAllFullScan.h"
#include "extensions/backup/BackupAllMgr.h"
#include "extensions/backup/BackupAllTaskDb.h"
#include "extensions/backup/BackupAllTransTask.h"
#include "net/rest/Configure.h"
#include "platform/Clock.h"
#include "tests/support/TransferDefaults.h"

// Puts the settings double into the context, which then owns it.
class UserContextTestAccess {
 public:
  static void setSysConfigureMgr(UserContext& context, SysConfigureMgr* manager) {
    context.sysConfigureMgr_.ptr.store(manager);
    context.sysConfigureMgr_.owned = true;
    context.sysConfigureMgr_.destroy = [](void* p) { delete static_cast<SysConfigureMgr*>(p); };
  }
};

namespace {

// The server's backup settings: nothing disabled.
class OpenSysConfigureMgr : public SysConfigureMgr {
 public:
  int getBackupDisableList(std::list<std::wstring>& folders) override {
    folders.clear();
    return 0;
  }
  bool isBackupDisable(const std::wstring&) override { return false; }
  bool isBackupDisableAttr(int) override { return false; }
  SysFilter getSysFilter() override { return SysFilter(); }
};

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Whether `path` names a folder C:\Data\Fnn of the test's tree.
bool isDataFolder(const std::wstring& path) {
  const std::wstring tail = L"\\Data\\F";
  if (path.size() < tail.size() + 2) return false;
  const size_t at = path.size() - tail.size() - 2;
  return path.compare(at, tail.size(), tail) == 0 && std::iswdigit(path[path.size() - 2]) &&
         std::iswdigit(path[path.size() - 1]);
}

// A hook that lets the first nth - 1 calls for data folders through and holds
// the nth and every later one for good, creating `heldFile` once.
std::function<void(const std::wstring&)> holdAt(int nth, const std::string& heldFile) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [calls, nth, heldFile](const std::wstring& path) {
    if (!isDataFolder(path)) return;
    const int call = ++*calls;
    if (call < nth) return;
    if (call == nth) std::ofstream(heldFile) << "held\n";
    for (;;) ::pause();  // until the test kills the process
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: backup_child url ca token userid select|resume [held file]\n");
    return 64;
  }
  const std::wstring url = wide(argv[1]);
  const std::wstring ca = wide(argv[2]);
  const int64_t userId = std::strtoll(argv[4], nullptr, 10);
  const bool select = std::string(argv[5]) == "select";
  if (argc == 7 && select) setBackupWalkFolderHookForTests(holdAt(13, argv[6]));
  if (argc == 7 && !select) setBackupUploadQueueHookForTests(holdAt(9, argv[6]));

  UserContextMgr* hub = UserContextMgr::getInstance();
  UserContext* context = hub->createUserContext(-1000);
  UserContextTestAccess::setSysConfigureMgr(*context, new OpenSysConfigureMgr());
  context->getConfigureMgr()->updateConfigure([&](Configure& c) {
    c.serverUrl = url;
    c.caPath = ca;
    c.useSSL = true;
    c.requestConnectTimeOut = 10;
    c.requestTimeOut = 30;
    c.backupInterval = 1;
    testsupport::useShippedTransferSettings(c);
  });
  context->setContextId(userId);
  context->setParentId(0);
  context->setType(UserContext_OwnSpace);
  context->setName(L"alice");
  TOKEN token;
  token.token = argv[3];
  token.lifetime = 3600;
  context->getCredentialMgr()->setToken(token);
  BackupAllDbMgr::instance = new BackupAllDbMgrImpl(context, L"C:\\user", 10080);
  AsyncTaskMgr* engine = context->getAsyncTaskMgr();
  if (engine == nullptr || engine->init() != 0) {
    std::fprintf(stderr, "engine failed\n");
    return 3;
  }
  context->getWorkmodeMgr()->setWorkMode(0);
  for (int turn = 0; turn < 300 && context->getWorkmodeMgr()->getWorkMode() != 0; ++turn)
    platform::currentClock().sleepMs(100);

  BackupAllMgr* manager = BackupAllMgr::getInstance(context);
  if (select &&
      manager->setBackupTask({L"C:\\Data", L"C:\\Docs"}, {L"C:\\Data\\Skip"}, BA_PERIOD_INTERVAL, L"", L"MyPC") != 0) {
    std::fprintf(stderr, "selection failed\n");
    return 4;
  }
  std::printf("RUNNING\n");
  std::fflush(stdout);
  // At most 30 minutes: the test kills the process long before.
  for (int turn = 0; turn < 18000; ++turn) platform::currentClock().sleepMs(100);
  return 5;
}
