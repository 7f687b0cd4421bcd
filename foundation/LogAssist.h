// The logging facility of a module: CLogAssist sets up the module's log from
// a copy of "log4cpp.conf", writes start and shutdown banners and turns every
// log call into records with a fixed head. Each module that links the
// foundation has its own state, lock, log4cpp category and file appender, so
// starting or stopping one module's log never touches another's.
#pragma once

#include <string>

// Levels of a record (log4cpp priority numbers).
enum LogLevel {
  LEVEL_EMERG = 0,
  LEVEL_ERROR = 300,
  LEVEL_WARNING = 400,
  LEVEL_EVENT = 500,
  LEVEL_TRACE = 700,
};

class CLogAssist {
 public:
  // Sets the module's log up from a copy of `configPath` whose file appender
  // "file" writes to `logFilePath` (both narrow text, Windows or native
  // form). Returns 0 on success and when already set up, -1 on failure (the
  // reason printed to standard output).
  static int InitFileLog(const std::string& configPath, const std::string& logFilePath);

  // Writes the shutdown banner, closes the module's appenders and returns the
  // module to its state at load; nothing when the module is not set up.
  static void UnInitFileLog();

  // Writes one record per non-empty line of the formatted message, each with
  // the head "[category] [level] [function,line]: (thread) "; the first also
  // carries "[code]" at its end. Records above the threshold are dropped.
  static void WriteLog(const std::string& function, int line, const std::string& category, int level, int code,
                       const char* format, ...) __attribute__((format(printf, 6, 7)));

  // Returns the name of a level: "EMERG", "ERROR", "WARNING", "EVENT",
  // "TRACE", or "UNKNOWN".
  static std::string GetLevelName(int level);

  // Returns the local time as "[YYYY/MM/DD hh:mm:ss] ".
  static std::string GetTimeString();

  // Writes `configPath` + ".tmp": the configuration with every line that
  // contains "appender.file.fileName=" replaced by that text followed by
  // `logFilePath`. Returns true when the copy was written without error.
  static bool RewriteConfig(const std::string& configPath, const std::string& logFilePath);

  CLogAssist& operator=(const CLogAssist&) { return *this; }

 private:
  CLogAssist();
  ~CLogAssist();
};

// Sets up the module's log the way every owner of a module log does: the log
// folder (roaming application data + "\Vendrel\Log\") is created, the
// program folder's "log4cpp.conf" is copied there when missing, and
// CLogAssist::InitFileLog is called with that configuration and the log file
// `logFileName` in the folder. Returns InitFileLog's result.
int InitModuleLog(const std::wstring& logFileName);

// The qualified name of a function ("UserInfoMgrImpl::authen") from the
// compiler's pretty name ("int UserInfoMgrImpl::authen(const string&)"):
// the return type and the parameter list are cut off.
std::string qualifiedFunctionName(const char* prettyFunction);

// Every log record of a module goes through these macros. VD_LOG names the
// calling function itself; VD_LOG_AS takes the function name to write. Both
// use the category `kLogCategory` in scope at the call (each source file, or
// class, names its category once) and a LogLevel.
#define VD_LOG_AS(function, level, code, ...) \
  CLogAssist::WriteLog((function), __LINE__, kLogCategory, (level), (code), __VA_ARGS__)
#define VD_LOG(level, code, ...) VD_LOG_AS(qualifiedFunctionName(__PRETTY_FUNCTION__), level, code, __VA_ARGS__)
