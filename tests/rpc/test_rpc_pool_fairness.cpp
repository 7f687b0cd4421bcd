// Quick calls beside other clients' backlog, with the generated client of
// the UI service against its processor behind the pool server: calls of one
// method, and the calls of methods that ran long, keep to a share of the
// workers, so that a call of another, quick method finds a worker while
// they wait.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "idl/VDThriftService.h"
#include "tests/rpc/RpcTestSupport.h"
#include "transboost/VendrelTransThriftService.h"

using rpctest::Connected;

namespace poolfairness {

using Clock = std::chrono::steady_clock;

// ListFolder and GetTransferringList wait until the gate opens (or one of
// them is let through); every call is counted by name as it starts.
// getServiceFullPath answers at once, or after a while when asked to.
class GatedHandler : public VendrelTransThriftService {
 public:
  void ListFolder(std::string& out, const std::string& folder) override {
    held("ListFolder");
    out = folder;
  }
  void GetTransferringList(std::string& out) override {
    held("GetTransferringList");
    out = "[]";
  }
  void getServiceFullPath(std::string& out) override {
    count("getServiceFullPath");
    std::unique_lock<std::mutex> guard(lock_);
    if (slowFor_.count() != 0) {
      // Not a wait for work: the call must take that long, as one the load
      // of the machine held up.
      changed_.wait_until(guard, Clock::now() + slowFor_, [] { return false; });
      slowFor_ = std::chrono::milliseconds(0);
    }
    out = "/program";
  }

  // The next getServiceFullPath takes `time`.
  void slowOnce(std::chrono::milliseconds time) {
    std::lock_guard<std::mutex> guard(lock_);
    slowFor_ = time;
  }
  // Returns once the calls held at the gate have been running for `time`
  // (the server then counts them as long).
  void heldFor(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> guard(lock_);
    // Not a wait for work: the calls must have taken that long.
    changed_.wait_until(guard, lastStart_ + time, [] { return false; });
  }
  // Lets one call held at the gate through.
  void letOne() {
    std::lock_guard<std::mutex> guard(lock_);
    ++passes_;
    changed_.notify_all();
  }

  int started(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    return started_[name];
  }
  int running() {
    std::lock_guard<std::mutex> guard(lock_);
    return running_;
  }
  // Waits until `count` calls are held at the gate.
  bool waitRunning(int count) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(60), [&] { return running_ >= count; });
  }
  // Opens the gate once the calls held there have been running for `after`
  // (the server then counts their methods as long); `close` shuts it again
  // for the next calls, once those held have gone through.
  void open(std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
    std::unique_lock<std::mutex> guard(lock_);
    // Not a wait for work: the calls must have taken that long.
    changed_.wait_until(guard, lastStart_ + after, [] { return false; });
    open_ = true;
    changed_.notify_all();
  }
  bool close() {
    std::unique_lock<std::mutex> guard(lock_);
    const bool drained = changed_.wait_for(guard, std::chrono::seconds(60), [&] { return running_ == 0; });
    open_ = false;
    return drained;
  }

 private:
  void count(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    ++started_[name];
  }
  void held(const std::string& name) {
    std::unique_lock<std::mutex> guard(lock_);
    ++started_[name];
    ++running_;
    lastStart_ = Clock::now();
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_ || passes_ > 0; });
    if (!open_) --passes_;
    --running_;
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, int> started_;
  int running_ = 0;
  bool open_ = false;
  int passes_ = 0;  // held calls still to be let through
  std::chrono::milliseconds slowFor_{0};
  Clock::time_point lastStart_;
};

class PoolFairness : public ::testing::Test {
 protected:
  static constexpr size_t kWorkers = 4;  // a share of 3: one worker is kept for quick calls

  void SetUp() override {
    server_ = std::make_shared<RpcPoolServer>(std::make_shared<VDThriftServiceProcessor>(handler_), "127.0.0.1", 0,
                                              kWorkers, nullptr, "Test");
    thread_ = std::thread([this] { server_->serve(); });
    port_ = rpctest::listeningPort(*server_);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    handler_->open();
    server_->stop();
    thread_.join();
  }

  // Clients that send their call and do not read the reply (yet).
  std::vector<std::unique_ptr<Connected<VDThriftServiceClient>>> backlog(int count, bool list) {
    std::vector<std::unique_ptr<Connected<VDThriftServiceClient>>> clients;
    for (int i = 0; i < count; ++i) {
      clients.emplace_back(new Connected<VDThriftServiceClient>(port_));
      if (list) {
        (*clients.back())->send_ListFolder("C:\\big");
      } else {
        (*clients.back())->send_GetTransferringList();
      }
    }
    return clients;
  }

  // A quick call on a new connection, on a thread; true once answered
  // while the gate is still shut.
  bool quickCallAnsweredBehindTheGate() {
    std::string path;
    Connected<VDThriftServiceClient> good(port_);
    good.socket->setRecvTimeout(60000);
    good->getServiceFullPath(path);
    return path == "/program" && handler_->running() > 0;
  }

