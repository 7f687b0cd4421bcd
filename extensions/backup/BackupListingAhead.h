// Lists folders on threads of their own, ahead of a backup walk that takes
// them depth first, so that the walk's thread spends its time on the entries
// and not on the system calls that read them.
//
// The walk says which sub-folders of a listing it will walk (expect), in the
// order it will walk them, before it walks the first; it gets a ticket for
// each. The listers begin them in the walk's own order (the sub-folders of
// the folder listed last come first), at most kAheadFolders at a time, and
// hand each batch over as it is read. The walk takes a folder (take) when it
// reaches it: the batches read so far and the rest as they come, each given
// to its callback on the walk's thread in the order they were read. A folder
// no lister has begun yet is read on the walk's thread there and then, so
// the walk never waits for a lister that waits for it. A lister stops
// reading a folder while kAheadBatches of its batches wait, unless the walk
// waits for that folder. Once the walk went through a listing's sub-folders
// (done), those it did not take are dropped: a lister that read one reads
// its end and hands nothing over.
//
// Every folder is read by the one call given (read): it is that call's own
// business what a read does besides giving the batches (a change journal's
// watch before it, say). The walk's thread calls expect, take and done; the
// listers are workers of this object, stopped and joined by its destructor,
// which lets a read under way end first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "extensions/VDExtensionsExport.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/WorkerThread.h"
#include "platform/FileInfo.h"

class VDEXTENSIONS_API BackupListingAhead {
 public:
  using Entries = std::vector<platform::DirectoryEntry>;
  // How a read ended: 0, or the error of a folder that could not be opened
  // (`opened` false) or read.
  struct End {
    int error = 0;
    bool opened = true;
  };
  // Gives one batch of entries; the callee may keep them (by swapping the
  // vector's content). False stops the read: the read then returns at once,
  // without reading the listing's end.
  using Batch = std::function<bool(Entries& entries)>;
  // Reads the folder `id` at `path`, giving each batch to `batch` in order.
  using Read = std::function<End(int64_t id, const std::wstring& path, const Batch& batch)>;

  // Folders begun and not yet taken whole, at most.
  static constexpr size_t kAheadFolders = 64;
  // Batches of one folder waiting for the walk, at most (unless the walk
  // waits for that folder).
  static constexpr size_t kAheadBatches = 2;

  // `listers` threads (at least one).
  BackupListingAhead(Read read, unsigned listers);
  ~BackupListingAhead() EXCLUDES(mutex_);
  BackupListingAhead(const BackupListingAhead&) = delete;
  BackupListingAhead& operator=(const BackupListingAhead&) = delete;

  struct Folder {
    int64_t id;
    std::wstring path;
  };
  // The folders `children` are walked next, in this order, before any
  // folder said earlier. Their tickets are the returned one and those after
  // it, one each.
  uint64_t expect(const std::vector<Folder>& children) EXCLUDES(mutex_);
  // Walks the folder of `ticket` (`id` at `path`): each of its batches to
  // `batch` on this thread, in order, then its end. A ticket that is not
  // this folder's, or 0, reads the folder here. An interruption of the
  // calling worker ends a wait with foundation::WorkerInterrupted.
  End take(uint64_t ticket, int64_t id, const std::wstring& path, const Batch& batch) EXCLUDES(mutex_);
  // The walk went through the tickets [first, first + count): those it did
  // not take are dropped.
  void done(uint64_t first, size_t count) EXCLUDES(mutex_);

  // The processor time, in seconds, of every lister of the process that
  // ended so far (for the benchmarks, which count a walk's threads).
  static double endedListersCpu();

 private:
  struct Listing {
    int64_t id = 0;
    std::wstring path;
    bool begun = false;    // a lister reads it, or read it
    bool ended = false;    // its end is in `end`
    bool dropped = false;  // the walk will not take it
    End end;
    std::deque<Entries> batches;
  };

  void listAhead() EXCLUDES(mutex_);
  // The lister's batch of `ticket`: handed over, or dropped. False once the
  // listers stop.
  bool handOver(uint64_t ticket, Entries& entries) EXCLUDES(mutex_);

  const Read read_;
  locking::Mutex mutex_;
  // Tells the listers that work or room came or that the walk waits for a
  // folder (only while one of them waits), and the stop.
  std::condition_variable work_;
  // Tells the walk that a batch or the end of the folder it waits for came.
  std::condition_variable ready_;
  std::unordered_map<uint64_t, Listing> listings_ GUARDED_BY(mutex_);
  std::deque<uint64_t> queue_ GUARDED_BY(mutex_);  // tickets not begun, in the walk's order
  uint64_t nextTicket_ GUARDED_BY(mutex_) = 1;
  uint64_t wanted_ GUARDED_BY(mutex_) = 0;  // the ticket the walk waits for (0: none)
  size_t begun_ GUARDED_BY(mutex_) = 0;     // listings begun and not taken whole
  unsigned idle_ GUARDED_BY(mutex_) = 0;    // listers waiting on work_
  bool stop_ GUARDED_BY(mutex_) = false;
  // Vectors of entries given back by the walk, for the listers to fill again.
  std::vector<Entries> spare_ GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<foundation::WorkerThread>> listers_;
};
