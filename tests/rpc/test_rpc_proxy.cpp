// The proxy host: libVDMessageProxy.so loaded the way the program loads it,
// startService and stopService around a real server on a private port.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include "idl/ThriftService.h"
#include "tests/rpc/RpcTestSupport.h"

using rpctest::Connected;
using vendrel::test::ScopedEnv;
using vendrel::test::TestDrives;

namespace {

class ProxyHostTest : public ::testing::Test {
 protected:
  ProxyHostTest() : port_(rpctest::freePort()), portEnv_("VENDREL_PROXY_PORT", std::to_string(port_)) {
    rpctest::copyProgramFiles(drives_.programDir());
    // Loaded once the drive table and home folder are the test's own.
    library_ =
        ::dlopen((std::string(VENDREL_TEST_PROGRAM_DIR) + "/libVDMessageProxy.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ != nullptr) {
      start_ = reinterpret_cast<int (*)()>(::dlsym(library_, "startService"));
      stop_ = reinterpret_cast<int (*)()>(::dlsym(library_, "stopService"));
    }
  }
  ~ProxyHostTest() override {
    // The library stays loaded, as in the program.
  }
  std::string log() {
    return vendrel::test::readFile(drives_.root('C') + "/.config/Vendrel/Log/VendrelMessageProxy.log");
  }
  size_t bindFailures() { return rpctest::occurrences(log(), "Could not bind"); }
  // Starts the service and waits until it serves on port_. When another
  // program took port_ after it was chosen, the service logs that it could
  // not bind it: the service is stopped and started again on a new port.
  bool startServing() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const size_t failedBefore = bindFailures();
      if (start_() != 0) return false;
      bool failed = false;
      if (!vendrel::test::waitUntil([&] {
            failed = bindFailures() > failedBefore;
            return failed || serving();
          })) {
        return false;
      }
      if (!failed) return true;
      stop_();
      port_ = rpctest::freePort();
      ::setenv("VENDREL_PROXY_PORT", std::to_string(port_).c_str(), 1);
    }
    return false;
  }
  // Whether this process listens on port_ (another program may hold it).
  bool listening() { return rpctest::listensOn(::getpid(), port_); }
  bool serving() {
    try {
      Connected<SevrinThriftService::ThriftServiceClient> client(port_);
      return client->getServiceStatus() == SevrinThriftService::Service_Status::Service_Status_Uninitial;
    } catch (const std::exception&) {
      return false;
    }
  }

  TestDrives drives_;
  int port_;
  ScopedEnv portEnv_;
  void* library_ = nullptr;
  int (*start_)() = nullptr;
  int (*stop_)() = nullptr;
};

TEST_F(ProxyHostTest, StartServesStopEndsStartServesAgain) {
  ASSERT_TRUE(start_ && stop_) << ::dlerror();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(startServing()) << "round " << round;
    // An idle client connected while the service stops is interrupted.
    Connected<SevrinThriftService::ThriftServiceClient> idle(port_);
    EXPECT_EQ(stop_(), 0);
    EXPECT_FALSE(listening());
    EXPECT_THROW(idle->getServiceStatus(), apache::thrift::TException);
  }
  EXPECT_NE(log().find("stop thrift server in."), std::string::npos) << log();
  EXPECT_NE(log().find("stop thrift server exit."), std::string::npos);
}

TEST_F(ProxyHostTest, StopWithoutStartAndRightAfterStart) {
  ASSERT_TRUE(start_ && stop_) << ::dlerror();
  EXPECT_EQ(stop_(), 0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(start_(), 0);
    EXPECT_EQ(stop_(), 0) << "round " << i;  // returns: the worker never serves for ever
  }
  EXPECT_FALSE(listening());
  ASSERT_TRUE(startServing());
  EXPECT_EQ(stop_(), 0);
}

TEST_F(ProxyHostTest, TakenPortGivesFiveFailedAttemptsAndStartStillAnswersZero) {
  ASSERT_TRUE(start_ && stop_) << ::dlerror();
  int blocker = rpctest::listenOnLoopback(0);
  ASSERT_GE(blocker, 0);
  port_ = rpctest::localPort(blocker);
  ::setenv("VENDREL_PROXY_PORT", std::to_string(port_).c_str(), 1);

  EXPECT_EQ(start_(), 0);
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return bindFailures() >= 5; })) << log();
  EXPECT_EQ(stop_(), 0);
  EXPECT_EQ(bindFailures(), 5u);
  EXPECT_NE(log().find("ThriftServiceInstance::thriftServiceWorker"), std::string::npos);
  ::close(blocker);

  // The next start serves again.
  ASSERT_TRUE(startServing());
  EXPECT_EQ(stop_(), 0);
}

}  // namespace
