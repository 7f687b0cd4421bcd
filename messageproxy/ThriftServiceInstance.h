// The process-wide owner of the proxy's worker thread and running server.
#pragma once

#include <mutex>

#include <boost/thread/thread.hpp>

class RpcPoolServer;

class ThriftServiceInstance {
 public:
  ThriftServiceInstance();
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
  // Guards the running server and the stop request between the worker and
  // the stopping thread.
  std::mutex lock_;
  RpcPoolServer* server_ = nullptr;  // not owned
  bool stopRequested_ = false;
  boost::thread worker_;
};
