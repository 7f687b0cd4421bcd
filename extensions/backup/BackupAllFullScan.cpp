#include "extensions/backup/BackupAllFullScan.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context/SysConfigureMgr.h"
#include "common/context/UserContext.h"
#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupAllFilterMgr.h"
#include "extensions/backup/BackupAllLocalDb.h"
#include "extensions/backup/BackupAllLocalDbImpl.h"
#include "extensions/backup/BackupAllLocalFile.h"
#include "extensions/backup/BackupAllTaskDb.h"
#include "extensions/backup/BackupAllUtility.h"
#include "extensions/backup/BackupStoredFilesAhead.h"
#include "extensions/backup/BackupThread.h"
#include "extensions/backup/MFTReader.h"
#include "extensions/backup/MFTReaderImpl.h"
#include "foundation/ExceptionText.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/rest/TraceObject.h"
#include "platform/ChangeJournal.h"
#include "platform/Clock.h"
#include "platform/FileIdIndex.h"
#include "platform/FileIdentity.h"
#include "platform/FileInfo.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"

namespace {

const char kLogCategory[] = "BackupAllFullScan";

// A folder's file ids that could not reach the id index when the listing
// ended (the next walk meets them again); the log's own failure is dropped.
void logLostFileIds(const std::exception& error) {
  try {
    VD_LOG_AS("BackupAllFullScanImpl::listLocal", LEVEL_WARNING, RC_NO_MEMORY, "file ids of a folder not kept: %s",
              foundation::exceptionText(error).c_str());
  } catch (const std::exception&) {
  }
}

constexpr int64_t kVolumeRootId = static_cast<int64_t>(platform::kVolumeRootFileId);
// A batch is written once more nodes than this are pending (or the walk
// ended), at the start of a walk. Each batch is one commit, and a commit
// writes every page it touched to the database's log again (and the
// checkpoints copy them into the database). In a first walk every row is new
// and the index by file id, whose keys come in no order, takes a key in
// nearly every one of its leaf pages once a batch has more rows than the
// index has pages: each commit then writes the whole index once more. So a
// first walk's batch grows with the rows stored so far, to an eighth of them,
// without a cap: the index's pages written per row then stay the same at
// every size of the tree (with a cap of 20,000 rows the bytes written per
// file at a million files were about twice those at 100,000). At a million
// files the last batches are about 125,000 rows, some 20 MB of pending nodes.
// A later walk rewrites rows in place in the order they were stored (their
// marks), each page once whatever the batch: its batches grow to a sixteenth
// of the rows stored, up to kMaxBatchSize, so that its last batch, written
// after the walk ends, stays short.
constexpr size_t kBatchSize = 500;
constexpr size_t kFreshBatchShare = 8;
constexpr size_t kBatchShare = 16;
constexpr size_t kMaxBatchSize = 20000;
// The walk waits while more nodes than this are pending (about 9 MB), or a
// quarter more than the writer's batch when that is larger (a first walk's
// late batches): the writer takes a batch only once more than its rows are
// pending.
constexpr size_t kBackPressure = 50000;
// Until the writer has marked the stored rows unseen, which it does before
// its first batch, the walk goes on up to this many pending nodes (about
// 36 MB): the mark takes about half a second at a million rows, in which a
// later walk lists some 150,000 entries, and it would otherwise wait for
// most of it.
constexpr size_t kBackPressureWhileMarking = 200000;
// The writer keeps at most this many stored nodes for the walk to reuse.
constexpr size_t kSpareNodes = kBackPressure + kMaxBatchSize;
// Bytes of directory records read per listing call.
constexpr size_t kListBufferBytes = 32 * 1024;

const wchar_t kLongPathPrefix[] = L"\\\\?\\";

std::string narrow(const std::wstring& text) { return Utility::wideToUtf8(text); }

int lastError() { return static_cast<int>(platform::GetLastError()); }

bool isDotEntry(const std::wstring& name) { return name == L"." || name == L".."; }

// Threads that list folders ahead of a first walk. The walk's own thread and
// the writer take two cores; two listers keep the walk fed (a third one
// gained no time at a million files and cost processor time).
unsigned listersAhead() { return std::thread::hardware_concurrency() > 3 ? 2 : 1; }

backupthread::PathHook& walkFolderHook() {
  static backupthread::PathHook hook;
  return hook;
}

backupthread::PathHook& walkFolderReadHook() {
  static backupthread::PathHook hook;
  return hook;
}

}  // namespace

void setBackupWalkFolderHookForTests(BackupWalkFolderHook hook) { walkFolderHook().set(std::move(hook)); }

void setBackupWalkFolderReadHookForTests(BackupWalkFolderHook hook) { walkFolderReadHook().set(std::move(hook)); }

size_t BackupAllFullScanImpl::batchRowsAfter(size_t stored, bool fresh) {
  if (fresh) return std::max(kBatchSize, stored / kFreshBatchShare);
  return std::min(kMaxBatchSize, std::max(kBatchSize, stored / kBatchShare));
}

