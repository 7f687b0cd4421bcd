// Access to the change journal of one volume: its next USN, and every change
// since a stored USN as backup nodes handed to a callback in one batch. One
// reader serves one call sequence on one volume and is deleted right after.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <string>

#include "extensions/VDExtensionsExport.h"
#include "extensions/backup/BackupAllNodes.h"

class UserContext;

class VDEXTENSIONS_API MFTReader {
 public:
  // Receives the nodes of the changes read (journal order) and the ids of
  // the folders created in that range; 0 for success.
  using Callback = std::function<int(std::list<BATaskBaseNode>& nodes, std::set<int64_t>& createdFolders)>;

  virtual ~MFTReader();

  // 1: the journal's next USN as queried at set-up; 0, or -1 when the reader
  // is not ready.
  virtual int getNextUsn(int64_t& usn) = 0;
  // 2: reads the changes from *usn on and calls `callback` once when there
  // are any; 0, -1 when the reader is not ready, the journal's error code,
  // or the callback's non-zero result.
  virtual int readUsnJournal(Callback callback, int64_t* usn) = 0;

  // Whether the journal of `volume` lost changes made after `usn` (its
  // lowest valid USN lies past it: the recorder was not watching for a
  // while). False when the journal cannot be read.
  static bool lostChangesSince(UserContext* context, const std::wstring& volume, int64_t usn);

  // A reader of `volume` ("C:"), set up at once; the caller deletes it.
  static MFTReader* create(UserContext* context, const std::wstring& volume);
};
