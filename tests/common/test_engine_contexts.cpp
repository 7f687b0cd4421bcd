// The scheduler and the hub's removal of contexts: a context the hub takes
// out while tasks run in it is deleted only after those tasks have left the
// pool, and a removal never waits on a scheduler that is itself waiting for
// the hub.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>

#include "common/context/NetworkMgr.h"
#include "common/context/UserContextObserver.h"
#include "common/transfer/TransRootTable.h"
#include "tests/common/test_engine_support.h"
#include "tests/support/AsyncTaskMgrDouble.h"
#include "tools/devserver/Seeding.h"

using namespace enginetest;

namespace {

// A flag one thread raises and others wait for (with a generous bound, so a
// fault shows as a failed wait rather than a test that never ends).
class Latch {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool isOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }
  bool wait(std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// The own space's network manager with a gate: the first client asked for
// after arm() is handed out only once the test opens the gate, so the task
// that asked stands still inside its transfer.
class GateNetworkMgr : public NetworkMgr {
 public:
  explicit GateNetworkMgr(NetworkMgr* inner) : inner_(inner) {}
  RestClient* getRestClient(int& kind) override {
    bool held = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held = armed_;
      armed_ = false;
    }
    if (held) {
      entered.open();
      gate.wait();
    }
    return inner_->getRestClient(kind);
  }
  void arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
  }
  void releaseRestClient(RestClient* client) override { inner_->releaseRestClient(client); }
  int64_t getUploadSpeed() override { return inner_->getUploadSpeed(); }
  int64_t getDownloadSpeed() override { return inner_->getDownloadSpeed(); }
  int getNetworkStatus() override { return inner_->getNetworkStatus(); }
  void setUploadSpeedLimit(int64_t limit) override { inner_->setUploadSpeedLimit(limit); }
  void setDownloadSpeedLimit(int64_t limit) override { inner_->setDownloadSpeedLimit(limit); }

  Latch entered;
  Latch gate;

 private:
  std::unique_ptr<NetworkMgr> inner_;
  std::mutex mutex_;
  bool armed_ = false;
};

// Registered with the hub for the length of a test; `onRemoved` runs when
// the hub tells of a removal.
class HubWatcher : public UserContextObserver {
 public:
  explicit HubWatcher(std::function<void(UserContext*)> onRemoved) : onRemoved_(std::move(onRemoved)) {
    usercontexts::addObserver(this);
  }
  ~HubWatcher() override { usercontexts::removeObserver(this); }
  void contextAdded(UserContext*) override {}
  void contextRemoved(UserContext* context) override { onRemoved_(context); }

 private:
  std::function<void(UserContext*)> onRemoved_;
};

// Records the completions the transfer operations report to the manager's
// observer of their type.
class ObservingTaskMgr : public testsupport::AsyncTaskMgrDouble {
 public:
  std::shared_ptr<ITransmitNotify> getNotify(int) override { return observer; }
  std::shared_ptr<xfertest::RecordingObserver> observer = std::make_shared<xfertest::RecordingObserver>();
};

// The transfer-task manager of a second own space: owns its scheduler and
// stops it before deleting it, as the engine's manager does.
class EngineTaskMgr : public testsupport::AsyncTaskMgrDouble {
 public:
  ~EngineTaskMgr() override {
    if (scheduler) scheduler->interrupt();
  }
  std::unique_ptr<TransTaskScheduler> scheduler;
};

class ContextRemovalTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    configure(4);
    pumpStep = 20;
    gate = new GateNetworkMgr(NetworkMgr::create(context));
    UserContextTestAccess::setNetworkMgr(*context, gate);
  }
  void TearDown() override {
    if (gate != nullptr) gate->gate.open();
    EngineFixture::TearDown();
  }

  // A folder group of one file, waiting, in the context `contextId` of `type`.
  std::wstring queueFolderOfOne(const std::wstring& group, int64_t contextId, UserContextType type) {
    const std::wstring file = writeLocal(narrow(group) + "/f.txt", "content of f");
    auto root = rootOf(group, ATT_Upload, 0, winOf(narrow(group)), L"0", group, 0);
    root->status = ATS_Waiting;
    root->userId = contextId;
    root->userType = type;
    std::unique_ptr<TransDetailTable> detail(tables->createDetailTable(group));
    EXPECT_TRUE(detail);
    auto row = detailOf(root, file, L"0", L"f.txt", 12);
    row->status = ATS_Waiting;
    EXPECT_EQ(0, detail->addNode(row));
    EXPECT_EQ(0, tables->getRootTable(ATT_Upload)->addNode(root));
    return file;
  }

  // Waits (moving the clock) for the future; a removal that never ends is a
  // deadlock whose threads cannot be joined, so the test binary ends here.
  template <class T>
  void awaitOrDie(std::future<T>& future, const char* what) {
    if (pumpUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 0,
                  std::chrono::seconds(90))) {
      return;
    }
    ADD_FAILURE() << what << " did not end: deadlock";
    std::fprintf(stderr, "%s did not end: deadlock\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }

  // Removes the context `key` while the gated work stands in it; the gate
  // opens once the hub no longer lists the context, and the removal ends.
  void removeWhileGated(const UserContextId& key) {
    auto removal = std::async(std::launch::async, [&] { return hub->removeUserContext(key); });
    ASSERT_TRUE(pumpUntil([&] { return hub->getUserContext(key.id) == nullptr; }));
    gate->gate.open();
    awaitOrDie(removal, "the removal");
    EXPECT_EQ(0, removal.get());
  }

  GateNetworkMgr* gate = nullptr;
};

// A teamspace context the hub made for a group is removed while the group's
// task runs in it: the hub deletes it only after the task has left the pool
// (the address sanitizer reports any later use), and the group then
// finishes in a teamspace context the hub makes again.
TEST_F(ContextRemovalTest, AContextIsDeletedOnlyAfterTheTasksRunningInItHaveLeft) {
  auto* taskMgr = new ObservingTaskMgr();
  UserContextTestAccess::setAsyncTaskMgr(*context, taskMgr);
  const int64_t teamspace = seed->addTeamspace("Apollo", userId);
  UserContextId key;
  key.id = teamspace;
  key.type = UserContext_Teamspace;
  UserContext* team = hub->getUserContext(key);
  ASSERT_NE(nullptr, team);
  const std::wstring file = queueFolderOfOne(L"team", teamspace, UserContext_Teamspace);

  gate->arm();
  startScheduler();
  int completionsAtRemoval = -1;
  HubWatcher last([&](UserContext* removed) {
    if (removed != team) return;
    std::lock_guard<std::mutex> lock(taskMgr->observer->mutex);
    completionsAtRemoval = taskMgr->observer->completions;
  });
  ASSERT_TRUE(pumpUntil([&] { return gate->entered.isOpen(); }));

  // Once the hub no longer lists the context the task may go on.
  ASSERT_NO_FATAL_FAILURE(removeWhileGated(key));
  EXPECT_EQ(1, completionsAtRemoval) << "the context went while its task still ran";

  // The row comes back and runs in a new context of the same teamspace.
  ASSERT_TRUE(pumpUntil([&] { return posted(NOTIFY_TRANS_COMPLETE, L"team"); }));
  EXPECT_EQ("content of f", seed->contentOf(seed->childNamed(teamspace, 0, "f.txt")));
}