size_t BackupAllFullScanImpl::backPressure(size_t batchRows) {
  return std::max(kBackPressure, batchRows + batchRows / 4);
}

BackupAllFullScan::~BackupAllFullScan() = default;

BackupAllFullScan* BackupAllFullScan::create(UserContext* context) {
  return new BackupAllFullScanImpl(context, *BackupAllDbMgr::getInstance(context));
}

BackupAllFullScanImpl::BackupAllFullScanImpl(UserContext* context, BackupAllDbMgr& dbs, std::function<void()> onStored)
    : context_(context),
      dbs_(dbs),
      sys_(context != nullptr ? context->getSysConfigureMgr() : nullptr),
      onStored_(std::move(onStored)),
      filter_(BackupAllFilterMgrImpl::create(context, dbs, nullptr)) {}  // reads the selection only

BackupAllFullScanImpl::~BackupAllFullScanImpl() {
  {
    locking::MutexLock guard(mutex_);
    abort_ = true;
  }
  changed_.notify_all();
  writer_.interrupt();
  writer_.join();
  delete filter_;
}

bool BackupAllFullScanImpl::isBackupDisable(const std::wstring& path) {
  return sys_ != nullptr && sys_->isBackupDisable(path);
}

bool BackupAllFullScanImpl::isBackupDisableAttr(uint32_t attributes) {
  return sys_ != nullptr && sys_->isBackupDisableAttr(static_cast<int>(attributes));
}

