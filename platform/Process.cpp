// Program folder, special folders and thread ids.
#include "platform/Process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/Path.h"
#include "platform/Text.h"

namespace platform {

namespace {

// readlink adds no terminating NUL, so the text is built from the returned length. An empty result
// means the link could not be read.
std::string executablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

// A folder on drive C: ("C:\" + rest), or the native home folder + `native`
// mapped back when there is no drive C:.
std::wstring onDriveC(const std::wstring& rest, const std::string& native) {
  for (const DriveMapping& d : driveTable()) {
    if (d.letter == L'C') return L"C:\\" + rest;
  }
  std::string home = homeFolderNative();
  // A home of "/" is replaced by an empty text so that the result does not start with "//".
  return fromNativePath(native.empty() ? home : (home == "/" ? "" : home) + "/" + native);
}

// The folder that the environment variable `name` holds, in Windows form
// without a trailing separator (a drive root keeps its "\"); false when the
// variable is unset or empty.
bool folderFromEnv(const char* name, std::wstring& folder) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == 0) return false;
  std::string v(env);
  // A leading "/" marks a native path. If no drive covers it, `folder` becomes empty although the
  // result is true, so callers must still check for an empty text.
  if (v[0] == '/') {
    folder = fromNativePath(v);
    return true;
  }
  std::wstring w = utf8ToWide(v.data(), v.size());
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  folder = w;
  return true;
}

}  // namespace

// On Linux the main thread's id equals the process id; other threads have ids of their own.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

// VENDREL_PROGRAM_DIR takes precedence over the executable's own folder. If the executable cannot
// be resolved either, the result is ".".
std::string programFolderNative() {
  const char* over = std::getenv("VENDREL_PROGRAM_DIR");
  std::string folder;
  if (over != nullptr && *over != 0) {
    folder = over;
  } else {
    std::string exe = executablePath();
    size_t slash = exe.find_last_of('/');
    folder = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // An executable directly under the root, such as "/app", leaves an empty text before its slash,
  // which stands for "/".
  if (folder.empty()) folder = "/";
  return folder;
}

std::wstring programFolder() { return fromNativePath(programFolderNative()); }

// Joins the real executable's name to the possibly overridden folder: /usr/bin/tool with the
// override /opt/app gives the Windows form of /opt/app/tool, whether or not that file exists.
std::wstring moduleFileName() {
  std::string exe = executablePath();
  size_t slash = exe.find_last_of('/');
  std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
  std::string folder = programFolderNative();
  return fromNativePath((folder == "/" ? "" : folder) + "/" + name);
}

std::wstring homeFolder() { return onDriveC(L"", ""); }

std::wstring roamingAppDataFolder() { return onDriveC(L".config", ".config"); }

std::wstring localAppDataFolder() { return onDriveC(L".local\\share", ".local/share"); }

std::wstring commonAppDataFolder() { return localAppDataFolder(); }

// Only this function consults the "programdata" variable; CSIDL_COMMON_APPDATA goes straight to
// commonAppDataFolder.
std::wstring programDataFolder() {
  std::wstring folder;
  if (folderFromEnv("programdata", folder)) return folder;
  return commonAppDataFolder();
}

std::wstring systemFolder() { return fromNativePath("/usr/lib"); }

// Builds the result in a local, so `path` is unchanged when the id is unknown or the folder has no
// Windows form.
bool SHGetSpecialFolderPathW(std::wstring& path, int csidl) {
  std::wstring folder;
  switch (csidl) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
      folder = onDriveC(L"Desktop", "Desktop");
      break;
    case CSIDL_PERSONAL:
      folder = onDriveC(L"Documents", "Documents");
      break;
    case CSIDL_MYMUSIC:
      folder = onDriveC(L"Music", "Music");
      break;
    case CSIDL_MYVIDEO:
      folder = onDriveC(L"Videos", "Videos");
      break;
    case CSIDL_MYPICTURES:
      folder = onDriveC(L"Pictures", "Pictures");
      break;
    case CSIDL_INTERNET_CACHE:
      folder = onDriveC(L".cache", ".cache");
      break;
    case CSIDL_APPDATA:
      folder = roamingAppDataFolder();
      break;
    case CSIDL_LOCAL_APPDATA:
      folder = localAppDataFolder();
      break;
    case CSIDL_COMMON_APPDATA:
      folder = commonAppDataFolder();
      break;
    case CSIDL_PROFILE:
      folder = homeFolder();
      break;
    case CSIDL_SYSTEM:
    case CSIDL_SYSTEMX86:
      folder = systemFolder();
      break;
    case CSIDL_WINDOWS:
      if (!folderFromEnv("windir", folder)) folder = fromNativePath("/usr");
      break;
    case CSIDL_PROGRAM_FILES:
      if (!folderFromEnv("ProgramFiles", folder)) folder = fromNativePath("/opt");
      break;
    case CSIDL_PROGRAM_FILESX86:
      // There is no default here: with the variable unset, `folder` stays empty and the call
      // returns false.
      folderFromEnv("ProgramFiles(x86)", folder);
      break;
    default:
      return false;
  }
  if (folder.empty()) return false;
  path = folder;
  return true;
}

std::wstring tempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, because fromNativePath maps absolute paths.
  std::string folder = (tmp != nullptr && *tmp == '/') ? tmp : "/tmp";
  std::wstring w = fromNativePath(folder);
  // A non-empty result ends in "\", so callers can append a file name directly. It stays empty
  // when no drive covers the folder.
  if (!w.empty() && w.back() != L'\\') w.push_back(L'\\');
  return w;
}

uint64_t raiseOpenFileLimit() {
  // Far more than the services need; a higher limit only slows down code
  // that walks every possible descriptor.
  constexpr rlim_t kEnough = 65536;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // Only the soft limit is raised, and never above the hard one: a hard limit of 4096 gives 4096,
  // one of 1048576 gives 65536.
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? kEnough : std::min(limit.rlim_max, kEnough);
  if (limit.rlim_cur < target) {
    // Changing a copy keeps `limit` at the value in force, which is what gets returned if
    // setrlimit fails.
    struct rlimit raised = limit;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

// An unlimited soft limit is reported as UINT64_MAX, and a failed query as 0.
uint64_t openFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

// Below `exactFrom` the cheap answer is a lower bound that misses descriptors above a gap. With 0,
// 1, 2 and 7 open the probe gets 3: an `exactFrom` of 10 returns 3, while one of 3 walks the
// folder and returns 4.
uint64_t openDescriptorCount(uint64_t exactFrom) {
  const int probe = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // When no descriptor is left even for the probe, the count is reported as the maximum; other
  // failures give 0.
  if (probe < 0) return errno == EMFILE || errno == ENFILE ? UINT64_MAX : 0;
  // The kernel hands out the lowest free descriptor: all below it are open.
  const uint64_t below = static_cast<uint64_t>(probe);
  if (below < exactFrom) {
    ::close(probe);
    return below;
  }
  // On success the stream owns `probe`, and closedir closes it; on failure it must be closed here.
  DIR* table = ::fdopendir(probe);
  if (table == nullptr) {
    ::close(probe);
    return below;
  }
  uint64_t count = 0;
  while (const dirent* entry = ::readdir(table)) {
    // Skips "." and ".."; the other names are descriptor numbers.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(table);
  return count > 0 ? count - 1 : 0;  // not the listing's own
}

}  // namespace platform
