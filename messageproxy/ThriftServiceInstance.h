// The process-wide owner of the proxy's worker thread and running server.
#pragma once

#include <mutex>
#include <thread>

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
  int startService();

  // Stops the running server (or keeps a server that is still being built
  // from ever serving), joins the worker and shuts the file log down.
  // Returns 0, or -1 when the server's stop raised a Thrift exception.
  int stopService();

  // The worker: at most 5 attempts to build and run the server, one after
  // the other. Returns 0 after a server was stopped, -1 after 5 failures or
  // when a stop arrived before a server ran.
  int thriftServiceWorker();

 private:
  // Stops the server (or keeps one being built from serving) and joins the
  // worker; -1 when the server's stop raised a Thrift exception.
  int stopWorker();

  // Guards the running server and the stop request between the worker and
  // the stopping thread.
  std::mutex lock_;
  RpcPoolServer* server_ = nullptr;  // not owned
  bool stopRequested_ = false;
  std::thread worker_;
};
