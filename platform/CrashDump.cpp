// Crash dumps with async-signal-safe calls: the text is put together in
// buffers on the stack, and the file written with open(2) and write(2).
#include "platform/CrashDump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace platform {

namespace {

// Turns a fatal signal into a text dump in a prepared folder. prepareCrashDumps runs first, in
// normal context, and leaves the folder in g_folder and an alternate stack on the calling thread.
// A handler put in place by installCrashSignalHandler can then claim the dump with enterCrashDump,
// translate the signal with exceptionFromSignal, write with writeCrashDump and finish with
// terminateCurrentProcess. The claim in g_dumpingThread is never given back, so the thread that
// wins it has to end the process, or other threads that meet a fatal condition wait forever.
constexpr size_t kFolderCapacity = 4096;
constexpr size_t kAltStackSize = 256 * 1024;
constexpr int kMaxFrames = 128;

char g_folder[kFolderCapacity];
std::atomic<bool> g_folderSet{false};
// Kernel id of the thread that owns the dump; 0 means none, as no thread has that id.
std::atomic<long> g_dumpingThread{0};

long currentThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// A fixed buffer that text is appended to without allocating.
class Line {
 public:
  // Text that doesn't fit is cut off silently; one byte stays reserved so that the buffer is
  // always terminated and data() can go straight to open().
  void text(const char* s) {
    while (*s != '\0' && used_ + 1 < sizeof(buffer_)) buffer_[used_++] = *s++;
    buffer_[used_] = '\0';
  }
  void number(unsigned long long value) {
    char digits[24];
    int n = 0;
    // Digits come out lowest first and are copied back in reverse: 407 is stored as 7, 0, 4. The
    // do loop makes zero print as "0", and 24 places hold the 20 digits of the largest 64-bit
    // value.
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0 && used_ + 1 < sizeof(buffer_)) buffer_[used_++] = digits[--n];
    buffer_[used_] = '\0';
  }
  void signedNumber(long long value) {
    if (value < 0) {
      text("-");
      // Adding 1 before negating keeps the smallest long long from overflowing: -5 becomes -4,
      // then 4, then 5.
      number(static_cast<unsigned long long>(-(value + 1)) + 1);
    } else {
      number(static_cast<unsigned long long>(value));
    }
  }
  void hex(unsigned long long value) {
    text("0x");
    char digits[20];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (n > 0 && used_ + 1 < sizeof(buffer_)) buffer_[used_++] = digits[--n];
    buffer_[used_] = '\0';
  }
  const char* data() const { return buffer_; }
  size_t size() const { return used_; }
  void writeTo(int fd) const {
    size_t done = 0;
    while (done < used_) {
      ssize_t n = ::write(fd, buffer_ + done, used_ - done);
      // Partial writes continue from where they stopped; an error or a zero result drops the rest
      // of the text.
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  // The 64 extra bytes leave room for the slash, up to ten tick digits and ".dmp" after the
  // longest accepted folder.
  char buffer_[kFolderCapacity + 64] = {};
  size_t used_ = 0;
};

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "none";
  }
}

}  // namespace

bool prepareCrashDumps(const char* folderNative) {
  // At most 4095 bytes pass, which leaves room for the terminator.
  if (folderNative == nullptr || std::strlen(folderNative) >= kFolderCapacity) return false;
  std::strncpy(g_folder, folderNative, kFolderCapacity - 1);
  g_folder[kFolderCapacity - 1] = '\0';
  // Set only after the folder is fully copied, since writeCrashDump reads g_folder once it sees
  // this flag.
  g_folderSet.store(true);

  // backtrace() loads the unwinder on its first call: make that call now.
  void* frames[4];
  (void)::backtrace(frames, 4);

  // The stack that the handlers run on, so that a stack overflow can still
  // be reported. It is kept for the life of the process.
  void* stack = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return false;
  stack_t alt;
  std::memset(&alt, 0, sizeof(alt));
  alt.ss_sp = stack;
  alt.ss_size = kAltStackSize;
  alt.ss_flags = 0;
  // An alternate stack belongs to one thread only; handlers on a thread that hasn't set up its own
  // run on that thread's normal stack.
  if (::sigaltstack(&alt, nullptr) != 0) {
    ::munmap(stack, kAltStackSize);
    return false;
  }
  return true;
}

bool installCrashSignalHandler(int signal, CrashSignalHandler handler) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  // Other signals stay unblocked while the handler runs, so a different fatal signal raised inside
  // it can still reach its own handler, and there enterCrashDump.
  sigemptyset(&action.sa_mask);
  return ::sigaction(signal, &action, nullptr) == 0;
}

