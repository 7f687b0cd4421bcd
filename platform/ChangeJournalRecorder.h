// The recorder of a drive's change journal: a thread that watches the drive's
// folder tree and reports each change it sees as one journal entry. Only the
// journal (platform/ChangeJournal.cpp) uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
  static std::unique_ptr<JournalRecorder> start(const std::string& nativeRoot, const std::string& ignoredFolder,
                                                ChangeSink sink, GapSink gap, UnwatchedSink unwatched);

  // Stops and joins the thread.
  virtual ~JournalRecorder();

  // Returns once every change that happened before the call was reported.
  virtual void sync() = 0;

  // "inotify" or "fanotify".
  virtual const char* kind() const = 0;
};

}  // namespace platform
