// The change journals: one store per drive in the local application data, the
// control calls on a volume handle, and the recorder that feeds each active
// journal.
//
// Store of a drive (folder "<letter>"):
//   "state"   key=value lines: active, id, max, delta, base (the USN of the
//             first record kept, the lowest valid USN), written atomically;
//   "records" the kept records back to back, the record of USN u at offset
//             u - base. A record is a 72-byte header (length, forced version,
//             name length, file id and parent id of 128 bits, USN, time,
//             reason, source info, attributes) and the UTF-16 name, padded
//             to 8 bytes; its length is the USN step to the next one.
#include "platform/ChangeJournal.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/ChangeJournalRecorder.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/FileIdIndex.h"
#include "platform/FileInfo.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/ThreadAnnotations.h"

namespace platform {

uint64_t lowFileId(const FILE_ID_128& id) {
  uint64_t low = 0;
  for (int i = 7; i >= 0; --i) low = (low << 8) | id.Identifier[i];
  return low;
}

namespace {

constexpr size_t kHeaderSize = 72;
constexpr uint64_t kDefaultMaxSize = 32ULL << 20;
constexpr uint16_t kMaxSupportedMajorVersion = 3;

struct StoredHeader {
  uint32_t length;
  uint16_t forcedVersion;
  uint16_t nameChars;
  uint64_t fileId;
  uint64_t fileIdHigh;
  uint64_t parentId;
  uint64_t parentIdHigh;
  int64_t usn;
  int64_t timeStamp;
  uint32_t reason;
  uint32_t sourceInfo;
  uint32_t attributes;
  uint32_t reserved;
};
static_assert(sizeof(StoredHeader) == kHeaderSize, "stored record header");

size_t roundUp8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

std::u16string toUtf16(const std::wstring& text) {
  std::u16string out;
  for (wchar_t c : text) {
    uint32_t v = static_cast<uint32_t>(c);
    if (v >= 0x10000 && v <= 0x10FFFF) {
      v -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(v > 0x10FFFF ? 0xFFFD : v));
    }
  }
  return out;
}

// Creates `folder` and the folders above it that are missing (mode 0700).
void makeFolders(const std::string& folder) {
  for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1))
    ::mkdir(folder.substr(0, at).c_str(), 0700);
  ::mkdir(folder.c_str(), 0700);
}

wchar_t upper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// Calls the watches of `letter`'s deletion end (see JournalDeletionWatch).
void deletionEnded(wchar_t letter);

}  // namespace

// What joins a walk's feed to the recorder that takes it: the recorder is
// set while it runs and takes the feed, under the lock (a recorder is
// unlinked before it is destroyed).
struct WalkFeedLink {
  locking::Mutex lock;
  JournalRecorder* recorder GUARDED_BY(lock) = nullptr;
};

namespace {

// One drive's journal. Callers of the volume functions, on any thread, query,
// read and change it; its recorder's thread appends to it.
class Journal {
 public:
  Journal(wchar_t letter, std::string root, std::string folder)
      : letter_(letter), root_(std::move(root)), folder_(std::move(folder)) {
    load();
  }
  ~Journal() { stopRecorder(); }

  wchar_t letter() const { return letter_; }
  // The drive's folder and the store folder the journal was made for.
  bool servesSame(const std::string& root, const std::string& folder) const {
    return root == root_ && folder == folder_;
  }

  // Fails the call when a scripted error is due. The last scripted failure
  // of a deletion in progress ends the deletion.
  bool scriptedFailure(DWORD code) EXCLUDES(lock_) {
    bool ended = false;
    {
      locking::MutexLock guard(lock_);
      auto found = scripted_.find(code);
      if (found == scripted_.end() || found->second.second == 0) return false;
      SetLastError(found->second.first);
      const bool deleting = deletingLocked();
      if (found->second.second > 0) --found->second.second;
      ended = deleting && !deletingLocked();
    }
    if (ended) deletionEnded(letter_);
    return true;
  }

  void script(DWORD code, DWORD error, int times) EXCLUDES(lock_) {
    bool ended = false;
    {
      locking::MutexLock guard(lock_);
      const bool deleting = deletingLocked();
      scripted_[code] = std::make_pair(error, times);
      ended = deleting && !deletingLocked();
    }
    if (ended) deletionEnded(letter_);
  }

