#pragma once
// The content check of files before an upload: the outside content-check
// library "CheckTool" loaded once from the program folder, the file types it
// never applies to, and its verdict. Every failure of the library answers
// "not sensitive": the check fails open, by design.
//
// The library's exports, all with the C calling convention:
//   void SetCheckEnv(const char* env, int flags)   - once after loading ("", 0)
//   const char* CheckFile(const wchar_t* path, int, int, const char*, const char*, int)
//       - the result text (owned by the library) or null; the file is
//         sensitive when it holds "<ResultType>4</ResultType>". The path is
//         the file's native path.
//   void ReleaseMemory(const char* result)         - gives a result back
#include <set>
#include <string>

#include "common/VDCommonExport.h"

class ConfigureMgr;
class UserContext;

class VDCOMMON_API KIAChecker {
 public:
  // Loads the library at once (see init) from the program folder of the
  // context's configuration.
  explicit KIAChecker(UserContext* context);
  // The same with the configuration manager of the context (not owned; it
  // outlives the checker; null: the program folder is this module's).
  explicit KIAChecker(ConfigureMgr* configure);
  // Unloads the library when one is held.
  virtual ~KIAChecker();
  KIAChecker(const KIAChecker&) = delete;
  KIAChecker& operator=(const KIAChecker&) = delete;

  // Loads the library from the program folder of the context's
  // configuration and calls its SetCheckEnv; fills the skipped extensions.
  // False (after a log line) when the library or SetCheckEnv is missing.
  bool init();

  // True when the library marks the file as sensitive; false when the check
  // is not ready, the extension is skipped (compared exactly, so "JPG" is
  // checked) or the library fails.
  bool isKIA(const std::wstring& path);

  // True when the library was loaded and initialised.
  bool isReady() const { return ready_; }

 private:
  ConfigureMgr* const configure_;
  bool ready_;
  void* library_;
  std::set<std::wstring> skippedExtensions_;
};
