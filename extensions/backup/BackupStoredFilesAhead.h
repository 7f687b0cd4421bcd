// Reads each folder's stored file rows on a thread of its own, ahead of a
// backup walk that lists the folders depth first, so that the walk's thread
// spends its time on the listing and not on the database.
//
// The walk says which sub-folders a listing met (expect), in the order it
// will walk them, before it walks the first; the reader takes them in the
// walk's own order (the sub-folders of the folder listed last come first)
// and keeps up to kAheadFolders folders read ahead. The walk takes a
// folder's rows just before it lists the folder (take), waiting only while
// that folder is being read; a folder it never said it would meet is read
// at once. When a folder's listing ends (done), what was read or queued for
// its sub-folders and not taken (those the walk skipped) is dropped.
//
// Threads: expect, take and done are called by the walk's thread only; the
// reader is a worker of this object, stopped and joined by its destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extensions/VDExtensionsExport.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/WorkerThread.h"
#include "platform/FileInfo.h"

class VDEXTENSIONS_API BackupStoredFilesAhead {
 public:
  // Replaces `known` with the rows of the folder `folderId` that vouch for
  // their files; false when there are none (BackupAllStoredFiles::read).
  // Only the reader's thread calls it, one call at a time.
  using Read = std::function<bool(int64_t folderId, platform::KnownFileIds& known)>;

  // Folders read and not yet taken, at most (a folder's sub-folders are
  // read in the order the walk meets them, so the next ones are ready).
  static constexpr size_t kAheadFolders = 64;

  explicit BackupStoredFilesAhead(Read read);
  ~BackupStoredFilesAhead() EXCLUDES(mutex_);
  BackupStoredFilesAhead(const BackupStoredFilesAhead&) = delete;
  BackupStoredFilesAhead& operator=(const BackupStoredFilesAhead&) = delete;

  // The folders `children` of `parent` are walked next, in this order,
  // before any folder said earlier.
  void expect(int64_t parent, const std::vector<int64_t>& children) EXCLUDES(mutex_);
  // Replaces `known` with the rows of `folderId`; false when none vouch.
  // Waits while the folder is read; an interruption of the calling worker
  // ends the wait with foundation::WorkerInterrupted.
  bool take(int64_t folderId, platform::KnownFileIds& known) EXCLUDES(mutex_);
  // The listing of `parent` ended: its sub-folders not taken are dropped.
  void done(int64_t parent) EXCLUDES(mutex_);

 private:
  struct Folder {
    int64_t parent;
    int64_t id;
  };
  struct Rows {
    int64_t parent = 0;
    bool any = false;
    std::unique_ptr<platform::KnownFileIds> known;
  };

  void readAhead() EXCLUDES(mutex_);

  const Read read_;
  locking::Mutex mutex_;
  // Tells the reader that work came or a folder was taken, and the walk
  // that a folder was read.
  std::condition_variable changed_;
  std::deque<Folder> queue_ GUARDED_BY(mutex_);  // in the walk's order
  std::unordered_map<int64_t, Rows> ready_ GUARDED_BY(mutex_);
  int64_t reading_ GUARDED_BY(mutex_) = 0;  // the folder being read (0: none)
  int64_t wanted_ GUARDED_BY(mutex_) = 0;   // the folder the walk waits for (0: none)
  bool stop_ GUARDED_BY(mutex_) = false;
  bool ended_ GUARDED_BY(mutex_) = false;  // the reader's thread ended
  // Sets of rows given back by the walk, for the reader to fill again.
  std::vector<std::unique_ptr<platform::KnownFileIds>> spare_ GUARDED_BY(mutex_);
  foundation::WorkerThread reader_;
};
