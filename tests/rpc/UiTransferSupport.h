// Shared set-up of the UI transfer and settings tests: the program's handler
// inside this process behind a real Thrift server on the loopback, logged in
// against the fake cloud server, with a transfer engine that records what
// reaches it and answers what a test seeds.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "common/transfer/AsyncTaskMgr.h"
#include "idl/VDThriftService.h"
#include "tests/rpc/LoginTestSupport.h"
#include "transboost/VendrelTransThriftService.h"
#include "tests/support/AsyncTaskMgrDouble.h"

class RpcPoolServer;

namespace uitest {

// A transfer engine that records the calls the handler makes.
class RecordingEngine : public testsupport::AsyncTaskMgrDouble {
 public:
  RecordingEngine() : AsyncTaskMgrDouble(0) {}
  int uploads(const std::list<std::shared_ptr<st_AsyncUploadTaskParamEx>>& params, int type, int64_t userId) override;
  int downloads(const std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>>& params, int type,
                int64_t userId) override;
  int pauseTask(int type) override { return record("pause type " + std::to_string(type)); }
  int pauseTask(const std::wstring& group) override { return record("pause " + text(group)); }
  int resumeTask(int type) override { return record("resume type " + std::to_string(type)); }
  int resumeTask(const std::wstring& group) override { return record("resume " + text(group)); }
  int deleteTask(int type) override { return record("delete type " + std::to_string(type)); }
  int deleteTask(const std::wstring& group) override { return record("delete " + text(group)); }
  int getTask(const std::wstring&, std::shared_ptr<st_AsyncTransRootNode>&) override { return -9301; }
  int getTasks(int type, std::list<std::shared_ptr<st_AsyncTransRootNode>>& tasks, TaskPage* page) override;
  int getErrorTasks(const std::wstring& group, std::list<std::shared_ptr<st_AsyncTransDetailNode>>& tasks,
                    TaskPage* page) override;
  int deleteHistoricalTask() override { return record("delete finished"); }
  int deleteHistoricalTask(const std::wstring& group) override { return record("delete finished " + text(group)); }
  int getHistoricalTask(const std::wstring&, std::shared_ptr<st_AsyncTransCompleteNode>&) override { return -9301; }
  int getHistoricalTasks(std::list<std::shared_ptr<st_AsyncTransCompleteNode>>& tasks, TaskPage* page) override;

  // What a test seeds and reads; guarded by `lock`.
  std::mutex lock;
  std::vector<std::string> operations;  // pause, resume and delete calls
  int queueCalls = 0;                   // uploads and downloads calls
  int lastType = 0;
  int64_t lastUserId = 0;
  std::list<std::shared_ptr<st_AsyncUploadTaskParamEx>> lastUploads;
  std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>> lastDownloads;
  int queueResult = 0;
  std::list<std::shared_ptr<st_AsyncTransRootNode>> active;  // both types, filtered by the mask
  int uploadListResult = 0;
  std::list<std::shared_ptr<st_AsyncTransCompleteNode>> finished;
  std::wstring errorGroup;
  std::list<std::shared_ptr<st_AsyncTransDetailNode>> errors;
  std::vector<int> pageLimits;  // the limits the list queries were asked with

  std::vector<std::string> takeOperations();

 private:
  static std::string text(const std::wstring& w);
  int record(const std::string& what);
};

// The handler with the recording engine in place of the context's.
class EngineDoubleHandler : public VendrelTransThriftService {
 public:
  RecordingEngine engine;

 protected:
  AsyncTaskMgr* transferEngine() override { return currentContext() != nullptr ? &engine : nullptr; }
};

// The handler served on a free loopback port, a user logged in through it.
class UiFixture : public rpctest::LoginServerFixture {
 protected:
  UiFixture();
  ~UiFixture() override;

  // A client of the handler's server (a new connection each time).
  std::unique_ptr<rpctest::Connected<VDThriftServiceClient>> client();
  // Logs `name` in through the handler; the account is made on first use.
  void login(const std::string& name = "uma");
  // The per-user Config.ini of the logged-in user, native.
  std::string userConfig() const;
  // Parses a reply; fails the test when it is not JSON.
  static Json::Value parsed(const std::string& text);

  devserver::Account account;
  std::shared_ptr<EngineDoubleHandler> handler;
  int port;

 private:
  std::shared_ptr<RpcPoolServer> server_;
  std::thread thread_;
};

}  // namespace uitest