  // Whether a deletion is in progress: calls are scripted to say so.
  bool deleting() EXCLUDES(lock_) {
    locking::MutexLock guard(lock_);
    return deletingLocked();
  }

  // Resumes recording of a journal that is active on disk.
  void resume() EXCLUDES(lock_) {
    bool wanted = false;
    {
      locking::MutexLock guard(lock_);
      wanted = active_ && !recorder_ && !held_;
    }
    if (wanted) startRecorder();
  }

  bool query(USN_JOURNAL_DATA_V1& out) EXCLUDES(lock_) {
    resume();
    // A volume writes its journal with each change: the next USN a query
    // gives covers every change made before it. The recorder reads the
    // changes after they happened, so it first reads all there are.
    sync();
    locking::MutexLock guard(lock_);
    if (!active_) {
      SetLastError(ERROR_JOURNAL_NOT_ACTIVE);
      return false;
    }
    // Changes inside a folder the recorder cannot watch never come: each
    // reader is told that it has to look at the volume again.
    if (!unwatched_.empty()) gapLocked();
    std::memset(&out, 0, sizeof(out));
    out.UsnJournalID = id_;
    out.FirstUsn = base_;
    out.NextUsn = next_;
    out.LowestValidUsn = base_;
    out.MaxUsn = INT64_MAX;
    out.MaximumSize = maxSize_;
    out.AllocationDelta = delta_;
    out.MinSupportedMajorVersion = 2;
    out.MaxSupportedMajorVersion = kMaxSupportedMajorVersion;
    return true;
  }

  bool create(const CREATE_USN_JOURNAL_DATA& in) EXCLUDES(lock_) {
    bool start = false;
    {
      locking::MutexLock guard(lock_);
      maxSize_ = in.MaximumSize == 0 ? kDefaultMaxSize : in.MaximumSize;
      delta_ = in.AllocationDelta;
      if (!active_) {
        std::random_device device;
        id_ = (static_cast<uint64_t>(device()) << 32) ^ device() ^ static_cast<uint64_t>(getSystemTimeAsFileTime());
        active_ = true;
        dropAllLocked();
        start = true;
      }
      trimLocked();
      if (!saveStateLocked()) return false;
    }
    if (start) startRecorder();
    return true;
  }

  bool remove(const DELETE_USN_JOURNAL_DATA& in) EXCLUDES(lock_) {
    {
      locking::MutexLock guard(lock_);
      if (!active_) {
        SetLastError(ERROR_JOURNAL_NOT_ACTIVE);
        return false;
      }
      if (in.UsnJournalID != id_) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
      active_ = false;
    }
    stopRecorder();
    locking::MutexLock guard(lock_);
    dropAllLocked();
    return saveStateLocked();
  }

