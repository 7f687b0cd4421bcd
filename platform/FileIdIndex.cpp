// The per-volume file-id index: an in-memory map per drive letter, checked
// with lstat on every answer.
#include "platform/FileIdIndex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/File.h"
#include "platform/FileIdentity.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "platform/ThreadAnnotations.h"

namespace platform {

namespace {

// A zeroed array of `T` (a plain record whose zero bytes are its empty
// value), fixed in length. From 2 MiB on it is a mapping of its own that
// asks the system for huge pages: a walk of a million files fills a table
// of 48 MiB at random places, and every page of it touched for the first
// time is a page fault (about 15 us each on the VM the walks were measured
// on, half that per 4 KiB within a huge page), while its random look-ups
// miss the translation cache far less with 2 MiB pages.
template <typename T>
class ZeroedArray {
 public:
  ZeroedArray() = default;
  explicit ZeroedArray(size_t count) : count_(count) {
    const size_t bytes = count * sizeof(T);
    if (bytes < kHuge) {
      items_ = static_cast<T*>(std::calloc(count, sizeof(T)));
      if (items_ == nullptr) throw std::bad_alloc();
      return;
    }
    // Room to start the array on a huge page's boundary.
    mappedBytes_ = bytes + kHuge;
    void* mapped = ::mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    mapped_ = mapped;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(mapped) + kHuge - 1) & ~(uintptr_t{kHuge} - 1);
    items_ = reinterpret_cast<T*>(start);
    ::madvise(items_, bytes, MADV_HUGEPAGE);  // a hint: without it the array works the same
  }
  ~ZeroedArray() {
    if (mapped_ != nullptr) {
      ::munmap(mapped_, mappedBytes_);
    } else {
      std::free(items_);
    }
  }
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;

  void swap(ZeroedArray& other) noexcept {
    std::swap(items_, other.items_);
    std::swap(count_, other.count_);
    std::swap(mapped_, other.mapped_);
    std::swap(mappedBytes_, other.mappedBytes_);
  }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T* data() { return items_; }
  const T* data() const { return items_; }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  T* begin() { return items_; }
  T* end() { return items_ + count_; }

 private:
  static constexpr size_t kHuge = size_t{2} << 20;
  T* items_ = nullptr;
  size_t count_ = 0;
  void* mapped_ = nullptr;  // the mapping, when the array is one
  size_t mappedBytes_ = 0;
};

// The names of the index, one after another in chunks of 2 MiB that never
// move: a name is where it was appended (a position: the chunk's number in
// the high half, the offset in it in the low half). Growing one buffer by
// doubling copied every name into fresh pages again at each step: a walk of
// a million files paid about 80 MB of first touches for 40 MB of names.
class NameStore {
 public:
  // Room for `length` more characters in one chunk, which the next appends
  // of at most that many characters in all take without allocating.
  void reserve(size_t length) {
    if (!chunks_.empty() && chunks_.back()->size() - used_ >= length) return;
    std::unique_ptr<ZeroedArray<wchar_t>> chunk(new ZeroedArray<wchar_t>(std::max(kChunkChars, length)));
    chunks_.push_back(std::move(chunk));
    used_ = 0;
  }

  uint64_t append(const wchar_t* name, size_t length) {
    reserve(length);
    const uint64_t position = (static_cast<uint64_t>(chunks_.size() - 1) << 32) | used_;
    std::wmemcpy(chunks_.back()->data() + used_, name, length);
    used_ += length;
    stored_ += length;
    return position;
  }

  const wchar_t* at(uint64_t position) const {
    return chunks_[position >> 32]->data() + (position & 0xffffffffu);
  }

  // Characters appended so far.
  size_t size() const { return stored_; }

  void swap(NameStore& other) noexcept {
    chunks_.swap(other.chunks_);
    std::swap(used_, other.used_);
    std::swap(stored_, other.stored_);
  }

