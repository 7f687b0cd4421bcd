// File ids: an inode number and a sequence part from the inode's generation
// or birth time.
#include "platform/FileIdentity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Mixes the bits of `v` (a 64-bit finaliser), so that nearby generations
// and birth times give unrelated 16-bit parts.
uint64_t mix(uint64_t v) {
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  v *= 0xc4ceb9fe1a85ec53ULL;
  v ^= v >> 33;
  return v;
}

// The generation of the regular file or folder `name`: false when it cannot
// be opened or its file system keeps none. The opened file must still be the
// inode `inode` (the entry may have been replaced since it was read).
bool generationOf(int dirfd, const char* name, uint64_t inode, bool follow, uint64_t& generation) {
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!follow) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::openat(dirfd, name, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  int value = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETVERSION, &value) == 0;
  if (ok) {
    struct stat st;
    ok = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_ino) == inode;
  }
  ::close(fd);
  if (ok) generation = static_cast<uint32_t>(value);
  return ok;
}

bool openable(unsigned mode) { return S_ISREG(mode) || S_ISDIR(mode); }

uint64_t birthSequence(const struct statx& sx) {
  if (!(sx.stx_mask & STATX_BTIME)) return 0;
  return (static_cast<uint64_t>(sx.stx_btime.tv_sec) << 30) ^ sx.stx_btime.tv_nsec ^ (1ULL << 63);
}

}  // namespace

uint64_t composeFileId(uint64_t inode, uint64_t sequence) {
  // 1 .. 0x7FFF: never 0 (a bare inode number), and the id stays positive
  // as a signed 64-bit value, which is how the databases hold it.
  const uint64_t part = mix(sequence) % 0x7FFF + 1;
  return (part << 48) | (inode & kFileIdInodeMask);
}

uint64_t fileIdOfEntry(int dirfd, const char* name, const struct statx& sx, bool follow) {
  uint64_t generation = 0;
  if (openable(sx.stx_mode) && generationOf(dirfd, name, sx.stx_ino, follow, generation))
    return composeFileId(sx.stx_ino, generation);
  return composeFileId(sx.stx_ino, birthSequence(sx));
}

uint64_t fileIdOfStat(int dirfd, const char* name, const struct stat& st, bool follow) {
  uint64_t generation = 0;
  if (openable(st.st_mode) && generationOf(dirfd, name, st.st_ino, follow, generation))
    return composeFileId(st.st_ino, generation);
  struct statx sx {};
  if (::statx(dirfd, name, follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0 ||
      sx.stx_ino != static_cast<uint64_t>(st.st_ino))
    sx.stx_mask = 0;
  return composeFileId(st.st_ino, birthSequence(sx));
}

}  // namespace platform