  bool read(const READ_USN_JOURNAL_DATA_V1& in, uint8_t* out, DWORD outSize, DWORD* returned) EXCLUDES(lock_) {
    resume();
    locking::MutexLock guard(lock_);
    if (!active_) {
      SetLastError(ERROR_JOURNAL_NOT_ACTIVE);
      return false;
    }
    if (in.UsnJournalID != id_) {
      SetLastError(ERROR_JOURNAL_ENTRY_DELETED);
      return false;
    }
    if (in.MinMajorVersion > kMaxSupportedMajorVersion || in.MaxMajorVersion < 2 ||
        in.MinMajorVersion > in.MaxMajorVersion) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    USN start = in.StartUsn == 0 ? base_ : in.StartUsn;
    if (start < base_) {
      SetLastError(ERROR_JOURNAL_ENTRY_DELETED);
      return false;
    }
    if (outSize < sizeof(USN)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
    const uint16_t version = in.MinMajorVersion >= 3 ? 3 : 2;
    size_t used = sizeof(USN);
    auto at = std::lower_bound(usns_.begin(), usns_.end(), start);
    USN resumeAt = at == usns_.end() ? next_ : *at;
    std::vector<uint8_t> stored;
    for (; at != usns_.end(); ++at) {
      if (!readStoredLocked(*at, stored)) return false;
      StoredHeader header;
      std::memcpy(&header, stored.data(), kHeaderSize);
      resumeAt = *at + header.length;
      if ((header.reason & in.ReasonMask) == 0) continue;
      uint16_t recordVersion = header.forcedVersion ? header.forcedVersion : version;
      size_t nameBytes = header.nameChars * sizeof(char16_t);
      size_t fixed = recordVersion == 3 ? offsetof(USN_RECORD_V3, FileName) : offsetof(USN_RECORD_V2, FileName);
      size_t length = roundUp8(fixed + nameBytes);
      if (used + length > outSize) {
        resumeAt = *at;
        if (used == sizeof(USN)) {
          SetLastError(ERROR_INSUFFICIENT_BUFFER);
          return false;
        }
        break;
      }
      uint8_t* record = out + used;
      std::memset(record, 0, length);
      const char16_t* name = reinterpret_cast<const char16_t*>(stored.data() + kHeaderSize);
      if (recordVersion == 3) {
        USN_RECORD_V3 v3;
        std::memset(&v3, 0, sizeof(v3));
        v3.RecordLength = static_cast<DWORD>(length);
        v3.MajorVersion = 3;
        for (int i = 0; i < 8; ++i) {
          v3.FileReferenceNumber.Identifier[i] = static_cast<uint8_t>(header.fileId >> (8 * i));
          v3.FileReferenceNumber.Identifier[8 + i] = static_cast<uint8_t>(header.fileIdHigh >> (8 * i));
          v3.ParentFileReferenceNumber.Identifier[i] = static_cast<uint8_t>(header.parentId >> (8 * i));
          v3.ParentFileReferenceNumber.Identifier[8 + i] = static_cast<uint8_t>(header.parentIdHigh >> (8 * i));
        }
        v3.Usn = header.usn;
        v3.TimeStamp = header.timeStamp;
        v3.Reason = header.reason;
        v3.SourceInfo = header.sourceInfo;
        v3.FileAttributes = header.attributes;
        v3.FileNameLength = static_cast<uint16_t>(nameBytes);
        v3.FileNameOffset = static_cast<uint16_t>(fixed);
        std::memcpy(record, &v3, fixed);
      } else {
        USN_RECORD_V2 v2;
        std::memset(&v2, 0, sizeof(v2));
        v2.RecordLength = static_cast<DWORD>(length);
        v2.MajorVersion = recordVersion;
        v2.FileReferenceNumber = header.fileId;
        v2.ParentFileReferenceNumber = header.parentId;
        v2.Usn = header.usn;
        v2.TimeStamp = header.timeStamp;
        v2.Reason = header.reason;
        v2.SourceInfo = header.sourceInfo;
        v2.FileAttributes = header.attributes;
        v2.FileNameLength = static_cast<uint16_t>(nameBytes);
        v2.FileNameOffset = static_cast<uint16_t>(fixed);
        std::memcpy(record, &v2, fixed);
      }
      std::memcpy(record + fixed, name, nameBytes);
      used += length;
    }
    std::memcpy(out, &resumeAt, sizeof(USN));
    *returned = static_cast<DWORD>(used);
    return true;
  }

  USN append(const ScriptedUsnRecord& record) EXCLUDES(lock_) {
    locking::MutexLock guard(lock_);
    if (!active_) return -1;
    return appendLocked(record);
  }

  bool sync() EXCLUDES(syncLock_, lock_) {
    // Held while the recorder is asked, so that stopRecorder does not
    // destroy it under a sync; the recorder reads on while asked (its thread
    // takes only lock_), so a stop waits no longer than one read.
    locking::MutexLock asking(syncLock_);
    JournalRecorder* recorder = nullptr;
    {
      locking::MutexLock guard(lock_);
      recorder = recorder_.get();
    }
    if (recorder == nullptr) return false;
    recorder->sync();
    return true;
  }

  std::string recorderKind() EXCLUDES(lock_) {
    locking::MutexLock guard(lock_);
    return recorder_ ? recorder_->kind() : std::string();
  }

  void hold(bool held) EXCLUDES(lock_) {
    {
      locking::MutexLock guard(lock_);
      held_ = held;
    }
    if (held) stopRecorder();
  }

  void stopRecorder() EXCLUDES(syncLock_, lock_) {
    locking::MutexLock asking(syncLock_);
    std::unique_ptr<JournalRecorder> recorder;
    std::shared_ptr<WalkFeedLink> link;
    {
      locking::MutexLock guard(lock_);
      recorder.swap(recorder_);
      starting_ = false;
      link = walkFeed_.lock();
    }
    if (link) {
      locking::MutexLock guard(link->lock);
      if (link->recorder == recorder.get()) link->recorder = nullptr;
    }
    recorder.reset();  // joins the thread outside the lock: the thread takes it to append
  }

  // A walk of the drive starts: a recorder started while it lasts takes its
  // listings.
  void feedWith(const std::shared_ptr<WalkFeedLink>& link) EXCLUDES(lock_) {
    locking::MutexLock guard(lock_);
    walkFeed_ = link;
  }

  // A folder the running recorder cannot watch: every query is a gap.
  void unwatched(const std::string& folder, int error) EXCLUDES(lock_) {
    locking::MutexLock guard(lock_);
    if (unwatched_.emplace(folder, error).second) unreported_.emplace_back(folder, error);
    gapLocked();
  }

 private:
  std::string statePath() const { return folder_ + "/state"; }
  std::string recordsPath() const { return folder_ + "/records"; }

  void startRecorder() EXCLUDES(lock_) {
    std::shared_ptr<WalkFeedLink> link;
    {
      locking::MutexLock guard(lock_);
      if (recorder_ || starting_ || !active_ || held_) return;
      starting_ = true;
      // Whatever happened while nobody watched is unknown: earlier records
      // no longer describe the volume completely.
      gapLocked();
      unwatched_.clear();
      link = walkFeed_.lock();
    }
    std::unique_ptr<JournalRecorder> recorder;
    if (!root_.empty()) {
      recorder = JournalRecorder::start(
          root_, changeJournalFolderNative(), [this](const RecordedChange& change) { recorded(change); },
          [this]() {
            locking::MutexLock guard(lock_);
            gapLocked();
          },
          [this](const std::string& folder, int error) { unwatched(folder, error); }, link != nullptr);
    }
    locking::MutexLock guard(lock_);
    if (starting_ && active_) {
      recorder_ = std::move(recorder);
      if (link && recorder_) {
        locking::MutexLock linked(link->lock);
        link->recorder = recorder_.get();
      }
    }
    starting_ = false;
  }

  void recorded(const RecordedChange& change) EXCLUDES(lock_) {
    ScriptedUsnRecord record;
    record.fileId = change.fileId;
    record.parentId = change.parentId;
    record.reason = change.reason;
    record.attributes = change.attributes;
    record.name = utf8ToWide(change.name.data(), change.name.size());
    if (!(change.reason & (USN_REASON_FILE_DELETE | USN_REASON_RENAME_OLD_NAME)) && !change.native.empty()) {
      std::wstring path = fromNativePath(change.native);
      if (!path.empty()) recordFileId(path, change.fileId);
    }
    locking::MutexLock guard(lock_);
    if (active_) appendLocked(record);
  }

  USN appendLocked(const ScriptedUsnRecord& record) REQUIRES(lock_) {
    std::u16string name = toUtf16(record.name);
    if (name.size() > 0x7FFF) name.resize(0x7FFF);
    size_t length = roundUp8(kHeaderSize + name.size() * sizeof(char16_t));
    std::vector<uint8_t> bytes(length, 0);
    StoredHeader header;
    std::memset(&header, 0, sizeof(header));
    header.length = static_cast<uint32_t>(length);
    header.forcedVersion = record.majorVersion;
    header.nameChars = static_cast<uint16_t>(name.size());
    header.fileId = record.fileId;
    header.fileIdHigh = record.fileIdHigh;
    header.parentId = record.parentId;
    header.parentIdHigh = record.parentIdHigh;
    header.usn = next_;
    header.timeStamp = getSystemTimeAsFileTime();
    header.reason = record.reason;
    header.sourceInfo = record.sourceInfo;
    header.attributes = record.attributes;
    std::memcpy(bytes.data(), &header, kHeaderSize);
    std::memcpy(bytes.data() + kHeaderSize, name.data(), name.size() * sizeof(char16_t));
    if (!openRecordsLocked() || !records_.writeAt(bytes.data(), bytes.size(), static_cast<uint64_t>(next_ - base_)))
      return -1;
    const USN usn = next_;
    usns_.push_back(usn);
    next_ += static_cast<USN>(length);
    trimLocked();
    return usn;
  }

  // Drops the oldest records while the journal is above its maximum size;
  // it then keeps at most seven eighths of it, so that trimming (a rewrite)
  // happens once per eighth.
  void trimLocked() REQUIRES(lock_) {
    if (static_cast<uint64_t>(next_ - base_) <= maxSize_) return;
    const uint64_t keep = maxSize_ - maxSize_ / 8;
    auto first = usns_.begin();
    while (first != usns_.end() && static_cast<uint64_t>(next_ - *first) > keep) ++first;
    USN newBase = first == usns_.end() ? next_ : *first;
    std::vector<uint8_t> tail(static_cast<size_t>(next_ - newBase));
    size_t got = 0;
    if (!tail.empty() && !records_.readAt(tail.data(), tail.size(), static_cast<uint64_t>(newBase - base_), &got))
      return;
    records_.close();
    if (!replaceFileAtomically(recordsPath(), tail.data(), tail.size(), 0600)) return;
    usns_.erase(usns_.begin(), first);
    base_ = newBase;
    saveStateLocked();
  }

  // Records were lost: the lowest valid USN moves past every earlier record
  // and past the next USN any reader was given, so that a reader resuming
  // from there is told (ERROR_JOURNAL_ENTRY_DELETED) even when nothing was
  // recorded after its position.
  void gapLocked() REQUIRES(lock_) {
    next_ += 8;
    dropAllLocked();
    saveStateLocked();
  }

  void dropAllLocked() REQUIRES(lock_) {
    records_.close();
    usns_.clear();
    base_ = next_;
    replaceFileAtomically(recordsPath(), "", 0, 0600);
  }

  bool openRecordsLocked() REQUIRES(lock_) {
    if (records_.isOpen()) return true;
    makeFolders(folder_);
    return records_.open(recordsPath(), kFileRead | kFileWrite | kFileCreate, 0600);
  }

  bool readStoredLocked(USN usn, std::vector<uint8_t>& out) REQUIRES(lock_) {
    if (!openRecordsLocked()) return false;
    out.resize(kHeaderSize);
    size_t got = 0;
    if (!records_.readAt(out.data(), kHeaderSize, static_cast<uint64_t>(usn - base_), &got) || got != kHeaderSize) {
      SetLastError(ERROR_IO_DEVICE);
      return false;
    }
    StoredHeader header;
    std::memcpy(&header, out.data(), kHeaderSize);
    out.resize(header.length);
    if (header.length > kHeaderSize && !records_.readAt(out.data() + kHeaderSize, header.length - kHeaderSize,
                                                        static_cast<uint64_t>(usn - base_) + kHeaderSize, &got)) {
      SetLastError(ERROR_IO_DEVICE);
      return false;
    }
    return true;
  }

  bool saveStateLocked() REQUIRES(lock_) {
    makeFolders(folder_);
    std::ostringstream text;
    text << "active=" << (active_ ? 1 : 0) << "\nid=" << id_ << "\nmax=" << maxSize_ << "\ndelta=" << delta_
         << "\nbase=" << base_ << "\nnext=" << next_ << "\n";
    std::string body = text.str();
    return replaceFileAtomically(statePath(), body.data(), body.size(), 0600);
  }

  // Reads the state; the records file tells how far USNs went after the
  // state was last written.
  void load() EXCLUDES(lock_) {
    // Called by the constructor, before another thread can reach the
    // journal; held for the helpers below.
    locking::MutexLock guard(lock_);
    File state;
    if (state.open(statePath(), kFileRead)) {
      uint64_t size = 0;
      state.size(&size);
      std::string body(static_cast<size_t>(size), '\0');
      size_t got = 0;
      state.readAt(&body[0], body.size(), 0, &got);
      std::istringstream lines(body);
      std::string line;
      while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        try {
          if (key == "active")
            active_ = value == "1";
          else if (key == "id")
            id_ = std::stoull(value);
          else if (key == "max")
            maxSize_ = std::stoull(value);
          else if (key == "delta")
            delta_ = std::stoull(value);
          else if (key == "base")
            base_ = std::stoll(value);
          else if (key == "next")
            next_ = std::stoll(value);
        } catch (const std::logic_error&) {
          // Not a number, or out of range: the value is left as it was.
        }
      }
    }
    uint64_t recordsSize = 0;
    if (openRecordsLocked() && records_.size(&recordsSize) && base_ + static_cast<USN>(recordsSize) > next_)
      next_ = base_ + static_cast<USN>(recordsSize);
    if (next_ < base_) next_ = base_;
    // Records are only trusted while a recorder of this process watches:
    // what happened before is a gap.
    usns_.clear();
    if (next_ != 0) next_ += 8;
    base_ = next_;
    records_.close();
    replaceFileAtomically(recordsPath(), "", 0, 0600);
    if (next_ == 0) next_ = base_ = 8;  // USN 0 means "from the start" to readers
    saveStateLocked();
  }

