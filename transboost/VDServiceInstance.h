// The process-wide owner of the VDThriftService server and its thread. The
// main thread starts and stops it; the server thread builds the server and
// serves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/ThreadAnnotations.h"

class RpcPoolServer;

class VDServiceInstance {
 public:
  // The instance, created on the first call (with the UI-language object
  // when none exists). Called on the main thread only.
  static VDServiceInstance* getInstance();
  // Deletes the instance and clears the singleton pointer.
  static void releaseInstance();

  // Installs the crash handlers, starts the server thread and creates the
  // error-message table. Returns without waiting for the server. When the
  // server cannot be built or bound, the server thread records why (see
  // serverFailure) and then calls `onServerFailed` (it must be safe to call
  // from that thread).
  void Start(std::function<void()> onServerFailed = {});

  // Why the server could not be built or bound (the Thrift exception's
  // text); empty while it serves or has not failed.
  std::string serverFailure() EXCLUDES(lock_);

  // Ends the server and waits for the server thread. A server that is still
  // being built when the stop comes never serves.
  void Stop() EXCLUDES(lock_);

  // Body of the server thread: builds the handler, the processor and the
  // server on 127.0.0.1:21000 (VENDREL_UI_PORT when set) with 10 workers,
  // then serves until Stop.
  void WorkThread() EXCLUDES(lock_);

  // Stops the server and joins its thread when Stop was not called, then
  // deletes the UI-language object and releases the server (and with it
  // the handler).
  ~VDServiceInstance();

 private:
  VDServiceInstance() = default;

  std::shared_ptr<RpcPoolServer> server_ GUARDED_BY(lock_);
  std::thread serverThread_;
  // Guards the server and the stop request between the two threads.
  locking::Mutex lock_;
  bool stopRequested_ GUARDED_BY(lock_) = false;
  std::string serverFailure_ GUARDED_BY(lock_);
  // Set by Start, called by the server thread only.
  std::function<void()> onServerFailed_;

  static VDServiceInstance* instance_;
};
