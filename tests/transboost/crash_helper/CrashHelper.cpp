// Installs the program's crash handlers and then meets the fatal condition
// named by its argument: segv, fpe, ill, abort, terminate, pure_virtual or
// bad_alloc. The handlers write the dump into the program folder
// (VENDREL_PROGRAM_DIR) and end the process with exit code 1.
#include <fenv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "transboost/CrashHandler.h"

namespace {

struct Base {
  Base() { callEarly(); }
  virtual ~Base() = default;
  // Calls the pure function while only Base is constructed.
  void callEarly() { run(); }
  virtual void run() = 0;
};

struct Derived : Base {
  void run() override {}
};

volatile int* volatile g_nowhere = reinterpret_cast<int*>(16);
volatile double g_zero = 0.0;
volatile size_t g_huge = static_cast<size_t>(-1) / 4;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: crash_helper segv|fpe|ill|abort|terminate|pure_virtual|bad_alloc\n");
    return 2;
  }
  CCrashHandler::InstallHandlers();
  const char* mode = argv[1];
  if (std::strcmp(mode, "segv") == 0) {
    *g_nowhere = 1;
  } else if (std::strcmp(mode, "fpe") == 0) {
    feenableexcept(FE_DIVBYZERO);
    volatile double result = 1.0 / g_zero;
    (void)result;
  } else if (std::strcmp(mode, "ill") == 0) {
    __builtin_trap();
  } else if (std::strcmp(mode, "abort") == 0) {
    std::abort();
  } else if (std::strcmp(mode, "terminate") == 0) {
    throw std::runtime_error("nobody catches this");
  } else if (std::strcmp(mode, "pure_virtual") == 0) {
    Derived d;
  } else if (std::strcmp(mode, "bad_alloc") == 0) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' operator new reports a failure itself and never calls
    // the new-handler: call the installed one as operator new would.
    std::new_handler handler = std::get_new_handler();
    if (handler != nullptr) handler();
#else
    void* p = ::operator new(g_huge);
    std::printf("%p\n", p);
#endif
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
  }
  std::fprintf(stderr, "survived %s\n", mode);
  return 3;
}