  bool deletingLocked() const REQUIRES(lock_) {
    for (const auto& entry : scripted_)
      if (entry.second.first == ERROR_JOURNAL_DELETE_IN_PROGRESS && entry.second.second != 0) return true;
    return false;
  }

  const wchar_t letter_;
  const std::string root_;
  const std::string folder_;
  locking::Mutex syncLock_ ACQUIRED_BEFORE(lock_);
  locking::Mutex lock_;
  bool active_ GUARDED_BY(lock_) = false;
  bool starting_ GUARDED_BY(lock_) = false;
  bool held_ GUARDED_BY(lock_) = false;
  uint64_t id_ GUARDED_BY(lock_) = 0;
  uint64_t maxSize_ GUARDED_BY(lock_) = kDefaultMaxSize;
  uint64_t delta_ GUARDED_BY(lock_) = 0;
  USN base_ GUARDED_BY(lock_) = 0;
  USN next_ GUARDED_BY(lock_) = 0;
  std::vector<USN> usns_ GUARDED_BY(lock_);
  File records_ GUARDED_BY(lock_);
  std::map<DWORD, std::pair<DWORD, int>> scripted_ GUARDED_BY(lock_);
  std::unique_ptr<JournalRecorder> recorder_ GUARDED_BY(lock_);
  std::weak_ptr<WalkFeedLink> walkFeed_ GUARDED_BY(lock_);  // the walk going on, if any
  // Folders the running recorder could not watch (native path, errno), and
  // those not yet handed to takeUnwatchedFolders.
  std::map<std::string, int> unwatched_ GUARDED_BY(lock_);
  std::vector<std::pair<std::string, int>> unreported_ GUARDED_BY(lock_);

