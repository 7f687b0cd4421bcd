// The SQLite databases in which the transfer engine keeps its tasks, in one
// folder ("TransTaskTables" of the own-space context):
//
//   root_table.db          root rows of every group but the backup's (partial cache)
//   backup_root_table.db   root rows of the whole-disk backup (full cache)
//   data_table.db          resumable state of single files
//   complete_table.db      finished groups
//   details\<group>.db     the file and folder rows of one folder group
//
// The manager opens the tables, hands them out (the tables lock themselves),
// creates, caches and deletes the per-group detail databases, and runs a
// thread that writes the memory caches of the root and data tables to disk
// every 60 seconds. A group id becomes a file name: ids that could reach
// outside "details" are refused. The databases keep a write-ahead log
// ("-wal", "-shm" beside them; transtables::openTaskDatabase), which goes
// with its database whenever a database is deleted.
#pragma once

#include <memory>
#include <string>

#include "common/VDCommonExport.h"

class TransCompleteTable;
class TransDataTable;
class TransDetailTable;
class TransRootTable;
class UserContext;

class VDCOMMON_API TransTableMgr {
 public:
  class Impl;

  // Opens the tables in `folder` (created with its parents when missing) and
  // starts the flush thread, which runs also when opening failed.
  TransTableMgr(UserContext* context, const std::wstring& folder);
  // Stops and joins the flush thread, then closes every table.
  ~TransTableMgr();
  TransTableMgr(const TransTableMgr&) = delete;
  TransTableMgr& operator=(const TransTableMgr&) = delete;

  // The result of opening the tables: -1000 for an empty folder, else 0
  // (a table that failed to open stays missing and is logged).
  int init();

  // The backup root table for type 64, the normal one for any other type;
  // null when it failed to open.
  TransRootTable* getRootTable(int type);

  // The root table that holds the group: the backup table when it has the
  // group, else the normal one; null for an empty id, a missing backup table
  // or a failed lookup.
  TransRootTable* getRootTableOfGroup(const std::wstring& groupId);

  // The group's detail table, opened over "details\<group>.db" with the
  // group's root record; kept in the detail cache with `cache`. Empty when
  // the id is refused, the group has no root row or opening failed.
  std::shared_ptr<TransDetailTable> getDetailTable(const std::wstring& groupId, bool cache);

  // A handle on the group's detail table without looking at the root
  // tables (sharing the cached table when there is one); the caller deletes
  // it. Null when the id is refused or opening failed.
  TransDetailTable* createDetailTable(const std::wstring& groupId);

  // Closes and deletes the group's detail database. A cached table still
  // held elsewhere is dropped from the cache at once, and its files go when
  // the last holder lets it go. -1000 for a refused id, else 0.
  int removeDetailTable(const std::wstring& groupId);

  // removeDetailTable for every group of the type's root table; the first
  // failure is returned.
  int removeDetailTables(int type);

  TransDataTable* getDataTable();
  TransCompleteTable* getCompleteTable();

  // Deletes every file of "details" whose group (its name without its last
  // extension: "<group>.db", "<group>.db-wal", ...) is in neither root
  // table. Returns 0.
  int removeOrphanDetailTables();

  // True when `groupId` can name a detail database: not empty, and without
  // "\", "/", ".." or a NUL character.
  static bool isValidGroupId(const std::wstring& groupId);

 private:
  std::shared_ptr<Impl> impl_;
};
