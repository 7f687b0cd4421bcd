#include "foundation/LogAssist.h"

#include <log4cpp/Appender.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/FileAppender.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "foundation/ServiceFolders.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/Utility.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/OwnerOnlyFile.h"
#include "platform/Path.h"
#include "platform/Process.h"

namespace {

// State of this module's log. The foundation is linked statically into each
// module with hidden symbols, so every module has its own copy.
// Any thread of the module logs through it; set-up and shut-down run on
// the module's start and stop.
struct ModuleLog {
  locking::Mutex lock;
  bool initialised GUARDED_BY(lock) = false;
  int outputFlags GUARDED_BY(lock) = 0;
  std::atomic<int> threshold{-1};  // read without the lock, to skip a record early
  log4cpp::Category* category GUARDED_BY(lock) = nullptr;
};

// Constant-initialised and trivially destroyed, so it is usable from the
// constructors and destructors of other static objects.
ModuleLog g_moduleLog;

ModuleLog& moduleLog() { return g_moduleLog; }

// Returns this module's log4cpp category name, unique in the process: it is
// derived from the address of a variable that each module has its own copy of.
const std::string& moduleTag() {
  static const std::string tag = [] {
    static const char anchor = 0;
    char text[40];
    std::snprintf(text, sizeof(text), "VendrelModule%zx", reinterpret_cast<size_t>(&anchor));
    return std::string(text);
  }();
  return tag;
}

// Maps a path given to the log set-up (Windows form, or native when it
// starts with "/") to its native form; an unmappable path is kept as given.
std::string nativeOf(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::string native;
  if (platform::toNativePath(Utility::ansiToWide(path), native)) return native;
  return path;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Rewrites the configuration at `tmpPath` in place for this module: the root
// category becomes the module's own category (not additive, so nothing
// reaches the shared root), every appender gets the module's prefix, and the
// root keeps its priority and has no appenders. Other categories are left
// out: this module logs through its own category only. Adds the qualified
// appender names to `appenderNames`. Throws on I/O errors.
void qualifyForModule(const std::string& tmpPath, std::vector<std::string>& appenderNames) {
  std::ifstream in(tmpPath.c_str());
  if (!in) throw std::runtime_error("cannot read " + tmpPath);
  const std::string& tag = moduleTag();
  const std::string prefix = tag + "_";
  std::vector<std::string> out;
  bool hasRoot = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string body = trimmed(line);
    size_t eq = body.find('=');
    if (body.empty() || body[0] == '#' || eq == std::string::npos) {
      out.push_back(line);
      continue;
    }
    std::string key = trimmed(body.substr(0, eq));
    std::string value = body.substr(eq + 1);
    if (key.compare(0, 8, "log4cpp.") == 0)
      key.erase(0, 8);
    else if (key.compare(0, 6, "log4j.") == 0)
      key.erase(0, 6);
    if (key == "rootCategory") {
      hasRoot = true;
      std::string entry = "category." + tag + "=";
      size_t start = 0;
      bool first = true;
      while (true) {
        size_t comma = value.find(',', start);
        std::string token =
            trimmed(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (first)
          entry += token;
        else if (!token.empty())
          entry += ", " + prefix + token;
        first = false;
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      out.push_back(entry);
      out.push_back("additivity." + tag + "=false");
    } else if (key.compare(0, 9, "appender.") == 0) {
      if (key.find('.', 9) == std::string::npos) appenderNames.push_back(prefix + key.substr(9));
      out.push_back("appender." + prefix + key.substr(9) + "=" + value);
    } else if (key.compare(0, 9, "category.") == 0 || key.compare(0, 11, "additivity.") == 0) {
      continue;
    } else {
      out.push_back(line);
    }
  }
  in.close();
  if (hasRoot) {
    log4cpp::Category& root = log4cpp::Category::getRoot();
    out.insert(out.begin(), "rootCategory=" + log4cpp::Priority::getPriorityName(root.getPriority()));
  }
  std::ofstream rewritten(tmpPath.c_str(), std::ios::out | std::ios::trunc);
  for (const std::string& l : out) rewritten << l << "\n";
  rewritten.flush();
  if (!rewritten) throw std::runtime_error("cannot write " + tmpPath);
}

// Deletes the appenders named in `names` that the configurator created, and
// closes their files: those not attached to this module's category (an
// unused appender), or with `all` every one of them, detached first (after
// a failed configuration).
void releaseAppenders(const std::vector<std::string>& names, log4cpp::Category* category, bool all) {
  for (const std::string& name : names) {
    log4cpp::Appender* appender = log4cpp::Appender::getAppender(name);
    if (appender == nullptr) continue;
    bool attached = category != nullptr && category->getAppender(name) == appender;
    if (attached && !all) continue;
    if (attached) {
      if (category->ownsAppender(appender)) {
        category->removeAppender(appender);  // deletes it
        continue;
      }
      category->removeAppender(appender);
    }
    delete appender;
  }
}

// Holds the exclusive lock of "<configuration>.lock" for one set-up: the
// modules of a process, and other processes, share the log folder's
// configuration and its temporary copy, so their set-ups take turns. Without
// the lock file (a read-only folder) the set-up goes ahead unguarded.
class SetUpLock {
 public:
  explicit SetUpLock(const std::string& nativeConfig) {
    if (m_file.open(nativeConfig + ".lock", platform::kFileRead | platform::kFileWrite | platform::kFileCreate, 0600))
      m_file.lock(platform::FileLockKind::kExclusive, true);
  }
  SetUpLock(const SetUpLock&) = delete;
  SetUpLock& operator=(const SetUpLock&) = delete;

 private:
  platform::File m_file;  // closing it releases the lock
};

// Builds one of the framed banners; `title` is the third line.
std::string banner(const char* title, bool finalBreak) {
  const std::string hashes(62, '#');
  const std::string blankLine = "#" + std::string(61, ' ');
  std::string text;
  text += hashes + "\n";
  text += blankLine + "\n";
  text += std::string(title) + "\n";
  text += "#" + std::string(20, ' ') + CLogAssist::GetTimeString() + std::string(18, ' ') + "\n";
  text +=
      "#                    [level: " + CLogAssist::GetLevelName(moduleLog().threshold.load()) + "       ]       \n";
  text += blankLine + "\n";
  text += hashes;
  if (finalBreak) text += "\n";
  return text;
}

}  // namespace

CLogAssist::CLogAssist() {}

CLogAssist::~CLogAssist() {}

std::string CLogAssist::GetLevelName(int level) {
  switch (level) {
    case LEVEL_EMERG:
      return "EMERG";
    case LEVEL_ERROR:
      return "ERROR";
    case LEVEL_WARNING:
      return "WARNING";
    case LEVEL_EVENT:
      return "EVENT";
    case LEVEL_TRACE:
      return "TRACE";
    default:
      return "UNKNOWN";
  }
}

std::string CLogAssist::GetTimeString() {
  platform::SystemTime t = platform::getLocalTime();
  char text[64];
  std::snprintf(text, sizeof(text), "[%d/%02d/%02d %02d:%02d:%02d] ", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

bool CLogAssist::RewriteConfig(const std::string& configPath, const std::string& logFilePath) {
  const std::string source = nativeOf(configPath);
  std::ifstream in(source.c_str());
  if (!in) {
    std::printf("can not open configure file of %s.\n", configPath.c_str());
    std::fflush(stdout);
    return false;
  }
  static const char kFileName[] = "appender.file.fileName=";
  const std::string target = nativeOf(logFilePath);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(kFileName) != std::string::npos) line = kFileName + target;
    lines.push_back(line);
  }
  in.close();
  std::ofstream out((source + ".tmp").c_str(), std::ios::out | std::ios::trunc);
  for (const std::string& l : lines) {
    if (!(out << l << "\n")) break;
  }
  out.flush();
  return !out.fail();
}

// Reports a failed set-up of the log and leaves it off.
static int failInit(ModuleLog& state, const std::string& configPath) REQUIRES(state.lock) {
  std::printf("unkown error occur on init log file of %s.\n", configPath.c_str());
  std::fflush(stdout);
  state.initialised = false;
  state.outputFlags = 0;
  return -1;
}

int CLogAssist::InitFileLog(const std::string& configPath, const std::string& logFilePath) {
  ModuleLog& state = moduleLog();
  locking::MutexLock guard(state.lock);
  if (state.initialised) return 0;
  const std::string tmpPath = nativeOf(configPath) + ".tmp";
  std::vector<std::string> appenderNames;
  // Held until the temporary copy is gone: other modules set up from the
  // same configuration and its copy.
  std::optional<SetUpLock> setUpLock;
  try {
    setUpLock.emplace(nativeOf(configPath));
    if (!logFilePath.empty() && !RewriteConfig(configPath, logFilePath)) {
      std::printf("can not modify configure file of %s.\n", configPath.c_str());
      std::fflush(stdout);
      return -1;
    }
    qualifyForModule(tmpPath, appenderNames);
    // The log is the owner's alone: its file exists with mode 0600 before
    // the appender opens it, and the files a roll-over opens get that mode.
    if (!logFilePath.empty()) platform::restrictNativeFileToOwner(nativeOf(logFilePath), true);
    try {
      log4cpp::PropertyConfigurator::configure(tmpPath);
    } catch (...) {
      releaseAppenders(appenderNames, log4cpp::Category::exists(moduleTag()), true);
      throw;
    }
    log4cpp::Category& category = log4cpp::Category::getInstance(moduleTag());
    releaseAppenders(appenderNames, &category, false);
    for (log4cpp::Appender* appender : category.getAllAppenders()) {
      if (auto* file = dynamic_cast<log4cpp::FileAppender*>(appender)) file->setMode(0600);
    }
    state.category = &category;
    state.initialised = true;
    state.outputFlags = 1;
    state.threshold.store(category.getChainedPriority());
  } catch (...) {
    return failInit(state, configPath);
  }
  guard.unlock();
  try {
    WriteLog("CLogAssist::InitFileLog", __LINE__, "LogInfo", LEVEL_EVENT, 0, "%s",
             banner("#                    [startup log service]                    ", false).c_str());
    if (!logFilePath.empty()) ::unlink(tmpPath.c_str());
    return 0;
  } catch (...) {
    guard.lock();
    return failInit(state, configPath);
  }
}

void CLogAssist::UnInitFileLog() {
  ModuleLog& state = moduleLog();
  {
    locking::MutexLock guard(state.lock);
    if (!state.initialised) return;
  }
  WriteLog("CLogAssist::UnInitFileLog", __LINE__, "LogInfo", LEVEL_EVENT, 0, "%s",
           banner("#                    [shutdown log service]                   ", true).c_str());
  locking::MutexLock guard(state.lock);
  // Closes this module's appenders only; other modules keep theirs. The
  // configurator attaches appenders without handing them over, so they are
  // deleted (and their files closed) here.
  if (state.category != nullptr) {
    std::vector<log4cpp::Appender*> lent;
    for (log4cpp::Appender* appender : state.category->getAllAppenders()) {
      if (appender != nullptr && !state.category->ownsAppender(appender)) lent.push_back(appender);
    }
    state.category->removeAllAppenders();  // deletes the ones it owns
    for (log4cpp::Appender* appender : lent) delete appender;
  }
  state.initialised = false;
  state.outputFlags = 0;
  state.threshold.store(-1);
}

void CLogAssist::WriteLog(const std::string& function, int line, const std::string& category, int level, int code,
                          const char* format, ...) {
  ModuleLog& state = moduleLog();
  if (level > state.threshold.load(std::memory_order_relaxed)) return;
  locking::MutexLock guard(state.lock);
  if (!state.initialised) return;

  char head[256];
  std::snprintf(head, sizeof(head), "[%12s] [%7s] [%s,%d]: (%5lu) ", category.c_str(), GetLevelName(level).c_str(),
                function.c_str(), line, static_cast<unsigned long>(platform::GetCurrentThreadId()));

  std::string message;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    size_t size = 1024;
    std::vector<char> buffer;
    while (true) {
      try {
        buffer.assign(size, 0);
      } catch (const std::bad_alloc&) {
        message.clear();
        break;
      }
      va_list copy;
      va_copy(copy, args);
      int n = std::vsnprintf(buffer.data(), size, format, copy);
      va_end(copy);
      if (n < 0) {
        // An encoding error does not depend on the buffer size: give up
        // (empty message) once the buffer has grown well past any record.
        size *= 2;
        if (size > (1u << 16)) break;
        continue;
      }
      if (static_cast<size_t>(n) >= size) {
        size = static_cast<size_t>(n) + 1;
        continue;
      }
      message.assign(buffer.data(), static_cast<size_t>(n));
      break;
    }
    va_end(args);
  }

  char codeText[32];
  std::snprintf(codeText, sizeof(codeText), "[%d]", code);

  bool first = true;
  size_t start = 0;
  while (start <= message.size()) {
    size_t nl = message.find('\n', start);
    size_t end = nl == std::string::npos ? message.size() : nl;
    if (end > start) {
      std::string record = head;
      record.append(message, start, end - start);
      if (first) record += codeText;
      first = false;
      if ((state.outputFlags & 1) != 0 && state.category != nullptr) state.category->log(level, record);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

int InitModuleLog(const std::wstring& logFileName) {
  std::wstring folder = Utility::getAppDataDirectory() + L"\\Vendrel\\Log\\";
  Utility::createServiceDirectories(folder);
  std::wstring config = folder + L"log4cpp.conf";
  if (!Utility::pathExists(config)) Utility::copyFile(Utility::getModuleDirectory() + L"log4cpp.conf", config);
  return CLogAssist::InitFileLog(Utility::wideToAnsi(config), Utility::wideToAnsi(folder + logFileName));
}

std::string qualifiedFunctionName(const char* prettyFunction) {
  std::string text = prettyFunction ? prettyFunction : "";
  // The parameter list starts at the first "(" outside template arguments;
  // what stands before it is the return type, a blank and the name.
  int depth = 0;
  size_t open = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<')
      ++depth;
    else if (c == '>' && depth > 0)
      --depth;
    else if (c == '(' && depth == 0) {
      open = i;
      break;
    }
  }
  std::string head = text.substr(0, open);
  depth = 0;
  for (size_t i = head.size(); i-- > 0;) {
    char c = head[i];
    if (c == '>')
      ++depth;
    else if (c == '<' && depth > 0)
      --depth;
    else if ((c == ' ' || c == '*' || c == '&') && depth == 0)
      return head.substr(i + 1);
  }
  return head;
}
