// File information, times, sizes and batched folder listings over statx,
// fallocate and getdents64.
#include "platform/FileInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/FileIdentity.h"
#include "platform/HelperThreads.h"
#include "platform/LastError.h"
#include "platform/NativePathParts.h"
#include "platform/Path.h"
#include "platform/Text.h"

namespace platform {

namespace {

int64_t toFileTime(int64_t seconds, uint32_t nanoseconds) {
  return seconds * FILETIME_TICKS_PER_SECOND + nanoseconds / 100 + FILETIME_UNIX_EPOCH;
}

struct timespec fromFileTime(int64_t fileTime) {
  int64_t ticks = fileTime - FILETIME_UNIX_EPOCH;
  int64_t seconds = ticks / FILETIME_TICKS_PER_SECOND;
  int64_t rest = ticks % FILETIME_TICKS_PER_SECOND;
  if (rest < 0) {
    rest += FILETIME_TICKS_PER_SECOND;
    --seconds;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest * 100);
  return ts;
}

constexpr unsigned kStatxWanted =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME;

// The creation time: the birth time when the file system reports one.
int64_t creationTimeOf(const struct statx& sx) {
  if (sx.stx_mask & STATX_BTIME) return toFileTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return toFileTime(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
}

bool isFolder(int dirfd, const char* name) {
  struct stat st;
  return fstatat(dirfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Sets the last error for a failed look-up of `native`: a missing entry in a
// missing folder gives ERROR_PATH_NOT_FOUND, as Windows reports it.
bool failOn(const std::string& native, int err) {
  if (err == ENOENT) {
    struct stat st;
    if (stat(nativeParentOf(native).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
  }
  setLastErrorFromErrno(err);
  return false;
}

bool isDriveRootFolder(const std::string& native) {
  for (const DriveMapping& d : driveTable()) {
    if (d.root == native) return true;
  }
  return false;
}

}  // namespace

DWORD attributesFromMode(unsigned mode, const std::string& name, bool linkToFolder) {
  DWORD a = 0;
  if (S_ISDIR(mode)) {
    a |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISLNK(mode)) {
    a |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (linkToFolder) a |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (!S_ISREG(mode)) {
    a |= FILE_ATTRIBUTE_SYSTEM;
  }
  if (S_ISREG(mode) && (mode & S_IWUSR) == 0) a |= FILE_ATTRIBUTE_READONLY;
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
  if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
  return a;
}

bool getFileInformationByPath(const std::wstring& path, FileInformation* out) {
  std::string native;
  if (!nativePathOf(path, native)) return false;
  struct statx sx;
  bool root = isDriveRootFolder(native);
  FileInformation info;
  // The id is of the inode the statx read: a path renamed or replaced between
  // the two reads is read again.
  for (int attempt = 0;; ++attempt) {
    if (statx(AT_FDCWD, native.c_str(), 0, kStatxWanted, &sx) != 0) return failOn(native, errno);
    if (root) {
      info.fileId = kVolumeRootFileId;
      break;
    }
    info.fileId = fileIdOfEntry(AT_FDCWD, native.c_str(), sx, true);
    if (info.fileId != 0) break;
    if (attempt == 2) return failOn(native, ENOENT);
  }
  info.volumeSerial = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  info.attributes = attributesFromMode(sx.stx_mode, root ? std::string() : nativeBaseName(native), false);
  info.creationTime = creationTimeOf(sx);
  info.lastAccessTime = toFileTime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  info.lastWriteTime = toFileTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  info.changeTime = toFileTime(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
  info.size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
  if (out) *out = info;
  return true;
}

namespace {

// False when the volume of `file` has fewer free bytes (those open to any
// user) than `bytes`. A reservation larger than that fails only after it
// has taken every free block, and until it is undone every other writer of
// the volume fails as well; a volume that cannot say is given the benefit.
bool volumeHolds(File& file, uint64_t bytes) {
  struct statvfs volume;
  if (fstatvfs(file.fd(), &volume) != 0 || volume.f_frsize == 0) return true;
  const uint64_t blocks = bytes / volume.f_frsize + (bytes % volume.f_frsize != 0 ? 1 : 0);
  return blocks <= static_cast<uint64_t>(volume.f_bavail);
}

}  // namespace

bool setFileTimes(File& file, int64_t /*creationTime*/, int64_t lastWriteTime) {
  if (!file.isOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = fromFileTime(lastWriteTime);
  if (futimens(file.fd(), times) != 0) {
    setLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool setFileSize(File& file, uint64_t size) {
  uint64_t current = 0;
  if (!file.size(&current)) return false;
  if (size > current && !volumeHolds(file, size - current)) {
    setLastErrorFromErrno(ENOSPC);
    return false;
  }
  if (!file.truncate(size)) return false;
  if (size > current) {
    // Reserve the new range now, so that a download does not run out of
    // space half-way; file systems without a cheap reservation keep the
    // sparse range.
    int rc;
    do {
      rc = fallocate(file.fd(), 0, static_cast<off_t>(current), static_cast<off_t>(size - current));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == ENOSPC) {
      int err = errno;
      file.truncate(current);
      setLastErrorFromErrno(err);
      return false;
    }
  }
  return true;
}

// The count behind entriesWithKnownIds: every module links this layer, and
// the one symbol for the process makes their listings count in one place.
VD_PROCESS_WIDE std::atomic<uint64_t>& knownIdCount();
std::atomic<uint64_t>& knownIdCount() {
  static std::atomic<uint64_t> count{0};
  return count;
}

void KnownFileIds::reset(uint64_t volumeSerial) {
  known_.clear();
  volumeSerial_ = volumeSerial;
}

void KnownFileIds::add(uint64_t fileId, int64_t changeTime) {
  known_.push_back(Known{inodeOfFileId(fileId), fileId, changeTime});
}

void KnownFileIds::seal() {
  std::sort(known_.begin(), known_.end(),
            [](const Known& a, const Known& b) { return a.inode < b.inode; });
  // An inode number given twice with another id or time vouches for nothing.
  size_t kept = 0;
  for (size_t i = 0; i < known_.size();) {
    size_t j = i + 1;
    bool agree = true;
    for (; j < known_.size() && known_[j].inode == known_[i].inode; ++j) {
      if (known_[j].fileId != known_[i].fileId || known_[j].changeTime != known_[i].changeTime) agree = false;
    }
    if (agree) known_[kept++] = known_[i];
    i = j;
  }
  known_.resize(kept);
}

uint64_t KnownFileIds::find(uint64_t inode, int64_t changeTime, uint64_t volumeSerial) const {
  if (volumeSerial != volumeSerial_) return 0;
  auto at = std::lower_bound(known_.begin(), known_.end(), inode,
                             [](const Known& k, uint64_t value) { return k.inode < value; });
  if (at == known_.end() || at->inode != inode || at->changeTime != changeTime) return 0;
  return at->fileId;
}

uint64_t entriesWithKnownIds() { return knownIdCount().load(std::memory_order_relaxed); }

namespace {

// One directory record of a batch and what was read of the entry it names.
struct EntryRead {
  const char* name;  // in the reader's buffer
  unsigned char type;
  bool read;  // sx and fileId hold the entry; false when it is gone
  bool vouched;
  bool linkToFolder;
  uint64_t fileId;
  struct statx sx;
};

struct EntryReads {
  int dirfd;
  const KnownFileIds* known;
  struct timespec bornBefore;
  EntryRead* records;
};

// The entries of a batch worth waking a helper thread for. An entry is two
// system calls (some 4 us of processor time); a helper woken for a batch of
// 100 entries added about 0.3 us an entry of wake-ups and sleeps, and three
// helpers 0.8 us (a quarter more than the reads themselves). With a helper
// for every 128 entries beyond the listing thread's own 128 the wake-ups
// stay below a tenth of the reads: a folder of a few hundred entries is read
// by the listing thread alone, which keeps pace with the writer's rows.
constexpr size_t kEntriesWorthHelpers = 128;

void readEntry(size_t i, void* context) {
  const EntryReads& reads = *static_cast<const EntryReads*>(context);
  EntryRead& r = reads.records[i];
  r.read = false;
  r.vouched = false;
  r.linkToFolder = false;
  r.fileId = 0;
  // A regular file the caller vouches for: the statx of whatever inode the
  // name gives now, and the id vouched for that inode and change time.
  if (reads.known != nullptr && (r.type == DT_REG || r.type == DT_UNKNOWN) &&
      statx(reads.dirfd, r.name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxWanted, &r.sx) == 0 &&
      S_ISREG(r.sx.stx_mode)) {
    r.fileId = reads.known->find(r.sx.stx_ino, toFileTime(r.sx.stx_ctime.tv_sec, r.sx.stx_ctime.tv_nsec),
                                 (static_cast<uint64_t>(r.sx.stx_dev_major) << 32) | r.sx.stx_dev_minor);
    r.vouched = r.fileId != 0;
  }
  // Otherwise the entry's statx and its id come from the one inode the name
  // gave; one gone since the listing is left to the change that took it
  // away.
  if (r.fileId == 0 &&
      (!statxWithFileIdSince(reads.dirfd, r.name, kStatxWanted, reads.bornBefore, r.sx, r.fileId) || r.fileId == 0))
    return;
  r.read = true;
  r.linkToFolder = S_ISLNK(r.sx.stx_mode) && isFolder(reads.dirfd, r.name);
}

}  // namespace

DirectoryReader::DirectoryReader() = default;

DirectoryReader::~DirectoryReader() = default;

bool DirectoryReader::open(const std::wstring& path) {
  std::string native;
  if (!nativePathOf(path, native)) return false;
  int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR) {
      struct stat st;
      if (stat(native.c_str(), &st) == 0) {
        SetLastError(ERROR_DIRECTORY);
        return false;
      }
    }
    return failOn(native, errno);
  }
  dir_ = File(fd);
  return true;
}

uint64_t DirectoryReader::fileId() const { return dir_.isOpen() ? fileIdOfDescriptor(dir_.fd()) : 0; }

bool DirectoryReader::readBatch(std::vector<DirectoryEntry>& out, size_t bufferSize, const KnownFileIds* known) {
  // The entries of the last batch are reused: their names keep their memory.
  size_t count = 0;
  // The entries a batch leaves over (the last batch of every folder leaves
  // them all) are kept for the next ones this thread reads, so that a name
  // is not allocated anew for each entry of each folder.
  thread_local std::vector<DirectoryEntry> spare;
  struct Trim {
    std::vector<DirectoryEntry>& out;
    std::vector<DirectoryEntry>& spare;
    const size_t& count;
    ~Trim() {
      constexpr size_t kSpareEntries = 4096;
      try {
        while (out.size() > count && spare.size() < kSpareEntries) {
          spare.push_back(std::move(out.back()));  // nothing moves when it cannot grow
          out.pop_back();
        }
      } catch (const std::bad_alloc&) {
      }
      out.resize(count);
    }
  } trim{out, spare, count};
  if (!dir_.isOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // A record holds a name of up to 255 bytes and about 24 bytes more.
  buffer_.resize(bufferSize < 512 ? 512 : bufferSize);
  ssize_t n;
  do {
    n = getdents64(dir_.fd(), buffer_.data(), buffer_.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    setLastErrorFromErrno(errno);
    return false;
  }
  if (n == 0) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  if (known != nullptr && known->empty()) known = nullptr;
  // Files born before this moment are read in two calls (their handle, then
  // their statx; see statxWithFileIdSince). The birth times are stamped from
  // a clock that may lag this one by a tick: a second's margin.
  EntryReads reads;
  reads.dirfd = dir_.fd();
  reads.known = known;
  clock_gettime(CLOCK_REALTIME, &reads.bornBefore);
  reads.bornBefore.tv_sec -= 1;
  thread_local std::vector<EntryRead> records;
  records.clear();
  for (ssize_t pos = 0; pos < n;) {
    // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
    const char* rec = buffer_.data() + pos;
    unsigned short reclen;
    std::memcpy(&reclen, rec + 16, sizeof reclen);
    pos += reclen;
    records.emplace_back();
    records.back().type = static_cast<unsigned char>(rec[18]);
    records.back().name = rec + 19;
  }
  // Each entry costs one to four system calls that wait on the file system
  // and nothing else: they are shared with the helper threads.
  reads.records = records.data();
  forEachOnHelpers(records.size(), kEntriesWorthHelpers, readEntry, &reads);
  uint64_t vouched = 0;
  for (const EntryRead& read : records) {
    if (!read.read) continue;
    if (read.vouched) ++vouched;
    const struct statx& sx = read.sx;
    const char* name = read.name;
    if (count == out.size()) {
      if (spare.empty()) {
        out.emplace_back();
      } else {
        out.push_back(std::move(spare.back()));
        spare.pop_back();
      }
    }
    DirectoryEntry& e = out[count];
    const size_t length = std::strlen(name);
    size_t ascii = 0;
    while (ascii < length && static_cast<unsigned char>(name[ascii]) < 0x80) ++ascii;
    if (ascii == length) {
      // In place: an assign from a range of chars would build the name in a
      // new string first.
      e.name.resize(length);
      for (size_t i = 0; i < length; ++i) e.name[i] = static_cast<wchar_t>(name[i]);
    } else {
      e.name = utf8ToWide(name, length);
    }
    e.fileId = read.fileId;
    e.attributes = attributesFromMode(sx.stx_mode, name, read.linkToFolder);
    e.creationTime = creationTimeOf(sx);
    e.lastWriteTime = toFileTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    e.changeTime = toFileTime(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
    e.size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
    e.volumeSerial = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    ++count;
  }
  if (vouched != 0) knownIdCount().fetch_add(vouched, std::memory_order_relaxed);
  return true;
}

}  // namespace platform