bool BackupAllFullScanImpl::backupDisk(const std::wstring& volume, int64_t* usn, int64_t* remoteRootId) {
  TraceObject trace(kLogCategory, "backupDisk " + narrow(volume) + ", " + std::to_string(usn ? *usn : 0));
  volume_ = volume;
  localDb_ = !volume.empty() ? dbs_.getLocalDb(volume) : nullptr;
  taskDb_ = dbs_.getTaskDb();
  if (localDb_ == nullptr || taskDb_ == nullptr || usn == nullptr || remoteRootId == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "pLocalDb_ is null in backupDisk function");
    return false;
  }

  BATaskNode root;
  root.localId = kVolumeRootId;
  root.localParent = 0;
  root.type = BA_NODE_FOLDER;
  root.path = volume;
  root.opType = filter_->isFiltered(volume) ? BA_OP_EXCLUDED : BA_OP_NONE;
  root.remoteId = -1;
  root.errorCode = 0;
  {
    locking::MutexLock guard(mutex_);
    pendingNodes_.clear();
    pendingCount_ = 0;
    batchRows_ = kBatchSize;
    pendingFolders_.clear();
    failedFolders_.clear();
    placedFiles_.reset();
  }
  finishedFolders_.clear();
  selectedFolders_.clear();
  walkedFolders_.clear();
  platform::FileInformation rootInfo;
  rootSerial_ = platform::getFileInformationByPath(kLongPathPrefix + volume + L"\\", &rootInfo) ? rootInfo.volumeSerial : 0;
  // Before anything reads the journal: a recorder that starts from here on
  // (the journal is created for this walk) takes the walk's listings instead
  // of listing the tree itself. The feed ends with the walk.
  struct FeedScope {
    std::unique_ptr<platform::ChangeJournalWalkFeed>& feed;
    bool owner;
    ~FeedScope() {
      if (owner) feed.reset();
    }
  } feedScope{feed_, !feed_ && volume.size() == 2 && volume[1] == L':'};
  if (feedScope.owner) feed_.reset(new platform::ChangeJournalWalkFeed(volume[0]));
  // The listers ahead hand their folders to the feed: they end before it.
  struct AheadScope {
    std::unique_ptr<BackupListingAhead>& ahead;
    ~AheadScope() { ahead.reset(); }
  } aheadScope{listingAhead_};

  // A walk broken off resumes from its broken point only while the journal
  // holds every change since the walk began: the folders it had finished
  // may have changed while nobody recorded (the program was down), so after
  // such a gap the walk starts afresh.
  if (*usn < 0 && MFTReader::lostChangesSince(context_, volume, -*usn)) {
    VD_LOG(LEVEL_EVENT, RC_OK, "changes of %s were not recorded since the walk began: walking afresh.",
           narrow(volume).c_str());
    int64_t fresh = 0;
    return backupDisk(volume, &fresh, remoteRootId);
  }
  const bool resuming = *usn != 0;
  walkStartUsn_ = resuming ? -*usn : 0;
  localDbImpl_ = dynamic_cast<BackupAllLocalDbImpl*>(localDb_);
  // The rows read below vouch for their files only when a walk that ended
  // began more than a second after their change times (see openStoredFiles).
  // A fresh walk notes its start before it lists anything; a resumed one
  // keeps the start of the walk it goes on with, before which it met nothing.
  // The start is the system's own clock, the one the file system stamps
  // change times with, never a clock a test replaced.
  // A start that cannot be noted (a stopped database) ends the walk before
  // the volume is stored as walking.
  if (localDbImpl_ != nullptr && !resuming &&
      localDbImpl_->noteWalkStart(platform::systemClock().nowFileTime(), rootSerial_) != RC_OK)
    return false;
  storedAhead_.reset();
  storedFiles_ = localDbImpl_ != nullptr ? localDbImpl_->openStoredFiles(rootSerial_) : nullptr;
  if (storedFiles_) {
    if (!knownIds_) knownIds_.reset(new platform::KnownFileIds());
    BackupAllStoredFiles* files = storedFiles_.get();
    storedAhead_.reset(new BackupStoredFilesAhead(
        [files](int64_t folderId, platform::KnownFileIds& known) { return files->read(folderId, known); }));
  }
  // A walk with no stored rows to vouch for ids (a first walk) has nothing
  // to read before a folder's listing: the folders are listed ahead of it.
  listingAhead_.reset();
  if (!storedAhead_) {
    listingAhead_.reset(new BackupListingAhead(
        [this](int64_t id, const std::wstring& path, const BackupListingAhead::Batch& batch) {
          std::vector<platform::DirectoryEntry> entries;
          return readFolder(id, path, nullptr, entries, batch);
        },
        listersAhead()));
  }
  if (resuming) {
    // An earlier walk did not finish: go on from its broken point.
    std::set<int64_t> listing;
    localDb_->getBrokenPoint(listing, finishedFolders_);
    if (listing.empty()) {
      int64_t fresh = 0;
      return backupDisk(volume, &fresh, remoteRootId);
    }
    locking::MutexLock guard(mutex_);
    pendingFolders_ = listing;
  } else {
    // A read that failed (a stopped database) is told from a root without
    // a server folder: the walk does not make the root's folder and row again.
    BATaskNode storedRoot;
    const int rootRead = localDb_->getNodeById(root.localId, storedRoot);
    if (rootRead != RC_OK && rootRead != RC_TASK_NOT_FOUND) return false;
    if (rootRead == RC_TASK_NOT_FOUND || storedRoot.remoteId == -1) {
      std::unique_ptr<BackupAllLocalFile> local(new BackupAllLocalFileImpl(context_, dbs_));
      int rc = local->createRemoteFolder(*remoteRootId, root);
      if (rc != 0) {
        VD_LOG(LEVEL_ERROR, rc, "create remote folder of %s failed.", narrow(volume).c_str());
        return false;
      }
      if (localDb_->addRootNode(root) != RC_OK) return false;
    }
    int64_t next = 0;
    {
      std::unique_ptr<MFTReader> reader(MFTReader::create(context_, volume));
      if (reader->getNextUsn(next) != 0) {
        VD_LOG(LEVEL_ERROR, RC_FAILED, "getNextUsn failed.");
        return false;
      }
    }
    taskDb_->updateVolumeUsn(volume, -next);
    walkStartUsn_ = next;
    std::set<int64_t> selected;
    filter_->getSelectedIds(volume, selected);
    {
      locking::MutexLock guard(mutex_);
      pendingFolders_.insert(root.localId);
      for (int64_t id : selected) {
        if (pendingFolders_.insert(id).second) selectedFolders_.insert(id);
      }
    }
  }

  // A fresh walk marks every stored row unseen before its first batch. The
  // writer does that while the walk goes on, and always before anything
  // else, so that an interruption from here on leaves the rows marked.
  bool rootPending = false;
  {
    locking::MutexLock guard(mutex_);
    if (pendingFolders_.empty()) return false;
    rootPending = pendingFolders_.count(root.localId) != 0;
    rootListed_ = rootPending;
    rootExcluded_ = (root.opType & BA_OP_EXCLUDED) != 0;
    scanning_ = true;
    writerRunning_ = true;
    abort_ = false;
    marked_ = resuming;
    recorded_ = false;
  }
  writer_.start([this] { writeDbAsync(); });
  backupthread::interruptionPoint();
  if (rootPending) listFromRoot(root);

  for (;;) {
    std::set<int64_t> ids;
    {
      locking::MutexLock guard(mutex_);
      ids = pendingFolders_;
    }
    BATaskNode folder;
    if (taskDb_->getNextSelectPath(ids, folder) != 0) break;
    folder.type = BA_NODE_FOLDER;
    folder.opType = BA_OP_NONE;
    folder.localParent = BackupAll::getIdByPathWith(sys_, Utility::getParentPath(folder.path));
    // A resumed walk may already have written the folder's row before it was
    // stopped inside the folder: a second row would stand for the same folder.
    BATaskNode stored;
    const bool written = resuming && localDb_->getNodeById(folder.localId, stored) == 0 &&
                         (stored.opType & BA_OP_UNSEEN) == 0;
    {
      locking::MutexLock guard(mutex_);
      if (!written) {
        pendingNodes_.push_back(folder);
        // The writer waits for a full batch.
        if (++pendingCount_ == batchRows_ + 1) changed_.notify_all();
      }
      selectedFolders_.erase(folder.localId);
    }
    walkedFolders_.insert(folder.localId);
    listLocal(folder);
    // A folder that could not be listed is recorded as failed and leaves the
    // pending set too, so the loop moves on to the next selected folder.
    locking::MutexLock guard(mutex_);
    pendingFolders_.erase(folder.localId);
  }
  takeInMovedMeanwhile();

  {
    locking::MutexLock guard(mutex_);
    scanning_ = false;
  }
  changed_.notify_all();
  {
    // The writer's end notifies.
    locking::MutexLock lock(mutex_);
    backupthread::waitUntil(changed_, lock.unique(), [this] {
      mutex_.assertHeld();
      return !writerRunning_;
    });
  }
  writer_.join();
  storedAhead_.reset();
  {
    locking::MutexLock guard(mutex_);
    spareNodes_.clear();
  }
  freeNodes_.clear();
  locking::MutexLock guard(mutex_);
  return recorded_;
}

