// File ids that tell a reused inode number from the file that had it.
//
// An inode number alone names a file only while it lives: a file system hands
// a freed number to the next file it creates, and a reader that remembers ids
// would take the new file for the old one, moved or renamed. A file id
// therefore joins the inode number with a sequence part of 15 bits that
// changes when the number is given to a new file: the file's handle
// (name_to_handle_at: the inode number and its generation on the file systems
// that keep one), else its birth time, folded into 1 .. 0x7FFF.
//
// Bit 62 is set, the inode number (47 bits) follows from bit 15, the sequence
// part fills bits 0 to 14: ids sort as their inode numbers do, so the files a
// folder holds, which the file system numbers close together, stay close
// together in an index by id (an index keyed by the sequence part first takes
// each new id at a random place). Ids stay positive as signed numbers, which
// is how the databases hold them.
//
// Two earlier forms are still met in stored records: the bare inode number
// (below 2^48, told apart by isBareInodeFileId), and the sequence part in
// bits 48 to 62 above an inode number of 48 bits (see fileIdFromEarlierForm).
// The root folder of a drive keeps kVolumeRootFileId, which neither form
// gives.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <time.h>

namespace platform {

// The set bit that every composed id carries, and the inode number's place.
constexpr uint64_t kFileIdMark = 1ULL << 62;
constexpr int kFileIdSequenceBits = 15;
constexpr uint64_t kFileIdInodeMask = (1ULL << 47) - 1;

// The id of the inode `inode` whose sequence value (a generation or a folded
// birth time) is `sequence`: the value folded into 1 .. 0x7FFF.
uint64_t composeFileId(uint64_t inode, uint64_t sequence);

// True for an id without a sequence part: a plain inode number, as ids were
// stored before they carried one.
inline bool isBareInodeFileId(uint64_t fileId) { return fileId != 0 && (fileId >> 48) == 0; }

// The inode number of `fileId` (of a bare one, the id itself).
inline uint64_t inodeOfFileId(uint64_t fileId) {
  return isBareInodeFileId(fileId) ? fileId : (fileId >> kFileIdSequenceBits) & kFileIdInodeMask;
}

// The id that `stored`, written in the earlier form (the sequence part above
// an inode number of 48 bits), has now: the same inode number and sequence
// part. Ids of no such form (0, negative, bare, the volume root's) are
// returned as they are.
uint64_t fileIdFromEarlierForm(uint64_t stored);

// True when the stored id `stored` names the file whose id is now `current`:
// the same id, or the bare inode number of it.
inline bool fileIdNames(uint64_t stored, uint64_t current) {
  return stored == current || (isBareInodeFileId(stored) && stored == inodeOfFileId(current));
}

// The id of the entry `name` of the folder open as `dirfd` (or a path, with
// AT_FDCWD), whose statx is `sx` (mode, inode number and, when the file
// system gives it, birth time). `follow` says whether `sx` followed a
// symbolic link. The file is never opened. 0 when `name` no longer names the
// inode of `sx` (renamed or replaced since `sx` was read): the sequence part
// is read from the entry itself, and an id never joins the inode number of
// one file with the sequence part of another.
uint64_t fileIdOfEntry(int dirfd, const char* name, const struct statx& sx, bool follow);

// As fileIdOfEntry, for callers that hold a struct stat.
uint64_t fileIdOfStat(int dirfd, const char* name, const struct stat& st, bool follow);

// The stat of the entry `name` and its id, both read from the one inode the
// name gave (a rename between the two reads cannot mix two files); false
// with errno when the entry is gone. The file is never opened.
bool statWithFileId(int dirfd, const char* name, bool follow, struct stat& st, uint64_t& id);

// As statWithFileId with a statx of the fields `mask` (the entry itself, a
// symbolic link is not followed): a walk reads each entry with one
// descriptor for both.
bool statxWithFileId(int dirfd, const char* name, unsigned mask, struct statx& sx, uint64_t& id);

// The id of the entry `name` of the folder open as `dirfd` (a symbolic link
// is not followed), read from its file handle alone: one call, where the
// other ways take four. The handle of the file systems that number inodes
// in 32 bits (ext4 among them) holds the inode number and its generation
// together, so both parts of the id come from one inode. 0 when the handle
// is of another kind (the caller reads the id the usual way) or the entry
// is gone. The file is never opened.
uint64_t fileIdFromHandleOf(int dirfd, const char* name);

// The id of the file open as `fd` (a descriptor of any kind), the one its
// entry gives: from its handle alone where that holds both parts (one call),
// else from its stat and sequence. 0 when neither can be read.
uint64_t fileIdOfDescriptor(int fd);

// As statxWithFileId in two calls where the file system allows it: the id
// from the entry's handle (fileIdFromHandleOf), then the statx of the name.
// The two are of one file when the statx gives the handle's inode number and
// a birth time before `bornBefore`, a moment before the handle was read: a
// number freed and given to a new file between the two calls would show
// that file's birth time, after the handle. Anything else (no such handle,
// no birth time, a file born since, a name renamed or replaced between the
// calls) is read the way statxWithFileId reads it.
bool statxWithFileIdSince(int dirfd, const char* name, unsigned mask, const struct timespec& bornBefore,
                          struct statx& sx, uint64_t& id);

}  // namespace platform
