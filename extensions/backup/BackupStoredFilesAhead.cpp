#include "extensions/backup/BackupStoredFilesAhead.h"

#include <algorithm>
#include <exception>

#include "extensions/backup/BackupThread.h"

BackupStoredFilesAhead::BackupStoredFilesAhead(Read read) : read_(std::move(read)) {
  reader_.start([this] { readAhead(); });
}

BackupStoredFilesAhead::~BackupStoredFilesAhead() {
  {
    locking::MutexLock guard(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  reader_.stop();
}

void BackupStoredFilesAhead::expect(int64_t parent, const std::vector<int64_t>& children) {
  if (children.empty()) return;
  {
    locking::MutexLock guard(mutex_);
    for (auto at = children.rbegin(); at != children.rend(); ++at) queue_.push_front(Folder{parent, *at});
  }
  changed_.notify_all();
}

bool BackupStoredFilesAhead::take(int64_t folderId, platform::KnownFileIds& known) {
  std::unique_ptr<platform::KnownFileIds> taken;
  bool any = false;
  {
    locking::MutexLock lock(mutex_);
    if (ready_.count(folderId) == 0 && reading_ != folderId) {
      // Not read yet: it goes first, whatever waits before it.
      auto at = std::find_if(queue_.begin(), queue_.end(), [folderId](const Folder& f) { return f.id == folderId; });
      Folder folder{0, folderId};
      if (at != queue_.end()) {
        folder = *at;
        queue_.erase(at);
      }
      queue_.push_front(folder);
    }
    wanted_ = folderId;
    changed_.notify_all();
    // The reader notifies each folder it read, and its end.
    backupthread::waitUntil(changed_, lock.unique(), [this, folderId] {
      mutex_.assertHeld();
      return ready_.count(folderId) != 0 || ended_;
    });
    wanted_ = 0;
    auto at = ready_.find(folderId);
    if (at == ready_.end()) {
      // The reader ended on a failure it could not keep to one folder.
      known.reset(0);
      return false;
    }
    any = at->second.any;
    taken = std::move(at->second.known);
    ready_.erase(at);
    std::swap(known, *taken);
    spare_.push_back(std::move(taken));
  }
  changed_.notify_all();  // room for one more
  return any;
}

void BackupStoredFilesAhead::done(int64_t parent) {
  locking::MutexLock guard(mutex_);
  // The parent's sub-folders are the first in the queue once the walk is
  // back in the parent: every folder queued after them was below them.
  while (!queue_.empty() && queue_.front().parent == parent) queue_.pop_front();
  bool dropped = false;
  for (auto at = ready_.begin(); at != ready_.end();) {
    if (at->second.parent == parent) {
      spare_.push_back(std::move(at->second.known));
      at = ready_.erase(at);
      dropped = true;
    } else {
      ++at;
    }
  }
  if (dropped) changed_.notify_all();
}

void BackupStoredFilesAhead::readAhead() {
  // However the reader ends, the walk no longer waits for it.
  struct EndMark {
    BackupStoredFilesAhead* self;
    ~EndMark() {
      {
        locking::MutexLock guard(self->mutex_);
        self->ended_ = true;
      }
      self->changed_.notify_all();
    }
  } endMark{this};
  for (;;) {
    Folder folder{};
    std::unique_ptr<platform::KnownFileIds> known;
    {
      // The walk notifies new folders, taken ones and the stop.
      locking::MutexLock lock(mutex_);
      backupthread::waitUntil(changed_, lock.unique(), [this] {
        mutex_.assertHeld();
        if (stop_) return true;
        if (queue_.empty()) return false;
        return ready_.size() < kAheadFolders || queue_.front().id == wanted_;
      });
      if (stop_) return;
      folder = queue_.front();
      queue_.pop_front();
      reading_ = folder.id;
      if (!spare_.empty()) {
        known = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!known) known.reset(new platform::KnownFileIds());
    Rows rows;
    rows.parent = folder.parent;
    try {
      rows.any = read_(folder.id, *known);
    } catch (const std::exception&) {
      // Out of memory: the folder's files have their ids read from them.
      known->reset(0);
      rows.any = false;
    }
    rows.known = std::move(known);
    {
      locking::MutexLock guard(mutex_);
      reading_ = 0;
      ready_[folder.id] = std::move(rows);
    }
    changed_.notify_all();
  }
}
