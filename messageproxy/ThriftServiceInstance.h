// The process-wide owner of the proxy's worker thread and running server.
// The service's start and stop run on the process's main thread; the worker
// thread builds and runs the server.
#pragma once

#include <thread>

#include "foundation/ThreadAnnotations.h"

class RpcPoolServer;

class ThriftServiceInstance {
 public:
  ThriftServiceInstance();
  // Stops a server still running and joins the worker.
  ~ThriftServiceInstance();
  ThriftServiceInstance(const ThriftServiceInstance&) = delete;
  ThriftServiceInstance& operator=(const ThriftServiceInstance&) = delete;

  // Starts the file log and the worker thread. Returns 0; -1 when the thread
  // cannot be created.
  int startService() EXCLUDES(lock_);

  // Stops the running server (or keeps a server that is still being built
  // from ever serving), joins the worker and shuts the file log down.
  // Returns 0, or -1 when the server's stop raised a Thrift exception.
  int stopService() EXCLUDES(lock_);

  // The worker: at most 5 attempts to build and run the server, one after
  // the other. Returns 0 after a server was stopped, -1 after 5 failures or
  // when a stop arrived before a server ran.
  int thriftServiceWorker() EXCLUDES(lock_);

 private:
  // Stops the server (or keeps one being built from serving) and joins the
  // worker; -1 when the server's stop raised a Thrift exception.
  int stopWorker() EXCLUDES(lock_);

  // Guards the running server and the stop request between the worker and
  // the stopping thread.
  locking::Mutex lock_;
  RpcPoolServer* server_ GUARDED_BY(lock_) = nullptr;  // not owned
  bool stopRequested_ GUARDED_BY(lock_) = false;
  std::thread worker_;
};
