// Named shared memory over shm_open / mmap.
#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/ThreadAnnotations.h"

namespace platform {

namespace {

// Keeps a name usable as one shm component: no "/" inside, bounded length.
std::string sanitize(std::string s) {
  for (char& c : s) {
    if (c == '/' || c == '\\') c = '.';
  }
  return s;
}

// Checks that the object behind `fd` belongs to us; sets the last error otherwise.
bool ownedByUs(int fd, struct stat& st) {
  if (fstat(fd, &st) != 0) {
    setLastErrorFromErrno(errno);
    return false;
  }
  if (st.st_uid != geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// Closes `fd` after a failure and removes the object `shm` when `created`
// says this call made it. The last error stays as the failure set it.
void abandon(int fd, const std::string& shm, bool created) {
  DWORD code = GetLastError();
  close(fd);
  if (created) shm_unlink(shm.c_str());
  SetLastError(code);
}

// Maps `size` bytes of the object behind `fd` for reading and writing.
// Returns the mapping, or null with the last error set.
void* mapShared(int fd, size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    setLastErrorFromErrno(errno);
    return nullptr;
  }
  return p;
}

// How many views made by SharedMemory::create hold each name in this
// process. Never destroyed: views may end during the process's exit. Views
// are made and ended on any thread; the lock also orders a creation's open
// of a name before an ending view's removal of it.
struct NameHolders {
  locking::Mutex lock;
  std::map<std::string, int> counts GUARDED_BY(lock);
};

NameHolders& nameHolders() {
  static NameHolders* holders = new NameHolders();
  return *holders;
}

// Lets go of one hold of `shm`; the last one removes the name.
void releaseName(const std::string& shm) {
  NameHolders& h = nameHolders();
  locking::MutexLock guard(h.lock);
  auto it = h.counts.find(shm);
  if (it == h.counts.end() || --it->second > 0) return;
  h.counts.erase(it);
  shm_unlink(shm.c_str());
}

}  // namespace

std::string sharedMemoryName(const std::wstring& mappingName) {
  std::string prefix;
  if (const char* p = std::getenv("VENDREL_SHM_PREFIX")) prefix = sanitize(p);
  std::string name = wideToUtf8(mappingName.data(), mappingName.size());
  std::string full = "/" + prefix + sanitize(name);
  if (full.size() > 250) full.resize(250);
  return full;
}

SharedMemory::~SharedMemory() {
  if (data_ != nullptr) munmap(data_, size_);
  if (holdsName_) releaseName(name_);
}

std::unique_ptr<SharedMemory> SharedMemory::create(const std::wstring& name, size_t size) {
  if (name.empty() || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string shm = sharedMemoryName(name);
  // Held from the open to the count, so that a view of this process that
  // ends meanwhile cannot remove the name under the new one.
  NameHolders& holders = nameHolders();
  locking::MutexLock guard(holders.lock);
  bool existed = false;
  int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    existed = true;
    fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    setLastErrorFromErrno(errno);
    return nullptr;
  }
  struct stat st;
  if (!ownedByUs(fd, st)) {
    abandon(fd, shm, !existed);
    return nullptr;
  }
  if (existed && (st.st_mode & 0077) != 0) fchmod(fd, 0600);  // owner only, as when created
  if (static_cast<size_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
    setLastErrorFromErrno(errno);
    abandon(fd, shm, !existed);
    return nullptr;
  }
  void* p = mapShared(fd, size);
  if (p == nullptr) {
    abandon(fd, shm, !existed);
    return nullptr;
  }
  close(fd);
  std::unique_ptr<SharedMemory> m(new SharedMemory());
  m->data_ = p;
  m->size_ = size;
  m->existed_ = existed;
  m->holdsName_ = true;
  m->name_ = shm;
  ++holders.counts[shm];
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return m;
}

std::unique_ptr<SharedMemory> SharedMemory::openExisting(const std::wstring& name, size_t size) {
  if (name.empty() || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string shm = sharedMemoryName(name);
  int fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    setLastErrorFromErrno(errno);
    return nullptr;
  }
  struct stat st;
  if (!ownedByUs(fd, st)) {
    abandon(fd, shm, false);
    return nullptr;
  }
  if (static_cast<size_t>(st.st_size) < size) {
    SetLastError(ERROR_ACCESS_DENIED);
    abandon(fd, shm, false);
    return nullptr;
  }
  void* p = mapShared(fd, size);
  if (p == nullptr) {
    abandon(fd, shm, false);
    return nullptr;
  }
  close(fd);
  std::unique_ptr<SharedMemory> m(new SharedMemory());
  m->data_ = p;
  m->size_ = size;
  m->existed_ = true;
  m->name_ = shm;
  return m;
}

}  // namespace platform
