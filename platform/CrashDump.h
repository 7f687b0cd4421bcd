// Crash dumps: fatal-signal handlers on an alternate stack, and a dump file
// written with async-signal-safe calls only (open, write, close, backtrace
// primed beforehand), then the end of the process.
#pragma once

#include <signal.h>

#include <cstdint>

#include "platform/WinTypes.h"

namespace platform {

// Exception codes of the exception record, with the values the system has
// always written into its dumps.
constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du;
constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008Eu;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u;
constexpr DWORD CONTEXT_CONTROL = 0x10001u;

// The exception record: the code (0 for a condition captured in a handler),
// the address of the faulting instruction or of the handler's caller, and,
// for a signal, its number, its si_code and the address it reports.
struct EXCEPTION_RECORD {
  DWORD ExceptionCode = 0;
  void* ExceptionAddress = nullptr;
  int signal = 0;
  int signalCode = 0;
  void* faultAddress = nullptr;
};

// The processor state the record was taken at (the control registers).
struct CONTEXT {
  DWORD ContextFlags = 0;
  uintptr_t instructionPointer = 0;
  uintptr_t stackPointer = 0;
  uintptr_t framePointer = 0;
};

struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord = nullptr;
  CONTEXT* ContextRecord = nullptr;
};

// A handler of a fatal signal, with the signal's information and the
// interrupted context (ucontext_t).
typedef void (*CrashSignalHandler)(int signal, siginfo_t* info, void* context);

// Prepares the calling thread and the process for crash dumps: an alternate
// signal stack for this thread, the dump folder (native, kept in a fixed
// buffer; too long a path means no dumps) and the backtrace machinery loaded
// now, so that a handler never loads it. Returns false when the folder does
// not fit or the stack cannot be set up.
bool prepareCrashDumps(const char* folderNative);

// Installs `handler` for `signal` on the alternate stack, with the signal's
// information, resetting to the default action once it runs.
bool installCrashSignalHandler(int signal, CrashSignalHandler handler);

// Fills a record and a context from a signal's information and interrupted
// context: the exception code that stands for the signal, the faulting
// instruction and the control registers.
void exceptionFromSignal(int signal, const siginfo_t* info, const void* context, EXCEPTION_RECORD& record,
                         CONTEXT& processor);

// Lets the first thread that meets a fatal condition write the dump: true
// for it. A second fatal condition on that same thread ends the process at
// once with `exitCode`; any other thread waits here until the first has
// ended the process.
bool enterCrashDump(int exitCode);

// Writes "<tick>.dmp" (the monotonic millisecond tick as an unsigned 32-bit
// decimal) into the prepared folder, replacing a file of that name: the
// exception record, the context, the process and thread ids and a
// backtrace. Async-signal-safe; a failure only means no dump.
void writeCrashDump(const EXCEPTION_POINTERS& info);

// Ends the process at once with `exitCode`, without running exit handlers
// (TerminateProcess on the current process).
[[noreturn]] void terminateCurrentProcess(int exitCode);

}  // namespace platform