void BackupAllFullScanImpl::writeDbAsync() {
  TraceObject trace(kLogCategory, "writeDbAsync " + narrow(volume_));
  struct EndMark {
    BackupAllFullScanImpl* self;
    ~EndMark() {
      {
        locking::MutexLock guard(self->mutex_);
        self->writerRunning_ = false;
      }
      self->changed_.notify_all();
    }
  } endMark{this};
  if (localDb_ == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "pLocalDb_ is null in writeDbAsync function");
    return;
  }
  bool marked = false;
  {
    locking::MutexLock guard(mutex_);
    marked = marked_;
  }
  // Every write of the walk went through so far. After a failed one (a
  // stopped database fails its statements, though a short one may still go
  // through) nothing more is written, and the walk is not recorded as ended:
  // the database holds a prefix of the walk and the journal position of its
  // start stays, as after a walk the program was killed in, and the next
  // walk resumes it. A later batch stored past a lost one would name folders
  // finished whose files were never stored.
  bool written = true;
  const auto wrote = [&written](const std::function<int()>& write) {
    if (written && write() != RC_OK) written = false;
  };
  if (!marked) {
    // The counts first, then the mark.
    wrote([&] { return localDb_->initIncInfo(); });
    wrote([&] { return localDb_->markExist(true); });
    {
      locking::MutexLock guard(mutex_);
      marked_ = true;
    }
    changed_.notify_all();
  }
  // A first walk (every row new): its commits grow with the rows stored.
  const bool fresh = localDbImpl_ != nullptr && localDbImpl_->walkIsFresh();
  size_t stored = 0;  // nodes handed to the database so far
  for (;;) {
    backupthread::interruptionPoint();
    std::list<BATaskNode> batch;
    std::set<int64_t> listing;
    std::list<BATaskNode> failed;
    {
      // The walk notifies when its count passes a batch and when it ends;
      // the destructor when it aborts.
      locking::MutexLock lock(mutex_);
      backupthread::waitUntil(changed_, lock.unique(), [this] {
        mutex_.assertHeld();
        return abort_ || !scanning_ || pendingCount_ > batchRows_;
      });
      if (abort_) throw foundation::WorkerInterrupted();
      if (!scanning_ && pendingNodes_.empty() && failedFolders_.empty()) break;
      if (pendingCount_ > batchRows_ || !scanning_) {
        batch.splice(batch.end(), pendingNodes_);
        pendingCount_ = 0;
        listing = pendingFolders_;
        failed.swap(failedFolders_);
      }
    }
    changed_.notify_all();  // the walk may go on
    if (!batch.empty()) {
      stored += batch.size();
      wrote([&] { return localDb_->addNodes(batch, listing); });
      if (fresh) localDbImpl_->walkStored(stored);
      locking::MutexLock guard(mutex_);
      batchRows_ = batchRowsAfter(stored, fresh);
      if (spareNodes_.size() < kSpareNodes) spareNodes_.splice(spareNodes_.end(), batch);
    }
    // A failure is recorded once its folder's row is written.
    for (const BATaskNode& node : failed) wrote([&] { return localDb_->recordWalkFailure(node); });
    if (!batch.empty() && onStored_) onStored_();
  }
  // A first walk marked no row unseen: nothing to delete (a pass over the
  // whole table). A later walk deletes a row it did not meet only when its
  // file is gone from the selection: a file or folder still in it under the
  // same id was moved while the walk ran (out of a place the walk had yet to
  // list, into one it had listed) and keeps its row and its server object;
  // the journal read after the walk (or the next walk) puts it at its path.
  // The journal since the walk began tells which ones those are (see
  // takeInMovedMeanwhile, which walked the folders among them already).
  if (!fresh) {
    wrote([&] { return keepFilesMovedMeanwhile(); });
    wrote([&] { return localDb_->deleteMarkNodes(); });
  }
  wrote([&] { return localDb_->markExist(false); });
  // Every row left was met by this walk (or kept outside the selection).
  if (localDbImpl_ != nullptr) wrote([&] { return localDbImpl_->noteWalkEnd(); });
  if (!written) {
    VD_LOG(LEVEL_ERROR, RC_SQLITE_ERROR, "a write of the walk of %s failed: its end is not recorded.",
           narrow(volume_).c_str());
    return;
  }
  if (taskDb_ == nullptr || taskDb_->updateVolumeUsn(volume_) != RC_OK) return;
  locking::MutexLock guard(mutex_);
  recorded_ = true;
}

