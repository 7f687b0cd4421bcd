/*
 * Runs the Thrift server on a thread of its own and lets the main thread end it at any moment,
 * even while the server is still being built. The two threads meet in server_ and stopRequested_,
 * both under lock_, so a stop either finds the server or leaves a request that the server thread
 * sees. A Thrift exception on the server thread is kept as text and then reported through the
 * callback.
 */
#include "transboost/VDServiceInstance.h"

#include <thrift/Thrift.h>

#include "foundation/LogAssist.h"
#include "idl/RpcEndpoints.h"
#include "idl/VDThriftService.h"
#include "transboost/CrashHandler.h"
#include "transboost/ErrorConfMgr.h"
#include "transboost/VendrelTransThriftService.h"
#include "rpchelpers/LanguageConf.h"
#include "rpchelpers/RpcPoolServer.h"

using apache::thrift::TException;

namespace {

const char* const kLogCategory = "VendrelThransService";
constexpr size_t kWorkerCount = 10;

}  // namespace

VDServiceInstance* VDServiceInstance::instance_ = nullptr;

VDServiceInstance* VDServiceInstance::getInstance() {
  if (instance_ == nullptr) {
    instance_ = new VDServiceInstance();
    createLanguageConf();
  }
  return instance_;
}

void VDServiceInstance::releaseInstance() {
  delete instance_;
  instance_ = nullptr;
}

void VDServiceInstance::Start(std::function<void()> onServerFailed) {
  onServerFailed_ = std::move(onServerFailed);
  CCrashHandler crashHandler;
  crashHandler.InstallHandlers();
  serverThread_ = std::thread(&VDServiceInstance::WorkThread, this);
  ErrorConfMgrImpl::getInstance();
}

void VDServiceInstance::WorkThread() {
  try {
    std::shared_ptr<VendrelTransThriftService> handler = std::make_shared<VendrelTransThriftService>();
    std::shared_ptr<VDThriftServiceProcessor> processor = std::make_shared<VDThriftServiceProcessor>(handler);
    // Set before the server exists, so that the very first call already passes the guard.
    processor->setEventHandler(handler->callGuard());
    std::shared_ptr<RpcPoolServer> server =
        makeRpcPoolServer(processor, rpc::vdThriftServicePort(), kWorkerCount, kLogCategory);
    {
      locking::MutexLock guard(lock_);
      server_ = server;
      // A stop that came while the server was built: the server keeps it
      // and serve() returns at once.
      if (stopRequested_) server->stop();
    }
    // Runs without lock_, because it blocks until the stop and Stop needs that lock to reach the
    // server.
    server->serve();
  } catch (const TException& e) {
    VD_LOG_AS("VDServiceInstance::WorkThread", LEVEL_ERROR, -1, "%s", e.what());
    VD_LOG_AS("VDServiceInstance::WorkThread", LEVEL_ERROR, -1, "the UI service cannot listen on %s:%d",
              rpc::kRpcHost, rpc::vdThriftServicePort());
    {
      locking::MutexLock guard(lock_);
      serverFailure_ = e.what();
      // An empty text means no failure to readers of serverFailure().
      if (serverFailure_.empty()) serverFailure_ = "unknown failure";
    }
    // Called after the lock is released, so the callback may read serverFailure(). It must not
    // call Stop, which would join the thread it runs on.
    if (onServerFailed_) onServerFailed_();
  }
}

std::string VDServiceInstance::serverFailure() {
  locking::MutexLock guard(lock_);
  return serverFailure_;
}

void VDServiceInstance::Stop() {
  {
    locking::MutexLock guard(lock_);
    stopRequested_ = true;
    if (server_) {
      try {
        server_->stop();
      } catch (const TException&) {
        // ignored: the thread is waited for below
      }
    }
  }
  // Joined outside the lock, since the server thread may still need it to publish the server or
  // its failure.
  if (serverThread_.joinable()) serverThread_.join();
}

VDServiceInstance::~VDServiceInstance() {
  if (serverThread_.joinable()) Stop();
  deleteLanguageConf();
  server_.reset();
}