 private:
  static constexpr size_t kChunkChars = (size_t{2} << 20) / sizeof(wchar_t);
  std::vector<std::unique_ptr<ZeroedArray<wchar_t>>> chunks_;
  size_t used_ = 0;  // in the last chunk
  size_t stored_ = 0;
};

// The ids of one drive. Each id keeps its folder (a path on the volume,
// without the last "\"; "" for the volume's root) and its name there: the
// folder once for all its entries, the names one after another in chunks,
// the ids in a table of open addressing. A million entries are a
// million small records, not a million allocations.
class VolumeIds {
 public:
  // Remembers that `name` in the folder `folder` has the id `fileId`.
  void set(uint64_t fileId, uint32_t folder, const wchar_t* name, size_t length) {
    Slot* slot = fileId == 0 ? &zero_ : find(fileId);
    if (slot != nullptr && slot->folder == folder && slot->length == length &&
        std::wmemcmp(names_.at(slot->at), name, length) == 0) {
      return;  // met again where it was
    }
    // What can throw (out of memory) comes before the entry changes.
    const uint64_t at = names_.append(name, length);
    if (slot == nullptr) {
      if ((count_ + 1) * 2 > slots_.size()) grow();
      slot = &slots_[home(fileId)];
      while (slot->id != 0) slot = next(slot);
      slot->id = fileId;
      ++count_;
    } else if (slot->folder != kNoFolder) {
      live_ -= slot->length;
    }
    slot->folder = folder;
    slot->at = at;
    slot->length = static_cast<uint32_t>(length);
    live_ += length;
    if (names_.size() > kCompactFrom && names_.size() > 2 * live_) compact();
  }

  // Room for the ids of `entries` (each with its `fileId`) beyond those
  // remembered, and the slots where their searches start fetched into the
  // processor's cache: a folder's ids go to slots all over a table of tens
  // of MB, and waiting for each slot in turn was most of what remembering
  // them cost.
  template <typename Entries>
  void prepare(const Entries& entries) {
    while ((count_ + entries.size()) * 2 > slots_.size()) grow();
    for (const auto& entry : entries) __builtin_prefetch(&slots_[home(entry.fileId)], 1);
  }

  // The folder's number, the same for every entry of one folder path.
  uint32_t folderOf(const std::wstring& folder) {
    auto at = folderNumbers_.find(folder);
    if (at != folderNumbers_.end()) return at->second;
    const uint32_t number = static_cast<uint32_t>(folders_.size());
    folders_.push_back(folder);
    folderNumbers_.emplace(folder, number);
    return number;
  }

  // The folder `from` now is `to`: the entries remembered in it and in the
  // folders below it are there. Nothing when no entry is remembered in it.
  void moveFolder(const std::wstring& from, const std::wstring& to) {
    if (folderNumbers_.find(from) == folderNumbers_.end()) return;
    std::vector<std::pair<uint32_t, std::wstring>> moved;
    for (uint32_t i = 0; i < folders_.size(); ++i) {
      const std::wstring& folder = folders_[i];
      if (folder.compare(0, from.size(), from) == 0 && (folder.size() == from.size() || folder[from.size()] == L'\\')) {
        moved.emplace_back(i, to + folder.substr(from.size()));
      }
    }
    for (auto& m : moved) {
      auto at = folderNumbers_.find(folders_[m.first]);
      if (at != folderNumbers_.end() && at->second == m.first) folderNumbers_.erase(at);
    }
    // A folder number left at a new path belongs to a folder that was there
    // before: its entries keep the same path text and are checked by id
    // when asked for.
    for (auto& m : moved) {
      folderNumbers_[m.second] = m.first;
      folders_[m.first].swap(m.second);
    }
  }

  // The path on the volume remembered for `fileId`; false when none is.
  bool pathOf(uint64_t fileId, std::wstring& path) const {
    const Slot* slot = fileId == 0 ? &zero_ : find(fileId);
    if (slot == nullptr || slot->folder == kNoFolder) return false;
    path = folders_[slot->folder];
    path += L'\\';
    path.append(names_.at(slot->at), slot->length);
    return true;
  }