// The same for the scanner: the hub removes a teamspace context while the
// scanner lists a folder of a download group in it; the context is deleted
// only after the listing.
TEST_F(ContextRemovalTest, AContextIsDeletedOnlyAfterTheScannersListingInItHasEnded) {
  const int64_t teamspace = seed->addTeamspace("Apollo", userId);
  const int64_t docs = seed->addFolder(teamspace, 0, "docs");
  seed->addFile(teamspace, docs, "a.txt", "abcd");
  UserContextId key;
  key.id = teamspace;
  key.type = UserContext_Teamspace;
  ASSERT_NE(nullptr, hub->getUserContext(key));
  auto root = rootOf(L"dl", ATT_Download, 0, std::to_wstring(docs), winOf("dl"), L"docs", 0);
  root->status = ATS_Waiting;
  root->statusEx = ROOT_STATUSEX_SCAN;
  root->userId = teamspace;
  root->userType = UserContext_Teamspace;
  {
    std::unique_ptr<TransDetailTable> detail(tables->createDetailTable(L"dl"));
    ASSERT_TRUE(detail);
    auto row = detailOf(root, std::to_wstring(docs), winOf("dl"), L"docs", 0, 0);
    row->status = ATS_Waiting;
    row->statusEx = DETAIL_STATUSEX_SCAN;
    ASSERT_EQ(0, detail->addNode(row));
  }
  ASSERT_EQ(0, tables->getRootTable(ATT_Download)->addNode(root));

  gate->arm();
  startScanner();
  ASSERT_TRUE(pumpUntil([&] { return gate->entered.isOpen(); }));
  ASSERT_NO_FATAL_FAILURE(removeWhileGated(key));
  // The listing was done in the context (notification 208 follows it).
  ASSERT_TRUE(pumpUntil([&] { return posted(NOTIFY_SCAN_DONE, L"dl"); }));
}

// The hub removes the engine's own context while the engine's schedule
// thread asks the hub for a teamspace context and a task runs: the ask is
// answered during the removal, and the removal, which stops the engine,
// ends.
TEST_F(ContextRemovalTest, RemovingTheEnginesContextWhileItsSchedulerAsksTheHubEnds) {
  UserContext* engine = hub->createUserContext(-2000);
  ASSERT_NE(nullptr, engine);
  engine->setContextId(userId + 5000);
  engine->setType(UserContext_OwnSpace);
  UserContextTestAccess::setNotifyMgr(*engine, new contexttest::RecordingNotifyMgr());
  engine->getConfigureMgr()->updateConfigure([](Configure& c) {
    c.maxAsyncTransThread = 4;
    c.maxAsyncTransTask = 4;
  });

  // Told of the removal before the engine is: holds the removal there.
  Latch removing;
  Latch resume;
  HubWatcher first([&](UserContext* removed) {
    if (removed != engine) return;
    removing.open();
    resume.wait();
  });
  auto* engineMgr = new EngineTaskMgr();
  UserContextTestAccess::setAsyncTaskMgr(*engine, engineMgr);
  engineMgr->scheduler.reset(new TransTaskScheduler(engine, tables.get()));
  engineMgr->scheduler->start();

  // A task of the own space runs.
  gate->arm();
  queueFile(L"own", ATT_Upload, writeLocal("own.txt", "own"), L"0", L"own.txt", 3);
  ASSERT_TRUE(pumpUntil([&] { return gate->entered.isOpen(); }));

  UserContextId key;
  key.id = engine->getContextId();
  auto removal = std::async(std::launch::async, [&] { return hub->removeUserContext(key); });
  ASSERT_TRUE(pumpUntil([&] { return removing.isOpen(); }));
  // A group of a teamspace the user is not a member of: the scheduler asks
  // the hub, which lists the user's teamspaces and makes no context.
  const std::wstring file = queueFolderOfOne(L"stranger", 987654, UserContext_Teamspace);
  const bool answered = pumpUntil([&] {
    auto row = detailRow(L"stranger", file);
    return row && row->status == ATS_Failed;
  });
  EXPECT_TRUE(answered) << "the scheduler's ask was not answered during the removal";
  resume.open();
  gate->gate.open();
  awaitOrDie(removal, "the removal of the engine's context");
  EXPECT_EQ(0, removal.get());
  if (answered) {
    EXPECT_EQ(RC_FAILED, detailRow(L"stranger", file)->errorCode);
  }
  EXPECT_EQ(nullptr, hub->getUserContext(key.id));
}

}  // namespace
