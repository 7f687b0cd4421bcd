// File ids: an inode number and a sequence part from the inode's generation
// or birth time.
#include "platform/FileIdentity.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/FileInfo.h"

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

// A file handle with room for that of any file system.
union AnyHandle {
  struct file_handle handle;
  char bytes[sizeof(struct file_handle) + MAX_HANDLE_SZ];

  // Reads the handle of `name` relative to `dirfd` (name_to_handle_at's flags).
  bool read(int dirfd, const char* name, int flags) {
    handle.handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    return ::name_to_handle_at(dirfd, name, &handle, &mountId, flags) == 0;
  }

  // The handle's type and bytes, folded (FNV-1a): the sequence value of a
  // generation. The bytes are read from the buffer they were written to
  // (the handle declares them an array of no length).
  uint64_t fold() const {
    uint64_t h = 0xcbf29ce484222325ULL;
    auto add = [&h](unsigned char c) {
      h ^= c;
      h *= 0x100000001b3ULL;
    };
    for (int i = 0; i < 4; ++i) add(static_cast<unsigned char>(handle.handle_type >> (8 * i)));
    const unsigned count = std::min<unsigned>(handle.handle_bytes, MAX_HANDLE_SZ);
    for (unsigned i = 0; i < count; ++i) add(data()[i]);
    return h;
  }

  const unsigned char* data() const {
    return reinterpret_cast<const unsigned char*>(bytes) + offsetof(struct file_handle, f_handle);
  }
};

// The generation of the inode open as `fd`, read from its file handle (which
// holds the inode number and its generation on the file systems that keep
// one): false when the file system gives no handle. The file is never
// opened: a close of any descriptor of a file drops every POSIX lock this
// process holds on it, the locks of a database connection on that file
// included.
bool generationOf(int fd, uint64_t& generation) {
  AnyHandle buffer;
  if (!buffer.read(fd, "", AT_EMPTY_PATH)) return false;
  generation = buffer.fold();
  return true;
}

uint64_t birthSequence(const struct statx& sx) {
  if (!(sx.stx_mask & STATX_BTIME)) return 0;
  return (static_cast<uint64_t>(sx.stx_btime.tv_sec) << 30) ^ sx.stx_btime.tv_nsec ^ (1ULL << 63);
}

// The id of the inode number `inode` with the sequence part `part`.
uint64_t joinFileId(uint64_t inode, uint64_t part) {
  return kFileIdMark | ((inode & kFileIdInodeMask) << kFileIdSequenceBits) | part;
}

}  // namespace

uint64_t composeFileId(uint64_t inode, uint64_t sequence) {
  // 1 .. 0x7FFF: never 0, so that no two inode numbers share an id.
  return joinFileId(inode, mix(sequence) % 0x7FFF + 1);
}

uint64_t fileIdFromEarlierForm(uint64_t stored) {
  if (stored == kVolumeRootFileId || static_cast<int64_t>(stored) <= 0 || isBareInodeFileId(stored))
    return stored;
  return joinFileId(stored & 0x0000FFFFFFFFFFFFULL, stored >> 48);
}

namespace {

// The entry `name` taken once, as an O_PATH descriptor: the inode it names
// stays the one read through it, whatever is renamed meanwhile. Such a
// descriptor is no open of the file: its close drops no POSIX lock and
// reports no access to a watcher. -1 when the entry is gone.
int takeEntry(int dirfd, const char* name, bool follow) {
  return ::openat(dirfd, name, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

// The sequence value of the inode open as `fd`: its handle's generation, or
// its birth time.
uint64_t sequenceOf(int fd) {
  uint64_t generation = 0;
  if (generationOf(fd, generation)) return generation;
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return 0;
  return birthSequence(sx);
}

}  // namespace

uint64_t fileIdOfEntry(int dirfd, const char* name, const struct statx& sx, bool follow) {
  const int fd = takeEntry(dirfd, name, follow);
  if (fd < 0) return 0;
  struct stat st {};
  uint64_t id = 0;
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_ino) == sx.stx_ino &&
      major(st.st_dev) == sx.stx_dev_major && minor(st.st_dev) == sx.stx_dev_minor) {
    id = composeFileId(sx.stx_ino, sequenceOf(fd));
  }
  ::close(fd);
  return id;
}

uint64_t fileIdOfStat(int dirfd, const char* name, const struct stat& st, bool follow) {
  const int fd = takeEntry(dirfd, name, follow);
  if (fd < 0) return 0;
  struct stat now {};
  uint64_t id = 0;
  if (::fstat(fd, &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
    id = composeFileId(st.st_ino, sequenceOf(fd));
  ::close(fd);
  return id;
}

bool statWithFileId(int dirfd, const char* name, bool follow, struct stat& st, uint64_t& id) {
  const int fd = takeEntry(dirfd, name, follow);
  if (fd < 0) return false;
  const bool read = ::fstat(fd, &st) == 0;
  if (read) id = composeFileId(st.st_ino, sequenceOf(fd));
  ::close(fd);
  return read;
}

namespace {

// The id a handle of the kind that holds a 32-bit inode number and its
// generation gives (the same id as the inode's descriptor gives); 0 for a
// handle of another kind.
uint64_t idFromInode32Handle(const AnyHandle& any) {
  constexpr int kInode32AndGeneration = 1;
  if (any.handle.handle_type != kInode32AndGeneration || any.handle.handle_bytes != 8) return 0;
  uint32_t inode = 0;
  std::memcpy(&inode, any.data(), sizeof inode);
  if (inode == 0) return 0;
  return composeFileId(inode, any.fold());
}

}  // namespace

uint64_t fileIdFromHandleOf(int dirfd, const char* name) {
  AnyHandle buffer;
  if (!buffer.read(dirfd, name, 0)) return 0;
  return idFromInode32Handle(buffer);
}

uint64_t fileIdOfDescriptor(int fd) {
  AnyHandle buffer;
  if (buffer.read(fd, "", AT_EMPTY_PATH)) {
    const uint64_t id = idFromInode32Handle(buffer);
    if (id != 0) return id;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  return composeFileId(st.st_ino, sequenceOf(fd));
}

bool statxWithFileId(int dirfd, const char* name, unsigned mask, struct statx& sx, uint64_t& id) {
  const int fd = takeEntry(dirfd, name, false);
  if (fd < 0) return false;
  const bool read = ::statx(fd, "", AT_EMPTY_PATH, mask, &sx) == 0;
  if (read) id = composeFileId(sx.stx_ino, sequenceOf(fd));
  ::close(fd);
  return read;
}

bool statxWithFileIdSince(int dirfd, const char* name, unsigned mask, const struct timespec& bornBefore,
                          struct statx& sx, uint64_t& id) {
  const uint64_t handleId = fileIdFromHandleOf(dirfd, name);
  if (handleId != 0 &&
      ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, mask | STATX_INO | STATX_BTIME, &sx) == 0 &&
      sx.stx_ino == inodeOfFileId(handleId) && (sx.stx_mask & STATX_BTIME) &&
      (sx.stx_btime.tv_sec < bornBefore.tv_sec ||
       (sx.stx_btime.tv_sec == bornBefore.tv_sec && sx.stx_btime.tv_nsec < bornBefore.tv_nsec))) {
    id = handleId;
    return true;
  }
  return statxWithFileId(dirfd, name, mask, sx, id);
}

}  // namespace platform
