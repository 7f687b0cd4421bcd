// The open-file probe: a scan of /proc/<pid>/fd of the other processes.
#include "platform/OpenFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/File.h"
#include "platform/LastError.h"

namespace platform {

namespace {

// True when `name` is a non-empty run of decimal digits.
bool isNumber(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// Scans every process directory under /proc that this user may read.
class ProcOpenFileProbe : public OpenFileProbe {
 public:
  bool isHeldByOtherProcess(const std::string& native) override {
    struct stat target;
    if (::stat(native.c_str(), &target) != 0) return false;
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool held = false;
    while (!held) {
      struct dirent* entry = ::readdir(proc);
      if (entry == nullptr) break;
      if (!isNumber(entry->d_name) || self == entry->d_name) continue;
      held = processHolds(std::string("/proc/") + entry->d_name + "/fd", target);
    }
    ::closedir(proc);
    return held;
  }

 private:
  // True when a descriptor in the folder `fdFolder` names the file `target`
  // (the descriptor's link is followed by stat to the open file itself, so
  // renamed and relinked paths are recognised too).
  static bool processHolds(const std::string& fdFolder, const struct stat& target) {
    DIR* fds = ::opendir(fdFolder.c_str());
    if (fds == nullptr) return false;  // gone meanwhile, or not ours to see
    bool held = false;
    while (!held) {
      struct dirent* entry = ::readdir(fds);
      if (entry == nullptr) break;
      if (!isNumber(entry->d_name)) continue;
      struct stat open;
      const std::string fd = fdFolder + "/" + entry->d_name;
      if (::stat(fd.c_str(), &open) != 0) continue;
      held = open.st_dev == target.st_dev && open.st_ino == target.st_ino;
    }
    ::closedir(fds);
    return held;
  }
};

OpenFileProbe& ownOpenFileProbe() {
  static ProcOpenFileProbe* own = new ProcOpenFileProbe();
  return *own;
}

}  // namespace

// One installed probe per process, like the window system.
struct __attribute__((visibility("default"))) InstalledOpenFileProbe {
  static inline std::atomic<OpenFileProbe*> pointer{nullptr};
};

OpenFileProbe::~OpenFileProbe() = default;

OpenFileProbe& currentOpenFileProbe() {
  OpenFileProbe* installed = InstalledOpenFileProbe::pointer.load();
  return installed != nullptr ? *installed : ownOpenFileProbe();
}

void setOpenFileProbe(OpenFileProbe* probe) { InstalledOpenFileProbe::pointer.store(probe); }

DWORD checkExclusiveAccess(const std::wstring& path) {
  std::string native;
  if (!nativePathOf(path, native)) return GetLastError();
  struct stat info;
  if (::stat(native.c_str(), &info) != 0) return setLastErrorFromErrno(errno);
  if (!S_ISREG(info.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return ERROR_ACCESS_DENIED;
  }
  File file;
  if (!file.open(native, kFileRead)) return GetLastError();
  file.close();
  if (currentOpenFileProbe().isHeldByOtherProcess(native)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return ERROR_SHARING_VIOLATION;
  }
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

bool FakeOpenFileProbe::isHeldByOtherProcess(const std::string& native) {
  locking::MutexLock lock(mutex_);
  return held_.count(native) != 0;
}

void FakeOpenFileProbe::hold(const std::string& native) {
  locking::MutexLock lock(mutex_);
  held_.insert(native);
}

void FakeOpenFileProbe::release(const std::string& native) {
  locking::MutexLock lock(mutex_);
  held_.erase(native);
}

}  // namespace platform
