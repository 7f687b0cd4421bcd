// The change journal of a volume: what changed on a drive, as a growing
// sequence of records, each with its update sequence number (USN).
//
// A volume is a drive of the drive table. Its journal is kept by this layer
// in the local application data ("<local app data>\Vendrel\ChangeJournal",
// one folder per drive letter), never inside what it records: the recorder
// ignores its own files. Creating the journal starts a recorder thread on the
// drive (a fanotify filesystem mark when the drive is a whole file system and
// the process may place one, inotify watches otherwise) and remembers that
// the journal is active, so that the next process resumes recording.
//
// USNs only grow. Whenever the recorder was not watching (the process was
// down, the watch queue overflowed), the lowest valid USN moves past every
// earlier record: a reader resuming from an older position gets
// ERROR_JOURNAL_ENTRY_DELETED and has to look at the whole volume again, as
// with a truncated or re-created journal. The maximum size is kept by
// dropping the oldest records, which raises the lowest valid USN as well.
//
// The volume is reached through a handle opened on "\\.\C:" and the control
// calls below, with the record layouts of versions 2 and 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileInfo.h"
#include "platform/WinTypes.h"

namespace platform {

// Errors of the journal control calls.
constexpr DWORD ERROR_JOURNAL_DELETE_IN_PROGRESS = 1178;
constexpr DWORD ERROR_JOURNAL_NOT_ACTIVE = 1179;
constexpr DWORD ERROR_JOURNAL_ENTRY_DELETED = 1181;

// Control codes.
constexpr DWORD FSCTL_GET_NTFS_VOLUME_DATA = 0x00090064;
constexpr DWORD FSCTL_CREATE_USN_JOURNAL = 0x000900E7;
constexpr DWORD FSCTL_READ_USN_JOURNAL = 0x000900BB;
constexpr DWORD FSCTL_QUERY_USN_JOURNAL = 0x000900F4;
constexpr DWORD FSCTL_DELETE_USN_JOURNAL = 0x000900F8;

// Reason bits of a record.
constexpr DWORD USN_REASON_DATA_OVERWRITE = 0x00000001;
constexpr DWORD USN_REASON_DATA_EXTEND = 0x00000002;
constexpr DWORD USN_REASON_DATA_TRUNCATION = 0x00000004;
constexpr DWORD USN_REASON_FILE_CREATE = 0x00000100;
constexpr DWORD USN_REASON_FILE_DELETE = 0x00000200;
constexpr DWORD USN_REASON_EA_CHANGE = 0x00000400;
constexpr DWORD USN_REASON_SECURITY_CHANGE = 0x00000800;
constexpr DWORD USN_REASON_RENAME_OLD_NAME = 0x00001000;
constexpr DWORD USN_REASON_RENAME_NEW_NAME = 0x00002000;
constexpr DWORD USN_REASON_BASIC_INFO_CHANGE = 0x00008000;
constexpr DWORD USN_REASON_CLOSE = 0x80000000;

// Source-info bits of a record.
constexpr DWORD USN_SOURCE_DATA_MANAGEMENT = 0x1;
constexpr DWORD USN_SOURCE_AUXILIARY_DATA = 0x2;
constexpr DWORD USN_SOURCE_REPLICATION_MANAGEMENT = 0x4;
constexpr DWORD USN_SOURCE_CLIENT_REPLICATION_MANAGEMENT = 0x8;

// Flags of FSCTL_DELETE_USN_JOURNAL.
constexpr DWORD USN_DELETE_FLAG_DELETE = 0x1;
constexpr DWORD USN_DELETE_FLAG_NOTIFY = 0x2;

typedef int64_t USN;

// FSCTL_GET_NTFS_VOLUME_DATA output (96 bytes).
struct NTFS_VOLUME_DATA_BUFFER {
  int64_t VolumeSerialNumber;
  int64_t NumberSectors;
  int64_t TotalClusters;
  int64_t FreeClusters;
  int64_t TotalReserved;
  DWORD BytesPerSector;
  DWORD BytesPerCluster;
  DWORD BytesPerFileRecordSegment;
  DWORD ClustersPerFileRecordSegment;
  int64_t MftValidDataLength;
  int64_t MftStartLcn;
  int64_t Mft2StartLcn;
  int64_t MftZoneStart;
  int64_t MftZoneEnd;
};

// FSCTL_QUERY_USN_JOURNAL output (64 bytes).
struct USN_JOURNAL_DATA_V1 {
  uint64_t UsnJournalID;
  USN FirstUsn;
  USN NextUsn;
  USN LowestValidUsn;
  USN MaxUsn;
  uint64_t MaximumSize;
  uint64_t AllocationDelta;
  uint16_t MinSupportedMajorVersion;
  uint16_t MaxSupportedMajorVersion;
};

// FSCTL_CREATE_USN_JOURNAL input.
struct CREATE_USN_JOURNAL_DATA {
  uint64_t MaximumSize;
  uint64_t AllocationDelta;
};

// FSCTL_DELETE_USN_JOURNAL input.
struct DELETE_USN_JOURNAL_DATA {
  uint64_t UsnJournalID;
  DWORD DeleteFlags;
};

// FSCTL_READ_USN_JOURNAL input. The output is the USN to read from next
// (8 bytes) followed by records of version MinMajorVersion 2 (version 3 when
// the minimum asks for 3), each RecordLength bytes long (a multiple of 8).
struct READ_USN_JOURNAL_DATA_V1 {
  USN StartUsn;
  DWORD ReasonMask;
  DWORD ReturnOnlyOnClose;
  uint64_t Timeout;
  uint64_t BytesToWaitFor;
  uint64_t UsnJournalID;
  uint16_t MinMajorVersion;
  uint16_t MaxMajorVersion;
};

// A record of version 2; the name (UTF-16, FileNameLength bytes) lies at
// FileNameOffset from the start of the record.
struct USN_RECORD_V2 {
  DWORD RecordLength;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint64_t FileReferenceNumber;
  uint64_t ParentFileReferenceNumber;
  USN Usn;
  int64_t TimeStamp;  // FILETIME
  DWORD Reason;
  DWORD SourceInfo;
  DWORD SecurityId;
  DWORD FileAttributes;
  uint16_t FileNameLength;
  uint16_t FileNameOffset;
  char16_t FileName[1];
};

// A 128-bit file id as bytes (little-endian; the low 64 bits first).
struct FILE_ID_128 {
  uint8_t Identifier[16];
};

// A record of version 3: 128-bit file ids.
struct USN_RECORD_V3 {
  DWORD RecordLength;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  FILE_ID_128 FileReferenceNumber;
  FILE_ID_128 ParentFileReferenceNumber;
  USN Usn;
  int64_t TimeStamp;
  DWORD Reason;
  DWORD SourceInfo;
  DWORD SecurityId;
  DWORD FileAttributes;
  uint16_t FileNameLength;
  uint16_t FileNameOffset;
  char16_t FileName[1];
};

// The header every record version starts with.
struct USN_RECORD_COMMON_HEADER {
  DWORD RecordLength;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
};

// The low 64 bits of a 128-bit file id.
uint64_t lowFileId(const FILE_ID_128& id);

// A handle on a volume device ("\\.\C:"): the CreateFileW / DeviceIoControl /
// CloseHandle of the journal calls. Closed by its destructor.
class VolumeHandle {
 public:
  VolumeHandle() = default;
  ~VolumeHandle() { close(); }
  VolumeHandle(const VolumeHandle&) = delete;
  VolumeHandle& operator=(const VolumeHandle&) = delete;

