// Shared set-up of the node-execution, uploader and filter tests: drive C:
// with real folders, the fake cloud server with one user whose token the
// context holds, the backup's databases in C:\user, the backup root folder
// on the server and a task manager double that records what it is asked.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/context/ConfigureMgr.h"
#include "common/context/CredentialMgr.h"
#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupAllLocalDb.h"
#include "extensions/backup/BackupAllLocalFile.h"
#include "extensions/backup/BackupAllMgr.h"
#include "extensions/backup/BackupAllTaskDb.h"
#include "extensions/backup/BackupAllTransTask.h"
#include "extensions/backup/BackupAllUtility.h"
#include "foundation/Utility.h"
#include "net/records/RequestRecords.h"
#include "platform/FileIdIndex.h"
#include "platform/FileInfo.h"
#include "tests/extensions/test_backupnode_fakes.h"
#include "tests/extensions/test_backupnode_support.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/Seeding.h"

namespace backupexectest {

using namespace backupnodetest;

constexpr int64_t kRootId = static_cast<int64_t>(platform::kVolumeRootFileId);

// A task manager double that also records group operations.
class RecordingTaskMgr : public FakeAsyncTaskMgr {
 public:
  int beginAddAsyncTasks(const std::wstring& group, int64_t userId, int type) override {
    std::lock_guard<std::mutex> guard(lock);
    begun.push_back(group + L"|" + std::to_wstring(userId) + L"|" + std::to_wstring(type));
    return 0;
  }
  int resumeTask(const std::wstring& group) override {
    std::lock_guard<std::mutex> guard(lock);
    resumed.push_back(group);
    return 0;
  }
  int getDetailTasksCount(const std::wstring&, int statusMask) override {
    if (countFails) throw std::logic_error("count of a group that was never begun");
    std::lock_guard<std::mutex> guard(lock);
    return (statusMask & 16) != 0 ? failedCount : heldCount;
  }
  int getErrorTasks(const std::wstring&, std::list<std::shared_ptr<st_AsyncTransDetailNode>>& out,
                    TaskPage*) override {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& source : failedSources) {
      auto node = std::make_shared<st_AsyncTransDetailNode>();
      node->source = source;
      node->status = 16;
      out.push_back(node);
    }
    return failedSources.empty() ? RC_TASK_NOT_FOUND : RC_OK;
  }
  int deleteTasks(const std::wstring& group, const std::list<std::wstring>& sources) override {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& source : sources) deleted.push_back(group + L"|" + source);
    return 0;
  }

  std::vector<std::wstring> begun;
  std::vector<std::wstring> resumed;
  std::vector<std::wstring> deleted;
  int failedCount = 0;
  int heldCount = 0;  // the transfers waiting or running
  std::vector<std::wstring> failedSources;  // the failed transfers held
  bool countFails = false;  // the count throws a logic error
};

// The database manager of the test's own database object for every volume
// (a subclass that hooks a step), with the shared task and log databases.
class OneVolumeDbMgr : public BackupAllDbMgr {
 public:
  explicit OneVolumeDbMgr(BackupAllLocalDb& db) : db_(db) {}
  BackupAllLocalDb* getLocalDb(const std::wstring&) override { return &db_; }
  BackupAllTaskDb* getTaskDb() override { return BackupAllDbMgr::instance->getTaskDb(); }
  BackupLogDb* getLogDb() override { return BackupAllDbMgr::instance->getLogDb(); }

 private:
  BackupAllLocalDb& db_;
};

class ExecFixture : public BackupFixture {
 protected:
  explicit ExecFixture(const std::string& letters = "C") : BackupFixture(letters) {
    std::filesystem::create_directories(root() + "/user");
    devserver::Options options;
    options.certDir = drives.base().file("certs");
    server.reset(new devserver::DevServer(options));
    server->start();
    devserver::Seeding seed(*server);
    userId = seed.addUser("alice", "secret").cloudUserId;
    TOKEN token;
    token.token = seed.issueTokens(userId).token;
    token.lifetime = 3600;
    const std::wstring url = Utility::utf8ToWide(server->baseUrl(devserver::Service::Cloudapp));
    const std::wstring ca = Utility::utf8ToWide(server->caCertFile());
    context->getConfigureMgr()->updateConfigure([&](Configure& c) {
      c.serverUrl = url;
      c.caPath = ca;
      c.useSSL = true;
      c.requestConnectTimeOut = 10;
      c.requestTimeOut = 30;
    });
    context->setContextId(userId);
    context->setParentId(0);
    context->setType(UserContext_OwnSpace);
    context->getCredentialMgr()->setToken(token);
    tasks = new RecordingTaskMgr();
    UserContextTestAccess::setAsyncTaskMgr(*context, tasks);

    // A database manager kept by an earlier test of this process (made
    // through an interface's create) goes first.
    delete BackupAllDbMgr::releaseInstance();
    BackupAllTaskDb::releaseInstance();
    BackupAllDbMgr::instance = new BackupAllDbMgrImpl(context, L"C:\\user", 10080);
    local.reset(BackupAllLocalFile::create(context));
  }

  ~ExecFixture() override {
    local.reset();
    {
      locking::MutexLock guard(BackupAllMgr::instanceLock());
      BackupAllMgr::instance_ = nullptr;
    }
    delete BackupAllDbMgr::releaseInstance();
    BackupAllTaskDb::releaseInstance();
    platform::forgetFileIds(L'C');
  }

  devserver::Seeding seed() { return devserver::Seeding(*server); }
  BackupAllLocalDb& db() { return *BackupAllDbMgr::instance->getLocalDb(L"C:"); }
  BackupAllTaskDb& taskDb() { return *BackupAllDbMgr::instance->getTaskDb(); }

  // Creates the backup root folder on the server and the task row over it.
  int64_t makeBackupRoot(const std::wstring& name = L"MyPC") {
    BATaskNode root;
    root.path = name;
    EXPECT_EQ(0, local->createRemoteFolder(0, root));
    BackupAllTaskNode task;
    task.remoteId = root.remoteId;
    task.status = BA_STATUS_RUNNING;
    EXPECT_EQ(0, taskDb().addNode(task));
    backupRoot = root.remoteId;
    return root.remoteId;
  }

  // Makes a native folder (with its parents) below C: and returns its id.
  int64_t makeFolder(const std::string& rest) {
    std::filesystem::create_directories(root() + "/" + rest);
    return BackupAll::getIdByPath(context, winPath(rest));
  }
  static std::wstring winPath(const std::string& rest) {
    std::wstring path = L"C:\\" + Utility::utf8ToWide(rest);
    for (auto& c : path)
      if (c == L'/') c = L'\\';
    return path;
  }

  // The stored row of a file id.
  BATaskNode row(int64_t id) {
    BATaskNode node;
    EXPECT_EQ(0, db().getNodeById(id, node)) << id;
    node.localId = id;
    return node;
  }

  std::unique_ptr<devserver::DevServer> server;
  int64_t userId = 0;
  int64_t backupRoot = -1;
  RecordingTaskMgr* tasks = nullptr;  // owned by the context
  std::unique_ptr<BackupAllLocalFile> local;
};

}  // namespace backupexectest
