#include "extensions/backup/BackupListingAhead.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "extensions/backup/BackupThread.h"
#include "platform/WinTypes.h"

namespace {

// Vectors of entries kept for the listers to fill again.
constexpr size_t kSpareBatches = 32;

// The processor time of the listers that ended, in nanoseconds.
std::atomic<int64_t> endedListersNs{0};

}  // namespace

double BackupListingAhead::endedListersCpu() { return static_cast<double>(endedListersNs.load()) / 1e9; }

BackupListingAhead::BackupListingAhead(Read read, unsigned listers) : read_(std::move(read)) {
  for (unsigned i = 0; i < std::max(1u, listers); ++i) {
    listers_.emplace_back(new foundation::WorkerThread());
    listers_.back()->start([this] { listAhead(); });
  }
}

BackupListingAhead::~BackupListingAhead() {
  {
    locking::MutexLock guard(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& lister : listers_) lister->stop();
}

uint64_t BackupListingAhead::expect(const std::vector<Folder>& children) {
  bool wake = false;
  uint64_t first = 0;
  {
    locking::MutexLock guard(mutex_);
    first = nextTicket_;
    nextTicket_ += children.size();
    for (size_t i = children.size(); i-- > 0;) {
      Listing& listing = listings_[first + i];
      listing.id = children[i].id;
      listing.path = children[i].path;
      queue_.push_front(first + i);
    }
    wake = idle_ != 0 && !children.empty();
  }
  if (wake) work_.notify_all();
  return first;
}

BackupListingAhead::End BackupListingAhead::take(uint64_t ticket, int64_t id, const std::wstring& path,
                                                 const Batch& batch) {
  locking::MutexLock lock(mutex_);
  auto at = listings_.find(ticket);
  if (at == listings_.end() || at->second.id != id || at->second.path != path || at->second.dropped) {
    lock.unlock();
    return read_(id, path, batch);
  }
  if (!at->second.begun) {
    // Not begun: read here, at once.
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    listings_.erase(at);
    lock.unlock();
    return read_(id, path, batch);
  }
  // The listing's element stays where it is while other tickets come and go
  // (the walk's own, below this folder, among them).
  Listing& listing = at->second;
  for (;;) {
    if (listing.batches.empty() && !listing.ended) {
      wanted_ = ticket;
      // Its lister may wait for room.
      if (idle_ != 0) work_.notify_all();
      // The lister notifies each batch and the end of the wanted folder.
      backupthread::waitUntil(ready_, lock.unique(), [&] {
        mutex_.assertHeld();
        return !listing.batches.empty() || listing.ended;
      });
      wanted_ = 0;
    }
    if (listing.batches.empty()) break;  // ended
    Entries entries = std::move(listing.batches.front());
    listing.batches.pop_front();
    // A lister that waits for room waits for a batch taken.
    const bool room = idle_ != 0 && listing.batches.size() + 1 == kAheadBatches;
    lock.unlock();
    if (room) work_.notify_all();
    const bool go = batch(entries);
    lock.lock();
    if (spare_.size() < kSpareBatches) spare_.push_back(std::move(entries));
    if (!go) {
      // The rest is read and not handed over.
      listing.dropped = true;
      listing.batches.clear();
      if (!listing.ended) return End();
      break;
    }
  }
  const End end = listing.end;
  listings_.erase(ticket);
  --begun_;
  // Listers wait for room once kAheadFolders are begun: they are woken when
  // half of them are taken, not for each one.
  const bool room = idle_ != 0 && begun_ == kAheadFolders / 2;
  lock.unlock();
  if (room) work_.notify_all();
  return end;
}

void BackupListingAhead::done(uint64_t first, size_t count) {
  locking::MutexLock guard(mutex_);
  bool dropped = false;
  for (uint64_t ticket = first; ticket < first + count; ++ticket) {
    auto at = listings_.find(ticket);
    if (at == listings_.end()) continue;
    dropped = true;
    if (!at->second.begun) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      listings_.erase(at);
    } else if (at->second.ended) {
      listings_.erase(at);
      --begun_;
    } else {
      at->second.dropped = true;  // its lister ends it
      at->second.batches.clear();
    }
  }
  if (dropped && idle_ != 0) work_.notify_all();
}

bool BackupListingAhead::handOver(uint64_t ticket, Entries& entries) {
  bool wake = false;
  {
    locking::MutexLock lock(mutex_);
    Listing& listing = listings_.at(ticket);
    ++idle_;
    // The walk notifies taken batches, its wait for this folder and the stop.
    backupthread::waitUntil(work_, lock.unique(), [&] {
      mutex_.assertHeld();
      return stop_ || listing.dropped || listing.batches.size() < kAheadBatches || wanted_ == ticket;
    });
    --idle_;
    if (stop_) return false;
    if (listing.dropped) return true;
    Entries filled;
    if (!spare_.empty()) {
      filled = std::move(spare_.back());
      spare_.pop_back();
    }
    // The reader goes on with the spare vector, whose names keep their memory.
    std::swap(filled, entries);
    listing.batches.push_back(std::move(filled));
    wake = wanted_ == ticket;
  }
  if (wake) ready_.notify_all();
  return true;
}

void BackupListingAhead::listAhead() {
  struct CountCpu {
    ~CountCpu() {
      struct timespec used {};
      if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used) == 0)
        endedListersNs += static_cast<int64_t>(used.tv_sec) * 1000000000 + used.tv_nsec;
    }
  } countCpu;
  for (;;) {
    uint64_t ticket = 0;
    int64_t id = 0;
    std::wstring path;
    {
      locking::MutexLock lock(mutex_);
      ++idle_;
      // The walk notifies new folders, room and the stop.
      backupthread::waitUntil(work_, lock.unique(), [this] {
        mutex_.assertHeld();
        return stop_ || (!queue_.empty() && begun_ < kAheadFolders);
      });
      --idle_;
      if (stop_) return;
      ticket = queue_.front();
      queue_.pop_front();
      Listing& listing = listings_.at(ticket);
      listing.begun = true;
      ++begun_;
      id = listing.id;
      path = listing.path;
    }
    bool stopped = false;
    End end;
    try {
      end = read_(id, path, [&](Entries& entries) {
        if (handOver(ticket, entries)) return true;
        stopped = true;
        return false;
      });
    } catch (const std::exception&) {
      // Out of memory: the walk does not wait for the rest of the folder,
      // which it records as not read.
      end.error = static_cast<int>(platform::ERROR_NOT_ENOUGH_MEMORY);
    }
    if (stopped) return;
    bool walkWaits = false, room = false;
    {
      locking::MutexLock guard(mutex_);
      auto at = listings_.find(ticket);
      if (at->second.dropped) {
        listings_.erase(at);
        --begun_;
        room = idle_ != 0;
      } else {
        at->second.ended = true;
        at->second.end = end;
        walkWaits = wanted_ == ticket;
      }
    }
    if (walkWaits) ready_.notify_all();
    if (room) work_.notify_all();
  }
}
