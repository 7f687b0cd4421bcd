// The program's crash handlers: every fatal condition (a fault signal, an
// abort, std::terminate with an uncaught exception or a pure virtual call, a
// failed operator new) writes a dump file "<tick>.dmp" into the program
// folder and ends the process with exit code 1. SIGTERM and SIGINT (Ctrl+C)
// are not among them: they stop the program in order.
#pragma once

#include <signal.h>

#include "platform/CrashDump.h"

using platform::EXCEPTION_POINTERS;

class CCrashHandler {
 public:
  virtual ~CCrashHandler();

  // Installs every handler; called once, on the main thread, before any
  // other thread of the service exists.
  static void InstallHandlers();

  // Writes the dump of `info` into the program folder; never reports a
  // failure.
  static void WriteMiniDump(EXCEPTION_POINTERS* info);

  // The exception information of the caller's state: a context record of
  // the control registers at the handler's return address and an exception
  // record of code 0 at that address. Kept in storage reserved for the one
  // dump (no allocation: a handler may run where allocating is unsafe).
  static EXCEPTION_POINTERS* CaptureContext();

 private:
  // A fault with the real exception record (SIGSEGV, SIGBUS, SIGILL).
  static void OnUnhandledException(int signal, siginfo_t* info, void* context);
  // std::terminate: an uncaught exception or a pure virtual call.
  static void OnFatalCall();
  // operator new could not allocate.
  static void OnNewFailure();
  // SIGABRT: the state at the handler is captured.
  static void OnTermSignal(int signal, siginfo_t* info, void* context);
  // SIGFPE, with the signal's own record.
  static void OnFaultSignal(int signal, siginfo_t* info, void* context);

  // Writes the dump of the signal's record and ends the process.
  [[noreturn]] static void dumpSignalAndExit(int signal, siginfo_t* info, void* context);
  // Writes the dump of the caller's state and ends the process.
  [[noreturn]] static void dumpCapturedAndExit(int signal);
};