 private:
  static constexpr uint32_t kNoFolder = UINT32_MAX;
  // Names are compacted once they take more than this many characters and
  // more than twice what the remembered entries use (renamed entries leave
  // their old names behind).
  static constexpr size_t kCompactFrom = 1 << 16;

  struct Slot {
    uint64_t id = 0;  // 0: free (the id 0 has its own slot)
    uint64_t at = 0;  // the name's position in names_
    uint32_t folder = kNoFolder;
    uint32_t length = 0;
  };

  static uint64_t mix(uint64_t v) {
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    return v;
  }
  size_t home(uint64_t fileId) const { return mix(fileId) & (slots_.size() - 1); }
  Slot* next(Slot* slot) { return slot + 1 == slots_.data() + slots_.size() ? slots_.data() : slot + 1; }

  const Slot* find(uint64_t fileId) const {
    if (slots_.empty()) return nullptr;
    const Slot* end = slots_.data() + slots_.size();
    for (const Slot* slot = &slots_[home(fileId)]; slot->id != 0;) {
      if (slot->id == fileId) return slot;
      if (++slot == end) slot = slots_.data();
    }
    return nullptr;
  }
  Slot* find(uint64_t fileId) { return const_cast<Slot*>(static_cast<const VolumeIds*>(this)->find(fileId)); }

  void grow() {
    ZeroedArray<Slot> old(slots_.empty() ? 1024 : slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.id == 0) continue;
      Slot* slot = &slots_[home(s.id)];
      while (slot->id != 0) slot = next(slot);
      *slot = s;
    }
  }

  // Keeps only the names and folders the entries use. Whatever can throw
  // (out of memory) comes before the first entry is changed.
  void compact() {
    std::vector<uint32_t> renumbered(folders_.size(), kNoFolder);
    std::vector<std::wstring> folders;
    std::unordered_map<std::wstring, uint32_t> numbers;
    auto number = [&](const Slot& s) {
      if (s.folder == kNoFolder || renumbered[s.folder] != kNoFolder) return;
      renumbered[s.folder] = static_cast<uint32_t>(folders.size());
      folders.push_back(folders_[s.folder]);
      numbers.emplace(folders.back(), renumbered[s.folder]);
    };
    for (const Slot& s : slots_) {
      if (s.id != 0) number(s);
    }
    number(zero_);
    NameStore names;
    names.reserve(live_);
    auto keep = [&](Slot& s) {
      if (s.folder == kNoFolder) return;
      s.folder = renumbered[s.folder];
      s.at = names.append(names_.at(s.at), s.length);  // within the room reserved
    };
    for (Slot& s : slots_) {
      if (s.id != 0) keep(s);
    }
    keep(zero_);
    names_.swap(names);
    folders_.swap(folders);
    folderNumbers_.swap(numbers);
  }

  // A power of two long, at most half used. A free slot is all zero bytes:
  // its id is 0 and nothing else of it is read.
  ZeroedArray<Slot> slots_;
  size_t count_ = 0;
  Slot zero_;
  NameStore names_;
  size_t live_ = 0;  // characters of names_ the entries use
  std::vector<std::wstring> folders_;
  std::unordered_map<std::wstring, uint32_t> folderNumbers_;
};

// One per process: walks of any thread fill it, look-ups of any thread read it.
struct Index {
  locking::Mutex lock;
  std::map<wchar_t, VolumeIds> volumes GUARDED_BY(lock);
};

}  // namespace

// Every module links its own copy of this layer, yet a walk in one module
// must be seen by a look-up in another: the slot of the index is a unique
// symbol that the dynamic linker binds to one object across the modules.
struct __attribute__((visibility("default"))) SharedFileIdIndex {
  static inline std::atomic<void*> pointer{nullptr};
};

