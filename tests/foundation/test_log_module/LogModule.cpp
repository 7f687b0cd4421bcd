// A tiny shared library that links the foundation, standing in for one module
// of the system in the two-module log test: it exposes its own copy of the
// module log through three C functions.

#include "foundation/LogAssist.h"

#define LOG_MODULE_API extern "C" __attribute__((visibility("default")))

// Sets this module's log up; returns CLogAssist::InitFileLog's result.
LOG_MODULE_API int logModuleInit(const char* config, const char* logFile) {
  return CLogAssist::InitFileLog(config, logFile);
}

// Writes one EVENT record in this module's log.
LOG_MODULE_API void logModuleWrite(const char* text) {
  CLogAssist::WriteLog("LogModule::write", 1, "LogModule", LEVEL_EVENT, 0, "%s", text);
}

// Shuts this module's log down.
LOG_MODULE_API void logModuleShutdown() { CLogAssist::UnInitFileLog(); }