  // Opens the volume named "\\.\X:" (any other form gives ERROR_INVALID_NAME);
  // ERROR_FILE_NOT_FOUND when the drive is not mapped or its folder is
  // missing. A journal that is active on disk resumes recording here.
  bool open(const std::wstring& device);
  bool isOpen() const { return letter_ != 0; }
  void close() { letter_ = 0; }

  // Runs one control call: fills `out` and sets *returned to the bytes
  // written. False with the last error set on failure (ERROR_INVALID_HANDLE
  // when not open, ERROR_INVALID_PARAMETER for a short input,
  // ERROR_INSUFFICIENT_BUFFER for a short output, ERROR_INVALID_FUNCTION
  // for an unknown code, and the journal errors above).
  bool deviceIoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);

 private:
  wchar_t letter_ = 0;
};

// Calls `ended` once no deletion of the journal of `drive` is in progress
// (the calls fail with ERROR_JOURNAL_DELETE_IN_PROGRESS meanwhile): at once,
// on the calling thread, when none is; otherwise on the thread whose call
// ends the deletion. It may come more than once. The watch lasts as long as
// the object: its destructor returns once no call of `ended` is going on,
// and none comes after. This is the wait of a delete call with
// USN_DELETE_FLAG_NOTIFY (which returns when the deletion has ended) for a
// caller that waits in its own way, so that it can be stopped meanwhile.
// Deleting a journal here is immediate: only a scripted error (below) makes
// a deletion that lasts.
class JournalDeletionWatch {
 public:
  JournalDeletionWatch(wchar_t drive, std::function<void()> ended);
  ~JournalDeletionWatch();
  JournalDeletionWatch(const JournalDeletionWatch&) = delete;
  JournalDeletionWatch& operator=(const JournalDeletionWatch&) = delete;

 private:
  wchar_t letter_;
  std::function<void()> ended_;
};

struct WalkFeedLink;

