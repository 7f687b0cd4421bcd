// The process-wide owner of the VDThriftService server and its thread.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

class RpcPoolServer;

class VDServiceInstance {
 public:
  // The instance, created on the first call (with the UI-language object
  // when none exists). Called on the main thread only.
  static VDServiceInstance* getInstance();
  // Deletes the instance and clears the singleton pointer.
  static void releaseInstance();

  // Installs the crash handlers, starts the server thread and creates the
  // error-message table. Returns without waiting for the server.
  void Start();

  // Ends the server and waits for the server thread. A server that is still
  // being built when the stop comes never serves.
  void Stop();

  // Body of the server thread: builds the handler, the processor and the
  // server on 127.0.0.1:21000 (VENDREL_UI_PORT when set) with 10 workers,
  // then serves until Stop.
  void WorkThread();

  // Stops the server and joins its thread when Stop was not called, then
  // deletes the UI-language object and releases the server (and with it
  // the handler).
  ~VDServiceInstance();

 private:
  VDServiceInstance() = default;

  std::shared_ptr<RpcPoolServer> server_;
  std::thread serverThread_;
  // Guards the server and the stop request between the two threads.
  std::mutex lock_;
  bool stopRequested_ = false;

  static VDServiceInstance* instance_;
};
