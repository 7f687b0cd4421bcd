// The program's console lines: printf-style text written to standard output.
#pragma once

void ConsolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
