// The task groups that finished, one row per group (tb_trans_complete in
// "complete_table.db"), for the "transferred" list. Only groups of upload or
// download type are listed or bulk-deleted; rows of other types are kept but
// stay invisible.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "common/VDCommonExport.h"
#include "common/transfer/TransTaskRecords.h"

class UserContext;

class VDCOMMON_API TransCompleteTable {
 public:
  class Impl;

  // A handle without a table: every operation returns -9201.
  TransCompleteTable();
  TransCompleteTable(UserContext* context, const std::wstring& path);
  ~TransCompleteTable();

  // Opens the database and creates the table and its index when missing.
  // -1000 for an empty path, -9300 when the database fails.
  int create();

  // The row of one group in a new record; -9301 (node unchanged) when none.
  int getNode(const std::wstring& groupId, std::shared_ptr<st_AsyncTransCompleteNode>& node);

  // The upload and download groups, newest first, one page of them;
  // -9301 when there is none.
  int getNodes(std::list<std::shared_ptr<st_AsyncTransCompleteNode>>& nodes, TaskPage* page);

  // Adds the group with the current time; a group stored already: -9300.
  int addNode(const std::shared_ptr<st_AsyncTransCompleteNode>& node);

  // Deletes one group's row; 0 also when there is none.
  int deleteNode(const std::wstring& groupId);

  // Deletes every upload and download group.
  int deleteNodes();

 private:
  std::shared_ptr<Impl> impl_;
};
