// The inotify recorder: one watch per folder of the drive, kept in step with
// the tree as folders come, go and move; each event becomes a journal entry
// with the file id (inode number) of the entry and of its folder.
#include "platform/ChangeJournalRecorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/ChangeJournal.h"
#include "platform/FileInfo.h"
#include "platform/FileIdentity.h"
#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/ThreadAnnotations.h"

namespace platform {

JournalRecorder::~JournalRecorder() = default;

namespace {

constexpr uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_ONLYDIR |
                              IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Held over every use of watchCallForTests(), so that a test that replaces
// the call does not race a recorder calling it. (Both live in functions, for
// their order of construction, which the annotations cannot name.)
locking::Mutex& watchCallLock() {
  static locking::Mutex lock;
  return lock;
}

WatchFolderCall& watchCallForTests() {
  static WatchFolderCall call;
  return call;
}

std::atomic<bool>& readingPaused() {
  static std::atomic<bool> paused{false};
  return paused;
}

// inotify_add_watch, or the call a test put in its place. With `opened` (a
// descriptor of the folder at `native`), the watch is placed on the folder
// open there, through its link under /proc, which is followed; where that
// link cannot be reached, at `native`.
int addWatch(int fd, const char* native, uint32_t mask, int opened = -1) {
  {
    locking::MutexLock guard(watchCallLock());
    if (watchCallForTests()) return watchCallForTests()(fd, native, mask);
  }
  if (opened >= 0) {
    const std::string link = "/proc/self/fd/" + std::to_string(opened);
    const int wd = ::inotify_add_watch(fd, link.c_str(), mask & ~static_cast<uint32_t>(IN_DONT_FOLLOW));
    if (wd >= 0 || errno != ENOENT) return wd;
  }
  return ::inotify_add_watch(fd, native, mask);
}

bool isWithin(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

DWORD attributesOf(const struct stat& st, const std::string& name) {
  return attributesFromMode(st.st_mode, name, false);
}

// The journal's thread runs run() and everything it calls; the walk's
// thread hands its feed (watchFolder, reading, listed, endFeed); readers of
// the journal call sync.
class InotifyRecorder : public JournalRecorder {
 public:
  InotifyRecorder(std::string root, std::string ignored, ChangeSink sink, GapSink gap, UnwatchedSink unwatched,
                  bool fed)
      : root_(std::move(root)),
        ignored_(std::move(ignored)),
        sink_(std::move(sink)),
        gap_(std::move(gap)),
        unwatched_(std::move(unwatched)),
        fed_(fed),
        feeding_(fed),
        feedOpen_(fed) {}

  ~InotifyRecorder() override {
    {
      locking::MutexLock guard(lock_);
      stopping_ = true;
    }
    {
      locking::MutexLock guard(feedLock_);
      feeding_ = false;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  bool begin() {
    struct stat st {};
    if (::lstat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      setLastErrorFromErrno(errno == 0 ? ENOTDIR : errno);
      return false;
    }
    dev_ = st.st_dev;
    devSerial_ = (static_cast<uint64_t>(major(dev_)) << 32) | minor(dev_);
    char resolved[PATH_MAX];
    rootResolved_ = ::realpath(root_.c_str(), resolved) != nullptr ? resolved : root_;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
      setLastErrorFromErrno(errno);
      return false;
    }
    // Fed by a walk, the recorder lists only the drive's folder itself: the
    // walk's listings come for the folders below it.
    if (!watchTree(root_, kVolumeRootFileId, false, fed_ ? kThisFolder : kWholeTree)) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void sync() override EXCLUDES(lock_) {
    locking::MutexLock guard(lock_);
    const uint64_t ticket = ++syncRequested_;
    wake();
    cv_.wait(guard.unique(), [&] {
      lock_.assertHeld();
      return syncDone_ >= ticket || stopping_ || dead_;
    });
  }

  const char* kind() const override { return "inotify"; }

  int watchFolder(const std::string& native, uint64_t folderId, int& refused, int opened) override
      EXCLUDES(feedLock_, lock_) {
    refused = 0;
    if (!fed_ || isWithin(native, ignored_)) return -1;
    // The watch and its note in the queue are one step under the feed's
    // lock, and the recorder takes the queue after it read events: an
    // event of this watch is never read without the folder it belongs to.
    locking::MutexLock guard(feedLock_);
    if (!feeding_) return -1;
    const int wd = addWatch(fd_, native.c_str(), kDirMask, opened);
    if (wd < 0) {
      const int error = errno;
      if (error != ENOENT && error != ENOTDIR) refused = error;
      return -1;
    }
    FeedItem item;
    item.kind = FeedItem::kWatch;
    item.wd = wd;
    item.native = native;
    item.id = folderId;
    if (opened >= 0) movedSinceOpened(opened, item);
    feedQueue_.push_back(std::move(item));
    reading_.insert(wd);
    return wd;
  }

  void reading(int folder) override EXCLUDES(feedLock_, lock_) {
    locking::MutexLock guard(feedLock_);
    if (feeding_) reading_.insert(folder);
  }

  void listed(int folder, ListedBatch&& batch, bool last) override EXCLUDES(feedLock_, lock_) {
    bool wakeUp = false;
    {
      locking::MutexLock guard(feedLock_);
      if (!feeding_) return;
      FeedItem item;
      item.kind = FeedItem::kBatch;
      item.wd = folder;
      item.batch = std::move(batch);
      item.last = last;
      feedQueue_.push_back(std::move(item));
      reading_.erase(folder);
      // The recorder waits for this read, or has a good part of the tree's
      // names to take in.
      wakeUp = waitingForFeed_ || feedQueue_.size() % 64 == 0;
    }
    if (wakeUp) wake();
  }

  void endFeed() override EXCLUDES(feedLock_, lock_) {
    {
      locking::MutexLock guard(feedLock_);
      if (!feeding_) return;
      feeding_ = false;
      reading_.clear();
      FeedItem item;
      item.kind = FeedItem::kEnd;
      feedQueue_.push_back(std::move(item));
    }
    wake();
    // The walk ends once every folder of the drive is watched, as when the
    // recorder lists the tree itself before the walk begins: a change right
    // after the walk, in a folder it did not list, is recorded.
    locking::MutexLock guard(lock_);
    cv_.wait(guard.unique(), [this] {
      lock_.assertHeld();
      return feedFinished_ || stopping_ || dead_;
    });
  }

 private:
  struct Child {
    uint64_t id = 0;
    bool folder = false;
    bool sameDrive = true;  // a folder on the drive's file system
    // The reading of the queue (readings_) by which the id was read from the
    // entry (a listing, the walk's or the recorder's own, or the name when an
    // event was handled), when it was: the events handled may not have
    // reached that moment yet (see setAside). 0 for an id an event carried
    // along.
    uint64_t readAt = 0;
  };
  struct Dir {
    std::string native;
    uint64_t id = 0;
    // The entries by name, as the queue left them (childrenOf). A walk's
    // listings of the folder are kept as handed over until then: most
    // folders a walk lists see no event, and a map of a tree's names cost
    // the recorder more than the walk's reads of them.
    std::map<std::string, Child> named;
    std::vector<ListedBatch> listings;
    // Watched by a walk, which hands its listing; `complete` once the
    // listing's last read came.
    bool fed = false;
    bool complete = true;
    // The reading of the queue (readings_) that took its last listing.
    uint64_t listingTake = 0;
  };
  // What a walk handed over, in its order.
  struct FeedItem {
    enum Kind { kWatch, kBatch, kEnd } kind = kWatch;
    int wd = -1;
    std::string native;
    uint64_t id = 0;
    ListedBatch batch;
    bool last = false;
    // A watch whose folder's path changed after the walk opened it (see
    // movedSinceOpened): its parent's id, and the name the walk met it by.
    bool moved = false;
    uint64_t parentId = 0;
    std::string name;
  };
  enum Depth { kThisFolder, kWholeTree, kUnwatchedBelow };
  // An entry that the listing of a folder met and reported as created.
  struct Listed {
    uint64_t parent = 0;
    std::string name;
    std::string native;
  };
  struct PendingMove {
    bool set = false;
    uint32_t cookie = 0;
    int wd = -1;
    std::string name;
    Child child;
    bool setAside = false;  // a file of a listing, read again where it went (see setAside)
  };

  void wake() {
    char byte = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &byte, 1);
  }

  // The stat and the id of the entry at `native`, both of the one inode the
  // path names when read: an entry renamed or replaced between two reads
  // would give the inode number of one file with the sequence part of the
  // other, an id of no file. False when it is gone.
  bool statEntry(const std::string& native, struct stat& st, uint64_t& id) const {
    if (native == root_) {
      id = kVolumeRootFileId;
      return ::lstat(native.c_str(), &st) == 0;
    }
    return statWithFileId(AT_FDCWD, native.c_str(), false, st, id);
  }

  // Watches `folder` and every folder below it on the same file system;
  // with `report`, every entry met is reported as created (entries that came
  // before the watch was in place).
  // True when a watch covers the folder at `native`.
  bool isWatched(const std::string& native) const {
    for (const auto& entry : dirs_) {
      if (entry.second.native == native) return true;
    }
    return false;
  }

  // With kThisFolder, the folders below are not watched; with
  // kUnwatchedBelow, a folder already watched is left as it is, with the
  // folders below it.
  // `parentWd` is the watch of the folder in which this one was met by name
  // (-1: none): a path found gone is then looked for again (noteStale).
  bool watchTree(const std::string& folder, uint64_t folderId, bool report, Depth depth = kWholeTree,
                 int parentWd = -1) {
    if (isWithin(folder, ignored_)) return true;
    // The folder is opened first, then watched and listed as opened: the
    // folder at the path may no longer be the one named `folderId` there
    // (two folders swapped their names, say), and the other one's entries
    // and changes would be reported as this one's. Such a folder is taken
    // as gone from the path, as one not found is. (The drive's folder has
    // an id of its own.)
    int error = 0;
    int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    uint64_t openedId = 0;
    if (opened < 0) {
      error = errno == ELOOP ? ENOTDIR : errno;  // a link is no folder to watch
    } else if (folder != root_ && (openedId = fileIdOfDescriptor(opened)) != 0 && openedId != folderId) {
      ::close(opened);
      opened = -1;
      error = ENOENT;
    }
    const int wd = opened >= 0 ? addWatch(fd_, folder.c_str(), kDirMask, opened) : -1;
    if (wd < 0) {
      if (opened >= 0) {
        error = errno;
        ::close(opened);
      }
      setLastErrorFromErrno(error);
      if (folder == root_) return false;
      if ((error == ENOENT || error == ENOTDIR) && parentWd >= 0) {
        noteStale(parentWd, folder, folderId, report);
        return true;
      }
      // A folder that went away again is reported by its deletion or move.
      // Any other refusal (the watch limit, access denied) leaves a folder
      // whose changes never come: the journal must say so.
      if (error != ENOENT && error != ENOTDIR && unwatched_) unwatched_(folder, error);
      return true;
    }
    if (depth == kUnwatchedBelow && dirs_.count(wd) != 0) {
      ::close(opened);
      return true;
    }
    Dir& dir = dirs_[wd];
    dir.native = folder;
    dir.id = folderId;
    dir.named.clear();
    dir.listings.clear();
    // Listed here: a walk's listing of it is no longer waited for.
    dir.fed = false;
    dir.complete = true;
    DIR* stream = ::fdopendir(opened);
    if (stream == nullptr) {
      ::close(opened);
      return true;
    }
    // Each entry is read relative to the folder's descriptor: a tree of a
    // million entries is listed once at the start, and a full path per entry
    // made the kernel look up every folder above it again.
    const int folderFd = ::dirfd(stream);
    // An entry can be within the ignored folder only when that folder is
    // below this one.
    const bool ignoredBelow = isWithin(ignored_, folder);
    std::vector<std::pair<std::string, uint64_t>> subFolders;
    std::string path = folder + "/";
    const size_t prefix = path.size();
    while (struct dirent* entry = ::readdir(stream)) {
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      path.resize(prefix);
      path += name;
      if (ignoredBelow && isWithin(path, ignored_)) continue;
      // An entry listed as no folder needs only its id, read from its handle
      // in one call where the file system allows. Should the name be given
      // to a folder after the listing, that came after the watch: its event
      // is queued, and the folder is watched and reported when it is handled.
      if (!report && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
        const uint64_t handleId = fileIdFromHandleOf(folderFd, name);
        if (handleId != 0) {
          dir.named.emplace(name, Child{handleId, false, true, readings_});
          continue;
        }
      }
      struct stat st {};
      uint64_t id = 0;
      if (!statWithFileId(folderFd, name, false, st, id)) continue;
      Child child{id, S_ISDIR(st.st_mode), st.st_dev == dev_, readings_};
      dir.named.emplace(name, child);
      if (report) {
        emit(child.id, folderId, USN_REASON_FILE_CREATE, attributesOf(st, name), name, path);
        listed_[child.id] = Listed{folderId, name, path};
      }
      if (child.folder && child.sameDrive) subFolders.emplace_back(path, child.id);
    }
    ::closedir(stream);
    if (depth == kThisFolder) return true;
    for (const auto& sub : subFolders) watchTree(sub.first, sub.second, report, depth, wd);
    return true;
  }

  // A folder met by name whose path was gone when it was to be watched or
  // listed. Between the event or listing that named it and now, a folder
  // above it may have been renamed: the queue tells that later, and the
  // folder, neither watched nor listed, would never report what it holds.
  // It is looked for again at its name once the queue is read (resolveStale).
  void noteStale(int parentWd, const std::string& folder, uint64_t folderId, bool report) {
    const size_t slash = folder.rfind('/');
    stale_.push_back(Stale{parentWd, folder.substr(slash + 1), folderId, report, kStaleReadings});
  }

  // The folders of noteStale, at their names as the queue left the paths:
  // watched and listed when that name still gives the folder. One that its
  // folder no longer names was moved or removed, which the queue reports.
  // One still named there and not found is looked for at the next readings,
  // then reported unwatched: the journal then says it has a gap.
  void resolveStale() {
    std::vector<Stale> waiting;
    waiting.swap(stale_);
    for (const Stale& entry : waiting) {
      auto parent = dirs_.find(entry.parentWd);
      if (parent == dirs_.end()) continue;
      const auto& named = childrenOf(parent->second);
      auto child = named.find(entry.name);
      if (child == named.end() || child->second.id != entry.id) continue;
      const std::string path = parent->second.native + "/" + entry.name;
      struct stat st {};
      uint64_t id = 0;
      if (statEntry(path, st, id) && id == entry.id && S_ISDIR(st.st_mode)) {
        const size_t before = stale_.size();
        if (!isWatched(path)) watchTree(path, entry.id, entry.report, kWholeTree, entry.parentWd);
        // (gone again at once: counted as one more reading)
        for (size_t i = before; i < stale_.size(); ++i) stale_[i].readingsLeft = entry.readingsLeft - 1;
      } else {
        stale_.push_back(entry);
        stale_.back().readingsLeft -= 1;
      }
    }
    for (auto at = stale_.begin(); at != stale_.end();) {
      if (at->readingsLeft > 0) {
        ++at;
        continue;
      }
      auto parent = dirs_.find(at->parentWd);
      if (parent != dirs_.end() && unwatched_) unwatched_(parent->second.native + "/" + at->name, ENOENT);
      at = stale_.erase(at);
    }
  }

  void emit(uint64_t id, uint64_t parent, DWORD reason, DWORD attributes, const std::string& name,
            const std::string& native) {
    // Many writes to one file in a row make one entry.
    if ((reason & (USN_REASON_DATA_OVERWRITE | USN_REASON_BASIC_INFO_CHANGE)) && id == lastId_ &&
        reason == lastReason_ && parent == lastParent_)
      return;
    lastId_ = id;
    lastReason_ = reason;
    lastParent_ = parent;
    ++emitted_;
    if (!unsure_.empty() && !(reason & USN_REASON_FILE_DELETE)) placed_[id] = emitted_;
    if (!movedOut_.empty()) movedOutPlaced_[id] = emitted_;
    RecordedChange change;
    change.fileId = id;
    change.parentId = parent;
    change.reason = reason;
    change.attributes = attributes;
    change.name = name;
    change.native = native;
    sink_(change);
  }

  // Forgets the watches of `folder` and of every folder below it.
  void unwatchBelow(const std::string& folder) {
    std::vector<int> gone;
    for (auto& entry : dirs_)
      if (isWithin(entry.second.native, folder)) gone.push_back(entry.first);
    for (int wd : gone) {
      ::inotify_rm_watch(fd_, wd);
      dirs_.erase(wd);
    }
  }

  // Gives `oldPath` and everything below it the new path prefix.
  void renameWatches(const std::string& oldPath, const std::string& newPath) {
    for (auto& entry : dirs_) {
      if (isWithin(entry.second.native, oldPath))
        entry.second.native = newPath + entry.second.native.substr(oldPath.size());
    }
  }

  // The watch of the folder `id`, or dirs_.end().
  std::unordered_map<int, Dir>::iterator watchOf(uint64_t id) {
    for (auto at = dirs_.begin(); at != dirs_.end(); ++at)
      if (at->second.id == id) return at;
    return dirs_.end();
  }

  // A folder's watch, and those below it, follow the folder itself: its id,
  // not the path an event names. A path is taken from a listing or a read of
  // the name, which may be ahead of the events handled (see setAside): a
  // folder the events move off a name may be another one than the watch
  // the listing placed there. Such a watch is parked under a path of no
  // folder (outside the drive's tree, matched by no path of it) until the
  // events tell where its folder is (placeFolder; a listing of the folder
  // takes it there too); one they never place is forgotten with the folder
  // (reportSetAside).
  void park(std::unordered_map<int, Dir>::iterator watch) {
    const std::string from = watch->second.native;
    renameWatches(from, root_ + '\x01' + std::to_string(++parked_));
  }

  // The events leave the folder `id` at `path`: its watch, with the watches
  // below it, goes there. Any other watch at or below `path` is parked (its
  // folder left the name, and the events tell where it went). False when the
  // folder has no watch: the caller watches it there.
  bool placeFolder(uint64_t id, const std::string& path) {
    auto watch = watchOf(id);
    const std::string from = watch == dirs_.end() ? std::string() : watch->second.native;
    if (from == path) return true;
    std::vector<int> elsewhere;
    for (const auto& entry : dirs_) {
      if (isWithin(entry.second.native, path) && !isWithin(entry.second.native, from)) elsewhere.push_back(entry.first);
    }
    if (!elsewhere.empty()) {
      const std::string parking = root_ + '\x01' + std::to_string(++parked_);
      for (int wd : elsewhere) {
        std::string& native = dirs_[wd].native;
        native = parking + native.substr(path.size());
      }
    }
    if (watch == dirs_.end()) return false;
    renameWatches(from, path);
    return true;
  }

  // Forgets the watch of the folder `id` and those below it (the folder is
  // gone, or out of the drive).
  void forgetFolder(uint64_t id) {
    auto watch = watchOf(id);
    if (watch == dirs_.end()) return;
    const std::string native = watch->second.native;
    unwatchBelow(native);
  }

  void flushPendingMove() {
    if (!pending_.set) return;
    pending_.set = false;
    auto dir = dirs_.find(pending_.wd);
    if (dir == dirs_.end()) return;
    std::string path = dir->second.native + "/" + pending_.name;
    if (pending_.child.id == 0) return;
    const DWORD attributes = pending_.child.folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    // Moved into a folder made just before, whose watch came after the move
    // (no event tells where it went): the listing of that folder met it
    // there, and reported it created before this. It moved: were it
    // reported deleted now, that would be its last record.
    const Listed* there = listedAt(pending_.child.id);
    if (there != nullptr) {
      movedToListing(pending_.child.id, dir->second.id, attributes, pending_.name, path, *there);
      return;
    }
    // While a walk feeds its listings, most folders of the tree are not
    // watched yet: the entry may have gone into one the walk has yet to
    // list. Where it went is known once the feed ended (placeMovedOut).
    if (feedOpen_) {
      movedOut_.push_back(MovedOut{pending_.child.id, dir->second.id, pending_.name, path, pending_.child.folder,
                                   emitted_});
      return;
    }
    if (pending_.child.folder) forgetFolder(pending_.child.id);
    emit(pending_.child.id, dir->second.id, USN_REASON_FILE_DELETE, attributes, pending_.name, path);
  }

  // The entries moved out of a folder while the walk fed its listings, to
  // no place an event told: now that every folder's listing is in, an entry
  // a listing met elsewhere moved there (the move's two records, and the
  // watches below a folder take its new path); any other one is gone, or
  // moved out of the drive. One that a record placed since is left to it.
  void placeMovedOut() {
    if (movedOut_.empty()) return;
    std::vector<MovedOut> waiting;
    waiting.swap(movedOut_);
    std::unordered_map<uint64_t, const MovedOut*> last;
    for (const MovedOut& entry : waiting) last[entry.id] = &entry;
    std::unordered_map<uint64_t, Listed> found;
    for (auto& item : dirs_) {
      Dir& dir = item.second;
      bool lists = false;
      for (const ListedBatch& batch : dir.listings)
        for (const ListedBatch::Entry& entry : batch.entries) lists = lists || last.count(entry.id) != 0;
      const std::map<std::string, Child>& named = lists ? childrenOf(dir) : dir.named;
      for (const auto& child : named) {
        if (last.count(child.second.id) != 0)
          found[child.second.id] = Listed{dir.id, child.first, dir.native + "/" + child.first};
      }
    }
    for (const MovedOut& entry : waiting) {
      if (last[entry.id] != &entry) continue;
      auto placed = movedOutPlaced_.find(entry.id);
      if (placed != movedOutPlaced_.end() && placed->second > entry.after) continue;
      const DWORD attributes = entry.folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
      auto there = found.find(entry.id);
      if (there != found.end() && (there->second.parent != entry.parent || there->second.name != entry.name)) {
        movedToListing(entry.id, entry.parent, attributes, entry.name, entry.native, there->second);
        continue;
      }
      if (entry.folder) forgetFolder(entry.id);
      emit(entry.id, entry.parent, USN_REASON_FILE_DELETE, attributes, entry.name, entry.native);
    }
    movedOutPlaced_.clear();
  }

  // The entry `id` left `name` of the folder `parent` (at `native`) for the
  // place `to` where a listing met it: the move's two records, and a
  // folder's watch goes there. (`to` is a copy: the records may change what
  // the listings hold.)
  void movedToListing(uint64_t id, uint64_t parent, DWORD attributes, const std::string& name,
                      const std::string& native, const Listed to) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) placeFolder(id, to.native);
    emit(id, parent, USN_REASON_RENAME_OLD_NAME, attributes, name, native);
    emit(id, to.parent, USN_REASON_RENAME_NEW_NAME, attributes, to.name, to.native);
  }

  // Where the listing of a folder met the entry `id` while the last two
  // readings of the queue were handled (an event of a move queued before
  // the listing may come in the reading after it); null when it did not.
  // The entry `id` leaves `name` of the folder `parent`: when its listing met
  // it there, its later events tell where it goes.
  void leaves(uint64_t id, uint64_t parent, const std::string& name) {
    const Listed* listed = listedAt(id);
    if (listed == nullptr || listed->parent != parent || listed->name != name) return;
    listed_.erase(id);
    listedBefore_.erase(id);
  }

  const Listed* listedAt(uint64_t id) const {
    auto found = listed_.find(id);
    if (found != listed_.end()) return &found->second;
    found = listedBefore_.find(id);
    return found != listedBefore_.end() ? &found->second : nullptr;
  }

  // True when an event queued after the one handled moves or removes the
  // entry named `name` in the folder of `wd`: the entry the name holds now
  // may be another one than the event's.
  // So too when the folder of `wd`, or one above it, is moved or removed
  // by a later event: its path names another folder by now.
  bool vacatedLater(int wd, const std::string& name) const {
    auto folder = vacated_.find(wd);
    if (folder != vacated_.end()) {
      auto last = folder->second.find(name);
      if (last != folder->second.end() && last->second > index_) return true;
    }
    if (foldersVacated_.empty()) return false;
    auto dir = dirs_.find(wd);
    if (dir == dirs_.end()) return false;
    for (const FolderVacated& moved : foldersVacated_) {
      if (moved.index <= index_) continue;
      auto above = dirs_.find(moved.wd);
      if (above != dirs_.end() && isWithin(dir->second.native, above->second.native + "/" + moved.name)) return true;
    }
    return false;
  }

  // An id read from an entry's name may be ahead of the events handled: the
  // name is read when an event is handled, after changes whose events come
  // in the next reading of the queue (a swap through a third name leaves
  // each name to the other file), and a walk's listing of a folder is read
  // some time after the folder's watch (a change between the two is both in
  // the listing and an event; events held for a listing were read while it
  // went on). Such an id is in step with the events from the second reading
  // after it on. An entry whose id may be ahead, that an event moves or
  // removes, is set aside: the move is followed to where it went and the
  // entry read there, like an entry whose creation was not handled yet, and
  // the entry of that id is reported deleted once the queue is handled,
  // unless some record placed it since. So too a folder: the listing that
  // named it may have met it after the events that moved it there (another
  // folder left the name by them), and its watch, placed by that listing,
  // is parked until the events place the folder (see park).
  bool setAside(const Dir& dir, const std::string& name, const Child& child) {
    if (child.readAt == 0 || child.id == 0) return false;
    if (readings_ > child.readAt + 1 && index_ >= heldEvents_) return false;
    unsure_.push_back(SetAside{child.id, dir.id, name, dir.native + "/" + name, emitted_, child.folder});
    if (child.folder) {
      auto watch = watchOf(child.id);
      if (watch != dirs_.end()) park(watch);
    }
    return true;
  }

  // The entries set aside that no record placed since they last were: gone,
  // or moved out of the drive.
  void reportSetAside() {
    std::vector<SetAside> waiting;
    waiting.swap(unsure_);
    std::unordered_map<uint64_t, const SetAside*> last;
    for (const SetAside& file : waiting) last[file.id] = &file;
    for (const SetAside& file : waiting) {
      if (last[file.id] != &file) continue;
      auto placed = placed_.find(file.id);
      if (placed != placed_.end() && placed->second > file.after) continue;
      // Met by a listing read while the queue was handled (a folder made
      // just before the move and listed when its creation was read, maybe
      // before the event that set the file aside): the listing is newer than
      // the move, and no event since took the file from there (leaves). It
      // moved there, as flushPendingMove reports it.
      const DWORD attributes = file.folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
      const Listed* there = listedAt(file.id);
      if (there != nullptr && (there->parent != file.parent || there->name != file.name)) {
        movedToListing(file.id, file.parent, attributes, file.name, file.native, *there);
        continue;
      }
      // Maybe into a folder the walk feeding its listings has yet to list.
      if (feedOpen_) {
        movedOut_.push_back(MovedOut{file.id, file.parent, file.name, file.native, file.folder, emitted_});
        continue;
      }
      if (file.folder) forgetFolder(file.id);
      emit(file.id, file.parent, USN_REASON_FILE_DELETE, attributes, file.name, file.native);
    }
    placed_.clear();
  }

  // True when an event queued after the one handled moves or creates an
  // entry at `name` in the folder of `wd`.
  bool populatedLater(int wd, const std::string& name) const {
    auto folder = populated_.find(wd);
    if (folder == populated_.end()) return false;
    auto last = folder->second.find(name);
    return last != folder->second.end() && last->second > index_;
  }

  // A move onto `name` of `dir` replaced the entry that held the name (a
  // file, or an empty folder): that entry is gone, and its deletion comes
  // before the move's records, as on a volume whose journal is written by the
  // file system. The children, kept in step with the queue, tell which entry
  // the name held; one never seen is not reported.
  void replaced(Dir& dir, const std::string& name, const std::string& path) {
    auto held = childrenOf(dir).find(name);
    if (held == dir.named.end()) return;
    const Child gone = held->second;
    if (gone.id == 0 || (pending_.set && gone.id == pending_.child.id)) return;
    dir.named.erase(held);
    if (setAside(dir, name, gone)) return;  // (the id may be of the entry moved here)
    leaves(gone.id, dir.id, name);
    if (gone.folder) forgetFolder(gone.id);
    emit(gone.id, dir.id, USN_REASON_FILE_DELETE, gone.folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE, name,
         path);
  }

  void created(int wd, Dir& dir, const std::string& name, const std::string& path, bool folder) {
    struct stat st {};
    uint64_t id = 0;
    if (vacatedLater(wd, name) || populatedLater(wd, name) || !statEntry(path, st, id)) {
      // Already renamed or removed (a later move or deletion tells which,
      // and the name may hold another entry by now, which is not this one),
      // or replaced by a later move onto its name, or a folder above it was
      // renamed since: its event is still queued,
      // and the entry is looked for again once the queue is read.
      Child& held = childrenOf(dir)[name];
      setAside(dir, name, held);
      held = Child{0, folder};
      unresolved_.push_back(Unresolved{wd, name});
      return;
    }
    Child child{id, S_ISDIR(st.st_mode), st.st_dev == dev_};
    child.readAt = readings_;
    Child& held = childrenOf(dir)[name];
    if (held.id != id) setAside(dir, name, held);
    held = child;
    const uint64_t parentId = dir.id;
    emit(child.id, parentId, USN_REASON_FILE_CREATE, attributesOf(st, name), name, path);
    if (child.folder && st.st_dev == dev_) watchTree(path, child.id, true, kWholeTree, wd);
  }

  void handle(int wd, uint32_t mask, uint32_t cookie, const char* eventName) {
    if (mask & IN_Q_OVERFLOW) {
      overflow();
      return;
    }
    if (mask & IN_IGNORED) {
      dirs_.erase(wd);
      return;
    }
    auto found = dirs_.find(wd);
    if (found == dirs_.end() || eventName[0] == '\0') return;
    std::string name(eventName);
    std::string path = found->second.native + "/" + name;
    if (isWithin(path, ignored_)) return;
    if (pending_.set && !((mask & IN_MOVED_TO) && cookie == pending_.cookie)) {
      flushPendingMove();
      found = dirs_.find(wd);
      if (found == dirs_.end()) return;
    }
    Dir& dir = found->second;
    const bool folder = (mask & IN_ISDIR) != 0;
    if (mask & IN_CREATE) {
      created(wd, dir, name, path, folder);
    } else if (mask & IN_MOVED_FROM) {
      auto child = childrenOf(dir).find(name);
      if (child == dir.named.end()) return;
      pending_.set = true;
      pending_.cookie = cookie;
      pending_.wd = wd;
      pending_.name = name;
      pending_.child = child->second;
      leaves(child->second.id, dir.id, name);
      // Followed to where it went, and read there.
      pending_.setAside = setAside(dir, name, child->second);
      if (pending_.setAside) pending_.child.id = 0;
      pending_.child.readAt = 0;
      dir.named.erase(child);
    } else if (mask & IN_MOVED_TO) {
      replaced(dir, name, path);
      if (!pending_.set) {
        created(wd, dir, name, path, folder);
        return;
      }
      pending_.set = false;
      auto from = dirs_.find(pending_.wd);
      std::string oldPath = from == dirs_.end() ? std::string() : from->second.native + "/" + pending_.name;
      uint64_t oldParent = from == dirs_.end() ? 0 : from->second.id;
      struct stat st {};
      DWORD attributes = pending_.child.folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
      const bool known = pending_.child.id != 0;
      uint64_t id = 0;
      // (a name that a later event vacates may hold another entry by now;
      // and the path of a folder whose rename is still queued names another
      // folder, where the name may be a folder for a file moved: a known
      // entry takes the attributes of its own inode only)
      // (an entry not known yet is the one the name holds, unless a later
      // event moves another one there)
      if (!vacatedLater(wd, name) && (known || !populatedLater(wd, name)) && statEntry(path, st, id) &&
          (!known || id == pending_.child.id)) {
        attributes = attributesOf(st, name);
        if (!known) {
          pending_.child.id = id;
          pending_.child.readAt = readings_;
        }
      }
      if (pending_.child.id == 0) {
        // Moved on again before it was seen: follow the name (looked for
        // again once the queue is read, should no later event tell more).
        childrenOf(dir)[name] = pending_.child;
        unresolved_.push_back(Unresolved{wd, name});
        return;
      }
      childrenOf(dir)[name] = pending_.child;
      // An entry created and renamed before its creation was handled.
      if (!known && !pending_.setAside)
        emit(pending_.child.id, oldParent, USN_REASON_FILE_CREATE, attributes, pending_.name, oldPath);
      emit(pending_.child.id, oldParent, USN_REASON_RENAME_OLD_NAME, attributes, pending_.name, oldPath);
      emit(pending_.child.id, dir.id, USN_REASON_RENAME_NEW_NAME, attributes, name, path);
      // The folder's watch goes with it; a folder moved before its watch
      // could be set (or never seen) is watched, and reported, from its new
      // place.
      if (pending_.child.folder && !placeFolder(pending_.child.id, path))
        watchTree(path, pending_.child.id, true, kWholeTree, wd);
    } else if (mask & IN_DELETE) {
      auto child = childrenOf(dir).find(name);
      Child gone = child == dir.named.end() ? Child{0, (mask & IN_ISDIR) != 0} : child->second;
      if (child != dir.named.end()) {
        if (setAside(dir, name, child->second)) gone.id = 0;
        dir.named.erase(child);
      }
      if (gone.id == 0) return;  // never seen, or reported once the reading is handled
      leaves(gone.id, dir.id, name);
      emit(gone.id, dir.id, USN_REASON_FILE_DELETE, gone.folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE,
           name, path);
    } else if (mask & (IN_MODIFY | IN_ATTRIB)) {
      struct stat st {};
      DWORD reason = (mask & IN_MODIFY) ? USN_REASON_DATA_OVERWRITE : USN_REASON_BASIC_INFO_CHANGE;
      uint64_t id = 0;
      const bool there = statEntry(path, st, id);
      // The change is of the entry the name held when the event was queued,
      // which the children kept in step with the queue tell. By now the name
      // may hold another entry (a swap through a third name right after a
      // write), whose id read from the path would take the write, and every
      // later event of the name, for that entry's; or nothing (removed or
      // renamed, reported by their own events; or a folder above renamed
      // since, whose event is still queued): the reader finds the entry
      // through its id.
      auto child = childrenOf(dir).find(name);
      if (child != dir.named.end() && child->second.id != 0) {
        const bool same = there && id == child->second.id;
        emit(child->second.id, dir.id, reason,
             same ? attributesOf(st, name)
                  : (child->second.folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE),
             name, path);
        return;
      }
      // An entry not known yet (its creation was read after it moved on) is
      // reported by the events of its moves.
      if (!there || vacatedLater(wd, name)) return;
      childrenOf(dir)[name] = Child{id, S_ISDIR(st.st_mode), true, readings_};
      emit(id, dir.id, reason, attributesOf(st, name), name, path);
    }
  }

  // Changes were lost: start over from the tree as it is now.
  // A walk that feeds its listings is no longer waited for: the recorder
  // lists the whole tree itself.
  void overflow() EXCLUDES(feedLock_, lock_) {
    if (fed_) {
      locking::MutexLock guard(feedLock_);
      feeding_ = false;
      reading_.clear();
      feedQueue_.clear();
    }
    feedOpen_ = false;
    readingNow_.clear();
    held_.clear();
    movedOut_.clear();
    movedOutPlaced_.clear();
    for (auto& entry : dirs_) ::inotify_rm_watch(fd_, entry.first);
    dirs_.clear();
    pending_.set = false;
    unresolved_.clear();
    lastId_ = 0;
    gap_();
    watchTree(root_, kVolumeRootFileId, false);
    if (fed_) feedFinishedNow();  // (the walk's end may wait for it)
  }

  // Takes what the walk handed over so far, and which of its folders have a
  // read of their listing going on.
  void takeFeed() EXCLUDES(feedLock_, lock_) {
    std::vector<FeedItem> items;
    {
      locking::MutexLock guard(feedLock_);
      items.swap(feedQueue_);
      readingNow_ = reading_;
      waitingForFeed_ = false;
    }
    for (FeedItem& item : items) apply(item);
  }

  static void appendUtf8(const wchar_t* name, size_t length, std::string& out) {
    size_t ascii = 0;
    while (ascii < length && static_cast<uint32_t>(name[ascii]) < 0x80) ++ascii;
    if (ascii == length) {
      out.assign(name, name + length);
    } else {
      out = wideToUtf8(name, length);
    }
  }

  void apply(FeedItem& item) {
    if (item.kind == FeedItem::kEnd) {
      finishFeed();
      return;
    }
    if (!feedOpen_) return;
    auto found = dirs_.find(item.wd);
    if (item.kind == FeedItem::kWatch) {
      // A folder the recorder watches (and listed) already keeps its own.
      if (found != dirs_.end()) {
        if (found->second.fed) found->second.complete = false;
        return;
      }
      // (a folder whose path changed since the walk opened it: below its
      // parent's watch; below the drive's folder, or a parent not watched,
      // at the path the walk opened)
      if (item.moved) {
        auto parent = watchOf(item.parentId);
        if (parent != dirs_.end()) item.native = parent->second.native + "/" + item.name;
      }
      Dir& dir = dirs_[item.wd];
      dir.native = std::move(item.native);
      dir.id = item.id;
      dir.fed = true;
      dir.complete = false;
      return;
    }
    if (found == dirs_.end() || !found->second.fed) return;
    Dir& dir = found->second;
    dir.listingTake = readings_;
    if (!item.batch.entries.empty()) dir.listings.push_back(std::move(item.batch));
    if (item.last) dir.complete = true;
  }

  // The entries of `dir` by name, with the listings a walk handed over taken
  // in first, in their order.
  std::map<std::string, Child>& childrenOf(Dir& dir) {
    if (dir.listings.empty()) return dir.named;
    std::string name;
    for (const ListedBatch& batch : dir.listings) {
      size_t start = 0;
      for (const ListedBatch::Entry& entry : batch.entries) {
        appendUtf8(batch.names.data() + start, entry.nameEnd - start, name);
        start = entry.nameEnd + 1;
        dir.named[name] = Child{entry.id, entry.folder, entry.device == devSerial_, dir.listingTake};
      }
    }
    std::vector<ListedBatch>().swap(dir.listings);
    return dir.named;
  }

  // The walk opened the folder it watches as `opened` at `item.native` some
  // time before: a folder above it may have been renamed since, and the
  // recorder may have read that rename already, when the watch's path would
  // name where the folder was. Where the folder's path is another one now,
  // the item takes the id of the folder's parent: the watch goes below that
  // parent's watch, wherever the events handled by then leave it (see
  // apply), at the name the walk met it by. (Had the recorder read a rename
  // of the folder itself, it would watch the folder already; one it reads
  // later takes the watch from that name.)
  void movedSinceOpened(int opened, FeedItem& item) const {
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(opened);
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof(buffer));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) return;
    const std::string now(buffer, static_cast<size_t>(length));
    if (!isWithin(now, rootResolved_) || now.size() == rootResolved_.size()) return;
    if (root_ + now.substr(rootResolved_.size()) == item.native) return;
    uint64_t parent = fileIdFromHandleOf(opened, "..");
    if (parent == 0) {
      const int above = ::openat(opened, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (above >= 0) {
        parent = fileIdOfDescriptor(above);
        ::close(above);
      }
    }
    item.parentId = parent;
    item.name = item.native.substr(item.native.rfind('/') + 1);
    item.moved = true;
  }

