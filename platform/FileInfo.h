// What the system reads of a file through an open handle (its 64-bit id,
// times, size and attributes), the setting of its times and size, and folder
// listings read in batches with each entry's id and attributes.
//
// File ids are inode numbers with a sequence part (platform/FileIdentity.h);
// the folder of a drive (a volume's root) answers kVolumeRootFileId. Times are FILETIME values: the creation time is the
// birth time where the file system keeps one, else the inode change time.
// Calls that fail return false and set the thread's last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/WinTypes.h"

namespace platform {

// The file id of every volume's root folder (record 5, sequence number 5).
constexpr uint64_t kVolumeRootFileId = 0x0005000000000005ULL;

// A file's identity, times, size and attributes.
struct FileInformation {
  uint64_t fileId = 0;
  uint64_t volumeSerial = 0;  // the device number
  DWORD attributes = 0;
  int64_t creationTime = 0;    // FILETIME
  int64_t lastAccessTime = 0;  // FILETIME
  int64_t lastWriteTime = 0;   // FILETIME
  int64_t changeTime = 0;      // FILETIME: the inode change time
  uint64_t size = 0;           // 0 for folders
};

// Derives Windows attributes from a file's mode bits and its name: DIRECTORY
// for folders, REPARSE_POINT for symbolic links (with DIRECTORY when
// `linkToFolder`), SYSTEM for devices, sockets and pipes, READONLY for a
// regular file its owner may not write, HIDDEN for names starting with "."
// (other than "." and ".."); NORMAL alone when nothing else applies.
DWORD attributesFromMode(unsigned mode, const std::string& name, bool linkToFolder);

// Reads what an open handle on `path` reports (a symbolic link is followed,
// as opening it would). A missing entry gives ERROR_FILE_NOT_FOUND, a missing
// folder on the way ERROR_PATH_NOT_FOUND.
bool getFileInformationByPath(const std::wstring& path, FileInformation* out);

// Sets the last-write time of the open `file` (FILETIME; the last-access
// time is left alone). The creation time cannot be set on this platform and
// is accepted without effect.
bool setFileTimes(File& file, int64_t creationTime, int64_t lastWriteTime);

// Makes the open `file` exactly `size` bytes long: a shorter file is cut, a
// longer one grows with zeros whose disk space is reserved at once where the
// file system can do that cheaply (ERROR_DISK_FULL when it runs out).
bool setFileSize(File& file, uint64_t size);

// One entry of a folder listing.
struct DirectoryEntry {
  std::wstring name;
  uint64_t fileId = 0;
  DWORD attributes = 0;
  int64_t creationTime = 0;   // FILETIME
  int64_t lastWriteTime = 0;  // FILETIME
  int64_t changeTime = 0;     // FILETIME: the inode change time
  uint64_t size = 0;          // end-of-file position; 0 for folders
  uint64_t volumeSerial = 0;  // the device number, as FileInformation gives it
};

// Files whose ids a caller vouches for, so that a listing need not read
// them: each an id and the change time its file had when the id was read.
// A listing takes an entry's id from here when the entry is a regular file
// of the volume `volumeSerial` with that id's inode number and exactly that
// change time; every other entry has its id read from the file as usual.
// Only the caller knows why such an entry can only be that file (the
// backup's walk states its rule beside its use); an inode number given with
// two ids or two times is left out.
class KnownFileIds {
 public:
  // Forgets every file; the next ones are of the volume `volumeSerial`.
  void reset(uint64_t volumeSerial);
  void add(uint64_t fileId, int64_t changeTime);
  // Makes what was added since the reset ready for find.
  void seal();
  bool empty() const { return known_.empty(); }
  // The id vouched for the inode `inode` of `volumeSerial` whose change time
  // is `changeTime`; 0 when none is.
  uint64_t find(uint64_t inode, int64_t changeTime, uint64_t volumeSerial) const;

 private:
  struct Known {
    uint64_t inode;
    uint64_t fileId;
    int64_t changeTime;
  };
  std::vector<Known> known_;  // by inode number once sealed
  uint64_t volumeSerial_ = 0;
};

// How many listed entries of this process took their id from a
// KnownFileIds (for tests and benchmarks; one count for the whole process).
VD_PROCESS_WIDE uint64_t entriesWithKnownIds();

// Reads the entries of one folder from one open handle, one batch of
// directory records at a time. Entries come in the file system's order,
// "." and ".." included; a symbolic link is reported as itself.
class DirectoryReader {
 public:
  DirectoryReader();
  ~DirectoryReader();
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // Opens the folder `path`. ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a
  // missing one, ERROR_DIRECTORY when it is no folder.
  bool open(const std::wstring& path);

  // The id of the folder open (fileIdOfDescriptor), which may no longer be
  // the one a listing met at `path`; 0 when it cannot be read.
  uint64_t fileId() const;
  // The open folder's descriptor, -1 before a successful open.
  int descriptor() const { return dir_.isOpen() ? dir_.fd() : -1; }

  // Replaces `out` with the entries of the next batch of at most
  // `bufferSize` bytes of directory records. False with ERROR_NO_MORE_FILES
  // at the end; another error when the folder cannot be read. Entries that
  // vanish between the two reads are left out. With `known`, a regular file
  // it vouches for takes its id from there (one statx instead of the four
  // calls that read an id).
  bool readBatch(std::vector<DirectoryEntry>& out, size_t bufferSize = 1024, const KnownFileIds* known = nullptr);

 private:
  File dir_;
  std::vector<char> buffer_;
};

}  // namespace platform
