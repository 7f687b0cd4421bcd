/*
 * Runs the Thrift server on a worker thread and lets another thread end it. The worker builds
 * handler, processor and server, publishes the server's raw pointer under lock_ and then blocks in
 * serve() without the lock. The stopping side sets its request and stops a published server under
 * the same lock, so either the worker sees the flag before publishing or the stopper finds the
 * pointer.
 */
#include "messageproxy/ThriftServiceInstance.h"

#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include <thrift/Thrift.h>

#include "foundation/LogAssist.h"
#include "idl/RpcEndpoints.h"
#include "idl/ThriftService.h"
#include "messageproxy/ThriftServiceImpl.h"
#include "rpchelpers/RpcPoolServer.h"

using apache::thrift::TException;

namespace {

const char* const kLogCategory = "MessageProxy";
constexpr int kMaxAttempts = 5;
constexpr size_t kWorkerCount = 20;

}  // namespace

ThriftServiceInstance::ThriftServiceInstance() = default;

// The join matters even if no server ran: destroying a std::thread that is still joinable ends the
// process.
ThriftServiceInstance::~ThriftServiceInstance() { stopWorker(); }

int ThriftServiceInstance::startService() {
  // Log folder, its "log4cpp.conf" and the file log; failures are ignored
  // (the proxy then serves without a file log).
  InitModuleLog(L"VendrelMessageProxy.log");
  {
    locking::MutexLock guard(lock_);
    // Cleared before the thread exists, so the request of an earlier stop cannot end the new
    // worker.
    stopRequested_ = false;
  }
  try {
    worker_ = std::thread(&ThriftServiceInstance::thriftServiceWorker, this);
  } catch (const std::system_error& e) {
    VD_LOG_AS("ThriftServiceInstance::startService", LEVEL_ERROR, -1, "%s", e.what());
    return -1;
  }
  return 0;
}

int ThriftServiceInstance::thriftServiceWorker() {
  std::string lastFailure;
  // Only a TException leads to another attempt; the other outcomes handled here return from inside
  // the loop.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    {
      locking::MutexLock guard(lock_);
      if (stopRequested_) return -1;
    }
    try {
      std::shared_ptr<ThriftServiceImpl> handler = std::make_shared<ThriftServiceImpl>();
      std::shared_ptr<SevrinThriftService::ThriftServiceProcessor> processor =
          std::make_shared<SevrinThriftService::ThriftServiceProcessor>(handler);
      std::shared_ptr<RpcPoolServer> server =
          makeRpcPoolServer(processor, rpc::sevrinThriftServicePort(), kWorkerCount, kLogCategory);
      {
        // A stop that came while the server was built ends the worker here;
        // one that comes after this point reaches the published server.
        locking::MutexLock guard(lock_);
        if (stopRequested_) return -1;
        server_ = server.get();
      }
      try {
        server->serve();
      } catch (...) {
        // The server dies as this block unwinds, so the pointer must be cleared first; otherwise
        // stopWorker could call stop() on a destroyed object.
        locking::MutexLock guard(lock_);
        server_ = nullptr;
        throw;
      }
      {
        // Taking the lock also waits for a stop() call still in progress before the server is
        // released.
        locking::MutexLock guard(lock_);
        server_ = nullptr;
      }
      return 0;
    } catch (const TException& e) {
      VD_LOG_AS("ThriftServiceInstance::thriftServiceWorker", LEVEL_ERROR, -1,
                "the integration service cannot listen on %s:%d (attempt %d of %d): %s", rpc::kRpcHost,
                rpc::sevrinThriftServicePort(), attempt + 1, kMaxAttempts, e.what());
      lastFailure = e.what();
    } catch (const std::exception& e) {
      VD_LOG_AS("ThriftServiceInstance::thriftServiceWorker", LEVEL_ERROR, -1, "%s", e.what());
      return -1;
    }
  }
  // The service runs on without the integration clients: say so where a
  // service manager shows the program's status, not only in the log.
  std::fprintf(stderr,
               "VendrelTransBoost: the integration service cannot listen on %s:%d (%s); the shell and office "
               "integration stays off until the program that holds the port ends and the user logs in again\n",
               rpc::kRpcHost, rpc::sevrinThriftServicePort(), lastFailure.c_str());
  std::fflush(stderr);
  return -1;
}

int ThriftServiceInstance::stopService() {
  // The worker is joined before the file log closes, so its last records still reach the log.
  const int result = stopWorker();
  CLogAssist::UnInitFileLog();
  return result;
}

int ThriftServiceInstance::stopWorker() {
  int result = 0;
  {
    locking::MutexLock guard(lock_);
    stopRequested_ = true;
    if (server_ != nullptr) {
      VD_LOG_AS("ThriftServiceInstance::stopService", LEVEL_EVENT, 0, "stop thrift server in.");
      try {
        server_->stop();
        VD_LOG_AS("ThriftServiceInstance::stopService", LEVEL_EVENT, 0, "stop thrift server exit.");
      } catch (const TException& e) {
        VD_LOG_AS("ThriftServiceInstance::stopService", LEVEL_ERROR, -1, "%s", e.what());
        result = -1;
      }
    }
  }
  // Joined after the lock is released, because the worker takes lock_ on its way out of serve();
  // joining inside the block above would deadlock.
  if (worker_.joinable()) worker_.join();
  return result;
}
