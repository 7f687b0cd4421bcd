// The shell-integration handler served in this process on a private port,
// for a user logged in against the fake cloud server, with real Thrift
// clients; doubles for the notification hub and the transfer engine that
// record what the handler hands them.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context/FileObjectId.h"
#include "common/context/NotifyMgr.h"
#include "common/context/UserContext.h"
#include "common/resources/LocalEditDbMgr.h"
#include "common/resources/LocalEditMgr.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "idl/ThriftService.h"
#include "tests/rpc/LoginTestSupport.h"
#include "tests/support/AsyncTaskMgrDouble.h"

class RpcPoolServer;

// Puts test doubles into a context's manager slots.
class UserContextTestAccess {
 public:
  // The hub's observers hear of the double before the manager it replaces goes.
  static void setNotifyMgr(UserContext& context, NotifyMgr* manager) {
    void (*destroy)(void*) = nullptr;
    NotifyMgr* previous = put(context.notifyMgr_, manager, destroy);
    context.tellNotifyMgrInstalled();
    if (previous != nullptr && destroy != nullptr) destroy(previous);
  }
  static void setAsyncTaskMgr(UserContext& context, AsyncTaskMgr* manager) {
    void (*destroy)(void*) = nullptr;
    AsyncTaskMgr* previous = put(context.asyncTaskMgr_, manager, destroy);
    if (previous != nullptr && destroy != nullptr) destroy(previous);
  }

 private:
  // Puts `manager` in the slot; returns the manager it held, with `destroy`
  // set when the context owned that one.
  template <class T>
  static T* put(UserContext::Slot<T>& slot, T* manager, void (*&destroy)(void*)) {
    destroy = slot.owned ? slot.destroy : nullptr;
    slot.owned = true;
    slot.destroy = [](void* p) { delete static_cast<T*>(p); };
    return slot.ptr.exchange(manager);
  }
};

// Opens a local-edit manager's database without its monitor thread and
// reads its records.
class LocalEditMgrTestAccess {
 public:
  static void openDatabase(LocalEditMgr& mgr, const std::wstring& folder) {
    locking::MutexLock guard(mgr.mutex_);
    mgr.db_.reset(new LocalEditDbMgr());
    mgr.db_->createTable(folder);
  }
  static std::vector<LocalEditInfo> records(LocalEditMgr& mgr) {
    locking::MutexLock guard(mgr.mutex_);
    std::vector<LocalEditInfo> out;
    for (const LocalEditMgr::Listed& listed : mgr.list_) {
      out.emplace_back();
      out.back() = listed.info;
    }
    return out;
  }
};

namespace shelltest {

// Records every notification; hands out no explorer messages.
class RecordingNotifyMgr : public NotifyMgr {
 public:
  int notify(const NOTIFY_PARAM& param) override;
  void addNotify(int64_t) override {}
  void removeNotify(int64_t) override {}
  int getPartUploads(std::vector<PartUploadItem>& items) override {
    items.clear();
    return 0;
  }
  void removePartUpload(std::wstring, bool) override {}
  void stop() override {}
  std::vector<ExplorerMsgItem*> getExplorerMsg() override { return {}; }

  // The codes posted so far, each with its first text.
  std::vector<std::pair<int, std::wstring>> posted();
  size_t count(int code);

 private:
  std::mutex lock_;
  std::vector<std::pair<int, std::wstring>> posted_;
};

// A transfer engine that records the queued work and answers set results.
class RecordingEngine : public testsupport::AsyncTaskMgrDouble {
 public:
  struct Upload {
    std::wstring group;
    FileObjectId local;
    FileObjectId remoteParent;
    int type = 0;
  };
  struct Download {
    st_AsyncDownloadTaskParamEx param;
    int type = 0;
    int64_t userId = 0;
  };

  // Results of the operations; the row getTask hands out (null: none).
  int uploadResult = 0;
  int downloadResult = 0;
  int groupResult = 0;
  std::shared_ptr<st_AsyncTransRootNode> row;

  std::vector<Upload> uploadsSeen();
  std::vector<Download> downloadsSeen();
  // Every group-operation call as "<operation>:<group>".
  std::vector<std::wstring> groupCalls();

  int upload(const std::wstring& group, const FileObjectId& local, const FileObjectId& remoteParent, int type) override;
  int downloads(const std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>>& params, int type,
                int64_t userId) override;
  int pauseTask(const std::wstring& group) override { return onGroup(L"pause", group); }
  int resumeTask(const std::wstring& group) override { return onGroup(L"resume", group); }
  int deleteTask(const std::wstring& group) override { return onGroup(L"delete", group); }
  int getTask(const std::wstring& group, std::shared_ptr<st_AsyncTransRootNode>& task) override;

 private:
  int onGroup(const std::wstring& operation, const std::wstring& group);
  std::mutex lock_;
  std::vector<Upload> uploads_;
  std::vector<Download> downloads_;
  std::vector<std::wstring> groupCalls_;
};

// The handler on a private port, its log, and the fake server. A test
// logs a user in with login(); until then nobody is logged in.
class ShellProxyTest : public rpctest::LoginServerFixture {
 protected:
  ShellProxyTest();
  ~ShellProxyTest() override;

  // Adds the user "mia" and logs her in: the own-space context, with the
  // recording notification hub and engine installed.
  void login();
  // A new client of the handler.
  std::unique_ptr<rpctest::Connected<SevrinThriftService::ThriftServiceClient>> client();
  // The handler's log so far.
  std::string log() const;
  // The requests the fake server saw whose path ends with `suffix`.
  size_t requestsEndingWith(const std::string& method, const std::string& suffix) const;

  devserver::Account mia;
  UserContext* own = nullptr;
  RecordingNotifyMgr* notes = nullptr;
  RecordingEngine* engine = nullptr;
  int port = 0;

 private:
  std::shared_ptr<RpcPoolServer> server_;
  std::thread serving_;
};

}  // namespace shelltest