  // Whether a listing `dir` keeps as handed over names a folder of the
  // drive that `watched` does not hold.
  bool listsUnwatchedFolder(const Dir& dir, const std::unordered_set<uint64_t>& watched) const {
    for (const ListedBatch& batch : dir.listings) {
      for (const ListedBatch::Entry& entry : batch.entries) {
        if (entry.folder && entry.device == devSerial_ && entry.id != 0 && watched.count(entry.id) == 0) return true;
      }
    }
    return false;
  }

  // The walk ended: a folder whose listing did not end is listed again here,
  // and every folder the walk did not list (outside what it walks, or
  // broken off) is watched and listed here, with the folders below it.
  void finishFeed() {
    feedOpen_ = false;
    readingNow_.clear();
    // First the folders moved to where only a listing tells: the watches
    // below them take their paths before anything is listed again.
    placeMovedOut();
    std::vector<std::pair<std::string, uint64_t>> folders;
    for (const auto& entry : dirs_) {
      if (entry.second.fed && !entry.second.complete) folders.emplace_back(entry.second.native, entry.second.id);
    }
    for (const auto& folder : folders) watchTree(folder.first, folder.second, false, kThisFolder);
    std::unordered_set<uint64_t> watched;
    for (const auto& entry : dirs_) watched.insert(entry.second.id);
    folders.clear();
    for (auto& entry : dirs_) {
      entry.second.fed = false;
      entry.second.complete = true;
      // Listings kept as handed over are taken in only when they name such
      // a folder, or could change what the map already holds.
      if (!entry.second.listings.empty() &&
          (!entry.second.named.empty() || listsUnwatchedFolder(entry.second, watched)))
        childrenOf(entry.second);
      for (const auto& child : entry.second.named) {
        if (child.second.folder && child.second.sameDrive && child.second.id != 0 &&
            watched.count(child.second.id) == 0)
          folders.emplace_back(entry.second.native + "/" + child.first, child.second.id);
      }
    }
    for (const auto& folder : folders) watchTree(folder.first, folder.second, false, kUnwatchedBelow);
    feedFinishedNow();
  }