  // A getServiceFullPath that takes `time`.
  void slowCall(std::chrono::milliseconds time) {
    handler_->slowOnce(time);
    std::string path;
    Connected<VDThriftServiceClient> client(port_);
    client->getServiceFullPath(path);
    ASSERT_EQ(path, "/program");
  }

  vendrel::test::TestDrives drives_;
  std::shared_ptr<GatedHandler> handler_ = std::make_shared<GatedHandler>();
  std::shared_ptr<RpcPoolServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Twenty clients call ListFolder at once: three run, the rest wait, and a
// quick call of another client is answered before any of them ends. Once
// the gate opens, every one of them is answered in turn.
TEST_F(PoolFairness, OneMethodLeavesAWorkerToTheOthers) {
  auto clients = backlog(20, true);
  ASSERT_TRUE(handler_->waitRunning(3));
  EXPECT_TRUE(quickCallAnsweredBehindTheGate());
  EXPECT_EQ(handler_->started("ListFolder"), 3);
  EXPECT_EQ(handler_->started("getServiceFullPath"), 1);
  handler_->open();
  for (auto& client : clients) {
    std::string folder;
    (*client)->recv_ListFolder(folder);
    EXPECT_EQ(folder, "C:\\big");
  }
  EXPECT_EQ(handler_->started("ListFolder"), 20);
}

// Two methods that ran long before: together their calls take no more than
// the share either, so a quick call still finds a worker.
TEST_F(PoolFairness, MethodsThatRanLongShareTheWorkers) {
  {
    auto first = backlog(1, true);
    auto second = backlog(1, false);
    ASSERT_TRUE(handler_->waitRunning(2));
    // Long enough for one call to make the average of its method long.
    handler_->open(std::chrono::milliseconds(400));
    std::string out;
    (*first[0])->recv_ListFolder(out);
    (*second[0])->recv_GetTransferringList(out);
  }
  ASSERT_TRUE(handler_->close());
  auto lists = backlog(10, true);
  auto transfers = backlog(10, false);
  ASSERT_TRUE(handler_->waitRunning(3));
  EXPECT_TRUE(quickCallAnsweredBehindTheGate());
  EXPECT_EQ(handler_->running(), 3);
  EXPECT_EQ(handler_->started("ListFolder") + handler_->started("GetTransferringList"), 2 + 3);
  handler_->open();
  for (auto& client : lists) {
    std::string out;
    (*client)->recv_ListFolder(out);
  }
  for (auto& client : transfers) {
    std::string out;
    (*client)->recv_GetTransferringList(out);
  }
  EXPECT_EQ(handler_->started("ListFolder") + handler_->started("GetTransferringList"), 2 + 20);
}

// A quick method whose call the machine held up once (300 ms, as a loaded
// machine does now and then) stays quick: its next call is answered while
// ListFolder calls that ran long hold every worker of the long calls' share.
TEST_F(PoolFairness, AMethodHeldUpOnceStaysQuick) {
  for (int i = 0; i < 3; ++i) slowCall(std::chrono::milliseconds(0));
  slowCall(std::chrono::milliseconds(300));
  auto lists = backlog(6, true);
  ASSERT_TRUE(handler_->waitRunning(3));
  handler_->heldFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(quickCallAnsweredBehindTheGate());
  EXPECT_EQ(handler_->started("ListFolder"), 3);
  handler_->open();
  for (auto& client : lists) {
    std::string out;
    (*client)->recv_ListFolder(out);
  }
}

// A method that ran long (its one call took 300 ms) waits for a worker of
// the long calls' share, but not behind the ListFolder calls that came
// before it: the first worker that comes free runs it, while ListFolder
// calls still wait.
TEST_F(PoolFairness, AMethodWithNothingRunningGoesBeforeTheBacklog) {
  slowCall(std::chrono::milliseconds(300));
  auto lists = backlog(6, true);
  ASSERT_TRUE(handler_->waitRunning(3));
  handler_->heldFor(std::chrono::milliseconds(100));
  Connected<VDThriftServiceClient> good(port_);
  good.socket->setRecvTimeout(60000);
  good->send_getServiceFullPath();
  // A call of a third, quick method on another connection: answered only
  // after the socket thread has read what came before it, the call above
  // among it, which is then waiting.
  {
    std::string path;
    Connected<VDThriftServiceClient> other(port_);
    other->GetDacsPath(path);
  }
  handler_->letOne();
  std::string path;
  good->recv_getServiceFullPath(path);
  EXPECT_EQ(path, "/program");
  EXPECT_GE(handler_->running(), 2);
  handler_->open();
  for (auto& client : lists) {
    std::string out;
    (*client)->recv_ListFolder(out);
  }
}

}  // namespace poolfairness