void exceptionFromSignal(int signal, const siginfo_t* info, const void* context, EXCEPTION_RECORD& record,
                         CONTEXT& processor) {
  record = EXCEPTION_RECORD();
  processor = CONTEXT();
  record.signal = signal;
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
      break;
    case SIGILL:
      record.ExceptionCode = EXCEPTION_ILLEGAL_INSTRUCTION;
      break;
    case SIGFPE:
      // Without signal information a SIGFPE counts as a floating-point fault.
      record.ExceptionCode = info != nullptr && (info->si_code == FPE_INTDIV || info->si_code == FPE_INTOVF)
                                 ? EXCEPTION_INT_DIVIDE_BY_ZERO
                                 : EXCEPTION_FLT_DIVIDE_BY_ZERO;
      break;
    default:
      break;
  }
  if (info != nullptr) {
    record.signalCode = info->si_code;
    record.faultAddress = info->si_addr;
  }
  processor.ContextFlags = CONTEXT_CONTROL;
#if defined(__x86_64__)
  if (context != nullptr) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    processor.instructionPointer = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    processor.stackPointer = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
    processor.framePointer = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
  }
#elif defined(__aarch64__)
  if (context != nullptr) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    processor.instructionPointer = static_cast<uintptr_t>(uc->uc_mcontext.pc);
    processor.stackPointer = static_cast<uintptr_t>(uc->uc_mcontext.sp);
    processor.framePointer = static_cast<uintptr_t>(uc->uc_mcontext.regs[29]);
  }
#else
  (void)context;
#endif
  // Falls back to the reported fault address when no instruction pointer is known, as with a null
  // context or on another architecture.
  record.ExceptionAddress =
      processor.instructionPointer != 0 ? reinterpret_cast<void*>(processor.instructionPointer) : record.faultAddress;
}

bool enterCrashDump(int exitCode) {
  const long self = currentThreadId();
  long expected = 0;
  // On failure, `expected` receives the id of the owning thread, which tells a crash within the
  // dump itself from one on another thread.
  if (g_dumpingThread.compare_exchange_strong(expected, self)) return true;
  if (expected == self) ::_exit(exitCode);
  // Another thread writes the dump and ends the process.
  for (;;) ::pause();
}

void writeCrashDump(const EXCEPTION_POINTERS& info) {
  if (!g_folderSet.load()) return;
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Truncation to 32 bits wraps the tick after about 49.7 days: 5,000,000 seconds give
  // 5,000,000,000 ms, and the file is named 705032704.dmp.
  const uint32_t tick =
      static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
  Line path;
  path.text(g_folder);
  if (path.size() == 0 || path.data()[path.size() - 1] != '/') path.text("/");
  path.number(tick);
  path.text(".dmp");
  // O_NOFOLLOW makes the open fail if the name is a symbolic link, and mode 0600 keeps the dump,
  // which reveals memory addresses, readable by its owner only.
  const int fd = ::open(path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;

  Line head;
  head.text("Vendrel crash dump\n");
  const EXCEPTION_RECORD* record = info.ExceptionRecord;
  const CONTEXT* processor = info.ContextRecord;
  // Either part of `info` may be null; its section is then left out.
  if (record != nullptr) {
    head.text("exception code: ");
    head.hex(record->ExceptionCode);
    head.text("\nexception address: ");
    head.hex(reinterpret_cast<uintptr_t>(record->ExceptionAddress));
    head.text("\nsignal: ");
    head.signedNumber(record->signal);
    head.text(" (");
    head.text(signalName(record->signal));
    head.text(")\nsignal code: ");
    head.signedNumber(record->signalCode);
    head.text("\nfault address: ");
    head.hex(reinterpret_cast<uintptr_t>(record->faultAddress));
    head.text("\n");
  }
  if (processor != nullptr) {
    head.text("context flags: ");
    head.hex(processor->ContextFlags);
    head.text("\ninstruction pointer: ");
    head.hex(processor->instructionPointer);
    head.text("\nstack pointer: ");
    head.hex(processor->stackPointer);
    head.text("\nframe pointer: ");
    head.hex(processor->framePointer);
    head.text("\n");
  }
  head.text("process: ");
  head.number(static_cast<unsigned long long>(::getpid()));
  head.text("\nthread: ");
  head.number(static_cast<unsigned long long>(currentThreadId()));
  head.text("\nbacktrace:\n");
  // Written before the stack is walked, so that a second fault during the backtrace still leaves
  // the record and registers in the file.
  head.writeTo(fd);

  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  // Writes straight to the descriptor, whereas backtrace_symbols would allocate its result, which
  // could deadlock if the crash happened inside malloc.
  if (count > 0) ::backtrace_symbols_fd(frames, count, fd);
  ::close(fd);
}

void terminateCurrentProcess(int exitCode) { ::_exit(exitCode); }

}  // namespace platform
