// The scanner of the transfer engine: one thread that expands folder groups
// into detail rows. It takes the oldest group of the normal root table whose
// folders still have to be listed, lists one folder per turn (a local folder
// for an upload, a remote one for a download) through the sync file-system
// manager, writes one detail row per entry (sub-folders are listed in a later
// turn), adds the file sizes to the group's size and posts notification 208.
// When no folder of a group is left to list, the group's scan bit is cleared.
// The scanner never starts a transfer; the scheduler runs the rows. A
// context the hub removes while a folder is listed in it is deleted only
// after that listing.
//
// Owned by the transfer-task manager, which calls start when the work mode
// becomes online and stop when it becomes offline and before deleting it.
#pragma once

#include <memory>

#include "common/VDCommonExport.h"

class TransTableMgr;
class OwnerContexts;
class UserContext;

class VDCOMMON_API TransTaskScanner {
 public:
  class Impl;

  // `context` is the own-space context and `tables` the manager's task
  // tables (neither owned; they outlive the scanner); `owners` gives the
  // context of each group. No thread runs yet.
  TransTaskScanner(UserContext* context, TransTableMgr* tables, std::shared_ptr<OwnerContexts> owners);
  // The same with the owners the library's assembly gives `context`.
  TransTaskScanner(UserContext* context, TransTableMgr* tables);
  // Stops and joins the scan thread if it still runs.
  ~TransTaskScanner();
  TransTaskScanner(const TransTaskScanner&) = delete;
  TransTaskScanner& operator=(const TransTaskScanner&) = delete;

  // Stops a scan thread that may still run, then starts a new one. Returns 0.
  int start();

  // Stops the scan thread and joins it; never called from the scan thread.
  // Returns 0.
  int stop();

  // Folder groups were added or set waiting: ends the scan thread's idle
  // pause so that their listing starts now.
  void wake();

 private:
  std::shared_ptr<Impl> impl_;
};
