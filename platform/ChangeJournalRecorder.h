// The recorder of a drive's change journal: a thread that watches the drive's
// folder tree and reports each change it sees as one journal entry. Only the
// journal (platform/ChangeJournal.cpp) uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace platform {

// One change as the recorder saw it.
struct RecordedChange {
  uint64_t fileId = 0;
  uint64_t parentId = 0;
  DWORD reason = 0;
  DWORD attributes = 0;
  std::string name;    // the entry's name (UTF-8)
  std::string native;  // the entry's native path at the time of the change
};

// The entries of one read of a folder's listing, as a walk hands them to the
// recorder: the names back to back, each ended by a NUL.
struct ListedBatch {
  struct Entry {
    uint64_t id = 0;
    uint64_t device = 0;   // as DirectoryEntry::volumeSerial gives it
    uint32_t nameEnd = 0;  // the offset in `names` of the name's NUL
    bool folder = false;   // a folder (no link to one)
  };
  std::wstring names;
  std::vector<Entry> entries;
};

class JournalRecorder {
 public:
  // Called on the recorder thread for each change, in order.
  using ChangeSink = std::function<void(const RecordedChange&)>;
  // Called on the recorder thread when changes were lost (the watch queue
  // overflowed): the journal must not claim to be complete before this.
  using GapSink = std::function<void()>;
  // Called when a folder cannot be watched (its native path and the errno
  // of the refusal, once per folder while the recorder runs): changes inside
  // it will not be reported.
  using UnwatchedSink = std::function<void(const std::string& native, int error)>;

  // Starts recording the folder tree at `nativeRoot` (the drive's folder),
  // leaving out `ignoredFolder` and everything below it, and never crossing
  // into another file system. Null with the last error set when the watch
  // cannot be set up.
  //
  // With `fedByWalk`, a walk of the tree is going on and hands the recorder
  // each folder's listing (watchFolder, reading, listed): the recorder lists
  // only the drive's folder itself, and the folders the walk did not list
  // once the feed ends (endFeed).
  static std::unique_ptr<JournalRecorder> start(const std::string& nativeRoot, const std::string& ignoredFolder,
                                                ChangeSink sink, GapSink gap, UnwatchedSink unwatched,
                                                bool fedByWalk = false);

  // Stops and joins the thread.
  virtual ~JournalRecorder();

  // Returns once every change that happened before the call was reported.
  virtual void sync() = 0;

  // "inotify" or "fanotify".
  virtual const char* kind() const = 0;

  // The feed of a walk, on the walk's thread, for a recorder started with
  // `fedByWalk`. Each folder of the walk is watched first and listed after,
  // so that no change between the two is lost: a change before the listing
  // is in it, one after the watch comes as an event. The recorder holds the
  // events it reads while a read of their folder's listing is going on, and
  // applies them once that read's entries have arrived: an event read before
  // them (a deletion of an entry the read gave, say) would otherwise meet a
  // folder without the entry, and be lost.
  //
  // Places the watch of the folder at `native` (id `folderId`) before the
  // walk lists it; a read of its listing counts as going on from here. With
  // `opened`, a descriptor of the folder the walk opened to list (and found
  // to be `folderId`), the watch is placed on that very folder, whatever was
  // renamed at `native` since. The folder's handle, or -1 when the recorder
  // takes no listing of it (the feed ended, the folder is the recorder's own
  // store, the watch was refused: then `refused` is the errno, and the
  // caller reports the folder as not watched; a folder that is gone leaves
  // it 0).
  virtual int watchFolder(const std::string& native, uint64_t folderId, int& refused, int opened = -1) = 0;
  // Before each further read of the folder's listing.
  virtual void reading(int folder) = 0;
  // The entries of the read that is going on; `last` after the listing's
  // final read (or when it failed).
  virtual void listed(int folder, ListedBatch&& batch, bool last) = 0;
  // The walk ended (or broke off): the recorder lists again the folders
  // whose listing did not end, and watches and lists every folder the walk
  // did not feed, on its own thread; the call returns once it has.
  virtual void endFeed() = 0;
};

}  // namespace platform