 public:
  std::vector<std::pair<std::string, int>> takeUnreported() EXCLUDES(lock_) {
    locking::MutexLock guard(lock_);
    std::vector<std::pair<std::string, int>> out;
    out.swap(unreported_);
    return out;
  }
};

struct Journals {
  locking::Mutex lock;
  std::map<wchar_t, std::unique_ptr<Journal>> byLetter GUARDED_BY(lock);
  // The watches of deletion ends by drive letter; each is called with
  // watchLock held, so that a watch that goes waits for its call. Taken
  // after a journal's lock is released, never with it.
  locking::Mutex watchLock;
  std::multimap<wchar_t, const std::function<void()>*> deletionWatches GUARDED_BY(watchLock);
};

}  // namespace

// One set of journals per process, whichever module's copy of this layer
// asks first (see SharedFileIdIndex).
struct __attribute__((visibility("default"))) SharedChangeJournals {
  static inline std::atomic<void*> pointer{nullptr};
};

namespace {

Journals& journals() {
  void* current = SharedChangeJournals::pointer.load(std::memory_order_acquire);
  if (current == nullptr) {
    Journals* fresh = new Journals();  // lives until the process ends
    if (SharedChangeJournals::pointer.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
      current = fresh;
    } else {
      delete fresh;
    }
  }
  return *static_cast<Journals*>(current);
}

// The journal of a mapped drive whose folder exists; null with the last
// error set otherwise.
Journal* journalOf(wchar_t letter) {
  letter = upper(letter);
  if (letter < L'A' || letter > L'Z') {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::string root;
  std::wstring drive(1, letter);
  drive += L":";
  struct stat st {};
  if (!toNativePath(drive, root) || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  const std::string folder = changeJournalFolderNative() + "/" + static_cast<char>(letter);
  Journals& all = journals();
  locking::MutexLock guard(all.lock);
  std::unique_ptr<Journal>& slot = all.byLetter[letter];
  // The drive table changed (a test's private drives): the old journal
  // belongs to another tree.
  if (slot && !slot->servesSame(root, folder)) slot.reset();
  if (!slot) slot.reset(new Journal(letter, root, folder));
  return slot.get();
}

void deletionEnded(wchar_t letter) {
  Journals& all = journals();
  locking::MutexLock guard(all.watchLock);
  auto range = all.deletionWatches.equal_range(letter);
  for (auto it = range.first; it != range.second; ++it) (*it->second)();
}

Journal* existingJournal(wchar_t letter) {
  Journals& all = journals();
  locking::MutexLock guard(all.lock);
  auto found = all.byLetter.find(upper(letter));
  return found == all.byLetter.end() ? nullptr : found->second.get();
}

}  // namespace

std::string changeJournalFolderNative() {
  std::string native;
  toNativePath(localAppDataFolder() + L"\\Vendrel\\ChangeJournal", native);
  return native;
}

bool VolumeHandle::open(const std::wstring& device) {
  close();
  if (device.size() != 6 || device.compare(0, 4, L"\\\\.\\") != 0 || device[5] != L':') {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  Journal* journal = journalOf(device[4]);
  if (journal == nullptr) return false;
  journal->resume();
  letter_ = upper(device[4]);
  return true;
}

bool VolumeHandle::deviceIoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                                   DWORD* returned) {
  DWORD scratch = 0;
  if (returned == nullptr) returned = &scratch;
  *returned = 0;
  if (letter_ == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  Journal* journal = journalOf(letter_);
  if (journal == nullptr) return false;
  if (journal->scriptedFailure(code)) return false;
  switch (code) {
    case FSCTL_GET_NTFS_VOLUME_DATA: {
      if (outSize < sizeof(NTFS_VOLUME_DATA_BUFFER) || out == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
      }
      FileInformation info;
      std::wstring root(1, letter_);
      root += L":";
      if (!getFileInformationByPath(root, &info)) return false;
      NTFS_VOLUME_DATA_BUFFER data;
      std::memset(&data, 0, sizeof(data));
      data.VolumeSerialNumber = static_cast<int64_t>(info.volumeSerial);
      data.BytesPerSector = 512;
      data.BytesPerCluster = 4096;
      data.BytesPerFileRecordSegment = 1024;
      std::memcpy(out, &data, sizeof(data));
      *returned = sizeof(data);
      return true;
    }
    case FSCTL_QUERY_USN_JOURNAL: {
      if (outSize < sizeof(USN_JOURNAL_DATA_V1) || out == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
      }
      USN_JOURNAL_DATA_V1 data;
      if (!journal->query(data)) return false;
      std::memcpy(out, &data, sizeof(data));
      *returned = sizeof(data);
      return true;
    }
    case FSCTL_CREATE_USN_JOURNAL: {
      if (inSize < sizeof(CREATE_USN_JOURNAL_DATA) || in == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
      CREATE_USN_JOURNAL_DATA data;
      std::memcpy(&data, in, sizeof(data));
      return journal->create(data);
    }
    case FSCTL_DELETE_USN_JOURNAL: {
      if (inSize < sizeof(DELETE_USN_JOURNAL_DATA) || in == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
      DELETE_USN_JOURNAL_DATA data;
      std::memcpy(&data, in, sizeof(data));
      return journal->remove(data);
    }
    case FSCTL_READ_USN_JOURNAL: {
      if (inSize < sizeof(READ_USN_JOURNAL_DATA_V1) || in == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
      if (out == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
      }
      READ_USN_JOURNAL_DATA_V1 data;
      std::memcpy(&data, in, sizeof(data));
      return journal->read(data, static_cast<uint8_t*>(out), outSize, returned);
    }
    default:
      SetLastError(ERROR_INVALID_FUNCTION);
      return false;
  }
}

JournalDeletionWatch::JournalDeletionWatch(wchar_t drive, std::function<void()> ended)
    : letter_(upper(drive)), ended_(std::move(ended)) {
  Journals& all = journals();
  {
    locking::MutexLock guard(all.watchLock);
    all.deletionWatches.emplace(letter_, &ended_);
  }
  // Watched first, asked after: a deletion that ends between the two calls
  // the watch, one that ended before is seen here.
  Journal* journal = journalOf(letter_);
  if (journal == nullptr || !journal->deleting()) {
    locking::MutexLock guard(all.watchLock);
    ended_();
  }
}

JournalDeletionWatch::~JournalDeletionWatch() {
  Journals& all = journals();
  locking::MutexLock guard(all.watchLock);
  auto range = all.deletionWatches.equal_range(letter_);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == &ended_) {
      all.deletionWatches.erase(it);
      break;
    }
  }
}

ChangeJournalWalkFeed::ChangeJournalWalkFeed(wchar_t drive)
    : letter_(upper(drive)), link_(std::make_shared<WalkFeedLink>()) {
  const DWORD error = GetLastError();
  if (Journal* journal = journalOf(letter_)) journal->feedWith(link_);
  SetLastError(error);
}

ChangeJournalWalkFeed::~ChangeJournalWalkFeed() {
  locking::MutexLock guard(link_->lock);
  if (link_->recorder != nullptr) link_->recorder->endFeed();
  link_->recorder = nullptr;
}

int ChangeJournalWalkFeed::watchFolder(const std::wstring& path, uint64_t folderId, int opened) {
  std::string native;
  int refused = 0;
  int folder = -1;
  {
    locking::MutexLock guard(link_->lock);
    if (link_->recorder == nullptr || !toNativePath(path, native)) return -1;
    folder = link_->recorder->watchFolder(native, folderId, refused, opened);
  }
  if (refused != 0) {
    if (Journal* journal = existingJournal(letter_)) journal->unwatched(native, refused);
  }
  return folder;
}

void ChangeJournalWalkFeed::reading(int folder) {
  if (folder < 0) return;
  locking::MutexLock guard(link_->lock);
  if (link_->recorder != nullptr) link_->recorder->reading(folder);
}

void ChangeJournalWalkFeed::listed(int folder, const std::vector<DirectoryEntry>& entries, bool last) {
  if (folder < 0) return;
  ListedBatch batch;
  size_t chars = 0;
  for (const DirectoryEntry& entry : entries) chars += entry.name.size() + 1;
  batch.names.reserve(chars);
  batch.entries.reserve(entries.size());
  for (const DirectoryEntry& entry : entries) {
    if (entry.name.empty() || entry.name == L"." || entry.name == L"..") continue;
    batch.names += entry.name;
    ListedBatch::Entry listed;
    listed.id = entry.fileId;
    listed.device = entry.volumeSerial;
    listed.nameEnd = static_cast<uint32_t>(batch.names.size());
    listed.folder = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                    (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    batch.names.push_back(L'\0');
    batch.entries.push_back(listed);
  }
  locking::MutexLock guard(link_->lock);
  if (link_->recorder != nullptr) link_->recorder->listed(folder, std::move(batch), last);
}

void resumeChangeJournals() {
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    std::string state = changeJournalFolderNative() + "/" + static_cast<char>(letter) + "/state";
    struct stat st {};
    if (::stat(state.c_str(), &st) != 0) continue;
    if (Journal* journal = journalOf(letter)) journal->resume();
  }
}

void stopChangeJournals() {
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter)
    if (Journal* journal = existingJournal(letter)) journal->stopRecorder();
}

USN appendScriptedUsnRecord(wchar_t drive, const ScriptedUsnRecord& record) {
  Journal* journal = journalOf(drive);
  return journal == nullptr ? -1 : journal->append(record);
}

void scriptJournalError(wchar_t drive, DWORD code, DWORD error, int times) {
  if (Journal* journal = journalOf(drive)) journal->script(code, error, times);
}

bool syncChangeJournal(wchar_t drive) {
  Journal* journal = existingJournal(drive);
  return journal != nullptr && journal->sync();
}

void stopChangeJournalRecorder(wchar_t drive) {
  if (Journal* journal = existingJournal(drive)) journal->stopRecorder();
}

void holdChangeJournalRecorder(wchar_t drive) {
  if (Journal* journal = journalOf(drive)) journal->hold(true);
}

void resumeChangeJournalRecorder(wchar_t drive) {
  if (Journal* journal = journalOf(drive)) journal->hold(false);
}

std::vector<std::pair<std::wstring, int>> takeUnwatchedFolders(wchar_t drive) {
  std::vector<std::pair<std::wstring, int>> out;
  Journal* journal = existingJournal(drive);
  if (journal == nullptr) return out;
  for (const auto& folder : journal->takeUnreported()) out.emplace_back(fromNativePath(folder.first), folder.second);
  return out;
}

std::string changeJournalRecorderKind(wchar_t drive) {
  Journal* journal = existingJournal(drive);
  return journal == nullptr ? std::string() : journal->recorderKind();
}

}  // namespace platform