namespace {

Index& index() {
  void* current = SharedFileIdIndex::pointer.load(std::memory_order_acquire);
  if (current == nullptr) {
    Index* fresh = new Index();  // lives until the process ends
    if (SharedFileIdIndex::pointer.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
      current = fresh;
    } else {
      delete fresh;
    }
  }
  return *static_cast<Index*>(current);
}

wchar_t upperLetter(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// Splits a Windows-form path into its drive letter and its path on the volume
// ("\a\b", "\" for the root). False when the path names no drive.
bool splitVolumePath(const std::wstring& path, wchar_t& letter, std::wstring& onVolume) {
  std::wstring p = path;
  for (auto& c : p) {
    if (c == L'/') c = L'\\';
  }
  if (p.compare(0, 4, L"\\\\?\\") == 0 || p.compare(0, 4, L"\\\\.\\") == 0) p.erase(0, 4);
  if (p.size() < 2 || p[1] != L':') return false;
  wchar_t c = upperLetter(p[0]);
  if (c < L'A' || c > L'Z') return false;
  letter = c;
  onVolume = p.substr(2);
  while (onVolume.size() > 1 && onVolume.back() == L'\\') onVolume.pop_back();
  if (onVolume.empty() || onVolume[0] != L'\\') onVolume.insert(onVolume.begin(), L'\\');
  return true;
}

bool driveRootOf(wchar_t letter, std::string& root) {
  for (const DriveMapping& d : driveTable()) {
    if (d.letter == letter) {
      root = d.root;
      return true;
    }
  }
  return false;
}

std::string joinNative(const std::string& root, const std::wstring& onVolume) {
  std::string rest = wideToUtf8(onVolume.c_str(), onVolume.size());
  for (auto& c : rest) {
    if (c == '\\') c = '/';
  }
  if (rest == "/") return root;
  return root == "/" ? rest : root + rest;
}

// Remembers `onVolume` ("\a\b", "\" for the root) for `fileId` in `volume`.
void rememberIn(VolumeIds& volume, uint64_t fileId, const std::wstring& onVolume) {
  const size_t last = onVolume.rfind(L'\\');
  if (last == std::wstring::npos) return;  // never: a path on a volume starts with "\"
  const uint32_t folder = volume.folderOf(onVolume.substr(0, last));
  volume.set(fileId, folder, onVolume.data() + last + 1, onVolume.size() - last - 1);
}

// Walks `native` (a folder on device `dev`) and remembers every entry below it.
void walk(wchar_t letter, const std::string& native, const std::wstring& onVolume, dev_t dev,
          std::vector<std::pair<uint64_t, std::wstring>>& found) {
  int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  std::vector<std::pair<std::string, std::wstring>> folders;
  while (struct dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    uint64_t id = 0;
    if (!statWithFileId(dirfd(dir), e->d_name, false, st, id)) continue;
    std::wstring child =
        (onVolume == L"\\" ? std::wstring() : onVolume) + L"\\" + utf8ToWide(e->d_name, std::strlen(e->d_name));
    found.emplace_back(id, child);
    if (S_ISDIR(st.st_mode) && st.st_dev == dev) {
      folders.emplace_back(native == "/" ? "/" + std::string(e->d_name) : native + "/" + e->d_name, child);
    }
  }
  closedir(dir);
  for (const auto& f : folders) walk(letter, f.first, f.second, dev, found);
}

}  // namespace

void recordFileId(const std::wstring& path, uint64_t fileId) {
  wchar_t letter = 0;
  std::wstring onVolume;
  if (!splitVolumePath(path, letter, onVolume)) return;
  Index& idx = index();
  locking::MutexLock guard(idx.lock);
  VolumeIds& volume = idx.volumes[letter];
  // A folder met at another path took what is below it along: a rename is
  // one change of the folder, none of its entries.
  std::wstring before;
  if (volume.pathOf(fileId, before) && before != onVolume) volume.moveFolder(before, onVolume);
  rememberIn(volume, fileId, onVolume);
}

FolderFileIds::FolderFileIds(const std::wstring& folder, LostIds onLost) : folder_(folder), onLost_(std::move(onLost)) {
  // Only a plain "X:..." path is split once; anything else takes the slow way.
  if (folder.size() < 2 || folder[1] != L':') return;
  const wchar_t c = upperLetter(folder[0]);
  if (c < L'A' || c > L'Z') return;
  prefix_.assign(folder, 2, std::wstring::npos);
  for (auto& ch : prefix_) {
    if (ch == L'/') ch = L'\\';
  }
  if (!prefix_.empty() && prefix_[0] != L'\\') return;  // "C:a": the slow way
  prefix_ += L'\\';
  letter_ = c;
}

FolderFileIds::~FolderFileIds() {
  try {
    flush();
  } catch (const std::exception& error) {
    // Out of memory (what the index's containers and lock can throw): the
    // ids not handed over are met again by the next walk.
    if (onLost_) onLost_(error);
  }
}

void FolderFileIds::record(const std::wstring& name, uint64_t fileId) {
  if (letter_ != 0 && !name.empty() && name.back() != L'\\' && name.back() != L'/' &&
      name.find(L'/') == std::wstring::npos && name.find(L'\\') == std::wstring::npos) {
    pending_.push_back(Pending{fileId, pendingNames_.size(), name.size()});
    pendingNames_ += name;
    return;
  }
  recordFileId(folder_ + L"\\" + name, fileId);
}

void FolderFileIds::flush() {
  if (pending_.empty()) return;
  Index& idx = index();
  {
    locking::MutexLock guard(idx.lock);
    VolumeIds& volume = idx.volumes[letter_];
    const uint32_t folder = volume.folderOf(prefix_.substr(0, prefix_.size() - 1));
    volume.prepare(pending_);
    for (const Pending& p : pending_) volume.set(p.fileId, folder, pendingNames_.data() + p.at, p.length);
  }
  pending_.clear();
  pendingNames_.clear();
}

bool fileIdOfPath(const std::wstring& path, FileInformation* out) {
  FileInformation info;
  if (!getFileInformationByPath(path, &info)) return false;
  recordFileId(path, info.fileId);
  if (out) *out = info;
  return true;
}

bool recordFileIdsBelow(const std::wstring& folder) {
  wchar_t letter = 0;
  std::wstring onVolume;
  std::string native;
  if (!splitVolumePath(folder, letter, onVolume) || !nativePathOf(folder, native)) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  struct stat st;
  uint64_t id = 0;
  if (!statWithFileId(AT_FDCWD, native.c_str(), false, st, id)) {
    setLastErrorFromErrno(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  std::string root;
  bool isRoot = driveRootOf(letter, root) && root == native;
  std::vector<std::pair<uint64_t, std::wstring>> found;
  found.emplace_back(isRoot ? kVolumeRootFileId : id, onVolume);
  walk(letter, native, onVolume, st.st_dev, found);
  Index& idx = index();
  locking::MutexLock guard(idx.lock);
  VolumeIds& volume = idx.volumes[letter];
  for (const auto& f : found) rememberIn(volume, f.first, f.second);
  return true;
}

bool pathOfFileId(wchar_t drive, uint64_t fileId, std::wstring& pathOnVolume) {
  wchar_t letter = upperLetter(drive);
  std::string root;
  if (!driveRootOf(letter, root)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (fileId == kVolumeRootFileId) {
    pathOnVolume = L"\\";
    return true;
  }
  std::wstring candidate;
  {
    Index& idx = index();
    locking::MutexLock guard(idx.lock);
    auto v = idx.volumes.find(letter);
    if (v != idx.volumes.end() && !v->second.pathOf(fileId, candidate)) candidate.clear();
  }
  struct stat rootSt;
  struct stat st;
  const std::string native = candidate.empty() ? std::string() : joinNative(root, candidate);
  if (candidate.empty() || candidate == L"\\" || lstat(root.c_str(), &rootSt) != 0 ||
      lstat(native.c_str(), &st) != 0 || st.st_dev != rootSt.st_dev ||
      fileIdOfStat(AT_FDCWD, native.c_str(), st, false) != fileId) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  pathOnVolume = candidate;
  return true;
}

void forgetFileIds(wchar_t drive) {
  Index& idx = index();
  locking::MutexLock guard(idx.lock);
  idx.volumes.erase(upperLetter(drive));
}

}  // namespace platform
