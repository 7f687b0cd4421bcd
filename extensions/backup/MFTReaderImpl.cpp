/*
 * Turns the journal records of one volume into backup nodes over raw device control calls.
 * Construction opens the volume, creates a journal where none is active and takes the snapshot in
 * journal_ that bounds later reads. A read walks the records buffer by buffer from the caller's
 * USN to the snapshot's NextUsn, parses each by its version and hands the collected nodes to the
 * callback at the end. A read through readUsnJournal may also replace the journal to change its
 * size, while readChangesSince leaves it alone.
 */
#include "extensions/backup/MFTReaderImpl.h"

#include <cinttypes>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <vector>

#include "common/context/ConfigureMgr.h"
#include "common/context/UserContext.h"
#include "extensions/backup/BackupContextAccess.h"
#include "extensions/backup/BackupThread.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/Utility.h"
#include "net/rest/Configure.h"
#include "net/rest/TraceObject.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"

namespace {

const char kLogCategory[] = "MFTReader";

using platform::DWORD;

int lastError() { return static_cast<int>(platform::GetLastError()); }

// Joins surrogate pairs into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600. An unpaired surrogate is copied unchanged, so odd file names still come through.
std::wstring fromUtf16(const char16_t* text, size_t units) {
  std::wstring out;
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
      ++i;
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

}  // namespace

MFTReader::~MFTReader() = default;

// Set-up runs in the constructor, and its failure shows as -1 from the reader's calls, not as a
// null pointer.
MFTReader* MFTReader::create(UserContext* context, const std::wstring& volume) {
  return new MFTReaderImpl(context, volume);
}

MFTReaderImpl::MFTReaderImpl(UserContext* context, const std::wstring& volume)
    : context_(context),
      configure_(context != nullptr ? context->getConfigureMgr() : nullptr),
      sys_(context != nullptr ? context->getSysConfigureMgr() : nullptr),
      volume_(volume) {
  ready_ = init() == 0;
}

MFTReaderImpl::~MFTReaderImpl() { handle_.close(); }

int MFTReaderImpl::init() {
  // A network path counts as ready without an open handle; the isOpen check in readChangeJournal
  // then makes a read succeed with no nodes.
  if (Utility::isNetworkPath(volume_)) return 0;
  if (volume_.empty()) return -1;
  int rc = openVolume(volume_[0]);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "open volume handle failed.");
    return rc;
  }
  if (configure_ != nullptr) {
    Configure* configure = configure_->getConfigure();
    if (configure != nullptr) {
      auto found = configure->mftMaxSize.find(volume_.substr(0, 1));
      // The configured number is in units of 1 MiB: 64 becomes 67108864 bytes. Without an entry
      // for the drive letter, maxSize_ keeps its initial value.
      if (found != configure->mftMaxSize.end()) maxSize_ = static_cast<uint64_t>(found->second) << 20;
    }
  }
  platform::NTFS_VOLUME_DATA_BUFFER volumeData;
  DWORD got = 0;
  // Only the success of this call counts, as volumeData is not read: a volume that cannot answer
  // the NTFS query fails set-up here.
  if (!handle_.deviceIoControl(platform::FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &volumeData, sizeof(volumeData),
                               &got)) {
    rc = lastError();
    VD_LOG(LEVEL_ERROR, rc, "read change journal failed.");
    return rc;
  }
  bool createdOnce = false;
  // Queries until the journal answers. A deletion under way is waited out and the query repeated;
  // a missing journal is created once, and any failure of the query after that ends set-up.
  for (;;) {
    std::memset(&journal_, 0, sizeof(journal_));
    if (handle_.deviceIoControl(platform::FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &journal_, sizeof(journal_), &got)) {
      logUnwatchedFolders();
      return 0;
    }
    rc = lastError();
    if (createdOnce) {
      VD_LOG(LEVEL_ERROR, rc, "query change journal failed.");
      return rc;
    }
    if (rc == static_cast<int>(platform::ERROR_JOURNAL_DELETE_IN_PROGRESS)) {
      VD_LOG(LEVEL_EVENT, rc, "change journal is deleting.");
      waitDeletionEnd();
    } else if (rc == static_cast<int>(platform::ERROR_JOURNAL_NOT_ACTIVE)) {
      VD_LOG(LEVEL_EVENT, rc, "change journal is not active.");
      // The result is not needed here: if creation failed, the next query fails too and returns
      // its error.
      createChangeJournal();
      createdOnce = true;
    } else {
      VD_LOG(LEVEL_ERROR, rc, "query change journal failed.");
      return rc;
    }
  }
}

