#include "transboost/ConsolePrintf.h"

#include <cstdarg>
#include <cstdio>

void ConsolePrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  // Lines show at once, also when standard output is a pipe.
  std::fflush(stdout);
}