// A walk of the folders of a drive that hands its listings to the drive's
// recorder, so that a recorder started while the walk goes on (the journal
// was created for it) does not list the tree a second time. While the
// object lives, a recorder that starts on the drive lists only the drive's
// folder itself and takes the walk's listings; one that runs already lists
// for itself, and the calls do nothing. Each folder is watched before the
// walk lists it, so that no change between the two is lost (see
// JournalRecorder::watchFolder). The end of the object ends the feed: the
// recorder then watches and lists, on its own thread, every folder the walk
// did not list, and the destructor returns once it has. One walk of a drive
// at a time.
class ChangeJournalWalkFeed {
 public:
  explicit ChangeJournalWalkFeed(wchar_t drive);
  ~ChangeJournalWalkFeed();
  ChangeJournalWalkFeed(const ChangeJournalWalkFeed&) = delete;
  ChangeJournalWalkFeed& operator=(const ChangeJournalWalkFeed&) = delete;

  // Before the walk lists the folder `path` (a path of the drive, its id
  // `folderId`): places the folder's watch, on the folder open as `opened`
  // when the walk opened it already (see JournalRecorder::watchFolder). The
  // folder's handle for the calls below, or -1 when the recorder takes no
  // listing of it (they do nothing then). A refused watch is reported as
  // takeUnwatchedFolders says.
  int watchFolder(const std::wstring& path, uint64_t folderId, int opened = -1);
  // Before each further read of the folder's listing (the first one follows
  // watchFolder).
  void reading(int folder);
  // Every entry one read gave; `last` once the listing ended or failed
  // (every watched folder gets one such call).
  void listed(int folder, const std::vector<DirectoryEntry>& entries, bool last);

 private:
  wchar_t letter_;
  std::shared_ptr<WalkFeedLink> link_;
};

// Resumes the recorders of every drive whose journal is active on disk (a
// process start). Drives that are not mapped are skipped.
void resumeChangeJournals();

// Stops every recorder (the end of the process); journals stay active on
// disk and resume with a gap.
void stopChangeJournals();

// The native folder of the journals.
std::string changeJournalFolderNative();

// The folders of `drive` whose changes the recorder cannot see (the watch was
// refused: the watch limit was reached, access was denied), each with the
// errno of the refusal, each handed out once. While any such folder exists,
// every query of the journal is a gap: readers have to walk the volume.
std::vector<std::pair<std::wstring, int>> takeUnwatchedFolders(wchar_t drive);

// ---------------------------------------------------------------------------
// For tests: scripted records and errors, and control of the recorder.
// ---------------------------------------------------------------------------

// A record to append as if the recorder had seen it.
struct ScriptedUsnRecord {
  uint64_t fileId = 0;
  uint64_t fileIdHigh = 0;  // the high 64 bits of a 128-bit id
  uint64_t parentId = 0;
  uint64_t parentIdHigh = 0;
  DWORD reason = 0;
  DWORD sourceInfo = 0;
  DWORD attributes = 0;
  std::wstring name;
  // 0: the version the reader asks for; 2, 3 or any other value: always that
  // version (an unknown version is written with the version-2 layout).
  uint16_t majorVersion = 0;
};

// Appends a record to the active journal of `drive`; its USN, or -1 when the
// journal is not active.
USN appendScriptedUsnRecord(wchar_t drive, const ScriptedUsnRecord& record);

// The next `times` control calls `code` on `drive` fail with `error` (a
// negative `times`: every call until scripted again; 0 ends the script).
// While calls are scripted to fail with ERROR_JOURNAL_DELETE_IN_PROGRESS, a
// deletion of the journal is in progress; it ends with the last of them.
void scriptJournalError(wchar_t drive, DWORD code, DWORD error, int times = 1);

// Processes every change the recorder of `drive` has been told of so far;
// true when it ran (false when no recorder runs there).
bool syncChangeJournal(wchar_t drive);

// Stops the recorder of `drive` as a process end would (the journal stays
// active); the next open of the volume, or resumeChangeJournals, resumes it
// with a gap.
void stopChangeJournalRecorder(wchar_t drive);

// Stops the recorder of `drive` and keeps it stopped (opening the volume or
// creating the journal starts none) until resumeChangeJournalRecorder: the
// journal then only holds scripted records.
void holdChangeJournalRecorder(wchar_t drive);
void resumeChangeJournalRecorder(wchar_t drive);

// Replaces the call that places a watch on a folder (arguments and result as
// inotify_add_watch, errno set on failure) until reset with an empty one.
using WatchFolderCall = std::function<int(int fd, const char* native, uint32_t mask)>;
void setChangeJournalWatchCallForTests(WatchFolderCall call);

// While paused, the recorders read no watch events: they queue up as behind a
// busy recorder and are read, with the tree as it is by then, once reading
// goes on. A sync waits until then.
void pauseChangeJournalReadingForTests(bool paused);

// Whether a recorder runs on `drive`, and which kind ("fanotify" or
// "inotify"; empty when none).
std::string changeJournalRecorderKind(wchar_t drive);

}  // namespace platform