void MFTReaderImpl::logUnwatchedFolders() {
  for (const auto& folder : platform::takeUnwatchedFolders(volume_[0])) {
    VD_LOG(LEVEL_WARNING, folder.second, "%s cannot be watched (%s): its changes are found by walking the volume.",
           Utility::wideToUtf8(folder.first).c_str(), std::strerror(folder.second));
  }
}

// The comparison is strict because the lowest valid USN can itself still be read: with 5000 as the
// lowest, 5000 has lost nothing and 4999 has. The temporary reader goes through the full set-up,
// so this question may create a journal or wait for a deletion to end.
bool MFTReader::lostChangesSince(UserContext* context, const std::wstring& volume, int64_t usn) {
  MFTReaderImpl reader(context, volume);
  return reader.isReady() && reader.lowestValidUsn() > usn;
}

int MFTReaderImpl::openVolume(wchar_t letter) {
  handle_.close();
  // The device name, such as \\.\C:, takes six characters and the terminator, which fits the
  // eight.
  wchar_t device[8] = {0};
  std::swprintf(device, 8, L"\\\\.\\%lc:", static_cast<wint_t>(letter));
  if (!handle_.open(device)) {
    int rc = lastError();
    VD_LOG(LEVEL_ERROR, rc, "open volume failed.");
    return rc;
  }
  return 0;
}

int MFTReaderImpl::createChangeJournal() {
  // The same value serves as the maximum size and as the allocation delta.
  platform::CREATE_USN_JOURNAL_DATA data{maxSize_, maxSize_};
  DWORD got = 0;
  if (!handle_.deviceIoControl(platform::FSCTL_CREATE_USN_JOURNAL, &data, sizeof(data), nullptr, 0, &got)) {
    int rc = lastError();
    VD_LOG(LEVEL_ERROR, rc, "create change journal failed");
    return rc;
  }
  return 0;
}

// Replaces the journal when its size differs from the configured one. Deletion discards its
// records, so callers must have finished reading. It may still be running when the call returns,
// hence the creation is repeated after each wait while it reports a deletion in progress. journal_
// keeps the ID and NextUsn of the set-up.
void MFTReaderImpl::RecreateChangejournal() {
  if (journal_.MaximumSize == maxSize_ || !handle_.isOpen()) return;
  platform::DELETE_USN_JOURNAL_DATA del{journal_.UsnJournalID, platform::USN_DELETE_FLAG_DELETE};
  DWORD got = 0;
  if (!handle_.deviceIoControl(platform::FSCTL_DELETE_USN_JOURNAL, &del, sizeof(del), nullptr, 0, &got)) {
    VD_LOG(LEVEL_ERROR, lastError(), "change journal recreate failed!");
    return;
  }
  while (createChangeJournal() == static_cast<int>(platform::ERROR_JOURNAL_DELETE_IN_PROGRESS)) waitDeletionEnd();
  writeMarkerFile();
}

// Blocks until the watch reports the end of the deletion. The flag, set under the lock, keeps an
// end reported before the wait starts from being missed. The declaration order matters: the lock
// is released before the watch is destroyed, and the state its callback uses goes last.
void MFTReaderImpl::waitDeletionEnd() {
  // Set by the watch's thread, read by this one.
  struct DeletionEnd {
    locking::Mutex lock;
    std::condition_variable changed;
    bool ended GUARDED_BY(lock) = false;
  } deletion;
  platform::JournalDeletionWatch watch(volume_[0], [&deletion] {
    {
      locking::MutexLock guard(deletion.lock);
      deletion.ended = true;
    }
    deletion.changed.notify_all();
  });
  locking::MutexLock waiting(deletion.lock);
  backupthread::waitUntil(deletion.changed, waiting.unique(), [&deletion] {
    deletion.lock.assertHeld();
    return deletion.ended;
  });
}

