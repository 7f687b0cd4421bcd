// The managers of a context that the transfer operations and the scanner's
// listing use, taken from that context once, when the task (or listing) is
// made, so that the work itself never asks the context for them. The context
// outlives every task made with it (the engine cancels and waits for a
// context's tasks before the hub deletes it), and so do its managers.
#pragma once

#include "common/VDCommonExport.h"

class ConfigureMgr;
class FilterMgr;
class NetworkMgr;
class NotifyMgr;
class PathMgr;
class SyncFileSystemMgr;
class UserContext;

struct VDCOMMON_API TaskManagers {
  ConfigureMgr* configure = nullptr;
  PathMgr* paths = nullptr;
  FilterMgr* filter = nullptr;
  NetworkMgr* network = nullptr;
  NotifyMgr* notify = nullptr;
  SyncFileSystemMgr* files = nullptr;  // a listing's only

  // What a transfer operation uses of `context`: every member but `files`
  // (all null without a context).
  static TaskManagers of(UserContext* context);
  // What the scanner's listing of a folder uses of `context`: the
  // configuration, the paths and the file-system manager.
  static TaskManagers forListing(UserContext* context);
};
