#include "transboost/CrashHandler.h"

#include <exception>
#include <new>
#include <string>

#include "platform/Process.h"

namespace {

constexpr int kCrashExitCode = 1;

// The one dump's records: only the first thread that meets a fatal
// condition fills them (platform::enterCrashDump).
platform::EXCEPTION_RECORD g_record;
platform::CONTEXT g_context;
EXCEPTION_POINTERS g_pointers;

}  // namespace

CCrashHandler::~CCrashHandler() = default;

void CCrashHandler::InstallHandlers() {
  platform::prepareCrashDumps(platform::programFolderNative().c_str());
  // Faults that nothing handles reach the handler with their real record.
  platform::installCrashSignalHandler(SIGSEGV, &CCrashHandler::OnUnhandledException);
  platform::installCrashSignalHandler(SIGBUS, &CCrashHandler::OnUnhandledException);
  // A pure virtual call ends in std::terminate, like an uncaught exception.
  std::set_new_handler(&CCrashHandler::OnNewFailure);
  platform::installCrashSignalHandler(SIGABRT, &CCrashHandler::OnTermSignal);
  // SIGINT (Ctrl+C) is no crash here: like SIGTERM it stops the program in
  // order (see main).
  std::set_terminate(&CCrashHandler::OnFatalCall);
  platform::installCrashSignalHandler(SIGFPE, &CCrashHandler::OnFaultSignal);
  platform::installCrashSignalHandler(SIGILL, &CCrashHandler::OnUnhandledException);
}

void CCrashHandler::WriteMiniDump(EXCEPTION_POINTERS* info) {
  if (info == nullptr) return;
  platform::writeCrashDump(*info);
}

__attribute__((noinline)) EXCEPTION_POINTERS* CCrashHandler::CaptureContext() {
  void* returnAddress = __builtin_return_address(0);
  char* frame = static_cast<char*>(__builtin_frame_address(0));
  g_context = platform::CONTEXT();
  g_context.ContextFlags = platform::CONTEXT_CONTROL;
  g_context.instructionPointer = reinterpret_cast<uintptr_t>(returnAddress);
  // With frame pointers, the return address lies just above the saved frame
  // pointer, which is the caller's frame.
  g_context.stackPointer = reinterpret_cast<uintptr_t>(frame + sizeof(void*));
  g_context.framePointer = reinterpret_cast<uintptr_t>(*reinterpret_cast<void**>(frame));
  g_record = platform::EXCEPTION_RECORD();
  g_record.ExceptionAddress = returnAddress;
  g_pointers.ExceptionRecord = &g_record;
  g_pointers.ContextRecord = &g_context;
  return &g_pointers;
}

void CCrashHandler::dumpSignalAndExit(int signal, siginfo_t* info, void* context) {
  if (platform::enterCrashDump(kCrashExitCode)) {
    platform::exceptionFromSignal(signal, info, context, g_record, g_context);
    g_pointers.ExceptionRecord = &g_record;
    g_pointers.ContextRecord = &g_context;
    WriteMiniDump(&g_pointers);
  }
  platform::terminateCurrentProcess(kCrashExitCode);
}

void CCrashHandler::dumpCapturedAndExit(int signal) {
  if (platform::enterCrashDump(kCrashExitCode)) {
    EXCEPTION_POINTERS* info = CaptureContext();
    info->ExceptionRecord->signal = signal;
    WriteMiniDump(info);
  }
  platform::terminateCurrentProcess(kCrashExitCode);
}

void CCrashHandler::OnUnhandledException(int signal, siginfo_t* info, void* context) {
  dumpSignalAndExit(signal, info, context);
}

void CCrashHandler::OnFaultSignal(int signal, siginfo_t* info, void* context) {
  dumpSignalAndExit(signal, info, context);
}

void CCrashHandler::OnTermSignal(int signal, siginfo_t*, void*) { dumpCapturedAndExit(signal); }

void CCrashHandler::OnFatalCall() { dumpCapturedAndExit(0); }

void CCrashHandler::OnNewFailure() { dumpCapturedAndExit(0); }