void BackupAllFullScanImpl::takeInMovedMeanwhile() {
  waitForMark();  // the writer tells a first walk once it marked
  if (localDbImpl_ == nullptr || localDbImpl_->walkIsFresh() || volume_.size() != 2 || walkStartUsn_ <= 0) return;
  // The newest record of each id since the walk began. Reading the journal
  // first has the recorder take every change made so far (and note each
  // entry's new path in the id index).
  std::unordered_map<int64_t, BATaskBaseNode> last;
  int64_t from = walkStartUsn_;
  MFTReaderImpl reader(context_, volume_);
  const int rc = !reader.isReady() ? -1 : reader.readChangesSince(
                                              [&last](std::list<BATaskBaseNode>& nodes, std::set<int64_t>&) {
                                                for (BATaskBaseNode& node : nodes) last[node.localId] = std::move(node);
                                                return 0;
                                              },
                                              &from);
  if (rc != 0) {
    VD_LOG(LEVEL_EVENT, rc, "the journal of %s since the walk began cannot be read: the id index finds what moved.",
           narrow(volume_).c_str());
    return;
  }
  std::unique_ptr<std::unordered_set<int64_t>> placed(new std::unordered_set<int64_t>());
  std::vector<const BATaskBaseNode*> folders;
  for (const auto& entry : last) {
    const BATaskBaseNode& record = entry.second;
    if (record.localParent == -1) continue;  // deleted (or of attributes the backup leaves out)
    if (record.type != BA_NODE_FOLDER) {
      placed->insert(record.localId);
    } else if (walkedFolders_.count(record.localId) == 0) {
      folders.push_back(&record);
    }
  }
  // Those placed in a folder that is itself taken in below are met by its
  // listing: each one in turn whose folder was walked, until none is left.
  for (bool progress = true; progress;) {
    progress = false;
    for (auto it = folders.begin(); it != folders.end();) {
      backupthread::interruptionPoint();
      const BATaskBaseNode& record = **it;
      if (walkedFolders_.count(record.localId) != 0) {
        it = folders.erase(it);
        continue;
      }
      if (!listedByWalk(record.localParent)) {
        ++it;
        continue;
      }
      takeInFolder(record.localId, true);
      it = folders.erase(it);
      progress = true;
    }
  }
  for (const BATaskBaseNode* record : folders) takeInFolder(record->localId, false);
  locking::MutexLock guard(mutex_);
  placedFiles_ = std::move(placed);
}

bool BackupAllFullScanImpl::listedByWalk(int64_t folderId) const {
  return walkedFolders_.count(folderId) != 0 || (folderId == kVolumeRootId && rootListed_);
}

void BackupAllFullScanImpl::takeInFolder(int64_t id, bool inWalkedFolder) {
  // Only a row this walk would delete: a folder's, inside the selection,
  // not met (a resumed walk met the rows of the folders it had finished).
  BATaskNode stored;
  if (localDb_->getNodeById(id, stored) != RC_OK || stored.type != BA_NODE_FOLDER ||
      (stored.opType & BA_OP_UNSEEN) == 0 || (stored.opType & BA_OP_EXCLUDED) != 0)
    return;
  walkedFolders_.insert(id);
  BATaskNode folder;
  folder.localId = id;
  folder.type = BA_NODE_FOLDER;
  folder.opType = BA_OP_NONE;
  std::wstring onVolume;
  if (inWalkedFolder && platform::pathOfFileId(volume_[0], static_cast<uint64_t>(id), onVolume)) {
    folder.path = volume_ + onVolume;
    const std::wstring parentPath = Utility::getParentPath(folder.path);
    folder.localParent = BackupAll::getIdByPathWith(sys_, parentPath);
    if (listedByWalk(folder.localParent) && !isBackupDisable(folder.path) &&
        !filter_->isExcluded(folder.path, folder.localParent == kVolumeRootId && rootExcluded_)) {
      VD_LOG(LEVEL_EVENT, RC_OK, "%s not met by the walk, now at %s: walked there.", narrow(stored.path).c_str(),
             narrow(folder.path).c_str());
      waitForWriter();
      addPendingFolder(folder);
      listLocal(folder);
      return;
    }
  }
  // Elsewhere, or moved on: as a folder the walk could not list, its rows
  // stay where they are; the journal puts it at its place (or deletes it,
  // outside the selection), and a walk lists it there.
  VD_LOG(LEVEL_EVENT, RC_OK, "%s not met by the walk, moved meanwhile: left to the journal and a walk.",
         narrow(stored.path).c_str());
  folder.path = stored.path;
  folder.localParent = stored.localParent;
  waitForWriter();
  addPendingFolder(folder);
  recordFailure(folder, static_cast<int>(platform::ERROR_PATH_NOT_FOUND));
}