void MFTReaderImpl::writeMarkerFile() {
  const std::wstring marker = volume_ + L"\\1.txt";
  std::string native;
  if (!platform::nativePathOf(marker, native)) return;
  {
    platform::File file;
    if (!file.open(native, platform::kFileWrite | platform::kFileCreate, 0600)) return;
  }
  platform::DeleteFileW(marker);
}

// Gives the value queried at set-up, so changes made since then lie at or past it.
int MFTReaderImpl::getNextUsn(int64_t& usn) {
  if (!ready_) return -1;
  usn = journal_.NextUsn;
  return 0;
}

// *usn is only read, not moved forward; the position for a later run comes from getNextUsn.
int MFTReaderImpl::readUsnJournal(Callback callback, int64_t* usn) {
  VD_LOG(LEVEL_TRACE, RC_OK, "readUsnJournal lastUsn:%" PRId64 ", nextUsn:%" PRId64, usn ? *usn : 0,
         static_cast<int64_t>(journal_.NextUsn));
  if (!ready_ || usn == nullptr) return -1;
  return readChangeJournal(callback, usn);
}

// Reads like readUsnJournal but without ever deleting or recreating the journal.
int MFTReaderImpl::readChangesSince(Callback callback, int64_t* usn) {
  if (!ready_ || usn == nullptr) return -1;
  return readChangeJournal(callback, usn, false);
}

int MFTReaderImpl::readChangeJournal(Callback& callback, int64_t* usn, bool resize) {
  TraceObject trace(kLogCategory, "readChangeJournal");
  platform::READ_USN_JOURNAL_DATA_V1 in;
  // The zeroed wait fields make a read at the journal's end return at once instead of blocking for
  // new records.
  std::memset(&in, 0, sizeof(in));
  in.StartUsn = *usn;
  in.ReasonMask = kReasonMask;
  in.UsnJournalID = journal_.UsnJournalID;
  in.MinMajorVersion = 2;
  in.MaxMajorVersion = journal_.MaxSupportedMajorVersion;
  std::vector<uint8_t> buffer(kReadBufferSize);
  std::list<BATaskBaseNode> nodes;
  std::set<int64_t> created;
  if (in.StartUsn < journal_.NextUsn && handle_.isOpen()) {
    for (;;) {
      std::memset(buffer.data(), 0, buffer.size());
      DWORD got = 0;
      if (!handle_.deviceIoControl(platform::FSCTL_READ_USN_JOURNAL, &in, sizeof(in), buffer.data(),
                                   static_cast<DWORD>(buffer.size()), &got)) {
        int rc = lastError();
        // The start USN has already been dropped from the journal. The journal may be recreated at
        // the configured size, but this read still fails, and nodes gathered so far do not reach
        // the callback.
        if (resize && rc == static_cast<int>(platform::ERROR_JOURNAL_ENTRY_DELETED)) RecreateChangejournal();
        VD_LOG(LEVEL_ERROR, rc, "read change journal failed.");
        return rc;
      }
      // Each buffer starts with the 8-byte USN to continue from; a result of just those 8 bytes
      // holds no records.
      if (got <= sizeof(int64_t)) break;
      for (DWORD at = sizeof(int64_t); at + sizeof(platform::USN_RECORD_COMMON_HEADER) <= got;) {
        platform::USN_RECORD_COMMON_HEADER header;
        std::memcpy(&header, buffer.data() + at, sizeof(header));
        // A zero length would keep the loop on the same record forever, and a length past the
        // returned bytes would read stale buffer content.
        if (header.RecordLength == 0 || at + header.RecordLength > got) break;
        const uint8_t* record = buffer.data() + at;
        if (header.MajorVersion == 2) {
          parseRecordV2(record, nodes, created);
        } else if (header.MajorVersion == 3) {
          // Version 4 records are skipped silently, other unknown versions with a log line; both
          // are stepped over by their length.
          parseRecordV3(record, nodes, created);
        } else if (header.MajorVersion != 4) {
          VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "unsupport usn record");
        }
        at += header.RecordLength;
      }
      std::memcpy(&in.StartUsn, buffer.data(), sizeof(int64_t));
      // Stopping at the set-up's NextUsn keeps a busy volume from prolonging the read endlessly.
      // The last buffer may hold records past that point; they are delivered too, so a run
      // starting from that USN can see them again.
      if (in.StartUsn >= journal_.NextUsn) break;
    }
  }
  // Must come after the loop, since the nodes are in memory by now and the old records may be
  // discarded.
  if (resize) RecreateChangejournal();
  if (!nodes.empty()) {
    VD_LOG(LEVEL_TRACE, RC_OK, "callback size: %d", static_cast<int>(nodes.size()));
    int rc = callback ? callback(nodes, created) : 0;
    if (rc != 0) {
      VD_LOG(LEVEL_ERROR, rc, "read usn journal sync callback failed");
      return rc;
    }
  }
  return 0;
}