  void feedFinishedNow() EXCLUDES(feedLock_, lock_) {
    {
      locking::MutexLock guard(lock_);
      feedFinished_ = true;
    }
    cv_.notify_all();
  }

  // Whether an event of `wd` waits for the read of its folder's listing.
  bool holds(int wd) const {
    if (readingNow_.empty() || readingNow_.count(wd) == 0) return false;
    auto found = dirs_.find(wd);
    return found != dirs_.end() && found->second.fed;
  }

  // Reads and handles every queued event.
  void drain() {
    // Writes are merged within one reading of the queue only: a reader may
    // have taken the entry of an earlier write already.
    lastId_ = 0;
    // The whole queue is read before any of it is handled: an entry's id is
    // read from its path when it is handled, and the events after it tell
    // whether its name still holds it by then (see vacatedLater). Events
    // that come while it is handled are read and handled next, before the
    // entries whose path was stale are looked for again. Events held for a
    // walk's listing (see holds) come first, in their order.
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
      queued_.clear();
      queued_.swap(held_);
      const size_t heldBytes = queued_.size();
      bool read = false;
      for (;;) {
        ssize_t got = ::read(fd_, buffer, sizeof(buffer));
        if (got <= 0) break;
        queued_.insert(queued_.end(), buffer, buffer + got);
        read = true;
      }
      ++readings_;
      // The feed is taken after the events were read (see watchFolder).
      if (fed_) takeFeed();
      if (queued_.empty()) break;
      vacated_.clear();
      populated_.clear();
      foldersVacated_.clear();
      heldEvents_ = 0;
      size_t index = 0;
      for (size_t at = 0; at < queued_.size(); ++index) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(queued_.data() + at);
        if (at < heldBytes) heldEvents_ = index + 1;
        if ((event->mask & (IN_MOVED_FROM | IN_DELETE)) && event->len != 0)
          vacated_[event->wd][std::string(event->name)] = index;
        if ((event->mask & (IN_MOVED_TO | IN_CREATE)) && event->len != 0)
          populated_[event->wd][std::string(event->name)] = index;
        if ((event->mask & (IN_MOVED_FROM | IN_DELETE)) && (event->mask & IN_ISDIR) && event->len != 0)
          foldersVacated_.push_back(FolderVacated{event->wd, std::string(event->name), index});
        at += sizeof(struct inotify_event) + event->len;
      }
      // (each read gives whole events, padded to keep the next one aligned)
      index_ = 0;
      size_t at = 0;
      while (at < queued_.size()) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(queued_.data() + at);
        // Events keep their order: the rest waits behind a held one.
        if (holds(event->wd)) break;
        handle(event->wd, event->mask, event->cookie, event->len != 0 ? event->name : "");
        at += sizeof(struct inotify_event) + event->len;
        ++index_;
      }
      if (at < queued_.size()) {
        held_.assign(queued_.begin() + static_cast<std::ptrdiff_t>(at), queued_.end());
        break;
      }
      if (!read) break;
    }
    queued_.clear();
    vacated_.clear();
    populated_.clear();
    foldersVacated_.clear();
    heldEvents_ = 0;
    if (!held_.empty()) {
      // Woken again by the end of the read the first held event waits for;
      // the second half of a move may be among the held events.
      const auto* first = reinterpret_cast<const struct inotify_event*>(held_.data());
      bool again = false;
      {
        locking::MutexLock guard(feedLock_);
        waitingForFeed_ = true;
        // (the read may have ended since the feed was taken, without a wake)
        again = reading_.count(first->wd) == 0;
      }
      if (again) wake();
      return;
    }
    flushPendingMove();
    resolveCreated();
    if (!stale_.empty()) resolveStale();
    if (!unsure_.empty()) reportSetAside();
    listedBefore_.swap(listed_);
    listed_.clear();
  }

  // Entries whose creation came while their path was stale (a folder above
  // them renamed after): with the folders' paths as the queue left them,
  // those still there are reported as created.
  void resolveCreated() {
    std::vector<Unresolved> waiting;
    waiting.swap(unresolved_);
    for (const Unresolved& entry : waiting) {
      auto dir = dirs_.find(entry.wd);
      if (dir == dirs_.end()) continue;
      auto child = childrenOf(dir->second).find(entry.name);
      if (child == dir->second.named.end() || child->second.id != 0) continue;
      const std::string path = dir->second.native + "/" + entry.name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      created(entry.wd, dir->second, entry.name, path, S_ISDIR(st.st_mode));
    }
    unresolved_.clear();
  }

  void run() EXCLUDES(feedLock_, lock_) {
    for (;;) {
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno != EINTR) break;
      char scratch[64];
      while (::read(wake_[0], scratch, sizeof(scratch)) > 0) {
      }
      uint64_t want = 0;
      bool stop = false;
      // A test holds the reading so that events queue up as behind a busy
      // recorder.
      {
        locking::MutexLock guard(lock_);
        while (!stopping_ && readingPaused().load()) cv_.wait_for(guard.unique(), std::chrono::milliseconds(2));
        stop = stopping_;
        want = syncRequested_;
      }
      if (stop) break;
      drain();
      if (held_.empty()) {
        locking::MutexLock guard(lock_);
        if (want > syncDone_) syncDone_ = want;
      }
      cv_.notify_all();
    }
    locking::MutexLock guard(lock_);
    dead_ = true;
    cv_.notify_all();
  }

  std::string root_;
  std::string rootResolved_;  // root_ with every link in it resolved (a descriptor's path gives that)
  std::string ignored_;
  ChangeSink sink_;
  GapSink gap_;
  UnwatchedSink unwatched_;
  const bool fed_;
  dev_t dev_ = 0;
  uint64_t devSerial_ = 0;  // dev_ as a listing gives a device
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::unordered_map<int, Dir> dirs_;
  PendingMove pending_;
  struct Unresolved {
    int wd;
    std::string name;
  };
  std::vector<Unresolved> unresolved_;
  struct Stale {
    int parentWd;
    std::string name;
    uint64_t id;
    bool report;
    int readingsLeft;
  };
  // Readings of the queue after which a folder of noteStale still named and
  // not found is reported unwatched.
  static constexpr int kStaleReadings = 3;
  std::vector<Stale> stale_;
  // The events of one reading of the queue, the one handled, and for each
  // watch and name the last of them that moved or removed the name's entry.
  std::vector<char> queued_;
  std::unordered_map<uint64_t, Listed> listed_, listedBefore_;
  // The folders moved or removed by the events of the reading handled.
  struct FolderVacated {
    int wd;
    std::string name;
    size_t index;
  };
  std::vector<FolderVacated> foldersVacated_;
  size_t index_ = 0;
  std::unordered_map<int, std::unordered_map<std::string, size_t>> vacated_;
  // For each watch and name the last event of the reading handled that
  // moved or created an entry there.
  std::unordered_map<int, std::unordered_map<std::string, size_t>> populated_;
  // How many events of the reading handled were held for a listing.
  size_t heldEvents_ = 0;
  // How many times the queue was read.
  uint64_t readings_ = 0;
  // The entries a listing gave that events moved or removed (see setAside),
  // and the ids records placed somewhere since the first of them.
  struct SetAside {
    uint64_t id;
    uint64_t parent;
    std::string name;
    std::string native;
    uint64_t after;  // emitted_ when it was set aside
    bool folder;
  };
  std::vector<SetAside> unsure_;
  std::unordered_map<uint64_t, uint64_t> placed_;  // the last record that placed each id (emitted_)
  // Entries moved, while a walk fed its listings, to no place an event told
  // (see placeMovedOut), and the last record of each id since the first.
  struct MovedOut {
    uint64_t id;
    uint64_t parent;
    std::string name;
    std::string native;
    bool folder;
    uint64_t after;  // emitted_ when it moved out
  };
  std::vector<MovedOut> movedOut_;
  std::unordered_map<uint64_t, uint64_t> movedOutPlaced_;
  uint64_t emitted_ = 0;  // the records emitted so far
  uint64_t parked_ = 0;   // the watches parked so far (see park)
  uint64_t lastId_ = 0;
  uint64_t lastParent_ = 0;
  DWORD lastReason_ = 0;

  locking::Mutex lock_;
  std::condition_variable cv_;
  uint64_t syncRequested_ GUARDED_BY(lock_) = 0;
  uint64_t syncDone_ GUARDED_BY(lock_) = 0;
  bool stopping_ GUARDED_BY(lock_) = false;
  bool dead_ GUARDED_BY(lock_) = false;
  bool feedFinished_ GUARDED_BY(lock_) = false;  // the walk's feed ended and every folder is watched

  // The walk's feed, taken by the walk's thread.
  locking::Mutex feedLock_;
  bool feeding_ GUARDED_BY(feedLock_);
  std::vector<FeedItem> feedQueue_ GUARDED_BY(feedLock_);
  std::unordered_set<int> reading_ GUARDED_BY(feedLock_);  // folders with a read of their listing going on
  bool waitingForFeed_ GUARDED_BY(feedLock_) = false;      // the recorder holds events until a read ends
  // The recorder thread's side.
  bool feedOpen_;
  std::unordered_set<int> readingNow_;
  // Events read while a read of their folder's listing was going on, and
  // every event after the first of them, as read (see holds).
  std::vector<char> held_;
};

}  // namespace

void pauseChangeJournalReadingForTests(bool paused) { readingPaused().store(paused); }

void setChangeJournalWatchCallForTests(WatchFolderCall call) {
  locking::MutexLock guard(watchCallLock());
  watchCallForTests() = std::move(call);
}

std::unique_ptr<JournalRecorder> JournalRecorder::start(const std::string& nativeRoot, const std::string& ignoredFolder,
                                                        ChangeSink sink, GapSink gap, UnwatchedSink unwatched,
                                                        bool fedByWalk) {
  std::unique_ptr<InotifyRecorder> recorder(new InotifyRecorder(nativeRoot, ignoredFolder, std::move(sink),
                                                                std::move(gap), std::move(unwatched), fedByWalk));
  if (!recorder->begin()) return nullptr;
  return std::unique_ptr<JournalRecorder>(recorder.release());
}

}  // namespace platform