int BackupAllFullScanImpl::keepFilesMovedMeanwhile() {
  std::unique_ptr<std::unordered_set<int64_t>> placed;
  {
    locking::MutexLock guard(mutex_);
    placed.swap(placedFiles_);
  }
  std::list<BATaskNode> unseen;
  const int rc = localDb_->getUnseenFiles(unseen);
  if (rc != RC_OK || unseen.empty() || volume_.empty()) return rc;
  std::set<int64_t> kept;
  for (const BATaskNode& row : unseen) {
    backupthread::interruptionPoint();
    if (placed) {
      if (placed->count(row.localId) != 0) {
        VD_LOG(LEVEL_EVENT, RC_OK, "%s not met by the walk, moved meanwhile: kept for the journal.",
               narrow(row.path).c_str());
        kept.insert(row.localId);
      }
      continue;
    }
    std::wstring onVolume;
    platform::FileInformation info;
    if (!platform::pathOfFileId(volume_[0], static_cast<uint64_t>(row.localId), onVolume) ||
        !platform::getFileInformationByPath(kLongPathPrefix + volume_.substr(0, 2) + onVolume, &info) ||
        static_cast<int64_t>(info.fileId) != row.localId ||
        (info.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0 || static_cast<int64_t>(info.size) != row.size ||
        info.lastWriteTime != row.mtime)
      continue;
    VD_LOG(LEVEL_EVENT, RC_OK, "%s not met by the walk, now at %s: kept for the journal.", narrow(row.path).c_str(),
           narrow(onVolume).c_str());
    kept.insert(row.localId);
  }
  return localDb_->keepUnseenFiles(kept);
}

void BackupAllFullScanImpl::waitForMark() {
  // The writer notifies its mark and its end.
  locking::MutexLock lock(mutex_);
  backupthread::waitUntil(changed_, lock.unique(), [this] {
    mutex_.assertHeld();
    return marked_ || !writerRunning_;
  });
}

void BackupAllFullScanImpl::waitForWriter() {
  // The writer notifies each batch it takes and its end.
  locking::MutexLock lock(mutex_);
  backupthread::waitUntil(changed_, lock.unique(), [this] {
    mutex_.assertHeld();
    return pendingCount_ <= (marked_ ? backPressure(batchRows_) : kBackPressureWhileMarking) || !writerRunning_;
  });
}

bool BackupAllFullScanImpl::addPendingFolder(const BATaskNode& folder) {
  locking::MutexLock guard(mutex_);
  if (!pendingFolders_.insert(folder.localId).second) {
    // A selected folder below the first level is pending from the start of a
    // fresh walk without its row; it is written when the walk meets it.
    if (selectedFolders_.erase(folder.localId) == 0) return false;
  }
  pendingNodes_.push_back(folder);
  // The writer waits for a full batch.
  if (++pendingCount_ == batchRows_ + 1) changed_.notify_all();
  return true;
}

void BackupAllFullScanImpl::finishFolder(int64_t folderId, std::list<BATaskNode>& files) {
  bool full = false;
  {
    locking::MutexLock guard(mutex_);
    full = pendingCount_ <= batchRows_ && pendingCount_ + files.size() > batchRows_;
    pendingCount_ += files.size();
    pendingNodes_.splice(pendingNodes_.end(), files);
    pendingFolders_.erase(folderId);
  }
  // Only the writer waits for the pending count, and only for a full batch:
  // waking it for every folder cost both threads a system call a folder.
  if (full) changed_.notify_all();
}

void BackupAllFullScanImpl::recordFailure(const BATaskNode& folder, int error) {
  BATaskNode failed = folder;
  failed.remoteId = localDb_->getRemoteIdById(folder.localId);
  failed.errorCode = error;
  failed.opType = BA_OP_NONE;
  locking::MutexLock guard(mutex_);
  failedFolders_.push_back(failed);
  pendingFolders_.erase(folder.localId);
}

void BackupAllFullScanImpl::listFromRoot(const BATaskNode& root) {
  TraceObject trace(kLogCategory, "listFromRoot " + narrow(root.path));
  if (localDb_ == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "pLocalDb_ is null in listFromRoot function");
    return;
  }
  const bool rootExcluded = (root.opType & BA_OP_EXCLUDED) != 0;
  platform::FileFinder finder;
  platform::FindData entry;
  if (!finder.findFirst(kLongPathPrefix + root.path + L"\\*", entry)) {
    VD_LOG(LEVEL_ERROR, lastError(), "list local folder %s.", narrow(root.path).c_str());
    return;
  }
  std::list<BATaskNode> files;
  do {
    backupthread::interruptionPoint();
    if (isDotEntry(entry.name)) continue;
    if (isBackupDisableAttr(entry.attributes)) continue;
    // Symbolic links are never followed: they could lead out of the volume
    // or back into the walk.
    if (entry.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) continue;
    const std::wstring path = root.path + L"\\" + entry.name;
    const bool isFolder = (entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool taken = isFolder ? !filter_->isExcluded(path, rootExcluded) : !rootExcluded;
    if (!taken || isBackupDisable(path)) continue;

    platform::FileInformation info;
    if (!platform::getFileInformationByPath(kLongPathPrefix + path, &info)) {
      BATaskNode failed;
      failed.path = path;
      failed.type = isFolder ? BA_NODE_FOLDER : BA_NODE_FILE;
      failed.remoteId = -1;
      failed.errorCode = lastError();
      waitForMark();  // a row written before the mark would be taken for unseen
      localDb_->addRootNode(failed);
      VD_LOG(LEVEL_ERROR, failed.errorCode, "%s CreateFile failed.type:%d", narrow(path).c_str(), failed.type);
      continue;
    }
    platform::recordFileId(path, info.fileId);
    BATaskNode node;
    node.localId = static_cast<int64_t>(info.fileId);
    node.localParent = root.localId;
    node.opType = BA_OP_NONE;
    if (info.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
      if (info.volumeSerial != rootSerial_) continue;  // another file system mounted here
      if (finishedFolders_.erase(node.localId) != 0) continue;
      if (!walkedFolders_.insert(node.localId).second) continue;
      node.type = BA_NODE_FOLDER;
      node.path = path;
      addPendingFolder(node);
      listLocal(node);
    } else {
      node.type = BA_NODE_FILE;
      node.path = entry.name;
      node.size = static_cast<int64_t>(info.size);
      node.mtime = info.lastWriteTime;
      node.ctime = info.changeTime;
      files.push_back(node);
    }
  } while (finder.findNext(entry));
  finishFolder(root.localId, files);
}

BackupListingAhead::End BackupAllFullScanImpl::readFolder(int64_t id, const std::wstring& path,
                                                          const platform::KnownFileIds* known,
                                                          std::vector<platform::DirectoryEntry>& entries,
                                                          const BackupListingAhead::Batch& batch) {
  walkFolderHook().call(path);
  static const std::vector<platform::DirectoryEntry> kNoEntries;
  BackupListingAhead::End end;
  platform::DirectoryReader reader;
  if (!reader.open(kLongPathPrefix + path)) {
    end.error = lastError();
    end.opened = false;
    // The recorder hears of a folder it cannot watch either.
    const int fed = feed_ ? feed_->watchFolder(path, static_cast<uint64_t>(id)) : -1;
    if (fed >= 0) feed_->listed(fed, kNoEntries, true);
    return end;
  }
  // The folder at the path is the one the listing above met there, unless
  // it was moved away since (two folders swapped their names, say): another
  // folder's entries would then be stored, and watched, as this one's. Such
  // a folder is one the walk could not list; the run takes it in by the
  // journal and a walk (see recordWalkFailure). The volume's root answers
  // an id of its own.
  const uint64_t opened = id != kVolumeRootId ? reader.fileId() : 0;
  if (opened != 0 && !platform::fileIdNames(static_cast<uint64_t>(id), opened)) {
    VD_LOG(LEVEL_WARNING, RC_OK, "%s is another folder than the one listed there: moved meanwhile.",
           narrow(path).c_str());
    end.error = static_cast<int>(platform::ERROR_PATH_NOT_FOUND);
    end.opened = false;
    return end;
  }
  // Watched before it is read, as the folder opened: no change between the
  // two is lost.
  const int fed = feed_ ? feed_->watchFolder(path, static_cast<uint64_t>(id), reader.descriptor()) : -1;
  bool first = true;
  for (;;) {
    if (fed >= 0 && !first) feed_->reading(fed);
    if (!reader.readBatch(entries, kListBufferBytes, known)) break;
    // Handed over before the sub-folders of the batch are walked: the
    // recorder holds this folder's events until then.
    if (fed >= 0) feed_->listed(fed, entries, false);
    first = false;
    if (!batch(entries)) return end;
  }
  // A read that fails after the first batch ends the listing there.
  if (first) end.error = lastError();
  if (fed >= 0) feed_->listed(fed, kNoEntries, true);
  walkFolderReadHook().call(path);
  return end;
}

bool BackupAllFullScanImpl::walksInto(const BATaskNode& parent, const std::wstring& path,
                                      const platform::DirectoryEntry& entry) {
  return (entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (entry.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) == 0 && entry.volumeSerial == rootSerial_ &&
         !isDotEntry(entry.name) && !isBackupDisableAttr(entry.attributes) && !isBackupDisable(path) &&
         finishedFolders_.count(static_cast<int64_t>(entry.fileId)) == 0 &&
         walkedFolders_.count(static_cast<int64_t>(entry.fileId)) == 0 &&
         !filter_->isExcluded(path, (parent.opType & BA_OP_EXCLUDED) != 0);
}

bool BackupAllFullScanImpl::listLocal(const BATaskNode& folder, uint64_t ticket) {
  if (localDb_ == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "pLocalDb_ is null in listLocal function");
    return false;
  }
  // The folder's stored file rows, read before the folder is listed: a file
  // they vouch for is not read for its id.
  const platform::KnownFileIds* known =
      storedAhead_ && storedAhead_->take(folder.localId, *knownIds_) ? knownIds_.get() : nullptr;
  std::list<BATaskNode> files;
  // The full path of each entry is built in one buffer, after the folder's.
  std::wstring path = folder.path + L"\\";
  const size_t prefix = path.size();
  platform::FolderFileIds ids(folder.path, logLostFileIds);
  // Of each entry of a batch: whether the walk goes into it (a folder), and
  // the ticket of a folder listed ahead.
  std::vector<char> walks;
  std::vector<uint64_t> tickets;
  std::vector<BackupListingAhead::Folder> ahead;
  const auto walkBatch = [&](std::vector<platform::DirectoryEntry>& entries) {
    walks.assign(entries.size(), 0);
    tickets.assign(entries.size(), 0);
    subFolders_.clear();
    ahead.clear();
    for (size_t i = 0; i < entries.size(); ++i) {
      path.resize(prefix);
      path += entries[i].name;
      if (!walksInto(folder, path, entries[i])) continue;
      walks[i] = 1;
      // The sub-folders of the batch, in the order they are walked.
      subFolders_.push_back(static_cast<int64_t>(entries[i].fileId));
      if (listingAhead_) {
        tickets[i] = ahead.size() + 1;
        ahead.push_back(BackupListingAhead::Folder{static_cast<int64_t>(entries[i].fileId), path});
      }
    }
    if (storedAhead_) storedAhead_->expect(folder.localId, subFolders_);
    const uint64_t firstTicket = ahead.empty() ? 0 : listingAhead_->expect(ahead);
    for (size_t i = 0; i < entries.size(); ++i) {
      const platform::DirectoryEntry& entry = entries[i];
      backupthread::interruptionPoint();
      if (isDotEntry(entry.name)) continue;
      if (isBackupDisableAttr(entry.attributes)) continue;
      path.resize(prefix);
      path += entry.name;
      addChild(folder, path, ids, files, entry, walks[i] != 0, tickets[i] != 0 ? firstTicket + tickets[i] - 1 : 0);
    }
    if (firstTicket != 0) listingAhead_->done(firstTicket, ahead.size());
    return true;
  };
  BackupListingAhead::End end;
  if (listingAhead_) {
    end = listingAhead_->take(ticket, folder.localId, folder.path, walkBatch);
  } else {
    if (depth_ == entriesByDepth_.size()) entriesByDepth_.emplace_back(new std::vector<platform::DirectoryEntry>());
    std::vector<platform::DirectoryEntry>& entries = *entriesByDepth_[depth_];
    struct Depth {
      size_t& depth;
      ~Depth() { --depth; }
    } depth{++depth_};
    end = readFolder(folder.localId, folder.path, known, entries, walkBatch);
  }
  if (!end.opened) {
    recordFailure(folder, end.error);
    VD_LOG(LEVEL_ERROR, end.error, "%s CreateFile failed.", narrow(folder.path).c_str());
    return false;
  }
  if (end.error != 0) {
    recordFailure(folder, end.error);
    VD_LOG(LEVEL_ERROR, end.error, "%s list folder faild, get parent information failed.",
           narrow(folder.path).c_str());
    return false;
  }
  if (storedAhead_) storedAhead_->done(folder.localId);
  finishFolder(folder.localId, files);
  return true;
}

void BackupAllFullScanImpl::addChild(const BATaskNode& parent, const std::wstring& path, platform::FolderFileIds& ids,
                                     std::list<BATaskNode>& files, const platform::DirectoryEntry& entry, bool walk,
                                     uint64_t ticket) {
  if (entry.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) return;  // links are not followed
  if (isBackupDisable(path)) return;
  ids.record(entry.name, entry.fileId);
  BATaskNode node;
  node.localId = static_cast<int64_t>(entry.fileId);
  node.localParent = parent.localId;
  node.opType = BA_OP_NONE;
  if (entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
    // Not walked (walksInto): another file system mounted here, a folder a
    // resumed walk finished or this walk met before, an excluded one.
    if (!walk) {
      finishedFolders_.erase(node.localId);
      return;
    }
    // Judged for its whole batch before the first of it was walked: a
    // folder moved below one walked since was met and walked there (this
    // listing, read before the move, names it where it was). A second row
    // would stand for the same folder; the journal's record of the move
    // tells where it is.
    if (!walkedFolders_.insert(node.localId).second) return;
    waitForWriter();
    node.type = BA_NODE_FOLDER;
    node.path = path;
    addPendingFolder(node);
    ids.flush();  // the ids met so far are in the index while the sub-folder is walked
    listLocal(node, ticket);
    return;
  }
  if (parent.opType & BA_OP_EXCLUDED) return;
  node.type = BA_NODE_FILE;
  node.mtime = entry.lastWriteTime;
  node.ctime = entry.changeTime;
  node.size = static_cast<int64_t>(entry.size);
  if (freeNodes_.empty()) {
    locking::MutexLock guard(mutex_);
    freeNodes_.swap(spareNodes_);
  }
  if (freeNodes_.empty()) {
    node.path = entry.name;
    files.push_back(std::move(node));
    return;
  }
  // A stored node again, with the memory of its name.
  files.splice(files.end(), freeNodes_, freeNodes_.begin());
  BATaskNode& reused = files.back();
  node.path = std::move(reused.path);
  node.path.assign(entry.name);
  reused = std::move(node);
}