void MFTReaderImpl::parseRecordV2(const uint8_t* record, std::list<BATaskBaseNode>& nodes, std::set<int64_t>& created) {
  platform::USN_RECORD_V2 r;
  // Copies just the fixed part, which also avoids relying on the record's alignment in the buffer;
  // the name is taken separately through its offset.
  std::memcpy(&r, record, offsetof(platform::USN_RECORD_V2, FileName));
  if (r.SourceInfo == platform::USN_SOURCE_AUXILIARY_DATA) return;
  // The name must lie inside the record: offset 60 with length 24 needs 84 bytes, so a record of
  // 80 is dropped.
  if (static_cast<size_t>(r.FileNameOffset) + r.FileNameLength > r.RecordLength) return;
  std::vector<char16_t> name(r.FileNameLength / 2);
  std::memcpy(name.data(), record + r.FileNameOffset, name.size() * 2);
  addNode(r.FileReferenceNumber, r.ParentFileReferenceNumber, r.Reason, r.FileAttributes, name.data(), name.size() * 2,
          nodes, created);
}

void MFTReaderImpl::parseRecordV3(const uint8_t* record, std::list<BATaskBaseNode>& nodes, std::set<int64_t>& created) {
  platform::USN_RECORD_V3 r;
  std::memcpy(&r, record, offsetof(platform::USN_RECORD_V3, FileName));
  if (r.SourceInfo == platform::USN_SOURCE_AUXILIARY_DATA) return;
  if (static_cast<size_t>(r.FileNameOffset) + r.FileNameLength > r.RecordLength) return;
  std::vector<char16_t> name(r.FileNameLength / 2);
  std::memcpy(name.data(), record + r.FileNameOffset, name.size() * 2);
  // Version 3 ids have 128 bits; nodes hold 64, so the low half is kept for both the file and its
  // parent.
  addNode(platform::lowFileId(r.FileReferenceNumber), platform::lowFileId(r.ParentFileReferenceNumber), r.Reason,
          r.FileAttributes, name.data(), name.size() * 2, nodes, created);
}

// Adds one node per record without merging, so a file changed repeatedly appears repeatedly. The
// path is the bare name, and mtime and size stay 0 because the records carry neither.
void MFTReaderImpl::addNode(uint64_t id, uint64_t parent, uint32_t reason, uint32_t attributes, const char16_t* name,
                            size_t nameBytes, std::list<BATaskBaseNode>& nodes, std::set<int64_t>& created) {
  BATaskBaseNode node;
  node.localId = -1;
  node.localParent = -1;
  node.type = 0;
  node.mtime = 0;
  node.size = 0;
  node.opType = 0;
  node.path = fromUtf16(name, nameBytes / 2);
  node.type = (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) ? BA_NODE_FOLDER : BA_NODE_FILE;
  node.localId = static_cast<int64_t>(id);
  // A parent of -1 marks an item that is deleted or whose attributes exclude it from the backup;
  // its localId still identifies it.
  if ((reason & platform::USN_REASON_FILE_DELETE) || backupctx::isBackupDisableAttr(sys_, attributes)) {
    node.localParent = -1;
  } else {
    node.localParent = static_cast<int64_t>(parent);
  }
  nodes.push_back(node);
  if (node.type == BA_NODE_FOLDER && (reason & platform::USN_REASON_FILE_CREATE)) created.insert(node.localId);
}
