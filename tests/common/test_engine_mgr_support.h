// Shared set-up of the transfer-engine tests: a context of its own user with
// the engine initialised over real task tables in a temporary folder, a
// notification manager that lets a test wait for a notification, and
// helpers that read the task databases behind the engine's back.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context/NotifyMgr.h"
#include "common/transfer/AsyncTaskMgrImpl.h"
#include "common/transfer/TransTaskRecords.h"
#include "tests/common/CommonTestSupport.h"

namespace mgrtest {

using contexttest::narrow;
using contexttest::wide;

// Records every notification and lets a test wait for one, with no thread of
// its own (the posting thread records it).
class WaitingNotifyMgr : public NotifyMgr {
 public:
  int notify(const NOTIFY_PARAM& param) override;
  void addNotify(int64_t) override {}
  void removeNotify(int64_t) override {}
  int getPartUploads(std::vector<PartUploadItem>&) override { return 0; }
  void removePartUpload(std::wstring, bool) override {}
  void stop() override {}
  std::vector<ExplorerMsgItem*> getExplorerMsg() override { return {}; }

  // Waits until a notification of `code` whose first text is `param1` (any
  // when empty) arrived; false after `seconds`.
  bool waitFor(int code, const std::wstring& param1 = std::wstring(), int seconds = 120);
  // How many notifications of `code` arrived.
  size_t count(int code);
  std::vector<NOTIFY_PARAM> posted();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<NOTIFY_PARAM> posted_;
};

// A parameter record of one upload group.
std::shared_ptr<st_AsyncUploadTaskParamEx> uploadParam(const std::wstring& group, const std::wstring& path,
                                                       int fileType, int64_t size, int64_t parent);
// A parameter record of one download (group or row).
std::shared_ptr<st_AsyncDownloadTaskParamEx> downloadParam(const std::wstring& group, int64_t remoteId,
                                                           const std::wstring& name, int fileType, int64_t size,
                                                           const std::wstring& localParent, int kind = 1);

class EngineFixture : public contexttest::ContextFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Logs the context in as a new user of the running fake server (its
  // context id becomes the user's cloud id) and installs the notifier.
  void loginToServer();
  // Logs alice in again (after restartHub).
  void login();
  // Ends the engine and releases every context, as a logout does, and
  // points a fresh default context at the server.
  void restartHub();
  // The context without a server: own space of user 42.
  void offlineContext();
  // Creates the engine of the context and runs init.
  void startEngine();
  // Switches the work mode and waits for the change (notification 213).
  void setWorkMode(int mode);
  // The notifier that login and offlineContext install, before the context
  // builds the managers that post.
  virtual WaitingNotifyMgr* makeNotifier() { return new WaitingNotifyMgr(); }

  // Native path of a Windows-form path; Windows form of a work file.
  std::string nativeOf(const std::string& rel) const;
  std::wstring winOf(const std::string& rel) const;
  std::wstring writeLocal(const std::string& rel, const std::string& content);

  // Paths of the task databases.
  std::string tableFile(const std::string& name) const;
  std::string detailFile(const std::wstring& group) const;
  // One integer of a query on a task database; -1 when the file is missing.
  long long query(const std::string& file, const std::string& sql) const;

  int64_t userId = 0;
  UserContext* context = nullptr;
  AsyncTaskMgrImpl* engine = nullptr;
  WaitingNotifyMgr* notifier = nullptr;
};

}  // namespace mgrtest
